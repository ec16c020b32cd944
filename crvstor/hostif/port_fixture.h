// Test support for the host-interface unit tests: a DHI-2/3 port object on a shell adapter,
// built as find-adapter and the family constructor will build it (main pool from Storport's
// pool, uncached memory with physical addresses above 4 GiB, DhiCommonInitialize, the tag
// structures, the MbxContext pool and four rings with their context pools), and optionally the
// scripted register fixture mapped behind it. Host code; it sets only the fields a constructor
// sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi23/dhi23_port.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/testing/crv_fixture.h"
#include "dhi23_script_model.h"

struct Dhi4PortObject;

namespace crv::testing {

// The regions find-adapter obtains for an adapter: the main pool and uncached memory for DMA.
struct AdapterRegions {
    void* mainPool = nullptr;
    void* uncached = nullptr;
    ULONG mainPoolSize = 0;
    ULONG uncachedSize = 0;
    uint64_t uncachedPhysical = 0;

    // Whether [p, p + size) lies in the nonpaged region or in the uncached region.
    bool InMainPool(const void* p, size_t size) const;
    bool InUncached(const void* p, size_t size) const;
};

// Obtains the regions as find-adapter does (a main pool from Storport's pool, physically
// contiguous memory that may lie above 4 GiB), records them in the adapter record and hands
// them to DhiCommonInitialize. Fails the current test when a step fails (call it under
// ASSERT_NO_FATAL_FAILURE).
void ObtainAdapterRegions(CrvDeviceExtension* Adapter, ULONG MainPoolSize, ULONG UncachedSize,
                          AdapterRegions* Regions);
// Frees what ObtainAdapterRegions obtained; the record is emptied.
void ReleaseAdapterRegions(CrvDeviceExtension* Adapter, AdapterRegions* Regions);
// Storage for a port object of Size bytes, zeroed, at the alignment the object pool gives.
uint8_t* AllocatePortMemory(std::unique_ptr<uint8_t[]>* Storage, size_t Size);
// The DHI-4 bootstrap region (272 bytes of uncached memory) recorded in Port as the constructor
// records it; its physical address through Physical when given. Fails the current test when
// the memory cannot be had.
void AllocateBootstrapRegion(CrvDeviceExtension* Adapter, Dhi4PortObject* Port,
                             uint64_t* Physical = nullptr);

struct PortOptions {
    ULONG mainPoolSize = 670000;
    ULONG uncachedSize = 2 * 1024 * 1024;
    UCHAR targetMode = 0;
    USHORT numElsContext = 0;
    USHORT numFcpContext = 0;
    USHORT numGenContext = 0;
    bool dhi3Resources = false;  // context images of the DHI-3 size, with receive staging
    bool buildRings = true;
};

class DhiPortTest : public CrvAdapterTest {
  protected:
    DhiPortTest() = default;
    void TearDown() override;

    // Builds the port object (called by the tests, so that each can choose its options).
    void BuildPort(PortOptions options = {});
    PortObject* port() { return &port23_->common; }
    Dhi23PortObject* port23() { return port23_; }
    RingObject* ring(unsigned ordinal) { return port()->rings[ordinal]; }

    // Whether [p, p + size) lies in the nonpaged region or in the uncached region.
    bool InMainPool(const void* p, size_t size) const { return regions_.InMainPool(p, size); }
    bool InUncached(const void* p, size_t size) const { return regions_.InUncached(p, size); }
    uint64_t uncachedPhysical() const { return regions_.uncachedPhysical; }
    size_t PoolBlocks();

    // The scripted register fixture behind the port: BAR 0 the adapter memory window, BAR 1
    // the host-attention registers, mapped into the port and the adapter record.
    sim::fixtures::Dhi23ScriptModel& AttachModel();
    // Moves the mailbox to a host copy in uncached memory (as CONFIG_PORT does).
    void UseHostMailbox();
    uint64_t hostMailboxPhysical() const { return hostMailboxPhysical_; }
    sim::fixtures::Dhi23ScriptModel& model() { return *model_; }

  private:
    AdapterRegions regions_;
    uint64_t hostMailboxPhysical_ = 0;
    std::unique_ptr<uint8_t[]> portMemory_;
    Dhi23PortObject* port23_ = nullptr;
    std::shared_ptr<sim::fixtures::Dhi23ScriptModel> model_;
    std::vector<void*> windows_;
};

}  // namespace crv::testing
