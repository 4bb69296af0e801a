// The program's commands, called by main's table of first arguments.
#pragma once

#include <istream>
#include <span>
#include <string>

#include "app/cli.h"

namespace velkaro::app {

// Sets the process logger to write into the log ring (which copies to standard error).
void InstallLogger();

// `car`, `diag` or `relay` with their flags: exit code 0, 1 or 2.
int RunRole(std::string_view role, std::span<const std::string> args, const Console& console);
// `genkey`: a new token on standard output.
int GenKey(const Console& console);
// `version`.
int Version(const Console& console);
// `adapters`: one line per network adapter.
int Adapters(const Console& console);
// `admin-password -state-dir DIR [-user NAME]`: sets the relay's status-page password, read
// from the first line of `input` (never from the command line). Exit code 0, 1 when the
// credentials cannot be written, 2 on a flag error.
int AdminPassword(std::span<const std::string> args, std::istream& input, const Console& console);
// The desktop application (no arguments, or "--updated").
int RunGUI(bool restarted, const Console& console);
// A command whose part of the program is not in this build: a clear error, exit code 1.
int Unavailable(std::string_view command, const Console& console);

}  // namespace velkaro::app
