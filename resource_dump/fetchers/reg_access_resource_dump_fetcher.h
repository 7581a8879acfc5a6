#pragma once

// Fetches a dump through the device's resource-dump register (MORD on
// devices other than adapters): repeated GETs, each echoing the continuation
// state of the reply before, until the device has no more data, then the
// dumps the references name, level by level down to the depth.

#include <cstdint>
#include <ios>
#include <memory>

#include "resource_dump/fetchers/fetcher.h"
#include "resource_dump/resource_dump_types.h"
#include "tools_layouts/reg_access_hca_layouts.h"
#include "zqcr/zqcr.h"

namespace ztk::resource_dump::fetchers {

class RegAccessResourceDumpFetcher : public Fetcher {
public:
    // A null handle raises 512.
    RegAccessResourceDumpFetcher(mfile* device, const ResourceDumpRequest& request, uint32_t depth,
                                 const ResourceDumpDeviceAttributes& attributes, const DumpLimits& limits = {});
    ~RegAccessResourceDumpFetcher() override = default;

    void AttachStreams(std::shared_ptr<std::ostream> out, std::shared_ptr<std::istream> in) override;
    void FetchSegments() override;

protected:
    virtual void PrepareRequest();
    virtual void PrepareNextRequest();
    virtual void AppendInlineData();

private:
    void SendRequestLoop();

    mfile* device_;
    uint16_t vhcaId_;
    std::shared_ptr<std::ostream> out_;
    std::shared_ptr<std::istream> in_;
    ResourceDumpRequest request_;
    reg_access_hca_resource_dump_ext record_{};
    std::ios::iostate outExceptions_ = std::ios::goodbit;
    std::ios::iostate inExceptions_ = std::ios::goodbit;
    uint32_t depth_;
    uint8_t sequence_ = 0; // counts every reply of this fetcher
    DumpLimits limits_;
};

// The fetcher of the attributes: a memory-mode device name raises 261.
std::unique_ptr<Fetcher> MakeFetcher(mfile* device, const ResourceDumpRequest& request, uint32_t depth,
                                     const ResourceDumpDeviceAttributes& attributes, const DumpLimits& limits = {});

}  // namespace ztk::resource_dump::fetchers
