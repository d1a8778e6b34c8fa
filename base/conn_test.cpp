/*
 * Checks the stream helpers against a scripted connection that plays back pieces of data and
 * errors in order, then end of stream. Table cases state the bytes, the count and the error
 * together, since a read can deliver data and still fail. Separate tests cover what a table can't
 * show well: a reader that never progresses, the growth of the read size and the bound on memory.
 */
#include "base/conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/testing/script_conn.h"

namespace base {
namespace {

using testutil::ScriptConn;

// Errors compare by identity, not by text, so the tables hold copies of this one object and Is
// recognises them.
const Error kBroken = Error::New("read tcp 1.2.3.4:5->6.7.8.9:10: connection reset by peer");

// A script step: data, or an error when `data` is empty.
struct Step {
  std::string data;
  Error err;
};

void Play(ScriptConn& conn, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    // The error is looked at first, so a step that had both would play only its error.
    if (s.err) {
      conn.AddError(s.err);
    } else {
      conn.AddData(s.data);
    }
  }
}

TEST(NetAddrTest, PrintsHostColonPort) {
  struct Case {
    NetAddr addr;
    std::string want;
  };
  // An IPv6 host needs brackets to keep its own colons apart from the one before the port; a zone
  // such as %eth0 stays inside them.
  const Case cases[] = {
      {{"127.0.0.1", 10300}, "127.0.0.1:10300"},
      {{"::1", 80}, "[::1]:80"},
      {{"fe80::1%eth0", 8080}, "[fe80::1%eth0]:8080"},
      {{"10.0.0.1", 0}, "10.0.0.1:0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.addr.String(), c.want);
    EXPECT_EQ(Sprintf("local=%v", c.addr), "local=" + c.want);
  }
}

TEST(ReadFullTest, Cases) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    size_t max_read;
    size_t want_len;
    std::string want_data;
    Error want_err;
  };
  // Ending after 3 of 6 bytes is an unexpected EOF, while ending at 0 is a plain one. Once 6 bytes
  // are in, the loop stops without another read, so the error scripted next goes unseen; an empty
  // buffer makes no read at all and so succeeds even on an ended stream.
  const Case cases[] = {
      {"exact in one read", {{"abcdef", {}}}, 0, 6, "abcdef", {}},
      {"gathers pieces", {{"ab", {}}, {"c", {}}, {"def", {}}}, 0, 6, "abcdef", {}},
      {"short reads", {{"abcdef", {}}}, 1, 6, "abcdef", {}},
      {"leaves the rest", {{"abcdefgh", {}}}, 0, 6, "abcdef", {}},
      {"empty stream", {}, 0, 6, "", ErrEOF},
      {"ends part-way", {{"abc", {}}}, 0, 6, "abc", ErrUnexpectedEOF},
      {"error before data", {{"", kBroken}}, 0, 6, "", kBroken},
      {"error after data", {{"abcd", {}}, {"", kBroken}}, 0, 6, "abcd", kBroken},
      {"stops once full", {{"abcdef", {}}, {"", kBroken}}, 0, 6, "abcdef", {}},
      {"empty buffer on an empty stream", {}, 0, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn;
    Play(conn, c.script);
    conn.SetMaxRead(c.max_read);
    std::vector<uint8_t> buf(c.want_len);
    IoResult r = ReadFull(conn, buf);
    EXPECT_EQ(r.n, c.want_data.size());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r.n)), c.want_data);
    // An empty want_err matches only an empty error, so {} in the table demands success.
    EXPECT_TRUE(r.err.Is(c.want_err)) << "got \"" << r.err.Message() << "\"";
  }
}

// A reader that answers (0, no error) for ever must not hang ReadFull or
// ReadAll.
class SilentConn final : public Conn {
 public:
  IoResult Read(std::span<uint8_t>) override { return {}; }
  IoResult Write(std::span<const uint8_t> b) override { return {b.size(), Error()}; }
  Error Close() override { return Error(); }
  Error CloseWrite() override { return Error(); }
  Error CloseRead() override { return Error(); }
  Error CloseReset() override { return Error(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(Time) override { return Error(); }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
};

TEST(ReadFullTest, GivesUpOnAReaderThatNeverProgresses) {
  SilentConn conn;
  std::vector<uint8_t> buf(4);
  // The loop gives up after 100 empty answers in a row; without that limit this test would hang.
  EXPECT_TRUE(ReadFull(conn, buf).err);
  std::string out;
  EXPECT_TRUE(ReadAll(conn, out).err);
  // Past the kept part too: the bytes dropped are read the same way.
  EXPECT_TRUE(ReadAll(conn, out, 0).err);
}

TEST(ReadAllTest, Cases) {
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<Step> script;
    std::string want;
    // Counts only what was read, not the prefix: "head:" plus "tail" gives 4.
    size_t want_n;
    Error want_err;
  };
  // In the second case the pieces are 17 and 6 bytes, which makes 23. In the last one the error
  // ends the reading, so the step after it must leave no trace in the output.
  const Case cases[] = {
      {"empty stream", "", {}, "", 0, {}},
      {"pieces to the end",
       "",
       {{"HTTP/1.0 200 OK\r\n", {}}, {"\r\nbody", {}}},
       "HTTP/1.0 200 OK\r\n\r\nbody",
       23,
       {}},
      {"appends to what is there", "head:", {{"tail", {}}}, "head:tail", 4, {}},
      {"error keeps what came before",
       "x",
       {{"abc", {}}, {"", kBroken}, {"never", {}}},
       "xabc",
       3,
       kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn;
    Play(conn, c.script);
    std::string out = c.prefix;
    IoResult r = ReadAll(conn, out);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_TRUE(r.err.Is(c.want_err)) << "got \"" << r.err.Message() << "\"";
  }
}

TEST(ReadAllTest, LargeStreamGrowsTheReadSize) {
  // 4 MiB arriving as fast as the buffer allows: with geometric growth the
  // number of reads is logarithmic in the size, and the bytes arrive intact.
  std::string data(4 << 20, '\0');
  // The pattern repeats every 251 bytes, which doesn't line up with power-of-two buffer sizes, so
  // a block that was shifted or copied twice would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  ScriptConn conn;
  conn.AddData(data);
  std::string out;
  IoResult r = ReadAll(conn, out);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.n, data.size());
  EXPECT_TRUE(out == data);
  // Doubling from 512 bytes reaches 4 MiB in 13 steps, and later reads take up to 1 MiB each, so
  // 40 leaves ample slack; a fixed small read size would need thousands.
  EXPECT_LT(conn.Reads(), 40);
  // One read gets at most 1 MiB of room, so this asks that the growth really reaches that cap.
  EXPECT_GE(conn.LargestRead(), size_t{1} << 20);
}

TEST(ReadAllTest, ManySmallPiecesStayIntact) {
  ScriptConn conn;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    // The numbers differ, so a piece lost, repeated or out of order changes the text.
    std::string piece = Sprintf("%d,", i);
    conn.AddData(piece);
    want += piece;
  }
  std::string out;
  IoResult r = ReadAll(conn, out);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out, want);
}

TEST(ReadAllKeepingTest, KeepsTheFirstBytesAndCountsEveryOne) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    size_t keep;
    size_t max_read;
    std::string want;  // appended after "p:"
    // Kept and dropped bytes together.
    size_t want_n;
    Error want_err;
  };
  const std::string big(3000, 'z');
  // With a limit of 4, "ab" and then "cd" fill the kept part; the room offered is cut at the
  // limit, so "efg" and "hij" go to the scratch buffer and the count is 2 + 5 + 3 = 10. A stream
  // of exactly the limit still needs one more read to find its end.
  const Case cases[] = {
      {"shorter than the limit", {{"abc", {}}}, 5, 0, "abc", 3, {}},
      {"exactly the limit", {{"abcde", {}}}, 5, 0, "abcde", 5, {}},
      {"one past the limit", {{"abcdef", {}}}, 5, 0, "abcde", 6, {}},
      {"limit met inside a read", {{"ab", {}}, {"cdefg", {}}, {"hij", {}}}, 4, 0, "abcd", 10, {}},
      {"short reads across the limit", {{"abcdefgh", {}}}, 3, 1, "abc", 8, {}},
      {"nothing kept", {{"abc", {}}, {"de", {}}}, 0, 0, "", 5, {}},
      {"dropped across reads", {{big, {}}, {big, {}}}, 10, 0, std::string(10, 'z'), 6000, {}},
      {"error while dropping", {{"abcdef", {}}, {"", kBroken}}, 2, 0, "ab", 6, kBroken},
      {"empty stream", {}, 4, 0, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptConn conn;
    Play(conn, c.script);
    conn.SetMaxRead(c.max_read);
    // The limit counts from the text already there: keeping 5 bytes after these 2 allows a length
    // of 7.
    std::string out = "p:";
    IoResult r = ReadAll(conn, out, c.keep);
    EXPECT_EQ(out, "p:" + c.want);
    EXPECT_EQ(r.n, c.want_n);
    EXPECT_TRUE(r.err.Is(c.want_err)) << "got \"" << r.err.Message() << "\"";
  }
}

// The kept part is bounded in memory too: the buffer never grows past the
// limit, however long the stream.
TEST(ReadAllKeepingTest, BufferStaysWithinTheLimit) {
  ScriptConn conn;
  const std::string chunk(1 << 20, 'q');
  for (int i = 0; i < 8; ++i) conn.AddData(chunk);
  std::string out;
  // Not a power of two, so doubling would overshoot it: from 2 MiB the next capacity must be cut
  // to this limit instead of going to 4 MiB.
  constexpr size_t kKeep = (3 << 20) + 5;
  IoResult r = ReadAll(conn, out, kKeep);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 8u << 20);
  EXPECT_EQ(out.size(), kKeep);
  // Leaves slack for a string that reserves more than it was asked for.
  EXPECT_LE(out.capacity(), 2 * kKeep);
  EXPECT_EQ(out.find_first_not_of('q'), std::string::npos);
}

TEST(WriteStringTest, WritesTheTextAndReportsFailure) {
  ScriptConn conn;
  IoResult r = WriteString(conn, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 18u);
  EXPECT_EQ(conn.Written(), "GET / HTTP/1.0\r\n\r\n");

  conn.FailWritesAfter(3, kBroken);
  r = WriteString(conn, "abcdef");
  // The count of a partial write comes back along with the error, and the bytes sent before the
  // failure stay sent.
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(r.err.Is(kBroken));
  EXPECT_EQ(conn.Written(), "GET / HTTP/1.0\r\n\r\nabc");
}

}  // namespace
}  // namespace base
