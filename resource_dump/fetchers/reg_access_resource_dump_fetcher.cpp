/*
 * Fetches resource-dump segments through register access and writes their inline bytes to the
 * output stream. FetchSegments needs AttachStreams first; it sends the caller's request, then lets
 * segments::WalkReferences read back what was written, and each reference it finds replaces
 * request_ and is sent again. SendRequestLoop repeats the access while the device reports more
 * data, checking a 4-bit sequence number that keeps counting across all requests of one fetcher.
 * The streams are switched to throw on bad or fail during the fetch, and their masks are restored
 * when it returns normally.
 */
#include "resource_dump/fetchers/reg_access_resource_dump_fetcher.h"

#include <exception>

#include "resource_dump/device_identification.h"
#include "resource_dump/resource_dump_exception.h"
#include "resource_dump/segments.h"
#include "resource_dump/tracer_reg_access.h"
#include "ztk_core/device/device_info/DeviceInfo.h"

namespace ztk::resource_dump::fetchers {

namespace {

constexpr int kGet = 1;
// Each reply carries at most 208 inline bytes; AppendInlineData refuses a larger size field.
constexpr uint32_t kMaxInlineBytes = sizeof(reg_access_hca_resource_dump_ext::inline_data);
static_assert(kMaxInlineBytes == 208);

// Adapters dump through the resource-dump register, other devices through MORD.
bool DumpsThroughResourceDumpRegister(mfile* device)
{
    // A GPU's driver serves MORD only, whatever kind its device information names.
    if (device->access_type == ACCESS_GPU_RM) {
        return false;
    }
    auto* info = static_cast<const ztk_core::DeviceInfo*>(mdev_get_device_info(device));
    // Missing device information, or an IsNic that throws, becomes kDeviceNotSupported, so callers
    // see only ResourceDumpException.
    if (info == nullptr) {
        throw ResourceDumpException(ResourceDumpException::kDeviceNotSupported);
    }
    try {
        return info->IsNic();
    } catch (const std::exception&) {
        throw ResourceDumpException(ResourceDumpException::kDeviceNotSupported);
    }
}

}  // namespace

RegAccessResourceDumpFetcher::RegAccessResourceDumpFetcher(mfile* device, const ResourceDumpRequest& request,
                                                           uint32_t depth,
                                                           const ResourceDumpDeviceAttributes& attributes,
                                                           const DumpLimits& limits)
    : device_(device), vhcaId_(attributes.vhca_id), request_(request), depth_(depth), limits_(limits)
{
    // Only a null device is refused here; the streams arrive later through AttachStreams.
    if (device_ == nullptr) {
        throw ResourceDumpException(ResourceDumpException::kOpenDeviceFailed);
    }
}

void RegAccessResourceDumpFetcher::AttachStreams(std::shared_ptr<std::ostream> out, std::shared_ptr<std::istream> in)
{
    out_ = std::move(out);
    in_ = std::move(in);
}

void RegAccessResourceDumpFetcher::FetchSegments()
{
    if (!out_ || !in_) {
        throw ResourceDumpException(ResourceDumpException::kDataNotFetched);
    }
    outExceptions_ = out_->exceptions();
    inExceptions_ = in_->exceptions();
    // From here a failed write throws std::ios_base::failure, which AppendInlineData turns into
    // kBufferTooSmall.
    out_->exceptions(std::ios::badbit | std::ios::failbit);
    in_->exceptions(std::ios::badbit | std::ios::failbit);

    SendRequestLoop();
    segments::WalkReferences(*in_, *out_, depth_, limits_.maxReferences, [this](const ResourceDumpRequest& request) {
        // request_ must be overwritten, because PrepareRequest and PrepareNextRequest take the
        // segment type and indices from it.
        request_ = request;
        SendRequestLoop();
    });

    out_->exceptions(outExceptions_);
    in_->exceptions(inExceptions_);
}

void RegAccessResourceDumpFetcher::SendRequestLoop()
{
    PrepareRequest();
    do {
        // Identification refreshes the handle's device-information object.
        int32_t dmId = -1;
        uint32_t hwId = 0;
        uint32_t hwRev = 0;
        identify_device(device_, &dmId, &hwId, &hwRev);
        // Chosen anew on each round, from the device information identify_device has just
        // refreshed.
        const int result = DumpsThroughResourceDumpRegister(device_) ? reg_access_resource_dump(device_, kGet, &record_)
                                                                     : reg_access_mord(device_, kGet, &record_);
        if (result != 0) {
            throw ResourceDumpException(ResourceDumpException::kSendRegAccessFailed, result);
        }
        AppendInlineData();
        // Incremented before the check, and only the low four bits are compared: a request sent
        // with sequence_ 16 carries 0, and its reply must carry 1.
        ++sequence_;
        if ((sequence_ & 0xf) != record_.seq_num) {
            throw ResourceDumpException(ResourceDumpException::kWrongSequenceNumber);
        }
        PrepareNextRequest();
    } while (record_.more_dump == 1);
}

void RegAccessResourceDumpFetcher::PrepareRequest()
{
    // Clears everything the last reply left, such as mkey, address and more_dump, so a new request
    // never inherits continuation state.
    record_ = {};
    record_.segment_type = static_cast<uint16_t>(request_.segment_type);
    record_.seq_num = sequence_ & 0xf;
    record_.inline_dump = 1;
    record_.index1 = request_.index1;
    record_.index2 = request_.index2;
    record_.num_of_obj1 = request_.num_of_obj1;
    record_.num_of_obj2 = request_.num_of_obj2;
    if (vhcaId_ != kNoVhcaId) {
        record_.vhca_id_valid = 1;
        record_.vhca_id = vhcaId_;
    }
}

// The next request echoes the reply's continuation state and sequence number.
void RegAccessResourceDumpFetcher::PrepareNextRequest()
{
    record_.segment_type = static_cast<uint16_t>(request_.segment_type);
    record_.inline_dump = 1;
    // The reply's mkey, size and address are zeroed so they are not sent back; its indices and
    // seq_num stay as the device returned them.
    record_.mkey = 0;
    record_.size = 0;
    record_.address = 0;
    const bool withVhca = vhcaId_ != kNoVhcaId;
    record_.vhca_id_valid = withVhca ? 1 : 0;
    record_.vhca_id = withVhca ? vhcaId_ : 0;
}

void RegAccessResourceDumpFetcher::AppendInlineData()
{
    // Checked before writing, so the write never reads past inline_data.
    if (record_.size > kMaxInlineBytes) {
        throw ResourceDumpException(ResourceDumpException::kSizeFieldTooLong);
    }
    const auto held = static_cast<uint64_t>(static_cast<std::streamoff>(out_->tellp()));
    // Example: with maxBytes 1000 and 900 bytes already written, a 150-byte reply throws and none
    // of it is written.
    if (held + record_.size > limits_.maxBytes) {
        throw ResourceDumpException(ResourceDumpException::kBufferTooSmall);
    }
    try {
        out_->write(reinterpret_cast<const char*>(record_.inline_data), record_.size);
    } catch (const std::ios_base::failure&) {
        throw ResourceDumpException(ResourceDumpException::kBufferTooSmall);
    }
}

std::unique_ptr<Fetcher> MakeFetcher(mfile* device, const ResourceDumpRequest& request, uint32_t depth,
                                     const ResourceDumpDeviceAttributes& attributes, const DumpLimits& limits)
{
    // Any memory-mode device name is refused; every other request gets the register-access
    // fetcher.
    if (!attributes.mem_mode_device_name.empty()) {
        throw ResourceDumpException(ResourceDumpException::kMemModeNotSupported);
    }
    return std::make_unique<RegAccessResourceDumpFetcher>(device, request, depth, attributes, limits);
}

}  // namespace ztk::resource_dump::fetchers
