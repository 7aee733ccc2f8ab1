// usage_build: a contract usage (UsageV2) from the transport's parse of a
// provider's usage (ParsedUsage), the starting point every family's decoders
// share before adding the detail counts only their own answers carry.
#pragma once

#include "core/chat/usage_v2.h"
#include "core/metering/usage.h"

namespace korvel {

// The four token counts, whether reasoning is inside the output, and the
// provider's own durations (with source "origin" when given); basis
// "provider_reported", `completeness` as given, attempts 0 and no outcome
// (the call sequence or the stream decoder sets both).
UsageV2 usage_from_parsed(const ParsedUsage& parsed, UsageCompleteness completeness);

} // namespace korvel
