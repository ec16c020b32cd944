// SRBs per second and the real cost per 4 KiB READ through the whole simulated stack:
// the disk-stack request, Storport's build-I/O and start-I/O, the test miniport, the RAM-disk
// model's DMA, the interrupt and the completion. The test miniport does almost nothing of its
// own, so the figures are the host's own cost per request, the baseline later drivers are
// compared against.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string_view>

#include "port.h"
#include "ramdisk_model.h"

namespace {

using sim::storport::Adapter;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;

struct Bench {
    sim::Host host;
    Adapter* adapter = nullptr;
    Bench(bool msix) {
        host.set_violation_handler([](const sim::Violation& v) {
            fprintf(stderr, "rule broken: %s\n", v.text().c_str());
            abort();
        });
        sim::fixtures::RamdiskConfig config;
        config.luns[0].blocks = 1 << 20;
        config.msix_vectors = msix ? 4 : 0;
        auto model = std::make_shared<sim::fixtures::RamdiskModel>(config);
        sim::PciFunction& fn = sim::fixtures::add_ramdisk(host, model);
        std::string error;
        sim::storport::Miniport* m = sim::storport::Port::of(host).load("testmini", {}, &error);
        if (!m || !(adapter = m->start(fn, {}, &error))) {
            fprintf(stderr, "start failed: %s\n", error.c_str());
            abort();
        }
    }
    ~Bench() {
        adapter->stop();
        sim::storport::Port::of(host).miniports()[0]->unload();
    }
};

// A READ (10) of eight 512-byte blocks. `buffer` is a finished READ's data vector, reused as
// the disk stack reuses its buffers; its contents do not matter, only its size.
ScsiRequest read_4k(uint64_t lba, std::vector<uint8_t> buffer = {}) {
    ScsiRequest r;
    r.cdb = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0,
             8,    0};
    r.direction = DataDirection::In;
    r.data = std::move(buffer);
    r.data.resize(4096);
    return r;
}

// Keeps up to `depth` READs outstanding while more() allows another, reusing the buffers of
// finished ones; returns the READs that failed (or were not done within a second).
template <class More>
uint64_t keep_reads_queued(Bench& b, size_t depth, More more) {
    std::deque<uint64_t> ids;  // in submission order
    std::vector<std::vector<uint8_t>> spare;
    uint64_t lba = 0, failed = 0;
    for (;;) {
        while (ids.size() < depth && more()) {
            std::vector<uint8_t> buffer;
            if (!spare.empty()) {
                buffer = std::move(spare.back());
                spare.pop_back();
            }
            ids.push_back(b.adapter->submit(read_4k(lba, std::move(buffer))));
            lba = (lba + 8) % (1 << 20);
        }
        if (ids.empty())
            break;
        // The oldest first, then every READ behind it that is done too (they finish in order).
        if (!b.host.run_until([&] { return b.adapter->done(ids.front()); },
                              b.host.now() + sim::kSecond)) {
            return failed + ids.size();
        }
        while (!ids.empty() && b.adapter->done(ids.front())) {
            sim::storport::ScsiResult result = b.adapter->take_result(ids.front());
            ids.pop_front();
            if (!result.ok())
                ++failed;
            spare.push_back(std::move(result.data));
        }
    }
    return failed;
}

// One request at a time: the full latency path, including the idle host jumping to the
// model's completion event.
void BM_Read4kOneAtATime(benchmark::State& state) {
    Bench b(state.range(0) != 0);
    uint64_t lba = 0;
    for (auto _ : state) {
        auto result = b.adapter->execute(read_4k(lba));
        if (!result.ok())
            state.SkipWithError("READ failed");
        lba = (lba + 8) % (1 << 20);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(state.range(0) ? "MSI-X" : "line");
}
BENCHMARK(BM_Read4kOneAtATime)->Arg(1)->Arg(0);

// `depth` requests kept outstanding: the throughput path.
// One benchmark iteration is one READ submitted; the queue is drained at the end.
void BM_Read4kQueued(benchmark::State& state) {
    Bench b(true);
    const size_t depth = size_t(state.range(0));
    auto it = state.begin();
    auto end = state.end();
    bool running = true;
    uint64_t failed = keep_reads_queued(b, depth, [&] {
        // The state's iterator counts the iterations down and stops the clock at the end.
        if (running && !(it != end))
            running = false;
        if (!running)
            return false;
        ++it;
        return true;
    });
    if (failed != 0)
        state.SkipWithError("READ failed");
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Read4kQueued)->Arg(8)->Arg(32);

// A fixed number of READs kept `depth` deep, for instruction counts: run under
// `valgrind --tool=callgrind --toggle-collect=*run_queued_reads*` with N and 3N requests; the
// difference divided by 2N is the cost of one READ without the start-up.
__attribute__((noinline)) uint64_t run_queued_reads(Bench& b, uint64_t count, size_t depth) {
    uint64_t submitted = 0;
    return keep_reads_queued(b, depth, [&] { return submitted < count && ++submitted; });
}

}  // namespace

int main(int argc, char** argv) {
    // io_path_bench --count N [--depth D]: N READs and nothing else (see run_queued_reads).
    if (argc >= 3 && std::string_view(argv[1]) == "--count") {
        uint64_t count = std::strtoull(argv[2], nullptr, 10);
        size_t depth = argc >= 5 && std::string_view(argv[3]) == "--depth"
                           ? std::strtoul(argv[4], nullptr, 10)
                           : 32;
        Bench b(true);
        uint64_t failed = run_queued_reads(b, count, depth);
        std::printf("%llu READs at depth %zu, %llu failed\n", (unsigned long long)count, depth,
                    (unsigned long long)failed);
        return failed == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
