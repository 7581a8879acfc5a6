// The GPU registers' table and the one translation that every register's
// rows (RmDriverRegisters.h) drive: image to control record, answer to image.

#include "ztk_core/device/rm_driver/RmDriverRegisters.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "tools_layouts/reg_access_hca_layouts.h"
#include "ztk_core/device/rm_driver/RmStatus.h"

// Load and Store copy a host integer's first bytes, which are its low bytes only on a
// little-endian host. A 1-byte record field therefore gets the value's low byte.
static_assert(std::endian::native == std::endian::little, "records are host integers, written as little-endian");

namespace ztk_core {

namespace gpu_registers {

namespace {

// Room for the largest decoded layout record.
constexpr size_t kHostBytes = 512;

// ---------------------------------------------------------------- field descriptors from the rows

#define ZTK_GPU_FIELD_ROW_(layout, kind, ...) ZTK_GPU_FIELD_ROW_##kind(layout, __VA_ARGS__)
// A scalar field: count and sent are 1, and the decoded-record position and size come from the
// layout member of the same name.
#define ZTK_GPU_FIELD_ROW_FIELD(layout, name, pos, width, at, bytes, log) \
    Field{#name, pos, width, 1, 1, at, bytes, offsetof(layout, name), sizeof(layout::name), log},
// An INTEGER row gives its image size in bytes, and the width in bits is eight times that, so 4
// bytes become 32.
#define ZTK_GPU_FIELD_ROW_INTEGER(layout, name, pos, imageBytes, at, bytes, log) \
    Field{#name, pos, 8 * (imageBytes), 1, 1, at, bytes, offsetof(layout, name), sizeof(layout::name), log},
// An array row keeps its element count and how many elements are sent. hostBytes is the size of
// one element, so element i lies at hostOffset + i * hostBytes.
#define ZTK_GPU_FIELD_ROW_FIELD_ARRAY(layout, name, count, pos, width, at, bytes, sent, log) \
    Field{#name, pos, width, count, sent, at, bytes, offsetof(layout, name), sizeof(layout::name[0]), log},

// For each ROWS register this defines its Field array and a check that its decoded layout fits the
// 512-byte host buffer. It also defines an Unpack that constructs the layout there and decodes the
// image into it.
#define ZTK_GPU_DESCRIBE_ROWS(name, id, command, recordSize, imageSize, layout, flags)                  \
    constexpr Field kFields##name[] = {ZTK_GPU_ROWS_##name(ZTK_GPU_FIELD_ROW_, layout)};                 \
    static_assert(sizeof(layout) <= kHostBytes, "decoded record of " #name " does not fit");           \
    void Unpack##name(void* host, const uint8_t* image) { layout##_unpack(new (host) layout{}, image); }
// NONE registers get no rows, layout or unpack.
#define ZTK_GPU_DESCRIBE_NONE(...)
#define ZTK_GPU_DESCRIBE(kind, ...) ZTK_GPU_DESCRIBE_##kind(__VA_ARGS__)

ZTK_GPU_REGISTERS(ZTK_GPU_DESCRIBE)

// ---------------------------------------------------------------- the registers' own steps

// PEUCG: each payload word becomes a 6-byte entry of its low 12 bits, its
// bit 15 and a zero byte, and its high half.
void FillEntryPayload(const Register& reg, const uint8_t* host, uint8_t* record)
{
    // PEUCG's entries start at record byte 508; the assert makes 508 + 47 * 6 land on 790, the
    // record's size.
    constexpr uint32_t kFirstEntry = 508;
    constexpr uint32_t kEntryBytes = 6;
    // The decoded payload words come from the host buffer that BuildRecord filled through the
    // register's unpack.
    const auto* decoded = reinterpret_cast<const reg_access_gpu_peucg*>(host);
    constexpr uint32_t kEntries = sizeof(reg_access_gpu_peucg::payload) / sizeof(reg_access_gpu_peucg::payload[0]);
    static_assert(kFirstEntry + kEntries * kEntryBytes == 790, "the entries fill the record");
    (void)reg;
    for (uint32_t i = 0; i < kEntries; ++i) {
        const uint32_t word = decoded->payload[i];
        uint8_t* entry = record + kFirstEntry + i * kEntryBytes;
        // Example: word 0x12348ABC gives low 0xABC, bit 15 = 1 and high 0x1234, so the entry's
        // bytes are BC 0A 01 00 34 12. Bits 12 to 14 are not carried.
        const uint16_t low = static_cast<uint16_t>(word & 0xFFF);
        const uint16_t high = static_cast<uint16_t>(word >> 16);
        memcpy(entry, &low, 2);
        entry[2] = static_cast<uint8_t>((word >> 15) & 1);
        entry[3] = 0;
        memcpy(entry + 4, &high, 2);
    }
}

// MORD: the answer is decoded and the caller's page packed field by field;
// the key, the address and the inline words the answer cannot hold read 0,
// and the bits outside the page's fields keep the caller's values.
void RepackDumpPage(const Register& reg, const uint8_t* record, uint8_t* image)
{
    (void)reg;
    // The answer is decoded from the answer area, after bWrite, not from the start of the record.
    reg_access_gpu_mord_answer answer{};
    reg_access_gpu_mord_answer_unpack(&answer, record + kAnswerOffset);
    reg_access_hca_resource_dump_ext page{};
    page.segment_type = answer.segment_type;
    page.seq_num = answer.seq_num;
    page.vhca_id_valid = answer.vhca_id_valid;
    page.inline_dump = answer.inline_dump;
    page.more_dump = answer.more_dump;
    page.vhca_id = answer.vhca_id;
    page.index1 = answer.index1;
    page.index2 = answer.index2;
    page.num_of_obj2 = answer.num_of_obj2;
    page.num_of_obj1 = answer.num_of_obj1;
    page.device_opaque = answer.device_opaque;
    page.size = answer.size;
    // Only the answer's 38 inline words are copied, into the first 38 places of the page's array.
    std::copy(std::begin(answer.inline_data), std::end(answer.inline_data), page.inline_data);
    reg_access_hca_resource_dump_ext_pack(&page, image);
}

// The pack writes only the bits of its fields; the rest stays the caller's.
static_assert(reg_access_gpu_mord_answer_size() <= kAnswerBytes);

// Only PEUCG (0x506c) has a fill step and only MORD (0x9153) a copy-back step. Being constexpr,
// the table's entries are filled at compile time.
constexpr FillStep FillStepOf(uint16_t id) { return id == 0x506c ? FillEntryPayload : nullptr; }
constexpr CopyBackStep CopyBackStepOf(uint16_t id) { return id == 0x9153 ? RepackDumpPage : nullptr; }

// ---------------------------------------------------------------- the table

#define ZTK_GPU_ENTRY_ROWS(name, id, command, recordSize, imageSize, layout, flags)                        \
    Register{#name, "AccessRegister" #name, id, command, recordSize, imageSize, kFields##name,            \
             static_cast<uint8_t>(std::size(kFields##name)), Unpack##name, sizeof(layout), flags,          \
             FillStepOf(id), CopyBackStepOf(id)},
// No fields, no unpack and host size 0: BuildRecord writes only bWrite, and the answer comes back
// through the plain copy.
#define ZTK_GPU_ENTRY_NONE(name, id, command, recordSize, imageSize, layout, flags)                        \
    Register{#name, "AccessRegister" #name, id, command, recordSize, imageSize, nullptr, 0, nullptr, 0,   \
             flags, FillStepOf(id), CopyBackStepOf(id)},
#define ZTK_GPU_ENTRY(kind, ...) ZTK_GPU_ENTRY_##kind(__VA_ARGS__)

// Built from the same register list as the translators, so there is one entry per translator.
constexpr Register kRegisters[] = {ZTK_GPU_REGISTERS(ZTK_GPU_ENTRY)};

// Every row lies inside its record, after the answer area, and no two rows
// share a record byte; ids ascend, so the lookup can halve.
constexpr bool TableIsSound()
{
    // Checked at compile time for every register and every row.
    for (size_t r = 0; r < std::size(kRegisters); ++r) {
        const Register& reg = kRegisters[r];
        // Strictly ascending ids also rule out duplicates, which FindRegister's binary search
        // needs.
        if (r > 0 && kRegisters[r - 1].id >= reg.id) {
            return false;
        }
        // A record must reach at least the input offset 497 and be at most 790 bytes. The image
        // must fit the 496-byte answer area that CopyBack copies from.
        if (reg.recordSize > kLargestRecord || reg.recordSize < kInputOffset || reg.imageSize > kAnswerBytes) {
            return false;
        }
        bool used[kLargestRecord] = {};
        for (uint8_t f = 0; f < reg.fieldCount; ++f) {
            const Field& field = reg.fields[f];
            // Load and Store move record elements through a 64-bit value, so elements must be 1 to
            // 8 bytes.
            if (field.sent > field.count || field.recordBytes == 0 || field.recordBytes > 8) {
                return false;
            }
            // Rows placed by the register's own step are left out of the placement check.
            if (field.recordOffset == 0) {
                continue;
            }
            // Example: MCIA's dword array starts at 516 and sends 32 four-byte elements, ending at
            // 644, where password_msb starts. That row ends at 648, MCIA's record size.
            const uint32_t end = field.recordOffset + field.sent * field.recordBytes;
            if (field.recordOffset < kInputOffset || end > reg.recordSize) {
                return false;
            }
            for (uint32_t at = field.recordOffset; at < end; ++at) {
                if (used[at]) {
                    return false;
                }
                used[at] = true;
            }
        }
    }
    return true;
}
static_assert(TableIsSound(), "a register row lies outside its record, overlaps another, or ids are out of order");
// Adding or removing a register means changing this count.
static_assert(std::size(kRegisters) == 56);

uint64_t Load(const uint8_t* at, uint32_t bytes)
{
    // Zeroed first, so a short load leaves the high bytes 0.
    uint64_t value = 0;
    memcpy(&value, at, bytes);
    return value;
}

void Store(uint8_t* at, uint32_t bytes, uint64_t value) { memcpy(at, &value, bytes); }

// The bytes >= 8 test avoids a shift by 64. Example: 0x1FF for 1 byte shifts down to 1, so it does
// not fit.
bool Fits(uint64_t value, uint32_t bytes) { return bytes >= 8 || value >> (8 * bytes) == 0; }

// Example: "oPAOSParams.bWrite: 1", or "oUNDRIParams.bWrite :1" with the blank colon.
std::string LineText(const Register& reg, const char* field, bool blankColon)
{
    return std::string("o") + reg.name + "Params." + field + (blankColon ? " :" : ": ");
}

}  // namespace

const Register* Registers() { return kRegisters; }
uint32_t RegisterCount() { return static_cast<uint32_t>(std::size(kRegisters)); }

// Binary search over the ascending ids; an id above 0xFFFF never equals a 16-bit table id, so it
// finds nothing.
const Register* FindRegister(uint32_t id)
{
    const Register* end = std::end(kRegisters);
    const Register* found = std::lower_bound(std::begin(kRegisters), end, id,
                                             [](const Register& reg, uint32_t key) { return reg.id < key; });
    return found != end && found->id == id ? found : nullptr;
}

uint32_t BuildRecord(const Register& reg, const uint8_t* image, bool write, uint8_t* record)
{
    // The refusal comes before the record is touched.
    if (write && (reg.flags & ZTK_GPU_NO_SET) != 0) {
        return TQ_ERR_INVALID_METHOD;
    }
    // Bytes that no row writes, such as the gaps between rows, are sent as zero.
    memset(record, 0, reg.recordSize);
    record[kWriteOffset] = write ? 1 : 0;
    alignas(16) uint8_t host[kHostBytes];
    // NONE registers have no unpack and no fields, so the host buffer is never read for them.
    if (reg.unpack != nullptr) {
        reg.unpack(host, image);
    }
    for (uint8_t f = 0; f < reg.fieldCount; ++f) {
        const Field& field = reg.fields[f];
        if (field.recordOffset == 0) {
            continue;
        }
        // Only the first sent elements go out; MLPC's word array has 8 elements and sends 2, to
        // 512 and 516.
        for (uint32_t i = 0; i < field.sent; ++i) {
            const uint64_t value = Load(host + field.hostOffset + i * field.hostBytes, field.hostBytes);
            // A value the record cannot hold is refused, never cut.
            if (write && !Fits(value, field.recordBytes)) {
                return TQ_ERR_INVALID_PARAMETER;
            }
            // On a GET there is no fit check, and only the value's low recordBytes bytes are
            // stored.
            Store(record + field.recordOffset + i * field.recordBytes, field.recordBytes, value);
        }
    }
    // The fill step runs after the rows and writes record bytes that no row claims.
    if (reg.fill != nullptr) {
        reg.fill(reg, host, record);
    }
    return TQ_OK;
}

void CopyBack(const Register& reg, const uint8_t* record, uint8_t* image)
{
    if (reg.copyBack != nullptr) {
        reg.copyBack(reg, record, image);
        return;
    }
    // Without a step, the answer area already holds the image, so imageSize bytes are copied as
    // they are.
    memcpy(image, record + kAnswerOffset, reg.imageSize);
}

std::vector<std::string> DebugLines(const Register& reg, const uint8_t* record)
{
    const bool blankColon = (reg.flags & ZTK_GPU_BLANK_COLON) != 0;
    std::vector<std::string> lines;
    lines.push_back(LineText(reg, "bWrite", blankColon) + std::to_string(record[kWriteOffset]));
    // Places run from 1 to fieldCount, and each place scans every field, so fields print in log
    // order, not row order. A field with log 0 never prints.
    for (int place = 1; place <= reg.fieldCount; ++place) {
        for (uint8_t f = 0; f < reg.fieldCount; ++f) {
            const Field& field = reg.fields[f];
            if (std::abs(field.log) != place) {
                continue;
            }
            std::string line = LineText(reg, field.name, blankColon);
            if (field.log > 0) {
                // Only the first element's record bytes are shown. A negative log leaves the line
                // without a value, as for MCIA's password.
                line += std::to_string(Load(record + field.recordOffset, field.recordBytes));
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

}  // namespace gpu_registers

}  // namespace ztk_core
