#pragma once

// The InfiniBand fabric that the stand-in MAD library reaches: the local
// HCA's ports and the devices behind LIDs and directed routes. A device
// answers the vendor's MADs as the hardware does: CR space of the shared
// device model through the config-space attributes (SMP 0xFF50, class 0x0A
// 0x50, modifier mode 0 or address/data/mask records in mode 2), registers
// of a firmware's register store through TLV packets (SMP and class 0x0A,
// attribute 0xFF52) and through bare images in 220-byte chunks (class 0x0A,
// attribute 0x51), the General Info capability, and the device semaphore
// (SMP 0xFF53). Statuses and lost MADs can be injected.
//
// One fabric is installed in the process at a time, from construction to
// destruction.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/firmware/TlvFirmware.h"
#include "tests/sim/mad/mad_host.h"

namespace ztk_sim {

struct MadRecord {
    uint8_t managementClass;
    uint8_t method;
    uint16_t attributeId;
    uint32_t attributeModifier;
    int timeoutMs;
    uint64_t key; // the M_Key of an SMP, the key field of a class 0x0A MAD
    std::vector<uint8_t> sent; // the whole MAD
};

class MadNode {
public:
    MadNode(std::shared_ptr<DeviceModel> device, std::shared_ptr<TlvFirmware> registers);

    DeviceModel& device() { return *device_; }
    TlvFirmware& registers() { return *registers_; }

    // What the device serves.
    bool answersGmpConfigSpace = true;  // class 0x0A attribute 0x50
    bool answersSmp = true;             // every SMP
    bool registerMadsCapable = true;    // General Info bit: class 0x0A register MADs
    // Largest semaphore address the semaphore query answers (0: none).
    uint8_t largestSemaphoreAddress = 1;
    // Keys the device requires (0: none); a MAD with another key is dropped.
    uint64_t requiredMKey = 0;
    uint64_t requiredVsKey = 0;

    // The next `count` MADs of the attribute (0: any) answer this status.
    void InjectStatus(uint16_t status, int count = 1, uint16_t attributeId = 0);
    // The next `count` MADs get no answer.
    void DropNext(int count);
    // Replaces each answer after the device made it (for feeding the
    // product answers no device would give). Runs under the node's lock.
    std::function<void(uint8_t* mad)> rewriteAnswer;

    // The device semaphore: its lock key (0 when free).
    uint32_t SemaphoreKey() const;
    void HoldSemaphore(uint32_t key);

    std::vector<MadRecord> Records() const;
    void ClearRecords();

    // Answers one MAD in place; false when it is lost.
    bool Answer(uint8_t* mad, int timeoutMs);

private:
    uint16_t AnswerSmp(uint8_t* mad);
    uint16_t AnswerVendor(uint8_t* mad);
    uint16_t ConfigSpace(uint8_t* records, size_t room, uint8_t method, uint32_t modifier);
    uint16_t GmpRegister(uint8_t* payload, uint8_t method, uint32_t registerId);
    uint16_t Semaphore(uint8_t* data, uint8_t method);

    mutable std::mutex mutex_;
    std::shared_ptr<DeviceModel> device_;
    std::shared_ptr<TlvFirmware> registers_;
    std::deque<std::pair<uint16_t, uint16_t>> injected_; // (attribute, status)
    int drops_ = 0;
    uint32_t semaphoreKey_ = 0;
    uint32_t nextLockKey_ = 0x5e3a0001;
    std::vector<MadRecord> records_;
};

class MadFabric {
public:
    MadFabric();
    ~MadFabric();
    MadFabric(const MadFabric&) = delete;
    MadFabric& operator=(const MadFabric&) = delete;

    // A device behind a LID, and one behind a directed route ("0,1,3").
    void AddLid(int lid, std::shared_ptr<MadNode> node);
    void AddRoute(const std::string& path, std::shared_ptr<MadNode> node);

    // The local HCA: its CA names (an empty or null name takes the first)
    // and the management classes a port may be opened for.
    std::set<std::string> caNames = {"dev0"};
    std::set<int> openableClasses = {0x01, 0x81, 0x0A};

    struct PortState {
        std::string caName;
        int portNumber = 0;
        std::vector<int> classes;
        int retries = 3;
        std::vector<int> timeouts; // every timeout set, in order
        bool open = true;
    };
    // The library in front of the fabric hands back the answer of a MAD
    // with an error status instead of null (set before MADs travel).
    void AnswerDespiteStatus(bool answer) { calls_.answer_despite_status = answer ? 1 : 0; }

    std::vector<PortState> Ports() const;
    int OpenPorts() const;

private:
    static void* OpenPort(const char* caName, int portNumber, const int* classes, int classCount);
    static void ClosePort(void* port);
    static void SetRetries(void* port, int retries);
    static void SetTimeout(void* port, int milliseconds);
    static int Exchange(void* port, ztk_sim_mad_exchange* exchange);

    std::shared_ptr<MadNode> NodeOf(const ztk_sim_mad_route& route) const;

    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<MadNode>> byLid_;
    std::map<std::vector<uint8_t>, std::shared_ptr<MadNode>> byRoute_;
    std::vector<PortState> ports_;
    ztk_sim_mad_host_calls calls_{};
};

}  // namespace ztk_sim
