// request: the neutral chat request a caller hands to a typed provider.
#pragma once

#include "core/chat/message.h"
#include "core/chat/schema_version.h"
#include "core/chat/tools.h"
#include "core/json/json_map.h"
#include "core/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// Attribution and tracing labels; every field optional.
struct RequestMetadataV1 {
  std::optional<std::string> session_id{};
  std::optional<std::string> virtual_key_id{};
  std::optional<std::string> subject_id{};
  std::optional<std::string> group_id{};
  std::optional<std::string> route{};
  std::optional<std::string> idempotency_key{};
  std::optional<std::string> run_id{};
  std::optional<std::string> step_id{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> trace_context{};

  bool operator==(const RequestMetadataV1&) const = default;
};

struct ThinkingV1 {
  bool enabled = false;
  std::optional<std::uint64_t> budget_tokens{};

  bool operator==(const ThinkingV1&) const = default;
};

struct ChatRequestV1 {
  std::string schema_version{schema_v1()};
  std::string model{};
  std::vector<ChatMessageV1> messages{};
  std::vector<ToolDefinitionV1> tools{};
  std::optional<ToolChoiceV1> tool_choice{};
  std::optional<double> temperature{};
  std::optional<std::uint64_t> max_output_tokens{};
  std::optional<std::vector<std::string>> stop{};
  std::optional<JsonValue> response_format{};
  std::optional<std::int64_t> seed{};
  RequestMetadataV1 metadata{};
  std::optional<std::string> reasoning_effort{};
  std::optional<ThinkingV1> thinking{};
  bool include_native_response = true;
  JsonMap extensions{};

  // Semantic checks that reading cannot make (version, blank model, tool and
  // function messages that cannot be linked); the first failure's text.
  // Defined in core/chat/validate.cpp. No side effects; safe from any thread.
  Result<Ok> validate() const;

  bool operator==(const ChatRequestV1&) const = default;
};

} // namespace korvel
