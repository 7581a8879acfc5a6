// MEM-mode collection through the PERFMON memory access against the
// simulated GPU driver: the session sets the monitor's stream up on the GPU
// device object of its handle, the collector moves what the monitor writes
// into the ring, and the session tears the stream down when it goes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/sim/gpu_driver/SimulatedGpuDriver.h"
#include "tracers/krxptrace/collect/ptrc_perfmon_collector.h"
#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "zqcr/zqcr.h"
#include "ztk_core/tests/RmDriverFixture.h"

namespace ztk_test {
namespace {

constexpr int kCard = 0;

class PerfmonGpuCollection : public RmDriverTest {
protected:
    void SetUp() override
    {
        RmDriverTest::SetUp();
        driver.Reset();
        ztk_sim::SimGpuCard card;
        card.gpuId = 0x100;
        card.bus = 0x17;
        card.minor = 0;
        card.deviceInstance = 0;
        driver.AddCard(card);
        AddPciFunction(0, card.bus, 0, 0, PciConfig(0x1d0b, card.pciDeviceId, 0x0302));
        sandbox->Tmpfs("/etc/ztk");
        stopRequested = false;
    }

    static std::vector<Event> Drain(SessionData& session)
    {
        std::vector<Event> events;
        Event event = 0;
        while (session.ring->pop(event)) {
            events.push_back(event);
        }
        return events;
    }
};

TEST_F(PerfmonGpuCollection, TheMonitorsRecordsReachTheRingUntilTheSessionEnds)
{
    {
        SessionData session;
        session.dev = mdev_open("/dev/dvk/varel12289_00.17.00_gpu0");
        ASSERT_NE(session.dev, nullptr) << strerror(errno);
        ASSERT_EQ(session.initPerfmon(), 0);
        EXPECT_TRUE(session.perfmonStarted);
        EXPECT_NE(session.pmaStreamBuffer, 0u);
        EXPECT_TRUE(driver.Perfmon().Reserved(kCard));
        EXPECT_EQ(driver.Perfmon().Streams(), 1);
        session.allocateCollectionBuffer(16);
        ASSERT_NE(session.ring, nullptr);

        CmdLineParserParams params;
        params.mode = kCollectModeMem;
        PtrcPerfmonCollector collector;
        collector.collectEventsOnce(params, session);
        EXPECT_TRUE(Drain(session).empty());

        const std::vector<Event> first = {0x1000000000000001ull, 0x2000000000000002ull, 0x3000000000000003ull};
        ASSERT_EQ(driver.EmitPmaRecords(kCard, first), first.size());
        collector.collectEventsOnce(params, session);
        EXPECT_EQ(Drain(session), first);
        EXPECT_EQ(collector.consumedBytes, 24u);

        // A full ring drops what it cannot hold; the collection goes on.
        std::vector<Event> second;
        for (Event i = 0; i < 20; ++i) {
            second.push_back(0x4000000000000000ull | i);
        }
        ASSERT_EQ(driver.EmitPmaRecords(kCard, second), second.size());
        collector.collectEventsOnce(params, session);
        EXPECT_EQ(Drain(session), std::vector<Event>(second.begin(), second.begin() + 16));
        EXPECT_FALSE(stopRequested);

        // The dropped records were consumed all the same: the next pass
        // brings only what the monitor wrote since.
        ASSERT_EQ(driver.EmitPmaRecords(kCard, {0x5000000000000005ull}), 1u);
        collector.collectEventsOnce(params, session);
        EXPECT_EQ(Drain(session), std::vector<Event>{0x5000000000000005ull});
        EXPECT_EQ(collector.status(), 0);
    }
    // The session going ends the monitor and closes the GPU.
    EXPECT_FALSE(driver.Perfmon().Reserved(kCard));
    EXPECT_EQ(driver.Perfmon().Streams(), 0);
    EXPECT_EQ(driver.DriverMappings(), 0);
    EXPECT_EQ(driver.Clients(), 0);
}

}  // namespace
}  // namespace ztk_test
