/*
 * Turns a complete, non-streamed Messages answer into a chat-contract response. decode_stop_reason
 * and anthropic_usage are also used by the stream decoder, so both paths map stop reasons and
 * usage the same way. The answer's content blocks are walked once in order: text and thinking
 * pieces are concatenated, and tool_use blocks become tool calls. The body is moved into the
 * extensions only as the last step, after every field has been read from it.
 */
#include "providers/anthropic/response_decoder.h"

#include "core/json/json_value.h"
#include "providers/anthropic/encoder.h"
#include "providers/decoding/json_path.h"
#include "providers/decoding/usage_build.h"

namespace korvel {

using Json = nlohmann::json;

// Matching is exact and case-sensitive; an empty or unrecognised reason maps to unknown.
FinishReasonV1 decode_stop_reason(std::string_view reason) {
  if (reason == "end_turn" || reason == "pause_turn" || reason == "stop_sequence")
    return FinishReasonV1::stop;
  if (reason == "max_tokens" || reason == "model_context_window_exceeded") return FinishReasonV1::length;
  if (reason == "tool_use") return FinishReasonV1::tool_calls;
  return FinishReasonV1::unknown;
}

UsageV2 anthropic_usage(const ParsedUsage& parsed, UsageCompleteness completeness) {
  UsageV2 u = usage_from_parsed(parsed, completeness);
  // A zero count leaves the reasoning field as usage_from_parsed set it, so a reported zero is not
  // written explicitly.
  if (parsed.reasoning_tokens != 0) u.reasoning_tokens = parsed.reasoning_tokens;
  return u;
}

Result<ChatResponseV1, ProviderError> decode_anthropic_response(nlohmann::json body, const ParsedUsage& usage,
                                                                std::string_view model) {
  const Json* blocks = json_at(body, {"content"});
  if (!blocks || !blocks->is_array())
    return unexpected(ProviderError::transport("Anthropic response has no content array"));
  ChatResponseV1 response;
  std::string text;
  std::string thinking;
  // Blocks without a string "type", and block types other than the three below, are skipped.
  // Pieces join with no separator, so text blocks "Hel" and "lo" give "Hello".
  for (const Json& block : *blocks) {
    const std::string* type = string_at(block, {"type"});
    if (!type) continue;
    if (*type == "text") {
      if (const std::string* piece = string_at(block, {"text"})) text += *piece;
    } else if (*type == "thinking") {
      if (const std::string* piece = string_at(block, {"thinking"})) thinking += *piece;
    } else if (*type == "tool_use") {
      const std::string* id = string_at(block, {"id"});
      const std::string* name = string_at(block, {"name"});
      std::string arguments;
      const Json* input = json_at(block, {"input"});
      // A block without "input" is serialised as a JSON null value, so the call still gets
      // argument text.
      append_json_value(arguments, input ? *input : Json(nullptr));
      // A missing id or name becomes an empty string; the call is kept, not dropped.
      response.output.tool_calls.push_back(
          ToolCallV1{id ? *id : std::string(), name ? *name : std::string(), std::move(arguments), {}});
    }
  }
  if (!text.empty()) response.output.content = MessageContent{std::move(text)};
  if (const std::string* id = string_at(body, {"id"})) response.id = *id;
  const std::string* named = string_at(body, {"model"});
  // The answer's own model name wins; the model passed in is only the fallback.
  response.model = named ? *named : std::string(model);
  if (const std::string* reason = string_at(body, {"stop_reason"}))
    response.finish_reason = decode_stop_reason(*reason);
  // Marked final because a non-streamed answer is complete.
  response.usage = anthropic_usage(usage, UsageCompleteness::final);
  if (!thinking.empty()) response.extensions.emplace("reasoning", std::move(thinking));
  // Done last: the string pointers read above point into body, and moving it would leave them
  // dangling.
  response.extensions.emplace(std::string(kAnthropicNativeKey), std::move(body));
  return response;
}

} // namespace korvel
