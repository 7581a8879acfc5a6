#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>

#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_core {

enum LogLevel : int32_t {
    kLogDebug = 0,
    kLogInfo = 1,
    kLogWarning = 2,
    kLogError = 3,
    kLogFatal = 4,
};

// Where a log call stands in the sources. The text form,
// " [<path from the repository root, no extension>_<function>():<line>]",
// is composed only when a line is printed.
struct LogSite {
    const char* file;
    const char* function;
    int line;
};

std::string FormatLogLocation(const LogSite& site);

#define ZTK_LOG_SITE (::ztk_core::LogSite{__FILE__, __func__, __LINE__})

namespace log_detail {
// The lowest level that prints, cached for the log calls on hot paths: a
// call below it costs one load and one branch. INT32_MAX while printing is
// off; INT32_MIN while no instance exists, so the first call makes one and
// the instance decides.
inline std::atomic<int32_t> gPrintFromLevel{INT32_MIN};
}  // namespace log_detail

// The process-wide logging singleton. Lines go to standard output, filtered
// by the threshold read from the enabling variable when the instance is made.
//
// Each thread keeps its own location for its next line, and lines are
// written whole, so the collector and parser threads of the trace tool can
// log side by side.
class Logger {
public:
    static Logger* GetInstance(const std::string& location, const std::string& variableName);
    static Logger* GetInstance(const LogSite& site, const char* variableName);
    static void DestroyInstance();

    virtual ~Logger() = default;

    void Init(int32_t minimumLevel, const std::string& logDirectory, bool createDirectory);

    // Takes switch and threshold from another variable, as at creation; an
    // unset variable switches logging off. Safe while other threads log.
    void SetLevelFromEnv(const std::string& variableName) { ReadEnablingVariable(variableName.c_str()); }

    void Debug(const std::string& message) { Log(kLogDebug, message); }
    void Info(const std::string& message) { Log(kLogInfo, message); }
    void Warning(const std::string& message) { Log(kLogWarning, message); }
    void Error(const std::string& message) { Log(kLogError, message); }

    std::string ToHexString(int32_t value) const;

    // True when a line at this level would be printed; lets callers skip
    // composing messages that nobody will see.
    bool WouldPrint(int32_t level) const;
    // False when no line at this level can print, without reaching the
    // instance: the first test of every log call on a hot path.
    static bool MayPrint(int32_t level)
    {
        return level >= log_detail::gPrintFromLevel.load(std::memory_order_relaxed);
    }
    void Log(int32_t level, const std::string& message);

    const std::string& GetLogDirectory() const { return logDirectory_; }

private:
    // The threshold while the enabling variable is unset: nothing prints.
    static constexpr uint32_t kOff = UINT32_MAX;

    explicit Logger(const char* variableName);
    static Logger* Instance(const char* variableName);

    // Re-reads the enabling variable: presence switches printing on, its
    // number (0 to 4, anything else counts as 0) is the threshold.
    void ReadEnablingVariable(const char* variableName);
    // Recomputes the cached level after either setting changed.
    void PublishPrintFromLevel();

    std::string logDirectory_;
    std::atomic<int32_t> minimumLevel_{0};
    // Switch and level in one word, so a thread never sees one changed
    // without the other.
    std::atomic<uint32_t> threshold_{kOff};
};

// Logs the message at Error with the site's location and throws it as
// ZtkGeneralException (code 0). Both texts end with a line break.
[[noreturn]] void ThrowLoggedError(const LogSite& site, const std::string& message);

}  // namespace ztk_core

// One log line at the caller's location; the message expression is evaluated
// only when the line prints.
#define ZTK_LOG_AT(level, message)                                                                 \
    do {                                                                                           \
        if (::ztk_core::Logger::MayPrint(level)) {                                                 \
            ::ztk_core::Logger* ztkLogger_ = ::ztk_core::Logger::GetInstance(ZTK_LOG_SITE, "ZTK_PRINT_LOG"); \
            if (ztkLogger_->WouldPrint(level)) {                                                   \
                ztkLogger_->Log(level, (message));                                                 \
            }                                                                                      \
        }                                                                                          \
    } while (0)

#define ZTK_LOG_DEBUG(message) ZTK_LOG_AT(::ztk_core::kLogDebug, message)
#define ZTK_LOG_INFO(message) ZTK_LOG_AT(::ztk_core::kLogInfo, message)
#define ZTK_LOG_WARNING(message) ZTK_LOG_AT(::ztk_core::kLogWarning, message)
#define ZTK_LOG_ERROR(message) ZTK_LOG_AT(::ztk_core::kLogError, message)

// The framework's failure convention: Error log, then ZtkGeneralException.
#define ZTK_THROW(message) ::ztk_core::ThrowLoggedError(ZTK_LOG_SITE, (message))
