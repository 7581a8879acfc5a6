/*
 * Simulates the devices of an InfiniBand fabric for the MAD library that calls through mad_host.h.
 * Constructing a MadFabric installs a table of static callbacks with ztk_sim_mad_set_host, and
 * destruction removes it; Exchange routes each MAD by LID or directed route to a MadNode. The node
 * records the MAD and applies drops, key checks and injected statuses. It then dispatches to SMP
 * or vendor-class handlers that read and write CR space of a DeviceModel, hand register packets or
 * image chunks to a TlvFirmware, or run the semaphore, and rewrites the MAD in place as the
 * answer. The static callbacks reach the fabric through gFabric under gFabricMutex and then take
 * the fabric's own mutex.
 */
#include "tests/sim/mad/MadFabric.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ztk_sim {

namespace {

// MAD layout.
constexpr size_t kClassAt = 1;
constexpr size_t kMethodAt = 3;
constexpr size_t kStatusAt = 4;
// Offsets count bytes from the start of the MAD, and multi-byte fields are big-endian, as Load32
// and Store32 read and write them.
constexpr size_t kAttributeAt = 16;
constexpr size_t kModifierAt = 20;
constexpr size_t kKeyAt = 24;
// ConfigSpace skips the first 8 of the 64 SMP data bytes, so SMP config-space records start at MAD
// offset 72 with 56 bytes of room.
constexpr size_t kSmpDataAt = 64;
constexpr size_t kSmpDataSize = 64;
constexpr size_t kVendorPayloadAt = 24;  // vendor range 1: key, then data
// 24 + 232 = 256, so the vendor payload runs from the key to the end of the MAD.
constexpr size_t kVendorPayloadSize = 232;
// 32 + 224 = 256: the register TLV packet fills the MAD from offset 32 to its end.
constexpr size_t kClassARegisterAt = 32; // behind the key
constexpr size_t kClassARegisterSize = 224;

constexpr uint8_t kSmpLidRouted = 0x01;
// Directed-route SMPs also get bit 15 set in the answer's status word (see Answer).
constexpr uint8_t kSmpDirected = 0x81;
constexpr uint8_t kVendorClass = 0x0A;
constexpr uint8_t kGet = 1;
constexpr uint8_t kSet = 2;
// Every answered MAD leaves with this method, whether it came as a Get or a Set.
constexpr uint8_t kGetResponse = 0x81;

constexpr uint16_t kSmpConfigSpace = 0xFF50;
constexpr uint16_t kRegisterTlvs = 0xFF52;
constexpr uint16_t kSemaphore = 0xFF53;
constexpr uint16_t kGmpConfigSpace = 0x50;
constexpr uint16_t kGmpRegister = 0x51;
constexpr uint16_t kGeneralInfo = 0x17;

// MAD statuses the device answers.
constexpr uint16_t kStatusBusy = 0x0001;
constexpr uint16_t kStatusUnsupported = 0x000C; // method and attribute combination
constexpr uint16_t kStatusBadData = 0x001C;

// Chunk n of a register image covers bytes n*220 through n*220+219 and sits at payload offset 12,
// which is MAD offset 36; 36 + 220 = 256.
constexpr size_t kGmpChunk = 220;
constexpr uint32_t kCapabilityBit = 0x00100000;
// Offset within the vendor payload, which is MAD offset 160.
constexpr size_t kCapabilityWordAt = 136;

// The fabric installed in the process. The constructor refuses a second one while this is set, and
// callbacks that find it null fail.
MadFabric* gFabric = nullptr;
std::mutex gFabricMutex;

uint32_t Load32(const uint8_t* at)
{
    // Bytes 12 34 56 78 read as 0x12345678.
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

uint64_t Load64(const uint8_t* at)
{
    return uint64_t{Load32(at)} << 32 | Load32(at + 4);
}

void Store32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// A register status of the firmware as the MAD status of a chunked register MAD.
uint16_t RegisterStatusAsMadStatus(uint8_t status)
{
    switch (status) {
    case 0: return 0;
    case 1: return 0x01;  // busy
    case 4: return 0x14;  // no such register
    case 5: return 0x04;  // class
    case 6: return 0x0C;  // method
    case 7: return 0x1C;  // bad parameter
    // Any firmware status not listed, such as 2 or 3, becomes 0x08.
    default: return 0x08;
    }
}

}  // namespace

MadNode::MadNode(std::shared_ptr<DeviceModel> device, std::shared_ptr<TlvFirmware> registers)
    : device_(std::move(device)), registers_(std::move(registers))
{
    // A node built without a register store gets an empty one, so registers() and the register
    // attributes never dereference null.
    if (registers_ == nullptr) {
        registers_ = std::make_shared<TlvFirmware>();
    }
}

void MadNode::InjectStatus(uint16_t status, int count, uint16_t attributeId)
{
    std::lock_guard lock(mutex_);
    // Each of the `count` MADs consumes one entry; a count of 0 or less queues nothing.
    for (int i = 0; i < count; ++i) {
        injected_.emplace_back(attributeId, status);
    }
}

void MadNode::DropNext(int count)
{
    std::lock_guard lock(mutex_);
    // Counts add up: DropNext(2) followed by DropNext(1) loses the next three MADs.
    drops_ += count;
}

uint32_t MadNode::SemaphoreKey() const
{
    std::lock_guard lock(mutex_);
    return semaphoreKey_;
}

void MadNode::HoldSemaphore(uint32_t key)
{
    std::lock_guard lock(mutex_);
    semaphoreKey_ = key;
}

std::vector<MadRecord> MadNode::Records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

void MadNode::ClearRecords()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

bool MadNode::Answer(uint8_t* mad, int timeoutMs)
{
    std::lock_guard lock(mutex_);
    const uint8_t managementClass = mad[kClassAt];
    const bool smp = managementClass == kSmpLidRouted || managementClass == kSmpDirected;
    MadRecord record{managementClass,
                     mad[kMethodAt],
                     static_cast<uint16_t>(mad[kAttributeAt] << 8 | mad[kAttributeAt + 1]),
                     Load32(mad + kModifierAt),
                     timeoutMs,
                     Load64(mad + kKeyAt),
                     std::vector<uint8_t>(mad, mad + ZTK_SIM_MAD_SIZE)};
    // The MAD is recorded before the drop and key checks, so lost and refused MADs still show in
    // Records().
    records_.push_back(record);
    // A dropped MAD returns before the injected-status queue is searched, so it consumes no
    // injected status.
    if (drops_ > 0) {
        --drops_;
        return false;
    }
    // A key mismatch is a silent loss, with no status. Every non-SMP class is checked against
    // requiredVsKey, and both keys are read from MAD offset 24.
    if ((smp && (!answersSmp || (requiredMKey != 0 && record.key != requiredMKey))) ||
        (!smp && requiredVsKey != 0 && record.key != requiredVsKey)) {
        return false;
    }
    uint16_t status = 0;
    // The first queued entry for this attribute or for any attribute (0) wins. With a queue of
    // (0x50, 1) then (0, 0x1C), a MAD for 0xFF52 takes 0x1C and leaves the 0x50 entry queued.
    auto injected = std::find_if(injected_.begin(), injected_.end(), [&](const auto& entry) {
        return entry.first == 0 || entry.first == record.attributeId;
    });
    // An injected status replaces the handler, so the device state is untouched and the data comes
    // back as it was sent.
    if (injected != injected_.end()) {
        status = injected->second;
        injected_.erase(injected);
    } else if (smp) {
        status = AnswerSmp(mad);
    } else if (managementClass == kVendorClass) {
        status = AnswerVendor(mad);
    } else {
        status = kStatusUnsupported;
    }
    mad[kMethodAt] = kGetResponse;
    // For class 0x81 the status word gains bit 15; do_rpc masks it off again for that class.
    const uint16_t direction = managementClass == kSmpDirected ? 0x8000 : 0;
    mad[kStatusAt] = static_cast<uint8_t>((status | direction) >> 8);
    mad[kStatusAt + 1] = static_cast<uint8_t>(status);
    // The callback runs last, on the finished answer, while mutex_ is held. Calling this node's
    // locking methods from it would lock the non-recursive std::mutex a second time.
    if (rewriteAnswer) {
        rewriteAnswer(mad);
    }
    return true;
}

uint16_t MadNode::AnswerSmp(uint8_t* mad)
{
    const uint8_t method = mad[kMethodAt];
    const uint16_t attribute = static_cast<uint16_t>(mad[kAttributeAt] << 8 | mad[kAttributeAt + 1]);
    uint8_t* data = mad + kSmpDataAt;
    switch (attribute) {
    case kSmpConfigSpace:
        return ConfigSpace(data + 8, kSmpDataSize - 8, method, Load32(mad + kModifierAt));
    case kRegisterTlvs: {
        // The whole 64-byte SMP data area is the packet and is copied back, and the MAD status is
        // 0 whatever the firmware wrote into the packet.
        std::vector<uint8_t> packet(data, data + kSmpDataSize);
        registers_->Answer(packet, 1);
        std::memcpy(data, packet.data(), kSmpDataSize);
        return 0;
    }
    case kSemaphore:
        return Semaphore(data, method);
    default:
        return kStatusUnsupported;
    }
}

uint16_t MadNode::AnswerVendor(uint8_t* mad)
{
    const uint8_t method = mad[kMethodAt];
    const uint16_t attribute = static_cast<uint16_t>(mad[kAttributeAt] << 8 | mad[kAttributeAt + 1]);
    uint8_t* payload = mad + kVendorPayloadAt;
    switch (attribute) {
    case kGmpConfigSpace:
        if (!answersGmpConfigSpace) {
            return kStatusUnsupported;
        }
        // With 224 bytes of room, mode 0 moves up to 56 words and mode 2 up to 18 records (216
        // bytes).
        return ConfigSpace(payload + 8, kVendorPayloadSize - 8, method, Load32(mad + kModifierAt));
    case kGeneralInfo:
        if (method != kGet) {
            return kStatusUnsupported;
        }
        // The General Info answer is all zero after the 8-byte key except the capability word.
        std::memset(payload + 8, 0, kVendorPayloadSize - 8);
        Store32(payload + kCapabilityWordAt, registerMadsCapable ? kCapabilityBit : 0);
        return 0;
    case kRegisterTlvs: {
        if (!registerMadsCapable) {
            return kStatusUnsupported;
        }
        // The packet runs from MAD offset 32 to the end of the MAD, past the 8-byte key that
        // follows the payload start.
        std::vector<uint8_t> packet(mad + kClassARegisterAt, mad + kClassARegisterAt + kClassARegisterSize);
        registers_->Answer(packet, kVendorClass);
        std::memcpy(mad + kClassARegisterAt, packet.data(), kClassARegisterSize);
        return 0;
    }
    case kGmpRegister:
        if (!registerMadsCapable) {
            return kStatusUnsupported;
        }
        // The attribute modifier names the register.
        return GmpRegister(payload, method, Load32(mad + kModifierAt));
    default:
        return kStatusUnsupported;
    }
}

uint16_t MadNode::ConfigSpace(uint8_t* records, size_t room, uint8_t method, uint32_t modifier)
{
    if (method != kGet && method != kSet) {
        return kStatusUnsupported;
    }
    // The model's mutex is held across every word of the MAD, so a multi-word access is not
    // interleaved with other holders of that mutex.
    std::lock_guard model(device_->Mutex());
    // A Get stores the read word into data. A Set with a full mask writes without reading; a
    // partial mask reads first and merges. For example, word 0xAABBCCDD, data 0x11223344 and mask
    // 0x0000FFFF write 0xAABB3344.
    auto access = [&](uint32_t address, uint8_t* data, uint32_t mask) {
        uint32_t word = 0;
        if (method == kGet) {
            if (device_->Read(DeviceModel::kCrSpace, address, word) != DeviceModel::Status::kOk) {
                return false;
            }
            Store32(data, word);
            return true;
        }
        if (mask != 0xFFFFFFFF) {
            if (device_->Read(DeviceModel::kCrSpace, address, word) != DeviceModel::Status::kOk) {
                return false;
            }
        }
        word = (word & ~mask) | (Load32(data) & mask);
        return device_->Write(DeviceModel::kCrSpace, address, word) == DeviceModel::Status::kOk;
    };
    // Bit 23 selects record mode, with the count in bits 16-21; modifier 0x00830000 means 3
    // records of 12 bytes (address, data, mask). On a Get the mask is ignored.
    if (modifier & 0x800000) {
        const size_t count = (modifier >> 16) & 0x3F;
        // Too many records is rejected before any word is touched.
        if (12 * count > room) {
            return kStatusBadData;
        }
        for (size_t i = 0; i < count; ++i) {
            uint8_t* record = records + 12 * i;
            if (!access(Load32(record), record + 4, method == kSet ? Load32(record + 8) : 0xFFFFFFFF)) {
                // A failing record stops the loop; earlier records of a Set stay written.
                return kStatusBadData;
            }
        }
        return 0;
    }
    // In mode 0 the count is bits 16-23, but bit 23 set means record mode, so at most 127 words.
    // Modifier 0x02041000 gives count 4 and start address 0x021000. A count of 0 succeeds without
    // touching the model.
    const size_t count = (modifier >> 16) & 0xFF;
    const uint32_t address = (modifier & 0xFFFF) | ((modifier >> 24) & 0xFF) << 16;
    if (4 * count > room) {
        return kStatusBadData;
    }
    for (size_t i = 0; i < count; ++i) {
        if (!access(address + static_cast<uint32_t>(4 * i), records + 4 * i, 0xFFFFFFFF)) {
            return kStatusBadData;
        }
    }
    return 0;
}

uint16_t MadNode::GmpRegister(uint8_t* payload, uint8_t method, uint32_t registerId)
{
    // The chunk index is big-endian in payload bytes 8-9; chunk 2 starts at byte 440 of the image.
    const size_t chunk = size_t{payload[8]} << 8 | payload[9];
    uint8_t status = registers_->AccessImage(static_cast<uint16_t>(registerId), method, chunk * kGmpChunk,
                                             payload + 12, kGmpChunk);
    return RegisterStatusAsMadStatus(status);
}

// The semaphore record: answer flag (bit 0), answer byte (bits 8-15),
// largest semaphore address (bits 24-31), operation (bits 46-47), semaphore
// address (bits 48-63), lock key (bits 64-95).
uint16_t MadNode::Semaphore(uint8_t* data, uint8_t method)
{
    // Bit numbers in the record comment count from the most significant bit of data[0]. The
    // operation (bits 46-47) is therefore the low two bits of data[5], the answer flag (bit 0) is
    // 0x80 of data[0], and the largest address (bits 24-31) is data[3].
    const uint8_t operation = data[5] & 3;
    const uint32_t key = Load32(data + 8);
    // Every answer, refused or not, reports the largest semaphore address.
    data[3] = largestSemaphoreAddress;
    // A Get with operation 0 is the query and changes nothing.
    if (method == kGet && operation == 0) {
        return 0;
    }
    if (method != kSet || largestSemaphoreAddress == 0) {
        return kStatusUnsupported;
    }
    switch (operation) {
    case 1: // lock
        // Any held lock answers busy, including one taken with HoldSemaphore.
        if (semaphoreKey_ != 0) {
            return kStatusBusy;
        }
        // Lock keys are handed out in sequence from nextLockKey_, and the new key is returned in
        // the key field.
        semaphoreKey_ = nextLockKey_++;
        Store32(data + 8, semaphoreKey_);
        data[0] |= 0x80;
        return 0;
    case 3: // release
        // Only the holder's key releases the semaphore; releasing a free semaphore is bad data.
        if (semaphoreKey_ == 0 || key != semaphoreKey_) {
            return kStatusBadData;
        }
        semaphoreKey_ = 0;
        Store32(data + 8, 0);
        return 0;
    default:
        return kStatusBadData;
    }
}

MadFabric::MadFabric()
{
    std::lock_guard lock(gFabricMutex);
    // A second fabric constructed while one exists throws, and the first stays installed.
    if (gFabric != nullptr) {
        throw std::logic_error("one simulated fabric at a time");
    }
    gFabric = this;
    // The trailing 0 leaves answer_despite_status off until AnswerDespiteStatus sets it.
    calls_ = {OpenPort, ClosePort, SetRetries, SetTimeout, Exchange, 0};
    ztk_sim_mad_set_host(&calls_);
}

MadFabric::~MadFabric()
{
    std::lock_guard lock(gFabricMutex);
    // After this, callbacks already in flight find gFabric null and fail.
    ztk_sim_mad_set_host(nullptr);
    gFabric = nullptr;
}

void MadFabric::AddLid(int lid, std::shared_ptr<MadNode> node)
{
    std::lock_guard lock(mutex_);
    byLid_[lid] = std::move(node);
}

void MadFabric::AddRoute(const std::string& path, std::shared_ptr<MadNode> node)
{
    std::vector<uint8_t> hops;
    size_t at = 0;
    // "0,1,3" yields hops {0, 1, 3}, leading 0 included, to match the key NodeOf builds. An empty
    // path or an empty hop such as "0,,1" or "0,1," makes std::stoi throw std::invalid_argument.
    while (at <= path.size()) {
        size_t comma = path.find(',', at);
        hops.push_back(static_cast<uint8_t>(std::stoi(path.substr(at, comma - at))));
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    std::lock_guard lock(mutex_);
    byRoute_[hops] = std::move(node);
}

std::vector<MadFabric::PortState> MadFabric::Ports() const
{
    std::lock_guard lock(mutex_);
    return ports_;
}

int MadFabric::OpenPorts() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(ports_.begin(), ports_.end(), [](const auto& p) { return p.open; }));
}

std::shared_ptr<MadNode> MadFabric::NodeOf(const ztk_sim_mad_route& route) const
{
    // A positive LID is looked up only in byLid_; routes are consulted only for LID 0 or below.
    if (route.lid > 0) {
        auto found = byLid_.find(route.lid);
        return found == byLid_.end() ? nullptr : found->second;
    }
    // route.hops counts the hops after the first entry, so entries 0 through hops are taken:
    // "0,1,3" has hops 2 and three bytes, clamped to the path array's size.
    std::vector<uint8_t> hops(route.path, route.path + std::clamp(route.hops + 1, 0, ZTK_SIM_MAD_MAX_HOPS));
    auto found = byRoute_.find(hops);
    return found == byRoute_.end() ? nullptr : found->second;
}

void* MadFabric::OpenPort(const char* caName, int portNumber, const int* classes, int classCount)
{
    std::lock_guard global(gFabricMutex);
    if (gFabric == nullptr) {
        return nullptr;
    }
    MadFabric& fabric = *gFabric;
    std::lock_guard lock(fabric.mutex_);
    std::string name = caName != nullptr ? caName : "";
    // An empty CA set refuses every open. A null or empty name takes the first name in set order,
    // and an unknown name is refused.
    if (fabric.caNames.empty() || (!name.empty() && fabric.caNames.count(name) == 0)) {
        return nullptr;
    }
    PortState port;
    port.caName = name.empty() ? *fabric.caNames.begin() : name;
    port.portNumber = portNumber;
    for (int i = 0; i < classCount; ++i) {
        // Any class outside openableClasses refuses the whole port, and nothing is recorded.
        if (fabric.openableClasses.count(classes[i]) == 0) {
            return nullptr;
        }
        port.classes.push_back(classes[i]);
    }
    fabric.ports_.push_back(port);
    // The handle is the 1-based index into ports_, so it is never null. Closed ports stay in the
    // vector, so handles are not reused.
    return reinterpret_cast<void*>(fabric.ports_.size());
}

void MadFabric::ClosePort(void* port)
{
    std::lock_guard global(gFabricMutex);
    if (gFabric == nullptr) {
        return;
    }
    std::lock_guard lock(gFabric->mutex_);
    auto index = reinterpret_cast<size_t>(port);
    if (index >= 1 && index <= gFabric->ports_.size()) {
        gFabric->ports_[index - 1].open = false;
    }
}

void MadFabric::SetRetries(void* port, int retries)
{
    std::lock_guard global(gFabricMutex);
    if (gFabric == nullptr) {
        return;
    }
    std::lock_guard lock(gFabric->mutex_);
    auto index = reinterpret_cast<size_t>(port);
    if (index >= 1 && index <= gFabric->ports_.size()) {
        gFabric->ports_[index - 1].retries = retries;
    }
}

void MadFabric::SetTimeout(void* port, int milliseconds)
{
    std::lock_guard global(gFabricMutex);
    if (gFabric == nullptr) {
        return;
    }
    std::lock_guard lock(gFabric->mutex_);
    auto index = reinterpret_cast<size_t>(port);
    if (index >= 1 && index <= gFabric->ports_.size()) {
        // Timeouts accumulate, so Ports() shows every value set, in order.
        gFabric->ports_[index - 1].timeouts.push_back(milliseconds);
    }
}

int MadFabric::Exchange(void* port, ztk_sim_mad_exchange* exchange)
{
    std::shared_ptr<MadNode> node;
    {
        std::lock_guard global(gFabricMutex);
        if (gFabric == nullptr) {
            return -1;
        }
        std::lock_guard lock(gFabric->mutex_);
        auto index = reinterpret_cast<size_t>(port);
        // A closed or unknown handle fails like a lost MAD.
        if (index < 1 || index > gFabric->ports_.size() || !gFabric->ports_[index - 1].open) {
            return -1;
        }
        const auto& classes = gFabric->ports_[index - 1].classes;
        // The MAD's class byte must be one the port was opened for.
        if (std::find(classes.begin(), classes.end(), exchange->mad[kClassAt]) == classes.end()) {
            return -1; // the port has no agent for the class
        }
        // The node is chosen under both locks, which are released before Answer, so node handlers
        // and rewriteAnswer run without the fabric locks.
        node = gFabric->NodeOf(exchange->route);
    }
    // 0 means answered; -1 covers a missing node, a drop and a key mismatch alike.
    return node != nullptr && node->Answer(exchange->mad, exchange->timeout_ms) ? 0 : -1;
}

}  // namespace ztk_sim
