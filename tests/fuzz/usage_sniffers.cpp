// Every family's usage sniffer on the lines the line splitter frames out of
// arbitrary bytes, as a metered stream feeds them.
#include "providers/decoding/line_splitter.h"
#include "providers/families/registry.h"
#include "providers/stream/usage_sniffer.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Family* family : families()) {
    UsageSniffer sniff = family->sniff_usage;
    LineSplitter lines(1024);
    ParsedUsage usage;
    // Pushed in two halves, as two chunks would arrive.
    lines.push(text.substr(0, size / 2));
    while (auto line = lines.next_line())
      if (may_carry_usage(*line)) sniff(*line, usage);
    lines.push(text.substr(size / 2));
    while (auto line = lines.next_line())
      if (may_carry_usage(*line)) sniff(*line, usage);
    if (lines.pending() > 0) sniff(lines.unfinished(), usage);
  }
  return 0;
}
