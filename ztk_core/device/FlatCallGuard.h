#pragma once

// Shared by the flat device functions: nothing thrown may cross into the
// procedural callers.

#include <exception>
#include <stdexcept>

#include "ztk_core/device/Device.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace ztk_core::flat_call {

// The device behind an opaque pointer, as the interface the call needs;
// throws when the pointer is null or the device's class lacks it.
template <typename Interface>
Interface& Require(void* device)
{
    auto* found = dynamic_cast<Interface*>(static_cast<Device*>(device));
    if (device == nullptr || found == nullptr) {
        throw std::invalid_argument("the device does not offer this operation");
    }
    return *found;
}

// body's result, or failure when anything is thrown.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// As above, and what was thrown is logged at the caller's site.
template <typename Result, typename Body>
Result Guarded(const LogSite& site, Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& error) {
        try {
            Logger::GetInstance(site, "ZTK_PRINT_LOG")->Error(error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return failure;
}

template <typename Body>
void Guarded(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

}  // namespace ztk_core::flat_call
