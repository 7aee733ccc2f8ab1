/*
 * Turns a ChatRequestV1 into the JSON body of an Anthropic Messages request.
 * encode_anthropic_request starts from begin_request_body and walks the conversation: system and
 * developer texts become top-level system blocks, while user, assistant and tool turns become
 * messages. It then sets the token, sampling, tool, tool-choice and thinking fields. Cache markers
 * come from the request's native extension under kAnthropicNativeKey, matched by position for
 * system blocks and by name for tools. Unsupported or malformed input ends the encoding with an
 * invalid_request ProviderError instead of a body.
 */
#include "providers/anthropic/encoder.h"

#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/request_body.h"

#include <type_traits>
#include <variant>
#include <vector>

namespace korvel {

namespace {

using Json = nlohmann::json;

// Every refusal in this file is an invalid-request error, raised while encoding.
Unexpected<ProviderError> refuse(std::string message) {
  return unexpected(ProviderError::invalid_request(std::move(message)));
}

Result<Json, ProviderError> content_block(const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value))
    return Json{{"type", "text"}, {"text", text->text}};
  // Anything that is neither text nor an image URL is refused.
  const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value);
  if (!image) return refuse("Anthropic codec does not support audio/file content parts yet");
  std::string_view url = image->image_url;
  // A URL that is not a data URL goes out by reference, as a url source.
  if (!url.starts_with("data:"))
    return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", image->image_url}}}};
  // For "data:image/png;base64,AAAA", rest is "image/png;base64,AAAA" and the marker sits at 9. So
  // media_type is "image/png", and data, starting 8 characters later past ";base64,", is "AAAA".
  std::string_view rest = url.substr(5);
  std::size_t marker = rest.find(";base64,");
  // A data URL without ";base64," is refused rather than sent as a url.
  if (marker == std::string_view::npos) return refuse("invalid base64 image data URL");
  return Json{
      {"type", "image"},
      {"source",
       {{"type", "base64"}, {"media_type", rest.substr(0, marker)}, {"data", rest.substr(marker + 8)}}}};
}

// A system or developer message's text: its parts' texts joined by line feeds.
Result<std::string, ProviderError> system_text(const MessageContent& content) {
  // Plain text passes through unchanged; an empty part list gives an empty string.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) return *text;
  std::string joined;
  bool first = true;
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value)) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (!text) return refuse("Anthropic system/developer messages support text parts only");
    if (!first) joined += '\n';
    joined += text->text;
    first = false;
  }
  return joined;
}

// The arguments text of a tool call as the JSON value Messages expects.
Result<Json, ProviderError> parsed_arguments(const ToolCallV1& call) {
  // The arguments are checked twice, first as JSON text and then as a convertible value; either
  // failure names the call id and keeps the parser's message.
  auto doc = json::parse(call.arguments);
  if (!doc) return refuse("tool call " + call.id + " arguments are not valid JSON: " + doc.error());
  auto value = json_value_from(*doc);
  if (!value) return refuse("tool call " + call.id + " arguments are not valid JSON: " + value.error());
  return std::move(*value);
}

Result<Json, ProviderError> assistant_blocks(const ChatMessageV1::Assistant& m) {
  // Block order is fixed: the content's blocks, then any refusal as one more text block, then one
  // tool_use block per call in call order. A message with none of these gives an empty array.
  Json blocks = Json::array();
  if (m.content) {
    auto content = anthropic_content(*m.content);
    if (!content) return content;
    blocks = std::move(*content);
  }
  if (m.refusal) blocks.push_back({{"type", "text"}, {"text", *m.refusal}});
  for (const ToolCallV1& call : m.tool_calls) {
    auto input = parsed_arguments(call);
    if (!input) return input;
    blocks.push_back(
        {{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", std::move(*input)}});
  }
  return blocks;
}

// Walks the conversation: system blocks apart, every other turn a message.
Result<Ok, ProviderError> walk_messages(const std::vector<ChatMessageV1>& conversation, Json& system,
                                        Json& messages) {
  // Stops at the first message that fails and returns its error; system and messages may then be
  // partly filled, and encode_anthropic_request discards them.
  for (const ChatMessageV1& message : conversation) {
    Result<Ok, ProviderError> step = std::visit(
        [&](const auto& m) -> Result<Ok, ProviderError> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, ChatMessageV1::Developer> ||
                        std::is_same_v<M, ChatMessageV1::System>) {
            auto text = system_text(m.content);
            if (!text) return unexpected(std::move(text).error());
            // Each system or developer message adds one system block in conversation order, the
            // order the native cache markers are matched against.
            system.push_back({{"type", "text"}, {"text", std::move(*text)}});
          } else if constexpr (std::is_same_v<M, ChatMessageV1::User>) {
            auto content = anthropic_content(m.content);
            if (!content) return unexpected(std::move(content).error());
            messages.push_back({{"role", "user"}, {"content", std::move(*content)}});
          } else if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
            auto blocks = assistant_blocks(m);
            if (!blocks) return unexpected(std::move(blocks).error());
            messages.push_back({{"role", "assistant"}, {"content", std::move(*blocks)}});
          } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
            auto content = anthropic_content(m.content);
            if (!content) return unexpected(std::move(content).error());
            // Each tool message becomes its own user turn holding a single tool_result block;
            // consecutive tool results are not merged.
            Json result = {
                {"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", std::move(*content)}};
            messages.push_back({{"role", "user"}, {"content", Json::array({std::move(result)})}});
          } else {
            return refuse("Anthropic Messages does not support legacy function-role results; use tool");
          }
          return Ok{};
        },
        message.value);
    if (!step) return step;
  }
  return Ok{};
}

// The native extension's array under `key`, or nullptr.
const Json* native_array(const Json* native, const char* key) {
  if (!native) return nullptr;
  auto it = native->find(key);
  // Gives nullptr when there is no extension, no such key, or a value that is not an array, so
  // callers need only one check.
  return it != native->end() && it->is_array() ? &*it : nullptr;
}

const Json* cache_control_of(const Json& element) {
  if (!element.is_object()) return nullptr;
  auto it = element.find("cache_control");
  return it != element.end() ? &*it : nullptr;
}

Json tool_definition(const ToolDefinitionV1& tool, const Json* native_tools) {
  Json out = {{"name", tool.name},
              {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
              {"input_schema", tool.parameters}};
  if (!native_tools) return out;
  // The first native entry with the tool's exact name and a cache_control supplies the marker.
  // Non-objects, and same-named entries without a marker, are skipped and the search goes on.
  for (const Json& native : *native_tools) {
    if (!native.is_object()) continue;
    auto name = native.find("name");
    if (name == native.end() || !name->is_string() || name->get_ref<const std::string&>() != tool.name)
      continue;
    if (const Json* marker = cache_control_of(native)) {
      out["cache_control"] = *marker;
      break;
    }
  }
  return out;
}

} // namespace

// A plain string becomes a one-element text block array; a part list is converted part by part,
// and the first unsupported part refuses the whole content.
Result<nlohmann::json, ProviderError> anthropic_content(const MessageContent& content) {
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value))
    return Json::array({Json{{"type", "text"}, {"text", *text}}});
  Json blocks = Json::array();
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value)) {
    auto block = content_block(part);
    if (!block) return block;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

Result<nlohmann::json, ProviderError> encode_anthropic_request(const ChatRequestV1& request) {
  auto begun = begin_request_body(request, kAnthropicNativeKey);
  if (!begun) return unexpected(std::move(begun).error());
  Json body = std::move(*begun);
  const Json* native = native_options(request, kAnthropicNativeKey);
  // Read from the request's own extension, which the body's edits leave alone.
  const Json* native_system = native_array(native, "system");
  const Json* native_tools = native_array(native, "tools");

  Json system = Json::array();
  Json messages = Json::array();
  // Messages are walked before max_output_tokens is checked, so a bad message is reported ahead of
  // a missing token limit.
  if (auto walked = walk_messages(request.messages, system, messages); !walked)
    return unexpected(std::move(walked).error());
  // model and messages overwrite whatever the begun body held there; system is written only when
  // at least one system block exists.
  body["model"] = request.model;
  body["messages"] = std::move(messages);
  // With two system blocks and a native system array of three whose element 1 has cache_control,
  // only system[1] gains the marker; the extra native element is ignored.
  if (!system.empty()) {
    // Cache markers go by position: the n-th native element marks the n-th block.
    if (native_system)
      for (std::size_t i = 0; i < system.size() && i < native_system->size(); ++i)
        if (const Json* marker = cache_control_of((*native_system)[i])) system[i]["cache_control"] = *marker;
    body["system"] = std::move(system);
  }
  if (!request.max_output_tokens) return refuse("Anthropic requires max_output_tokens");
  body["max_tokens"] = *request.max_output_tokens;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.stop) body["stop_sequences"] = *request.stop;
  // Tool definitions follow request.tools order; with no tools, any tools key already in the body
  // stays untouched.
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const ToolDefinitionV1& tool : request.tools)
      tools.push_back(tool_definition(tool, native_tools));
    body["tools"] = std::move(tools);
  }
  if (request.tool_choice) {
    if (const auto* forced = std::get_if<ToolChoiceV1::Function>(&request.tool_choice->value)) {
      body["tool_choice"] = {{"type", "tool"}, {"name", forced->name}};
    } else {
      // required maps to Anthropic's "any"; auto keeps its name.
      switch (std::get<ToolChoiceMode>(request.tool_choice->value)) {
      case ToolChoiceMode::auto_:
        body["tool_choice"] = {{"type", "auto"}};
        break;
      case ToolChoiceMode::required:
        body["tool_choice"] = {{"type", "any"}};
        break;
      case ToolChoiceMode::none:
        // No tools at all; a native choice would name tools no longer sent.
        body.erase("tools");
        body.erase("tool_choice");
        break;
      }
    }
  }
  // An absent thinking setting leaves the body as begun. A disabled one removes any thinking key,
  // and budget_tokens is sent only when given.
  if (request.thinking) {
    if (request.thinking->enabled) {
      Json thinking = {{"type", "enabled"}};
      if (request.thinking->budget_tokens) thinking["budget_tokens"] = *request.thinking->budget_tokens;
      body["thinking"] = std::move(thinking);
    } else {
      body.erase("thinking");
    }
  }
  return body;
}

} // namespace korvel
