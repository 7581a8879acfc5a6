// Control records with pointers to arrays travel as the driver's flat
// records: each row's flat image, its answer's way back, its limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "ztk_core/device/rm_driver/RmMarshal.h"
#include "ztk_core/tests/RmDriverFixture.h"

namespace ztk_test {
namespace {

// One copy between the caller's root record and the driver's flat record: length bytes from root
// offset to flat offset. The same shape serves both directions, root to flat in a row's in list
// and answered flat bytes back to root in its back list.
struct Move {
    uint32_t root;
    uint32_t flat;
    uint32_t length;
};

// One array the root points at: pointerAt is the root offset of its 64-bit address, countAt the
// root offset of its 32-bit count, flatAt where its elements start in the flat record, count the
// number this test declares. The byte length is count times elementSize, or count alone when
// elementSize is 0.
struct Array {
    uint32_t pointerAt;
    uint32_t countAt;
    uint32_t elementSize;  // 0: the count is in bytes
    uint32_t flatAt;
    uint32_t count;
};

// The caller issues command with a rootSize record; the driver must see flatCommand with a
// flatSize record. The flat image is the in moves followed by every array's bytes. Only the back
// moves, plus every array when arraysBack is set, return from the answer.
struct Row {
    uint32_t command;
    uint32_t flatCommand;
    uint32_t flatSize;
    uint32_t rootSize;
    std::vector<Array> arrays;
    std::vector<Move> in;
    std::vector<Move> back;
    bool arraysBack;
};

// A single 32-bit word carried between the same or shifted offsets.
Move W(uint32_t root, uint32_t flat)
{
    return {root, flat, 4};
}

// The flat form of every command taken apart by a deep copy, as the driver
// documents it.
const std::vector<Row> kRows = {
    {0x20809002, 0x20809062, 648, 16, {{8, 4, 20, 8, 3}}, {{0, 0, 16}}, {}, true},
    {0x2080900A, 0x20809064, 520, 16, {{8, 4, 16, 8, 5}}, {{0, 0, 16}}, {}, true},
    {0x2080A077, 0x2080A079, 83972, 16, {{8, 0, 328, 4, 2}}, {{0, 0, 16}}, {}, true},
    {0x2080E078, 0x2080E0AF, 80904, 16, {{8, 0, 316, 8, 2}}, {{0, 0, 16}}, {}, true},
    {0x2080900D, 0x20809063, 520, 16, {{8, 4, 16, 8, 32}}, {{0, 0, 16}}, {}, true},
    {0x2080A067, 0x2080A028, 2192, 48, {{16, 8, 16, 12, 4}, {24, 8, 16, 524, 4}, {40, 32, 36, 1040, 3}},
     {W(0, 0), W(4, 4), W(8, 8), W(32, 1036)}, {W(0, 0), W(4, 4), W(8, 8), W(32, 1036)}, true},
    {0x2080A016, 0x2080A026, 532, 32, {{24, 16, 16, 20, 2}}, {W(0, 0), W(4, 4), W(8, 8), W(16, 16)},
     {W(4, 4), W(8, 8), W(12, 12)}, true},
    {0x2080A062, 0x2080A027, 1680, 40, {{16, 8, 16, 12, 3}, {32, 24, 36, 528, 2}},
     {W(0, 0), W(4, 4), W(8, 8), W(24, 524)}, {}, false},
    {0x809901, 0x809910, 1, 16, {{8, 0, 1, 0, 1}}, {}, {}, true},
    {0x2080A083, 0x20802096, 50704, 24, {{16, 4, 0, 16, 40}}, {{0, 0, 24}}, {}, true},
    {0x2080A040, 0x2080A097, 1168, 40, {{8, 0, 16, 4, 2}}, {W(0, 0)},
     {W(0, 0), W(16, 516), W(32, 1160), W(36, 1164)}, true},
    {0x2080A094, 0x2080A097, 1168, 40, {{8, 0, 16, 4, 2}, {24, 16, 20, 520, 3}},
     {W(0, 0), W(16, 516), W(32, 1160), W(36, 1164)}, {W(0, 0), W(16, 516), W(32, 1160), W(36, 1164)}, true},
    {0x2080A061, 0x2080A09F, 1680, 40, {{16, 8, 16, 12, 3}, {32, 24, 36, 528, 2}},
     {W(0, 0), W(4, 4), W(8, 8), W(24, 524)}, {W(0, 0), W(4, 4), W(8, 8), W(24, 524)}, true},
    {0x2080D003, 0x2080D041, 648, 16, {{8, 4, 20, 8, 2}}, {{0, 0, 16}}, {}, true},
    {0x2080A041, 0x2080A043, 4088, 24, {{8, 0, 16, 4, 255}}, {W(0, 0)}, {W(16, 4084)}, true},
    {0x2080A069, 0x2080A00D, 532, 32, {{24, 16, 16, 20, 2}}, {{0, 0, 32}}, {}, true},
    {0x2080A0A1, 0x2080A0BE, 17348, 32, {{8, 0, 16, 4, 3}, {24, 16, 52, 4088, 4}}, {W(0, 0), W(16, 4084)},
     {W(0, 0), W(16, 4084)}, true},
    {0x2080A0A2, 0x2080A0BF, 17348, 32, {{8, 0, 16, 4, 1}, {24, 16, 52, 4088, 255}}, {W(0, 0), W(16, 4084)},
     {W(0, 0), W(16, 4084)}, true},
    {0x2080A065, 0x2080A07F, 1032, 24, {{16, 8, 4, 12, 7}}, {{0, 0, 24}}, {}, true},
};

// XOR with a nonzero mask changes every byte, so each byte the driver answered differs from the
// one it was sent. Applying it to the expected flat byte predicts what the caller gets back, for
// example 0x00 comes back as 0xA5.
uint8_t Answered(uint8_t byte)
{
    return static_cast<uint8_t>(byte ^ 0xA5);
}

// A driver whose answer to a flat command rewrites every byte it was given.
void ServeFlatAnswer(ztk_sim::SimulatedGpuDriver& driver, uint32_t flatCommand, std::vector<uint8_t>* received)
{
    // The handler copies the record as it arrived before rewriting it in place and returns 0 as
    // the driver's status. The received pointer is captured, so the vector must outlive every call
    // to flatCommand.
    driver.ServeControl(flatCommand, [received](const ztk_sim::SimControlCall&, std::vector<uint8_t>& record) {
        *received = record;
        for (uint8_t& byte : record) {
            byte = Answered(byte);
        }
        return 0u;
    });
}

// Writes the value in host byte order with no bounds check, so offset + 4 must lie within the
// record; Put64 below needs offset + 8.
void Put32(std::vector<uint8_t>& record, uint32_t offset, uint32_t value)
{
    std::memcpy(record.data() + offset, &value, 4);
}

void Put64(std::vector<uint8_t>& record, uint32_t offset, uint64_t value)
{
    std::memcpy(record.data() + offset, &value, 8);
}

class RmMarshalTest : public RmDriverTest {};

TEST_F(RmMarshalTest, EveryRowSendsItsFlatImageAndTakesBackItsAnswer)
{
    uint32_t client = AllocGpu();
    for (const Row& row : kRows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.command);
        // Since 7 is odd, i * 7 + 1 gives distinct bytes across any 256 consecutive offsets, and
        // every root is far shorter than that, so a word copied from the wrong offset shows up in
        // the comparison.
        std::vector<uint8_t> root(row.rootSize);
        for (size_t i = 0; i < root.size(); ++i) {
            root[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        std::vector<std::vector<uint8_t>> arrays;
        for (size_t a = 0; a < row.arrays.size(); ++a) {
            const Array& array = row.arrays[a];
            // For the first row, 3 elements of 20 bytes give 60 bytes. The step 0x31 between
            // arrays keeps each array's bytes apart from the others'.
            const uint32_t bytes = array.count * (array.elementSize == 0 ? 1 : array.elementSize);
            arrays.emplace_back(bytes);
            for (uint32_t i = 0; i < bytes; ++i) {
                arrays[a][i] = static_cast<uint8_t>(0x40 + a * 0x31 + i * 3);
            }
            Put32(root, array.countAt, array.count);
        }
        // Addresses are written only once every array has been built, each over the 8 bytes at its
        // pointerAt.
        for (size_t a = 0; a < row.arrays.size(); ++a) {
            Put64(root, row.arrays[a].pointerAt, reinterpret_cast<uint64_t>(arrays[a].data()));
        }
        // Snapshots taken before the call, because the answer rewrites root and the arrays in
        // place.
        const std::vector<uint8_t> rootBefore = root;
        const std::vector<std::vector<uint8_t>> arraysBefore = arrays;

        // The moves are copied first and the arrays after them, so array bytes win where the two
        // overlap. In the first row the whole 16-byte root lands at flat 0, then 60 element bytes
        // land at 8 over the copied pointer, and bytes 68 to 647 stay zero.
        std::vector<uint8_t> expected(row.flatSize, 0);
        for (const Move& move : row.in) {
            std::memcpy(expected.data() + move.flat, rootBefore.data() + move.root, move.length);
        }
        for (size_t a = 0; a < row.arrays.size(); ++a) {
            std::memcpy(expected.data() + row.arrays[a].flatAt, arraysBefore[a].data(), arraysBefore[a].size());
        }
        std::vector<uint8_t> received;
        ServeFlatAnswer(driver, row.flatCommand, &received);

        // The caller names row.command; the handler registered above only sees the record if it
        // arrives as row.flatCommand.
        ASSERT_EQ(TqRmControl(client, kSubdevice, row.command, root.data(), row.rootSize), TQ_OK);
        ASSERT_EQ(received.size(), row.flatSize);
        EXPECT_EQ(received, expected);

        // Root bytes outside the back moves must come through unchanged, pointers included. In the
        // first row the back list is empty, so root must equal its snapshot even though the driver
        // rewrote every flat byte.
        std::vector<uint8_t> rootAfter = rootBefore;
        for (const Move& move : row.back) {
            for (uint32_t i = 0; i < move.length; ++i) {
                rootAfter[move.root + i] = Answered(expected[move.flat + i]);
            }
        }
        EXPECT_EQ(root, rootAfter);
        for (size_t a = 0; a < row.arrays.size(); ++a) {
            std::vector<uint8_t> arrayAfter = arraysBefore[a];
            // When arraysBack is false, as in row 0x2080A062, each array must keep the bytes it
            // had before the call.
            if (row.arraysBack) {
                for (size_t i = 0; i < arrayAfter.size(); ++i) {
                    arrayAfter[i] = Answered(expected[row.arrays[a].flatAt + i]);
                }
            }
            EXPECT_EQ(arrays[a], arrayAfter) << "array " << a;
        }
    }
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMarshalTest, TheTableHoldsEveryCommandOnce)
{
    // The table must hold exactly 23 rows with 23 distinct commands, so no command appears twice.
    // Every command in kRows must be among them, though the table may hold commands that kRows
    // does not list.
    ASSERT_EQ(rm_driver::RmMarshalRowCount(), 23u);
    std::set<uint32_t> commands;
    for (size_t i = 0; i < rm_driver::RmMarshalRowCount(); ++i) {
        commands.insert(rm_driver::RmMarshalRow(i).command);
    }
    EXPECT_EQ(commands.size(), 23u);
    for (const Row& row : kRows) {
        EXPECT_EQ(commands.count(row.command), 1u) << std::hex << row.command;
    }
}

// Lists read in place: words 0 and 4, the elements, and the count behind them.
TEST_F(RmMarshalTest, DirectListsGoFlatAndComeBackBoundedByTheCallersCount)
{
    uint32_t client = AllocGpu();
    // countAt is the flat offset of the element count, which is the last word of the flat record.
    // The elements sit at flat offset 8, and in the root the count sits at 16 with the address at
    // 8.
    const struct {
        uint32_t command, flatCommand, flatSize, elementSize, countAt;
    } rows[] = {{0x20802002, 0x2080200B, 780, 24, 776}, {0x2080A003, 0x2080A00C, 268, 8, 264}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << row.command);
        // One answered count below the caller's 3 and one above it, so the copy back must be cut
        // to whichever is smaller.
        for (uint32_t answeredCount : {2u, 9u}) {
            std::vector<uint8_t> elements(3 * row.elementSize);
            for (size_t i = 0; i < elements.size(); ++i) {
                elements[i] = static_cast<uint8_t>(i + 1);
            }
            std::vector<uint8_t> guard = elements;
            guard.resize(elements.size() + row.elementSize, 0xEE);  // one element more than the caller declared
            // Root layout: words at 0 and 4, the elements' address at 8, and their count of 3 at
            // 16.
            std::vector<uint8_t> root(24, 0);
            Put32(root, 0, 0x11);
            Put32(root, 4, 0x22);
            Put64(root, 8, reinterpret_cast<uint64_t>(guard.data()));
            Put32(root, 16, 3);
            std::vector<uint8_t> received;
            driver.ServeControl(row.flatCommand, [&](const ztk_sim::SimControlCall&, std::vector<uint8_t>& record) {
                received = record;
                // Fills everything from byte 8 up to the count word at size - 4 with 0x77. For
                // example, 780 - 12 = 768 bytes, which is 32 elements of 24 bytes, and 268 - 12 =
                // 256 bytes, which is 32 elements of 8 bytes.
                std::memset(record.data() + 8, 0x77, record.size() - 12);
                Put32(record, row.countAt, answeredCount);
                Put32(record, 0, 0x33);
                return 0u;
            });
            ASSERT_EQ(TqRmControl(client, kSubdevice, row.command, root.data(), 24), TQ_OK);
            // Only the three declared elements are sent; the rest of the element area stays zero,
            // and the count is the caller's 3.
            std::vector<uint8_t> expected(row.flatSize, 0);
            Put32(expected, 0, 0x11);
            Put32(expected, 4, 0x22);
            std::memcpy(expected.data() + 8, elements.data(), elements.size());
            Put32(expected, row.countAt, 3);
            EXPECT_EQ(received, expected);
            // With an answer of 9, back is 3, so the 72 bytes of three 24-byte elements become
            // 0x77 and the extra guard element keeps 0xEE. With an answer of 2, only 48 bytes
            // change and the third element keeps its original bytes.
            const uint32_t back = std::min(answeredCount, 3u);
            uint32_t count;
            std::memcpy(&count, root.data() + 16, 4);
            EXPECT_EQ(count, back);
            for (size_t i = 0; i < guard.size(); ++i) {
                uint8_t want = i < back * row.elementSize ? 0x77 : (i < elements.size() ? elements[i] : 0xEE);
                ASSERT_EQ(guard[i], want) << "byte " << i;
            }
            // Word 0 comes back from the answer as well, so the caller sees the driver's 0x33.
            uint32_t word0;
            std::memcpy(&word0, root.data(), 4);
            EXPECT_EQ(word0, 0x33u);
        }
    }
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMarshalTest, NestedEntriesAndTheirArraysTravelInline)
{
    uint32_t client = AllocGpu();
    constexpr uint32_t kEntries = 2, kFirst = 1, kSecond = 2, kTail = 1;
    // The root has a 16-byte header (a word, the entry count, the per-entry first and second
    // counts), then 24-byte entries from 16, each with two words and two 64-bit addresses. The
    // tail starts at 400 with a word, its count and an address at 408. Since 16 + 24 * 16 = 400,
    // at most 16 entries fit.
    std::vector<uint8_t> root(416, 0);
    std::vector<std::vector<uint8_t>> firsts, seconds;
    for (uint32_t e = 0; e < kEntries; ++e) {
        firsts.emplace_back(kFirst * 44, static_cast<uint8_t>(0x10 + e));
        seconds.emplace_back(kSecond * 36, static_cast<uint8_t>(0x20 + e));
    }
    std::vector<uint8_t> tail(kTail * 36, 0x30);
    Put32(root, 0, 0xA0);
    Put32(root, 4, kEntries);
    Put32(root, 8, kFirst);
    Put32(root, 12, kSecond);
    for (uint32_t e = 0; e < kEntries; ++e) {
        Put32(root, 16 + 24 * e, 0xB0 + e);
        Put32(root, 20 + 24 * e, 0xC0 + e);
        Put64(root, 24 + 24 * e, reinterpret_cast<uint64_t>(firsts[e].data()));
        Put64(root, 32 + 24 * e, reinterpret_cast<uint64_t>(seconds[e].data()));
    }
    Put32(root, 400, 0xD0);
    Put32(root, 404, kTail);
    Put64(root, 408, reinterpret_cast<uint64_t>(tail.data()));

    // Each entry slot in the flat record takes 2568 bytes from offset 16. Each slot holds 8 bytes
    // of words, room for 32 firsts of 44 bytes (1408) at +8, and room for 32 seconds of 36 bytes
    // (1152) at +1416. Sixteen slots end at 16 + 2568 * 16 = 41104, where the tail's word and
    // count go, and its 32 * 36 bytes run from 41112 to exactly 42264.
    std::vector<uint8_t> expected(42264, 0);
    std::memcpy(expected.data(), root.data(), 16);
    for (uint32_t e = 0; e < kEntries; ++e) {
        const uint32_t at = 16 + 2568 * e;
        std::memcpy(expected.data() + at, root.data() + 16 + 24 * e, 8);
        std::memcpy(expected.data() + at + 8, firsts[e].data(), firsts[e].size());
        std::memcpy(expected.data() + at + 1416, seconds[e].data(), seconds[e].size());
    }
    Put32(expected, 41104, 0xD0);
    Put32(expected, 41108, kTail);
    std::memcpy(expected.data() + 41112, tail.data(), tail.size());

    std::vector<uint8_t> received;
    driver.ServeControl(0x2080A06B, [&](const ztk_sim::SimControlCall&, std::vector<uint8_t>& record) {
        received = record;
        // Answers one entry, changes the first byte of entry 0's first array at 16 + 8, and
        // changes the first byte of the tail's elements.
        Put32(record, 4, 1);  // one entry filled in
        record[16 + 8] = 0x99;
        record[41112] = 0x98;
        return 0u;
    });
    // The caller names 0x2080A06A; the driver is served under 0x2080A06B.
    ASSERT_EQ(TqRmControl(client, kSubdevice, 0x2080A06A, root.data(), 416), TQ_OK);
    EXPECT_EQ(received, expected);
    uint32_t entries;
    std::memcpy(&entries, root.data() + 4, 4);
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(firsts[0][0], 0x99);
    EXPECT_EQ(firsts[1][0], 0x11);  // past the answered entries nothing changes
    EXPECT_EQ(tail[0], 0x98);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMarshalTest, ArraysThatDoNotFitAreRefusedBeforeAnythingIsSent)
{
    uint32_t client = AllocGpu();
    // countAt and pointerAt are root offsets, and elementSize sizes the test's own buffer. Each
    // limit follows from a row's flat space. For 0x20809002, 648 - 8 = 640 holds 32 elements of
    // 20. For 0x809901 the single flat byte holds one. For 0x2080A083, 50704 - 16 = 50688 bytes
    // are counted in bytes. For 0x2080A06A, 16 entries is the most the root holds.
    const struct {
        uint32_t command;
        uint32_t rootSize;
        uint32_t countAt;
        uint32_t pointerAt;
        uint32_t count;
        uint32_t elementSize;
        TqStatus status;
    } cases[] = {
        {0x20809002, 16, 4, 8, 32, 20, TQ_OK},
        {0x20809002, 16, 4, 8, 33, 20, TQ_ERR_INSUFFICIENT_RESOURCES},
        {0x2080A003, 24, 16, 8, 32, 8, TQ_OK},
        {0x2080A003, 24, 16, 8, 33, 8, TQ_ERR_INSUFFICIENT_RESOURCES},
        {0x809901, 16, 0, 8, 1, 1, TQ_OK},
        {0x809901, 16, 0, 8, 2, 1, TQ_ERR_INSUFFICIENT_RESOURCES},
        {0x2080A06A, 416, 4, 24, 17, 0, TQ_ERR_INVALID_ARGUMENT},
        {0x2080A06A, 416, 4, 24, 16, 0, TQ_OK},
        {0x2080A083, 24, 4, 16, 50689, 1, TQ_ERR_INSUFFICIENT_RESOURCES},
        // Counts whose byte size wraps 32 bits.
        {0x2080A077, 16, 0, 8, 0x80000000, 328, TQ_ERR_INVALID_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command << " count " << std::dec << c.count);
        // The buffer is capped at 64 elements plus 64 bytes, so huge declared counts do not
        // allocate their full size.
        std::vector<uint8_t> elements(static_cast<size_t>(std::min<uint64_t>(c.count, 64)) * std::max(c.elementSize, 1u) + 64);
        std::vector<uint8_t> root(c.rootSize, 0);
        Put32(root, c.countAt, c.count);
        // For the nested command, the count at 4 is the entry count and the root itself carries no
        // array address.
        if (c.command != 0x2080A06A) {
            Put64(root, c.pointerAt, reinterpret_cast<uint64_t>(elements.data()));
        }
        auto sent = [&] {
            size_t count = 0;
            for (const auto& call : driver.Controls()) {
                count += call.command != 0x800289 ? 1 : 0;  // the device-mode question of gated rows
            }
            return count;
        };
        const size_t before = sent();
        // A fitting record still fails, with not supported, because no handler answers its flat
        // command.
        EXPECT_EQ(TqRmControl(client, kSubdevice, c.command, root.data(), c.rootSize),
                  c.status == TQ_OK ? TQ_ERR_NOT_SUPPORTED : c.status);
        // A refused record reaches the driver not at all; a fitting one as
        // its flat command (which this driver does not serve).
        EXPECT_EQ(sent() - before, c.status == TQ_OK ? 1u : 0u);
    }
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMarshalTest, AnEmptyArrayIsNotCopiedAndARecordShorterThanItsRootIsRefused)
{
    uint32_t client = AllocGpu();
    std::vector<uint8_t> received;
    ServeFlatAnswer(driver, 0x20809062, &received);
    std::vector<uint8_t> root(16, 0);
    // The count at 4 stays 0 and the address at 8 stays null, yet the call succeeds and the flat
    // record holds only the root's words.
    Put32(root, 0, 0x5);  // no elements and no array
    ASSERT_EQ(TqRmControl(client, kSubdevice, 0x20809002, root.data(), 16), TQ_OK);
    std::vector<uint8_t> expected(648, 0);
    expected[0] = 0x5;
    EXPECT_EQ(received, expected);

    received.clear();
    // A length below the 16-byte root and a null record are both refused. The received vector
    // staying empty shows that neither reached the driver.
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20809002, root.data(), 12), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20809002, nullptr, 16), TQ_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMarshalTest, ARejectedFlatCommandLeavesTheCallersRecordAndArraysAsTheyWere)
{
    uint32_t client = AllocGpu();
    // The driver scribbles 0xFF over the record and answers status 0x3B, which the caller sees as
    // invalid parameter. Neither the root nor the 40 bytes of two 20-byte elements may take any of
    // the answer.
    driver.ServeControl(0x20809062, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>& record) {
        std::fill(record.begin(), record.end(), 0xFF);
        return 0x3Bu;
    });
    std::vector<uint8_t> elements(40, 0x42);
    std::vector<uint8_t> root(16, 0);
    Put32(root, 4, 2);
    Put64(root, 8, reinterpret_cast<uint64_t>(elements.data()));
    const std::vector<uint8_t> rootBefore = root;
    EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20809002, root.data(), 16), TQ_ERR_INVALID_PARAMETER);
    EXPECT_EQ(root, rootBefore);
    EXPECT_EQ(elements, std::vector<uint8_t>(40, 0x42));
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST_F(RmMarshalTest, AGatedCommandOfADeviceInModeTwoGoesToTheDriverAsGivenAndTheModeIsAskedOnce)
{
    driver.Reset();
    auto cards = TwoCards();
    cards[0].deviceMode = 2;
    for (const auto& card : cards) {
        driver.AddCard(card);
    }
    uint32_t client = AllocGpu();
    // The root declares 2 elements: 40 bytes for 0x20809002 and 32 for 0x2080900A.
    std::vector<uint8_t> elements(64, 1);  // room for two elements of either command
    std::vector<uint8_t> root(16, 0);
    Put32(root, 4, 2);
    Put64(root, 8, reinterpret_cast<uint64_t>(elements.data()));
    // Four calls on the device in mode 2: the gated 0x2080900A goes out under its own number,
    // 0x20809002 still goes out flat as 0x20809062, and the mode is asked only once across all of
    // them. Each call returns not supported because nothing answers those commands.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(TqRmControl(client, kSubdevice, 0x2080900A, root.data(), 16), TQ_ERR_NOT_SUPPORTED);
        EXPECT_EQ(TqRmControl(client, kSubdevice, 0x20809002, root.data(), 16), TQ_ERR_NOT_SUPPORTED);
    }
    int modeQueries = 0, gatedAsGiven = 0, ungatedFlat = 0;
    for (const auto& call : driver.Controls()) {
        modeQueries += call.command == 0x800289 ? 1 : 0;
        gatedAsGiven += call.command == 0x2080900A ? 1 : 0;
        ungatedFlat += call.command == 0x20809062 ? 1 : 0;
        if (call.command == 0x800289) {
            EXPECT_EQ(call.object, kDevice);  // asked of the subdevice's device
        }
    }
    EXPECT_EQ(modeQueries, 1);
    EXPECT_EQ(gatedAsGiven, 2);
    EXPECT_EQ(ungatedFlat, 2);
    EXPECT_EQ(TqRmFree(client, client, client), TQ_OK);
}

TEST(RmMarshalDeepCopyTest, BuffersAreDeclaredWithinTheRootAndAtMostThree)
{
    uint8_t record[32] = {};
    rm_driver::RmMarshalContext context;
    // In the calls below, the arguments after the context are the root offset of the address, the
    // root offset of the count, a flag and the element size. That order follows from the next
    // test, where the address is at 0 and the count at 16.
    context.rootSize = sizeof(record);
    // Offset 32 lies past the 32-byte root, and offset 12 is refused as well. An element size of 0
    // is refused as an invalid argument rather than an offset.
    EXPECT_EQ(rm_driver::RmMarshalAddBuffer(context, 32, 0, true, 4), TQ_ERR_INVALID_OFFSET);
    EXPECT_EQ(rm_driver::RmMarshalAddBuffer(context, 12, 0, true, 4), TQ_ERR_INVALID_OFFSET);
    EXPECT_EQ(rm_driver::RmMarshalAddBuffer(context, 8, 0, true, 0), TQ_ERR_INVALID_ARGUMENT);
    for (uint32_t offset : {0u, 8u, 16u}) {
        EXPECT_EQ(rm_driver::RmMarshalAddBuffer(context, offset, 24, true, 4), TQ_OK);
    }
    // A fourth buffer is refused once three are declared.
    EXPECT_EQ(rm_driver::RmMarshalAddBuffer(context, 24, 28, true, 4), TQ_ERR_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(rm_driver::RmMarshalCopyIn(context, nullptr), TQ_ERR_INVALID_ARGUMENT);
    // Called even after the null-record failure, to release whatever the context holds.
    rm_driver::RmMarshalCopyOut(context);
}

TEST(RmMarshalDeepCopyTest, AFailedCopyInHandsBackWhatItCopiedAndLeavesTheCallerAsItWas)
{
    std::vector<uint8_t> first(8, 0x61);
    uint8_t record[24] = {};
    uint32_t two = 2;
    // Both declared buffers read their count of 2 from offset 16. The first address points at 8
    // bytes of 0x61, 2 elements of 4.
    std::memcpy(record + 16, &two, 4);  // both arrays count 2
    const uint64_t firstPointer = reinterpret_cast<uint64_t>(first.data());
    std::memcpy(record, &firstPointer, 8);  // the second array's pointer at 8 stays null
    uint8_t before[24];
    std::memcpy(before, record, sizeof(record));
    rm_driver::RmMarshalContext context;
    context.rootSize = sizeof(record);
    ASSERT_EQ(rm_driver::RmMarshalAddBuffer(context, 0, 16, true, 4), TQ_OK);
    ASSERT_EQ(rm_driver::RmMarshalAddBuffer(context, 8, 16, true, 4), TQ_OK);
    // The first array is copied and then the null second address fails the copy-in. The record and
    // the first array must still match their snapshots after CopyOut.
    EXPECT_EQ(rm_driver::RmMarshalCopyIn(context, record), TQ_ERR_INVALID_ARGUMENT);
    rm_driver::RmMarshalCopyOut(context);  // frees the first copy (the sanitizer build sees a leak otherwise)
    EXPECT_EQ(std::memcmp(record, before, sizeof(record)), 0);
    EXPECT_EQ(first, std::vector<uint8_t>(8, 0x61));
}

}  // namespace
}  // namespace ztk_test
