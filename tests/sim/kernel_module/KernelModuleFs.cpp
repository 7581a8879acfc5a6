/*
 * Serves the simulated kernel module's node files through a SimFs tree under "dev/", on top of
 * DeviceModel instances. TextNode gives read-only text with one injectable failing request,
 * RecoveryNode reads and writes CR words by position, and DeviceNode answers the module's and the
 * second driver's requests by kind of node. A request is first sized by IoctlRecordSize, where a
 * fault can fail it, then answered by Ioctl on that record. Answered requests go into requests_
 * under mutex_, and the atomic faults_ change answers for later requests. The Add methods register
 * nodes and Mount starts serving them.
 */
#include "tests/sim/kernel_module/KernelModuleFs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/sim/device/BarView.h"
#include "tests/sim/device/WordBytes.h"

namespace ztk_sim {

namespace {

// The modules' requests, as their documentation numbers them.
namespace command {
// Kernel module, CR node.
constexpr uint32_t kBarParameters = 0x8010d102;
constexpr uint32_t kFunctionNumber = 0x8004d103;
// Kernel module, configuration node.
constexpr uint32_t kLegacyRead4 = 0x8008d201;
constexpr uint32_t kLegacyWrite4 = 0x4008d202;
constexpr uint32_t kRead4 = 0x800cd207;
constexpr uint32_t kWrite4 = 0x400cd208;
constexpr uint32_t kRead4Block = 0x810cd204;
constexpr uint32_t kRead4BlockOld = 0x8008d204;
constexpr uint32_t kWrite4Block = 0x410cd205;
constexpr uint32_t kVsecInfo = 0x8030d206;
constexpr uint32_t kDmaTransfer = 0xc410d20a;
constexpr uint32_t kDmaPageInfo = 0x8200d20b;
constexpr uint32_t kModuleParams = 0x8058d20c;
// Second driver.
constexpr uint32_t kDriverRead4 = 0x800cd101;
constexpr uint32_t kDriverWrite4 = 0x400cd102;
constexpr uint32_t kDriverRead4Block = 0x810cd203;
constexpr uint32_t kDriverRead4BlockOld = 0x800cd203;
constexpr uint32_t kDriverWrite4Block = 0x410cd204;
constexpr uint32_t kDriverFunctionNumber = 0x8004d501;
constexpr uint32_t kDriverDeviceParams = 0x8028d001;
}  // namespace command

// A positive answer, unlike the negated errnos, so a caller sees it as the request's result; it
// stands for "address out of range".
constexpr int kOutOfRange = 3;
constexpr uint32_t kMaxBlock = 256;
// A block record is space, address and size at offsets 0, 4 and 8, then up to 256 data bytes: 268
// bytes in all.
constexpr size_t kBlockRecordSize = 12 + kMaxBlock;
// A DMA record is a 16-byte header and 1024 data bytes, so RecordSize answers 1040.
constexpr uint32_t kDmaTransferBytes = 1024;
// Where the nodes are in the file system's tree.
constexpr const char* kNodes = "dev/";

// Bit of each address space in the VSEC-information answer.
constexpr std::pair<uint32_t, int> kSpaceBits[] = {
    {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {10, 8}, {15, 9},
    {257, 10}, {258, 11}, {259, 12}, {263, 13}, {266, 14}, {12, 15},
};

// Reads 4 bytes in host order; memcpy lets the offset be unaligned.
uint32_t Word32(const uint8_t* record, size_t at)
{
    uint32_t value;
    std::memcpy(&value, record + at, 4);
    return value;
}

// Stores in host order, the inverse of Word32.
void PutWord32(uint8_t* record, size_t at, uint32_t value)
{
    std::memcpy(record + at, &value, 4);
}

// The size of the record each request copies from and to the caller; 0: no
// such request.
size_t RecordSize(uint32_t cmd)
{
    // A read and its write share one size, and both block numbers of either driver use the same
    // 268-byte record.
    switch (cmd) {
    case command::kBarParameters: return 16;
    case command::kFunctionNumber: case command::kDriverFunctionNumber: return 4;
    case command::kLegacyRead4: case command::kLegacyWrite4: return 8;
    case command::kRead4: case command::kWrite4: case command::kDriverRead4: case command::kDriverWrite4:
        return 12;
    case command::kRead4Block: case command::kRead4BlockOld: case command::kWrite4Block:
    case command::kDriverRead4Block: case command::kDriverRead4BlockOld: case command::kDriverWrite4Block:
        return kBlockRecordSize;
    case command::kVsecInfo: return 48;
    case command::kDmaTransfer: return 16 + kDmaTransferBytes;
    case command::kDmaPageInfo: return 512;
    case command::kModuleParams: return 88;
    case command::kDriverDeviceParams: return 40;
    default: return 0;
    }
}

// kOk gives 0 and kUnaligned gives -EINVAL; any other status becomes the positive out-of-range
// answer 3.
int AnswerOf(DeviceModel::Status status)
{
    switch (status) {
    case DeviceModel::Status::kOk: return 0;
    case DeviceModel::Status::kUnaligned: return -EINVAL;
    default: return kOutOfRange;
    }
}

}  // namespace

// A node of plain text. Like every node, it is read and written by its owner
// alone, a write it does not take fails with EINVAL, and a request the
// faults name fails before its record is read.
class KernelModuleFs::TextNode : public TextFile {
public:
    TextNode(KernelModuleFs& module, std::string text) : TextFile(std::move(text)), module_(module) {}
    // Readable and writable by the owner only.
    uint32_t Mode() override { return 0600; }
    int Write(uint64_t, const uint8_t*, size_t) override { return -EINVAL; }
    int IoctlRecordSize(uint32_t cmd) override
    {
        // Only the command named in faults_ is caught here; 0 means the node adds no record of its
        // own.
        if (cmd != module_.faults_.failCommand.load()) {
            return 0;
        }
        // A failed request is still logged, with zero space, address and size. With failErrno at
        // EIO the answer is -EIO.
        module_.Record(cmd, 0, 0, 0);
        return -module_.faults_.failErrno.load();
    }

protected:
    KernelModuleFs& module_;
};

// A device in flash-recovery mode: its CR words, in host order, at their
// addresses.
class KernelModuleFs::RecoveryNode : public TextNode {
public:
    RecoveryNode(KernelModuleFs& module, std::shared_ptr<DeviceModel> device)
        : TextNode(module, ""), device_(std::move(device))
    {
    }
    // The node's length is the whole CR space, so reads stop there.
    uint64_t Size() override { return device_->SpaceSize(DeviceModel::kCrSpace); }
    int Read(uint64_t offset, size_t size, std::vector<uint8_t>& bytes) override
    {
        // Each word is fetched from the CR space at its address; the read's status is not checked,
        // so an unreadable word reads as its 0 start value.
        bytes = ReadBytesByWord(offset, size, Size(), [this](uint64_t address) {
            uint32_t word = 0;
            device_->Read(DeviceModel::kCrSpace, static_cast<uint32_t>(address), word);
            return word;
        });
        return 0;
    }
    int Write(uint64_t offset, const uint8_t* data, size_t size) override
    {
        // Only whole words are written. For 10 bytes, words go to offset and offset+4, the last 2
        // bytes are dropped, and 10 is still returned.
        for (size_t i = 0; i + 4 <= size; i += 4) {
            device_->Write(DeviceModel::kCrSpace, static_cast<uint32_t>(offset + i), Word32(data, i));
        }
        return static_cast<int>(size);
    }

private:
    std::shared_ptr<DeviceModel> device_;
};

// A node of the module or of the second driver: text, and the requests of
// its kind.
class KernelModuleFs::DeviceNode : public TextNode {
public:
    DeviceNode(KernelModuleFs& module, NodeKind kind, std::string text, std::shared_ptr<const Function> function)
        : TextNode(module, std::move(text)), kind_(kind), function_(std::move(function))
    {
        // Only the module's CR node gets a BAR; for other kinds bar_ stays null.
        if (kind_ == NodeKind::kCrNode) {
            bar_ = std::make_shared<Bar>(*this);
        }
    }
    uint64_t Size() override
    {
        switch (kind_) {
        // A CR node is as long as its BAR and a driver CR node as its CR space; other nodes are as
        // long as their text.
        case NodeKind::kCrNode: return function_->barSize;
        case NodeKind::kDriverCrNode: return function_->device->SpaceSize(DeviceModel::kCrSpace);
        default: return TextNode::Size();
        }
    }
    // Opened for writing, a CR node is its BAR (mapped through the page
    // cache); anything else goes to the module on every access.
    std::shared_ptr<SimFile> OpenedAs(int flags) override
    {
        // A read-only open, and any open of a node without a BAR, returns nullptr, so the node
        // itself answers.
        return (flags & O_ACCMODE) != O_RDONLY ? bar_ : nullptr;
    }
    int IoctlRecordSize(uint32_t cmd) override
    {
        // The fault check runs first, so failCommand overrides even a known request; otherwise the
        // size comes from the table, and 0 marks an unknown request.
        int failure = TextNode::IoctlRecordSize(cmd);
        return failure != 0 ? failure : static_cast<int>(RecordSize(cmd));
    }
    int Ioctl(uint32_t cmd, uint8_t* record) override;

private:
    // The BAR, still taking the node's requests.
    class Bar : public BarFile {
    public:
        // The view spans barSize bytes of the function's device, byte-swapped when bigEndianBar is
        // set.
        explicit Bar(DeviceNode& node)
            : BarFile(std::make_shared<BarView>(node.function_->device, node.function_->barSize,
                                                node.function_->bigEndianBar)),
              node_(node)
        {
        }
        // A mapped BAR forwards requests to its node, so requests through an open for writing
        // behave as on a read-only open.
        int IoctlRecordSize(uint32_t cmd) override { return node_.IoctlRecordSize(cmd); }
        int Ioctl(uint32_t cmd, uint8_t* record) override { return node_.Ioctl(cmd, record); }

    private:
        DeviceNode& node_; // which owns this
    };

    NodeKind kind_;
    std::shared_ptr<const Function> function_;
    std::shared_ptr<SimFile> bar_; // a CR node's
};

// One request; its answer (negative: the errno to fail it with).
int KernelModuleFs::DeviceNode::Ioctl(uint32_t cmd, uint8_t* record)
{
    const Function& function = *function_;
    DeviceModel& device = *function.device;
    bool driverNode = kind_ == NodeKind::kDriverCrNode || kind_ == NodeKind::kDriverConfigNode;
    bool configNode = kind_ == NodeKind::kConfigNode;
    // A module without VSEC information serves only the BAR, function-number and legacy word
    // requests; the newer ones answer ENOTTY.
    bool legacyModule = !function.vsecInformation;
    switch (cmd) {
    case command::kBarParameters:
        if (kind_ != NodeKind::kCrNode) return -ENOTTY;
        // The record holds the BAR address, then barSize widened to 64 bits.
        std::memcpy(record, &function.barAddress, 8);
        {
            uint64_t size = function.barSize;
            std::memcpy(record + 8, &size, 8);
        }
        module_.Record(cmd, 0, 0, 16);
        return 0;
    case command::kFunctionNumber:
    case command::kDriverFunctionNumber:
        // Each number is served only on its own kind of node. For example, kFunctionNumber on a
        // driver CR node makes the first comparison true != false and fails with ENOTTY.
        if ((cmd == command::kFunctionNumber) != (kind_ == NodeKind::kCrNode) ||
            (cmd == command::kDriverFunctionNumber) != (kind_ == NodeKind::kDriverCrNode)) {
            return -ENOTTY;
        }
        PutWord32(record, 0, function.functionIndex);
        module_.Record(cmd, 0, 0, 4);
        return 0;
    case command::kLegacyRead4:
    case command::kLegacyWrite4: {
        // Allowed on any configuration node, legacy or not. The record is {address, value} and
        // always goes to CR space.
        if (!configNode) return -ENOTTY;
        uint32_t address = Word32(record, 0);
        module_.Record(cmd, DeviceModel::kCrSpace, address, 4);
        if (cmd == command::kLegacyRead4) {
            uint32_t value = 0;
            int answer = AnswerOf(device.Read(DeviceModel::kCrSpace, address, value));
            PutWord32(record, 4, value);
            return answer;
        }
        return AnswerOf(device.Write(DeviceModel::kCrSpace, address, Word32(record, 4)));
    }
    case command::kRead4:
    case command::kWrite4:
    case command::kDriverRead4:
    case command::kDriverWrite4: {
        bool driverCommand = cmd == command::kDriverRead4 || cmd == command::kDriverWrite4;
        // Driver numbers are served only on driver nodes; module numbers only on a configuration
        // node of a non-legacy module. The record is {space, address, value}.
        if (driverCommand != driverNode || (!driverNode && (!configNode || legacyModule))) return -ENOTTY;
        uint32_t space = Word32(record, 0);
        uint32_t address = Word32(record, 4);
        module_.Record(cmd, space, address, 4);
        // Only module requests use up a forced out-of-range answer; driver nodes leave the counter
        // alone.
        if (!driverNode && module_.ForcedOutOfRange()) return kOutOfRange;
        int answer;
        if (cmd == command::kRead4 || cmd == command::kDriverRead4) {
            uint32_t value = 0;
            answer = AnswerOf(device.Read(space, address, value));
            PutWord32(record, 8, value);
        } else {
            answer = AnswerOf(device.Write(space, address, Word32(record, 8)));
        }
        // The second driver fails what the module answers as out of range.
        return driverNode && answer == kOutOfRange ? -EINVAL : answer;
    }
    case command::kRead4Block:
    case command::kRead4BlockOld:
    case command::kWrite4Block:
    case command::kDriverRead4Block:
    case command::kDriverRead4BlockOld:
    case command::kDriverWrite4Block: {
        bool driverCommand = cmd == command::kDriverRead4Block || cmd == command::kDriverRead4BlockOld ||
                             cmd == command::kDriverWrite4Block;
        if (driverCommand != driverNode || (!driverNode && (!configNode || legacyModule))) return -ENOTTY;
        bool write = cmd == command::kWrite4Block || cmd == command::kDriverWrite4Block;
        uint32_t space = Word32(record, 0);
        uint32_t address = Word32(record, 4);
        uint32_t size = Word32(record, 8);
        module_.Record(cmd, space, address, size);
        // Checked after logging. The size need not be a multiple of 4; only the address must be
        // aligned.
        if (size > kMaxBlock || address % 4 != 0) return -EINVAL;
        // This fault affects kRead4Block alone; it answers 0 bytes and leaves the record
        // untouched.
        if (cmd == command::kRead4Block && module_.faults_.blockReadOnlyUnderOldNumber.load()) return 0;
        if (!driverNode && module_.ForcedOutOfRange()) return kOutOfRange;
        int limit = module_.faults_.shortBlockBytes.load();
        // With size 64 and shortBlockBytes 10, moved is 10; -1 leaves the full size.
        uint32_t moved = limit >= 0 ? std::min<uint32_t>(size, static_cast<uint32_t>(limit)) : size;
        // Goes word by word. With moved at 10, the words at 0 and 4 are whole; at 8 only 2 bytes
        // are taken, so a write sends a word whose upper bytes are zero and a read copies back 2
        // bytes.
        for (uint32_t done = 0; done < moved; done += 4) {
            uint32_t value = 0;
            size_t take = std::min<size_t>(4, moved - done);
            DeviceModel::Status status;
            if (write) {
                std::memcpy(&value, record + 12 + done, take);
                status = device.Write(space, address + done, value);
            } else {
                status = device.Read(space, address + done, value);
                std::memcpy(record + 12 + done, &value, take);
            }
            if (status != DeviceModel::Status::kOk) {
                // The first failing word ends the request, and words already moved stay moved. The
                // driver reports -EINVAL; the module reports its own answer.
                return driverNode ? -EINVAL : AnswerOf(status);
            }
        }
        // Success answers with the byte count, not 0.
        return static_cast<int>(moved);
    }
    case command::kVsecInfo: {
        if (!configNode || legacyModule) return -ENOTTY;
        // Each present space sets its bit from kSpaceBits. With spaces 1, 3 and 10 the answer is
        // bits 0, 1, 3 and 8: 0x10b.
        uint32_t spaces = 1; // bit 0: the capability's own space
        for (auto [space, bit] : kSpaceBits) {
            if (device.HasSpace(space)) {
                spaces |= 1u << bit;
            }
        }
        // Only offsets 36 and 40 are written; the other bytes of the 48 stay as the caller passed
        // them.
        PutWord32(record, 36, function.vsecUsable ? 1 : 0);
        PutWord32(record, 40, spaces);
        module_.Record(cmd, 0, 0, 48);
        return 0;
    }
    case command::kDmaPageInfo: {
        if (!configNode || legacyModule) return -ENOTTY;
        std::memset(record, 0, 512);
        // The record is zeroed first; with no page, both address and size read 0.
        uint64_t size = function.dmaPageAddress != 0 ? function.dmaPageSize : 0;
        std::memcpy(record, &function.dmaPageAddress, 8);
        std::memcpy(record + 8, &size, 8);
        module_.Record(cmd, 0, 0, 512);
        return 0;
    }
    case command::kDmaTransfer: {
        // {0, direction (1 to the page), offset in the page, size, data}
        if (!configNode || legacyModule || function.dmaPageAddress == 0) return -ENOTTY;
        uint32_t toPage = Word32(record, 4);
        uint32_t offset = Word32(record, 8);
        uint32_t size = Word32(record, 12);
        module_.Record(cmd, toPage, offset, size);
        // Offset is checked before the subtraction so it cannot wrap. With a 4096-byte page,
        // offset 4000 and size 200 fail because 200 > 96.
        if (size > kDmaTransferBytes || offset > function.dmaPageSize || size > function.dmaPageSize - offset) {
            return -EINVAL;
        }
        uint64_t address = function.dmaPageAddress + offset;
        bool moved = toPage ? device.WriteHostMemory(address, record + 16, size)
                            : device.ReadHostMemory(address, record + 16, size);
        // A failed host-memory copy answers -EFAULT.
        return moved ? 0 : -EFAULT;
    }
    case command::kModuleParams:
        if (!configNode) return -ENOTTY;
        if (legacyModule) return -ENOTTY;
        module_.Record(cmd, 0, 0, 88);
        // Bytes 0, 4 and 16 carry upToDate, bytes 1, 5 and 17 are cleared, and the word at 20 is
        // the parameter; other bytes stay as passed.
        record[0] = record[4] = function.upToDate ? 1 : 0;
        record[1] = record[5] = 0;
        record[16] = function.upToDate ? 1 : 0;
        record[17] = 0;
        PutWord32(record, 20, function.moduleParameter);
        return 0;
    case command::kDriverDeviceParams:
        // Served only on the driver configuration node, and not logged in requests_.
        if (kind_ != NodeKind::kDriverConfigNode) return -ENOTTY;
        PutWord32(record, 36, function.vsecUsable ? 1 : 0);
        return 0;
    default:
        return -ENOTTY;
    }
}

void KernelModuleFs::Record(uint32_t cmd, uint32_t space, uint32_t address, uint32_t size)
{
    std::lock_guard lock(mutex_);
    requests_.push_back({cmd, space, address, size});
}

bool KernelModuleFs::ForcedOutOfRange()
{
    // Takes one forced answer only while the counter is positive. On failure compare_exchange_weak
    // reloads left, so concurrent requests each take a distinct one and spurious failures retry.
    int left = faults_.outOfRangeAnswers.load();
    while (left > 0) {
        if (faults_.outOfRangeAnswers.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

KernelModuleFs::KernelModuleFs() = default;

KernelModuleFs::~KernelModuleFs()
{
    // Unmounts while all members still exist; fs_, declared last, is destroyed first.
    Unmount();
}

void KernelModuleFs::AddFunction(const Function& function)
{
    auto shared = std::make_shared<Function>(function);
    // With legacyAddressLine, the first five characters of the address text are dropped.
    std::string address = function.legacyAddressLine
                              ? "bus:dev.fn=" + function.address.Text().substr(5)
                              : "domain:bus:dev.fn=" + function.address.Text();
    char bar[96];
    // The BAR line follows the address on the CR node's text.
    std::snprintf(bar, sizeof(bar), " bar=0x%llx size=0x%x\n", static_cast<unsigned long long>(function.barAddress),
                  function.barSize);
    if (!function.crNode.empty()) {
        std::string text = address + bar;
        // The gateway line appears only when an offset is set.
        if (function.barGatewayOffset) {
            char gateway[64];
            std::snprintf(gateway, sizeof(gateway), "bar_gw_offset = 0x%x\n", *function.barGatewayOffset);
            text += gateway;
        }
        // Both nodes share one copy of the Function; later changes to the caller's struct do not
        // reach them.
        fs_.AddFile(kNodes + function.crNode, std::make_shared<DeviceNode>(*this, NodeKind::kCrNode, text, shared));
    }
    if (!function.configNode.empty()) {
        fs_.AddFile(kNodes + function.configNode,
                    std::make_shared<DeviceNode>(*this, NodeKind::kConfigNode, address + " vsec\n", shared));
    }
    if (function.dmaPageAddress != 0) {
        // Registers the page as host memory of the device so DMA transfers can reach it.
        function.device->AddHostMemory(function.dmaPageAddress, function.dmaPageSize);
    }
}

void KernelModuleFs::AddDriverFunction(const PciAddress& address, std::shared_ptr<DeviceModel> device,
                                       uint32_t functionIndex, bool vsecUsable)
{
    Function function;
    function.address = address;
    function.device = std::move(device);
    function.functionIndex = functionIndex;
    function.vsecUsable = vsecUsable;
    // Other fields keep their defaults; both driver nodes have empty text and share this copy.
    auto shared = std::make_shared<Function>(function);
    fs_.AddFile(kNodes + address.Text() + "_dvkcr",
                std::make_shared<DeviceNode>(*this, NodeKind::kDriverCrNode, "", shared));
    fs_.AddFile(kNodes + address.Text() + "_dvkconf",
                std::make_shared<DeviceNode>(*this, NodeKind::kDriverConfigNode, "", shared));
}

void KernelModuleFs::AddRecoveryNode(const std::string& name, std::shared_ptr<DeviceModel> device)
{
    // The recovery node owns a shared reference to the device model.
    fs_.AddFile(kNodes + name, std::make_shared<RecoveryNode>(*this, std::move(device)));
}

void KernelModuleFs::AddFile(const std::string& name, const std::string& text)
{
    fs_.AddFile(kNodes + name, std::make_shared<TextNode>(*this, text));
}

void KernelModuleFs::Mount(const std::string& mountPoint)
{
    // Serves the "dev/" subtree at mountPoint.
    fs_.Mount(kNodes, mountPoint);
}

void KernelModuleFs::Unmount()
{
    fs_.Unmount();
}

std::vector<KernelModuleFs::Request> KernelModuleFs::Requests() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while requests go on.
    return requests_;
}

void KernelModuleFs::ClearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace ztk_sim
