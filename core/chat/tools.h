// tools: tool definitions offered to a model, the calls it makes, and the
// caller's tool-use policy.
#pragma once

#include "core/json/json_map.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct ToolCallV1 {
  std::string id{};
  std::string name{};
  // The call's JSON arguments object encoded as a string; streamed pieces
  // are appended to it without loss.
  std::string arguments{};
  JsonMap extensions{};

  bool operator==(const ToolCallV1&) const = default;
};

struct ToolDefinitionV1 {
  std::string name{};
  std::optional<std::string> description{};
  // The tool's parameter schema; any JSON value, null included.
  JsonValue parameters{};
  std::optional<bool> strict{};

  bool operator==(const ToolDefinitionV1&) const = default;
};

// `auto` is a keyword, hence `auto_`; the JSON strings are "none", "auto",
// "required".
enum class ToolChoiceMode { none, auto_, required };

std::string_view to_string(ToolChoiceMode);

// Untagged in JSON: a mode string, or an object naming the tool to force.
struct ToolChoiceV1 {
  using Mode = ToolChoiceMode;
  struct Function {
    std::string name{};
    bool operator==(const Function&) const = default;
  };

  std::variant<Mode, Function> value{};

  bool operator==(const ToolChoiceV1&) const = default;
};

} // namespace korvel
