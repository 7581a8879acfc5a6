#pragma once

namespace dvk_utils {

// The number of distinct serial numbers among the devices that FTDI's D2XX
// library lists; the library is loaded from the configured installation
// prefix. Throws on failure (the configuration, the library, its functions,
// or the library's listing).
int discover_tqjtag_devices();

}  // namespace dvk_utils
