#pragma once

// How one kind of device behind an I2C master is recognised: where its id
// is read, how the four bytes read become the id, which device types of the
// device-information database it reports, and the address shift its device
// file records.

#include <cstdint>
#include <memory>
#include <vector>

class I2CDiscoveryInterface {
public:
    virtual ~I2CDiscoveryInterface() = default;
    virtual uint32_t ConvertRawDeviceId(const uint8_t raw[4]) const = 0;

    int AddressWidth() const { return addressWidth_; }
    int IdAddress() const { return idAddress_; }
    int AddressShift() const { return addressShift_; }
    bool Accepts(int deviceType) const;

    // The interface of a discovery kind (0 default, 1 chipset, 2 retimer), or null.
    static std::unique_ptr<I2CDiscoveryInterface> ForKind(int kind);

protected:
    I2CDiscoveryInterface(int addressWidth, int idAddress, int addressShift, std::vector<int> acceptedTypes)
        : addressWidth_(addressWidth), idAddress_(idAddress), addressShift_(addressShift),
          acceptedTypes_(std::move(acceptedTypes))
    {
    }

private:
    int addressWidth_;
    int idAddress_;
    int addressShift_;
    std::vector<int> acceptedTypes_;
};

// Adapters and switches: the hardware-id word of CR space.
class DefaultDeviceDiscovery : public I2CDiscoveryInterface {
public:
    DefaultDeviceDiscovery();
    uint32_t ConvertRawDeviceId(const uint8_t raw[4]) const override;
};

// Cable chips: one id byte behind a 2-byte register address.
class ChipsetDeviceDiscovery : public I2CDiscoveryInterface {
public:
    ChipsetDeviceDiscovery();
    uint32_t ConvertRawDeviceId(const uint8_t raw[4]) const override;
};

// Retimers: the hardware-id word, as on adapters.
class RetimerDeviceDiscovery : public I2CDiscoveryInterface {
public:
    RetimerDeviceDiscovery();
    uint32_t ConvertRawDeviceId(const uint8_t raw[4]) const override;
};
