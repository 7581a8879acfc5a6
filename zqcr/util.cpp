// Helpers shared by the parts of the library.

#include <byteswap.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zqcr/zqcr_internal.h"

namespace zqcr {

namespace {
// The default secondary that NewHandle copies into each new handle; -1 means none.
// mdev_set_default_i2c_secondary stores into it, and it is atomic so a store and a load on
// different threads do not race.
std::atomic<int> defaultI2cSecondary{-1};
}

// The environment is read on every call, so setting or clearing ZTK_DEBUG takes effect at once;
// only the variable's presence counts.
bool DebugEnabled()
{
    return std::getenv("ZTK_DEBUG") != nullptr;
}

void Debug(const char* format, ...)
{
    if (!DebugEnabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void CopyText(char* dst, size_t size, const char* src)
{
    if (size == 0) {
        return;
    }
    // strnlen caps the copy at size - 1 so the terminator always fits. For example, size 4 with
    // "abcdef" gives "abc".
    size_t length = src ? strnlen(src, size - 1) : 0;
    std::memcpy(dst, src, length);
    dst[length] = '\0';
}

bool Contains(const char* text, const char* part)
{
    return text != nullptr && std::strstr(text, part) != nullptr;
}

bool StartsWith(const char* text, const char* prefix)
{
    return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

int ParseNameIndex(const char* name)
{
    // The index is the number after the last underscore. No underscore gives 0, and atoi gives 0
    // for non-digits.
    const char* underscore = std::strrchr(name, '_');
    if (underscore == nullptr) {
        return 0;
    }
    int n = std::atoi(underscore + 1);
    // Names containing K7305 are remapped: even n becomes n/2 and odd n becomes n/2 + 16, so 4
    // gives 2 and 5 gives 18.
    if (Contains(name, "K7305")) {
        n = n / 2 + 16 * (n % 2);
    }
    return n;
}

int SetNameIndex(mfile* mf, const OpenArgs& args)
{
    mf->name_index = ParseNameIndex(args.name);
    return 0;
}

void SwapWholeWords(void* data, int length)
{
    auto* bytes = static_cast<uint8_t*>(data);
    // Only whole 4-byte words are swapped, and a trailing 1 to 3 bytes stay as they are. memcpy
    // avoids unaligned word access.
    for (int i = 0; i + 4 <= length; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        word = bswap_32(word);
        std::memcpy(bytes + i, &word, 4);
    }
}

int DefaultI2cSecondary()
{
    return defaultI2cSecondary.load();
}

bool CallerIsRoot()
{
    // Both the real and the effective uid must be 0, so a setuid-root program run by another user
    // gets false.
    return getuid() == 0 && geteuid() == 0;
}

mfile* NewHandle()
{
    auto* mf = static_cast<mfile*>(std::calloc(1, sizeof(mfile)));
    if (mf == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // calloc zeroes everything, so the descriptors that use -1 for none are set here; a 0 would
    // otherwise look like an open descriptor.
    mf->fd = -1;
    mf->alt_fd = -1;
    mf->remote.sock = -1;
    mf->remote.aux_fd = -1;
    mf->remote.selected_space = -1;
    mf->default_i2c_secondary = DefaultI2cSecondary();
    return mf;
}

}  // namespace zqcr

extern "C" void mdev_set_default_i2c_secondary(int secondary)
{
    zqcr::defaultI2cSecondary.store(secondary);
}
