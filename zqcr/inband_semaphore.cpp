// The device semaphore that in-band handles take by a vendor SMP.

#include <cstring>

#include "tools_layouts/adb_to_c_utils.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/zqcr.h"
#include "zqcr/zqcr_internal.h"

namespace {

// The attribute both functions below pass to mdev_mad_set and mdev_mad_get, so the lock operations
// and the query exchange the same record.
constexpr unsigned int kSemaphoreAttribute = 0xff53;

// The record: 48 bytes at the front of the SMP's 64 data bytes, which the
// exchange moves whole.
struct SemaphoreRecord {
    uint8_t answerFlag;
    uint8_t answerByte;
    uint8_t largestAddress;
    uint8_t operation;
    uint16_t address;
    uint32_t lockKey;
};

// Only the request fields are written: operation in 2 bits at bit 46, address in 16 bits at bit 48
// and key in 32 bits at bit 64. The buffer is zeroed first, so the answer flag, answer byte and
// largest address go out as zero.
void Pack(const SemaphoreRecord& record, uint8_t* data)
{
    std::memset(data, 0, ZQCR_SMP_DATA_SIZE);
    adb2c_put_bits(data, 46, 2, record.operation);
    adb2c_put_bits(data, 48, 16, record.address);
    adb2c_put_bits(data, 64, 32, record.lockKey);
}

// Reads the request fields back from the same offsets Pack uses, plus the three answer fields that
// Pack leaves zero, so one layout serves both directions of the exchange.
SemaphoreRecord Unpack(const uint8_t* data)
{
    SemaphoreRecord record{};
    record.answerFlag = static_cast<uint8_t>(adb2c_get_bits(data, 0, 1));
    record.answerByte = static_cast<uint8_t>(adb2c_get_bits(data, 8, 8));
    record.largestAddress = static_cast<uint8_t>(adb2c_get_bits(data, 24, 8));
    record.operation = static_cast<uint8_t>(adb2c_get_bits(data, 46, 2));
    record.address = static_cast<uint16_t>(adb2c_get_bits(data, 48, 16));
    record.lockKey = adb2c_get_bits(data, 64, 32);
    return record;
}

}  // namespace

extern "C" {

// A method of 1 sends the record by a set exchange; any other value uses a get. The buffer is
// decoded after the call whatever its result, so the non-null out-pointers are written even when
// the exchange failed. The exchange's own result is what the caller gets back.
int vs_mad_semaphore(mfile* mf, int operation, uint16_t semaphore_address, uint32_t lock_key,
                     uint32_t* out_lock_key, uint8_t* out_answer_flag, uint8_t* out_answer_byte, int method)
{
    if (mf == nullptr) {
        return ME_BAD_PARAMETER;
    }
    SemaphoreRecord sent{};
    sent.operation = static_cast<uint8_t>(operation);
    sent.address = semaphore_address;
    sent.lockKey = lock_key;
    uint8_t data[ZQCR_SMP_DATA_SIZE];
    Pack(sent, data);
    zqcr::Debug("#######BFORE#####\n# SEM_ADDR: 0x%x\n# OP: %d\n# Lock_Key: 0x%x\n#################\n",
                semaphore_address, operation, lock_key);
    int result = method == 1 ? mdev_mad_set(mf, data, kSemaphoreAttribute, 0)
                             : mdev_mad_get(mf, data, kSemaphoreAttribute, 0);
    SemaphoreRecord answer = Unpack(data);
    zqcr::Debug("#######AFTER#####\n# SEM_ADDR: 0x%x\n# OP: %d\n# Lock_Key: 0x%x\n#################\n",
                semaphore_address, operation, lock_key);
    if (out_lock_key != nullptr) {
        *out_lock_key = answer.lockKey;
    }
    if (out_answer_flag != nullptr) {
        *out_answer_flag = answer.answerFlag;
    }
    if (out_answer_byte != nullptr) {
        *out_answer_byte = answer.answerByte;
    }
    return result;
}

int vs_mad_semaphore_query(mfile* mf)
{
    if (mf == nullptr) {
        return 0;
    }
    uint8_t data[ZQCR_SMP_DATA_SIZE] = {};
    mdev_mad_get(mf, data, kSemaphoreAttribute, 0);
    SemaphoreRecord answer = Unpack(data);
    zqcr::Debug("###### QUERY #####\n# MAX_SEM_ADDR: 0x%x\n#################\n", answer.largestAddress);
    // Any nonzero largest address counts as support. A null handle also gives 0, not an error
    // code.
    return answer.largestAddress != 0 ? 1 : 0;
}

}  // extern "C"
