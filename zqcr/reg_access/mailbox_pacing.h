#pragma once

// How the command mailboxes wait: between polls of a busy bit and between
// tries of a hardware semaphore. The waits are real sleeps; a test may put a
// function of its own in their place to see the schedule (and to run a
// 256-try semaphore time-out without waiting seconds for it).

namespace zqcr {

using MailboxSleepFunction = void (*)(unsigned int milliseconds);

// Sleeps through the installed function.
void MailboxSleep(unsigned int milliseconds);

// Installs a function in place of the real sleep; null puts the real one back.
void SetMailboxSleep(MailboxSleepFunction sleep);

// The back-off of a busy-bit poll: 1, 2, 4, then 8 ms for every further wait.
class PollBackOff {
public:
    void Wait()
    {
        MailboxSleep(delay_);
        if (delay_ <= 7) {
            delay_ *= 2;
        }
    }

private:
    unsigned int delay_ = 1;
};

}  // namespace zqcr
