#pragma once

// Helpers of the register-access tests: environment settings for one test,
// and the waits of the command mailboxes recorded instead of (or besides)
// slept.

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zqcr/reg_access/mailbox_pacing.h"

namespace zqcr_test {

// Sets (or, with a null value, removes) a variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The mailboxes' waits while it lives, in milliseconds, in order. With
// sleep set they are also slept.
class RecordedSleeps {
public:
    explicit RecordedSleeps(bool sleep = false)
    {
        Sleeps().clear();
        zqcr::SetMailboxSleep(sleep ? RecordAndSleep : Record);
    }
    ~RecordedSleeps() { zqcr::SetMailboxSleep(nullptr); }
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;

    const std::vector<unsigned int>& waits() const { return Sleeps(); }

private:
    static std::vector<unsigned int>& Sleeps()
    {
        static std::vector<unsigned int> sleeps;
        return sleeps;
    }
    static void Record(unsigned int milliseconds) { Sleeps().push_back(milliseconds); }
    static void RecordAndSleep(unsigned int milliseconds)
    {
        Record(milliseconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

}  // namespace zqcr_test
