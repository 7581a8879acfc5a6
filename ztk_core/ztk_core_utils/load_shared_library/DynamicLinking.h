#pragma once

#include <memory>
#include <string>

namespace ztk_core {

// Loads a shared library at run time and resolves its functions by name, so
// that programs start and work without libraries whose devices they do not use.
class DynamicLinking {
public:
    virtual ~DynamicLinking() = default;
    // Throws ZtkGeneralException when the loader fails.
    virtual int LoadDynamicLibrary(const std::string& library) = 0;
    // Throws std::invalid_argument when the unload fails.
    virtual void FreeDynamicLibrary() = 0;
    // A missing name throws std::invalid_argument, or gives null when allowMissing is set.
    virtual void* GetFunctionAddress(const std::string& function, bool allowMissing) = 0;
};

class LinuxDynamicLinking : public DynamicLinking {
public:
    LinuxDynamicLinking() = default;
    LinuxDynamicLinking(const LinuxDynamicLinking&) = delete;
    LinuxDynamicLinking& operator=(const LinuxDynamicLinking&) = delete;
    ~LinuxDynamicLinking() override;

    int LoadDynamicLibrary(const std::string& library) override;
    void FreeDynamicLibrary() override;
    void* GetFunctionAddress(const std::string& function, bool allowMissing) override;

private:
    void* handle_ = nullptr;
};

void CreateDynamicLinking(std::unique_ptr<DynamicLinking>& linking);

}  // namespace ztk_core
