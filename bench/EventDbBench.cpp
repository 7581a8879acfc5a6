// Loading one family's event database from its built-in blobs (decipher,
// decompress, parse into the database), judged against its floor: the same
// two library calls in process (an EVP AES-256-CBC decrypt and one
// lzma_stream_buffer_decode of the same blob). Deciphering and decompressing
// with the command-line tools (openssl enc -d | xz -d) stands beside them,
// mostly process start-up.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <openssl/evp.h>

#include <stdio.h>

#include <fstream>
#include <iostream>
#include <string>

#include <vector>

#include "bench/InterleavedRatio.h"
#include "tests/support/ScratchDirectory.h"
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"
#include "tracers/krxptrace/databases/ptrc_db_cipher.h"
#include "tracers/krxptrace/databases/ptrc_embedded_db.h"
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

// The floor: nothing but the two library calls, into buffers made beforehand.
class Floor {
public:
    explicit Floor(const PtrcTableBlob& blob) : blob_(blob), plain_(blob.size + 16)
    {
        std::string text;
        decodeEmbeddedBlobText(blob.data, blob.size, text);
        text_.resize(text.size() + 1);
    }

    bool operator()()
    {
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        int updated = 0;
        int finished = 0;
        const bool deciphered =
            context != nullptr &&
            EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, kPtrcDbKey, kPtrcDbIv) == 1 &&
            EVP_DecryptUpdate(context, plain_.data(), &updated, blob_.data, static_cast<int>(blob_.size)) == 1 &&
            EVP_DecryptFinal_ex(context, plain_.data() + updated, &finished) == 1;
        EVP_CIPHER_CTX_free(context);
        uint64_t memoryLimit = UINT64_MAX;
        size_t in = 0;
        size_t out = 0;
        return deciphered &&
               lzma_stream_buffer_decode(&memoryLimit, 0, nullptr, plain_.data(), &in,
                                         static_cast<size_t>(updated + finished), text_.data(), &out,
                                         text_.size()) == LZMA_OK;
    }

private:
    const PtrcTableBlob& blob_;
    std::vector<uint8_t> plain_;
    std::vector<uint8_t> text_;
};

// Goal: at most 1.2 times the floor.
void DecodeAgainstFloor(benchmark::State& state)
{
    const PtrcTableBlob& blob = *family().events;
    Floor floor(blob);
    if (!floor()) {
        state.SkipWithError("the floor does not decode the blob");
        return;
    }
    std::string text;
    ztk_bench::InterleavedRatio(
        state, "decode / floor", ztk_bench::Clock::kThreadCpu, 10, 1000, [&] { decodeEmbeddedBlobText(blob.data, blob.size, text); },
        [&] { floor(); });
}

// Goal: at most 2.5 times the floor.
void LoadEventsAgainstFloor(benchmark::State& state)
{
    const PtrcTableBlob& blob = *family().events;
    Floor floor(blob);
    QuietStdout quiet;
    ztk_bench::InterleavedRatio(
        state, "decode and parse / floor", ztk_bench::Clock::kThreadCpu, 10, 500,
        [&] {
            PtrcEventDb db;
            db.loadEventCsv(blob.data, blob.size);
            benchmark::DoNotOptimize(db.events.size());
        },
        [&] { floor(); });
}

BENCHMARK(DecodeAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadEventsAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadEventsTable)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LoadFamilyDb)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(CommandLinePipeline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
