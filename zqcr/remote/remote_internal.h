#pragma once

// Internals of the remote client shared by its files: the connection's
// message exchange and the strict reading of replies.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zqcr/zqcr.h"

namespace zqcr::remote {

// ---- the connection -----------------------------------------------------------

// Sends text and its terminating NUL. 0, or -1 with errno; a connection that
// failed is closed.
int Send(mfile* mf, const char* text, size_t length);
inline int Send(mfile* mf, const std::string& text)
{
    return Send(mf, text.c_str(), text.size());
}

// The next message from the server, without its NUL; valid until the next
// call. size is what the request admits, NUL included: a longer reply is
// consumed and refused with EMSGSIZE, the connection staying in step. Any
// failure of the connection closes it.
std::optional<std::string_view> Receive(mfile* mf, size_t size);

// Selects the handle's address space at the server when a restore of it is
// still to be sent (see zqcr_transport::restore_address_space); every other
// request goes after it, so the server serves each in the space it would
// have had. 0, or -1 when the connection failed.
int SendPendingSpace(mfile* mf);

// One request and its reply, after a pending address space.
std::optional<std::string_view> Exchange(mfile* mf, const char* request, size_t length, size_t replySize);
inline std::optional<std::string_view> Exchange(mfile* mf, const std::string& request, size_t replySize)
{
    return Exchange(mf, request.c_str(), request.size(), replySize);
}

// ---- names ----------------------------------------------------------------------

// The longest device part the server's open request takes.
constexpr size_t kMaxDevicePart = 36;

struct RemoteName {
    std::string host;
    int port = 0;
    std::string device;
};

// "host:port,device" after the name's last '/', with '@' standing for '/'.
// Nothing, with errno EINVAL, for any other form.
std::optional<RemoteName> ParseRemoteName(const char* name);

// ---- replies --------------------------------------------------------------------

inline bool IsOk(std::string_view reply)
{
    return !reply.empty() && reply[0] == 'O';
}

// An unsigned 32-bit number, base from its prefix ("0x" hexadecimal, "0"
// octal, else decimal), and nothing else: no sign, blank or trailing text.
inline bool ParseNumber(std::string_view text, uint32_t& value)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    return !text.empty() && error == std::errc() && stop == end;
}

// A decimal number of at most max, and nothing else: no sign, blank, prefix
// or trailing text.
inline bool ParseDecimal(std::string_view text, uint32_t max, uint32_t& value)
{
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && stop == end && value <= max;
}

// The fields of a reply after its first character, each led by one blank.
class Fields {
public:
    explicit Fields(std::string_view reply) : rest_(reply.empty() ? reply : reply.substr(1)) {}

    std::optional<std::string_view> Next()
    {
        if (rest_.size() < 2 || rest_[0] != ' ' || rest_[1] == ' ') {
            return std::nullopt;
        }
        rest_.remove_prefix(1);
        std::string_view field = rest_.substr(0, rest_.find(' '));
        rest_.remove_prefix(field.size());
        return field;
    }
    bool NextNumber(uint32_t& value)
    {
        auto field = Next();
        return field && ParseNumber(*field, value);
    }
    bool AtEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// Two hexadecimal digits per byte, exactly count bytes.
bool DecodeHex(std::string_view digits, uint8_t* bytes, size_t count);
// Appends two lower-case hexadecimal digits per byte.
void AppendHex(std::string& text, const uint8_t* bytes, size_t count);

}  // namespace zqcr::remote
