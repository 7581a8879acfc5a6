#include "tracers/krxptrace/krxptrace_ui.h"

#include <iostream>

#include "cmdparser/HelpFormatter.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

// Status of a step that failed after its own message.
constexpr int kStepFailed = 3;

// The modules each mode runs on (device access, configurator, collectors,
// event parser) plug in here. A mode that cannot run must never end as if
// it had.
int reportModeUnavailable(const char* work)
{
    std::cerr << "-E- " << work << " is not available in this build of krxptrace" << std::endl;
    return kStepFailed;
}

int runParseMode(const CmdLineParserParams& params)
{
    return reportModeUnavailable(params.raw_dump ? "Parsing raw dump files" : "Parsing trace files");
}

int runCollectMode(const CmdLineParserParams& params)
{
    return reportModeUnavailable(params.config_only ? "Configuring the device tracer" : "Collecting trace events");
}

}  // namespace

PtrcUi::PtrcUi()
{
    setModuleLogLevel("ptrc_ui");
    ZTK_LOG_DEBUG("");
}

int PtrcUi::run(const std::shared_ptr<CmdLineParserParams>& params)
{
    ZTK_LOG_DEBUG("");
    if (int help = printHelpMenus(params); help != 0) {
        return help;
    }
    // Before either mode starts, so that a user's stop reaches parse mode too.
    installStopSignalHandlers();
    return params->parse ? runParseMode(*params) : runCollectMode(*params);
}

int PtrcUi::printHelpMenus(const std::shared_ptr<CmdLineParserParams>& params)
{
    if (!params->help) {
        return 0;
    }
    ZTK_LOG_DEBUG("");
    PtrcCmdLineParser declarations(params.get());
    std::cout << FormatDescriptionSection(declarations) << "\n"
              << FormatRequesterOptions(declarations, false) << "\n";
    return 2;
}

int PtrcUi::preConfigureHook(const std::shared_ptr<CmdLineParserParams>&, const std::shared_ptr<SessionData>&,
                             const std::shared_ptr<PtrcConfigure>&)
{
    return 0;
}
