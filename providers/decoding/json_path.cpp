/*
 * json_at walks a decoded nlohmann value token by token, choosing a member lookup or an array
 * index by the kind of the current value. string_at and count_at then check the kind of what the
 * walk found.
 */
#include "providers/decoding/json_path.h"

#include <charconv>

namespace korvel {

const nlohmann::json* json_at(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  const nlohmann::json* v = &root;
  for (std::string_view token : path) {
    if (v->is_object()) {
      auto it = v->find(token);
      if (it == v->end()) return nullptr;
      v = &*it;
    } else if (v->is_array()) {
      // Rejects "" and leading zeros such as "01", so each element has one spelling; "0" alone
      // passes.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // from_chars must consume the whole token, so "1x" fails; an index past the end, such as 3
      // in a three-element array, also fails.
      if (ec != std::errc() || end != token.data() + token.size() || index >= v->size()) return nullptr;
      v = &(*v)[index];
    } else {
      return nullptr;
    }
  }
  return v;
}

const std::string* string_at(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  const nlohmann::json* v = json_at(root, path);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> count_at(const nlohmann::json& root,
                                      std::initializer_list<std::string_view> path) {
  const nlohmann::json* v = json_at(root, path);
  if (!v) return std::nullopt;
  // Both unsigned and signed integer storage are accepted; a signed value counts only when it is
  // not negative.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

} // namespace korvel
