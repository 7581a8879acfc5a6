#pragma once

// Register layouts made from one field list each.
//
// A layout is its field list, a macro <layout>_FIELDS(X) with one X(kind, ...)
// row per record member, followed by ZTK_LAYOUT(<layout>, <image bytes>).
// That defines the record `struct <layout>` (members in list order, each the
// smallest unsigned type that holds its field) and the functions
//   void <layout>_pack(const struct <layout>*, uint8_t* image)
//   void <layout>_unpack(struct <layout>*, const uint8_t* image)
//   constexpr uint32_t <layout>_size()
// and checks the list when it compiles: every row well formed, inside the
// image, and no two rows sharing a bit. ZTK_LAYOUT_PRINT(<layout>) adds
// <layout>_print (record, stream, indent) and <layout>_dump (record, stream).
//
// Rows; positions count bits from the most significant bit of byte 0:
//   X(FIELD, name, position, width)                    bit field, 1 to 32 bits
//   X(INTEGER, name, position, bytes)                  byte-aligned big-endian integer, 1 to 8 bytes
//   X(FIELD_ARRAY, name, count, position, width)       element i at position + i * width
//   X(INTEGER_ARRAY, name, count, position, bytes)     element i at position + i * 8 * bytes
//   X(LAYOUT, layout, name, byte_offset)               a nested layout
//   X(LAYOUT_ARRAY, layout, name, count, byte_offset)  element i at byte_offset + i * its size
//   X(TEXT, name, byte_offset, length)                 characters; the record adds a NUL after them
//   X(TEXT_ARRAY, name, count, byte_offset, length)    element i at byte_offset + i * length
//
// Pack writes only the bits of the fields, so the caller zeroes the image
// first; a value wider than its field keeps its low bits. Unpack zero-extends.
// Both sit on the register hot path: no allocation, no formatting.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "tools_layouts/adb_to_c_utils.h"

namespace ztk_layout {

// The record member type of a field of Bits bits.
template <uint32_t Bits>
using uint_t = std::conditional_t<
    Bits <= 8, uint8_t,
    std::conditional_t<Bits <= 16, uint16_t, std::conditional_t<Bits <= 32, uint32_t, uint64_t>>>;

// The bits one row occupies, and whether the row is well formed.
struct BitRange {
    uint64_t begin;
    uint64_t end;
    bool valid;
};

constexpr BitRange Row(uint64_t begin, uint64_t count, uint64_t element_bits, bool valid)
{
    return {begin, begin + count * element_bits, valid && count > 0 && element_bits > 0};
}

constexpr bool FieldListFits(std::initializer_list<BitRange> rows, uint64_t image_bits)
{
    for (const BitRange* a = rows.begin(); a != rows.end(); ++a) {
        if (!a->valid || a->end > image_bits) {
            return false;
        }
        for (const BitRange* b = rows.begin(); b != a; ++b) {
            if (a->begin < b->end && b->begin < a->end) {
                return false;
            }
        }
    }
    return true;
}

// Text is copied up to its NUL; the rest of the slot stays as the caller
// zeroed it, so no stale bytes behind the NUL reach the image.
inline void PutText(uint8_t* out, const char* text, size_t length)
{
    memcpy(out, text, strnlen(text, length));
}

inline void GetText(char* text, const uint8_t* in, size_t length)
{
    memcpy(text, in, length);
    text[length] = '\0';
}

// Arrays of whole big-endian integers the size of their record members move
// as blocks of 16 bytes, each element byte-swapped with shifts and masks
// that vector units without a byte shuffle have too (a plain swap
// instruction keeps the loop scalar). Elements of other sizes (3, 5, 6 or 7
// bytes) go one by one.
template <typename T>
inline T ToBigEndian(T value)
{
    if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(value);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(value);
    } else {
        return __builtin_bswap64(value);
    }
}

template <typename T>
struct Lanes {
    typedef T Vector __attribute__((vector_size(16)));
};

template <typename T, typename V>
inline V SwapLanes(V value)
{
    if constexpr (sizeof(T) == 8) {
        value = value << 32 | value >> 32;
    }
    if constexpr (sizeof(T) >= 4) {
        constexpr T kHalves = static_cast<T>(0x0000ffff0000ffffull);
        value = (value & kHalves) << 16 | (value >> 16 & kHalves);
    }
    constexpr T kBytes = static_cast<T>(0x00ff00ff00ff00ffull);
    return (value & kBytes) << 8 | (value >> 8 & kBytes);
}

// Moves count elements between two images of big-endian and host order.
template <typename T>
inline void SwapElements(uint8_t* to, const uint8_t* from, uint32_t count)
{
    using Vector = typename Lanes<T>::Vector;
    constexpr uint32_t kPerVector = sizeof(Vector) / sizeof(T);
    uint32_t i = 0;
#pragma GCC unroll 4
    for (; i + kPerVector <= count; i += kPerVector) {
        Vector lanes;
        memcpy(&lanes, from + i * sizeof(T), sizeof(lanes));
        lanes = SwapLanes<T>(lanes);
        memcpy(to + i * sizeof(T), &lanes, sizeof(lanes));
    }
    for (; i < count; ++i) {
        T element;
        memcpy(&element, from + i * sizeof(T), sizeof(T));
        element = ToBigEndian(element);
        memcpy(to + i * sizeof(T), &element, sizeof(T));
    }
}

template <uint32_t Bytes, uint32_t Count, typename T>
inline void PutIntegers(uint8_t* out, const T (&values)[Count])
{
    if constexpr (sizeof(T) == Bytes && Bytes == 1) {
        memcpy(out, values, Count);
    } else if constexpr (sizeof(T) == Bytes) {
        SwapElements<T>(out, reinterpret_cast<const uint8_t*>(values), Count);
    } else {
        for (uint32_t i = 0; i < Count; ++i) {
            adb2c_put_integer(out, i * 8 * Bytes, Bytes, values[i]);
        }
    }
}

template <uint32_t Bytes, uint32_t Count, typename T>
inline void GetIntegers(T (&values)[Count], const uint8_t* in)
{
    if constexpr (sizeof(T) == Bytes && Bytes == 1) {
        memcpy(values, in, Count);
    } else if constexpr (sizeof(T) == Bytes) {
        SwapElements<T>(reinterpret_cast<uint8_t*>(values), in, Count);
    } else {
        for (uint32_t i = 0; i < Count; ++i) {
            values[i] = static_cast<T>(adb2c_get_integer(in, i * 8 * Bytes, Bytes));
        }
    }
}

// Labels are padded to the column of the scalar fields; an array element's
// label ends one column earlier ("name_000" was padded as "name_%03d").
inline void PrintLabel(FILE* fd, int indent, const char* name, int index)
{
    constexpr int kColumn = 21;
    adb2c_print_tabs(fd, indent);
    int width = index < 0 ? fprintf(fd, "%s", name) : fprintf(fd, "%s_%03d", name, index) + 1;
    fprintf(fd, "%*s: ", width < kColumn ? kColumn - width : 0, "");
}

inline void PrintBits(FILE* fd, int indent, const char* name, int index, uint32_t value)
{
    PrintLabel(fd, indent, name, index);
    fprintf(fd, "0x%x\n", value);
}

inline void PrintInteger(FILE* fd, int indent, const char* name, int index, uint32_t bytes, uint64_t value)
{
    PrintLabel(fd, indent, name, index);
    fprintf(fd, "0x%0*llx\n", static_cast<int>(2 * bytes), static_cast<unsigned long long>(value));
}

}  // namespace ztk_layout

// Dispatch of a row to the expansion of its kind.
#define ZTK_LAYOUT_ROW_(step, kind, ...) ZTK_LAYOUT_##step##_##kind(__VA_ARGS__)

// Record members.
#define ZTK_LAYOUT_MEMBER_(kind, ...) ZTK_LAYOUT_ROW_(MEMBER, kind, __VA_ARGS__)
#define ZTK_LAYOUT_MEMBER_FIELD(name, pos, width) ::ztk_layout::uint_t<(width)> name;
#define ZTK_LAYOUT_MEMBER_INTEGER(name, pos, bytes) ::ztk_layout::uint_t<8 * (bytes)> name;
#define ZTK_LAYOUT_MEMBER_FIELD_ARRAY(name, count, pos, width) ::ztk_layout::uint_t<(width)> name[count];
#define ZTK_LAYOUT_MEMBER_INTEGER_ARRAY(name, count, pos, bytes) ::ztk_layout::uint_t<8 * (bytes)> name[count];
#define ZTK_LAYOUT_MEMBER_LAYOUT(layout, name, offset) struct layout name;
#define ZTK_LAYOUT_MEMBER_LAYOUT_ARRAY(layout, name, count, offset) struct layout name[count];
#define ZTK_LAYOUT_MEMBER_TEXT(name, offset, length) char name[(length) + 1];
#define ZTK_LAYOUT_MEMBER_TEXT_ARRAY(name, count, offset, length) char name[count][(length) + 1];

// Bits each row occupies, for the compile-time check.
#define ZTK_LAYOUT_RANGE_(kind, ...) ZTK_LAYOUT_ROW_(RANGE, kind, __VA_ARGS__)
#define ZTK_LAYOUT_RANGE_FIELD(name, pos, width) ::ztk_layout::Row((pos), 1, (width), (width) <= 32),
#define ZTK_LAYOUT_RANGE_INTEGER(name, pos, bytes) \
    ::ztk_layout::Row((pos), 1, 8 * (bytes), (pos) % 8 == 0 && (bytes) <= 8),
#define ZTK_LAYOUT_RANGE_FIELD_ARRAY(name, count, pos, width) ::ztk_layout::Row((pos), (count), (width), (width) <= 32),
#define ZTK_LAYOUT_RANGE_INTEGER_ARRAY(name, count, pos, bytes) \
    ::ztk_layout::Row((pos), (count), 8 * (bytes), (pos) % 8 == 0 && (bytes) <= 8),
#define ZTK_LAYOUT_RANGE_LAYOUT(layout, name, offset) ::ztk_layout::Row(8 * (offset), 1, 8 * layout##_size(), true),
#define ZTK_LAYOUT_RANGE_LAYOUT_ARRAY(layout, name, count, offset) \
    ::ztk_layout::Row(8 * (offset), (count), 8 * layout##_size(), true),
#define ZTK_LAYOUT_RANGE_TEXT(name, offset, length) ::ztk_layout::Row(8 * (offset), 1, 8 * (length), true),
#define ZTK_LAYOUT_RANGE_TEXT_ARRAY(name, count, offset, length) \
    ::ztk_layout::Row(8 * (offset), (count), 8 * (length), true),

// Record to image.
#define ZTK_LAYOUT_PACK_(kind, ...) ZTK_LAYOUT_ROW_(PACK, kind, __VA_ARGS__)
#define ZTK_LAYOUT_PACK_FIELD(name, pos, width) adb2c_put_bits(image, (pos), (width), record->name);
#define ZTK_LAYOUT_PACK_INTEGER(name, pos, bytes) adb2c_put_integer(image, (pos), (bytes), record->name);
#define ZTK_LAYOUT_PACK_FIELD_ARRAY(name, count, pos, width) \
    for (uint32_t i = 0; i < (count); ++i) adb2c_put_bits(image, (pos) + i * (width), (width), record->name[i]);
#define ZTK_LAYOUT_PACK_INTEGER_ARRAY(name, count, pos, bytes) \
    ::ztk_layout::PutIntegers<(bytes), (count)>(image + (pos) / 8, record->name);
#define ZTK_LAYOUT_PACK_LAYOUT(layout, name, offset) layout##_pack(&record->name, image + (offset));
#define ZTK_LAYOUT_PACK_LAYOUT_ARRAY(layout, name, count, offset) \
    for (uint32_t i = 0; i < (count); ++i) layout##_pack(&record->name[i], image + (offset) + i * layout##_size());
#define ZTK_LAYOUT_PACK_TEXT(name, offset, length) ::ztk_layout::PutText(image + (offset), record->name, (length));
#define ZTK_LAYOUT_PACK_TEXT_ARRAY(name, count, offset, length) \
    for (uint32_t i = 0; i < (count); ++i)                       \
        ::ztk_layout::PutText(image + (offset) + i * (length), record->name[i], (length));

// Image to record.
#define ZTK_LAYOUT_UNPACK_(kind, ...) ZTK_LAYOUT_ROW_(UNPACK, kind, __VA_ARGS__)
#define ZTK_LAYOUT_UNPACK_FIELD(name, pos, width) \
    record->name = static_cast<::ztk_layout::uint_t<(width)>>(adb2c_get_bits(image, (pos), (width)));
#define ZTK_LAYOUT_UNPACK_INTEGER(name, pos, bytes) \
    record->name = static_cast<::ztk_layout::uint_t<8 * (bytes)>>(adb2c_get_integer(image, (pos), (bytes)));
#define ZTK_LAYOUT_UNPACK_FIELD_ARRAY(name, count, pos, width) \
    for (uint32_t i = 0; i < (count); ++i)                     \
        record->name[i] = static_cast<::ztk_layout::uint_t<(width)>>(adb2c_get_bits(image, (pos) + i * (width), (width)));
#define ZTK_LAYOUT_UNPACK_INTEGER_ARRAY(name, count, pos, bytes) \
    ::ztk_layout::GetIntegers<(bytes), (count)>(record->name, image + (pos) / 8);
#define ZTK_LAYOUT_UNPACK_LAYOUT(layout, name, offset) layout##_unpack(&record->name, image + (offset));
#define ZTK_LAYOUT_UNPACK_LAYOUT_ARRAY(layout, name, count, offset) \
    for (uint32_t i = 0; i < (count); ++i) layout##_unpack(&record->name[i], image + (offset) + i * layout##_size());
#define ZTK_LAYOUT_UNPACK_TEXT(name, offset, length) ::ztk_layout::GetText(record->name, image + (offset), (length));
#define ZTK_LAYOUT_UNPACK_TEXT_ARRAY(name, count, offset, length) \
    for (uint32_t i = 0; i < (count); ++i)                         \
        ::ztk_layout::GetText(record->name[i], image + (offset) + i * (length), (length));

// One line per field: bit fields in plain hex, integers in all their digits.
#define ZTK_LAYOUT_PRINT_(kind, ...) ZTK_LAYOUT_ROW_(PRINT, kind, __VA_ARGS__)
#define ZTK_LAYOUT_PRINT_FIELD(name, pos, width) ::ztk_layout::PrintBits(fd, indent_level, #name, -1, record->name);
#define ZTK_LAYOUT_PRINT_INTEGER(name, pos, bytes) \
    ::ztk_layout::PrintInteger(fd, indent_level, #name, -1, (bytes), record->name);
#define ZTK_LAYOUT_PRINT_FIELD_ARRAY(name, count, pos, width) \
    for (int i = 0; i < (count); ++i) ::ztk_layout::PrintBits(fd, indent_level, #name, i, record->name[i]);
#define ZTK_LAYOUT_PRINT_INTEGER_ARRAY(name, count, pos, bytes) \
    for (int i = 0; i < (count); ++i)                            \
        ::ztk_layout::PrintInteger(fd, indent_level, #name, i, (bytes), record->name[i]);
#define ZTK_LAYOUT_PRINT_LAYOUT(...) static_assert(false, "no print format for nested layouts");
#define ZTK_LAYOUT_PRINT_LAYOUT_ARRAY(...) static_assert(false, "no print format for nested layouts");
#define ZTK_LAYOUT_PRINT_TEXT(...) static_assert(false, "no print format for text fields");
#define ZTK_LAYOUT_PRINT_TEXT_ARRAY(...) static_assert(false, "no print format for text fields");

#define ZTK_LAYOUT(layout, image_bytes)                                                                        \
    struct layout {                                                                                            \
        layout##_FIELDS(ZTK_LAYOUT_MEMBER_)                                                                    \
    };                                                                                                         \
    constexpr uint32_t layout##_size() { return (image_bytes); }                                               \
    static_assert(::ztk_layout::FieldListFits({layout##_FIELDS(ZTK_LAYOUT_RANGE_)}, 8ull * (image_bytes)),    \
                  "field list of " #layout ": a row is malformed, lies outside the image or overlaps another"); \
    inline void layout##_pack(const struct layout* record, uint8_t* image) { layout##_FIELDS(ZTK_LAYOUT_PACK_) } \
    inline void layout##_unpack(struct layout* record, const uint8_t* image) { layout##_FIELDS(ZTK_LAYOUT_UNPACK_) }

#define ZTK_LAYOUT_PRINT(layout)                                                           \
    inline void layout##_print(const struct layout* record, FILE* fd, int indent_level)    \
    {                                                                                      \
        adb2c_print_tabs(fd, indent_level);                                                \
        fprintf(fd, "======== " #layout " ========\n");                                    \
        layout##_FIELDS(ZTK_LAYOUT_PRINT_)                                                 \
    }                                                                                      \
    inline void layout##_dump(const struct layout* record, FILE* fd) { layout##_print(record, fd, 0); }
