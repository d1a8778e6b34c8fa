#include "base/splice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/poller.h"
#include "base/tcp.h"
#include "base/testing/script_conn.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Two loopback connections: `in_peer` writes to `in`, and `out` writes to
// `out_peer`; bytes are spliced from `in` to `out`.
class SpliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the default action a raised SIGPIPE ends the test program.
    signal(SIGPIPE, SIG_DFL);
    auto [ln, err] = TcpListener::Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Message();
    Connect(*ln, in_peer_, in_);
    Connect(*ln, out_, out_peer_);
    auto [pipe, perr] = Pipe::New();
    ASSERT_FALSE(perr) << perr.Message();
    pipe_ = std::move(pipe);
  }

  static void Connect(TcpListener& ln, std::unique_ptr<TcpConn>& dialed,
                      std::unique_ptr<TcpConn>& accepted) {
    auto [d, derr] = DialTCP(ln.Addr().String());
    ASSERT_FALSE(derr) << derr.Message();
    auto [a, aerr] = ln.Accept(Now() + 5s);
    ASSERT_FALSE(aerr) << aerr.Message();
    dialed = std::move(d);
    accepted = std::move(a);
    ASSERT_FALSE(dialed->SetDeadline(Now() + 20s));
    ASSERT_FALSE(accepted->SetDeadline(Now() + 20s));
  }

  // SpliceOut blocks SIGPIPE on its thread for good; a thread of its own
  // keeps the test's main thread as it was.
  static void OnSpliceThread(const std::function<void()>& body) { std::thread(body).join(); }

  std::unique_ptr<TcpConn> in_peer_, in_, out_, out_peer_;
  std::unique_ptr<Pipe> pipe_;
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 13 + i / 4099) & 0xff);
  return s;
}

TEST_F(SpliceTest, MovesEveryByteInOrderThroughBackPressureToEndOfStream) {
  const std::string sent = Pattern(8 << 20);
  std::thread writer([&] {
    EXPECT_FALSE(WriteString(*in_peer_, sent).err);
    EXPECT_FALSE(in_peer_->CloseWrite());
  });
  std::string got;
  std::thread reader([&] {
    // A late start, so that `out` fills and SpliceOut comes up short.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ReadAll(*out_peer_, got).err);
  });
  bool held_back = false;
  OnSpliceThread([&] {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < give_up) {
      bool moved = false;
      if (pipe_->Empty()) {
        const IoResult in = SpliceIn(*in_, *pipe_);
        ended = in.err.Is(ErrEOF);
        ASSERT_TRUE(!in.err || ended || in.err.Is(ErrWouldBlock)) << in.err.Message();
        EXPECT_EQ(pipe_->Held(), in.n);
        moved = in.n > 0;
      }
      const size_t held = pipe_->Held();
      const IoResult out = SpliceOut(*pipe_, *out_);
      ASSERT_TRUE(!out.err || out.err.Is(ErrWouldBlock)) << out.err.Message();
      EXPECT_EQ(pipe_->Held(), held - out.n);
      held_back = held_back || !pipe_->Empty();
      if (!moved && out.n == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(pipe_->Empty());
  });
  ASSERT_FALSE(out_->CloseWrite());
  writer.join();
  reader.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(held_back) << "the receiver never held the bytes back";
}

TEST_F(SpliceTest, SaysWhenThereIsNothingToMoveOrNoRoom) {
  OnSpliceThread([&] {
    IoResult r = SpliceIn(*in_, *pipe_);
    EXPECT_TRUE(r.err.Is(ErrWouldBlock)) << r.err.Message();
    r = SpliceOut(*pipe_, *out_);  // an empty pipe: nothing to do, no error
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, 0u);

    // More than the pipe holds: the first splice fills it, the next finds
    // no room although bytes wait.
    ASSERT_FALSE(WriteString(*in_peer_, Pattern(pipe_->Capacity() + 4096)).err);
    size_t in = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (in < pipe_->Capacity() && std::chrono::steady_clock::now() < give_up) {
      r = SpliceIn(*in_, *pipe_);
      ASSERT_TRUE(!r.err || r.err.Is(ErrWouldBlock)) << r.err.Message();
      in += r.n;
    }
    EXPECT_EQ(pipe_->Held(), pipe_->Capacity());
    r = SpliceIn(*in_, *pipe_);
    EXPECT_TRUE(r.err.Is(ErrWouldBlock)) << r.err.Message();
  });
}

TEST_F(SpliceTest, AReceiverThatResetGivesErrorsAndNoSignal) {
  ASSERT_FALSE(out_peer_->CloseReset());
  OnSpliceThread([&] {
    // The first write after the reset may report the reset itself; the
    // ones after it find a broken pipe, which is where splice() would raise
    // SIGPIPE and end the program.
    std::string errors;
    for (int i = 0; i < 3; ++i) {
      if (pipe_->Empty()) {
        ASSERT_FALSE(WriteString(*in_peer_, "abc").err);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (pipe_->Empty() && std::chrono::steady_clock::now() < give_up) {
          const IoResult in = SpliceIn(*in_, *pipe_);
          ASSERT_TRUE(!in.err || in.err.Is(ErrWouldBlock)) << in.err.Message();
          if (in.n == 0) std::this_thread::sleep_for(1ms);
        }
      }
      const IoResult out = SpliceOut(*pipe_, *out_);
      errors += out.err.Message() + "\n";
      // The reset may take a moment to arrive on loopback.
      if (!out.err) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(errors.find("write tcp "), std::string::npos) << errors;
    EXPECT_NE(errors.find("broken pipe"), std::string::npos) << errors;
  });
}

TEST(SpliceUnsupported, AnyOtherConnIsRefusedWithoutTouchingIt) {
  auto [pipe, err] = Pipe::New();
  ASSERT_FALSE(err) << err.Message();
  testutil::ScriptConn script;
  script.AddData("abc");
  EXPECT_TRUE(SpliceIn(script, *pipe).err.Is(ErrSpliceUnsupported));
  EXPECT_TRUE(pipe->Empty());
  std::thread([&] {
    // Refused before anything is written, and before the check for bytes.
    EXPECT_TRUE(SpliceOut(*pipe, script).err.Is(ErrSpliceUnsupported));
  }).join();
  uint8_t b[3];
  EXPECT_EQ(script.Read(b).n, 3u);  // still unread
}

// A descriptor that splice() cannot read (here an eventfd behind a
// connection object) is "unsupported", which tells the caller to copy.
TEST(SpliceUnsupported, ADescriptorSpliceCannotReadSaysSo) {
  const int fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // readable: one count
  ASSERT_GE(fd, 0);
  TcpConn conn(fd);
  auto [pipe, err] = Pipe::New();
  ASSERT_FALSE(err) << err.Message();
  const IoResult r = SpliceIn(conn, *pipe);
  EXPECT_TRUE(r.err.Is(ErrSpliceUnsupported)) << r.err.Message();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(pipe->Empty());
}

// Bytes a dialed connection read ahead (with a handshake's answer) are in
// the process: splicing from the socket would skip them, so the caller is
// told to copy, and a read gets them first.
TEST(SpliceUnsupported, BytesReadAheadAreLeftForACopy) {
  auto [ln, lerr] = TcpListener::Listen("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Message();
  DialOptions options;
  options.read_ahead = 64;
  auto [conn, derr] = DialTCP(ln->Addr().String(), options);
  ASSERT_FALSE(derr) << derr.Message();
  auto [peer, aerr] = ln->Accept(Now() + std::chrono::seconds(5));
  ASSERT_FALSE(aerr) << aerr.Message();
  ASSERT_FALSE(conn->SetDeadline(Now() + std::chrono::seconds(5)));
  ASSERT_FALSE(WriteString(*peer, "headrest").err);
  uint8_t head[4];
  ASSERT_FALSE(ReadFull(*conn, head).err);
  ASSERT_EQ(conn->Buffered(), 4u);

  auto [pipe, err] = Pipe::New();
  ASSERT_FALSE(err) << err.Message();
  const IoResult r = SpliceIn(*conn, *pipe);
  EXPECT_TRUE(r.err.Is(ErrSpliceUnsupported)) << r.err.Message();
  EXPECT_TRUE(pipe->Empty());
  uint8_t rest[4];
  ASSERT_FALSE(ReadFull(*conn, rest).err);
  EXPECT_EQ(std::string(rest, rest + 4), "rest");
}

TEST(SpliceClosed, AClosedConnectionIsAnErrorNotAnEnd) {
  auto [ln, lerr] = TcpListener::Listen("127.0.0.1:0");
  ASSERT_FALSE(lerr) << lerr.Message();
  auto [conn, derr] = DialTCP(ln->Addr().String());
  ASSERT_FALSE(derr) << derr.Message();
  ASSERT_FALSE(conn->Close());
  auto [pipe, err] = Pipe::New();
  ASSERT_FALSE(err) << err.Message();
  const IoResult r = SpliceIn(*conn, *pipe);
  EXPECT_FALSE(r.err.Is(ErrEOF));
  EXPECT_NE(r.err.Message().find("use of closed network connection"), std::string::npos)
      << r.err.Message();
}

}  // namespace
}  // namespace base
