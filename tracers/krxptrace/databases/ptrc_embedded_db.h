#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The built-in event tables are stored as blobs: the text compressed as an xz
// stream, then padded (PKCS#7) and enciphered with AES-256-CBC under the key
// and IV of ptrc_db_cipher.h. The build step makes them with
// encodeEmbeddedBlob; the trace tool reads them back with decodeEmbeddedBlob.
// A blob made with the command-line tools decodes the same way:
//   xz <table.csv | openssl enc -aes-256-cbc -K <key hex> -iv <iv hex> >table.blob

// Both key schedules of the built-in key: encryption for the build step,
// decryption for the loader.
struct PtrcAesContext {
    PtrcAesContext() = default;
    PtrcAesContext(const PtrcAesContext&) = delete;
    PtrcAesContext& operator=(const PtrcAesContext&) = delete;
    ~PtrcAesContext();

    EVP_CIPHER_CTX* encrypt = nullptr;
    EVP_CIPHER_CTX* decrypt = nullptr;
};

// Sets both schedules from the built-in key. False when OpenSSL cannot.
bool aes_ctx_init(PtrcAesContext& context);
// Sets the decryption schedule alone, all the loader needs.
bool aes_decrypt_init(PtrcAesContext& context);

// Deciphers `length` bytes and strips the padding. The pad count must be 1 to
// 16 and every pad byte must hold it, so a wrong key or a damaged blob fails
// here rather than shortening the text by a made-up count. None (and
// plainLength 0) when the blob is not a whole number of blocks, the padding is
// wrong or memory runs out.
std::unique_ptr<unsigned char[]> aes_decrypt_buffer(PtrcAesContext& context, const unsigned char* cipher,
                                                    std::size_t length, std::size_t& plainLength);

// Pads and enciphers; false when OpenSSL fails.
bool aes_encrypt_buffer(PtrcAesContext& context, const unsigned char* plain, std::size_t length,
                        std::vector<unsigned char>& cipher);

// Results of the xz steps: the number of bytes produced (above 0), or one of these.
inline constexpr int kXzFailed = -1;           // set-up or other failure, truncated input
inline constexpr int kXzNoRoom = -2;           // output capacity too small (or above INT_MAX), corrupt input
inline constexpr int kXzOutOfMemory = -3;
inline constexpr int kXzEmpty = -6;            // the stream ended without any output

enum class XzDirection { kDecode, kEncode };

// Runs liblzma over the whole input in one direction: decoding takes one or
// more concatenated xz streams; encoding writes one stream. With no output
// buffer the pass only counts the bytes it would produce, so a caller can
// size its buffer with a first pass.
int xz_buffer_codec(XzDirection direction, const unsigned char* input, std::size_t length, unsigned char* output,
                    std::size_t capacity);

inline int xz_decompress_buffer(const unsigned char* input, std::size_t length, unsigned char* output,
                                std::size_t capacity)
{
    return xz_buffer_codec(XzDirection::kDecode, input, length, output, capacity);
}

// Decodes the whole input in one pass into `text`, which grows as the output
// comes: the number of bytes (above 0, and `text` holds them) or one of the
// results above. Throws std::bad_alloc when the text cannot grow.
int xz_decompress_growing(const unsigned char* input, std::size_t length, std::string& text);

// Sets `text` to the blob's text (up to an embedded NUL, if any) and returns
// 0; on failure writes the reason to stderr and returns 6.
int decodeEmbeddedBlobText(const unsigned char* blob, std::size_t length, std::string& text);

// Appends the blob's text to `out` as decodeEmbeddedBlobText gives it.
int decodeEmbeddedBlob(const unsigned char* blob, std::size_t length, std::ostream& out);

// The build step's direction: compresses and enciphers `text` into `blob`.
// False, with the reason on stderr, when it cannot.
bool encodeEmbeddedBlob(std::string_view text, std::vector<unsigned char>& blob);
