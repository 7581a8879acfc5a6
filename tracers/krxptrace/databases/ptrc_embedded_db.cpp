/*
 * Turns table text into enciphered blobs and back. Encoding compresses the text to an xz stream
 * with liblzma, then pads and enciphers it with AES-256-CBC through OpenSSL's EVP calls under the
 * built-in key and IV; decoding undoes both steps in reverse. PtrcAesContext owns the two EVP
 * cipher contexts, which the init functions create on first use and the destructor frees.
 * encodeEmbeddedBlob runs xz_buffer_codec twice, first only counting the output to size its buffer
 * and then writing it, while the loader decompresses into a string that doubles as it fills. The
 * xz steps return a byte count above zero or a negative kXz code, and the decode path turns any
 * failure into 6 with a message on stderr.
 */
#include "tracers/krxptrace/databases/ptrc_embedded_db.h"

#include <lzma.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>

#include "tracers/krxptrace/databases/ptrc_db_cipher.h"

namespace {

constexpr std::size_t kAesBlockSize = 16;
constexpr std::size_t kXzWindowSize = 8192;
constexpr int kDecodeFailed = 6;

// The tables are small: a dictionary as large as the text (at least liblzma's
// minimum) compresses them fully and keeps the decoder's allocation small.
constexpr uint32_t kXzPreset = 9 | LZMA_PRESET_EXTREME;

lzma_ret xz_encoder_setup(lzma_stream& stream, std::size_t length)
{
    lzma_options_lzma options;
    // lzma_lzma_preset returns true when it cannot fill the options for the preset.
    if (lzma_lzma_preset(&options, kXzPreset)) {
        return LZMA_OPTIONS_ERROR;
    }
    uint32_t dictionarySize = LZMA_DICT_SIZE_MIN;
    // The dictionary doubles from liblzma's minimum until it covers the input or reaches the
    // preset's own size; for 10000 bytes of text it goes 4096, 8192, 16384.
    while (dictionarySize < length && dictionarySize < options.dict_size) {
        dictionarySize *= 2;
    }
    options.dict_size = dictionarySize;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_stream_encoder(&stream, filters, LZMA_CHECK_CRC64);
}

// The coding loop: all input at once, then finish, collecting the output
// through a fixed window into `output` (or only counting it).
int xz_run_coder(lzma_stream& stream, const unsigned char* input, std::size_t length, unsigned char* output,
                 std::size_t capacity)
{
    // Output collects in this stack window and is copied out or counted each time the window fills
    // or the stream ends.
    unsigned char window[kXzWindowSize];
    std::size_t total = 0;
    stream.next_in = input;
    stream.avail_in = length;
    stream.next_out = window;
    stream.avail_out = sizeof window;
    lzma_action action = LZMA_RUN;
    lzma_ret status;
    do {
        status = lzma_code(&stream, action);
        // All the input is supplied at once, so every call after the first asks liblzma to finish;
        // the loop stops on the first status other than LZMA_OK.
        action = LZMA_FINISH;
        // With LZMA_OK and room left, the window is not flushed and the next call keeps filling it
        // where it stopped.
        if ((status == LZMA_OK && stream.avail_out == 0) || status == LZMA_STREAM_END) {
            const std::size_t produced = sizeof window - stream.avail_out;
            if (output != nullptr) {
                // While output is written, total never exceeds capacity, so this subtraction
                // cannot wrap.
                if (produced > capacity - total) {
                    return kXzNoRoom;
                }
                std::memcpy(output + total, window, produced);
            }
            total += produced;
            // The byte count is returned as an int, so anything past INT_MAX is refused even in
            // counting mode.
            if (total > INT_MAX) {
                return kXzNoRoom;
            }
            stream.next_out = window;
            stream.avail_out = sizeof window;
        }
    } while (status == LZMA_OK);

    switch (status) {
    case LZMA_STREAM_END:
        // An empty stream gives kXzEmpty rather than 0, so callers that treat only values above
        // zero as success reject it.
        return total == 0 ? kXzEmpty : static_cast<int>(total);
    case LZMA_MEM_ERROR:
        return kXzOutOfMemory;
    case LZMA_DATA_ERROR:
        // Corrupt data shares kXzNoRoom with lack of room.
        return kXzNoRoom;
    default:
        return kXzFailed;
    }
}

// One CBC pass with the built-in IV, in the direction the schedule was set
// up for; `out` has room for `length` plus one block.
bool aes_cbc_pass(EVP_CIPHER_CTX* schedule, const unsigned char* in, std::size_t length, unsigned char* out,
                  std::size_t& outLength)
{
    unsigned char iv[kPtrcDbIvSize];
    std::memcpy(iv, kPtrcDbIv, sizeof iv);
    int updated = 0;
    int finished = 0;
    // The null cipher and key with -1 keep the schedule and direction set by the init functions
    // and only restart the chain from the IV, so one schedule serves every buffer. Callers keep
    // length at most INT_MAX minus one block, so the int cast preserves it.
    if (EVP_CipherInit_ex(schedule, nullptr, nullptr, nullptr, iv, -1) != 1 ||
        EVP_CipherUpdate(schedule, out, &updated, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(schedule, out + updated, &finished) != 1) {
        return false;
    }
    // When decrypting, the final step's count leaves out the stripped padding; when encrypting, it
    // adds the pad block.
    outLength = static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished);
    return true;
}

}  // namespace

PtrcAesContext::~PtrcAesContext()
{
    // EVP_CIPHER_CTX_free does nothing with a null pointer, so a context whose init never ran is
    // freed without trouble.
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
}

bool aes_decrypt_init(PtrcAesContext& context)
{
    unsigned char key[kPtrcDbKeySize];
    std::memcpy(key, kPtrcDbKey, sizeof key);
    // An existing decryption context is reused and only re-keyed.
    if (context.decrypt == nullptr) {
        context.decrypt = EVP_CIPHER_CTX_new();
    }
    return context.decrypt != nullptr &&
           EVP_DecryptInit_ex(context.decrypt, EVP_aes_256_cbc(), nullptr, key, nullptr) == 1;
}

bool aes_ctx_init(PtrcAesContext& context)
{
    unsigned char key[kPtrcDbKeySize];
    std::memcpy(key, kPtrcDbKey, sizeof key);
    if (context.encrypt == nullptr) {
        context.encrypt = EVP_CIPHER_CTX_new();
    }
    // Both schedules must set up; the encoder uses only the encryption schedule, but the
    // decryption one is made as well.
    return context.encrypt != nullptr &&
           EVP_EncryptInit_ex(context.encrypt, EVP_aes_256_cbc(), nullptr, key, nullptr) == 1 &&
           aes_decrypt_init(context);
}

std::unique_ptr<unsigned char[]> aes_decrypt_buffer(PtrcAesContext& context, const unsigned char* cipher,
                                                    std::size_t length, std::size_t& plainLength)
{
    // plainLength stays 0 on every failure, because aes_cbc_pass writes it only on success.
    plainLength = 0;
    // Whole blocks only, and lengths that OpenSSL's int counts carry.
    if (length == 0 || length % kAesBlockSize != 0 || length > INT_MAX - kAesBlockSize) {
        return nullptr;
    }
    // OpenSSL asks for one block of room beyond the input.
    std::unique_ptr<unsigned char[]> plain(new (std::nothrow) unsigned char[length + kAesBlockSize]);
    // The final step checks that the pad count is 1 to 16 and that every pad
    // byte holds it before it cuts the pad off; a wrong key fails there.
    if (plain == nullptr || !aes_cbc_pass(context.decrypt, cipher, length, plain.get(), plainLength)) {
        return nullptr;
    }
    return plain;
}

bool aes_encrypt_buffer(PtrcAesContext& context, const unsigned char* plain, std::size_t length,
                        std::vector<unsigned char>& cipher)
{
    if (length > INT_MAX - kAesBlockSize) {
        return false;
    }
    // For 100 bytes the buffer is first 116; PKCS#7 pads to 112 and the vector is cut to that.
    // Input of 96 bytes gets a whole block of pad, also 112.
    cipher.resize(length + kAesBlockSize);
    std::size_t cipherLength = 0;
    if (!aes_cbc_pass(context.encrypt, plain, length, cipher.data(), cipherLength)) {
        // On failure the caller gets an empty vector, never a partly written one.
        cipher.clear();
        return false;
    }
    cipher.resize(cipherLength);
    return true;
}

int xz_buffer_codec(XzDirection direction, const unsigned char* input, std::size_t length, unsigned char* output,
                    std::size_t capacity)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    // The decoder has no memory limit and accepts several concatenated streams; with a null output
    // either direction only counts bytes.
    const lzma_ret setup = direction == XzDirection::kDecode
                               ? lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED)
                               : xz_encoder_setup(stream, length);
    int result;
    if (setup != LZMA_OK) {
        result = setup == LZMA_MEM_ERROR ? kXzOutOfMemory : kXzFailed;
    } else {
        result = xz_run_coder(stream, input, length, output, capacity);
    }
    // lzma_end runs on both paths and releases whatever the set-up allocated.
    lzma_end(&stream);
    return result;
}

int xz_decompress_growing(const unsigned char* input, std::size_t length, std::string& text)
{
    text.clear();
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret setup = lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED);
    if (setup != LZMA_OK) {
        lzma_end(&stream);
        return setup == LZMA_MEM_ERROR ? kXzOutOfMemory : kXzFailed;
    }
    // Tables compress about fivefold: a first guess that most take in one go.
    constexpr std::size_t kLimit = static_cast<std::size_t>(INT_MAX) + 1;
    // For 1000 bytes of input, eight times is 8000, raised to the window's 8192; for 2000 bytes
    // the first room is 16000.
    std::size_t room = std::min(kLimit, std::max<std::size_t>(kXzWindowSize, length < kLimit / 8 ? length * 8 : kLimit));
    lzma_ret status = LZMA_OK;
    try {
        text.resize(room);
        stream.next_in = input;
        stream.avail_in = length;
        stream.next_out = reinterpret_cast<uint8_t*>(text.data());
        stream.avail_out = room;
        // The loop goes on only while the output is full; any other LZMA_OK state would mean
        // liblzma wants more input, of which there is none.
        while ((status = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK && stream.avail_out == 0) {
            // A full buffer at the limit means more than INT_MAX bytes, which the int result
            // cannot report.
            if (room == kLimit) {
                status = LZMA_DATA_ERROR;  // more than an int counts
                break;
            }
            const std::size_t produced = room;
            room = std::min(kLimit, room * 2);
            text.resize(room);
            // The resize may move the text, so the output pointer is rebuilt from the new data at
            // the already filled offset.
            stream.next_out = reinterpret_cast<uint8_t*>(text.data()) + produced;
            stream.avail_out = room - produced;
        }
    } catch (...) {
        lzma_end(&stream);
        text.clear();
        throw;
    }
    const std::size_t total = room - stream.avail_out;
    lzma_end(&stream);
    switch (status) {
    case LZMA_STREAM_END:
        // Output that exactly fills the limit ends the stream yet still exceeds INT_MAX; the break
        // leads to kXzNoRoom below.
        if (total > INT_MAX) {
            break;
        }
        text.resize(total);
        return total == 0 ? kXzEmpty : static_cast<int>(total);
    case LZMA_MEM_ERROR:
        text.clear();
        return kXzOutOfMemory;
    case LZMA_DATA_ERROR:
        text.clear();
        return kXzNoRoom;
    default:
        text.clear();
        return kXzFailed;
    }
    // Reached only by the break above.
    text.clear();
    return kXzNoRoom;
}

int decodeEmbeddedBlobText(const unsigned char* blob, std::size_t length, std::string& text)
{
    text.clear();
    PtrcAesContext context;
    std::size_t plainLength = 0;
    std::unique_ptr<unsigned char[]> plain;
    // A failed set-up leaves plain null and gets the same message as a failed decryption.
    if (aes_decrypt_init(context)) {
        plain = aes_decrypt_buffer(context, blob, length, plainLength);
    }
    if (plain == nullptr) {
        std::cerr << "Failed during decryption" << std::endl;
        return kDecodeFailed;
    }
    int size;
    try {
        size = xz_decompress_growing(plain.get(), plainLength, text);
    } catch (const std::bad_alloc&) {
        std::cerr << "Failed to allocate memory." << std::endl;
        return kDecodeFailed;
    }
    // kXzEmpty lands here too, so a blob holding an empty text is a failure.
    if (size <= 0) {
        std::cerr << "Failed during decompression" << std::endl;
        return kDecodeFailed;
    }
    // The text ends at an embedded NUL, if any.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        text.resize(nul);
    }
    return 0;
}

int decodeEmbeddedBlob(const unsigned char* blob, std::size_t length, std::ostream& out)
{
    std::string text;
    if (int status = decodeEmbeddedBlobText(blob, length, text); status != 0) {
        return status;
    }
    // Nothing is written to `out` unless decoding succeeded.
    out << text;
    return 0;
}

bool encodeEmbeddedBlob(std::string_view text, std::vector<unsigned char>& blob)
{
    const auto* input = reinterpret_cast<const unsigned char*>(text.data());
    // The first pass only counts the compressed bytes; the second must give the same count into a
    // buffer of that size, or encoding fails.
    const int size = xz_buffer_codec(XzDirection::kEncode, input, text.size(), nullptr, 0);
    if (size <= 0) {
        std::cerr << "Failed to compress the table (" << size << ")" << std::endl;
        return false;
    }
    std::vector<unsigned char> compressed(static_cast<std::size_t>(size));
    PtrcAesContext context;
    if (xz_buffer_codec(XzDirection::kEncode, input, text.size(), compressed.data(), compressed.size()) != size ||
        !aes_ctx_init(context) || !aes_encrypt_buffer(context, compressed.data(), compressed.size(), blob)) {
        std::cerr << "Failed to encipher the table" << std::endl;
        return false;
    }
    return true;
}
