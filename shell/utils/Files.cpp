#include "shell/utils/Files.h"

// The readline-compatible header of libedit needs stdio first.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <editline/readline.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ztk_core/ztk_core_utils/UnsafeText.h"

namespace vrk::ztk::shell::utils {

namespace {

std::string HomeDirectory()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "";
}

bool StartsName(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool InName(char c) { return StartsName(c) || (c >= '0' && c <= '9'); }

// "~" or "~/..." names the home directory; "~user" forms stay as they are.
bool LeadingHome(const std::string& path) { return path == "~" || path.rfind("~/", 0) == 0; }

// Whether ExpandTypedValue may put something else in place of part of the
// name: "$" before a name's first character or "{" (a brace it would keep,
// as in "${1}", is refused too).
bool HoldsVariableReference(std::string_view name)
{
    for (size_t at = 0; at + 1 < name.size(); ++at) {
        if (name[at] == '$' && (StartsName(name[at + 1]) || name[at + 1] == '{')) {
            return true;
        }
    }
    return false;
}

// A token cannot hold a blank, the line's first '|' starts the user's own
// pipe, and a variable is expanded when the line runs: a name holding any
// of them would change the line or name another file. A name unsafe to
// show would reach the terminal as it is, listed or inserted.
bool Offered(std::string_view name)
{
    return name.find_first_of(" |") == std::string_view::npos && !HoldsVariableReference(name) &&
           !ztk_core::HoldsUnsafeText(name);
}

}  // namespace

std::string ExpandTypedValue(const std::string& value)
{
    std::string result;
    size_t at = 0;
    if (LeadingHome(value)) {
        result = HomeDirectory();
        at = 1;
    }
    while (at < value.size()) {
        const bool braced = value.compare(at, 2, "${") == 0;
        const size_t nameStart = at + (braced ? 2 : 1);
        size_t nameEnd = nameStart;
        if (value[at] == '$' && nameStart < value.size() && StartsName(value[nameStart])) {
            while (nameEnd < value.size() && InName(value[nameEnd])) {
                ++nameEnd;
            }
        }
        if (nameEnd == nameStart || (braced && (nameEnd == value.size() || value[nameEnd] != '}'))) {
            result += value[at++]; // no variable here: kept as typed
            continue;
        }
        // What a variable holds is taken as it is, not scanned again.
        if (const char* held = std::getenv(value.substr(nameStart, nameEnd - nameStart).c_str())) {
            result += held;
        }
        at = nameEnd + (braced ? 1 : 0);
    }
    return result;
}

bool IsDirectory(const std::string& path)
{
    std::string expanded = path;
    if (LeadingHome(path)) {
        expanded = HomeDirectory() + path.substr(1);
    }
    if (expanded.empty()) {
        return false;
    }
    char resolved[PATH_MAX];
    if (realpath(expanded.c_str(), resolved) == nullptr) {
        return false;
    }
    struct stat st {};
    return stat(resolved, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> CompleteFilename(const std::string& prefix)
{
    std::vector<std::string> names;
    char** matches = rl_completion_matches(prefix.c_str(), rl_filename_completion_function);
    if (matches == nullptr) {
        return names;
    }
    // Element 0 is the matches' common prefix.
    for (char** match = matches + 1; *match != nullptr; ++match) {
        if (Offered(*match)) {
            names.emplace_back(*match);
        }
        std::free(*match);
    }
    std::free(matches[0]);
    std::free(matches);
    // libedit hands the matches over in directory order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vrk::ztk::shell::utils
