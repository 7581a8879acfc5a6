#include "tracers/krxptrace/ptrc_signals.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <streambuf>
#include <utility>

#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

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
// The depth is read by whichever thread finds its reader gone.
std::atomic<int> gDeferDepth{0};
bool gDeferInstalled = false;
struct sigaction gSavedActions[kDeferredCount];
std::atomic<int> gPendingSignal{0};
// A stop request that is no signal, held back by a section; and what to say
// when it is taken.
std::atomic<bool> gStopHeldInSection{false};
std::atomic<void (*)()> gHeldStopAnnouncement{nullptr};

// Standard output and error when they are a pipe, a socket or a terminal, the
// kinds whose reader can go; chosen before any thread starts, read-only after.
pollfd gWatchedStreams[2];
nfds_t gWatchedCount = 0;
bool gIsTerminal[STDERR_FILENO + 1] = {};
std::atomic<bool> gStandardOutputFailed{false};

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

// The watched streams whose reader a look finds gone, a bit for each
// descriptor: POLLERR for a pipe without reader, POLLHUP for a socket whose
// peer closed or a terminal that hung up. A socket whose peer only stopped
// sending (POLLIN, POLLRDHUP) still reads. The look is one poll(2) that waits
// for nothing.
unsigned GoneReaders()
{
    pollfd looked[std::size(gWatchedStreams)];
    std::copy_n(gWatchedStreams, gWatchedCount, looked);  // threads may look at once
    unsigned gone = 0;
    if (gWatchedCount > 0 && poll(looked, gWatchedCount, 0) > 0) {
        for (nfds_t i = 0; i < gWatchedCount; ++i) {
            gone |= (looked[i].revents & (POLLERR | POLLHUP)) != 0 ? 1U << looked[i].fd : 0U;
        }
    }
    return gone;
}

// A terminal, open or one that hung up already, whose settings can no
// longer be read (EIO where any other device says ENOTTY).
bool IsTerminal(int fd)
{
    struct stat st {};
    return isatty(fd) == 1 || (errno == EIO && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode));
}

// Said when standard output's reader went, only while standard error still
// has one: it is what tells the run from one stopped by ^C.
void AnnounceOutputReaderGone()
{
    if ((GoneReaders() & 1U << STDERR_FILENO) == 0) {
        (SignalSafeLine() << "The reader of standard output is gone, Stopping...\n").WriteTo(STDERR_FILENO);
    }
}

void StopForGoneReader(int fd)
{
    requestStop(fd == STDOUT_FILENO ? AnnounceOutputReaderGone : nullptr);
}

// What a failed write of a standard stream means.
enum class WriteFailure {
    kReaderGone,  // the run stops, as after one ^C
    kFailed,      // standard output could not be written: the run stops and fails
    kOwn,         // standard error's own failure: nothing could say it
};

// EPIPE is a reader that went; so is EIO on a terminal that hung up. EIO on a
// terminal that did not (a background write under tostop) is a failure as
// any other.
WriteFailure Classify(int fd, int error)
{
    bool gone = error == EPIPE;
    if (error == EIO && gIsTerminal[fd]) {
        pollfd looked = {fd, 0, 0};
        gone = poll(&looked, 1, 0) > 0 && (looked.revents & POLLHUP) != 0;
    }
    if (gone) {
        return WriteFailure::kReaderGone;
    }
    return fd == STDOUT_FILENO ? WriteFailure::kFailed : WriteFailure::kOwn;
}

// A standard stream's write failed: notes it, requests the stop it is, and
// says once that standard output could not be written.
void TakeWriteFailure(int fd, int error, WriteFailure failure)
{
    switch (failure) {
    case WriteFailure::kReaderGone:
        if (fd == STDOUT_FILENO) {
            ztk_core::NoteStandardOutputReaderGone();
        }
        StopForGoneReader(fd);
        break;
    case WriteFailure::kFailed:
        gStandardOutputFailed.store(true);
        ztk_core::NoteStandardOutputFailure(error);
        ztk_core::SayStandardOutputFailure();
        requestStop(nullptr);
        break;
    case WriteFailure::kOwn:
        break;
    }
}

// Put in front of a standard stream's own buffer: writes pass through until
// one fails because the reader is gone or, for standard output, for any
// reason; that requests the stop, and from then on the stream's output is
// dropped and reported written, so the stream never goes bad under the
// threads that share it. It keeps no characters of its own: the threads
// share only its flag, and the order with C's stdio stays.
class ReaderGoneBuffer : public std::streambuf {
public:
    ReaderGoneBuffer(std::streambuf* target, int fd) : target_(target), fd_(fd) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        if (gone_.load()) {
            return count;
        }
        const std::streamsize written = target_->sputn(text, count);
        return written != count && NoteFailure() ? count : written;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()) || gone_.load()) {
            return traits_type::not_eof(c);
        }
        const int_type written = target_->sputc(traits_type::to_char_type(c));
        return traits_type::eq_int_type(written, traits_type::eof()) && NoteFailure() ? c : written;
    }

    int sync() override
    {
        if (gone_.load()) {
            return 0;
        }
        const int synced = target_->pubsync();
        return synced != 0 && NoteFailure() ? 0 : synced;
    }

private:
    // Whether the write that just failed ends the stream's output; standard
    // error's own failures leave it as they leave any stream.
    bool NoteFailure()
    {
        const int error = errno;
        if (gone_.load()) {
            return true;
        }
        const WriteFailure failure = Classify(fd_, error);
        if (failure == WriteFailure::kOwn) {
            return false;
        }
        if (!gone_.exchange(true)) {
            TakeWriteFailure(fd_, error, failure);
        }
        return true;
    }

    std::streambuf* target_;
    const int fd_;
    std::atomic<bool> gone_{false};
};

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

void stopWhenOutputReaderGoes()
{
    // A reader that went, and a file-size limit, reach the program as a
    // failed write, which stops the run with the tracer given back.
    const struct sigaction ignore = HandlerAction(SIG_IGN);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
    // Never destroyed: the streams are flushed through them at exit.
    for (auto [stream, fd] : {std::pair{&std::cout, STDOUT_FILENO}, std::pair{&std::cerr, STDERR_FILENO}}) {
        stream->rdbuf(new ReaderGoneBuffer(stream->rdbuf(), fd));
        struct stat st {};
        gIsTerminal[fd] = IsTerminal(fd);
        if (gIsTerminal[fd] || (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))) {
            gWatchedStreams[gWatchedCount++] = {fd, 0, 0};
        }
    }
}

void stopIfOutputReaderGone()
{
    if (gWatchedCount == 0 || stopRequested.load()) {
        return;
    }
    const unsigned gone = GoneReaders();
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if ((gone & 1U << fd) != 0) {
            if (fd == STDOUT_FILENO) {
                ztk_core::NoteStandardOutputReaderGone();
            }
            StopForGoneReader(fd);
            return;
        }
    }
}

bool standardOutputFailed()
{
    return gStandardOutputFailed.load();
}

void flushStandardOutputOfC()
{
    if (std::fflush(stdout) != 0) {
        const int error = errno;
        TakeWriteFailure(STDOUT_FILENO, error, Classify(STDOUT_FILENO, error));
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
