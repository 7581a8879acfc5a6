/*
 * Configures the tracer for one session and fills the session's event database with the events to
 * trace. configureTracer opens the device, settles collection mode, memory access and ring size
 * from the device kind, takes tracer ownership and loads the database; it then reads the cfg file
 * to enable events and programs the tracer's registers. readTrcFileHeader rebuilds the same
 * configured events from a trace file's header, with the device identified by the header alone.
 * Events get hardware ids either from the database through the firmware or counted upward from the
 * size of the firmware's event id map. Both the map size (the global hwEventIdCount) and the last
 * counted id (nextEventId) are cached, so later calls continue the numbering.
 */
#include "tracers/krxptrace/config/ptrc_configurator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "resource_dump/device_identification.h"
#include "resource_dump/tracer_reg_access.h"
#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/device/device_info/DeviceInfo.h"
#include "ztk_core/ztk_core_utils/Logger.h"

// The cached event id map size; -1 means not yet computed. getHwEventIdCount stores it once and
// returns it on every later call in the process.
int hwEventIdCount = -1;

namespace {

// Operation codes passed as the method argument of the reg_access_* calls.
constexpr int kGet = 1;
constexpr int kSet = 2;

// Failure statuses of this file's steps; 0 means success, and statuses from called functions are
// passed on unchanged.
constexpr int kStepFailed = 3;
constexpr int kDeviceFailed = 4;
constexpr int kRegisterFailed = 5;
constexpr int kFormatFailed = 6;

// Values written to mtrc_ctrl's trace_status.
constexpr int kTraceStopped = 0;
constexpr int kTraceRunning = 1;

// Ring size in events for FIFO mode when no buffer size option is given.
constexpr uint32_t kFifoEvents = 1024;
constexpr unsigned kEventsPerMbShift = 17;  // 131072 events of 8 bytes
// The tracer reports its buffer as a log of pages: 4096 << log bytes, that is 2^(log + 12) bytes.
constexpr uint64_t kPageBytes = 4096;
// Beyond this the tracer's buffer size no longer fits 64 bits.
constexpr unsigned kMaxComputableLog = 51;
// The ring keeps one slot free, so its events must stay below 2^32 - 1.
constexpr uint64_t kMaxRingEvents = UINT32_MAX - 1;
// Highest id the 256-bit source mask can hold (8 words of 32 bits).
constexpr int kMaxEventId = 255;
constexpr size_t kMaskWords = 8;
// Upper bound on the tiles read from the MTEIM map, whatever it reports.
constexpr size_t kTileCount = 8;
constexpr size_t kLabelWidth = 42;

// Tags that must open the cfg file's header line and each of its event lines.
const char* const kHeaderTag = "OP1";
const char* const kEventTag = "OP4";

const char* yesNo(bool flag)
{
    return flag ? "Yes" : "No";
}

std::string quoted(const std::string& path)
{
    return "\"" + path + "\"";
}

// The first `count` white-space separated tokens of a line; missing ones empty.
std::vector<std::string> tokens(const std::string& line, size_t count)
{
    // Once extraction fails, the rest of the words stay empty, so callers can index every slot.
    // Example: "OP4 ev" with count 4 gives {"OP4", "ev", "", ""}.
    std::istringstream input(line);
    std::vector<std::string> words(count);
    for (std::string& word : words) {
        if (!(input >> word)) {
            word.clear();
            break;
        }
    }
    return words;
}

ztk_core::DeviceInfo* handleDeviceInfo(mfile* dev)
{
    // Null when the handle has no device info, which initDvkDev checks for right after the update.
    return static_cast<ztk_core::DeviceInfo*>(mdev_get_device_info(dev));
}

}  // namespace

PtrcConfigure::PtrcConfigure()
{
    ztk_core::Logger::GetInstance("", "ZTK_PRINT_LOG");
    setModuleLogLevel("ptrc_config");
    ZTK_LOG_DEBUG("");
    // -1 means no counted id handed out yet; the first request starts from the map size.
    nextEventId = -1;
}

PtrcConfigure::~PtrcConfigure()
{
    ZTK_LOG_DEBUG("");
}

// ---- the device ----

namespace {

// The event becomes configured under the hardware id.
void configureEvent(SessionData& session, uint32_t id, const std::string& name)
{
    // An id that is already configured is overwritten with this name. events.at throws
    // std::out_of_range for a name missing from the database.
    session.eventDb.configuredEvents[id] = name;
    PtrcEventDef& event = session.eventDb.events.at(name);
    event.configured = true;
    event.hwEventId = id;
}

}  // namespace

int PtrcConfigure::readTrcFileHeader(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    std::ifstream file(params.input, std::ios::binary);
    if (!file.is_open()) {
        return reportFileOpenError("trc", params.input);
    }
    // Zero-filled buffer of exactly the packed header's size.
    std::vector<uint8_t> image(trc_file_header_size(), 0);
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // A cut header would read as zeroes: another device, no events named.
    if (static_cast<size_t>(file.gcount()) != image.size()) {
        std::cerr << "-E- Trace file \"" << params.input << "\" is cut short: its header has " << file.gcount()
                  << " of " << image.size() << " bytes" << std::endl;
        return kFormatFailed;
    }
    auto header = std::make_unique<TrcFileHeader>();
    trc_file_header_unpack(header.get(), image.data());

    std::shared_ptr<ztk_core::DeviceInfo> info;
    // No handle: the device is identified only by the hardware device id word of the header.
    if (int status = fetchDeviceInfo(info, nullptr, header->words[TRC_WORD_HW_DEVICE_ID], ""); status != 0) {
        std::cout << "failed to fetch DeviceInfo from file " << params.input << std::endl;
        return status;
    }
    // The device name is set before initDB, the same order configureTracerSw follows after
    // initDvkDev.
    session.deviceName = info->GetDeviceName();
    if (int status = session.initDB(); status != 0) {
        std::cout << "failed in initDB" << std::endl;
        return status;
    }
    return configureTrcFileEvents(*header, session);
}

int PtrcConfigure::configureTrcFileEvents(const TrcFileHeader& header, SessionData& session)
{
    // The units' events carry their database ids whatever the header says.
    for (uint32_t id = 0; id < kEventIdsWithoutMap; ++id) {
        // Ids are tried one by one below kEventIdsWithoutMap; ids the database does not name are
        // skipped.
        auto name = session.eventDb.eventNames.find(id);
        if (name != session.eventDb.eventNames.end() && isHwUnitEventName(name->second)) {
            configureEvent(session, id, name->second);
        }
    }
    // Empty slots are unused and are skipped. Each remaining name that is not a unit event takes
    // the next counted id, in header order.
    for (const char* entry : header.event_names) {
        if (entry[0] == '\0') {
            continue;
        }
        auto name = session.eventDb.traceNames.find(entry);
        // Two lookups: the trace name must map to a database name, and that name must have an
        // event definition.
        if (name == session.eventDb.traceNames.end() || session.eventDb.events.count(name->second) == 0) {
            // An unknown name is not fatal; a failure to get an id below aborts the rest of the
            // header.
            std::cout << "Warning - Event " << entry << " of the trace file does not exist in DB, event will be ignored"
                      << std::endl;
            continue;
        }
        uint32_t id = 0;
        if (int status = getHwEventId(session, name->second, id); status != 0) {
            return status;
        }
        configureEvent(session, id, name->second);
    }
    return 0;
}

int PtrcConfigure::initDvkDev(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // A handle that is already open is reused as it is, with none of the checks below repeated.
    if (session.dev != nullptr) {
        return 0;
    }
    session.dev = mdev_open(params.device.c_str());
    if (session.dev == nullptr) {
        // errno is saved before the stream output, which may change it.
        const int error = errno;
        std::cerr << "Failed to open dvk device, make sure you are running as root user" << std::endl;
        std::cerr << params.device << ": " << std::strerror(error) << std::endl;
        return kDeviceFailed;
    }
    if (mdev_update_device_info(session.dev) != 0 || handleDeviceInfo(session.dev) == nullptr) {
        std::cerr << "Failed to init ZTK_CORE" << std::endl;
        return kDeviceFailed;
    }
    if (device_in_dormel_mode(session.dev) != 0) {
        std::cerr << "dormel is not supported" << std::endl;
        return kDeviceFailed;
    }
    session.deviceName = handleDeviceInfo(session.dev)->GetDeviceName();
    return 0;
}

int PtrcConfigure::configureTracer(CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    std::cout << "Configuring Tracer..." << std::endl;
    // Order matters: the software step opens the device and loads the database that parseCfgFile
    // looks events up in. The hardware step's last action writes the event mask built from the cfg
    // file.
    if (int status = configureTracerSw(params, session); status != 0) {
        return status;
    }
    if (int status = parseCfgFile(params, session); status != 0) {
        return status;
    }
    const int status = configureTracerHwUnit(params, session);
    if (status == 0) {
        printTracerConfiguration(params, session);
        std::cout << "Tracer was configured successfully" << std::endl;
    }
    return status;
}

int PtrcConfigure::configureTracerSw(CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // The device comes first, since every later step uses session.dev. Defaults come before the
    // buffer size, which depends on params.mode.
    if (int status = initDvkDev(params, session); status != 0) {
        return status;
    }
    if (int status = updateDefaultParamsForDevice(params, session); status != 0) {
        return status;
    }
    if (int status = updateTracerOwner(params, session); status != 0) {
        return status;
    }
    if (int status = updateUserBufferSize(params, session); status != 0) {
        return status;
    }
    if (params.mode == kCollectModeMem) {
        ZTK_LOG_INFO("Initializing memory access...\n");
        // Memory access is set up only in MEM mode; its error text is kept in
        // session.memAccessError.
        if (int status = initMemAccess(params, session); status != 0) {
            std::cerr << "Failed to initialize the kernel memory access object, Reason:\n"
                      << session.memAccessError << std::endl;
            return status;
        }
        ZTK_LOG_INFO("Initializing memory access - PASSED\n");
    }
    if (int status = session.initDB(); status != 0) {
        std::cout << "failed in initDB" << std::endl;
        return status;
    }
    std::cout << "Data base loaded successfully" << std::endl;
    return 0;
}

int PtrcConfigure::updateDefaultParamsForDevice(CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (int status = fetchDeviceInfo(info, session.dev, 0, session.deviceName); status != 0) {
        return status;
    }
    uint32_t kindFlags = 0;
    // The kind flags' KIND_PCI bit decides below whether VMEM is allowed or chosen.
    if (mdev_get_kind_flags(session.dev, &kindFlags) != 0) {
        std::cerr << "Bad arguments passed." << std::endl;
        return kStepFailed;
    }
    ZTK_LOG_INFO("devFlags = " + std::to_string(kindFlags) + "\n");
    // The mode is settled before the memory access, and both are written into params before the
    // device kind check below.
    if (int status = updateDefaultCollectMode(params, session, kindFlags); status != 0) {
        return status;
    }
    if (int status = updateDefaultMemAccess(params, session, kindFlags); status != 0) {
        return status;
    }
    // Only switches and NICs that are not Linqor3 pass; any other device is rejected here.
    if (!info->IsSwitch() && !info->IsNicNotLinqor3()) {
        std::cerr << "Unknown or unsupported krx device: " << session.dev->dev_name << std::endl;
        return kStepFailed;
    }
    // OB-GW in MEM mode needs a switch reached other than in-band.
    if (params.mode == kCollectModeMem && params.mem_access == kMemAccessObGw &&
        (session.dev->access_type == ACCESS_INBAND || !info->IsSwitch())) {
        std::cerr << memAccessName(kMemAccessObGw) << "is not allowed using inband device" << std::endl;
        return kStepFailed;
    }
    // VMEM needs a PCI device.
    if (params.mode == kCollectModeMem && params.mem_access == kMemAccessVmem && (kindFlags & KIND_PCI) == 0) {
        std::cerr << memAccessName(kMemAccessVmem) << " is not allowed using NON-PCI device" << std::endl;
        return kStepFailed;
    }
    return 0;
}

int PtrcConfigure::updateDefaultCollectMode(CmdLineParserParams& params, SessionData& session, uint32_t)
{
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (int status = fetchDeviceInfo(info, session.dev, 0, session.deviceName); status != 0) {
        return status;
    }
    // On a switch, only an unset mode becomes FIFO; a mode given by the user is kept.
    if (info->IsSwitch()) {
        if (params.mode == kCollectModeNone) {
            params.mode = kCollectModeFifo;
        }
    } else if (info->IsNicNotLinqor3()) {
        // Adapters trace into their hardware FIFO only; a GPU also into
        // memory, through its performance monitor.
        const bool gpuMemory = session.dev != nullptr && session.dev->access_type == ACCESS_GPU_RM &&
                               params.mode == kCollectModeMem && params.mem_access == kMemAccessPerfmon;
        // On other NICs any mode becomes FIFO unless this is a GPU with MEM and PERFMON both
        // given. Example: a GPU with PERFMON but no mode still gets FIFO. Devices of neither kind
        // keep their mode and are rejected later.
        if (!gpuMemory) {
            params.mode = kCollectModeFifo;
        }
    }
    return 0;
}

int PtrcConfigure::updateDefaultMemAccess(CmdLineParserParams& params, SessionData& session, uint32_t kindFlags)
{
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (int status = fetchDeviceInfo(info, session.dev, 0, session.deviceName); status != 0) {
        return status;
    }
    // An access method given by the user is kept as it is.
    if (params.mem_access != kMemAccessNone) {
        return 0;
    }
    if (info->IsSwitch()) {
        params.mem_access = kMemAccessObGw;
    } else if (info->IsNicNotLinqor3() && (kindFlags & KIND_PCI) != 0) {
        params.mem_access = kMemAccessVmem;
    }
    return 0;
}

int PtrcConfigure::updateTracerOwner(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    if (params.skip_ownership) {
        std::cout << "-I-     Tracer ownership is already taken or skipped" << std::endl;
        session.ownership = kOwnershipSkipped;
        return 0;
    }
    // A stop signal must not cut the ownership exchange short.
    defer_signals(1);
    const int status = session.takeOwnership();
    undefer_signals();
    return status;
}

int PtrcConfigure::updateUserBufferSize(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    reg_access_hca_mtrc_cap_reg_ext cap{};
    if (int status = reg_access_mtrc_cap(session.dev, kGet, &cap); status != 0) {
        std::cerr << "mtrc_cap returned: " << reg_access_status_text(status) << std::endl;
        return kRegisterFailed;
    }
    // Stored for updateHwTracerUnitsParams, which writes this maximum back as the configured size.
    session.logMaxTraceBufferSize = cap.log_max_trace_buffer_size;
    // In 64 bits: the tracer's buffer may be larger than 32 bits count.
    const unsigned log = cap.log_max_trace_buffer_size;
    const bool kernelSizeKnown = log <= kMaxComputableLog;
    // Example: log 10 gives 4096 << 10 = 4 MiB, which is 524288 events. At log 51 the shift gives
    // 2^63 bytes; at log 52 it would pass 64 bits.
    const uint64_t kernelEvents = kernelSizeKnown ? (kPageBytes << log) / sizeof(Event) : 0;
    ZTK_LOG_INFO("kernelBufferSize = " +
                 (kernelSizeKnown ? std::to_string(kernelEvents) : "2^" + std::to_string(log + 12) + " bytes"));

    uint64_t events = 0;
    if (params.buf_size != 0) {
        // The buffer size option is in MB and wins over the mode. 1 MB holds 2^17 events; 32768 MB
        // gives 2^32 events, which the check below rejects.
        events = uint64_t{params.buf_size} << kEventsPerMbShift;
    } else if (params.mode == kCollectModeMem) {
        // An uncomputable size becomes one more than the limit, so the check below rejects it.
        events = kernelSizeKnown ? kernelEvents : kMaxRingEvents + 1;
    } else if (params.mode == kCollectModeFifo) {
        events = kFifoEvents;
    } else {
        std::cerr << "undefined collection mode" << std::endl;
        return kStepFailed;
    }
    // Keeps the count within 1 to 2^32 - 2, so the cast below is exact.
    if (events == 0 || events > kMaxRingEvents) {
        std::cerr << "-E- A collection buffer of that many events cannot be made (the tracer's buffer: 2^"
                  << log + 12 << " bytes, the buffer size option: " << params.buf_size << " MB)" << std::endl;
        return kStepFailed;
    }
    session.userBufferSize = static_cast<uint32_t>(events);
    ZTK_LOG_INFO("userBufferSize set to = " + std::to_string(session.userBufferSize));
    return 0;
}

int PtrcConfigure::initMemAccess(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    switch (params.mem_access) {
    // None needs nothing set up. PERFMON starts the monitor's stream; any other method reports an
    // error text that configureTracerSw prints.
    case kMemAccessNone:
        return 0;
    case kMemAccessPerfmon:
        return session.initPerfmon();
    default:
        session.memAccessError = memAccessName(params.mem_access) + " Not yet implemented";
        return kStepFailed;
    }
}

// ---- the tracer's registers ----

int PtrcConfigure::configureTracerHwUnit(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // The tracer is stopped while its mode and size are rewritten, then started, and its events
    // are written last. A failure after the stop leaves it stopped.
    if (int status = enableDisableHwTraceUnit(session, kTraceStopped); status != 0) {
        return status;
    }
    // PERFMON records come through the performance monitor's stream, not the
    // tracer's own buffer, whose pointers a GPU does not have.
    if (params.mode == kCollectModeMem && params.mem_access != kMemAccessPerfmon) {
        if (int status = invalidateKernelBuffer(session); status != 0) {
            return status;
        }
    }
    if (int status = updateHwTracerUnitsParams(params, session); status != 0) {
        return status;
    }
    if (int status = enableDisableHwTraceUnit(session, kTraceRunning); status != 0) {
        return status;
    }
    return tracerSetEvents(session);
}

int PtrcConfigure::enableDisableHwTraceUnit(SessionData& session, int state)
{
    ZTK_LOG_DEBUG("");
    // Only trace_status is set; every other field is written as zero.
    reg_access_hca_mtrc_ctrl_reg_ext control{};
    control.trace_status = static_cast<uint8_t>(state);
    if (int status = reg_access_mtrc_ctrl(session.dev, kSet, &control); status != 0) {
        std::cerr << "mtrc_ctrl returned: " << reg_access_status_text(status) << std::endl;
        return kRegisterFailed;
    }
    return 0;
}

int PtrcConfigure::invalidateKernelBuffer(SessionData& session)
{
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (int status = fetchDeviceInfo(info, session.dev, 0, session.deviceName); status != 0) {
        return status;
    }
    // Switches are left as they are.
    if (info->IsSwitch()) {
        return 0;
    }
    // The tracer's hardware pointer is read, and the software pointer is moved to it with the
    // limit enabled. The same pointers are then written again with the limit disabled. Each write
    // runs only if the step before succeeded, and one message covers any failure.
    reg_access_hca_mtdc_ext pointers{};
    int status = reg_access_mtdc(session.dev, kGet, &pointers);
    if (status == 0) {
        const uint32_t hwPointer = pointers.hw_pointer;
        // Clears every field read back, so each write carries only the limit flag and the software
        // pointer.
        pointers = {};
        pointers.tracer_limit_en = 1;
        pointers.sw_pointer = hwPointer;
        status = reg_access_mtdc(session.dev, kSet, &pointers);
    }
    if (status == 0) {
        pointers.tracer_limit_en = 0;
        status = reg_access_mtdc(session.dev, kSet, &pointers);
    }
    if (status != 0) {
        std::cerr << "mtdc returned: " << reg_access_status_text(status) << std::endl;
        return kRegisterFailed;
    }
    return 0;
}

int PtrcConfigure::updateHwTracerUnitsParams(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    reg_access_hca_mtrc_conf_reg_ext configuration{};
    // The mode is translated to its hardware code. The buffer size written is the maximum read
    // from mtrc_cap, not the ring size.
    configuration.trace_mode = static_cast<uint8_t>(collectModeHwCode(params.mode));
    configuration.log_trace_buffer_size = static_cast<uint8_t>(session.logMaxTraceBufferSize);
    configuration.trace_mkey = 0;
    if (int status = reg_access_mtrc_conf(session.dev, kSet, &configuration); status != 0) {
        std::cerr << "mtrc_conf returned: " << reg_access_status_text(status) << std::endl;
        return kRegisterFailed;
    }
    return 0;
}

int PtrcConfigure::tracerSetEvents(SessionData& session)
{
    ZTK_LOG_DEBUG("");
    reg_access_hca_mtie_ext events{};
    // Source id i is bit i % 32 of word i / 32; the mask has room for 256.
    const int count = getHwEventIdCount(session);
    // Example: configured id 37 sets bit 5 of word 1. A configured id at or above the map size, or
    // above 255, sets no bit.
    for (int id = 0; id < count && id <= kMaxEventId; ++id) {
        if (session.eventDb.configuredEvents.count(static_cast<uint32_t>(id)) != 0) {
            events.source_id_bitmask[static_cast<size_t>(id) / 32] |= 1u << (id % 32);
        }
    }
    static_assert(sizeof(events.source_id_bitmask) / sizeof(events.source_id_bitmask[0]) == kMaskWords);
    // With enable_all at 0, only the ids in the mask are traced.
    events.enable_all = 0;
    events.log_delay = 0;
    if (int status = reg_access_mtie(session.dev, kSet, &events); status != 0) {
        std::cerr << "mtie returned: " << reg_access_status_text(status) << std::endl;
        return kRegisterFailed;
    }
    return 0;
}

int PtrcConfigure::getHwEventIdCount(SessionData& session)
{
    if (hwEventIdCount != -1) {
        return hwEventIdCount;
    }
    reg_access_hca_mteim_reg_ext map{};
    // The fallback is not cached, so a later call with a working device still reads the map.
    if (session.dev == nullptr || reg_access_mteim(session.dev, kGet, &map) != 0) {
        return kEventIdsWithoutMap;
    }
    const int phy = map.is_phy_uc_supported;
    // The highest id of each core group is its first id plus its core count, plus one when the PHY
    // core is supported. Example: main cores 0 + 16 + 1 = 17 and DPA cores 20 + 4 + 1 = 25 give a
    // count of 26.
    int highest = std::max(map.first_main_core_event_id + map.cap_core_main + phy,
                           map.first_dpa_core_event_id + map.cap_core_dpa + phy);
    // Only the tiles the map reports are read, and at most kTileCount of them.
    for (size_t tile = 0; tile < map.cap_num_of_tile && tile < kTileCount; ++tile) {
        highest = std::max(highest, map.first_tile_core_event_id[tile] + map.cap_core_tile + phy);
    }
    // Firmware whose map names no unit at all has no hardware ids: the
    // other events are numbered from 0.
    hwEventIdCount = highest == 0 ? 0 : highest + 1;
    return hwEventIdCount;
}

void PtrcConfigure::printTracerConfiguration(const CmdLineParserParams& params, const SessionData& session)
{
    auto line = [](const std::string& label, const std::string& value) {
        // Labels are left-aligned and padded to kLabelWidth, so the values line up.
        std::cout << "    -I-     " << std::left << std::setw(static_cast<int>(kLabelWidth)) << label << ": "
                  << value << "\n";
    };
    std::cout << "    -I-     Tracer Configuration: \n"
              << "    -I-     =====================\n";
    line("Mode", params.config_only ? "Config_Only" : "Collector");
    line("Activation Mode", collectModeName(params.mode));
    if (params.mode == kCollectModeMem) {
        line("Memory Access Method", memAccessName(params.mem_access));
    }
    line("Configuration File Path", params.cfg);
    line("Output file (Trace File) Path", params.trc_file);
    line("User Buffer Size", std::to_string(session.userBufferSize) + " [Events]");
    line("Use Stream Mode", yesNo(params.stream));
    line("Configure Only", yesNo(params.config_only));
    line("Only Snapshot (Skip Configuration Stage)", yesNo(params.snapshot));
    line("Ignore old events", yesNo(params.ignore_old_events));
    line("Continuous fill", yesNo(params.continuous_fill));
    // "Yes" unless the tracer is to keep running or only configuration was asked for.
    line("Stop tracer after exit", yesNo(!params.keep_running && !params.config_only));
    std::cout << "    -I-     " << std::string(47, '=') << std::endl;
}

// ---- the configuration file ----

int PtrcConfigure::parseCfgFile(const CmdLineParserParams& params, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    std::ifstream file(params.cfg);
    if (!file.is_open()) {
        return reportFileOpenError("cfg", params.cfg);
    }
    // The first line must be the header; comments and blank lines are allowed only after it.
    if (int status = verifyCfgDeviceType(readLine(file), session); status != 0) {
        std::cerr << "Failed to read cfg file " << quoted(params.cfg) << std::endl;
        return status;
    }
    // A last line without its newline is read like any other.
    for (std::string line = readLine(file); file; line = readLine(file)) {
        // Blank lines and lines that start with '#' are skipped. The first bad event line aborts
        // the parse, and the events enabled before it stay configured.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (int status = parseEventLine(line, session); status != 0) {
            return status;
        }
    }
    return 0;
}

std::string PtrcConfigure::readLine(std::istream& input)
{
    std::string line;
    // At end of input the line is empty and the stream's state tells the caller the read failed.
    std::getline(input, line);
    return line;
}

int PtrcConfigure::verifyCfgDeviceType(const std::string& headerLine, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    std::shared_ptr<ztk_core::DeviceInfo> info;
    if (int status = fetchDeviceInfo(info, session.dev, 0, session.deviceName); status != 0) {
        return status;
    }
    std::string headerName;
    if (int status = getDeviceNameFromCfgHeaderLine(headerLine, headerName); status != 0) {
        return status;
    }
    const std::string deviceName = info->GetDeviceName();
    // The names must match exactly, case included.
    if (headerName != deviceName) {
        std::cerr << "cfg file for [" << headerName << "] does not match current device [" << deviceName << "]"
                  << std::endl;
        return kFormatFailed;
    }
    ZTK_LOG_INFO("verified cfg for device = " + deviceName);
    return 0;
}

int PtrcConfigure::getDeviceNameFromCfgHeaderLine(const std::string& headerLine, std::string& deviceName)
{
    ZTK_LOG_DEBUG("");
    deviceName.clear();
    // Only the tag and the name are read; any further tokens on the header line are ignored.
    const std::vector<std::string> words = tokens(headerLine, 2);
    if (int status = checkHeaderTag(words[0]); status != 0) {
        return status;
    }
    // Empty when the header line has only its tag.
    deviceName = words[1];
    if (deviceName.empty()) {
        std::cerr << "Failed to read device name from cfg file header line [" << headerLine << "]" << std::endl;
        return kStepFailed;
    }
    return 0;
}

int PtrcConfigure::getDeviceNameFromCfgFile(const CmdLineParserParams& params, std::string& deviceName)
{
    ZTK_LOG_DEBUG("");
    std::ifstream file(params.cfg);
    if (!file.is_open()) {
        return reportFileOpenError("cfg", params.cfg);
    }
    // Only the first line is read; the event lines are not checked.
    return getDeviceNameFromCfgHeaderLine(readLine(file), deviceName);
}

int PtrcConfigure::parseEventLine(const std::string& eventLine, SessionData& session)
{
    ZTK_LOG_DEBUG("");
    // The fourth token (a "b" and an index range) changes nothing here.
    const std::vector<std::string> words = tokens(eventLine, 4);
    if (int status = checkEventLineTag(words[0]); status != 0) {
        return status;
    }
    // An unknown event is only a warning, and parsing goes on.
    if (session.eventDb.events.count(words[1]) == 0) {
        std::cout << "Warning - Event " << words[1] << " does not exist in DB, event will be ignored" << std::endl;
        return 0;
    }
    return setEventEnable(session, words[1], words[2]);
}

int PtrcConfigure::checkEventLineTag(const std::string& tag)
{
    if (tag != kEventTag) {
        std::cerr << "cfg file is in wrong format" << std::endl;
        return kFormatFailed;
    }
    return 0;
}

int PtrcConfigure::checkHeaderTag(const std::string& tag)
{
    if (tag != kHeaderTag) {
        std::cerr << "cfg file is in wrong format" << std::endl;
        return kFormatFailed;
    }
    return 0;
}

int PtrcConfigure::setEventEnable(SessionData& session, const std::string& eventName, const std::string& enableText)
{
    const char* start = enableText.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 10. Text that does not start with a digit sets end to start and fails; trailing
    // characters after the digits are ignored.
    const unsigned long long value = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE) {
        std::cerr << "cfg file is in wrong format, event enable value = " << enableText << " , expected a number."
                  << std::endl;
        return kFormatFailed;
    }
    // Only the low 32 bits decide: zero leaves the event off and any other value enables it.
    if (static_cast<uint32_t>(value) == 0) {
        return 0;
    }
    uint32_t id = 0;
    if (int status = getHwEventId(session, eventName, id); status != 0) {
        std::cerr << "failed to get ID for event" << std::endl;
        return status;
    }
    configureEvent(session, id, eventName);
    return 0;
}

int PtrcConfigure::getHwEventId(SessionData& session, const std::string& eventName, uint32_t& id)
{
    uint32_t found = 0;
    bool haveId = true;
    // Unit events start from the database's id. Convert statuses 0 and 1 go on, and anything above
    // 1 is returned.
    if (isHwUnitEventName(eventName)) {
        found = session.eventDb.events.at(eventName).id;
        // 1 (no MTEIM) keeps the database's id, as 0 does.
        if (int status = convertFwEvent(session.dev, found, eventName); status > 1) {
            return status;
        }
    } else {
        // Other events take the next counted id; -1 means the ids above 255 are used up.
        const int next = getNextFreeEventId(session);
        haveId = next >= 0;
        found = static_cast<uint32_t>(next);
    }
    // An id another configured event has (a map whose unit ids overlap the
    // counted ones) would have the decoder print one event as the other.
    auto taken = session.eventDb.configuredEvents.find(found);
    // The same name on the same id is accepted, so enabling an event twice works. A counted id
    // taken by this call is used up even when the check fails.
    if (!haveId || (taken != session.eventDb.configuredEvents.end() && taken->second != eventName)) {
        std::cerr << "Failed to get Hw event id for " << eventName << std::endl;
        return kFormatFailed;
    }
    id = found;
    return 0;
}

int PtrcConfigure::getNextFreeEventId(SessionData& session)
{
    // The first call starts at the map size, so counted ids sit above every unit id. Example: a
    // size of 26 gives 26, 27 and so on. nextEventId keeps growing past 255 while every such call
    // returns -1.
    nextEventId = nextEventId == -1 ? getHwEventIdCount(session) : nextEventId + 1;
    return nextEventId <= kMaxEventId ? nextEventId : -1;
}
