// A GPU register access turns the caller's image into the register's
// control record and the driver's answer back into the image. The largest
// records (PEUCG with its split payload entries, MCIA with its data words)
// are timed beside a memcpy of the same record, the floor of any
// translation; the driver call itself is not part of it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "ztk_core/device/rm_driver/RmDriverRegisters.h"

namespace {

using ztk_core::gpu_registers::Register;

const Register& RegisterOf(uint32_t id) { return *ztk_core::gpu_registers::FindRegister(id); }

void BM_MemcpyRecord(benchmark::State& state)
{
    const Register& reg = RegisterOf(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> source(reg.recordSize, 0x5A);
    std::vector<uint8_t> target(reg.recordSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.data());
        memcpy(target.data(), source.data(), reg.recordSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(reg.name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * reg.recordSize);
}

void BM_TranslateImageAndAnswer(benchmark::State& state)
{
    const Register& reg = RegisterOf(static_cast<uint32_t>(state.range(0)));
    std::vector<uint8_t> image(reg.imageSize);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> record(ztk_core::gpu_registers::kLargestRecord);
    for (auto _ : state) {
        benchmark::DoNotOptimize(image.data());
        const uint32_t status = ztk_core::gpu_registers::BuildRecord(reg, image.data(), false, record.data());
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(record.data());
        ztk_core::gpu_registers::CopyBack(reg, record.data(), image.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(reg.name);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * reg.recordSize);
}

// PEUCG, MCIA and the repacked resource-dump page.
BENCHMARK(BM_MemcpyRecord)->Arg(0x506c)->Arg(0x9014)->Arg(0x9153);
BENCHMARK(BM_TranslateImageAndAnswer)->Arg(0x506c)->Arg(0x9014)->Arg(0x9153);

}  // namespace
