#include "net/conn.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/pipe_conn.h"

namespace velkaro::net {
namespace {

TEST(ReadFullTest, FillsAcrossShortReads) {
  auto [a, b] = test::PipePair({.capacity = 3});
  std::thread writer([&] { ASSERT_TRUE(a->Write("0123456789")); });
  std::string buf(10, '\0');
  ASSERT_TRUE(ReadFull(*b, buf));
  writer.join();
  EXPECT_EQ(buf, "0123456789");
  // An empty buffer needs no read at all.
  a->Close();
  EXPECT_TRUE(ReadFull(*b, std::span<char>()));
}

}  // namespace
}  // namespace velkaro::net
