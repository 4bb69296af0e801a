/*
 * Parses command-line flags into variables the caller registered. String and Bool store the target
 * pointers; Parse walks the arguments, writes each value at once, and stops at the first non-flag
 * argument or "--", keeping the remainder in rest_. Failf reports each error through the callbacks
 * before it is returned.
 */
#include "base/flags.h"

#include "base/format.h"

namespace velkaro {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::function<void()> usage, std::function<void(std::string_view)> errors)
    : usage_(std::move(usage)), errors_(std::move(errors)) {}

void FlagSet::String(std::string_view name, std::string* target) {
  flags_.push_back({std::string(name), target, nullptr});
}

void FlagSet::Bool(std::string_view name, bool* target) {
  flags_.push_back({std::string(name), nullptr, target});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::Failf(std::string message) {
  if (errors_) errors_(message + "\n");
  if (usage_) usage_();
  return Error(std::move(message));
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  rest_.clear();
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" or any argument without a leading dash ends the flags and stays in rest_; one and
    // two dashes mean the same.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(Failf("bad flag syntax: " + std::string(s)));
    }
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      // help and h print the usage only when no flag of that name is registered, and return the
      // ErrHelp sentinel without an error line.
      if (name == "help" || name == "h") {
        if (usage_) usage_();
        return Fail(ErrHelp);
      }
      return Fail(Failf("flag provided but not defined: -" + std::string(name)));
    }
    // A bool flag never takes the next argument: "-v false" sets v and leaves "false" as the first
    // remaining argument.
    if (flag->flag != nullptr) {
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) {
          return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                            ": parse error"));
        }
        *flag->flag = *b;
      } else {
        *flag->flag = true;
      }
      continue;
    }
    // A string flag without "=" takes the next argument even when it starts with a dash, so "-name
    // -x" sets name to "-x".
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return Fail(Failf("flag needs an argument: -" + std::string(name)));
      }
      value = args[++i];
    }
    *flag->text = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace velkaro
