// A program that takes the GPU device object from the relocatable object
// gpu_device_object.o: the factory finds the class, and the object reads CR
// space and runs the performance monitor against the simulated driver.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/sim/gpu_driver/SimulatedGpuDriver.h"
#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/tests/RmDriverFixture.h"

namespace ztk_test {
namespace {

class GpuDeviceObjectTest : public RmDriverTest {
protected:
    void SetUp() override
    {
        RmDriverTest::SetUp();
        driver.Reset();
        ztk_sim::SimGpuCard card;
        card.gpuId = 0x100;
        card.bus = 0x1b;
        card.pciDeviceId = 0x2901;
        driver.AddCard(card);
        AddPciFunction(0, card.bus, 0, 0, PciConfig(0x1d0b, card.pciDeviceId, 0x0302));
        driver.SetCrWord(0, 0x2000, 0x600dcafe);
    }
};

TEST_F(GpuDeviceObjectTest, TheLinkedObjectServesAGpuNodeName)
{
    std::unique_ptr<ztk_core::Device> device = ztk_core::CreateDevice("/dev/dvk/varel10497_00.1b.00_gpu0");
    ASSERT_NE(device, nullptr);
    uint32_t word = 0;
    EXPECT_EQ(device->Read(0x2000, 4, &word), 4);
    EXPECT_EQ(word, 0x600dcafeu);

    auto* gpu = dynamic_cast<ztk_core::RmDriverDevice*>(device.get());
    ASSERT_NE(gpu, nullptr);
    uint64_t records = 0;
    uint64_t bytes = 0;
    gpu->InitPerfmon(8192, records, bytes);
    ASSERT_EQ(driver.EmitPmaRecords(0, {7, 8, 9}), 3u);
    uint64_t available = 0;
    uint64_t position = 0;
    uint64_t unused = 0;
    gpu->UpdateGetPut(false, false, true, available, 0, position);
    gpu->UpdateGetPut(true, true, true, available, 0, unused);
    ASSERT_EQ(available, 24u);
    const auto* first = reinterpret_cast<const uint64_t*>(records + position);
    EXPECT_EQ(std::vector<uint64_t>(first, first + 3), (std::vector<uint64_t> {7, 8, 9}));
    gpu->TerminatePerfmon(records, bytes);
}

}  // namespace
}  // namespace ztk_test
