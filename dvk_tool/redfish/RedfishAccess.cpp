#include "dvk_tool/redfish/RedfishAccess.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "dvk_tool/redfish/RedfishLog.h"
#include "ztk_core/ztk_core_utils/TestSetting.h"

namespace {

constexpr const char* kSource = "redfish/RedfishAccess.cpp";

struct EasyHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle()
    {
        curl_slist_free_all(headers);
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
};

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// The four hex digits at text[at], or -1.
long HexQuad(const std::string& text, size_t at)
{
    if (at + 4 > text.size()) {
        return -1;
    }
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

void AppendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The escapes of JSON strings undone wherever they stand; what is no escape
// stays as it is.
std::string JsonUnescaped(const std::string& text)
{
    constexpr std::string_view kEscaped = "\\\"/bfnrt";
    constexpr std::string_view kMeant = "\\\"/\b\f\n\r\t";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text[at] != '\\' || at + 1 == text.size()) {
            out += text[at++];
            continue;
        }
        if (const size_t one = kEscaped.find(text[at + 1]); one != std::string_view::npos) {
            out += kMeant[one];
            at += 2;
            continue;
        }
        long code = text[at + 1] == 'u' ? HexQuad(text, at + 2) : -1;
        if (code < 0) {
            out += text[at++];
            continue;
        }
        at += 6;
        if (code >= 0xd800 && code < 0xdc00 && text.compare(at, 2, "\\u") == 0) {
            const long low = HexQuad(text, at + 2);
            if (low >= 0xdc00 && low < 0xe000) {
                code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                at += 6;
            }
        }
        AppendUtf8(out, static_cast<unsigned long>(code));
    }
    return out;
}

std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const int high = text[at] == '%' && at + 2 < text.size() ? HexValue(text[at + 1]) : -1;
        const int low = high < 0 ? -1 : HexValue(text[at + 2]);
        if (low < 0) {
            out += text[at++];
            continue;
        }
        out += static_cast<char>(high * 16 + low);
        at += 3;
    }
    return out;
}

// Code points unsafe to show as they are: controls drive the terminal or
// split a line; the others are invisible or reorder what follows them, so
// that a name reads other than it is.
constexpr struct {
    char32_t first;
    char32_t last;
} kUnsafeCodePoints[] = {
    {0x0000, 0x001f}, // C0
    {0x007f, 0x007f}, // DEL
    {0x0080, 0x009f}, // C1
    {0x00ad, 0x00ad}, // soft hyphen
    {0x061c, 0x061c}, // Arabic letter mark
    {0x200b, 0x200f}, // zero-width characters, directional marks
    {0x2028, 0x2029}, // line and paragraph separators
    {0x202a, 0x202e}, // directional embeddings and overrides
    {0x2060, 0x2064}, // word joiner, invisible operators
    {0x2066, 0x2069}, // directional isolates
    {0xfeff, 0xfeff}, // zero-width no-break space
};

struct Decoded {
    char32_t code;
    size_t length; // 0: no valid UTF-8 sequence starts here
};

// Valid UTF-8 only: no overlong form, no surrogate, nothing past U+10FFFF.
Decoded DecodeUtf8(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    size_t length = 0;
    char32_t least = 0; // below it the form is overlong
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        least = 0x10000;
    } else {
        return {0, 0};
    }
    if (text.size() < length) {
        return {0, 0};
    }
    char32_t code = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return {0, 0};
        }
        code = code << 6 | (byte(i) & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return {0, 0};
    }
    return {code, length};
}

std::string EscapeUnsafeCharacters(const std::string& text)
{
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        const auto character = RedfishAccess::CharacterAt(text, at);
        if (!character.unsafe) {
            shown.append(text, at, character.length);
            at += character.length;
            continue;
        }
        for (const size_t end = at + character.length; at < end; ++at) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(text[at]));
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace

RedfishAccess::Character RedfishAccess::CharacterAt(const std::string& text, size_t at)
{
    if (at >= text.size()) {
        return {0, false};
    }
    const Decoded decoded = DecodeUtf8(std::string_view(text).substr(at));
    if (decoded.length == 0) {
        return {1, true};
    }
    const bool unsafe = std::ranges::any_of(kUnsafeCodePoints, [&](const auto& range) {
        return decoded.code >= range.first && decoded.code <= range.last;
    });
    return {decoded.length, unsafe};
}

bool RedfishAccess::HoldsUnsafeCharacter(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        const Character character = CharacterAt(text, at);
        if (character.unsafe) {
            return true;
        }
        at += character.length;
    }
    return false;
}

std::string RedfishAccess::Shown(const std::string& text, const std::string& token)
{
    // Masked first: the token's own bytes would no longer match once escaped.
    std::string shown = EscapeUnsafeCharacters(MaskToken(text, token));
    return CarriesToken(shown, token) ? std::string(kWithheld) : shown;
}

bool RedfishAccess::CarriesToken(const std::string& text, const std::string& token)
{
    if (token.empty()) {
        return false;
    }
    // A reply's strings are JSON-escaped, and a text inside one (an id, a
    // URI) may be escaped or percent-encoded again: every way of undoing up
    // to three such layers is looked at.
    constexpr int kLayers = 3;
    std::vector<std::string> forms{text};
    for (size_t layer = 0, from = 0; layer <= kLayers; ++layer) {
        const size_t to = forms.size();
        for (size_t i = from; i < to; ++i) {
            if (forms[i].find(token) != std::string::npos) {
                return true;
            }
            if (layer == kLayers) {
                continue;
            }
            for (std::string decoded : {JsonUnescaped(forms[i]), PercentDecoded(forms[i])}) {
                if (decoded != forms[i]) {
                    forms.push_back(std::move(decoded));
                }
            }
        }
        from = to;
    }
    return false;
}

std::string RedfishAccess::MaskToken(std::string text, const std::string& token)
{
    if (token.empty()) {
        return text;
    }
    constexpr std::string_view kMask = "(token)";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + kMask.size())) {
        text.replace(at, token.size(), kMask);
    }
    // Escaped or percent-encoded, the token cannot be masked in place.
    return CarriesToken(text, token) ? std::string(kWithheld) : text;
}

size_t RedfishAccess::AppendBody(char* data, size_t size, size_t count, void* body)
{
    Body& reply = *static_cast<Body*>(body);
    const size_t bytes = size * count;
    if (bytes > kMaxReplyBytes - reply.text.size()) {
        reply.tooLarge = true;
        return 0;
    }
    try {
        reply.text.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

std::string RedfishAccess::GetFirmwareInventory(const std::string& address, const std::string& header)
{
    return SendGetCommand("https://" + address + kInventoryPath, header);
}

std::string RedfishAccess::SendGetCommand(const std::string& url, const std::string& header)
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    Body body;
    EasyHandle handle;
    if (handle.curl == nullptr) {
        REDFISH_THROW(kSource, "Failed init the curl object");
    }
    handle.headers = curl_slist_append(nullptr, header.c_str());
    if (handle.headers == nullptr) {
        REDFISH_THROW(kSource, "Failed init the curl object");
    }
    curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.curl, CURLOPT_WRITEFUNCTION, &RedfishAccess::AppendBody);
    curl_easy_setopt(handle.curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle.curl, CURLOPT_HTTPHEADER, handle.headers);
    curl_easy_setopt(handle.curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle.curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The test setting ZTK_TEST_REDFISH_TIMEOUT_MS replaces the time-out.
    const auto timeout = ztk_core::TestSettingOr("ZTK_TEST_REDFISH_TIMEOUT_MS", std::chrono::seconds(kTimeoutSeconds));
    curl_easy_setopt(handle.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // A reply that announces its length is refused before its body comes.
    curl_easy_setopt(handle.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));

    CURLcode result = curl_easy_perform(handle.curl);
    if (body.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        REDFISH_THROW(kSource, "The BMC's reply is too large: more than " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    if (result != CURLE_OK) {
        std::ostringstream text;
        text << "curl_easy_perform failed with error: " << curl_easy_strerror(result);
        REDFISH_THROW(kSource, text.str());
    }
    long code = 0;
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400) {
        REDFISH_THROW(kSource, "HTTP error: " + std::to_string(code));
    }
    // A service that echoes the request's token does not bring it into the log.
    auto colon = header.find(": ");
    REDFISH_LOG(kSource, ztk_core::kLogDebug,
                "Response: " + MaskToken(body.text, colon == std::string::npos ? "" : header.substr(colon + 2)));
    return std::move(body.text);
}
