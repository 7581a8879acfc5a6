/*
 * Carries register reads and writes in MADs over a shared wrapper. AccessRegisterMad packs the
 * caller's register image, with the register id, method and operation class, into one
 * AccessRegisterMadBuffer; a subclass sends it as an SMP or a class 0x0A MAD, and the answer is
 * unpacked back over the same image while the register status goes to its own argument.
 * AccessRegisterMadGmp instead sends the image in numbered chunks of one vendor call, and answers,
 * once per object, whether the device takes register MADs at all. Every access first sets the
 * wrapper's timeout from the register id, and that timeout stays in force for later MADs on the
 * same wrapper.
 */
#include "ztk_core/device/ib/AccessRegisterMad.h"

#include <array>
#include <cstdlib>

#include "ztk_core/device/ib/MadSenders.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

// AccessRegisterSend passes the Set value and AccessRegisterGet the Get value; both reach Pack or
// SetVendorCall as the MAD method.
constexpr int32_t kMethodGet = 1;
constexpr int32_t kMethodSet = 2;
// Returned when the image does not fit its transport or the method is neither Get nor Set.
constexpr int32_t kNoSuchMethod = 1027;
// Given as the refused method by IsAccessSupportedAnyMethod, so a Get or a Set is never refused by
// it.
constexpr int32_t kNoMethod = 0; // no refused method
// Compared only with the low 16 bits of a register id.
constexpr uint32_t kLongRegister = 0x9062;
// The word and bit that IsAccessSupported reads from the byte-swapped General Info answer as the
// capability flag.
constexpr size_t kCapabilityWord = 34;
constexpr uint32_t kCapabilityBit = 20;

}  // namespace

int32_t RegisterAccessTimeout(uint32_t registerId)
{
    // Only the low half decides: id 0x19062 masks to 0x9062 and gets 8000, while 0x9063 gets 1000.
    if ((registerId & 0xFFFF) != kLongRegister) {
        return 1000;
    }
    // Only the variable's presence counts; its value is never read.
    return std::getenv("MCC_EXT_TIMEOUT") != nullptr ? 8000000 : 8000;
}

AccessRegisterMad::AccessRegisterMad(std::shared_ptr<LibIBMadWrapper> wrapper, uint8_t operationClass, int32_t kind)
    : kind_(kind), operationClass_(operationClass), wrapper_(std::move(wrapper))
{
}

int32_t AccessRegisterMad::AccessRegisterSend(uint32_t* data, uint32_t size, uint32_t registerId,
                                              int32_t& registerStatus)
{
    return AccessRegister(data, size, registerId, registerStatus, kMethodSet);
}

int32_t AccessRegisterMad::AccessRegisterGet(uint32_t* data, uint32_t size, uint32_t registerId,
                                             int32_t& registerStatus)
{
    return AccessRegister(data, size, registerId, registerStatus, kMethodGet);
}

int32_t AccessRegisterMad::AccessRegister(uint32_t* data, uint32_t size, uint32_t registerId,
                                          int32_t& registerStatus, int32_t method)
{
    // The wrapper is shared, so this timeout also governs whatever the wrapper sends next.
    wrapper_->SetTimeout(RegisterAccessTimeout(registerId));
    // The image is handled as bytes and size counts bytes, not words.
    auto* image = reinterpret_cast<uint8_t*>(data);
    auto buffer = std::make_unique<AccessRegisterMadBuffer>();
    // The id is cut to 16 bits here, so 0x19062 is packed as 0x9062.
    if (!buffer->Pack(static_cast<uint16_t>(registerId), static_cast<uint8_t>(method), operationClass_, image,
                      size)) {
        // No transport of the device carries an image this large.
        registerStatus = 0;
        return kNoSuchMethod;
    }
    int32_t result = kNoSuchMethod;
    if (method == kMethodSet) {
        result = SendSetMad(*buffer);
    } else if (method == kMethodGet) {
        result = SendGetMad(*buffer);
    } else {
        registerStatus = 0;
        return result;
    }
    // The answer overwrites the caller's image and sets the status whenever a Set or Get MAD was
    // sent, even if the send returned nonzero.
    registerStatus = buffer->Unpack(image, size);
    return result;
}

AccessRegisterMadSmp::AccessRegisterMadSmp(std::shared_ptr<LibIBMadWrapper> wrapper)
    : AccessRegisterMad(std::move(wrapper), 1, 0)
{
}

int32_t AccessRegisterMadSmp::SendSetMad(AccessRegisterMadBuffer& buffer)
{
    return SmpMad(wrapper_).Set(buffer, timeout_, attributeId_, attributeModifier_);
}

int32_t AccessRegisterMadSmp::SendGetMad(AccessRegisterMadBuffer& buffer)
{
    return SmpMad(wrapper_).Set(buffer, timeout_, attributeId_, attributeModifier_);
}

AccessRegisterMadClassA::AccessRegisterMadClassA(std::shared_ptr<LibIBMadWrapper> wrapper)
    : AccessRegisterMad(std::move(wrapper), 0x0A, 2)
{
}

int32_t AccessRegisterMadClassA::SendSetMad(AccessRegisterMadBuffer& buffer)
{
    return ClassAMad(wrapper_).Set(buffer, timeout_, attributeId_, attributeModifier_);
}

int32_t AccessRegisterMadClassA::SendGetMad(AccessRegisterMadBuffer& buffer)
{
    return ClassAMad(wrapper_).Set(buffer, timeout_, attributeId_, attributeModifier_);
}

int32_t AccessRegisterMadGmp::AccessRegisterSend(uint32_t* data, uint32_t size, uint32_t registerId,
                                                 int32_t& registerStatus)
{
    return AccessRegister(data, size, registerId, registerStatus, kMethodSet);
}

int32_t AccessRegisterMadGmp::AccessRegisterGet(uint32_t* data, uint32_t size, uint32_t registerId,
                                                int32_t& registerStatus)
{
    return AccessRegister(data, size, registerId, registerStatus, kMethodGet);
}

int32_t AccessRegisterMadGmp::AccessRegister(uint32_t* data, uint32_t size, uint32_t registerId,
                                             int32_t& registerStatus, int32_t method)
{
    wrapper_->SetTimeout(RegisterAccessTimeout(registerId));
    auto* image = reinterpret_cast<uint8_t*>(data);
    GmpMad sender(wrapper_);
    // saved is filled by PrepareRequest and used by Restore after each chunk, so each chunk's
    // request starts from the same contents.
    GmpMadBuffer buffer;
    std::array<uint8_t, 232> saved{};
    buffer.PrepareRequest(image, size, saved);
    mad_abi::VendorCall call{};
    GmpMad::SetVendorCall(static_cast<uint32_t>(method), GmpMad::kVendorClass, 0, kGmpRegisterAttribute,
                          registerId, call);
    // Rounds up: 500 bytes in 220-byte chunks give 2 full chunks plus 60 bytes, so 3 chunks.
    const uint32_t chunks = size / chunkSize_ + (size % chunkSize_ != 0 ? 1 : 0);
    for (uint32_t i = 0; i < chunks; ++i) {
        buffer.SetIndex(static_cast<uint16_t>(i));
        // The first failing chunk ends the access; chunks before it have already been copied into
        // the image.
        int32_t rc = sender.SendVendorCallWithStatus(buffer, call, registerStatus);
        if (rc != 0) {
            return rc;
        }
        // Every chunk but the last moves 220 bytes; with size 500 the last moves 500 - 440 = 60.
        const uint32_t length = i + 1 < chunks ? chunkSize_ : size - chunkSize_ * (chunks - 1);
        buffer.CopyChunkOut(image, i, length);
        buffer.Restore(saved);
    }
    // A size of 0 sends no MAD, leaves registerStatus untouched and still returns 0.
    return 0;
}

bool AccessRegisterMadGmp::IsAccessSupported(int32_t method, int32_t refusedMethod)
{
    // Checked before the cache, so the refused method gets false even on a capable device.
    if (method == refusedMethod) {
        return false;
    }
    // Values are 2 while unasked, then 1 or 0; the General Info MAD is sent at most once per
    // object.
    if (capability_ != kNotAsked) {
        return capability_ == 1;
    }
    ZTK_LOG_DEBUG("Sending General Info AccessRegister MAD");
    GmpMadBuffer buffer;
    if (GmpMad(wrapper_).Get(buffer, 0, kGeneralInfoAttribute, 0) != 0) {
        // No answer tells nothing about the device: taken as not capable.
        capability_ = 0;
        return false;
    }
    // The words are swapped before the bit test.
    buffer.SwapWords();
    capability_ = buffer.IsBitSet(kCapabilityWord, kCapabilityBit) ? 1 : 0;
    return capability_ == 1;
}

bool AccessRegisterMadGmp::IsAccessSupportedExceptSet(int32_t method)
{
    return IsAccessSupported(method, kMethodSet);
}

bool AccessRegisterMadGmp::IsAccessSupportedAnyMethod(int32_t method)
{
    return IsAccessSupported(method, kNoMethod);
}

}  // namespace ztk_core
