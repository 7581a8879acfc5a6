#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ztk_core {

// Device-family name (lower case) to hardware device id. Filled before main
// runs; looking a name up with operator[] enters an unknown name as 0, which
// is what callers read for "not a family". "vantis6-IB" keeps its capitals,
// so a lower-cased lookup never finds it.
inline std::map<std::string, int32_t> g_deviceFamilyMap = {
    {"linqor3", 501},   {"linqor3pro", 503}, {"linqor4", 521},     {"linqor4lx", 523}, {"linqor5", 525},
    {"linqor6", 527},   {"linqor6dx", 530},  {"linqor6lx", 534},   {"linqor7", 536},   {"linqor8", 542},
    {"linqor9", 548},   {"ambrel", 529},     {"ambrel2", 532},     {"ambrel3", 540},   {"ambrel4", 544},
    {"plexa", 583},     {"plexa2", 587},     {"vantis", 585},      {"vantis2", 590},   {"vantis3", 592},
    {"vantis4", 596},   {"vantis5", 624},    {"vantis6", 628},     {"vantis6-IB", 630}, {"corvel", 589},
    {"corvel2", 599},   {"corvel3", 603},    {"corvel4", 632},     {"tamsele", 642},   {"tamsel2", 648},
    {"tamselp", 128},   {"wrenna", 132},     {"selvar", 0x2900},   {"selvar2", 0x3000},
};

}  // namespace ztk_core
