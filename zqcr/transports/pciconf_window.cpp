// CR space through the configuration file of a PCI function, from user level.

#include "zqcr/transports/pciconf_window.h"

#include <byteswap.h>
#include <endian.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqcr/transports/access_methods.h"
#include "zqcr/transports/pci_node.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_lock_file.h"

namespace zqcr {
namespace {

// VSEC registers, by offset from the capability.
constexpr uint32_t kSpaceRegister = 4;
// The VSEC registers sit at these offsets from mf->vsec_offset; ReadRegister and WriteRegister add
// that offset to each one, so the capability must be found before any of them is used.
constexpr uint32_t kCounterRegister = 8;
constexpr uint32_t kSemaphoreRegister = 12;
constexpr uint32_t kAddressRegister = 16;
constexpr uint32_t kDataRegister = 20;

// The low 16 bits of the space register select the space, addresses are limited to 30 bits, bit 30
// of the address register reports a syndrome and bit 31 is the completion flag, which ReadWrite4
// also sets to start a write.
constexpr uint32_t kSpaceMask = 0xffff;
constexpr uint32_t kMaxAddress = 0x3fffffff;
constexpr uint32_t kSyndromeBit = 1u << 30;
constexpr uint32_t kFlagBit = 1u << 31;
constexpr uint32_t kAddressOutOfRange = 3;

// With a 1000-microsecond pause, a busy semaphore costs up to about 2049 ms, while the flag pauses
// only on every sixteenth of its 2049 looks, 128 pauses or about 128 ms in all.
constexpr int kSemaphoreAttempts = 2049;
constexpr int kFlagReads = 2049;
constexpr int kFlagReadsBetweenSleeps = 16;
constexpr unsigned int kPauseMicroseconds = 1000;

// The older window.
constexpr off_t kLegacyAddress = 0x58;
constexpr off_t kLegacyData = 0x5c;

// The BAR window's flush word.
constexpr uint32_t kBarFlushWord = 0xf0380;

// Values of the id word that user_flush_workaround and legacy_window_probe compare against; they
// are matched as whole words.
constexpr uint32_t kWindowAbsent = 0xbadacce5;
constexpr uint32_t kWindowFloating = 0xffffffff;
constexpr uint32_t kWindowUsable = 0xbad0cafe;

// The hook is atomic so that a test may install it while another thread is in Pause; each Pause
// loads it again.
std::atomic<PciconfSleep> sleepHook{nullptr};

void Pause()
{
    PciconfSleep sleep = sleepHook.load();
    if (sleep != nullptr) {
        sleep(kPauseMicroseconds);
    } else {
        usleep(kPauseMicroseconds);
    }
}

// One 32-bit word of configuration space: 0, or the code of the failure
// (perror with what when the system call failed; a short transfer is EIO).
int ReadConfig(int fd, off_t at, uint32_t& value, int code, const char* what)
{
    uint32_t raw = 0;
    // pread at an explicit offset leaves the descriptor's file position alone, so these accesses
    // need no seek and do not move the file position.
    ssize_t got = pread(fd, &raw, sizeof(raw), at);
    if (got == sizeof(raw)) {
        value = le32toh(raw);
        return 0;
    }
    // Only a failed system call is printed, and only when a label is given; a short transfer
    // prints nothing and reports EIO instead.
    if (got < 0) {
        if (what != nullptr) {
            std::perror(what);
        }
    } else {
        errno = EIO;
    }
    return code;
}

int WriteConfig(int fd, off_t at, uint32_t value, const char* what)
{
    uint32_t raw = htole32(value);
    ssize_t put = pwrite(fd, &raw, sizeof(raw), at);
    if (put == sizeof(raw)) {
        return 0;
    }
    if (put < 0) {
        if (what != nullptr) {
            std::perror(what);
        }
    } else {
        errno = EIO;
    }
    // Unlike a read, a failed write always reports kPciconfWriteFailed.
    return kPciconfWriteFailed;
}

int ReadRegister(mfile* mf, uint32_t reg, uint32_t& value, const char* what)
{
    return ReadConfig(mf->fd, mf->vsec_offset + reg, value, kPciconfReadFailed, what);
}

int WriteRegister(mfile* mf, uint32_t reg, uint32_t value, const char* what)
{
    return WriteConfig(mf->fd, mf->vsec_offset + reg, value, what);
}

// The errno of a code whose step did not set one from a system call.
void SetErrnoOf(int code)
{
    // Read and write failures are left out because the failing pread or pwrite, or
    // ReadConfig/WriteConfig on a short transfer, has already set errno.
    switch (code) {
    case kPciconfBadAddress:
    case kPciconfSpaceNotSupported: errno = EINVAL; break;
    case kPciconfSemaphoreLocked: errno = EBUSY; break;
    case kPciconfFlagTimeout: errno = EIO; break;
    default: break; // set by the failed read or write
    }
}

int SetSpace(mfile* mf, int space)
{
    uint32_t value = 0;
    if (int code = ReadRegister(mf, kSpaceRegister, value, "read domain")) {
        return code;
    }
    // Only the low 16 bits are replaced, so the upper bits of the register (including the status
    // that is read back next) keep their values; for example 0xa0000002 with space 3 becomes
    // 0xa0000003.
    value = (value & ~kSpaceMask) | (static_cast<uint32_t>(space) & kSpaceMask);
    if (int code = WriteRegister(mf, kSpaceRegister, value, "write domain")) {
        return code;
    }
    if (int code = ReadRegister(mf, kSpaceRegister, value, "read status")) {
        return code;
    }
    // The space is taken only when the device echoes it back and the top three bits of the
    // register (value >> 29) are not all zero; for example 0x20000003 for space 3 succeeds, while
    // 0x00000003 returns kPciconfSpaceNotSupported.
    if ((value & kSpaceMask) == static_cast<uint32_t>(space)) {
        return (value >> 29) != 0 ? 0 : kPciconfSpaceNotSupported;
    }
    Debug("actual_space_value != expected_space_value. expected_space_value: 0x%x actual_space_value: 0x%x. "
          "Meaning space: 0x%x is not supported.\n", static_cast<unsigned>(space), value & kSpaceMask,
          static_cast<unsigned>(space));
    return kPciconfSpaceNotSupported;
}

// The flag says the access is done: 0 for a write, 1 for a read. Most
// accesses are done at the first look, so only every sixteenth look sleeps.
int WaitFlag(mfile* mf, uint32_t expected)
{
    // Looks are counted from 1, so the pause comes after looks 16, 32, and so on, and never before
    // the first look.
    for (int look = 1; look <= kFlagReads; ++look) {
        uint32_t value = 0;
        if (int code = ReadRegister(mf, kAddressRegister, value, "read flag")) {
            return code;
        }
        if ((value >> 31) == expected) {
            return 0;
        }
        if (look % kFlagReadsBetweenSleeps == 0) {
            Pause();
        }
    }
    return kPciconfFlagTimeout;
}

// The syndrome code of the last access (0 when it succeeded).
int ReadSyndrome(mfile* mf, uint32_t& code)
{
    uint32_t value = 0;
    if (int failed = ReadRegister(mf, kAddressRegister, value, "read domain")) {
        return failed;
    }
    code = 0;
    // The space register is read for the code only when bit 30 of the address register is set;
    // otherwise the code stays 0.
    if ((value & kSyndromeBit) == 0) {
        return 0;
    }
    if (int failed = ReadRegister(mf, kSpaceRegister, value, nullptr)) {
        return failed;
    }
    // The syndrome code is the four bits 24..27 of the space register, so a value of 0x03000000
    // gives code 3, kAddressOutOfRange.
    code = (value >> 24) & 0xf;
    return 0;
}

int ReadWrite4(mfile* mf, unsigned int address, uint32_t* value, bool write)
{
    // kMaxAddress is 0x3fffffff, so an address that reaches bit 30 or 31 is refused before it
    // could collide with the syndrome or flag bits.
    if (address > kMaxAddress) {
        errno = EINVAL;
        return kPciconfBadAddress;
    }
    if (write) {
        // The data goes in before the address because the address write, with bit 31 set, is what
        // starts the device's write.
        if (int code = WriteRegister(mf, kDataRegister, *value, "write value")) {
            return code;
        }
        if (int code = WriteRegister(mf, kAddressRegister, address | kFlagBit, "write offset")) {
            return code;
        }
        return WaitFlag(mf, 0);
    }
    if (int code = WriteRegister(mf, kAddressRegister, address, "write offset")) {
        return code;
    }
    // The data register is read even when waiting for the flag timed out; the timeout code is
    // still returned, so the caller must not trust *value then.
    int waited = WaitFlag(mf, 1);
    if (int code = ReadRegister(mf, kDataRegister, *value, "read value")) {
        return code;
    }
    return waited;
}

// One access under the semaphore: the first failure's code.
int SendCommand(mfile* mf, int space, unsigned int address, uint32_t* value, bool write)
{
    if (int code = pciconf_semaphore(mf, true)) {
        return code;
    }
    // The semaphore is released even when selecting the space or the access fails, and the caller
    // sees the first failure; a release error is reported only when everything before it
    // succeeded.
    int code = SetSpace(mf, space);
    if (code == 0) {
        code = ReadWrite4(mf, address, value, write);
    }
    int released = pciconf_semaphore(mf, false);
    return code != 0 ? code : released;
}

// A word access, retried once in the paired space when a device with the
// alternate spaces says the address is out of range: 4 or -1.
int Word(mfile* mf, unsigned int offset, uint32_t* value, bool write)
{
    const char* name = write ? "zqcr_pciconf_mwrite4" : "zqcr_pciconf_mread4";
    // Word returns 4 like a read or write of four bytes, or -1 with errno set, never a step code.
    if (int code = SendCommand(mf, mf->address_space, offset, value, write)) {
        SetErrnoOf(code);
        return -1;
    }
    // Only devices with pxir_vsec_supp report the out-of-range syndrome, so other devices finish
    // after the first command.
    if (!mf->pxir_vsec_supp) {
        return 4;
    }
    uint32_t syndrome = 0;
    if (ReadSyndrome(mf, syndrome) != 0) {
        Debug("Reading syndrome failed, aborting\n");
        return -1;
    }
    if (syndrome != kAddressOutOfRange) {
        return 4;
    }
    Debug("%s: zqcr_pciconf_send_pci_cmd_int failed (syndrome is set and syndrome_code is ADDRESS_OUT_OF_RANGE) "
          "when trying to access address_space: 0x%x at offset: 0x%x\n", name, mf->address_space, offset);
    // swap_pci_address_space changes mf->address_space, and the handle keeps the swapped space
    // after this call, so later accesses start in it.
    swap_pci_address_space(mf);
    if (int code = SendCommand(mf, mf->address_space, offset, value, write)) {
        Debug("%s: zqcr_pciconf_send_pci_cmd_int failed (OPERATIONAL error), after retry, when trying to access "
              "address_space: 0x%x at offset: 0x%x\n", name, mf->address_space, offset);
        SetErrnoOf(code);
        return -1;
    }
    if (ReadSyndrome(mf, syndrome) != 0) {
        Debug("Reading syndrome failed, aborting\n");
        return -1;
    }
    if (syndrome == kAddressOutOfRange) {
        Debug("%s: zqcr_pciconf_send_pci_cmd_int failed (syndrome is set and syndrome_code is "
              "ADDRESS_OUT_OF_RANGE), after retry, when trying to access address_space: 0x%x at offset: 0x%x\n",
              name, mf->address_space, offset);
        errno = EINVAL;
        return -1;
    }
    Debug("%s: zqcr_pciconf_send_pci_cmd_int, after retry, successfully accessed address_space: 0x%x at offset: "
          "0x%x\n", name, mf->address_space, offset);
    return 4;
}

// A block under one take of the semaphore: the bytes moved before the first
// failed word, or -1.
int BlockOperation(mfile* mf, unsigned int offset, uint8_t* data, int length, bool write)
{
    // Lengths must be whole words; for example 6 is refused with EINVAL before the semaphore is
    // taken.
    if (length < 0 || length % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    if (int code = pciconf_semaphore(mf, true)) {
        SetErrnoOf(code);
        return -1;
    }
    int result = length;
    if (int code = SetSpace(mf, mf->address_space)) {
        SetErrnoOf(code);
        result = -1;
    } else {
        // All words share one take of the semaphore and one space selection, unlike Word, which
        // takes the semaphore again for each command.
        for (int done = 0; done < length; done += 4) {
            uint32_t word;
            std::memcpy(&word, data + done, 4);
            if (int code = ReadWrite4(mf, offset + static_cast<unsigned int>(done), &word, write)) {
                SetErrnoOf(code);
                // A partial count reports the bytes moved before the failing word; for example, a
                // failure on the third word of a 16-byte block returns 8, and a read has filled
                // data only up to that point.
                result = done;
                break;
            }
            if (!write) {
                std::memcpy(data + done, &word, 4);
            }
        }
    }
    // errno is saved because the release may overwrite the errno of the failure that is being
    // reported.
    int saved = errno;
    pciconf_semaphore(mf, false);
    errno = saved;
    return result;
}

int Block(mfile* mf, unsigned int offset, uint8_t* data, int length, bool write)
{
    const char* name = write ? "mwrite4_block_pciconf" : "mread4_block_pciconf";
    const char* moved = write ? "bytes_written" : "bytes_read";
    // The syndrome is checked even when the first attempt returned -1, so a failed block may still
    // be retried in the paired space.
    int result = BlockOperation(mf, offset, data, length, write);
    if (!mf->pxir_vsec_supp) {
        return result;
    }
    uint32_t syndrome = 0;
    if (ReadSyndrome(mf, syndrome) != 0) {
        Debug("Reading syndrome failed. %s: 0x%x\n", moved, result);
        return result;
    }
    if (syndrome != kAddressOutOfRange) {
        return result;
    }
    Debug("%s: block_op_pciconf failed (syndrome is set and syndrome_code is ADDRESS_OUT_OF_RANGE) when trying to "
          "access address_space: 0x%x at offset: 0x%x. %s: 0x%x\n", name, mf->address_space, offset, moved, result);
    swap_pci_address_space(mf);
    // The retry repeats the whole block from the start in the swapped space, and its count
    // replaces the first attempt's count.
    result = BlockOperation(mf, offset, data, length, write);
    if (ReadSyndrome(mf, syndrome) != 0) {
        Debug("Reading syndrome failed. %s: 0x%x\n", moved, result);
    } else if (syndrome == kAddressOutOfRange) {
        Debug("%s: block_op_pciconf failed (syndrome is set and syndrome_code is ADDRESS_OUT_OF_RANGE) after "
              "retry. when trying to access address_space: 0x%x at offset: 0x%x. %s: 0x%x\n", name,
              mf->address_space, offset, moved, result);
        // The words were not where the block asked for them.
        errno = EINVAL;
        return -1;
    }
    return result;
}

// The 1 MiB window's word at offset; null (errno EINVAL) outside the window.
volatile uint32_t* BarWindowWord(mfile* mf, unsigned int offset)
{
    // The last word allowed starts at 0xffffc, since kBarWindowSize - 4 is 0xffffc; an offset of
    // 0x100000 or beyond, or a handle without a mapping, is refused.
    if (offset > kBarWindowSize - 4 || mf->bar == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return MappedWord(mf, offset);
}

// After a write through the window, a write of 0 to the flush word that
// reads back as 0 tells that the device took it. Releases the lock that the
// caller took.
int BarFlush(mfile* mf)
{
    *MappedWord(mf, kBarFlushWord) = 0;
    // The poll loop does not sleep; it gives up after kFlushPolls (0x1000000) reads that are not
    // 0, and then reports EIO.
    int result = -1;
    for (uint64_t poll = 0; poll < kFlushPolls; ++poll) {
        if (*MappedWord(mf, kBarFlushWord) == 0) {
            result = 0;
            break;
        }
    }
    if (result != 0) {
        errno = EIO;
    }
    // The lock is released whatever the polling found, and a failed unlock also makes the flush
    // fail, so callers pair Lock with BarFlush and never unlock after it.
    if (lock_file_op(mf->methods->lock_fd_table, LOCK_UN) != 0) {
        result = -1;
    }
    return result;
}

// The lock file of the handle's current node (none: descriptor 0).
int Lock(mfile* mf)
{
    // The lock is taken through the methods table's lock file, so Lock and Unlock work only on
    // handles with a methods table.
    return lock_file_op(mf->methods->lock_fd_table, LOCK_EX);
}

void Unlock(mfile* mf)
{
    // Unlock keeps errno so that a failure of the access it follows is not hidden by the unlock.
    int saved = errno;
    lock_file_op(mf->methods->lock_fd_table, LOCK_UN);
    errno = saved;
}

}  // namespace

void SetPciconfSleep(PciconfSleep sleep)
{
    sleepHook.store(sleep);
}

int pciconf_space_cap_bit(int space)
{
    // Spaces 1 through 7 keep their own number as their bit, and the other known spaces map to
    // bits 8 to 15; for example 257 gives bit 10, and an unknown space gives 0.
    switch (space) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: return space;
    case 10: return 8;
    case 15: return 9;
    case 257: return 10;
    case 258: return 11;
    case 259: return 12;
    case 263: return 13;
    case 266: return 14;
    case 12: return 15;
    default: return 0;
    }
}

uint32_t find_pci_capability(mfile* mf, uint8_t id)
{
    constexpr off_t kCapabilityPointer = 0x34;
    constexpr uint8_t kLastHeaderByte = 63;
    // Each read under the lock of the configuration file, as a second tool
    // may be walking the same space.
    auto read = [mf](off_t at, void* bytes, size_t size) {
        // Each one- or two-byte read takes and releases the lock on its own, so the walk can see
        // changes made between reads.
        if (Lock(mf) != 0) {
            return false;
        }
        bool got = pread(mf->fd, bytes, size, at) == static_cast<ssize_t>(size);
        Unlock(mf);
        return got;
    };
    uint8_t pointer = 0;
    if (!read(kCapabilityPointer, &pointer, 1)) {
        return 0;
    }
    // visited stops a capability list that loops back on itself; any pointer is followed at most
    // once, so the walk ends after at most 256 steps.
    bool visited[256] = {};
    // Pointers of 63 or less point into the standard header and end the walk; the header's byte 0
    // is the capability id and byte 1 the next pointer.
    while (pointer > kLastHeaderByte && !visited[pointer]) {
        visited[pointer] = true;
        uint8_t capability[2];
        if (!read(pointer, capability, sizeof(capability))) {
            return 0;
        }
        if (capability[0] == id) {
            // The offset returned is always above 63, so 0 can safely mean not found or failed.
            return pointer;
        }
        pointer = capability[1];
    }
    return 0;
}

int pciconf_semaphore(mfile* mf, bool take)
{
    if (!take) {
        // Release writes 0 without checking who holds the semaphore, so only a caller that took it
        // should release it.
        return WriteRegister(mf, kSemaphoreRegister, 0, "unlock semaphore");
    }
    // The device hands out tickets from its counter; the semaphore is ours
    // when it holds the ticket we wrote into it.
    for (int attempt = 0; attempt < kSemaphoreAttempts; ++attempt) {
        uint32_t owner = 0;
        if (int code = ReadRegister(mf, kSemaphoreRegister, owner, "read counter")) {
            return code;
        }
        // A nonzero semaphore means someone holds it; that look pauses and counts as one of the
        // 2049 attempts.
        if (owner != 0) {
            Pause();
            continue;
        }
        uint32_t ticket = 0;
        if (int code = ReadRegister(mf, kCounterRegister, ticket, "read counter")) {
            return code;
        }
        if (int code = WriteRegister(mf, kSemaphoreRegister, ticket, "write counter to semaphore")) {
            return code;
        }
        if (int code = ReadRegister(mf, kSemaphoreRegister, owner, "read counter")) {
            return code;
        }
        // If another process won the race, the read-back shows its ticket and the loop tries
        // again.
        if (owner == ticket) {
            return 0;
        }
    }
    return kPciconfSemaphoreLocked;
}

int pciconf_probe_space(mfile* mf, int space)
{
    // A probe leaves the selected space behind, so a later access must select its own space again,
    // as SendCommand and BlockOperation do.
    if (SetSpace(mf, space) != 0) {
        return 0;
    }
    // The result of pciconf_space_cap_bit is used as a shift, so an unknown space sets bit 0 of
    // vsec_spaces.
    mf->vsec_spaces |= 1u << pciconf_space_cap_bit(space);
    return 1;
}

int zqcr_pciconf_mread4(mfile* mf, unsigned int offset, uint32_t* value)
{
    return Word(mf, offset, value, false);
}

int zqcr_pciconf_mwrite4(mfile* mf, unsigned int offset, uint32_t value)
{
    return Word(mf, offset, &value, true);
}

int mread4_block_pciconf(mfile* mf, unsigned int offset, void* data, int length)
{
    return Block(mf, offset, static_cast<uint8_t*>(data), length, false);
}

int mwrite4_block_pciconf(mfile* mf, unsigned int offset, const void* data, int length)
{
    // A write only reads the caller's words.
    return Block(mf, offset, static_cast<uint8_t*>(const_cast<void*>(data)), length, true);
}

void legacy_window_probe(mfile* mf)
{
    // A device whose address register cannot be read back answers
    // kWindowAbsent there.
    uint32_t probe = htole32(mf->cr_base + kHwIdAddress);
    // The probe writes the address of the id word and reads it back; only an answer of
    // kWindowAbsent marks the address register as write-only, and any failure leaves the flag
    // false.
    uint32_t back = 0;
    bool written = pwrite(mf->fd, &probe, sizeof(probe), kLegacyAddress) == sizeof(probe);
    bool read = written && pread(mf->fd, &back, sizeof(back), kLegacyAddress) == sizeof(back);
    mf->methods->write_only_address = read && le32toh(back) == kWindowAbsent;
}

int legacy_window_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (Lock(mf) != 0) {
        return -1;
    }
    // With a write-only address register, bit 0 of the address is set for a read; without one, the
    // offset is sent as it is.
    uint32_t address = htole32(offset | (mf->methods->write_only_address ? 1u : 0u));
    ssize_t result = pwrite(mf->fd, &address, sizeof(address), kLegacyAddress);
    if (result < 0) {
        std::perror("write offset");
    } else if (result == sizeof(address)) {
        uint32_t raw = 0;
        result = pread(mf->fd, &raw, sizeof(raw), kLegacyData);
        if (result < 0) {
            std::perror("read value");
        } else if (result == sizeof(raw)) {
            *value = le32toh(raw);
        }
    }
    // A short write or short read returns its byte count with errno EIO, a failed call returns -1,
    // and only 4 means *value holds the word.
    if (result >= 0 && result != 4) {
        errno = EIO;
    }
    Unlock(mf);
    return static_cast<int>(result);
}

int legacy_window_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (Lock(mf) != 0) {
        return -1;
    }
    struct Step {
        off_t at;
        uint32_t word;
        const char* what;
    };
    Step address{kLegacyAddress, htole32(offset), "write offset"};
    Step data{kLegacyData, htole32(value), "write value"};
    // A device with a write-only address register starts the write when the
    // address arrives, so the data goes first.
    const Step steps[2] = {mf->methods->write_only_address ? data : address,
                           mf->methods->write_only_address ? address : data};
    ssize_t result = 0;
    for (const Step& step : steps) {
        result = pwrite(mf->fd, &step.word, sizeof(step.word), step.at);
        // The first short or failed pwrite stops the sequence, and its count is returned, so 4
        // means both writes went through.
        if (result != sizeof(step.word)) {
            if (result < 0) {
                std::perror(step.what);
            } else {
                errno = EIO;
            }
            break;
        }
    }
    Unlock(mf);
    return static_cast<int>(result);
}

int mapped_bar_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    volatile uint32_t* word = BarWindowWord(mf, offset);
    if (word == nullptr) {
        // Failures in these window methods return 0, not -1; the block methods treat any result
        // other than 4 as a failure.
        return 0;
    }
    // A write made while flushing is enabled is flushed before the next read, so the read sees it;
    // the pending mark is cleared only after a successful flush.
    if (mf->methods->methods_flush_pending) {
        if (Lock(mf) != 0 || BarFlush(mf) != 0) {
            return 0;
        }
        mf->methods->methods_flush_pending = 0;
    }
    *value = be32toh(*word);
    return 4;
}

int mapped_bar_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    volatile uint32_t* word = BarWindowWord(mf, offset);
    if (word == nullptr) {
        return 0;
    }
    *word = bswap_32(value);
    // The write leaves a flush pending only when user_flush_workaround has enabled flushing for
    // this handle.
    mf->methods->methods_flush_pending = mf->methods->flush_enabled;
    return 4;
}

int method_read4_block(mfile* mf, unsigned int offset, void* data, int length)
{
    if (length < 0 || length % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    for (int done = 0; done < length; done += 4) {
        uint32_t word = 0;
        // The first word that is not 4 ends the block with -1 and no partial count, unlike the
        // VSEC block's byte count; any earlier words are already copied to data.
        if (mf->transport->read4(mf, offset + static_cast<unsigned int>(done), &word) != 4) {
            return -1;
        }
        std::memcpy(bytes + done, &word, 4);
    }
    return length;
}

int method_write4_block(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (length < 0 || length % 4 != 0) {
        errno = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int done = 0; done < length; done += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + done, 4);
        if (mf->transport->write4(mf, offset + static_cast<unsigned int>(done), word) != 4) {
            return -1;
        }
    }
    return length;
}

int user_flush_workaround(mfile* mf)
{
    uint32_t word = 0;
    errno = 0;
    // errno is cleared first because a read that fails may return without setting it; in that case
    // EIO is reported.
    if (mf->transport->read4(mf, mf->cr_base + kHwIdAddress, &word) != 4) {
        if (errno == 0) {
            errno = EIO;
        }
        return -1;
    }
    // kWindowAbsent or kWindowFloating in the id word gives 1 and kWindowUsable gives 0; these are
    // checked before the environment variable, so it cannot change them.
    if (word == kWindowAbsent || word == kWindowFloating) {
        return 1;
    }
    if (word == kWindowUsable) {
        return 0;
    }
    const char* flush = std::getenv("LINQOR_FLUSH");
    // Only the exact value "0" of LINQOR_FLUSH turns the workaround off; any other value, or no
    // value at all, goes on to the id check.
    if (flush != nullptr && std::strcmp(flush, "0") == 0) {
        return 0;
    }
    // The mask clears bit 1, so both 0x1f5 and 0x1f7 in the low 16 bits match; for example 0x1f7 &
    // 0xfffd = 0x1f5, while 0x1f6 does not match.
    bool needsFlush = word == 0xa00190 || (word & 0xfffd) == 0x1f5;
    if (!needsFlush || mf->access_type != ACCESS_PCI_MEMORY) {
        return 0;
    }
    // flush_enabled is set before the first flush, so every later mapped_bar_write4 leaves a flush
    // pending.
    mf->methods->flush_enabled = 1;
    // A second-driver CR node has no mapping: its driver reaches the flush word.
    if (mf->bar == nullptr) {
        return DriverFlush(mf);
    }
    // BarFlush releases the lock taken here, so no separate unlock follows.
    return Lock(mf) == 0 && BarFlush(mf) == 0 ? 0 : -1;
}

int pciconf_close(mfile* mf)
{
    uint32_t word = 0;
    // A transport without read4 counts as a failed read, so pciconf_close returns 1 for it.
    int read = mf->transport->read4 != nullptr ? mf->transport->read4(mf, mf->cr_base + kHwIdAddress, &word) : -1;
    // Descriptor 0 and negative descriptors are not closed; the descriptor is set to -1 so that a
    // second close does nothing.
    if (mf->fd > 0) {
        close(mf->fd);
        mf->fd = -1;
    }
    return read == 4 ? 0 : 1;
}

namespace {

// The configuration file's close reads the id word once more; the handle's
// close succeeds whatever it answers.
int CloseConfigFile(mfile* mf)
{
    // pciconf_close's result is dropped, so a failed id read never fails the close.
    pciconf_close(mf);
    return 0;
}

}  // namespace

// With no close entry, this table's close step is left unset.
extern const Transport kBarWindowTransport = {
    .name = "BAR window",
    .access_type = ACCESS_PCI_MEMORY,
    .read4 = mapped_bar_read4,
    .write4 = mapped_bar_write4,
    .read_block = method_read4_block,
    .write_block = method_write4_block,
    .block_size = UserLevelBlockSize,
    .whole_block = true,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

// Word access needs the semaphore and space selection in the VSEC methods; blocks use the VSEC
// block methods, which take the semaphore once for the whole block.
extern const Transport kVsecWindowTransport = {
    .name = "VSEC window of the configuration file",
    .access_type = ACCESS_PCI_CONFIG,
    .close = CloseConfigFile,
    .read4 = zqcr_pciconf_mread4,
    .write4 = zqcr_pciconf_mwrite4,
    .read_block = mread4_block_pciconf,
    .write_block = mwrite4_block_pciconf,
    .block_size = UserLevelBlockSize,
    .whole_block = true,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

// The older window has no block access of its own, so blocks go word by word through
// legacy_window_read4 and legacy_window_write4, each of which takes the lock file for its word.
extern const Transport kLegacyWindowTransport = {
    .name = "older window of the configuration file",
    .access_type = ACCESS_PCI_CONFIG,
    .close = CloseConfigFile,
    .read4 = legacy_window_read4,
    .write4 = legacy_window_write4,
    .read_block = method_read4_block,
    .write_block = method_write4_block,
    .block_size = UserLevelBlockSize,
    .whole_block = true,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

// A functional VSEC that lacks the address spaces the library needs: the
// file is open, but no window reaches CR space through it.
extern const Transport kConfigFileTransport = {
    .name = "configuration file without a usable window",
    .access_type = ACCESS_PCI_CONFIG,
    .close = CloseConfigFile,
    .block_size = UserLevelBlockSize,
    .switch_node = SwitchPairedNode,
    .read_id_word = UserLevelIdWord,
};

}  // namespace zqcr
