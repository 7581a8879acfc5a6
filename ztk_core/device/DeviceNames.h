#pragma once

// The forms of device names. Every reader of a device name goes through this
// one table: the kind lookup of the device access library
// (mdev_kind_from_name), its open, its user-level open, and the device
// factory of this framework. A row is one marker text and, side by side,
// what each reader makes of it; where the readers' rules differ, each keeps
// its own column, so the differences are in one place.
//
// A transport of the device access library joins by giving its name forms a
// row here (or a column in an existing row): the access type an open gives
// them, and the device class the factory makes for them.

#include <cstdint>
#include <span>
#include <string_view>

#include "ztk_core/device/AccessTypes.h"
#include "ztk_core/device/DeviceKinds.h"

namespace ztk_core {

namespace kinds {
#define ZTK_KIND_CONSTANT(name, value) constexpr uint32_t name = (value);
ZTK_DEVICE_KINDS(ZTK_KIND_CONSTANT)
#undef ZTK_KIND_CONSTANT
}  // namespace kinds

namespace access {
#define ZTK_ACCESS_CONSTANT(name, value) constexpr uint32_t name = (value);
ZTK_ACCESS_TYPES(ZTK_ACCESS_CONSTANT)
#undef ZTK_ACCESS_CONSTANT
}  // namespace access

// Where a marker counts.
enum class Where : uint8_t {
    kAnywhere,  // anywhere in the name
    kWordStart, // at the start of the name or after a character that is no letter or digit
    kPrefix,    // at the start of the name
    kSuffix,    // at the end of the name, with at least one character before it
};

// What the kind lookup makes of a marker, in the order of its steps.
enum class KindRule : uint8_t {
    kNone,
    kAdd,      // adds its bits
    kRemote,   // the ':' rule: replaces what was gathered by the remote bit (or PCI, see KindOfName)
    kAddLate,  // adds its bits after the ':' rule
    kAddress,  // an in-band address: only the first such marker in the name counts, and it adds
               // its bits when a number follows that ends the name or ends at ','
    kReplace,  // replaces every bit; of these, the last row that matches wins
};

// The opens that give a name a row's access type.
enum OpenReader : uint8_t {
    kOpen = 1,          // the open by name (mdev_open and its siblings)
    kUserLevelOpen = 2, // the user-level open (mdev_open_pci)
};

struct NameForm {
    std::string_view marker;
    Where where;
    KindRule kindRule;
    uint32_t kind;
    // The access type an open gives a name holding the marker (0: none);
    // of the rows an open reads, the first in table order wins.
    uint32_t accessType;
    uint8_t opens;
    // The device class the factory makes (a communication type, 0: none);
    // of the rows that match, the lowest class wins.
    int32_t deviceClass;
    // In-band addresses: what may end the number after the marker, besides
    // the end of the name. The open refuses an in-band name without it.
    std::string_view addressEnds = {};
};

// The rows, at most kMaxNameForms of them (so a reader may keep something
// per row in a fixed array).
constexpr size_t kMaxNameForms = 64;
std::span<const NameForm> NameForms();

// Where the form's marker stands in the name by its rule, or npos.
size_t FindMarker(const NameForm& form, std::string_view name);

// The form's marker is followed by a number (base from its prefix) that
// ends the name or ends at one of the form's address ends.
bool AddressFollows(const NameForm& form, std::string_view name);

// The device kind flags of a name. userLevelMode is asked only for a name
// holding ':' and no other bit: such a name is remote when it also holds ','
// (host:port,device), else a PCI address, when the library works without
// its kernel module; outside that mode it is always remote.
uint32_t KindOfName(std::string_view name, bool (*userLevelMode)());

// The form that gives the name its access type for an open (a reader of
// OpenReader), or null.
const NameForm* OpenFormOf(std::string_view name, uint8_t reader);

// The device class the factory makes for the name, or 0.
int32_t DeviceClassOfName(std::string_view name);

}  // namespace ztk_core
