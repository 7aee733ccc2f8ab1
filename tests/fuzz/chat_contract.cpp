// The chat contract's readers on arbitrary bytes; the first byte picks one:
//  0: a ChatRequestV1 (reader, validation, and every family's encoder),
//  1-n: a family's complete answer (usage parser and response decoder),
//  n+1: a failed HTTP answer's body as a ProviderErrorV1 (n families).
// Every document written from what was read must be valid JSON.
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "core/metering/usage.h"
#include "providers/errors/provider_error.h"
#include "providers/errors/typed_error.h"
#include "providers/families/registry.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

using namespace korvel;

namespace {

void check_json(const std::string& text) { FUZZ_CHECK(json::parse(text).has_value()); }

void request(std::string_view text) {
  auto r = parse_chat_request(text);
  if (!r || !r->validate()) return;
  for (const Family* family : families())
    for (RequestEncoder encode : {family->encode, family->encode_chatgpt})
      if (encode)
        if (auto encoded = encode(*r)) check_json(encoded->dump());
}

void response(const Family& family, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return;
  ParsedUsage usage = family.parse_usage(*doc).value_or(ParsedUsage{});
  auto body = json_value_from(*doc);
  if (!body) return;
  auto decoded = family.decode_response(std::move(*body), usage, "model");
  if (decoded)
    check_json(to_json_text(*decoded));
  else
    check_json(to_json_text(as_typed(decoded.error(), std::string(family.slug))));
}

void error_body(std::uint8_t status, std::string_view text) {
  HeaderMap headers;
  headers.set("x-request-id", std::string(text.substr(0, 40)));
  ProviderError e =
      error_for_response(static_cast<std::uint16_t>(400 + status % 200), headers, text, std::nullopt);
  check_json(to_json_text(as_typed(e, "p")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t count = families().size();
  std::size_t mode = data[0] % (count + 2);
  if (mode == 0)
    request(text);
  else if (mode <= count)
    response(*families()[mode - 1], text);
  else
    error_body(data[1], text.substr(1));
  return 0;
}
