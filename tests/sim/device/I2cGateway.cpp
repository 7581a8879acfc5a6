/*
 * Emulates two kinds of in-device I2C master that a driver programs through CR-space registers,
 * forwarding the resulting transfers to the device's I2cBus. Each gateway attaches hook ranges on
 * the DeviceModel in its constructor and detaches them in its destructor, both under the model's
 * mutex, and the hooks update the shared engine state: busy countdown, hang flag and command
 * count. The classic gateway builds one transfer over several commands, collecting written bytes
 * until a read or end command sends them. The SMBus gateway runs a whole transaction from a single
 * control write. A target answering kHold sets hung_, after which the gateway stays busy.
 */
#include "tests/sim/device/I2cGateway.h"

namespace ztk_sim {

namespace {

constexpr uint32_t kCrSpace = DeviceModel::kCrSpace;
using Answer = I2cTarget::Answer;

// Bytes packed into a word from its most significant byte down.
uint32_t PackFromTop(const uint8_t* bytes, size_t count)
{
    uint32_t word = 0;
    for (size_t i = 0; i < count && i < 4; ++i) {
        word |= static_cast<uint32_t>(bytes[i]) << (24 - 8 * i);
    }
    return word;
}

}  // namespace

I2cGatewayEngine::~I2cGatewayEngine() = default;

void I2cGatewayEngine::Attach(uint32_t first, uint32_t last, DeviceModel::RangeHooks hooks)
{
    // The returned range id is kept so the destructor can detach every range it attached.
    ranges_.push_back(device_->AttachRange(kCrSpace, first, last, std::move(hooks)));
}

void I2cGatewayEngine::SetBusyReads(int reads)
{
    std::lock_guard lock(device_->Mutex());
    busyReads_ = reads;
}

uint64_t I2cGatewayEngine::Commands() const
{
    std::lock_guard lock(device_->Mutex());
    return commands_;
}

// ---- classic gateway ----

namespace {

constexpr uint32_t kCommandMask = 0xe0000000;
constexpr uint32_t kCommandWrite = 0x40000000;
constexpr uint32_t kCommandRead = 0x20000000;
constexpr uint32_t kCommandEnd = 0x60000000;
constexpr uint32_t kStatusShift = 16;
constexpr uint32_t kStatusMask = 0x7u << kStatusShift;

}  // namespace

ClassicI2cGateway::ClassicI2cGateway(std::shared_ptr<DeviceModel> device, uint32_t address)
    : I2cGatewayEngine(std::move(device)), address_(address)
{
    std::lock_guard lock(device_->Mutex());
    // Reads at address_ go through ReadControl and any other address in the range reads data_.
    // Writes likewise split into a command or a data store. The enable word at address_ + 12 lies
    // outside the range and is read with Peek.
    Attach(address_, address_ + 4,
           {[this](uint32_t address, uint32_t) { return address == address_ ? ReadControl() : data_; },
            [this](uint32_t address, uint32_t value) {
                if (address == address_) {
                    Command(value);
                } else {
                    data_ = value;
                }
                return true;
            }});
}

ClassicI2cGateway::~ClassicI2cGateway()
{
    std::lock_guard lock(device_->Mutex());
    for (int id : ranges_) {
        device_->DetachRange(id);
    }
}

uint32_t ClassicI2cGateway::ReadControl()
{
    // Once hung, the command bits stay set on every read, which is how a stuck step shows.
    if (hung_) {
        return control_;
    }
    // With busyReads_ 1, the first control read after a step still shows the command bits. The
    // second read shows them cleared, with the status in bits 16-18.
    if (busyLeft_ > 0) {
        --busyLeft_;
        return control_;
    }
    return control_ & ~kCommandMask;
}

void ClassicI2cGateway::Finish(uint32_t status)
{
    // Only the status field is replaced. The command bits stay in control_ and are hidden by
    // ReadControl once the busy countdown ends.
    control_ = (control_ & ~kStatusMask) | status << kStatusShift;
    busyLeft_ = busyReads_;
}

void ClassicI2cGateway::Command(uint32_t value)
{
    if (hung_ || busyLeft_ > 0) {
        return; // a running step takes no new command
    }
    uint32_t command = value & kCommandMask;
    // control_ takes the value before it is checked, so an unrecognised command reads back as
    // written, minus the command bits, and is not counted.
    control_ = value;
    if (command != kCommandWrite && command != kCommandRead && command != kCommandEnd) {
        return;
    }
    ++commands_;
    // The enable word is checked on every valid command. When it is off, the bus is not touched,
    // the status reads 0 and no busy countdown starts.
    if ((device_->Peek(kCrSpace, address_ + 12) & kPrimaryEnableBit) == 0) {
        control_ = (value & ~kCommandMask & ~kStatusMask); // the master is off
        return;
    }
    auto hold = [this] { hung_ = true; };
    // The count field in bits 22-23 is one less than the byte count. For example, 0 means 1 byte
    // and 3 means 4 bytes.
    size_t count = ((value >> 22) & 3) + 1;
    if (command == kCommandEnd) {
        Answer answer = Answer::kAck;
        // The collected bytes are sent only when the open transfer has not read anything. An end
        // with nothing to send reports done.
        if (open_ && !moved_ && !written_.empty()) {
            answer = device_->I2c().Transfer(secondary_, written_.data(), written_.size(), nullptr, 0);
        }
        open_ = false;
        written_.clear();
        if (answer == Answer::kHold) {
            return hold();
        }
        return Finish(answer == Answer::kAck ? kStatusDone : kStatusNak);
    }
    // The first command of a transfer runs only the address phase. On a NAK the transfer stays
    // closed, so the master can retry with a fresh command.
    if (!open_) {
        uint8_t secondary = value & 0x7f;
        Answer answer = device_->I2c().Address(secondary);
        if (answer == Answer::kHold) {
            return hold();
        }
        if (answer == Answer::kNak) {
            return Finish(kStatusNak);
        }
        open_ = true;
        secondary_ = secondary;
        written_.clear();
        moved_ = false;
    }
    if (command == kCommandWrite) {
        for (size_t i = 0; i < count; ++i) {
            // For example, data_ 0x11223344 with count 2 appends 0x11 then 0x22.
            written_.push_back(static_cast<uint8_t>(data_ >> (24 - 8 * i)));
        }
        return Finish(kStatusDone);
    }
    uint8_t bytes[4] = {};
    // The collected writes and the read go out as one bus transfer, like a repeated start.
    // written_ is cleared so the next read does not resend them, and the transfer stays open.
    Answer answer = device_->I2c().Transfer(secondary_, written_.data(), written_.size(), bytes, count);
    written_.clear();
    moved_ = true;
    if (answer == Answer::kHold) {
        return hold();
    }
    if (answer == Answer::kAck) {
        // On a NAK, data_ keeps its old value.
        data_ = PackFromTop(bytes, count);
    }
    Finish(answer == Answer::kAck ? kStatusDone : kStatusNak);
}

// ---- SMBus gateway ----

SmbusI2cGateway::SmbusI2cGateway(std::shared_ptr<DeviceModel> device, uint32_t primary, uint32_t base,
                                 SmbusGatewayParams params)
    : I2cGatewayEngine(std::move(device)), primary_(primary), base_(base), params_(params)
{
    std::lock_guard lock(device_->Mutex());
    // The busy and enable masks come from the parameter set and are computed once, then captured
    // by the hooks.
    uint32_t busy = 1u << params_.busyBit;
    uint32_t enable = 1u << params_.enableBit;
    Attach(base_, base_ + 4,
           {[this, busy, enable](uint32_t address, uint32_t) -> uint32_t {
                if (address == base_) {
                    return control_;
                }
                // Each status-word read during a step uses up one count. With busyReads_ 1, the
                // first status read after a go shows busy and the next shows idle.
                bool running = hung_ || busyLeft_ > 0;
                if (!hung_ && busyLeft_ > 0) {
                    --busyLeft_;
                }
                // The status word also mirrors the enable bit of the control word.
                return (control_ & enable) | (running ? busy : 0);
            },
            [this](uint32_t address, uint32_t value) {
                // Writes to the status word are accepted but change nothing.
                if (address == base_) {
                    Control(value);
                }
                return true;
            }});
    // Data word index is (address - base - 0x80) / 4: 0x80 maps to 0, 0x84 to 1 and 0x88 to 2.
    Attach(base_ + 0x80, base_ + 0x88,
           {[this](uint32_t address, uint32_t) { return data_[(address - base_ - 0x80) / 4]; },
            [this](uint32_t address, uint32_t value) {
                data_[(address - base_ - 0x80) / 4] = value;
                return true;
            }});
    Attach(base_ + params_.nackOffset, base_ + params_.nackOffset,
           {[this](uint32_t, uint32_t) { return nack_; },
            [this](uint32_t, uint32_t value) {
                nack_ = value;
                return true;
            }});
}

SmbusI2cGateway::~SmbusI2cGateway()
{
    std::lock_guard lock(device_->Mutex());
    for (int id : ranges_) {
        device_->DetachRange(id);
    }
}

void SmbusI2cGateway::Control(uint32_t value)
{
    // A go written while a step runs or after a hang is dropped without being counted.
    if (hung_ || busyLeft_ > 0) {
        return;
    }
    uint32_t enable = 1u << params_.enableBit;
    if ((value & (1u << params_.goBit)) == 0) {
        // A configuration write keeps only the enable bit and clears every other control bit.
        control_ = value & enable; // a configuration write: the enable bit
        return;
    }
    ++commands_;
    // Driving needs both this gateway's enable bit and the CR-primary bit in gateway 0's word.
    bool driving = (control_ & enable) != 0 &&
                   (device_->Peek(kCrSpace, primary_ + kCrPrimaryOffset) & kCrPrimaryBit) != 0;
    uint32_t type = (value >> params_.typeShift) & 0xf;
    bool read = (value & (1u << params_.readBit)) != 0;
    // The length field is one less than the byte count. For example, field 3 means 4 bytes, and
    // any field above 3 exceeds 4 and is refused below.
    size_t readLength = read ? ((value >> params_.readLengthShift) & 0xff) + 1 : 0;
    // Refused transactions set the nack bit without touching the bus or starting a busy countdown.
    if (!driving || type > 8 || readLength > 4) {
        nack_ |= kNackBit;
        return;
    }
    uint8_t secondary = (value >> params_.secondaryShift) & 0x7f;
    uint8_t bytes[8] = {
        static_cast<uint8_t>(data_[0] >> 16), static_cast<uint8_t>(data_[0] >> 8), static_cast<uint8_t>(data_[0]),
        static_cast<uint8_t>(data_[1] >> 24), static_cast<uint8_t>(data_[1] >> 16), static_cast<uint8_t>(data_[1] >> 8),
        static_cast<uint8_t>(data_[1]),       static_cast<uint8_t>(data_[2] >> 24),
    };
    uint8_t answer[4] = {};
    // type is the number of bytes written from bytes[]. Type 0 sends none, so the transaction is
    // only an address phase or a plain read.
    Answer result = device_->I2c().Transfer(secondary, bytes, type, answer, readLength);
    // The busy countdown starts for every answer, acknowledged or not.
    busyLeft_ = busyReads_;
    if (result == Answer::kHold) {
        hung_ = true;
        return;
    }
    if (result == Answer::kAck) {
        nack_ &= ~kNackBit;
        if (read) {
            // Only the first data word is replaced. For example, 2 bytes {0xAB, 0xCD} give
            // 0xABCD0000.
            data_[0] = PackFromTop(answer, readLength);
        }
    } else {
        nack_ |= kNackBit;
    }
}

}  // namespace ztk_sim
