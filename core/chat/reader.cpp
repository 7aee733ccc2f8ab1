/*
 * Turns JSON text into a ChatRequestV1: json::parse builds a DOM, and overloaded read functions
 * walk it, each reader calling those of its members. Every read returns false on failure and its
 * caller returns at once, so the walk stops there, except that an untagged union overwrites the
 * nested failure with its own. Reader.path holds the index at each level, kept balanced by Step,
 * and fail saves a copy with the message. Only error_text goes back to the text, turning the saved
 * path into a line and column.
 */
#include "core/chat/reader.h"

#include "core/json/json_doc.h"
#include "core/json/json_number.h"
#include "core/json/json_value.h"
#include "core/json/text_position.h"

#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Reading state: the path to the value being read (member or element index
// per level) and the first error with the path it was found at. The text is
// only walked again to turn that path into a line and column.
class Reader {
public:
  // Keeps only a view, so the caller's text must outlive the Reader; error_text reads it after the
  // walk.
  explicit Reader(std::string_view text) : text_(text) {}

  // One entry per level below the root: for an object, the member's position among all its members
  // in text order; for an array, the element index.
  std::vector<std::uint32_t> path;

  // Overwrites anything saved earlier, so the last call wins; the untagged unions rely on this to
  // replace an alternative's nested error. Returns false so a reader can end with `return
  // r.fail(...)`.
  bool fail(std::string message, TextAnchor anchor) {
    message_ = std::move(message);
    error_path_ = path;
    anchor_ = anchor;
    return false;
  }

  // Locates an error at a member that has no Step open yet, such as a repeated key, and pops again
  // so the path is unchanged.
  bool fail_member(std::uint32_t index, std::string message, TextAnchor anchor) {
    path.push_back(index);
    fail(std::move(message), anchor);
    path.pop_back();
    return false;
  }

  // When locate_in_json finds no position for the saved path, the message is returned without a
  // location.
  std::string error_text() const {
    std::string out = message_;
    if (auto pos = locate_in_json(text_, error_path_, anchor_)) {
      out += " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
    }
    return out;
  }

private:
  std::string_view text_;
  std::string message_;
  std::vector<std::uint32_t> error_path_;
  TextAnchor anchor_ = TextAnchor::value_end;
};

// Descends one level for as long as it lives, so the path stays balanced on
// every return.
class Step {
public:
  // The destructor pops what the constructor pushed, so every early return inside a reader leaves
  // the path as it found it. Copying is deleted so no second pop can happen.
  Step(Reader& r, std::uint32_t index) : r_(r) { r_.path.push_back(index); }
  ~Step() { r_.path.pop_back(); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

private:
  Reader& r_;
};

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts)
    out.append(p);
  return out;
}

// 24 bytes hold any 64-bit integer (at most 20 digits, or a sign and 19), so to_chars always
// succeeds and res.ptr marks the end of the digits.
template <class Int> std::string int_text(Int i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, res.ptr);
}

// How a JSON value is named in "invalid type" and "invalid value" texts.
std::string describe(element v) {
  // Scalars carry their value so the message shows what was found: -3 gives "integer `-3`", the
  // text 1.0 gives "floating point `1.0`" through format_f64, and a string is shown quoted.
  switch (v.type()) {
  case element_type::ARRAY:
    return "sequence";
  case element_type::OBJECT:
    return "map";
  case element_type::INT64:
    return "integer `" + int_text(int64_t(v)) + "`";
  case element_type::UINT64:
    return "integer `" + int_text(uint64_t(v)) + "`";
  case element_type::DOUBLE:
    return "floating point `" + format_f64(double(v)) + "`";
  case element_type::STRING:
    return "string " + json::debug_quoted(std::string_view(v));
  case element_type::BOOL:
    return bool(v) ? "boolean `true`" : "boolean `false`";
  case element_type::NULL_VALUE:
    return "null";
  }
  return "value";
}

// A wrong container points at its opening bracket, a wrong scalar at its
// last character.
bool invalid_type(Reader& r, element v, std::string_view expected) {
  // For "messages": {} this gives "invalid type: map, expected a sequence" at the `{`; for
  // "model": 5 it gives "invalid type: integer `5`, expected a string" at the 5.
  bool container = v.type() == element_type::ARRAY || v.type() == element_type::OBJECT;
  return r.fail(concat({"invalid type: ", describe(v), ", expected ", expected}),
                container ? TextAnchor::value_start : TextAnchor::value_end);
}

bool invalid_value(Reader& r, element v, std::string_view expected) {
  return r.fail(concat({"invalid value: ", describe(v), ", expected ", expected}), TextAnchor::value_end);
}

bool missing(Reader& r, std::string_view key) {
  return r.fail(concat({"missing field `", key, "`"}), TextAnchor::value_end);
}

bool as_object(Reader& r, element v, std::string_view expected, object& out) {
  if (v.type() != element_type::OBJECT) return invalid_type(r, v, expected);
  out = object(v);
  return true;
}

// Every reader below is declared first so the templates that follow find
// them all, whatever the nesting of types.
bool read(Reader& r, element v, std::string& out);
bool read(Reader& r, element v, bool& out);
bool read(Reader& r, element v, std::uint64_t& out);
bool read(Reader& r, element v, std::int64_t& out);
bool read(Reader& r, element v, double& out);
bool read(Reader& r, element v, JsonValue& out);
bool read(Reader& r, element v, JsonMap& out);
bool read(Reader& r, element v, RequestMetadataV1& out);
bool read(Reader& r, element v, ThinkingV1& out);
bool read(Reader& r, element v, ToolCallV1& out);
bool read(Reader& r, element v, ToolDefinitionV1& out);
bool read(Reader& r, element v, ToolChoiceV1& out);
bool read(Reader& r, element v, ContentPart& out);
bool read(Reader& r, element v, MessageContent& out);
bool read(Reader& r, element v, ChatMessageV1& out);
bool read(Reader& r, element v, ChatRequestV1& out);

// Items go into a local vector that is moved into out only when all of them succeed, so a failure
// leaves out unchanged. Each element is default-constructed by emplace_back and read under a Step
// with its index.
template <class T> bool read(Reader& r, element v, std::vector<T>& out) {
  if (v.type() != element_type::ARRAY) return invalid_type(r, v, "a sequence");
  std::vector<T> items;
  std::uint32_t i = 0;
  for (element item : simdjson::dom::array(v)) {
    Step s(r, i++);
    if (!read(r, item, items.emplace_back())) return false;
  }
  out = std::move(items);
  return true;
}

// Null reads as absent.
template <class T> bool read(Reader& r, element v, std::optional<T>& out) {
  // On failure out keeps its previous state.
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value;
  if (!read(r, v, value)) return false;
  out = std::move(value);
  return true;
}

// Walks the members of a record in text order: unknown keys (and the union
// tag, when there is one) are skipped, a key seen twice is refused, and each
// known key goes to `on_field(index in keys, value)`. Missing keys are the
// caller's to check afterwards, in declaration order.
template <std::size_t N, class F>
bool read_fields(Reader& r, object obj, const std::array<std::string_view, N>& keys, std::bitset<N>& seen,
                 std::string_view tag, F&& on_field) {
  // i counts every member, including the tag and unknown keys, so path indices match positions in
  // the text.
  std::uint32_t i = 0;
  for (auto field : obj) {
    std::uint32_t at = i++;
    if (!tag.empty() && field.key == tag) continue;
    std::size_t k = 0;
    while (k < N && keys[k] != field.key)
      ++k;
    // Unknown keys are skipped without looking at their values, so any JSON is accepted there.
    if (k == N) continue;
    // Caught before any Step opens: {"model":"a","model":"b"} fails as "duplicate field `model`"
    // at the end of the second `model` key.
    if (seen[k]) return r.fail_member(at, concat({"duplicate field `", keys[k], "`"}), TextAnchor::key_end);
    seen[k] = true;
    // Opened only for known keys, so errors from on_field are located inside that member's value.
    Step s(r, at);
    if (!on_field(k, field.value)) return false;
  }
  return true;
}

// The list of allowed names in "unknown variant" texts.
template <std::size_t N> std::string one_of(const std::array<std::string_view, N>& names) {
  // Two names read "`a` or `b`" and one name just "`a`"; more names get "one of " and commas, as
  // in "one of `text`, `image_url`, `input_audio`, `file`".
  std::string out = N > 2 ? "one of " : "";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += N == 2 ? " or " : ", ";
    out += concat({"`", names[i], "`"});
  }
  return out;
}

// Finds the tag of an internally tagged union anywhere among the members and
// resolves it to the index of its variant.
template <std::size_t N>
bool read_tag(Reader& r, object obj, std::string_view tag, const std::array<std::string_view, N>& names,
              std::size_t& which) {
  bool found = false;
  std::uint32_t i = 0;
  // Every member is scanned, not just up to the first tag, so a second tag is refused even when
  // the first was valid.
  for (auto field : obj) {
    std::uint32_t at = i++;
    if (field.key != tag) continue;
    if (found) return r.fail_member(at, concat({"duplicate field `", tag, "`"}), TextAnchor::key_end);
    found = true;
    Step s(r, at);
    // A non-string tag fails as, for example, "invalid type: integer `1`, expected variant
    // identifier".
    if (field.value.type() != element_type::STRING) return invalid_type(r, field.value, "variant identifier");
    std::string_view name(field.value);
    which = 0;
    while (which < N && names[which] != name)
      ++which;
    // {"role":"bot"} gives "unknown variant `bot`, expected one of `developer`, `system`, `user`,
    // `assistant`, `tool`, `function`".
    if (which == N)
      return r.fail(concat({"unknown variant `", name, "`, expected ", one_of(names)}),
                    TextAnchor::value_end);
  }
  // Reported at the record's closing brace, before any field of the record is read.
  if (!found) return missing(r, tag);
  return true;
}

bool read(Reader& r, element v, std::string& out) {
  if (v.type() != element_type::STRING) return invalid_type(r, v, "a string");
  out = std::string_view(v);
  return true;
}

bool read(Reader& r, element v, bool& out) {
  if (v.type() != element_type::BOOL) return invalid_type(r, v, "a boolean");
  out = bool(v);
  return true;
}

// simdjson types an integer as INT64 whenever it fits and as UINT64 only above the signed maximum.
// A negative number such as -1 fails as "invalid value: integer `-1`, expected u64". A number
// written with a fraction or exponent, even 5.0, is a type error.
bool read(Reader& r, element v, std::uint64_t& out) {
  switch (v.type()) {
  case element_type::UINT64:
    out = uint64_t(v);
    return true;
  case element_type::INT64: {
    std::int64_t i = int64_t(v);
    if (i < 0) return invalid_value(r, v, "u64");
    out = static_cast<std::uint64_t>(i);
    return true;
  }
  default:
    return invalid_type(r, v, "u64");
  }
}

// 9223372036854775808, one above the signed maximum, arrives as UINT64 and fails as an invalid
// value; 1.0 fails as an invalid type.
bool read(Reader& r, element v, std::int64_t& out) {
  switch (v.type()) {
  case element_type::INT64:
    out = int64_t(v);
    return true;
  case element_type::UINT64:
    return invalid_value(r, v, "i64"); // above the signed range
  default:
    return invalid_type(r, v, "i64");
  }
}

// Integers are accepted for floats, as any JSON reader does.
bool read(Reader& r, element v, double& out) {
  switch (v.type()) {
  case element_type::DOUBLE:
    out = double(v);
    return true;
  case element_type::INT64:
    out = static_cast<double>(int64_t(v));
    return true;
  // Values above 2^53 round to a nearby double: 18446744073709551615 becomes
  // 18446744073709551616.0.
  case element_type::UINT64:
    out = static_cast<double>(uint64_t(v));
    return true;
  default:
    return invalid_type(r, v, "f64");
  }
}

bool read(Reader& r, element v, JsonValue& out) {
  auto value = json_value_from(v);
  // The converter's own error text is kept as is and located at the start of the value.
  if (!value) return r.fail(std::move(value.error()), TextAnchor::value_start);
  out = std::move(*value);
  return true;
}

bool read(Reader& r, element v, JsonMap& out) {
  // Checked first, so a non-object gets the "expected a map" text rather than the converter's.
  if (v.type() != element_type::OBJECT) return invalid_type(r, v, "a map");
  JsonValue value;
  if (!read(r, v, value)) return false;
  out = std::move(value.get_ref<JsonMap&>());
  return true;
}

bool read(Reader& r, element v, RequestMetadataV1& out) {
  object obj;
  if (!as_object(r, v, "struct RequestMetadataV1", obj)) return false;
  static constexpr std::array<std::string_view, 10> kKeys = {
      "session_id",      "virtual_key_id", "subject_id", "group_id",  "route",
      "idempotency_key", "run_id",         "step_id",    "parent_id", "trace_context"};
  // slots[k] is the field for kKeys[k], so the two arrays must keep the same order. Values go
  // straight into out, and no key is required, so there is no missing check afterwards.
  std::optional<std::string>* slots[] = {
      &out.session_id,      &out.virtual_key_id, &out.subject_id, &out.group_id,  &out.route,
      &out.idempotency_key, &out.run_id,         &out.step_id,    &out.parent_id, &out.trace_context};
  std::bitset<10> seen;
  return read_fields(r, obj, kKeys, seen, {},
                     [&](std::size_t k, element f) { return read(r, f, *slots[k]); });
}

bool read(Reader& r, element v, ThinkingV1& out) {
  object obj;
  if (!as_object(r, v, "struct ThinkingV1", obj)) return false;
  static constexpr std::array<std::string_view, 2> kKeys = {"enabled", "budget_tokens"};
  std::bitset<2> seen;
  if (!read_fields(r, obj, kKeys, seen, {}, [&](std::size_t k, element f) {
        return k == 0 ? read(r, f, out.enabled) : read(r, f, out.budget_tokens);
      }))
    return false;
  if (!seen[0]) return missing(r, "enabled");
  return true;
}

bool read(Reader& r, element v, ToolCallV1& out) {
  object obj;
  if (!as_object(r, v, "struct ToolCallV1", obj)) return false;
  static constexpr std::array<std::string_view, 4> kKeys = {"id", "name", "arguments", "extensions"};
  std::bitset<4> seen;
  if (!read_fields(r, obj, kKeys, seen, {}, [&](std::size_t k, element f) {
        switch (k) {
        case 0:
          return read(r, f, out.id);
        case 1:
          return read(r, f, out.name);
        case 2:
          return read(r, f, out.arguments);
        default:
          return read(r, f, out.extensions);
        }
      }))
    return false;
  // id, name and arguments are required and checked in that order, so with id and name both absent
  // the error names `id`; extensions may be left out.
  for (std::size_t k = 0; k < 3; ++k)
    if (!seen[k]) return missing(r, kKeys[k]);
  return true;
}

bool read(Reader& r, element v, ToolDefinitionV1& out) {
  object obj;
  if (!as_object(r, v, "struct ToolDefinitionV1", obj)) return false;
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "description", "parameters", "strict"};
  std::bitset<4> seen;
  if (!read_fields(r, obj, kKeys, seen, {}, [&](std::size_t k, element f) {
        switch (k) {
        case 0:
          return read(r, f, out.name);
        case 1:
          return read(r, f, out.description);
        case 2:
          return read(r, f, out.parameters); // null is a value here
        default:
          return read(r, f, out.strict);
        }
      }))
    return false;
  if (!seen[0]) return missing(r, "name");
  // name is checked before parameters; description and strict may be left out.
  if (!seen[2]) return missing(r, "parameters");
  return true;
}

// Untagged: a mode string first, then an object naming the tool. Only the
// union's own error is reported, never an alternative's.
bool read(Reader& r, element v, ToolChoiceV1& out) {
  // A string naming none of the modes falls through to the union's error below, as does any JSON
  // type other than a string or an object.
  if (v.type() == element_type::STRING) {
    std::string_view s(v);
    for (auto mode : {ToolChoiceMode::none, ToolChoiceMode::auto_, ToolChoiceMode::required}) {
      if (to_string(mode) == s) {
        out.value = mode;
        return true;
      }
    }
  } else if (v.type() == element_type::OBJECT) {
    static constexpr std::array<std::string_view, 1> kKeys = {"name"};
    std::bitset<1> seen;
    ToolChoiceV1::Function f;
    // The object must hold a readable `name`; other keys are ignored. A duplicate or non-string
    // name fails inside read_fields, but the fail below then overwrites that message and its path.
    if (read_fields(r, object(v), kKeys, seen, {},
                    [&](std::size_t, element e) { return read(r, e, f.name); }) &&
        seen[0]) {
      out.value = std::move(f);
      return true;
    }
  }
  return r.fail("data did not match any variant of untagged enum ToolChoiceV1", TextAnchor::value_end);
}

bool read(Reader& r, element v, ContentPart& out) {
  object obj;
  if (!as_object(r, v, "internally tagged enum ContentPart", obj)) return false;
  static constexpr std::array<std::string_view, 4> kTags = {"text", "image_url", "input_audio", "file"};
  std::size_t which = 0;
  // The tag is resolved before any field, so a bad or missing `type` is reported ahead of field
  // errors that come earlier in the text. Keys of the other part kinds are then unknown and
  // ignored.
  if (!read_tag(r, obj, "type", kTags, which)) return false;
  switch (which) {
  case 0: {
    static constexpr std::array<std::string_view, 1> kKeys = {"text"};
    std::bitset<1> seen;
    ContentPart::Text t;
    if (!read_fields(r, obj, kKeys, seen, "type", [&](std::size_t, element f) { return read(r, f, t.text); }))
      return false;
    if (!seen[0]) return missing(r, "text");
    out.value = std::move(t);
    return true;
  }
  case 1: {
    static constexpr std::array<std::string_view, 2> kKeys = {"image_url", "detail"};
    std::bitset<2> seen;
    ContentPart::ImageUrl p;
    if (!read_fields(r, obj, kKeys, seen, "type", [&](std::size_t k, element f) {
          return k == 0 ? read(r, f, p.image_url) : read(r, f, p.detail);
        }))
      return false;
    if (!seen[0]) return missing(r, "image_url");
    out.value = std::move(p);
    return true;
  }
  case 2: {
    static constexpr std::array<std::string_view, 2> kKeys = {"data", "format"};
    std::bitset<2> seen;
    ContentPart::InputAudio p;
    if (!read_fields(r, obj, kKeys, seen, "type", [&](std::size_t k, element f) {
          return k == 0 ? read(r, f, p.data) : read(r, f, p.format);
        }))
      return false;
    if (!seen[0]) return missing(r, "data");
    if (!seen[1]) return missing(r, "format");
    out.value = std::move(p);
    return true;
  }
  // No key is required here, so {"type":"file"} reads as a file part with all three fields absent.
  default: {
    static constexpr std::array<std::string_view, 3> kKeys = {"file_id", "file_data", "filename"};
    std::bitset<3> seen;
    ContentPart::File p;
    std::optional<std::string>* slots[] = {&p.file_id, &p.file_data, &p.filename};
    if (!read_fields(r, obj, kKeys, seen, "type",
                     [&](std::size_t k, element f) { return read(r, f, *slots[k]); }))
      return false;
    out.value = std::move(p);
    return true;
  }
  }
}

// Untagged: a string first, then an array of parts.
bool read(Reader& r, element v, MessageContent& out) {
  // A string is copied out as the whole content; an array must read completely as parts, and an
  // empty array reads as no parts.
  if (v.type() == element_type::STRING) {
    out.value = std::string(std::string_view(v));
    return true;
  }
  if (v.type() == element_type::ARRAY) {
    std::vector<ContentPart> parts;
    if (read(r, v, parts)) {
      out.value = std::move(parts);
      return true;
    }
  }
  // Reached for null, objects, numbers and arrays with a bad part. In the last case this replaces
  // the part's message and path, so the error points at the end of the array.
  return r.fail("data did not match any variant of untagged enum MessageContent", TextAnchor::value_end);
}

// developer, system and user messages share one shape.
template <class M> bool read_content_and_name(Reader& r, object obj, M& m) {
  static constexpr std::array<std::string_view, 2> kKeys = {"content", "name"};
  std::bitset<2> seen;
  if (!read_fields(r, obj, kKeys, seen, "role", [&](std::size_t k, element f) {
        return k == 0 ? read(r, f, m.content) : read(r, f, m.name);
      }))
    return false;
  if (!seen[0]) return missing(r, "content");
  return true;
}

bool read(Reader& r, element v, ChatMessageV1& out) {
  object obj;
  if (!as_object(r, v, "internally tagged enum ChatMessageV1", obj)) return false;
  // Must keep the order of the switch cases below, which map each index to its alternative.
  static constexpr std::array<std::string_view, 6> kRoles = {"developer", "system", "user",
                                                             "assistant", "tool",   "function"};
  std::size_t which = 0;
  // As with content parts, the role is resolved first, and keys that belong to other roles are
  // ignored, such as tool_call_id on a user message.
  if (!read_tag(r, obj, "role", kRoles, which)) return false;
  switch (which) {
  case 0: {
    ChatMessageV1::Developer m;
    if (!read_content_and_name(r, obj, m)) return false;
    out.value = std::move(m);
    return true;
  }
  case 1: {
    ChatMessageV1::System m;
    if (!read_content_and_name(r, obj, m)) return false;
    out.value = std::move(m);
    return true;
  }
  case 2: {
    ChatMessageV1::User m;
    if (!read_content_and_name(r, obj, m)) return false;
    out.value = std::move(m);
    return true;
  }
  // No key is required: {"role":"assistant"} reads with content absent and no tool calls.
  // tool_calls written as null fails, because it is a plain vector and only std::optional accepts
  // null.
  case 3: {
    static constexpr std::array<std::string_view, 4> kKeys = {"content", "name", "tool_calls", "refusal"};
    std::bitset<4> seen;
    ChatMessageV1::Assistant m;
    if (!read_fields(r, obj, kKeys, seen, "role", [&](std::size_t k, element f) {
          switch (k) {
          case 0:
            return read(r, f, m.content);
          case 1:
            return read(r, f, m.name);
          case 2:
            return read(r, f, m.tool_calls);
          default:
            return read(r, f, m.refusal);
          }
        }))
      return false;
    out.value = std::move(m);
    return true;
  }
  case 4: {
    static constexpr std::array<std::string_view, 2> kKeys = {"content", "tool_call_id"};
    std::bitset<2> seen;
    ChatMessageV1::Tool m;
    if (!read_fields(r, obj, kKeys, seen, "role", [&](std::size_t k, element f) {
          return k == 0 ? read(r, f, m.content) : read(r, f, m.tool_call_id);
        }))
      return false;
    if (!seen[0]) return missing(r, "content");
    if (!seen[1]) return missing(r, "tool_call_id");
    out.value = std::move(m);
    return true;
  }
  default: {
    static constexpr std::array<std::string_view, 2> kKeys = {"content", "name"};
    std::bitset<2> seen;
    ChatMessageV1::Function m;
    if (!read_fields(r, obj, kKeys, seen, "role", [&](std::size_t k, element f) {
          return k == 0 ? read(r, f, m.content) : read(r, f, m.name);
        }))
      return false;
    if (!seen[0]) return missing(r, "content");
    // Unlike the other roles, a function message requires name as well as content.
    if (!seen[1]) return missing(r, "name");
    out.value = std::move(m);
    return true;
  }
  }
}

bool read(Reader& r, element v, ChatRequestV1& out) {
  object obj;
  if (!as_object(r, v, "struct ChatRequestV1", obj)) return false;
  static constexpr std::array<std::string_view, 15> kKeys = {"schema_version",    "model",
                                                             "messages",          "tools",
                                                             "tool_choice",       "temperature",
                                                             "max_output_tokens", "stop",
                                                             "response_format",   "seed",
                                                             "metadata",          "reasoning_effort",
                                                             "thinking",          "include_native_response",
                                                             "extensions"};
  std::bitset<15> seen;
  if (!read_fields(r, obj, kKeys, seen, {}, [&](std::size_t k, element f) {
        switch (k) {
        case 0:
          return read(r, f, out.schema_version);
        case 1:
          return read(r, f, out.model);
        case 2:
          return read(r, f, out.messages);
        case 3:
          return read(r, f, out.tools);
        case 4:
          return read(r, f, out.tool_choice);
        case 5:
          return read(r, f, out.temperature);
        case 6:
          return read(r, f, out.max_output_tokens);
        case 7:
          return read(r, f, out.stop);
        case 8:
          return read(r, f, out.response_format);
        case 9:
          return read(r, f, out.seed);
        // metadata is not optional, so null there fails as an invalid type instead of reading as
        // absent; the same holds for schema_version, include_native_response and extensions.
        case 10:
          return read(r, f, out.metadata);
        case 11:
          return read(r, f, out.reasoning_effort);
        case 12:
          return read(r, f, out.thinking);
        case 13:
          return read(r, f, out.include_native_response);
        default:
          return read(r, f, out.extensions);
        }
      }))
    return false;
  // Only model and messages are required, and model is checked first. An absent schema_version
  // keeps schema_v1(), and an absent include_native_response stays true.
  if (!seen[1]) return missing(r, "model");
  if (!seen[2]) return missing(r, "messages");
  return true;
}

} // namespace

// Syntax errors come back with json::parse's own text, and the reader runs only on a parsed
// document. On success the request is returned without the validate() checks.
Result<ChatRequestV1> parse_chat_request(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return unexpected(std::move(doc.error()));
  Reader r(text);
  ChatRequestV1 request;
  if (!read(r, *doc, request)) return unexpected(r.error_text());
  return request;
}

} // namespace korvel
