// CR space of a device on the LPC bus, through the I/O ports its node file
// lists.

#include <sys/io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqcr/transports/port_io.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr {
namespace {

// More regions than this in a node file is a malformed file.
constexpr unsigned long kMaxRegions = 256;

// The default port operations are those of sys/io.h. SetPortIo can replace them, so every port
// access below goes through this table and never calls inb or outb directly.
PortIo portIo = {
    .iopl = [](int level) { return ::iopl(level); },
    .inb = [](uint16_t port) { return ::inb(port); },
    .inw = [](uint16_t port) { return ::inw(port); },
    .inl = [](uint16_t port) { return static_cast<uint32_t>(::inl(port)); },
    .outb = [](uint8_t value, uint16_t port) { ::outb(value, port); },
    .outw = [](uint16_t value, uint16_t port) { ::outw(value, port); },
    .outl = [](uint32_t value, uint16_t port) { ::outl(value, port); },
};

// The whole range must fit inside one region: a range that crosses into an adjacent region is
// refused. The end is computed in 64 bits so it cannot wrap. For example, with region
// 0x2000-0x2100, offset 0x20FC with length 4 ends at 0x2100 and passes, while length 8 fails.
bool InRegion(const mfile* mf, unsigned int offset, int length)
{
    for (int32_t i = 0; i < mf->io_region_count; ++i) {
        const zqcr_io_region& region = mf->io_regions[i];
        if (region.start <= offset && uint64_t{offset} + static_cast<uint64_t>(length) <= region.end) {
            return true;
        }
    }
    return false;
}

uint16_t Port(unsigned int offset)
{
    // I/O ports are 16 bits wide, so only the offset's low 16 bits are used.
    return static_cast<uint16_t>(offset);
}

int ReadBlock(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!InRegion(mf, offset, length)) {
        errno = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    // Short lengths use narrower port reads. With length 7, the else branch does one inl at offset
    // and then three inb at offset+4 to offset+6. Length 0 reads nothing and returns 0, though the
    // offset must still lie in a region.
    if (length == 1) {
        bytes[0] = portIo.inb(Port(offset));
    } else if (length == 2 || length == 3) {
        uint16_t half = portIo.inw(Port(offset));
        // The port values are placed in the buffer in host byte order.
        std::memcpy(bytes, &half, 2);
        if (length == 3) {
            bytes[2] = portIo.inb(Port(offset + 2));
        }
    } else {
        int words = length / 4;
        for (int i = 0; i < words; ++i) {
            uint32_t word = portIo.inl(Port(offset + 4 * i));
            std::memcpy(bytes + 4 * i, &word, 4);
        }
        for (int i = words * 4; i < length; ++i) {
            bytes[i] = portIo.inb(Port(offset + i));
        }
    }
    return length;
}

int WriteBlock(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!InRegion(mf, offset, length)) {
        errno = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The splitting mirrors ReadBlock, so a read and a write of the same length touch the same
    // ports with the same widths.
    if (length == 1) {
        portIo.outb(bytes[0], Port(offset));
    } else if (length == 2 || length == 3) {
        uint16_t half;
        std::memcpy(&half, bytes, 2);
        portIo.outw(half, Port(offset));
        if (length == 3) {
            portIo.outb(bytes[2], Port(offset + 2));
        }
    } else {
        int words = length / 4;
        for (int i = 0; i < words; ++i) {
            uint32_t word;
            std::memcpy(&word, bytes + 4 * i, 4);
            portIo.outl(word, Port(offset + 4 * i));
        }
        for (int i = words * 4; i < length; ++i) {
            portIo.outb(bytes[i], Port(offset + i));
        }
    }
    return length;
}

int ReadWord(mfile* mf, unsigned int offset, uint32_t* value)
{
    // A word is a 4-byte block, so it gets the same region check, and any other result becomes -1.
    return mread4_block(mf, offset, value, 4) == 4 ? 4 : -1;
}

int WriteWord(mfile* mf, unsigned int offset, uint32_t value)
{
    return mwrite4_block(mf, offset, &value, 4) == 4 ? 4 : -1;
}

int BlockSize(mfile*)
{
    // The block size is fixed and does not depend on the sizes of the regions.
    return 256;
}

// The node file: "IO regions num: <n>", then one "IO region...: <start>-<end>"
// line per region, in hexadecimal.
int ReadRegions(mfile* mf)
{
    // The "e" mode opens the node file close-on-exec.
    FILE* file = std::fopen(mf->dev_name, "re");
    if (file == nullptr) {
        return -1;
    }
    char line[1025];
    unsigned long count = 0;
    // An empty file, or a first line without the marker, leaves the count at 0: the handle then
    // has no regions, and every access fails with EINVAL.
    if (std::fgets(line, sizeof(line), file) != nullptr) {
        if (const char* number = std::strstr(line, "IO regions num: ")) {
            count = std::strtoul(std::strchr(number, ':') + 1, nullptr, 10);
        }
    }
    if (count > kMaxRegions) {
        std::fclose(file);
        errno = EINVAL;
        return -1;
    }
    if (count > 0) {
        // The array is zeroed, so a region line that does not parse stays {0,0} and admits only an
        // empty access at offset 0.
        mf->io_regions = static_cast<zqcr_io_region*>(std::calloc(count, sizeof(zqcr_io_region)));
        if (mf->io_regions == nullptr) {
            std::fclose(file);
            errno = ENOMEM;
            return -1;
        }
    }
    // The count is kept even when the file ends early; the regions that are not read stay zeroed.
    mf->io_region_count = static_cast<int32_t>(count);
    for (unsigned long i = 0; i < count && std::fgets(line, sizeof(line), file) != nullptr; ++i) {
        const char* colon = std::strstr(line, "IO region") ? std::strchr(line, ':') : nullptr;
        unsigned int start = 0, end = 0;
        if (colon != nullptr && std::sscanf(colon + 1, " %x-%x", &start, &end) == 2) {
            mf->io_regions[i] = {start, end};
        }
    }
    std::fclose(file);
    return 0;
}

int SetUp(mfile* mf, const OpenArgs&)
{
    if (ReadRegions(mf) != 0) {
        return -1;
    }
    // iopl(3) opens every port to the process, which needs privilege; if it fails, the open fails
    // with iopl's errno.
    return portIo.iopl(3) == 0 ? 0 : -1;
}

int Close(mfile* mf)
{
    std::free(mf->io_regions);
    mf->io_regions = nullptr;
    mf->io_region_count = 0;
    // The regions are dropped before the I/O privilege goes back to level 0.
    return portIo.iopl(0) == 0 ? 0 : -1;
}

}  // namespace

PortIo SetPortIo(const PortIo& replacement)
{
    // The previous table is returned so that the caller can put it back later.
    PortIo previous = portIo;
    portIo = replacement;
    return previous;
}

extern const Transport kLpcTransport = {
    .name = "LPC I/O ports",
    .access_type = ACCESS_LPC,
    .node = true,
    .setup = SetUp,
    .close = Close,
    .read4 = ReadWord,
    .write4 = WriteWord,
    .read_block = ReadBlock,
    .write_block = WriteBlock,
    .block_size = BlockSize,
};

}  // namespace zqcr
