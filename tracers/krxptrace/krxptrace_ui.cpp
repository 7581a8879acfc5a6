#include "tracers/krxptrace/krxptrace_ui.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cmdparser/HelpFormatter.h"
#include "tracers/krxptrace/collect/ptrc_collector.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/parse/ptrc_event_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/ptrc_signals.h"
#include "ztk_core/ztk_core_utils/Logger.h"

namespace {

// Status of a step that failed after its own message.
constexpr int kStepFailed = 3;
constexpr int kDeviceInfoFailed = 4;

int runParseMode(const CmdLineParserParams& params, SessionData& session, PtrcConfigure& configurator)
{
    int status = 0;
    if (params.raw_dump) {
        std::string deviceName;
        status = configurator.getDeviceNameFromCfgFile(params, deviceName);
        if (status == 0) {
            session.deviceName = deviceName;
            status = session.initDB();
        }
        if (status == 0) {
            status = configurator.parseCfgFile(params, session);
        }
    } else {
        status = configurator.readTrcFileHeader(params, session);
    }
    if (status != 0) {
        return status;
    }
    PtrcEventParser parser(session);
    return parser.parseEventsFromFile(params, session);
}

// The collector thread fills the ring, the parser thread empties it; both are
// joined before the session can go. A failure of either is the run's status.
int runCollection(const CmdLineParserParams& params, SessionData& session)
{
    session.allocateCollectionBuffer(session.userBufferSize);
    if (!session.ring) {
        return kStepFailed;
    }
    std::unique_ptr<PtrcCollector> collector = makeCollector(params);
    // Made before the collector thread starts: it reads the device
    // information that thread refreshes.
    std::unique_ptr<PtrcEventParser> parser;
    try {
        parser = std::make_unique<PtrcEventParser>(session);
    } catch (const std::invalid_argument& error) {
        std::cerr << error.what() << std::endl;
        return kDeviceInfoFailed;
    }
    std::thread collectorThread([&] { collector->collectEvents(params, session); });
    std::thread parserThread([&] { parser->parseEvents(params, session); });
    collectorThread.join();
    parserThread.join();
    return parser->result != 0 ? parser->result : collector->status();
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
        return runParseMode(*params, *session, *configurator);
    }
    if (int status = configurator->initDvkDev(*params, *session); status != 0) {
        return status;
    }
    if (int status = preConfigureHook(params, session, configurator); status != 0) {
        return status;
    }
    // An output that cannot be written is found before the tracer is touched,
    // not after the collection.
    if (!params->config_only && !params->stream) {
        if (int status = openTraceOutput(params->trc_file, *session); status != 0) {
            return status;
        }
    }
    // The tracer stays configured; the session gives back the ownership it
    // took and closes the device when the last holder lets go.
    if (int status = configurator->configureTracer(*params, *session); status != 0) {
        return status;
    }
    if (params->config_only) {
        return 0;
    }
    return runCollection(*params, *session);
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
