// Runs the built program as a user would and collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velkaro::testing {

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or, with an empty value, removed) on top of this process's environment.
  std::map<std::string, std::string> env;
  std::string stdin_text;
  int timeout_seconds = 30;
  // When not empty: SIGINT is sent once standard error contains this text.
  std::string interrupt_when;
};

// Runs `binary` with `args`; a run past the timeout is killed and reported with exit code -1.
Outcome RunBinary(const std::string& binary, const std::vector<std::string>& args,
                  const RunOptions& options = {});

}  // namespace velkaro::testing
