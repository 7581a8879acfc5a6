#pragma once

#include <cstdint>
#include <string>

#include "cmdparser/CommandLineDispatcher.h"
#include "cmdparser/CommandLineRequester.h"

// Collection modes; 0 lets the configurator choose the device's default.
enum : int {
    kCollectModeNone = 0,
    kCollectModeFifo = 1,  // the tracer's hardware buffer, read by resource dump
    kCollectModeMem = 2,   // a memory buffer, read through the performance-monitor stream
};

// Memory-access kinds; 0 lets the configurator choose.
enum : int {
    kMemAccessNone = 0,
    kMemAccessObGw = 1,
    kMemAccessVmem = 2,
    kMemAccessUdriver = 3,
    kMemAccessPerfmon = 4,
};

// Larger buffers would give a ring of more events than 32 bits count.
constexpr uint32_t kMaxBufferSizeMb = 32767;

// The parsed command line of one run; every trace-tool module reads it.
class CmdLineParserParams {
public:
    virtual ~CmdLineParserParams() = default;

    // 0, or 7 after writing why the options cannot run together.
    virtual int validate() const;

    bool help = false;
    bool parse = false;
    std::string device;
    int mode = kCollectModeNone;
    int mem_access = kMemAccessNone;
    uint32_t gvmi = 0;
    std::string cfg;
    std::string trc_file = "krxtrace.trc";
    bool config_only = false;
    bool backpressure = false;
    bool snapshot = false;
    uint32_t buf_size = 0;  // megabytes; 0 when not given
    bool stream = false;
    bool ignore_old_events = false;
    bool continuous_fill = false;
    bool keep_running = false;
    bool fw_cfg_only = false;
    bool skip_ownership = false;
    std::string input = "krxtrace.trc";
    bool csv_mode = false;
    bool print_ts = false;
    bool print_raw = false;
    bool ts_decimal = true;
    bool print_delta = false;
    bool raw_dump = false;
};

// "FIFO" 1, "MEM" 2, else 0 (case-sensitive).
int collectModeFromString(const std::string& text);
// "OB_GW" 1, "VMEM" 2, "UDRIVER" 3, "PERFMON" 4, else 0.
int memAccessFromString(const std::string& text);
// The names back; "N/A" for anything else.
std::string collectModeName(int mode);
std::string memAccessName(int kind);
// The tracer's mode field: FIFO 0, MEM 1, anything else 15.
int collectModeHwCode(int mode);

// The tool's option requester: declares the options and writes what it is
// given into the parameters.
class PtrcCmdLineParser : public CommandLineRequester {
public:
    explicit PtrcCmdLineParser(CmdLineParserParams* params);
    ~PtrcCmdLineParser() override;
    PtrcCmdLineParser(const PtrcCmdLineParser&) = delete;
    PtrcCmdLineParser& operator=(const PtrcCmdLineParser&) = delete;

    // 0 when stored, 1 when refused (a message says why). A number that does
    // not convert throws std::invalid_argument or std::out_of_range ("stoul").
    int ApplyOption(const std::string& long_name, const std::string& value) override;

    // The dispatcher's result: 0, 1 (with a "KRXPTRACE Error: Parse option"
    // line on standard error), 4 for an unknown or incomplete option.
    int parse(int argc, const char* const argv[]);

protected:
    virtual void initOptions();

private:
    CmdLineParserParams* params_;
    CommandLineDispatcher dispatcher_;
};
