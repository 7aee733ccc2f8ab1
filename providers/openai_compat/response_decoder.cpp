/*
 * Turns a parsed Chat Completions body into a ChatResponseV1. The first choice's message supplies
 * the content, tool calls and refusal, and the top-level members supply the id, model and finish
 * reason. Usage combines the transport's parse with the detail counts found in the body. A field
 * that is missing or has the wrong JSON type is left unset instead of failing the decode.
 */
#include "providers/openai_compat/response_decoder.h"

#include "providers/decoding/json_path.h"
#include "providers/decoding/usage_build.h"
#include "providers/openai_compat/encoder.h"

namespace korvel {

using Json = nlohmann::json;

// Exact, case-sensitive matches; any other text, the empty string included, maps to unknown.
FinishReasonV1 openai_finish_reason(std::string_view reason) {
  if (reason == "stop") return FinishReasonV1::stop;
  if (reason == "length") return FinishReasonV1::length;
  if (reason == "tool_calls") return FinishReasonV1::tool_calls;
  if (reason == "content_filter") return FinishReasonV1::content_filter;
  if (reason == "function_call") return FinishReasonV1::function_call;
  return FinishReasonV1::unknown;
}

Result<ChatResponseV1, ProviderError> decode_openai_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model) {
  // The token "0" indexes the array, so an empty or missing "choices" array and a non-object
  // message all fail here.
  const Json* message = json_at(body, {"choices", "0", "message"});
  if (!message || !message->is_object())
    return unexpected(ProviderError::transport("OpenAI response has no choices[0].message"));
  ChatResponseV1 response;
  // A null or array content is not a string, so the content stays unset.
  if (const std::string* content = string_at(*message, {"content"}))
    response.output.content = MessageContent{*content};
  if (const Json* calls = json_at(*message, {"tool_calls"}); calls && calls->is_array())
    for (const Json& call : *calls)
      if (auto decoded = decode_tool_call(call)) response.output.tool_calls.push_back(std::move(*decoded));
  if (const std::string* refusal = string_at(*message, {"refusal"})) response.output.refusal = *refusal;
  if (const std::string* id = string_at(body, {"id"})) response.id = *id;
  const std::string* named = string_at(body, {"model"});
  // The model the server names wins; the requested model is used only when the body has no string
  // "model".
  response.model = named ? *named : std::string(model);
  if (const std::string* reason = string_at(body, {"choices", "0", "finish_reason"}))
    response.finish_reason = openai_finish_reason(*reason);
  // This must run before the next line, because that line moves `body` into the extensions.
  response.usage = usage_v2_from_openai(body, usage, UsageCompleteness::final);
  response.extensions.emplace(std::string(kOpenAiNativeKey), std::move(body));
  return response;
}

UsageV2 usage_v2_from_openai(const nlohmann::json& value, const ParsedUsage& parsed,
                             UsageCompleteness completeness) {
  UsageV2 u = usage_from_parsed(parsed, completeness);
  u.audio_input_tokens = count_at(value, {"usage", "prompt_tokens_details", "audio_tokens"});
  u.audio_output_tokens = count_at(value, {"usage", "completion_tokens_details", "audio_tokens"});
  u.reasoning_tokens = count_at(value, {"usage", "completion_tokens_details", "reasoning_tokens"});
  u.accepted_prediction_tokens =
      count_at(value, {"usage", "completion_tokens_details", "accepted_prediction_tokens"});
  u.rejected_prediction_tokens =
      count_at(value, {"usage", "completion_tokens_details", "rejected_prediction_tokens"});
  return u;
}

std::optional<ToolCallV1> decode_tool_call(const nlohmann::json& value) {
  const std::string* id = string_at(value, {"id"});
  const std::string* name = string_at(value, {"function", "name"});
  // The loop in decode_openai_response skips a call without an id or name, so one bad call does
  // not fail the response.
  if (!id || !name) return std::nullopt;
  const std::string* arguments = string_at(value, {"function", "arguments"});
  return ToolCallV1{*id, *name, arguments ? *arguments : std::string(), {}};
}

} // namespace korvel
