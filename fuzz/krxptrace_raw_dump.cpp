// krxptrace's raw dumps as parse mode reads them: lines of two numbers,
// each line an event, decoded under one family's event database.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/ScratchDirectory.h"
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"
#include "tracers/krxptrace/parse/ptrc_event_parser.h"

namespace {

constexpr uint32_t kLinqor8 = 0x21e;

// The adapters' event layout, set here so that no device information is
// looked up on disk for every input.
class FuzzedParser : public PtrcEventParser {
public:
    FuzzedParser()
    {
        eventIdSize = 8;
        eventTsOffs = 8;
        eventTsSize = 7;
        eventDataOffs = 16;
        eventDataSize = 46;
        tsId = 255;
    }
};

// Every event of the database configured under its own id, as a
// configuration file naming them all would.
const PtrcEventDb& familyDatabase()
{
    static const PtrcEventDb database = [] {
        PtrcEventDb db;
        loadBuiltinEventDb(db, *findBuiltinEventDb(kLinqor8));
        for (const auto& [id, name] : db.eventNames) {
            if (id <= 255) {
                db.configuredEvents[id] = name;
            }
        }
        return db;
    }();
    return database;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (std::cerr.setstate(std::ios::badbit), std::cout.setstate(std::ios::badbit), true);
    (void)quiet;
    static const ztk_test::ScratchDirectory directory;
    static const std::string path = directory.File("raw.dump");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CmdLineParserParams params;
    params.input = path;
    params.parse = true;
    params.raw_dump = true;
    SessionData session;
    session.eventDb = familyDatabase();
    FuzzedParser parser;
    parser.parseEventsFromFile(params, session);
    std::remove(path.c_str());
    return 0;
}
