#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace ztk_test {

// A directory of the caller's own for files it must write outside a sandbox
// (fuzz targets, benchmarks): made by mkdtemp, so no one can have planted
// anything at its name, readable by the owner only, and removed with all it
// holds when the object goes away.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char pattern[] = "/tmp/ztk-scratch-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp /tmp/ztk-scratch-XXXXXX failed");
        }
        path_ = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return path_; }
    // The path of name in the directory.
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace ztk_test
