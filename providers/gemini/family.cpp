/*
 * Describes the Gemini API as one constexpr Family record, built from static tables, that the
 * shared provider code reads: config words, URL builder, key header, usage parsers, encoder and
 * decoders. gemini_family hands out a reference to that record, which lives for the whole program.
 * Both request checks call check_gemini_model, so a bad model name fails before gemini_url builds
 * a path from it.
 */
#include "providers/gemini/family.h"

#include "core/json/json_doc.h"
#include "providers/family/json_exchange.h"
#include "providers/gemini/encoder.h"
#include "providers/gemini/response_decoder.h"
#include "providers/gemini/stream_decoder.h"

namespace korvel {

namespace {

// The second word selects the same family but sends the key as a bearer token.
constexpr ConfigWord kWords[] = {{"gemini"}, {.word = "gemini_bearer", .bearer = true}};

constexpr std::string_view kAliases[] = {"google"};
constexpr ModelRow kModels[] = {
    {"gemini", "gemini-3-pro", "Gemini 3 Pro", 1048576, 65536, kAllCapabilities},
    {"gemini", "gemini-3-flash", "Gemini 3 Flash", 1048576, 65536, kAllCapabilities},
};
constexpr CatalogEntry kCatalog{kAliases, EndpointFamilyV1::gemini_generate_content,
                                "https://generativelanguage.googleapis.com/v1beta", kAllCapabilities,
                                kModels};

// check_send ignores its two flags and judges only the model name.
constexpr Family kFamily{
    .slug = "gemini",
    .display_name = "Gemini",
    .kind = TransportFamily::Gemini,
    .config_words = kWords,
    .url = gemini_url,
    .credential = CredentialRule::key_header,
    .key_header = "x-goog-api-key",
    .stream_switch = StreamSwitch::url,
    .parse_usage = parse_gemini_usage,
    .sniff_usage = gemini::sniff_usage_line,
    .check_send = [](const ProviderRequest& request, bool,
                     bool) { return check_gemini_model(request.model); },
    .native_key = kGeminiNativeKey,
    .encode = encode_gemini_request,
    // The model goes into the URL: one that cannot is the caller's error.
    .check_request = [](const ChatRequestV1& request) { return check_gemini_model(request.model); },
    .decode_response = decode_gemini_response,
    .decode_stream = decode_gemini_stream,
    .catalog = &kCatalog,
};

} // namespace

const Family& gemini_family() noexcept { return kFamily; }

Result<Ok, ProviderError> check_gemini_model(std::string_view model) {
  bool fits = !model.empty();
  for (char c : model) {
    auto byte = static_cast<unsigned char>(c);
    // The loop does not stop early: "gemini-3-pro" passes every byte, while "gemini 3" fails on
    // the space (0x20) and "m?x" on the '?'. An empty name never enters the loop and stays unfit
    // from the start.
    if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '#') fits = false;
  }
  if (fits) return Ok{};
  return unexpected(ProviderError::invalid_request("Gemini model name " + json::debug_quoted(model) +
                                                   " cannot be placed in a URL path"));
}

std::string gemini_url(std::string_view base_url, std::string_view model, bool stream) {
  std::string path = "/models/";
  path += model;
  // For "gemini-3-flash" with stream set, the path is
  // "/models/gemini-3-flash:streamGenerateContent?alt=sse", which endpoint_url joins to the base.
  path += stream ? ":streamGenerateContent?alt=sse" : ":generateContent";
  return endpoint_url(base_url, path);
}

} // namespace korvel
