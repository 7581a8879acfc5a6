#pragma once

#include <atomic>

// Set once to end a collection: by the stop signals, by the other stop
// requests (a person who has gone, an output that cannot be written), by a
// collector whose ring is full or whose device failed, by the file loaders
// when their input is in the ring. Never cleared.
extern std::atomic<bool> stopRequested;

// onStopSignal for SIGINT, SIGQUIT and SIGTERM, and for SIGHUP unless it is
// ignored (nohup), for the rest of the process.
void installStopSignalHandlers();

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
// SIGHUP, those not ignored as it begins, are only recorded; 0 closes one,
// restoring the handlers when the outermost closes. 0, or -1 when a handler
// could not be set.
int defer_signals(int enter);

// Closes the section and raises the last signal recorded in it, so that it
// reaches the restored handler; a stop requested inside it (requestStop) is
// taken then. A signal ignored as the section begins stays ignored in it.
int undefer_signals();

void on_deferred_signal(int sig);
