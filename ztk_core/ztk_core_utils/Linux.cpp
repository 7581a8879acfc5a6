/*
 * Implements the operating-system interface on Linux. It covers the process id, the executable's
 * path and name from /proc/self/exe, the fixed log directory, and byte swapping of words. It also
 * covers directory creation checked by EnsureSharedDirectory, sleeping that survives signals, the
 * host name, reading a line without echo, and the page size.
 */
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

#include <cerrno>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "ztk_core/ztk_core_utils/SharedPlaceFile.h"

namespace ztk_core {

namespace {

// readlink does not terminate what it writes, so the buffer has one extra byte for the terminator,
// and a longer path is cut to this many bytes.
constexpr size_t kExecutablePathMax = 4096;
constexpr size_t kHostNameMax = 64;

// With no slash, both helpers return the whole text: "prog" gives "prog" from each. For "/prog",
// BeforeLastSlash gives an empty string.
std::string AfterLastSlash(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string BeforeLastSlash(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

}  // namespace

int32_t Linux::GetProcessId()
{
    return static_cast<int32_t>(getpid());
}

std::string Linux::JoinPath(const std::string& first, const std::string& second)
{
    return first + "/" + second;
}

std::string Linux::GetExecutablePath()
{
    char buffer[kExecutablePathMax + 1];
    ssize_t length = readlink("/proc/self/exe", buffer, kExecutablePathMax);
    if (length < 0) {
        throw std::runtime_error("Failed to get the executable path");
    }
    buffer[length] = '\0';
    return buffer;
}

std::string Linux::GetExecutableName()
{
    return AfterLastSlash(GetExecutablePath());
}

std::string Linux::GetExecutableDirectory()
{
    return BeforeLastSlash(GetExecutablePath());
}

std::string Linux::GetLogDirectory()
{
    return "/var/log/ztk/";
}

void Linux::SwapWordBytes(uint32_t* words, int32_t byteCount)
{
    // Only whole words are swapped: a byteCount of 10 swaps two words and leaves the last two
    // bytes as they are.
    for (int32_t i = 0; i < byteCount / 4; ++i) {
        words[i] = __builtin_bswap32(words[i]);
    }
}

int32_t Linux::CreateDirectory(const std::string& path)
{
    // Programs run as root and write files into what they make: the
    // directory is not writable by others, nor another user's.
    bool made = mkdir(path.c_str(), 0755) == 0;
    // A path that already exists is accepted but must still pass EnsureSharedDirectory. The result
    // is then EEXIST, and 0 when the directory was made here.
    if (!made && errno != EEXIST) {
        throw std::runtime_error("Cannot create the directory: " + path);
    }
    std::string error;
    if (!EnsureSharedDirectory(path, &error)) {
        throw std::runtime_error("Cannot use the directory " + error);
    }
    return made ? 0 : EEXIST;
}

void Linux::SleepMilliseconds(int32_t milliseconds)
{
    if (milliseconds <= 0) {
        return;
    }
    // 1500 ms becomes {1 s, 500000000 ns}. nanosleep writes the time left into duration, so after
    // a signal the loop sleeps only the remainder.
    timespec duration{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

int Linux::GetHostName(char* buffer)
{
    // The caller's buffer must hold kHostNameMax (64) bytes.
    return gethostname(buffer, kHostNameMax) == 0 ? 0 : -1;
}

int Linux::ReadLineWithoutEcho(char* buffer, int size)
{
    termios saved{};
    // Echo is off only around the getline. The result is that of restoring the saved settings, not
    // of the read.
    tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &silent);
    std::cin.getline(buffer, size);
    return tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

int64_t Linux::GetPageSize()
{
    return sysconf(_SC_PAGESIZE);
}

}  // namespace ztk_core
