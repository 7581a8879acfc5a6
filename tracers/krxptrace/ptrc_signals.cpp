#include "tracers/krxptrace/ptrc_signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

std::atomic<bool> stopRequested{false};

namespace {

// Handlers may touch only lock-free atomics.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kForcedExitSignalCount = 3;
constexpr int kDeferredSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGHUP};
constexpr size_t kDeferredCount = std::size(kDeferredSignals);

std::atomic<int> gStopSignalCount{0};

// Deferral state; used by the main thread only, before any worker starts.
int gDeferDepth = 0;
bool gDeferInstalled = false;
struct sigaction gSavedActions[kDeferredCount];
std::atomic<int> gPendingSignal{0};

// A line composed without allocation and written with write(2): the only
// output a signal handler may make.
class SignalSafeLine {
public:
    SignalSafeLine& operator<<(const char* text)
    {
        for (; *text != '\0' && length_ < sizeof(buffer_); ++text) {
            buffer_[length_++] = *text;
        }
        return *this;
    }

    SignalSafeLine& operator<<(int value)
    {
        char digits[12];
        size_t count = 0;
        unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            *this << "-";
        }
        while (count > 0 && length_ < sizeof(buffer_)) {
            buffer_[length_++] = digits[--count];
        }
        return *this;
    }

    void WriteTo(int fd) const
    {
        for (size_t done = 0; done < length_;) {
            ssize_t written = write(fd, buffer_ + done, length_ - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return;
            }
            done += static_cast<size_t>(written);
        }
    }

private:
    char buffer_[160];
    size_t length_ = 0;
};

struct sigaction HandlerAction(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // as signal(2) installs it on Linux
    return action;
}

int InstallDeferredHandlers(bool saveCurrent)
{
    const struct sigaction deferred = HandlerAction(on_deferred_signal);
    for (size_t i = 0; i < kDeferredCount; ++i) {
        if (sigaction(kDeferredSignals[i], &deferred, saveCurrent ? &gSavedActions[i] : nullptr) != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

void onStopSignal(int sig)
{
    const int savedErrno = errno;
    const int count = gStopSignalCount.fetch_add(1) + 1;

    SignalSafeLine announcement;
    announcement << "\n";
    if (sig == SIGINT) {
        announcement << "Received User ^C, Stopping...";
    } else {
        announcement << "Received signal: " << sig << ". Stopping...";
    }
    announcement << "\n";
    announcement.WriteTo(STDOUT_FILENO);

    if (count < kForcedExitSignalCount) {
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
    return defer_signals(0);
}
