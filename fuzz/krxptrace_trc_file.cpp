// krxptrace's trace files as parse mode reads them: the header with its
// event count and event names, the events after it, and their decoding
// under one family's event database.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/ScratchDirectory.h"
#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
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
    // The decoded lines and complaints would drown the fuzzer's own output.
    static const bool quiet = (std::cerr.setstate(std::ios::badbit), std::cout.setstate(std::ios::badbit), true);
    (void)quiet;
    static const ztk_test::ScratchDirectory directory;
    static const std::string path = directory.File("trace.trc");
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CmdLineParserParams params;
    params.input = path;
    params.parse = true;
    SessionData session;
    session.eventDb = familyDatabase();

    std::vector<uint8_t> image(trc_file_header_size(), 0);
    std::copy(data, data + std::min(size, image.size()), image.begin());
    TrcFileHeader header{};
    trc_file_header_unpack(&header, image.data());
    PtrcConfigure configurator;
    if (configurator.configureTrcFileEvents(header, session) == 0) {
        FuzzedParser parser;
        parser.parseEventsFromFile(params, session);
        if (session.ring != nullptr || parser.pendingEvents.size() > 257) {
            __builtin_trap();  // decoding holds no ring and a bounded number of events
        }
    }
    std::remove(path.c_str());
    return 0;
}
