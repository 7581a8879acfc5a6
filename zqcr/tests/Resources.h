#pragma once

// What a process holds, for tests that check that a close releases everything.

#include <dirent.h>

#include <fstream>
#include <string>

namespace zqcr_test {

// The descriptors of the calling thread's table. The simulated file systems
// serve from tables of their own, so nothing but the code under test opens
// or closes descriptors here while a test runs.
inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/thread-self/fd")) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

// Mappings of files under the given directory.
inline int MappingsOf(const std::string& directory)
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find(directory) != std::string::npos;
    }
    return count;
}

}  // namespace zqcr_test
