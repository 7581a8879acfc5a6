// Remote device names, host:port,device after the name's last '/', with '@'
// standing for '/'.

#include <cstddef>
#include <cstdint>
#include <string>

#include "zqcr/remote/remote_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as a C caller would
    auto parsed = zqcr::remote::ParseRemoteName(name.c_str());
    if (parsed && (parsed->port < 0 || parsed->port > 65535)) {
        __builtin_trap();  // a port no connection can have
    }
    return 0;
}
