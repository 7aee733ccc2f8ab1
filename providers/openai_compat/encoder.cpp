/*
 * Encodes a chat-contract request as a Chat Completions body. encode_openai_request starts from
 * begin_request_body, overwrites model and messages, and sets each optional field the request
 * carries. Messages, content parts and tool calls go through the exported helpers, which other
 * families call directly. Absent optional subfields are written as JSON null rather than left out.
 */
#include "providers/openai_compat/encoder.h"

#include "providers/decoding/request_body.h"

#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Json = nlohmann::json;

// Absent values become explicit nulls, so the key is always present: a tool without a description
// sends "description": null.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A plain-text message becomes a JSON string; a parts list becomes an array with one encoded
// object per part, in order.
Json content_json(const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) return *text;
  Json parts = Json::array();
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value))
    parts.push_back(encode_content_part(part));
  return parts;
}

Json tool_definition(const ToolDefinitionV1& tool) {
  Json function = {{"name", tool.name},
                   {"description", nullable(tool.description)},
                   {"parameters", tool.parameters},
                   {"strict", tool.strict ? Json(*tool.strict) : Json(nullptr)}};
  return {{"type", "function"}, {"function", std::move(function)}};
}

// A forced function becomes a named-function object; any mode is sent as its to_string text.
Json tool_choice(const ToolChoiceV1& choice) {
  if (const auto* forced = std::get_if<ToolChoiceV1::Function>(&choice.value))
    return {{"type", "function"}, {"function", {{"name", forced->name}}}};
  return std::string(to_string(std::get<ToolChoiceMode>(choice.value)));
}

} // namespace

Result<nlohmann::json, ProviderError> encode_openai_request(const ChatRequestV1& request) {
  // begin_request_body validates the request and starts from the native extension object, so its
  // error is returned before anything else is built.
  auto begun = begin_request_body(request, kOpenAiNativeKey);
  if (!begun) return unexpected(std::move(begun).error());
  Json body = std::move(*begun);
  body["model"] = request.model;
  // "messages" is always replaced by a fresh array, so a native messages key never survives.
  Json& messages = body["messages"];
  messages = Json::array();
  for (const ChatMessageV1& message : request.messages)
    messages.push_back(encode_message(message));
  // With no tools the key is left alone, so a native "tools" from the extension is kept.
  if (!request.tools.empty()) {
    Json& tools = body["tools"];
    tools = Json::array();
    for (const ToolDefinitionV1& tool : request.tools)
      tools.push_back(tool_definition(tool));
  }
  if (request.tool_choice) body["tool_choice"] = tool_choice(*request.tool_choice);
  if (request.temperature) body["temperature"] = *request.temperature;
  // The contract's output cap is sent under "max_tokens".
  if (request.max_output_tokens) body["max_tokens"] = *request.max_output_tokens;
  if (request.seed) body["seed"] = *request.seed;
  if (request.stop) body["stop"] = *request.stop;
  if (request.response_format) body["response_format"] = *request.response_format;
  if (request.reasoning_effort) body["reasoning_effort"] = *request.reasoning_effort;
  if (request.thinking) {
    // thinking becomes {"type": "enabled" or "disabled"}, with budget_tokens only when given.
    Json thinking = {{"type", request.thinking->enabled ? "enabled" : "disabled"}};
    if (request.thinking->budget_tokens) thinking["budget_tokens"] = *request.thinking->budget_tokens;
    body["thinking"] = std::move(thinking);
  }
  return body;
}

nlohmann::json encode_message(const ChatMessageV1& message) {
  return std::visit(
      [&](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        // Assistant content is optional, so an assistant message that holds only tool calls is
        // sent without a "content" key.
        if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          Json out = {{"role", "assistant"}};
          if (m.content) out["content"] = content_json(*m.content);
          if (m.name) out["name"] = *m.name;
          if (!m.tool_calls.empty()) {
            Json& calls = out["tool_calls"];
            calls = Json::array();
            for (const ToolCallV1& call : m.tool_calls)
              calls.push_back(encode_tool_call(call));
          }
          if (m.refusal) out["refusal"] = *m.refusal;
          return out;
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          return {{"role", "tool"}, {"content", content_json(m.content)}, {"tool_call_id", m.tool_call_id}};
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          return {{"role", "function"}, {"content", content_json(m.content)}, {"name", m.name}};
        } else {
          // Every other message variant goes through message_with_content under the role the
          // message reports.
          return message_with_content(message.role(), m.content, m.name);
        }
      },
      message.value);
}

nlohmann::json message_with_content(std::string_view role, const MessageContent& content,
                                    const std::optional<std::string>& name) {
  Json out = {{"role", role}, {"content", content_json(content)}};
  if (name) out["name"] = *name;
  return out;
}

nlohmann::json encode_content_part(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> Json {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return {{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          return {{"type", "image_url"},
                  {"image_url", {{"url", p.image_url}, {"detail", nullable(p.detail)}}}};
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          return {{"type", "input_audio"}, {"input_audio", {{"data", p.data}, {"format", p.format}}}};
        } else {
          // A file part always sends all three file fields, with null where a field is absent.
          return {{"type", "file"},
                  {"file",
                   {{"file_id", nullable(p.file_id)},
                    {"file_data", nullable(p.file_data)},
                    {"filename", nullable(p.filename)}}}};
        }
      },
      part.value);
}

nlohmann::json encode_tool_call(const ToolCallV1& call) {
  // arguments is sent as the stored text, a JSON string, not as a parsed object.
  return {{"id", call.id},
          {"type", "function"},
          {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

} // namespace korvel
