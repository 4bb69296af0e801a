// Text forms shared by log lines, errors and status texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"

namespace velkaro {

// A text in double quotes with backslash escapes; printable UTF-8 stays as it is, invalid bytes
// and control characters become \xNN (or \n, \t, ...).
std::string Quote(std::string_view s);

// One byte as a character literal in single quotes: 'X', '\x00', '\''.
std::string QuoteByte(std::uint8_t b);

// A duration with its largest unit first and zero units left out: 0s, 200ms, 1.5s, 1m5s,
// 1h2m3s, 40µs.
std::string FormatDuration(Duration d);

// A list of ports as "[13400 6801]".
std::string FormatPorts(std::span<const std::uint16_t> ports);

// The first `n` bytes of `s` followed by "…" when `s` is longer than `n` bytes. A cut never
// splits a UTF-8 sequence in two.
std::string Shorten(std::string_view s, std::size_t n);

}  // namespace velkaro
