#pragma once

// USB-to-I2C adapters on simulated usbfs device files. The adapter takes a
// command packet on bulk endpoint 2 (OUT) and queues its answer for bulk
// endpoint 0x84 (IN); the I2C bus behind it answers as I2cBus does. Its
// firmware's commands: 0x01 read (W, [write address, W address bytes],
// read address, N; answer N bytes and the status), 0x02 write (W, write
// address, W address bytes, N, N bytes; answer the status), 0x03 scan (the
// 8-bit addresses of the targets at 0x08-0x77 that acknowledge, then the
// status), 0x0a firmware version (major, minor, status), 0x0b serial number
// (4 bytes, least significant first, status), 0x1b set the frequency code,
// 0x1c get it (code, status). Address bytes go on the wire in the order the
// packet carries them. Status 0 is success; 1 no acknowledge, 2 the target
// held the bus, 3 a malformed or unknown command (answered with the status
// alone).
//
// The usbfs requests reach it through the node calls (Calls()), since the
// transfers pass the kernel pointers to their data: the device descriptor
// by a control transfer, claiming and releasing interface 0, bulk transfers.
// A bulk transfer with the interface unclaimed fails EPERM, one with nothing
// to answer ETIMEDOUT. Each file is a real descriptor (of /dev/null) while
// open.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/device/I2cBus.h"
#include "ztk_core/device/DeviceNodeCalls.h"

namespace ztk_sim {

class SimulatedZqusbAdapter {
public:
    static constexpr uint8_t kStatusNak = 1;
    static constexpr uint8_t kStatusHeld = 2;
    static constexpr uint8_t kStatusBadCommand = 3;

    struct Faults {
        int descriptorFailures = 0;    // control transfers that fail first (EPIPE)
        bool claimedElsewhere = false; // another process holds the interface (EBUSY)
        int acceptOnly = -1;           // bytes the next bulk OUT takes (>= 0: short)
        int failTransactions = 0;      // next answers carry this status instead...
        uint8_t failStatus = 0;        // ...(when failTransactions > 0)
        int dropAnswers = 0;           // next answers never come (the IN times out)
        int truncateAnswerTo = -1;     // the next answer is cut to this many bytes
    };

    uint16_t vendorId = 0x0abf;
    uint16_t productId = 0x3370;
    uint8_t firmwareMajor = 3;
    uint8_t firmwareMinor = 14;
    uint32_t serialNumber = 0x12345678;
    Faults faults;
    // Runs while a request is taken (bulk OUT), before it is answered.
    std::function<void(const std::vector<uint8_t>& request)> onRequest;
    // May change each answer before it is queued (a garbled reply).
    std::function<void(std::vector<uint8_t>& answer)> onAnswer;

    I2cBus& Bus() { return bus_; }
    // Requests in order, and the time-outs of the bulk transfers made.
    std::vector<std::vector<uint8_t>> requests;
    std::vector<unsigned> bulkTimeouts;
    int claims = 0;
    int releases = 0;
    bool claimed = false;
    uint8_t frequencyCode = 0;

private:
    friend class SimulatedUsbfs;
    std::vector<uint8_t> Execute(const std::vector<uint8_t>& request);

    I2cBus bus_;
    std::vector<uint8_t> answer_;
    bool answerQueued_ = false;
};

class SimulatedUsbfs {
public:
    SimulatedUsbfs();
    ~SimulatedUsbfs();
    SimulatedUsbfs(const SimulatedUsbfs&) = delete;
    SimulatedUsbfs& operator=(const SimulatedUsbfs&) = delete;

    SimulatedZqusbAdapter& AddAdapter(const std::string& path);
    static ztk_core::DeviceNodeCalls Calls();
    int OpenDescriptors() const;

private:
    static int Open(const char* path, int flags);
    static int Ioctl(int fd, unsigned long request, void* argument);
    static int Close(int fd);
    int Request(SimulatedZqusbAdapter& adapter, unsigned long request, void* argument);

    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::unique_ptr<SimulatedZqusbAdapter>> adapters_;
    std::map<int, SimulatedZqusbAdapter*> open_;
};

}  // namespace ztk_sim
