// usage_sniffer: the per-family readers that learn a stream's token usage
// from the lines going by, while the bytes themselves pass on untouched.
//
// A sniffer takes one line (line feed included or not) and the stream's
// accumulator, and returns true when the line carried usage and it updated
// the accumulator. Only Anthropic merges field by field (its usage comes in
// two events); the others replace the accumulator, so the last usage-bearing
// line wins. Sniffers never fail: a line they cannot read carries no usage.
#pragma once

#include "core/metering/usage.h"

#include <string_view>

namespace korvel {

using UsageSniffer = bool (*)(std::string_view line, ParsedUsage& usage);

namespace openai {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage);
}
namespace openai_responses {
bool sniff_responses_usage_line(std::string_view line, ParsedUsage& usage);
}
namespace anthropic {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage);
}
namespace gemini {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage);
}
namespace cohere {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage);
}
namespace ollama {
bool sniff_usage_line(std::string_view line, ParsedUsage& usage);
}

// Whether a line is worth a sniffer's parse: it mentions "usage" (5 bytes or
// more) or "eval_count" (10 bytes or more). Everything else is passed by.
bool may_carry_usage(std::string_view line) noexcept;

} // namespace korvel
