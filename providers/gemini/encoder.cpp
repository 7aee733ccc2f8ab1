/*
 * Builds the Gemini generateContent JSON body from a chat request. It starts from
 * begin_request_body and first records which function each tool-call id names. It then walks the
 * messages in order: system and developer content goes to systemInstruction, user and tool results
 * become user turns, and assistant turns become model turns with text, refusal and functionCall
 * parts. Tools, tool choice and generation settings are added last, and request settings override
 * an extension's generationConfig. Any failing message or part stops the encoding and returns its
 * error.
 */
#include "providers/gemini/encoder.h"

#include "core/chat/to_json_value.h"
#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/request_body.h"

#include <map>
#include <string>
#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Json = nlohmann::json;

// Every refusal raised here is an invalid-request error, blamed on the caller.
Unexpected<ProviderError> refuse(std::string message) {
  return unexpected(ProviderError::invalid_request(std::move(message)));
}

// Text maps to a text part. Audio's format becomes the MIME subtype, so "wav" gives "audio/wav".
// The last alternative needs a file_id.
Result<Json, ProviderError> gemini_part(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> Result<Json, ProviderError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return Json{{"text", p.text}};
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          std::string_view url = p.image_url;
          // Any URL not starting with "data:" is passed through as a file URI.
          if (!url.starts_with("data:")) return Json{{"fileData", {{"fileUri", p.image_url}}}};
          url.remove_prefix(5);
          constexpr std::string_view kMarker = ";base64,";
          // For "data:image/png;base64,AAAA" the prefix is cut, the marker is found at 9, and the
          // result is mimeType "image/png" with data "AAAA".
          std::size_t at = url.find(kMarker);
          if (at == std::string_view::npos) return refuse("invalid base64 image data URL");
          return Json{{"inlineData",
                       {{"mimeType", std::string(url.substr(0, at))},
                        {"data", std::string(url.substr(at + kMarker.size()))}}}};
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          return Json{{"inlineData", {{"mimeType", "audio/" + p.format}, {"data", p.data}}}};
        } else {
          if (!p.file_id) return refuse("Gemini file content requires file_id/file URI");
          return Json{{"fileData", {{"fileUri", *p.file_id}}}};
        }
      },
      part.value);
}

// The arguments text of a call as the JSON value Gemini wants, parsed with
// the bounded reader.
Result<Json, ProviderError> call_arguments(const ToolCallV1& call) {
  auto fail = [&](const std::string& why) {
    return refuse("tool call " + call.id + " arguments are not valid JSON: " + why);
  };
  // Parsing and conversion fail separately; both report through the same message naming the call
  // id.
  auto doc = json::parse(call.arguments);
  if (!doc) return fail(doc.error());
  auto value = json_value_from(*doc);
  if (!value) return fail(value.error());
  return std::move(*value);
}

// A tool result carries its content in the contract's own JSON form.
Json contract_form(const MessageContent& content) {
  // Plain text becomes a JSON string; parts become the contract's JSON array.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) return *text;
  return to_json_value(std::get<MessageContent::Parts>(content.value));
}

Json tool_config(const ToolChoiceV1& choice) {
  Json config;
  // A forced function becomes ANY limited to that one name; required becomes ANY with no name
  // limit.
  if (const auto* forced = std::get_if<ToolChoiceV1::Function>(&choice.value)) {
    config = {{"mode", "ANY"}, {"allowedFunctionNames", Json::array({forced->name})}};
  } else {
    switch (std::get<ToolChoiceMode>(choice.value)) {
    case ToolChoiceMode::none:
      config = {{"mode", "NONE"}};
      break;
    case ToolChoiceMode::auto_:
      config = {{"mode", "AUTO"}};
      break;
    case ToolChoiceMode::required:
      config = {{"mode", "ANY"}};
      break;
    }
  }
  return {{"functionCallingConfig", std::move(config)}};
}

// Settings from an extension's "generationConfig" object, with the
// request's own settings over them.
Json generation_config(const ChatRequestV1& request, Json& body) {
  // The extension's generationConfig is always removed from the body; it serves as the base only
  // when it is an object. The request's fields then overwrite it. For example,
  // {"temperature":0.2,"topK":3} with request temperature 0.7 gives {"temperature":0.7,"topK":3}.
  Json config = Json::object();
  if (auto given = body.find("generationConfig"); given != body.end()) {
    if (given->is_object()) config = std::move(*given);
    body.erase(given);
  }
  if (request.temperature) config["temperature"] = *request.temperature;
  if (request.max_output_tokens) config["maxOutputTokens"] = *request.max_output_tokens;
  if (request.stop) config["stopSequences"] = *request.stop;
  if (request.thinking) {
    Json thinking = Json::object();
    // Disabled thinking sends budget 0; enabled thinking without a budget sends an empty
    // thinkingConfig.
    if (!request.thinking->enabled)
      thinking["thinkingBudget"] = 0;
    else if (request.thinking->budget_tokens)
      thinking["thinkingBudget"] = *request.thinking->budget_tokens;
    config["thinkingConfig"] = std::move(thinking);
  }
  return config;
}

} // namespace

Result<nlohmann::json, ProviderError> gemini_parts(const MessageContent& content) {
  // Plain text becomes exactly one text part; a parts list stops at the first part that fails.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value))
    return Json::array({Json{{"text", *text}}});
  Json parts = Json::array();
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value)) {
    auto encoded = gemini_part(part);
    if (!encoded) return encoded;
    parts.push_back(std::move(*encoded));
  }
  return parts;
}

Result<nlohmann::json, ProviderError> encode_gemini_request(const ChatRequestV1& request) {
  auto begun = begin_request_body(request, kGeminiNativeKey);
  if (!begun) return unexpected(std::move(begun).error());
  Json body = std::move(*begun);

  // A tool result names the function of the call it answers; the later of
  // two calls sharing an id wins.
  std::map<std::string, std::string, std::less<>> tool_names;
  // Built over all messages before any is encoded, so a tool result can find a call from any
  // assistant message in the request.
  for (const ChatMessageV1& message : request.messages)
    if (const auto* a = std::get_if<ChatMessageV1::Assistant>(&message.value))
      for (const ToolCallV1& call : a->tool_calls)
        tool_names[call.id] = call.name;

  Json system_parts = Json::array();
  Json contents = Json::array();
  for (const ChatMessageV1& message : request.messages) {
    // Reset per message; the lambda cannot return from the function, so the first error is carried
    // out and returned below.
    std::optional<ProviderError> failed;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          // Developer and system content merge, in message order, into one systemInstruction
          // wherever they appear.
          if constexpr (std::is_same_v<M, ChatMessageV1::Developer> ||
                        std::is_same_v<M, ChatMessageV1::System>) {
            auto parts = gemini_parts(m.content);
            if (!parts)
              failed = std::move(parts).error();
            else
              for (Json& part : *parts)
                system_parts.push_back(std::move(part));
          } else if constexpr (std::is_same_v<M, ChatMessageV1::User>) {
            auto parts = gemini_parts(m.content);
            if (!parts)
              failed = std::move(parts).error();
            else
              contents.push_back(Json{{"role", "user"}, {"parts", std::move(*parts)}});
          } else if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
            // An assistant message with no content, refusal or calls still yields a model turn
            // with an empty parts array.
            Json parts = Json::array();
            if (m.content) {
              auto given = gemini_parts(*m.content);
              if (!given) {
                failed = std::move(given).error();
                return;
              }
              parts = std::move(*given);
            }
            // The refusal text is added after the content parts and before the function calls.
            if (m.refusal) parts.push_back(Json{{"text", *m.refusal}});
            for (const ToolCallV1& call : m.tool_calls) {
              auto args = call_arguments(call);
              if (!args) {
                failed = std::move(args).error();
                return;
              }
              parts.push_back(
                  Json{{"functionCall", {{"name", call.name}, {"args", std::move(*args)}, {"id", call.id}}}});
            }
            contents.push_back(Json{{"role", "model"}, {"parts", std::move(parts)}});
          } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
            auto name = tool_names.find(m.tool_call_id);
            if (name == tool_names.end()) {
              failed = ProviderError::invalid_request("Gemini tool result references unknown tool call id " +
                                                      m.tool_call_id);
              return;
            }
            // The tool's content is wrapped as {"output": ...} inside response.
            Json response = {{"name", name->second},
                             {"id", m.tool_call_id},
                             {"response", {{"output", contract_form(m.content)}}}};
            contents.push_back(Json{
                {"role", "user"}, {"parts", Json::array({Json{{"functionResponse", std::move(response)}}})}});
          } else {
            // Only the legacy function-role message reaches here.
            failed = ProviderError::invalid_request(
                "Gemini does not support legacy function-role messages; use tool");
          }
        },
        message.value);
    if (failed) return unexpected(std::move(*failed));
  }

  body["contents"] = std::move(contents);
  // systemInstruction is omitted when no system or developer part was produced.
  if (!system_parts.empty()) body["systemInstruction"] = {{"parts", std::move(system_parts)}};
  if (!request.tools.empty())
    body["tools"] = Json::array({Json{{"functionDeclarations", to_json_value(request.tools)}}});
  if (request.tool_choice) body["toolConfig"] = tool_config(*request.tool_choice);
  // Runs last, after the earlier keys; if the merged config ends up empty, the key stays absent
  // because generation_config already erased the extension's entry.
  if (Json config = generation_config(request, body); !config.empty())
    body["generationConfig"] = std::move(config);
  return body;
}

} // namespace korvel
