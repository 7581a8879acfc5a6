#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace ztk_core {

namespace {

// Why standard output could not be written: the first errno noted, kNoReason
// for a failure whose reason is not known, 0 for none.
constexpr int kNoReason = -1;
std::atomic<int> gStandardOutputError{0};
std::atomic<bool> gStandardOutputReaderGone{false};
std::atomic<bool> gStandardOutputFailureSaid{false};

// In front of std::cout's own buffer: notes why a write failed, at the write,
// while errno still tells. It keeps no characters, so the threads that share
// std::cout share nothing else and the order with C's stdio stays.
class FailureRecorder : public std::streambuf {
public:
    explicit FailureRecorder(std::streambuf* target) : target_(target) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        const std::streamsize written = target_->sputn(text, count);
        if (written != count) {
            NoteStandardOutputFailure(errno);
        }
        return written;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        const int_type written = target_->sputc(traits_type::to_char_type(c));
        if (traits_type::eq_int_type(written, traits_type::eof())) {
            NoteStandardOutputFailure(errno);
        }
        return written;
    }

    int sync() override
    {
        const int synced = target_->pubsync();
        if (synced != 0) {
            NoteStandardOutputFailure(errno);
        }
        return synced;
    }

private:
    std::streambuf* target_;
};

void RecordStandardOutputFailures()
{
    static std::once_flag installed;
    // Never destroyed: std::cout is flushed through it at exit.
    std::call_once(installed, [] { std::cout.rdbuf(new FailureRecorder(std::cout.rdbuf())); });
}

}  // namespace

int OperatingSystemAPI::SuppressStderr()
{
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    if (freopen("/dev/null", "w", stderr) == nullptr) {
        // stderr stays as it was; the caller restores from the duplicate anyway.
    }
    return saved;
}

int OperatingSystemAPI::RestoreStderr(int savedDescriptor)
{
    fflush(stderr);
    dup2(savedDescriptor, STDERR_FILENO);
    return close(savedDescriptor);
}

bool OperatingSystemAPI::FileExists(const std::string& path)
{
    std::ifstream stream(path);
    return stream.good();
}

bool OpenDevNullOnClosedStandardDescriptors()
{
    RecordStandardOutputFailures();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number, as those below are open by now.
        const int opened = open("/dev/null", O_RDWR);
        if (opened == fd) {
            continue;
        }
        // Any other number means that another thread took this one
        // meanwhile, for a file not meant to receive the program's messages.
        const int error = opened < 0 ? errno : EBUSY;
        if (opened >= 0) {
            close(opened);
        }
        // Nothing goes to standard error when it is the one left closed, or
        // taken meanwhile.
        if (fd != STDERR_FILENO) {
            const std::string message = std::string(program_invocation_short_name) +
                                        ": cannot open /dev/null on the closed descriptor " + std::to_string(fd) +
                                        ": " + std::strerror(error) + "\n";
            (void)!write(STDERR_FILENO, message.data(), message.size());
        }
        return false;
    }
    return true;
}

void NoteStandardOutputFailure(int error)
{
    int none = 0;
    gStandardOutputError.compare_exchange_strong(none, error > 0 ? error : kNoReason);
}

void NoteStandardOutputReaderGone()
{
    gStandardOutputReaderGone.store(true);
}

void SayStandardOutputFailure()
{
    if (gStandardOutputFailureSaid.exchange(true)) {
        return;
    }
    const int error = gStandardOutputError.load();
    std::string line = "Failed to write standard output";
    if (error > 0) {
        line += std::string(", Reason: ") + std::strerror(error);
    }
    line += "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

int FinishStandardOutput(int status, int failureStatus)
{
    // std::cout's failures are noted through the recorder in front of it.
    bool failed = !std::cout.flush();
    if (std::fflush(stdout) != 0) {
        NoteStandardOutputFailure(errno);
    }
    failed = failed || std::ferror(stdout) != 0;
    // Some file systems report a failed write only here. A descriptor that
    // was never open had nothing written to it, or a write noted that.
    if (close(STDOUT_FILENO) != 0 && errno != EBADF) {
        NoteStandardOutputFailure(errno);
    }
    // A file opened while the process ends never takes the number and a
    // stray write to standard output with it.
    if (const int null = open("/dev/null", O_WRONLY); null >= 0 && null != STDOUT_FILENO) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    failed = failed || gStandardOutputError.load() != 0;
    if (!failed || gStandardOutputReaderGone.load()) {
        return status;
    }
    SayStandardOutputFailure();
    return status != 0 ? status : failureStatus;
}

void CreateOperatingSystemAPI(std::unique_ptr<OperatingSystemAPI>& api)
{
    api = std::make_unique<Linux>();
}

}  // namespace ztk_core
