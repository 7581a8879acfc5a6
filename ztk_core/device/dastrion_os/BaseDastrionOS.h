#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/load_shared_library/DynamicLinking.h"

namespace ztk_core {

// One of the switch operating system's libraries, loaded at run time for a
// switch of the given device number, with its functions resolved.
class BaseDastrionOS {
public:
    static constexpr const char* kRegisterLibrary = "libtndreg_access.so.1";
    static constexpr const char* kCrSpaceLibrary = "libcraccess.so.1";

    BaseDastrionOS(std::string libraryName, uint8_t deviceNumber);
    virtual ~BaseDastrionOS();
    BaseDastrionOS(const BaseDastrionOS&) = delete;
    BaseDastrionOS& operator=(const BaseDastrionOS&) = delete;

protected:
    // Resolves the library's functions (the loader throws for a missing one).
    virtual void ResolveSymbols() = 0;
    // Loads the register library and then this object's own library, and
    // resolves. Throws the loader's failure.
    virtual void LoadLibrary();

    std::string libraryName_;
    std::unique_ptr<DynamicLinking> linking_;
    std::unique_ptr<OperatingSystemAPI> os_;
    uint8_t deviceNumber_;

private:
    // The register library as another library's companion: held, and
    // released, apart from the object's own library.
    std::unique_ptr<DynamicLinking> companion_;
};

}  // namespace ztk_core
