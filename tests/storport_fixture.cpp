// The Storport scenario fixture (see storport_fixture.h).
#include "storport_fixture.h"

#include <cstring>

#include "registry.h"

namespace sim::storport::testing {

// Unloads whatever the test left loaded before the base teardown runs; a miniport the test already
// unloaded itself is skipped.
void StorportTest::TearDown() {
    for (Miniport* m : port().miniports()) {
        if (m->loaded())
            m->unload();
    }
    HostTest::TearDown();
}

sim::fixtures::RamdiskModel& StorportTest::add_model(sim::fixtures::RamdiskConfig config) {
    auto model = std::make_shared<sim::fixtures::RamdiskModel>(std::move(config));
    PciFunction& fn = sim::fixtures::add_ramdisk(host, model);
    // Only the first model becomes the one behind model(), function() and start(); a later one is
    // reached through the returned reference.
    if (!model_) {
        model_ = model;
        function_ = &fn;
    }
    return *model;
}

void StorportTest::set_parameters(const std::string& text, const std::string& service) {
    host.registry().set_sz("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service +
                               "\\Parameters\\Device",
                           "DriverParameter", text);
}

Miniport* StorportTest::load(LoadOptions options) {
    std::string error;
    Miniport* m = port().load("testmini", options, &error);
    EXPECT_NE(m, nullptr) << error;
    return m;
}

Adapter* StorportTest::start(const std::string& parameters, StartOptions options) {
    if (!model_)
        add_model();
    // The string is in the registry before testmini is loaded and started, so it applies to this
    // start.
    set_parameters(parameters);
    miniport_ = load();
    if (miniport_ == nullptr)
        return nullptr;
    std::string error;
    adapter_ = miniport_->start(function(), options, &error);
    EXPECT_NE(adapter_, nullptr) << error;
    return adapter_;
}

TM_QUERY StorportTest::query(Adapter& adapter) {
    IoctlMiniportResult r = adapter.ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_QUERY,
                                                   std::vector<uint8_t>(sizeof(TM_QUERY)));
    TM_QUERY q{};
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.return_code, static_cast<uint32_t>(TM_RETURN_OK));
    // A reply that is too short leaves every counter zero instead of being read past its end.
    if (r.data.size() >= sizeof q)
        std::memcpy(&q, r.data.data(), sizeof q);
    return q;
}

// A DPC that `fn` queues at dispatch level runs when the level drops again, so a caller that came
// in below that level finds it done on return.
void StorportTest::as_miniport(Adapter& adapter, uint8_t irql, const std::function<void()>& fn) {
    DriverScope scope(host, adapter.miniport().name());
    uint8_t previous = host.raise_irql(irql);
    fn();
    host.lower_irql(previous);
}

std::vector<uint8_t> StorportTest::pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    // The + 1 gives seed 0 a state of 1; from a state of 0 the shifts below would yield nothing
    // but zeros.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

}  // namespace sim::storport::testing
