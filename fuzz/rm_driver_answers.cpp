// The GPU driver's answers as the resource-manager client takes them in: the
// flat records of the marshalling table copied back into the caller's record
// and arrays, and the module list and parameter files it reads.
//
// This program stands in for the driver: its own ioctl answers every control
// request by writing the input over the request's record.

#include <linux/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/ScratchDirectory.h"
#include "ztk_core/device/rm_driver/RmClientInternal.h"
#include "ztk_core/device/rm_driver/RmMarshal.h"

namespace {

const uint8_t* gAnswer = nullptr;
size_t gAnswerSize = 0;

}  // namespace

extern "C" int ioctl(int, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (_IOC_NR(request) != rm_driver::kRmNumberControl || argument == nullptr) {
        errno = ENOTTY;
        return -1;
    }
    auto* control = static_cast<rm_driver::RmControlParams*>(argument);
    auto* record = reinterpret_cast<uint8_t*>(control->params);
    std::memcpy(record, gAnswer, std::min<size_t>(gAnswerSize, control->paramsSize));
    control->status = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const rm_driver::RmMarshalRowInfo row = rm_driver::RmMarshalRow(data[0] % rm_driver::RmMarshalRowCount());
    const bool shortRecord = (data[1] & 1) != 0;
    data += 2;
    size -= 2;
    // The caller's record from the input, its arrays in one buffer larger
    // than any flat record.
    std::vector<uint8_t> root(std::max<uint32_t>(row.rootSize, 416), 0);
    const size_t rootBytes = std::min<size_t>(row.rootSize, size);
    std::memcpy(root.data(), data, rootBytes);
    data += rootBytes;
    size -= rootBytes;
    static std::vector<uint8_t> arrays(96 * 1024);
    const uint64_t arraysAddress = reinterpret_cast<uint64_t>(arrays.data());
    std::vector<uint32_t> pointers;
    if (row.nested) {
        for (uint32_t entry = 0; entry < 16; ++entry) {
            pointers.push_back(24 + 24 * entry);
            pointers.push_back(32 + 24 * entry);
        }
        pointers.push_back(408);
    }
    for (uint32_t i = 0; i < row.arrayCount; ++i) {
        pointers.push_back(row.arrays[i].pointerOffset);
    }
    for (uint32_t offset : pointers) {
        std::memcpy(root.data() + offset, &arraysAddress, 8);
    }
    gAnswer = data;
    gAnswerSize = size;
    rm_driver::RmState().controlFd.store(1000);
    rm_driver::RmControlParams control {};
    control.client = 1;
    control.object = 2;
    control.command = row.command;
    control.params = reinterpret_cast<uint64_t>(root.data());
    control.paramsSize = shortRecord ? row.rootSize / 2 : row.rootSize;
    TqStatus status = TQ_OK;
    rm_driver::RmMarshalDispatch(control, &status);
    for (uint32_t offset : pointers) {
        uint64_t pointer;
        std::memcpy(&pointer, root.data() + offset, 8);
        if (pointer != arraysAddress) {
            __builtin_trap();  // the caller's pointers must come back as they were
        }
    }

    // The same bytes as the module list and as a parameters file.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (FILE* modules = fmemopen(text.data(), text.size() + 1, "r")) {
        rm_driver::RmModuleListed(modules, "tharvo");
        fclose(modules);
    }
    static const ztk_test::ScratchDirectory directory;
    static const std::string params = directory.File("params");
    if (FILE* file = fopen(params.c_str(), "w")) {
        fwrite(text.data(), 1, text.size(), file);
        fclose(file);
        rm_driver::RmReadParamsFile(params.c_str());
    }
    return 0;
}
