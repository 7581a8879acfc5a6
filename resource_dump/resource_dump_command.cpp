/*
 * Runs a resource dump and answers questions about its data. The constructor builds the fetcher.
 * Run attaches the command's streams to it and fetches. It then records how many bytes were
 * written and indexes where each segment starts. Only after that does it mark the data fetched,
 * and every accessor refuses to read before then. SegmentHeaderAt and ErrorSegmentText share the
 * one input stream, so each saves the read position and puts it back when done.
 */
#include "resource_dump/resource_dump_command.h"

#include <iostream>
#include <sstream>

#include "resource_dump/fetchers/reg_access_resource_dump_fetcher.h"
#include "resource_dump/segments.h"

namespace ztk::resource_dump {

// The fetcher is built in the initializer list. If MakeFetcher raises, the exception leaves the
// constructor and no command exists.
ResourceDumpCommand::ResourceDumpCommand(mfile* device, const ResourceDumpRequest& request, uint32_t depth,
                                         bool textual, const ResourceDumpDeviceAttributes& attributes,
                                         const DumpLimits& limits)
    : device_(device),
      fetcher_(fetchers::MakeFetcher(device, request, depth, attributes, limits)),
      textual_(textual)
{
}

void ResourceDumpCommand::Run()
{
    if (!Validate()) {
        return;
    }
    // The streams are attached here rather than in the constructor. DumpCommand fills out_ and in_
    // in its own constructor body, which runs after this base constructor has finished.
    fetcher_->AttachStreams(out_, in_);
    fetcher_->FetchSegments();
    // The size is the output's put position once fetching ends. With DumpCommand's single string
    // stream, this is the byte count of everything the fetcher appended, and Index reads exactly
    // that many bytes.
    dataSize_ = static_cast<uint64_t>(static_cast<std::streamoff>(out_->tellp()));
    fetcher_->AfterFetch();
    IndexSegments();
    fetcher_->AfterIndex();
    // This is set only after fetching and indexing both return. An exception from either leaves it
    // false, so the accessors keep raising 259.
    fetched_ = true;
    if (textual_) {
        // operator<< checks textual_ and fetched_ again, and both are true at this point.
        std::cout << *this;
    }
}

void ResourceDumpCommand::IndexSegments()
{
    segmentOffsets_ = segments::Index(*in_, dataSize_);
}

std::string ResourceDumpCommand::ToText()
{
    return "Textual mode not implemented";
}

void ResourceDumpCommand::RequireFetched() const
{
    if (!fetched_) {
        throw ResourceDumpException(ResourceDumpException::kDataNotFetched);
    }
}

std::istream& ResourceDumpCommand::RewoundInput()
{
    RequireFetched();
    // A stream left in a failed state ignores seekg, so the state flags are cleared first.
    in_->clear();
    in_->seekg(0);
    return *in_;
}

uint32_t ResourceDumpCommand::SegmentHeaderAt(size_t index)
{
    RequireFetched();
    if (index >= segmentOffsets_.size()) {
        throw ResourceDumpException(ResourceDumpException::kDataIndexOutOfRange);
    }
    // Each segment offset in the index was checked to hold a full header, so this four-byte read
    // stays inside the data. The word is returned in host byte order.
    in_->clear();
    const std::streampos position = in_->tellg();
    in_->seekg(static_cast<std::streamoff>(segmentOffsets_[index]));
    uint32_t header = 0;
    in_->read(reinterpret_cast<char*>(&header), sizeof(header));
    in_->clear();
    in_->seekg(position);
    return header;
}

bool ResourceDumpCommand::ErrorSegmentText(std::string& text)
{
    RequireFetched();
    // Only the last segment is examined. An empty index means no data, so there is no error text.
    if (segmentOffsets_.empty()) {
        return false;
    }
    in_->clear();
    const std::streampos position = in_->tellg();
    auto found = segments::ErrorText(*in_, segmentOffsets_.back(), dataSize_);
    in_->clear();
    in_->seekg(position);
    if (!found) {
        return false;
    }
    text = *found;
    return true;
}

std::ostream& operator<<(std::ostream& stream, ResourceDumpCommand& command)
{
    if (!command.textual_ || !command.fetched_) {
        throw ResourceDumpException(ResourceDumpException::kTextualNotFetched);
    }
    return stream << command.ToText() << '\n';
}

DumpCommand::DumpCommand(mfile* device, const ResourceDumpRequest& request, uint32_t depth, bool textual,
                         const ResourceDumpDeviceAttributes& attributes, const DumpLimits& limits)
    : ResourceDumpCommand(device, request, depth, textual, attributes, limits)
{
    // A single stringstream sits behind both pointers, so whatever the fetcher writes through out_
    // can be read back through in_. The put and get positions move independently.
    auto stream = std::make_shared<std::stringstream>();
    out_ = stream;
    in_ = stream;
}

}  // namespace ztk::resource_dump
