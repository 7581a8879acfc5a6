#pragma once

// A resource dump of one object of a device's firmware: made, run once, then
// read. Running fetches the dump (and the dumps its references name, down to
// the depth) into a stream of segments and indexes where each segment
// starts. Every failure is a ResourceDumpException.

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "resource_dump/fetchers/fetcher.h"
#include "resource_dump/resource_dump_exception.h"
#include "resource_dump/resource_dump_types.h"
#include "zqcr/zqcr.h"

namespace ztk::resource_dump {

class ResourceDumpCommand {
public:
    // Fetches and indexes; a textual command then prints itself to standard
    // output. Does nothing when Validate says no.
    virtual void Run();
    virtual ~ResourceDumpCommand() = default;
    virtual bool Validate() = 0;
    virtual void IndexSegments();
    virtual std::string ToText();

    // Where each segment starts in the stream; empty before Run.
    const std::vector<uint64_t>& SegmentOffsets() const { return segmentOffsets_; }
    // The dumped data from its start. The accessors below raise 259 before
    // the data is fetched.
    std::istream& RewoundInput();
    // The header word of segment index (type in bits 0-15, length in words in
    // bits 16-31); 1024 for an index past the last segment. The input keeps
    // its position.
    uint32_t SegmentHeaderAt(size_t index);
    // The text of the error segment that ends the dump, if it ends in one.
    bool ErrorSegmentText(std::string& text);

    bool IsTextual() const { return textual_; }
    bool IsFetched() const { return fetched_; }
    uint64_t DataSize() const { return dataSize_; }

    // ToText and a line end; 256 unless the command is textual and fetched.
    friend std::ostream& operator<<(std::ostream& stream, ResourceDumpCommand& command);

    ResourceDumpCommand(const ResourceDumpCommand&) = delete;
    ResourceDumpCommand& operator=(const ResourceDumpCommand&) = delete;

protected:
    // The handle stays the caller's. A null handle raises 512, a memory-mode
    // device name 261.
    ResourceDumpCommand(mfile* device, const ResourceDumpRequest& request, uint32_t depth, bool textual,
                        const ResourceDumpDeviceAttributes& attributes, const DumpLimits& limits);

    void RequireFetched() const;

    mfile* device_;
    std::unique_ptr<fetchers::Fetcher> fetcher_;
    std::shared_ptr<std::ostream> out_;
    std::shared_ptr<std::istream> in_;
    bool textual_;
    bool fetched_ = false;
    uint64_t dataSize_ = 0;
    std::vector<uint64_t> segmentOffsets_;
};

// A dump into memory: one string stream is both the stream the fetcher
// appends to and the one the data is read from.
class DumpCommand : public ResourceDumpCommand {
public:
    // depth: levels of references followed (kUnlimitedDepth: all).
    DumpCommand(mfile* device, const ResourceDumpRequest& request, uint32_t depth, bool textual,
                const ResourceDumpDeviceAttributes& attributes, const DumpLimits& limits = {});

    bool Validate() override { return true; }
    std::string ToText() override { return "PRINT FUNCTION NOT IMPLEMENTED"; }
};

}  // namespace ztk::resource_dump
