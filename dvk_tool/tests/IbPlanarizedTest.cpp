// Planarized devices reached in-band: dvk_tool's walk with "-b" against
// plane devices on the simulated fabric behind the stand-in MAD library, the
// GUID file that names them, and the planarized device files, byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dvk_tool/tests/DvkToolRun.h"
#include "dvk_tool/tests/InProcessRun.h"
#include "dvk_tool/tests/PlaneFirmware.h"
#include "tests/sim/device/DeviceModel.h"
#include "tests/sim/mad/MadFabric.h"
#include "tests/sim/mad/InbandRig.h"

namespace {

using ztk_test::FileContent;
using ztk_test::PathExists;
using dvk_tool_test::PlanePort;
using dvk_tool_test::RunWalk;
using testing::HasSubstr;

constexpr const char* kGuidFile = "/tmp/system_img_guid_to_device_name.json";
const std::string kPartNumber = "ZQ4190-PLANE-B2     ";

class IbPlanarizedTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ztk_sim::InbandRig::StandInOnLibraryPath(ZTK_SIM_IBMAD_DIR))
            << "run through CTest: the stand-in MAD library must come first on LD_LIBRARY_PATH";
        sandbox_.Tmpfs("/var/log");
        sandbox_.Tmpfs("/etc/ztk");
        sandbox_.WriteFile("/etc/ztk/ztk.conf", "");
        sandbox_.Tmpfs("/dev/dvk");
    }

    // A plane device of one system behind a LID.
    std::shared_ptr<ztk_sim::MadNode> AddPlane(int lid, int index, uint32_t id = 0x25b,
                                               const std::string& partNumber = kPartNumber)
    {
        auto registers = std::make_shared<ztk_sim::TlvFirmware>();
        auto node = std::make_shared<ztk_sim::MadNode>(std::make_shared<ztk_sim::DeviceModel>(id), registers);
        dvk_tool_test::ServePlaneRegisters(*registers, dvk_tool_test::PortOfPlane(index), partNumber, index != 1);
        fabric_.AddLid(lid, node);
        nodes_.push_back(node);
        return node;
    }

    void WriteGuidFile(const std::string& text, mode_t mode = 0644)
    {
        unlink(kGuidFile);
        sandbox_.WriteFile(kGuidFile, text, mode);
    }

    static std::string File(const std::string& guid) { return "/dev/dvk/planarized_device_ib_" + guid; }

    static std::string Expected(const std::vector<int>& lids, int systemType)
    {
        std::vector<std::pair<std::string, PlanePort>> planes;
        for (size_t i = 0; i < lids.size(); ++i) {
            planes.emplace_back("lid-" + std::to_string(lids[i]), dvk_tool_test::PortOfPlane(static_cast<int>(i)));
        }
        return dvk_tool_test::PlanarizedFile(planes, systemType);
    }

    ztk_test::MountSandbox sandbox_;
    ztk_sim::MadFabric fabric_;
    std::vector<std::shared_ptr<ztk_sim::MadNode>> nodes_;
};

TEST_F(IbPlanarizedTest, EachSystemOfFourGetsItsFile)
{
    for (int i = 0; i < 4; ++i) {
        AddPlane(10 + i, i);
    }
    for (int i = 0; i < 4; ++i) {
        AddPlane(20 + i, i, 0x25b, "ZQ4190-PLANE-C3     ");
    }
    // The second system is named first in the file; the systems of three and
    // five devices are skipped without a word.
    WriteGuidFile(R"({
        "0x02a0b30300c2f0a0": ["lid-20", "lid-21", "lid-22", "lid-23"],
        "0x02a0b2030077aa00": ["lid-10", "lid-11", "lid-12", "lid-13"],
        "0x1111": ["lid-10", "lid-11", "lid-12"],
        "0x2222": ["lid-10", "lid-11", "lid-12", "lid-13", "lid-20"]
    })");
    auto run = RunWalk({"-b"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Plane device 1 of each system is slot 1: its PMDR does not decide the type.
    EXPECT_EQ(FileContent(File("0x02a0b2030077aa00")), Expected({10, 11, 12, 13}, 1));
    EXPECT_EQ(FileContent(File("0x02a0b30300c2f0a0")), Expected({20, 21, 22, 23}, 1));
    EXPECT_FALSE(PathExists(File("0x1111")));
    EXPECT_FALSE(PathExists(File("0x2222")));
}

TEST_F(IbPlanarizedTest, SystemsThatFail)
{
    for (int i = 0; i < 4; ++i) {
        AddPlane(10 + i, i);
    }
    AddPlane(30, 0, 0x20b); // an adapter, no plane device
    AddPlane(31, 0, 0x25b, "ZQ4190-PLANE-Z9     ");
    const struct {
        const char* name;
        std::string devices;
        std::string text;
    } cases[] = {
        {"another id", R"(["lid-10", "lid-11", "lid-30", "lid-13"])",
         "The following device is not supported as aggregated device: lid-30"},
        {"nobody at the LID", R"(["lid-10", "lid-11", "lid-12", "lid-99"])", "Failed to read the device ID of: lid-99"},
        {"no such HCA", R"(["lid-10", "lid-11", "lid-12", "lid-13,dev9"])", "Failed to open the device: lid-13,dev9"},
        {"another system", R"(["lid-10", "lid-11", "lid-12", "lid-31"])",
         "Unable to create aggregated device.\nThe provided devices are not part of the same Planarized Netowrk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good system sorts first and is written; the failing one ends the run.
        WriteGuidFile(R"({"0xaa": ["lid-10", "lid-11", "lid-12", "lid-13"], "0xbb": )" + c.devices + "}");
        unlink(File("0xaa").c_str());
        auto run = RunWalk({"-b", "-g", "0x2900"});
        EXPECT_EQ(run.out, "Exception occurred: " + c.text + "\n\n");
        EXPECT_EQ(run.exitStatus, 255);
        EXPECT_EQ(FileContent(File("0xaa")), Expected({10, 11, 12, 13}, 1));
        EXPECT_FALSE(PathExists(File("0xbb")));
    }

    // A plane whose PLLP fails loses only its object.
    nodes_[2]->registers().InjectStatus(0x504a, 4);
    WriteGuidFile(R"({"0xaa": ["lid-10", "lid-11", "lid-12", "lid-13"]})");
    auto run = RunWalk({"-b"});
    EXPECT_EQ(run.exitStatus, 0);
    std::string expected = Expected({10, 11, 12, 13}, 1);
    std::string withoutThird = Expected({10, 11}, 1);
    withoutThird.resize(withoutThird.rfind("\t{\n\t\t\"System Type\""));
    std::string last = Expected({10, 11, 12, 13}, 1);
    EXPECT_EQ(FileContent(File("0xaa")), withoutThird + last.substr(last.find("\t{\n\t\t\"Device\" : \"lid-13\"")));
}

// The GUID file lies in /tmp: it is read only as a regular file of root's
// that nobody else may change, and a GUID becomes part of a file name only
// when it is one.
TEST_F(IbPlanarizedTest, GuidFileIsCheckedBeforeItIsTrusted)
{
    for (int i = 0; i < 4; ++i) {
        AddPlane(10 + i, i);
    }
    const std::string system = R"(["lid-10", "lid-11", "lid-12", "lid-13"])";

    auto run = RunWalk({"-b"});
    EXPECT_EQ(run.err, "Error opening file!\n");
    EXPECT_EQ(run.exitStatus, 0);

    WriteGuidFile("{\"0xaa\": " + system + "}", 0666);
    run = RunWalk({"-b"});
    EXPECT_EQ(run.err, "Error opening file!\n");
    EXPECT_FALSE(PathExists(File("0xaa")));

    WriteGuidFile("{\"0xaa\": " + system + "}");
    ASSERT_EQ(chown(kGuidFile, 1234, 1234), 0);
    run = RunWalk({"-b"});
    EXPECT_EQ(run.err, "Error opening file!\n");
    EXPECT_FALSE(PathExists(File("0xaa")));

    sandbox_.Tmpfs("/var/victim");
    sandbox_.WriteFile("/var/victim/guids.json", "{\"0xaa\": " + system + "}");
    unlink(kGuidFile);
    ASSERT_EQ(symlink("/var/victim/guids.json", kGuidFile), 0);
    run = RunWalk({"-b"});
    EXPECT_EQ(run.err, "Error opening file!\n");
    EXPECT_FALSE(PathExists(File("0xaa")));

    WriteGuidFile(R"({"../../etc/x": )" + system + R"(, "0xbb": "lid-10", "0xcc": [["lid-10"]], "": )" + system +
                  R"(, "0xdd": )" + system + "}");
    run = RunWalk({"-b"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "Error: Invalid system image GUID: \n"
                       "Error: Invalid system image GUID: ../../etc/x\n"
                       "Error: Expected an array for key: 0xbb\n");
    EXPECT_TRUE(PathExists(File("0xdd")));
    EXPECT_FALSE(PathExists(File("0xcc")));

    for (const std::string& malformed : {std::string("{\"0xaa\": ["), "{\"0xaa\": " + std::string(5000, '[')}) {
        WriteGuidFile(malformed);
        run = RunWalk({"-b"});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

// The built program, as an administrator runs it, on a host without the
// file: it says so and goes on.
TEST_F(IbPlanarizedTest, ProgramWithoutGuidFile)
{
    auto run = dvk_tool_test::DvkTool({"--with_planarized_device_ib", "-g", "0x1017"});
    EXPECT_EQ(run.err, "Error opening file!\n");
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(run.exitStatus, 0);
}

}  // namespace
