#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"

#include <dlfcn.h>
#include <stdexcept>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

void CreateDynamicLinking(std::unique_ptr<DynamicLinking>& linking)
{
    linking = std::make_unique<LinuxDynamicLinking>();
}

LinuxDynamicLinking::~LinuxDynamicLinking()
{
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

int LinuxDynamicLinking::LoadDynamicLibrary(const std::string& library)
{
    ZTK_LOG_INFO("dlopen function called, library name: " + library);
    // A library loaded earlier through this object stays loaded: resolved
    // addresses may still be in use by the caller.
    handle_ = dlopen(library.c_str(), RTLD_LAZY);
    if (handle_ == nullptr) {
        const char* error = dlerror();
        ZTK_THROW("Failed to load the shared library: " + library + ", dlerror: " + (error ? error : ""));
    }
    ZTK_LOG_INFO("Dynamic library loaded successfully: " + library);
    return 0;
}

void* LinuxDynamicLinking::GetFunctionAddress(const std::string& function, bool allowMissing)
{
    // Without a loaded library there is nothing to resolve in (a null handle
    // would make the loader search the whole process instead).
    void* address = nullptr;
    bool found = false;
    if (handle_ != nullptr) {
        dlerror();
        address = dlsym(handle_, function.c_str());
        found = dlerror() == nullptr;
    }
    ZTK_LOG_INFO("dlsym function called, function name: " + function);
    if (found) {
        return address;
    }
    if (!allowMissing) {
        throw std::invalid_argument("Failed to get the function address: " + function);
    }
    ZTK_LOG_INFO("Failed to get the function address: " + function);
    return nullptr;
}

void LinuxDynamicLinking::FreeDynamicLibrary()
{
    if (handle_ == nullptr) {
        return;
    }
    if (dlclose(handle_) != 0) {
        throw std::invalid_argument("Failed to free the dynamic linking library.");
    }
    handle_ = nullptr;
}

}  // namespace ztk_core
