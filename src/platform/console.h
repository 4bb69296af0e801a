// Facts about the console the program was started from.
#pragma once

namespace velkaro::platform {

// True when standard error is a terminal a person reads, not a file or a service journal.
bool StderrIsTerminal();

}  // namespace velkaro::platform
