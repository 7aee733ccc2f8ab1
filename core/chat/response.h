// response: the neutral answer of a completed (non-streaming) call.
#pragma once

#include "core/chat/content.h"
#include "core/chat/schema_version.h"
#include "core/chat/tools.h"
#include "core/chat/usage_v2.h"
#include "core/json/json_map.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// to_string spells each enumerator exactly as its identifier.
enum class FinishReasonV1 { stop, length, tool_calls, content_filter, function_call, unknown };

std::string_view to_string(FinishReasonV1);

struct AssistantOutputV1 {
  // Optional, so an output may carry only tool calls or a refusal.
  std::optional<MessageContent> content{};
  std::vector<ToolCallV1> tool_calls{};
  std::optional<std::string> refusal{};

  bool operator==(const AssistantOutputV1&) const = default;
};

struct ChatResponseV1 {
  // Defaults to schema_v1() when not set.
  std::string schema_version{schema_v1()};
  std::optional<std::string> id{};
  std::string model{};
  AssistantOutputV1 output{};
  // Left empty when no finish reason is set; the unknown enumerator is a separate, explicit value.
  std::optional<FinishReasonV1> finish_reason{};
  UsageV2 usage{};
  JsonMap extensions{};

  bool operator==(const ChatResponseV1&) const = default;
};

} // namespace korvel
