// Folders of the user and of the program, as the desktop system names them.
//
// Rule of src/platform: the only folder that talks to the operating system beyond sockets and
// standard C++ files; src/platform/linux/ implements it. Depends on src/base only; any folder
// may use it.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace velkaro::platform {

// Folder of the running executable; nullopt when it cannot be told.
std::optional<std::string> ExecutableDir();
// Full path of the running executable.
std::optional<std::string> ExecutablePath();

// Per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config); nullopt without a home.
std::optional<std::string> UserConfigDir();
// Per-user state folder ($XDG_STATE_HOME, else ~/.local/state); nullopt without a home.
std::optional<std::string> UserStateDir();
// The user's downloads folder: the XDG user dir DOWNLOAD, else ~/Downloads; nullopt without a
// home.
std::optional<std::string> DownloadsDir();
// The user's home folder ($HOME, else the password database); nullopt when unknown.
std::optional<std::string> HomeDir();
// Folder for temporary files ($TMPDIR, else /tmp).
std::string TempDir();

}  // namespace velkaro::platform
