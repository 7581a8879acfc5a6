// Control commands the client serves, prepares or finishes itself, because
// they need the process's own files and state.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ztk_core/device/rm_driver/RmClient.h"
#include "ztk_core/device/rm_driver/RmClientInternal.h"

namespace rm_driver {

namespace {

// Ends the list of GPU ids in a 0x215 or 0x216 record before all 32 slots are used.
constexpr uint32_t kListEnd = 0xFFFFFFFF;
// A first word of this value in a 0x215 or 0x216 record selects cards as a group rather than by
// id.
constexpr uint32_t kAllCards = 0xFFFF;

// Reads a possibly unaligned 32-bit field through memcpy. It does no bounds check, so callers
// first confirm with Holds or a size test that offset + 4 lies inside the record.
uint32_t Word(const void* params, uint32_t offset)
{
    uint32_t value;
    std::memcpy(&value, static_cast<const uint8_t*>(params) + offset, sizeof(value));
    return value;
}

// Writes a possibly unaligned 32-bit field. As with Word, the caller must already have checked the
// record size.
void SetWord(void* params, uint32_t offset, uint32_t value)
{
    std::memcpy(static_cast<uint8_t*>(params) + offset, &value, sizeof(value));
}

void SetWide(void* params, uint32_t offset, uint64_t value)
{
    std::memcpy(static_cast<uint8_t*>(params) + offset, &value, sizeof(value));
}

// Every field a command's step reads or writes lies inside the caller's record.
bool Holds(const void* params, uint32_t size, uint32_t needed)
{
    // A null record fails whatever size is passed. For example, Holds(p, 39, 40) is false.
    return params != nullptr && size >= needed;
}

// RAII guard around the process-wide client spin lock. Copying is deleted so each construction
// unlocks exactly once.
class ClientLock {
public:
    ClientLock() { RmState().clientLock.lock(); }
    ~ClientLock() { RmState().clientLock.unlock(); }
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;
};

// The shared GPU-file descriptor of the entry (client, object).
TqStatus SharedFileOf(uint32_t client, uint32_t object, int* fd)
{
    // The entry is declared before the lock, so it is destroyed after the lock is released.
    // Dropping the last reference takes the client lock to close the file, so this order avoids a
    // self-deadlock.
    RmDeviceEntryRef entry = RmFindDeviceEntry(client, object);
    ClientLock lock;
    if (entry == nullptr || entry->card == nullptr || entry->card->fd < 0) {
        return TQ_ERR_INVALID_DEVICE;
    }
    *fd = entry->card->fd;
    return TQ_OK;
}

// Linear scan returning the first valid card with this id, or -1. Callers hold the client lock
// while reading the card table.
int CardOfGpuId(const RmClientState& state, uint32_t gpuId)
{
    for (uint32_t i = 0; i < kRmMaxCards; ++i) {
        if (state.cards[i].valid && state.cards[i].gpuId == gpuId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The cards a 0x215 or 0x216 record selects: up to 32 ids ended by 0xFFFFFFFF.
void SelectedCards(const RmClientState& state, const void* params, uint32_t size, bool attach, bool selected[])
{
    // Only whole 32-bit slots count, capped at 32. A 20-byte record gives 5 slots; a 200-byte
    // record gives 32.
    const uint32_t slots = std::min<uint32_t>(32, size / 4);
    for (uint32_t i = 0; i < kRmMaxCards; ++i) {
        selected[i] = false;
    }
    if (slots == 0) {
        return;
    }
    // With the group marker, attach picks every valid card. Detach picks every card whose file
    // record has no device entries using it; this test does not check validity.
    const bool all = Word(params, 0) == kAllCards;
    for (uint32_t i = 0; i < kRmMaxCards; ++i) {
        const RmCardInfo& card = state.cards[i];
        if (all && (attach ? card.valid != 0 : state.cardFiles[i].refCount == 0)) {
            selected[i] = true;
            continue;
        }
        if (!card.valid) {
            continue;
        }
        for (uint32_t slot = 0; slot < slots; ++slot) {
            const uint32_t id = Word(params, 4 * slot);
            if (id == kListEnd) {
                break;
            }
            // Each id is compared against every card until the list marker, so duplicate or
            // unknown ids do no harm.
            selected[i] = selected[i] || id == card.gpuId;
        }
    }
}

// Opens the shared GPU file of each selected valid card that lacks one. The device file is created
// first, then opened. The whole loop runs under the client lock.
TqStatus AttachCards(void* params, uint32_t size)
{
    RmClientState& state = RmState();
    ClientLock lock;
    bool selected[kRmMaxCards];
    SelectedCards(state, params, size, true, selected);
    bool openedHere[kRmMaxCards] = {};
    for (uint32_t i = 0; i < kRmMaxCards; ++i) {
        if (!selected[i] || !state.cards[i].valid || state.cardFiles[i].fd >= 0) {
            continue;
        }
        TqStatus status = RmCreateDeviceFile(state.cards[i].minor);
        int fd = -1;
        if (status != TQ_OK) {
            RmLog("THARVO: could not create file for device %u\n", state.cards[i].minor);
        } else {
            fd = RmOpenCardFile(state.cards[i], &status);
        }
        // fd stays -1 when creation failed, with status from RmCreateDeviceFile, or when the open
        // failed, with status from RmOpenCardFile.
        if (fd < 0) {
            // Only what this call opened is closed again: files opened by an
            // earlier attach belong to their own callers.
            for (uint32_t j = 0; j < i; ++j) {
                if (openedHere[j] && state.cardFiles[j].fd >= 0) {
                    close(state.cardFiles[j].fd);
                    state.cardFiles[j].fd = -1;
                }
            }
            // The failing card's GPU id goes back at offset 128, but only when the record is large
            // enough to hold it.
            if (size >= 132) {
                SetWord(params, 128, state.cards[i].gpuId);
            }
            return status;
        }
        state.cardFiles[i].fd = fd;
        openedHere[i] = true;
    }
    return TQ_OK;
}

// Closes the shared files of the selected cards. This always reports success, even when nothing
// was selected or open.
TqStatus DetachCards(const void* params, uint32_t size)
{
    RmClientState& state = RmState();
    ClientLock lock;
    bool selected[kRmMaxCards];
    SelectedCards(state, params, size, false, selected);
    for (uint32_t i = 0; i < kRmMaxCards; ++i) {
        if (selected[i] && state.cardFiles[i].fd >= 0) {
            close(state.cardFiles[i].fd);
            state.cardFiles[i].fd = -1;
        }
    }
    return TQ_OK;
}

TqStatus DeviceWord(uint32_t client, uint32_t object, void* params, uint32_t size)
{
    if (!Holds(params, size, 4)) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    RmDeviceEntryRef entry = RmFindDeviceEntry(client, object);
    if (entry == nullptr) {
        return TQ_ERR_INVALID_CLASS;
    }
    // The answer is zeroed before the request, so any failure leaves 0 in the caller's word.
    SetWord(params, 0, 0);
    RmDeviceWordParams request {};
    // Repeats while the driver reports busy, reading the driver's verdict from request.status.
    TqStatus status = RmIoctlBusyRetry(entry->fd, kRmNumberDeviceWord, sizeof(request),
                                       RmRequest(kRmNumberDeviceWord, sizeof(request)), &request, &request.status);
    if (status != TQ_OK) {
        return status;
    }
    SetWord(params, 0, request.answer);
    return TQ_OK;
}

// Translates the caller's record into the driver's layout: a 24-byte header followed by count
// 24-byte elements.
TqStatus Batch(uint32_t client, uint32_t object, void* params, uint32_t size)
{
    constexpr uint32_t kMaxElements = 128;
    constexpr uint32_t kElementSize = 24;
    if (!Holds(params, size, 24)) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    const uint32_t count = Word(params, 8);
    // The size must cover every element. For count 2, size must be at least 24 + 2*24 = 72. A
    // count above 128 would overrun the fixed record's arrays.
    if (count > kMaxElements || size < 24 + count * kElementSize) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    RmDeviceEntryRef entry = RmFindDeviceEntry(client, object);
    if (entry == nullptr) {
        return TQ_ERR_INVALID_CLASS;
    }
    // The driver record splits each element across three arrays: 4-byte fields at 32 (128*4 ends
    // at 544), 8-byte fields at 544 (ends at 1568) and 8-byte fields at 1568 (ends at 2592). The
    // status sits at 2592.
    uint8_t record[2600] = {};
    const uint8_t* in = static_cast<const uint8_t*>(params);
    SetWord(record, 0, Word(params, 0));
    SetWord(record, 4, client);
    SetWord(record, 8, Word(params, 4));
    SetWord(record, 12, count);
    SetWord(record, 16, Word(params, 12));
    std::memcpy(record + 24, in + 16, 8);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* element = in + 24 + kElementSize * i;
        // Element bytes 4 to 7 are not passed to the driver.
        std::memcpy(record + 32 + 4 * i, element, 4);
        std::memcpy(record + 544 + 8 * i, element + 8, 8);
        std::memcpy(record + 1568 + 8 * i, element + 16, 8);
    }
    if (RmIoctl(entry->fd, kRmNumberBatch, sizeof(record), RmRequest(kRmNumberBatch, sizeof(record)), record) < 0) {
        return RmErrnoToStatus(errno);
    }
    // The ioctl itself can succeed while the driver's own status, in the record's last word,
    // reports failure.
    const uint32_t status = Word(record, 2592);
    if (status != TQ_OK) {
        return status;
    }
    SetWord(params, 0, Word(record, 0));
    return TQ_OK;
}

TqStatus PciRescan(void* params, uint32_t size)
{
    // The record must be exactly 8 bytes: a 32-bit domain followed by bus, device and function
    // bytes.
    if (!Holds(params, size, 8) || size != 8) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(params);
    const uint32_t domain = Word(params, 0);
    const uint32_t bus = bytes[4];
    const uint32_t device = bytes[5];
    const uint32_t function = bytes[6];
    // A result of 2 maps to TQ_ERR_INVALID_DEVICE; any other nonzero result goes through
    // RmErrnoToStatus.
    auto toStatus = [](int result) { return result == 2 ? TQ_ERR_INVALID_DEVICE : RmErrnoToStatus(result); };
    // The link-disable step is skipped only when domain, bus and device are all zero.
    if (domain != 0 || bus != 0 || device != 0) {
        int result = RmPciSetLinkDisable(domain, bus, device, function, true);
        if (result != 0) {
            return toStatus(result);
        }
    }
    int result = RmPciRescan(domain, bus, device, function);
    return result != 0 ? toStatus(result) : TQ_OK;
}

TqStatus MinorOfGpu(void* params, uint32_t size)
{
    // The record must be exactly 8 bytes: a GPU id in, then the minor number written at offset 4.
    if (params == nullptr || size != 8) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    RmClientState& state = RmState();
    ClientLock lock;
    // Without a live client (refCount 0) the card table is not consulted, and any id is rejected.
    const int card = state.refCount > 0 ? CardOfGpuId(state, Word(params, 0)) : -1;
    if (card < 0) {
        return TQ_ERR_INVALID_ARGUMENT;
    }
    SetWord(params, 4, state.cards[card].minor);
    return TQ_OK;
}

TqStatus RereadCards()
{
    RmClientState& state = RmState();
    ClientLock lock;
    // Rereading needs a live client. Both the reset and the reread expect the client lock to be
    // held, which it is here.
    if (state.refCount == 0) {
        return TQ_ERR_INVALID_STATE;
    }
    RmResetCardFiles();
    return RmReadCardTable() == 0 ? TQ_OK : TQ_ERR_OPERATING_SYSTEM;
}

// An extra control descriptor attached to the GPUs of (client, device), put
// into the caller's field; the field's offset is remembered for a rejection.
bool OpenExtraInto(uint32_t client, uint32_t device, void* params, uint32_t offset, RmCommandContext& context,
                   TqStatus* status)
{
    int fd = -1;
    *status = RmOpenAttachedControlFile(client, device, &fd);
    if (*status != TQ_OK) {
        return false;
    }
    // The descriptor is stored as a 32-bit word. context.extraFd remembers it so RmCommandRejected
    // can close it if the driver refuses the command.
    SetWord(params, offset, static_cast<uint32_t>(fd));
    context.extraFd = fd;
    return true;
}

}  // namespace

// Opens a fresh control descriptor. When both client and device are nonzero, it also attaches
// every GPU the client lists whose device instance matches the device's own card.
TqStatus RmOpenAttachedControlFile(uint32_t client, uint32_t device, int* fd)
{
    RmAttachGpusParams attach {};
    const bool attachGpus = client != 0 && device != 0;
    if (attachGpus) {
        RmDeviceEntryRef entry = RmFindDeviceEntry(client, device);
        const int card = RmCardIndexOfEntry(entry.get());
        if (entry == nullptr || card < 0) {
            return TQ_ERR_INVALID_CLASS;
        }
        RmCardInfo cards[kRmMaxCards];
        {
            ClientLock lock;
            // The card table is copied under the lock. The loop below calls TqRmControl and
            // RmGpuIdInfo, which then run without the lock held here.
            std::memcpy(cards, RmState().cards, sizeof(cards));
        }
        uint32_t deviceInstance = 0;
        uint32_t subdevice = 0;
        TqStatus status = RmGpuIdInfo(client, cards[card].gpuId, &deviceInstance, &subdevice);
        if (status != TQ_OK) {
            return status;
        }
        uint32_t ids[32] = {};
        status = TqRmControl(client, client, kRmCommandGpuIds, ids, sizeof(ids));
        if (status != TQ_OK) {
            return status;
        }
        uint32_t attached = 0;
        for (uint32_t i = 0; i < kRmMaxCards; ++i) {
            if (!cards[i].valid) {
                continue;
            }
            bool listed = false;
            for (uint32_t id : ids) {
                listed = listed || id == cards[i].gpuId;
            }
            uint32_t instance = 0;
            if (listed && RmGpuIdInfo(client, cards[i].gpuId, &instance, &subdevice) == TQ_OK &&
                instance == deviceInstance) {
                // A card is attached only if it appears among the client's GPU ids and its
                // instance query succeeds with the same device instance.
                attach.gpuIds[attached++] = cards[i].gpuId;
            }
        }
    }
    TqStatus status = TQ_OK;
    int opened = RmOpenControlDevice(&status);
    if (opened < 0) {
        return status;
    }
    // If the attach request fails, the new descriptor is closed so nothing leaks.
    if (attachGpus && RmIoctl(opened, kRmNumberAttachGpus, sizeof(attach), RmRequest(kRmNumberAttachGpus, sizeof(attach)),
                              &attach) < 0) {
        close(opened);
        return TQ_ERR_OPERATING_SYSTEM;
    }
    *fd = opened;
    return TQ_OK;
}

// Returns true when the command is settled here, with the result in *status, and the driver is not
// asked. Returns false to pass the record, possibly amended, on to the driver.
bool RmCommandBefore(uint32_t client, uint32_t object, uint32_t command, void* params, uint32_t size,
                     RmCommandContext& context, TqStatus* status)
{
    *status = TQ_OK;
    switch (command) {
    case 0x3D02: {
        if (!Holds(params, size, 40)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        // The address field at 32 is zeroed first, so the driver sees 0 unless a mapping for
        // memory word 24 under object word 20 is found.
        SetWide(params, 32, 0);
        if (RmDeviceEntryRef entry = RmFindDeviceEntry(client, Word(params, 20))) {
            if (RmMappingRecord* mapping = RmFindMapping(entry.get(), Word(params, 24))) {
                SetWide(params, 32, mapping->address);
            }
        }
        return false;
    }
    case 0x3D04:
        if (!Holds(params, size, 4)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        // Answers with the current control descriptor, which is -1 when no client lives.
        SetWord(params, 0, static_cast<uint32_t>(RmState().controlFd.load()));
        return true;
    case 0x3D05:
        if (!Holds(params, size, 24)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        if (Word(params, 0) != 1) {
            *status = TQ_ERR_INVALID_PARAMETER;
            return true;
        }
        if (!OpenExtraInto(client, Word(params, 4), params, 16, context, status)) {
            return true;
        }
        // Bit 0 of byte 20 set means the extra descriptor is the whole answer. Otherwise the
        // driver also receives the command.
        return (static_cast<const uint8_t*>(params)[20] & 1) != 0;
    case 0x3D07:
        *status = MinorOfGpu(params, size);
        return true;
    case 0x3D09:
        *status = RereadCards();
        return true;
    case 0x3D0A:
        if (!Holds(params, size, 76)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        // On success the driver still gets the command with the descriptor at 72. If opening
        // fails, the command is settled here with that failure.
        return !OpenExtraInto(client, Word(params, 0), params, 72, context, status);
    case 0x3D0B:
        if (!Holds(params, size, 8)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        // Only a first word of 0xFFFFFFFF asks for a descriptor, which then overwrites that marker
        // at offset 0.
        if (Word(params, 0) != 0xFFFFFFFF) {
            return false;
        }
        return !OpenExtraInto(client, Word(params, 4), params, 0, context, status);
    case 0x27A:
        *status = PciRescan(params, size);
        return true;
    case 0x278: {
        if (params == nullptr || size != 12) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        // Only when word 4 is 1 and both low bits of word 8 are set does the client locate the
        // card's upstream bridge, for the after-step.
        if (Word(params, 4) != 1 || (Word(params, 8) & 3) != 3) {
            return false;
        }
        RmCardInfo card {};
        {
            RmClientState& state = RmState();
            ClientLock lock;
            const int index = CardOfGpuId(state, Word(params, 0));
            if (index < 0) {
                *status = TQ_ERR_INVALID_ARGUMENT;
                return true;
            }
            card = state.cards[index];
        }
        int result = RmPciUpstreamBridge(card.domain, card.bus, card.device, card.function, &context.bridge);
        if (result != 0) {
            *status = RmErrnoToStatus(result);
            return true;
        }
        // Marks the bridge for RmCommandAfter, which runs only on the driver's success.
        context.disableBridge = true;
        return false;
    }
    case 0xFD0104: {
        int fd = -1;
        if (!Holds(params, size, 16)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        *status = SharedFileOf(client, Word(params, 0), &fd);
        if (*status != TQ_OK) {
            return true;
        }
        // The shared GPU file of object word 0 goes to the driver as a 64-bit value at offset 8.
        SetWide(params, 8, static_cast<uint64_t>(fd));
        return false;
    }
    case 0xE00101: {
        if (!Holds(params, size, 1048)) {
            *status = TQ_ERR_INVALID_ARGUMENT;
            return true;
        }
        // When word 4 names the client itself, the record passes to the driver unchanged.
        if (Word(params, 4) == client) {
            return false;
        }
        int fd = -1;
        *status = SharedFileOf(client, Word(params, 4), &fd);
        if (*status != TQ_OK) {
            return true;
        }
        SetWide(params, 1040, static_cast<uint64_t>(fd));
        return false;
    }
    case 0x2080012E:
        *status = DeviceWord(client, object, params, size);
        return true;
    case 0x20803A01:
        *status = Batch(client, object, params, size);
        return true;
    default:
        return false;
    }
}

// Runs only after the driver accepted the command. Attach and detach then open or close the
// process's shared GPU files to match.
TqStatus RmCommandAfter(uint32_t command, void* params, uint32_t size, const RmCommandContext& context)
{
    switch (command) {
    case kRmCommandAttachGpus:
        return params != nullptr ? AttachCards(params, size) : TQ_OK;
    case kRmCommandDetachGpus:
        return params != nullptr ? DetachCards(params, size) : TQ_OK;
    case 0x278:
        if (context.disableBridge) {
            const RmPciAddress& bridge = context.bridge;
            // Calls the link-disable step with false on the bridge found in the before-step.
            int result = RmPciSetLinkDisable(bridge.domain, bridge.bus, bridge.device, bridge.function, false);
            return result != 0 ? RmErrnoToStatus(result) : TQ_OK;
        }
        return TQ_OK;
    default:
        return TQ_OK;
    }
}

// Undoes a before-step's extra descriptor. It closes the descriptor and writes 0xFFFFFFFF back
// into the same field OpenExtraInto filled; the offsets here must match those there. Resetting
// extraFd keeps a second call harmless.
void RmCommandRejected(uint32_t command, void* params, RmCommandContext& context)
{
    if (context.extraFd < 0) {
        return;
    }
    uint32_t offset = 0;
    switch (command) {
    case 0x3D05:
        offset = 16;
        break;
    case 0x3D0A:
        offset = 72;
        break;
    case 0x3D0B:
        offset = 0;
        break;
    default:
        return;
    }
    close(context.extraFd);
    SetWord(params, offset, 0xFFFFFFFF);
    context.extraFd = -1;
}

}  // namespace rm_driver
