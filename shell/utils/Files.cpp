#include "shell/utils/Files.h"

// The readline-compatible header of libedit needs stdio first.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <editline/readline.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

bool IsDirectory(const std::string& path)
{
    std::string expanded = path;
    if (path == "~" || path.rfind("~/", 0) == 0) {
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
        if (std::strpbrk(*match, " \t\n\v\f\r") == nullptr) {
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
