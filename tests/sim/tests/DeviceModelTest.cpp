/*
 * Unit tests for DeviceModel, a store of 32-bit words in numbered spaces that answers each Read
 * and Write with a Status instead of failing. They cover the ID word that writes leave unchanged,
 * the separate checks for range, alignment and unknown spaces, behaviour attached to a range by
 * AttachRange until DetachRange removes it, and writes from several threads at once. Peek and Poke
 * set up and inspect words around the Read and Write calls under test.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/sim/device/DeviceModel.h"

namespace {

using ztk_sim::DeviceModel;
using Status = DeviceModel::Status;

TEST(DeviceModelTest, AnswersItsIdWordWhichWritesDoNotChange)
{
    DeviceModel device(0x0002021e);
    uint32_t value = 0;
    ASSERT_EQ(device.Read(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress, value), Status::kOk);
    EXPECT_EQ(value, 0x0002021eu);
    EXPECT_EQ(device.Write(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress, 0), Status::kOk);
    device.Read(DeviceModel::kCrSpace, DeviceModel::kHwIdAddress, value);
    EXPECT_EQ(value, 0x0002021eu);
}

TEST(DeviceModelTest, RefusesAccessesOutsideItsSpaces)
{
    // The second constructor argument acts as the CR space size here: 0xffffc is its last word and
    // 0x100000 is one past it.
    DeviceModel device(0x21e, 0x100000);
    uint32_t value = 0;
    EXPECT_EQ(device.Read(DeviceModel::kCrSpace, 0xffffc, value), Status::kOk);
    EXPECT_EQ(device.Read(DeviceModel::kCrSpace, 0x100000, value), Status::kOutOfRange);
    // Each failure has its own status: 0x1002 lies inside the space but is not on a 4-byte
    // boundary, and space 3 is unknown until AddSpace creates it.
    EXPECT_EQ(device.Write(DeviceModel::kCrSpace, 0x1002, 1), Status::kUnaligned);
    EXPECT_EQ(device.Read(3, 0, value), Status::kNoSuchSpace);
    device.AddSpace(3, 0x1000);
    EXPECT_EQ(device.Write(3, 0xffc, 7), Status::kOk);
    EXPECT_EQ(device.Peek(3, 0xffc), 7u);
    EXPECT_EQ(device.Peek(DeviceModel::kCrSpace, 0xffc), 0u) << "spaces are separate";
    // The constructor's space is listed as 2, so after AddSpace(3) there are two.
    EXPECT_EQ(device.Spaces(), (std::vector<uint32_t>{2, 3}));
}

TEST(DeviceModelTest, RangesCarryBehaviourUntilDetached)
{
    DeviceModel device(0x21e);
    // A semaphore word: reading it takes it (answers the old value, stores 1).
    int id = device.AttachRange(DeviceModel::kCrSpace, 0xf03bc, 0xf03bc,
                                {[&device](uint32_t address, uint32_t stored) {
                                     device.Poke(DeviceModel::kCrSpace, address, 1);
                                     return stored;
                                 },
                                 nullptr});
    uint32_t value = 9;
    device.Read(DeviceModel::kCrSpace, 0xf03bc, value);
    EXPECT_EQ(value, 0u);
    device.Read(DeviceModel::kCrSpace, 0xf03bc, value);
    EXPECT_EQ(value, 1u);
    // Writing 0 frees the word, so the next read sees 0 and takes it again.
    device.Write(DeviceModel::kCrSpace, 0xf03bc, 0);
    device.Read(DeviceModel::kCrSpace, 0xf03bc, value);
    EXPECT_EQ(value, 0u);
    device.DetachRange(id);
    // The read before DetachRange left 1 stored; with no callback, both reads return that 1 and
    // nothing changes it.
    device.Read(DeviceModel::kCrSpace, 0xf03bc, value);
    device.Read(DeviceModel::kCrSpace, 0xf03bc, value);
    EXPECT_EQ(value, 1u) << "plain storage once detached";
}

TEST(DeviceModelTest, ServesThreadsAtOnce)
{
    DeviceModel device(0x21e);
    std::vector<std::thread> threads;
    // Thread t writes words t*1000 to t*1000+999, each holding its own index, so the four threads
    // never touch the same word and a lost write shows in the check below.
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&device, t] {
            for (uint32_t i = 0; i < 1000; ++i) {
                device.Write(DeviceModel::kCrSpace, (t * 1000 + i) * 4, t * 1000 + i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (uint32_t i = 0; i < 4000; ++i) {
        ASSERT_EQ(device.Peek(DeviceModel::kCrSpace, i * 4), i);
    }
}

}  // namespace
