#pragma once

// Helpers of the register-access tests: images, one access, environment
// settings for one test, the waits of the command mailboxes recorded
// instead of (or besides) slept, and an adapter with its firmware.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/support/ScopedEnv.h"
#include "zqcr/reg_access/mailbox_pacing.h"
#include "zqcr/zqcr.h"

namespace zqcr_test {

// seed, seed + 1, ... (modulo 256)
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), seed);
    return bytes;
}

// maccess_reg with the image's size as register, read and write size.
inline int AccessRegister(mfile* mf, uint16_t id, int method, std::vector<uint8_t>& image, int& status)
{
    auto size = static_cast<uint32_t>(image.size());
    status = -1;
    return maccess_reg(mf, id, method, image.data(), size, size, size, &status);
}

using ztk_test::ScopedEnv;

// The mailboxes' waits while it lives, in milliseconds, in order; none is
// slept.
class RecordedSleeps {
public:
    RecordedSleeps()
    {
        Sleeps().clear();
        zqcr::SetMailboxSleep(Record);
    }
    ~RecordedSleeps() { zqcr::SetMailboxSleep(nullptr); }
    RecordedSleeps(const RecordedSleeps&) = delete;
    RecordedSleeps& operator=(const RecordedSleeps&) = delete;

    const std::vector<unsigned int>& waits() const { return Sleeps(); }
    void clear() { Sleeps().clear(); }

private:
    static std::vector<unsigned int>& Sleeps()
    {
        static std::vector<unsigned int> sleeps;
        return sleeps;
    }
    static void Record(unsigned int milliseconds) { Sleeps().push_back(milliseconds); }
};

// A handle on an adapter with its firmware: the suite sets them up and opens
// the handle; the fixture closes it unless the test did.
class RegisterAccessTest : public ::testing::Test {
protected:
    static constexpr uint16_t kRegister = 0x9042;

    void TearDown() override
    {
        if (mf != nullptr) {
            mdev_close(mf);
        }
    }

    int Access(int method, std::vector<uint8_t>& image, uint16_t id = kRegister)
    {
        return AccessRegister(mf, id, method, image, status);
    }

    int Get(std::vector<uint8_t>& image, uint16_t id = kRegister) { return Access(1, image, id); }

    ztk_sim::TlvFirmware& registers() { return firmware->registers(); }

    std::shared_ptr<ztk_sim::DeviceModel> device;
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware;
    ztk_sim::SimulatedMachine machine; // goes first: no request reaches a firmware being torn down
    mfile* mf = nullptr;
    int status = -1;
};

// An adapter (0x20b) whose firmware answers registers, opened through the
// kernel module's configuration node for each test.
class AdapterWithFirmwareTest : public RegisterAccessTest {
protected:
    void SetUp() override
    {
        device = machine.AddAdapter({0, 3, 0, 0}, 0x20b);
        firmware = std::make_unique<ztk_sim::SimulatedFirmware>(device);
        machine.Start();
        mf = mdev_open("/dev/dvk/zq4123_pciconf0");
        ASSERT_NE(mf, nullptr) << strerror(errno);
    }
};

}  // namespace zqcr_test
