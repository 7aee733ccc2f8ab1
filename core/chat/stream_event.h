// stream_event: one event of a streamed answer, tagged by `event` in JSON.
#pragma once

#include "core/chat/provider_error_v1.h"
#include "core/chat/response.h"
#include "core/chat/usage_v2.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

struct ChatStreamEventV1 {
  // `id` is written as null when absent. The first alternative has no member
  // initializers: the variant must see it default-constructible while the
  // enclosing type is still incomplete.
  struct ResponseStart {
    std::optional<std::string> id;
    std::string model;
    bool operator==(const ResponseStart&) const = default;
  };
  struct TextDelta {
    std::string delta{};
    bool operator==(const TextDelta&) const = default;
  };
  struct ReasoningDelta {
    std::string delta{};
    bool operator==(const ReasoningDelta&) const = default;
  };
  struct RefusalDelta {
    std::string delta{};
    bool operator==(const RefusalDelta&) const = default;
  };
  // `index` names the call in the events that follow.
  struct ToolCallStart {
    std::uint32_t index = 0;
    std::string id{};
    std::string name{};
    bool operator==(const ToolCallStart&) const = default;
  };
  struct ToolCallArgumentsDelta {
    std::uint32_t index = 0;
    std::string delta{};
    bool operator==(const ToolCallArgumentsDelta&) const = default;
  };
  struct ToolCallEnd {
    std::uint32_t index = 0;
    bool operator==(const ToolCallEnd&) const = default;
  };
  struct Usage {
    UsageV2 usage{};
    bool operator==(const Usage&) const = default;
  };
  struct Finish {
    FinishReasonV1 reason = FinishReasonV1::stop;
    bool operator==(const Finish&) const = default;
  };
  struct Error {
    ProviderErrorV1 error{};
    bool operator==(const Error&) const = default;
  };

  std::variant<ResponseStart, TextDelta, ReasoningDelta, RefusalDelta, ToolCallStart, ToolCallArgumentsDelta,
               ToolCallEnd, Usage, Finish, Error>
      value;

  // The `event` tag of the held variant ("response_start", "text_delta", ...).
  std::string_view event() const noexcept;

  bool operator==(const ChatStreamEventV1&) const = default;
};

} // namespace korvel
