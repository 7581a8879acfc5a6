// The event database's text parser: the input read as an events table and as
// an enum table.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "tracers/krxptrace/databases/ptrc_event_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Row complaints would drown the fuzzer's own output.
    static const bool quiet = (std::cerr.setstate(std::ios::badbit), std::cout.setstate(std::ios::badbit), true);
    (void)quiet;

    const std::string text(reinterpret_cast<const char*>(data), size);
    PtrcEventDb db;
    std::istringstream events(text);
    db.initEventsFromString(events);
    std::istringstream enums(text);
    db.initEnumsFromString(enums);
    return 0;
}
