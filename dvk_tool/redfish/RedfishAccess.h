#pragma once

// HTTPS requests to a BMC's Redfish service: peer and host name verified
// against the system's trust store, redirects not followed.

#include <cstddef>
#include <string>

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

    // The character at text[at]: its length in bytes, and whether it must
    // not stand in a device name or reach a terminal as it is. Unsafe are
    // control characters, the format and separator characters that hide
    // text or change its order, and each byte that is not part of valid
    // UTF-8 (length 1). Past the end: length 0.
    struct Character {
        size_t length;
        bool unsafe;
    };
    static Character CharacterAt(const std::string& text, size_t at);
    static bool HoldsUnsafeCharacter(const std::string& text);
    // For logs and printed texts: the token masked as by MaskToken, then
    // each byte of an unsafe character as \xHH; kWithheld when the escaped
    // text spells the token.
    static std::string Shown(const std::string& text, const std::string& token);
};
