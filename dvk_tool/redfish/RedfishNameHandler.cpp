/*
 * Reads back the BMC device files. GetDvkJsonfile lists the device directory and keeps each entry
 * whose name holds "redfish". It then reads each kept file with OpenAndReturnFileContent and
 * parses it with ParseJsonFile, skipping any file for which either step throws. DeviceNames takes
 * one parsed file and returns the keys of its Devices object.
 */
#include "dvk_tool/redfish/RedfishNameHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "dvk_tool/OutputFiles.h"
#include "dvk_tool/redfish/RedfishLog.h"

namespace {

constexpr const char* kSource = "redfish/RedfishNameHandler.cpp";

}  // namespace

std::vector<Json::Value> RedfishNameHandler::GetDvkJsonfile() const
{
    std::vector<Json::Value> files;
    DIR* directory = opendir(dvk_tool::kDeviceDirectory);
    // A directory that is missing or cannot be opened gives an empty list, not an error.
    if (directory == nullptr) {
        return files;
    }
    std::vector<std::string> paths;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        // The match is on a substring: "." and ".." never match, but any name holding "redfish"
        // anywhere does.
        if (name.find("redfish") != std::string::npos) {
            paths.push_back(std::string(dvk_tool::kDeviceDirectory) + "/" + name);
        }
    }
    // The directory is closed before any file is read, so it is open only while the names are
    // collected.
    closedir(directory);
    for (const std::string& path : paths) {
        try {
            Json::Value value;
            ParseJsonFile(OpenAndReturnFileContent(path), value);
            files.push_back(value);
        } catch (const ztk_core::ZtkGeneralException&) {
            REDFISH_LOG(kSource, ztk_core::kLogWarning, "Failed to parse json file read filename " + path);
        }
    }
    return files;
}

std::string RedfishNameHandler::OpenAndReturnFileContent(const std::string& path) const
{
    // Links are followed (the directory is root's own), but only what is a
    // regular file once open is read: a FIFO or a device under the name
    // would block the open or the read for good.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    // fstat runs on the open descriptor, so the regular-file check applies to the very file that
    // is then read.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            close(fd);
        }
        REDFISH_THROW(kSource, "Failed to open the file:" + path);
    }
    std::string text;
    char buffer[65536];
    ssize_t got;
    // Reads to the end of the file; an interrupted read appends nothing and is retried, while any
    // other error ends the loop with got below zero.
    while ((got = read(fd, buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR)) {
        text.append(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    close(fd);
    if (got < 0) {
        REDFISH_THROW(kSource, "Failed to open the file:" + path);
    }
    return text;
}

void RedfishNameHandler::ParseJsonFile(const std::string& text, Json::Value& value) const
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const Json::Exception&) {
        parsed = false; // nesting past the reader's limit is thrown, not returned
    }
    if (!parsed) {
        REDFISH_THROW(kSource, "Failed to parse redfish json file");
    }
}

std::vector<std::string> RedfishNameHandler::DeviceNames(const Json::Value& file) const
{
    std::vector<std::string> names;
    if (!file.isObject()) {
        REDFISH_THROW(kSource, "A BMC device file does not hold a JSON object");
    }
    const Json::Value& devices = file["Devices"];
    // A null or missing Devices, which is what a file with no switches holds, gives no names.
    if (devices.isNull()) {
        return names;
    }
    if (!devices.isObject()) {
        REDFISH_THROW(kSource, "The \"Devices\" of a BMC device file is not a JSON object");
    }
    for (std::string name : devices.getMemberNames()) {
        // One quote is stripped from each end of a key, so a key written as "x" with quotes
        // becomes x, and an unquoted key stays as it is.
        if (!name.empty() && name.front() == '"') {
            name.erase(0, 1);
        }
        if (!name.empty() && name.back() == '"') {
            name.pop_back();
        }
        names.push_back(name);
    }
    return names;
}
