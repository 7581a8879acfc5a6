#pragma once

// The devices the shell can offer: the entries of /dev/dvk and the PCI
// functions of the maker, as names; the shell knows devices only by name.

#include <string>
#include <vector>

namespace vrk::ztk::shell {

class Device {
public:
    // The maker's PCI vendor id, as "lspci -d" takes it before the ':'.
    static constexpr const char* kPciVendorId = "1d0a";

    // The /dev/dvk entries when /dev/dvk is a directory, the PCI addresses
    // otherwise (completion of ".set device").
    static std::vector<std::string> Scan();
    // The /dev/dvk entries followed by the PCI addresses (validation of the
    // selected device).
    static std::vector<std::string> ScanAll();
};

}  // namespace vrk::ztk::shell
