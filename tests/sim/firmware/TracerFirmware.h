#pragma once

// The firmware tracer of a simulated device, as its registers show it to a
// tool (every image a run of big-endian words; bit 31 is the most
// significant bit of a word):
//
//   MCAM 0x907F (72 bytes): word 0 access_reg_group (bits 0-7); words 2-5
//     the management registers 0x9000 + k the firmware has, as one 128-bit
//     big-endian mask (register 0x9000 + k is bit k % 32 of word 5 - k / 32).
//     Read only.
//   MTRC_CAP 0x9040 (132 bytes): word 0 trace_owner (bit 31),
//     trace_to_memory (bit 30); word 2 log_max_trace_buffer_size (bits 0-7).
//     Writing trace_owner 1 asks for the tracer, 0 gives it back.
//   MTRC_CONF 0x9041 (128 bytes): word 0 trace_mode (bits 0-3: 0 FIFO,
//     1 memory); word 1 log_trace_buffer_size (bits 0-7); word 2 trace_mkey.
//     Refused (busy) while the tracer runs.
//   MTRC_CTRL 0x9043 (64 bytes): word 0 trace_status (bits 30-31: 0 stopped,
//     1 running), arm_event (bit 27); words 2 and 3 the timestamp.
//   MTEIM 0x9118 (48 bytes): word 0 cap_num_of_tile (bits 24-31),
//     cap_core_dpa (16-23), cap_core_main (8-15), cap_core_tile (0-7);
//     word 1 is_phy_uc_supported (bit 30); word 2 first_main_core_event_id
//     (bits 24-31), first_dpa_core_event_id (16-23); bytes 12-19 the first
//     core event id of tiles 0 to 7. Read only; only on firmware that numbers
//     its trace units.
//   MTIE 0x911B (48 bytes): word 0 enable_all (bits 0-1); word 1 log_delay
//     (bits 0-15); words 4-11 the source-id mask, ids 32 i to 32 i + 31 in
//     word 4 + i.
//   MTDC 0x911D (32 bytes): word 0 tracer_limit_en (bits 0-1); word 4
//     hw_pointer (where the tracer writes, read only); word 5 sw_pointer.
//     A write answers with the register as it then stands.
//
// Every write that reaches these registers is recorded in order.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ztk_sim {

class TlvFirmware;

class TracerFirmware {
public:
    static constexpr uint16_t kMcam = 0x907f;
    static constexpr uint16_t kMtrcCap = 0x9040;
    static constexpr uint16_t kMtrcConf = 0x9041;
    static constexpr uint16_t kMtrcCtrl = 0x9043;
    static constexpr uint16_t kMteim = 0x9118;
    static constexpr uint16_t kMtie = 0x911b;
    static constexpr uint16_t kMtdc = 0x911d;

    // Register statuses of refused writes.
    static constexpr uint8_t kStatusBusy = 0x01;
    static constexpr uint8_t kStatusUnknownRegister = 0x04;
    static constexpr uint8_t kStatusBadMethod = 0x06;
    static constexpr uint8_t kStatusBadParameter = 0x07;

    // How the firmware numbers its hardware trace units (MTEIM).
    struct EventIdMap {
        uint8_t capNumOfTile = 0;
        uint8_t capCoreTile = 0;
        uint8_t capCoreMain = 0;
        uint8_t capCoreDpa = 0;
        bool phyUcSupported = false;
        uint8_t firstMainCoreEventId = 0;
        uint8_t firstDpaCoreEventId = 0;
        std::array<uint8_t, 8> firstTileCoreEventId{};
    };

    enum class Owner { kNone, kTool, kOther };

    struct Write {
        uint16_t registerId;
        std::vector<uint8_t> image;  // as the tool sent it
        uint8_t status;
    };

    // Answers the tracer's registers of the firmware's store; this object
    // must outlive that firmware.
    void Serve(TlvFirmware& firmware);
    // One access of a tracer register reached by other means (a driver's
    // register control): the image answered in place, the register status.
    uint8_t Access(uint16_t id, uint8_t method, uint8_t* image, size_t size) { return Answer(id, method, image, size); }

    // Whether MCAM lists MTRC_CAP (it does unless told otherwise).
    void SetOwnershipCapability(bool listed);
    void SetLogMaxTraceBufferSize(uint8_t log);
    // Without a map the firmware has no MTEIM (the default).
    void SetEventIdMap(std::optional<EventIdMap> map);
    // Another function holds the tracer and gives it up once the tool's
    // requests have been refused `refusals` times; never with -1.
    void HoldByOther(int refusals = -1);
    // The tracer's write position, as hardware moves it.
    void SetHwPointer(uint32_t pointer);
    // Called with each write once it is answered, while the tool still waits
    // for the answer: what a test does there happens at a known point of the
    // tool's run. It must not call back into this object.
    void OnWrite(std::function<void(const Write&)> observer);

    Owner owner() const;
    bool Running() const;
    uint8_t TraceMode() const;
    uint8_t LogTraceBufferSize() const;
    uint32_t EventMask(size_t word) const;
    uint32_t TracerLimit() const;
    uint32_t SwPointer() const;
    std::vector<Write> Writes() const;

    // A field of an image: width bits from bit `bit` (31 = most significant)
    // of big-endian word `word`.
    static uint32_t Field(const std::vector<uint8_t>& image, size_t word, unsigned bit, unsigned width);

private:
    uint8_t Answer(uint16_t id, uint8_t method, uint8_t* image, size_t size);
    uint8_t Mcam(uint8_t method, uint8_t* image, size_t size) const;
    uint8_t MtrcCap(uint8_t method, uint8_t* image, size_t size);
    uint8_t MtrcConf(uint8_t method, uint8_t* image, size_t size);
    uint8_t MtrcCtrl(uint8_t method, uint8_t* image, size_t size);
    uint8_t Mteim(uint8_t method, uint8_t* image, size_t size) const;
    uint8_t Mtie(uint8_t method, uint8_t* image, size_t size);
    uint8_t Mtdc(uint8_t method, uint8_t* image, size_t size);

    mutable std::mutex mutex_;
    std::function<void(const Write&)> observer_;
    bool ownershipListed_ = true;
    uint8_t logMaxTraceBufferSize_ = 10;
    std::optional<EventIdMap> eventIds_;
    Owner owner_ = Owner::kNone;
    int refusalsLeft_ = 0;  // before another holder lets go; negative: never
    bool running_ = false;
    bool armed_ = false;
    uint8_t traceMode_ = 0;
    uint8_t logTraceBufferSize_ = 0;
    uint32_t mkey_ = 0;
    uint64_t timestamp_ = 0;
    uint8_t enableAll_ = 0;
    uint16_t logDelay_ = 0;
    std::array<uint32_t, 8> eventMask_{};
    uint32_t tracerLimit_ = 0;
    uint32_t hwPointer_ = 0;
    uint32_t swPointer_ = 0;
    std::vector<Write> writes_;
};

}  // namespace ztk_sim
