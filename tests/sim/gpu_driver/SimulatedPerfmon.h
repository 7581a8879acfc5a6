#pragma once

// The GPU's performance monitor as the simulated driver serves it through
// profiler objects (class 0xB2CC): one hardware reservation per GPU, the
// GPU's registers that register programs read and write, and PMA streams
// that carry 8-byte records into a system-memory buffer.
//
// A stream is a ring over its record memory. The monitor writes records at
// the producer's position while the stream is bound, has credits and the
// monitor is switched on (register 0x2b111c bit 0); a record that finds the
// ring full is lost. The consumer learns of records through the get/put
// exchange: with the update flag set, the count of records ready in one
// piece (from the read position to the producer or to the end of the
// buffer) is written to the bytes-available memory and reported; bytes
// consumed release at most what was reported, so a report repeated before
// the next update releases nothing twice; with the position flag set the
// read position is answered.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ztk_sim {

class SimulatedPerfmon {
public:
    // A system-memory object of a client: its memfd and size.
    struct Memory {
        int fd = -1;
        uint64_t size = 0;
    };
    using MemoryLookup = std::function<bool(uint32_t handle, Memory* memory)>;

    static constexpr uint32_t kProfilerClass = 0xB2CC;
    static bool IsProfilerCommand(uint32_t command) { return (command >> 16) == 0xB0CC; }

    void Reset();

    // One control on a profiler object of card; the status the driver answers.
    uint32_t Control(uint32_t client, uint32_t profiler, int card, uint32_t command, uint8_t* params, uint32_t size,
                     const MemoryLookup& memory);

    // An object of the client was freed: a profiler gives up its reservation
    // and its streams, a memory the streams it carries.
    void ObjectFreed(uint32_t client, uint32_t handle);
    void ClientFreed(uint32_t client);

    // The monitor of card produces records; how many found room.
    size_t Emit(int card, const std::vector<uint64_t>& records);
    // A workload on the GPU of card: its monitor produces these records,
    // as many as find room whenever the consumer exchanges get and put;
    // once every one was produced and consumed, the file doneMarker is made.
    void SetWorkload(int card, std::vector<uint64_t> records, std::string doneMarker);

    // The GPU's registers, which register programs and CR-space reads share.
    uint32_t Register(int card, uint32_t offset) const;
    void SetRegister(int card, uint32_t offset, uint32_t value) { registers_[card][offset] = value; }
    bool Reserved(int card) const;
    int Streams() const;
    std::vector<uint32_t> RegisterWrites(int card) const;  // offsets, in order

private:
    using Owner = std::pair<uint32_t, uint32_t>;  // client, profiler
    struct Stream {
        Owner owner;
        int card = -1;
        uint32_t recordMemory = 0;
        uint32_t bytesMemory = 0;
        int recordFd = -1;
        int bytesFd = -1;
        uint64_t size = 0;
        bool bound = false;
        uint32_t credits = 0;
        uint64_t readPosition = 0;
        uint64_t unread = 0;    // bytes written and not yet released
        uint64_t reported = 0;  // bytes reported and not yet released
    };

    Stream* StreamOf(const Owner& owner);
    uint32_t AllocStream(const Owner& owner, int card, uint8_t* params, const MemoryLookup& memory);
    uint32_t ExecRegisterOps(int card, uint8_t* params);
    uint32_t GetPut(Stream& stream, uint8_t* params);

    std::map<int, Owner> reservations_;                      // card -> holder
    std::map<int, std::map<uint32_t, uint32_t>> registers_;  // card -> offset -> value
    std::map<int, std::vector<uint32_t>> registerWrites_;
    std::map<std::pair<int, uint32_t>, Stream> streams_;     // (card, channel) -> stream
    struct Workload {
        std::vector<uint64_t> records;  // still to produce
        std::string doneMarker;
        bool done = false;
    };
    std::map<int, Workload> workloads_;
};

}  // namespace ztk_sim
