// The I2C masters inside PCI devices, driven through CR-space registers: the
// classic gateway (a control and a data word per step of up to 4 bytes) and
// the SMBus gateway of newer devices (a register block whose bit positions
// come from a parameter set).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "zqcr/i2c/i2c_internal.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {

// Maps an address-width mode to its byte count. Unknown modes give 0, and so does kI2cNoAddress,
// because it has no case here and falls to the default.
int I2cAddressBytes(uint32_t mode)
{
    switch (mode) {
    case kI2cTwoBytes: return 2;
    case kI2cFourBytes: return 4;
    case kI2cOneByte: return 1;
    default: return 0;
    }
}

namespace {

// CR word whose low 16 bits are taken as the hardware id, both here and in ClassicGatewayAddress.
constexpr uint32_t kHwIdWord = 0xf0014;
constexpr const char* kGatewayIndexVariable = "ZQCR_I2C_GW";

// ---- shared by both kinds ----

// The busy bits of both gateways: 5001 reads back to back, then 100 us
// apart, EBUSY after 5012.
constexpr int kFastPolls = 5001;
// Polls 1 to 5001 read back to back. Polls 5002 to 5012 each sleep 100 us first, so a gateway that
// never finishes costs about 1.1 ms of sleep on top of the fast reads.
constexpr int kMaxPolls = 5012;
constexpr useconds_t kPollSleepUs = 100;

// Reads word until done(word); the word, or -1 with errno.
template <typename Done>
int PollWord(mfile* mf, unsigned int address, uint32_t& word, Done done)
{
    // Returns 0 with the finishing word left in `word`. It returns -1 as soon as a read fails,
    // without retrying.
    for (int poll = 1; poll <= kMaxPolls; ++poll) {
        if (poll > kFastPolls) {
            usleep(kPollSleepUs);
        }
        if (mread4(mf, address, &word) != 4) {
            return -1;
        }
        if (done(word)) {
            return 0;
        }
    }
    errno = EBUSY;
    return -1;
}

// Read-modify-write of one CR word. `clear` is applied after `set`, so a bit in both masks ends up
// cleared. The messages go to stderr and the caller only sees false.
bool SetBits(mfile* mf, unsigned int address, uint32_t set, uint32_t clear, const char* readFailure,
             const char* writeFailure)
{
    uint32_t word = 0;
    if (mread4(mf, address, &word) != 4) {
        std::fputs(readFailure, stderr);
        return false;
    }
    if (mwrite4(mf, address, (word | set) & ~clear) != 4) {
        std::fputs(writeFailure, stderr);
        return false;
    }
    return true;
}

// The gateway index from ZQCR_I2C_GW; 0 when unset or not wholly a number.
unsigned long GatewayIndex()
{
    const char* text = std::getenv(kGatewayIndexVariable);
    if (text == nullptr) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    // Base 0 takes "0x" as hex and a leading "0" as octal, so "0x2" gives 2. "2a" or an empty
    // value is rejected with a warning and gives 0.
    unsigned long index = std::strtoul(text, &end, 0);
    if (*text == '\0' || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "-W- Bad format for %s env variable (%s). Expecting a numerical value. Ignoring.\n",
                     kGatewayIndexVariable, text);
        return 0;
    }
    return index;
}

// The hardware id the open read, else read now; false when it cannot be read.
bool HardwareId(mfile* mf, uint32_t& id)
{
    // A cached id of 0 counts as unknown, so the word is read again. The read value is not stored
    // back into the handle.
    if (mf->hw_dev_id != 0) {
        id = mf->hw_dev_id;
        return true;
    }
    uint32_t word = 0;
    if (mread4(mf, kHwIdWord, &word) != 4) {
        return false;
    }
    id = word & 0xffff;
    return true;
}

// The bytes of a value as a gateway moves them, most significant first.
void BigEndianBytes(uint32_t value, int count, uint8_t* bytes)
{
    // Example: value 0x1234 with count 2 gives {0x12, 0x34}. A count of 0 writes nothing.
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
    }
}

// Inverse of BigEndianBytes: {0x12, 0x34} gives 0x1234.
uint32_t BigEndianNumber(const uint8_t* bytes, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// ---- the classic gateway ----

constexpr uint32_t kCommandWrite = 0x40000000;
// Command codes sit in bits 29-31 of the control word. kCommandEnd is the write and read bits
// together, and kCommandBusy covers all three.
constexpr uint32_t kCommandRead = 0x20000000;
constexpr uint32_t kCommandEnd = 0x60000000;
constexpr uint32_t kCommandBusy = 0xe0000000;
// Lives in the word at gateway + 12, not in the control word.
constexpr uint32_t kPrimaryEnable = 1u << 22;
constexpr uint32_t kStatusDone = 7;
constexpr uint32_t kStatusRetry = 6;
// Bounds the retry loops of i2c_gateway_write and i2c_gateway_read.
constexpr int kClassicAttempts = 100;
constexpr useconds_t kOffsetPauseUs = 8;

struct GatewayRow {
    uint32_t ids[5];
    // Rows are zero-padded. Every row has a nonzero addresses[0], so falling back to index 0
    // always finds a gateway.
    uint32_t addresses[6]; // 0: no gateway of that index
};

constexpr GatewayRow kClassicGateways[] = {
    {{0x1ff}, {0xf0800, 0xf0820, 0xf0850}},
    {{0x1f5, 0x1f7}, {0xf0180, 0xf01a0}},
    {{0x209, 0x20b, 0x247, 0x249, 0x24b}, {0xf0800, 0xf0820, 0xf0850, 0xf0880, 0xf08b0, 0xf08e0}},
};

const GatewayRow* ClassicRow(uint32_t id)
{
    for (const GatewayRow& row : kClassicGateways) {
        // A row matches when InTable reports the id among its ids.
        if (InTable(row.ids, id)) {
            return &row;
        }
    }
    return nullptr;
}

// The handle's gateway address, computed once, with the primary switched on.
uint32_t ClassicGatewayAddress(mfile* mf)
{
    // A cached nonzero address short-circuits everything, including the environment lookup and the
    // enable check.
    if (mf->i2c_gw.gw_addr != 0) {
        return mf->i2c_gw.gw_addr;
    }
    uint32_t address = kClassicGatewayOther;
    // Only handles with no methods table look up the hardware id. All others use
    // kClassicGatewayOther directly.
    if (mf->methods == nullptr) {
        uint32_t word = 0;
        if (mread4(mf, kHwIdWord, &word) != 4) {
            std::fputs("Failed to read dev_id\n", stderr);
            return 0;
        }
        address = kClassicGatewayDefault;
        if (const GatewayRow* row = ClassicRow(word & 0xffff)) {
            unsigned long index = GatewayIndex();
            // Example: id 0x1f5 with ZQCR_I2C_GW=2 hits addresses[2] == 0, warns, and uses index 0
            // (0xf0180). The warning only fires when the variable is set, because an unset
            // variable already gives index 0.
            if (index > 5 || row->addresses[index] == 0) {
                std::fprintf(stderr, "-W- Bad %s value (%s) for this device. Ignoring.\n", kGatewayIndexVariable,
                             std::getenv(kGatewayIndexVariable));
                index = 0;
            }
            address = row->addresses[index];
        }
    }
    uint32_t enable = 0;
    if (mread4(mf, address + 12, &enable) != 4) {
        std::fputs("Failed to read primary_en_word\n", stderr);
        return 0;
    }
    // A failed enable write is only reported. The address is still cached and returned. A failed
    // read, by contrast, returns 0 and caches nothing.
    if ((enable & kPrimaryEnable) == 0 && mwrite4(mf, address + 12, enable | kPrimaryEnable) != 4) {
        std::fputs("Failed to write primary_en_word\n", stderr);
    }
    mf->i2c_gw.gw_addr = address;
    return address;
}

// Waits for the step to end; its status (bits 16-18), or -1 with errno.
int ClassicWait(mfile* mf, uint32_t gateway)
{
    uint32_t control = 0;
    // The step is finished once bits 29-31 of the control word read back clear.
    if (PollWord(mf, gateway, control, [](uint32_t word) { return (word & kCommandBusy) == 0; }) != 0) {
        return -1;
    }
    return static_cast<int>((control >> 16) & 7);
}

int ClassicStep(mfile* mf, uint32_t gateway, uint32_t command, int count)
{
    // The 7-bit secondary address fills bits 0-6. Data steps carry count - 1 from bit 22, for
    // example 3 << 22 for four bytes. The end step carries no length.
    uint32_t control = (mf->i2c_secondary & 0x7fu) | command;
    if (command != kCommandEnd) {
        control |= static_cast<uint32_t>(count - 1) << 22;
    }
    if (mwrite4(mf, gateway, control) != 4) {
        return -1;
    }
    return ClassicWait(mf, gateway);
}

int ClassicWriteBytes(mfile* mf, uint32_t gateway, const uint8_t* bytes, int count)
{
    // Data is left-aligned in the word at gateway + 4: bytes {0x12, 0x34} with count 2 become
    // 0x12340000.
    if (mwrite4(mf, gateway + 4, BigEndianNumber(bytes, count) << (8 * (4 - count))) != 4) {
        return -1;
    }
    return ClassicStep(mf, gateway, kCommandWrite, count);
}

// The offset phase of a transfer: the status, 7 when there is no offset.
int ClassicOffset(mfile* mf, uint32_t gateway, unsigned int offset)
{
    uint8_t bytes[4];
    int count = i2c_encode_address(bytes, mf->i2c_addr_width, offset);
    // With no offset to send, the status is reported as done so callers go straight to the data
    // phase.
    int status = count == 0 ? static_cast<int>(kStatusDone) : ClassicWriteBytes(mf, gateway, bytes, count);
    // The pause follows every offset phase, including an empty one.
    usleep(kOffsetPauseUs);
    return status;
}

bool ValidCount(int count)
{
    // 3 is rejected here, although the SMBus entry points accept 1 to 4.
    return count == 1 || count == 2 || count == 4;
}

// ---- the SMBus gateway ----

struct SmbusParams {
    // Bit positions in the control word at base and in the status word at base + 4.
    int goBit;
    int readLengthShift;
    int secondaryShift;
    int readBit;
    int typeShift;
    int startBit;
    int busyBit;
    int enableBit;
    // nackOffset is relative to the gateway base. stride is the distance between consecutive
    // gateway indexes.
    uint32_t nackOffset;
    uint32_t stride;
};

constexpr SmbusParams kSmbusDefault = {3, 4, 12, 19, 21, 28, 30, 31, 0x108, 0x800};
// Used only when the hardware id reads as 0x21e.
constexpr SmbusParams kSmbus21e = {2, 3, 11, 18, 20, 27, 30, 31, 0x10c, 0x1000};
constexpr uint32_t kNackBit = 1u << 1;
constexpr uint32_t kBootRecord = 0xf0208;
constexpr uint32_t kGpioEnable1 = 0xf2028;
constexpr uint32_t kGpioEnable0 = 0xf202c;

struct GpioPair {
    uint32_t first;
    uint32_t second;
};

// Indexed by the ZQCR_I2C_GW value. Its 14 rows cover indexes 0-13, the largest SmbusLargestIndex
// allows for 0x21e.
constexpr GpioPair kGpio21e[] = {
    {0x8a2100, 0x8a2110}, {0x8a21c0, 0x8a21d0}, {0x8a21e0, 0x8a21f0}, {0x8a2200, 0x8a2210}, {0x8a2220, 0x8a2230},
    {0x8a2240, 0x8a2250}, {0x8a2260, 0x8a2270}, {0x8a2120, 0x8a2130}, {0x8a2140, 0x8a2150}, {0x8a2160, 0x8a2170},
    {0x8a2280, 0x8a2290}, {0x8a2300, 0x8a2310}, {0x8a2320, 0x8a2330}, {0x8a22c0, 0x8a22d0},
};

// The GPIO function words a forced SMBus transfer borrows, kept for its end.
struct SavedGpio {
    // One copy for the whole process. The lock covers each enable or disable call on its own, and
    // disable restores whatever the latest enable stored.
    std::mutex mutex;
    uint32_t enable1 = 0;
    uint32_t enable0 = 0;
};

SavedGpio& Saved()
{
    static SavedGpio saved;
    return saved;
}

const SmbusParams& SmbusSelectParams(mfile* mf)
{
    uint32_t id = 0;
    // An unreadable id falls back to the default parameters.
    return HardwareId(mf, id) && id == 0x21e ? kSmbus21e : kSmbusDefault;
}

unsigned long SmbusLargestIndex(mfile* mf)
{
    uint32_t id = 0;
    // A forced SMBus handle allows indexes 0-5 without reading the id.
    if (mf->i2c_gw.smbus_forced || !HardwareId(mf, id)) {
        return 5;
    }
    switch (id) {
    case 0x218: case 0x21c: case 0x21e: case 0x224: return 13;
    case 0x212: case 0x216: case 0x20f: return 10;
    default: return 6;
    }
}

// The SMBus index from ZQCR_I2C_GW, within what the device has.
unsigned long SmbusIndex(mfile* mf)
{
    unsigned long index = GatewayIndex();
    // An index above the device's largest is replaced by 0 with a warning.
    if (index > SmbusLargestIndex(mf)) {
        std::fprintf(stderr, "-W- Bad %s value (%d) for this device. Ignoring.\n", kGatewayIndexVariable,
                     static_cast<int>(index));
        return 0;
    }
    return index;
}

// Address of gateway 0; false when the hardware id cannot be read.
bool SmbusPrimaryAddress(mfile* mf, uint32_t& primary)
{
    const char* arm = std::getenv("ZQCR_I2C_ARM_GW");
    // A nonzero numeric value selects a fixed gateway without reading the id. Text that strtoul
    // reads as 0 is ignored.
    if (arm != nullptr && std::strtoul(arm, nullptr, 0) != 0) {
        primary = 0x3404200;
        return true;
    }
    uint32_t id = 0;
    if (!HardwareId(mf, id)) {
        return false;
    }
    switch (id) {
    case 0x218: case 0x21c: primary = 0xf5200; break;
    case 0x224: case 0x21e: primary = 0x8a5400; break;
    default: primary = 0xf4200; break;
    }
    return true;
}

// The handle's SMBus gateway, computed and prepared once; -1 on failure.
int64_t SmbusGatewayBase(mfile* mf, const SmbusParams& params)
{
    if (mf->i2c_gw.gw_addr != 0) {
        return mf->i2c_gw.gw_addr;
    }
    unsigned long index = SmbusIndex(mf);
    uint32_t primary = 0;
    if (!SmbusPrimaryAddress(mf, primary)) {
        std::fputs("Failed to get primary address\n", stderr);
        return -1;
    }
    // Example: id 0x218 with default parameters and index 2 gives 0xf5200 + 2 * 0x800 = 0xf6200.
    uint32_t base = primary + static_cast<uint32_t>(index) * params.stride;
    // Cached before the setup writes, so only the first call per handle performs them, and it does
    // so even if they fail.
    mf->i2c_gw.gw_addr = base;
    // Failures are reported and the gateway is tried all the same.
    SetBits(mf, kBootRecord, 0, 1u << 23, "Failed to get bootrecord\n", "Failed to set bootrecord\n");
    SetBits(mf, primary + 0x324, 1u << 7, 0, "Failed to get cr primary\n", "Failed to set cr primary\n");
    SetBits(mf, base + 0x310, 0, 1u << 31, "Failed to get cr primary\n", "Failed to set cr primary\n");
    return base;
}

// Bit 17 in both GPIO words of the gateway's index (hardware id 0x21e only).
int SmbusConfigGpio(mfile* mf)
{
    uint32_t id = 0;
    if (!HardwareId(mf, id) || id != 0x21e) {
        return 0;
    }
    unsigned long index = GatewayIndex();
    // Reads ZQCR_I2C_GW directly, not SmbusIndex, so an index out of the table fails here with -1
    // instead of falling back to 0.
    if (index >= std::size(kGpio21e)) {
        return -1;
    }
    // Sets bit 17 in both words of the pair. The first failing read or write stops the loop.
    for (uint32_t address : {kGpio21e[index].first, kGpio21e[index].second}) {
        uint32_t word = 0;
        if (mread4(mf, address, &word) != 4) {
            std::fprintf(stderr, "Failed to read gpio offset: %x\n", address);
            return -1;
        }
        if (mwrite4(mf, address, word | 1u << 17) != 4) {
            std::fputs("Failed to set pin for LQ8\n", stderr);
            return -1;
        }
    }
    return 0;
}

int SmbusGpioSetup(mfile* mf)
{
    if (SmbusConfigGpio(mf) != 0) {
        std::fputs("Failed to config gpio GW\n", stderr);
        return -1;
    }
    return 0;
}

// Reads the status word at base + 4 and writes the result to the control word at base. Turning on
// sets params.enableBit. Turning off clears bit 31, which is the enableBit of both parameter sets.
int SmbusEnable(mfile* mf, uint32_t base, const SmbusParams& params, bool on)
{
    uint32_t word = 0;
    if (mread4(mf, base + 4, &word) != 4) {
        return -1;
    }
    word = on ? word | 1u << params.enableBit : word & ~(1u << 31);
    if (mwrite4(mf, base, word) != 4) {
        return -1;
    }
    if (!mf->i2c_gw.smbus_forced) {
        return 0;
    }
    SavedGpio& saved = Saved();
    std::lock_guard lock(saved.mutex);
    // Forced handles save both GPIO function words, then set bits 15-26 in enable1 and clear the
    // same bits in enable0. Turning off writes the saved values back.
    if (on) {
        if (mread4(mf, kGpioEnable1, &saved.enable1) != 4) {
            std::fputs("Failed to get GPIO functional enable1\n", stderr);
            return -1;
        }
        if (mwrite4(mf, kGpioEnable1, saved.enable1 | 0x7ff8000) != 4) {
            std::fputs("Failed to set GPIO functional enable1\n", stderr);
            return -1;
        }
        if (mread4(mf, kGpioEnable0, &saved.enable0) != 4) {
            std::fputs("Failed to get GPIO functional enable0\n", stderr);
            return -1;
        }
        if (mwrite4(mf, kGpioEnable0, saved.enable0 & 0xf8007fff) != 4) {
            std::fputs("Failed to set GPIO functional enable0\n", stderr);
            return -1;
        }
        return 0;
    }
    if (mwrite4(mf, kGpioEnable1, saved.enable1) != 4) {
        std::fputs("Failed to set GPIO functional enable1\n", stderr);
        return -1;
    }
    if (mwrite4(mf, kGpioEnable0, saved.enable0) != 4) {
        std::fputs("Failed to set GPIO functional enable0\n", stderr);
        return -1;
    }
    return SetBits(mf, kBootRecord, 1u << 23, 0, "Failed to get bootrecord\n", "Failed to set bootrecord\n") ? 0 : -1;
}

int SmbusClearNack(mfile* mf, uint32_t base, const SmbusParams& params)
{
    // Clears bit 1 at base + nackOffset so a later SmbusWait reports only the next transaction.
    return SetBits(mf, base + params.nackOffset, 0, kNackBit, "Failed to read nack\n", "Failed to write nack\n") ? 0
                                                                                                                 : -1;
}

// The data words of a transaction of `type` bytes (at most 8).
int SmbusDataWords(mfile* mf, uint32_t base, const uint8_t* bytes, int type)
{
    // Word 0 carries the secondary address in bits 25-31 and bytes 0-2 in bits 16, 8 and 0. Word 1
    // carries bytes 3-6, and word 2 carries byte 7 in bits 24-31.
    uint32_t words[3] = {static_cast<uint32_t>(mf->i2c_secondary & 0x7f) << 25, 0, 0};
    for (int i = 0; i < type; ++i) {
        uint32_t byte = bytes[i];
        if (i < 3) {
            words[0] |= byte << (16 - 8 * i);
        } else if (i < 7) {
            words[1] |= byte << (24 - 8 * (i - 3));
        } else {
            words[2] |= byte << 24;
        }
    }
    // Only the words the bytes reach are written, from base + 0x80 on. Example: a one-byte offset
    // and two data bytes (type 3) fit in word 0 alone, while type 5 needs two words.
    int needed = type >= 8 ? 3 : type >= 4 ? 2 : 1;
    for (int i = 0; i < needed; ++i) {
        if (mwrite4(mf, base + 0x80 + 4 * static_cast<uint32_t>(i), words[i]) != 4) {
            return -1;
        }
    }
    return 0;
}

// Waits for the gateway; 0 when the target acknowledged, 1 when it did
// not, -1 with errno when the gateway never finished or could not be read.
int SmbusWait(mfile* mf, uint32_t base, const SmbusParams& params)
{
    uint32_t status = 0;
    uint32_t busy = 1u << params.busyBit;
    // Busy clears in the status word at base + 4. Only then is the nack bit meaningful.
    if (PollWord(mf, base + 4, status, [busy](uint32_t word) { return (word & busy) == 0; }) != 0) {
        return -1;
    }
    uint32_t nack = 0;
    if (mread4(mf, base + params.nackOffset, &nack) != 4) {
        return -1;
    }
    return (nack & kNackBit) != 0 ? 1 : 0;
}

uint32_t SmbusCommand(mfile* mf, const SmbusParams& params)
{
    // Go and busy are set together with the 7-bit secondary address. SmbusWait waits for the
    // hardware to drop busy.
    return 1u << params.goBit | 1u << params.busyBit |
           static_cast<uint32_t>(mf->i2c_secondary & 0x7f) << params.secondaryShift;
}

// One write transaction of `type` bytes: 0 acknowledged, else not.
int SmbusTransaction(mfile* mf, uint32_t base, const SmbusParams& params, const uint8_t* bytes, int type)
{
    // The nack bit must be cleared before the data words and control word are written, or an old
    // nack would be reported.
    if (SmbusClearNack(mf, base, params) != 0 || SmbusDataWords(mf, base, bytes, type) != 0) {
        return -1;
    }
    // The byte count goes in at typeShift and the start bit opens the transaction. Example: a
    // two-byte offset with one data byte gives type 3.
    uint32_t control = SmbusCommand(mf, params) | 1u << params.startBit |
                       static_cast<uint32_t>(type) << params.typeShift;
    if (mwrite4(mf, base, control) != 4) {
        return -1;
    }
    return SmbusWait(mf, base, params);
}

}  // namespace

}  // namespace zqcr

using namespace zqcr;

extern "C" {

int i2c_encode_address(uint8_t* buffer, uint32_t mode, unsigned int offset)
{
    // The buffer must hold up to 4 bytes. The return value says how many were filled.
    int count = mode == kI2cNoAddress ? 0 : I2cAddressBytes(mode);
    BigEndianBytes(offset, count, buffer);
    return count;
}

int i2c_gateway_write(mfile* mf, uint32_t value, unsigned int offset, int count)
{
    if (mf == nullptr || !ValidCount(count)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t gateway = ClassicGatewayAddress(mf);
    if (gateway == 0) {
        errno = EIO;
        return -1;
    }
    uint8_t bytes[4];
    BigEndianBytes(value, count, bytes);
    // Every attempt, successful or not, closes with an end step. Any status other than 7 is
    // retried, up to 100 attempts, and only then does EIO follow.
    for (int attempt = 0; attempt < kClassicAttempts; ++attempt) {
        int status = ClassicOffset(mf, gateway, offset);
        if (status < 0) {
            return -1;
        }
        if (status == static_cast<int>(kStatusDone)) {
            status = ClassicWriteBytes(mf, gateway, bytes, count);
            if (status < 0) {
                return -1;
            }
        }
        if (ClassicStep(mf, gateway, kCommandEnd, 0) < 0) {
            return -1;
        }
        if (status == static_cast<int>(kStatusDone)) {
            return count;
        }
    }
    errno = EIO;
    return -1;
}

int i2c_gateway_read(mfile* mf, uint32_t* out, unsigned int offset, int count)
{
    if (mf == nullptr || out == nullptr || !ValidCount(count)) {
        errno = EINVAL;
        return -1;
    }
    uint32_t gateway = ClassicGatewayAddress(mf);
    if (gateway == 0) {
        errno = EIO;
        return -1;
    }
    // Unlike the write, only status 6 is retried. Any other status that is not done breaks out to
    // EIO.
    for (int attempt = 0; attempt < kClassicAttempts; ++attempt) {
        int status = ClassicOffset(mf, gateway, offset);
        uint32_t data = 0;
        if (status == static_cast<int>(kStatusDone)) {
            status = ClassicStep(mf, gateway, kCommandRead, count);
            if (status == static_cast<int>(kStatusDone) && mread4(mf, gateway + 4, &data) != 4) {
                status = -1;
            }
        }
        // A negative status from either phase still skips the end step and returns -1.
        if (status < 0 || ClassicStep(mf, gateway, kCommandEnd, 0) < 0) {
            return -1;
        }
        // The read data arrives left-aligned. For count 2, a data word of 0xabcd0000 gives 0xabcd.
        if (status == static_cast<int>(kStatusDone)) {
            *out = data >> (8 * (4 - count));
            return count;
        }
        if (status != static_cast<int>(kStatusRetry)) {
            break;
        }
    }
    errno = EIO;
    return -1;
}

int smbus_gateway_write(mfile* mf, uint32_t value, unsigned int offset, int count)
{
    if (mf == nullptr || count <= 0 || count > 4) {
        errno = EINVAL;
        return -1;
    }
    const SmbusParams& params = SmbusSelectParams(mf);
    // Here GPIO setup happens before the gateway base is computed. smbus_gateway_read does it
    // after enabling the gateway.
    if (SmbusGpioSetup(mf) != 0) {
        return -1;
    }
    int64_t base = SmbusGatewayBase(mf, params);
    if (base < 0) {
        return -1;
    }
    // Room for up to 4 offset bytes followed by up to 4 data bytes.
    uint8_t bytes[8];
    int length = i2c_encode_address(bytes, mf->i2c_addr_width, offset);
    // By default the value goes out least significant byte first: 0x1234 with count 2 gives 0x34,
    // 0x12. With ZQCR_SMBUS_TO_BE set, it gives 0x12, 0x34.
    bool bigEndian = count > 1 && std::getenv("ZQCR_SMBUS_TO_BE") != nullptr;
    for (int i = 0; i < count; ++i) {
        bytes[length + i] = static_cast<uint8_t>(value >> (8 * (bigEndian ? count - 1 - i : i)));
    }
    auto gateway = static_cast<uint32_t>(base);
    int result = SmbusEnable(mf, gateway, params, true) == 0
                     ? SmbusTransaction(mf, gateway, params, bytes, length + count)
                     : -1;
    // errno is captured before the disable, which runs on every path and could overwrite it.
    int error = errno;
    SmbusEnable(mf, gateway, params, false);
    if (result != 0) {
        errno = result < 0 ? error : EIO; // a transfer that was not acknowledged
        return -1;
    }
    return count;
}

int smbus_gateway_read(mfile* mf, uint32_t* out, unsigned int offset, int count)
{
    if (mf == nullptr || out == nullptr || count <= 0 || count > 4) {
        errno = EINVAL;
        return -1;
    }
    const SmbusParams& params = SmbusSelectParams(mf);
    int64_t base = SmbusGatewayBase(mf, params);
    if (base < 0) {
        return -1;
    }
    auto gateway = static_cast<uint32_t>(base);
    // Every failure after the base is known disables the gateway before setting errno.
    auto fail = [&](int error) {
        SmbusEnable(mf, gateway, params, false);
        errno = error;
        return -1;
    };
    if (SmbusEnable(mf, gateway, params, true) != 0 || SmbusGpioSetup(mf) != 0) {
        return fail(EIO);
    }
    uint8_t bytes[4];
    int length = i2c_encode_address(bytes, mf->i2c_addr_width, offset);
    // Read commands put count - 1 at readLengthShift, so four bytes give 3.
    uint32_t control = SmbusCommand(mf, params) | 1u << params.readBit |
                       static_cast<uint32_t>(count - 1) << params.readLengthShift;
    if (length > 0 && std::getenv("ZQCR_SMBUS_READ_IN_SINGLE_TRANS") != nullptr) {
        // The offset and the read in one transaction with a repeated start.
        if (SmbusClearNack(mf, gateway, params) != 0 || SmbusDataWords(mf, gateway, bytes, length) != 0) {
            return fail(EIO);
        }
        // In single-transaction mode the offset bytes go out at typeShift and the read follows
        // with a repeated start. Otherwise the offset is sent as its own write transaction and the
        // nack bit is cleared again before the read.
        control |= 1u << params.startBit | static_cast<uint32_t>(length) << params.typeShift;
    } else {
        if (length > 0 && SmbusTransaction(mf, gateway, params, bytes, length) != 0) {
            return fail(EIO);
        }
        if (SmbusClearNack(mf, gateway, params) != 0) {
            return fail(EIO);
        }
    }
    if (mwrite4(mf, gateway, control) != 4) {
        return fail(EIO);
    }
    int acknowledged = SmbusWait(mf, gateway, params);
    uint32_t data = 0;
    if (acknowledged != 0) {
        // errno is read as an argument before fail runs the disable, so a wait timeout keeps its
        // own errno.
        return fail(acknowledged < 0 ? errno : EIO);
    }
    if (mread4(mf, gateway + 0x80, &data) != 4) {
        return fail(EIO);
    }
    // Data is left-aligned at base + 0x80. For count 1, a data word of 0x5a000000 gives 0x5a.
    SmbusEnable(mf, gateway, params, false);
    *out = data >> (8 * (4 - count));
    return count;
}

}  // extern "C"
