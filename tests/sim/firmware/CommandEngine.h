#pragma once

// What the command engines of a simulated firmware share: the device model
// whose lock guards their state, the ranges they answer, when the running
// command is done, and a failure a test has injected into the next one.
// Each engine keeps its own semaphore, control word and commands.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/CommandTiming.h"

namespace ztk_sim {

class CommandEngine {
public:
    CommandEngine(const CommandEngine&) = delete;
    CommandEngine& operator=(const CommandEngine&) = delete;

    // How the firmware behaves.
    // The command is done on the given read of the firmware's registers
    // after the go bit (0: at once).
    void SetCompletionDelay(unsigned reads)
    {
        std::lock_guard lock(device_->Mutex());
        timing_.SetCompletionDelay(reads);
    }
    void NeverComplete()
    {
        std::lock_guard lock(device_->Mutex());
        timing_.NeverComplete();
    }
    // The next command ends with this status (and syndrome, where the
    // interface has one), unexecuted.
    void FailNextCommand(uint8_t status, uint32_t syndrome = 0)
    {
        std::lock_guard lock(device_->Mutex());
        failure_ = Failure{status, syndrome};
    }
    // A command of someone else is running and never finishes.
    void StartForeignCommand()
    {
        std::lock_guard lock(device_->Mutex());
        timing_.NeverComplete();
        timing_.Start();
        RaiseGoBit();
    }

protected:
    struct Failure {
        uint8_t status;
        uint32_t syndrome;
    };

    explicit CommandEngine(std::shared_ptr<DeviceModel> device) : device_(std::move(device)) {}
    virtual ~CommandEngine() = default;

    // First thing in each engine's destructor, so that no access reaches its
    // state once that goes.
    void DetachRanges()
    {
        for (int range : ranges_) {
            device_->DetachRange(range);
        }
        ranges_.clear();
    }

    // A read of the firmware's registers: one step of work, and the
    // command finished if that was its last.
    void Look()
    {
        timing_.Look();
        Advance();
    }

    // Finishes the running command once it is due.
    void Advance()
    {
        if (timing_.Due()) {
            timing_.Finish();
            Execute();
        }
    }

    // The failure injected for this command, if any; once.
    std::optional<Failure> TakeFailure() { return std::exchange(failure_, std::nullopt); }

    std::shared_ptr<DeviceModel> device_;
    std::vector<int> ranges_;
    CommandTiming timing_; // guarded by the device model's lock

private:
    // Runs the command the control word holds.
    virtual void Execute() = 0;
    // Sets the go bit of the control word.
    virtual void RaiseGoBit() = 0;

    std::optional<Failure> failure_;
};

}  // namespace ztk_sim
