#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tools_layouts/reg_access_hca_layouts.h"
#include "tracers/krxptrace/databases/ptrc_event_db.h"
#include "tracers/krxptrace/ptrc_wait_free_buffer.h"
#include "zqcr/zqcr.h"
#include "ztk_core/ztk_core_utils/PersonsPathFile.h"
#include "ztk_core/ztk_core_utils/TestSetting.h"

namespace ztk_core {
class DeviceInfo;
class RmDriverDevice;
}
class CmdLineParserParams;

// The tool's process-wide names: each option's long name (key "<role>_l")
// and letter ("<role>_s"), the tool description ("tool_desc"), and for each
// logger module the environment variable that governs logging while that
// module is active. Made on first use, never destroyed.
class ToolStrings {
public:
    static const ToolStrings& instance();

    // An empty text for a key that is not in the table (an option without a letter).
    const std::string& optionText(const std::string& key) const;
    const std::string& moduleVariable(const std::string& module) const;

private:
    ToolStrings();

    std::map<std::string, std::string> optionNames_;
    std::map<std::string, std::string> moduleVariables_;
};

// Switches the logger's level to the variable of module ("ptrc_ui",
// "ptrc_arg_parser", "ptrc_collect", "ptrc_config", "ptrc_parse"). Each
// trace-tool module calls it when it is built.
void setModuleLogLevel(const std::string& module);

// Writes "Failed to open <kind> file "<path>", Reason: <errno text>" on
// standard error, then the detail's line when there is one, and returns 6,
// the exit status for a file that did not open.
int reportFileOpenError(const std::string& kind, const std::string& path, const std::string& detail = "");

// restart: starts the clock and returns "". Otherwise the seconds since the
// start, to the microsecond ("%f").
std::string elapsedSecondsText(bool restart);

// ---- The session of one run ----

// Tracer ownership as the run holds it.
enum : int {
    kOwnershipNone = 0,
    kOwnershipSkipped = 1,  // the user said another run holds it
    kOwnershipTaken = 2,    // this run took it and gives it back
};

// What the run does; set once from the options.
enum : int {
    kSessionCollect = 0,
    kSessionConfigOnly = 1,
    kSessionSnapshotKeepRunning = 2,
    kSessionSnapshot = 3,
    kSessionParse = 4,
};

// The state of one run that every module of the tool shares: made by the
// front end, filled by the configurator on the main thread, read by the
// collector and parser threads. Owns the device handle (closed by the
// destructor, which also gives the tracer ownership back: always when this
// run took it, and after a skipped request unless the run leaves the tracer
// configured).
class SessionData {
public:
    SessionData() = default;
    virtual ~SessionData();
    SessionData(const SessionData&) = delete;
    SessionData& operator=(const SessionData&) = delete;

    // Loads the event database of the device's family: 0, or a status after
    // a message (3 for a family without a database).
    virtual int initDB();

    // A ring of `events` events becomes the session's; on failure a message
    // names the bytes asked for and the session keeps no ring.
    void allocateCollectionBuffer(uint32_t events);

    // Starts the GPU performance-monitor stream of the device: 0, or 3 after
    // a message on standard output.
    int initPerfmon();
    // Ends it; throws ztk_core::ZtkGeneralException when it cannot.
    void terminatePerfmon();

    // Whether the device lists tracer ownership among its registers (MCAM).
    bool isMtrcCapSupported();
    // Asks for the tracer up to 30 times, a pause apart: 0 (taken, or not
    // needed on this device), or 3 after a time-out.
    int takeOwnership();
    // Gives the tracer back unless this run neither took nor skipped it: 0
    // (also when there is nothing to give back), 1 when the device does not
    // do ownership, 3 when it failed to give it back.
    int releaseOwnership();

    mfile* dev = nullptr;
    std::string deviceName;
    int ownership = kOwnershipNone;
    uint32_t userBufferSize = 0;
    uint32_t logMaxTraceBufferSize = 0;
    std::string memAccessError;
    int sessionMode = kSessionCollect;
    PtrcEventDb eventDb;
    uint64_t pmaStreamBuffer = 0;
    uint64_t pmaBytesBuffer = 0;
    bool perfmonStarted = false;
    std::shared_ptr<WaitFreeBuffer<Event>> ring;
    // Set when nothing more will enter the ring: by the collector on every
    // way out of its thread, by the file loaders once the ring is filled.
    std::atomic<bool> collectorFinished{false};

    // The pause between two ownership requests (the test setting
    // ZTK_TEST_KRXPTRACE_PAUSE_MS replaces it).
    std::chrono::milliseconds ownershipRetryPause =
        ztk_core::TestSettingOr("ZTK_TEST_KRXPTRACE_PAUSE_MS", std::chrono::milliseconds(1000));
    // The trace file the collection writes, opened before the device is
    // programmed; closed by its writer, else by the destructor, which then
    // removes it if this run created it: the run failed before writing it.
    int trcFileFd = -1;
    ztk_core::CreatedFile trcFileCreated;
};

// Opens the trace file of a collection for writing into the session (not
// truncated yet: that waits until it is written). As root, the file goes
// through the rule for paths a person names (ztk_core::OpenFileAtPersonsPath,
// character devices and the descriptors the program was given included). A
// file that is the program's standard output or error, where its messages
// go, is refused. A refusal of the rule's own prints its reason on a line
// after the file-open error. 0, or 6 after the file-open error of kind "trc".
int openTraceOutput(const std::string& path, SessionData& session);

// The bytes of the GPU performance-monitor stream's record buffer.
constexpr uint32_t kPerfmonStreamBytes = 8192;

// The GPU device object a handle holds, null for a handle of another device.
ztk_core::RmDriverDevice* gpuDeviceOf(mfile* dev);

// The session mode the options ask for.
void setSessionMode(SessionData& session, const CmdLineParserParams& params);

// The device information of the open device (kept by the handle, shared
// without ownership), else of the hardware id, else of the device family
// named. 0; 3 without any of them; 4 after a message when it cannot be had.
int fetchDeviceInfo(std::shared_ptr<ztk_core::DeviceInfo>& out, mfile* dev, uint32_t hwId,
                    const std::string& deviceName);

// ---- Event ids of the hardware trace units ----

// The hardware event-id count of a device whose firmware does not number its
// units (no MTEIM), and so of parse mode: the first id an event without a
// unit marker gets there.
constexpr uint32_t kEventIdsWithoutMap = 32;

// A name of an event of a hardware trace unit ("ITRACE", "APUTRACE" or
// "_PhyUC" in it), whose id the device decides.
bool isHwUnitEventName(const std::string& name);

// Converts the unit event's name into the device's id, read from MTEIM once
// per process. 0 (converted, or nothing to convert: id unchanged), 1 when
// MTEIM could not be read on this call (id unchanged), else the failure of
// fwEventNameToId.
int convertFwEvent(mfile* dev, uint32_t& id, const std::string& name);

// The id of the unit event under the device's numbering: 0 with id set, 3
// for a name of no unit form (or a unit the numbering has no id for), 6 for
// the main PHY microcontroller on a device without one.
int fwEventNameToId(const reg_access_hca_mteim_reg_ext& record, const std::string& name, uint32_t& id);

// Forgets the event numbering this process read from MTEIM, so that the
// next conversion with a device reads it again (a new device under test).
void resetFwEventIdMap();
