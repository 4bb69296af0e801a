#include "base/error.h"

#include <gtest/gtest.h>

namespace velkaro {
namespace {

TEST(ErrorTest, IsFindsSentinelThroughWrappers) {
  const Error sentinel = Error::New("неверный токен");
  Error wrapped = Wrapf(Wrapf(sentinel, "TLS: {}", sentinel), "outer: {}", "x");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: x");
  EXPECT_FALSE(Is(wrapped, ErrEOF));
  // An error with the same text is not the sentinel.
  EXPECT_FALSE(Is(Error("неверный токен"), sentinel));
}

}  // namespace
}  // namespace velkaro
