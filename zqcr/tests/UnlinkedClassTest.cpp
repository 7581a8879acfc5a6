// This program links no class of the core framework's devices: a name that
// asks for one fails its open, and nothing else opens in its place.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/MountSandbox.h"
#include "zqcr/zqcr.h"

namespace {

TEST(UnlinkedClassTest, NamesOfFrameworkDevicesFailWithEopnotsupp)
{
    ztk_test::MountSandbox sandbox;
    sandbox.Tmpfs("/dev/dvk");
    for (const char* name : {"lid-5", "ibdr-0.1", "tql-3", "dstxsw-1", "tqjtag0", "/dev/dvk/zqusb-1",
                             "/dev/dvk/upb-0.1", "/dev/dvk/dev-i2c-3", "gpu0", "/ztk_vorla_com",
                             // No class marker, but the USB adapter's row.
                             "/dev/dvk/zqusb1"}) {
        errno = 0;
        EXPECT_EQ(mdev_open(name), nullptr) << name;
        EXPECT_EQ(errno, EOPNOTSUPP) << name << ": " << std::strerror(errno);
    }
    // A path that only holds an in-band marker inside a word is no in-band name.
    errno = 0;
    EXPECT_EQ(mdev_open("/dev/dvk/invalid-5"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
