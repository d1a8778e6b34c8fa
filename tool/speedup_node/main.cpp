// speedup_node: a GA relay node for local runs, demos and tests.
//
//   SPEEDUP_HANDSHAKE_KEY=... speedup_node [-listen host:port] [-allow list]
//       [-block list] [-idle seconds] [-half-close-idle seconds]
//       [-max connections] [-per-source n] [-strangers n] [-loops n]
//       [-pipes n] [-addr-file path] [-key-file path] [-version]
//
// Runs until SIGINT, SIGTERM or SIGHUP (unless started with it ignored, as
// nohup does for SIGHUP and a shell script's & for SIGINT), then stops
// serving and exits 0. Exits 2 on bad options, leftover arguments, a
// missing or unusable key (options.h) or limits it cannot serve under, 1
// when it cannot listen, write its address file or start its threads.
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/fd_output.h"
#include "base/format.h"
#include "base/log.h"
#include "base/log_queue.h"
#include "base/rlimit.h"
#include "base/std_fds.h"
#include "base/stop.h"
#include "base/thread_stacks.h"
#include "tool/speedup_node/limits.h"
#include "tool/speedup_node/node.h"
#include "tool/speedup_node/options.h"

namespace {

// The stop waits this long at most for queued log lines to be written, so a
// stalled reader of standard error cannot hold the exit.
constexpr std::chrono::milliseconds kLogFlushAtStop{300};

}  // namespace

int main(int argc, char** argv) {
  base::EnsureStandardDescriptors();
  // Checked before anything else runs on the main thread's stack, which the
  // stack limit bounds together with the arguments and the environment;
  // raised first, as servers do.
  (void)base::RaiseSoftLimit(RLIMIT_STACK);
  if (const size_t room = base::StackRoomLeft(); room < speedup_node::kMainStackRoom) {
    base::WriteAll(2, base::Sprintf("speedup_node: the stack limit (RLIMIT_STACK) leaves %d KiB of "
                                    "stack beyond the arguments and environment, and the node "
                                    "needs %d KiB; raise the limit (ulimit -s)\n",
                                    room / 1024, speedup_node::kMainStackRoom / 1024));
    return 2;
  }
  // A reader of standard error that went away must cost log lines only.
  signal(SIGPIPE, SIG_IGN);
  // Every thread would otherwise get an allocator arena of its own, each
  // reserving 64 MiB of address space, which a limit on it (ulimit -v)
  // turns into failures; the node's threads allocate little.
  mallopt(M_ARENA_MAX, 2);
  // The start-up check of the address space counts stacks of this size.
  base::FixThreadStacks(speedup_node::kThreadStackBytes);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto [command, err] = speedup_node::ParseCommandLine(argc > 0 ? argv[0] : "speedup_node", args);
  if (err) {
    base::WriteAll(2, err.Message());
    return 2;
  }
  switch (command.action) {
    case speedup_node::Command::Action::kHelp:
      base::WriteAll(2, command.text);
      return 0;
    case speedup_node::Command::Action::kVersion:
      base::WriteAll(1, command.text);
      return 0;
    case speedup_node::Command::Action::kServe:
      break;
  }

  // The signals are taken by sigwait below; blocked before any thread starts
  // so that no other thread is picked to handle them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  // A hangup has no configuration to reload here, so it stops the node as
  // the others do. Whoever started the node with the hangup ignored meant
  // it to outlive its terminal (nohup), and with the interrupt ignored meant
  // Ctrl-C for the processes in the foreground (a shell script's `&`): it
  // stays ignored.
  for (int sig : {SIGINT, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&stop_signals, sig);
    }
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  {
    base::log::Output output = base::log::SetOutput({});
    if (base::log::NoColourRequested()) output.terminal = false;
    // Refusals quote what clients and other nodes sent: on a terminal too,
    // none of it may start a line of its own.
    output.one_line = true;
    base::log::SetOutput(std::move(output));
  }
  // From here on no thread waits for the reader of standard error.
  base::log::Queue* installed = nullptr;
  try {
    installed = &base::log::InstallQueue();
  } catch (const std::system_error& e) {  // no thread to be had, whatever the check saw
    base::log::Errorf("speedup_node cannot start on %v: cannot start a thread: %s",
                      command.node.listen, e.what());
    return 1;
  }
  base::log::Queue& log_queue = *installed;
  for (const std::string& warning : command.warnings) base::log::Warnf("%s", warning);

  const speedup_node::Options& options = command.node;
  auto [node, start_err] = speedup_node::Node::Start(options);
  if (start_err) {
    const bool option_error = start_err.Is(speedup_node::ErrAllowListNeeded);
    base::log::Errorf("speedup_node cannot start on %v: %v", options.listen, start_err);
    (void)log_queue.Flush(base::MonoNow() + kLogFlushAtStop);  // best effort before the exit
    return option_error ? 2 : 1;
  }
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  base::log::Infof(
      "speedup_node listening on %v, allow:%v, blocked:%v, idle:%vs, half-close-idle:%vs, "
      "max:%v, per-source:%v, strangers:%v, pipes:%v",
      node->Addr(), node->Allow().String(), node->Block().String(),
      duration_cast<seconds>(options.idle_timeout).count(),
      duration_cast<seconds>(options.half_close_timeout).count(), options.max_connections,
      options.max_per_source, options.max_strangers, options.relay_pipes);
  if (!command.addr_file.empty()) {
    if (base::Error werr =
            base::WriteFileAtomically(command.addr_file, node->Addr().String() + "\n")) {
      base::log::Errorf("speedup_node cannot write its address: %v", werr);
      node->Stop();
      (void)log_queue.Flush(base::MonoNow() + kLogFlushAtStop);
      return 1;
    }
  }

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Said first: the loops' own lines about the stop come after it.
  base::log::Infof("speedup_node stopping on signal %v", signal_number);
  // Every wait of the platform layer ends now: handshakes and dials in
  // progress give up at once, and so do the serving loops.
  base::RequestStop();
  node->Stop();
  base::log::Infof("speedup_node stopped");
  (void)log_queue.Flush(base::MonoNow() + kLogFlushAtStop);
  return 0;
}
