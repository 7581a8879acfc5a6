#include "tracers/krxptrace/ptrc_signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

#include "tracers/krxptrace/ptrc_signal_safe_line.h"

std::atomic<bool> stopRequested{false};

namespace {

// Handlers may touch only lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kForcedExitSignalCount = 3;
constexpr int kDeferredSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGHUP};
constexpr size_t kDeferredCount = std::size(kDeferredSignals);

std::atomic<int> gStopSignalCount{0};

// Deferral state; changed by the main thread only, before any worker starts.
// The depth is read by whichever thread requests a stop.
std::atomic<int> gDeferDepth{0};
bool gDeferInstalled = false;
struct sigaction gSavedActions[kDeferredCount];
std::atomic<int> gPendingSignal{0};
// A stop request that is no signal, held back by a section; and what to say
// when it is taken.
std::atomic<bool> gStopHeldInSection{false};
std::atomic<void (*)()> gHeldStopAnnouncement{nullptr};

struct sigaction HandlerAction(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // as signal(2) installs it on Linux
    return action;
}

// A signal ignored as the section begins (SIGHUP under nohup) stays ignored
// in it: recorded, it could take the place of a stop signal recorded before.
int InstallDeferredHandlers(bool saveCurrent)
{
    const struct sigaction deferred = HandlerAction(on_deferred_signal);
    for (size_t i = 0; i < kDeferredCount; ++i) {
        struct sigaction current {};
        if (sigaction(kDeferredSignals[i], nullptr, &current) != 0) {
            return -1;
        }
        if (saveCurrent) {
            gSavedActions[i] = current;
        }
        if (current.sa_handler != SIG_IGN && sigaction(kDeferredSignals[i], &deferred, nullptr) != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

void onStopSignal(int sig)
{
    const int savedErrno = errno;
    // A closed terminal may send two hang-ups: they are no person's request
    // to end the run without its clean-up.
    const bool counted = sig != SIGHUP;
    const int count = counted ? gStopSignalCount.fetch_add(1) + 1 : gStopSignalCount.load();

    SignalSafeLine announcement;
    announcement << "\n";
    if (sig == SIGINT) {
        announcement << "Received User ^C, Stopping...";
    } else {
        announcement << "Received signal: " << sig << ". Stopping...";
    }
    announcement << "\n";
    announcement.WriteTo(STDOUT_FILENO);

    if (!counted || count < kForcedExitSignalCount) {
        stopRequested.store(true);
        errno = savedErrno;
        return;
    }
    SignalSafeLine forced;
    forced << "Forcing exit after " << count << " consecutive signals, trace dump was not generated...\n";
    forced.WriteTo(STDERR_FILENO);
    _exit(1);
}

void installStopSignalHandlers()
{
    const struct sigaction stop = HandlerAction(onStopSignal);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        sigaction(sig, &stop, nullptr);
    }
    // A closed terminal ends the run as ^C does, with the tracer given back;
    // a run started under nohup keeps ignoring it.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) {
        sigaction(SIGHUP, &stop, nullptr);
    }
}

void requestStop(void (*announce)())
{
    if (gDeferDepth.load() > 0) {
        if (announce != nullptr) {
            gHeldStopAnnouncement.store(announce);
        }
        gStopHeldInSection.store(true);
        return;
    }
    if (!stopRequested.exchange(true) && announce != nullptr) {
        announce();
    }
}

void on_deferred_signal(int sig) { gPendingSignal.store(sig); }

int defer_signals(int enter)
{
    if (enter == 0) {
        if (gDeferDepth == 0) {
            return 0;
        }
        if (--gDeferDepth > 0) {
            return 0;
        }
        for (size_t i = 0; i < kDeferredCount; ++i) {
            if (sigaction(kDeferredSignals[i], &gSavedActions[i], nullptr) != 0) {
                return -1;
            }
        }
        return 0;
    }

    ++gDeferDepth;
    if (enter != 1) {
        return 0;
    }
    if (!gDeferInstalled) {
        if (InstallDeferredHandlers(true) != 0) {
            return -1;
        }
        gDeferInstalled = true;
        return 0;
    }
    // Later sections put the deferral back; the handlers saved the first time stay.
    return gDeferDepth == 1 ? InstallDeferredHandlers(false) : 0;
}

int undefer_signals()
{
    const int pending = gPendingSignal.exchange(0);
    if (pending != 0) {
        defer_signals(0);
        raise(pending);
    }
    const int status = defer_signals(0);
    if (gDeferDepth.load() == 0 && gStopHeldInSection.exchange(false)) {
        requestStop(gHeldStopAnnouncement.exchange(nullptr));
    }
    return status;
}
