/*
 * Implements a process-wide logger that is created on first use and deleted by DestroyInstance.
 * Printing needs a threshold from an environment variable and a minimum level from Init. Both are
 * combined under gLevelMutex into a cached level stored in log_detail::gPrintFromLevel. Each
 * thread keeps the location for its next line in thread-local storage: GetInstance sets it and Log
 * reads it when building the line. Lines are built without a lock, and only the write to standard
 * output is serialised.
 */
#include "ztk_core/ztk_core_utils/Logger.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"

namespace ztk_core {

namespace {

// Creation uses double-checked locking: an acquire load serves the fast path, and this mutex
// guards the creation and the deletion of the instance.
std::mutex gInstanceMutex;
std::atomic<Logger*> gInstance{nullptr};
// Serialises changes of the levels, so the cached level is computed from a
// pair of settings that stood together.
std::mutex gLevelMutex;
std::mutex gOutputMutex;

constexpr const char* kLevelNames[] = {"Debug", "Info", "Warning", "Error", "Fatal"};
constexpr uint32_t kLevelCount = std::size(kLevelNames);

// The location of this thread's next line: either a text given by the caller
// or a source site formatted on demand.
struct ThreadLocation {
    std::string text;
    LogSite site{nullptr, nullptr, 0};
};
// Each thread has its own copy, so concurrent callers cannot swap locations. A set site takes
// precedence over the text.
thread_local ThreadLocation tCurrentLocation;

std::string CurrentLocationText()
{
    if (tCurrentLocation.site.file != nullptr) {
        return FormatLogLocation(tCurrentLocation.site);
    }
    return tCurrentLocation.text;
}

}  // namespace

Logger* Logger::Instance(const char* variableName)
{
    Logger* existing = gInstance.load(std::memory_order_acquire);
    if (existing != nullptr) {
        return existing;
    }
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // A relaxed reload is enough here, because the mutex already orders it after any store made
    // under the same lock.
    existing = gInstance.load(std::memory_order_relaxed);
    if (existing == nullptr) {
        existing = new Logger(variableName);
        gInstance.store(existing, std::memory_order_release);
    }
    return existing;
}

std::string FormatLogLocation(const LogSite& site)
{
    std::string_view path(site.file);
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        path = path.substr(0, dot);
    }
    std::string text;
    text.reserve(path.size() + 32);
    text.append(" [").append(path).append("_").append(site.function).append("():");
    text.append(std::to_string(site.line)).append("]");
    return text;
}

Logger* Logger::GetInstance(const std::string& location, const std::string& variableName)
{
    Logger* instance = Instance(variableName.c_str());
    tCurrentLocation.text = location;
    // The site is cleared so that CurrentLocationText falls back to the text.
    tCurrentLocation.site = LogSite{nullptr, nullptr, 0};
    return instance;
}

Logger* Logger::GetInstance(const LogSite& site, const char* variableName)
{
    Logger* instance = Instance(variableName);
    // The old text is left in place, but the site now takes precedence over it.
    tCurrentLocation.site = site;
    return instance;
}

void Logger::DestroyInstance()
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // The cached level is reset while holding the instance mutex, before the instance is deleted.
    log_detail::gPrintFromLevel.store(INT32_MIN, std::memory_order_relaxed);
    delete gInstance.exchange(nullptr, std::memory_order_acq_rel);
}

void Logger::PublishPrintFromLevel()
{
    const uint32_t threshold = threshold_.load(std::memory_order_relaxed);
    // INT32_MAX is used when logging is off. Otherwise the stricter of the two settings applies: a
    // minimum of 1 and a threshold of 3 give 3.
    int32_t from = INT32_MAX;
    if (threshold != kOff) {
        from = std::max(minimumLevel_.load(std::memory_order_relaxed), static_cast<int32_t>(threshold));
    }
    log_detail::gPrintFromLevel.store(from, std::memory_order_relaxed);
}

Logger::Logger(const char* variableName)
{
    ReadEnablingVariable(variableName);
}

void Logger::ReadEnablingVariable(const char* variableName)
{
    std::lock_guard<std::mutex> lock(gLevelMutex);
    const char* value = std::getenv(variableName);
    if (value == nullptr) {
        threshold_ = kOff;
        PublishPrintFromLevel();
        return;
    }
    // Any value of the variable enables logging. A value that is empty or not numeric, or one at 5
    // or above, becomes 0 (Debug). "-1" also becomes 0, because its unsigned cast is out of range.
    uint32_t threshold = 0;
    try {
        threshold = static_cast<uint32_t>(std::stoi(value));
    } catch (const std::exception&) {
        threshold = 0;
    }
    if (threshold >= kLevelCount) {
        threshold = 0;
    }
    threshold_ = threshold;
    PublishPrintFromLevel();
}

void Logger::Init(int32_t minimumLevel, const std::string& logDirectory, bool createDirectory)
{
    {
        std::lock_guard<std::mutex> lock(gLevelMutex);
        // The minimum is set and published under the same lock as the threshold, so the cached
        // level comes from a consistent pair.
        minimumLevel_ = minimumLevel;
        PublishPrintFromLevel();
    }
    std::unique_ptr<OperatingSystemAPI> os;
    CreateOperatingSystemAPI(os);
    // An empty directory selects the operating system's default. CreateDirectory can throw.
    logDirectory_ = logDirectory.empty() ? os->GetLogDirectory() : logDirectory;
    if (createDirectory) {
        os->CreateDirectory(logDirectory_);
    }
}

bool Logger::WouldPrint(int32_t level) const
{
    const uint32_t threshold = threshold_.load(std::memory_order_relaxed);
    // A level must reach both the minimum and the threshold, and the threshold is compared as
    // unsigned.
    return level >= minimumLevel_.load(std::memory_order_relaxed) && threshold != kOff &&
           static_cast<uint32_t>(level) >= threshold;
}

void Logger::Log(int32_t level, const std::string& message)
{
    if (!WouldPrint(level)) {
        return;
    }
    // This check guards the kLevelNames index, since a negative minimum would let a negative level
    // through WouldPrint.
    if (level < 0 || static_cast<uint32_t>(level) >= kLevelCount) {
        return;
    }
    char stamp[80];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // %X writes the time in the locale's format.
    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%X", &local);

    std::string line;
    line.reserve(message.size() + 128);
    line.append("[").append(kLevelNames[level]).append("] ").append(stamp);
    line.append(CurrentLocationText()).append(" | ").append(message);

    std::lock_guard<std::mutex> lock(gOutputMutex);
    std::cout << line << std::endl;
}

std::string Logger::ToHexString(int32_t value) const
{
    std::ostringstream stream;
    // The cast makes -1 print as 0xffffffff, not as a signed hex value.
    stream << "0x" << std::hex << static_cast<uint32_t>(value);
    return stream.str();
}

void ThrowLoggedError(const LogSite& site, const std::string& message)
{
    std::string text = message + "\n";
    // The message is logged through ZTK_PRINT_LOG with the caller's site. It is thrown with code 0
    // whether or not logging is on.
    Logger* logger = Logger::GetInstance(site, "ZTK_PRINT_LOG");
    logger->Error(text);
    throw ZtkGeneralException(text, 0);
}

}  // namespace ztk_core
