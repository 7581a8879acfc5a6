/*
 * Implements the test-only device classes, which answer from fields the test sets and record what
 * they were asked. Most operations first pass the test's chosen fault to Raise, which either
 * returns or throws one of four kinds of exception. The register accessors and SendSmpMad record
 * their arguments before raising, so a failing call still leaves a record. Read and Write share
 * Transferred, which reports the requested length minus shortBy. The constructor throws when the
 * device name holds certain markers, and the closing lines register both classes with the factory.
 */
#include "ztk_core/tests/test_device/TestDevice.h"

#include <new>
#include <stdexcept>

#include "ztk_core/device/DeviceFactory.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_test {

// Returns only for kNone and every other case throws, so an operation reaches its answer only when
// no fault is set. kNotAnException throws an int, which no std::exception handler catches.
void Raise(Fault fault)
{
    switch (fault) {
    case Fault::kNone:
        return;
    case Fault::kFramework:
        ZTK_THROW("test device fault");
    case Fault::kStandard:
        throw std::runtime_error("test device fault");
    case Fault::kAllocation:
        throw std::bad_alloc();
    case Fault::kNotAnException:
        throw 42;
    }
}

TestDevice::TestDevice(const std::string& name, ztk_core::eCommunicationType type) : Device(name, type)
{
    // The markers are checked in this order, so a name holding several throws for the first one it
    // holds: framework before standard before allocation.
    if (name.find("ctor-framework") != std::string::npos) {
        Raise(Fault::kFramework);
    }
    if (name.find("ctor-standard") != std::string::npos) {
        Raise(Fault::kStandard);
    }
    if (name.find("ctor-allocation") != std::string::npos) {
        Raise(Fault::kAllocation);
    }
}

// The count is signed and can go negative: with a length of 8 and shortBy 12 it is -4. Raise runs
// first, so a set fault stops any count from being computed.
int32_t TestDevice::Transferred(uint32_t length) const
{
    Raise(fault);
    return static_cast<int32_t>(length) - shortBy;
}

int32_t TestDevice::Read(uint32_t address, uint32_t length, uint32_t* data)
{
    int32_t count = Transferred(length);
    // Only whole words are filled, each holding its own byte address: address 0x100 with length 12
    // gives 0x100, 0x104 and 0x108, and a length of 10 fills two words.
    for (int32_t i = 0; i < count / 4; ++i) {
        data[i] = address + static_cast<uint32_t>(i) * 4;
    }
    return count;
}

int32_t TestDevice::Write(uint32_t, uint32_t length, const uint32_t* data)
{
    int32_t count = Transferred(length);
    // The previous record is replaced, not appended to, and it holds only the whole words of the
    // transferred count.
    writtenWords.assign(data, data + count / 4);
    return count;
}

int32_t TestDevice::AccessRegister(uint32_t length, uint32_t registerId, int32_t& registerStatus, bool set)
{
    // The call is recorded and registerStatus is written before Raise, so a test can check both
    // even when the access throws.
    registerCalls.push_back({registerId, length, set});
    registerStatus = registerStatusOut;
    Raise(fault);
    return registerResult;
}

int32_t TestDevice::AccessRegisterSend(uint32_t*, uint32_t length, uint32_t registerId, int32_t& registerStatus)
{
    return AccessRegister(length, registerId, registerStatus, true);
}

int32_t TestDevice::AccessRegisterGet(uint32_t*, uint32_t length, uint32_t registerId, int32_t& registerStatus)
{
    return AccessRegister(length, registerId, registerStatus, false);
}

void TestDevice::SetAddressWidth(int32_t width)
{
    Raise(fault);
    addressWidth = width;
}

void TestDevice::SetSecondaryAddress(uint8_t secondary)
{
    Raise(fault);
    secondaryAddress = secondary;
}

bool TestDevice::GetJsonInfo(uint32_t& hwDeviceId, uint8_t& secondary)
{
    Raise(fault);
    if (described) {
        hwDeviceId = describedHwId;
        secondary = describedSecondary;
    }
    return described;
}

int32_t TestDevice::ScanI2CSecondary(uint8_t* present)
{
    Raise(fault);
    // Among the 128 possible secondaries, only 0x50 and 0x51 are marked present, so present must
    // hold 128 bytes. The scan's result comes from registerResult.
    for (int i = 0; i < 128; ++i) {
        present[i] = (i == 0x50 || i == 0x51) ? 1 : 0;
    }
    return registerResult;
}

bool TestDevice::IsGmpSupported(int32_t method)
{
    Raise(fault);
    // Only method 2 is reported as unsupported.
    return method != 2;
}

bool TestDevice::IsClassASupported(int32_t)
{
    Raise(fault);
    return true;
}

int32_t TestDevice::GetMaxBlockSize()
{
    Raise(fault);
    return 224;
}

int32_t TestDevice::SendSmpMad(uint8_t*, uint32_t attributeId, uint32_t attributeModifier, int32_t method)
{
    // These are recorded before Raise, so a faulting MAD still shows which method and attribute
    // were requested.
    madMethod = method;
    madAttributeId = attributeId;
    madAttributeModifier = attributeModifier;
    Raise(fault);
    return registerResult;
}

int32_t TestDevice::GetMaxRegisterSize()
{
    Raise(fault);
    return 1024;
}

}  // namespace ztk_test

// Each class is bound to the factory under its own symbol and communication type.
ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_TestDevice, ztk_test::TestDevice, ztk_core::COMM_I2C)
ZTK_REGISTER_DEVICE_CLASS(ztk_device_class_PlainTestDevice, ztk_test::PlainTestDevice, ztk_core::COMM_MAILBOX_FILE)
