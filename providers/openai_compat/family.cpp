/*
 * Defines the Chat Completions family record and the body check its transport runs before sending.
 * The record ties the family's path, bearer rule, streaming switch and usage readers to the
 * encoder, decoders and apply_constraints. validate_openai_chat_messages walks the JSON messages
 * using the role table shared by parse_openai_chat_role and to_string.
 */
#include "providers/openai_compat/family.h"

#include "core/json/json_doc.h"
#include "providers/decoding/json_path.h"
#include "providers/openai_compat/encoder.h"
#include "providers/openai_compat/response_decoder.h"
#include "providers/openai_compat/stream_decoder.h"

#include <array>
#include <string>

namespace korvel {

namespace {

// Ordered as the OpenAiChatRole enumerators: parsing casts a table index to the enum, and
// to_string indexes by the enum's value, so reordering either side breaks both.
constexpr std::array<std::string_view, 6> kRoleNames = {"developer", "system", "user",
                                                        "assistant", "tool",   "function"};

// True only for a present string value with at least one character; null, a number or "" fails.
bool non_empty_string(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

constexpr ConfigWord kWords[] = {{"openai_compat"}};

// check_send ignores its two flag arguments and checks only the body's messages.
constexpr Family kFamily{
    .slug = "openai_compat",
    .display_name = "Chat Completions",
    .kind = TransportFamily::OpenAiCompat,
    .named_by_handle = true,
    .config_words = kWords,
    .path = "/chat/completions",
    .credential = CredentialRule::bearer_unless_empty,
    .catalog_headers = true,
    .stream_switch = StreamSwitch::body_with_usage,
    .parse_usage = parse_openai_usage,
    .sniff_usage = openai::sniff_usage_line,
    .check_send = [](const ProviderRequest& request, bool,
                     bool) { return validate_openai_chat_messages(request.body); },
    .native_key = kOpenAiNativeKey,
    .constrain = apply_constraints,
    .encode = encode_openai_request,
    .decode_response = decode_openai_response,
    .decode_stream = decode_openai_stream,
};

} // namespace

const Family& openai_compat_family() noexcept { return kFamily; }

std::optional<OpenAiChatRole> parse_openai_chat_role(std::string_view role) noexcept {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i)
    if (kRoleNames[i] == role) return static_cast<OpenAiChatRole>(i);
  return std::nullopt;
}

std::string_view to_string(OpenAiChatRole role) noexcept {
  return kRoleNames[static_cast<std::size_t>(role)];
}

Result<Ok, ProviderError> validate_openai_chat_messages(const nlohmann::json& body) {
  // A body that is not an object, or has no "messages", passes; only a present non-array fails
  // here.
  if (!body.is_object()) return Ok{};
  auto messages = body.find("messages");
  if (messages == body.end()) return Ok{};
  if (!messages->is_array())
    return unexpected(ProviderError::invalid_request("messages must be a JSON array"));
  // index advances only after a message passes, so fail names the message being checked:
  // [{"role":"user"}, {"role":"tool"}] fails with "messages[1] with role=tool requires
  // tool_call_id".
  std::size_t index = 0;
  for (const nlohmann::json& message : *messages) {
    auto fail = [&](std::string_view what) {
      return unexpected(
          ProviderError::invalid_request("messages[" + std::to_string(index) + "]" + std::string(what)));
    };
    if (!message.is_object()) return fail(" must be an object");
    auto role_it = message.find("role");
    if (role_it == message.end() || !role_it->is_string()) return fail(".role must be a string");
    const std::string& role_text = role_it->get_ref<const std::string&>();
    std::optional<OpenAiChatRole> role = parse_openai_chat_role(role_text);
    // Roles match exactly, so "User" fails here with its quoted text.
    if (!role) return fail(": unsupported Chat Completions message role " + json::debug_quoted(role_text));
    if (*role == OpenAiChatRole::tool && !non_empty_string(message, "tool_call_id"))
      return fail(" with role=tool requires tool_call_id");
    if (*role == OpenAiChatRole::function && !non_empty_string(message, "name"))
      return fail(" with role=function requires name");
    ++index;
  }
  return Ok{};
}

Result<Ok, ProviderError> apply_constraints(std::string_view slug, ChatRequestV1& request) {
  if (slug != "moonshot" || !request.model.starts_with("kimi-k3")) return Ok{};
  // Temperature is forced before the effort check, so a rejected Kimi K3 request leaves with
  // temperature already 1.0. "low", "high" and "max" pass; any other string fails.
  request.temperature = 1.0;
  auto native = request.extensions.find(std::string(kOpenAiNativeKey));
  if (native == request.extensions.end()) return Ok{};
  const std::string* effort = string_at(native->second, {"reasoning_effort"});
  if (!effort || *effort == "low" || *effort == "high" || *effort == "max") return Ok{};
  return unexpected(
      ProviderError::invalid_request("Kimi K3 reasoning_effort must be low, high, or max; got " + *effort));
}

} // namespace korvel
