// The requests of a remote handle, each one message to the device server
// and one reply, and the remote row of the transport table.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools_layouts/zqcr_error_codes.h"
#include "zqcr/remote/remote_client.h"
#include "zqcr/remote/remote_internal.h"
#include "zqcr/zqcr_internal.h"

namespace zqcr::remote {
namespace {

// Each reply size is the most that request admits, NUL included; a longer reply is consumed and
// refused with EMSGSIZE, and the connection stays in step with the server.
constexpr size_t kWordReplySize = 20;
constexpr size_t kWriteReplySize = 40;
constexpr size_t kBlockReplySize = 1536;
constexpr size_t kDeviceIdReplySize = 20;
constexpr size_t kSpaceReplySize = 1536;
constexpr size_t kI2cReplySize = 256;
constexpr size_t kSecondaryReplySize = 10;
constexpr size_t kScanReplySize = 1024;
constexpr size_t kIcmdMessageSize = 4123;  // request and reply alike
// Caps one "B" or "U" transfer at 512 bytes, which is 128 words. The word array in the block read
// and the request buffer in the block write are sized from it.
constexpr int kMaxBlock = 512;
constexpr int kMaxI2cBlock = 64;
constexpr int kSecondaryCount = 128;

// Block requests came with server version 1.2.
bool HasBlockRequests(const mfile* mf)
{
    // With major 1, the only major remote_open accepts, this means minor 2 and up. A server that
    // gave no version (0.0) or answered 'E' (1.0) gets word requests instead.
    return mf->remote_major > 0 && mf->remote_minor > 1;
}

// The reply "O <number>" and nothing more.
bool OkNumber(std::string_view reply, uint32_t& value)
{
    // Accepts "O 0x1f" as 31. It rejects "O", "O 31 x" and "O  31": Fields demands exactly one
    // blank before each field.
    Fields fields(reply);
    return IsOk(reply) && fields.NextNumber(value) && fields.AtEnd();
}

// Failures here set errno and return -1. The default EIO marks a refused or malformed reply.
int Refused(int error = EIO)
{
    errno = error;
    return -1;
}

bool ValidBlock(const mfile* mf, const void* data, int length, int most)
{
    // A zero length with null data is allowed; a negative or too long length, or null data with
    // bytes to move, is EINVAL.
    if (mf == nullptr || length < 0 || length > most || (data == nullptr && length > 0)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// " 0x" and the low digits of value, the most significant first.
char* PutHex(char* out, uint32_t value, int digits)
{
    *out++ = ' ';
    *out++ = '0';
    *out++ = 'x';
    // Shifts run from the top digit down. For example, value 0xabc with 4 digits gives " 0x0abc".
    // No NUL is written, and the caller needs room for 3 + digits characters.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        *out++ = kHexDigits[(value >> shift) & 0xf];
    }
    return out;
}

// Any character that is not a hexadecimal digit gives -1, which makes DecodeHex fail.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "A": true when the server selected the space, false when it refused,
// nothing when the connection failed.
std::optional<bool> SelectSpace(mfile* mf, int space)
{
    char request[16];
    int length = std::snprintf(request, sizeof(request), "A 0x%x", static_cast<unsigned>(space));
    // Cleared before Exchange, because Exchange first sends a pending space; left set, it would
    // select that space again ahead of this request.
    mf->remote.space_pending = 0;
    auto reply = Exchange(mf, request, static_cast<size_t>(length), kSpaceReplySize);
    if (!reply) {
        // After a failed exchange the server's space is unknown. Setting -1 keeps SetAddressSpace
        // from skipping the next selection as a repeat.
        mf->remote.selected_space = -1;
        return std::nullopt;
    }
    if (!IsOk(*reply)) {
        return false;
    }
    mf->remote.selected_space = space;
    return true;
}

}  // namespace

int SendPendingSpace(mfile* mf)
{
    if (!mf->remote.space_pending) {
        return 0;
    }
    // Selects the handle's current address_space, which restore_address_space may have changed
    // without any request.
    std::optional<bool> selected = SelectSpace(mf, mf->address_space);
    if (!selected) {
        return -1;
    }
    // Refused: the server stays where it was, as after a refused selection.
    if (!*selected && mf->remote.selected_space >= 0) {
        // After a refusal the handle takes back the space the server still holds. When that space
        // is unknown (-1), the handle's value is left as it is.
        mf->address_space = mf->remote.selected_space;
    }
    return 0;
}

bool DecodeHex(std::string_view digits, uint8_t* bytes, size_t count)
{
    // The digit count must be exactly twice count: count 3 takes "0a1b2c" and gives 0x0a, 0x1b,
    // 0x2c. On failure the first bytes may already be written, so callers decode into their own
    // buffer first.
    if (digits.size() != 2 * count) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        int high = HexValue(digits[2 * i]);
        int low = HexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

void AppendHex(std::string& text, const uint8_t* bytes, size_t count)
{
    // Byte 0xA5 appends "a5"; bytes go in order, with no separator or prefix.
    for (size_t i = 0; i < count; ++i) {
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0xf];
    }
}

}  // namespace zqcr::remote

using namespace zqcr::remote;

extern "C" {

int remote_read4(mfile* mf, unsigned int offset, uint32_t* value)
{
    if (mf == nullptr || value == nullptr) {
        return Refused(EINVAL);
    }
    char request[16];
    // Offset 0x10 gives "R 0x00000010", twelve characters.
    int length = std::snprintf(request, sizeof(request), "R 0x%08x", offset);
    auto reply = Exchange(mf, request, static_cast<size_t>(length), kWordReplySize);
    if (!reply) {
        return -1;
    }
    uint32_t word = 0;
    // The caller's word is written only after the whole reply has parsed.
    if (!OkNumber(*reply, word)) {
        return Refused();
    }
    *value = word;
    return 4;
}

int remote_write4(mfile* mf, unsigned int offset, uint32_t value)
{
    if (mf == nullptr) {
        return Refused(EINVAL);
    }
    char request[32];
    // The longest request, "W 0x" plus 8 digits, " 0x" plus 8 digits, is 24 characters, within the
    // 32-byte buffer.
    int length = std::snprintf(request, sizeof(request), "W 0x%08x 0x%08x", offset, value);
    auto reply = Exchange(mf, request, static_cast<size_t>(length), kWriteReplySize);
    if (!reply) {
        return -1;
    }
    return IsOk(*reply) ? 4 : Refused();
}

int remote_read4_block(mfile* mf, unsigned int offset, void* data, int length)
{
    if (!ValidBlock(mf, data, length, kMaxBlock)) {
        return -1;
    }
    if (!HasBlockRequests(mf)) {
        // Servers older than 1.2 get word requests instead of one block request.
        return mread4_words(mf, offset, data, length);
    }
    char request[32];
    int requestLength = std::snprintf(request, sizeof(request), "B 0x%08x 0x%08x", offset, length);
    auto reply = Exchange(mf, request, static_cast<size_t>(requestLength), kBlockReplySize);
    if (!reply) {
        return -1;
    }
    if (!IsOk(*reply)) {
        return Refused();
    }
    // Every number is checked before any byte reaches the caller.
    uint32_t words[kMaxBlock / 4];
    // Rounds up to whole words: length 6 needs count 2, whole 4. The reply must hold exactly count
    // numbers, no more and no fewer.
    int count = (length + 3) / 4;
    Fields fields(*reply);
    for (int i = 0; i < count; ++i) {
        if (!fields.NextNumber(words[i])) {
            return Refused();
        }
    }
    if (!fields.AtEnd()) {
        return Refused();
    }
    auto* bytes = static_cast<uint8_t*>(data);
    int whole = length / 4 * 4;
    // Whole words are copied in host byte order, the same order the block write takes them with
    // memcpy.
    std::memcpy(bytes, words, static_cast<size_t>(whole));
    // A last part-word holds its bytes from the least significant up, as
    // the block write sends them.
    for (int i = whole; i < length; ++i) {
        // With length 6 and words[1] = 0xbbaa, bytes[4] becomes 0xaa and bytes[5] becomes 0xbb.
        bytes[i] = static_cast<uint8_t>(words[count - 1] >> (8 * (i - whole)));
    }
    return length;
}

int remote_write4_block(mfile* mf, unsigned int offset, const void* data, int length)
{
    if (!ValidBlock(mf, data, length, kMaxBlock)) {
        return -1;
    }
    if (!HasBlockRequests(mf)) {
        return mwrite4_words(mf, offset, data, length);
    }
    // "U 0x<address> 0x<count>", " 0x<word>" per whole word, " 0x<bytes>".
    char request[32 + kMaxBlock / 4 * 11 + 12];
    char* out = request + std::snprintf(request, 32, "U 0x%08x 0x%08x", offset, length);
    const auto* bytes = static_cast<const uint8_t*>(data);
    int whole = length / 4 * 4;
    for (int i = 0; i < whole; i += 4) {
        uint32_t word;
        std::memcpy(&word, bytes + i, 4);
        out = PutHex(out, word, 8);
    }
    if (whole < length) {
        uint32_t tail = 0;
        // Built from the last byte down, so bytes[whole] ends up least significant. Bytes aa bb
        // give tail 0xbbaa, sent as " 0xbbaa", which the block read takes apart the same way.
        for (int i = length - 1; i >= whole; --i) {
            tail = tail << 8 | bytes[i];
        }
        out = PutHex(out, tail, 2 * (length - whole));
    }
    *out = '\0';
    // The length excludes the NUL written just above; Send adds its own.
    auto reply = Exchange(mf, request, static_cast<size_t>(out - request), kBlockReplySize);
    if (!reply) {
        return -1;
    }
    return IsOk(*reply) ? length : Refused();
}

int remote_read_device_id(mfile* mf, uint32_t* word)
{
    if (mf == nullptr || word == nullptr) {
        return Refused(EINVAL);
    }
    auto reply = Exchange(mf, "D", 1, kDeviceIdReplySize);
    if (!reply) {
        return -1;
    }
    uint32_t id = 0;
    if (!OkNumber(*reply, id)) {
        return Refused();
    }
    *word = id;
    return 4;
}

int remote_set_address_space(mfile* mf, int space)
{
    if (mf == nullptr) {
        return Refused(EINVAL);
    }
    // Unlike SetAddressSpace, this always sends "A", even for the space the server already holds.
    std::optional<bool> selected = SelectSpace(mf, space);
    if (!selected) {
        return -1;
    }
    return *selected ? 0 : Refused();
}

int remote_i2c_read(mfile* mf, int address_width, uint8_t secondary, unsigned int offset, void* data, int length)
{
    if (!ValidBlock(mf, data, length, kMaxI2cBlock)) {
        return -1;
    }
    char request[48];
    // Width 1, secondary 0x50, length 4 and offset 0x10 give "r 1 0x50 0x4 0x10".
    int requestLength = std::snprintf(request, sizeof(request), "r %d 0x%02x 0x%x 0x%x", address_width, secondary,
                                      static_cast<unsigned>(length), offset);
    auto reply = Exchange(mf, request, static_cast<size_t>(requestLength), kI2cReplySize);
    if (!reply) {
        return -1;
    }
    if (!IsOk(*reply)) {
        return Refused();
    }
    // "O <count> <digits>": exactly the bytes asked for, never more.
    Fields fields(*reply);
    uint32_t count = 0;
    // A count that differs from the length asked for is EBADMSG, even when the server would send
    // fewer bytes.
    if (!fields.NextNumber(count) || count != static_cast<uint32_t>(length)) {
        return Refused(EBADMSG);
    }
    // A zero count expects no digits field. The empty view then decodes zero bytes, and "O 0" is
    // the whole reply.
    std::optional<std::string_view> digits = count > 0 ? fields.Next() : std::string_view();
    uint8_t bytes[kMaxI2cBlock];
    if (!digits || !fields.AtEnd() || !DecodeHex(*digits, bytes, count)) {
        return Refused(EBADMSG);
    }
    // The bytes reach the caller only after the count, the digits and the reply's end have all
    // been checked.
    std::memcpy(data, bytes, count);
    return length;
}

int remote_i2c_write(mfile* mf, int address_width, uint8_t secondary, unsigned int offset, const void* data,
                     int length)
{
    if (!ValidBlock(mf, data, length, kMaxI2cBlock)) {
        return -1;
    }
    char head[48];
    // The header ends in a blank, and the digits follow it directly; a zero length leaves the
    // trailing blank as the request's end.
    std::snprintf(head, sizeof(head), "w %d 0x%02x 0x%x 0x%x ", address_width, secondary,
                  static_cast<unsigned>(length), offset);
    std::string request(head);
    AppendHex(request, static_cast<const uint8_t*>(data), static_cast<size_t>(length));
    auto reply = Exchange(mf, request, kI2cReplySize);
    if (!reply) {
        return -1;
    }
    return IsOk(*reply) ? length : Refused();
}

int remote_set_secondary(mfile* mf, int secondary)
{
    if (mf == nullptr) {
        return Refused(EINVAL);
    }
    char request[16];
    // Only the low eight bits of the secondary are sent.
    int length = std::snprintf(request, sizeof(request), "s %d", secondary & 0xff);
    auto reply = Exchange(mf, request, static_cast<size_t>(length), kSecondaryReplySize);
    if (!reply) {
        // Both a failed exchange and a refusal drop the connection, as the header promises.
        remote_disconnect(mf);
        return -1;
    }
    if (!IsOk(*reply)) {
        remote_disconnect(mf);
        return Refused(ENOENT);
    }
    return 0;
}

int remote_scan_i2c_secondaries(mfile* mf, uint8_t present[128])
{
    if (mf == nullptr || present == nullptr) {
        return Refused(EINVAL);
    }
    // Cleared first, so the caller sees no addresses on any failure.
    std::memset(present, 0, kSecondaryCount);
    auto reply = Exchange(mf, "S", 1, kScanReplySize);
    if (!reply) {
        return -1;
    }
    if (!IsOk(*reply)) {
        return Refused();
    }
    // Addresses are collected locally. Numbers of 128 and above are skipped, repeats are harmless,
    // and a bare "O" lists none.
    uint8_t found[kSecondaryCount] = {};
    Fields fields(*reply);
    while (!fields.AtEnd()) {
        uint32_t secondary = 0;
        if (!fields.NextNumber(secondary)) {
            return Refused();
        }
        if (secondary < kSecondaryCount) {
            found[secondary] = 1;
        }
    }
    std::memcpy(present, found, kSecondaryCount);
    return 0;
}

int icmd_execute_remote(mfile* mf, int opcode, void* data, int size, int read_only)
{
    // The 0xffff limit keeps the size within the request's four hex digits.
    if (mf == nullptr || size < 0 || size > 0xffff || (data == nullptr && size > 0)) {
        return Refused(EINVAL);
    }
    char head[32];
    // Opcode 0x1234 with an 8-byte image to write gives "I 0x1234 0x0008 W 0x" followed by 16
    // digits.
    std::snprintf(head, sizeof(head), "I 0x%04x 0x%04x %c", static_cast<unsigned>(opcode) & 0xffff,
                  static_cast<unsigned>(size), read_only ? 'R' : 'W');
    std::string request(head);
    auto* bytes = static_cast<uint8_t*>(data);
    if (!read_only) {
        request += " 0x";
        AppendHex(request, bytes, static_cast<size_t>(size));
    }
    // A write request is 20 + 2 × size characters plus the NUL, so 4123 admits images up to 2051
    // bytes. A read-only request always fits.
    if (request.size() + 1 > kIcmdMessageSize) {
        return Refused(EMSGSIZE);
    }
    // Send and Receive are called directly instead of Exchange, so that empty messages before the
    // reply can be skipped.
    if (SendPendingSpace(mf) != 0 || Send(mf, request) != 0) {
        return -1;
    }
    std::optional<std::string_view> reply;
    do {
        // Empty messages are passed over. Their time counts toward the reply's timeout.
        reply = Receive(mf, kIcmdMessageSize);
        if (!reply) {
            return -1;
        }
    } while (reply->empty());

    Fields fields(*reply);
    if (IsOk(*reply)) {
        // "O <image>", the image as two digits per byte, "0x" before them or not.
        std::optional<std::string_view> image = fields.AtEnd() ? std::string_view() : fields.Next();
        if (!image || !fields.AtEnd()) {
            return Refused(EBADMSG);
        }
        // A leading "0x" is optional and removed before decoding.
        if (image->substr(0, 2) == "0x") {
            image->remove_prefix(2);
        }
        // The image is decoded into a temporary buffer, so data keeps its contents when the digits
        // are malformed or their count is not exactly 2 × size.
        std::string answer(static_cast<size_t>(size), '\0');
        if (!DecodeHex(*image, reinterpret_cast<uint8_t*>(answer.data()), answer.size())) {
            return Refused(EBADMSG);
        }
        std::memcpy(bytes, answer.data(), answer.size());
        return 0;
    }
    // "E <result>", and "<syndrome>" after it from server minor 6 on.
    uint32_t result = 0;
    // Any reply not starting with 'O' is read as a failure result; Fields skips that first
    // character, whatever it is.
    if (!fields.NextNumber(result)) {
        return Refused(EBADMSG);
    }
    // From minor 6 on, a syndrome may follow the result. It is stored only when it parses and ends
    // the reply.
    if (mf->remote_minor > 5 && !fields.AtEnd()) {
        uint32_t syndrome = 0;
        if (!fields.NextNumber(syndrome) || !fields.AtEnd()) {
            return Refused(EBADMSG);
        }
        mf->syndrome = syndrome;
    }
    // The server said the command failed, whatever number it gave.
    return result != 0 ? static_cast<int>(result) : ME_GENERAL_ERROR;
}

}  // extern "C"

namespace zqcr {

namespace {

// The server's node of the device becomes its paired node.
int SwitchPath(mfile* mf)
{
    // The access type is read before the switch and returned; remote_switch_path's own result is
    // not passed on.
    int before = static_cast<int>(mf->access_type);
    remote_switch_path(mf);
    return before;
}

// Servers from version 1.6 on answer the id themselves; a failure is final.
int ReadIdWord(mfile* mf, unsigned int address, uint32_t* word)
{
    if (mf->remote_minor > 5) {
        // From minor 6 on, the "D" request answers and address is not used. Any result other than
        // 4 becomes -1, with no fallback to a word read.
        return remote_read_device_id(mf, word) == 4 ? 4 : -1;
    }
    return mread4(mf, address, word);
}

// Address spaces came with server version 1.4. The server keeps the space
// it selected last: selecting it again is no request.
int SetAddressSpace(mfile* mf, int space)
{
    // Servers before minor 4 get no request, just -1.
    if (mf->remote_minor < 4) {
        return -1;
    }
    // A space equal to the last one selected drops any pending restore, since the server already
    // holds that space.
    if (space == mf->remote.selected_space) {
        mf->remote.space_pending = 0;
        return 0;
    }
    return remote_set_address_space(mf, space);
}

int DeferAddressSpace(mfile* mf, int space)
{
    if (mf->remote_minor < 4) {
        return -1;
    }
    // Only marks the handle. The next request through SendPendingSpace selects the handle's
    // address_space first, and only when it differs from the server's last selection.
    mf->remote.space_pending = space != mf->remote.selected_space;
    return 0;
}

}  // namespace

// The remote row of the transport table. Setup maps every nonzero result of remote_open to -1, and
// blocks are offered in 512-byte transfers.
extern const Transport kRemoteTransport = {
    .name = "remote device server",
    .access_type = ACCESS_REMOTE,
    .setup = [](mfile* mf, const OpenArgs& args) { return remote_open(args.name, mf, args.option) == 0 ? 0 : -1; },
    .close = remote_close,
    .read4 = remote_read4,
    .write4 = remote_write4,
    .read_block = remote_read4_block,
    .write_block = remote_write4_block,
    .block_size = [](mfile*) { return kMaxBlock; },
    .switch_node = SwitchPath,
    .read_id_word = ReadIdWord,
    .set_address_space = SetAddressSpace,
    .restore_address_space = DeferAddressSpace,
};

}  // namespace zqcr
