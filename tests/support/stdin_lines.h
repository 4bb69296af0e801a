// Line commands on standard input for the test programs that tests drive through a pipe.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"

namespace velkaro::test {

// Hands each non-empty line of standard input (without its "\r\n") to `handle` until `ctx`
// ends or `handle` answers false. Polls so that an interrupt is noticed within a tenth of a
// second whatever standard input does; after its end it only waits for `ctx`.
void ReadStdinLines(const Context& ctx, const std::function<bool(const std::string&)>& handle);

}  // namespace velkaro::test
