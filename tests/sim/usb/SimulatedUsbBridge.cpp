/*
 * Simulates a USB bridge to I2C buses, GPIO pins and a UART, which the product reaches through the
 * slave side of a pseudo-terminal. The constructor's thread runs Serve, which polls the master
 * side. Hear reads the product's bytes, Take cuts them into requests at the marker using the size
 * Size derives from the header, and Execute dispatches to Gpio, I2c or Uart. Answer holds each
 * reply or passes it to Send, which can write it in pieces. Shared state sits in state_ under
 * mutex_, and replied_ wakes WaitForReplies and EndRequestWindow.
 */
#include "tests/sim/usb/SimulatedUsbBridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

#include "tests/sim/OwnDescriptors.h"

namespace ztk_sim {

namespace {

using Answer = I2cTarget::Answer;

// Every request and reply starts with 8 bytes: the marker, the total length, then 1, 0, 0, 0.
// Requests then carry group and command; error replies carry the error flag and code.
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kFirstScanned = 0x08;
// Scan probes addresses 0x08 to 0x77 only; all others stay 0 in its bitmap.
constexpr uint8_t kLastScanned = 0x77;
// A read reply holds 8 header bytes, port, status and the data, so 245 keeps its length byte at 8
// + 2 + 245 = 255. For the UART, 240 received bytes make 250.
constexpr size_t kMaxI2cRead = 245;
constexpr size_t kMaxUartReceive = 240;

// The value of byte 6 of a request; Size refuses any other with kBadCommand.
enum Group : uint8_t { kSystem = 2, kGpio = 4, kI2c = 5, kUart = 7 };

// The commands of fixed size: the length byte the command set gives each,
// and the bytes that follow the counted ones.
struct FixedCommand {
    uint8_t group;
    uint8_t command;
    uint8_t lengthByte;
    uint8_t uncounted;
};

// Size checks a fixed command's length byte against lengthByte and then waits for lengthByte +
// uncounted bytes. For example, the serial-number request {kSystem, 3, 8, 1} is 9 bytes on the
// wire though its length byte says 8.
constexpr FixedCommand kFixedCommands[] = {
    {kSystem, 2, 8, 0},  {kSystem, 3, 8, 1},                                          // version, serial number
    {kGpio, 1, 9, 0},    {kGpio, 2, 8, 0},    {kGpio, 3, 10, 0}, {kGpio, 4, 9, 0},   // pins
    {kGpio, 5, 9, 0},    {kGpio, 6, 9, 1},    {kGpio, 7, 8, 0},  {kGpio, 8, 9, 0},   // toggle, recovery mode
    {kI2c, 1, 9, 0},     {kI2c, 2, 10, 0},    {kI2c, 3, 9, 0},                        // frequency, scan
    {kUart, 1, 9, 0},    {kUart, 2, 15, 0},   {kUart, 3, 10, 0}, {kUart, 5, 10, 0},  // UART
};

// Commands whose size is their length byte: I2C write and read, UART transmit.
bool IsVariable(uint8_t group, uint8_t command)
{
    return (group == kI2c && (command == 4 || command == 5)) || (group == kUart && command == 4);
}

void Fail(const std::string& what)
{
    throw std::runtime_error("simulated bridge: " + what + " failed");
}

uint8_t StatusOf(Answer answer)
{
    // Acknowledged gives 0, not acknowledged 1 and any other answer 2: the status byte of I2C
    // replies.
    return answer == Answer::kAck ? 0 : answer == Answer::kNak ? 1 : 2;
}

// The pin's group (0 or 1) and its bit in the group byte.
std::pair<int, int> PinPlace(int pin)
{
    // Pins 1 to 4 are bits 0 to 3 of group 0, and pins 5 to 7 bits 0 to 2 of group 1, so pin 6
    // gives {1, 1}.
    return pin <= 4 ? std::pair{0, pin - 1} : std::pair{1, pin - 5};
}

bool IsOutputGroup(uint8_t group)
{
    // Bit 7 set leaves a group unconfigured; in a configured group, bit 6 marks it as output.
    return (group & 0x80) == 0 && (group & 0x40) != 0;
}

}  // namespace

SimulatedUsbBridge::SimulatedUsbBridge()
{
    for (int port = 0; port < kI2cPorts; ++port) {
        ports_.push_back(std::make_unique<I2cBus>());
    }
    // O_NOCTTY keeps the pty from becoming the process's controlling terminal. grantpt and
    // unlockpt must succeed before the slave side can be opened.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        Fail("posix_openpt");
    }
    char path[PATH_MAX];
    if (ptsname_r(master_, path, sizeof(path)) != 0) {
        Fail("ptsname_r");
    }
    slavePath_ = path;
    // Held open so that the pty never hangs up between the product's opens.
    slave_ = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave_ < 0 || tcgetattr(slave_, &mode) != 0) {
        Fail("open " + slavePath_);
    }
    // Raw mode stops the line discipline from echoing or translating bytes, so each side reads
    // exactly what the other wrote.
    cfmakeraw(&mode);
    if (tcsetattr(slave_, TCSANOW, &mode) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        Fail("raw mode");
    }
    // Serve polls nudge_ beside the master side; a count on it only wakes the loop, which then
    // rereads state_.
    nudge_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Every read of the product's from the terminal, wherever it is bound.
    reads_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (nudge_ < 0 || reads_ < 0 || inotify_add_watch(reads_, path, IN_ACCESS) < 0) {
        Fail("eventfd and inotify");
    }
    // The firmware runs from a descriptor table of its own (see
    // OwnDescriptors.h): nothing it holds is among a test's descriptors.
    auto separated = std::make_shared<std::promise<void>>();
    // The constructor returns only after KeepOnlyDescriptors has run on the thread, through the
    // promise set between it and Serve.
    std::future<void> ready = separated->get_future();
    thread_ = std::thread([this, separated] {
        KeepOnlyDescriptors({wake_[0], master_, slave_, nudge_, reads_});
        separated->set_value();
        Serve();
    });
    ready.wait();
}

SimulatedUsbBridge::~SimulatedUsbBridge()
{
    // One byte on the wake pipe makes both Serve's poll and WaitUntilRead return. The thread is
    // joined before any descriptor it polls is closed.
    char stop = 0;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    for (int fd : {master_, slave_, wake_[0], wake_[1], nudge_, reads_}) {
        close(fd);
    }
}

bool SimulatedUsbBridge::WaitForReplies(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts the replies Send has finished. Held replies, swallowed ones and replies never sent do
    // not count. Returns false if count is not reached within timeout.
    return replied_.wait_for(lock, timeout, [&] { return state_.replies >= count; });
}

std::vector<uint8_t> SimulatedUsbBridge::Reply(const std::vector<uint8_t>& data)
{
    // Byte 1 is the whole reply's length, header included, so three data bytes give 11. Bytes 6
    // and 7 stay 0, where ErrorReply puts 1 and the code.
    std::vector<uint8_t> reply{kReplyMarker, static_cast<uint8_t>(kHeaderSize + data.size()), 1, 0, 0, 0, 0, 0};
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

std::vector<uint8_t> SimulatedUsbBridge::ErrorReply(uint8_t code)
{
    return {kReplyMarker, kHeaderSize, 1, 0, 0, 0, 1, code};
}

void SimulatedUsbBridge::EndRequestWindow()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Each call takes its own number, and Serve bumps windowEndsDone_ once per pending end after
    // draining input. The wait therefore returns only once the window asked here has closed.
    const int asked = ++windowEndsAsked_;
    Changed{nudge_};
    replied_.wait(lock, [&] { return windowEndsDone_ >= asked; });
}

void SimulatedUsbBridge::Serve()
{
    std::vector<uint8_t> input;
    for (;;) {
        bool deaf = false;
        bool windowEnds = false;
        std::vector<std::vector<uint8_t>> released;
        size_t pieceSize = 0;
        {
            // Settings are copied and held replies moved out under the lock, so that sending and
            // reading run without holding mutex_.
            std::lock_guard<std::mutex> lock(mutex_);
            deaf = state_.deaf;
            windowEnds = windowEndsAsked_ > windowEndsDone_;
            if (!state_.holdReplies) {
                released.swap(held_);
            }
            pieceSize = state_.pieceSize;
        }
        for (const std::vector<uint8_t>& reply : released) {
            // Send returns false only when the destructor asks to stop while it waits for the
            // product to read.
            if (!Send(reply, pieceSize)) {
                return;
            }
        }
        if (windowEnds) {
            // Everything the product has sent by now counts as arrived in time.
            while (!deaf && Hear(input)) {
                Take(input);
            }
            if (!input.empty()) {
                // What is left is a request cut short: fewer than 8 bytes is a short header, and
                // more is a header whose body did not all arrive.
                uint8_t code = input.size() < kHeaderSize ? kShortHeader : kIncomplete;
                input.clear();
                Answer(ErrorReply(code));
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ++windowEndsDone_;
            replied_.notify_all();
            continue;
        }
        // No time-out: the state changing, the product writing and the
        // destructor are what the bridge waits for.
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {nudge_, POLLIN, 0}, {master_, static_cast<short>(deaf ? 0 : POLLIN), 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR) {
            return;
        }
        // Any event on the wake pipe, data or hang-up, ends the thread.
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            eventfd_t changes = 0;
            (void)!eventfd_read(nudge_, &changes);
        }
        if ((fds[2].revents & POLLIN) && Hear(input)) {
            Take(input);
        }
    }
}

bool SimulatedUsbBridge::Hear(std::vector<uint8_t>& input)
{
    // A zero-time poll comes first, so read never blocks when nothing waits.
    pollfd pending{master_, POLLIN, 0};
    if (poll(&pending, 1, 0) <= 0) {
        return false;
    }
    uint8_t bytes[512];
    ssize_t count = read(master_, bytes, sizeof(bytes));
    if (count <= 0) {
        return false;
    }
    input.insert(input.end(), bytes, bytes + count);
    // Every byte read is recorded in order in state.received, before any framing.
    With([&](State& state) { state.received.insert(state.received.end(), bytes, bytes + count); });
    return true;
}

SimulatedUsbBridge::Expect SimulatedUsbBridge::Size(const std::vector<uint8_t>& header) const
{
    uint8_t length = header[1];
    uint8_t group = header[6];
    uint8_t command = header[7];
    // Checks go in a set order: the fixed bytes 2 to 5, then the group, then a length below the
    // header, and only then the command.
    if (header[2] != 1 || header[3] != 0 || header[4] != 0 || header[5] != 0) {
        return {0, kBadParameter};
    }
    if (group != kSystem && group != kGpio && group != kI2c && group != kUart) {
        return {0, kBadCommand};
    }
    if (length < kHeaderSize) {
        return {0, kBadLength};
    }
    if (IsVariable(group, command)) {
        // A variable command's size is its length byte, header included.
        return {length, 0};
    }
    for (const FixedCommand& fixed : kFixedCommands) {
        if (fixed.group == group && fixed.command == command) {
            if (fixed.lengthByte != length) {
                return {0, kBadLength};
            }
            return {static_cast<size_t>(length) + fixed.uncounted, 0};
        }
    }
    // A known group with a command found in neither table is refused.
    return {0, kBadSubCommand};
}

void SimulatedUsbBridge::Take(std::vector<uint8_t>& input)
{
    while (!input.empty()) {
        // Bytes before the first marker are dropped. With no marker at all, find returns end and
        // the whole buffer goes.
        auto start = std::find(input.begin(), input.end(), kRequestMarker);
        if (start != input.begin()) {
            input.erase(input.begin(), start);
            continue;
        }
        if (input.size() < kHeaderSize) {
            return;
        }
        Expect expect = Size(std::vector<uint8_t>(input.begin(), input.begin() + kHeaderSize));
        if (expect.error != 0) {
            // What follows a refused header is no request of its own.
            std::vector<uint8_t> request(std::move(input));
            input.clear();
            With([&](State& state) { state.requests.push_back(request); });
            Answer(ErrorReply(expect.error));
            return;
        }
        // A request still short of its size waits for more bytes.
        if (input.size() < expect.size) {
            return;
        }
        std::vector<uint8_t> request(input.begin(), input.begin() + static_cast<long>(expect.size));
        input.erase(input.begin(), input.begin() + static_cast<long>(expect.size));
        std::vector<uint8_t> reply = With([&](State& state) {
            state.requests.push_back(request);
            // silentReplies, checked first, swallows a reply, and errorReplies answers with
            // errorCode instead of running Execute; each counts down by one. Execute runs inside
            // this With, and its helpers use state_ directly.
            if (state.silentReplies > 0) {
                --state.silentReplies;
                return std::vector<uint8_t>{};
            }
            if (state.errorReplies > 0) {
                --state.errorReplies;
                return ErrorReply(state.errorCode);
            }
            return Execute(request);
        });
        // A swallowed reply sends nothing and adds nothing to replies.
        if (!reply.empty()) {
            Answer(std::move(reply));
        }
    }
}

void SimulatedUsbBridge::Answer(std::vector<uint8_t> reply)
{
    size_t pieceSize = 0;
    bool held = With([&](State& state) {
        // onReply sees every reply, error replies included, before the reply is held or sent.
        if (state.onReply) {
            state.onReply(reply);
        }
        pieceSize = state.pieceSize;
        return state.holdReplies;
    });
    // Held replies wait in held_ until Serve finds holdReplies cleared and sends them in order.
    if (held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(std::move(reply));
        return;
    }
    Send(reply, pieceSize);
}

bool SimulatedUsbBridge::Send(const std::vector<uint8_t>& reply, size_t pieceSize)
{
    // With pieceSize 0 the reply goes out in one piece. With 8, a 20-byte reply goes as 8, 8 and
    // 4, each later piece waiting until the product has read all before it.
    size_t piece = pieceSize == 0 ? reply.size() : pieceSize;
    for (size_t at = 0; at < reply.size();) {
        if (at > 0 && !WaitUntilRead()) {
            return false;
        }
        size_t end = std::min(at + piece, reply.size());
        while (at < end) {
            ssize_t written = write(master_, reply.data() + at, end - at);
            if (written < 0 && errno != EINTR) {
                at = reply.size(); // the terminal is gone: nothing more goes out
                break;
            }
            at += written > 0 ? static_cast<size_t>(written) : 0;
        }
    }
    // A reply counts as sent even after a write error, so WaitForReplies still ends.
    std::lock_guard<std::mutex> lock(mutex_);
    ++state_.replies;
    replied_.notify_all();
    return true;
}

bool SimulatedUsbBridge::WaitUntilRead()
{
    for (;;) {
        // The slave side's poll also takes in what is still on its way.
        pollfd unread{slave_, POLLIN, 0};
        // Nothing readable on the slave side means the product has read everything written so far.
        if (poll(&unread, 1, 0) == 0) {
            return true;
        }
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {reads_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        if (fds[0].revents != 0) {
            return false;
        }
        // IN_ACCESS fires on reads of the terminal. The events are drained only to clear the
        // descriptor, and the loop polls the slave side again.
        if (fds[1].revents & POLLIN) {
            alignas(inotify_event) char events[4096];
            (void)!read(reads_, events, sizeof(events));
        }
    }
}

std::vector<uint8_t> SimulatedUsbBridge::Execute(const std::vector<uint8_t>& request)
{
    // Size lets through only groups 2, 4, 5 and 7, so the default case here is the UART.
    uint8_t group = request[6];
    uint8_t command = request[7];
    switch (group) {
    case kSystem:
        if (command == 2) {
            // Command 2 returns three firmware bytes. Command 3, the only other system command,
            // returns the serial number low byte first.
            return Reply({state_.firmware[0], state_.firmware[1], state_.firmware[2]});
        }
        return Reply({static_cast<uint8_t>(state_.serialNumber), static_cast<uint8_t>(state_.serialNumber >> 8)});
    case kGpio: return Gpio(command, request);
    case kI2c: return I2c(command, request);
    default: return Uart(command, request);
    }
}

std::vector<uint8_t> SimulatedUsbBridge::Gpio(uint8_t command, const std::vector<uint8_t>& request)
{
    uint8_t* groups = state_.groups;
    switch (command) {
    case 1: {
        int pin = request[8];
        if (pin < 1 || pin > 7) {
            return ErrorReply(kBadParameter);
        }
        auto [group, bit] = PinPlace(pin);
        bool configured = (groups[group] & 0x80) == 0;
        // An unconfigured group (bit 7 set) reports mode 2 and value 0. Otherwise the mode is bit
        // 6 and the value the pin's bit.
        uint8_t mode = configured ? (groups[group] >> 6) & 1 : 2;
        uint8_t value = configured ? (groups[group] >> bit) & 1 : 0;
        // A 0 before the mode and the value: the pin asked for is not repeated.
        return Reply({0, mode, value});
    }
    case 2: return Reply({groups[0], groups[1]});
    // Bit 7 of each request byte picks the groups to change. The stored byte keeps bit 6 and the
    // pin bits (four in group 0, three in group 1) and drops bit 7, so the group becomes
    // configured.
    case 3:
        if (request[8] & 0x80) {
            groups[0] = request[8] & 0x4f;
        }
        if (request[9] & 0x80) {
            groups[1] = request[9] & 0x47;
        }
        return Reply({groups[0], groups[1]});
    case 4:
    case 5: {
        uint8_t mask = request[8];
        // Bits 0 to 6 of the mask are pins 1 to 7. Every chosen pin is checked before any changes,
        // so a mask that touches one group not set as output changes nothing. Command 5 sets the
        // bits and 4 clears them.
        if (mask == 0 || (mask & 0x80) != 0) {
            return ErrorReply(kBadParameter);
        }
        for (int pin = 1; pin <= 7; ++pin) {
            if ((mask >> (pin - 1) & 1) != 0 && !IsOutputGroup(groups[PinPlace(pin).first])) {
                return ErrorReply(kBadParameter);
            }
        }
        for (int pin = 1; pin <= 7; ++pin) {
            if ((mask >> (pin - 1) & 1) != 0) {
                auto [group, bit] = PinPlace(pin);
                groups[group] = static_cast<uint8_t>(command == 5 ? groups[group] | 1u << bit : groups[group] & ~(1u << bit));
            }
        }
        return Reply({mask, 0});
    }
    case 6: {
        int pin = request[8];
        if (pin < 1 || pin > 7 || !IsOutputGroup(groups[PinPlace(pin).first])) {
            return ErrorReply(kBadParameter);
        }
        auto [group, bit] = PinPlace(pin);
        groups[group] ^= static_cast<uint8_t>(1u << bit);
        return Reply({static_cast<uint8_t>(pin), 0});
    }
    case 7: return Reply({state_.recoveryDeviceMissing, state_.recoveryEnabled});
    default: // 8
        if (request[8] > 1) {
            return ErrorReply(kBadParameter);
        }
        // With the recovery device missing, the request is answered but recoveryEnabled stays as
        // it was.
        if (!state_.recoveryDeviceMissing) {
            state_.recoveryEnabled = request[8] == 1;
        }
        return Reply({state_.recoveryDeviceMissing, state_.recoveryEnabled});
    }
}

std::vector<uint8_t> SimulatedUsbBridge::I2c(uint8_t command, const std::vector<uint8_t>& request)
{
    // Byte 8 is the port for every I2C command.
    if (request.size() < 9) {
        return ErrorReply(kBadLength);
    }
    uint8_t port = request[8];
    if (port >= kI2cPorts) {
        return ErrorReply(kBadParameter);
    }
    I2cBus& bus = Port(port);
    switch (command) {
    case 1: {
        uint16_t khz = state_.frequencyKhz[port];
        return Reply({port, static_cast<uint8_t>(khz), static_cast<uint8_t>(khz >> 8)});
    }
    case 2: {
        // Codes 1, 2 and 3 select 100, 400 and 1000 kHz; any other code is refused.
        static const std::map<uint8_t, uint16_t> kCodes = {{1, 100}, {2, 400}, {3, 1000}};
        auto code = kCodes.find(request[9]);
        if (code == kCodes.end()) {
            return ErrorReply(kBadParameter);
        }
        state_.frequencyKhz[port] = code->second;
        return Reply({port, 0});
    }
    case 3: {
        // The reply holds the port plus a 16-byte bitmap of all 128 addresses, with each address
        // at bit address % 8 of bitmap byte address / 8. For example, 0x50 sets bit 0 of bitmap
        // byte 10, which is data byte 11.
        std::vector<uint8_t> data(17, 0);
        data[0] = port;
        for (uint8_t secondary = kFirstScanned; secondary <= kLastScanned; ++secondary) {
            if (bus.Address(secondary) == Answer::kAck) {
                data[1 + secondary / 8] |= static_cast<uint8_t>(1u << (secondary % 8));
            }
        }
        return Reply(data);
    }
    default: { // 4 write, 5 read
        if (request.size() < 13) {
            return ErrorReply(kBadLength);
        }
        uint8_t secondary = request[9];
        uint8_t width = request[10];
        if (width != 0 && width != 1 && width != 2 && width != 4) {
            return ErrorReply(kBadParameter);
        }
        // Width 0 still takes one address byte in the request, but no address byte goes on the
        // bus: written takes width bytes only.
        size_t addressBytes = std::max<size_t>(width, 1);
        if (request.size() < 12 + addressBytes) {
            return ErrorReply(kBadLength);
        }
        // The length follows the address. A read of 16 bytes with a 2-byte address is 12 + 2 = 14
        // bytes long, with its length at byte 13; a write adds its data.
        size_t length = request[11 + addressBytes];
        size_t expected = 12 + addressBytes + (command == 4 ? length : 0);
        if (request.size() != expected) {
            return ErrorReply(kBadLength);
        }
        if (secondary > 0x7f || (command == 5 && length > kMaxI2cRead)) {
            return ErrorReply(kBadParameter);
        }
        std::vector<uint8_t> written(request.begin() + 11, request.begin() + 11 + width);
        if (command == 4) {
            written.insert(written.end(), request.begin() + static_cast<long>(12 + addressBytes), request.end());
            return Reply({port, StatusOf(bus.Transfer(secondary, written.data(), written.size(), nullptr, 0))});
        }
        std::vector<uint8_t> read(length, 0);
        uint8_t status = StatusOf(bus.Transfer(secondary, written.data(), written.size(), read.data(), length));
        // Data comes back only on an acknowledged transfer; otherwise the reply holds just the
        // port and the status.
        std::vector<uint8_t> data(2 + (status == 0 ? length : 0), 0);
        data[0] = port;
        data[1] = status;
        std::copy_n(read.begin(), data.size() - 2, data.begin() + 2);
        return Reply(data);
    }
    }
}

std::vector<uint8_t> SimulatedUsbBridge::Uart(uint8_t command, const std::vector<uint8_t>& request)
{
    constexpr uint8_t kChannel = 1;
    if (request.size() < 9) {
        return ErrorReply(kBadLength);
    }
    if (request[8] != kChannel) {
        return ErrorReply(kBadParameter);
    }
    // The settings reply holds the channel, the open flag, the baud rate low byte first, and two
    // zero bytes.
    auto settings = [&] {
        uint32_t baud = state_.uartBaud;
        return Reply({kChannel, state_.uartOpen, static_cast<uint8_t>(baud), static_cast<uint8_t>(baud >> 8),
                      static_cast<uint8_t>(baud >> 16), static_cast<uint8_t>(baud >> 24), 0, 0});
    };
    switch (command) {
    case 1: return settings();
    case 2: {
        // The fixed 15-byte request guarantees that bytes 9 to 12 are there.
        uint32_t baud = request[9] | request[10] << 8 | request[11] << 16 | static_cast<uint32_t>(request[12]) << 24;
        if (baud == 0) {
            return ErrorReply(kBadParameter);
        }
        state_.uartBaud = baud;
        state_.uartOpen = true;
        return settings();
    }
    case 3: {
        // Closing an already closed UART leaves it closed and reports status 2.
        uint8_t status = state_.uartOpen ? 0 : 2;
        state_.uartOpen = false;
        return Reply({kChannel, status});
    }
    case 4: {
        if (request.size() < 10 || request.size() != 10u + request[9]) {
            return ErrorReply(kBadLength);
        }
        // A closed UART answers with status 3 in an ordinary reply, not an error reply, and keeps
        // nothing.
        if (!state_.uartOpen) {
            return Reply({kChannel, 3});
        }
        state_.uartSent.append(request.begin() + 10, request.end());
        return Reply({kChannel, 0});
    }
    default: { // 5
        size_t count = request[9];
        if (count > kMaxUartReceive) {
            return ErrorReply(kBadParameter);
        }
        // A closed UART delivers nothing. Otherwise up to count bytes come from the front of
        // uartPending, which loses them.
        size_t delivered = state_.uartOpen ? std::min(count, state_.uartPending.size()) : 0;
        std::vector<uint8_t> data(2 + delivered, 0);
        data[0] = kChannel;
        data[1] = static_cast<uint8_t>(delivered);
        std::copy_n(state_.uartPending.begin(), delivered, data.begin() + 2);
        state_.uartPending.erase(0, delivered);
        return Reply(data);
    }
    }
}

}  // namespace ztk_sim
