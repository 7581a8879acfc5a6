#pragma once

#include <memory>

#include "tracers/krxptrace/ptrc_arg_parser.h"

class SessionData;
class PtrcConfigure;

// The tool's front end: prints the help, or runs the chosen mode (parse a
// trace file or raw dump; or open a device, configure its tracer and, unless
// only configuring, collect).
class PtrcUi {
public:
    PtrcUi();
    virtual ~PtrcUi() = default;

    // The run's status: 0, 2 when the help was printed, else the failing
    // step's status.
    virtual int run(const std::shared_ptr<CmdLineParserParams>& params);
    // 0 without the help flag; otherwise prints the help and returns 2.
    virtual int printHelpMenus(const std::shared_ptr<CmdLineParserParams>& params);
    // Called in collect mode once the device is open, before the tracer is
    // configured; a non-zero result ends the run with that status.
    virtual int preConfigureHook(const std::shared_ptr<CmdLineParserParams>& params,
                                 const std::shared_ptr<SessionData>& session,
                                 const std::shared_ptr<PtrcConfigure>& configurator);
};
