#pragma once

#include <atomic>

// Set once to end a collection: by the stop signals, by a reader of standard
// output or error that is gone, by a collector whose ring is full or whose
// device failed, by the file loaders when their input is in the ring. Never
// cleared.
extern std::atomic<bool> stopRequested;

// onStopSignal for SIGINT, SIGQUIT and SIGTERM, and for SIGHUP unless it is
// ignored (nohup), for the rest of the process.
void installStopSignalHandlers();

// SIGPIPE and SIGXFSZ ignored, and a reader of standard output or error
// that is gone (`| head`, `| grep -m1`, a terminal that hung up) is one stop
// request: found by a write that fails, or by stopIfOutputReaderGone. When
// standard output's reader went and standard error's did not, standard error
// says so, once. A write of standard output that fails for any other reason
// (a full disk, a file-size limit) is a stop request too, said once on
// standard error ("Failed to write standard output, Reason: ...") and noted
// for the run's status. Later output to a stream whose reader went, or that
// failed, is dropped. Called once, before any thread starts: it chooses the
// streams stopIfOutputReaderGone looks at.
void stopWhenOutputReaderGoes();

// A look, once per collector pass, whether the reader of standard output or
// error is gone, where either is a pipe, a socket or a terminal: it notices a
// reader that went, or a terminal that hung up, while nothing was written.
// Costs one poll(2) without waiting.
void stopIfOutputReaderGone();

// Whether a write of standard output failed for another reason than a reader
// that went: the decoding of a file stops there.
bool standardOutputFailed();

// Flushes what C's stdio holds for standard output (the device library's
// messages) and takes a failure as a write of std::cout's would be taken.
void flushStandardOutputOfC();

// A stop request that is no stop signal: it sets stopRequested as the first
// stop signal does but is not counted toward the forced exit. Inside a
// deferral section it is held back and taken when the section is left.
// announce, when given, runs as the stop is taken, only when no stop had been
// requested before.
void requestStop(void (*announce)());

// The first two stop signals announce the stop on standard output and set
// stopRequested; the third ends the process at once with status 1, without
// any clean-up. SIGHUP stops the run too but is not counted: a closed
// terminal may send it twice.
void onStopSignal(int sig);

// enter 1 opens a section in which SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and
// SIGHUP, those not ignored as it begins, are only recorded; 0 closes one, restoring the handlers when the
// outermost closes. 0, or -1 when a handler could not be set.
int defer_signals(int enter);

// Closes the section and raises the last signal recorded in it, so that it
// reaches the restored handler; a stop requested inside it (requestStop) is
// taken then. A signal ignored as the section begins stays ignored in it.
int undefer_signals();

void on_deferred_signal(int sig);
