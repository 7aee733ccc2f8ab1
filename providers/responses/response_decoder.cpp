/*
 * Decodes a non-streaming Responses answer into a ChatResponseV1. `decode_responses_response`
 * walks the output array, collecting function_call items as tool calls and joining the output_text
 * and refusal parts of message items. It then derives usage, finish reason, id and model from the
 * top-level body and keeps the whole body under the native key. The finish reason and the usage
 * outcome are both read from the body's "status".
 */
#include "providers/responses/response_decoder.h"

#include "providers/decoding/json_path.h"
#include "providers/decoding/usage_build.h"
#include "providers/responses/encoder.h"

namespace korvel {

namespace {

using Json = nlohmann::json;

std::string_view status_of(const Json& response) {
  const std::string* status = string_at(response, {"status"});
  // A missing or non-string status gives an empty view, which the mappings below treat as unknown.
  return status ? std::string_view(*status) : std::string_view();
}

std::optional<ToolCallV1> function_call(const Json& item) {
  const std::string* id = string_at(item, {"call_id"});
  const std::string* name = string_at(item, {"name"});
  // An item lacking call_id or name is skipped; missing arguments become an empty string.
  if (!id || !name) return std::nullopt;
  const std::string* arguments = string_at(item, {"arguments"});
  ToolCallV1 call{*id, *name, arguments ? *arguments : std::string(), {}};
  // The raw item is kept on the call so native fields survive decoding.
  call.extensions.emplace(std::string(kResponsesNativeKey), item);
  return call;
}

} // namespace

Result<ChatResponseV1, ProviderError> decode_responses_response(nlohmann::json body, const ParsedUsage& usage,
                                                                std::string_view model) {
  const Json* output = json_at(body, {"output"});
  // A missing or non-array output is a transport error, not an empty answer.
  if (!output || !output->is_array())
    return unexpected(ProviderError::transport("OpenAI Responses response has no output array"));
  ChatResponseV1 response;
  std::string text, refusal;
  for (const Json& item : *output) {
    const std::string* type = string_at(item, {"type"});
    // Items with no string type, and types other than the two below, are ignored.
    if (!type) continue;
    if (*type == "function_call") {
      if (auto call = function_call(item)) response.output.tool_calls.push_back(std::move(*call));
    } else if (*type == "message") {
      const Json* content = json_at(item, {"content"});
      if (!content || !content->is_array()) continue;
      for (const Json& part : *content) {
        const std::string* kind = string_at(part, {"type"});
        if (!kind) continue;
        if (*kind == "output_text") {
          // Text from every message item is joined without a separator: parts "Hel" and "lo" give
          // "Hello".
          if (const std::string* piece = string_at(part, {"text"})) text += *piece;
        } else if (*kind == "refusal") {
          if (const std::string* piece = string_at(part, {"refusal"})) refusal += *piece;
        }
      }
    }
  }
  if (!text.empty()) response.output.content = MessageContent{std::move(text)};
  if (!refusal.empty()) response.output.refusal = std::move(refusal);
  response.usage = usage_v2(body, usage);
  // The presence of tool calls decides the reason before status is looked at.
  response.finish_reason = response_finish_reason(body, !response.output.tool_calls.empty());
  if (const std::string* id = string_at(body, {"id"})) response.id = *id;
  const std::string* named = string_at(body, {"model"});
  // The model the body names is preferred over the requested one.
  response.model = named ? *named : std::string(model);
  // The body is moved in last, after every read from it.
  response.extensions.emplace(std::string(kResponsesNativeKey), std::move(body));
  return response;
}

// A worked case: "incomplete" with reason "max_output_tokens" gives length; "incomplete" with any
// other reason, "failed", or a missing status gives unknown.
FinishReasonV1 finish_reason_of(bool has_tool_calls, std::string_view status,
                                std::string_view incomplete_reason) {
  if (has_tool_calls) return FinishReasonV1::tool_calls;
  if (status == "completed") return FinishReasonV1::stop;
  if (status == "incomplete") {
    if (incomplete_reason == "max_output_tokens") return FinishReasonV1::length;
    if (incomplete_reason == "content_filter") return FinishReasonV1::content_filter;
  }
  return FinishReasonV1::unknown;
}

// Statuses outside the three listed map to "unknown".
std::string_view outcome_of(std::string_view status) {
  if (status == "completed") return "success";
  if (status == "failed") return "error";
  if (status == "incomplete") return "incomplete";
  return "unknown";
}

FinishReasonV1 response_finish_reason(const nlohmann::json& response, bool has_tool_calls) {
  const std::string* reason = string_at(response, {"incomplete_details", "reason"});
  return finish_reason_of(has_tool_calls, status_of(response), reason ? std::string_view(*reason) : "");
}

UsageV2 usage_v2(const nlohmann::json& response, const ParsedUsage& parsed) {
  // Counts come from the parsed usage marked final; reasoning tokens are read from their nested
  // path in the body.
  UsageV2 u = usage_from_parsed(parsed, UsageCompleteness::final);
  u.reasoning_tokens = count_at(response, {"usage", "output_tokens_details", "reasoning_tokens"});
  u.outcome = std::string(outcome_of(status_of(response)));
  return u;
}

} // namespace korvel
