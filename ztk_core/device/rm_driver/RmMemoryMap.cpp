/*
 * Maps a driver memory object into the process and undoes such mappings. TqRmMapMemory asks the
 * driver, through a control command, which address space the object lives in. It opens the
 * matching file (the control device or the card's device file), has the driver prepare the mapping
 * on that descriptor, and then mmaps it. It links an RmMappingRecord at the head of the device
 * entry's list under the client's mappingLock. TqRmUnmapMemory finds that record by user address,
 * has the driver undo its side and hands the record to RmReleaseMapping.
 */
#include "ztk_core/device/rm_driver/RmMemoryMap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmClientInternal.h"

using namespace rm_driver;

namespace {

// Address-space values the query leaves in its third word; any other value makes mapping fail with
// TQ_ERR_INVALID_ARGUMENT.
constexpr uint32_t kAddressSpaceClient = 1;
constexpr uint32_t kAddressSpaceDevice = 2;
constexpr uint32_t kAddressSpaceDeviceAlternate = 3;

// Whole map operations, one at a time.
RmSpinLock gMapLock;

// Holds gMapLock for one scope, so every return after the guard in TqRmMapMemory releases it.
class MapLockGuard {
public:
    MapLockGuard() { gMapLock.lock(); }
    ~MapLockGuard() { gMapLock.unlock(); }
    MapLockGuard(const MapLockGuard&) = delete;
    MapLockGuard& operator=(const MapLockGuard&) = delete;
};

uint64_t PageSize()
{
    return static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The optional status receives the transport failure if there is one, else the driver's own
// status.
void SendUnmap(uint32_t client, uint32_t device, uint32_t memory, uint64_t linearAddress, uint32_t flags,
               TqStatus* status)
{
    RmUnmapMemoryParams request {};
    request.client = client;
    request.device = device;
    request.memory = memory;
    request.linearAddress = linearAddress;
    request.flags = flags;
    TqStatus result = RmIoctlBusyRetry(RmControlDescriptor(), kRmNumberUnmapMemory, sizeof(request),
                                       RmRequest(kRmNumberUnmapMemory, sizeof(request)), &request, &request.status);
    if (status != nullptr) {
        *status = result != TQ_OK ? result : request.status;
    }
}

}  // namespace

TqStatus TqRmMapMemory(uint32_t client, uint32_t device, uint32_t memory, uint64_t offset, uint64_t length,
                       void** address, uint32_t flags)
{
    if (address == nullptr) {
        return TQ_ERR_INVALID_POINTER;
    }
    uint32_t query[3] = {memory, flags, 0};
    TqStatus status = TqRmControl(client, client, kRmCommandAddressSpace, query, sizeof(query));
    if (status != TQ_OK) {
        return status;
    }
    const uint32_t addressSpace = query[2];
    const RmDeviceEntryRef found = RmFindDeviceEntry(client, device);  // held while used
    RmDeviceEntry* entry = found.get();
    // Without a device entry only client-space objects can be mapped, and their records go on the
    // control entry's list, which TqRmUnmapMemory also falls back to when device equals client.
    if (entry == nullptr) {
        if (addressSpace != kAddressSpaceClient) {
            return TQ_ERR_INVALID_CLASS;
        }
        entry = &RmState().controlEntry;
    }
    int protection = 0;
    switch (flags & 3) {
    case 0:
        protection = PROT_READ | PROT_WRITE;
        break;
    case 1:
        protection = PROT_READ;
        break;
    case 2:
        protection = PROT_WRITE;
        break;
    default:
        return TQ_ERR_INVALID_FLAGS;
    }
    // *address is read as a hint only with kRmMapPlacementHint; otherwise it is output only.
    const uint64_t hint = (flags & kRmMapPlacementHint) != 0 ? reinterpret_cast<uint64_t>(*address) : 0;
    const bool keepReserved = (flags & kRmMapKeepReserved) != 0;

    MapLockGuard mapLock;
    int fd = -1;
    if (addressSpace == kAddressSpaceClient) {
        fd = RmOpenControlDevice(&status);
    } else if (addressSpace == kAddressSpaceDevice || addressSpace == kAddressSpaceDeviceAlternate) {
        const int card = RmCardIndexOfEntry(entry);
        if (card < 0) {
            return TQ_ERR_INVALID_CLASS;
        }
        fd = RmOpenGpuDeviceFile(card, &status);
    } else {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    if (fd < 0) {
        return status;
    }
    RmMapMemoryParams request {};
    request.client = client;
    request.device = device;
    request.memory = memory;
    request.offset = offset;
    request.length = length;
    request.flags = flags;
    request.fd = fd;
    status = RmIoctlBusyRetry(RmControlDescriptor(), kRmNumberMapMemory, sizeof(request),
                              RmRequest(kRmNumberMapMemory, sizeof(request)), &request, &request.status);
    if (status == TQ_OK) {
        status = request.status;
    }
    if (status != TQ_OK) {
        close(fd);
        return status;
    }
    const uint64_t page = PageSize();
    // The mapping starts at the page holding the driver's linear address and keeps its offset
    // within that page. Example with 4096-byte pages: linear address 0x12345 gives inPage 0x345,
    // and length 0x1000 gives (0x345 + 0x1000 + 0xFFF) & ~0xFFF = 0x2000.
    const uint64_t inPage = request.linearAddress & (page - 1);
    // A length so large that the page round-up would wrap is no mapping.
    const bool fits = length <= UINT64_MAX - inPage - (page - 1);
    const uint64_t mappedLength = fits ? (inPage + length + page - 1) & ~(page - 1) : 0;
    void* base = MAP_FAILED;
    // A hint must share the linear address's offset within its page; a mismatch, zero length or
    // wrapping length leaves base at MAP_FAILED and takes the failure path below.
    if (fits && mappedLength != 0 && (hint == 0 || (hint & (page - 1)) == inPage)) {
        base = mmap(hint != 0 ? reinterpret_cast<void*>(hint & ~(page - 1)) : nullptr, mappedLength, protection,
                    MAP_SHARED | (hint != 0 ? MAP_FIXED : 0), fd, 0);
    }
    auto* record = base != MAP_FAILED ? static_cast<RmMappingRecord*>(std::calloc(1, sizeof(RmMappingRecord)))
                                      : nullptr;
    // One path undoes both a failed mmap and a failed allocation: pages are released or, with
    // kRmMapKeepReserved, replaced by an inaccessible reservation, and the driver's side is
    // unmapped.
    if (record == nullptr) {
        if (base != MAP_FAILED) {
            if (keepReserved) {
                mmap(base, mappedLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
            } else {
                munmap(base, mappedLength);
            }
        }
        SendUnmap(client, device, memory, request.linearAddress, flags, nullptr);
        close(fd);
        return TQ_ERR_INSUFFICIENT_RESOURCES;
    }
    // The caller gets the address of byte offset, not the page start; TqRmUnmapMemory matches
    // records by this exact value.
    const uint64_t userAddress = reinterpret_cast<uint64_t>(base) + inPage;
    record->address = userAddress;
    record->length = mappedLength;
    record->requestedLength = length;
    record->linearAddress = request.linearAddress;
    record->device = device;
    record->memory = memory;
    record->refCount = 1;
    record->keepReserved = keepReserved ? 1 : 0;
    record->addressSpace = addressSpace;
    {
        RmClientState& state = RmState();
        state.mappingLock.lock();
        record->next = entry->mappings;
        if (entry->mappings != nullptr) {
            entry->mappings->prev = record;
        }
        entry->mappings = record;
        state.mappingLock.unlock();
    }
    // Only address space 2 has the driver told the user address, and TqRmUnmapMemory sends that
    // user address instead of the linear address for such records.
    if (addressSpace == kAddressSpaceDevice) {
        RmUpdateMappingParams update {};
        update.client = client;
        update.device = device;
        update.memory = memory;
        update.linearAddress = request.linearAddress;
        update.newAddress = userAddress;
        RmIoctlBusyRetry(RmControlDescriptor(), kRmNumberUpdateMapping, sizeof(update),
                         RmRequest(kRmNumberUpdateMapping, sizeof(update)), &update, &update.status);
    }
    // The mapping stays in place after the descriptor is closed, since mmap holds its own
    // reference to the file.
    close(fd);
    *address = reinterpret_cast<void*>(userAddress);
    return TQ_OK;
}

TqStatus TqRmUnmapMemory(uint32_t client, uint32_t device, uint32_t memory, void* address, uint32_t flags)
{
    const RmDeviceEntryRef found = RmFindDeviceEntry(client, device);  // held while used
    RmDeviceEntry* entry = found.get();
    if (entry == nullptr) {
        if (device != client) {
            return TQ_ERR_OPERATING_SYSTEM;
        }
        entry = &RmState().controlEntry;
    }
    RmClientState& state = RmState();
    state.mappingLock.lock();
    RmMappingRecord* record = entry->mappings;
    // A record is found only by the exact address TqRmMapMemory returned, not by any address
    // inside the mapping.
    while (record != nullptr && record->address != reinterpret_cast<uint64_t>(address)) {
        record = record->next;
    }
    const uint64_t linearAddress =
        record == nullptr ? 0 : (record->addressSpace == kAddressSpaceDevice ? record->address : record->linearAddress);
    state.mappingLock.unlock();
    if (record == nullptr) {
        return TQ_ERR_OPERATING_SYSTEM;
    }
    TqStatus status = TQ_OK;
    SendUnmap(client, device, memory, linearAddress, flags, &status);
    // If the driver refuses the unmap, the record and the process mapping stay as they were.
    if (status != TQ_OK) {
        return status;
    }
    // Asking for the reservation at unmap time marks the record even when it was mapped without
    // the flag; the flag is never cleared here.
    if ((flags & kRmMapKeepReserved) != 0) {
        record->keepReserved = 1;
    }
    RmReleaseMapping(&entry->mappings, record);
    return TQ_OK;
}
