#include "base/conn.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "base/reserve.h"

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
  return ReadAll(conn, out, std::numeric_limits<size_t>::max());
}

IoResult ReadAll(Conn& conn, std::string& out, size_t keep) {
  // Each Read lands directly in room past `len` (the bytes that are real);
  // the capacity grows geometrically, up to the limit. Only up to kMaxRead
  // of the spare capacity is made into room at a time: resize zero-fills,
  // and filling all of it would touch up to twice the stream's size in
  // pages. Past the limit, reads go to a scratch buffer of fixed size.
  constexpr size_t kMinRead = 512;
  constexpr size_t kMaxRead = size_t{1} << 20;
  constexpr size_t kScratch = size_t{256} << 10;
  const size_t start = out.size();
  const size_t limit = start + std::min(keep, out.max_size() - start);
  size_t len = start;
  size_t dropped = 0;
  std::unique_ptr<uint8_t[]> scratch;
  int empty = 0;
  Error err;
  for (;;) {
    std::span<uint8_t> room;
    // Growing is where a stream too big for the memory the process may
    // have shows: an error like any other, which ends the read.
    if (len < limit) {
      if (out.size() - len < kMinRead && out.size() < limit) {
        if (out.capacity() - len < kMinRead) {
          out.resize(len);  // the room past len holds nothing yet: not worth moving
          err = ReserveExactly(out, std::min(std::max(out.capacity() * 2, len + kMinRead), limit));
          if (err) break;
        }
        out.resize(std::min({out.capacity(), len + kMaxRead, limit}));
      }
      room = {reinterpret_cast<uint8_t*>(out.data()) + len, out.size() - len};
    } else {
      if (!scratch) {
        try {
          scratch = std::make_unique_for_overwrite<uint8_t[]>(kScratch);
        } catch (const std::bad_alloc&) {
          err = ErrNoMemory;
          break;
        }
      }
      room = {scratch.get(), kScratch};
    }
    IoResult r = conn.Read(room);
    if (len < limit) {
      len += r.n;
    } else {
      dropped += r.n;
    }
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
  return {len - start + dropped, err};
}

IoResult WriteString(Conn& conn, std::string_view text) {
  return conn.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace base
