/*
 * Fills a buffer by repeated reads, and turns an end of stream after partial data into
 * ErrUnexpectedEOF.
 */
#include "net/conn.h"

namespace velkaro::net {

Result<void> ReadFull(Conn& conn, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

}  // namespace velkaro::net
