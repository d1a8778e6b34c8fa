// The probe's standard output, and what a reader that has gone does to the
// run.
//
// A log reader that goes away must cost log lines, not the report: the
// probe ignores SIGPIPE, so a log line that stderr refuses is dropped and
// the run goes on. Standard output keeps the Unix way: once its reader has
// gone, the next report write ends the process by SIGPIPE, as it would
// have had SIGPIPE been left alone.
#pragma once

#include <string>
#include <string_view>

namespace speedup_probe {

// Ignores SIGPIPE from now on, remembering whether it would have ended the
// process (its default action, not blocked) for PrintOut.
void IgnoreBrokenPipes();

// Writes `text` to standard output. A reader that has gone ends the
// process by SIGPIPE when SIGPIPE would have done so before
// IgnoreBrokenPipes; otherwise the text is dropped, and so is text that
// standard output refuses for another reason (a full disk, a descriptor
// not open for writing): StdoutError tells of it.
void PrintOut(std::string_view text);

// The errno of the first write of PrintOut that standard output refused, or
// 0: a run whose report did not reach its reader must not end as if it had.
int StdoutError();

// A text of the report as standard output may show it: on a terminal,
// escaped as the coloured log escapes its messages (base/quote.h), so that
// an address cannot drive the operator's terminal; elsewhere unchanged.
std::string ReportText(std::string_view text, bool terminal);

// Whether standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace speedup_probe
