/*
 * Turns a parsed generateContent body into a ChatResponseV1 by walking the first candidate's parts
 * once, putting text into the answer or into thinking and collecting function calls. The finish
 * reason mapping and the minted call ids are shared with the stream decoder, so both paths name
 * reasons and unnamed calls alike. The body is moved into extensions last, after every pointer
 * into it has been read.
 */
#include "providers/gemini/response_decoder.h"

#include "core/json/json_value.h"
#include "providers/decoding/json_path.h"
#include "providers/decoding/usage_build.h"
#include "providers/gemini/encoder.h"

namespace korvel {

using Json = nlohmann::json;

FinishReasonV1 gemini_finish_reason(std::string_view reason) {
  // Matching is exact and case-sensitive: "stop" or an unlisted reason such as "OTHER" both become
  // unknown.
  if (reason == "STOP") return FinishReasonV1::stop;
  if (reason == "MAX_TOKENS") return FinishReasonV1::length;
  if (reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT")
    return FinishReasonV1::content_filter;
  return FinishReasonV1::unknown;
}

std::string gemini_call_id(std::uint64_t position) { return "gemini_call_" + std::to_string(position); }

Result<ChatResponseV1, ProviderError> decode_gemini_response(nlohmann::json body, const ParsedUsage& usage,
                                                             std::string_view model) {
  // The "0" step picks the first array element; later candidates are never read.
  const Json* candidate = json_at(body, {"candidates", "0"});
  if (!candidate) return unexpected(ProviderError::transport("Gemini response has no candidate"));
  const Json* parts = json_at(*candidate, {"content", "parts"});
  if (!parts || !parts->is_array())
    return unexpected(ProviderError::transport("Gemini candidate has no parts"));

  ChatResponseV1 response;
  std::string answer;
  std::string thinking;
  std::uint64_t position = 0;
  for (const Json& part : *parts) {
    if (const std::string* text = string_at(part, {"text"})) {
      const Json* thought = json_at(part, {"thought"});
      (thought && thought->is_boolean() && thought->get<bool>() ? thinking : answer) += *text;
    }
    if (part.is_object()) {
      if (auto call = part.find("functionCall"); call != part.end()) {
        const std::string* id = string_at(*call, {"id"});
        const std::string* name = string_at(*call, {"name"});
        const Json* args = json_at(*call, {"args"});
        // position counts every part, text or not, so a call without an id in the third part gets
        // "gemini_call_2"; a missing name becomes empty, and missing args are written as null.
        ToolCallV1 decoded{id ? *id : gemini_call_id(position), name ? *name : std::string(), {}, {}};
        append_json_value(decoded.arguments, args ? *args : Json(nullptr));
        response.output.tool_calls.push_back(std::move(decoded));
      }
    }
    ++position;
  }
  if (!answer.empty()) response.output.content = MessageContent{std::move(answer)};

  if (const std::string* id = string_at(body, {"responseId"})) response.id = *id;
  const std::string* version = string_at(body, {"modelVersion"});
  // The version the service reports wins over the requested model name.
  response.model = version ? *version : std::string(model);
  if (const std::string* reason = string_at(*candidate, {"finishReason"}))
    response.finish_reason = gemini_finish_reason(*reason);
  response.usage = usage_from_parsed(usage, UsageCompleteness::final);
  // A nonzero reasoning count replaces whatever usage_from_parsed set; zero leaves it alone.
  if (usage.reasoning_tokens != 0) response.usage.reasoning_tokens = usage.reasoning_tokens;
  if (!thinking.empty()) response.extensions.emplace("reasoning", std::move(thinking));
  // This must stay last, because candidate and parts point into body and are invalid once it is
  // moved.
  response.extensions.emplace(std::string(kGeminiNativeKey), std::move(body));
  return response;
}

} // namespace korvel
