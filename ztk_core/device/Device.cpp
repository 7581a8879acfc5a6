#include "ztk_core/device/Device.h"

#include <exception>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core {

Device::Device(std::string name, eCommunicationType type) : name_(std::move(name)), communicationType_(type)
{
    Logger* logger = Logger::GetInstance("", "ZTK_PRINT_LOG");
    try {
        logger->Init(kLogDebug, "", true);
    } catch (const std::exception& error) {
        // Nothing writes log files yet; lines still reach standard output.
        ZTK_LOG_WARNING(std::string(error.what()) + ", logging to standard output only");
    }
}

Device::~Device()
{
    Logger::DestroyInstance();
}

}  // namespace ztk_core
