#include "tracers/krxptrace/ptrc_standard_streams.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <streambuf>
#include <utility>

#include "tracers/krxptrace/ptrc_signal_safe_line.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace {

// Standard output and error when they are a pipe, a socket or a terminal, the
// kinds whose reader can go; chosen before any thread starts, read-only after.
pollfd gWatchedStreams[2];
nfds_t gWatchedCount = 0;
bool gIsTerminal[STDERR_FILENO + 1] = {};
std::atomic<bool> gStandardOutputFailed{false};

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

// A reader of standard output that went is no failure of the run's.
void StopForGoneReader(int fd)
{
    if (fd == STDOUT_FILENO) {
        ztk_core::NoteStandardOutputReaderGone();
    }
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

}  // namespace

void watchStandardStreams()
{
    // A reader that went, and a file-size limit, reach the program as a
    // failed write, which stops the run with the tracer given back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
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

void lookAtStandardStreams()
{
    if (gWatchedCount == 0 || stopRequested.load()) {
        return;
    }
    const unsigned gone = GoneReaders();
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if ((gone & 1U << fd) != 0) {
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

