// schema_documents: the JSON Schema (draft-07) documents published for the
// documents the system exchanges — the chat contract, the usage event and the
// aggregate rows. Each is generated from the type tables of type_info, the
// same tables that are checked against the readers and writers, so a
// document cannot drift from the types it describes.
//
// Everything here is rebuilt on every call from constant tables: no shared
// state, safe from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvel::chat {

// The published address of the usage-event document (its `$id`).
inline constexpr std::string_view kUsageEventSchemaId =
    "https://korvel.dev/korvel/schemas/usage-event.v1.schema.json";

// The identifier of the draft-07 meta-schema, every document's `$schema`.
inline constexpr std::string_view kDraft07MetaSchema = "http://json-schema.org/draft-07/schema#";

// File name -> document text for all nine documents, ordered by file name.
std::map<std::string, std::string> contract_schema_documents();

// The schema document of the described root type `root_type` as a generic
// value: `$schema`, `title`, the root's keywords and `definitions`, with
// `$ref` siblings already moved into `allOf`. Null for an unknown type.
nlohmann::json build_schema_document(std::string_view root_type);

// Writes a schema document in the published layout: two-space indentation,
// schema keywords in their fixed order, maps and plain values with sorted
// keys, one line feed at the end.
std::string render(const nlohmann::json& document);

} // namespace korvel::chat
