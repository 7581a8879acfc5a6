#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "tracers/krxptrace/krxptrace_ui.h"
#include "tracers/krxptrace/ptrc_arg_parser.h"
#include "tracers/krxptrace/ptrc_base_data.h"
#include "tracers/krxptrace/ptrc_standard_streams.h"
#include "ztk_core/ztk_core_utils/Logger.h"
#include "ztk_core/ztk_core_utils/OperatingSystemAPI.h"
#include "ztk_core/ztk_core_utils/PersonsPathFile.h"

namespace {

constexpr int kLoggerFailed = 3;
constexpr int kUnexpectedFailure = 3;
constexpr int kHelpPrinted = 2;
// As a trace file that cannot be written.
constexpr int kOutputFailed = 6;

int runTool(int argc, char* argv[])
{
    auto params = std::make_shared<CmdLineParserParams>();
    auto parser = std::make_unique<PtrcCmdLineParser>(params.get());
    if (int status = parser->parse(argc, argv); status != 0) {
        return status;
    }
    if (int status = params->validate(); status != 0) {
        return status;
    }
    auto ui = std::make_unique<PtrcUi>();
    const int status = ui->run(params);
    return status == kHelpPrinted ? 0 : status;
}

// The last step of every run: what C's stdio still holds reaches standard
// output, and a write there that failed makes the run fail.
int finished(int status)
{
    flushStandardOutputOfC();
    return ztk_core::FinishStandardOutput(status, kOutputFailed);
}

// Lower layers throw; the run must still end with a message and a status.
int runToolGuarded(int argc, char* argv[])
{
    try {
        return runTool(argc, argv);
    } catch (const std::exception& error) {
        std::string message = error.what();
        if (message.empty() || message.back() != '\n') {
            message += '\n';
        }
        std::cerr << "-E- " << message << std::flush;
        return kUnexpectedFailure;
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything is opened: only what the program was given may be
    // named as its trace file's descriptor (-o /dev/fd/3).
    ztk_core::NoteGivenDescriptors();
    // Only now: a closed stream stays a descriptor the person did not give.
    if (!ztk_core::OpenDevNullOnClosedStandardDescriptors()) {
        return finished(kUnexpectedFailure);
    }
    // A reader that stops early (`| head`), a terminal that hung up and an
    // output that cannot be written end the run as a ^C does, with the
    // tracer given back, rather than killing it or going on unseen.
    watchStandardStreams();
    try {
        const std::string& variable = ToolStrings::instance().moduleVariable("ptrc_ui");
        ztk_core::Logger::GetInstance("", variable)->Init(0, "", false);
    } catch (const std::exception& error) {
        std::cerr << "Failed to initialize logger: " << error.what() << std::endl;
        return finished(kLoggerFailed);
    }
    ZTK_LOG_INFO("Running krxptrace_ext version");
    return finished(runToolGuarded(argc, argv));
}
