/*
 * Maps a hardware device id to the event database compiled into the tool for that family and loads
 * it. Each family's enum and events tables arrive as byte blobs defined outside this file. A fixed
 * table pairs each id with a family name and both blobs, builtinEventDbs exposes the whole table,
 * and findBuiltinEventDb searches it.
 */
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"

#include <algorithm>

#include "tracers/krxptrace/databases/ptrc_event_db.h"

// Made by the build from tables/<family>_enums.csv and tables/<family>_events.csv.
#define PTRC_FAMILY_BLOBS(family)                          \
    extern const PtrcTableBlob ptrc_##family##_enums_blob; \
    extern const PtrcTableBlob ptrc_##family##_events_blob;

PTRC_FAMILY_BLOBS(ambrel2)
PTRC_FAMILY_BLOBS(linqor7)
PTRC_FAMILY_BLOBS(ambrel3)
PTRC_FAMILY_BLOBS(linqor8)
PTRC_FAMILY_BLOBS(linqor9)
PTRC_FAMILY_BLOBS(corvel3)
PTRC_FAMILY_BLOBS(vantis5)
PTRC_FAMILY_BLOBS(corvel4)
PTRC_FAMILY_BLOBS(selvar)
PTRC_FAMILY_BLOBS(selvar2)

namespace {

#define PTRC_FAMILY(hwDevId, family) \
    PtrcBuiltinDb { hwDevId, #family, &ptrc_##family##_enums_blob, &ptrc_##family##_events_blob }

// Ids mix decimal and hex: 542 is 0x21e (linqor8), while selvar's 0x2900 is 10496.
constexpr PtrcBuiltinDb kBuiltinDbs[] = {
    PTRC_FAMILY(532, ambrel2),    PTRC_FAMILY(536, linqor7),    PTRC_FAMILY(540, ambrel3),
    PTRC_FAMILY(542, linqor8),    PTRC_FAMILY(548, linqor9),    PTRC_FAMILY(603, corvel3),
    PTRC_FAMILY(624, vantis5),    PTRC_FAMILY(632, corvel4),    PTRC_FAMILY(0x2900, selvar),
    PTRC_FAMILY(0x3000, selvar2),
};

}  // namespace

std::span<const PtrcBuiltinDb> builtinEventDbs()
{
    return kBuiltinDbs;
}

const PtrcBuiltinDb* findBuiltinEventDb(uint32_t hwDevId)
{
    // Linear search in table order; the first entry with a matching id wins.
    const auto* found = std::find_if(std::begin(kBuiltinDbs), std::end(kBuiltinDbs),
                                     [hwDevId](const PtrcBuiltinDb& db) { return db.hwDevId == hwDevId; });
    return found != std::end(kBuiltinDbs) ? found : nullptr;
}

int loadBuiltinEventDb(PtrcEventDb& db, const PtrcBuiltinDb& family)
{
    // Both loads run even when the enum load fails. For example, an enum status of 2 with an
    // events status of 0 returns 2; only a successful enum load lets the events status through.
    const int enumStatus = db.loadEnumCsv(family.enums->data, family.enums->size);
    const int eventsStatus = db.loadEventCsv(family.events->data, family.events->size);
    return enumStatus != 0 ? enumStatus : eventsStatus;
}
