#include "tool/speedup_probe/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_output.h"
#include "base/quote.h"
#include "base/std_fds.h"
#include "tool/speedup_probe/interrupt.h"

namespace speedup_probe {
namespace {

// Set once, before the probes, on the one thread.
bool broken_stdout_kills = false;
// Set by PrintOut, on the same thread.
int first_stdout_error = 0;

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction old {};
  sigset_t mask;
  sigemptyset(&mask);
  // Neither call can fail for SIGPIPE with valid arguments; should one,
  // the SIGPIPE left in place still ends the process on a broken output.
  if (sigaction(SIGPIPE, nullptr, &old) != 0 || pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) {
    return;
  }
  broken_stdout_kills = old.sa_handler == SIG_DFL && sigismember(&mask, SIGPIPE) == 0;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void PrintOut(std::string_view text) {
  // A standard output closed by the caller reached the run as /dev/null,
  // which takes everything: the report would be lost without a word.
  if (base::ClosedAtStart(1)) {
    if (first_stdout_error == 0) first_stdout_error = EBADF;
    return;
  }
  const int err = base::WriteAll(1, text);
  if (err == 0) return;
  if (err == EPIPE && broken_stdout_kills) EndAsKilledBy(SIGPIPE);
  if (first_stdout_error == 0) first_stdout_error = err;
}

int StdoutError() {
  return first_stdout_error;
}

std::string ReportText(std::string_view text, bool terminal) {
  if (!terminal) return std::string(text);
  std::string shown;
  base::AppendEscaped(shown, text, base::Escaping::kTerminal);
  return shown;
}

bool StdoutIsTerminal() {
  return ::isatty(1) == 1;
}

}  // namespace speedup_probe
