// The chat contract's readers on arbitrary bytes; the first byte picks one:
//  0: a ChatRequestV1 (reader, validation, and every family's encoder),
//  1-6: a family's complete answer (usage parser and response decoder),
//  7: a failed HTTP answer's body as a ProviderErrorV1.
// Every document written from what was read must be valid JSON.
#include "core/chat/json_value.h"
#include "core/chat/reader.h"
#include "core/chat/writer.h"
#include "core/json_doc.h"
#include "core/usage.h"
#include "providers/anthropic/encoder.h"
#include "providers/anthropic/response_decoder.h"
#include "providers/cohere/encoder.h"
#include "providers/cohere/response_decoder.h"
#include "providers/errors/provider_error.h"
#include "providers/errors/typed_error.h"
#include "providers/gemini/encoder.h"
#include "providers/gemini/response_decoder.h"
#include "providers/ollama/encoder.h"
#include "providers/ollama/response_decoder.h"
#include "providers/openai_compat/encoder.h"
#include "providers/openai_compat/response_decoder.h"
#include "providers/responses/encoder.h"
#include "providers/responses/response_decoder.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

using namespace korvel;

namespace {

void check_json(const std::string& text) { FUZZ_CHECK(json::parse(text).has_value()); }

void request(std::string_view text) {
  auto r = parse_chat_request(text);
  if (!r || !r->validate()) return;
  for (auto encoded : {encode_openai_request(*r), encode_responses_request_for_profile(*r, false),
                       encode_responses_request_for_profile(*r, true), encode_anthropic_request(*r),
                       encode_gemini_request(*r), encode_cohere_request(*r), encode_ollama_request(*r)})
    if (encoded) check_json(encoded->dump());
}

using Decode = Result<ChatResponseV1, ProviderError> (*)(nlohmann::json, const ParsedUsage&,
                                                         std::string_view);
struct Family {
  std::string_view slug;
  Decode decode;
};
constexpr Family kFamilies[] = {
    {"openai", decode_openai_response},       {"responses", decode_responses_response},
    {"anthropic", decode_anthropic_response}, {"gemini", decode_gemini_response},
    {"cohere", decode_cohere_response},       {"ollama", decode_ollama_response}};

void response(const Family& family, std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return;
  ParsedUsage usage = parse_for(family.slug, *doc);
  auto body = json_value_from(*doc);
  if (!body) return;
  auto decoded = family.decode(std::move(*body), usage, "model");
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
  unsigned mode = data[0] % 8;
  if (mode == 0)
    request(text);
  else if (mode <= 6)
    response(kFamilies[mode - 1], text);
  else
    error_body(data[1], text.substr(1));
  return 0;
}
