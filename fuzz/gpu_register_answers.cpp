// A GPU register access takes two things from outside: the caller's image,
// decoded into the control record, and the driver's answer area, copied or
// (for the resource-dump page) decoded and repacked into the image. The
// input picks the register and fills both; nothing may be read or written
// past the record, the image or the answer area.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ztk_core/device/rm_driver/RmDriverRegisters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace ztk_core::gpu_registers;
    if (size < 2) {
        return 0;
    }
    const Register& reg = Registers()[data[0] % RegisterCount()];
    const bool write = (data[1] & 1) != 0;
    data += 2;
    size -= 2;

    // Exactly the register's image, so a sanitizer sees any overrun.
    std::vector<uint8_t> image(reg.imageSize);
    const size_t imageBytes = std::min<size_t>(size, image.size());
    memcpy(image.data(), data, imageBytes);
    std::vector<uint8_t> record(reg.recordSize);
    if (BuildRecord(reg, image.data(), write, record.data()) != 0) {
        return 0;
    }
    if (record[0] != (write ? 1 : 0)) {
        __builtin_trap();
    }
    // The driver's answer over the answer area.
    const size_t answerBytes = std::min<size_t>(size - imageBytes, kAnswerBytes);
    memcpy(record.data() + kAnswerOffset, data + imageBytes, answerBytes);
    CopyBack(reg, record.data(), image.data());
    return 0;
}
