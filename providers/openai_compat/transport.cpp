/*
 * Checks Chat Completions request bodies and sends them through a JSON exchange to the base URL's
 * "/chat/completions". The constructor copies the catalog's header names. request_headers layers
 * the base headers, the call's headers and the session header. exchange_for adds bearer auth and
 * the OpenAI usage parsers. complete and stream validate first and return an already finished
 * failed task without any network call. stream also forces the streaming flags into object bodies.
 */
#include "providers/openai_compat/transport.h"

#include "core/chat/validate.h"
#include "core/json_doc.h"
#include "providers/handles/catalog.h"
#include "providers/transport/json_exchange.h"
#include "providers/runtime/ready_task.h"
#include "providers/transport/transport_headers.h"
#include "providers/http/utf8_text.h"

#include <array>

namespace korvel {

namespace {

// The order must match the OpenAiChatRole enumerators: parsing casts the array position to the
// enum, and to_string indexes the array by the enum's value.
constexpr std::array<std::string_view, 6> kRoleNames = {"developer", "system", "user",
                                                        "assistant", "tool",   "function"};

// False when the key is absent, holds a non-string, or holds an empty string.
bool non_empty_string(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Turns an optional view into an owned string; an empty optional stays empty.
std::optional<std::string> copy(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

} // namespace

// A linear scan over the six names; the position of the match becomes the enum value, so "tool"
// gives position 4, which is OpenAiChatRole::tool.
std::optional<OpenAiChatRole> parse_openai_chat_role(std::string_view role) noexcept {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i)
    if (kRoleNames[i] == role) return static_cast<OpenAiChatRole>(i);
  return std::nullopt;
}

std::string_view to_string(OpenAiChatRole role) noexcept {
  return kRoleNames[static_cast<std::size_t>(role)];
}

// A body that is not an object, or has no "messages", passes here unchanged.
Result<Ok, ProviderError> validate_openai_chat_messages(const nlohmann::json& body) {
  if (!body.is_object()) return Ok{};
  auto messages = body.find("messages");
  if (messages == body.end()) return Ok{};
  if (!messages->is_array())
    return unexpected(ProviderError::invalid_request("messages must be a JSON array"));
  std::size_t index = 0;
  for (const nlohmann::json& message : *messages) {
    // Captures `index` by reference, so the message names the current position, e.g.
    // "messages[2].role must be a string".
    auto fail = [&](std::string_view what) {
      return unexpected(
          ProviderError::invalid_request("messages[" + std::to_string(index) + "]" + std::string(what)));
    };
    if (!message.is_object()) return fail(" must be an object");
    auto role_it = message.find("role");
    if (role_it == message.end() || !role_it->is_string()) return fail(".role must be a string");
    const std::string& role_text = role_it->get_ref<const std::string&>();
    std::optional<OpenAiChatRole> role = parse_openai_chat_role(role_text);
    if (!role) return fail(": unsupported Chat Completions message role " + json::debug_quoted(role_text));
    if (*role == OpenAiChatRole::tool && !non_empty_string(message, "tool_call_id"))
      return fail(" with role=tool requires tool_call_id");
    if (*role == OpenAiChatRole::function && !non_empty_string(message, "name"))
      return fail(" with role=function requires name");
    // Incremented only after a message passes, so it always equals the position of the message
    // being checked.
    ++index;
  }
  return Ok{};
}

OpenAiCompat::OpenAiCompat(std::string slug, std::string base_url, std::string api_key)
    : slug_(std::move(slug)), base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
  // An unknown slug leaves both header names unset, so no session header or extra request-id
  // header is used.
  if (const auto* spec = catalog::resolve_openai_compat_provider(slug_)) {
    request_id_header_ = copy(spec->request_id_header);
    session_header_ = copy(spec->session_affinity_header);
  }
}

void OpenAiCompat::set_headers(HeaderMap headers) { headers_ = strip_transport_owned(std::move(headers)); }

HeaderMap OpenAiCompat::request_headers(const ProviderRequest& request) const {
  HeaderMap out = merge_call_headers(headers_, request.headers);
  // Returns the merged headers unchanged unless a catalog session header exists, the request
  // carries an affinity key, and the name is a valid header name.
  if (!session_header_ || !request.affinity_key || !is_header_name(*session_header_)) return out;
  std::string_view key = utf8::trim(*request.affinity_key);
  // A key that is blank or only whitespace adds nothing.
  if (!key.empty()) out.set(*session_header_, sanitize_affinity_value(key));
  return out;
}

JsonExchange OpenAiCompat::exchange_for(const ProviderRequest& request) const {
  JsonExchange exchange;
  exchange.provider = slug_;
  exchange.url = endpoint_url(base_url_, "/chat/completions");
  exchange.headers = request_headers(request);
  // An empty API key sends no authorization header. It is set last, after the merged headers.
  if (!api_key_.empty()) exchange.headers.set("authorization", "Bearer " + api_key_);
  exchange.request_id_header = request_id_header_;
  exchange.parse_usage = parse_openai_usage;
  exchange.sniff_usage = openai::sniff_usage_line;
  return exchange;
}

Task<Result<ProviderResponse, ProviderError>> OpenAiCompat::complete(ProviderRequest request) const {
  // A failed check returns an already finished task holding the InvalidRequest error.
  if (auto checked = validate_openai_chat_messages(request.body); !checked)
    return ready_task(Result<ProviderResponse, ProviderError>(unexpected(std::move(checked).error())));
  JsonExchange exchange = exchange_for(request);
  return exchange_complete(client_, std::move(exchange), std::move(request));
}

Task<Result<ProviderStream, ProviderError>> OpenAiCompat::stream(ProviderRequest request) const {
  if (auto checked = validate_openai_chat_messages(request.body); !checked)
    return ready_task(Result<ProviderStream, ProviderError>(unexpected(std::move(checked).error())));
  // Bodies that are not objects are sent without the streaming flags.
  if (request.body.is_object()) {
    request.body["stream"] = true;
    // operator[] creates a null member when it is absent. A non-object value is replaced by an
    // empty object, while an existing object keeps its other options.
    nlohmann::json& options = request.body["stream_options"];
    if (!options.is_object()) options = nlohmann::json::object();
    options["include_usage"] = true;
  }
  JsonExchange exchange = exchange_for(request);
  return exchange_stream(client_, std::move(exchange), std::move(request));
}

} // namespace korvel
