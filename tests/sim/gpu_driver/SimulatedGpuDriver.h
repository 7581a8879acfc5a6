#pragma once

// The GPU kernel driver's resource-manager interface, simulated.
//
// The driver's control records carry pointers to further data, which no file
// served from user space can follow, so the simulation sits at the C library:
// this shared library exports open, ioctl, mmap, munmap and close (and their
// variants). Calls on a character device of the driver's majors (the GPU
// driver major, and the "tharvo-caps" major given to SetCapabilityMajor) are
// answered here, as the kernel would dispatch them by device number; every
// other call goes on to the C library. Test programs link the library; the
// programs they start get it through LD_PRELOAD, configured by the variable
// ZTK_SIM_GPU_CARDS ("gpuId,domain,bus,device,function,minor,instance;...").
//
// The driver keeps an object tree per client (client, device, subdevice and
// any further class; class 0x3E is system memory backed by a memfd that
// mappings share), the card table, GPU files registered with a control file,
// GPUs attached to extra control files, and the mappings it made. It answers
// statuses in the records and errno values on the calls as the driver does;
// tests inject errno values, busy answers and failing opens.
//
// Each GPU has the device model's firmware tracer and resource dumps behind
// its register controls (SimGpuFirmware). In a started program, the first
// GPU's tracer FIFO holds the events of the file ZTK_SIM_GPU_FIFO_EVENTS
// names (8-byte events, host order); and the first GPU runs a workload when
// ZTK_SIM_GPU_PMA_RECORDS names a file of such records: its monitor produces
// them (SimulatedPerfmon::SetWorkload), and the file ZTK_SIM_GPU_PMA_DONE
// names is made once all were consumed.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/gpu_driver/SimGpuFirmware.h"
#include "tests/sim/gpu_driver/SimulatedPerfmon.h"

namespace ztk_sim {

struct SimGpuCard {
    uint32_t gpuId = 0;
    uint32_t domain = 0;
    uint8_t bus = 0;
    uint8_t device = 0;
    uint8_t function = 0;
    uint32_t minor = 0;
    uint32_t deviceInstance = 0;
    uint32_t subdeviceInstance = 0;
    uint64_t cardWords[4] = {};
    int32_t numaNode = -1;
    bool numaSupported = true;    // false: the NUMA request fails with EINVAL
    uint32_t deviceMode = 0;      // control 0x800289
    uint32_t deviceWord = 0;      // the GPU-file word request
    uint32_t openStatus = 0;      // answered by the device-status request
    uint32_t memoryReservedKb = 0; // NUMA key 39
    uint16_t pciDeviceId = 0x2901; // control 0x20801801; a GPU the tools serve unless set otherwise
};

// One control command as the driver received it.
struct SimControlCall {
    uint32_t client;
    uint32_t object;
    uint32_t command;
    std::vector<uint8_t> record;  // as received
};

class SimulatedGpuDriver {
public:
    static SimulatedGpuDriver& Instance();

    // Forgets every card, object, descriptor record and injection.
    void Reset();
    int Major() const;
    void SetCapabilityMajor(int major);
    void AddCard(const SimGpuCard& card);

    // The next count requests of this number fail with error (-1: all).
    void FailRequests(unsigned number, int error, int count = 1);
    // The next count requests of this number (control: of this command, when
    // command is not 0) answer TQ_ERR_BUSY_RETRY (-1: all).
    void AnswerBusy(unsigned number, int count, uint32_t command = 0);
    // The next count opens of this minor fail with error.
    void FailOpens(uint32_t minor, int error, int count = 1);
    // Serves a control command in the driver's place: the handler gets the
    // call and the record, and returns the status (a null handler gives the
    // command back to the driver).
    using ControlHandler = std::function<uint32_t(const SimControlCall&, std::vector<uint8_t>& record)>;
    void ServeControl(uint32_t command, ControlHandler handler);

    // What happened.
    std::vector<SimControlCall> Controls() const;  // in order
    int Requests(unsigned number) const;
    int OpenDescriptors() const;          // all nodes
    int OpenDescriptors(uint32_t minor) const;
    int Clients() const;
    bool HasObject(uint32_t client, uint32_t handle) const;
    std::vector<uint32_t> AttachedGpus(int controlFd) const;
    uint64_t MemoryBlockSize() const;
    std::vector<uint8_t> LastBatch() const;
    int DriverMappings() const;           // made by the map request and not yet unmapped
    std::vector<int> Opens() const;       // minors, in order of successful opens

    // The GPUs' registers (their CR space, read through the CR-space
    // register 0x915a's control) and performance monitors, by card index.
    void SetCrWord(int card, uint32_t address, uint32_t value);
    // The monitor of card writes records into its bound PMA stream; how many
    // found room (none while the monitor is off).
    size_t EmitPmaRecords(int card, const std::vector<uint64_t>& records);
    // Observations of the monitors; hold no reference across other calls.
    const SimulatedPerfmon& Perfmon() const { return perfmon_; }
    // The firmware tracer of card.
    TracerFirmware& Tracer(int card);

    // The C library calls, called by the exported functions.
    int Open(const char* path, int flags, mode_t mode, bool* handled);
    int Ioctl(int fd, unsigned long request, void* argument, bool* handled);
    void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset, bool* handled);
    int Close(int fd, bool* handled);

private:
    struct Object {
        uint32_t parent = 0;
        uint32_t classId = 0;
        int card = -1;
        int memoryFd = -1;
        uint64_t memorySize = 0;
    };
    struct Client {
        int controlFd = -1;  // the file it was allocated on
        std::map<uint32_t, Object> objects;
    };
    struct Node {
        uint32_t minor = 0;
        bool capability = false;
        int registeredWith = -1;  // GPU files: the control file they were registered with
        std::vector<uint32_t> attached;
        int pendingMemoryFd = -1;  // set by a map request naming this file
        uint64_t pendingOffset = 0;
    };
    struct DriverMapping {
        uint32_t client;
        uint32_t memory;
        uint64_t linearAddress;
    };

    SimulatedGpuDriver();
    int InjectedError(unsigned number);
    bool Busy(unsigned number, uint32_t command);
    uint32_t HandleRequest(int fd, Node& node, unsigned number, uint32_t size, uint8_t* record, int* error);
    uint32_t Control(int fd, uint8_t* record, int* error);
    uint32_t Alloc(int fd, uint8_t* record, uint32_t size);
    uint32_t Free(uint8_t* record);
    void FreeObject(uint32_t clientHandle, Client& client, uint32_t handle);
    int CardOf(uint32_t gpuId) const;
    int CardOfMinor(uint32_t minor) const;
    uint32_t AnswerCrRead(int card, uint8_t* params, uint32_t size);
    void ForgetMappings(uint32_t client, uint32_t memory);

    mutable std::recursive_mutex mutex_;
    int capabilityMajor_ = -1;
    std::vector<SimGpuCard> cards_;
    std::map<uint32_t, Client> clients_;
    uint32_t nextClient_ = 0xc1d00001;
    std::map<int, Node> nodes_;
    std::map<unsigned, std::pair<int, int>> failures_;  // number -> (errno, count)
    std::map<std::pair<unsigned, uint32_t>, int> busy_;
    std::map<uint32_t, std::pair<int, int>> openFailures_;
    std::map<uint32_t, ControlHandler> handlers_;
    std::vector<SimControlCall> controls_;
    std::map<unsigned, int> requestCounts_;
    std::vector<DriverMapping> mappings_;
    std::vector<uint8_t> lastBatch_;
    std::vector<int> opens_;
    uint64_t memoryBlockSize_ = 0;
    uint64_t nextLinear_ = 0x200000000000ull;
    SimulatedPerfmon perfmon_;
    SimGpuFirmware firmware_;
};

}  // namespace ztk_sim
