/*
 * Helpers shared by the device-information tests. A temporary directory is made on construction
 * and removed with all its contents on destruction. A helper turns a thrown framework exception
 * into its message text and records a failure for any other outcome. Entry builds a complete
 * database entry whose values the tests check field by field.
 */
#pragma once

// A throw-away directory for the files the device tests read (database
// files, I2C device files).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ztk_core/ztk_core_utils/ZtkGeneralException.h"

namespace ztk_core::testing_support {

class DatabaseDirectory {
public:
    DatabaseDirectory()
    {
        char pattern[] = "/tmp/ztk-device-info-XXXXXX";
        // mkdtemp replaces the X's in the buffer in place, so the buffer itself becomes the root
        // path.
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        root_ = pattern;
    }
    // Everything written below the root goes with it, subdirectories included.
    ~DatabaseDirectory() { std::filesystem::remove_all(root_); }

    const std::string& Root() const { return root_; }

    // Writes <root>/<subdirectory>/<name> and returns the directory.
    std::string Write(const std::string& name, const std::string& content, const std::string& subdirectory = "")
    {
        // An empty subdirectory writes straight into the root. Missing directories are created,
        // and an existing file of the same name is overwritten.
        std::string directory = subdirectory.empty() ? root_ : root_ + "/" + subdirectory;
        std::filesystem::create_directories(directory);
        // The temporary stream is flushed and closed at the end of the statement, before the path
        // is returned; a write failure is not reported.
        std::ofstream(directory + "/" + name) << content;
        return directory;
    }

private:
    std::string root_;
};

// The text of the framework exception fn throws; fails the test otherwise.
template <typename Fn>
std::string FrameworkError(Fn&& fn)
{
    try {
        fn();
    } catch (const ZtkGeneralException& error) {
        // The framework exception must carry code 0 as well as a message.
        EXPECT_EQ(error.GetCode(), 0);
        return error.what();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not the framework exception: " << other.what();
        return "";
    }
    // Reached only when fn returned normally; an empty string is returned so the caller's
    // comparison fails too.
    ADD_FAILURE() << "nothing thrown";
    return "";
}

// One device entry with the groups the Parts read.
inline std::string Entry(const std::string& idText, const std::string& type, const std::string& extraGeneral = "")
{
    // The entry is keyed by its id text and named "Test" plus that text. extraGeneral is pasted
    // straight after the device_type value inside general_info, so it must begin with a comma. The
    // numbers are decimal: 983040 is read back as 0xf0000.
    return R"({")" + idText + R"(": {
        "general_info": {"device_name": "Test)" + idText + R"(", "device_type": ")" + type + "\"" + extraGeneral + R"(},
        "zqcr_icmd_info": {"cmd_ptr_address": 983040, "cmd_ptr_bitlen": 24, "semaphore_address": 983936,
                           "static_cfg_not_done_address": 720900, "static_cfg_not_done_offset": 31,
                           "version_bit_offset": 0, "version_bitlen": 32, "version_address": 983048},
        "tracers_info": {"ptr_chunk_size": 4096, "ts_id": 255, "g_event_ts_offs": 8, "g_event_ts_size": 7,
                         "g_event_lost_bit_offs": 63, "g_event_data_offs": 16, "g_event_data_size": 46,
                         "g_event_id_offs": 0, "g_event_id_size": 8, "g_event_unrel_bit_offs": 62}
    }})";
}

}  // namespace ztk_core::testing_support
