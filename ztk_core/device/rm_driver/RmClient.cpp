/*
 * Client side of a resource-manager kernel driver, reached through ioctls on a control device file
 * and per-card device files. One process-wide state holds the control descriptor, the card table,
 * the per-card file records and a linked list of device entries, all guarded by a spin lock.
 * TqRmAllocRoot opens the control device with a reference count, and TqRmFree of the root drops
 * that count. Allocations of device and subdevice objects each get an entry holding its own open
 * card file. The deleter of an entry's shared reference closes that file under the lock, so the
 * last reference must be dropped with the lock free.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmClientInternal.h"

namespace rm_driver {

namespace {

uint64_t SystemNowMilliseconds()
{
    // Monotonic time, so changes to the wall clock cannot stretch or cut the busy retries. For
    // example, tv_sec 5 with tv_nsec 250000000 gives 5250.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void SystemSleepMilliseconds(uint32_t milliseconds)
{
    // 1500 ms becomes {1, 500000000}. nanosleep writes the remaining time back into wait, so an
    // interrupted sleep resumes with only what is left.
    timespec wait {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// Both can be swapped through RmSetBusyClock. RmIoctlBusyRetry loads them at each use.
std::atomic<uint64_t (*)()> gNowMilliseconds{SystemNowMilliseconds};
std::atomic<void (*)(uint32_t)> gSleepMilliseconds{SystemSleepMilliseconds};

// Busy answers are asked again 100 ms apart for the first 3 s, then 1 s apart
// up to 59 s, then 10 s apart; past 86399 s the request has timed out.
struct BusyStep {
    uint64_t untilSeconds;
    uint32_t sleepMilliseconds;
};
// Elapsed time is taken in whole seconds. At 2 s the wait is 100 ms, at 10 s it is 1000 ms, at 100
// s it is 10000 ms, and at 86400 s no step applies.
constexpr BusyStep kBusySchedule[] = {{3, 100}, {59, 1000}, {86399, 10000}};

// The lock is not reentrant. Code running under this guard must not drop an entry's last
// reference, because ReleaseEntry takes the lock again.
class ClientLockGuard {
public:
    ClientLockGuard() { RmState().clientLock.lock(); }
    ~ClientLockGuard() { RmState().clientLock.unlock(); }
    ClientLockGuard(const ClientLockGuard&) = delete;
    ClientLockGuard& operator=(const ClientLockGuard&) = delete;
};

void ClearCardFile(RmCardFileRecord& record)
{
    // Forgets the card's data and count but keeps its descriptor open for reuse.
    int fd = record.fd;
    record = RmCardFileRecord{};
    record.fd = fd;
}

// The list's reference to the entry (null when it is not listed); RmClientLock held.
RmDeviceEntryRef UnlinkEntry(RmDeviceEntry* entry)
{
    // Walking a pointer to each link unlinks the head and inner entries by the same assignment.
    for (RmDeviceEntryRef* link = &RmState().entries; *link != nullptr; link = &(*link)->next) {
        if (link->get() == entry) {
            RmDeviceEntryRef unlinked = std::move(*link);
            *link = std::move(unlinked->next);
            return unlinked;
        }
    }
    return nullptr;
}

// The release of an entry's last reference.
void ReleaseEntry(RmDeviceEntry* entry)
{
    {
        // The lock covers the card record's count, which other entries share. The delete comes
        // after the lock is released.
        ClientLockGuard guard;
        RmCloseEntryFile(entry);
    }
    delete entry;
}

}  // namespace

void RmSpinLock::lock()
{
    for (uint32_t attempt = 1;; ++attempt) {
        // Every 256th failed attempt sleeps 2 ms instead of spinning on. The weak exchange may
        // fail spuriously, which the loop absorbs.
        if (attempt % 256 == 0) {
            usleep(2000);
        }
        uint32_t expected = 0;
        if (word_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            return;
        }
    }
}

RmClientState& RmState()
{
    // Never destroyed: entries still held at exit close nothing behind the
    // back of objects already gone.
    static RmClientState& state = *new RmClientState;
    return state;
}

RmBusyClock SystemBusyClock()
{
    return {SystemNowMilliseconds, SystemSleepMilliseconds};
}

void RmSetBusyClock(const RmBusyClock& clock)
{
    gNowMilliseconds.store(clock.nowMilliseconds);
    gSleepMilliseconds.store(clock.sleepMilliseconds);
}

bool RmVerboseEnabled()
{
    // Only a leading '1' turns logging on. "10" counts as on and "0" as off.
    const char* value = getenv("__RM_ENABLE_VERBOSE_OUTPUT");
    return value != nullptr && value[0] == '1';
}

void RmLog(const char* format, ...)
{
    if (!RmVerboseEnabled()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
}

// Returns 1 on success and -1 otherwise, with errno from the ioctl. A record above the threshold
// is passed through a wrapper naming its number, size and address, sent under the large-record
// request. EAGAIN and EINTR are retried without limit.
int RmIoctl(int fd, unsigned number, uint32_t size, unsigned long request, void* record)
{
    RmLargeRecord wrapper {number, size, reinterpret_cast<uint64_t>(record)};
    if (size > kRmLargeRecordThreshold) {
        request = RmRequest(kRmNumberLargeRecord, sizeof(wrapper));
        record = &wrapper;
    }
    for (;;) {
        if (ioctl(fd, request, record) == 0) {
            return 1;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return -1;
        }
    }
}

TqStatus RmIoctlBusyRetry(int fd, unsigned number, uint32_t size, unsigned long request, void* record,
                          const uint32_t* statusField)
{
    // statusField points into record, so each ioctl refreshes it. TQ_OK means only that the driver
    // stopped answering busy, and callers still read the status themselves.
    const uint64_t start = gNowMilliseconds.load()() / 1000;
    for (;;) {
        if (RmIoctl(fd, number, size, request, record) < 0) {
            return TQ_ERR_OPERATING_SYSTEM;
        }
        if (*statusField != TQ_ERR_BUSY_RETRY) {
            return TQ_OK;
        }
        const uint64_t elapsed = gNowMilliseconds.load()() / 1000 - start;
        uint32_t sleep = 0;
        for (const BusyStep& step : kBusySchedule) {
            if (elapsed <= step.untilSeconds) {
                sleep = step.sleepMilliseconds;
                break;
            }
        }
        if (sleep == 0) {
            return TQ_ERR_TIMEOUT;
        }
        gSleepMilliseconds.load()(sleep);
    }
}

TqStatus RmErrnoToStatus(int error)
{
    // Interrupted or would-block errors map to a retry status. Any errno not listed maps to
    // TQ_ERR_OPERATING_SYSTEM.
    switch (error) {
    case EPERM:
    case EACCES:
        return TQ_ERR_INSUFFICIENT_PERMISSIONS;
    case EINTR:
    case EAGAIN:
        return TQ_ERR_TIMEOUT_RETRY;
    case ENXIO:
    case ENODEV:
        return TQ_ERR_INVALID_DEVICE;
    case ENOMEM:
    case ENFILE:
        return TQ_ERR_INSUFFICIENT_RESOURCES;
    case EINVAL:
        return TQ_ERR_INVALID_ARGUMENT;
    default:
        return TQ_ERR_OPERATING_SYSTEM;
    }
}

// Returns a descriptor with close-on-exec set, or a negated errno, which is -1 when errno is not
// positive. Interrupted opens are retried in both forms.
int RmOpenCloexec(const char* path, int flags)
{
    int fd = -1;
    for (;;) {
        fd = open(path, flags | O_CLOEXEC);
        if (fd >= 0) {
            break;
        }
        if (errno == EAGAIN || errno == EINTR) {
            continue;
        }
        // Kernels that refuse the flag still open the file without it.
        fd = open(path, flags);
        if (fd >= 0) {
            break;
        }
        if (errno == EAGAIN || errno == EINTR) {
            continue;
        }
        return -(errno > 0 ? errno : 1);
    }
    // The flag is checked and set again in case the first open fell back to the form without
    // O_CLOEXEC.
    int descriptorFlags = fcntl(fd, F_GETFD);
    if (descriptorFlags < 0 || ((descriptorFlags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, descriptorFlags | FD_CLOEXEC) < 0)) {
        int error = errno > 0 ? errno : 1;
        close(fd);
        errno = error;
        return -error;
    }
    return fd;
}

int RmReadCardTable()
{
    RmClientState& state = RmState();
    // Zeroed first, so rows the driver leaves unwritten read as empty, with valid false.
    std::memset(state.cards, 0, sizeof(state.cards));
    return RmIoctl(state.controlFd.load(), kRmNumberCardInfo, sizeof(state.cards),
                   RmRequest(kRmNumberCardInfo, sizeof(state.cards)), state.cards) < 0
               ? -1
               : 0;
}

int RmInitControlDevice(TqStatus* status)
{
    RmClientState& state = RmState();
    ClientLockGuard guard;
    // Later callers only add a reference, and each must be balanced by RmReleaseControlDevice. On
    // any failure below, refCount stays 0 and the next call starts over.
    if (state.refCount > 0) {
        ++state.refCount;
        return 1;
    }
    for (RmCardFileRecord& record : state.cardFiles) {
        record = RmCardFileRecord{};
        record.fd = -1;
    }
    const bool verbose = RmVerboseEnabled();
    // The helper runs only if the direct load fails, and only both failing is an error.
    if (!RmLoadKernelModule(verbose) && RmRunModprobeHelper(nullptr, nullptr, verbose) != 0) {
        RmLog("THARVO: failed to load the THARVO kernel module.\n");
        *status = TQ_ERR_OPERATING_SYSTEM;
        return 0;
    }
    char path[64];
    RmPathForMinor(kRmControlMinor, path, sizeof(path));
    TqStatus made = RmCreateDeviceFile(kRmControlMinor);
    if (made != TQ_OK) {
        RmLog("THARVO: could not create the device file %s\n", path);
        *status = made;
        return 0;
    }
    int fd = RmOpenCloexec(path, O_RDWR);
    if (fd < 0) {
        int error = -fd;
        RmLog("THARVO: could not open the device file %s (%s).\n", path, strerror(error));
        *status = RmErrnoToStatus(error);
        return 0;
    }
    state.controlFd.store(fd);

    const char* versionCheck = getenv("__RM_NO_VERSION_CHECK");
    // An unknown value is only logged and changes nothing here.
    if (versionCheck != nullptr && versionCheck[0] != '1' && versionCheck[0] != '2' && versionCheck[0] != '\0') {
        RmLog("THARVO: Unknown '%s' override value '%c'\n", "__RM_NO_VERSION_CHECK", versionCheck[0]);
    }

    RmSysParams sysParams {};
    // The system parameters are sent only when the block size is known, and the ioctl's result is
    // not checked.
    if (RmMemoryBlockSize(&sysParams.memoryBlockSize) == 0) {
        RmIoctl(fd, kRmNumberSysParams, sizeof(sysParams), RmRequest(kRmNumberSysParams, sizeof(sysParams)),
                &sysParams);
    }
    if (RmReadCardTable() < 0) {
        close(fd);
        state.controlFd.store(-1);
        *status = TQ_ERR_OPERATING_SYSTEM;
        return 0;
    }
    state.refCount = 1;
    state.controlEntry.fd = fd;
    state.controlEntry.mappings = nullptr;
    return 1;
}

// Closes every open card descriptor and empties all records. The caller holds the lock.
void RmResetCardFiles()
{
    for (RmCardFileRecord& record : RmState().cardFiles) {
        if (record.fd >= 0) {
            close(record.fd);
        }
        record = RmCardFileRecord{};
        record.fd = -1;
    }
}

void RmReleaseControlDevice()
{
    RmClientState& state = RmState();
    ClientLockGuard guard;
    if (state.refCount <= 0) {
        // A release without a matching init leaves the count at zero.
        return;  // never below zero, whatever the callers do
    }
    if (--state.refCount > 0) {
        return;
    }
    // The exchange makes concurrent readers of controlFd see -1 rather than a closed descriptor.
    int fd = state.controlFd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    state.controlEntry.fd = -1;
    RmResetCardFiles();
}

int RmOpenGpuDeviceFile(int cardIndex, TqStatus* status)
{
    if (cardIndex < 0 || cardIndex >= static_cast<int>(kRmMaxCards)) {
        *status = TQ_ERR_OPERATING_SYSTEM;
        return -1;
    }
    // The row is copied under the lock, so the open below works from a consistent snapshot without
    // holding the lock through the system calls.
    RmCardInfo card;
    {
        ClientLockGuard guard;
        card = RmState().cards[cardIndex];
    }
    return RmOpenCardFile(card, status);
}

int RmOpenCardFile(const RmCardInfo& card, TqStatus* status)
{
    char path[64];
    RmPathForMinor(card.minor, path, sizeof(path));
    int fd = RmOpenCloexec(path, O_RDWR);
    if (fd >= 0) {
        *status = TQ_OK;
        return fd;
    }
    int error = -fd;
    RmLog("THARVO: could not open the device file %s (%s).\n", path, strerror(error));
    *status = RmErrnoToStatus(error);
    // On EIO the driver is asked, through the control descriptor, what is wrong with the card at
    // this domain, bus and device.
    if (error == EIO) {
        RmDeviceStatusParams query {};
        query.domain = card.domain;
        query.bus = card.bus;
        query.device = card.device;
        if (RmIoctl(RmState().controlFd.load(), kRmNumberDeviceStatus, sizeof(query),
                    RmRequest(kRmNumberDeviceStatus, sizeof(query)), &query) > 0 &&
            query.status != TQ_OK) {
            // A driver that finds nothing wrong with the GPU does not turn
            // the failed open into a success.
            *status = query.status;
        }
    }
    return -1;
}

// Opens a new descriptor on the control device. The shared one in the state is left untouched.
int RmOpenControlDevice(TqStatus* status)
{
    char path[64];
    RmPathForMinor(kRmControlMinor, path, sizeof(path));
    int fd = RmOpenCloexec(path, O_RDWR);
    if (fd < 0) {
        RmLog("THARVO: could not open the device file %s (%s).\n", path, strerror(-fd));
        *status = RmErrnoToStatus(-fd);
        return -1;
    }
    *status = TQ_OK;
    return fd;
}

// Returns a copy of the reference, taken while the entry is still listed.
RmDeviceEntryRef RmFindDeviceEntry(uint32_t client, uint32_t object)
{
    // The reference is taken under the lock: the caller's use outlives a free.
    ClientLockGuard guard;
    for (const RmDeviceEntryRef* link = &RmState().entries; *link != nullptr; link = &(*link)->next) {
        if ((*link)->client == client && (*link)->object == object) {
            return *link;
        }
    }
    return nullptr;
}

int RmCardIndexOfEntry(const RmDeviceEntry* entry)
{
    RmClientState& state = RmState();
    ClientLockGuard guard;
    if (state.refCount == 0 || entry == nullptr || entry->card == nullptr) {
        return -1;
    }
    // The index is the record's position in cardFiles. It gives -1 while the control device is
    // closed or the entry has no card.
    return static_cast<int>(entry->card - state.cardFiles);
}

TqStatus RmGpuIdInfo(uint32_t client, uint32_t gpuId, uint32_t* deviceInstance, uint32_t* subdeviceInstance)
{
    // gpuId goes in the first word, and the driver answers in words 2 and 3.
    uint32_t record[10] = {gpuId};
    TqStatus status = TqRmControl(client, client, kRmCommandGpuIdInfo, record, sizeof(record));
    if (status == TQ_OK) {
        *deviceInstance = record[2];
        *subdeviceInstance = record[3];
    }
    return status;
}

// Returns the matching card's index, -1 when the id list cannot be read, or kRmMaxCards when no
// card matches. Callers treat both failures alike.
int RmFindCardIndex(uint32_t client, uint32_t deviceInstance, uint32_t subdeviceInstance)
{
    uint32_t ids[32] = {};
    if (TqRmControl(client, client, kRmCommandGpuIds, ids, sizeof(ids)) != TQ_OK) {
        return -1;
    }
    RmCardInfo cards[kRmMaxCards];
    {
        ClientLockGuard guard;
        std::memcpy(cards, RmState().cards, sizeof(cards));
    }
    for (uint32_t i = 0; i < kRmMaxCards; ++i) {
        // Empty rows of the table would match the list's empty slots.
        if (!cards[i].valid) {
            continue;
        }
        bool listed = false;
        for (uint32_t id : ids) {
            // A card counts only if the driver lists its gpuId among the client's ids, and only
            // then is its instance pair queried.
            listed = listed || id == cards[i].gpuId;
        }
        uint32_t device = 0;
        uint32_t subdevice = 0;
        if (listed && RmGpuIdInfo(client, cards[i].gpuId, &device, &subdevice) == TQ_OK && device == deviceInstance &&
            subdevice == subdeviceInstance) {
            return static_cast<int>(i);
        }
    }
    return static_cast<int>(kRmMaxCards);
}

void RmCloseEntryFile(RmDeviceEntry* entry)
{
    // Does nothing for an entry without a file, so closing twice is harmless. The caller holds the
    // lock.
    if (entry->fd < 0) {
        return;
    }
    RmReleaseAllMappings(&entry->mappings);
    // The record is cleared only when the last entry on that card closes.
    if (entry->card != nullptr && entry->card->refCount > 0 && --entry->card->refCount == 0) {
        ClearCardFile(*entry->card);
    }
    close(entry->fd);
    entry->fd = -1;
}

void RmDestroyDeviceEntry(const RmDeviceEntryRef& entry)
{
    // Declared before the guard, so it is destroyed after the guard unlocks. If this held the last
    // reference, ReleaseEntry can then take the lock.
    RmDeviceEntryRef unlinked;  // let go of after the lock
    ClientLockGuard guard;
    unlinked = UnlinkEntry(entry.get());
}

TqStatus RmCreateDeviceEntry(uint32_t client, uint32_t device, uint32_t object, int cardIndex)
{
    RmClientState& state = RmState();
    RmDeviceEntry* created = new (std::nothrow) RmDeviceEntry{};
    if (created == nullptr) {
        return TQ_ERR_INSUFFICIENT_RESOURCES;
    }
    created->fd = -1;
    created->client = client;
    created->device = device;
    created->object = object;
    RmDeviceEntryRef entry;
    try {
        // From here each early return destroys entry after any guard of this function has
        // unlocked. Its deleter then closes the file and drops the card count.
        entry = RmDeviceEntryRef(created, ReleaseEntry);
    } catch (const std::bad_alloc&) {
        return TQ_ERR_INSUFFICIENT_RESOURCES;  // the entry went through ReleaseEntry
    }
    // Until it is listed, a failure lets go of the entry, which closes its file.
    uint32_t minor = 0;
    {
        ClientLockGuard guard;
        if (state.refCount == 0 || cardIndex < 0 || cardIndex >= static_cast<int>(kRmMaxCards)) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        entry->card = &state.cardFiles[cardIndex];
        minor = state.cards[cardIndex].minor;
    }
    // The device file is created and opened outside the lock, using the minor copied above.
    TqStatus status = RmCreateDeviceFile(minor);
    if (status != TQ_OK) {
        RmLog("THARVO: could not create file for device %u\n", minor);
        return status;
    }
    int fd = RmOpenGpuDeviceFile(cardIndex, &status);
    if (fd < 0) {
        return status;
    }
    {
        // The record counts the entry from the moment the entry holds a file,
        // so that closing that file on a later failure drops only this count.
        ClientLockGuard guard;
        const RmCardInfo& card = state.cards[cardIndex];
        RmCardFileRecord& record = *entry->card;
        entry->fd = fd;
        record.cardWords01[0] = card.cardWords[0];
        record.cardWords01[1] = card.cardWords[1];
        record.cardWords23[0] = card.cardWords[2];
        record.cardWords23[1] = card.cardWords[3];
        ++record.refCount;
        record.minor = card.minor;
    }
    int32_t controlFd = state.controlFd.load();
    // Registers the control descriptor with the new card file. On failure the entry's release
    // undoes the open.
    if (RmIoctl(fd, kRmNumberRegisterFd, sizeof(controlFd), RmRequest(kRmNumberRegisterFd, sizeof(controlFd)),
                &controlFd) < 0) {
        return TQ_ERR_GENERIC;
    }
    status = RmReadNumaNode(fd, entry->card);
    if (status != TQ_OK) {
        return status;
    }
    // Listed only now, whole: nobody finds an entry whose file is not open yet.
    ClientLockGuard guard;
    // New entries go to the head of the list.
    entry->next = std::move(state.entries);
    state.entries = entry;
    return TQ_OK;
}

namespace {

TqStatus SendAlloc(uint32_t client, uint32_t parent, uint32_t object, uint32_t classId, void* params,
                   uint32_t* answered)
{
    RmAllocParams request {};
    request.client = client;
    request.parent = parent;
    request.object = object;
    request.classId = classId;
    request.params = reinterpret_cast<uint64_t>(params);
    // The result reports whether the exchange worked, and the driver's own answer comes back in
    // answered.
    TqStatus status = RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberAlloc, sizeof(request),
                                       RmRequest(kRmNumberAlloc, sizeof(request)), &request, &request.status);
    *answered = request.status;
    return status;
}

TqStatus AllocWithEntry(uint32_t client, uint32_t parent, uint32_t object, uint32_t classId, void* params,
                        uint32_t device, int cardIndex)
{
    // The entry exists before the driver is asked, and it is destroyed again if the allocation
    // fails.
    TqStatus status = RmCreateDeviceEntry(client, device, object, cardIndex);
    if (status != TQ_OK) {
        return status;
    }
    RmDeviceEntryRef entry = RmFindDeviceEntry(client, object);
    // Looked up anew by client and object to get the listed reference.
    if (entry == nullptr) {
        return TQ_ERR_INVALID_CLASS;
    }
    uint32_t answered = TQ_OK;
    status = SendAlloc(client, parent, object, classId, params, &answered);
    if (status == TQ_OK) {
        status = answered;
    }
    if (status != TQ_OK) {
        RmDestroyDeviceEntry(entry);
    }
    return status;
}

TqStatus RmAllocObject(uint32_t client, uint32_t parent, uint32_t object, uint32_t classId, void* params)
{
    // The first word of params is the device instance, matched with subdevice 0. The entry's
    // device is the object itself, so freeing it frees only this entry.
    if (classId == kRmClassDevice) {
        if (params == nullptr) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        uint32_t instance;
        std::memcpy(&instance, params, sizeof(instance));
        int index = RmFindCardIndex(client, instance, 0);
        if (index < 0 || index >= static_cast<int>(kRmMaxCards)) {
            return TQ_ERR_OPERATING_SYSTEM;
        }
        if (object == 0) {
            return TQ_ERR_NOT_SUPPORTED;
        }
        return AllocWithEntry(client, parent, object, classId, params, object, index);
    }
    // The card is found by the parent's device instance together with the requested subdevice, 0
    // to 7. The entry's device is the parent, so freeing the parent also frees this entry.
    if (classId == kRmClassSubdevice) {
        if (object == 0) {
            return TQ_ERR_NOT_SUPPORTED;
        }
        const RmDeviceEntryRef parentEntry = RmFindDeviceEntry(client, parent);
        if (parentEntry == nullptr) {
            return TQ_ERR_INVALID_OBJECT_PARENT;
        }
        int parentCard = RmCardIndexOfEntry(parentEntry.get());
        if (parentCard < 0) {
            return TQ_ERR_INVALID_DEVICE;
        }
        if (params == nullptr) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        uint32_t subdevice;
        std::memcpy(&subdevice, params, sizeof(subdevice));
        if (subdevice > 7) {
            return TQ_ERR_INVALID_PARAMETER;
        }
        uint32_t gpuId;
        {
            ClientLockGuard guard;
            gpuId = RmState().cards[parentCard].gpuId;
        }
        uint32_t deviceInstance = 0;
        uint32_t ignored = 0;
        TqStatus status = RmGpuIdInfo(client, gpuId, &deviceInstance, &ignored);
        if (status != TQ_OK) {
            return status;
        }
        int index = RmFindCardIndex(client, deviceInstance, subdevice);
        if (index < 0 || index >= static_cast<int>(kRmMaxCards)) {
            return TQ_ERR_OPERATING_SYSTEM;
        }
        return AllocWithEntry(client, parent, object, classId, params, parent, index);
    }
    // No allocation is sent for these classes. The 64-bit address at byte 16 of params is read,
    // then the int32 it points to, and either way the result is an error.
    if (classId == 5 || classId == 0x79) {
        if (params == nullptr) {
            return TQ_ERR_INVALID_ARGUMENT;
        }
        uint64_t pointer;
        std::memcpy(&pointer, static_cast<uint8_t*>(params) + 16, sizeof(pointer));
        if (pointer == 0) {
            return TQ_ERR_INVALID_POINTER;
        }
        int32_t descriptor;
        std::memcpy(&descriptor, reinterpret_cast<const void*>(pointer), sizeof(descriptor));
        return descriptor < 0 ? TQ_ERR_OPERATING_SYSTEM : TQ_ERR_INVALID_OBJECT_PARENT;
    }
    // Other classes are sent without an entry. A capability file opened for them is kept open only
    // while the request is sent.
    int capabilityFd = -1;
    if (params != nullptr) {
        TqStatus status = RmOpenCapabilityFile(client, parent, classId, params, &capabilityFd);
        if (status != TQ_OK) {
            return status;
        }
    }
    uint32_t answered = TQ_OK;
    TqStatus status = SendAlloc(client, parent, object, classId, params, &answered);
    if (capabilityFd >= 0) {
        close(capabilityFd);
    }
    return status != TQ_OK ? status : answered;
}

// Matching entries move to a private chain under the lock. With wholeClient every entry of the
// client matches.
void FreeEntriesWhere(uint32_t client, uint32_t object, bool wholeClient)
{
    RmDeviceEntryRef freed;
    {
        ClientLockGuard guard;
        for (RmDeviceEntryRef* link = &RmState().entries; *link != nullptr;) {
            RmDeviceEntry& entry = **link;
            if (entry.client == client && (wholeClient || entry.object == object || entry.device == object)) {
                RmDeviceEntryRef unlinked = std::move(*link);
                *link = std::move(unlinked->next);
                unlinked->next = std::move(freed);
                freed = std::move(unlinked);
            } else {
                link = &entry.next;
            }
        }
    }
    // Each freed entry is let go of on its own, after the lock: its last
    // holder, here or in a thread still using it, closes it.
    while (freed != nullptr) {
        // Taking the next link first drops the old head on its own, so releases run one at a time
        // and outside the lock.
        freed = std::move(freed->next);
    }
}

}  // namespace

}  // namespace rm_driver

using namespace rm_driver;

TqStatus TqRmAllocRoot(uint32_t* client)
{
    if (client == nullptr) {
        return TQ_ERR_INVALID_POINTER;
    }
    TqStatus status = TQ_OK;
    // Takes a control reference, which a failed root allocation gives back and TqRmFree of the
    // root drops.
    if (!RmInitControlDevice(&status)) {
        return status;
    }
    *client = 0;
    RmAllocRootParams request {};
    status = RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberAlloc, sizeof(request),
                              RmRequest(kRmNumberAlloc, sizeof(request)), &request, &request.status);
    if (status == TQ_OK) {
        status = request.status;
    }
    if (status != TQ_OK) {
        RmReleaseControlDevice();
        return status;
    }
    *client = request.client;
    return TQ_OK;
}

TqStatus TqRmAlloc(uint32_t client, uint32_t parent, uint32_t object, uint32_t classId, void* params)
{
    return RmAllocObject(client, parent, object, classId, params);
}

TqStatus TqRmFree(uint32_t client, uint32_t parent, uint32_t object)
{
    // Mappings are released before the driver frees the object.
    RmReleaseObjectMappings(client, parent, object);
    RmFreeParams request {client, parent, object, 0};
    TqStatus status = RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberFree, sizeof(request),
                                       RmRequest(kRmNumberFree, sizeof(request)), &request, &request.status);
    if (status != TQ_OK) {
        return status;
    }
    if (request.status != TQ_OK) {
        return request.status;
    }
    // Freeing the root also frees every entry of the client and balances the reference taken by
    // TqRmAllocRoot.
    if (object == client) {
        FreeEntriesWhere(client, object, true);
        RmReleaseControlDevice();
    } else if (RmFindDeviceEntry(client, object) != nullptr) {
        FreeEntriesWhere(client, object, false);
    }
    return TQ_OK;
}

TqStatus TqRmControl(uint32_t client, uint32_t object, uint32_t command, void* params, uint32_t size)
{
    RmCommandContext context;
    TqStatus status = TQ_OK;
    // A true return means the command was answered before the driver was reached, with status set.
    if (RmCommandBefore(client, object, command, params, size, context, &status)) {
        return status;
    }
    RmControlParams control {};
    control.client = client;
    control.object = object;
    control.command = command;
    control.params = reinterpret_cast<uint64_t>(params);
    control.paramsSize = size;
    TqStatus result = TQ_OK;
    // The ioctl is used only when the dispatcher did not take the command.
    if (!RmMarshalDispatch(control, &result)) {
        result = RmIoctlBusyRetry(RmState().controlFd.load(), kRmNumberControl, sizeof(control),
                                  RmRequest(kRmNumberControl, sizeof(control)), &control, &control.status);
    }
    // A failed exchange overrides whatever status the driver record holds.
    if (result != TQ_OK) {
        control.status = result;
    }
    if (control.status != TQ_OK) {
        RmCommandRejected(command, params, context);
        return control.status;
    }
    // Runs only for accepted commands, before the after-hook sees the result.
    status = RmAdjustNumaMemoryInfo(control);
    if (status != TQ_OK) {
        return status;
    }
    return RmCommandAfter(command, params, size, context);
}

int RmControlDescriptor()
{
    // -1 while the control device is closed.
    return RmState().controlFd.load();
}
