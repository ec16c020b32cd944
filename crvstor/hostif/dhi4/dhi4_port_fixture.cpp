// Test support for the DHI-4 bring-up tests (see dhi4_port_fixture.h).
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

#include <cstring>

#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/parameters.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"
#include "platform/host/pool.h"

namespace crv::testing {

namespace {

// Bytes mapped from offset 0 of each BAR, whatever the interface type.
constexpr uint64_t kModelBarSize = 16 * 1024;

}  // namespace

std::vector<Dhi4UpperEvent> Dhi4PortTest::upperEvents;

// Static because the constructor takes a plain function pointer with no fixture argument. The
// event list is therefore static too and outlives each test, which is why SetUp clears it.
void Dhi4PortTest::RecordUpperEvent(PortObject*, UCHAR Severity, UCHAR Code, ULONG Data) {
    upperEvents.push_back({Severity, Code, Data});
}

void Dhi4PortTest::SetUp() {
    upperEvents.clear();
    ResetDriverState();
    CommonRing();
    portMemory_ = AllocatePortMemory(&portStorage_, sizeof(Dhi4PortObject));
}

sim::corvane::Dhi4Adapter& Dhi4PortTest::AttachModel(sim::corvane::Dhi4Config config) {
    // Read before std::move(config) below, after which the config's contents can't be relied on.
    uint8_t ifType = config.if_type;
    model_ = sim::corvane::add_dhi4_adapter(host, std::move(config));
    sim::PciFunction& fn = *model_->function();
    fn.config_write(sim::pcicfg::kCommand, 2,
                    sim::pcicfg::kCommandMemory | sim::pcicfg::kCommandBusMaster);
    // Type 2 maps slot 0 only, and other types map slots 0, 2 and 4. With type 2, bars_[1] and
    // bars_[2] stay null and are passed on that way.
    int bars = ifType == 2 ? 1 : 3;
    for (int i = 0; i < bars; ++i) {
        // Logical BAR i sits in configuration slot 2i.
        void* window = host.mmio().map(fn, 2 * i, 0, kModelBarSize, false, kDriverName);
        EXPECT_NE(window, nullptr);
        windows_.push_back(window);
        bars_[i] = window;
    }
    return *model_;
}

// AttachModel, Prepare and PreInitialize each take their own interface type and nothing here
// compares them, so a test of a type other than 2 has to pass it to all three.
void Dhi4PortTest::Prepare(Dhi4PortOptions options) {
    CrvDeviceExtension* a = adapter();
    ASSERT_NE(a, nullptr);
    // A fatal failure inside the helper returns only from the helper; this wrapper makes Prepare
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(
        ObtainAdapterRegions(a, options.mainPoolSize, options.uncachedSize, &regions_));

    CrvStorUtilInitParamSlots(a);
    CrvStorUtilInitParamTable(a->parameterValues);
    CrvStorUtilParseParameters(a, options.parameters.c_str(), FALSE);

    std::memset(&resources_, 0, sizeof(resources_));
    resources_.accessRangeCount = 0;
    resources_.requestedChannels = options.requestedChannels;
    resources_.ifType = options.ifType;
    for (int i = 0; i < DHI4_BARS; ++i)
        resources_.barBases[i] = static_cast<PUCHAR>(bars_[i]);

    preInitSize_ = Dhi4AbGetPreInitBufferSize();
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    // All bits set: no upper address limit. The zero boundary means no boundary restriction
    // either.
    high.QuadPart = -1;
    ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(a, preInitSize_, low, high, boundary,
                                                               MmCached, 0, &preInitBuffer_),
              STOR_STATUS_SUCCESS);
}

Dhi4PortTest::PreInitResult Dhi4PortTest::PreInitialize(uint8_t ifType) {
    PreInitResult result;
    CrvDeviceExtension* a = adapter();
    ULONG contiguous = 0;
    ULONG64 physical =
        ULONG64(StorPortGetPhysicalAddress(a, nullptr, preInitBuffer_, &contiguous).QuadPart);
    // Find-adapter keeps the scratch object in the port memory the constructor overwrites.
    result.ok = Dhi4AbPreInitialize(a, &scratch()->common, preInitBuffer_, physical,
                                    static_cast<PUCHAR>(bars_[0]), static_cast<PUCHAR>(bars_[1]),
                                    static_cast<PUCHAR>(bars_[2]), result.wwpn, result.wwnn,
                                    result.nvWwpn, &result.region22, &result.fcoeMode, ifType);
    return result;
}

NTSTATUS Dhi4PortTest::Construct() {
    CrvDeviceExtension* a = adapter();
    port_ = nullptr;
    PortObject* out = nullptr;
    NTSTATUS status = Dhi4AbPortConstructor(portMemory_, &resources_, nullptr, a,
                                            a->parameterValues, RecordUpperEvent, 0xE200, &out);
    port_ = out;
    // Set whatever the status, so after a failed construction the adapter still points at the port
    // memory until ReleasePort clears it.
    a->portObject = reinterpret_cast<PortObject*>(portMemory_);
    return status;
}

// With 4 vectors this asks for 7 CQs: 0-3 on EQ 0 and 4-6 on EQs 1-3. One vector gives 4, just the
// fixed-role CQs.
BOOLEAN Dhi4PortTest::Engage(USHORT Vectors, USHORT MaxEqDelay) {
    return Dhi4AbEngageQDrive(port_, Vectors, USHORT(Vectors + 3), 2, 1, MaxEqDelay);
}

void Dhi4PortTest::ReleasePort() {
    CrvDeviceExtension* a = adapter();
    for (void* window : windows_)
        host.mmio().unmap(window);
    windows_.clear();
    // Tests the port memory rather than port_, so resources taken by a constructor that failed are
    // released too. This must precede ReleaseAdapterRegions, which gives up the regions.
    if (portMemory_ != nullptr && regions_.mainPool != nullptr) {
        DhiCommonReleaseDynRes(reinterpret_cast<PortObject*>(portMemory_));
    }
    if (a != nullptr) {
        a->portObject = nullptr;
        if (preInitBuffer_ != nullptr)
            StorPortFreeContiguousMemorySpecifyCache(a, preInitBuffer_, preInitSize_, MmCached);
        ReleaseAdapterRegions(a, &regions_);
    }
    // Cleared so that a second call, as from TearDown after a test released the port itself, does
    // not free the buffer twice.
    preInitBuffer_ = nullptr;
    regions_ = AdapterRegions{};
    port_ = nullptr;
}

size_t Dhi4PortTest::OutstandingBlocks() {
    return host.pool().outstanding(kDriverName).size();
}

void Dhi4PortTest::TearDown() {
    if (model_ != nullptr) {
        // ADD_FAILURE is non-fatal, so every error is listed and the cleanup below still runs.
        for (const std::string& e : model_->state().protocol_errors)
            ADD_FAILURE() << "protocol error: " << e;
    }
    ReleasePort();
    ResetDriverState();
    CrvAdapterTest::TearDown();
}

}  // namespace crv::testing
