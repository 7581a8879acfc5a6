#pragma once

// The USB-to-peripheral bridge as its firmware answers on its device file,
// served on the master side of a pseudo-terminal in raw mode: the product
// opens the slave (bound over the bridge's device path by the test) and
// talks to it as it would to the bridge.
//
// Framing. A request starts with 0x26; byte 1 is its length as the
// command set counts it, bytes 2 to 5 are 1, 0, 0, 0, byte 6 the group,
// byte 7 the command. Bytes between requests that do not start one are
// dropped. A request must arrive whole within 100 ms of its first byte,
// else the bridge answers error 5; here those 100 ms are over when the test
// says so (EndRequestWindow), never by the clock, so that a loaded machine
// cannot split a request the product sent whole. A reply starts with 0x40,
// byte 1 is its whole length, byte 6 is 1 in an error reply (byte 7 the
// error code) and 0 otherwise; the reply data start at byte 8.
//
// Commands (group, command: payload -> reply data). Each has the length
// byte the command set gives it; a request with another, or with a length
// byte below 8, fails with error 1, an unknown group with 2, an unknown
// command of a group with 3, a parameter out of range (or header bytes 2 to
// 5 other than 1, 0, 0, 0) with 4. A request of fewer than 8 bytes when its
// time is over fails with error 6, a longer one with error 5.
//   2,2 firmware version (length 8)           -> major, minor, build
//   2,3 serial number (length 8, then a port byte the count leaves out)
//                                             -> serial, least significant first
//   4,1 get pin (9): pin 1-7                  -> pin, mode (0 in, 1 out, 2 not configured), value
//   4,2 get all pins (8)                      -> group 1 byte, group 2 byte
//   4,3 configure (10): mask 1, mask 2        -> the group bytes
//   4,4 clear / 4,5 set (9): pin mask         -> mask, 0   (pins of an output group only)
//   4,6 toggle (9, then a period byte the count leaves out): pin 1-7
//                                             -> pin, 0    (pins of an output group only)
//   4,7 get recovery mode (8)                 -> no device flag, enabled flag
//   4,8 set recovery mode (9): 0 or 1         -> the same
//   5,1 get I2C frequency (9): port           -> port, kHz (2 bytes, least significant first)
//   5,2 set I2C frequency (10): port, 1 100 kHz / 2 400 kHz / 3 1000 kHz -> port, 0
//   5,3 I2C scan (9): port                    -> port, 16 bytes: bit j of byte i is address 8i+j
//   5,4 I2C write (12 + max(W,1) + N): port, secondary, W, W address bytes or one 0, N, N bytes
//                                             -> port, status
//   5,5 I2C read (12 + max(W,1)): port, secondary, W, address bytes as above, N (up to 245)
//                                             -> port, status, N bytes when the status is 0
//   7,1 UART settings (9): channel 1          -> channel, open flag, baud (4 bytes LE), 0, 0
//   7,2 UART open (15): 1, baud (4 bytes LE), parity, stop bits -> as 7,1
//   7,3 UART close (10): 1, 1                 -> channel, 0 closed / 2 not open
//   7,4 UART transmit (10 + count): 1, count, count bytes -> channel, 0 sent / 3 not open
//   7,5 UART receive (10): 1, count up to 240 -> channel, n, the n bytes (n = what is pending, up to count)
// Address bytes go on the wire in the order the packet carries them.
// I2C status: 0 done, 1 no acknowledge, 2 the target held the bus. A group
// byte: bit 7 set while the group is not configured, bit 6 the mode (1
// output), bits 0 to 3 the pin values. A configure mask with bit 7 set
// configures its group with the mask's mode and values; without it the
// group stays as it is.

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/device/I2cBus.h"

namespace ztk_sim {

class SimulatedUsbBridge {
public:
    static constexpr int kI2cPorts = 4;
    static constexpr uint8_t kRequestMarker = 0x26;
    static constexpr uint8_t kReplyMarker = 0x40;

    enum ErrorCode : uint8_t {
        kBadLength = 1,
        kBadCommand = 2,
        kBadSubCommand = 3,
        kBadParameter = 4,
        kIncomplete = 5,
        kShortHeader = 6,
    };

    // What the bridge keeps between requests, and how it misbehaves.
    struct State {
        uint8_t groups[2] = {0x80, 0x80};
        bool recoveryDeviceMissing = false;
        bool recoveryEnabled = false;
        bool uartOpen = false;
        uint32_t uartBaud = 9600;
        std::string uartSent;      // what the UART's peer received
        std::string uartPending;   // what the peer sent, not yet read
        uint8_t firmware[3] = {2, 7, 31};
        uint16_t serialNumber = 0x4d2c;
        uint16_t frequencyKhz[kI2cPorts] = {400, 400, 400, 400};

        // Faults, applied to the next replies.
        bool deaf = false;            // takes no input at all while set
        int silentReplies = 0;        // requests taken and never answered
        int errorReplies = 0;         // requests answered with errorCode instead
        uint8_t errorCode = 0;
        // A reply goes out in pieces of this many bytes (0: whole), each
        // once the product has read every byte before it.
        size_t pieceSize = 0;
        // Replies wait unsent while set, and go out in order once it is
        // cleared: a reply as late as the test makes it.
        bool holdReplies = false;
        std::function<void(std::vector<uint8_t>& reply)> onReply; // may rewrite each reply

        // Every request taken, in order, exactly as framed.
        std::vector<std::vector<uint8_t>> requests;
        // Every byte the product sent, in order, whether it framed a request or not.
        std::vector<uint8_t> received;
        int replies = 0;
    };

    SimulatedUsbBridge();
    ~SimulatedUsbBridge();
    SimulatedUsbBridge(const SimulatedUsbBridge&) = delete;
    SimulatedUsbBridge& operator=(const SimulatedUsbBridge&) = delete;

    // The slave side's path (/dev/pts/N), to be bound where the product looks.
    const std::string& SlavePath() const { return slavePath_; }

    // The bus behind an I2C port.
    I2cBus& Port(int port) { return *ports_.at(static_cast<size_t>(port)); }

    // Runs f on the state while the bridge takes no request; the bridge
    // then looks at the state again.
    template <typename F>
    auto With(F&& f)
    {
        Changed changed{nudge_};
        std::lock_guard<std::mutex> lock(mutex_);
        return f(state_);
    }
    std::vector<std::vector<uint8_t>> Requests()
    {
        return With([](State& state) { return state.requests; });
    }
    // Waits until the bridge has sent this many replies in all (false after the timeout).
    bool WaitForReplies(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Ends the time the request under way has to arrive whole: the bridge
    // takes what it has been sent by now, and answers what is still short of
    // a request with its error. Returns once it has.
    void EndRequestWindow();

    static std::vector<uint8_t> Reply(const std::vector<uint8_t>& data);
    static std::vector<uint8_t> ErrorReply(uint8_t code);

private:
    // Bytes a request takes in all once its header is known; 0 when the
    // header alone decides (an error).
    struct Expect {
        size_t size = 0;
        uint8_t error = 0;
    };
    // Going out of scope, tells the serving thread to look at the state again.
    struct Changed {
        int fd;
        ~Changed()
        {
            eventfd_t one = 1;
            (void)!write(fd, &one, sizeof(one));
        }
    };
    Expect Size(const std::vector<uint8_t>& header) const;
    void Serve();
    // Reads what the product has sent; false when it has sent nothing.
    bool Hear(std::vector<uint8_t>& input);
    void Take(std::vector<uint8_t>& input);
    void Answer(std::vector<uint8_t> reply);
    // Writes a reply as the state says; false when the bridge is stopping.
    bool Send(const std::vector<uint8_t>& reply, size_t pieceSize);
    // Waits until the product has read every byte written to it; false when
    // the bridge is stopping.
    bool WaitUntilRead();
    // The reply to one framed request, error replies included; with the state locked.
    std::vector<uint8_t> Execute(const std::vector<uint8_t>& request);
    std::vector<uint8_t> Gpio(uint8_t command, const std::vector<uint8_t>& request);
    std::vector<uint8_t> I2c(uint8_t command, const std::vector<uint8_t>& request);
    std::vector<uint8_t> Uart(uint8_t command, const std::vector<uint8_t>& request);

    std::mutex mutex_;
    std::condition_variable replied_;
    State state_;
    std::vector<std::vector<uint8_t>> held_; // replies kept while holdReplies is set
    int windowEndsAsked_ = 0;
    int windowEndsDone_ = 0;
    std::vector<std::unique_ptr<I2cBus>> ports_;
    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    int nudge_ = -1;  // an event: the state changed
    int reads_ = -1;  // an event for each read of the product's on the slave side
    std::string slavePath_;
    std::thread thread_;
};

}  // namespace ztk_sim
