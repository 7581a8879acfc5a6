/*
 * Reads the file that maps system image GUIDs to device names and turns it into a GuidMap. The
 * file is read only when its opened descriptor passes ownership and mode checks. Its text is
 * parsed as a JSON object, and a member is kept only when its key is an acceptable GUID and its
 * value is an array whose elements convert to strings.
 */
#include "dvk_tool/aggregated_port/GuidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

constexpr size_t kLargestGuid = 128;

// The file lives in a directory everyone may write to: only a regular file
// (no link) that root or this user owns and nobody else may change is read.
bool ReadGuidFile(std::string& text)
{
    // O_NOFOLLOW refuses a symbolic link as the last path part, and O_NONBLOCK keeps a FIFO there
    // from stalling the open; the checks then run on the opened descriptor itself.
    int fd = open(kGuidFilePath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    bool trusted = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                   (status.st_uid == 0 || status.st_uid == geteuid()) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        ZTK_LOG_ERROR(std::string(kGuidFilePath) + " is not a regular file of root's that only its owner may change");
        close(fd);
        return false;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // Returns true only when reading ended at end of file; after a read error the text may hold
    // part of the file.
    return n == 0;
}

}  // namespace

bool IsValidSystemImageGuid(const std::string& guid)
{
    // Example: "0a1b:2c.d_e-f" passes; "a/b", a blank or 129 characters are refused.
    if (guid.empty() || guid.size() > kLargestGuid) {
        return false;
    }
    for (unsigned char c : guid) {
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.' && c != ':') {
            return false;
        }
    }
    return true;
}

void ParseSystemImageGuidFile(const std::string& text, GuidMap& guids)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        // Nesting past the reader's limit is thrown, not returned.
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            ZTK_LOG_ERROR(errors);
            return;
        }
    } catch (const Json::Exception& e) {
        ZTK_LOG_ERROR(e.what());
        return;
    }
    if (!root.isObject() && !root.isNull()) {
        ZTK_LOG_ERROR("The GUID file does not hold a JSON object");
        return;
    }
    // A JSON null, such as the text "null", has no members and leaves the map as it was.
    for (const std::string& guid : root.getMemberNames()) {
        const Json::Value& value = root[guid];
        if (!value.isArray()) {
            std::cerr << "Error: Expected an array for key: " << guid << std::endl;
            continue;
        }
        if (!IsValidSystemImageGuid(guid)) {
            std::cerr << "Error: Invalid system image GUID: " << guid << std::endl;
            continue;
        }
        // Names are gathered first and stored only when every element converts, so one failing
        // element drops that GUID whole; a GUID already in the map is replaced.
        try {
            std::vector<std::string> names;
            for (const Json::Value& element : value) {
                names.push_back(element.asString());
            }
            guids[guid] = names;
        } catch (const Json::Exception& e) {
            ZTK_LOG_ERROR(e.what());
        }
    }
}

void InitializeSystemImageGuidToDeviceName(GuidMap& guids)
{
    std::string text;
    // A failed read is reported, yet whatever text was read is still parsed.
    if (!ReadGuidFile(text)) {
        std::cerr << "Error opening file!" << std::endl;
    }
    ParseSystemImageGuidFile(text, guids);
}

