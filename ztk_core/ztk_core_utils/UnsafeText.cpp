#include "ztk_core/ztk_core_utils/UnsafeText.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace ztk_core {

namespace {

// Control characters, the format characters of Unicode 14, the other
// default-ignorable code points, and the separators but the ASCII space.
constexpr struct {
    char32_t first;
    char32_t last;
} kUnsafeCodePoints[] = {
    {0x0000, 0x001f},   // C0 controls
    {0x007f, 0x00a0},   // DEL, C1 controls, no-break space
    {0x00ad, 0x00ad},   // soft hyphen
    {0x034f, 0x034f},   // combining grapheme joiner
    {0x0600, 0x0605},   // Arabic number signs
    {0x061c, 0x061c},   // Arabic letter mark
    {0x06dd, 0x06dd},   // Arabic end of ayah
    {0x070f, 0x070f},   // Syriac abbreviation mark
    {0x0890, 0x0891},   // Arabic currency marks above
    {0x08e2, 0x08e2},   // Arabic disputed end of ayah
    {0x115f, 0x1160},   // Hangul fillers
    {0x1680, 0x1680},   // Ogham space mark
    {0x17b4, 0x17b5},   // Khmer inherent vowels
    {0x180b, 0x180f},   // Mongolian variation selectors and vowel separator
    {0x2000, 0x200f},   // spaces of other widths, zero-width characters, directional marks
    {0x2028, 0x202f},   // line and paragraph separators, directional embeddings and overrides, narrow space
    {0x205f, 0x206f},   // mathematical space, word joiner, invisible operators, directional isolates
    {0x3000, 0x3000},   // ideographic space
    {0x3164, 0x3164},   // Hangul filler
    {0xfe00, 0xfe0f},   // variation selectors
    {0xfeff, 0xfeff},   // zero-width no-break space
    {0xffa0, 0xffa0},   // halfwidth Hangul filler
    {0xfff0, 0xfffb},   // interlinear annotation and what is reserved before it
    {0x110bd, 0x110bd}, // Kaithi number sign
    {0x110cd, 0x110cd}, // Kaithi number sign above
    {0x13430, 0x1343f}, // Egyptian hieroglyph format controls
    {0x1bca0, 0x1bca3}, // shorthand format controls
    {0x1d173, 0x1d17a}, // musical beam and phrase controls
    {0xe0000, 0xe0fff}, // tags, variation selectors supplement
};

struct Decoded {
    char32_t code;
    size_t length; // 0: no valid UTF-8 sequence starts here
};

// Valid UTF-8 only: no overlong form, no surrogate, nothing past U+10FFFF,
// no sequence cut short.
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

struct Character {
    size_t length;
    bool unsafe;
};

// The character that starts text: its length in bytes (1 for a byte that
// is no part of valid UTF-8), and whether it is unsafe. text is not empty.
Character FirstCharacter(std::string_view text)
{
    const Decoded decoded = DecodeUtf8(text);
    if (decoded.length == 0) {
        return {1, true};
    }
    const bool unsafe = std::ranges::any_of(kUnsafeCodePoints, [&](const auto& range) {
        return decoded.code >= range.first && decoded.code <= range.last;
    });
    return {decoded.length, unsafe};
}

}  // namespace

bool HoldsUnsafeText(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const Character character = FirstCharacter(text.substr(at));
        if (character.unsafe) {
            return true;
        }
        at += character.length;
    }
    return false;
}

std::string EscapeUnsafeText(std::string_view text, LineLayout layout)
{
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        const Character character = FirstCharacter(text.substr(at));
        const bool kept = layout == LineLayout::kKept && (text[at] == '\n' || text[at] == '\t');
        if (!character.unsafe || kept) {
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

}  // namespace ztk_core
