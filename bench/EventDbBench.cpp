// Loading one family's event database from its built-in blobs (decipher,
// decompress, parse into the database), beside deciphering and decompressing
// the same blob with the command-line tools (openssl enc -d | xz -d).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/ScratchDirectory.h"
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"
#include "tracers/krxptrace/databases/ptrc_event_db.h"

namespace {

// The family with the largest tables.
constexpr uint32_t kFamily = 540;

const PtrcBuiltinDb& family()
{
    return *findBuiltinEventDb(kFamily);
}

// The loader announces each load on standard output; keep it out of the report.
class QuietStdout {
public:
    QuietStdout() : saved_(std::cout.rdbuf(nullptr)) {}
    ~QuietStdout()
    {
        std::cout.clear();
        std::cout.rdbuf(saved_);
    }

private:
    std::streambuf* saved_;
};

void LoadEventsTable(benchmark::State& state)
{
    const PtrcTableBlob& blob = *family().events;
    QuietStdout quiet;
    for (auto _ : state) {
        PtrcEventDb db;
        if (db.loadEventCsv(blob.data, blob.size) != 0) {
            state.SkipWithError("the events table did not load");
            break;
        }
        benchmark::DoNotOptimize(db.events.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size));
}

void LoadFamilyDb(benchmark::State& state)
{
    QuietStdout quiet;
    for (auto _ : state) {
        PtrcEventDb db;
        if (loadBuiltinEventDb(db, family()) != 0) {
            state.SkipWithError("the database did not load");
            break;
        }
        benchmark::DoNotOptimize(db.events.size());
    }
}

// The same events blob through openssl and xz; the text is read back whole.
void CommandLinePipeline(benchmark::State& state)
{
    const PtrcTableBlob& blob = *family().events;
    const ztk_test::ScratchDirectory directory;
    const std::string path = directory.File("events.blob");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(blob.data),
                                                static_cast<std::streamsize>(blob.size));
    const std::string command = "openssl enc -d " KRXPTRACE_EVENTDB_OPENSSL_CIPHER " -in " + path + " | xz -d";
    std::string text;
    char buffer[65536];
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("popen failed");
            break;
        }
        text.clear();
        for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, got);
        }
        if (pclose(pipe) != 0 || text.empty()) {
            state.SkipWithError("the pipeline failed");
            break;
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blob.size));
}

BENCHMARK(LoadEventsTable)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LoadFamilyDb)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CommandLinePipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
