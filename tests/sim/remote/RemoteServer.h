#pragma once

// A device server of the remote device-access protocol on the loopback
// interface, serving simulated devices.
//
// The protocol: each request and each reply is a text ended by a NUL byte.
// A request is one letter and its arguments; a reply starts with 'O'
// (done) or 'E' (refused). The server speaks version 1.<minor>, and what it
// understands grows with the minor version:
//
//   "V"                      -> "O 1.<minor>"
//   "O 0x<option> <device>"  -> "O", from minor 4 on "O <1 when VSEC is usable, else 0>"
//   "C"                      -> "O", the session ends
//   "R 0x<address>"          -> "O 0x<word>"
//   "W 0x<address> 0x<word>" -> "O"
//   "B 0x<address> 0x<count>"-> "O" and " 0x<word>" per started word      (minor 2)
//   "U 0x<address> 0x<count> 0x<word>... [0x<last bytes, last first>]" -> "O"  (minor 2)
//   "P"                      -> "O"                                        (minor 3)
//   "A 0x<space>"            -> "O" when the device has the space          (minor 4)
//   "I 0x<opcode> 0x<size> R|W [0x<image>]" -> "O 0x<image>" or
//                               "E 0x<status>", " 0x<syndrome>" from minor 6  (minor 5)
//   "D"                      -> "O 0x<id word>"                            (minor 6)
//   "s <secondary>"          -> "O"                                        (minor 7)
//   "i <secondary>"          -> no reply
//   "r <width> 0x<secondary> 0x<count> 0x<offset>" -> "O <count> <2 digits per byte>"
//   "w <width> 0x<secondary> 0x<count> 0x<offset> <2 digits per byte>" -> "O"
//   "S"                      -> "O" and " <secondary>" per answering address
//
// "P", "s" and "i" are accepted without acting on them: a simulated device
// has no paired node to switch to, and "r" and "w" carry their secondary.
// A request the server does not understand at its version, or cannot
// carry out, is answered "E". The server can also be told to misbehave.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/sim/device/DeviceModel.h"

namespace ztk_sim {

class RemoteServer {
public:
    struct Options {
        int minor = 7;             // protocol version 1.<minor>, 0 to 7
        uint16_t port = 0;         // 0: a free port
        bool logRequests = true;
    };

    // What the device's firmware made of an ICMD command.
    struct IcmdAnswer {
        uint32_t status = 0;  // 0: done, the image holds the answer
        uint32_t syndrome = 0;
    };
    static constexpr uint32_t kIcmdNotSupported = 0x207;
    using IcmdExecutor =
        std::function<IcmdAnswer(DeviceModel& device, uint16_t opcode, std::vector<uint8_t>& image, bool readOnly)>;

    enum class Fault {
        kClose,          // closes the connection instead of answering
        kCloseMidReply,  // sends the first half of the answer, then closes
        kSilent,         // never answers; the connection stays open
        kReply,          // answers with the given text instead (NULs in it end messages)
        kTrickle,        // sends the given text, then the answer, one byte at a time, pause apart
        kLate,           // answers, then sends the given text, a message nobody asked for, at SendLate()
    };

    explicit RemoteServer(Options options);
    RemoteServer() : RemoteServer(Options{}) {}
    ~RemoteServer();
    RemoteServer(const RemoteServer&) = delete;
    RemoteServer& operator=(const RemoteServer&) = delete;

    // A device the open request names; vsec: its configuration access
    // offers the vendor-specific capability (blocks, address spaces).
    void AddDevice(const std::string& name, std::shared_ptr<DeviceModel> device, bool vsec = true);
    // Runs the "I" requests; without one they are answered "E 0x207"
    // (kIcmdNotSupported).
    void SetIcmdExecutor(IcmdExecutor executor);

    // Listens on 127.0.0.1 and serves every connection on a thread of its own.
    void Start();
    uint16_t Port() const { return port_; }
    // "127.0.0.1:<port>,<device>"
    std::string Name(const std::string& device) const;

    // The next count requests starting with the letter misbehave.
    void Inject(char request, Fault fault, int count = 1, std::string reply = "",
                std::chrono::milliseconds pause = std::chrono::milliseconds(0));
    // The message a kLate fault holds back goes out now: after the client
    // has taken the answer, whatever the machine's speed.
    void SendLate();
    // Messages sent that no request asked for (kLate).
    int Unrequested() const { return unrequested_.load(); }

    // Every request received, in order, without its NUL.
    std::vector<std::string> Requests() const;
    void ClearRequests();
    int Connections() const { return connections_.load(); }

private:
    struct Device {
        std::shared_ptr<DeviceModel> model;
        bool vsec = false;
    };
    struct Session;
    struct PendingFault {
        Fault fault;
        std::string reply;
        std::chrono::milliseconds pause{0};
    };
    // A connection's thread; sock is -1 once the session is over and its
    // socket closed (under the mutex, so that a socket is never shut down
    // after its number went to another connection).
    struct SessionThread {
        int sock = -1;
        std::thread thread;
    };
    enum class Outcome { kReply, kNoReply, kReplyAndEnd };

    void Accept();
    void Serve(int sock);
    Outcome Answer(Session& session, std::string_view request, std::string& reply);
    bool TakeFault(char request, PendingFault& fault);

    Options options_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> unrequested_{0};
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;
    IcmdExecutor icmd_;
    std::map<char, std::list<PendingFault>> faults_;
    std::vector<std::string> requests_;
    std::list<SessionThread> sessions_;
    std::condition_variable lateReleased_;
    int lateReleases_ = 0;
};

}  // namespace ztk_sim
