// Fixture for the Storport scenario tests: a host with a ramdisk adapter, the test miniport
// loaded through Storport with a chosen DriverParameter string, and small helpers (data
// patterns, the miniport's counters through IOCTL_SCSI_MINIPORT, running code as the
// miniport would).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices.h"
#include "dma.h"
#include "mmio.h"
#include "pool.h"
#include "port.h"
#include "registry.h"
#include "ramdisk_model.h"
#include "testing.h"
#include "tests/fixtures/testmini/testmini.h"

namespace sim::storport::testing {

// A READ (10) of eight 512-byte blocks at `lba` (below 256) of `lun`.
inline ScsiRequest read_request(LunAddress lun, uint32_t lba = 0) {
    ScsiRequest request;
    request.address = lun;
    request.cdb = {SCSIOP_READ, 0, 0, 0, 0, static_cast<uint8_t>(lba), 0, 0, 8, 0};
    request.direction = DataDirection::In;
    request.data.assign(4096, 0);
    return request;
}

class StorportTest : public sim::testing::HostTest {
  protected:
    void TearDown() override;

    Port& port() { return Port::of(host); }
    // Adds a ramdisk function (the first call's is the one start() uses).
    sim::fixtures::RamdiskModel& add_model(sim::fixtures::RamdiskConfig config = {});
    sim::fixtures::RamdiskModel& model() { return *model_; }
    PciFunction& function() { return *function_; }

    void set_parameters(const std::string& text, const std::string& service = "testmini");
    Miniport* load(LoadOptions options = {});
    // Adds a model when none was added, loads testmini with `parameters` and starts it.
    Adapter* start(const std::string& parameters = "", StartOptions options = {});

    TM_QUERY query(Adapter& adapter);
    // Runs `fn` as the miniport's own code would run: its driver context, at `irql`.
    void as_miniport(Adapter& adapter, uint8_t irql, const std::function<void()>& fn);

    static std::vector<uint8_t> pattern(size_t bytes, uint32_t seed);

    Miniport* miniport_ = nullptr;
    Adapter* adapter_ = nullptr;

  private:
    std::shared_ptr<sim::fixtures::RamdiskModel> model_;
    PciFunction* function_ = nullptr;
};

}  // namespace sim::storport::testing
