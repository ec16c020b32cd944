// Test support for tvport: a host with Tavrin adapter models, tvport.so loaded through the
// Storport stand-in, and access to what the driver leaves behind (its device extension, its
// software-tracing lines, its trace ring). Unit tests also call the statically linked library's
// routines on a started adapter's record, or on a bare record for routines that need no
// adapter. Host code; it pokes only the records the driver exposes, and says why where it does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/event_log.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/fabric/fabric.h"
#include "sim/tavrin/tavrin.h"
#include "tvport/core/devext.h"
#include "tvport/core/srbext.h"

namespace tv::testing {

// The default flash of a family, as the lab builds it.
sim::tavrin::FlashSpec DefaultFlash(sim::tavrin::Family family);
sim::tavrin::TavrinConfig ConfigFor(uint16_t device_id);

class TvTest : public sim::testing::HostTest {
  protected:
    TvTest();
    void TearDown() override;

    sim::storport::Port& port() { return sim::storport::Port::of(host); }
    // Puts a Tavrin function on the bus (device ID and flash from `config`).
    std::shared_ptr<sim::tavrin::TavrinAdapter> AddAdapter(sim::tavrin::TavrinConfig config);
    std::shared_ptr<sim::tavrin::TavrinAdapter> AddAdapter(uint16_t device_id) {
        return AddAdapter(ConfigFor(device_id));
    }
    void SetParameters(const std::string& text);
    sim::storport::Miniport* Load(sim::storport::LoadOptions options = {});
    // Loads tvport (once) and starts the adapter of `model` without a bus scan.
    sim::storport::Adapter* Start(sim::tavrin::TavrinAdapter& model,
                                  sim::storport::StartOptions options = {});
    // Load and start; nullptr with the reason recorded when find-adapter declined.
    sim::storport::Adapter* TryStart(sim::tavrin::TavrinAdapter& model, std::string* error,
                                     sim::storport::StartOptions options = {});
    static TvDeviceExtension* Ext(sim::storport::Adapter* adapter) {
        return adapter->extension<TvDeviceExtension>();
    }
    // Runs the host until the driver's own start-up discovery on a cabled adapter is over: the
    // adapter ready, no name-server command, login descriptor or FDMI sequence outstanding, and
    // the timer's name-server registration, FDMI start and name-server retries no longer
    // pending. False when that does not happen within `within`.
    bool RunUntilDiscoveryQuiet(TvDeviceExtension* a, sim::Nanoseconds within = 60 * sim::kSecond);
    // Starts the crash-dump instance `dump` (no bus scan) on a new adapter of `device_id`, with the
    // dump pointers the normal instance hands over: MiniportPrivateDumpData = `mappings`, which
    // must outlive the instance. nullptr, with the reason reported, when the start failed.
    sim::storport::Adapter* StartDumpInstance(sim::storport::Miniport* dump, uint16_t device_id,
                                              std::vector<uint64_t>& mappings);

    // The driver's software-tracing lines so far (text without the trailing newline).
    std::vector<std::string> Lines();
    size_t CountLines(const std::string& text);
    bool HasLine(const std::string& text) { return CountLines(text) != 0; }
    // Lets the statically linked library send its lines as the loaded driver's (the library's
    // driver-wide copy gets the registration the module made).
    void ShareTracing();
    // Runs `fn` as driver code at `irql`.
    void AsDriver(uint8_t irql, const std::function<void()>& fn);

    // Runs the library's find-adapter again on a started adapter's record, with a port
    // configuration as Storport fills it (access ranges as given, or `ranges` instead).
    ULONG Refind(sim::storport::Adapter* adapter, const std::string& parameters, BOOLEAN* again,
                 PORT_CONFIGURATION_INFORMATION* config_out = nullptr,
                 const std::vector<ACCESS_RANGE>* ranges = nullptr,
                 UCHAR dma64 = SCSI_DMA64_SYSTEM_SUPPORTED);

    sim::storport::Miniport* miniport_ = nullptr;
};

// A started adapter whose flash the test reads and writes through the library's routines.
class FlashTest : public TvTest {
  protected:
    TvDeviceExtension* StartModel(sim::tavrin::TavrinConfig config,
                                  sim::storport::StartOptions options = {});
    TvDeviceExtension* StartModel(uint16_t device_id, sim::storport::StartOptions options = {}) {
        return StartModel(ConfigFor(device_id), options);
    }
    sim::tavrin::FlashImage& flash() { return model_->flash(); }
    // `bytes` bytes of the model's flash from byte address `at`.
    std::vector<uint8_t> FlashBytes(uint32_t at, size_t bytes);
    // Writes `bytes` bytes of test data (TestPattern) at flash byte `at` and returns them.
    std::vector<uint8_t> PutPattern(uint32_t at, size_t bytes, uint8_t seed);
    // Runs `fn` as driver code at PASSIVE and returns what it returns.
    template <class F>
    auto Run(F fn) -> decltype(fn()) {
        decltype(fn()) result{};
        AsDriver(sim::kPassiveLevel, [&] { result = fn(); });
        return result;
    }

    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
};

// The request path's fixture: a started adapter on a switch, targets the firmware keeps logged in
// under chosen loop IDs, and their device entries written as discovery writes them (in use, loop ID
// taken in the loop-ID map, port ID, names, online), the adapter set ready and the bus rescanned.
// Targets added after the start reach no discovery (the adapter has not registered for state
// changes), so the test does discovery's part for them; nothing else of the driver is touched.
class IoTest : public TvTest {
  protected:
    void TearDown() override;
    // Starts `config` on a switch (no scan); the record, or nullptr.
    TvDeviceExtension* Boot(sim::tavrin::TavrinConfig config, const std::string& parameters = "");
    TvDeviceExtension* Boot(uint16_t device_id, const std::string& parameters = "") {
        return Boot(ConfigFor(device_id), parameters);
    }
    // A target with `luns` on the switch, logged in to the fabric.
    sim::fabric::Target& AddTarget(uint32_t n, std::vector<sim::fabric::LunConfig> luns);
    // The firmware holds a login to `target` under `loop_id`; the device entry of bus `path`,
    // SCSI target `id` is written as discovery would write it; returns the entry.
    TvDeviceDataEntry* Present(sim::fabric::Target& target, UCHAR path, UCHAR id, USHORT loop_id,
                               ULONG device_flags = 0);
    // The adapter ready, and Storport's bus scan.
    void ReadyAndRescan();
    // Disables the adapter and ends what the driver still holds with system-error recovery
    // (NO_HBA), and lets Storport see the completions, so that a test can leave requests on the
    // firmware or the lists.
    void GiveUpOutstanding();

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    sim::fabric::SwitchConfig switch_config_;  // the switch Boot builds (named "sw1")
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    // Run by Boot once the switch exists, before the adapter starts (a lab's switch settings,
    // registry values the driver reads at its start).
    std::function<void()> before_start_;
};

// A request block a test owns: a classic SCSI request for path:target:lun with a 30-second
// time-out and an extension on `queue`, ended through its own completion routine `completion`.
// Never marked started, so nothing of it reaches Storport.
struct TestRequest {
    SCSI_REQUEST_BLOCK srb{};
    std::vector<uint64_t> extension;
    TestRequest(TvQueueDescriptor* queue, UCHAR path, UCHAR target, UCHAR lun,
                VOID (*completion)(PVOID));
    TvSrbExtension* ext() { return reinterpret_cast<TvSrbExtension*>(extension.data()); }
    PVOID p() { return &srb; }
};

// Queue 0's request ring as the firmware loader stages its chunks in it. When find-adapter laid
// out queue 0 its ring is used with at most `depth` entries; otherwise a descriptor and a
// DMA-mapped ring of `depth` entries are lent to the record until Restore (or destruction),
// which puts the record's queue fields back as they were.
class StagingRing {
  public:
    StagingRing(sim::Host& host, TvDeviceExtension* a, USHORT depth);
    ~StagingRing() { Restore(); }
    void Restore();
    ULONG64 physical() const { return physical_; }
    USHORT depth() const { return a_->RequestRingDepth; }

  private:
    sim::Host& host_;
    TvDeviceExtension* a_;
    USHORT saved_depth_ = 0;
    USHORT saved_count_ = 0;
    TvQueueDescriptor* saved_descriptors_ = nullptr;
    ULONG saved_qom_ = 0;
    bool lent_ = false;
    bool restored_ = false;
    ULONG64 physical_ = 0;
    std::vector<uint64_t> descriptor_;
    std::vector<uint64_t> ring_;
};

// One region entry of a flash layout table, as a test writes it.
struct FltEntry {
    uint16_t code;
    uint8_t attributes;
    uint32_t size;
    uint32_t begin;
};
// Writes a layout table at byte address `at` from its documented format (version, length,
// checksum, reserved, 16-byte entries); `checksum_delta` spoils the checksum, `length` other
// than 0 overrides the length field.
void WriteFlt(sim::tavrin::FlashImage& flash, uint32_t at, const std::vector<FltEntry>& entries,
              uint16_t version = 1, int checksum_delta = 0, uint16_t length = 0);
// The family's layout as the image builder lays it out, as table entries.
std::vector<FltEntry> LayoutOf(sim::tavrin::Family family);
// Forgets what the record learnt of the flash layout, so the next lookup reads flash again.
void ResetFlashState(TvDeviceExtension* a);

// A record in test memory for the library's routines that talk to no adapter (trace records,
// formatter, parameter string). Zeroed; 16-byte aligned.
class BareRecord {
  public:
    BareRecord();
    TvDeviceExtension* get() { return reinterpret_cast<TvDeviceExtension*>(memory_.data()); }
    TvDeviceExtension* operator->() { return get(); }

  private:
    std::vector<uint64_t> memory_;
};

// The records of a ring from `first` to `next`, split at the "TVRN" marker dwords (a record cut
// at its front by the wrap is dropped).
std::vector<std::vector<uint32_t>> RingRecords(const TvTraceBuffer& header, const ULONG* data,
                                               ULONG size);
// The text payload of a text record (after its 5 or 7 header dwords).
std::string RecordText(const std::vector<uint32_t>& record);

// Puts the statically linked library's driver-wide values back to their load-time state.
void ResetDriverState();

// `bytes` bytes of pseudo-random test data; another seed gives other data.
std::vector<uint8_t> TestPattern(size_t bytes, uint8_t seed);
// Array n of a scenario: "array<n>", port and node names make_wwpn / make_wwnn(0x100 + n),
// LUNs 0 .. luns - 1 of 65536 blocks each.
sim::fabric::TargetConfig ArrayConfig(uint32_t n, unsigned luns);
// A flash QoS target block: a 16-byte header (version 1, checksum, length, target count), then
// one 272-byte record per target n: port name make_wwpn(n), 8 bytes, and a priority byte per
// LUN, n x 16 + LUN % 4.
std::vector<uint8_t> QosTargetBlock(const std::vector<uint32_t>& targets);
// Bytes as the dwords a region write takes (host order, as the bytes lie in memory).
std::vector<ULONG> AsDwords(const std::vector<uint8_t>& bytes);
// The mailbox commands with command code `code` that `model` took from its `first`-th on.
std::vector<sim::tavrin::MailboxRecord> MailboxCommands(const sim::tavrin::TavrinAdapter& model,
                                                        size_t first, uint16_t code);

}  // namespace tv::testing
