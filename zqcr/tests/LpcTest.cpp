// LPC devices: CR words through the I/O ports that the node file lists. The
// port instructions are the test's, so no real port is ever touched.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "zqcr/transports/port_io.h"
#include "zqcr/zqcr.h"

namespace {

// I/O ports as a byte map, and what was asked of them.
struct Ports {
    // Port contents by address. A port never written reads 0, because operator[] inserts a zero
    // byte.
    std::map<uint16_t, uint8_t> bytes;
    std::vector<std::pair<char, uint16_t>> accesses; // width letter and port
    // The last level passed to iopl: 3 while the handle is open, 0 after close.
    int privilege = 0;
    bool refusePrivilege = false;

    // Assembles width bytes little-endian from consecutive ports. For example, port 0x104 with
    // width 4 reads bytes 04, 05, 06 and 07 as 0x07060504. The port number wraps at 16 bits.
    uint32_t In(uint16_t port, int width)
    {
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            value |= uint32_t{bytes[static_cast<uint16_t>(port + i)]} << (8 * i);
        }
        return value;
    }
    void Out(uint32_t value, uint16_t port, int width)
    {
        for (int i = 0; i < width; ++i) {
            bytes[static_cast<uint16_t>(port + i)] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
};

// The lambdas below capture nothing, so they reach the fixture's Ports through this pointer. SetUp
// sets it and TearDown clears it.
Ports* ports = nullptr;

// Each hook records its width letter (lower case for in, upper case for out) before touching the
// byte map. iopl fails with EPERM when refusePrivilege is set.
const zqcr::PortIo kTestPorts = {
    .iopl = [](int level) {
        if (ports->refusePrivilege) {
            errno = EPERM;
            return -1;
        }
        ports->privilege = level;
        return 0;
    },
    .inb = [](uint16_t port) { ports->accesses.push_back({'b', port}); return static_cast<uint8_t>(ports->In(port, 1)); },
    .inw = [](uint16_t port) { ports->accesses.push_back({'w', port}); return static_cast<uint16_t>(ports->In(port, 2)); },
    .inl = [](uint16_t port) { ports->accesses.push_back({'l', port}); return ports->In(port, 4); },
    .outb = [](uint8_t value, uint16_t port) { ports->accesses.push_back({'B', port}); ports->Out(value, port, 1); },
    .outw = [](uint16_t value, uint16_t port) { ports->accesses.push_back({'W', port}); ports->Out(value, port, 2); },
    .outl = [](uint32_t value, uint16_t port) { ports->accesses.push_back({'L', port}); ports->Out(value, port, 4); },
};

class LpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ports = &state;
        // Installs the test hooks and keeps the previous ones for TearDown to restore.
        previous = zqcr::SetPortIo(kTestPorts);
        // Region 1 is malformed, and zq_lpc1 lists no regions at all. Ports 0x100 to 0x10f are
        // then filled with their own low byte.
        machine.module().AddFile("zq_lpc0", "IO regions num: 4\n"
                                            "IO region 0: 0x100-0x1ff\n"
                                            "IO region 1: not a range\n"
                                            "IO region 2: 0x400-0x404\n"
                                            "IO region 3: 0x1000-0x1800\n");
        machine.module().AddFile("zq_lpc1", "no regions here\n");
        machine.Start();
        for (uint16_t port = 0x100; port < 0x110; ++port) {
            state.bytes[port] = static_cast<uint8_t>(port);
        }
    }
    void TearDown() override
    {
        zqcr::SetPortIo(previous);
        ports = nullptr;
    }

    Ports state;
    zqcr::PortIo previous{};
    ztk_sim::SimulatedMachine machine;
};

TEST_F(LpcTest, WordsAndBlocksThroughThePorts)
{
    mfile* mf = mdev_open("/dev/dvk/zq_lpc0");
    ASSERT_NE(mf, nullptr) << strerror(errno);
    EXPECT_EQ(mf->access_type, ACCESS_LPC);
    EXPECT_EQ(mf->kind, KIND_LPC);
    EXPECT_EQ(state.privilege, 3);
    ASSERT_EQ(mf->io_region_count, 4);
    EXPECT_EQ(mf->io_regions[1].end, 0u) << "a malformed region admits no port";
    state.accesses.clear();

    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x104, &value), 4);
    EXPECT_EQ(value, 0x07060504u);
    uint8_t bytes[7] = {};
    // Block reads use the widest access that fits. 3 bytes are a word at 0x100 and a byte at
    // 0x102; 7 bytes are a double word and then three bytes.
    EXPECT_EQ(mread4_block(mf, 0x100, bytes, 3), 3);
    EXPECT_EQ(mread4_block(mf, 0x100, bytes, 7), 7);
    EXPECT_EQ(bytes[6], 0x06);
    using Access = std::pair<char, uint16_t>;
    EXPECT_EQ(state.accesses, (std::vector<Access>{{'l', 0x104}, {'w', 0x100}, {'b', 0x102},
                                                    {'l', 0x100}, {'b', 0x104}, {'b', 0x105}, {'b', 0x106}}));
    EXPECT_EQ(mwrite4(mf, 0x400, 0xa1b2c3d4), 4);
    EXPECT_EQ(state.bytes[0x403], 0xa1);

    errno = 0;
    // Ranges exclude their end port: 0x1fc to 0x1ff touches 0x1ff, and a write at 0x401 would
    // touch 0x404.
    EXPECT_EQ(mread4(mf, 0x1fc, &value), -1) << "a range ends before its end port";
    EXPECT_EQ(errno, EINVAL);
    // Outside every region, a block read returns 0 rather than -1.
    EXPECT_EQ(mread4_block(mf, 0x300, bytes, 1), 0);
    EXPECT_EQ(mwrite4(mf, 0x401, 0), -1);

    // A long transfer moves every double word.
    std::vector<uint8_t> big(1028, 0x77);
    state.accesses.clear();
    // 1028 bytes from 0x1000 make 257 double-word writes, the last one ending at 0x1403.
    EXPECT_EQ(mwrite4_chunk(mf, 0x1000, big.data(), static_cast<int>(big.size())), 1028);
    EXPECT_EQ(state.accesses.size(), 257u);
    EXPECT_EQ(state.bytes[0x1403], 0x77);

    EXPECT_EQ(mdev_close(mf), 0);
    EXPECT_EQ(state.privilege, 0);
}

TEST_F(LpcTest, NodeWithoutRegionsAdmitsNoPort)
{
    mfile* mf = mdev_open("/dev/dvk/zq_lpc1");
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->io_region_count, 0);
    uint32_t value = 0;
    EXPECT_EQ(mread4(mf, 0x100, &value), -1);
    mdev_close(mf);
}

TEST_F(LpcTest, RefusedPrivilegeFailsTheOpen)
{
    state.refusePrivilege = true;
    errno = 0;
    EXPECT_EQ(mdev_open("/dev/dvk/zq_lpc0"), nullptr);
    EXPECT_EQ(errno, EPERM);
}

}  // namespace
