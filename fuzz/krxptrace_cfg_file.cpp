// krxptrace's trace configuration file: the header line, comments, empty
// lines and event lines, read into the configured events of one family's
// event database.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/ScratchDirectory.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"

namespace {

constexpr uint32_t kLinqor8 = 0x21e;

// The header is checked against a fixed family, so that no device
// information is looked up on disk for every input.
class FuzzedConfigure : public PtrcConfigure {
public:
    int verifyCfgDeviceType(const std::string& headerLine, SessionData&) override
    {
        std::string name;
        if (int status = getDeviceNameFromCfgHeaderLine(headerLine, name); status != 0) {
            return status;
        }
        return name == "Linqor8" ? 0 : 6;
    }
};

const PtrcEventDb& familyDatabase()
{
    static const PtrcEventDb database = [] {
        PtrcEventDb db;
        loadBuiltinEventDb(db, *findBuiltinEventDb(kLinqor8));
        return db;
    }();
    return database;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Complaints about the lines would drown the fuzzer's own output.
    static const bool quiet = (std::cerr.setstate(std::ios::badbit), std::cout.setstate(std::ios::badbit), true);
    (void)quiet;
    static const ztk_test::ScratchDirectory directory;
    static const std::string path = directory.File("trace.cfg");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CmdLineParserParams params;
    params.cfg = path;
    SessionData session;
    session.eventDb = familyDatabase();
    FuzzedConfigure configurator;
    configurator.parseCfgFile(params, session);
    for (const auto& [id, name] : session.eventDb.configuredEvents) {
        if (id > 255 || !session.eventDb.events.at(name).configured) {
            __builtin_trap();  // an id no trace event can carry, or a map out of step with the events
        }
    }
    std::string name;
    configurator.getDeviceNameFromCfgFile(params, name);
    std::remove(path.c_str());
    return 0;
}
