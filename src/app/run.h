// Validation and running of a role, shared by the console commands and the desktop application.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace velkaro::app {

// Completes and validates the configuration (see config::Prepare).
Result<void> Prepare(config::Config& c);

// Runs the role of `c` until `ctx` is cancelled (no error) or the role fails.
Result<void> Run(const Context& ctx, const config::Config& c);

}  // namespace velkaro::app
