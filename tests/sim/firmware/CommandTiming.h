#pragma once

// When a command the firmware started is done: at once, after a delay, or
// never. The firmware finishes a due command the moment anyone looks at its
// registers, so the result is the same as if it had worked on its own.

#include <chrono>

namespace ztk_sim {

class CommandTiming {
public:
    using Clock = std::chrono::steady_clock;

    void SetDelay(std::chrono::microseconds delay)
    {
        delay_ = delay;
        never_ = false;
    }
    void NeverComplete() { never_ = true; }

    void Start()
    {
        busy_ = true;
        due_ = Clock::now() + delay_;
    }
    void Finish() { busy_ = false; }
    bool Busy() const { return busy_; }
    bool Never() const { return never_; }
    bool Due() const { return busy_ && !never_ && Clock::now() >= due_; }

private:
    std::chrono::microseconds delay_{0};
    bool never_ = false;
    bool busy_ = false;
    Clock::time_point due_{};
};

}  // namespace ztk_sim
