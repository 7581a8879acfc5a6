#pragma once

#include <atomic>

// Set once to end a collection: by the stop signals, by a write whose reader
// is gone, by a collector whose ring is full or whose device failed, by the
// file loaders when their input is in the ring. Never cleared.
extern std::atomic<bool> stopRequested;

// onStopSignal for SIGINT, SIGQUIT and SIGTERM, for the rest of the process.
void installStopSignalHandlers();

// SIGPIPE ignored, and a write to standard output or error that fails
// because the stream's reader is gone (`| head`) is one stop request: it sets
// stopRequested as a stop signal does, but prints nothing and does not count
// toward the forced exit. Later output to that stream is dropped. Called once,
// before any thread starts.
void stopWhenOutputReaderGoes();

// The first two stop signals announce the stop on standard output and set
// stopRequested; the third ends the process at once with status 1, without
// any clean-up.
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
