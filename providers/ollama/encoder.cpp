/*
 * Turns a ChatRequestV1 into the JSON body of an Ollama chat request. encode_ollama_request starts
 * from the shared request body, then adds model, messages and tools. It then merges sampling
 * fields into options and adds the structured-output format. Each message goes through
 * encode_message, which dispatches on the message variant to helpers that flatten content into one
 * text string plus a list of image strings. The first failing message or tool-call argument stops
 * encoding, and its error is returned.
 */
#include "providers/ollama/encoder.h"

#include "core/json/json_doc.h"
#include "core/json/json_value.h"
#include "providers/decoding/request_body.h"

#include <type_traits>
#include <variant>

namespace korvel {

namespace {

using Json = nlohmann::json;

Json tool_definition(const ToolDefinitionV1& tool) {
  Json function = {{"name", tool.name},
                   {"description", tool.description ? Json(*tool.description) : Json(nullptr)},
                   {"parameters", tool.parameters}};
  // Produces {"type":"function","function":{...}}; a missing description is sent as JSON null, not
  // left out.
  return {{"type", "function"}, {"function", std::move(function)}};
}

// Ollama takes a call's arguments as a JSON value, not as text.
Result<Json, ProviderError> tool_call(const ToolCallV1& call) {
  auto invalid = [&](const std::string& why) {
    return unexpected(
        ProviderError::invalid_request("tool call " + call.id + " arguments are not valid JSON: " + why));
  };
  // Arguments arrive as text and are parsed, then converted to a JSON value; if either step fails,
  // the result is an invalid_request error that names the call id.
  auto doc = json::parse(call.arguments);
  if (!doc) return invalid(doc.error());
  auto arguments = json_value_from(*doc);
  if (!arguments) return invalid(arguments.error());
  return Json{{"function", {{"name", call.name}, {"arguments", std::move(*arguments)}}}};
}

// The "format" of a structured-output request: "json" for a JSON object,
// the schema itself for a JSON schema that carries one, else the whole
// value as given.
Json response_format(const Json& format) {
  // A non-object format has no type to look up, so the final return sends it back unchanged.
  auto type = format.is_object() ? format.find("type") : format.end();
  if (type != format.end() && type->is_string()) {
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "json_object") return "json";
    if (name == "json_schema") {
      auto holder = format.find("json_schema");
      // A json_schema whose holder is not an object or lacks a schema key falls through, and the
      // whole format is sent.
      if (holder != format.end() && holder->is_object())
        if (auto schema = holder->find("schema"); schema != holder->end()) return *schema;
    }
  }
  return format;
}

Result<Json, ProviderError> with_content(std::string_view role, const MessageContent& content) {
  auto parts = ollama::content_and_images(content);
  if (!parts) return unexpected(std::move(parts).error());
  return ollama::message_value(role, std::move(parts->first), std::move(parts->second));
}

Result<Json, ProviderError> assistant(const ChatMessageV1::Assistant& m) {
  std::string text;
  std::vector<std::string> images;
  if (m.content) {
    auto parts = ollama::content_and_images(*m.content);
    if (!parts) return unexpected(std::move(parts).error());
    text = std::move(parts->first);
    images = std::move(parts->second);
  }
  // A refusal is appended after any content text, not sent as a separate field.
  if (m.refusal) text += *m.refusal;
  Json out = ollama::message_value("assistant", std::move(text), std::move(images));
  if (!m.tool_calls.empty()) {
    Json& calls = out["tool_calls"];
    calls = Json::array();
    for (const ToolCallV1& call : m.tool_calls) {
      auto encoded = tool_call(call);
      if (!encoded) return unexpected(std::move(encoded).error());
      calls.push_back(std::move(*encoded));
    }
  }
  return out;
}

} // namespace

Result<nlohmann::json, ProviderError> encode_ollama_request(const ChatRequestV1& request) {
  auto begun = begin_request_body(request, kOllamaNativeKey);
  if (!begun) return unexpected(std::move(begun).error());
  Json body = std::move(*begun);
  body["model"] = request.model;
  Json messages = Json::array();
  for (const ChatMessageV1& message : request.messages) {
    auto encoded = ollama::encode_message(message);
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
  // A native "options" that is not an object is dropped, not sent.
  Json options = Json::object();
  // A native options object becomes the base, and the typed fields below overwrite its
  // temperature, num_predict and stop keys.
  if (auto native = body.find("options"); native != body.end()) {
    if (native->is_object()) options = std::move(*native);
    body.erase(native);
  }
  if (request.temperature) options["temperature"] = *request.temperature;
  if (request.max_output_tokens) options["num_predict"] = *request.max_output_tokens;
  if (request.stop) options["stop"] = *request.stop;
  // An empty options object, as with no native options and no typed fields, is left out of the
  // body.
  if (!options.empty()) body["options"] = std::move(options);
  if (request.response_format) body["format"] = response_format(*request.response_format);
  return body;
}

namespace ollama {

Result<nlohmann::json, ProviderError> encode_message(const ChatMessageV1& message) {
  return std::visit(
      [&](const auto& m) -> Result<Json, ProviderError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          return assistant(m);
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          return unexpected(ProviderError::invalid_request(
              "Ollama does not support legacy function-role messages; use tool"));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
          // Ollama links a result to its call by order; the id is not sent.
          return with_content("tool", m.content);
        } else if constexpr (std::is_same_v<M, ChatMessageV1::User>) {
          return with_content("user", m.content);
        } else {
          // Every other alternative of the variant is sent with role system.
          return with_content("system", m.content);
        }
      },
      message.value);
}

nlohmann::json message_value(std::string_view role, std::string text, std::vector<std::string> images) {
  Json out = {{"role", role}, {"content", std::move(text)}};
  if (!images.empty()) out["images"] = std::move(images);
  return out;
}

Result<std::pair<std::string, std::vector<std::string>>, ProviderError>
content_and_images(const MessageContent& content) {
  std::pair<std::string, std::vector<std::string>> out;
  // Plain-text content has no images, so it returns at once.
  if (const auto* text = std::get_if<MessageContent::Text>(&content.value)) {
    out.first = *text;
    return out;
  }
  // Text parts are joined with no separator between them.
  for (const ContentPart& part : std::get<MessageContent::Parts>(content.value)) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      out.first += text->text;
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
      std::string_view url = image->image_url;
      constexpr std::string_view kMarker = ";base64,";
      // For a data URL such as "data:image/png;base64,<data>", only <data> is kept; a URL without
      // the marker is sent whole.
      if (std::size_t at = url.find(kMarker); at != std::string_view::npos)
        url.remove_prefix(at + kMarker.size());
      out.second.emplace_back(url);
    } else {
      // Any other part kind fails the whole message; it is not skipped.
      return unexpected(
          ProviderError::invalid_request("Ollama codec does not support audio/file content parts"));
    }
  }
  return out;
}

} // namespace ollama

} // namespace korvel
