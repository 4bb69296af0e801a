/*
 * Builds Error values and defines the shared sentinels. Identity is an empty object whose address
 * alone marks a sentinel: New allocates one, copies share the pointer, and Is walks the cause
 * chain comparing those pointers, so two sentinels with equal text stay distinct.
 */
#include "base/error.h"

namespace velkaro {

Error::Error(std::string message) : message_(std::move(message)) {}

Error Error::New(std::string message) {
  Error err(std::move(message));
  err.id_ = std::make_shared<const Identity>();
  return err;
}

Error Error::Wrap(Error cause, std::string message) {
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

bool Error::Is(const Error& target) const {
  if (!target.id_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->id_ == target.id_) return true;
  }
  return false;
}

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

}  // namespace velkaro
