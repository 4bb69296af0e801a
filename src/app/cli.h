// The console side of the program: help text and the flags of the three roles.
//
// Rule of src/app: the top of the program; it may use every other folder and nothing uses it
// but src/main.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velkaro::app {

// The help text, ending with a line feed.
const std::string& HelpText();

// Where console output goes; tests collect it.
struct Console {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};
Console StdConsole();

// Parses the flags of `role` ("car", "diag" or "relay") into a configuration. Flag errors have
// already been written with the help text when this returns; the caller prints the error
// itself and exits with code 2.
Result<config::Config> parseFlags(std::string_view role, std::span<const std::string> args,
                                  const Console& console);

}  // namespace velkaro::app
