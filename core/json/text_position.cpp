/*
 * Finds the line and column of a value inside JSON text by following a path through the raw bytes
 * without parsing them. Each skip helper takes an index and returns the index just past what it
 * consumed, or npos when the text ends or has the wrong shape; locate_in_json chains them level by
 * level and then counts newlines.
 */
#include "core/json/text_position.h"

namespace korvel {

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && is_ws(t[p]))
    ++p;
  return p;
}

// `p` at an opening quote; returns the index just past the closing quote.
std::size_t skip_string(std::string_view t, std::size_t p) {
  if (p >= t.size() || t[p] != '"') return npos;
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\')
      ++p;
    else if (t[p] == '"')
      return p + 1;
  }
  return npos;
}

// Returns the index just past the value starting at `p`.
std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return npos;
  char c = t[p];
  if (c == '"') return skip_string(t, p);
  // One depth counter matches brackets of either kind, and strings are skipped whole so brackets
  // inside them are not counted; the opening character raises depth to 1.
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (p < t.size()) {
      char d = t[p];
      if (d == '"') {
        p = skip_string(t, p);
        if (p == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[')
        ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return npos;
  }
  std::size_t start = p;
  while (p < t.size() && !is_ws(t[p]) && t[p] != ',' && t[p] != '}' && t[p] != ']')
    ++p;
  return p == start ? npos : p;
}

} // namespace

std::optional<TextPosition> locate_in_json(std::string_view t, std::span<const std::uint32_t> path,
                                           TextAnchor anchor) {
  std::size_t p = skip_ws(t, 0);
  std::size_t key_end = npos;
  for (std::uint32_t step : path) {
    if (p >= t.size() || (t[p] != '{' && t[p] != '[')) return std::nullopt;
    bool object = t[p] == '{';
    ++p;
    for (std::uint32_t k = 0;; ++k) {
      p = skip_ws(t, p);
      if (object) {
        p = skip_string(t, p);
        if (p == npos) return std::nullopt;
        // skip_string returned the index past the closing quote, so p - 1 is that quote; array
        // elements clear key_end so a key_end anchor fails for them.
        key_end = p - 1;
        p = skip_ws(t, p);
        if (p >= t.size() || t[p] != ':') return std::nullopt;
        p = skip_ws(t, p + 1);
      } else {
        key_end = npos;
      }
      if (k == step) break;
      p = skip_value(t, p);
      if (p == npos) return std::nullopt;
      p = skip_ws(t, p);
      if (p >= t.size() || t[p] != ',') return std::nullopt;
      ++p;
    }
  }
  std::size_t at;
  switch (anchor) {
  case TextAnchor::value_start:
    at = p;
    break;
  case TextAnchor::value_end: {
    std::size_t end = skip_value(t, p);
    if (end == npos) return std::nullopt;
    at = end - 1;
    break;
  }
  case TextAnchor::key_end:
    at = key_end;
    break;
  default:
    return std::nullopt;
  }
  if (at == npos || at >= t.size()) return std::nullopt;
  TextPosition pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (t[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = at - line_start + 1;
  return pos;
}

} // namespace korvel
