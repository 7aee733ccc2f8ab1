// Every family's stream decoder on arbitrary bytes, framed by the line
// splitter (server-sent events or newline-delimited JSON). The first byte
// picks the family, the second seeds where the bytes are cut into chunks:
// however they are cut, and whether they are read as they arrive or taken
// at once, the events must be the same.
#include "providers/families/registry.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <random>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  StreamDecoder decode = families()[data[0] % families().size()]->decode_stream;
  std::mt19937 cuts_from(data[1]);
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; text.size() > 1;) {
    at += 1 + cuts_from() % (text.size() / 2 + 1);
    if (at >= text.size()) break;
    cuts.push_back(at);
  }
  std::vector<std::string> whole = fuzz::drain(decode(fuzz::chunked(text, {}), "model"));
  std::vector<std::string> pieces = fuzz::drain(decode(fuzz::chunked(text, cuts), "model"));
  FUZZ_CHECK(whole == pieces);
  std::vector<std::string> arrived = fuzz::drain(decode(fuzz::chunked(text, cuts, true), "model"), true);
  FUZZ_CHECK(whole == arrived);
  return 0;
}
