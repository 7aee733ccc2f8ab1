/*
 * Describes the Ollama family as one constant record that ties its config word, default catalog
 * entry, "/api/chat" path, credential and streaming rules to the encoder, decoders and usage
 * readers defined beside it; ollama_family() hands out that record.
 */
#include "providers/ollama/family.h"

#include "providers/ollama/encoder.h"
#include "providers/ollama/response_decoder.h"
#include "providers/ollama/stream_decoder.h"

namespace korvel {

namespace {

constexpr ConfigWord kWords[] = {{"ollama"}};

// The catalog's default base URL and capability flags for Ollama.
constexpr CatalogEntry kCatalog{
    {}, EndpointFamilyV1::ollama_chat, "http://localhost:11434", kToolUse | kVision | kStructuredOutput};

constexpr Family kFamily{
    .slug = "ollama",
    .display_name = "Ollama",
    .kind = TransportFamily::Ollama,
    .config_words = kWords,
    .path = "/api/chat",
    .credential = CredentialRule::none,
    .stream_switch = StreamSwitch::body_flag,
    .parse_usage = parse_ollama_usage,
    .sniff_usage = ollama::sniff_usage_line,
    .native_key = kOllamaNativeKey,
    .encode = encode_ollama_request,
    .decode_response = decode_ollama_response,
    .decode_stream = decode_ollama_stream,
    .catalog = &kCatalog,
};

} // namespace

const Family& ollama_family() noexcept { return kFamily; }

} // namespace korvel
