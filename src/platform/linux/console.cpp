/*
 * Reports whether standard error is a terminal by calling isatty on its descriptor.
 */
#include "platform/console.h"

#include <unistd.h>

namespace velkaro::platform {

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace velkaro::platform
