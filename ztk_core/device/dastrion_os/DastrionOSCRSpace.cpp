/*
 * Carries CR-space reads and writes through the switch OS's CR library. The constructor loads the
 * library, resolves its init, deinit, read and write, and calls init, throwing when init returns
 * nonzero; the destructor calls deinit. Reads byte-swap the returned words in place and writes
 * swap a padded copy, so the caller's words are in host order on both sides. Any nonzero library
 * code throws with the length, address and code.
 */
#include "ztk_core/device/dastrion_os/DastrionOSCRSpace.h"

#include <algorithm>
#include <string>
#include <vector>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {
namespace {

std::string Describe(uint32_t address, uint32_t length, const uint32_t* data)
{
    // The first word is shown only when at least 4 bytes are given; for a read it is the buffer's
    // content before the transfer.
    return "Memory address: " + std::to_string(address) + "Length: " + std::to_string(length) +
           "Requested data to read: " + std::to_string(length >= 4 ? data[0] : 0u);
}

}  // namespace

DastrionOSCRSpace::DastrionOSCRSpace(uint8_t deviceNumber) : BaseDastrionOS(kCrSpaceLibrary, deviceNumber)
{
    // Order matters: init_ is set by the symbol resolution inside LoadLibrary and is only called
    // after it.
    LoadLibrary();
    IsCRSpaceEnabled();
}

DastrionOSCRSpace::~DastrionOSCRSpace()
{
    if (deinit_ != nullptr) {
        deinit_();
    }
}

void DastrionOSCRSpace::ResolveSymbols()
{
    init_ = reinterpret_cast<InitFunction>(linking_->GetFunctionAddress("tn_cr_access_init", false));
    deinit_ = reinterpret_cast<InitFunction>(linking_->GetFunctionAddress("tn_cr_access_deinit", false));
    read_ = reinterpret_cast<TransferFunction>(linking_->GetFunctionAddress("tn_cr_access_read", false));
    write_ = reinterpret_cast<TransferFunction>(linking_->GetFunctionAddress("tn_cr_access_write", false));
}

void DastrionOSCRSpace::IsCRSpaceEnabled()
{
    ZTK_LOG_INFO("Check if CR Space access is supported");
    if (init_() != 0) {
        ZTK_THROW("CR Space access is unsupported");
    }
}

int32_t DastrionOSCRSpace::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    if (data == nullptr) {
        ZTK_THROW("CR Space read without a buffer");
    }
    ZTK_LOG_INFO(Describe(address, length, data));
    if (int rc = read_(deviceNumber_, address, data, length); rc != 0) {
        ZTK_THROW("CR Space read of " + std::to_string(length) + " bytes at " + std::to_string(address) +
                  " failed: " + std::to_string(rc));
    }
    // The swap runs after the library has filled the buffer, over the same byte count that was
    // handed to the library.
    os_->SwapWordBytes(data, static_cast<int32_t>(length));
    return static_cast<int32_t>(length);
}

// The library takes big-endian words: they go from a copy, so the caller's
// words stay as they were.
int32_t DastrionOSCRSpace::Write(uint32_t address, uint32_t length, const uint32_t* data)
{
    if (data == nullptr) {
        ZTK_THROW("CR Space write without data");
    }
    ZTK_LOG_INFO(Describe(address, length, data));
    // With length 6, one whole word is copied and the vector grows to two; the 2 remaining bytes
    // go into the low-address bytes of the zeroed second word, so nothing past the caller's 6
    // bytes is read.
    std::vector<uint32_t> words(data, data + length / 4);
    words.resize((length + 3) / 4);
    if (length % 4 != 0) {
        words.back() = 0;
        std::copy_n(reinterpret_cast<const uint8_t*>(data) + length / 4 * 4, length % 4,
                    reinterpret_cast<uint8_t*>(&words.back()));
    }
    // The swap touches only the copy, never the caller's data.
    os_->SwapWordBytes(words.data(), static_cast<int32_t>(length));
    if (int rc = write_(deviceNumber_, address, words.data(), length); rc != 0) {
        ZTK_THROW("CR Space write of " + std::to_string(length) + " bytes at " + std::to_string(address) +
                  " failed: " + std::to_string(rc));
    }
    return static_cast<int32_t>(length);
}

}  // namespace ztk_core
