/*
 * Drives the adapter over usbfs. The device file is opened in the constructor and closed in the
 * destructor. Every open, close and ioctl goes through one shared table from NodeCalls. The
 * interface is claimed and released around each transaction. SendRequest writes the request on the
 * bulk-out endpoint, and GetResponse reads into the response area from the bulk-in endpoint and
 * checks it.
 */
#include "ztk_core/device/usb_devices/zqusb/ZQUSBCom.h"

#include "ztk_core/device/usb_devices/zqusb/Usbfs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

namespace {

// "<code>, <text>" of a system error number.
std::string ErrorText(int error)
{
    return std::to_string(error) + ", " + std::strerror(error);
}

}  // namespace

DeviceNodeCalls& ZQUSBCom::NodeCalls()
{
    // A function-local static: it is built once, on the first call, and a change made through the
    // returned reference applies to every adapter object.
    static DeviceNodeCalls calls = SystemDeviceNodeCalls();
    return calls;
}

ZQUSBCom::ZQUSBCom(const std::string& deviceName, eCommunicationType type) : BaseZQUSB(deviceName, type)
{
    ParseFileDescriptor();
}

ZQUSBCom::~ZQUSBCom()
{
    if (fd_ >= 0) {
        NodeCalls().close(fd_);
    }
}

void ZQUSBCom::ParseFileDescriptor()
{
    std::string path = MasterNodePath(name_, IsDescribedByFile());
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    fd_ = NodeCalls().open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        ZTK_THROW("Failed to open ZQUSB device");
    }
}

void ZQUSBCom::ClaimInterface()
{
    // The ioctl takes a pointer to an unsigned int, so the number is copied into one.
    unsigned int interface = interfaceNumber_;
    if (NodeCalls().ioctl(fd_, usbfs::kClaimInterface, &interface) < 0) {
        ZTK_THROW("Claim interface ioctl failed: return code:" + ErrorText(errno));
    }
}

void ZQUSBCom::ReleaseInterface()
{
    unsigned int interface = interfaceNumber_;
    if (NodeCalls().ioctl(fd_, usbfs::kReleaseInterface, &interface) < 0) {
        ZTK_THROW("Release interface ioctl failed: return code:" + ErrorText(errno));
    }
}

void ZQUSBCom::BulkTransferSerialization(std::vector<uint8_t>& bytes, uint32_t endpoint, uint32_t timeoutMs,
                                         usbdevfs_bulktransfer& record)
{
    ZTK_LOG_INFO("Packet serialization");
    record.ep = endpoint;
    record.len = static_cast<unsigned int>(bytes.size());
    record.timeout = timeoutMs;
    // The record keeps a raw pointer into the vector, so the vector must not be resized before the
    // ioctl runs.
    record.data = bytes.data();
}

void ZQUSBCom::SendRequest(BulkTransactionPacket& packet)
{
    usbdevfs_bulktransfer record{};
    BulkTransferSerialization(packet.request, bulkOut_, kTimeoutMs, record);
    int sent = NodeCalls().ioctl(fd_, usbfs::kBulk, &record);
    // The bulk ioctl returns the bytes moved. A short count sets no errno, so it is reported as
    // EIO.
    if (sent != static_cast<int>(packet.request.size())) {
        ZTK_THROW("Issues a bulk output command request failed: return code:" + ErrorText(sent < 0 ? errno : EIO));
    }
}

void ZQUSBCom::GetResponse(BulkTransactionPacket& packet)
{
    // Only the scan command gets the longer 1000 ms timeout; every other command gets 100 ms.
    bool scan = !packet.request.empty() && packet.request[0] == kScanCommand;
    usbdevfs_bulktransfer record{};
    BulkTransferSerialization(packet.response, bulkIn_, scan ? kScanTimeoutMs : kTimeoutMs, record);
    int received = NodeCalls().ioctl(fd_, usbfs::kBulk, &record);
    // received is stored even on failure, when it holds the ioctl's negative result.
    packet.received = received;
    // errno is read straight after the ioctl, before any other call can change it.
    int error = received < 0 ? errno : 0;
    if (error == 0) {
        size_t count = static_cast<size_t>(received);
        // Example: GetI2CFrequency's 2-byte area needs exactly 2 bytes with byte 1 equal to 0. The
        // scan's 128-byte area accepts any count up to 128, and its last byte stays 0 from the
        // zero fill unless all 128 bytes came.
        bool complete = packet.shortAnswer ? count <= packet.response.size() : count == packet.response.size();
        if (!complete || packet.response.empty() || packet.response.back() != 0) {
            error = EIO;
        }
    }
    if (error != 0) {
        ZTK_THROW("Failed to read using ZQUSB, error code:" + ErrorText(error));
    }
}

}  // namespace ztk_core
