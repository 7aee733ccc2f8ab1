/*
 * Builds Cohere v2 chat bodies. begin_request_body validates the request and seeds the body from
 * the native extensions. encode_cohere_request then encodes each message through
 * cohere::encode_message, which uses cohere_content for the parts, and writes tools, the tool
 * choice and sampling options. Each step returns the first error it meets, so a partly built body
 * is never returned.
 */
#include "providers/cohere/encoder.h"

#include "providers/decoding/request_body.h"

#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Json = nlohmann::json;

// An absent optional becomes an explicit JSON null rather than a missing key.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_part(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

Json tool_definition(const ToolDefinitionV1& tool) {
  Json function = {{"name", tool.name},
                   {"description", nullable(tool.description)},
                   {"parameters", tool.parameters},
                   {"strict", tool.strict ? Json(*tool.strict) : Json(nullptr)}};
  return {{"type", "function"}, {"function", std::move(function)}};
}

Json tool_choice(const ToolChoiceV1& choice) {
  // A forced function choice becomes an object naming the function. The modes are sent as the
  // upper-case strings "NONE", "AUTO" and "REQUIRED".
  if (const auto* forced = std::get_if<ToolChoiceV1::Function>(&choice.value))
    return {{"type", "function"}, {"function", {{"name", forced->name}}}};
  switch (std::get<ToolChoiceMode>(choice.value)) {
  case ToolChoiceMode::none:
    return "NONE";
  case ToolChoiceMode::auto_:
    return "AUTO";
  case ToolChoiceMode::required:
    return "REQUIRED";
  }
  // Reached only for a mode value outside the three enumerators; it falls back to "AUTO".
  return "AUTO";
}

Json tool_call(const ToolCallV1& call) {
  // The arguments are sent as the stored text string, not parsed into JSON.
  return {{"id", call.id},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

Result<Json, ProviderError> with_content(std::string_view role, const MessageContent& content) {
  auto parts = cohere_content(content);
  if (!parts) return unexpected(std::move(parts).error());
  return Json{{"role", role}, {"content", std::move(*parts)}};
}

Result<Json, ProviderError> assistant(const ChatMessageV1::Assistant& m) {
  // Starts as an empty array, so an assistant without content still sends "content": [].
  Json content = Json::array();
  if (m.content) {
    auto parts = cohere_content(*m.content);
    if (!parts) return unexpected(std::move(parts).error());
    content = std::move(*parts);
  }
  // A refusal is appended after any content parts, so it is always the last text part.
  if (m.refusal) content.push_back(text_part(*m.refusal));
  Json out = {{"role", "assistant"}, {"content", std::move(content)}};
  // The "tool_calls" key is written only when the message has calls.
  if (!m.tool_calls.empty()) {
    Json& calls = out["tool_calls"];
    calls = Json::array();
    for (const ToolCallV1& call : m.tool_calls)
      calls.push_back(tool_call(call));
  }
  return out;
}

} // namespace

Result<nlohmann::json, ProviderError> cohere_content(const MessageContent& content) {
  Json parts = Json::array();
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) {
    parts.push_back(text_part(*text));
    return parts;
  }
  // Parts keep their order. The first audio or file part fails the whole content, even after
  // earlier parts were encoded.
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value)) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
      parts.push_back(text_part(t->text));
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
      // An unset detail is sent as null.
      parts.push_back({{"type", "image_url"},
                       {"image_url", {{"url", image->image_url}, {"detail", nullable(image->detail)}}}});
    } else {
      return unexpected(ProviderError::invalid_request("Cohere codec does not support audio/file parts"));
    }
  }
  return parts;
}

Result<nlohmann::json, ProviderError> cohere::encode_message(const ChatMessageV1& message) {
  return std::visit(
      [](const auto& m) -> Result<Json, ProviderError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          return assistant(m);
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          auto out = with_content("tool", m.content);
          // The tool_call_id is added only when the content encoded successfully.
          if (out) (*out)["tool_call_id"] = m.tool_call_id;
          return out;
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          return unexpected(ProviderError::invalid_request(
              "Cohere v2 does not support legacy function-role messages; use tool"));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::User>) {
          return with_content("user", m.content);
        } else {
          // Every alternative not matched above, the system and developer messages among them, is
          // sent with role "system".
          return with_content("system", m.content);
        }
      },
      message.value);
}

Result<nlohmann::json, ProviderError> encode_cohere_request(const ChatRequestV1& request) {
  // Validation failures return here. The body then holds a copy of extensions "cohere" when that
  // is an object.
  auto begun = begin_request_body(request, kCohereNativeKey);
  if (!begun) return unexpected(std::move(begun).error());
  Json body = std::move(*begun);
  body["model"] = request.model;
  Json messages = Json::array();
  for (const ChatMessageV1& message : request.messages) {
    // The first message that fails to encode aborts the whole body.
    auto encoded = cohere::encode_message(message);
    if (!encoded) return unexpected(std::move(encoded).error());
    messages.push_back(std::move(*encoded));
  }
  body["messages"] = std::move(messages);
  if (!request.tools.empty()) {
    Json& tools = body["tools"];
    tools = Json::array();
    for (const ToolDefinitionV1& tool : request.tools)
      tools.push_back(tool_definition(tool));
  }
  // Each option below is written only when set, so an unset one leaves any same-named native
  // option in place. For example, extensions {"temperature": 0.3} with no request temperature
  // sends 0.3.
  if (request.tool_choice) body["tool_choice"] = tool_choice(*request.tool_choice);
  if (request.temperature) body["temperature"] = *request.temperature;
  // Cohere's names differ from the request's: max_output_tokens goes out as "max_tokens" and stop
  // as "stop_sequences".
  if (request.max_output_tokens) body["max_tokens"] = *request.max_output_tokens;
  if (request.stop) body["stop_sequences"] = *request.stop;
  if (request.seed) body["seed"] = *request.seed;
  if (request.response_format) body["response_format"] = *request.response_format;
  return body;
}

} // namespace korvel
