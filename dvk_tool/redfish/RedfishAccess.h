#pragma once

// HTTPS requests to a BMC's Redfish service: peer and host name verified
// against the system's trust store, redirects not followed.

#include <cstddef>
#include <string>

class RedfishAccess {
public:
    static constexpr const char* kInventoryPath = "/redfish/v1/UpdateService/FirmwareInventory/";
    static constexpr long kTimeoutSeconds = 10;

    // The body of the firmware inventory; ZtkGeneralException on failure.
    static std::string GetFirmwareInventory(const std::string& address, const std::string& header);
    static std::string SendGetCommand(const std::string& url, const std::string& header);
    // The receive callback: appends size * count bytes to the std::string at body.
    static size_t AppendBody(char* data, size_t size, size_t count, void* body);
};
