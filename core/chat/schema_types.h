// schema_types: the one description of every type that a published JSON
// Schema document covers (the chat contract, the usage event and the
// aggregate rows): each type's fields in declaration order with their shape,
// presence, default and human description, each enumeration's values, each
// union's variants. The schema generator walks these tables and nothing
// else, so a document cannot say anything a table does not.
//
// The tables are constant data; reading them is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::chat::schema {

// The value shape of a field, of a list's items, or of a union alternative.
enum class Kind : std::uint8_t {
  text,
  boolean,
  u16,
  u32,
  u64,
  i64,
  f64,
  json,     // any JSON value
  json_map, // map of text to JSON value
  list,     // list of `item` (a scalar kind, or `named` with `name`)
  named,    // the type called `name`
};

struct Shape {
  Kind kind;
  Kind item = Kind::text;
  std::string_view name = {};
};

inline constexpr Shape text{Kind::text};
inline constexpr Shape boolean{Kind::boolean};
inline constexpr Shape u16{Kind::u16};
inline constexpr Shape u32{Kind::u32};
inline constexpr Shape u64{Kind::u64};
inline constexpr Shape i64{Kind::i64};
inline constexpr Shape f64{Kind::f64};
inline constexpr Shape json_value{Kind::json};
inline constexpr Shape json_map{Kind::json_map};
constexpr Shape named(std::string_view type) { return {Kind::named, Kind::text, type}; }
constexpr Shape list_of(Shape item) { return {Kind::list, item.kind, item.name}; }

enum class Presence : std::uint8_t {
  required,  // must be present on input
  optional,  // may be absent (or null)
  defaulted, // may be absent; then it takes its default
};

// How a defaulted field's default appears in a schema document.
enum class DefaultForm : std::uint8_t {
  none,        // required and optional fields
  empty,       // an empty list or map: not published
  value,       // `default_json` is the default, published as `default`
  of_type,     // the named type's own default (the defaults of its fields), published
  unpublished, // `default_json` is the default, deliberately not published
};

struct FieldInfo {
  std::string_view name;
  Shape shape;
  Presence presence = Presence::required;
  DefaultForm default_form = DefaultForm::none;
  std::string_view default_json = {};
  std::string_view description = {};
};

constexpr FieldInfo required(std::string_view name, Shape shape, std::string_view description = {}) {
  return {name, shape, Presence::required, DefaultForm::none, {}, description};
}
constexpr FieldInfo optional(std::string_view name, Shape shape, std::string_view description = {}) {
  return {name, shape, Presence::optional, DefaultForm::none, {}, description};
}
constexpr FieldInfo defaulted(std::string_view name, Shape shape, std::string_view default_json,
                              std::string_view description = {}) {
  return {name, shape, Presence::defaulted, DefaultForm::value, default_json, description};
}
constexpr FieldInfo defaulted_empty(std::string_view name, Shape shape, std::string_view description = {}) {
  return {name, shape, Presence::defaulted, DefaultForm::empty, {}, description};
}
constexpr FieldInfo defaulted_to_type(std::string_view name, Shape shape, std::string_view description = {}) {
  return {name, shape, Presence::defaulted, DefaultForm::of_type, {}, description};
}
constexpr FieldInfo defaulted_unpublished(std::string_view name, Shape shape, std::string_view default_json,
                                          std::string_view description = {}) {
  return {name, shape, Presence::defaulted, DefaultForm::unpublished, default_json, description};
}

struct EnumValue {
  std::string_view value;
  std::string_view description = {};
};

// One variant of a tagged union: the tag value and the variant's own fields.
struct VariantInfo {
  std::string_view tag;
  std::span<const FieldInfo> fields;
  std::string_view description = {};
};

// One alternative of an untagged union: a shape, or (when `fields` is not
// empty) an inline object with those fields.
struct AlternativeInfo {
  Shape shape;
  std::span<const FieldInfo> fields = {};
};

enum class TypeKind : std::uint8_t { record, enumeration, tagged_union, untagged_union };

struct TypeInfo {
  std::string_view name;
  TypeKind kind;
  std::string_view description = {};
  std::span<const FieldInfo> fields = {};             // record
  std::span<const EnumValue> values = {};             // enumeration
  std::string_view tag_key = {};                      // tagged union
  std::span<const VariantInfo> variants = {};         // tagged union
  std::span<const AlternativeInfo> alternatives = {}; // untagged union
};

// Every described type, in no particular order.
std::span<const TypeInfo> schema_types();

// The described type called `name`, or nullptr.
const TypeInfo* find_schema_type(std::string_view name);

} // namespace korvel::chat::schema
