// krxptrace's two rates.
//
// Decoding: a large trace file decoded into a file, each line flushed as the
// tool flushes it, in events per second, beside writing the same decoded
// text with the same per-line flush (the share the decoding itself leaves).
//
// Collection: FIFO passes over the simulated adapter's tracer, in events per
// second, through the kernel module, beside the simulated firmware making
// the same dumps in place (its own rate, with no transport and no tool).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/SimulatedMachine.h"
#include "tests/sim/firmware/SimulatedFirmware.h"
#include "tests/support/ScratchDirectory.h"
#include "tools_layouts/trc_file_header.h"
#include "tracers/krxptrace/collect/ptrc_fifo_collector.h"
#include "tracers/krxptrace/config/ptrc_configurator.h"
#include "tracers/krxptrace/databases/ptrc_builtin_dbs.h"
#include "tracers/krxptrace/parse/ptrc_event_parser.h"
#include "tracers/krxptrace/ptrc_signals.h"

namespace {

constexpr uint32_t kLinqor8 = 0x21e;
constexpr size_t kEvents = 200000;

// The adapters' event layout, without device information on disk.
class BenchParser : public PtrcEventParser {
public:
    BenchParser()
    {
        eventIdSize = 8;
        eventTsOffs = 8;
        eventTsSize = 7;
        eventDataOffs = 16;
        eventDataSize = 46;
        tsId = 255;
    }
};

uint64_t TimestampEvent(uint64_t time)
{
    return 255 | (time & 0xff) << 8 | (time >> 8) << 16;
}

// Doorbells (three fields, one enumerated), overruns and PCIe packets (a
// group and a format picked by selectors), one timestamp event in eight.
std::vector<uint64_t> Collection()
{
    std::vector<uint64_t> events;
    uint64_t time = 0x10000;
    for (size_t i = 0; events.size() < kEvents; ++i) {
        if (i % 8 == 7) {
            time += 100;
            events.push_back(TimestampEvent(time));
            continue;
        }
        const uint64_t id = 32 + i % 3;
        events.push_back(id | ((time + i) & 0x7f) << 8 | (i * 0x9e3779b97f4a7c15ull) << 16);
    }
    return events;
}

struct DecodeSetup {
    ztk_test::ScratchDirectory directory;
    std::string trcPath;
    std::string outPath;
    PtrcEventDb db;
    std::vector<std::string> lines;  // the decoded text, line by line
};

DecodeSetup& Decoding()
{
    static std::unique_ptr<DecodeSetup> setup = [] {
        auto made = std::make_unique<DecodeSetup>();
        made->trcPath = made->directory.File("collection.trc");
        made->outPath = made->directory.File("decoded.txt");
        loadBuiltinEventDb(made->db, *findBuiltinEventDb(kLinqor8));
        int id = 32;
        for (const char* name : {"SXP_DOORBELL", "CQ_OVERRUN", "PCIE_TLP"}) {
            made->db.configuredEvents[id++] = name;
        }
        const std::vector<uint64_t> events = Collection();
        auto header = std::make_unique<TrcFileHeader>();
        header->words[TRC_WORD_EVENT_COUNT] = static_cast<uint32_t>(events.size());
        std::string bytes(trc_file_header_size(), '\0');
        trc_file_header_pack(header.get(), reinterpret_cast<uint8_t*>(bytes.data()));
        bytes.append(reinterpret_cast<const char*>(events.data()), events.size() * sizeof(uint64_t));
        std::ofstream(made->trcPath, std::ios::binary) << bytes;
        return made;
    }();
    return *setup;
}

// Decodes the trace file with standard output and error sent to the file.
void DecodeOnce(DecodeSetup& setup, std::ofstream& out)
{
    CmdLineParserParams params;
    params.parse = true;
    params.input = setup.trcPath;
    SessionData session;
    session.eventDb = setup.db;
    BenchParser parser;
    std::streambuf* savedOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf* savedErr = std::cerr.rdbuf(out.rdbuf());
    parser.parseEventsFromFile(params, session);
    std::cout.rdbuf(savedOut);
    std::cerr.rdbuf(savedErr);
}

void BM_DecodeTraceFileToFile(benchmark::State& state)
{
    DecodeSetup& setup = Decoding();
    for (auto _ : state) {
        std::ofstream out(setup.outPath, std::ios::trunc);
        DecodeOnce(setup, out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_DecodeTraceFileToFile)->Unit(benchmark::kMillisecond);

// The same text, each line written and flushed, counted per event decoded.
void BM_WriteDecodedTextToFile(benchmark::State& state)
{
    DecodeSetup& setup = Decoding();
    if (setup.lines.empty()) {
        {
            std::ofstream out(setup.outPath, std::ios::trunc);
            DecodeOnce(setup, out);
        }
        std::ifstream in(setup.outPath);
        for (std::string line; std::getline(in, line);) {
            setup.lines.push_back(line + "\n");
        }
    }
    for (auto _ : state) {
        std::ofstream out(setup.outPath, std::ios::trunc);
        for (const std::string& line : setup.lines) {
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
            out.flush();
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
    state.counters["lines"] = static_cast<double>(setup.lines.size());
}
BENCHMARK(BM_WriteDecodedTextToFile)->Unit(benchmark::kMillisecond);

// A tracer that always has a full FIFO's worth of events.
class EndlessEvents : public ztk_sim::TraceEventSource {
public:
    std::vector<uint64_t> TakeEvents(size_t maxEvents) override
    {
        std::vector<uint64_t> events(maxEvents);
        for (uint64_t& event : events) {
            event = next++;
        }
        return events;
    }
    uint64_t next = 0;
};

constexpr uint32_t kEventsPerDump = 512;

struct CollectSetup {
    std::shared_ptr<ztk_sim::DeviceModel> device;
    std::unique_ptr<ztk_sim::SimulatedFirmware> firmware;
    ztk_sim::SimulatedMachine machine;
};

CollectSetup& Collecting()
{
    static std::unique_ptr<CollectSetup> setup = [] {
        auto made = std::make_unique<CollectSetup>();
        made->device = made->machine.AddAdapter({0, 3, 0, 0}, kLinqor8);
        made->firmware = std::make_unique<ztk_sim::SimulatedFirmware>(made->device);
        made->firmware->dumps().SetTraceEventSource(std::make_shared<EndlessEvents>(), kEventsPerDump);
        made->machine.Start();
        return made;
    }();
    return *setup;
}

void BM_FifoCollectionThroughKernelModule(benchmark::State& state)
{
    Collecting();
    CmdLineParserParams params;
    params.device = "/dev/dvk/zq4123_pciconf0";
    SessionData session;
    PtrcConfigure configurator;
    if (configurator.initDvkDev(params, session) != 0) {
        state.SkipWithError("the simulated device does not open");
        return;
    }
    PtrcFifoCollector collector;
    uint64_t collected = 0;
    for (auto _ : state) {
        session.allocateCollectionBuffer(kEventsPerDump);
        collector.collectEventsOnce(params, session);
        collected += session.ring->count();
    }
    state.counters["events_per_pass"] = static_cast<double>(collected) / static_cast<double>(state.iterations());
    stopRequested = false;
    state.SetItemsProcessed(static_cast<int64_t>(collected));
}
BENCHMARK(BM_FifoCollectionThroughKernelModule)->Unit(benchmark::kMillisecond)->UseRealTime();

// The firmware's own rate: the same dump of the FIFO, answered in place.
void BM_FirmwareFifoDumpInPlace(benchmark::State& state)
{
    ztk_sim::ResourceDumpFirmware dumps;
    dumps.SetTraceEventSource(std::make_shared<EndlessEvents>(), kEventsPerDump);
    uint8_t image[ztk_sim::ResourceDumpFirmware::kImageSize];
    uint64_t replies = 0;
    for (auto _ : state) {
        uint8_t seq = 0;
        uint64_t opaque = 0;
        bool more = true;
        while (more) {
            std::fill(std::begin(image), std::end(image), 0);
            image[0] = 0x40;  // inline dump
            image[1] = static_cast<uint8_t>(seq & 0xf);
            image[2] = 0x50;
            image[3] = 0x2c;
            for (int i = 0; i < 8; ++i) {
                image[24 + i] = static_cast<uint8_t>(opaque >> (56 - 8 * i));
            }
            if (dumps.Answer(ztk_sim::ResourceDumpFirmware::kResourceDumpRegister, 1, image, sizeof image) != 0) {
                state.SkipWithError("the firmware refused the dump");
                return;
            }
            ++replies;
            more = (image[0] & 0x80) != 0;
            seq = static_cast<uint8_t>(image[1] & 0xf);
            opaque = 0;
            for (int i = 0; i < 8; ++i) {
                opaque = opaque << 8 | image[24 + i];
            }
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEventsPerDump));
    state.counters["replies_per_dump"] = static_cast<double>(replies) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirmwareFifoDumpInPlace)->Unit(benchmark::kMillisecond);

}  // namespace
