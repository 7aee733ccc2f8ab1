// type_info: the one walkable description of every type a published
// document covers — the chat contract, the usage event and the aggregate
// rows: each type's fields (JSON key, shape, presence, default, description),
// enumeration values and union variants. The JSON Schema documents are
// generated from it, and its tests hold it against the real readers and
// writers, so neither the documents nor the table can drift from the types.
//
// Tables are immutable static data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace korvel {

enum class TypeKind {
  record,         // a JSON object with fixed keys (`fields`)
  string_enum,    // a JSON string from `values`
  tagged_union,   // an object whose `tag_key` names one of `variants`
  untagged_union, // the first of `variants` whose shape matches
};

enum class ValueKind {
  text,
  boolean,
  u64,
  u32,
  u16,
  i64,
  f64,
  json_value, // any JSON value
  json_map,   // an object from text to any JSON value, written in key order
  named,      // another contract type, `type_name`
  object,     // an inline object (an untagged alternative): the variant's `fields`
};

struct Shape {
  ValueKind kind;
  std::string_view type_name = {}; // for named
  bool list = false;               // a JSON array of the above
};

enum class Presence {
  required,  // must be present; null is a type error
  defaulted, // may be missing (then `default_json`); null is a type error
  optional,  // may be missing or null: absent
};

// How a field of a written type appears in output.
enum class OnOutput {
  always,
  left_out_when_absent,
  left_out_when_empty,
  null_when_absent,
};

struct FieldInfo {
  std::string_view key{}; // the JSON key, also the C++ member name
  Shape shape;
  Presence presence;
  // The default as JSON text when presence is defaulted ("\"1\"", "[]",
  // "{}", "true", ...).
  std::string_view default_json = {};
  // Whether a schema shows that default: not for empty lists and maps, and
  // not for `include_native_response`.
  bool schema_default = false;
  std::string_view description = {};
  // Meaningful for types that are written.
  OnOutput output = OnOutput::always;
};

struct EnumValueInfo {
  std::string_view value; // the JSON string, also the C++ enumerator name (ToolChoiceMode: auto_)
  std::string_view description = {};
};

struct VariantInfo {
  std::string_view name{};   // the C++ alternative, e.g. "ImageUrl"
  std::string_view tag = {}; // tagged unions: the tag value
  std::string_view description = {};
  // Untagged unions: the alternative's shape (kind object: `fields`).
  // Tagged unions: always an object with `fields` after the tag.
  Shape shape = {ValueKind::object};
  std::span<const FieldInfo> fields = {};
};

struct TypeInfo {
  std::string_view name{};
  TypeKind kind;
  bool read;    // parsed from callers' text
  bool written; // serialized to text
  std::string_view description = {};
  std::string_view tag_key = {}; // tagged unions
  std::span<const FieldInfo> fields = {};
  std::span<const EnumValueInfo> values = {};
  std::span<const VariantInfo> variants = {};
};

// Every described type, in a fixed order (request types, response types,
// stream event, error, descriptors, then the usage event and aggregate rows).
std::span<const TypeInfo> contract_types() noexcept;

// The type of that name, or nullptr.
const TypeInfo* find_contract_type(std::string_view name) noexcept;

} // namespace korvel
