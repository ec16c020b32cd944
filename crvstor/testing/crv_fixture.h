// Test support for the crvstor unit tests: adapter records on the simulated host, started by
// a shell miniport so that Storport knows their device extensions, the driver-wide state of
// the library reset around each test, and a test-owned common trace ring whose text the tests
// read. Host code (ordinary C++); it only pokes the records the driver itself exposes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"

namespace crv::testing {

// The shell miniport the adapters run on; pool blocks are counted under this name.
inline constexpr const char* kDriverName = "crvstor_shell";

// A ring laid out as the driver lays out its own, in memory the test owns.
class TraceRing {
  public:
    explicit TraceRing(ULONG capacity, bool common = true);
    CrvTraceBufferHeader* header() {
        return reinterpret_cast<CrvTraceBufferHeader*>(memory_.data());
    }
    // The records in the text area, oldest first (blank fill and empty space skipped).
    std::vector<std::string> records() const;
    // Whether any record contains `text`.
    bool contains(const std::string& text) const;

  private:
    std::vector<uint8_t> memory_;
};

class CrvAdapterTest : public sim::testing::HostTest {
  protected:
    CrvAdapterTest();
    void TearDown() override;

    // The adapter record of the first adapter (started with 64 MSI-X messages granted).
    CrvDeviceExtension* adapter() { return adapter_; }
    // Starts one more adapter on the shell miniport.
    CrvDeviceExtension* StartAdapter(unsigned messages = 64);
    // Installs `ring` as the driver's common ring (the driver never frees it); the ring must
    // outlive the test's teardown.
    void InstallCommonRing(TraceRing& ring);
    // A common ring of 1 MiB owned by the fixture, installed on first use.
    TraceRing& CommonRing();
    // Storport's side of the first adapter.
    sim::storport::Adapter* storAdapter() { return storAdapter_; }
    // Every request start-I/O receives on any adapter goes to `hook`, which completes or keeps
    // it; an empty hook restores the shell's own answer (NO_HBA).
    void SetStartIoHook(std::function<void(PSCSI_REQUEST_BLOCK)> hook);

  private:
    static void StartIoTrampoline(PVOID Context, PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
    std::function<void(PSCSI_REQUEST_BLOCK)> startIoHook_;
    sim::storport::Adapter* storAdapter_ = nullptr;
    sim::storport::Adapter* lastStarted_ = nullptr;
    std::unique_ptr<sim::DriverScope> scope_;
    sim::storport::Miniport* miniport_ = nullptr;
    CrvDeviceExtension* adapter_ = nullptr;
    std::unique_ptr<TraceRing> ring_;
};

// Resets the driver-wide state of the statically linked driver, the host interface's included
// (each module load gets a fresh copy; the unit tests share one).
void ResetDriverState();

}  // namespace crv::testing
