#include "base/conn.h"

#include <algorithm>

namespace base {

namespace {

// A reader that keeps answering "nothing, no error" would spin a read loop
// for ever; after this many such answers in a row the loop gives up.
constexpr int kMaxEmptyReads = 100;

Error NoProgress() {
  return Error::New("multiple Read calls return no data or error");
}

}  // namespace

IoResult ReadFull(Conn& conn, std::span<uint8_t> b) {
  size_t n = 0;
  int empty = 0;
  while (n < b.size()) {
    IoResult r = conn.Read(b.subspan(n));
    n += r.n;
    if (r.err) {
      if (n == b.size()) break;  // got everything; the error belongs to the next read
      if (r.err.Is(ErrEOF)) return {n, n == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {n, r.err};
    }
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty >= kMaxEmptyReads) return {n, NoProgress()};
  }
  return {n, Error()};
}

IoResult ReadAll(Conn& conn, std::string& out) {
  // Each Read lands directly in room past `len` (the bytes that are real);
  // the capacity grows geometrically. Only up to kMaxRead of the spare
  // capacity is made into room at a time: resize zero-fills, and filling
  // all of it would touch up to twice the stream's size in pages.
  constexpr size_t kMinRead = 512;
  constexpr size_t kMaxRead = size_t{1} << 20;
  const size_t start = out.size();
  size_t len = start;
  int empty = 0;
  Error err;
  for (;;) {
    if (out.size() - len < kMinRead) {
      if (out.capacity() - len < kMinRead) {
        out.reserve(std::max(out.capacity() * 2, len + kMinRead));
      }
      out.resize(std::min(out.capacity(), len + kMaxRead));
    }
    std::span<uint8_t> room(reinterpret_cast<uint8_t*>(out.data()) + len, out.size() - len);
    IoResult r = conn.Read(room);
    len += r.n;
    if (r.err) {
      if (!r.err.Is(ErrEOF)) err = r.err;
      break;
    }
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty >= kMaxEmptyReads) {
      err = NoProgress();
      break;
    }
  }
  out.resize(len);
  return {len - start, err};
}

IoResult WriteString(Conn& conn, std::string_view text) {
  return conn.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace base
