#pragma once

#include <atomic>

// Set once to end a collection: by the stop signals, by a collector whose
// ring is full or whose device failed, by the file loaders when their input
// is in the ring. Never cleared.
extern std::atomic<bool> stopRequested;

// onStopSignal for SIGINT, SIGQUIT and SIGTERM, for the rest of the process.
void installStopSignalHandlers();

// The first two stop signals announce the stop on standard output and set
// stopRequested; the third ends the process at once with status 1, without
// any clean-up.
void onStopSignal(int sig);

// enter 1 opens a section in which SIGINT, SIGQUIT, SIGTERM, SIGUSR1 and
// SIGHUP are only recorded; 0 closes one, restoring the handlers when the
// outermost closes. 0, or -1 when a handler could not be set.
int defer_signals(int enter);

// Closes the section and raises the last signal recorded in it, so that it
// reaches the restored handler.
int undefer_signals();

void on_deferred_signal(int sig);
