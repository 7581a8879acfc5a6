/*
 * Sends every mailbox wait through a sleep function kept in an atomic, so a test can install its
 * own and each MailboxSleep call uses whichever is installed at that moment.
 */
#include "zqcr/reg_access/mailbox_pacing.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace zqcr {
namespace {

void RealSleep(unsigned int milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the unslept remainder back into left, so an interrupting signal resumes the
    // wait instead of restarting it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::atomic<MailboxSleepFunction> installedSleep{RealSleep};

}  // namespace

void MailboxSleep(unsigned int milliseconds)
{
    installedSleep.load()(milliseconds);
}

void SetMailboxSleep(MailboxSleepFunction sleep)
{
    installedSleep.store(sleep != nullptr ? sleep : RealSleep);
}

}  // namespace zqcr
