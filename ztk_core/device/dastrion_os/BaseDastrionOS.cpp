#include "ztk_core/device/dastrion_os/BaseDastrionOS.h"

#include <stdexcept>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

BaseDastrionOS::BaseDastrionOS(std::string libraryName, uint8_t deviceNumber)
    : libraryName_(std::move(libraryName)), deviceNumber_(deviceNumber)
{
    CreateDynamicLinking(linking_);
    CreateOperatingSystemAPI(os_);
}

// The loader of the own library goes before the companion's: the own library
// may rely on the register library while it unloads.
BaseDastrionOS::~BaseDastrionOS()
{
    linking_.reset();
    companion_.reset();
}

void BaseDastrionOS::LoadLibrary()
{
    if (libraryName_ != kRegisterLibrary) {
        CreateDynamicLinking(companion_);
        companion_->LoadDynamicLibrary(kRegisterLibrary);
    }
    linking_->LoadDynamicLibrary(libraryName_);
    try {
        ResolveSymbols();
    } catch (const std::invalid_argument& missing) {
        ZTK_THROW(missing.what());
    }
}

}  // namespace ztk_core
