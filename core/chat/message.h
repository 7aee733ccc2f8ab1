// message: one turn of a conversation, tagged by `role` in JSON.
#pragma once

#include "core/chat/content.h"
#include "core/chat/tools.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel {

struct ChatMessageV1 {
  // The first alternative has no member initializers: the variant must see it
  // default-constructible while the enclosing type is still incomplete.
  struct Developer {
    MessageContent content;
    std::optional<std::string> name;
    bool operator==(const Developer&) const = default;
  };
  struct System {
    MessageContent content{};
    std::optional<std::string> name{};
    bool operator==(const System&) const = default;
  };
  struct User {
    MessageContent content{};
    std::optional<std::string> name{};
    bool operator==(const User&) const = default;
  };
  struct Assistant {
    std::optional<MessageContent> content{};
    std::optional<std::string> name{};
    std::vector<ToolCallV1> tool_calls{};
    std::optional<std::string> refusal{};
    bool operator==(const Assistant&) const = default;
  };
  struct Tool {
    MessageContent content{};
    std::string tool_call_id{};
    bool operator==(const Tool&) const = default;
  };
  // The legacy Chat Completions function result, kept so such conversations
  // pass through without loss.
  struct Function {
    MessageContent content{};
    std::string name{};
    bool operator==(const Function&) const = default;
  };

  std::variant<Developer, System, User, Assistant, Tool, Function> value;

  // The `role` tag of the held variant ("developer", "system", ...).
  std::string_view role() const noexcept;

  bool operator==(const ChatMessageV1&) const = default;
};

} // namespace korvel
