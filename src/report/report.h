// The process-wide error-report hook.
//
// Rule of src/report: depends on src/base only. Failures that the desktop application reports
// to its report host pass through here; console runs install no handler, so their failures are
// only logged.
#pragma once

#include <functional>
#include <string_view>

namespace velkaro::report {

using Handler = std::function<void(std::string_view kind, std::string_view message)>;

// Installed once at start, before any task runs; nullptr removes it. Any thread.
void SetHandler(Handler handler);

// Passes a failure to the installed handler; does nothing without one. Any thread.
void Error(std::string_view kind, std::string_view message);

}  // namespace velkaro::report
