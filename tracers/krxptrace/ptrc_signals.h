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

// SIGPIPE ignored, and a reader of standard output or error that is gone
// (`| head`, `| grep -m1`) is one stop request: found by a write that fails,
// or by stopIfOutputReaderGone, it sets stopRequested as a stop signal does
// but does not count toward the forced exit. When standard output's reader
// went and standard error's did not, standard error says so, once. Later
// output to a stream whose reader went is dropped. Called once, before any
// thread starts: it chooses the streams stopIfOutputReaderGone looks at.
void stopWhenOutputReaderGoes();

// A look, once per collector pass, whether the reader of standard output or
// error is gone, where either is a pipe or a socket: it notices a reader that
// went while nothing was written. Costs one poll(2) without waiting.
void stopIfOutputReaderGone();

// The first two stop signals announce the stop on standard output and set
// stopRequested; the third ends the process at once with status 1, without
// any clean-up. SIGHUP stops the run too but is not counted: a closed
// terminal may send it twice.
void onStopSignal(int sig);

// enter 1 opens a section in which SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and
// SIGHUP are only recorded; 0 closes one, restoring the handlers when the
// outermost closes. 0, or -1 when a handler could not be set.
int defer_signals(int enter);

// Closes the section and raises the last signal recorded in it, so that it
// reaches the restored handler; a reader that went away inside it requests
// the stop then.
int undefer_signals();

void on_deferred_signal(int sig);
