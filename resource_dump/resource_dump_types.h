#pragma once

// What a resource dump asks for, of which device, within which bounds, and
// the segment types the library itself acts on.

#include <cstdint>
#include <string>

namespace ztk::resource_dump {

// The object to dump; a reference segment names another one the same way.
struct ResourceDumpRequest {
    uint32_t segment_type = 0; // its low 16 bits are sent
    uint32_t index1 = 0;
    uint32_t index2 = 0;
    uint16_t num_of_obj1 = 0;
    uint16_t num_of_obj2 = 0;
};

inline constexpr uint16_t kNoVhcaId = 0xffff;

struct ResourceDumpDeviceAttributes {
    std::string device_name;          // carried, not used by the register fetcher
    uint16_t vhca_id = kNoVhcaId;
    std::string mem_mode_device_name; // memory mode: must be empty here
};

// A dump is held in memory, and references may form a cycle: the data of one
// command and the references it follows are bounded.
struct DumpLimits {
    uint64_t maxBytes = 64ull << 20;
    uint32_t maxReferences = 4096;
};

inline constexpr uint32_t kUnlimitedDepth = 0xffffffff;

enum SegmentType : uint16_t {
    kReferenceSegment = 0xfffd,
    kEndSegment = 0xfffb,
    kErrorSegment = 0xfffc,
    kTracerFifoSegment = 0x502c,
};

}  // namespace ztk::resource_dump
