// SRBs per second and the real cost per 4 KiB READ through the whole simulated stack:
// the disk-stack request, Storport's build-I/O and start-I/O, the test miniport, the RAM-disk
// model's DMA, the interrupt and the completion. The test miniport does almost nothing of its
// own, so the figures are the host's own cost per request, the baseline later drivers are
// compared against.
#include <benchmark/benchmark.h>

#include <memory>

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

ScsiRequest read_4k(uint64_t lba) {
    ScsiRequest r;
    r.cdb = {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0, 0, 8, 0};
    r.direction = DataDirection::In;
    r.data.assign(4096, 0);
    return r;
}

// One request at a time: the full latency path, including the idle host jumping to the
// model's completion event.
void BM_Read4kOneAtATime(benchmark::State& state) {
    Bench b(state.range(0) != 0);
    uint64_t lba = 0;
    for (auto _ : state) {
        auto result = b.adapter->execute(read_4k(lba));
        if (!result.ok()) state.SkipWithError("READ failed");
        lba = (lba + 8) % (1 << 20);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetLabel(state.range(0) ? "MSI-X" : "line");
}
BENCHMARK(BM_Read4kOneAtATime)->Arg(1)->Arg(0);

// `depth` requests kept outstanding: the throughput path.
void BM_Read4kQueued(benchmark::State& state) {
    Bench b(true);
    const size_t depth = size_t(state.range(0));
    std::vector<uint64_t> ids;
    uint64_t lba = 0;
    int64_t completed = 0;
    for (auto _ : state) {
        while (ids.size() < depth) {
            ids.push_back(b.adapter->submit(read_4k(lba)));
            lba = (lba + 8) % (1 << 20);
        }
        b.host.run_until([&] { return b.adapter->done(ids.front()); }, b.host.now() + sim::kSecond);
        for (size_t i = 0; i < ids.size();) {
            if (b.adapter->done(ids[i])) {
                if (!b.adapter->take_result(ids[i]).ok()) state.SkipWithError("READ failed");
                ids.erase(ids.begin() + long(i));
                ++completed;
            } else {
                ++i;
            }
        }
    }
    b.host.run_until([&] { return b.adapter->outstanding() == 0 && b.adapter->queued() == 0; },
                     b.host.now() + 10 * sim::kSecond);
    for (uint64_t id : ids)
        if (b.adapter->done(id)) b.adapter->take_result(id);
    state.SetItemsProcessed(completed);
}
BENCHMARK(BM_Read4kQueued)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
