// Connection codes as a user pastes them: any text, with or without a code inside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/code.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velkaro::config::parseCode(text);
  velkaro::config::Config c;
  (void)velkaro::config::ApplyCode(c, text);
  return 0;
}
