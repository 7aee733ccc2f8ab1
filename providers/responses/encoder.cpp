/*
 * Builds the Responses JSON body for a chat request. `encode_responses_request_for_profile` starts
 * from the native-options object that `begin_request_body` returns and refuses `stop` and `seed`.
 * It then encodes each message through `encode_input_message`, which relies on `response_message`
 * and `encode_response_content_part`, appends any native input_items, and writes the request's own
 * fields over the native ones. The ChatGPT profile also leaves system and developer messages out
 * of the input, builds "instructions" from them with `codex_instructions` unless a non-blank
 * native value exists, and forces store=false and stream=true. Each failure comes back as an
 * invalid_request error.
 */
#include "providers/responses/encoder.h"

#include "core/chat/to_json_value.h"
#include "core/utf8_text.h"
#include "providers/decoding/request_body.h"

#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Json = nlohmann::json;

ProviderError invalid(std::string message) { return ProviderError::invalid_request(std::move(message)); }

// An unset optional becomes JSON null rather than being left out, so the key is still present in
// the body.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A member of `object` when it is an object holding `key`; `fallback` otherwise.
Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// Description and strict are sent as null when unset; parameters pass through as stored.
Json tool_definition(const ToolDefinitionV1& tool) {
  return {{"type", "function"},
          {"name", tool.name},
          {"description", nullable(tool.description)},
          {"parameters", tool.parameters},
          {"strict", tool.strict ? Json(*tool.strict) : Json(nullptr)}};
}

// Structured output: a Chat Completions json_schema format is flattened the
// way Responses nests it under "text"; any other format goes as it is.
Json text_format(const Json& response_format) {
  // A worked case: {"type":"json_schema","json_schema":{"name":"x","schema":S}} becomes
  // {"type":"json_schema","name":"x","schema":S,"strict":false}. Strict defaults to false when it
  // is absent.
  const Json type = member_or(response_format, "type", nullptr);
  // A non-object format, or one whose type is missing or not "json_schema" (for example
  // {"type":"json_object"}), is returned unchanged.
  if (!type.is_string() || type.get_ref<const std::string&>() != "json_schema") return response_format;
  const Json j = member_or(response_format, "json_schema", nullptr);
  return {{"type", "json_schema"},
          {"name", member_or(j, "name", nullptr)},
          {"schema", member_or(j, "schema", nullptr)},
          {"strict", member_or(j, "strict", false)}};
}

// Only developer and system messages count as instruction sources; the pointer refers into
// `message` and is valid only while it lives.
const MessageContent* instruction_content(const ChatMessageV1& message) {
  if (const auto* m = std::get_if<ChatMessageV1::Developer>(&message.value)) return &m->content;
  if (const auto* m = std::get_if<ChatMessageV1::System>(&message.value)) return &m->content;
  return nullptr;
}

// Blank means empty after UTF-8 trimming, so text made only of whitespace counts as missing.
bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

} // namespace

Result<nlohmann::json, ProviderError> encode_responses_request_for_profile(const ChatRequestV1& request,
                                                                           bool chatgpt) {
  // An error from `begin_request_body` is reported before the stop and seed checks run.
  auto begun = begin_request_body(request, kResponsesNativeKey);
  if (!begun) return unexpected(std::move(begun).error());
  if (request.stop)
    return unexpected(invalid("OpenAI Responses does not support the Chat Completions stop field"));
  if (request.seed)
    return unexpected(invalid("OpenAI Responses does not support the Chat Completions seed field"));
  Json body = std::move(*begun);

  Json input = Json::array();
  for (const ChatMessageV1& message : request.messages) {
    // The ChatGPT backend takes system text only as instructions.
    if (chatgpt && instruction_content(message)) continue;
    // One message can yield zero items (an assistant message with no content, refusal or calls) or
    // several.
    auto items = encode_input_message(message);
    if (!items) return unexpected(std::move(items).error());
    for (Json& item : *items)
      input.push_back(std::move(item));
  }
  // Native input_items go after the encoded messages. A non-array value is dropped without error,
  // and in both cases the key is removed so it is not sent as a top-level field.
  if (auto extra = body.find("input_items"); extra != body.end()) {
    if (extra->is_array())
      for (Json& item : *extra)
        input.push_back(std::move(item));
    body.erase(extra);
  }

  // These keys are written after the native copy, so request fields override native keys of the
  // same name; native "tools" stays when the request has no tools.
  body["model"] = request.model;
  body["input"] = std::move(input);
  if (!request.tools.empty()) {
    Json& tools = body["tools"];
    tools = Json::array();
    for (const ToolDefinitionV1& tool : request.tools)
      tools.push_back(tool_definition(tool));
  }
  if (request.tool_choice) body["tool_choice"] = encode_tool_choice(*request.tool_choice);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
  // `response_format` replaces the whole native "text" object, along with any other keys it held.
  if (request.response_format) body["text"] = Json{{"format", text_format(*request.response_format)}};
  if (request.reasoning_effort) {
    // Native reasoning options stay beside the effort; a native value that
    // is not an object is left as the caller sent it.
    auto reasoning = body.find("reasoning");
    // A missing native "reasoning" becomes an empty object so the effort has somewhere to go.
    if (reasoning == body.end()) reasoning = body.emplace("reasoning", Json::object()).first;
    if (reasoning->is_object()) (*reasoning)["effort"] = *request.reasoning_effort;
  }
  // The plain profile ends here; everything below applies only to the ChatGPT profile.
  if (!chatgpt) return body;

  std::optional<std::string> instructions;
  if (auto native = body.find("instructions");
      native != body.end() && native->is_string() && !is_blank(native->get_ref<const std::string&>()))
    instructions = native->get<std::string>();
  // Runs even when a native instruction wins, so a non-text instruction part still fails the
  // request.
  auto computed = codex_instructions(request.messages);
  if (!computed) return unexpected(std::move(computed).error());
  if (!instructions) instructions = std::move(*computed);
  // Both sources were blank or absent.
  if (!instructions)
    return unexpected(
        invalid("ChatGPT Codex Responses requires a non-empty developer or system instruction"));
  body["instructions"] = std::move(*instructions);
  // store and stream are overwritten even when the native options set them.
  body["store"] = false;
  body["stream"] = true;
  // Removed even when set by the request itself or by native options.
  body.erase("temperature");
  body.erase("max_output_tokens");
  // A native "include" is kept as it is, even without the encrypted reasoning entry.
  if (!body.contains("include")) body["include"] = Json::array({"reasoning.encrypted_content"});
  return body;
}

Result<std::vector<nlohmann::json>, ProviderError> encode_input_message(const ChatMessageV1& message) {
  using Items = std::vector<Json>;
  return std::visit(
      [&](const auto& m) -> Result<Items, ProviderError> {
        using M = std::decay_t<decltype(m)>;
        // Assistant history becomes output items in a fixed order: the content message, then a
        // separate refusal message, then one function_call item for each tool call, linked by
        // call_id.
        if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          Items items;
          if (m.content) {
            auto item = response_message("assistant", *m.content, true);
            if (!item) return unexpected(std::move(item).error());
            items.push_back(std::move(*item));
          }
          if (m.refusal)
            items.push_back({{"type", "message"},
                             {"role", "assistant"},
                             {"content", Json::array({{{"type", "refusal"}, {"refusal", *m.refusal}}})}});
          for (const ToolCallV1& call : m.tool_calls)
            items.push_back({{"type", "function_call"},
                             {"call_id", call.id},
                             {"name", call.name},
                             {"arguments", call.arguments}});
          return items;
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          // A tool result's output is the plain string for text content, or the JSON form of its
          // parts.
          Json output;
          if (const auto* text = std::get_if<MessageContent::Text>(&m.content.value))
            output = *text;
          else
            output = to_json_value(std::get<MessageContent::Parts>(m.content.value));
          return Items{
              {{"type", "function_call_output"}, {"call_id", m.tool_call_id}, {"output", std::move(output)}}};
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          // Function-role messages are refused outright.
          return unexpected(
              invalid("legacy function-role messages cannot be linked losslessly in Responses; use "
                      "role=tool with tool_call_id"));
        } else {
          // Every remaining message alternative is encoded as an input message under its own
          // `role()`.
          auto item = response_message(message.role(), m.content, false);
          if (!item) return unexpected(std::move(item).error());
          return Items{std::move(*item)};
        }
      },
      message.value);
}

Result<nlohmann::json, ProviderError> response_message(std::string_view role, const MessageContent& content,
                                                       bool output) {
  Json parts = Json::array();
  // Text content becomes a single part; otherwise each part is encoded in order and the first
  // failure stops the whole message.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) {
    parts.push_back({{"type", output ? "output_text" : "input_text"}, {"text", *text}});
  } else {
    for (const ContentPart& part : std::get<MessageContent::Parts>(content.value)) {
      auto encoded = encode_response_content_part(part, output);
      if (!encoded) return unexpected(std::move(encoded).error());
      parts.push_back(std::move(*encoded));
    }
  }
  return Json{{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

Result<nlohmann::json, ProviderError> encode_response_content_part(const ContentPart& part, bool output) {
  return std::visit(
      [&](const auto& p) -> Result<Json, ProviderError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return Json{{"type", output ? "output_text" : "input_text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          // Audio is refused for input and output alike.
          return unexpected(
              invalid("input_audio is not represented by the Responses HTTP content-item contract"));
        } else {
          // Every non-text, non-audio part is allowed only in input; parts other than image URLs
          // are encoded as input_file.
          if (output)
            return unexpected(invalid("assistant Responses history currently supports text output only"));
          if constexpr (std::is_same_v<P, ContentPart::ImageUrl>)
            return Json{{"type", "input_image"}, {"image_url", p.image_url}, {"detail", nullable(p.detail)}};
          else
            return Json{{"type", "input_file"},
                        {"file_id", nullable(p.file_id)},
                        {"file_data", nullable(p.file_data)},
                        {"filename", nullable(p.filename)}};
        }
      },
      part.value);
}

nlohmann::json encode_tool_choice(const ToolChoiceV1& choice) {
  if (const auto* forced = std::get_if<ToolChoiceV1::Function>(&choice.value))
    return {{"type", "function"}, {"name", forced->name}};
  // Any choice that is not a forced function is read as a ToolChoiceMode and sent as its string
  // name.
  return std::string(to_string(std::get<ToolChoiceMode>(choice.value)));
}

Result<std::optional<std::string>, ProviderError>
codex_instructions(const std::vector<ChatMessageV1>& messages) {
  std::string joined;
  bool first = true;
  for (const ChatMessageV1& message : messages) {
    const MessageContent* content = instruction_content(message);
    if (!content) continue;
    // Each instruction after the first is preceded by a blank line, even when an earlier one was
    // empty: "A" then "B" gives "A\n\nB", while "" then "B" gives "\n\nB", which is not blank and
    // is returned as it is.
    if (!first) joined += "\n\n";
    first = false;
    if (const auto* text = std::get_if<MessageContent::Text>(&content->value)) {
      joined += *text;
      continue;
    }
    // Text parts within one message are joined with no separator; any non-text part fails the
    // whole request.
    for (const ContentPart& part : std::get<MessageContent::Parts>(content->value)) {
      const auto* text = std::get_if<ContentPart::Text>(&part.value);
      if (!text) return unexpected(invalid("ChatGPT Codex instructions support text content only"));
      joined += text->text;
    }
  }
  // A blank join returns an empty optional, and the caller decides whether that is an error.
  if (is_blank(joined)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(joined));
}

} // namespace korvel
