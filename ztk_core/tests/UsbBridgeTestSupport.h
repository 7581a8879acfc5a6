#pragma once

// A sandbox for the USB bridge's device classes and tool: their log
// directory and the named semaphores on tmpfs of their own (so that runs side
// by side never share "upb_semaphore"), and the simulated bridge's
// pseudo-terminal bound over the bridge's device path.

#include <gtest/gtest.h>

#include <semaphore.h>

#include <cstdlib>
#include <string>

#include "tests/sim/usb/SimulatedUsbBridge.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_test {

class UsbBridgeTest : public testing::Test {
protected:
    static constexpr const char* kNode = "/dev/dvk/upb-0.1";

    void SetUp() override
    {
        sandbox_.Tmpfs("/var/log");
        sandbox_.Tmpfs("/dev/shm");
        sandbox_.Tmpfs("/dev/dvk");
        sandbox_.Bind(bridge_.SlavePath(), kNode);
        // A time-out that a loaded machine does not reach while the bridge
        // answers; tests of the time-out set their own.
        setenv("UPB_TRANSACTION_TIMEOUT", "5000000", 1);
    }
    void TearDown() override
    {
        unsetenv("ZTK_PRINT_LOG");
        unsetenv("UPB_TRANSACTION_TIMEOUT");
        ztk_core::Logger::DestroyInstance();
    }

    // The bridge semaphore's count, as any process sees it.
    int SemaphoreValue() const
    {
        sem_t* semaphore = sem_open("/upb_semaphore", 0);
        int value = -1;
        if (semaphore != SEM_FAILED) {
            sem_getvalue(semaphore, &value);
            sem_close(semaphore);
        }
        return value;
    }

    MountSandbox sandbox_;
    ztk_sim::SimulatedUsbBridge bridge_;
};

}  // namespace ztk_test
