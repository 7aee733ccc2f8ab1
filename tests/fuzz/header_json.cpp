// Header maps from JSON text, as headers_json and wire_headers_json bring
// them in: whatever is accepted holds only valid names and values (no line
// break can reach the request head).
#include "providers/http/header_map.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = parse_headers_json(text);
  if (!map) return 0;
  for (const auto& [name, value] : *map) {
    FUZZ_CHECK(is_header_name(name));
    FUZZ_CHECK(is_header_value(value));
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  }
  return 0;
}
