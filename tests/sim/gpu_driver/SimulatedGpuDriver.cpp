/*
 * Simulates a GPU character-device driver inside the process by replacing the C library's open,
 * ioctl, mmap and close when this library is preloaded; all other descriptors go to the next
 * definition found with dlsym. Opening a device node with the driver's major (or the configured
 * capability major) yields a /dev/null descriptor plus a Node. Ioctls on such descriptors are
 * size-checked, counted, optionally failed or answered busy, and dispatched by request number to
 * the client, object, control, mapping and card handlers. Memory objects are memfds that a map
 * request arms for the next mmap. A single mutex guards all state; tests set cards, failures and
 * control handlers through the public setters.
 */
#include "tests/sim/gpu_driver/SimulatedGpuDriver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#ifndef ZTK_GPU_DRIVER_MAJOR
// The driver's device major, which can be overridden at build time. A node with any other major
// passes through unless it has the capability major.
#define ZTK_GPU_DRIVER_MAJOR 243
#endif

namespace ztk_sim {

namespace {

// The driver's statuses that the simulation answers.
constexpr uint32_t kOk = 0;
constexpr uint32_t kBusyRetry = 0x3;
constexpr uint32_t kInsertDuplicate = 0x19;
constexpr uint32_t kInvalidArgument = 0x1F;
constexpr uint32_t kInvalidClient = 0x23;
constexpr uint32_t kInvalidDevice = 0x26;
constexpr uint32_t kInvalidLimit = 0x2E;
constexpr uint32_t kInvalidObjectHandle = 0x33;
constexpr uint32_t kInvalidObjectParent = 0x36;
constexpr uint32_t kInvalidParamStruct = 0x3A;
constexpr uint32_t kInvalidPointer = 0x3D;
constexpr uint32_t kInvalidAddress = 0x1E;
constexpr uint32_t kNotSupported = 0x56;

// The minor of the control file: Open accepts it without a card behind it, and requests use it to
// tell control files from GPU files.
constexpr uint32_t kControlMinor = 255;
// Card tables and lookups cover only the first 32 cards.
constexpr uint32_t kMaxCards = 32;

// Request numbers of type 'F' and the record sizes the driver takes.
enum : unsigned {
    kFree = 0x29,
    kControl = 0x2A,
    kAlloc = 0x2B,
    kMapMemory = 0x4E,
    kUnmapMemory = 0x4F,
    kUpdateMapping = 0x5E,
    kCardInfo = 0xC8,
    kRegisterFd = 0xC9,
    kDeviceStatus = 0xD1,
    kLargeRecord = 0xD3,
    kAttachGpus = 0xD4,
    kDeviceWord = 0xD5,
    kSysParams = 0xD6,
    kNumaInfo = 0xD7,
    kBatch = 0xD9,
};

// The exact record sizes the driver accepts per request number. A number not listed fails with
// EINVAL before it is counted. Alloc accepts two sizes: 32 makes a client and 48 makes an object.
bool SizeFits(unsigned number, uint32_t size)
{
    switch (number) {
    case kFree: return size == 16;
    case kControl: return size == 32;
    case kAlloc: return size == 32 || size == 48;
    case kMapMemory: return size == 56;
    case kUnmapMemory: return size == 32;
    case kUpdateMapping: return size == 40;
    case kCardInfo: return size == 2304;
    case kRegisterFd: return size == 4;
    case kDeviceStatus: return size == 12;
    case kLargeRecord: return size == 16;
    case kAttachGpus: return size == 128;
    case kDeviceWord: return size == 8;
    case kSysParams: return size == 8;
    case kNumaInfo: return size == 560;
    case kBatch: return size == 2600;
    default: return false;
    }
}

// Fields are copied with memcpy, so records need no alignment; values are in the host's byte
// order.
template <typename T>
T Get(const uint8_t* record, size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof(T));
    return value;
}

template <typename T>
void Put(uint8_t* record, size_t offset, T value)
{
    std::memcpy(record + offset, &value, sizeof(T));
}

// RTLD_NEXT finds the next definition after this library in lookup order, which is the C library
// function these wrappers hide.
template <typename F>
F Real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using CloseFn = int (*)(int);

int RealOpen(const char* path, int flags, mode_t mode)
{
    static OpenFn real = Real<OpenFn>("open");
    return real(path, flags, mode);
}

// Parameter sizes of the built-in control commands. A command not listed takes any size, so its
// own code must check the size, as 0x20801303 does.
bool ControlCommandFits(uint32_t command, uint32_t size)
{
    switch (command) {
    case 0x201: return size == 128;
    case 0x202: return size == 40;
    case 0x800289: return size == 4;
    case 0xD01: return size == 12;
    case 0x214: return size == 256;
    case 0x21b: return size == 12;
    case 0x20801801: return size == 16;
    case 0x20803090: return size == 572;
    default: return true;
    }
}

}  // namespace

SimulatedGpuDriver& SimulatedGpuDriver::Instance()
{
    static SimulatedGpuDriver* driver = new SimulatedGpuDriver();  // outlives every static that may close a file
    return *driver;
}

SimulatedGpuDriver::SimulatedGpuDriver()
{
    // Programs started with the library preloaded learn their GPUs here.
    if (const char* text = getenv("ZTK_SIM_GPU_CARDS")) {
        std::string cards = text;
        size_t start = 0;
        while (start < cards.size()) {
            size_t end = cards.find(';', start);
            std::string one = cards.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // pciDeviceId starts at SimGpuCard's default, which stays when the eighth field is
            // absent.
            unsigned id, domain, bus, device, function, minor, instance, pciDeviceId = SimGpuCard {}.pciDeviceId;
            if (sscanf(one.c_str(), "%x,%x,%x,%x,%x,%u,%u,%x", &id, &domain, &bus, &device, &function, &minor,
                       &instance, &pciDeviceId) >= 7) {
                SimGpuCard card;
                card.gpuId = id;
                card.domain = domain;
                card.bus = static_cast<uint8_t>(bus);
                card.device = static_cast<uint8_t>(device);
                card.function = static_cast<uint8_t>(function);
                card.minor = minor;
                card.deviceInstance = instance;
                card.pciDeviceId = static_cast<uint16_t>(pciDeviceId);
                cards_.push_back(card);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    const char* records = getenv("ZTK_SIM_GPU_PMA_RECORDS");
    const char* done = getenv("ZTK_SIM_GPU_PMA_DONE");
    // Both variables must be set. The file holds raw 64-bit records in host order; if it cannot be
    // opened, card 0 gets an empty workload.
    if (records != nullptr && done != nullptr) {
        std::vector<uint64_t> workload;
        if (FILE* file = fopen(records, "rb")) {
            uint64_t record = 0;
            while (fread(&record, sizeof record, 1, file) == 1) {
                workload.push_back(record);
            }
            fclose(file);
        }
        perfmon_.SetWorkload(0, std::move(workload), done);
    }
    // The event queue is attached to card 0's dump firmware even when the file cannot be read, in
    // which case the queue is empty.
    if (const char* fifo = getenv("ZTK_SIM_GPU_FIFO_EVENTS")) {
        auto events = std::make_shared<QueuedTraceEvents>();
        if (FILE* file = fopen(fifo, "rb")) {
            std::vector<uint64_t> queued;
            uint64_t event = 0;
            while (fread(&event, sizeof event, 1, file) == 1) {
                queued.push_back(event);
            }
            fclose(file);
            events->Push(queued);
        }
        firmware_.Dumps(0).SetTraceEventSource(events);
    }
}

TracerFirmware& SimulatedGpuDriver::Tracer(int card)
{
    std::lock_guard lock(mutex_);
    return firmware_.Tracer(card);
}

void SimulatedGpuDriver::Reset()
{
    std::lock_guard lock(mutex_);
    // Memory descriptors are closed with the real close, because the interposed close would lock
    // mutex_ again.
    for (auto& [handle, client] : clients_) {
        for (auto& [object, item] : client.objects) {
            if (item.memoryFd >= 0) {
                Real<CloseFn>("close")(item.memoryFd);
            }
        }
    }
    // nodes_ is kept, so descriptors still open are still served and are later released through
    // Close. nextClient_ and nextLinear_ keep counting.
    cards_.clear();
    clients_.clear();
    failures_.clear();
    busy_.clear();
    openFailures_.clear();
    handlers_.clear();
    controls_.clear();
    requestCounts_.clear();
    mappings_.clear();
    lastBatch_.clear();
    opens_.clear();
    memoryBlockSize_ = 0;
    // -1 turns the capability major off again.
    capabilityMajor_ = -1;
    perfmon_.Reset();
    firmware_.Reset();
}

int SimulatedGpuDriver::Major() const
{
    return ZTK_GPU_DRIVER_MAJOR;
}

void SimulatedGpuDriver::SetCapabilityMajor(int major)
{
    std::lock_guard lock(mutex_);
    capabilityMajor_ = major;
}

void SimulatedGpuDriver::AddCard(const SimGpuCard& card)
{
    std::lock_guard lock(mutex_);
    cards_.push_back(card);
}

void SimulatedGpuDriver::FailRequests(unsigned number, int error, int count)
{
    std::lock_guard lock(mutex_);
    // The count follows InjectedError's rule: a negative count fails forever, and a positive count
    // fails that many times.
    failures_[number] = {error, count};
}

void SimulatedGpuDriver::AnswerBusy(unsigned number, int count, uint32_t command)
{
    std::lock_guard lock(mutex_);
    // Command 0 stands for any command of the request; Busy tries the exact command first.
    busy_[{number, command}] = count;
}

void SimulatedGpuDriver::FailOpens(uint32_t minor, int error, int count)
{
    std::lock_guard lock(mutex_);
    openFailures_[minor] = {error, count};
}

void SimulatedGpuDriver::ServeControl(uint32_t command, ControlHandler handler)
{
    std::lock_guard lock(mutex_);
    // An empty handler removes the command's handler, which returns the command to the built-in
    // answers.
    if (!handler) {
        handlers_.erase(command);
        return;
    }
    handlers_[command] = std::move(handler);
}

std::vector<SimControlCall> SimulatedGpuDriver::Controls() const
{
    std::lock_guard lock(mutex_);
    return controls_;
}

// The count includes requests that were then failed by injection or answered busy.
int SimulatedGpuDriver::Requests(unsigned number) const
{
    std::lock_guard lock(mutex_);
    auto it = requestCounts_.find(number);
    return it == requestCounts_.end() ? 0 : it->second;
}

int SimulatedGpuDriver::OpenDescriptors() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(nodes_.size());
}

int SimulatedGpuDriver::OpenDescriptors(uint32_t minor) const
{
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& [fd, node] : nodes_) {
        count += !node.capability && node.minor == minor ? 1 : 0;
    }
    return count;
}

int SimulatedGpuDriver::Clients() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(clients_.size());
}

bool SimulatedGpuDriver::HasObject(uint32_t client, uint32_t handle) const
{
    std::lock_guard lock(mutex_);
    auto it = clients_.find(client);
    // The client handle itself counts as an object of that client.
    return it != clients_.end() && (handle == client || it->second.objects.count(handle) != 0);
}

std::vector<uint32_t> SimulatedGpuDriver::AttachedGpus(int controlFd) const
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(controlFd);
    return it == nodes_.end() ? std::vector<uint32_t>{} : it->second.attached;
}

uint64_t SimulatedGpuDriver::MemoryBlockSize() const
{
    std::lock_guard lock(mutex_);
    return memoryBlockSize_;
}

std::vector<uint8_t> SimulatedGpuDriver::LastBatch() const
{
    std::lock_guard lock(mutex_);
    return lastBatch_;
}

int SimulatedGpuDriver::DriverMappings() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(mappings_.size());
}

std::vector<int> SimulatedGpuDriver::Opens() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

// Called with mutex_ held; it takes no lock itself. The first card with a matching id wins.
int SimulatedGpuDriver::CardOf(uint32_t gpuId) const
{
    for (size_t i = 0; i < cards_.size() && i < kMaxCards; ++i) {
        if (cards_[i].gpuId == gpuId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int SimulatedGpuDriver::CardOfMinor(uint32_t minor) const
{
    // Same rules as CardOf, but keyed by minor.
    for (size_t i = 0; i < cards_.size() && i < kMaxCards; ++i) {
        if (cards_[i].minor == minor) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int SimulatedGpuDriver::Open(const char* path, int flags, mode_t mode, bool* handled)
{
    *handled = false;
    // handled stays false for any path not under /dev/ or not a character device, so the caller
    // falls back to the real open.
    if (path == nullptr || strncmp(path, "/dev/", 5) != 0) {
        return -1;
    }
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return -1;
    }
    const int major = static_cast<int>(::major(st.st_rdev));
    const uint32_t minor = ::minor(st.st_rdev);
    std::lock_guard lock(mutex_);
    if (major != Major() && (capabilityMajor_ < 0 || major != capabilityMajor_)) {
        return -1;
    }
    *handled = true;
    // Once handled, a failure returns -1 with errno set instead of falling back to the real open.
    // A node without the driver's major has the capability major, and such a file accepts no
    // requests.
    const bool capability = major != Major();
    if (!capability) {
        // Injected open failures apply only to GPU and control files. A count of 0 means no
        // failures remain.
        auto failure = openFailures_.find(minor);
        if (failure != openFailures_.end() && failure->second.second != 0) {
            if (failure->second.second > 0) {
                --failure->second.second;
            }
            errno = failure->second.first;
            return -1;
        }
        // A GPU minor with no card behind it fails with ENXIO; the control minor needs no card.
        if (minor != kControlMinor && CardOfMinor(minor) < 0) {
            errno = ENXIO;  // no GPU behind this minor
            return -1;
        }
    }
    // A real descriptor stands for the open file, so that the program's
    // descriptor calls (fcntl, close-on-exec) work on it.
    int fd = RealOpen("/dev/null", (flags & O_CLOEXEC) | O_RDWR, mode);
    if (fd < 0) {
        return -1;
    }
    Node node;
    node.minor = minor;
    node.capability = capability;
    // The descriptor number keys the node, so every later call on that descriptor finds it. opens_
    // records only GPU and control minors, in the order they were opened.
    nodes_[fd] = node;
    if (!capability) {
        opens_.push_back(static_cast<int>(minor));
    }
    return fd;
}

int SimulatedGpuDriver::Close(int fd, bool* handled)
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(fd);
    *handled = it != nodes_.end();
    if (!*handled) {
        return 0;
    }
    // Releasing a control file frees the clients allocated on it.
    for (auto client = clients_.begin(); client != clients_.end();) {
        // Every client made on this control file is removed: its memory descriptors are closed,
        // the profiler state is told, and its mappings are dropped.
        if (client->second.controlFd == fd) {
            for (auto& [handle, object] : client->second.objects) {
                if (object.memoryFd >= 0) {
                    Real<CloseFn>("close")(object.memoryFd);
                }
            }
            perfmon_.ClientFreed(client->first);
            ForgetMappings(client->first, 0);
            client = clients_.erase(client);
        } else {
            ++client;
        }
    }
    for (auto& [other, node] : nodes_) {
        // GPU files registered with the closing control file lose their registration, so new class
        // 0x80 objects need a fresh registration.
        if (node.registeredWith == fd) {
            node.registeredWith = -1;
        }
    }
    nodes_.erase(it);
    return Real<CloseFn>("close")(fd);
}

// Called with mutex_ held. A counter of 0 never fails; a positive counter counts down with each
// failure; a negative counter fails every time.
int SimulatedGpuDriver::InjectedError(unsigned number)
{
    auto it = failures_.find(number);
    if (it == failures_.end() || it->second.second == 0) {
        return 0;
    }
    if (it->second.second > 0) {
        --it->second.second;
    }
    return it->second.first;
}

bool SimulatedGpuDriver::Busy(unsigned number, uint32_t command)
{
    // The exact command's entry is tried before the command-0 entry, which stands for any command.
    for (uint32_t key : {command, 0u}) {
        auto it = busy_.find({number, key});
        if (it != busy_.end() && it->second != 0) {
            if (it->second > 0) {
                --it->second;
            }
            return true;
        }
    }
    return false;
}

int SimulatedGpuDriver::Ioctl(int fd, unsigned long request, void* argument, bool* handled)
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(fd);
    *handled = it != nodes_.end();
    if (!*handled) {
        return 0;
    }
    Node& node = it->second;
    // Requests must be read-write requests of type 'F'; capability files accept none.
    if (_IOC_TYPE(request) != 'F' || _IOC_DIR(request) != (_IOC_READ | _IOC_WRITE) || node.capability) {
        errno = ENOTTY;
        return -1;
    }
    unsigned number = _IOC_NR(request);
    uint32_t size = _IOC_SIZE(request);
    uint8_t* record = static_cast<uint8_t*>(argument);
    // The outer number is checked first, so an indirect request must arrive through a 16-byte
    // kLargeRecord.
    if (!SizeFits(number, size)) {
        errno = EINVAL;
        return -1;
    }
    if (record == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // An indirect request: the 16-byte record holds the real number at 0, its size at 4 and a
    // pointer to its record at 8. It is checked against the real number's size, and it may not
    // nest.
    if (number == kLargeRecord) {
        number = Get<uint32_t>(record, 0);
        size = Get<uint32_t>(record, 4);
        record = reinterpret_cast<uint8_t*>(Get<uint64_t>(record, 8));
        if (!SizeFits(number, size) || number == kLargeRecord) {
            errno = EINVAL;
            return -1;
        }
        if (record == nullptr) {
            errno = EFAULT;
            return -1;
        }
    }
    // Counted under the real number, after the size and pointer checks. Rejected requests are
    // therefore not counted, but injected failures are.
    ++requestCounts_[number];
    if (int error = InjectedError(number)) {
        errno = error;
        return -1;
    }
    int error = 0;
    // The returned status is not used here: statuses go into the record, and only error becomes
    // errno.
    HandleRequest(fd, node, number, size, record, &error);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

uint32_t SimulatedGpuDriver::HandleRequest(int fd, Node& node, unsigned number, uint32_t size, uint8_t* record,
                                           int* error)
{
    const bool control = node.minor == kControlMinor;
    // A busy answer writes the retry status at the record's own status offset and skips the
    // request; the request is counted but has no effect.
    auto busyAnswer = [&](size_t statusOffset, uint32_t command) {
        if (Busy(number, command)) {
            Put<uint32_t>(record, statusOffset, kBusyRetry);
            return true;
        }
        return false;
    };
    switch (number) {
    case kAlloc:
        // A request on the wrong kind of file falls out of the switch and fails with EINVAL.
        if (!control) break;
        // The status is at offset 28 in a 32-byte client record and at offset 40 in a 48-byte
        // object record.
        if (busyAnswer(size == 32 ? 28 : 40, 0)) return kBusyRetry;
        return Alloc(fd, record, size);
    case kFree:
        if (!control) break;
        if (busyAnswer(12, 0)) return kBusyRetry;
        return Free(record);
    case kControl:
        if (!control) break;
        // Busy can be set per control command, which is read from record offset 8.
        if (busyAnswer(28, Get<uint32_t>(record, 8))) return kBusyRetry;
        return Control(fd, record, error);
    case kCardInfo:
        if (!control) break;
        // The 2304-byte record is 32 entries of 72 bytes. Entries past the last card stay zero,
        // and each present entry has byte 0 set.
        std::memset(record, 0, size);
        for (size_t i = 0; i < cards_.size() && i < kMaxCards; ++i) {
            uint8_t* entry = record + 72 * i;
            const SimGpuCard& card = cards_[i];
            entry[0] = 1;
            Put<uint32_t>(entry, 4, card.domain);
            entry[8] = card.bus;
            entry[9] = card.device;
            entry[10] = card.function;
            Put<uint32_t>(entry, 16, card.gpuId);
            for (int w = 0; w < 4; ++w) {
                Put<uint64_t>(entry, 24 + 8 * w, card.cardWords[w]);
            }
            Put<uint32_t>(entry, 56, card.minor);
        }
        return kOk;
    case kDeviceStatus: {
        if (!control) break;
        for (const SimGpuCard& card : cards_) {
            // A card is matched by domain at 0, bus at 4 and device at 5; with no match the
            // request fails with ENODEV.
            if (card.domain == Get<uint32_t>(record, 0) && card.bus == record[4] && card.device == record[5]) {
                Put<uint32_t>(record, 8, card.openStatus);
                return kOk;
            }
        }
        *error = ENODEV;
        return kOk;
    }
    case kSysParams:
        if (!control) break;
        // Kept so that MemoryBlockSize can report it.
        memoryBlockSize_ = Get<uint64_t>(record, 0);
        return kOk;
    case kAttachGpus: {
        if (!control) break;
        std::vector<uint32_t> attached;
        // The record holds 32 gpu ids, where zeros are gaps. A single unknown id fails the whole
        // request with EINVAL and keeps the earlier attached list.
        for (int i = 0; i < 32; ++i) {
            uint32_t id = Get<uint32_t>(record, 4 * i);
            if (id == 0) {
                continue;
            }
            if (CardOf(id) < 0) {
                *error = EINVAL;
                return kOk;
            }
            attached.push_back(id);
        }
        node.attached = attached;
        return kOk;
    }
    case kRegisterFd: {
        if (control) break;
        // A GPU file registers with a control file, which Alloc later checks for class 0x80
        // objects. The target must be an open control file, not a capability file.
        int controlFd = Get<int32_t>(record, 0);
        auto it = nodes_.find(controlFd);
        if (it == nodes_.end() || it->second.minor != kControlMinor || it->second.capability) {
            *error = EINVAL;
            return kOk;
        }
        node.registeredWith = controlFd;
        return kOk;
    }
    case kNumaInfo: {
        if (control) break;
        const SimGpuCard& card = cards_[CardOfMinor(node.minor)];
        if (!card.numaSupported) {
            *error = EINVAL;
            return kOk;
        }
        std::memset(record, 0, size);
        Put<int32_t>(record, 0, card.numaNode);
        return kOk;
    }
    case kDeviceWord: {
        if (control) break;
        if (busyAnswer(4, 0)) return kBusyRetry;
        // The card's word goes at 0 and the status at 4.
        Put<uint32_t>(record, 0, cards_[CardOfMinor(node.minor)].deviceWord);
        Put<uint32_t>(record, 4, kOk);
        return kOk;
    }
    case kBatch: {
        if (control) break;
        // The whole record is kept for LastBatch before it is checked.
        lastBatch_.assign(record, record + size);
        const uint32_t count = Get<uint32_t>(record, 12);
        // At most 128 elements are allowed, for a client that exists. The status goes to offset
        // 2592, and on success the count at 0 reports every element as done.
        if (count > 128 || clients_.count(Get<uint32_t>(record, 4)) == 0) {
            Put<uint32_t>(record, 2592, count > 128 ? kInvalidArgument : kInvalidClient);
            return kOk;
        }
        // The batch answers how many of its elements it carried out.
        Put<uint32_t>(record, 0, count);
        Put<uint32_t>(record, 2592, kOk);
        return kOk;
    }
    case kMapMemory: {
        if (!control) break;
        const uint32_t clientHandle = Get<uint32_t>(record, 0);
        const uint32_t memory = Get<uint32_t>(record, 8);
        const uint64_t offset = Get<uint64_t>(record, 16);
        const uint64_t length = Get<uint64_t>(record, 24);
        // The descriptor at 48 is the file the program will mmap next; it may be any GPU or
        // control file of this driver.
        const int mappingFd = Get<int32_t>(record, 48);
        auto client = clients_.find(clientHandle);
        auto target = nodes_.find(mappingFd);
        if (client == clients_.end()) {
            Put<uint32_t>(record, 40, kInvalidClient);
            return kOk;
        }
        auto object = client->second.objects.find(memory);
        if (object == client->second.objects.end() || object->second.memoryFd < 0) {
            Put<uint32_t>(record, 40, kInvalidObjectHandle);
            return kOk;
        }
        if (target == nodes_.end() || target->second.capability) {
            Put<uint32_t>(record, 40, kInvalidArgument);
            return kOk;
        }
        // Written as a subtraction so that a large offset cannot overflow. With 0x1000 bytes,
        // offset 0x800 and length 0x900 fail, since 0x900 > 0x800.
        if (length == 0 || offset > object->second.memorySize || length > object->second.memorySize - offset) {
            Put<uint32_t>(record, 40, kInvalidLimit);
            return kOk;
        }
        // Arms the target file: its next mmap at offset 0 maps this memory, starting from the
        // offset rounded down to a page.
        target->second.pendingMemoryFd = object->second.memoryFd;
        target->second.pendingOffset = offset;
        // Each map request gets its own 4 GiB slot in a made-up address space, plus the offset
        // into the memory. The address is recorded so that unmap and update can find the mapping.
        const uint64_t linear = nextLinear_ + offset;
        nextLinear_ += 0x100000000ull;
        Put<uint64_t>(record, 32, linear);
        Put<uint32_t>(record, 40, kOk);
        mappings_.push_back({clientHandle, memory, linear});
        return kOk;
    }
    case kUnmapMemory:
    case kUpdateMapping: {
        if (!control) break;
        const uint32_t clientHandle = Get<uint32_t>(record, 0);
        const uint32_t memory = Get<uint32_t>(record, 8);
        const uint64_t address = Get<uint64_t>(record, 16);
        // Both records keep the client at 0, the memory at 8 and the address at 16. The status is
        // at 24 for unmap and at 32 for update, whose new address is at 24.
        const size_t statusOffset = number == kUnmapMemory ? 24 : 32;
        for (auto mapping = mappings_.begin(); mapping != mappings_.end(); ++mapping) {
            if (mapping->client == clientHandle && mapping->memory == memory && mapping->linearAddress == address) {
                if (number == kUnmapMemory) {
                    mappings_.erase(mapping);
                } else {
                    // The driver knows the mapping by its user address from now on.
                    mapping->linearAddress = Get<uint64_t>(record, 24);
                }
                Put<uint32_t>(record, statusOffset, kOk);
                return kOk;
            }
        }
        Put<uint32_t>(record, statusOffset, kInvalidAddress);
        return kOk;
    }
    default:
        break;
    }
    *error = EINVAL;  // a request this file does not take
    return kOk;
}

uint32_t SimulatedGpuDriver::Alloc(int fd, uint8_t* record, uint32_t size)
{
    // A 32-byte record makes a client owned by this control file, so closing that file frees the
    // client. Handles come from a counter, not from the record.
    if (size == 32) {
        // A new client; the driver chooses the handle.
        const uint32_t handle = nextClient_++;
        clients_[handle].controlFd = fd;
        Put<uint32_t>(record, 8, handle);
        Put<uint32_t>(record, 28, kOk);
        return kOk;
    }
    auto answer = [&](uint32_t status) {
        Put<uint32_t>(record, 40, status);
        return status;
    };
    const uint32_t clientHandle = Get<uint32_t>(record, 0);
    const uint32_t parent = Get<uint32_t>(record, 4);
    const uint32_t handle = Get<uint32_t>(record, 8);
    const uint32_t classId = Get<uint32_t>(record, 12);
    const uint8_t* params = reinterpret_cast<const uint8_t*>(Get<uint64_t>(record, 16));
    auto client = clients_.find(clientHandle);
    if (client == clients_.end()) {
        return answer(kInvalidClient);
    }
    auto& objects = client->second.objects;
    // Handle 0, the client's own handle and a handle already in use are refused. The parent must
    // be the client or an existing object.
    if (handle == 0 || handle == clientHandle || objects.count(handle) != 0) {
        return answer(handle == 0 ? kInvalidObjectHandle : kInsertDuplicate);
    }
    if (parent != clientHandle && objects.count(parent) == 0) {
        return answer(kInvalidObjectParent);
    }
    Object object;
    object.parent = parent;
    object.classId = classId;
    // A class 0x80 object sits directly under the client and names a card by the device instance
    // at params 0. The first card with that instance is taken.
    if (classId == 0x80) {
        if (params == nullptr) {
            return answer(kInvalidPointer);
        }
        if (parent != clientHandle) {
            return answer(kInvalidObjectParent);
        }
        const uint32_t instance = Get<uint32_t>(params, 0);
        int card = -1;
        for (size_t i = 0; i < cards_.size(); ++i) {
            card = cards_[i].deviceInstance == instance && card < 0 ? static_cast<int>(i) : card;
        }
        if (card < 0) {
            return answer(kInvalidArgument);
        }
        // The GPU's file must have been registered with this control file first.
        bool registered = false;
        // Some GPU file with that card's minor must be registered with this same control file.
        for (const auto& [other, node] : nodes_) {
            registered = registered || (node.minor == cards_[card].minor && node.registeredWith == fd);
        }
        if (!registered) {
            return answer(kInvalidDevice);
        }
        object.card = card;
    } else if (classId == 0x2080) {
        if (params == nullptr) {
            return answer(kInvalidPointer);
        }
        // The parent must be a class 0x80 object, and params 0 must equal that card's subdevice
        // instance.
        auto device = objects.find(parent);
        if (device == objects.end() || device->second.classId != 0x80) {
            return answer(kInvalidObjectParent);
        }
        if (Get<uint32_t>(params, 0) != cards_[device->second.card].subdeviceInstance) {
            return answer(kInvalidArgument);
        }
        object.card = device->second.card;
    } else if (classId == 0x3E) {
        if (params == nullptr) {
            return answer(kInvalidPointer);
        }
        // The size is read from params 64 and must be from 1 byte to 1 GiB; it is backed by a new
        // memfd of that length. The object's card is the parent's, or -1 when the parent is the
        // client.
        const uint64_t bytes = Get<uint64_t>(params, 64);
        if (bytes == 0 || bytes > (1ull << 30)) {
            return answer(kInvalidLimit);
        }
        object.memoryFd = memfd_create("ztk-sim-gpu-memory", MFD_CLOEXEC);
        if (object.memoryFd < 0 || ftruncate(object.memoryFd, static_cast<off_t>(bytes)) != 0) {
            return answer(kNotSupported);
        }
        object.memorySize = bytes;
        auto owner = objects.find(parent);
        object.card = owner != objects.end() ? owner->second.card : -1;
    } else if (classId == SimulatedPerfmon::kProfilerClass) {
        // A profiler watches one GPU: it lives under the GPU's device or subdevice.
        auto owner = objects.find(parent);
        if (owner == objects.end() || owner->second.card < 0) {
            return answer(kInvalidObjectParent);
        }
        object.card = owner->second.card;
    } else {
        // Other classes read no params and inherit the parent's card, or -1 when the parent is the
        // client.
        auto owner = objects.find(parent);
        object.card = owner != objects.end() ? owner->second.card : -1;
    }
    // The object is stored only after every check has passed, so a refused request leaves the
    // objects unchanged.
    objects[handle] = object;
    return answer(kOk);
}

void SimulatedGpuDriver::FreeObject(uint32_t clientHandle, Client& client, uint32_t handle)
{
    // Children are collected first and then freed depth first, because freeing erases entries from
    // the map being walked.
    std::vector<uint32_t> children;
    for (const auto& [child, object] : client.objects) {
        if (object.parent == handle) {
            children.push_back(child);
        }
    }
    for (uint32_t child : children) {
        FreeObject(clientHandle, client, child);
    }
    auto it = client.objects.find(handle);
    if (it != client.objects.end()) {
        if (it->second.memoryFd >= 0) {
            // Memory that goes takes its mappings and the streams into it along.
            ForgetMappings(clientHandle, handle);
            Real<CloseFn>("close")(it->second.memoryFd);
        }
        // The profiler state is told of every freed object, memory or not.
        perfmon_.ObjectFreed(clientHandle, handle);
        client.objects.erase(it);
    }
}

void SimulatedGpuDriver::ForgetMappings(uint32_t client, uint32_t memory)
{
    // A memory of 0 drops all of the client's mappings, since no object has handle 0.
    std::erase_if(mappings_, [&](const DriverMapping& mapping) {
        return mapping.client == client && (memory == 0 || mapping.memory == memory);
    });
}

uint32_t SimulatedGpuDriver::Free(uint8_t* record)
{
    const uint32_t clientHandle = Get<uint32_t>(record, 0);
    const uint32_t handle = Get<uint32_t>(record, 8);
    auto client = clients_.find(clientHandle);
    uint32_t status = kOk;
    if (client == clients_.end()) {
        status = kInvalidClient;
    } else if (handle == clientHandle) {
        FreeObject(clientHandle, client->second, 0);  // nothing has parent 0; free the tree below the client
        // Descriptors of the client's remaining memory objects are closed before the whole client,
        // with its objects, is erased.
        for (auto& [child, object] : client->second.objects) {
            if (object.memoryFd >= 0) {
                Real<CloseFn>("close")(object.memoryFd);
            }
        }
        perfmon_.ClientFreed(clientHandle);
        ForgetMappings(clientHandle, 0);
        clients_.erase(client);
    } else if (client->second.objects.count(handle) == 0) {
        status = kInvalidObjectHandle;
    } else {
        FreeObject(clientHandle, client->second, handle);
    }
    // The status is written to offset 12 in every case.
    Put<uint32_t>(record, 12, status);
    return status;
}

uint32_t SimulatedGpuDriver::Control(int fd, uint8_t* record, int* error)
{
    (void)fd;
    (void)error;
    // The control record holds the client at 0, the object at 4, the command at 8, the parameter
    // pointer at 16, the parameter size at 24 and the status at 28.
    const uint32_t clientHandle = Get<uint32_t>(record, 0);
    const uint32_t objectHandle = Get<uint32_t>(record, 4);
    const uint32_t command = Get<uint32_t>(record, 8);
    uint8_t* params = reinterpret_cast<uint8_t*>(Get<uint64_t>(record, 16));
    const uint32_t size = Get<uint32_t>(record, 24);
    auto answer = [&](uint32_t status) {
        Put<uint32_t>(record, 28, status);
        return status;
    };
    // Every control is logged with a copy of its parameters before any check, so refused calls
    // also appear in Controls.
    SimControlCall call {clientHandle, objectHandle, command, {}};
    if (params != nullptr) {
        call.record.assign(params, params + size);
    }
    controls_.push_back(call);
    auto client = clients_.find(clientHandle);
    if (client == clients_.end()) {
        return answer(kInvalidClient);
    }
    auto object = client->second.objects.find(objectHandle);
    // The client handle itself may be the target, in which case there is no object and no card.
    if (objectHandle != clientHandle && object == client->second.objects.end()) {
        return answer(kInvalidObjectHandle);
    }
    if (size != 0 && params == nullptr) {
        return answer(kInvalidPointer);
    }
    if (!ControlCommandFits(command, size)) {
        return answer(kInvalidParamStruct);
    }
    // A test's handler takes precedence over the built-in answers. It runs with mutex_ held, so it
    // must not call the driver's locking methods. It works on a copy, and at most size bytes are
    // copied back.
    auto handler = handlers_.find(command);
    if (handler != handlers_.end()) {
        std::vector<uint8_t> answerRecord = call.record;
        uint32_t status = handler->second(call, answerRecord);
        if (params != nullptr) {
            std::memcpy(params, answerRecord.data(), std::min<size_t>(answerRecord.size(), size));
        }
        return answer(status);
    }
    // -1 when the target is the client, or an object with no card.
    const int card = object != client->second.objects.end() ? object->second.card : -1;
    if (SimulatedPerfmon::IsProfilerCommand(command)) {
        if (object == client->second.objects.end() || object->second.classId != SimulatedPerfmon::kProfilerClass) {
            return answer(kNotSupported);
        }
        auto& objects = client->second.objects;
        // The profiler reaches memory objects only through this lookup, which returns the memfd
        // and size for a memory handle of the same client.
        return answer(perfmon_.Control(clientHandle, objectHandle, card, command, params, size,
                                       [&objects](uint32_t handle, SimulatedPerfmon::Memory* memory) {
                                           auto found = objects.find(handle);
                                           if (found == objects.end() || found->second.memoryFd < 0) {
                                               return false;
                                           }
                                           *memory = {found->second.memoryFd, found->second.memorySize};
                                           return true;
                                       }));
    }
    switch (command) {
    case 0x201:
        // Up to 32 gpu ids are written from offset 0; the rest of the 128 bytes stays zero.
        std::memset(params, 0, size);
        for (size_t i = 0; i < cards_.size() && i < 32; ++i) {
            Put<uint32_t>(params, 4 * i, cards_[i].gpuId);
        }
        return answer(kOk);
    case 0x202: {
        // Looked up by the gpu id at 0, answering the device instance at 8 and the subdevice
        // instance at 12.
        const int index = CardOf(Get<uint32_t>(params, 0));
        if (index < 0) {
            return answer(kInvalidArgument);
        }
        Put<uint32_t>(params, 8, cards_[index].deviceInstance);
        Put<uint32_t>(params, 12, cards_[index].subdeviceInstance);
        return answer(kOk);
    }
    case 0x214: {
        // The probed GPUs in the order of their device instances, which is
        // the index a device object is made with.
        std::vector<const SimGpuCard*> probed;
        for (size_t i = 0; i < cards_.size() && i < kMaxCards; ++i) {
            probed.push_back(&cards_[i]);
        }
        // stable_sort keeps cards with equal device instances in card order. Unused slots read as
        // all-ones bytes.
        std::stable_sort(probed.begin(), probed.end(), [](const SimGpuCard* a, const SimGpuCard* b) {
            return a->deviceInstance < b->deviceInstance;
        });
        std::memset(params, 0xFF, size);
        for (size_t i = 0; i < probed.size(); ++i) {
            Put<uint32_t>(params, 4 * i, probed[i]->gpuId);
        }
        return answer(kOk);
    }
    case 0x21b: {
        // Looked up by the gpu id at 0, answering the domain at 4 and the bus and device as 16-bit
        // values at 8 and 10.
        const int index = CardOf(Get<uint32_t>(params, 0));
        if (index < 0) {
            return answer(kInvalidArgument);
        }
        Put<uint32_t>(params, 4, cards_[index].domain);
        Put<uint16_t>(params, 8, cards_[index].bus);
        Put<uint16_t>(params, 10, cards_[index].device);
        return answer(kOk);
    }
    case 0x20801801:
        // card < 0 is tested first because it also covers a target that is the client, where
        // object is end. Only a class 0x2080 object with a card answers.
        if (card < 0 || object->second.classId != 0x2080) {
            return answer(kNotSupported);
        }
        // Word 0 packs the PCI device id above the vendor id, and word 3 repeats the device id.
        Put<uint32_t>(params, 0, static_cast<uint32_t>(cards_[card].pciDeviceId) << 16 | ZTK_GPU_VENDOR_ID);
        Put<uint32_t>(params, 4, 0);
        Put<uint32_t>(params, 8, 0xa1);
        Put<uint32_t>(params, 12, cards_[card].pciDeviceId);
        return answer(kOk);
    case 0x20803090:
        if (card < 0 || object->second.classId != 0x2080) {
            return answer(kNotSupported);
        }
        return answer(AnswerCrRead(card, params, size));
    case 0x20803056:
    case 0x20803075:
    case 0x20803076:
    case 0x20803077:
    case 0x20803078:
    case 0x20803079:
    case 0x2080307a:
        if (card < 0 || object->second.classId != 0x2080) {
            return answer(kNotSupported);
        }
        // Register controls go to the card's firmware, which checks the record size itself.
        return answer(firmware_.Control(card, command, params, size));
    // Accepted with no effect.
    case 0x215:
    case 0x216:
        return answer(kOk);
    case 0x800289:
        // Any target with a card answers, whatever its class.
        if (card < 0) {
            return answer(kNotSupported);
        }
        Put<uint32_t>(params, 0, cards_[card].deviceMode);
        return answer(kOk);
    case 0xD01: {
        auto memory = client->second.objects.find(Get<uint32_t>(params, 0));
        if (memory == client->second.objects.end() || memory->second.memoryFd < 0) {
            return answer(kInvalidObjectHandle);
        }
        // Memory of the client itself lives in the control file's space,
        // memory of a device in its GPU's.
        Put<uint32_t>(params, 8, memory->second.parent == clientHandle ? 1u : 2u);
        return answer(kOk);
    }
    case 0x20801303: {
        // This command is not in ControlCommandFits, so its size is checked here: a count at 0,
        // then 8-byte key-value pairs. The count is capped to the pairs that fit; for example,
        // size 36 holds 4.
        if (card < 0 || size < 4) {
            return answer(kNotSupported);
        }
        const uint32_t count = std::min<uint32_t>(Get<uint32_t>(params, 0), (size - 4) / 8);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t key = Get<uint32_t>(params, 4 + 8 * i);
            // The driver's own figures: the GPU's memory as the GPU sees it.
            const uint32_t value = key == 39 ? cards_[card].memoryReservedKb : key == 9 ? 0x4000000u : 0x1000000u;
            Put<uint32_t>(params, 8 + 8 * i, value);
        }
        return answer(kOk);
    }
    default:
        return answer(kNotSupported);
    }
}

// The CR-space register: a read of num_addresses words from base_address
// answers the register image with the words it could read (at most the
// register's 16, and none past the GPU's register window) and their count.
uint32_t SimulatedGpuDriver::AnswerCrRead(int card, uint8_t* params, uint32_t size)
{
    // The image starts at params 1. The base address at 500 and the word count at 504 (low 9 bits)
    // are request fields.
    constexpr uint32_t kImageAt = 1;
    constexpr uint32_t kImageBytes = 80;
    constexpr uint32_t kWindowEnd = 0x04000000;
    if (params[0] != 0) {
        return kNotSupported;  // CR space is read only through this register
    }
    const uint32_t base = Get<uint32_t>(params, 500);
    const uint32_t asked = Get<uint16_t>(params, 504) & 0x1FF;
    if (base % 4 != 0 || base >= kWindowEnd) {
        return kInvalidAddress;
    }
    // For example, a base of 0x03FFFFF8 asking for 16 words gets 2, the last words before the
    // window end.
    const uint32_t words = std::min({asked, 16u, (kWindowEnd - base) / 4});
    // Clears the answer area, at most 496 bytes of it.
    std::memset(params + kImageAt, 0, std::min(size - kImageAt, 496u));
    uint8_t* image = params + kImageAt;
    auto putBig = [](uint8_t* at, uint32_t value) {
        at[0] = static_cast<uint8_t>(value >> 24);
        at[1] = static_cast<uint8_t>(value >> 16);
        at[2] = static_cast<uint8_t>(value >> 8);
        at[3] = static_cast<uint8_t>(value);
    };
    // The answer holds the address and the words; its count field stays 0.
    putBig(image + 4, base);
    for (uint32_t i = 0; i < words; ++i) {
        // Words come from the profiler's register store, where SetCrWord puts them, and are
        // written big-endian from image byte 16.
        putBig(image + 16 + 4 * i, perfmon_.Register(card, base + 4 * i));
    }
    static_assert(16 + 4 * 16 == kImageBytes);
    return kOk;
}

void SimulatedGpuDriver::SetCrWord(int card, uint32_t address, uint32_t value)
{
    std::lock_guard lock(mutex_);
    perfmon_.SetRegister(card, address, value);
}

size_t SimulatedGpuDriver::EmitPmaRecords(int card, const std::vector<uint64_t>& records)
{
    std::lock_guard lock(mutex_);
    return perfmon_.Emit(card, records);
}

void* SimulatedGpuDriver::Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset,
                               bool* handled)
{
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(fd);
    *handled = it != nodes_.end();
    if (!*handled) {
        return MAP_FAILED;
    }
    Node& node = it->second;
    // Only an mmap at offset 0, made after a map request on this file, succeeds; the length is
    // passed on as the program gave it.
    if (node.pendingMemoryFd < 0 || offset != 0) {
        errno = EINVAL;  // the driver maps only what a map request prepared
        return MAP_FAILED;
    }
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // Maps the memfd from the page that holds the pending offset; with 4096-byte pages, 0x1800
    // maps from 0x1000.
    void* mapped = Real<MmapFn>("mmap")(address, length, protection, flags, node.pendingMemoryFd,
                                        static_cast<off_t>(node.pendingOffset & ~(page - 1)));
    // Disarmed after one attempt, whether it succeeded or not, so each map request allows one
    // mmap.
    node.pendingMemoryFd = -1;
    return mapped;
}

}  // namespace ztk_sim

using ztk_sim::SimulatedGpuDriver;

// The C library's calls, taken over for the driver's nodes.
extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    // mode is read from the variable arguments only when the flags say it is there.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    bool handled = false;
    int fd = SimulatedGpuDriver::Instance().Open(path, flags, mode, &handled);
    // Unhandled paths go to the real open with the flags and mode unchanged.
    return handled ? fd : ztk_sim::RealOpen(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    // Forwards to this open with mode as a third argument, which is read back only with O_CREAT or
    // O_TMPFILE.
    return open(path, flags, mode);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags)
{
    // The fortified entry points take no mode and forward to this open.
    return open(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags)
{
    return open(path, flags);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    // Every request is treated as carrying a single pointer argument, and is passed to the real
    // ioctl that way.
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    bool handled = false;
    int result = SimulatedGpuDriver::Instance().Ioctl(fd, request, argument, &handled);
    if (handled) {
        return result;
    }
    static auto real = ztk_sim::Real<ztk_sim::IoctlFn>("ioctl");
    return real(fd, request, argument);
}

__attribute__((visibility("default"))) void* mmap(void* address, size_t length, int protection, int flags, int fd,
                                                  off_t offset)
{
    // Anonymous mappings (negative fd) skip the driver's lookup.
    if (fd >= 0) {
        bool handled = false;
        void* mapped = SimulatedGpuDriver::Instance().Mmap(address, length, protection, flags, fd, offset, &handled);
        if (handled) {
            return mapped;
        }
    }
    static auto real = ztk_sim::Real<ztk_sim::MmapFn>("mmap");
    return real(address, length, protection, flags, fd, offset);
}

__attribute__((visibility("default"))) void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                                                    off_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}

__attribute__((visibility("default"))) int munmap(void* address, size_t length)
{
    // Unmapping needs no driver bookkeeping, since a mapping made through the driver is a plain
    // memfd mapping.
    static auto real = ztk_sim::Real<ztk_sim::MunmapFn>("munmap");
    return real(address, length);
}

__attribute__((visibility("default"))) int close(int fd)
{
    bool handled = false;
    // Driver files are released through Close; every other descriptor goes to the real close.
    int result = SimulatedGpuDriver::Instance().Close(fd, &handled);
    if (handled) {
        return result;
    }
    static auto real = ztk_sim::Real<ztk_sim::CloseFn>("close");
    return real(fd);
}

}  // extern "C"
