#include "tool/speedup_probe/interrupt.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/stop.h"

namespace speedup_probe {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM};

volatile sig_atomic_t interrupt_signal = 0;
// Which of kInterrupts carry the handler: written before it is installed,
// read by it.
volatile sig_atomic_t caught[std::size(kInterrupts)] = {};

void SetDefaultAction(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Cannot fail for these signals; and if it did, the stop request still
  // ends the run.
  (void)sigaction(sig, &action, nullptr);
}

// Only async-signal-safe steps: a sig_atomic_t store, sigaction, and the
// stop request's eventfd write. Both signals are blocked while it runs, so
// it runs once; afterwards the kernel's default action takes any further
// one, however busy or stuck the program is.
void OnInterrupt(int sig) {
  const int saved_errno = errno;
  interrupt_signal = sig;
  for (size_t i = 0; i < std::size(kInterrupts); ++i) {
    if (caught[i] != 0) SetDefaultAction(kInterrupts[i]);
  }
  base::RequestStop();
  errno = saved_errno;
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int sig : kInterrupts) sigaddset(&action.sa_mask, sig);
  // No SA_RESTART: the platform's waits watch the stop request and go on
  // after EINTR by themselves.
  action.sa_flags = 0;
  for (size_t i = 0; i < std::size(kInterrupts); ++i) {
    struct sigaction old {};
    if (sigaction(kInterrupts[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    caught[i] = 1;
    // Cannot fail for these signals; a signal left at its default still
    // ends the process, only without the report.
    (void)sigaction(kInterrupts[i], &action, nullptr);
  }
  // The probe has one thread, so the handler runs on it: its signal ends
  // any blocking call the platform makes here.
  base::StopSignalsReachThisThread();
}

int InterruptSignal() {
  return interrupt_signal;
}

void EndAsKilledBy(int sig) {
  SetDefaultAction(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // Unblocking an existing signal cannot fail.
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)raise(sig);
  // Not reached for SIGINT or SIGTERM, whose default action ends the
  // process inside raise. Should it return, the shell's code for a death
  // by that signal is the closest truthful status.
  std::_Exit(128 + sig);
}

namespace {
// Written by the sink, read by the probe loop: both on the probe's thread,
// but a test may log from another.
std::atomic<bool> last_line_written{false};
}  // namespace

base::log::Output SilentAfterStop(base::log::Output look,
                                  std::function<bool(std::string_view)> write) {
  look.sink = [write = std::move(write)](std::string_view line) {
    last_line_written.store(!base::StopRequested() && write(line));
  };
  // Every line goes through the sink, which alone watches the stop.
  look.write_now = nullptr;
  return look;
}

bool LastLineBeforeStop() {
  return last_line_written.load();
}

}  // namespace speedup_probe
