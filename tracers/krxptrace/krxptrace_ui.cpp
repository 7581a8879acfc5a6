#include "tracers/krxptrace/krxptrace_ui.h"

#include <iostream>

#include "cmdparser/HelpFormatter.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

// Status of a step that failed after its own message.
constexpr int kStepFailed = 3;

// The modules that collect and parse events plug in here. A mode that
// cannot run must never end as if it had, nor touch the device first.
int reportModeUnavailable(const char* work)
{
    std::cerr << "-E- " << work << " is not available in this build of krxptrace" << std::endl;
    return kStepFailed;
}

int runParseMode(const CmdLineParserParams& params)
{
    return reportModeUnavailable(params.raw_dump ? "Parsing raw dump files" : "Parsing trace files");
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
    auto session = std::make_shared<SessionData>();
    // Before either mode starts, so that a user's stop reaches parse mode too.
    installStopSignalHandlers();
    setSessionMode(*session, *params);
    auto configurator = std::make_shared<PtrcConfigure>();
    if (params->parse) {
        return runParseMode(*params);
    }
    if (!params->config_only) {
        return reportModeUnavailable("Collecting trace events");
    }
    if (int status = configurator->initDvkDev(*params, *session); status != 0) {
        return status;
    }
    if (int status = preConfigureHook(params, session, configurator); status != 0) {
        return status;
    }
    // The tracer stays configured; the session gives back the ownership it
    // took and closes the device when the last holder lets go.
    return configurator->configureTracer(*params, *session);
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
