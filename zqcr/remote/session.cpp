// A remote handle's session with the device server: the name, the version
// exchange and its gates, the open and the close.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zqcr/remote/remote_client.h"
#include "zqcr/remote/remote_internal.h"
#include "zqcr/zqcr_internal.h"
#include "zqcr/zqcr_plugin.h"

namespace zqcr::remote {
namespace {

// Longest name text, after the last slash, that ParseRemoteName accepts. The strnlen bound of
// kMaxNameCopy + 1 is enough to tell "too long" without scanning the rest of an unterminated or
// very long string.
constexpr size_t kMaxNameCopy = 1022;
// Upper bounds on the reply bytes passed to Exchange for each request. remote_switch_path asks the
// version with kPathReplySize rather than kVersionReplySize.
constexpr size_t kVersionReplySize = 8;
constexpr size_t kOpenReplySize = 8;
constexpr size_t kCloseReplySize = 10;
constexpr size_t kPathReplySize = 20;

// kVersion is a parsed "O" reply. kRefused is a reply starting with 'E' and is reported as 1.0.
// kOther is any other reply, empty included, and is reported as 0.0.
enum class VersionAnswer { kVersion, kRefused, kOther };

// "O <major>.<minor>", both decimal.
bool ParseVersion(std::string_view reply, int& major, int& minor)
{
    // Exactly one field must follow; a reply with anything after the version is malformed.
    Fields fields(reply);
    auto version = fields.Next();
    if (!version || !fields.AtEnd()) {
        return false;
    }
    // The version is split at its first dot, and each half is parsed as decimal with 0xffff passed
    // as the limit. "O 1.5" gives 1 and 5; "O 1" has no dot and fails; in "O 1.2.3" the minor text
    // "2.3" is not a plain decimal.
    size_t dot = version->find('.');
    uint32_t high = 0, low = 0;
    if (dot == std::string_view::npos || !ParseDecimal(version->substr(0, dot), 0xffff, high) ||
        !ParseDecimal(version->substr(dot + 1), 0xffff, low)) {
        return false;
    }
    // The outputs are written only on success, so a failed parse leaves the caller's values
    // untouched.
    major = static_cast<int>(high);
    minor = static_cast<int>(low);
    return true;
}

// Asks the server's version (reply of at most size bytes).
std::optional<VersionAnswer> AskVersion(mfile* mf, size_t size, int& major, int& minor)
{
    // A failed exchange is passed up as nullopt, with errno as Exchange left it.
    auto reply = Exchange(mf, "V", 1, size);
    if (!reply) {
        return std::nullopt;
    }
    // A reply that does not start with 'O' is not an error here; it is classified so the callers
    // can still go on.
    if (reply->empty() || (*reply)[0] != 'O') {
        // Servers from before the version request refuse it.
        bool refused = !reply->empty() && (*reply)[0] == 'E';
        // The classified versions feed the minor-number gates in remote_open and
        // remote_switch_path. A refusing server counts as 1.0 and any other server as 0.0.
        major = refused ? 1 : 0;
        minor = 0;
        return refused ? VersionAnswer::kRefused : VersionAnswer::kOther;
    }
    // Only a reply that starts with 'O' but does not parse fails. For example, "O 1x.2" is logged
    // and ends with EPROTO.
    if (!ParseVersion(*reply, major, minor)) {
        Debug("-E- The DVK remote server answered the version request with \"%.*s\"\n",
              static_cast<int>(reply->size()), reply->data());
        errno = EPROTO;
        return std::nullopt;
    }
    return VersionAnswer::kVersion;
}

// Lets go of the connection and the SSH plug-in.
void Release(mfile* mf)
{
    // The connection is ended before the plug-in is unloaded. The pointer is cleared afterwards so
    // the handle keeps no reference to an unloaded plug-in.
    remote_disconnect(mf);
    unload_plugin(mf->remote.ssh_plugin);
    mf->remote.ssh_plugin = nullptr;
}

// A failed open holds nothing.
int Fail(mfile* mf, int error)
{
    // The error arrives as an argument, so the caller's errno is read before Release's calls can
    // change it, and it is stored again afterwards.
    Release(mf);
    errno = error;
    return -1;
}

}  // namespace

// Expects "host:port,device" after the last slash, with '@' standing for '/'. For example,
// "/x/myhost:1234,zq@pci" gives host "myhost", port 1234 and device "zq/pci". On any failure it
// returns nullopt with errno set to EINVAL.
std::optional<RemoteName> ParseRemoteName(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    const char* text = slash != nullptr ? slash + 1 : name;
    // A longer name would be cut, and another host or device than the named one reached.
    if (strnlen(text, kMaxNameCopy + 1) > kMaxNameCopy) {
        errno = EINVAL;
        return std::nullopt;
    }
    std::string copy(text);
    // The text after the last slash cannot hold a '/', so each '@' is turned into one. This
    // replacement also applies in the host part.
    for (char& c : copy) {
        if (c == '@') {
            c = '/';
        }
    }
    size_t colon = copy.find(':');
    // The comma is searched only after the colon. With no colon, the comma stays npos and the name
    // is rejected below.
    size_t comma = colon == std::string::npos ? std::string::npos : copy.find(',', colon);
    uint32_t port = 0;
    std::string_view portText =
        comma == std::string::npos ? std::string_view() : std::string_view(copy).substr(colon + 1, comma - colon - 1);
    // The rejected cases are: an empty host (colon at 0), a missing colon or comma, a port that is
    // not decimal or is outside 1..65535, and a device part longer than kMaxDevicePart. An empty
    // device part, such as "h:1,", passes.
    if (colon == 0 || comma == std::string::npos || !ParseDecimal(portText, 0xffff, port) || port == 0 ||
        copy.size() - comma - 1 > kMaxDevicePart) {
        errno = EINVAL;
        return std::nullopt;
    }
    return RemoteName{copy.substr(0, colon), static_cast<int>(port), copy.substr(comma + 1)};
}

}  // namespace zqcr::remote

using namespace zqcr::remote;

extern "C" {

// A refusing or unrecognised server still counts as success here; it stores 1.0 or 0.0. The
// handle's version is changed only when the exchange itself succeeds.
int remote_get_version(mfile* mf)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int major = 0, minor = 0;
    if (!AskVersion(mf, kVersionReplySize, major, minor)) {
        return -1;
    }
    mf->remote_major = major;
    mf->remote_minor = minor;
    return 0;
}

// The steps run in order: parse the name, connect, exchange versions, check the major number, send
// the default secondary, send the open request, then read the vsec flag. Every failure after the
// connect goes through Fail, so no connection or plug-in is left held.
int remote_open(const char* name, mfile* mf, int option)
{
    if (name == nullptr || mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    auto remoteName = ParseRemoteName(name);
    if (!remoteName) {
        // Nothing is connected yet, so there is nothing to release; errno is already EINVAL from
        // the parse.
        return -1;
    }
    if (remote_connect(mf, remoteName->host.c_str(), remoteName->port, zqcr::Contains(name, "emu_virtual")) != 0) {
        return Fail(mf, errno);
    }

    int major = 0, minor = 0;
    auto answer = AskVersion(mf, kVersionReplySize, major, minor);
    if (!answer) {
        return Fail(mf, errno);
    }
    // The version is stored before the checks, so a refused server's 1.0 and an unknown server's
    // 0.0 reach the gates below.
    mf->remote_major = major;
    mf->remote_minor = minor;
    // Only a parsed version can fail the match, and only on its major number. Refused and unknown
    // servers pass this check.
    if (answer == VersionAnswer::kVersion && major != ZQCR_REMOTE_CLIENT_MAJOR) {
        std::fprintf(stderr,
                     "-E- The DVK remote version mismatch: Remote Server: %d.%d, Local Client: %d.%d. Please install "
                     "a newer ZTK.\n",
                     major, minor, ZQCR_REMOTE_CLIENT_MAJOR, ZQCR_REMOTE_CLIENT_MINOR);
        return Fail(mf, EPROTONOSUPPORT);
    }
    // The warning needs ZQCR_REMOTE_WARN to be set. For example, server 1.4 warns and 1.5 does
    // not; a refusing server, counted as 1.0, also warns.
    if (answer != VersionAnswer::kOther && minor <= 4 && std::getenv("ZQCR_REMOTE_WARN") != nullptr) {
        std::fprintf(stderr,
                     "-W- The DVK remote version %d.%d is older than local client version %d.%d. Some features may "
                     "not work.\n",
                     major, minor, ZQCR_REMOTE_CLIENT_MAJOR, ZQCR_REMOTE_CLIENT_MINOR);
    }

    // A value of -1 means there is no default, so nothing is sent. Otherwise the secondary goes to
    // the server before the open request, and a failed send aborts the open.
    int secondary = zqcr::DefaultI2cSecondary();
    if (secondary != -1 && remote_set_default_secondary(mf, secondary) != 0) {
        return Fail(mf, errno);
    }

    char request[64];
    // The option goes as eight hex digits; option 2 with device "zq/pci" gives "O 0x00000002
    // zq/pci".
    int length = std::snprintf(request, sizeof(request), "O 0x%08x %s", static_cast<unsigned>(option),
                               remoteName->device.c_str());
    auto reply = Exchange(mf, request, static_cast<size_t>(length), kOpenReplySize);
    if (!reply) {
        return Fail(mf, errno);
    }
    if (!IsOk(*reply)) {
        // Any reply other than OK is reported as ENOENT, whatever the server said.
        return Fail(mf, ENOENT);
    }
    // Only servers whose minor number is above 3 send the vsec flag after OK, and exactly one
    // number must follow. A refused or unknown server has minor 0 and skips this step.
    if (minor > 3) {
        Fields fields(*reply);
        uint32_t vsec = 0;
        if (!fields.NextNumber(vsec) || !fields.AtEnd()) {
            return Fail(mf, EPROTO);
        }
        mf->vsec_supported = vsec != 0;
        // With vsec, space 2 is set on the handle and also recorded as already selected in the
        // remote state.
        if (vsec != 0) {
            mf->address_space = 2;
            mf->remote.selected_space = 2;
        }
    }
    // These fields are written only once every step has succeeded.
    mf->i2c_addr_width = static_cast<uint32_t>(option);
    mf->kind = mdev_kind_from_name(name);
    return 0;
}

// Returns 0 only when the server acknowledges the close. A null handle, a missing transport, or a
// failed or negative reply gives 1. For any non-null handle, Release always runs, even when the
// close request fails.
int remote_close(mfile* mf)
{
    if (mf == nullptr) {
        return 1;
    }
    bool acknowledged = false;
    // A null transport state means nothing is connected, so no close request is sent.
    if (mf->transport_state != nullptr) {
        auto reply = Exchange(mf, "C", 1, kCloseReplySize);
        acknowledged = reply && IsOk(*reply);
    }
    Release(mf);
    return acknowledged ? 0 : 1;
}

// The version is asked first, with a 20-byte reply bound. For example, 1.2 returns 0 without a
// request, 1.3 sends "P", 0.x returns 0, and a refusing or unknown server returns 0.
int remote_switch_path(mfile* mf)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int major = 0, minor = 0;
    auto answer = AskVersion(mf, kPathReplySize, major, minor);
    if (!answer) {
        return -1;
    }
    // Servers up to 1.2 have a single path to the device.
    if (answer != VersionAnswer::kVersion || (major == 1 && minor <= 2) || major < 1) {
        return 0;
    }
    auto reply = Exchange(mf, "P", 1, kPathReplySize);
    if (!reply) {
        return -1;
    }
    if (!IsOk(*reply)) {
        errno = EIO;
        return -1;
    }
    // The other path may keep a space of its own: the next selection is sent.
    mf->remote.selected_space = -1;
    return 0;
}

int remote_set_default_secondary(mfile* mf, int secondary)
{
    if (mf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Sixteen bytes hold "i ", the longest int ("-2147483648", 11 characters) and the NUL: 14
    // bytes in all.
    char request[16];
    int length = std::snprintf(request, sizeof(request), "i %d", secondary);
    // The request goes through Send rather than Exchange, so no reply is read, and Send's result
    // is returned as it is.
    return Send(mf, request, static_cast<size_t>(length));
}

}  // extern "C"
