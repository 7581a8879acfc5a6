/*
 * Fetches a BMC's firmware inventory over HTTPS and keeps the access token out of what is logged
 * or printed. SendGetCommand sets up a libcurl easy handle with the token header, certificate
 * checks, a time-out and a size cap. It collects the body into a Body through AppendBody, and
 * throws on a transfer, size or HTTP failure. Shown, MaskToken and CarriesToken share the file's
 * decoders: CarriesToken searches the text and every form reached by undoing up to three layers of
 * JSON escapes or percent-encoding, and the other two withhold the whole text when masking cannot
 * remove the token.
 */
#include "dvk_tool/redfish/RedfishAccess.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include "dvk_tool/redfish/RedfishLog.h"
#include "ztk_core/ztk_core_utils/TestSetting.h"

namespace {

constexpr const char* kSource = "redfish/RedfishAccess.cpp";

// Owns the handle and the header list, so every throw after its creation frees both;
// curl_slist_free_all accepts null, so a failed append is covered too.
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
    // OR-ing with 0x20 folds an upper-case letter to lower case: 'B' (0x42) becomes 'b' (0x62),
    // which gives 11.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        return (c | 0x20) - 'a' + 10;
    }
    return -1;
}

// The four hex digits at text[at], or -1.
long HexQuad(const std::string& text, size_t at)
{
    // Fewer than four characters left, or any character that is not hex, gives -1. Example: "00e9"
    // gives 233.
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
    // Encodes by code-point range into one to four bytes. Example: 0xE9 gives the bytes 0xC3 0xA9.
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
        // A backslash that is not the last character starts a possible escape; a final backslash
        // is copied as it is.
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
        // A '%' needs two characters after it, both hex; otherwise the '%' is copied. Example:
        // "%2F" gives '/', while "%4" at the end and "%zz" stay as they are.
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

}  // namespace

std::string RedfishAccess::Shown(const std::string& text, const std::string& token, ztk_core::LineLayout layout)
{
    // Masked first: the token's own bytes would no longer match once escaped.
    std::string shown = ztk_core::EscapeUnsafeText(MaskToken(text, token), layout);
    // Escaping can itself spell the token, so the escaped text is checked again.
    return CarriesToken(shown, token) ? std::string(kWithheld) : shown;
}

bool RedfishAccess::CarriesToken(const std::string& text, const std::string& token)
{
    // An empty token would be found in every text, so it is never looked for.
    if (token.empty()) {
        return false;
    }
    // A reply's strings are JSON-escaped, and a text inside one (an id, a
    // URI) may be escaped or percent-encoded again: every way of undoing up
    // to three such layers is looked at.
    constexpr int kLayers = 3;
    std::vector<std::string> forms{text};
    // The search is breadth-first, with forms[from, to) holding one layer's forms, so at most 1 +
    // 2 + 4 + 8 = 15 forms are searched. A decoding that changes nothing is not added.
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
    // The search resumes past the inserted mask, so a token that occurs inside "(token)" is not
    // replaced again and again. Example: token "ok" in "a=ok&b=ok" is replaced at 2, then searched
    // for from 9 and replaced at 12.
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
    // The test is written as a subtraction so that no sum can overflow; text.size() never exceeds
    // kMaxReplyBytes, so the subtraction cannot wrap.
    if (bytes > kMaxReplyBytes - reply.text.size()) {
        reply.tooLarge = true;
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error, and
        // tooLarge tells this case apart from other failures.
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
    // libcurl's global setup runs once per process, even when first calls happen at the same time.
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
    // tooLarge is checked first because its abort shows up in result as a write error; a reply
    // whose announced length exceeds the cap fails with CURLE_FILESIZE_EXCEEDED instead.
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
    // Only codes from 400 up are errors; the bodies of other codes are returned as they came.
    if (code >= 400) {
        REDFISH_THROW(kSource, "HTTP error: " + std::to_string(code));
    }
    // A service that echoes the request's token does not bring it into the
    // log, nor does it write to the terminal through it; a reply laid out
    // over lines keeps its layout.
    auto colon = header.find(": ");
    REDFISH_LOG(kSource, ztk_core::kLogDebug,
                "Response: " + Shown(body.text, colon == std::string::npos ? "" : header.substr(colon + 2),
                                     ztk_core::LineLayout::kKept));
    return std::move(body.text);
}
