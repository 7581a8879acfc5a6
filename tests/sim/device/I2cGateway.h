#pragma once

// The I2C masters inside a device, driven through CR-space registers, on the
// device's I2C bus (DeviceModel::I2c()).
//
// Classic gateway at G: the control word at G, the data word at G + 4 and the
// primary-enable word at G + 12, whose bit 22 switches the master on (off
// after reset: commands then do nothing and end with status 0). A control
// word written with a command in bits 29-31 (0x40000000 write, 0x20000000
// read, 0x60000000 end of transfer), the secondary in bits 0-6 and the byte
// count - 1 in bits 22-23 runs that step of one I2C transfer: writes collect
// bytes taken from the data word's most significant byte down, a read moves
// them with a repeated start and reads into the data word, the end stops
// the transfer (sending what a write-only transfer collected). The command
// bits read back set while the step runs, then clear, and bits 16-18 give
// its status: 7 done, 6 the target did not acknowledge (a master tries
// again). A target that holds the clock keeps the command busy for ever.
//
// SMBus gateway at B: control word B, status word B + 4, data words at
// B + 0x80, 0x84, 0x88 and a nack register (bit 1) at B + N, with the bit
// positions of a parameter set. A control word written without the go bit
// sets the enable bit; with the go bit it leaves it and runs one transaction of `type` bytes from the data
// words (first word: byte 0 in bits 16-23, byte 1 in 8-15, byte 2 in 0-7;
// second: bytes 3-6 from bit 24 down; third: byte 7 in bits 24-31), and with
// the read bit then reads 1-4 bytes into the first data word from bit 24
// down. The busy bit reads back set in the status word while it runs. An
// unacknowledged transaction sets the nack bit; the nack register keeps what
// is written to it. The master drives the bus only when enabled and when bit
// 7 of the CR-primary word (primary + 0x324) is set; otherwise a go sets the
// nack bit at once.

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/sim/device/DeviceModel.h"

namespace ztk_sim {

class I2cGatewayEngine {
public:
    I2cGatewayEngine(const I2cGatewayEngine&) = delete;
    I2cGatewayEngine& operator=(const I2cGatewayEngine&) = delete;
    virtual ~I2cGatewayEngine();

    // Control-word (classic) or status-word (SMBus) reads that still see a
    // step busy after it started; 1 by default.
    void SetBusyReads(int reads);
    // Commands run so far.
    uint64_t Commands() const;

protected:
    explicit I2cGatewayEngine(std::shared_ptr<DeviceModel> device) : device_(std::move(device)) {}
    void Attach(uint32_t first, uint32_t last, DeviceModel::RangeHooks hooks);

    std::shared_ptr<DeviceModel> device_;
    std::vector<int> ranges_;
    // Guarded by the device model's lock.
    int busyReads_ = 1;
    int busyLeft_ = 0;
    bool hung_ = false;
    uint64_t commands_ = 0;
};

class ClassicI2cGateway : public I2cGatewayEngine {
public:
    static constexpr uint32_t kStatusDone = 7;
    static constexpr uint32_t kStatusNak = 6;
    static constexpr uint32_t kPrimaryEnableBit = 1u << 22;

    ClassicI2cGateway(std::shared_ptr<DeviceModel> device, uint32_t address);
    ~ClassicI2cGateway() override;

private:
    uint32_t ReadControl();
    void Command(uint32_t value);
    void Finish(uint32_t status);

    uint32_t address_;
    uint32_t control_ = 0;
    uint32_t data_ = 0;
    // The open transfer.
    bool open_ = false;
    uint8_t secondary_ = 0;
    std::vector<uint8_t> written_;
    bool moved_ = false;
};

// Bit positions of an SMBus gateway.
struct SmbusGatewayParams {
    int goBit = 3;
    int readLengthShift = 4;
    int secondaryShift = 12;
    int readBit = 19;
    int typeShift = 21;
    int startBit = 28;
    int busyBit = 30;
    int enableBit = 31;
    uint32_t nackOffset = 0x108;

    // The set of hardware id 0x21e.
    static SmbusGatewayParams Id21e()
    {
        return {2, 3, 11, 18, 20, 27, 30, 31, 0x10c};
    }
};

class SmbusI2cGateway : public I2cGatewayEngine {
public:
    static constexpr uint32_t kNackBit = 1u << 1;
    static constexpr uint32_t kCrPrimaryOffset = 0x324;
    static constexpr uint32_t kCrPrimaryBit = 1u << 7;

    // primary: the address of gateway 0 (its CR-primary word sits there);
    // base: this gateway's.
    SmbusI2cGateway(std::shared_ptr<DeviceModel> device, uint32_t primary, uint32_t base,
                    SmbusGatewayParams params = {});
    ~SmbusI2cGateway() override;

private:
    void Control(uint32_t value);

    uint32_t primary_;
    uint32_t base_;
    SmbusGatewayParams params_;
    uint32_t control_ = 0;
    uint32_t data_[3] = {};
    uint32_t nack_ = 0;
};

}  // namespace ztk_sim
