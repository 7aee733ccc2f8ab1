/*
 * Builds the published draft-07 JSON Schema documents from the contract's type tables and renders
 * each one as deterministic text. Generator turns a root type into a schema, registering every
 * named type it reaches under `definitions` and pointing at it with `$ref`. build_schema_document
 * adds the title, `$schema` and definitions, then rewrites `$ref` nodes that carry other keywords.
 * render writes two-space indented text with schema keywords in a fixed order and property and
 * definition names sorted. contract_schema_documents runs this for each listed document, patches
 * the usage event, and maps file names to text.
 */
#include "core/schema/schema_documents.h"

#include "core/json/json_doc.h"
#include "core/schema/type_info.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace korvel::chat {

namespace {

using Json = nlohmann::json;

// The published documents: file name and root type.
struct DocumentSpec {
  std::string_view file;
  std::string_view root;
};

// Each root is looked up by name in the type tables. A root that is not found builds as null, and
// render writes that as the text null.
constexpr DocumentSpec kDocuments[] = {
    {"chat-request.v1.schema.json", "ChatRequestV1"},
    {"chat-response.v1.schema.json", "ChatResponseV1"},
    {"chat-stream-event.v1.schema.json", "ChatStreamEventV1"},
    {"provider-descriptor.v1.schema.json", "ProviderDescriptorV1"},
    {"provider-error.v1.schema.json", "ProviderErrorV1"},
    {"run-cost-tree.v1.schema.json", "RunCostTreeV1"},
    {"usage-aggregate.v1.schema.json", "UsageAggregateV1"},
    {"usage-event.v1.schema.json", "UsageEvent"},
    {"usage.v2.schema.json", "UsageV2"},
};

// Joined with a type name to form a `$ref`, for example "#/definitions/UsageV2".
constexpr std::string_view kDefinitionsPrefix = "#/definitions/";

// A one-value enum pins a fixed string. It is used for union tags and for individually described
// enum values.
Json string_enum_schema(std::string_view value) {
  Json schema = Json::object();
  schema["type"] = "string";
  schema["enum"] = Json::array({std::string(value)});
  return schema;
}

// Turns the boolean schema `true` into the equivalent empty object, so that
// keywords can be added to it.
Json& as_object(Json& schema) {
  if (!schema.is_object()) schema = Json::object();
  return schema;
}

// Walks the tables of one document's types, collecting every named type it
// meets under `definitions` (each built once) and referring to it by `$ref`.
class Generator {
public:
  // Keyed by type name and filled lazily by reference(). build_schema_document moves it into the
  // document when it is non-empty.
  Json definitions = Json::object();

  // Records become objects with properties. String enums become an enum or a oneOf. Tagged unions
  // become a oneOf of records, each requiring its tag. Untagged unions become an anyOf of the
  // variants' shapes.
  Json type_schema(const TypeInfo& type) {
    Json schema = Json::object();
    switch (type.kind) {
    case TypeKind::record:
      schema = record_schema(type.fields, {}, {});
      break;
    case TypeKind::string_enum:
      schema = enumeration_schema(type.values);
      break;
    case TypeKind::tagged_union: {
      Json variants = Json::array();
      for (const VariantInfo& v : type.variants) {
        // With tag_key "type" and tag "text", the variant gets properties.type =
        // {"type":"string","enum":["text"]}, and "type" joins its required list.
        Json variant = record_schema(v.fields, type.tag_key, v.tag);
        if (!v.description.empty()) variant["description"] = v.description;
        variants.push_back(std::move(variant));
      }
      schema["oneOf"] = std::move(variants);
      break;
    }
    case TypeKind::untagged_union: {
      Json alternatives = Json::array();
      for (const VariantInfo& v : type.variants)
        alternatives.push_back(shape_schema(v.shape, v.fields));
      schema["anyOf"] = std::move(alternatives);
      break;
    }
    }
    if (!type.description.empty()) as_object(schema)["description"] = type.description;
    return schema;
  }

private:
  // A name missing from the tables is defined as `true`, which admits any value. Later references
  // reuse the entry, so each type is built once per Generator.
  Json reference(std::string_view name) {
    std::string key(name);
    if (!definitions.contains(key)) {
      // The placeholder stops a type that refers to itself (a tree node's
      // children) from being built again while it is being built.
      definitions[key] = nullptr;
      const TypeInfo* type = find_contract_type(name);
      Json built = type ? type_schema(*type) : Json(true);
      definitions[key] = std::move(built);
    }
    Json ref = Json::object();
    ref["$ref"] = std::string(kDefinitionsPrefix) + key;
    return ref;
  }

  // `fields` are those of an inline object (kind object).
  Json shape_schema(const Shape& shape, std::span<const FieldInfo> fields = {}) {
    Json schema = Json::object();
    // The element schema is built from the same kind and type name, and `fields` is passed through
    // so that inline object elements keep their properties.
    if (shape.list) {
      schema["type"] = "array";
      schema["items"] = shape_schema(Shape{shape.kind, shape.type_name}, fields);
      return schema;
    }
    // `minimum` is stored as a double, so write_number renders it as 0.0.
    auto unsigned_integer = [&](const char* format) {
      schema["type"] = "integer";
      schema["format"] = format;
      schema["minimum"] = 0.0;
    };
    switch (shape.kind) {
    case ValueKind::text:
      schema["type"] = "string";
      break;
    case ValueKind::boolean:
      schema["type"] = "boolean";
      break;
    case ValueKind::u16:
      unsigned_integer("uint16");
      break;
    case ValueKind::u32:
      unsigned_integer("uint32");
      break;
    case ValueKind::u64:
      unsigned_integer("uint64");
      break;
    case ValueKind::i64:
      schema["type"] = "integer";
      schema["format"] = "int64";
      break;
    case ValueKind::f64:
      schema["type"] = "number";
      schema["format"] = "double";
      break;
    // json_value admits anything, named kinds become references, and inline objects become a
    // record of `fields`. None of these get the type keyword set below.
    case ValueKind::json_value:
      return Json(true);
    case ValueKind::json_map:
      schema["type"] = "object";
      schema["additionalProperties"] = true;
      break;
    case ValueKind::named:
      return reference(shape.type_name);
    case ValueKind::object:
      return record_schema(fields, {}, {});
    }
    return schema;
  }

  // {"type":"string"} becomes {"type":["string","null"]}. A `$ref` or a oneOf, which has no
  // `type`, is wrapped as {"anyOf":[schema,{"type":"null"}]}.
  static Json nullable(Json schema) {
    if (schema.is_boolean()) return schema; // any JSON value already admits null
    if (schema.contains("type")) {
      Json type = std::move(schema["type"]);
      schema["type"] = Json::array({std::move(type), "null"});
      return schema;
    }
    Json null_schema = Json::object();
    null_schema["type"] = "null";
    Json wrapped = Json::object();
    wrapped["anyOf"] = Json::array({std::move(schema), std::move(null_schema)});
    return wrapped;
  }

  // nullable runs first, so a description or default lands on the outer schema. A `$ref` field
  // with a description becomes a `$ref` with siblings, which move_ref_siblings rewrites later. The
  // default is parsed from its stored JSON text without throwing.
  Json field_schema(const FieldInfo& field) {
    Json schema = shape_schema(field.shape);
    if (field.presence == Presence::optional) schema = nullable(std::move(schema));
    if (!field.description.empty()) as_object(schema)["description"] = field.description;
    if (field.schema_default)
      as_object(schema)["default"] =
          Json::parse(field.default_json.begin(), field.default_json.end(), nullptr, false);
    return schema;
  }

  // The tag property is added before the fields. required is sorted so output does not depend on
  // table order, and it is omitted when empty.
  Json record_schema(std::span<const FieldInfo> fields, std::string_view tag_key, std::string_view tag) {
    Json schema = Json::object();
    Json properties = Json::object();
    std::vector<std::string> required;
    if (!tag_key.empty()) {
      properties[std::string(tag_key)] = string_enum_schema(tag);
      required.emplace_back(tag_key);
    }
    for (const FieldInfo& f : fields) {
      properties[std::string(f.key)] = field_schema(f);
      if (f.presence == Presence::required) required.emplace_back(f.key);
    }
    std::sort(required.begin(), required.end());
    schema["type"] = "object";
    if (!required.empty()) schema["required"] = required;
    schema["properties"] = std::move(properties);
    return schema;
  }

  // If any value has a description, the whole enum becomes a oneOf of one-value enums so each
  // description has a place. Otherwise a flat enum is written in table order.
  static Json enumeration_schema(std::span<const EnumValueInfo> values) {
    bool described = std::any_of(values.begin(), values.end(),
                                 [](const EnumValueInfo& v) { return !v.description.empty(); });
    Json schema = Json::object();
    if (!described) {
      Json names = Json::array();
      for (const EnumValueInfo& v : values)
        names.push_back(std::string(v.value));
      schema["type"] = "string";
      schema["enum"] = std::move(names);
      return schema;
    }
    Json alternatives = Json::array();
    for (const EnumValueInfo& v : values) {
      Json alternative = string_enum_schema(v.value);
      if (!v.description.empty()) alternative["description"] = v.description;
      alternatives.push_back(std::move(alternative));
    }
    schema["oneOf"] = std::move(alternatives);
    return schema;
  }
};

// Draft-07 ignores every keyword beside `$ref`, so a reference that carries a
// description or default moves into a one-element `allOf` next to them.
void move_ref_siblings(Json& schema) {
  // {"$ref":"#/definitions/X","description":"d"} becomes
  // {"description":"d","allOf":[{"$ref":"#/definitions/X"}]}. The reference goes first in any
  // existing allOf. The node's children are then visited through definitions, properties, items,
  // additionalProperties and the combinator arrays.
  if (!schema.is_object()) return;
  if (schema.size() > 1 && schema.contains("$ref")) {
    Json ref = Json::object();
    ref["$ref"] = std::move(schema["$ref"]);
    schema.erase("$ref");
    Json& all_of = schema["allOf"];
    if (!all_of.is_array()) all_of = Json::array();
    all_of.insert(all_of.begin(), std::move(ref));
  }
  for (const char* key : {"definitions", "properties"}) {
    auto it = schema.find(key);
    if (it != schema.end() && it->is_object())
      for (auto& [name, sub] : it->items())
        move_ref_siblings(sub);
  }
  for (const char* key : {"items", "additionalProperties"}) {
    auto it = schema.find(key);
    if (it != schema.end()) move_ref_siblings(*it);
  }
  for (const char* key : {"allOf", "anyOf", "oneOf"}) {
    auto it = schema.find(key);
    if (it != schema.end() && it->is_array())
      for (Json& sub : *it)
        move_ref_siblings(sub);
  }
}

// The usage-event document is published as the wire contract of the event
// lines: it carries its own address, admits additive fields and pins the
// values a producer must never leave empty.
void patch_usage_event(Json& document) {
  // Runs on the built tree just before rendering. nlohmann's operator[] creates any property named
  // here that the type tables lack.
  document["$id"] = kUsageEventSchemaId;
  document["additionalProperties"] = true;
  Json& properties = document["properties"];
  for (const char* key : {"request_id", "provider", "model"})
    properties[key]["minLength"] = 1;
  // A string "1", not a number.
  properties["schema_version"]["const"] = "1";
  properties["occurred_at"]["format"] = "date-time";
  // `minimum` is a number keyword: held (and written) as a double.
  properties["attempts"]["minimum"] = 1.0;
  properties["gpu_seconds"]["minimum"] = 0.0;
}

// ---- Rendering -----------------------------------------------------------

// Keywords of a schema object, in the order they are written. `$schema` and
// `definitions` only occur at the top of a document.
constexpr std::string_view kKeywordOrder[] = {
    "$schema", "$id",         "title", "description", "default",    "type",
    "format",  "enum",        "const", "allOf",       "anyOf",      "oneOf",
    "minimum", "minLength",   "items", "required",    "properties", "additionalProperties",
    "$ref",    "definitions",
};

// A linear scan over the table. Unknown keywords get rank 20, the table's length, and the stable
// sort in write_schema keeps them after the known ones in nlohmann's key order.
std::size_t keyword_rank(std::string_view key) {
  for (std::size_t i = 0; i < std::size(kKeywordOrder); ++i)
    if (kKeywordOrder[i] == key) return i;
  return std::size(kKeywordOrder); // unknown keywords follow, in key order
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_number(std::string& out, const Json& v) {
  char buf[32];
  std::to_chars_result r{};
  if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
  } else {
    double d = v.get<double>();
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(digits);
    // A float always shows that it is one: 1.0, not 1.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
    return;
  }
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const Json& v, int depth);
void write_schema(std::string& out, const Json& schema, int depth);

// Every key but the first is preceded by a comma, and each key starts its own line at member
// depth.
void write_key(std::string& out, bool first, int depth, std::string_view key) {
  if (!first) out.push_back(',');
  newline(out, depth);
  json::append_quoted(out, key);
  out += ": ";
}

// An empty array is written compactly as []. Otherwise each item gets its own line one level
// deeper, and the closing bracket sits at the array's depth.
template <class WriteItem>
void write_array(std::string& out, const Json& array, int depth, WriteItem write_item) {
  if (array.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const Json& item : array) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, depth + 1);
    write_item(out, item, depth + 1);
  }
  newline(out, depth);
  out.push_back(']');
}

// An object whose members are written in key order (nlohmann's own order).
template <class WriteMember>
void write_sorted_object(std::string& out, const Json& object, int depth, WriteMember write_member) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    write_key(out, first, depth + 1, key);
    first = false;
    write_member(out, member, depth + 1);
  }
  newline(out, depth);
  out.push_back('}');
}

// A plain JSON value (defaults, `enum`, `const`, `required`, `type`).
void write_value(std::string& out, const Json& v, int depth) {
  // Anything not matched, null included, falls to the default branch and is written as null.
  switch (v.type()) {
  case Json::value_t::object:
    write_sorted_object(out, v, depth, write_value);
    break;
  case Json::value_t::array:
    write_array(out, v, depth, write_value);
    break;
  case Json::value_t::string:
    json::append_quoted(out, v.get_ref<const std::string&>());
    break;
  case Json::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    break;
  case Json::value_t::number_integer:
  case Json::value_t::number_unsigned:
  case Json::value_t::number_float:
    write_number(out, v);
    break;
  default:
    out += "null";
    break;
  }
}

// The keyword decides whether a member holds sub-schemas. properties and definitions map names to
// schemas, items and additionalProperties hold one schema, and the combinators hold arrays of
// them. All other members are plain values, so a property named "enum" is still written as a
// schema.
void write_schema_member(std::string& out, std::string_view key, const Json& member, int depth) {
  if (key == "properties" || key == "definitions")
    write_sorted_object(out, member, depth, write_schema);
  else if (key == "items" || key == "additionalProperties")
    write_schema(out, member, depth);
  else if ((key == "allOf" || key == "anyOf" || key == "oneOf") && member.is_array())
    write_array(out, member, depth, write_schema);
  else
    write_value(out, member, depth);
}

// A schema object: its keywords in the fixed keyword order.
void write_schema(std::string& out, const Json& schema, int depth) {
  // Boolean schemas such as `true`, and the empty object, have no keywords to order.
  if (!schema.is_object() || schema.empty()) {
    write_value(out, schema, depth);
    return;
  }
  // Only unknown keywords share a rank, and the stable sort keeps those in the object's own key
  // order. The key pointers stay valid because `schema` is not modified while it is written.
  std::vector<std::pair<std::size_t, const std::string*>> keys;
  keys.reserve(schema.size());
  for (const auto& [key, member] : schema.items())
    keys.emplace_back(keyword_rank(key), &key);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.push_back('{');
  bool first = true;
  for (const auto& [rank, key] : keys) {
    write_key(out, first, depth + 1, *key);
    first = false;
    write_schema_member(out, *key, schema.find(*key).value(), depth + 1);
  }
  newline(out, depth);
  out.push_back('}');
}

} // namespace

// An unknown root returns null. `$schema` is set last, but its place in the output comes from the
// keyword order, not insertion order. move_ref_siblings runs after the definitions are attached so
// that it rewrites them too.
Json build_schema_document(std::string_view root_type) {
  const TypeInfo* root = find_contract_type(root_type);
  if (!root) return nullptr;
  Generator generator;
  Json document = generator.type_schema(*root);
  as_object(document);
  if (!document.contains("title")) document["title"] = root->name;
  document["$schema"] = kDraft07MetaSchema;
  if (!generator.definitions.empty()) document["definitions"] = std::move(generator.definitions);
  move_ref_siblings(document);
  return document;
}

// The output ends with a single trailing newline. The reserve is only an initial capacity.
std::string render(const Json& document) {
  std::string out;
  out.reserve(128);
  write_schema(out, document, 0);
  out.push_back('\n');
  return out;
}

// The result is keyed by file name. Only the document whose root is UsageEvent is patched, and the
// patch is applied before rendering.
std::map<std::string, std::string> contract_schema_documents() {
  std::map<std::string, std::string> documents;
  for (const DocumentSpec& d : kDocuments) {
    Json document = build_schema_document(d.root);
    if (d.root == "UsageEvent") patch_usage_event(document);
    documents.emplace(std::string(d.file), render(document));
  }
  return documents;
}

} // namespace korvel::chat
