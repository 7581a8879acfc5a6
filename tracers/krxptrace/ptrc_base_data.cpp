/*
 * Holds the tool's shared option and logger names, the state of one tracing run, and the
 * conversion of hardware trace-unit event names into device event ids. ToolStrings is built on
 * first use from one table of option names and serves lookups by key. SessionData carries the open
 * device, ownership, mode, event database, ring and trace file. Its destructor undoes what the run
 * set up, in order: the performance-monitor stream, then tracer ownership, then the unfinished
 * trace file, then the device handle. Event-name conversion reads the device's numbering once per
 * process into file-level state that resetFwEventIdMap clears.
 */
#include "tracers/krxptrace/ptrc_base_data.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "resource_dump/tracer_reg_access.h"
#include "tools_layouts/zqcr_error_codes.h"
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"
#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "zqcr/zqcr_error_string.h"
#include "ztk_core/device/device_info/DeviceFamilies.h"
#include "ztk_core/device/device_info/DeviceInfo.h"
#include "ztk_core/device/device_info/wrapper/DeviceInfoWrapper.h"
#include "ztk_core/device/rm_driver/RmDriverDevice.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/PersonsPathFile.h"

namespace {

// One option's row: role builds the lookup keys, while longName and letter are the texts stored
// under them.
struct OptionNames {
    const char* role;
    const char* longName;
    const char* letter;  // null: none
};

// The one place where the options' names are written.
constexpr OptionNames kOptionNames[] = {
    {"help", "help", "h"},
    {"parse", "parse", "p"},
    {"device", "device", "d"},
    {"mode", "mode", "m"},
    {"mem_access", "mem_access", "a"},
    {"gvmi", "gvmi", nullptr},
    {"config_file", "cfg", "c"},
    {"output_file", "trc_file", "o"},
    {"config_only_mode", "config_only", "C"},
    {"force_backpressure", "backpressure", "b"},
    {"snapshot_mode", "snapshot", "n"},
    {"set_buffer_size", "buf_size", "s"},
    {"stream_mode", "stream", "S"},
    {"ignore_old_events", "ignore_old_events", nullptr},
    {"continuous_fill", "continuous_fill", "g"},
    {"keep_running", "keep_running", nullptr},
    {"fw_config_only", "fw_cfg_only", nullptr},
    {"skip_ownership", "skip_ownership", nullptr},
    {"input_file", "input", "i"},
    {"csv_mode", "csv_mode", nullptr},
    {"print_timestamp_events", "print_ts", nullptr},
    {"print_raw_events", "print_raw", nullptr},
    {"timestamp_format", "ts_format", nullptr},
    {"print_delta", "print_delta", nullptr},
    {"raw_dump", "raw_dump", nullptr},
};

// The shared empty text that the lookups return by reference for a key that is missing.
const std::string kNoText;

}  // namespace

ToolStrings::ToolStrings()
    : optionNames_{{"tool_desc", "dastrion hw events collector/parser"}},
      moduleVariables_{{"ptrc_ui", "KRXPTRACE_UI"},
                       {"ptrc_arg_parser", "KRXPTRACE_ARGS"},
                       {"ptrc_collect", "KRXPTRACE_COLLECT"},
                       {"ptrc_config", "KRXPTRACE_CONFIG"},
                       {"ptrc_parse", "KRXPTRACE_PARSE"}}
{
    // Each row gives "<role>_l" and, when it has a letter, "<role>_s"; for example {"config_file",
    // "cfg", "c"} stores "config_file_l" = "cfg" and "config_file_s" = "c".
    for (const OptionNames& names : kOptionNames) {
        optionNames_[std::string(names.role) + "_l"] = names.longName;
        if (names.letter != nullptr) {
            optionNames_[std::string(names.role) + "_s"] = names.letter;
        }
    }
}

const ToolStrings& ToolStrings::instance()
{
    // The heap object is never deleted, so references handed out stay valid even while other
    // statics are being destroyed.
    static const ToolStrings* const strings = new ToolStrings();
    return *strings;
}

const std::string& ToolStrings::optionText(const std::string& key) const
{
    auto row = optionNames_.find(key);
    return row != optionNames_.end() ? row->second : kNoText;
}

const std::string& ToolStrings::moduleVariable(const std::string& module) const
{
    auto row = moduleVariables_.find(module);
    return row != moduleVariables_.end() ? row->second : kNoText;
}

// An unknown module gives the empty variable name, which is then passed to the logger as is.
void setModuleLogLevel(const std::string& module)
{
    const std::string& variable = ToolStrings::instance().moduleVariable(module);
    ztk_core::Logger::GetInstance("", variable)->SetLevelFromEnv(variable);
}

int reportFileOpenError(const std::string& kind, const std::string& path, const std::string& detail)
{
    // errno is saved before any stream output, which could change it.
    const int error = errno;
    std::cerr << "Failed to open " << kind << " file \"" << path << "\", Reason: " << strerror(error) << std::endl;
    if (!detail.empty()) {
        std::cerr << detail << std::endl;
    }
    return 6;
}

std::string elapsedSecondsText(bool restart)
{
    using Clock = std::chrono::steady_clock;
    // Holds a count of clock ticks rather than a time point; it starts at the first call,
    // whichever kind that call is.
    static std::atomic<Clock::rep> start{Clock::now().time_since_epoch().count()};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (restart) {
        start = now;
        return "";
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(now - start.load()));
    // Integer division truncates to whole microseconds: 1.5000009 s gives 1500000 µs and then
    // "1.500000".
    const auto microseconds = elapsed.count() / 1000;
    return ztk_core::FormatString("%f", static_cast<double>(microseconds) / 1000000.0);
}

// ---- The session ----

namespace {

// Method codes for register access: read and write.
constexpr int kGet = 1;
constexpr int kSet = 2;
// With the default one-second pause, the request is tried for about thirty seconds before it times
// out.
constexpr int kOwnershipTries = 30;
constexpr int kNoDeviceInfo = 3;
constexpr int kDeviceInfoFailed = 4;
constexpr int kSessionFailed = 3;

// Statuses of an ownership request that mean the device has no ownership to give.
bool ownershipNotRequired(int status)
{
    return status == ME_REG_ACCESS_NOT_SUPPORTED || status == ME_REG_ACCESS_REG_NOT_SUPPORTED ||
           status == ME_REG_ACCESS_FW_INTERNAL_ERROR;
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The hardware id of a family name, 0 for a name that is not one.
uint32_t familyHwId(const std::string& name)
{
    // The name is lowered before the lookup, so "X" and "x" find the same family.
    auto family = ztk_core::g_deviceFamilyMap.find(lowerCase(name));
    return family != ztk_core::g_deviceFamilyMap.end() ? static_cast<uint32_t>(family->second) : 0;
}

std::string messageLine(const char* text)
{
    std::string line = text;
    // Empty text also gets a newline, so every message ends its line.
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    return line;
}

ztk_core::RmDriverDevice& requireGpuDevice(mfile* dev)
{
    ztk_core::RmDriverDevice* gpu = gpuDeviceOf(dev);
    if (gpu == nullptr) {
        ZTK_THROW("PERFMON memory access needs a GPU device: the device has no performance monitor");
    }
    return *gpu;
}

// Whether the open file is the one standard output or error leads to (the
// null device aside, where nothing is kept to be mixed).
bool isOwnMessageStream(int fd, int stream)
{
    struct stat file {};
    struct stat messages {};
    // Two opens of the same file share both device and inode numbers; comparing them detects a
    // redirection even when it is made under another path.
    return fstat(fd, &file) == 0 && fstat(stream, &messages) == 0 && file.st_dev == messages.st_dev &&
           file.st_ino == messages.st_ino && !(S_ISCHR(file.st_mode) && file.st_rdev == makedev(1, 3));
}

// The trace file's descriptor, or -1 with errno set and failure saying why.
// Trace files are often written where others can plant files: root opens them
// under the rule for paths a person names.
int openTraceFile(const std::string& path, ztk_core::CreatedFile& created, ztk_core::PersonsPathFailure& failure)
{
    // There is no O_TRUNC, so the file's old contents survive until its writer truncates it.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // Only the root branch fills created, and so only there can the refusal below remove a file
    // that this call made.
    const int fd = geteuid() == 0
                       ? ztk_core::OpenFileAtPersonsPath(path, kFlags, 0666, ztk_core::kPersonPathStreams, &failure,
                                                         &created)
                       : open(path.c_str(), kFlags, 0666);
    if (fd < 0) {
        return -1;
    }
    // The progress and the messages go to standard output and error: a trace
    // file that is one of them would come out mixed with them, undecodable.
    for (const auto& [stream, name] : {std::pair{STDOUT_FILENO, "output"}, std::pair{STDERR_FILENO, "error"}}) {
        if (isOwnMessageStream(fd, stream)) {
            close(fd);
            created.Remove();
            failure.text = path + ": is the program's standard " + std::string(name) +
                           ", where its messages go; give the trace a descriptor of its own (-o /dev/fd/3 3>&1 >&2)";
            failure.pathLineFollows = true;
            // EINVAL makes the file-open error print a system reason, and the failure text follows
            // it on its own line.
            errno = EINVAL;
            return -1;
        }
    }
    return fd;
}

}  // namespace

ztk_core::RmDriverDevice* gpuDeviceOf(mfile* dev)
{
    // The device pointer is cast only for a handle of the GPU access type; the dynamic_cast still
    // gives null for any other device class.
    if (dev == nullptr || dev->access_type != ACCESS_GPU_RM || dev->device == nullptr) {
        return nullptr;
    }
    return dynamic_cast<ztk_core::RmDriverDevice*>(static_cast<ztk_core::Device*>(dev->device));
}

SessionData::~SessionData()
{
    // perfmonStarted is set only after a successful start, so a stream that never started is never
    // torn down.
    if (perfmonStarted) {
        try {
            // The exception is caught here, so a failed teardown does not escape the destructor.
            terminatePerfmon();
        } catch (const ztk_core::ZtkGeneralException&) {
            std::cerr << "Failed deallocation Perfmon resources" << std::endl;
        }
    }
    // What this run took always goes back; a run that skipped the request
    // gives the tracer back too, unless it leaves the tracer configured for
    // another run (configuration only, or a snapshot that keeps it running).
    if (ownership == kOwnershipTaken ||
        (sessionMode != kSessionConfigOnly && sessionMode != kSessionSnapshotKeepRunning)) {
        // With no ownership held, this returns at once without touching the device.
        releaseOwnership();
    }
    if (trcFileFd >= 0) {
        close(trcFileFd);
        trcFileFd = -1;
        // Never taken by its writer: the run failed before writing it.
        trcFileCreated.Remove();
    }
    // The device info is destroyed before the handle is closed.
    if (dev != nullptr) {
        destroy_device_info(&dev->device_info);
        mdev_close(dev);
        dev = nullptr;
    }
}

int openTraceOutput(const std::string& path, SessionData& session)
{
    // A descriptor left by an earlier call is closed first, so calling this again leaves only one
    // descriptor open.
    if (session.trcFileFd >= 0) {
        close(session.trcFileFd);
        session.trcFileFd = -1;
    }
    ztk_core::PersonsPathFailure failure;
    const int fd = openTraceFile(path, session.trcFileCreated, failure);
    if (fd < 0) {
        // The system's text says why a step failed; the rule's own refusals
        // need their reason on a line of its own.
        return reportFileOpenError("trc", path, failure.pathLineFollows ? failure.text : "");
    }
    session.trcFileFd = fd;
    return 0;
}

void setSessionMode(SessionData& session, const CmdLineParserParams& params)
{
    // The order sets the precedence: configuration only outranks snapshot, which outranks parse,
    // and with none of them the mode stays as it was (collect by default).
    if (params.config_only) {
        session.sessionMode = kSessionConfigOnly;
    } else if (params.snapshot) {
        session.sessionMode = params.keep_running ? kSessionSnapshotKeepRunning : kSessionSnapshot;
    } else if (params.parse) {
        session.sessionMode = kSessionParse;
    }
}

int fetchDeviceInfo(std::shared_ptr<ztk_core::DeviceInfo>& out, mfile* dev, uint32_t hwId,
                    const std::string& deviceName)
{
    if (dev != nullptr) {
        // An update is tried only when the handle has no info yet, and the info is read again
        // afterwards in either case.
        const bool failed = mdev_get_device_info(dev) == nullptr && mdev_update_device_info(dev) != 0;
        auto* info = static_cast<ztk_core::DeviceInfo*>(mdev_get_device_info(dev));
        if (failed || info == nullptr) {
            std::cerr << "Failed to fetch device info, please check the device" << std::endl;
            return kDeviceInfoFailed;
        }
        // The handle keeps the object and frees it when it is closed.
        out = std::shared_ptr<ztk_core::DeviceInfo>(info, [](ztk_core::DeviceInfo*) {});
        return 0;
    }
    if (hwId == 0) {
        if (deviceName.empty()) {
            return kNoDeviceInfo;
        }
        // A name that is no family gives id 0, which is passed to the constructor as it stands.
        hwId = familyHwId(deviceName);
    }
    try {
        out = std::make_shared<ztk_core::DeviceInfo>(static_cast<int32_t>(hwId), "default");
    } catch (const std::exception& error) {
        std::cerr << messageLine(error.what()) << std::flush;
        return kDeviceInfoFailed;
    }
    return 0;
}

int SessionData::initDB()
{
    std::shared_ptr<ztk_core::DeviceInfo> info;
    // Neither a hardware id nor a handle-free fallback is used here: without a device and without
    // a name this returns 3.
    if (int status = fetchDeviceInfo(info, dev, 0, deviceName); status != 0) {
        std::cerr << "Failed to to get device Info" << std::endl;
        return status;
    }
    if (deviceName.empty()) {
        // A name the user gave takes precedence over the one the device reports.
        deviceName = info->GetDeviceName();
    }
    const PtrcBuiltinDb* family = findBuiltinEventDb(familyHwId(deviceName));
    if (family == nullptr) {
        std::cerr << "-E- Tool does not support " << deviceName << std::endl;
        return kSessionFailed;
    }
    return loadBuiltinEventDb(eventDb, *family);
}

void SessionData::allocateCollectionBuffer(uint32_t events)
{
    // The old ring is released before the new one is asked for, so a failure leaves none, and both
    // never take memory at the same time.
    ring.reset();
    try {
        if (events == 0) {
            throw std::length_error("an event ring of no events");
        }
        ring = std::make_shared<WaitFreeBuffer<Event>>(events);
    } catch (const std::exception&) {
        // The byte count is computed in 64 bits, so a large event count does not wrap in the
        // message.
        std::cerr << "system failed to allocate the collection buffer of size: "
                  << uint64_t{events} * sizeof(Event) << std::endl;
    }
}

int SessionData::initPerfmon()
{
    ZTK_LOG_DEBUG("Initializing Perfmon Mem-Aceess in rmdriver");
    try {
        // The device fills both stream addresses, which terminatePerfmon later hands back.
        requireGpuDevice(dev).InitPerfmon(kPerfmonStreamBytes, pmaStreamBuffer, pmaBytesBuffer);
    } catch (const ztk_core::ZtkGeneralException& error) {
        std::cout << "-E- " << messageLine(error.what()) << std::flush;
        return kSessionFailed;
    }
    perfmonStarted = true;
    return 0;
}

void SessionData::terminatePerfmon()
{
    ZTK_LOG_DEBUG("Terminating Perfmon Mem-Aceess in rmdriver");
    requireGpuDevice(dev).TerminatePerfmon(pmaStreamBuffer, pmaBytesBuffer);
}

bool SessionData::isMtrcCapSupported()
{
    ZTK_LOG_DEBUG("");
    reg_access_hca_mcam_reg_ext mcam{};
    if (int status = reg_access_mcam(dev, kGet, &mcam); status != 0) {
        std::cerr << "mcam returned: " << zqcr_error_string(static_cast<uint32_t>(status)) << std::endl;
        return false;
    }
    // MTRC_CAP, register 0x9040, is bit 0x40 of the mask that starts at
    // register 0x9000: bit 0 of its second word.
    return (mcam.mng_access_reg_cap_mask[1] & 1u) != 0;
}

int SessionData::takeOwnership()
{
    ZTK_LOG_DEBUG("");
    if (!isMtrcCapSupported()) {
        std::cout << "-I-     Ownership capability check is not supported" << std::endl;
        return 0;
    }
    // Every attempt writes the request and then reads the owner back; a write that fails in
    // another way still goes on to the read.
    for (int attempt = 0; attempt < kOwnershipTries; ++attempt) {
        reg_access_hca_mtrc_cap_reg_ext request{};
        request.trace_owner = 1;
        // These statuses stop the loop at once, and ownership is not recorded as taken.
        if (ownershipNotRequired(reg_access_mtrc_cap(dev, kSet, &request))) {
            std::cout << "-I-     No tracer ownership required" << std::endl;
            return 0;
        }
        // A failed read tells nothing about the owner: try again.
        reg_access_hca_mtrc_cap_reg_ext answer{};
        if (reg_access_mtrc_cap(dev, kGet, &answer) == 0 && answer.trace_owner == 1) {
            std::cout << "-I-     Got ownership successfully!" << std::endl;
            ownership = kOwnershipTaken;
            return 0;
        }
        // The pause also follows the last attempt, so a time-out waits thirty pauses.
        std::this_thread::sleep_for(ownershipRetryPause);
    }
    std::cerr << "-E- Timeout passed - couldn't get ownership" << std::endl;
    return kSessionFailed;
}

int SessionData::releaseOwnership()
{
    ZTK_LOG_DEBUG("");
    // A run whose request was skipped holds kOwnershipSkipped, so it still sends the release.
    if (ownership == kOwnershipNone) {
        return 0;
    }
    // A zeroed record writes trace_owner as 0, which gives the tracer up.
    reg_access_hca_mtrc_cap_reg_ext release{};
    const int status = reg_access_mtrc_cap(dev, kSet, &release);
    if (status == ME_REG_ACCESS_NOT_SUPPORTED) {
        // The recorded ownership stays as it was.
        return 1;
    }
    if (status != 0) {
        // The tracer may still be ours: never report it as given back.
        std::cout << "-I-     Failed to release tracer ownership" << std::endl;
        return kSessionFailed;
    }
    ownership = kOwnershipNone;
    std::cout << "-I-     Ownership released successfully!" << std::endl;
    return 0;
}

// ---- Event ids of the hardware trace units ----

namespace {

constexpr int kConversionFailed = 3;
constexpr int kNoPhyUc = 6;
constexpr int kMteimUnreadable = 1;
// Trace events carry 8-bit ids, and MTIE enables no more sources.
constexpr uint32_t kMaxHwEventId = 255;
// Bounds the tile number taken from a name before it indexes first_tile_core_event_id.
constexpr size_t kTileCount = 8;

// Read at most once per process, on the main thread.
reg_access_hca_mteim_reg_ext gEventIdMap{};
// This stays true after a failed read, so the read is never tried a second time.
bool gEventIdMapReadAttempted = false;
bool gEventIdMapValid = false;

bool contains(const std::string& name, const char* part)
{
    return name.find(part) != std::string::npos;
}

// The decimal number that starts at `at`: false when there is none there,
// or it is negative or out of range.
bool numberAt(const std::string& name, size_t at, uint32_t& number)
{
    // An offset equal to the length is allowed through: it points at the terminator, and strtol
    // then finds no digits and the call fails.
    if (at > name.size()) {
        return false;
    }
    const char* start = name.c_str() + at;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    // strtol skips leading spaces and takes a sign, so only the range check here turns away a
    // negative number.
    if (end == start || errno == ERANGE || value < 0 || value > static_cast<long>(kMaxHwEventId)) {
        return false;
    }
    number = static_cast<uint32_t>(value);
    return true;
}

int conversionFailed()
{
    std::cerr << "Failed to convert event name to event ID" << std::endl;
    return kConversionFailed;
}

// base + n, within the ids an event can carry.
int unitId(uint32_t base, uint32_t n, uint32_t& id)
{
    // For example, base 40 and n 3 give id 43, while base 250 and n 9 fail because 259 is above
    // 255.
    if (base + n > kMaxHwEventId) {
        return conversionFailed();
    }
    id = base + n;
    return 0;
}

}  // namespace

bool isHwUnitEventName(const std::string& name)
{
    return contains(name, "ITRACE") || contains(name, "APUTRACE") || contains(name, "_PhyUC");
}

int fwEventNameToId(const reg_access_hca_mteim_reg_ext& record, const std::string& name, uint32_t& id)
{
    uint32_t n = 0;
    // A name that has TILE as well as ITRACE skips this branch and is handled as a tile name
    // below, for example "TILE2_ITRACE5".
    if (contains(name, "ITRACE") && !contains(name, "TILE")) {
        // The number starts right after the marker: "ITRACE3" gives n = 3.
        if (!numberAt(name, name.find("ITRACE") + 6, n)) {
            return conversionFailed();
        }
        return unitId(record.first_main_core_event_id, n, id);
    }
    // This check comes before the tile check, so a tile name that contains "Main_PhyUC" is
    // converted here.
    if (contains(name, "Main_PhyUC")) {
        if (record.is_phy_uc_supported == 0) {
            return kNoPhyUc;
        }
        // The id comes after the main cores: base 10 with cap_core_main 3 gives 10 + 4 = 14.
        return unitId(record.first_main_core_event_id, uint32_t{record.cap_core_main} + 1, id);
    }
    if (contains(name, "APUTRACE")) {
        if (!numberAt(name, name.find("APUTRACE") + 8, n)) {
            return conversionFailed();
        }
        return unitId(record.first_dpa_core_event_id, n, id);
    }
    if (contains(name, "TILE")) {
        // "_ITRACE" is tried first, so a name with both separators reads its unit number after
        // "_ITRACE".
        const char* separator = contains(name, "_ITRACE") ? "_ITRACE" : contains(name, "_PhyUC") ? "_PhyUC" : nullptr;
        uint32_t tile = 0;
        if (separator == nullptr || !numberAt(name, name.find("TILE") + 4, tile) || tile >= kTileCount ||
            !numberAt(name, name.find(separator) + std::strlen(separator), n)) {
            return conversionFailed();
        }
        // "TILE2_ITRACE5" gives tile 2 and n 5, so the id is first_tile_core_event_id[2] + 5.
        return unitId(record.first_tile_core_event_id[tile], n, id);
    }
    return conversionFailed();
}

int convertFwEvent(mfile* dev, uint32_t& id, const std::string& name)
{
    // A call with a null device before the first read reads nothing and leaves the id unchanged.
    if (!gEventIdMapReadAttempted && dev != nullptr) {
        gEventIdMapReadAttempted = true;
        if (int status = reg_access_mteim(dev, kGet, &gEventIdMap); status != 0) {
            std::cout << "mteim returned: " << zqcr_error_string(static_cast<uint32_t>(status)) << "\n"
                      << "Warning: proccess continue with default values" << std::endl;
            // Only this call reports the failure; later calls find the map invalid and return 0
            // without converting.
            return kMteimUnreadable;
        }
        gEventIdMapValid = true;
    }
    if (!gEventIdMapValid) {
        return 0;
    }
    if (int status = fwEventNameToId(gEventIdMap, name, id); status != 0) {
        std::cerr << "Failed to convert FW event, [0]" << std::endl;
        return status;
    }
    return 0;
}

void resetFwEventIdMap()
{
    // The record, the attempt flag and the valid flag are all cleared, so the next call with a
    // device reads the register again.
    gEventIdMap = {};
    gEventIdMapReadAttempted = false;
    gEventIdMapValid = false;
}
