// The records of the client's memory mappings, one list per device entry.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "ztk_core/device/rm_driver/RmClientInternal.h"

namespace rm_driver {

namespace {

// Rounds down to the page start with a mask, which relies on the page size being a power of two;
// with 4096-byte pages, 0x12345 becomes 0x12000.
uint64_t PageBase(uint64_t address)
{
    return address & ~(static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) - 1);
}

// The record's whole range, from its page to the end of its last page.
void UnmapRecord(const RmMappingRecord& record, bool keepReserved)
{
    void* base = reinterpret_cast<void*>(PageBase(record.address));
    if (keepReserved) {
        // A fixed, anonymous, inaccessible mapping replaces the pages, so the address range stays
        // occupied instead of being given back.
        mmap(base, record.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    } else {
        munmap(base, record.length);
    }
}

void Unlink(RmMappingRecord** list, RmMappingRecord* record)
{
    // A record without prev is the head only when *list points at it; otherwise the head is left
    // unchanged. The record's own links are cleared either way.
    if (record->prev != nullptr) {
        record->prev->next = record->next;
    } else if (*list == record) {
        *list = record->next;
    }
    if (record->next != nullptr) {
        record->next->prev = record->prev;
    }
    record->prev = record->next = nullptr;
}

}  // namespace

void RmReleaseMapping(RmMappingRecord** list, RmMappingRecord* record)
{
    RmClientState& state = RmState();
    state.mappingLock.lock();
    // Only the last reference unlinks, unmaps and frees the record; the unmap and the free run
    // after the lock is released.
    if (record->refCount > 1) {
        --record->refCount;
        state.mappingLock.unlock();
        return;
    }
    record->refCount = 0;
    Unlink(list, record);
    state.mappingLock.unlock();
    UnmapRecord(*record, record->keepReserved != 0);
    std::free(record);
}

void RmReleaseAllMappings(RmMappingRecord** list)
{
    RmClientState& state = RmState();
    state.mappingLock.lock();
    // The whole list is detached under the lock, and every record is then unmapped outright,
    // ignoring both keepReserved and refCount.
    RmMappingRecord* record = *list;
    *list = nullptr;
    while (record != nullptr) {
        RmMappingRecord* next = record->next;
        UnmapRecord(*record, false);
        std::free(record);
        record = next;
    }
    state.mappingLock.unlock();
}

RmMappingRecord* RmFindMapping(RmDeviceEntry* entry, uint32_t memory)
{
    RmClientState& state = RmState();
    state.mappingLock.lock();
    RmMappingRecord* found = entry->mappings;
    // Returns the first record with that memory handle, or null; callers use the record after the
    // lock is dropped.
    while (found != nullptr && found->memory != memory) {
        found = found->next;
    }
    state.mappingLock.unlock();
    return found;
}

void RmReleaseObjectMappings(uint32_t client, uint32_t parent, uint32_t object)
{
    RmClientState& state = RmState();
    // There are three cases: the client itself releases the mappings of every entry of that
    // client; a device object releases its own entry's list; any other object is taken as a memory
    // handle under parent.
    if (object == client) {
        state.clientLock.lock();
        for (RmDeviceEntry* entry = state.entries.get(); entry != nullptr; entry = entry->next.get()) {
            if (entry->client == client) {
                RmReleaseAllMappings(&entry->mappings);
            }
        }
        state.clientLock.unlock();
        return;
    }
    if (RmDeviceEntryRef entry = RmFindDeviceEntry(client, object)) {
        RmReleaseAllMappings(&entry->mappings);
        return;
    }
    RmDeviceEntryRef parentEntry = RmFindDeviceEntry(client, parent);
    if (parentEntry == nullptr) {
        return;
    }
    // Each RmReleaseMapping call drops one reference, so the search repeats until no record for
    // object is left; a record with refCount 3 is found three times.
    while (RmMappingRecord* record = RmFindMapping(parentEntry.get(), object)) {
        RmReleaseMapping(&parentEntry->mappings, record);
    }
}

}  // namespace rm_driver
