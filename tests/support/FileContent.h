#pragma once

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace ztk_test {

// A file's whole content, empty when it cannot be opened.
inline std::string FileContent(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Whether something has the name, a link counting whatever it leads to.
inline bool PathExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace ztk_test
