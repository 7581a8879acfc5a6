#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

class PtrcEventDb;

// One table as the build stores it (ptrc_embedded_db.h).
struct PtrcTableBlob {
    const unsigned char* data;
    std::size_t size;
};

// The event database built into the tool for one supported device family.
struct PtrcBuiltinDb {
    uint32_t hwDevId;
    const char* family;  // the key of the device-family map
    const PtrcTableBlob* enums;
    const PtrcTableBlob* events;
};

std::span<const PtrcBuiltinDb> builtinEventDbs();

// The family's database, or null when the tool has none for this id.
const PtrcBuiltinDb* findBuiltinEventDb(uint32_t hwDevId);

// Loads the family's enum table, then its events table; both loads run.
// The enum load's status when it failed, else the events load's.
int loadBuiltinEventDb(PtrcEventDb& db, const PtrcBuiltinDb& family);
