/*
 * Fills buffers from getrandom, looping over short reads and retrying interrupted calls, and
 * aborts on any other error; RandomUint64 copies eight such bytes into an integer in host byte
 * order.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velkaro {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::uint64_t RandomUint64() {
  std::string b = RandomBytes(8);
  std::uint64_t v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

}  // namespace velkaro
