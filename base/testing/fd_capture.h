// Captures what a piece of code writes to one of the standard descriptors.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

namespace base::testutil {

// Everything readable from `fd` until end of file (or an error).
inline std::string ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Points `fd` at a pipe while `write` runs, then puts it back and returns
// what arrived. Meant for short outputs: the pipe is read only afterwards,
// so more than a pipe holds (64 KiB) would block the writer.
inline std::string CaptureOutput(int fd, const std::function<void()>& write) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  const int saved = dup(fd);
  dup2(fds[1], fd);
  write();
  dup2(saved, fd);
  close(saved);
  close(fds[1]);
  std::string got = ReadToEnd(fds[0]);
  close(fds[0]);
  return got;
}

}  // namespace base::testutil
