#pragma once

#include <istream>
#include <string>

#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tools_layouts/trc_file_header.h"

// The number of hardware event ids of the device, once known (-1 before);
// for the life of the process.
extern int hwEventIdCount;

// Prepares a device's firmware tracer for a run, on the main thread before
// any collection thread exists: opens the device, settles the collection
// mode and memory access, takes the tracer's ownership, sizes the buffer,
// loads the event database, reads the trace configuration file and programs
// the tracer's registers. Every operation returns 0 or the run's exit
// status after its own message.
//
// The trace configuration file: a header line "OP1 <device name>", then
// comment lines ('#' in the first column), empty lines and event lines
// "OP4 <event name> <enable> [<anything>]", tokens separated by white space.
class PtrcConfigure {
public:
    PtrcConfigure();
    virtual ~PtrcConfigure();
    PtrcConfigure(const PtrcConfigure&) = delete;
    PtrcConfigure& operator=(const PtrcConfigure&) = delete;

    // ---- the configuration file ----
    // Reads the whole file into the session's configured events.
    virtual int parseCfgFile(const CmdLineParserParams& params, SessionData& session);

    // ---- a trace file ----
    // Identifies the device from the trace file's header, loads its event
    // database and configures the unit events and the events the header
    // names, in the header's order.
    int readTrcFileHeader(const CmdLineParserParams& params, SessionData& session);
    // The events part of that: the session's database is loaded.
    int configureTrcFileEvents(const TrcFileHeader& header, SessionData& session);

    // ---- the device ----
    // Opens the device named by the options into the session (once).
    virtual int initDvkDev(const CmdLineParserParams& params, SessionData& session);

    // ---- the configuration file, line by line ----
    virtual std::string readLine(std::istream& input);
    // Whether the header names the session's device.
    virtual int verifyCfgDeviceType(const std::string& headerLine, SessionData& session);
    virtual int getDeviceNameFromCfgHeaderLine(const std::string& headerLine, std::string& deviceName);
    virtual int parseEventLine(const std::string& eventLine, SessionData& session);
    virtual int checkEventLineTag(const std::string& tag);
    virtual int checkHeaderTag(const std::string& tag);

    // The device name of the file's header line, before any database is loaded.
    int getDeviceNameFromCfgFile(const CmdLineParserParams& params, std::string& deviceName);
    int setEventEnable(SessionData& session, const std::string& eventName, const std::string& enableText);
    int getHwEventId(SessionData& session, const std::string& eventName, uint32_t& id);
    // The next id for an event that is not a hardware unit's, or -1.
    int getNextFreeEventId(SessionData& session);

    // ---- the tracer ----
    // Everything from the software set-up to the registers; prints the summary.
    int configureTracer(CmdLineParserParams& params, SessionData& session);
    int configureTracerSw(CmdLineParserParams& params, SessionData& session);
    int updateDefaultParamsForDevice(CmdLineParserParams& params, SessionData& session);
    int updateDefaultCollectMode(CmdLineParserParams& params, SessionData& session, uint32_t kindFlags);
    int updateDefaultMemAccess(CmdLineParserParams& params, SessionData& session, uint32_t kindFlags);
    int updateTracerOwner(const CmdLineParserParams& params, SessionData& session);
    int updateUserBufferSize(const CmdLineParserParams& params, SessionData& session);
    int initMemAccess(const CmdLineParserParams& params, SessionData& session);

    // The registers, in this order: stop, (memory mode) buffer pointers,
    // mode and buffer, start, events.
    int configureTracerHwUnit(const CmdLineParserParams& params, SessionData& session);
    int enableDisableHwTraceUnit(SessionData& session, int state);
    int invalidateKernelBuffer(SessionData& session);
    int updateHwTracerUnitsParams(const CmdLineParserParams& params, SessionData& session);
    int tracerSetEvents(SessionData& session);

    // The number of hardware event ids of the device: from MTEIM (cached
    // for the process), else 32; 0 when MTEIM names no id at all.
    int getHwEventIdCount(SessionData& session);

    void printTracerConfiguration(const CmdLineParserParams& params, const SessionData& session);

private:
    int nextEventId = -1;
};
