/*
 * Turns a complete Cohere v2 chat answer into a chat-contract response. It maps finish reasons to
 * both a finish reason and a usage outcome, and decodes tool calls. cohere_finish_reason,
 * cohere_outcome and cohere_usage are shared with the stream decoder, so both paths agree. The
 * body is read first and moved into the extensions last.
 */
#include "providers/cohere/response_decoder.h"

#include "providers/cohere/encoder.h"
#include "providers/decoding/json_path.h"
#include "providers/decoding/usage_build.h"

namespace korvel {

using Json = nlohmann::json;

FinishReasonV1 cohere_finish_reason(std::string_view reason) {
  if (reason == "COMPLETE" || reason == "STOP_SEQUENCE") return FinishReasonV1::stop;
  if (reason == "MAX_TOKENS") return FinishReasonV1::length;
  if (reason == "TOOL_CALL") return FinishReasonV1::tool_calls;
  return FinishReasonV1::unknown;
}

std::string_view cohere_outcome(std::string_view reason) {
  // Any reason beginning with "ERROR" counts as an error, but "TIMEOUT" only as an exact match; an
  // empty reason means "success".
  return reason.starts_with("ERROR") || reason == "TIMEOUT" ? "error" : "success";
}

UsageV2 cohere_usage(const ParsedUsage& parsed) {
  UsageV2 u = usage_from_parsed(parsed, UsageCompleteness::final);
  if (parsed.reasoning_tokens != 0) u.reasoning_tokens = parsed.reasoning_tokens;
  return u;
}

std::vector<ToolCallV1> cohere::decode_tool_calls(const nlohmann::json& calls) {
  std::vector<ToolCallV1> out;
  if (!calls.is_array()) return out;
  for (const Json& call : calls) {
    const std::string* id = string_at(call, {"id"});
    const std::string* name = string_at(call, {"function", "name"});
    const std::string* arguments = string_at(call, {"function", "arguments"});
    // A call missing any of the three strings is skipped entirely rather than filled with
    // defaults.
    if (id && name && arguments) out.push_back(ToolCallV1{*id, *name, *arguments, {}});
  }
  return out;
}

Result<ChatResponseV1, ProviderError> decode_cohere_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model) {
  // A null or non-object message is as much a broken answer as a missing
  // one: decoding it would report an empty success.
  const Json* message = json_at(body, {"message"});
  if (!message || !message->is_object())
    return unexpected(ProviderError::transport("Cohere response has no message"));
  ChatResponseV1 response;
  // A non-array content is ignored. Elements without a string "text" are skipped, and the rest
  // join with no separator.
  if (const Json* content = json_at(*message, {"content"}); content && content->is_array()) {
    std::string text;
    for (const Json& element : *content)
      if (const std::string* piece = string_at(element, {"text"})) text += *piece;
    if (!text.empty()) response.output.content = MessageContent{std::move(text)};
  }
  if (const Json* calls = json_at(*message, {"tool_calls"}))
    response.output.tool_calls = cohere::decode_tool_calls(*calls);
  if (const std::string* id = string_at(body, {"id"})) response.id = *id;
  // The body's own model field is never read.
  response.model = std::string(model);
  const std::string* reason = string_at(body, {"finish_reason"});
  if (reason) response.finish_reason = cohere_finish_reason(*reason);
  response.usage = cohere_usage(usage);
  // Without a finish reason, finish_reason stays unset while the outcome is still "success",
  // because the empty reason is passed on.
  response.usage.outcome = std::string(cohere_outcome(reason ? std::string_view(*reason) : ""));
  // Done last: the string pointers taken above point into body.
  response.extensions.emplace(std::string(kCohereNativeKey), std::move(body));
  return response;
}

} // namespace korvel
