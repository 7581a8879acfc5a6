// The event database's blob decoder. The first byte chooses what the rest is:
// even, a blob as stored; odd, the xz data inside a blob, which is enciphered
// with the build's key here so that the decompression is reached too.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <vector>

#include "tracers/krxptrace/databases/ptrc_embedded_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (std::cerr.setstate(std::ios::badbit), true);
    (void)quiet;

    if (size == 0) {
        return 0;
    }
    const bool enciphered = (data[0] & 1) == 0;
    ++data;
    --size;
    std::ostringstream text;
    if (enciphered) {
        decodeEmbeddedBlob(data, size, text);
        return 0;
    }
    PtrcAesContext context;
    std::vector<unsigned char> blob;
    if (aes_ctx_init(context) && aes_encrypt_buffer(context, data, size, blob)) {
        decodeEmbeddedBlob(blob.data(), blob.size(), text);
    }
    return 0;
}
