#pragma once

// The vendor's PCI kernel module as a program meets it: its node files under
// /dev/dvk, served by a FUSE file system on top of simulated devices. A CR
// node reads as text (PCI address, BAR data) and maps the device's BAR; a
// configuration node reads as text and answers the module's requests (word,
// block, VSEC information, parameters) with the module's numbers and
// records. The second kernel driver's per-function nodes and flash-recovery
// nodes are served the same way; any other file is plain text.
//
// The BAR is mapped through the page cache: a page shows the device's stored
// words as they were when the page was first touched (fetching it sets off
// nothing a read of a word would, such as taking a semaphore), and what a
// program writes reaches the device when the page is written back (at msync
// or when the node is closed). Only words that changed are written to the
// device. A program
// that serves the file system on its own threads must close the node before
// it unmaps written pages: the unmap writes them back while holding the
// process's memory-map lock, which the serving threads may need.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/device/PciAddress.h"
#include "tests/sim/fuse/SimFs.h"

namespace ztk_sim {

class KernelModuleFs {
public:
    // One PCI function with the kernel module's two nodes.
    struct Function {
        std::string crNode = "zq4123_pci_cr0"; // empty: no CR node
        std::string configNode = "zq4123_pciconf0"; // empty: no configuration node
        PciAddress address;
        std::shared_ptr<DeviceModel> device;
        uint64_t barAddress = 0xfb000000;
        uint32_t barSize = DeviceModel::kDefaultCrSpaceSize;
        bool bigEndianBar = true;      // CR words in the BAR are big-endian
        uint32_t functionIndex = 0;    // answer of the function-number request
        std::optional<uint32_t> barGatewayOffset; // named in the CR node's text
        bool legacyAddressLine = false; // "bus:dev.fn=" without a domain
        bool vsecInformation = true;    // false: a module of the old request set
        bool vsecUsable = true;
        bool upToDate = true;           // answer of the module-parameters request
        uint32_t moduleParameter = 0x5a5a;
        // The DMA page the module gives the device for ICMD images (host
        // memory of the device model); 0: the module has none.
        uint64_t dmaPageAddress = 0;
        uint32_t dmaPageSize = 4096;
    };

    // Requests the file system has answered, oldest first. A DMA transfer
    // records its direction (1 to the page) as space and its page offset as
    // address.
    struct Request {
        uint32_t command;
        uint32_t space;
        uint32_t address;
        uint32_t size;
    };

    // Misbehaviour on request.
    struct Faults {
        // The next n word and block requests answer "address out of range" (3).
        std::atomic<int> outOfRangeAnswers{0};
        // Block requests move at most this many bytes (and answer that count); -1 off.
        std::atomic<int> shortBlockBytes{-1};
        // The block read under its current number answers 0 without data,
        // as modules that serve it only under its older number do.
        std::atomic<bool> blockReadOnlyUnderOldNumber{false};
        // A request with this number fails with failErrno; 0 off.
        std::atomic<uint32_t> failCommand{0};
        std::atomic<int> failErrno{EIO};
    };

    KernelModuleFs();
    ~KernelModuleFs();
    KernelModuleFs(const KernelModuleFs&) = delete;
    KernelModuleFs& operator=(const KernelModuleFs&) = delete;

    void AddFunction(const Function& function);
    // The second kernel driver's nodes "<address>_dvkcr" and "<address>_dvkconf".
    void AddDriverFunction(const PciAddress& address, std::shared_ptr<DeviceModel> device, uint32_t functionIndex = 0,
                           bool vsecUsable = true);
    // A device in flash-recovery mode: positional reads and writes of its CR space.
    void AddRecoveryNode(const std::string& name, std::shared_ptr<DeviceModel> device);
    void AddFile(const std::string& name, const std::string& text);

    // Serves on threads of its own until Unmount.
    void Mount(const std::string& mountPoint);
    void Unmount();

    Faults& faults() { return faults_; }
    std::vector<Request> Requests() const;
    void ClearRequests();
    // The file-system requests served so far (looks and opens too).
    uint64_t FileSystemRequests() const { return fs_.RequestCount(); }
    // Opens of a node ("zq4123_pci_cr0").
    uint64_t Reads(const std::string& node) const { return fs_.Reads("dev/" + node); }

private:
    enum class NodeKind { kCrNode, kConfigNode, kDriverCrNode, kDriverConfigNode };
    class TextNode;
    class RecoveryNode;
    class DeviceNode;

    void Record(uint32_t cmd, uint32_t space, uint32_t address, uint32_t size);
    bool ForcedOutOfRange();

    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    Faults faults_;
    SimFs fs_; // last: its serving threads call back into the members above
};

}  // namespace ztk_sim
