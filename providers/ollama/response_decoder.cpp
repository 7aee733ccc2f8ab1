/*
 * Turns a non-streaming Ollama chat answer into a chat-contract response, and supplies the pieces
 * the stream decoder reuses: finish-reason mapping, usage conversion and tool call decoding.
 * decode_ollama_response reads the parsed body through pointer lookups and moves the body into
 * extensions only after the last lookup.
 */
#include "providers/ollama/response_decoder.h"

#include "core/json/json_value.h"
#include "providers/decoding/json_path.h"
#include "providers/decoding/usage_build.h"
#include "providers/ollama/encoder.h"

#include <string>

namespace korvel {

using Json = nlohmann::json;

FinishReasonV1 ollama_finish_reason(std::string_view reason) {
  if (reason == "stop") return FinishReasonV1::stop;
  if (reason == "length") return FinishReasonV1::length;
  return FinishReasonV1::unknown;
}

UsageV2 usage_v2_from_ollama(const ParsedUsage& parsed) {
  UsageV2 u = usage_from_parsed(parsed, UsageCompleteness::final);
  // A zero count leaves reasoning_tokens as usage_from_parsed set it, rather than writing 0.
  if (parsed.reasoning_tokens != 0) u.reasoning_tokens = parsed.reasoning_tokens;
  return u;
}

std::vector<ToolCallV1> ollama::decode_tool_calls(const nlohmann::json& array, std::size_t first_position) {
  std::vector<ToolCallV1> calls;
  if (!array.is_array()) return calls;
  std::size_t position = first_position;
  for (const Json& element : array) {
    // The position advances for every element, dropped ones included, so minted ids follow array
    // positions. With first_position 2 and elements [one without a function, one without an id],
    // the second gets "ollama_call_3".
    std::size_t at = position++;
    const Json* function = json_at(element, {"function"});
    const std::string* name = function ? string_at(*function, {"name"}) : nullptr;
    if (!name) continue;
    ToolCallV1 call;
    const std::string* id = string_at(element, {"id"});
    call.id = id ? *id : "ollama_call_" + std::to_string(at);
    call.name = *name;
    if (const Json* arguments = json_at(*function, {"arguments"}))
      append_json_value(call.arguments, *arguments);
    else
      call.arguments = "null";
    calls.push_back(std::move(call));
  }
  return calls;
}

Result<ChatResponseV1, ProviderError> decode_ollama_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model) {
  const Json* message = json_at(body, {"message"});
  if (!message || !message->is_object())
    return unexpected(ProviderError::transport("Ollama response has no message"));
  ChatResponseV1 response;
  if (const Json* calls = json_at(*message, {"tool_calls"}))
    response.output.tool_calls = ollama::decode_tool_calls(*calls);
  // An empty content string leaves output.content absent rather than setting an empty message.
  if (const std::string* content = string_at(*message, {"content"}); content && !content->empty())
    response.output.content = MessageContent{*content};
  if (const std::string* created = string_at(body, {"created_at"})) response.id = *created;
  const std::string* named = string_at(body, {"model"});
  // The answer's own model name wins; the requested model is only the fallback.
  response.model = named ? *named : std::string(model);
  if (const std::string* reason = string_at(body, {"done_reason"}))
    response.finish_reason = ollama_finish_reason(*reason);
  response.usage = usage_v2_from_ollama(usage);
  // Moved in last, after every lookup into body has been made.
  response.extensions.emplace(std::string(kOllamaNativeKey), std::move(body));
  return response;
}

} // namespace korvel
