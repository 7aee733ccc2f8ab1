/*
 * Describes Anthropic's Messages API as one constant Family record. The record holds the
 * configuration words, the fixed version header, the credential rule, the request-id header, the
 * usage parsers, and the Anthropic encoder and decoders from the neighbouring files. It also holds
 * a catalog entry with one alias, the base URL and the model rows. Every piece is constexpr, so
 * anthropic_family hands out a reference to data that needs no setup.
 */
#include "providers/anthropic/family.h"

#include "providers/anthropic/encoder.h"
#include "providers/anthropic/response_decoder.h"
#include "providers/anthropic/stream_decoder.h"

namespace korvel {

namespace {

// The second word sets bearer, so a handle configured with "anthropic_bearer" sends its key as a
// bearer token instead of in the key header.
constexpr ConfigWord kWords[] = {{"anthropic"}, {.word = "anthropic_bearer", .bearer = true}};
constexpr NamedText kHeaders[] = {{"anthropic-version", kAnthropicVersion}};

// One capability mask shared by the catalog entry and every model row below.
constexpr unsigned kClaude = kToolUse | kVision | kReasoning | kPromptCacheUsage;
constexpr std::string_view kAliases[] = {"claude"};
// Each row gives the provider, the model id, the display name, two numeric limits and the
// capability mask; only the Haiku row adds a final field, its undated short name.
constexpr ModelRow kModels[] = {
    {"anthropic", "claude-fable-5", "Claude Fable 5", 1000000, 131072, kClaude},
    {"anthropic", "claude-opus-4-8", "Claude Opus 4.8", 1000000, 131072, kClaude},
    {"anthropic", "claude-sonnet-5", "Claude Sonnet 5", 1000000, 131072, kClaude},
    {"anthropic", "claude-sonnet-4-6", "Claude Sonnet 4.6", 1000000, 65536, kClaude},
    {"anthropic", "claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200000, 65536, kClaude,
     "claude-haiku-4-5"},
};
constexpr CatalogEntry kCatalog{kAliases, EndpointFamilyV1::anthropic_messages, "https://api.anthropic.com",
                                kClaude, kModels};

// The stream switch is a body flag, so streaming or not is chosen by a "stream" field written into
// the JSON body.
constexpr Family kFamily{
    .slug = "anthropic",
    .display_name = "Anthropic",
    .kind = TransportFamily::Anthropic,
    .config_words = kWords,
    .path = "/v1/messages",
    .credential = CredentialRule::key_header,
    .key_header = "x-api-key",
    .extra_headers = kHeaders,
    .request_id_header = kAnthropicRequestIdHeader,
    .stream_switch = StreamSwitch::body_flag,
    .parse_usage = parse_anthropic_usage,
    .sniff_usage = anthropic::sniff_usage_line,
    .native_key = kAnthropicNativeKey,
    .encode = encode_anthropic_request,
    .decode_response = decode_anthropic_response,
    .decode_stream = decode_anthropic_stream,
    .catalog = &kCatalog,
};

} // namespace

// The record has static storage, so the reference stays valid for the whole program.
const Family& anthropic_family() noexcept { return kFamily; }

} // namespace korvel
