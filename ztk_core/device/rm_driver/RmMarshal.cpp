/*
 * Carries control requests whose parameter records point at caller arrays. Each request is rebuilt
 * as one flat record holding the arrays inline and sent under a substitute command; the answer is
 * then copied back into the caller's record and arrays. RmMarshalDispatch picks the kRows row
 * whose command matches, skipping gated rows when the device mode is 2, and hands it to one of
 * three handlers. DeepCopy rows work on heap copies through RmMarshalContext: RmMarshalAddBuffer,
 * then RmMarshalCopyIn, then RmMarshalCopyOut on every later exit. DirectList and Nested rows read
 * and answer the caller's record in place.
 */
#include "ztk_core/device/rm_driver/RmMarshal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ztk_core/device/rm_driver/RmClientInternal.h"

namespace rm_driver {

namespace {

// Leading root bytes placed into the flat record, or taken back from it.
struct FieldMove {
    // Offset of the moved span in the caller's record, its offset in the flat record, and its
    // length in bytes.
    uint16_t rootOffset;
    uint16_t flatOffset;
    uint16_t length;
};

struct ArrayField {
    // Offsets, in the caller's record, of the 64-bit array pointer and of its 32-bit count.
    uint16_t pointerOffset;
    uint16_t countOffset;
    bool multiply;  // byte size = count x element size; else the count is the byte size
    uint32_t elementSize;
    // Where the array's bytes sit in the flat record.
    uint32_t flatOffset;
    uint32_t limit;  // bytes
};

enum class RowKind { DeepCopy, DirectList, Nested };

struct MarshalRow {
    // Matched against the request's command; a gated row is skipped when the device mode is 2.
    uint32_t command;
    bool gated;
    RowKind kind;
    // Minimum paramsSize of the caller's record, and the size of the root copy for DeepCopy rows.
    uint32_t rootSize;
    // Command and zero-filled size of the flat record that is actually sent.
    uint32_t flatCommand;
    uint32_t flatSize;
    uint8_t arrayCount;
    ArrayField arrays[3];
    // The in moves run before sending; the back moves, and the array bytes when arraysBack is set,
    // run only after both statuses are TQ_OK.
    uint8_t inCount;
    FieldMove in[5];
    bool arraysBack;
    uint8_t backCount;
    FieldMove back[4];
    uint32_t countFlatOffset;  // direct rows: where the flat record holds n
};

// A four-byte move.
constexpr FieldMove Word(uint16_t root, uint16_t flat)
{
    return {root, flat, 4};
}

// Example, first row: a 16-byte record with a count at 4 and a pointer at 8 to 20-byte elements.
// The in move copies all 16 bytes to flat offset 0, then the array is placed at flat offset 8,
// over the pointer's bytes. Up to 640 / 20 = 32 elements fit, and the flat record is 8 + 640 = 648
// bytes.
constexpr MarshalRow kRows[] = {
    {0x20809002, false, RowKind::DeepCopy, 16, 0x20809062, 648, 1, {{8, 4, true, 20, 8, 640}}, 1, {{0, 0, 16}}, true, 0, {}, 0},
    {0x2080900A, true, RowKind::DeepCopy, 16, 0x20809064, 520, 1, {{8, 4, true, 16, 8, 512}}, 1, {{0, 0, 16}}, true, 0, {}, 0},
    {0x2080A077, false, RowKind::DeepCopy, 16, 0x2080A079, 83972, 1, {{8, 0, true, 328, 4, 83968}}, 1, {{0, 0, 16}}, true, 0, {}, 0},
    {0x2080E078, false, RowKind::DeepCopy, 16, 0x2080E0AF, 80904, 1, {{8, 0, true, 316, 8, 80896}}, 1, {{0, 0, 16}}, true, 0, {}, 0},
    {0x2080900D, false, RowKind::DeepCopy, 16, 0x20809063, 520, 1, {{8, 4, true, 16, 8, 512}}, 1, {{0, 0, 16}}, true, 0, {}, 0},
    {0x2080A067, true, RowKind::DeepCopy, 48, 0x2080A028, 2192, 3,
     {{16, 8, true, 16, 12, 512}, {24, 8, true, 16, 524, 512}, {40, 32, true, 36, 1040, 1152}},
     4, {Word(0, 0), Word(4, 4), Word(8, 8), Word(32, 1036)}, true,
     4, {Word(0, 0), Word(4, 4), Word(8, 8), Word(32, 1036)}, 0},
    {0x2080A016, true, RowKind::DeepCopy, 32, 0x2080A026, 532, 1, {{24, 16, true, 16, 20, 512}},
     4, {Word(0, 0), Word(4, 4), Word(8, 8), Word(16, 16)}, true,
     3, {Word(4, 4), Word(8, 8), Word(12, 12)}, 0},
    {0x2080A062, true, RowKind::DeepCopy, 40, 0x2080A027, 1680, 2, {{16, 8, true, 16, 12, 512}, {32, 24, true, 36, 528, 1152}},
     4, {Word(0, 0), Word(4, 4), Word(8, 8), Word(24, 524)}, false, 0, {}, 0},
    {0x809901, true, RowKind::DeepCopy, 16, 0x809910, 1, 1, {{8, 0, true, 1, 0, 1}}, 0, {}, true, 0, {}, 0},
    {0x2080A083, true, RowKind::DeepCopy, 24, 0x20802096, 50704, 1, {{16, 4, false, 1, 16, 50688}}, 1, {{0, 0, 24}}, true, 0, {}, 0},
    {0x2080A040, true, RowKind::DeepCopy, 40, 0x2080A097, 1168, 1, {{8, 0, true, 16, 4, 512}},
     1, {Word(0, 0)}, true,
     4, {Word(0, 0), Word(16, 516), Word(32, 1160), Word(36, 1164)}, 0},
    {0x2080A094, false, RowKind::DeepCopy, 40, 0x2080A097, 1168, 2, {{8, 0, true, 16, 4, 512}, {24, 16, true, 20, 520, 640}},
     4, {Word(0, 0), Word(16, 516), Word(32, 1160), Word(36, 1164)}, true,
     4, {Word(0, 0), Word(16, 516), Word(32, 1160), Word(36, 1164)}, 0},
    {0x2080A061, true, RowKind::DeepCopy, 40, 0x2080A09F, 1680, 2, {{16, 8, true, 16, 12, 512}, {32, 24, true, 36, 528, 1152}},
     4, {Word(0, 0), Word(4, 4), Word(8, 8), Word(24, 524)}, true,
     4, {Word(0, 0), Word(4, 4), Word(8, 8), Word(24, 524)}, 0},
    {0x2080D003, false, RowKind::DeepCopy, 16, 0x2080D041, 648, 1, {{8, 4, true, 20, 8, 640}}, 1, {{0, 0, 16}}, true, 0, {}, 0},
    {0x2080A041, false, RowKind::DeepCopy, 24, 0x2080A043, 4088, 1, {{8, 0, true, 16, 4, 4080}},
     1, {Word(0, 0)}, true, 1, {Word(16, 4084)}, 0},
    {0x2080A069, false, RowKind::DeepCopy, 32, 0x2080A00D, 532, 1, {{24, 16, true, 16, 20, 512}}, 1, {{0, 0, 32}}, true, 0, {}, 0},
    {0x2080A0A1, false, RowKind::DeepCopy, 32, 0x2080A0BE, 17348, 2, {{8, 0, true, 16, 4, 4080}, {24, 16, true, 52, 4088, 13260}},
     2, {Word(0, 0), Word(16, 4084)}, true, 2, {Word(0, 0), Word(16, 4084)}, 0},
    {0x2080A0A2, false, RowKind::DeepCopy, 32, 0x2080A0BF, 17348, 2, {{8, 0, true, 16, 4, 4080}, {24, 16, true, 52, 4088, 13260}},
     2, {Word(0, 0), Word(16, 4084)}, true, 2, {Word(0, 0), Word(16, 4084)}, 0},
    {0x2080A065, false, RowKind::DeepCopy, 24, 0x2080A07F, 1032, 1, {{16, 8, true, 4, 12, 1020}}, 1, {{0, 0, 24}}, true, 0, {}, 0},
    {0x20802002, false, RowKind::DirectList, 24, 0x2080200B, 780, 1, {{8, 16, true, 24, 8, 768}},
     2, {Word(0, 0), Word(4, 4)}, true, 2, {Word(0, 0), Word(4, 4)}, 776},
    {0x2080A003, false, RowKind::DirectList, 24, 0x2080A00C, 268, 1, {{8, 16, true, 8, 8, 256}},
     2, {Word(0, 0), Word(4, 4)}, true, 2, {Word(0, 0), Word(4, 4)}, 264},
    {0x2080A06A, true, RowKind::Nested, 416, 0x2080A06B, 42264, 0, {}, 0, {}, true, 0, {}, 0},
    {0x2080E06B, true, RowKind::Nested, 416, 0x2080E06C, 42264, 0, {}, 0, {}, true, 0, {}, 0},
};
// Adding or removing a row must update this count.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 23);

// Evaluated at compile time: each array pointer must be 8-aligned and inside the root, each count
// word must be inside the root, and every array limit and field move must fit both records.
// countFlatOffset is not covered.
constexpr bool RowsFitTheirRecords()
{
    for (const MarshalRow& row : kRows) {
        for (int i = 0; i < row.arrayCount; ++i) {
            const ArrayField& array = row.arrays[i];
            if (array.pointerOffset + 8u > row.rootSize || array.pointerOffset % 8 != 0 ||
                array.countOffset + 4u > row.rootSize || array.flatOffset + array.limit > row.flatSize) {
                return false;
            }
        }
        for (int i = 0; i < row.inCount; ++i) {
            if (row.in[i].rootOffset + row.in[i].length > row.rootSize ||
                row.in[i].flatOffset + row.in[i].length > row.flatSize) {
                return false;
            }
        }
        for (int i = 0; i < row.backCount; ++i) {
            if (row.back[i].rootOffset + row.back[i].length > row.rootSize ||
                row.back[i].flatOffset + row.back[i].length > row.flatSize) {
                return false;
            }
        }
    }
    return true;
}
static_assert(RowsFitTheirRecords(), "a marshalling row reaches outside its records");

uint32_t ReadWord(const uint8_t* record, uint32_t offset)
{
    // memcpy allows unaligned offsets; values are in host byte order.
    uint32_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

void WriteWord(uint8_t* record, uint32_t offset, uint32_t value)
{
    std::memcpy(record + offset, &value, sizeof(value));
}

uint8_t* ReadPointer(const uint8_t* record, uint32_t offset)
{
    // The 64-bit field is taken as an address without any check here.
    uint64_t value;
    std::memcpy(&value, record + offset, sizeof(value));
    return reinterpret_cast<uint8_t*>(value);
}

// Bytes of one array as the caller's record declares them; false when the
// size does not fit 32 bits.
bool ArrayBytes(const ArrayField& array, const uint8_t* root, uint64_t* bytes)
{
    // The 32-bit count is widened first, so count × element size cannot wrap; 33 × 20 = 660 passes
    // here and is then rejected against the 640 limit.
    uint64_t count = ReadWord(root, array.countOffset);
    *bytes = array.multiply ? count * array.elementSize : count;
    return *bytes <= UINT32_MAX;
}

// Sends the flat record in place of the caller's command; the answered
// status goes into the caller's control record.
TqStatus SendFlat(RmControlParams& control, uint32_t flatCommand, std::vector<uint8_t>& flat)
{
    // Only client and object carry over; the caller's command and record are replaced by the flat
    // ones.
    RmControlParams request {};
    request.client = control.client;
    request.object = control.object;
    request.command = flatCommand;
    request.params = reinterpret_cast<uint64_t>(flat.data());
    request.paramsSize = static_cast<uint32_t>(flat.size());
    // The returned status is the call's own result, while the driver's answer is in
    // request.status; that is copied to the caller, so callers check both.
    TqStatus result = RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberControl, sizeof(request),
                                       RmRequest(kRmNumberControl, sizeof(request)), &request, &request.status);
    control.status = request.status;
    return result;
}

bool AllocateFlat(std::vector<uint8_t>& flat, uint32_t size)
{
    try {
        // assign zero-fills, so bytes that no move or array writes go out as zero; a failed
        // allocation becomes false instead of an exception.
        flat.assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

TqStatus MarshalDeepCopy(const MarshalRow& row, RmControlParams& control)
{
    uint8_t* caller = reinterpret_cast<uint8_t*>(control.params);
    // Every check before the context is set up returns without touching the caller's record.
    if (caller == nullptr || control.paramsSize < row.rootSize) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    // Every array must fit its place in the flat record before anything is copied.
    uint64_t bytes[3] = {};
    for (int i = 0; i < row.arrayCount; ++i) {
        if (!ArrayBytes(row.arrays[i], caller, &bytes[i])) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        // A size that fits 32 bits but exceeds the row's limit is a resources error, not an
        // argument error.
        if (bytes[i] > row.arrays[i].limit) {
            return TQ_ERR_INSUFFICIENT_RESOURCES;
        }
    }
    RmMarshalContext context;
    context.rootSize = row.rootSize;
    for (int i = 0; i < row.arrayCount; ++i) {
        // Buffers are registered in row order, so buffer i matches array i.
        TqStatus status = RmMarshalAddBuffer(context, row.arrays[i].pointerOffset, row.arrays[i].countOffset,
                                             row.arrays[i].multiply, row.arrays[i].elementSize);
        if (status != TQ_OK) {
            return status;
        }
    }
    // CopyIn swaps each array pointer in context.root for the address of a heap copy. A failure
    // here still falls through to CopyOut, which frees whatever was made.
    TqStatus status = RmMarshalCopyIn(context, caller);
    std::vector<uint8_t> flat;
    if (status == TQ_OK && !AllocateFlat(flat, row.flatSize)) {
        status = TQ_ERR_NO_MEMORY;
    }
    if (status == TQ_OK) {
        for (int i = 0; i < row.inCount; ++i) {
            // The moves read from context.root, not from the caller's record; in moves run before
            // the arrays, so an array placed over a moved span overwrites it.
            std::memcpy(flat.data() + row.in[i].flatOffset, context.root + row.in[i].rootOffset, row.in[i].length);
        }
        for (int i = 0; i < row.arrayCount; ++i) {
            if (context.buffers[i].copy != nullptr) {
                // bytes[i] is the size checked against the limit; a null copy (count 0) leaves
                // that region zero.
                std::memcpy(flat.data() + row.arrays[i].flatOffset, context.buffers[i].copy, bytes[i]);
            }
        }
        status = SendFlat(control, row.flatCommand, flat);
        if (status == TQ_OK && control.status == TQ_OK) {
            // Results go into the heap copies and into context.root. CopyOut then writes the
            // copies to the caller's arrays, restores the caller's pointers and copies the root
            // back over the caller's record.
            if (row.arraysBack) {
                for (int i = 0; i < row.arrayCount; ++i) {
                    if (context.buffers[i].copy != nullptr) {
                        std::memcpy(context.buffers[i].copy, flat.data() + row.arrays[i].flatOffset, bytes[i]);
                    }
                }
            }
            for (int i = 0; i < row.backCount; ++i) {
                std::memcpy(context.root + row.back[i].rootOffset, flat.data() + row.back[i].flatOffset,
                            row.back[i].length);
            }
        }
    }
    // Runs on success and on failure alike once CopyIn has been attempted.
    RmMarshalCopyOut(context);
    return status;
}

// Records read and answered in place: words at 0 and 4, the array's pointer
// at 8 and its count at 16.
TqStatus MarshalDirectList(const MarshalRow& row, RmControlParams& control)
{
    // Unlike DeepCopy, no root copy is made: the caller's record is read and answered directly.
    uint8_t* caller = reinterpret_cast<uint8_t*>(control.params);
    if (caller == nullptr || control.paramsSize < row.rootSize) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    const ArrayField& array = row.arrays[0];
    // Example, row 0x20802002: 24-byte elements with a 768-byte limit, so a count of 32 is the
    // most accepted and 33 is rejected.
    const uint32_t count = ReadWord(caller, array.countOffset);
    const uint64_t bytes = static_cast<uint64_t>(count) * array.elementSize;
    if (bytes > array.limit) {
        return TQ_ERR_INSUFFICIENT_RESOURCES;
    }
    uint8_t* elements = ReadPointer(caller, array.pointerOffset);
    // A null pointer is accepted only with a count of 0.
    if (count != 0 && elements == nullptr) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    std::vector<uint8_t> flat;
    if (!AllocateFlat(flat, row.flatSize)) {
        return TQ_ERR_NO_MEMORY;
    }
    for (int i = 0; i < row.inCount; ++i) {
        std::memcpy(flat.data() + row.in[i].flatOffset, caller + row.in[i].rootOffset, row.in[i].length);
    }
    if (count != 0) {
        std::memcpy(flat.data() + array.flatOffset, elements, bytes);
    }
    // The flat record carries the count at countFlatOffset, for example 776 for the first direct
    // row, just past its 8 + 768 array bytes.
    WriteWord(flat.data(), row.countFlatOffset, count);
    TqStatus status = SendFlat(control, row.flatCommand, flat);
    // On failure, the caller's record and array are left as they were.
    if (status != TQ_OK || control.status != TQ_OK) {
        return status;
    }
    for (int i = 0; i < row.backCount; ++i) {
        std::memcpy(caller + row.back[i].rootOffset, flat.data() + row.back[i].flatOffset, row.back[i].length);
    }
    // No more elements come back than the caller's array holds.
    const uint32_t answered = std::min(ReadWord(flat.data(), row.countFlatOffset), count);
    // For example, a driver answer of 40 against a caller count of 10 writes 10 and copies back 10
    // elements.
    WriteWord(caller, array.countOffset, answered);
    if (answered != 0) {
        std::memcpy(elements, flat.data() + array.flatOffset, static_cast<size_t>(answered) * array.elementSize);
    }
    return TQ_OK;
}

// Up to 16 entries, each with two arrays, and one further array.
TqStatus MarshalNested(const MarshalRow& row, RmControlParams& control)
{
    // Caller layout, from these constants: a 16-byte header with the entry count at 4 and the two
    // per-entry array counts at 8 and 12. Then come 16 entries of 24 bytes from offset 16, each
    // holding 8 data bytes and pointers at 8 and 16. After them sit a word at 400, the tail count
    // at 404 and the tail pointer at 408, 416 bytes in all.
    constexpr uint32_t kEntries = 16;
    constexpr uint32_t kEntryRoot = 16;
    constexpr uint32_t kEntryRootSize = 24;
    constexpr uint32_t kEntryFlat = 16;
    // In the flat record, each entry takes 2568 bytes from offset 16: its 8 bytes, the first array
    // at +8 (up to 1408 = 32 × 44) and the second at +1416 (up to 1152 = 32 × 36). The entries end
    // at 16 + 16 × 2568 = 41104, where the caller's 8 bytes from offset 400 go, followed by the
    // tail at 41112; 41112 + 1152 = 42264 is the row's flat size.
    constexpr uint32_t kEntryFlatSize = 2568;
    constexpr uint32_t kFirstSize = 44;
    constexpr uint32_t kFirstLimit = 1408;
    constexpr uint32_t kSecondSize = 36;
    constexpr uint32_t kSecondLimit = 1152;
    constexpr uint32_t kSecondFlat = 1416;
    constexpr uint32_t kTailLimit = 1152;

    uint8_t* caller = reinterpret_cast<uint8_t*>(control.params);
    if (caller == nullptr || control.paramsSize < row.rootSize) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    const uint32_t entries = ReadWord(caller, 4);
    // The two array counts apply to every entry alike, and the tail elements use the second
    // array's 36-byte size.
    const uint64_t first = ReadWord(caller, 8);
    const uint64_t second = ReadWord(caller, 12);
    const uint64_t tail = ReadWord(caller, 404);
    if (entries > kEntries) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    // The per-entry limits are checked only when there are entries; with 0 entries, those counts
    // are not looked at.
    if (tail * kSecondSize > kTailLimit ||
        (entries > 0 && (second * kSecondSize > kSecondLimit || first * kFirstSize > kFirstLimit))) {
        return TQ_ERR_INSUFFICIENT_RESOURCES;
    }
    uint8_t* tailElements = ReadPointer(caller, 408);
    bool missing = tail != 0 && tailElements == nullptr;
    // Each entry in use must have a pointer for every nonzero count; slots past entries are not
    // checked.
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = caller + kEntryRoot + kEntryRootSize * i;
        missing = missing || (first != 0 && ReadPointer(entry, 8) == nullptr) ||
                  (second != 0 && ReadPointer(entry, 16) == nullptr);
    }
    if (missing) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    std::vector<uint8_t> flat;
    if (!AllocateFlat(flat, row.flatSize)) {
        return TQ_ERR_NO_MEMORY;
    }
    // The header words go over as they are, counts included.
    std::memcpy(flat.data(), caller, 16);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = caller + kEntryRoot + kEntryRootSize * i;
        uint8_t* out = flat.data() + kEntryFlat + kEntryFlatSize * i;
        std::memcpy(out, entry, 8);
        if (first != 0) {
            std::memcpy(out + 8, ReadPointer(entry, 8), first * kFirstSize);
        }
        if (second != 0) {
            std::memcpy(out + kSecondFlat, ReadPointer(entry, 16), second * kSecondSize);
        }
    }
    // The caller's word at 400 and the tail count at 404 move together.
    std::memcpy(flat.data() + 41104, caller + 400, 8);
    if (tail != 0) {
        std::memcpy(flat.data() + 41112, tailElements, tail * kSecondSize);
    }
    TqStatus status = SendFlat(control, row.flatCommand, flat);
    if (status != TQ_OK || control.status != TQ_OK) {
        return status;
    }
    // Counts the driver answers are kept to what the caller's arrays hold.
    const uint32_t answeredEntries = std::min(ReadWord(flat.data(), 4), entries);
    const uint32_t answeredFirst = std::min<uint32_t>(ReadWord(flat.data(), 8), static_cast<uint32_t>(first));
    const uint32_t answeredSecond = std::min<uint32_t>(ReadWord(flat.data(), 12), static_cast<uint32_t>(second));
    const uint32_t answeredTail = std::min<uint32_t>(ReadWord(flat.data(), 41108), static_cast<uint32_t>(tail));
    // The words at 0 and 400 come back unclamped; every count is the smaller of the answer and
    // what was sent.
    WriteWord(caller, 0, ReadWord(flat.data(), 0));
    WriteWord(caller, 4, answeredEntries);
    WriteWord(caller, 8, answeredFirst);
    WriteWord(caller, 12, answeredSecond);
    WriteWord(caller, 400, ReadWord(flat.data(), 41104));
    WriteWord(caller, 404, answeredTail);
    if (answeredTail != 0) {
        std::memcpy(tailElements, flat.data() + 41112, answeredTail * kSecondSize);
    }
    for (uint32_t i = 0; i < answeredEntries; ++i) {
        uint8_t* entry = caller + kEntryRoot + kEntryRootSize * i;
        const uint8_t* in = flat.data() + kEntryFlat + kEntryFlatSize * i;
        // Only the entry's first 8 bytes are rewritten, so its two pointers stay the caller's.
        std::memcpy(entry, in, 8);
        if (answeredFirst != 0) {
            std::memcpy(ReadPointer(entry, 8), in + 8, answeredFirst * kFirstSize);
        }
        if (answeredSecond != 0) {
            std::memcpy(ReadPointer(entry, 16), in + kSecondFlat, answeredSecond * kSecondSize);
        }
    }
    return TQ_OK;
}

}  // namespace

TqStatus RmMarshalAddBuffer(RmMarshalContext& context, uint32_t pointerOffset, uint32_t countOffset, bool multiply,
                            uint32_t elementSize)
{
    // At most four buffers fit a context.
    if (context.buffersInUse >= 4) {
        return TQ_ERR_INSUFFICIENT_RESOURCES;
    }
    // The pointer must be 8-aligned with all 8 bytes inside the root, and the count's 4 bytes must
    // be inside it too.
    if (pointerOffset >= context.rootSize || pointerOffset % 8 != 0 || pointerOffset + 8 > context.rootSize ||
        countOffset + 4 > context.rootSize) {
        return TQ_ERR_INVALID_OFFSET;
    }
    // Refused even when multiply is false, where the element size is not used.
    if (elementSize == 0) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    RmMarshalBuffer& buffer = context.buffers[context.buffersInUse - 1];
    buffer = RmMarshalBuffer{};
    buffer.pointerOffset = pointerOffset;
    buffer.countOffset = countOffset;
    buffer.multiply = multiply ? 1 : 0;
    buffer.elementSize = elementSize;
    ++context.buffersInUse;
    return TQ_OK;
}

TqStatus RmMarshalCopyIn(RmMarshalContext& context, void* callerRecord)
{
    if (context.buffersInUse > 4) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    if (callerRecord == nullptr || context.rootSize == 0) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    // Once the root is allocated, a later failure leaves the copies made so far in the context for
    // RmMarshalCopyOut to release.
    context.root = static_cast<uint8_t*>(std::malloc(context.rootSize));
    if (context.root == nullptr) {
        return TQ_ERR_NO_MEMORY;
    }
    std::memcpy(context.root, callerRecord, context.rootSize);
    context.callerRecord = callerRecord;
    // For each buffer with a nonzero count, the caller's array is copied to the heap and its
    // address replaces the pointer in the root. A zero count leaves copy null and the caller's
    // pointer in place.
    for (uint32_t i = 0; i + 1 < context.buffersInUse; ++i) {
        RmMarshalBuffer& buffer = context.buffers[i];
        const uint64_t count = ReadWord(context.root, buffer.countOffset);
        if (count == 0) {
            continue;
        }
        const uint64_t bytes = buffer.multiply ? count * buffer.elementSize : count;
        // The same 32-bit bound as ArrayBytes.
        if (bytes > UINT32_MAX) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        uint8_t* callerArray = ReadPointer(context.root, buffer.pointerOffset);
        if (callerArray == nullptr) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        buffer.copy = static_cast<uint8_t*>(std::malloc(bytes));
        if (buffer.copy == nullptr) {
            return TQ_ERR_NO_MEMORY;
        }
        std::memcpy(buffer.copy, callerArray, bytes);
        buffer.bytes = static_cast<uint32_t>(bytes);
        // The caller's address is kept so that CopyOut can restore it and write the results back.
        buffer.callerPointer = reinterpret_cast<uint64_t>(callerArray);
        const uint64_t copyAddress = reinterpret_cast<uint64_t>(buffer.copy);
        std::memcpy(context.root + buffer.pointerOffset, &copyAddress, sizeof(copyAddress));
    }
    return TQ_OK;
}

void RmMarshalCopyOut(RmMarshalContext& context)
{
    // Walks the buffers in reverse and skips null copies, so it also handles a CopyIn that stopped
    // partway or never allocated.
    for (uint32_t i = context.buffersInUse - 1; i-- > 0;) {
        RmMarshalBuffer& buffer = context.buffers[i];
        if (buffer.copy == nullptr) {
            continue;
        }
        // The copy's own size bounds what goes back, whatever count the answer holds.
        if (context.root != nullptr && ReadWord(context.root, buffer.countOffset) != 0) {
            std::memcpy(reinterpret_cast<void*>(buffer.callerPointer), buffer.copy, buffer.bytes);
        }
        if (context.root != nullptr) {
            std::memcpy(context.root + buffer.pointerOffset, &buffer.callerPointer, sizeof(buffer.callerPointer));
        }
        std::free(buffer.copy);
        buffer.copy = nullptr;
    }
    if (context.root != nullptr) {
        // The root, now holding the caller's pointers again, replaces the caller's whole record of
        // rootSize bytes.
        std::memcpy(context.callerRecord, context.root, context.rootSize);
        std::free(context.root);
        context.root = nullptr;
    }
}

bool RmDeviceModeIsTwo(uint32_t client, uint32_t object)
{
    // With no entry for the object the answer is false, so gated rows apply.
    RmDeviceEntryRef entry = RmFindDeviceEntry(client, object);
    if (entry == nullptr) {
        return false;
    }
    // A cached mode is used once deviceModeKnown is set; the release store below publishes
    // deviceMode before the flag.
    if (entry->deviceModeKnown.load(std::memory_order_acquire)) {
        return entry->deviceMode.load(std::memory_order_relaxed) == 2;
    }
    uint32_t mode = 0;
    RmControlParams request {};
    request.client = client;
    // The query goes to the entry's device handle, not to the requested object.
    request.object = entry->device;
    request.command = kRmCommandDeviceMode;
    request.params = reinterpret_cast<uint64_t>(&mode);
    request.paramsSize = sizeof(mode);
    if (RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberControl, sizeof(request),
                         RmRequest(kRmNumberControl, sizeof(request)), &request, &request.status) != TQ_OK ||
        request.status != TQ_OK) {
        // A failed query is not cached, so the next call asks again; gated rows apply in the
        // meantime.
        return false;
    }
    entry->deviceMode.store(mode, std::memory_order_relaxed);
    entry->deviceModeKnown.store(1, std::memory_order_release);
    return mode == 2;
}

bool RmMarshalDispatch(RmControlParams& control, TqStatus* status)
{
    for (const MarshalRow& row : kRows) {
        // The commands in kRows are distinct, so at most one row can match; a gated row skipped
        // for mode 2 leaves the request unmarshalled and returns false.
        if (row.command != control.command || (row.gated && RmDeviceModeIsTwo(control.client, control.object))) {
            continue;
        }
        switch (row.kind) {
        case RowKind::DeepCopy:
            *status = MarshalDeepCopy(row, control);
            break;
        case RowKind::DirectList:
            *status = MarshalDirectList(row, control);
            break;
        case RowKind::Nested:
            *status = MarshalNested(row, control);
            break;
        }
        // true means the request was handled and *status holds its result; false leaves *status
        // untouched.
        return true;
    }
    return false;
}

size_t RmMarshalRowCount()
{
    return sizeof(kRows) / sizeof(kRows[0]);
}

RmMarshalRowInfo RmMarshalRow(size_t index)
{
    // index must be below RmMarshalRowCount(); it is used as is.
    const MarshalRow& row = kRows[index];
    // Array entries past arrayCount stay value-initialized, so Nested rows report no arrays.
    RmMarshalRowInfo info {row.command, row.flatCommand, row.flatSize, row.gated, row.rootSize,
                           row.kind == RowKind::Nested, row.arrayCount, {}};
    for (int i = 0; i < row.arrayCount; ++i) {
        info.arrays[i] = {row.arrays[i].pointerOffset, row.arrays[i].countOffset, row.arrays[i].elementSize,
                          row.arrays[i].multiply};
    }
    return info;
}

}  // namespace rm_driver
