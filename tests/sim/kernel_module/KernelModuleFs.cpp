#define FUSE_USE_VERSION 314
#include "tests/sim/kernel_module/KernelModuleFs.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

constexpr int kOutOfRange = 3;
constexpr uint32_t kMaxBlock = 256;
constexpr size_t kBlockRecordSize = 12 + kMaxBlock;
constexpr fuse_ino_t kRootInode = 1;
constexpr uint32_t kDmaTransferBytes = 1024;

// Bit of each address space in the VSEC-information answer.
constexpr std::pair<uint32_t, int> kSpaceBits[] = {
    {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {10, 8}, {15, 9},
    {257, 10}, {258, 11}, {259, 12}, {263, 13}, {266, 14}, {12, 15},
};

uint32_t Word32(const uint8_t* record, size_t at)
{
    uint32_t value;
    std::memcpy(&value, record + at, 4);
    return value;
}

void PutWord32(uint8_t* record, size_t at, uint32_t value)
{
    std::memcpy(record + at, &value, 4);
}

}  // namespace

// The FUSE operations. Requests arrive on the session's threads.
class KernelModuleFs::Server {
public:
    static KernelModuleFs& Fs(fuse_req_t req) { return *static_cast<KernelModuleFs*>(fuse_req_userdata(req)); }

    static struct stat Attributes(const KernelModuleFs& fs, fuse_ino_t inode)
    {
        struct stat st {};
        st.st_ino = inode;
        if (inode == kRootInode) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
            return st;
        }
        const Node& node = fs.nodes_[inode - 2];
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = static_cast<off_t>(node.text.size());
        if (node.kind == NodeKind::kCrNode) {
            st.st_size = node.function->barSize;
        } else if (node.kind == NodeKind::kRecoveryNode || node.kind == NodeKind::kDriverCrNode) {
            st.st_size = node.function->device->SpaceSize(DeviceModel::kCrSpace);
        }
        return st;
    }

    static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
    {
        KernelModuleFs& fs = Fs(req);
        std::lock_guard lock(fs.mutex_);
        for (size_t i = 0; parent == kRootInode && i < fs.nodes_.size(); ++i) {
            if (fs.nodes_[i].name == name) {
                fuse_entry_param entry{};
                entry.ino = i + 2;
                entry.attr = Attributes(fs, entry.ino);
                fuse_reply_entry(req, &entry);
                return;
            }
        }
        fuse_reply_err(req, ENOENT);
    }

    static void GetAttr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*)
    {
        KernelModuleFs& fs = Fs(req);
        std::lock_guard lock(fs.mutex_);
        if (inode != kRootInode && inode - 2 >= fs.nodes_.size()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        struct stat st = Attributes(fs, inode);
        fuse_reply_attr(req, &st, 0);
    }

    static void ReadDir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*)
    {
        KernelModuleFs& fs = Fs(req);
        if (inode != kRootInode) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        std::lock_guard lock(fs.mutex_);
        std::vector<char> buffer(size);
        size_t used = 0;
        std::vector<std::pair<std::string, fuse_ino_t>> entries = {{".", kRootInode}, {"..", kRootInode}};
        for (size_t i = 0; i < fs.nodes_.size(); ++i) {
            entries.emplace_back(fs.nodes_[i].name, i + 2);
        }
        for (size_t i = static_cast<size_t>(offset); i < entries.size(); ++i) {
            struct stat st {};
            st.st_ino = entries[i].second;
            st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
            size_t needed = fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].first.c_str(), &st,
                                              static_cast<off_t>(i + 1));
            if (needed > size - used) {
                break;
            }
            used += needed;
        }
        fuse_reply_buf(req, buffer.data(), used);
    }

    static void Open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi)
    {
        KernelModuleFs& fs = Fs(req);
        std::lock_guard lock(fs.mutex_);
        if (inode - 2 >= fs.nodes_.size()) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const Node& node = fs.nodes_[inode - 2];
        // Opened for writing, a CR node is its BAR (mapped through the page
        // cache); anything else goes to the module on every access.
        bool barView = node.kind == NodeKind::kCrNode && (fi->flags & O_ACCMODE) != O_RDONLY;
        fi->direct_io = !barView;
        fi->keep_cache = 0;
        fi->fh = fs.nextHandle_++;
        fs.openFiles_[fi->fh] = {inode - 2, barView};
        fuse_reply_open(req, fi);
    }

    static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
    {
        KernelModuleFs& fs = Fs(req);
        std::lock_guard lock(fs.mutex_);
        fs.openFiles_.erase(fi->fh);
        fuse_reply_err(req, 0);
    }

    static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
    {
        KernelModuleFs& fs = Fs(req);
        std::lock_guard lock(fs.mutex_);
        auto open = fs.openFiles_.find(fi->fh);
        if (open == fs.openFiles_.end()) {
            fuse_reply_err(req, EBADF);
            return;
        }
        Node& node = fs.nodes_[open->second.node];
        if (open->second.barView || node.kind == NodeKind::kRecoveryNode) {
            std::vector<uint8_t> bytes = open->second.barView ? node.bar->Read(static_cast<uint64_t>(offset), size)
                                                              : ReadCrSpace(node, static_cast<uint64_t>(offset), size);
            fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return;
        }
        if (static_cast<size_t>(offset) >= node.text.size()) {
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        fuse_reply_buf(req, node.text.data() + offset, std::min(size, node.text.size() - offset));
    }

    static void Write(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset, fuse_file_info* fi)
    {
        KernelModuleFs& fs = Fs(req);
        std::lock_guard lock(fs.mutex_);
        auto open = fs.openFiles_.find(fi->fh);
        if (open == fs.openFiles_.end()) {
            fuse_reply_err(req, EBADF);
            return;
        }
        Node& node = fs.nodes_[open->second.node];
        if (!open->second.barView && node.kind != NodeKind::kRecoveryNode) {
            fuse_reply_err(req, EINVAL);
            return;
        }
        if (open->second.barView) {
            node.bar->Write(static_cast<uint64_t>(offset), reinterpret_cast<const uint8_t*>(data), size);
        } else {
            WriteCrSpace(node, static_cast<uint64_t>(offset), reinterpret_cast<const uint8_t*>(data), size);
        }
        fuse_reply_write(req, size);
    }

    // CR words as a recovery node reads and writes them: in host order, at
    // their addresses.
    static std::vector<uint8_t> ReadCrSpace(Node& node, uint64_t offset, size_t size)
    {
        DeviceModel& device = *node.function->device;
        return ReadBytesByWord(offset, size, device.SpaceSize(DeviceModel::kCrSpace), [&device](uint64_t address) {
            uint32_t word = 0;
            device.Read(DeviceModel::kCrSpace, static_cast<uint32_t>(address), word);
            return word;
        });
    }

    static void WriteCrSpace(Node& node, uint64_t offset, const uint8_t* data, size_t size)
    {
        DeviceModel& device = *node.function->device;
        for (size_t i = 0; i + 4 <= size; i += 4) {
            device.Write(DeviceModel::kCrSpace, static_cast<uint32_t>(offset + i), Word32(data, i));
        }
    }

    static void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned flags,
                      const void* in, size_t inSize, size_t outSize)
    {
        KernelModuleFs& fs = Fs(req);
        if (flags & FUSE_IOCTL_COMPAT) {
            fuse_reply_err(req, ENOSYS);
            return;
        }
        std::unique_lock lock(fs.mutex_);
        auto open = fs.openFiles_.find(fi->fh);
        if (open == fs.openFiles_.end()) {
            fuse_reply_err(req, EBADF);
            return;
        }
        Node& node = fs.nodes_[open->second.node];
        lock.unlock();
        if (cmd == fs.faults_.failCommand.load()) {
            Record(fs, cmd, 0, 0, 0);
            fuse_reply_err(req, fs.faults_.failErrno.load());
            return;
        }
        // The module copies its whole record from and to the caller, as a
        // kernel module does, whatever size the request number carries.
        size_t recordSize = RecordSize(cmd);
        if (recordSize == 0 || (node.kind == NodeKind::kText || node.kind == NodeKind::kRecoveryNode)) {
            fuse_reply_err(req, ENOTTY);
            return;
        }
        std::vector<uint8_t> record(std::max(recordSize, outSize));
        if (!CopyFromCaller(req, arg, in, inSize, record.data(), recordSize)) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        int answer = Serve(fs, node, cmd, record.data());
        if (answer < 0) {
            fuse_reply_err(req, -answer);
            return;
        }
        if (recordSize > outSize && !CopyToCaller(req, arg, record.data(), recordSize)) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        fuse_reply_ioctl(req, answer, record.data(), outSize);
    }

    static size_t RecordSize(uint32_t cmd)
    {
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

    static bool CopyFromCaller(fuse_req_t req, void* arg, const void* in, size_t inSize, uint8_t* record, size_t size)
    {
        if (inSize >= size) {
            std::memcpy(record, in, size);
            return true;
        }
        iovec local{record, size};
        iovec remote{arg, size};
        return process_vm_readv(fuse_req_ctx(req)->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    static bool CopyToCaller(fuse_req_t req, void* arg, uint8_t* record, size_t size)
    {
        iovec local{record, size};
        iovec remote{arg, size};
        return process_vm_writev(fuse_req_ctx(req)->pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    static int AnswerOf(DeviceModel::Status status)
    {
        switch (status) {
        case DeviceModel::Status::kOk: return 0;
        case DeviceModel::Status::kUnaligned: return -EINVAL;
        default: return kOutOfRange;
        }
    }

    static void Record(KernelModuleFs& fs, uint32_t cmd, uint32_t space, uint32_t address, uint32_t size)
    {
        std::lock_guard lock(fs.mutex_);
        fs.requests_.push_back({cmd, space, address, size});
    }

    static bool ForcedOutOfRange(KernelModuleFs& fs)
    {
        int left = fs.faults_.outOfRangeAnswers.load();
        while (left > 0) {
            if (fs.faults_.outOfRangeAnswers.compare_exchange_weak(left, left - 1)) {
                return true;
            }
        }
        return false;
    }

    // One request; its answer (negative: the errno to fail it with).
    static int Serve(KernelModuleFs& fs, Node& node, uint32_t cmd, uint8_t* record)
    {
        const Function& function = *node.function;
        DeviceModel& device = *function.device;
        bool driverNode = node.kind == NodeKind::kDriverCrNode || node.kind == NodeKind::kDriverConfigNode;
        bool configNode = node.kind == NodeKind::kConfigNode;
        bool legacyModule = !function.vsecInformation;
        switch (cmd) {
        case command::kBarParameters:
            if (node.kind != NodeKind::kCrNode) return -ENOTTY;
            std::memcpy(record, &function.barAddress, 8);
            {
                uint64_t size = function.barSize;
                std::memcpy(record + 8, &size, 8);
            }
            Record(fs, cmd, 0, 0, 16);
            return 0;
        case command::kFunctionNumber:
        case command::kDriverFunctionNumber:
            if ((cmd == command::kFunctionNumber) != (node.kind == NodeKind::kCrNode) ||
                (cmd == command::kDriverFunctionNumber) != (node.kind == NodeKind::kDriverCrNode)) {
                return -ENOTTY;
            }
            PutWord32(record, 0, function.functionIndex);
            Record(fs, cmd, 0, 0, 4);
            return 0;
        case command::kLegacyRead4:
        case command::kLegacyWrite4: {
            if (!configNode) return -ENOTTY;
            uint32_t address = Word32(record, 0);
            Record(fs, cmd, DeviceModel::kCrSpace, address, 4);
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
            if (driverCommand != driverNode || (!driverNode && (!configNode || legacyModule))) return -ENOTTY;
            uint32_t space = Word32(record, 0);
            uint32_t address = Word32(record, 4);
            Record(fs, cmd, space, address, 4);
            if (!driverNode && ForcedOutOfRange(fs)) return kOutOfRange;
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
            Record(fs, cmd, space, address, size);
            if (size > kMaxBlock || address % 4 != 0) return -EINVAL;
            if (cmd == command::kRead4Block && fs.faults_.blockReadOnlyUnderOldNumber.load()) return 0;
            if (!driverNode && ForcedOutOfRange(fs)) return kOutOfRange;
            int limit = fs.faults_.shortBlockBytes.load();
            uint32_t moved = limit >= 0 ? std::min<uint32_t>(size, static_cast<uint32_t>(limit)) : size;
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
                    return driverNode ? -EINVAL : AnswerOf(status);
                }
            }
            return static_cast<int>(moved);
        }
        case command::kVsecInfo: {
            if (!configNode || legacyModule) return -ENOTTY;
            uint32_t spaces = 1; // bit 0: the capability's own space
            for (auto [space, bit] : kSpaceBits) {
                if (device.HasSpace(space)) {
                    spaces |= 1u << bit;
                }
            }
            PutWord32(record, 36, function.vsecUsable ? 1 : 0);
            PutWord32(record, 40, spaces);
            Record(fs, cmd, 0, 0, 48);
            return 0;
        }
        case command::kDmaPageInfo: {
            if (!configNode || legacyModule) return -ENOTTY;
            std::memset(record, 0, 512);
            uint64_t size = function.dmaPageAddress != 0 ? function.dmaPageSize : 0;
            std::memcpy(record, &function.dmaPageAddress, 8);
            std::memcpy(record + 8, &size, 8);
            Record(fs, cmd, 0, 0, 512);
            return 0;
        }
        case command::kDmaTransfer: {
            // {0, direction (1 to the page), offset in the page, size, data}
            if (!configNode || legacyModule || function.dmaPageAddress == 0) return -ENOTTY;
            uint32_t toPage = Word32(record, 4);
            uint32_t offset = Word32(record, 8);
            uint32_t size = Word32(record, 12);
            Record(fs, cmd, toPage, offset, size);
            if (size > kDmaTransferBytes || offset > function.dmaPageSize || size > function.dmaPageSize - offset) {
                return -EINVAL;
            }
            uint64_t address = function.dmaPageAddress + offset;
            bool moved = toPage ? device.WriteHostMemory(address, record + 16, size)
                                : device.ReadHostMemory(address, record + 16, size);
            return moved ? 0 : -EFAULT;
        }
        case command::kModuleParams:
            if (!configNode) return -ENOTTY;
            if (legacyModule) return -ENOTTY;
            Record(fs, cmd, 0, 0, 88);
            record[0] = record[4] = function.upToDate ? 1 : 0;
            record[1] = record[5] = 0;
            record[16] = function.upToDate ? 1 : 0;
            record[17] = 0;
            PutWord32(record, 20, function.moduleParameter);
            return 0;
        case command::kDriverDeviceParams:
            if (node.kind != NodeKind::kDriverConfigNode) return -ENOTTY;
            PutWord32(record, 36, function.vsecUsable ? 1 : 0);
            return 0;
        default:
            return -ENOTTY;
        }
    }

    static const fuse_lowlevel_ops& Operations()
    {
        static const fuse_lowlevel_ops operations = [] {
            fuse_lowlevel_ops ops{};
            ops.lookup = Lookup;
            ops.getattr = GetAttr;
            ops.readdir = ReadDir;
            ops.open = Open;
            ops.release = Release;
            ops.read = Read;
            ops.write = Write;
            ops.ioctl = Ioctl;
            return ops;
        }();
        return operations;
    }
};

KernelModuleFs::KernelModuleFs() = default;

KernelModuleFs::~KernelModuleFs()
{
    Unmount();
}

size_t KernelModuleFs::AddNode(Node node)
{
    std::lock_guard lock(mutex_);
    nodes_.push_back(std::move(node));
    return nodes_.size() - 1;
}

void KernelModuleFs::AddFunction(const Function& function)
{
    auto shared = std::make_shared<Function>(function);
    std::string address = function.legacyAddressLine
                              ? "bus:dev.fn=" + function.address.Text().substr(5)
                              : "domain:bus:dev.fn=" + function.address.Text();
    char bar[96];
    std::snprintf(bar, sizeof(bar), " bar=0x%llx size=0x%x\n", static_cast<unsigned long long>(function.barAddress),
                  function.barSize);
    if (!function.crNode.empty()) {
        std::string text = address + bar;
        if (function.barGatewayOffset) {
            char gateway[64];
            std::snprintf(gateway, sizeof(gateway), "bar_gw_offset = 0x%x\n", *function.barGatewayOffset);
            text += gateway;
        }
        AddNode({function.crNode, NodeKind::kCrNode, text, shared,
                 std::make_shared<BarView>(function.device, function.barSize, function.bigEndianBar)});
    }
    if (!function.configNode.empty()) {
        AddNode({function.configNode, NodeKind::kConfigNode, address + " vsec\n", shared, {}});
    }
    if (function.dmaPageAddress != 0) {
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
    auto shared = std::make_shared<Function>(function);
    AddNode({address.Text() + "_dvkcr", NodeKind::kDriverCrNode, "", shared, {}});
    AddNode({address.Text() + "_dvkconf", NodeKind::kDriverConfigNode, "", shared, {}});
}

void KernelModuleFs::AddRecoveryNode(const std::string& name, std::shared_ptr<DeviceModel> device)
{
    Function function;
    function.device = std::move(device);
    AddNode({name, NodeKind::kRecoveryNode, "", std::make_shared<Function>(function), {}});
}

void KernelModuleFs::AddFile(const std::string& name, const std::string& text)
{
    AddNode({name, NodeKind::kText, text, nullptr, {}});
}

void KernelModuleFs::Mount(const std::string& mountPoint)
{
    loop_ = std::make_unique<FuseLoop>(Server::Operations(), this, "ztk_sim_kernel_module", mountPoint);
}

void KernelModuleFs::Unmount()
{
    loop_.reset();
}

std::vector<KernelModuleFs::Request> KernelModuleFs::Requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void KernelModuleFs::ClearRequests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

}  // namespace ztk_sim
