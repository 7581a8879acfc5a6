#pragma once

// Log lines and failures of the BMC access, located by the source names the
// tool's logs have always shown ("redfish/...").

#include "ztk_core/ztk_core_utils/Logger.h"

#define REDFISH_SITE(source) (::ztk_core::LogSite{source, __func__, __LINE__})

#define REDFISH_LOG(source, level, message)                                                              \
    do {                                                                                                \
        if (::ztk_core::Logger::MayPrint(level)) {                                                      \
            ::ztk_core::Logger* redfishLogger_ = ::ztk_core::Logger::GetInstance(REDFISH_SITE(source), "ZTK_PRINT_LOG"); \
            if (redfishLogger_->WouldPrint(level)) {                                                    \
                redfishLogger_->Log(level, (message));                                                  \
            }                                                                                           \
        }                                                                                               \
    } while (0)

// Error log, then ZtkGeneralException; both texts end with a line break.
#define REDFISH_THROW(source, message) ::ztk_core::ThrowLoggedError(REDFISH_SITE(source), (message))
