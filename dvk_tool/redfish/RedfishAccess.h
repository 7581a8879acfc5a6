#pragma once

// HTTPS requests to a BMC's Redfish service: peer and host name verified
// against the system's trust store, redirects not followed.

#include <cstddef>
#include <string>

#include "ztk_core/ztk_core_utils/UnsafeText.h"

class RedfishAccess {
public:
    static constexpr const char* kInventoryPath = "/redfish/v1/UpdateService/FirmwareInventory/";
    static constexpr long kTimeoutSeconds = 10;
    // Far above any inventory; a longer reply is refused as it arrives.
    static constexpr size_t kMaxReplyBytes = 1 << 20;

    // The body of the firmware inventory; ZtkGeneralException on failure.
    static std::string GetFirmwareInventory(const std::string& address, const std::string& header);
    static std::string SendGetCommand(const std::string& url, const std::string& header);
    // The receive callback: appends size * count bytes to the Body at body,
    // or takes none (which ends the transfer) past kMaxReplyBytes or when
    // memory runs out. Never throws: it is called from C.
    static size_t AppendBody(char* data, size_t size, size_t count, void* body);
    struct Body {
        std::string text;
        bool tooLarge = false;
    };

    // Whether text holds the token as it stands, or once its JSON escapes
    // are undone or it is percent-decoded (up to three layers, in any
    // order); false for an empty token.
    static bool CarriesToken(const std::string& text, const std::string& token);
    // For logs and printed texts: text with every occurrence of token
    // replaced, or kWithheld when it still carries the token in another
    // form; text as it is for an empty token.
    static std::string MaskToken(std::string text, const std::string& token);
    static constexpr const char* kWithheld = "(withheld: it holds the access token)";

    // For logs and printed texts: the token masked as by MaskToken, then
    // each byte of a character unsafe to show as \xHH (EscapeUnsafeText);
    // kWithheld when the escaped text spells the token.
    static std::string Shown(const std::string& text, const std::string& token,
                             ztk_core::LineLayout layout = ztk_core::LineLayout::kEscaped);
};
