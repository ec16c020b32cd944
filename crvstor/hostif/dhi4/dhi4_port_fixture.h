// Test support for the DHI-4 bring-up tests: the Corvane model on the simulated host with its
// BARs mapped, the adapter's resource pools as find-adapter makes them (DhiCommonInitialize on
// a nonpaged region and uncached memory above 4 GiB), the parameter table parsed from a test's
// string, the resources record, and the three steps find-adapter and the bridge run:
// pre-initialisation, the constructor and queue engagement. Host code; it only calls the
// driver's own entry points and reads the records they fill.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/hostif/port_fixture.h"
#include "crvstor/testing/crv_fixture.h"
#include "sim/corvane/dhi4_adapter.h"

namespace crv::testing {

struct Dhi4PortOptions {
    ULONG mainPoolSize = 8 * 1024 * 1024;
    ULONG uncachedSize = 24 * 1024 * 1024;
    // "Name=value" entries separated by ";", as the registry string carries them.
    std::string parameters;
    uint8_t ifType = 2;  // what the bridge read from the scratch register
    ULONG requestedChannels = 4;
};

// Upper events the port raised through entry 13.
struct Dhi4UpperEvent {
    UCHAR severity;
    UCHAR code;
    ULONG data;
};

class Dhi4PortTest : public CrvAdapterTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The model behind the port (before Prepare). The adapter is enabled for memory and bus
    // mastering and its BARs mapped.
    sim::corvane::Dhi4Adapter& AttachModel(sim::corvane::Dhi4Config config = {});
    // Pools, parameters and the resources record; call after AttachModel.
    void Prepare(Dhi4PortOptions options = {});

    // Pre-initialisation on a scratch object with a buffer of the driver's size.
    struct PreInitResult {
        bool ok = false;
        ULONG wwpn[2] = {};
        ULONG wwnn[2] = {};
        ULONG nvWwpn[2] = {};
        ULONG region22 = 0;
        UCHAR fcoeMode = 0;
    };
    PreInitResult PreInitialize(uint8_t ifType);
    // The constructor on the port memory; the port (null on failure) through port().
    NTSTATUS Construct();
    // Engagement with the bridge's counts: Vectors vectors, Vectors + 3 CQs, 2 WQs, 1 RQ pair.
    BOOLEAN Engage(USHORT Vectors, USHORT MaxEqDelay = 0);

    // Releases what the port and the fixture took (dynamic resources, the pools, the
    // pre-initialisation buffer, the BAR windows); TearDown calls it too.
    void ReleasePort();
    // Pool blocks and contiguous allocations still outstanding under the shell driver.
    size_t OutstandingBlocks();

    PortObject* port() { return port_; }
    // The memory the constructor builds the port in (as find-adapter's object pool).
    PVOID portMemory() { return portMemory_; }
    // Records a port the bridge constructed in portMemory() as the fixture's port.
    void AdoptPort(PortObject* Port) { port_ = Port; }
    Dhi4PortObject* port4() { return port_ != nullptr ? Dhi4AbGetPort(port_) : scratch(); }
    // The port memory as a Dhi4PortObject whether or not construction finished.
    Dhi4PortObject* scratch() { return reinterpret_cast<Dhi4PortObject*>(portMemory_); }
    sim::corvane::Dhi4Adapter& model() { return *model_; }
    Dhi4AdapterResources& resources() { return resources_; }
    bool InUncached(const void* p, size_t size) const { return regions_.InUncached(p, size); }
    uint64_t uncachedPhysical() const { return regions_.uncachedPhysical; }
    // Contexts back in their pools.
    USHORT FreeMbxContexts() { return port4()->common.mbxFreeCount; }
    USHORT FreeQzContexts() { return port4()->qz.freeCount; }

    static std::vector<Dhi4UpperEvent> upperEvents;
    static void RecordUpperEvent(PortObject* Port, UCHAR Severity, UCHAR Code, ULONG Data);

  private:
    std::shared_ptr<sim::corvane::Dhi4Adapter> model_;
    std::vector<void*> windows_;
    void* bars_[DHI4_BARS] = {};
    AdapterRegions regions_;
    std::unique_ptr<uint8_t[]> portStorage_;
    uint8_t* portMemory_ = nullptr;
    std::unique_ptr<uint8_t[]> scratchStorage_;
    void* preInitBuffer_ = nullptr;
    ULONG preInitSize_ = 0;
    Dhi4AdapterResources resources_ = {};
    PortObject* port_ = nullptr;
};

}  // namespace crv::testing
