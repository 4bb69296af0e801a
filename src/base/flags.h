// Command-line flags: one or two dashes, "-flag value" or "-flag=value", switches without a
// value ("-v", "-v=false"), "--" ends the flags, and parsing stops at the first argument that is
// not a flag. Every flag may be given in any position before that; a later one wins.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velkaro {

// Returned by Parse for "-h" and "-help" when they are not defined flags.
extern const Error ErrHelp;

class FlagSet {
 public:
  // `usage` is called for "-h"/"-help" and after a parse error has been written to `errors`.
  FlagSet(std::function<void()> usage, std::function<void(std::string_view)> errors);

  void String(std::string_view name, std::string* target);
  void Bool(std::string_view name, bool* target);

  // Parses the arguments after the command. Errors: ErrHelp, "flag provided but not defined:
  // -x", "flag needs an argument: -x", "invalid boolean value \"y\" for -x: parse error",
  // "bad flag syntax: ---x".
  Result<void> Parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    std::string* text = nullptr;
    bool* flag = nullptr;
  };
  const Flag* Find(std::string_view name) const;
  Error Failf(std::string message);

  std::function<void()> usage_;
  std::function<void(std::string_view)> errors_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace velkaro
