#pragma once

// Where a resource-dump command gets its data from: the command hands the
// fetcher its streams, asks it to fetch, and tells it when the data has been
// fetched and indexed.

#include <istream>
#include <memory>
#include <ostream>

namespace ztk::resource_dump::fetchers {

class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual void AttachStreams(std::shared_ptr<std::ostream> /*out*/, std::shared_ptr<std::istream> /*in*/) {}
    virtual void FetchSegments() {}
    virtual void AfterFetch() {}
    virtual void AfterIndex() {}
};

}  // namespace ztk::resource_dump::fetchers
