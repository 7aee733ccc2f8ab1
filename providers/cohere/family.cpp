/*
 * Describes Cohere's v2 chat API as one constant Family record. The record uses a bearer
 * credential, the body stream flag, Cohere's encoder and decoders, and a catalog entry with no
 * aliases and no model rows.
 */
#include "providers/cohere/family.h"

#include "providers/cohere/encoder.h"
#include "providers/cohere/response_decoder.h"
#include "providers/cohere/stream_decoder.h"

namespace korvel {

namespace {

constexpr ConfigWord kWords[] = {{"cohere"}};

// The capability mask has tool use, vision and prompt-cache usage, but not reasoning.
constexpr CatalogEntry kCatalog{
    {}, EndpointFamilyV1::cohere_chat, "https://api.cohere.com", kToolUse | kVision | kPromptCacheUsage};

constexpr Family kFamily{
    .slug = "cohere",
    .display_name = "Cohere",
    .kind = TransportFamily::Cohere,
    .config_words = kWords,
    .path = "/v2/chat",
    .credential = CredentialRule::bearer,
    .stream_switch = StreamSwitch::body_flag,
    .parse_usage = parse_cohere_usage,
    .sniff_usage = cohere::sniff_usage_line,
    .native_key = kCohereNativeKey,
    .encode = encode_cohere_request,
    .decode_response = decode_cohere_response,
    .success_outcome = false, // the outcome is the finish reason's
    .decode_stream = decode_cohere_stream,
    .catalog = &kCatalog,
};

} // namespace

// The record has static storage, so the reference stays valid for the whole program.
const Family& cohere_family() noexcept { return kFamily; }

} // namespace korvel
