/*
 * Keeps test-set register contents and statuses under a mutex, and answers the driver's register
 * controls from them through handlers installed with SimulatedGpuDriver::ServeControl. Per-command
 * registers answer their held bytes in the answer area. The raw control carries an id, a method
 * and a length in its header, and reads or replaces a register's bytes in its data area.
 */
#include "tests/sim/gpu_driver/SimGpuRegisters.h"

#include <algorithm>
#include <cstring>

namespace ztk_sim {

namespace {

constexpr uint32_t kAnswerOffset = 1;
constexpr uint32_t kAnswerBytes = 496;
constexpr uint32_t kInputOffset = kAnswerOffset + kAnswerBytes;
// Raw record layout: the id in bytes 0-1 (little-endian), the method in byte 2, the length in
// words in byte 3, and data from byte 4 to byte 287.
constexpr uint32_t kRawRecordBytes = 288;
constexpr uint32_t kRawDataOffset = 4;
constexpr uint32_t kInvalidParamStruct = 0x3A;
constexpr uint32_t kInvalidMethod = 0x30;

}  // namespace

void SimGpuRegisters::Serve(uint32_t command)
{
    // The handler keeps this, so the store must outlive the registration. The handler runs while
    // the driver holds its own lock.
    driver_.ServeControl(command, [this, command](const SimControlCall&, std::vector<uint8_t>& record) {
        return Answer(command, record);
    });
}

void SimGpuRegisters::ServeRaw()
{
    driver_.ServeControl(kRawControl, [this](const SimControlCall&, std::vector<uint8_t>& record) {
        return AnswerRaw(record);
    });
}

void SimGpuRegisters::Hold(uint32_t command, std::vector<uint8_t> content)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Longer content is cut to fit the 496-byte answer area.
    content.resize(std::min<size_t>(content.size(), kAnswerBytes));
    registers_[command].content = std::move(content);
}

void SimGpuRegisters::HoldRaw(uint16_t id, std::vector<uint8_t> content)
{
    std::lock_guard<std::mutex> lock(mutex_);
    raw_[id] = std::move(content);
}

std::vector<uint8_t> SimGpuRegisters::RawContent(uint16_t id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = raw_.find(id);
    return found == raw_.end() ? std::vector<uint8_t>() : found->second;
}

void SimGpuRegisters::AnswerStatus(uint32_t command, uint32_t status, bool beforeAnswer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[command].status = status;
    registers_[command].failBeforeAnswer = beforeAnswer;
}

uint32_t SimGpuRegisters::Answer(uint32_t command, std::vector<uint8_t>& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Every register record has the direction, the answer area and its inputs.
    if (record.size() < kInputOffset || record[0] > 1) {
        return kInvalidParamStruct;
    }
    // A command with nothing set gets a default register here, with empty content and status 0, so
    // it answers zeros.
    const Register& reg = registers_[command];
    if (reg.failBeforeAnswer) {
        return reg.status;
    }
    // The whole area is zeroed first, so bytes beyond the held content never echo what the caller
    // sent.
    std::fill(record.begin() + kAnswerOffset, record.begin() + kInputOffset, 0);
    std::copy(reg.content.begin(), reg.content.end(), record.begin() + kAnswerOffset);
    return reg.status;
}

uint32_t SimGpuRegisters::AnswerRaw(std::vector<uint8_t>& record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (record.size() != kRawRecordBytes) {
        return kInvalidParamStruct;
    }
    const uint16_t id = static_cast<uint16_t>(record[0] | record[1] << 8);
    const uint8_t method = record[2];
    // The length is counted in words and capped at the 284-byte data area. A byte 3 of 10 asks for
    // 40 bytes; 71 or more asks for all 284.
    const size_t length = std::min<size_t>(4u * record[3], kRawRecordBytes - kRawDataOffset);
    // A GET of an unknown id creates it empty and answers zeros.
    std::vector<uint8_t>& content = raw_[id];
    if (method == 2) {
        // SET replaces the register with exactly the bytes sent, dropping any longer earlier
        // content.
        content.assign(record.begin() + kRawDataOffset, record.begin() + kRawDataOffset + length);
    } else if (method != 1) {
        return kInvalidMethod;
    }
    // The register as it now stands, as long as the request asked for.
    std::fill(record.begin() + kRawDataOffset, record.end(), 0);
    std::copy_n(content.begin(), std::min(length, content.size()), record.begin() + kRawDataOffset);
    return 0;
}

}  // namespace ztk_sim
