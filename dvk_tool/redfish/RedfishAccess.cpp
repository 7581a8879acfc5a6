#include "dvk_tool/redfish/RedfishAccess.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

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

}  // namespace

std::string RedfishAccess::MaskToken(std::string text, const std::string& token)
{
    if (token.empty()) {
        return text;
    }
    constexpr std::string_view kMask = "(token)";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + kMask.size())) {
        text.replace(at, token.size(), kMask);
    }
    return text;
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
