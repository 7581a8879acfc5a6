// The tools HCR: the command words, their go bit and semaphore, the mailbox
// in block or in 8-byte pieces, and the register transport over it.

#include "zqcr/reg_access/tools_hcr.h"

#include <cstdlib>
#include <cstring>

#include "tools_layouts/adb_to_c_utils.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/reg_access/mailbox_pacing.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

// The command is seven words (28 bytes) starting here; word 6, at +24, carries opcode, modifier,
// event, go bit and status.
constexpr uint32_t kHcrAddress = 0x80780;
constexpr int kHcrBytes = 28;
constexpr uint32_t kControlAddress = kHcrAddress + 24; // word 6
// Bit 23 of word 6: it is set by a separate write after the other words, and completion is awaited
// by polling until it reads clear.
constexpr uint32_t kGoBit = 1u << 23;
constexpr uint32_t kMailboxAddress = 0xe0000;
constexpr uint32_t kSemaphoreAddress = 0xf03bc;
// Up to 2000 reads of word 6. The first 6 are back to back, and the PollBackOff waits come only
// between later reads.
constexpr int kGoBitReads = 2000;
constexpr int kBackToBackReads = 6;
constexpr int kSemaphoreReads = 1024;
// Written to the first mailbox word and read back by tools_hcr_probe.
constexpr uint32_t kProbeWord = 0xbadb00f;

enum Opcode : uint16_t { kRegisterAccess = 0x3b, kWriteMailbox = 0x70, kReadMailbox = 0x71 };

// tools_hcr_status_error_table: the codes of command statuses 0 to 9.
constexpr int kStatusErrors[] = {
    ME_SUCCESS,
    ME_TOOLS_HCR_BUSY,
    ME_TOOLS_HCR_BAD_OPERATION,
    ME_TOOLS_HCR_UNKNOWN_TLV,
    ME_TOOLS_HCR_BAD_SYSTEM_STATUS,
    ME_TOOLS_HCR_UNKNOWN_STATUS,
    ME_TOOLS_HCR_UNKNOWN_STATUS,
    ME_TOOLS_HCR_UNKNOWN_STATUS,
    ME_TOOLS_HCR_UNKNOWN_STATUS,
    ME_TOOLS_HCR_BAD_RESET_STATE,
};

int StatusToError(uint8_t status)
{
    // Statuses 0 to 9 index the table, for example 3 gives ME_TOOLS_HCR_UNKNOWN_TLV; status 12
    // falls outside and gives ME_TOOLS_HCR_UNKNOWN_STATUS.
    return status < std::size(kStatusErrors) ? kStatusErrors[status] : ME_TOOLS_HCR_UNKNOWN_STATUS;
}

// A command's own failure becomes its status's code; others stay.
int Mapped(int result, const tools_hcr_record& record)
{
    return result == TOOLS_HCR_COMMAND_STATUS ? StatusToError(record.status) : result;
}

// Reads word 6 until the go bit is clear; the first reads are back to back.
int PollGoBit(mfile* mf)
{
    PollBackOff backOff;
    for (int read = 1; read <= kGoBitReads; ++read) {
        uint32_t word = 0;
        if (mread4(mf, kControlAddress, &word) != 4) {
            return ME_CRSPACE_ACCESS_ERROR;
        }
        if ((word & kGoBit) == 0) {
            return ME_SUCCESS;
        }
        // No wait follows the final read, so a busy HCR costs 1994 back-offs at most.
        if (read > kBackToBackReads && read < kGoBitReads) {
            backOff.Wait();
        }
    }
    return ME_TOOLS_HCR_BUSY;
}

// The exchange on the paired node: switched there and back around it.
class PairedNode {
public:
    // Switched in the constructor and again in the destructor, so every return path leaves the
    // handle switched back. Callers declare it before HcrSemaphore, so the semaphore is released
    // on the paired node before the switch back.
    explicit PairedNode(mfile* mf) : mf_(mf) { mdev_switch_node(mf_); }
    ~PairedNode() { mdev_switch_node(mf_); }
    PairedNode(const PairedNode&) = delete;
    PairedNode& operator=(const PairedNode&) = delete;

private:
    mfile* mf_;
};

// Held for one exchange.
class HcrSemaphore {
public:
    // The destructor gives the semaphore back only when taking it succeeded, so a failed take
    // never clears a semaphore held by someone else.
    explicit HcrSemaphore(mfile* mf) : mf_(mf), result_(tools_hcr_semaphore(mf, 1)) {}
    ~HcrSemaphore()
    {
        if (result_ == ME_SUCCESS) {
            tools_hcr_semaphore(mf_, 0);
        }
    }
    HcrSemaphore(const HcrSemaphore&) = delete;
    HcrSemaphore& operator=(const HcrSemaphore&) = delete;
    int result() const { return result_; }

private:
    mfile* mf_;
    int result_;
};

int WriteImage(mfile* mf, const uint8_t* image, bool blockMode)
{
    if (blockMode) {
        constexpr int kBytes = TOOLS_HCR_MAILBOX_SIZE;
        // Block mode always writes all 288 bytes in one swapped block write, whatever part the
        // caller filled.
        return mwrite4_block_swapped(mf, kMailboxAddress, image, kBytes) == kBytes ? ME_SUCCESS
                                                                                    : ME_CRSPACE_ACCESS_ERROR;
    }
    // Otherwise 36 write-mailbox commands of 8 bytes each; the input modifier is the word offset,
    // so 0, 2, 4 up to 70.
    for (uint32_t offset = 0; offset < TOOLS_HCR_MAILBOX_SIZE; offset += 8) {
        if (int result = tools_hcr_command(mf, offset / 4, image + offset); result != ME_SUCCESS) {
            return result;
        }
    }
    return ME_SUCCESS;
}

int ReadImage(mfile* mf, uint32_t start, uint8_t* image, uint32_t length, bool blockMode)
{
    if (blockMode) {
        return mread4_block_swapped(mf, kMailboxAddress + start, image, static_cast<int>(length)) ==
                       static_cast<int>(length)
                   ? ME_SUCCESS
                   : ME_CRSPACE_ACCESS_ERROR;
    }
    // Only length bytes from start are read, in 8-byte steps. For start 16, the second step asks
    // for word (16 + 8) / 4 = 6, and its out_param's low word fills bytes 0-3, its high word bytes
    // 4-7.
    for (uint32_t offset = 0; offset < length; offset += 8) {
        tools_hcr_record record{};
        record.opcode = kReadMailbox;
        record.input_modifier = (start + offset) / 4;
        if (int result = Mapped(tools_hcr_send(mf, &record), record); result != ME_SUCCESS) {
            return result;
        }
        adb2c_put_integer(image + offset, 0, 4, static_cast<uint32_t>(record.out_param));
        adb2c_put_integer(image + offset + 4, 0, 4, static_cast<uint32_t>(record.out_param >> 32));
    }
    return ME_SUCCESS;
}

}  // namespace
}  // namespace zqcr

extern "C" {

int tools_hcr_send(mfile* mf, tools_hcr_record* record)
{
    using namespace zqcr;
    if (mf == nullptr || record == nullptr) {
        return ME_BAD_PARAMETER;
    }
    // Any failure of this first poll, a CR-space error included, is reported as busy.
    if (PollGoBit(mf) != ME_SUCCESS) {
        return ME_TOOLS_HCR_BUSY;
    }
    // Word 6 is first written without the go bit. For opcode 0x3b, modifier 0 and event 0 it is
    // 0x3b, and the go write then stores 0x80003b.
    uint32_t words[kHcrBytes / 4] = {
        static_cast<uint32_t>(record->in_param >> 32),
        static_cast<uint32_t>(record->in_param),
        record->input_modifier,
        0,
        0,
        0,
        (record->opcode & 0xfffu) | ((uint32_t{record->opcode_modifier} << 12) & 0xffffu) |
            (uint32_t{record->event & 1u} << 22),
    };
    if (mwrite4_block(mf, kHcrAddress, words, kHcrBytes) != kHcrBytes) {
        return ME_CRSPACE_ACCESS_ERROR;
    }
    if (mwrite4(mf, kControlAddress, words[6] | kGoBit) != 4) {
        return ME_CRSPACE_ACCESS_ERROR;
    }
    // A go bit still set after the command was started is a time-out rather than busy.
    if (PollGoBit(mf) != ME_SUCCESS) {
        return ME_TOOLS_HCR_TIMEOUT;
    }
    if (mread4_block(mf, kHcrAddress, words, kHcrBytes) != kHcrBytes) {
        return ME_CRSPACE_ACCESS_ERROR;
    }
    // The whole record is refreshed from the words read back; token is neither sent nor read.
    record->in_param = uint64_t{words[0]} << 32 | words[1];
    record->input_modifier = words[2];
    record->out_param = uint64_t{words[3]} << 32 | words[4];
    record->opcode = static_cast<uint16_t>(words[6] & 0xfff);
    record->opcode_modifier = static_cast<uint8_t>((words[6] >> 12) & 0xf);
    // The status is the top byte of word 6. Any non-zero value gives the internal
    // TOOLS_HCR_COMMAND_STATUS, which callers turn into a code through Mapped.
    record->status = static_cast<uint8_t>(words[6] >> 24);
    return record->status != 0 ? TOOLS_HCR_COMMAND_STATUS : ME_SUCCESS;
}

int tools_hcr_command(mfile* mf, uint32_t input_modifier, const uint8_t parameter[8])
{
    tools_hcr_record record{};
    record.opcode = zqcr::kWriteMailbox;
    record.input_modifier = input_modifier;
    // Bytes 0-3 of the piece travel in the low word, bytes 4-7 in the high one.
    record.in_param = adb2c_get_integer(parameter + 4, 0, 4) << 32 | adb2c_get_integer(parameter, 0, 4);
    // The command's status is mapped here, so callers of this function see only ME codes.
    return zqcr::Mapped(tools_hcr_send(mf, &record), record);
}

int tools_hcr_semaphore(mfile* mf, int take)
{
    using namespace zqcr;
    if (!take) {
        return mwrite4(mf, kSemaphoreAddress, 0) == 4 ? ME_SUCCESS : ME_CRSPACE_ACCESS_ERROR;
    }
    // Reading 0 takes the semaphore.
    for (int read = 1; read <= kSemaphoreReads; ++read) {
        uint32_t value = 0;
        if (mread4(mf, kSemaphoreAddress, &value) != 4) {
            return ME_CRSPACE_ACCESS_ERROR;
        }
        if (value == 0) {
            return ME_SUCCESS;
        }
        if (read < kSemaphoreReads) {
            // Between reads it sleeps rand() % 5, that is 0 to 4, and not after the last read;
            // 1024 non-zero reads end as ME_SEMAPHORE_LOCKED.
            MailboxSleep(static_cast<unsigned int>(rand() % 5));
        }
    }
    return ME_SEMAPHORE_LOCKED;
}

int tools_hcr_query(mfile* mf)
{
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    zqcr::PairedNode node(mf);
    zqcr::HcrSemaphore semaphore(mf);
    if (semaphore.result() != ME_SUCCESS) {
        // Any failure to take the semaphore, a CR-space error included, is reported as locked
        // here, while tools_hcr_probe passes the real code on.
        return ME_SEMAPHORE_LOCKED;
    }
    const uint8_t zero[8] = {};
    // One write-mailbox command of eight zero bytes at word 0; it overwrites mailbox bytes 0-7.
    return tools_hcr_command(mf, 0, zero);
}

int tools_hcr_probe(mfile* mf)
{
    using namespace zqcr;
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    PairedNode node(mf);
    HcrSemaphore semaphore(mf);
    if (semaphore.result() != ME_SUCCESS) {
        return semaphore.result();
    }
    uint32_t back = 0;
    // A single mwrite4 and mread4; a matching read-back is what selects block mode in
    // tools_hcr_access_reg.
    if (mwrite4(mf, kMailboxAddress, kProbeWord) != 4 || mread4(mf, kMailboxAddress, &back) != 4) {
        return ME_CRSPACE_ACCESS_ERROR;
    }
    return back == kProbeWord ? ME_SUCCESS : ME_TOOLS_HCR_NOT_SUPPORTED;
}

int tools_hcr_mailbox_command(mfile* mf, uint32_t input_modifier, uint16_t opcode, uint8_t opcode_modifier,
                              int start, void* data, uint32_t write_length, uint32_t read_length, int skip_write,
                              int block_mode)
{
    using namespace zqcr;
    // Lengths are rounded up to multiples of 8 in 64 bits, so they cannot wrap; read_length 13
    // becomes 16, and start 280 with 16 gives 296 > 288, which is rejected.
    const uint64_t paddedRead = (uint64_t{read_length} + 7) & ~uint64_t{7};
    const uint64_t paddedWrite = (uint64_t{write_length} + 7) & ~uint64_t{7};
    if (mf == nullptr || data == nullptr || start < 0 || start % 8 != 0 ||
        start + paddedRead > TOOLS_HCR_MAILBOX_SIZE || start + paddedWrite > TOOLS_HCR_MAILBOX_SIZE) {
        return ME_BAD_PARAMETER;
    }
    const auto offset = static_cast<uint32_t>(start);
    PairedNode node(mf);
    HcrSemaphore semaphore(mf);
    if (semaphore.result() != ME_SUCCESS) {
        return ME_SEMAPHORE_LOCKED;
    }
    // Zeroed so that every mailbox byte outside the caller's data is written as 0, since
    // WriteImage always sends the full image.
    uint8_t image[TOOLS_HCR_MAILBOX_SIZE] = {};
    // With skip_write the mailbox keeps what it holds and data serves only as the output.
    if (!skip_write) {
        std::memcpy(image + offset, data, write_length);
        if (int result = WriteImage(mf, image, block_mode != 0); result != ME_SUCCESS) {
            return result;
        }
    }
    tools_hcr_record record{};
    record.input_modifier = input_modifier;
    record.opcode = opcode;
    record.opcode_modifier = opcode_modifier;
    if (int result = Mapped(tools_hcr_send(mf, &record), record); result != ME_SUCCESS) {
        return result;
    }
    uint8_t answer[TOOLS_HCR_MAILBOX_SIZE] = {};
    // The padded length is read from the same offset, but only read_length bytes reach data, which
    // receives the answer in place of what it sent.
    if (int result = ReadImage(mf, offset, answer, static_cast<uint32_t>(paddedRead), block_mode != 0);
        result != ME_SUCCESS) {
        return result;
    }
    std::memcpy(data, answer, read_length);
    return ME_SUCCESS;
}

int tools_hcr_access_reg(mfile* mf, uint8_t* packet, uint32_t write_length, uint32_t read_length)
{
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    // The cached mode is 0 until the first successful probe, then 1 for block access or -1 for
    // 8-byte pieces. A probe error other than not-supported leaves it 0, so the next call probes
    // again.
    if (mf->tools_hcr_reg_access == 0) {
        int probe = tools_hcr_probe(mf);
        if (probe != ME_SUCCESS && probe != ME_TOOLS_HCR_NOT_SUPPORTED) {
            return probe;
        }
        mf->tools_hcr_reg_access = probe == ME_SUCCESS ? 1 : -1;
    }
    const bool blockMode = mf->tools_hcr_reg_access == 1;
    // Block mode also sets input modifier 1. The packet always starts at mailbox byte 0 and is
    // overwritten with the reply.
    return tools_hcr_mailbox_command(mf, blockMode ? 1 : 0, zqcr::kRegisterAccess, 0, 0, packet, write_length,
                                     read_length, 0, blockMode);
}

}  // extern "C"
