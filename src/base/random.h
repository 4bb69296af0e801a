// Bytes from the system's cryptographic random source.
#pragma once

#include <cstdint>
#include <string>

namespace velkaro {

// `n` random bytes. The kernel source does not fail once the system has booted; if it ever
// does, the process stops rather than hand out predictable keys.
std::string RandomBytes(std::size_t n);

std::uint64_t RandomUint64();

}  // namespace velkaro
