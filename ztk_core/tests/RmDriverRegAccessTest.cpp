// GPU register access against the simulated driver and its register store:
// every register's control record, Debug lines and answer, and the
// dispatcher's statuses, exceptions and raw pass-through.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/gpu_driver/SimGpuRegisters.h"
#include "tools_layouts/reg_access_hca_layouts.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/device/rm_driver/RmDriverRegisters.h"
#include "ztk_core/tests/RmDriverFixture.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

using ztk_core::RmDriverDevice;
using ztk_core::gpu_registers::Field;
using ztk_core::gpu_registers::Register;

constexpr uint32_t kInput = 497;

// ---------------------------------------------------------------- the oracle

// Bit by bit, bit 0 the most significant bit of byte 0.
uint64_t BigEndianBits(const uint8_t* image, uint32_t bit, uint32_t width)
{
    // Reads width bits starting at bit, most significant first, across byte boundaries. For image
    // {0x12, 0x34}, bit 4 and width 8 give 0x23.
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t at = bit + i;
        value = value << 1 | ((image[at / 8] >> (7 - at % 8)) & 1u);
    }
    return value;
}

// Writes the low bytes of value, least significant first; bytes beyond bytes are dropped, so a
// wide value is cut to fit.
void PutLittleEndian(std::vector<uint8_t>& record, uint32_t at, uint32_t bytes, uint64_t value)
{
    for (uint32_t i = 0; i < bytes; ++i) {
        record[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Builds the value from the highest byte down, the inverse of PutLittleEndian.
uint64_t GetLittleEndian(const std::vector<uint8_t>& record, uint32_t at, uint32_t bytes)
{
    uint64_t value = 0;
    for (uint32_t i = bytes; i-- > 0;) {
        value = value << 8 | record[at + i];
    }
    return value;
}

// What the driver must receive for this image, or false when a SET must be
// refused because a value does not fit its record field.
bool OracleRecord(const Register& reg, const std::vector<uint8_t>& image, bool write, std::vector<uint8_t>& record)
{
    // The record starts zeroed, so the answer area and any byte no field covers go out as 0; byte
    // 0 is the write flag.
    record.assign(reg.recordSize, 0);
    record[0] = write ? 1 : 0;
    for (uint32_t f = 0; f < reg.fieldCount; ++f) {
        const Field& field = reg.fields[f];
        // A field has sent elements of imageWidth bits each, laid out back to back in the image
        // from imageBit.
        for (uint32_t i = 0; i < field.sent; ++i) {
            const uint64_t value = BigEndianBits(image.data(), field.imageBit + i * field.imageWidth, field.imageWidth);
            // Record offset 0 marks the split entries. For image word 0x12348ABC: the low 12 bits
            // 0xABC go to 508 as {0xBC, 0x0A}, bit 15 (1) goes to 510, and the high half 0x1234
            // goes to 512 as {0x34, 0x12}.
            if (field.recordOffset == 0) {
                // The split entries: 12 low bits, the bit below the high half, the high half.
                const uint32_t at = 508 + 6 * i;
                PutLittleEndian(record, at, 2, value & 0xFFF);
                record[at + 2] = static_cast<uint8_t>(value >> 15 & 1);
                PutLittleEndian(record, at + 4, 2, value >> 16);
                continue;
            }
            // Only a SET with a field narrower than 8 bytes is checked. A GET cuts the value
            // instead: a key of 0x12345678 in one byte is sent as 0x78 on GET and refused on SET.
            if (write && field.recordBytes < 8 && value >> (8 * field.recordBytes) != 0) {
                return false;
            }
            PutLittleEndian(record, field.recordOffset + i * field.recordBytes, field.recordBytes, value);
        }
    }
    return true;
}

// ---------------------------------------------------------------- the registers as the driver serves them

struct RegisterRow {
    // Each row gives a register's name, id, control command, full record size and image size.
    const char* name;
    uint32_t id;
    uint32_t command;
    uint32_t recordSize;
    uint32_t imageSize;
};

// Record sizes include byte 0 and a 496-byte answer area, so 497 is a record with no inputs at all
// (MTWE, MTEIM, MTSR, MGIR).
constexpr RegisterRow kDriverRegisters[] = {
    {"PMLP", 0x5002, 0x20803064, 503, 64},      {"PMTU", 0x5003, 0x20803062, 504, 16},
    {"PTYS", 0x5004, 0x20803070, 524, 68},      {"PAOS", 0x5006, 0x20803047, 510, 16},
    {"PPCNT", 0x5008, 0x20803069, 509, 256},    {"PLIB", 0x500a, 0x20803080, 504, 16},
    {"PMAOS", 0x5012, 0x20803072, 504, 16},     {"PPLR", 0x5018, 0x20803073, 506, 8},
    {"PPLM", 0x5023, 0x20803054, 526, 80},      {"SLRP", 0x5026, 0x20805015, 502, 152},
    {"SLTP", 0x5027, 0x2080306d, 505, 76},      {"SLRG", 0x5028, 0x20803071, 502, 40},
    {"SLSIR", 0x502c, 0x20805016, 502, 148},    {"PPLL", 0x5030, 0x20805012, 498, 40},
    {"PDDR", 0x5031, 0x20803066, 504, 256},     {"PPTT", 0x5036, 0x20803068, 512, 28},
    {"PPRT", 0x5037, 0x2080306f, 514, 36},      {"PMDR", 0x503c, 0x20805013, 502, 60},
    {"PPHCR", 0x503e, 0x2080306c, 503, 80},     {"PPAOS", 0x5040, 0x2080306b, 504, 16},
    {"SLREG", 0x5042, 0x20805019, 503, 76},     {"PLTC", 0x5046, 0x20803053, 503, 16},
    {"SLRIP", 0x5057, 0x20805011, 502, 92},     {"PGUID", 0x5066, 0x2080306e, 501, 96},
    {"PUCG", 0x506b, 0x20805014, 524, 268},     {"PEUCG", 0x506c, 0x20805017, 790, 200},
    {"PPSLC", 0x50e2, 0x20803055, 520, 52},     {"PPSLS", 0x50e3, 0x2080307e, 499, 8},
    {"UNWKM", 0x6501, 0x2080500d, 632, 140},    {"UNRSA", 0x6502, 0x2080500e, 502, 24},
    {"UNRC", 0x6503, 0x2080500f, 500, 64},      {"UNDRI", 0x6504, 0x2080500b, 501, 16},
    {"UNDFD", 0x6505, 0x2080500c, 500, 8},      {"GHPKT", 0x6802, 0x20803065, 502, 16},
    {"MTCAP", 0x9009, 0x20803061, 498, 16},     {"MTMP", 0x900a, 0x20803067, 512, 32},
    {"MTWE", 0x900b, 0x2080305d, 497, 16},      {"MCIA", 0x9014, 0x20803063, 648, 148},
    {"MGIR", 0x9020, 0x2080306a, 497, 160},     {"MTRC_CAP", 0x9040, 0x20803076, 498, 132},
    {"MTRC_CONF", 0x9041, 0x20803077, 500, 128}, {"MTRC_CTRL", 0x9043, 0x20803078, 502, 64},
    {"MCAM", 0x907f, 0x20803056, 499, 72},      {"MFGD", 0x90f0, 0x20805010, 504, 8},
    {"MOFHB", 0x90f3, 0x20805018, 500, 80},     {"MTECR", 0x9109, 0x2080305c, 498, 96},
    {"MTEWE", 0x910b, 0x2080305e, 498, 92},     {"MTSDE", 0x910c, 0x2080305f, 498, 92},
    {"MPSCR", 0x910f, 0x2080307c, 504, 32},     {"MTEIM", 0x9118, 0x20803079, 497, 48},
    {"MTIE", 0x911b, 0x2080307a, 532, 48},      {"MTIM", 0x911c, 0x2080307b, 504, 16},
    {"MTSR", 0x9121, 0x2080307d, 497, 16},      {"MORD", 0x9153, 0x20803075, 544, 256},
    {"MCSR", 0x915a, 0x20803090, 572, 80},      {"MLPC", 0x9166, 0x2080307f, 520, 64},
};

// Linear search by name; an unknown name throws, which fails the calling test.
const RegisterRow& RowOf(const std::string& name)
{
    for (const RegisterRow& row : kDriverRegisters) {
        if (name == row.name) {
            return row;
        }
    }
    throw std::runtime_error("no register " + name);
}

// ---------------------------------------------------------------- the cases

struct Bytes {
    // A run of bytes placed at offset at in a larger buffer.
    uint32_t at;
    std::vector<uint8_t> bytes;
};

struct RegisterCase {
    const char* label;
    const char* reg;
    std::vector<Bytes> image;        // the caller's image; zero elsewhere
    bool write;
    std::vector<Bytes> input;        // record bytes from 497 on; zero elsewhere
    std::vector<std::string> debug;  // every Debug line in order; empty: the oracle's values, any order
    int32_t status = 0;              // register status; nonzero: refused, nothing sent
    bool oracle = false;             // image and input made by the oracle
};

// Lets gtest print a case as its label and direction instead of its raw bytes.
void PrintTo(const RegisterCase& c, std::ostream* os) { *os << c.label << (c.write ? " SET" : " GET"); }

// Parts are copied in order, so a later part overwrites an earlier one where they overlap, as the
// MTMP case does over its zero fill.
std::vector<uint8_t> Spread(const std::vector<Bytes>& parts, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    for (const Bytes& part : parts) {
        std::copy(part.bytes.begin(), part.bytes.end(), out.begin() + part.at);
    }
    return out;
}

// Values wrap through the uint8_t cast, so a run starting at 0 past 256 bytes would restart at 0.
std::vector<uint8_t> Counting(uint8_t first, size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

std::vector<uint8_t> Filled(size_t count, uint8_t value) { return std::vector<uint8_t>(count, value); }

// Builds the expected Debug lines in the "o<REG>Params.<field>: <value>" form, keeping the given
// order.
std::vector<std::string> Lines(const char* reg, std::vector<std::pair<const char*, std::string>> fields)
{
    std::vector<std::string> lines;
    for (const auto& [field, value] : fields) {
        lines.push_back(std::string("o") + reg + "Params." + field + ": " + value);
    }
    return lines;
}

// The examples the registers' descriptions give, first.
std::vector<RegisterCase> ExampleCases()
{
    // Status 6 marks a SET refused for a register that takes no SET (SLTP, SLRG); 7 marks a SET
    // refused because a value is wider than its record field (MTRC_CONF key, MTIE delay). In
    // McsrFourWords, the base 0x00100000 at image bytes 4..7 reaches record 500 as {0, 0, 0x10,
    // 0}, with count 4 at 504. UNDRI logs " :" instead of ": ", and MCIA's password fields log
    // with no value.
    return {
        {"PaosReadOfPort5", "PAOS", {{1, {5}}, {2, {0x01}}}, false, {{498, {1}}, {500, {5}}},
         Lines("PAOS", {{"bWrite", "0"}, {"admin_status", "1"}, {"lp_msb", "0"}, {"local_port", "5"}, {"swid", "0"},
                        {"e", "0"}, {"fd", "0"}, {"ee", "0"}, {"ase", "0"}, {"plane_ind", "0"}, {"ps_e", "0"},
                        {"ls_e", "0"}, {"ee_ps", "0"}, {"ee_ls", "0"}})},
        {"PaosLpMsbStandsAlone", "PAOS", {{1, {5}}, {2, {0x20}}}, true, {{499, {2}}, {500, {5}}}, {}},
        {"PguidSendsNothingAt497", "PGUID", {{0, Filled(96, 0xFF)}}, false, {{498, {3, 3, 0xFF}}}, {}},
        {"PpcntGroupWithoutCounterSet", "PPCNT", {{3, {4}}}, false, {{497, {4}}}, {}},
        {"PddrPageSelect200", "PDDR", {{7, {200}}}, false, {{502, {200}}}, {}},
        {"PpttLaneRate", "PPTT", {{16, {0x12, 0x34}}}, false, {{510, {0x34, 0x12}}},
         Lines("PPTT", {{"bWrite", "0"}, {"le", "0"}, {"port_type", "0"}, {"lane", "0"}, {"lp_msb", "0"},
                        {"pnat", "0"}, {"local_port", "0"}, {"sw", "0"}, {"dm_ig", "0"}, {"p", "0"}, {"e", "0"},
                        {"modulation", "0"}, {"prbs_mode_admin", "0"}, {"prbs_fec_admin", "0"},
                        {"lane_rate_admin", "4660"}})},
        {"PprtGapsStayZero", "PPRT", {{0, Filled(36, 0xFF)}}, false,
         {{497, {1, 0xF, 0xF, 3, 3, 0xFF, 1, 1, 1, 0, 1, 1, 0xF, 0xFF, 0, 0xFF, 0xFF}}}, {}},
        {"PphcrLogsPortTypeLast", "PPHCR", {{3, {0x20}}, {2, {0x07}}}, false, {{497, {2, 7}}},
         Lines("PPHCR", {{"bWrite", "0"}, {"plane_ind", "2"}, {"lp_msb", "0"}, {"pnat", "0"}, {"local_port", "0"},
                         {"hist_type", "0"}, {"port_type", "7"}})},
        {"SltpHeaderBits", "SLTP", {{0, {0x80}}, {3, {0x03}}}, false, {{497, {1, 1, 0}}, {504, {2}}}, {}},
        {"SltpSetIsRefused", "SLTP", {{4, Filled(72, 0x5A)}}, true, {}, {}, 6},
        {"PpllAnySelector", "PPLL", {{1, {3}}, {3, {0x20}}}, false, {{497, {3}}}, {}},
        {"SlrpLaneAddress", "SLRP", {{0, {0x00, 0x07, 0x92, 0x00}}}, false, {{497, {0, 2, 1, 2, 7}}}, {}},
        {"SlsirLaneAddress", "SLSIR", {{0, {0x00, 0x07, 0x92, 0x00}}}, false, {{497, {0, 2, 1, 2, 7}}}, {}},
        {"SlripLaneAddress", "SLRIP", {{0, {0x00, 0x07, 0x92, 0x00}}}, false, {{497, {0, 2, 1, 2, 7}}}, {}},
        {"SlrgLaneAddress", "SLRG", {{0, {0x00, 0x07, 0x92, 0x00}}}, false, {{497, {0, 2, 1, 2, 7}}}, {}},
        {"SlrgSetIsRefused", "SLRG", {}, true, {}, {}, 6},
        {"SlregEidx", "SLREG", {{3, {0x13}}}, false, {{497, {3, 1}}}, {}},
        {"MtmpSensorAndThreshold", "MTMP", {{0, Filled(32, 0)}, {1, {0x05, 0x0F, 0xFF}}, {14, {0x80, 0x00}}}, false,
         {{498, {0xFF, 0x0F, 5}}, {506, {0x00, 0x80}}},
         Lines("MTMP", {{"bWrite", "0"}, {"sensor_index", "4095"}, {"slot_index", "5"}, {"sdme", "0"}, {"weme", "0"},
                        {"mtr", "0"}, {"mte", "0"}, {"temperature_threshold_hi", "32768"}, {"sdee", "0"},
                        {"tee", "0"}, {"temperature_threshold_lo", "0"}})},
        {"MtecrSlotInSecondWord", "MTECR", {{0, Filled(4, 0xFF)}}, false, {}, {}},
        {"MgirSendsOnlyTheDirection", "MGIR", {{0, Filled(160, 0xFF)}}, false, {}, Lines("MGIR", {{"bWrite", "0"}})},
        {"MfgdReleaseOnTimeout", "MFGD", {{1, {0x3C}}}, false, {{500, {3}}},
         Lines("MFGD", {{"bWrite", "0"}, {"fw_fatal_event_mode", "0"}, {"fw_fatal_event_test", "0"},
                        {"en_debug_assert", "0"}, {"long_cmd_timeout_value", "0"}, {"packet_state_test_action", "0"},
                        {"packet_state_test_time_value", "0"}, {"immediate_interface_release_on_timeout", "3"}})},
        {"MofhbLogOrder", "MOFHB", {{0, {0x80, 0x3F}}}, true, {{497, {0x3F, 0, 1}}},
         Lines("MOFHB", {{"bWrite", "1"}, {"tile_index", "63"}, {"tile", "0"}, {"clr", "1"}})},
        {"MtrcCapOwner", "MTRC_CAP", {{0, {0x80}}}, false, {{497, {1}}}, {}},
        {"MtrcConfKeyByte", "MTRC_CONF", {{8, {0x12, 0x34, 0x56, 0x78}}}, false, {{499, {0x78}}},
         Lines("MTRC_CONF", {{"bWrite", "0"}, {"trace_mode", "0"}, {"log_trace_buffer_size", "0"}, {"trace_mkey", "120"}})},
        {"MtrcConfSetOfAWideKeyIsRefused", "MTRC_CONF", {{8, {0x12, 0x34, 0x56, 0x78}}}, true, {}, {}, 7},
        {"MtrcConfSetOfAByteKey", "MTRC_CONF", {{8, {0, 0, 0, 0x78}}}, true, {{499, {0x78}}}, {}},
        {"MtrcCtrlArm", "MTRC_CTRL", {{0, {0x08, 0x00, 0x00, 0x01}}}, true, {{498, {0x01, 0x00, 1, 0}}}, {}},
        {"MtieDelayByteAndMask", "MTIE", {{3, {0x03}}, {6, {0x12, 0x34}}, {16, {0, 0, 0, 1}}}, false,
         {{497, {3, 0x34}}, {500, {1, 0, 0, 0}}},
         Lines("MTIE", {{"bWrite", "0"}, {"enable_all", "3"}, {"log_delay", "52"}})},
        {"MtieSetOfAWideDelayIsRefused", "MTIE", {{6, {0x12, 0x34}}}, true, {}, {}, 7},
        {"MteimWriteSendsNothingOfTheImage", "MTEIM", {{0, Filled(48, 0xA5)}}, true, {}, Lines("MTEIM", {{"bWrite", "1"}})},
        {"McamGroups", "MCAM", {{1, {0x05}}, {3, {0x02}}}, false, {{497, {2, 5}}}, {}},
        {"PmdrPortAndPll", "PMDR", {{1, {5}}, {3, {0x41}}, {56, {7}}}, false, {{497, {1, 4, 0, 5, 7}}}, {}},
        {"PplrLoopbackEnables", "PPLR", {{6, {0x0A, 0xBC}}}, false, {{504, {0xBC, 0x0A}}}, {}},
        {"PmlpLaneMappingsStayInTheImage", "PMLP", {{0, {0x00, 0x01, 0x00, 0x04}}, {4, Filled(32, 0x77)}}, true,
         {{497, {4, 0, 0, 1}}}, {}},
        {"PmtuMtuBeforeProtocol", "PMTU", {{0, {0x60}}, {8, {0x10, 0x00}}}, false, {{501, {6, 0x00, 0x10}}},
         Lines("PMTU", {{"bWrite", "0"}, {"itre", "0"}, {"i_e", "0"}, {"lp_msb", "0"}, {"local_port", "0"},
                        {"admin_mtu", "4096"}, {"protocol", "6"}})},
        {"PplmHalvesOfOneWord", "PPLM", {{32, {0x11, 0x22, 0x33, 0x44}}}, false,
         {{510, {0x44, 0x33, 0x22, 0x11}}}, {}},
        {"PltcPrecoding", "PLTC", {{9, {0x01}}, {11, {0x02}}}, false, {{501, {2, 1}}}, {}},
        {"PucgAddressAndPayload", "PUCG", {{6, {0x0F, 0xFF}}, {8, {0, 0, 0, 0x2A}}}, false,
         {{504, {0xFF, 0x0F}}, {508, {0x2A, 0, 0, 0}}}, {}},
        {"PeucgEntriesSplit", "PEUCG", {{12, {0x12, 0x34, 0x8A, 0xBC, 0x00, 0x00, 0x80, 0x00}}}, false,
         {{508, {0xBC, 0x0A, 0x01, 0x00, 0x34, 0x12, 0, 0, 1, 0, 0, 0}}}, {}},
        {"PeucgEmptyPayload", "PEUCG", {}, true, {}, {}},
        {"UnrsaEntry", "UNRSA", {{1, {9, 0x13}}, {6, {0x01, 0x02}}}, false, {{497, {3, 1, 9, 0x02, 0x01}}}, {}},
        {"UnrcClear", "UNRC", {{0, {0x80}}}, false, {{499, {1}}}, {}},
        {"UndriBlankBeforeColon", "UNDRI", {{1, {4}}}, false, {{499, {4}}},
         {"oUNDRIParams.bWrite :0", "oUNDRIParams.pipe_index :0", "oUNDRIParams.dir :0",
          "oUNDRIParams.local_port :4", "oUNDRIParams.clear :0"}},
        {"UndfdSwitch", "UNDFD", {{7, {0x01}}}, false, {{499, {1}}}, {}},
        {"MtweWriteSendsNothingOfTheImage", "MTWE", {{0, Filled(16, 0x3C)}}, true, {}, {}},
        {"MtsrRead", "MTSR", {{0, Filled(16, 0xC3)}}, false, {}, Lines("MTSR", {{"bWrite", "0"}})},
        {"MpscrTimes", "MPSCR", {{5, {1}}, {7, {2}}, {9, {3}}, {11, {4}}, {19, {1}}}, false,
         {{497, {2, 1, 4, 3, 1}}}, {}},
        {"GhpktTrap", "GHPKT", {{1, {0x50, 0x03, 0xFF}}}, false, {{498, {0xFF, 0x03, 5}}}, {}},
        {"PtysMaskAndPort", "PTYS", {{1, {3}}, {3, {4}}, {30, {0x12, 0x34}}}, false,
         {{497, {4}}, {502, {3}}, {516, {0x34, 0x12}}},
         Lines("PTYS", {{"bWrite", "0"}, {"proto_mask", "4"}, {"transmit_allowed", "0"}, {"plane_ind", "0"},
                        {"port_type", "0"}, {"lp_msb", "0"}, {"local_port", "3"}, {"tx_ready_e", "0"},
                        {"ee_tx_ready", "0"}, {"an_disable_admin", "0"}, {"ext_eth_proto_admin", "0"},
                        {"eth_proto_admin", "0"}, {"ib_proto_admin", "4660"}, {"ib_link_width_admin", "0"},
                        {"xdr_2x_slow_admin", "0"}, {"force_lt_frames_admin", "0"}})},
        {"PlibPort", "PLIB", {{2, {0x03, 0xFF}}}, false, {{498, {0xFF, 0x03}}}, {}},
        {"PpslsLogsTheDirectionAlone", "PPSLS", {{1, {9}}}, false, {{498, {9}}}, Lines("PPSLS", {{"bWrite", "0"}})},
        {"PpslcFirstEightEntries", "PPSLC", {{32, Counting(1, 20)}}, false, {{512, Counting(1, 8)}}, {}},
        {"McaiWordsAndHiddenPassword", "MCIA", {{12, {0xDE, 0xAD, 0xBE, 0xEF}}, {16, {0x11, 0x22, 0x33, 0x44}}}, true,
         {{512, {0xEF, 0xBE, 0xAD, 0xDE, 0x44, 0x33, 0x22, 0x11}}},
         {"oMCIAParams.bWrite: 1", "oMCIAParams.slot_index: 0", "oMCIAParams.module: 0", "oMCIAParams.pnv: 0",
          "oMCIAParams.l: 0", "oMCIAParams.device_address: 0", "oMCIAParams.page_number: 0",
          "oMCIAParams.i2c_device_address: 0", "oMCIAParams.size: 0", "oMCIAParams.bank_number: 0",
          "oMCIAParams.passwd_length: 0", "oMCIAParams.password: ", "oMCIAParams.password_msb: "}},
        {"MlpcNibblesAndTwoWords", "MLPC", {{16, {0xAB}}, {32, Counting(0x40, 32)}}, false,
         {{504, {0x0A, 0x0B}}, {512, {0x43, 0x42, 0x41, 0x40, 0x47, 0x46, 0x45, 0x44}}}, {}},
        {"McsrFourWords", "MCSR", {{4, {0x00, 0x10, 0x00, 0x00}}, {11, {4}}}, false,
         {{500, {0x00, 0x00, 0x10, 0x00, 4, 0}}},
         Lines("MCSR", {{"bWrite", "0"}, {"base_address", "1048576"}, {"num_addresses", "4"}})},
        {"PmaosEveryField", "PMAOS", {{0, {0x83, 0x2A, 0x05}}, {4, {0x40}}, {7, {0x02}}}, false,
         {{497, {5, 42, 3, 1, 2, 1, 0}}},
         Lines("PMAOS", {{"bWrite", "0"}, {"admin_status", "5"}, {"module", "42"}, {"slot_index", "3"}, {"rst", "1"},
                         {"e", "2"}, {"ee", "1"}, {"ase", "0"}})},
        {"PpaosEveryField", "PPAOS", {{0, {0x11, 0x22, 0x26, 0x70}}, {6, {0x09, 0x40}}}, true,
         {{497, {7, 6, 2, 34, 17, 4, 9}}},
         Lines("PPAOS", {{"bWrite", "1"}, {"port_type", "7"}, {"phy_test_mode_admin", "6"}, {"lp_msb", "2"},
                         {"local_port", "34"}, {"swid", "17"}, {"plane_ind", "4"}, {"phy_status_admin", "9"}})},
        {"MtcapSlotOnly", "MTCAP", {{0, {0xF0, 0xFB, 0x00, 0x7F}}, {7, {0x7F}}, {8, Filled(8, 0xFF)}}, false,
         {{497, {11}}}, Lines("MTCAP", {{"bWrite", "0"}, {"slot_index", "11"}})},
        {"MteweSlot", "MTEWE", {{0, {0xFF, 0xFF, 0x5F, 0xFF}}}, false, {{497, {5}}},
         Lines("MTEWE", {{"bWrite", "0"}, {"slot_index", "5"}})},
        {"MtsdeSlot", "MTSDE", {{0, {0xFF, 0xFF, 0x6F, 0xFF}}}, false, {{497, {6}}},
         Lines("MTSDE", {{"bWrite", "0"}, {"slot_index", "6"}})},
        {"MtimLevelAndMask", "MTIM", {{0, {0xFF, 0xFF, 0xFF, 0xF9, 0x12, 0x34, 0x56, 0x78}}}, true,
         {{497, {9, 0, 0, 0x78, 0x56, 0x34, 0x12}}},
         Lines("MTIM", {{"bWrite", "1"}, {"log_level", "9"}, {"log_bit_mask", "305419896"}})},
        {"UnwkmErrorsAndWords", "UNWKM",
         {{0, {0x80, 0x07, 0xAB, 0xCD, 0xDE, 0xAD, 0xBE, 0xEF}}, {12, {0x01, 0x02, 0x03, 0x04}},
          {136, {0x0A, 0x0B, 0x0C, 0x0D}}},
         false, {{497, {7, 1, 0, 0xEF, 0xBE, 0xAD, 0xDE, 0x04, 0x03, 0x02, 0x01}}, {628, {0x0D, 0x0C, 0x0B, 0x0A}}},
         Lines("UNWKM", {{"bWrite", "0"}, {"local_port", "7"}, {"lpv", "1"}, {"errors", "3735928559"}})},
        {"MordPageFields", "MORD",
         {{0, {0x20, 0x0C, 0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00,
               0x11, 0x00, 0x22}},
          {24, {1, 2, 3, 4, 5, 6, 7, 8, 0xA0, 0xA1, 0xA2, 0xA3}}},
         false,
         {{498, {0x34, 0x12, 12, 1, 0, 0, 5, 0}},
          {508, {4, 3, 2, 1, 8, 7, 6, 5, 0x22, 0, 0x11, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xA3, 0xA2, 0xA1, 0xA0}}},
         Lines("MORD", {{"bWrite", "0"}, {"segment_type", "4660"}, {"seq_num", "12"}, {"inline_dump", "0"},
                        {"vhca_id_valid", "1"}, {"vhca_id", "5"}, {"index1", "16909060"}, {"index2", "84281096"},
                        {"num_of_obj2", "34"}, {"num_of_obj1", "17"}, {"device_opaque", "72623859790382856"},
                        {"mkey", "2694947491"}})},
    };
}

// The order of every register's Debug lines, field by field after bWrite.
const std::map<std::string, std::vector<std::string>>& DebugOrder()
{
    // Built once on first call. An empty list means the register logs only its bWrite line.
    static const std::map<std::string, std::vector<std::string>> order = {
        {"PMLP", {"width", "plane_ind", "lp_msb", "local_port", "m_lane_m", "rxtx"}},
        {"PMTU", {"itre", "i_e", "lp_msb", "local_port", "admin_mtu", "protocol"}},
        {"PTYS", {"proto_mask", "transmit_allowed", "plane_ind", "port_type", "lp_msb", "local_port", "tx_ready_e",
                  "ee_tx_ready", "an_disable_admin", "ext_eth_proto_admin", "eth_proto_admin", "ib_proto_admin",
                  "ib_link_width_admin", "xdr_2x_slow_admin", "force_lt_frames_admin"}},
        {"PAOS", {"admin_status", "lp_msb", "local_port", "swid", "e", "fd", "ee", "ase", "plane_ind", "ps_e", "ls_e",
                  "ee_ps", "ee_ls"}},
        {"PPCNT", {"grp", "port_type", "lp_msb", "pnat", "local_port", "swid", "prio_tc", "grp_profile", "plane_ind",
                   "counters_cap", "lp_gl", "clr"}},
        {"PLIB", {"ib_port", "lp_msb", "local_port", "split_num"}},
        {"PMAOS", {"admin_status", "module", "slot_index", "rst", "e", "ee", "ase"}},
        {"PPLR", {"plane_ind", "port_type", "op_mod", "apply_im", "lp_msb", "local_port", "lb_en"}},
        {"PPLM", {"test_mode", "plane_ind", "port_type", "lp_msb", "pnat", "local_port", "fec_override_admin_10g_40g",
                  "fec_override_admin_25g", "fec_override_admin_50g", "fec_override_admin_100g",
                  "fec_override_admin_56g", "rs_fec_correction_bypass_admin", "fec_override_admin_200g_4x",
                  "fec_override_admin_400g_8x", "fec_override_admin_50g_1x", "fec_override_admin_100g_2x",
                  "fec_override_admin_400g_4x", "fec_override_admin_800g_8x", "fec_override_admin_100g_1x",
                  "fec_override_admin_200g_2x"}},
        {"SLRP", {"port_type", "lane", "lp_msb", "pnat", "local_port"}},
        {"SLTP", {"c_db", "port_type", "lane_speed", "lane", "tx_policy", "pnat", "local_port", "lp_msb"}},
        {"SLRG", {"port_type", "lane", "lp_msb", "pnat", "local_port"}},
        {"SLSIR", {"port_type", "lane", "lp_msb", "pnat", "local_port"}},
        {"PPLL", {"pll_group"}},
        {"PDDR", {"port_type", "plane_ind", "lp_msb", "pnat", "local_port", "page_select", "module_info_ext"}},
        {"PPTT", {"le", "port_type", "lane", "lp_msb", "pnat", "local_port", "sw", "dm_ig", "p", "e", "modulation",
                  "prbs_mode_admin", "prbs_fec_admin", "lane_rate_admin"}},
        {"PPRT", {"le", "port_type", "lane", "lp_msb", "pnat", "local_port", "sw", "dm_ig", "p", "s", "e",
                  "modulation", "prbs_mode_admin", "lane_rate_oper"}},
        {"PMDR", {"lp_msb", "plane_ind", "pnat", "local_port", "pll_index_rx"}},
        {"PPHCR", {"plane_ind", "lp_msb", "pnat", "local_port", "hist_type", "port_type"}},
        {"PPAOS", {"port_type", "phy_test_mode_admin", "lp_msb", "local_port", "swid", "plane_ind", "phy_status_admin"}},
        {"SLREG", {"eidx", "port_type", "lane", "lp_msb", "pnat", "local_port"}},
        {"PLTC", {"lane_mask", "lp_msb", "pnat", "local_port", "local_tx_precoding_admin", "local_rx_precoding_admin"}},
        {"SLRIP", {"port_type", "lane", "lp_msb", "pnat", "local_port"}},
        {"PGUID", {"lp_msb", "pnat", "local_port"}},
        {"PUCG", {"port_type", "lane", "lp_msb", "pnat", "local_port", "unit", "address", "payload_size"}},
        {"PEUCG", {"port_type", "lane", "lp_msb", "pnat", "local_port", "unit", "enum_init", "clr", "db",
                   "payload_size"}},
        {"PPSLC", {"lp_msb", "local_port", "l1_req_en", "l1_fw_req_en", "l1_cap_adv", "l1_fw_cap_adv",
                   "hp_queues_bitmap", "l1_hw_active_time", "l1_hw_inactive_time"}},
        {"PPSLS", {}},
        {"UNWKM", {"local_port", "lpv", "errors"}},
        {"UNRSA", {"pipe_index", "dir", "local_port", "entry_index"}},
        {"UNRC", {"pipe_index", "local_port", "clear"}},
        {"UNDRI", {"pipe_index", "dir", "local_port", "clear"}},
        {"UNDFD", {"pipe_index", "local_port", "dfd_en"}},
        {"GHPKT", {"trap_id", "action"}},
        {"MTCAP", {"slot_index"}},
        {"MTMP", {"sensor_index", "slot_index", "sdme", "weme", "mtr", "mte", "temperature_threshold_hi", "sdee",
                  "tee", "temperature_threshold_lo"}},
        {"MTWE", {}},
        {"MCIA", {"slot_index", "module", "pnv", "l", "device_address", "page_number", "i2c_device_address", "size",
                  "bank_number", "passwd_length", "password", "password_msb"}},
        {"MGIR", {}},
        {"MTRC_CAP", {"trace_owner"}},
        {"MTRC_CONF", {"trace_mode", "log_trace_buffer_size", "trace_mkey"}},
        {"MTRC_CTRL", {"modify_field_select", "arm_event", "trace_status"}},
        {"MCAM", {"access_reg_group", "feature_group"}},
        {"MFGD", {"fw_fatal_event_mode", "fw_fatal_event_test", "en_debug_assert", "long_cmd_timeout_value",
                  "packet_state_test_action", "packet_state_test_time_value",
                  "immediate_interface_release_on_timeout"}},
        {"MOFHB", {"tile_index", "tile", "clr"}},
        {"MTECR", {"slot_index"}},
        {"MTEWE", {"slot_index"}},
        {"MTSDE", {"slot_index"}},
        {"MPSCR", {"warning_inactive_time", "warning_active_time", "critical_inactive_time", "critical_active_time",
                   "cc"}},
        {"MTEIM", {}},
        {"MTIE", {"enable_all", "log_delay"}},
        {"MTIM", {"log_level", "log_bit_mask"}},
        {"MTSR", {}},
        {"MORD", {"segment_type", "seq_num", "inline_dump", "vhca_id_valid", "vhca_id", "index1", "index2",
                  "num_of_obj2", "num_of_obj1", "device_opaque", "mkey"}},
        {"MCSR", {"base_address", "num_addresses"}},
        {"MLPC", {"lp_msb", "local_port", "cnt_64bit", "stop_at_ff", "counter_rst", "counter_en",
                  "force_count_mask"}},
    };
    return order;
}

// Every register once more, read and written, with an image of random bytes
// and the oracle's record.
std::vector<RegisterCase> OracleCases()
{
    // Each register appears twice, GET and SET. The image, expected record and refusal are worked
    // out in the test itself from seeded random bytes and OracleRecord.
    std::vector<RegisterCase> cases;
    for (const RegisterRow& row : kDriverRegisters) {
        for (bool write : {false, true}) {
            // Status 0 here is not used: for oracle cases the test decides refusal from the
            // register flags and OracleRecord.
            RegisterCase c{row.name, row.name, {}, write, {}, {}, 0, true};
            cases.push_back(c);
        }
    }
    return cases;
}

std::vector<RegisterCase> AllCases()
{
    // The examples come first, then every register's oracle GET and SET; the name generator relies
    // on labels plus suffix being unique.
    std::vector<RegisterCase> cases = ExampleCases();
    for (RegisterCase& c : OracleCases()) {
        cases.push_back(std::move(c));
    }
    return cases;
}

// ---------------------------------------------------------------- the fixture

class GpuRegisterTest : public ztk_test::RmDriverTest {
protected:
    // Register store layered over the simulated driver; it answers each register command with held
    // bytes and records raw register contents.
    std::unique_ptr<ztk_sim::SimGpuRegisters> store;

    void SetUp() override
    {
        RmDriverTest::SetUp();
        store = std::make_unique<ztk_sim::SimGpuRegisters>(driver);
        for (const RegisterRow& row : kDriverRegisters) {
            // Every command in the table is served by the store, plus the raw control that quix
            // devices use.
            store->Serve(row.command);
        }
        store->ServeRaw();
        // Destroying the logger after setting the variable ensures no instance made before it was
        // set stays in use.
        setenv("ZTK_PRINT_LOG", "0", 1);
        ztk_core::Logger::DestroyInstance();
    }

    void TearDown() override
    {
        // Mirrors SetUp: the variable is removed and the logger destroyed again before the base
        // fixture checks the driver.
        unsetenv("ZTK_PRINT_LOG");
        ztk_core::Logger::DestroyInstance();
        RmDriverTest::TearDown();
    }

    // The messages of the lines logged at this location.
    static std::vector<std::string> LoggedAt(const std::string& output, const std::string& location)
    {
        std::vector<std::string> lines;
        std::istringstream stream(output);
        std::string line;
        while (std::getline(stream, line)) {
            const size_t bar = line.find(" | ");
            if (bar != std::string::npos && line.find(location) != std::string::npos && line.find(location) < bar) {
                lines.push_back(line.substr(bar + 3));
            }
        }
        return lines;
    }

    // The control calls after the first `earlier` ones (the client's own
    // set-up sends some).
    std::vector<ztk_sim::SimControlCall> ControlsSince(size_t earlier) const
    {
        auto all = driver.Controls();
        // earlier is clamped to the number of recorded calls, so a count larger than the record
        // gives an empty list rather than an invalid iterator.
        return std::vector<ztk_sim::SimControlCall>(all.begin() + static_cast<long>(std::min(earlier, all.size())), all.end());
    }

    static std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed)
    {
        // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
        std::mt19937 random(seed);
        std::vector<uint8_t> bytes(count);
        for (auto& byte : bytes) {
            // Only the low byte of each 32-bit draw is used.
            byte = static_cast<uint8_t>(random());
        }
        return bytes;
    }
};

class RegisterCaseTest : public GpuRegisterTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(RegisterCaseTest, TheDriverReceivesTheRecordAndTheImageTakesTheAnswer)
{
    const RegisterCase& c = GetParam();
    const RegisterRow& row = RowOf(c.reg);
    // Lookup is by numeric id; the name check then confirms the table and the driver list agree
    // for this row.
    const Register* reg = ztk_core::gpu_registers::FindRegister(row.id);
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(reg->name, row.name);

    // The caller's buffer is longer than the image: the tail must stay.
    constexpr size_t kTail = 16;
    // The seed row.id * 2 + write gives GET and SET different images; PAOS, 0x5006, uses 0xA00C
    // and 0xA00D.
    std::vector<uint8_t> image = c.oracle ? RandomBytes(row.imageSize, row.id * 2 + c.write)
                                          : Spread(c.image, row.imageSize);
    std::vector<uint8_t> expected(reg->recordSize, 0);
    bool refused = c.status != 0;
    if (c.oracle) {
        // A SET on a register flagged ZTK_GPU_NO_SET is refused first. Otherwise a value too wide
        // for its field refuses it, as OracleRecord reports.
        refused = (reg->flags & ZTK_GPU_NO_SET) != 0 && c.write;
        refused = refused || !OracleRecord(*reg, image, c.write, expected);
    } else {
        expected = Spread(c.input, row.recordSize);
        // Byte 0 is set here, since the example inputs list only bytes from 497 on.
        expected[0] = c.write ? 1 : 0;
    }
    // One 496-byte answer per command, seeded by the command, so the image's contents after the
    // call are predictable.
    const std::vector<uint8_t> answer = RandomBytes(496, row.command);
    store->Hold(row.command, answer);
    std::vector<uint8_t> buffer = image;
    // The 16 extra bytes of 0xEE lie outside the register image and must survive both refusal and
    // answer.
    buffer.resize(row.imageSize + kTail, 0xEE);

    RmDriverDevice device("gpu0");
    // Counted after construction, so the controls the open sends are not taken for the register
    // call.
    const size_t earlier = driver.Controls().size();
    int32_t status = -1;
    testing::internal::CaptureStdout();
    if (c.write) {
        device.AccessRegisterSend(reinterpret_cast<uint32_t*>(buffer.data()), row.imageSize, row.id, status);
    } else {
        device.AccessRegisterGet(reinterpret_cast<uint32_t*>(buffer.data()), row.imageSize, row.id, status);
    }
    const std::string output = testing::internal::GetCapturedStdout();
    const auto controls = ControlsSince(earlier);

    if (refused) {
        // Oracle refusals give 6 for a no-SET register and 7 for a value too wide; example cases
        // name their own status.
        const int32_t expectedStatus = c.oracle ? ((reg->flags & ZTK_GPU_NO_SET) != 0 ? 6 : 7) : c.status;
        EXPECT_EQ(status, expectedStatus);
        EXPECT_TRUE(controls.empty()) << "a refused access reaches the driver";
        image.resize(buffer.size(), 0xEE);
        EXPECT_EQ(buffer, image) << "a refused access changes the image";
        return;
    }
    EXPECT_EQ(status, 0);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].client, device.GetClientHandle());
    EXPECT_EQ(controls[0].object, ztk_test::kSubdevice);
    EXPECT_EQ(controls[0].command, row.command);
    ASSERT_EQ(controls[0].record.size(), row.recordSize);
    // The answer area goes out zeroed; the inputs as expected.
    EXPECT_EQ(controls[0].record, expected);

    // The answer, and nothing past the image.
    if (row.id != 0x9153) {
        // The first imageSize bytes of the held answer land in the image, and the tail stays 0xEE.
        std::vector<uint8_t> returned(answer.begin(), answer.begin() + row.imageSize);
        returned.resize(buffer.size(), 0xEE);
        EXPECT_EQ(buffer, returned);
    }

    const std::vector<std::string> logged = LoggedAt(output, std::string("_AccessRegister") + row.name + "():");
    // The fields of the lines, in the order logged.
    std::vector<std::string> loggedFields;
    const std::string prefix = std::string("o") + row.name + "Params.";
    for (const std::string& line : logged) {
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        // The field name ends at the first blank or colon, so both the ": " and the " :" forms
        // yield the bare name.
        loggedFields.push_back(line.substr(prefix.size(), line.find_first_of(" :", prefix.size()) - prefix.size()));
    }
    std::vector<std::string> order = {"bWrite"};
    const auto& fields = DebugOrder().at(row.name);
    order.insert(order.end(), fields.begin(), fields.end());
    EXPECT_EQ(loggedFields, order);
    if (!c.debug.empty()) {
        EXPECT_EQ(logged, c.debug);
    } else {
        // One line per logged field, bWrite first, each with the value sent.
        ASSERT_FALSE(logged.empty());
        // Registers flagged ZTK_GPU_BLANK_COLON put the blank before the colon, as UNDRI's lines
        // show.
        EXPECT_EQ(logged[0], std::string("o") + row.name + "Params.bWrite" +
                                 ((reg->flags & ZTK_GPU_BLANK_COLON) ? " :" : ": ") + (c.write ? "1" : "0"));
        size_t lines = 1;
        for (uint32_t f = 0; f < reg->fieldCount; ++f) {
            const Field& field = reg->fields[f];
            // log 0 means the field is not logged. A positive log prints the first element's value
            // from the expected record; a negative one prints the name with nothing after the
            // separator.
            if (field.log == 0) {
                continue;
            }
            ++lines;
            std::string text = std::string("o") + row.name + "Params." + field.name +
                               ((reg->flags & ZTK_GPU_BLANK_COLON) ? " :" : ": ");
            if (field.log > 0) {
                text += std::to_string(GetLittleEndian(expected, field.recordOffset, field.recordBytes));
            }
            EXPECT_NE(std::find(logged.begin(), logged.end(), text), logged.end()) << text;
        }
        // The total line count must match, so no field may be logged twice or logged when its log
        // is 0.
        EXPECT_EQ(logged.size(), lines);
    }
}

INSTANTIATE_TEST_SUITE_P(Registers, RegisterCaseTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<RegisterCase>& info) {
                             std::string name = info.param.label;
                             if (info.param.oracle) {
                                 name += info.param.write ? "_OracleSet" : "_OracleGet";
                             }
                             // Underscores are removed from test names: MTRC_CAP's oracle GET is
                             // named MTRCCAPOracleGet.
                             std::erase(name, '_');
                             return name;
                         });

// ---------------------------------------------------------------- the table itself

TEST(GpuRegisterTableTest, EveryRegisterOfTheDriverAndNoOther)
{
    // The table must hold exactly the driver's registers, and DebugOrder one entry for each.
    ASSERT_EQ(ztk_core::gpu_registers::RegisterCount(), std::size(kDriverRegisters));
    EXPECT_EQ(DebugOrder().size(), std::size(kDriverRegisters));
    for (const RegisterRow& row : kDriverRegisters) {
        SCOPED_TRACE(row.name);
        const Register* reg = ztk_core::gpu_registers::FindRegister(row.id);
        ASSERT_NE(reg, nullptr);
        EXPECT_STREQ(reg->name, row.name);
        EXPECT_EQ(reg->command, row.command);
        EXPECT_EQ(reg->recordSize, row.recordSize);
        EXPECT_EQ(reg->imageSize, row.imageSize);
        EXPECT_EQ(std::string(reg->translator), std::string("AccessRegister") + row.name);
    }
    // None of these ids may match, not even 0x15006, which shares its low 16 bits with PAOS's
    // 0x5006.
    for (uint32_t id : {0u, 0x5001u, 0x5005u, 0x9154u, 0x15006u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ztk_core::gpu_registers::FindRegister(id), nullptr) << std::hex << id;
    }
}

TEST(GpuRegisterTableTest, TheLastBitOfEveryFieldReachesItsLastRecordElement)
{
    // Single bits walked through every image: each field's element sees
    // exactly its own bits, at the bit the oracle reads.
    for (const RegisterRow& row : kDriverRegisters) {
        const Register& reg = *ztk_core::gpu_registers::FindRegister(row.id);
        for (uint32_t f = 0; f < reg.fieldCount; ++f) {
            const Field& field = reg.fields[f];
            // Split entries (record offset 0) and fields that send nothing have no single element
            // to check.
            if (field.recordOffset == 0 || field.sent == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(row.name) + "." + field.name);
            std::vector<uint8_t> image(row.imageSize, 0);
            // The last bit of the last element. A field at bit 8 with width 4 and 2 elements ends
            // at bit 15, so image[1] gets 0x01.
            const uint32_t last = field.imageBit + field.sent * field.imageWidth - 1;
            image[last / 8] |= static_cast<uint8_t>(0x80 >> (last % 8));
            std::vector<uint8_t> record(reg.recordSize);
            // With only one bit set, that bit must reach the last element's lowest byte as 1; a
            // shifted or truncated layout would leave it 0 or put it elsewhere.
            ASSERT_EQ(ztk_core::gpu_registers::BuildRecord(reg, image.data(), false, record.data()), 0u);
            // The last element's least significant bit.
            const uint32_t at = field.recordOffset + (field.sent - 1) * field.recordBytes;
            EXPECT_EQ(record[at], 1);
        }
    }
}

// ---------------------------------------------------------------- the dispatcher

TEST_F(GpuRegisterTest, AnIdOutsideTheTableThrowsAndSendsNothing)
{
    RmDriverDevice device("gpu0");
    const size_t earlier = driver.Controls().size();
    uint8_t image[16] = {};
    int32_t status = 77;
    testing::internal::CaptureStdout();
    try {
        // 0x5001 is not in the table. The call throws, leaves status at 77, sends nothing, and
        // still logs under "_AccessRegister():".
        device.AccessRegister(image, sizeof(image), 0x5001, status, false);
        ADD_FAILURE() << "no exception";
    } catch (const ztk_core::ZtkGeneralException& error) {
        EXPECT_STREQ(error.what(), "RM driver does not support AccessRegister ID 0x5001\n");
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 77);
    EXPECT_TRUE(ControlsSince(earlier).empty());
    EXPECT_NE(output.find("_AccessRegister():"), std::string::npos);
}

TEST_F(GpuRegisterTest, AQuixGpuSendsEveryIdThroughTheRawControl)
{
    RmDriverDevice device("quix-gpu0");
    EXPECT_TRUE(device.UsesRawRegisterControl());
    // The raw content held under 0x5001 answers the reads; the write below replaces it.
    store->HoldRaw(0x5001, Counting(0x80, 24));

    struct RawCase {
        uint32_t size;
        bool write;
        uint8_t method;
        uint8_t words;
    };
    // A read of 20 bytes, one of 18 (the words round down, the bytes do not),
    // and a write of 8 that the register then holds.
    for (const RawCase& raw : {RawCase{20, false, 1, 5}, RawCase{18, false, 1, 4}, RawCase{8, true, 2, 2}}) {
        SCOPED_TRACE(raw.size);
        std::vector<uint8_t> buffer = Counting(1, raw.size);
        buffer.resize(raw.size + 8, 0xEE);
        const std::vector<uint8_t> sent(buffer.begin(), buffer.begin() + raw.size);
        const size_t earlier = driver.Controls().size();
        int32_t status = -1;
        // 0x15001 reaches the raw control with only its low 16 bits, 0x5001, in record bytes 0 and
        // 1, low byte first.
        device.AccessRegister(buffer.data(), raw.size, 0x15001, status, raw.write);
        EXPECT_EQ(status, 0);
        const auto controls = ControlsSince(earlier);
        ASSERT_EQ(controls.size(), 1u);
        EXPECT_EQ(controls[0].command, 0x20803b03u);
        EXPECT_EQ(controls[0].object, ztk_test::kSubdevice);
        ASSERT_EQ(controls[0].record.size(), 288u);
        EXPECT_EQ(controls[0].record[0], 0x01);
        EXPECT_EQ(controls[0].record[1], 0x50);
        // Method 1 for a read, 2 for a write. The word count is size / 4 rounded down: 20 gives 5,
        // 18 gives 4, 8 gives 2.
        EXPECT_EQ(controls[0].record[2], raw.method);
        EXPECT_EQ(controls[0].record[3], raw.words);
        std::vector<uint8_t> expectedData = sent;
        // The caller's bytes go to record offset 4, in a 284-byte data area zero-filled after
        // them.
        expectedData.resize(284, 0);
        EXPECT_EQ(std::vector<uint8_t>(controls[0].record.begin() + 4, controls[0].record.end()), expectedData);
        // The register's answer, as many bytes as the caller gave, nothing more.
        std::vector<uint8_t> content = store->RawContent(0x5001);
        // The expected answer is cut to whole words and then zero-padded to the caller's size: for
        // 18 bytes, 16 register bytes followed by 2 zeros, then the 0xEE tail.
        content.resize(4u * raw.words, 0);
        content.resize(raw.size, 0);
        content.resize(raw.size + 8, 0xEE);
        EXPECT_EQ(buffer, content);
    }
    // Reads come first, so the final content is the last pass's 8 written bytes.
    EXPECT_EQ(store->RawContent(0x5001), Counting(1, 8));
}

TEST_F(GpuRegisterTest, ARawImageLargerThanTheDataAreaIsRefused)
{
    RmDriverDevice device("quix-gpu1");
    const size_t earlier = driver.Controls().size();
    std::vector<uint8_t> image(288, 0x42);
    int32_t status = -1;
    testing::internal::CaptureStdout();
    // 288 bytes exceed the raw record's 284-byte data area, so the call returns status 7 and sends
    // nothing.
    device.AccessRegister(image.data(), static_cast<uint32_t>(image.size()), 0x5006, status, true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(ControlsSince(earlier).empty());
    EXPECT_EQ(image, std::vector<uint8_t>(288, 0x42));
}

TEST_F(GpuRegisterTest, DriverStatusesBecomeRegisterStatuses)
{
    struct StatusCase {
        uint32_t driverStatus;
        int32_t registerStatus;
        bool throws;
    };
    // Each driver status maps to a register status. 31 is the one case that throws; 2 passes
    // through as 2.
    const StatusCase cases[] = {
        {0, 0, false},      {23, 8, false},  {34, 5, false}, {42, 4, false},
        {48, 6, false},     {58, 3, false},  {59, 7, false},  {64, 0x70, false}, {77, 9, false},
        {2, 2, false},      {31, 31, true},
    };
    const RegisterRow& paos = RowOf("PAOS");
    RmDriverDevice device("gpu0");
    for (const StatusCase& s : cases) {
        SCOPED_TRACE(s.driverStatus);
        // The held answer and the answer status are reset on every pass, so each case starts from
        // the same state.
        store->Hold(paos.command, Filled(16, 0x5A));
        store->AnswerStatus(paos.command, s.driverStatus);
        uint8_t image[16] = {0x11, 0x22};
        int32_t status = -1;
        bool thrown = false;
        testing::internal::CaptureStdout();
        try {
            device.AccessRegister(image, sizeof(image), paos.id, status, false);
        } catch (const ztk_core::ZtkGeneralException& error) {
            thrown = true;
            EXPECT_STREQ(error.what(), "One of the access register parameters was rejected by RM Driver\n");
        }
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(thrown, s.throws);
        EXPECT_EQ(status, s.registerStatus);
        // Only a call that succeeded answers; a failed one leaves the image.
        std::vector<uint8_t> untouched(16, 0);
        untouched[0] = 0x11;
        untouched[1] = 0x22;
        // Only a successful call copies the 0x5A answer into the image; any failure leaves {0x11,
        // 0x22, 0...}.
        EXPECT_EQ(std::vector<uint8_t>(image, image + 16), s.driverStatus == 0 ? Filled(16, 0x5A) : untouched);
        // For a mapped failure, exactly one [Error] line under "_AccessRegister():" carries the
        // driver's status text.
        const std::vector<std::string> errors = LoggedAt(output, "_AccessRegister():");
        if (s.driverStatus == 0) {
            EXPECT_TRUE(errors.empty());
        } else if (!s.throws) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], tqstatusToString(s.driverStatus));
            EXPECT_NE(output.find("[Error]"), std::string::npos);
        }
    }
}

TEST(GpuRegisterStatusTest, BusyAndTheUnmappedStatusesKeepTheirMeaning)
{
    // The client repeats busy answers itself; a busy status that reaches
    // the dispatcher is "device busy".
    EXPECT_EQ(ztk_core::RmStatusToRegisterStatus(TQ_ERR_BUSY_RETRY), 1);
    // A status with no mapping comes back as its own numeric value.
    EXPECT_EQ(ztk_core::RmStatusToRegisterStatus(TQ_ERR_TIMEOUT), static_cast<int32_t>(TQ_ERR_TIMEOUT));
    EXPECT_EQ(ztk_core::RmStatusToRegisterStatus(TQ_OK), 0);
}

// A failed call, whether the driver wrote its answer area or not, leaves the
// caller's image as it was, through the translators and the raw control.
TEST_F(GpuRegisterTest, AFailedCallLeavesTheImageAsItWas)
{
    const RegisterRow& pmaos = RowOf("PMAOS");
    store->Hold(pmaos.command, Filled(16, 0x5A));
    // The third AnswerStatus argument chooses whether the driver writes its answer before failing;
    // neither case may reach the image.
    for (bool beforeAnswer : {true, false}) {
        SCOPED_TRACE(beforeAnswer);
        store->AnswerStatus(pmaos.command, TQ_ERR_INVALID_STATE, beforeAnswer);
        RmDriverDevice device("gpu0");
        // 20 bytes is longer than PMAOS's 16-byte image, which is accepted.
        std::vector<uint8_t> image(20, 0xCC);
        int32_t status = -1;
        testing::internal::CaptureStdout();
        device.AccessRegister(image.data(), 20, pmaos.id, status, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0x70);
        EXPECT_EQ(image, std::vector<uint8_t>(20, 0xCC));
    }

    RmDriverDevice raw("quix-gpu0");
    // The handler fills the raw data area with 0x5A and then fails, so a copy made despite the
    // failure would show.
    driver.ServeControl(0x20803b03, [](const ztk_sim::SimControlCall&, std::vector<uint8_t>& record) {
        std::fill(record.begin() + 4, record.end(), 0x5A);
        return TQ_ERR_INVALID_STATE;
    });
    for (bool write : {false, true}) {
        SCOPED_TRACE(write);
        std::vector<uint8_t> image = Counting(1, 20);
        int32_t status = -1;
        testing::internal::CaptureStdout();
        raw.AccessRegister(image.data(), 20, 0x5001, status, write);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0x70);
        EXPECT_EQ(image, Counting(1, 20));
    }
}

TEST_F(GpuRegisterTest, AnImageShorterThanTheRegisterIsRefused)
{
    RmDriverDevice device("gpu0");
    const size_t earlier = driver.Controls().size();
    std::vector<uint8_t> image(15, 0x11);
    int32_t status = -1;
    testing::internal::CaptureStdout();
    device.AccessRegister(image.data(), 15, RowOf("PAOS").id, status, false);
    // A null image is refused with the same status 7 as a short one, and neither call sends a
    // control.
    device.AccessRegister(nullptr, 16, RowOf("PAOS").id, status, false);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(ControlsSince(earlier).empty());
    EXPECT_EQ(image, std::vector<uint8_t>(15, 0x11));
    // Called directly, the translator reports the short image as TQ_ERR_INVALID_PARAMETER rather
    // than a register status.
    EXPECT_EQ(device.AccessRegisterPAOS(image.data(), 15, false), TQ_ERR_INVALID_PARAMETER);
}

TEST_F(GpuRegisterTest, TheTranslatorsAreTheDevicesOwn)
{
    RmDriverDevice device("gpu1");
    EXPECT_EQ(device.GetGpuIndex(), 1u);
    EXPECT_FALSE(device.UsesRawRegisterControl());
    store->Hold(RowOf("MGIR").command, Counting(0, 160));
    std::vector<uint8_t> image(160, 0xFF);
    testing::internal::CaptureStdout();
    // The public per-register translator sends through the device and writes the held answer
    // straight into the image.
    EXPECT_EQ(device.AccessRegisterMGIR(image.data(), 160, false), TQ_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(image, Counting(0, 160));
}

// ---------------------------------------------------------------- the resource-dump page

TEST_F(GpuRegisterTest, AResourceDumpPageIsRepackedFromTheAnswer)
{
    const RegisterRow& mord = RowOf("MORD");
    // The answer: every page field set, 52 inline words offered.
    std::vector<uint8_t> answer = RandomBytes(496, 7);
    store->Hold(mord.command, answer);
    std::vector<uint8_t> image = RandomBytes(256, 8);
    // Bit 7 of byte 0 is big-endian bit 0, more_dump.
    image[0] |= 0x01;  // more_dump, never sent
    const std::vector<uint8_t> before = image;

    RmDriverDevice device("gpu0");
    const size_t earlier = driver.Controls().size();
    int32_t status = -1;
    testing::internal::CaptureStdout();
    device.AccessRegister(image.data(), 256, mord.id, status, false);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);

    const auto controls = ControlsSince(earlier);
    ASSERT_EQ(controls.size(), 1u);
    const std::vector<uint8_t>& record = controls[0].record;
    EXPECT_EQ(record[497], 0);
    // Record placement is traced from the image bits: 16 bits from bit 16 to 498, 4 bits from bit
    // 12 to 500, single bits 2 and 1 to 501 and 502, then the wider fields from 504 up. Everything
    // from 532 on stays zero.
    EXPECT_EQ(GetLittleEndian(record, 498, 2), BigEndianBits(before.data(), 16, 16));
    EXPECT_EQ(record[500], BigEndianBits(before.data(), 12, 4));
    EXPECT_EQ(record[501], BigEndianBits(before.data(), 2, 1));
    EXPECT_EQ(record[502], BigEndianBits(before.data(), 1, 1));
    EXPECT_EQ(record[503], 0);
    EXPECT_EQ(GetLittleEndian(record, 504, 2), BigEndianBits(before.data(), 48, 16));
    EXPECT_EQ(GetLittleEndian(record, 508, 4), BigEndianBits(before.data(), 64, 32));
    EXPECT_EQ(GetLittleEndian(record, 512, 4), BigEndianBits(before.data(), 96, 32));
    EXPECT_EQ(GetLittleEndian(record, 516, 2), BigEndianBits(before.data(), 144, 16));
    EXPECT_EQ(GetLittleEndian(record, 518, 2), BigEndianBits(before.data(), 128, 16));
    EXPECT_EQ(GetLittleEndian(record, 520, 8), BigEndianBits(before.data(), 192, 64));
    EXPECT_EQ(GetLittleEndian(record, 528, 4), BigEndianBits(before.data(), 256, 32));
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 532, record.end()), Filled(12, 0));

    const std::vector<std::string> logged = LoggedAt(output, "_AccessRegisterMORD():");
    ASSERT_EQ(logged.size(), 12u);
    const char* order[] = {"bWrite", "segment_type", "seq_num", "inline_dump", "vhca_id_valid", "vhca_id",
                           "index1", "index2", "num_of_obj2", "num_of_obj1", "device_opaque", "mkey"};
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(logged[i].rfind(std::string("oMORDParams.") + order[i] + ": ", 0), 0u) << logged[i];
    }
    // device_opaque, 64 bits from bit 192, is logged as one decimal number.
    EXPECT_EQ(logged[10], "oMORDParams.device_opaque: " + std::to_string(BigEndianBits(before.data(), 192, 64)));

    // Answered fields at their places; key, address and the inline words the
    // answer cannot carry read 0; bits 3 to 11 stay the caller's.
    const uint8_t* page = answer.data();
    struct Place {
        uint32_t bit;
        uint32_t width;
        bool answered;
    };
    // Each answered field is copied from the same bit position of the answer page. The 32 bits at
    // 256 and the 64 bits at 320 read 0.
    const Place places[] = {{16, 16, true},  {12, 4, true},   {2, 1, true},    {1, 1, true},    {0, 1, true},
                            {48, 16, true},  {64, 32, true},  {96, 32, true},  {144, 16, true}, {128, 16, true},
                            {192, 64, true}, {256, 32, false}, {288, 32, true}, {320, 64, false}};
    for (const Place& place : places) {
        SCOPED_TRACE(place.bit);
        EXPECT_EQ(BigEndianBits(image.data(), place.bit, place.width),
                  place.answered ? BigEndianBits(page, place.bit, place.width) : 0u);
    }
    for (uint32_t word = 0; word < 52; ++word) {
        SCOPED_TRACE(word);
        // Of the 52 inline words from bit 384, the first 38 come from the answer; the rest read 0.
        EXPECT_EQ(BigEndianBits(image.data(), 384 + 32 * word, 32), word < 38 ? BigEndianBits(page, 384 + 32 * word, 32) : 0u);
    }
    // Bits 3 to 11 and 32 to 47 keep the caller's values through the repacking.
    EXPECT_EQ(BigEndianBits(image.data(), 3, 9), BigEndianBits(before.data(), 3, 9));
    EXPECT_EQ(BigEndianBits(image.data(), 32, 16), BigEndianBits(before.data(), 32, 16));
}

TEST_F(GpuRegisterTest, AResourceDumpThatFailsLeavesThePageAsItWas)
{
    const RegisterRow& mord = RowOf("MORD");
    // The failing status is set to come after the answer is written, yet the page must stay all
    // 0xFF.
    store->AnswerStatus(mord.command, TQ_ERR_INVALID_STATE, true);
    std::vector<uint8_t> image(256, 0xFF);
    RmDriverDevice device("gpu0");
    int32_t status = -1;
    testing::internal::CaptureStdout();
    device.AccessRegister(image.data(), 256, mord.id, status, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0x70);
    EXPECT_EQ(image, std::vector<uint8_t>(256, 0xFF));
}

TEST(GpuRegisterLayoutTest, TheCrSpaceImagePacksOnlyItsFields)
{
    std::vector<uint8_t> image(80, 0xFF);
    reg_access_gpu_mcsr mcsr{};
    // 0x3FF does not fit the 9-bit field and is packed as 0x1FF.
    mcsr.num_addresses = 0x3FF;
    reg_access_gpu_mcsr_pack(&mcsr, image.data());
    EXPECT_EQ(BigEndianBits(image.data(), 87, 9), 0x1FFu);
    // Bits 80..86 are no field and keep the 0xFF fill, while the base address bits are written as
    // 0.
    EXPECT_EQ(BigEndianBits(image.data(), 80, 7), 0x7Fu);
    EXPECT_EQ(BigEndianBits(image.data(), 32, 32), 0u);
    reg_access_gpu_mcsr back{};
    image[16] = 0x12;
    image[79] = 0x34;
    // Data word 0 takes image byte 16 as its high byte and word 15 takes byte 79 as its low byte;
    // num_addresses reads back as 0x1FF.
    reg_access_gpu_mcsr_unpack(&back, image.data());
    EXPECT_EQ(back.num_addresses, 0x1FF);
    EXPECT_EQ(back.data[0], 0x12000000u);
    EXPECT_EQ(back.data[15], 0x00000034u);
}

}  // namespace
