#pragma once

// When a command the firmware started is done: at once, after a number of
// reads of its registers, or never. Counting reads rather than time makes a
// slow firmware look the same to the driver however fast the machine runs.

namespace ztk_sim {

class CommandTiming {
public:
    // The command is done on the given read of the firmware's registers
    // after the go bit; 0 means at once.
    void SetCompletionDelay(unsigned reads)
    {
        delay_ = reads;
        never_ = false;
    }
    void NeverComplete() { never_ = true; }

    void Start()
    {
        busy_ = true;
        readsLeft_ = delay_;
    }
    // Someone read the firmware's registers: it works one step further.
    void Look()
    {
        if (busy_ && readsLeft_ > 0) {
            --readsLeft_;
        }
    }
    void Finish() { busy_ = false; }
    bool Busy() const { return busy_; }
    bool Never() const { return never_; }
    bool Due() const { return busy_ && !never_ && readsLeft_ == 0; }

private:
    unsigned delay_ = 0;
    unsigned readsLeft_ = 0;
    bool never_ = false;
    bool busy_ = false;
};

}  // namespace ztk_sim
