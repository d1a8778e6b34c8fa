// Ending a run on SIGINT or SIGTERM without losing what it measured.
//
// The first of these signals is recorded and makes the process-wide stop
// request (base/stop.h), so the probe in flight gives up at once wherever it
// waits; the program then reports what finished and ends as killed by that
// signal, which is what a shell or a supervisor expects to see. The
// handler gives both signals their default action back as it runs, so a
// second one ends the process at once, even if the report itself is stuck
// on a blocked output.
#pragma once

#include <functional>
#include <string_view>

#include "base/log.h"

namespace speedup_probe {

// Installs the handler for SIGINT and SIGTERM. A signal that is ignored on
// entry stays ignored: a probe started in the background by a script must
// not end on the Ctrl-C meant for the foreground.
void CatchInterrupts();

// The signal that interrupted the run, or 0.
int InterruptSignal();

// Ends the process as killed by `sig`: its default action restored, the
// signal unblocked and raised.
[[noreturn]] void EndAsKilledBy(int sig);

// An output that looks as `look` does and writes its lines with `write`,
// which says whether a line went out whole (StoppableOutput::Write gives
// one up at the stop request), with every line dropped from the stop
// request on. What the probe in flight would log after an interrupt is
// the interrupt's doing, not a finding about the path, so the log ends
// where the interrupt came.
base::log::Output SilentAfterStop(base::log::Output look,
                                  std::function<bool(std::string_view)> write);

// Whether the latest line that reached a SilentAfterStop output went out
// whole, rather than being dropped or given up for the stop. A probe's
// last line is what tells whether it finished before the stop: the stop
// can come between that line and the probe's return, and the log and the
// report must agree.
bool LastLineBeforeStop();

}  // namespace speedup_probe
