#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ztk_core {

// The framework's narrow window onto process, file-system and terminal
// services. Stateless; every holder owns its own instance.
class OperatingSystemAPI {
public:
    virtual ~OperatingSystemAPI() = default;

    virtual int32_t GetProcessId() = 0;
    // Points stderr at /dev/null; returns a duplicate of the old descriptor
    // for RestoreStderr.
    virtual int SuppressStderr();
    virtual std::string JoinPath(const std::string& first, const std::string& second) = 0;
    virtual std::string GetExecutableName() = 0;
    virtual std::string GetExecutableDirectory() = 0;
    virtual std::string GetLogDirectory() = 0;
    virtual int RestoreStderr(int savedDescriptor);
    // Reverses the bytes of each whole 32-bit word among the first byteCount bytes.
    virtual void SwapWordBytes(uint32_t* words, int32_t byteCount) = 0;
    // 0 when created (0755), EEXIST when it already existed and is root's or
    // the caller's and writable by nobody else; throws std::runtime_error
    // otherwise.
    virtual int32_t CreateDirectory(const std::string& path) = 0;
    virtual void SleepMilliseconds(int32_t milliseconds) = 0;
    // buffer must hold at least 64 bytes.
    virtual int GetHostName(char* buffer) = 0;
    virtual int ReadLineWithoutEcho(char* buffer, int size) = 0;
    virtual bool FileExists(const std::string& path);
    virtual int64_t GetPageSize() = 0;
};

class Linux : public OperatingSystemAPI {
public:
    int32_t GetProcessId() override;
    std::string JoinPath(const std::string& first, const std::string& second) override;
    std::string GetExecutableName() override;
    std::string GetExecutableDirectory() override;
    std::string GetLogDirectory() override;
    void SwapWordBytes(uint32_t* words, int32_t byteCount) override;
    int32_t CreateDirectory(const std::string& path) override;
    void SleepMilliseconds(int32_t milliseconds) override;
    int GetHostName(char* buffer) override;
    int ReadLineWithoutEcho(char* buffer, int size) override;
    int64_t GetPageSize() override;

    virtual std::string GetExecutablePath();
};

void CreateOperatingSystemAPI(std::unique_ptr<OperatingSystemAPI>& api);

// The first call of every program. Opens /dev/null read-write on each of
// descriptors 0, 1 and 2 that is closed, without close-on-exec (programs
// started later inherit it): a file the program opens afterwards never takes
// a standard stream's number and receives the messages meant for it. Opens
// nothing when all three are open. Returns false when /dev/null cannot be put
// on a closed descriptor, having said why on standard error unless that is
// the one. It also puts a recorder in front of std::cout's buffer that notes
// why a write failed, for FinishStandardOutput.
bool OpenDevNullOnClosedStandardDescriptors();

// The reason (errno) a write of standard output failed, where the write does
// not go through std::cout (a program's own fflush(stdout)). The first one
// noted is the one reported.
void NoteStandardOutputFailure(int error);

// Standard output's reader went away and the program takes that as a stop,
// not as a failure (krxptrace): from now on neither a noted failure nor
// stdout's error flag makes FinishStandardOutput fail.
void NoteStandardOutputReaderGone();

// Says "Failed to write standard output, Reason: <the first noted reason>"
// (without the reason when none was noted) on standard error, once per
// process; a later call, FinishStandardOutput's included, says nothing.
void SayStandardOutputFailure();

// The last step of every program: flushes standard output (std::cout and C's
// stdout), closes it and looks at the outcome, as the standard tools do. When
// a write failed (std::cout's state, stdout's error flag, a noted failure, the
// flush or the close), says so once on standard error and returns
// failureStatus, unless status already is a failure, which stays. Otherwise
// returns status. Standard output is /dev/null after it.
int FinishStandardOutput(int status, int failureStatus);

// printf-style formatting into a std::string.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ztk_core
