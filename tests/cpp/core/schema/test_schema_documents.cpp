/*
 * Checks the JSON Schema documents generated from the contract type table and the renderer that
 * prints them. contract_schema_documents gives nine documents keyed by file name, the same on each
 * call, that together name every table type. render fixes keyword order, indentation, escapes and
 * number forms, and only the usage-event document gets a $id added.
 */
#include "core/schema/schema_documents.h"
#include "core/schema/type_info.h"

#include <gtest/gtest.h>
#include <string>

namespace korvel::chat {
namespace {

using nlohmann::json;

TEST(SchemaDocuments, NineDocumentsInFileNameOrderRebuiltIdentically) {
  auto documents = contract_schema_documents();
  ASSERT_EQ(documents.size(), 9u);
  // Keys iterate in name order, so the first and last file names are fixed.
  EXPECT_EQ(documents.begin()->first, "chat-request.v1.schema.json");
  EXPECT_EQ(documents.rbegin()->first, "usage.v2.schema.json");
  EXPECT_EQ(documents, contract_schema_documents());
  // Every described type appears in some document: none is dead weight.
  std::string all;
  for (const auto& [name, text] : documents)
    all += text;
  // A quoted type name anywhere in the joined text counts.
  for (const TypeInfo& t : contract_types())
    EXPECT_NE(all.find("\"" + std::string(t.name) + "\""), std::string::npos) << t.name;
}

TEST(SchemaDocuments, UnknownRootIsNull) { EXPECT_TRUE(build_schema_document("NoSuchType").is_null()); }

// Known keywords come out in a fixed order ($schema, title, default, required, properties,
// definitions), with unknown ones like x-extra after them. Within property a, default precedes
// type and minimum whatever order they were added in.
TEST(SchemaRender, KeywordOrderLayoutAndValues) {
  json doc = json::object();
  doc["definitions"] = json::object();
  doc["definitions"]["B"] = json::object({{"type", "string"}});
  doc["definitions"]["A"] = true;
  doc["properties"] = json::object();
  doc["properties"]["z"] = json::object({{"$ref", "#/definitions/A"}});
  doc["properties"]["a"] = json::object({{"minimum", 0.0}, {"type", "integer"}, {"default", 7}});
  doc["x-extra"] = json::array();
  doc["title"] = "T";
  doc["$schema"] = std::string(kDraft07MetaSchema);
  doc["required"] = json::array({"a"});
  doc["default"] = json::object({{"b", json::object()}, {"a", "tab\there \"q\" \x01"}});
  const char* expected = R"({
  "$schema": "http://json-schema.org/draft-07/schema#",
  "title": "T",
  "default": {
    "a": "tab\there \"q\" \u0001",
    "b": {}
  },
  "required": [
    "a"
  ],
  "properties": {
    "a": {
      "default": 7,
      "type": "integer",
      "minimum": 0.0
    },
    "z": {
      "$ref": "#/definitions/A"
    }
  },
  "definitions": {
    "A": true,
    "B": {
      "type": "string"
    }
  },
  "x-extra": []
}
)";
  EXPECT_EQ(render(doc), expected);
}

TEST(SchemaRender, FloatsAlwaysShowTheirKind) {
  // Floats keep a decimal point or exponent, so they stay floats when read back. Integers,
  // including the largest 64-bit unsigned one, print exactly.
  const std::pair<json, const char*> cases[] = {
      {json(1.0), "1.0"},      {json(0.0), "0.0"}, {json(2.5), "2.5"},
      {json(1e300), "1e+300"}, {json(-3), "-3"},   {json(18446744073709551615ull), "18446744073709551615"},
  };
  for (const auto& [value, text] : cases) {
    json doc = json::object({{"const", value}});
    EXPECT_EQ(render(doc), std::string("{\n  \"const\": ") + text + "\n}\n");
  }
}

TEST(SchemaDocuments, UsageEventDocumentOwnsTheOnlyId) {
  auto documents = contract_schema_documents();
  for (const auto& [name, text] : documents) {
    bool has_id = text.find("\"$id\"") != std::string::npos;
    EXPECT_EQ(has_id, name == "usage-event.v1.schema.json") << name;
  }
  json event = json::parse(documents.at("usage-event.v1.schema.json"));
  EXPECT_EQ(event["$id"], std::string(kUsageEventSchemaId));
  EXPECT_TRUE(std::string(kUsageEventSchemaId).ends_with("/korvel/schemas/usage-event.v1.schema.json"));
  // Unpatched, the generator gives what the other documents get.
  json plain = build_schema_document("UsageEvent");
  EXPECT_FALSE(plain.contains("$id"));
  EXPECT_EQ(plain["properties"]["attempts"]["minimum"], 0.0);
}

} // namespace
} // namespace korvel::chat
