// Error values and results.
//
// Rule of src/base: the bottom layer. It includes only the C++ standard library, fmt and
// nlohmann-json; it never includes another folder of this project. Every folder may use it.
//
// An Error carries a user-facing message, an optional wrapped cause and an identity. Errors made
// with Error::New are sentinels: copies keep their identity, and Is() finds them through any
// number of wrappers, the way callers test for ErrAuth or ErrEOF. All methods are safe to call
// from any thread (an Error is an immutable value).
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace velkaro {

class Error {
 public:
  // A plain error without identity of its own.
  explicit Error(std::string message);

  // A sentinel: an error with an identity that copies share and Is() recognises.
  static Error New(std::string message);

  // An error whose text is `message` and which keeps `cause` recognisable (the "%w" of the
  // formats): Is(Wrap(x, ...), y) is true whenever Is(x, y) is.
  static Error Wrap(Error cause, std::string message);

  const std::string& Message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity of `target`. A target without
  // identity matches nothing.
  bool Is(const Error& target) const;

 private:
  struct Identity {};
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const Identity> id_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Formats a message and wraps `cause`: Errorf(cause, "TLS: {}", cause) keeps cause's identity.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

template <typename T = void>
using Result = std::expected<T, Error>;

// `return Fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Common sentinels. Their texts are the words that callers (short error texts, closed-device
// tests) look for, so they stay exactly as they are.
extern const Error ErrEOF;               // "EOF": the peer ended the stream
extern const Error ErrUnexpectedEOF;     // "unexpected EOF": the stream ended inside a record
extern const Error ErrTimeout;           // "i/o timeout": a deadline passed
extern const Error ErrClosed;            // "use of closed network connection"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace velkaro

template <>
struct fmt::formatter<velkaro::Error> : fmt::formatter<std::string_view> {
  auto format(const velkaro::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
