#include "base/fd_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/stop.h"

namespace base {
namespace {

// A parent may give us a non-blocking pipe that fills up: the text must
// still arrive whole once the reader catches up.
TEST(FdOutputTest, WholeTextReachesAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  // Far more than a pipe holds, and no two neighbouring 64 KiB pieces
  // alike, so that a piece lost, repeated or moved shows.
  std::string text(1 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  WriteAll(fds[1], text);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text) << "the bytes arrived changed or out of order";
}

// A pipe or a socket that nobody reads, filled up: the kinds of descriptor
// whose writes wait for a reader.
struct Stalled {
  const char* name;
  bool socket;
};
const Stalled kStalled[] = {{"pipe", false}, {"socket", true}};

// Both ends of a stalled channel; `write_end` is full.
std::pair<int, int> FullChannel(bool socket) {
  int fds[2];
  if (socket) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {-1, -1};
  } else if (pipe(fds) != 0) {
    return {-1, -1};
  }
  const int flags = fcntl(fds[1], F_GETFL);
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  fcntl(fds[1], F_SETFL, flags);
  return {fds[0], fds[1]};
}

// Written whole while a reader keeps up, and the descriptor shared with
// others keeps its flags: only the output's own descriptor is non-blocking.
TEST(StoppableOutputTest, WholeTextReachesAReaderAndTheSharedFlagsStay) {
  for (const Stalled& kind : kStalled) {
    SCOPED_TRACE(kind.name);
    auto [read_end, write_end] = FullChannel(kind.socket);
    ASSERT_GE(read_end, 0);
    const int flags = fcntl(write_end, F_GETFL);
    const std::string text(1 << 20, 'y');
    std::string got;
    std::thread reader([&, read_end = read_end] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      char buf[65536];
      ssize_t n;
      while ((n = read(read_end, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    {
      StoppableOutput out(write_end);
      EXPECT_TRUE(out.Write(text));
      EXPECT_EQ(fcntl(write_end, F_GETFL), flags);
    }
    close(write_end);
    reader.join();
    close(read_end);
    EXPECT_EQ(got.size(), text.size() + got.find('y'));
    EXPECT_EQ(got.substr(got.find('y')), text);
  }
}

// WriteNow takes what goes without waiting: nothing while a pipe or a
// socket is full, some once its reader has made room, and all of it for a
// file, which has no reader to wait for.
TEST(StoppableOutputTest, WriteNowNeverWaits) {
  const std::string text(256 * 1024, 'z');
  for (const Stalled& kind : kStalled) {
    SCOPED_TRACE(kind.name);
    auto [read_end, write_end] = FullChannel(kind.socket);
    ASSERT_GE(read_end, 0);
    StoppableOutput out(write_end);
    EXPECT_EQ(out.WriteNow(text), 0u);
    char buf[65536];
    ASSERT_GT(read(read_end, buf, sizeof buf), 0);
    const size_t taken = out.WriteNow(text);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, text.size());
    close(write_end);
    close(read_end);
  }
  std::string path = ::testing::TempDir() + "fd_output_test.XXXXXX";
  const int file = mkstemp(path.data());
  ASSERT_GE(file, 0);
  unlink(path.c_str());
  StoppableOutput out(file);
  EXPECT_EQ(out.WriteNow(text), text.size());
  EXPECT_EQ(lseek(file, 0, SEEK_END), static_cast<off_t>(text.size()));
  close(file);
}

// The stop request is for the life of the process: each case runs in a
// child of its own and tells by its exit status how the write ended.
enum Outcome { kGaveUp = 0, kWritten = 1, kNotReady = 2 };

// In a child: fills a channel, makes the stop request before the write or
// while it waits, and exits with how the write ended.
[[noreturn]] void StalledWriteAndStop(bool socket, bool stop_first) {
  const auto [read_end, write_end] = FullChannel(socket);
  if (read_end < 0) _exit(kNotReady);
  if (stop_first) RequestStop();
  std::thread stopper;
  if (!stop_first) {
    stopper = std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      RequestStop();
    });
  }
  StoppableOutput out(write_end);
  const bool written = out.Write("a line that cannot go anywhere\n");
  if (stopper.joinable()) stopper.join();
  _exit(written ? kWritten : kGaveUp);
}

// A write that waits for room gives up at the stop request, whether the
// stop came before it or while it waited.
TEST(StoppableOutputTest, AStalledWriteGivesUpAtTheStop) {
  for (const Stalled& kind : kStalled) {
    for (bool stop_first : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (stop_first ? ", stop first" : ", stop while waiting"));
      EXPECT_EXIT(StalledWriteAndStop(kind.socket, stop_first), ::testing::ExitedWithCode(kGaveUp),
                  "");
    }
  }
}

// After the stop, a line that fits still goes out: only waiting gives up.
TEST(StoppableOutputTest, AfterTheStopWhatFitsIsStillWritten) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(kNotReady);
        RequestStop();
        StoppableOutput out(fds[1]);
        const bool written = out.Write("fits\n");
        char buf[8] = {};
        _exit(written && read(fds[0], buf, sizeof buf) == 5 ? kWritten : kGaveUp);
      },
      ::testing::ExitedWithCode(kWritten), "");
}

// A pipe whose reader has gone refuses the line; with SIGPIPE ignored, as
// the probe has it, that is a false return from Write and nothing more,
// and WriteNow takes the text all the same: it is dropped, not waited on.
TEST(StoppableOutputTest, AReaderThatHasGoneRefusesTheLine) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) _exit(kNotReady);
        close(fds[0]);
        StoppableOutput out(fds[1]);
        const bool refused = !out.Write("lost\n");
        const bool dropped = out.WriteNow("lost\n") == 5;
        _exit(refused && dropped ? kGaveUp : kWritten);
      },
      ::testing::ExitedWithCode(kGaveUp), "");
}

}  // namespace
}  // namespace base
