/*
 * Lists the device names the shell can offer by running a small shell script and splitting what it
 * prints into lines. Scan and ScanAll differ only in the script they run. Any failure of the
 * script, whether a nonzero exit or an exception from the runner, gives an empty list.
 */
#include "shell/Device.h"

#include <exception>

#include "shell/utils/Command.h"

namespace vrk::ztk::shell {

namespace {

std::string PciListing() { return std::string("lspci -d ") + Device::kPciVendorId + ": | awk '{ print $1 }'"; }

const char* const kDvkListing = "ls -d1A /dev/dvk/*";

// One entry per line of a listing that succeeded; nothing otherwise.
std::vector<std::string> Lines(const std::string& script)
{
    std::vector<std::string> lines;
    std::string out, err;
    try {
        // A failed run and a run that found nothing both give an empty list; callers cannot tell
        // the two apart.
        if (utils::ExecuteDaemonicCmd(script, out, err) != 0) {
            return lines;
        }
    } catch (const std::exception&) {
        return lines;
    }
    std::string::size_type start = 0;
    // A final newline makes no empty last entry, since the loop stops at the end of the output:
    // "a\nb\n" gives {"a", "b"}; a blank line in the middle still gives an empty entry.
    while (start < out.size()) {
        auto end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::vector<std::string> Device::Scan()
{
    return Lines(std::string("if [ -d /dev/dvk ]; then ") + kDvkListing + "; else " + PciListing() + "; fi");
}

// Joined with ';', so the exit status is lspci's: a failed ls still lets the PCI addresses
// through.
std::vector<std::string> Device::ScanAll() { return Lines(std::string(kDvkListing) + "; " + PciListing()); }

}  // namespace vrk::ztk::shell
