// Contract JSON in tests: text read into the generic value the contract
// types hold, a value written back as text, and a chat request read from
// its JSON. Text that does not read fails the test and gives an empty value.
#pragma once

#include "core/chat/reader.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace korvel::testing {

inline JsonValue parsed(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return JsonValue();
  return json_value_from(*doc).value();
}

// Compact, keys in byte order: the form encoders' bodies are compared in.
inline std::string body_text(const JsonValue& body) {
  std::string out;
  append_json_value(out, body);
  return out;
}

inline ChatRequestV1 read_request(std::string_view text) {
  auto r = parse_chat_request(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : ChatRequestV1{};
}

} // namespace korvel::testing
