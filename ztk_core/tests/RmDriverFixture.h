#pragma once

// The resource-manager client against the simulated GPU driver, inside a
// mount sandbox: /dev is the sandbox's (the client makes its device files
// there), /proc/driver holds the driver's parameters, and the busy
// repetition runs on a clock that advances only when the client sleeps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "tests/sim/gpu_driver/SimulatedGpuDriver.h"
#include "tests/support/MountSandbox.h"
#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmClientInternal.h"

namespace ztk_test {

// The busy repetition's clock: time moves by the sleeps alone.
struct FakeBusyClock {
    static inline uint64_t now = 0;
    static inline std::vector<uint32_t> sleeps;
    static uint64_t Now() { return now; }
    static void Sleep(uint32_t milliseconds)
    {
        sleeps.push_back(milliseconds);
        now += milliseconds;
    }
};

constexpr uint32_t kDevice = 0xde000001;
constexpr uint32_t kSubdevice = 0xde000002;

class RmDriverTest : public ::testing::Test {
protected:
    ztk_sim::SimulatedGpuDriver& driver = ztk_sim::SimulatedGpuDriver::Instance();
    std::unique_ptr<MountSandbox> sandbox;

    // Two GPUs: instance 0 at minor 0, instance 1 at minor 3.
    static std::vector<ztk_sim::SimGpuCard> TwoCards()
    {
        ztk_sim::SimGpuCard first;
        first.gpuId = 0x100;
        first.bus = 0x17;
        first.minor = 0;
        first.deviceInstance = 0;
        first.numaNode = 0;
        first.cardWords[0] = 0x1111;
        ztk_sim::SimGpuCard second;
        second.gpuId = 0x200;
        second.bus = 0x65;
        second.minor = 3;
        second.deviceInstance = 1;
        second.numaSupported = false;
        return {first, second};
    }

    void SetUp() override
    {
        driver.Reset();
        for (const auto& card : TwoCards()) {
            driver.AddCard(card);
        }
        sandbox = std::make_unique<MountSandbox>();
        sandbox->Shadow("/dev");
        ASSERT_EQ(mkdir("/dev/char", 0755), 0);
        sandbox->Tmpfs("/proc/driver");
        sandbox->Tmpfs("/sys/bus/pci");
        for (const auto& card : TwoCards()) {
            AddPciFunction(card.domain, card.bus, card.device, card.function, PciConfig(0x1d0b, 0x2330, 0x0302));
        }
        FakeBusyClock::now = 5000;
        FakeBusyClock::sleeps.clear();
        rm_driver::RmSetBusyClock({FakeBusyClock::Now, FakeBusyClock::Sleep});
    }

    void TearDown() override
    {
        // Every test frees what it allocated: no client holds the driver.
        EXPECT_EQ(RmControlDescriptor(), -1);
        EXPECT_EQ(driver.OpenDescriptors(), 0);
        rm_driver::RmSetBusyClock(rm_driver::SystemBusyClock());
        sandbox.reset();
    }

    // The first 64 bytes of a function's configuration space.
    static std::string PciConfig(uint16_t vendor, uint16_t device, uint16_t classWord)
    {
        std::string config(64, '\0');
        config[0] = static_cast<char>(vendor & 0xFF);
        config[1] = static_cast<char>(vendor >> 8);
        config[2] = static_cast<char>(device & 0xFF);
        config[3] = static_cast<char>(device >> 8);
        config[10] = static_cast<char>(classWord & 0xFF);
        config[11] = static_cast<char>(classWord >> 8);
        return config;
    }

    // A PCI function in the sandbox's /sys/bus/pci/devices.
    void AddPciFunction(uint32_t domain, uint32_t bus, uint32_t device, uint32_t function, const std::string& config)
    {
        char name[32];
        snprintf(name, sizeof(name), "%04x:%02x:%02x.%u", domain, bus, device, function);
        sandbox->WriteFile(std::string("/sys/bus/pci/devices/") + name + "/config", config);
    }

    // A client with the first GPU's device and subdevice.
    uint32_t AllocGpu(uint32_t instance = 0)
    {
        uint32_t client = 0;
        EXPECT_EQ(TqRmAllocRoot(&client), TQ_OK);
        uint32_t deviceParams[14] = {instance, client};
        EXPECT_EQ(TqRmAlloc(client, client, kDevice, 0x80, deviceParams), TQ_OK);
        uint32_t subdeviceParams = 0;
        EXPECT_EQ(TqRmAlloc(client, kDevice, kSubdevice, 0x2080, &subdeviceParams), TQ_OK);
        return client;
    }
};

}  // namespace ztk_test
