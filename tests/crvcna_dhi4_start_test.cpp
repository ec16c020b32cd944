// crvcna on a DHI-4 Corvane adapter cabled to a fabric switch, started through Storport:
// find-adapter's configuration, HwInitialize's queue engagement and link start, the bus scan
// with no node behind any address, the non-I/O requests, removal without a leak, and the
// failures of find-adapter, each of which leaves nothing allocated.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/port_object.h"
#include "platform/host/dma.h"
#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"
#include "tests/crvcna_scenario.h"

namespace {

constexpr uint8_t kInvalidTargetId = 0x21;
constexpr uint8_t kInvalidRequest = 0x06;
constexpr unsigned kEveryCall = 100;

class CrvcnaDhi4Start : public crv::testing::CrvcnaScenario {};

TEST_F(CrvcnaDhi4Start, AdapterStartsEngagesItsQueuesScansAndIsRemovedWithoutLeak) {
    sim::corvane::Dhi4Adapter& model = AddAdapter();
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;

    // Find-adapter: IFType 2 defaults.
    const PORT_CONFIGURATION_INFORMATION& c = adapter->config();
    EXPECT_EQ(c.NumberOfPhysicalBreaks, 129u);
    EXPECT_EQ(c.MaximumTransferLength, 524288u);
    EXPECT_EQ(c.SrbExtensionSize, 3648u);
    EXPECT_EQ(c.NumberOfBuses, 8);
    EXPECT_EQ(c.MaximumNumberOfTargets, 128);
    EXPECT_EQ(c.MaximumNumberOfLogicalUnits, 255);
    EXPECT_EQ(c.Dma64BitAddresses, SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED);
    EXPECT_EQ(c.MapBuffers, STOR_MAP_NO_BUFFERS);
    EXPECT_EQ(c.SynchronizationModel, StorSynchronizeFullDuplex);
    EXPECT_NE(c.HwMSInterruptRoutine, nullptr);
    EXPECT_NE(c.MaxNumberOfIO, 0u);
    CrvDeviceExtension* a = adapter->extension<CrvDeviceExtension>();
    ASSERT_NE(a->portObject, nullptr);
    EXPECT_NE(a->portObject->ops.ErrorCallback, nullptr);
    EXPECT_NE(a->portObject->ops.DumpEventCallback, nullptr);
    EXPECT_NE(a->portObject->ops.RestartEventCallback, nullptr);
    EXPECT_STREQ(a->serviceName, "crvfc");
    // The names as the adapter reported them, each half byte-swapped.
    EXPECT_EQ(a->WWPN[0], 0x10000000u);
    EXPECT_EQ(a->WWPN[1], 0x5DE20001u);

    // HwInitialize: messages granted, queues engaged (4 vectors: 4 EQs, 7 CQs, the WQs and the
    // RQ pair), the link started; asynchronous initialisation.
    EXPECT_EQ(a->messageCount, 4u);
    EXPECT_EQ(model.state().eqs.size(), 4u);
    EXPECT_EQ(model.state().cqs.size(), 7u);
    EXPECT_EQ(model.state().rqs.size(), 2u);
    EXPECT_TRUE(model.state().mq.has_value());
    EXPECT_TRUE(model.state().link_enabled);
    EXPECT_EQ(a->devState, 1u);

    // The bus scan found nothing; a command to any address meets no node.
    EXPECT_TRUE(adapter->luns().empty());
    for (sim::storport::LunAddress at :
         {sim::storport::LunAddress{0, 0, 0}, sim::storport::LunAddress{7, 127, 0}}) {
        sim::storport::ScsiRequest inquiry;
        inquiry.address = at;
        inquiry.cdb = {0x12, 0, 0, 0, 36, 0};
        inquiry.direction = sim::storport::DataDirection::In;
        inquiry.data.resize(36);
        sim::storport::ScsiResult r = adapter->execute(inquiry);
        EXPECT_TRUE(r.completed);
        EXPECT_EQ(SRB_STATUS(r.srb_status), kInvalidTargetId);
    }

    // Management and WMI are refused; a LUN's power and PnP requests change nothing.
    sim::storport::IoctlMiniportResult ioctl = adapter->ioctl_miniport("CRVCNA  ", 0x100, {});
    EXPECT_EQ(SRB_STATUS(ioctl.srb_status), kInvalidRequest);
    EXPECT_EQ(SRB_STATUS(adapter->wmi(0, nullptr, std::vector<uint8_t>(64)).srb_status),
              kInvalidRequest);
    EXPECT_EQ(SRB_STATUS(adapter->power(StorPowerDeviceD3, StorPowerActionNone,
                                        sim::storport::LunAddress{0, 0, 0})),
              SRB_STATUS_SUCCESS);
    EXPECT_EQ(SRB_STATUS(adapter->pnp(StorRemoveDevice, sim::storport::LunAddress{0, 0, 0})),
              SRB_STATUS_SUCCESS);
    EXPECT_NE(a->portObject, nullptr);
    EXPECT_NE(a->mainPool, nullptr);
    // A restart takes the port off line and brings it back.
    EXPECT_TRUE(adapter->restart());

    // Removal: Storport's PnP remove request for the adapter, before the stop, releases
    // everything the adapter took.
    adapter->stop();
    EXPECT_EQ(Outstanding(), 0u);
    EXPECT_TRUE(host.violations().empty()) << host.violations().front().rule;
}

// The transfer limits find-adapter declares, by interface type and parameters.
struct LimitCase {
    const char* name;
    uint8_t ifType;
    const char* parameters;
    ULONG breaks, maxTransfer, srbExtension;
    UCHAR buses;
};

class CrvcnaDhi4Limits : public CrvcnaDhi4Start, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(CrvcnaDhi4Limits, FollowTheInterfaceTypeAndTheParameters) {
    const LimitCase& k = GetParam();
    SetParameters(k.parameters);
    sim::corvane::Dhi4Config config;
    config.if_type = k.ifType;
    AddAdapter(config);
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    const PORT_CONFIGURATION_INFORMATION& c = adapter->config();
    EXPECT_EQ(c.NumberOfPhysicalBreaks, k.breaks);
    EXPECT_EQ(c.MaximumTransferLength, k.maxTransfer);
    EXPECT_EQ(c.SrbExtensionSize, k.srbExtension);
    EXPECT_EQ(c.NumberOfBuses, k.buses);
    adapter->stop();
    EXPECT_EQ(Outstanding(), 0u);
}

const LimitCase kLimits[] = {
    // ConfigScale 1: 254 extents, one break fewer; SRB extension (254 + 99) x 16.
    {"IfType0Scale1", 0, "ConfigScale=1", 253, 252 * 4096, 5648, 8},
    {"IfType0Scale0", 0, "ConfigScale=0", 125, 124 * 4096, 3600, 1},
    // IFType 0 ignores ExtTransferSize: 129 extents at scale 4.
    {"IfType0IgnoresExtTransferSize", 0, "ExtTransferSize=2", 129, 128 * 4096, 3648, 8},
    {"IfType2Defaults", 2, "", 129, 524288, 3648, 8},
    {"IfType2ForcesScale4", 2, "ConfigScale=1", 129, 524288, 3648, 8},
    {"IfType6ExtTransferSize1", 6, "ExtTransferSize=1", 258, 257 * 4096, 5712, 8},
    {"LimTransferSize1", 2, "ExtTransferSize=2;LimTransferSize=1", 17, 65536, 9840, 8},
    {"LimTransferSize3", 2, "LimTransferSize=3", 65, 64 * 4096, 3648, 8},
    {"PerfModeBit3Unlimited", 2, "PerfMode=8", 129, 0xFFFFFF, 3648, 8},
};

INSTANTIATE_TEST_SUITE_P(Configurations, CrvcnaDhi4Limits, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::string(info.param.name);
                         });

// Find-adapter's memory and mode choices by parameter string and BIOS block, sized without the
// processor topology (16 processors) on an IFType 2 adapter:
//   main pool 1,070,000 + 1,500,000 (+ 1,000,000 with TargetOption), up to a multiple of 128;
//   uncached (16 + 15) x 70,000 + NPIV 1,200,000 + general 370,000 + SGL 4,510,000 = 8,250,000,
//   + 4,000,000 with TargetOption, + 230,000 + (8 x 4,096 + 4,224) x 16 with EnableNVME;
//   INIT_LINK's topology flags from Topology (0: 0x4, 1: 0x2, 2: 0x404), where a BIOS block's
//   topology byte 2 forces point-to-point (Topology bits 1) against the string.
struct ConfigurationCase {
    const char* name;
    const char* parameters;
    uint8_t biosTopology;  // 0: no BIOS block
    ULONG mainPool, uncached, fcpContexts;
    UCHAR autoMap;
    ULONG mapBuffers;
    UCHAR nvmeConfigured;
    uint16_t initLinkTopology;  // INIT_LINK flags & 0x0406
};

class CrvcnaDhi4Configurations : public CrvcnaDhi4Start,
                                 public ::testing::WithParamInterface<ConfigurationCase> {};

std::vector<uint8_t> BiosBlock(uint8_t Topology) {
    std::vector<uint8_t> b(32, 0);
    std::memcpy(b.data(), "BIOS", 4);
    b[4] = Topology;
    return b;
}

TEST_P(CrvcnaDhi4Configurations, FindAdapterSizesAndSetsItsModes) {
    const ConfigurationCase& k = GetParam();
    SetParameters(k.parameters);
    sim::corvane::Dhi4Config config;
    config.if_type = 2;
    if (k.biosTopology != 0)
        config.vendor_data = BiosBlock(k.biosTopology);
    sim::corvane::Dhi4Adapter& model = AddAdapter(config);
    host.faults().arm("StorPortGetActiveGroupCount", kEveryCall);
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    CrvDeviceExtension* a = adapter->extension<CrvDeviceExtension>();
    EXPECT_EQ(a->mainPoolSize, k.mainPool);
    EXPECT_EQ(a->uncachedSize, k.uncached);
    EXPECT_EQ(a->NumFcpContext, k.fcpContexts);
    EXPECT_EQ(a->autoMapEffective, k.autoMap);
    EXPECT_EQ(adapter->config().MapBuffers, k.mapBuffers);
    EXPECT_EQ(Dhi4AbGetPort(a->portObject)->nvmeConfigured, k.nvmeConfigured);
    auto it = model.state().last_mqe.find(0x05);  // INIT_LINK
    ASSERT_NE(it, model.state().last_mqe.end());
    EXPECT_EQ((it->second[8] | it->second[9] << 8) & 0x0406, k.initLinkTopology);
    adapter->stop();
    EXPECT_EQ(Outstanding(), 0u);
}

const ConfigurationCase kConfigurations[] = {
    {"Defaults", "AutoMap=1", 0, 2570112, 8250000, 512, 1, STOR_MAP_NO_BUFFERS, 0, 0x0404},
    {"TargetOptionEnlargesMemoryAndFixesFcpContexts", "AutoMap=1;TargetOption=1", 0, 3570048,
     12250000, 1024, 1, STOR_MAP_NO_BUFFERS, 0, 0x0404},
    // NVMe initialisation finds its DMA area in the enlarged extension: NVMe stays on.
    {"EnableNvmeAddsNodeMemoryMapsNonReadWriteBuffersAndMapsByWwpn", "AutoMap=1;EnableNVME=1", 0,
     2570112, 9071872, 512, 2, STOR_MAP_NON_READ_WRITE_BUFFERS, 1, 0x0404},
    {"LoopFromTheString", "Topology=0", 0, 2570112, 8250000, 512, 2, STOR_MAP_NO_BUFFERS, 0,
     0x0004},
    {"BiosPointToPointOverridesLoopFromTheString", "Topology=0", 2, 2570112, 8250000, 512, 2,
     STOR_MAP_NO_BUFFERS, 0, 0x0002},
    {"BiosLoopOverridesFPortFromTheString", "Topology=1", 4, 2570112, 8250000, 512, 2,
     STOR_MAP_NO_BUFFERS, 0, 0x0004},
};

INSTANTIATE_TEST_SUITE_P(Parameters, CrvcnaDhi4Configurations, ::testing::ValuesIn(kConfigurations),
                         [](const ::testing::TestParamInfo<ConfigurationCase>& info) {
                             return std::string(info.param.name);
                         });

// Without the processor topology the sizing counts 16 processors: (16 + 15) x 70,000, NPIV
// 1,200,000, and IFType 0 at scale 1 the general 300,000 and SGL 2,500,000.
TEST_F(CrvcnaDhi4Start, UncachedMemoryIsSizedForSixteenProcessorsWithoutTheTopology) {
    SetParameters("ConfigScale=1");
    sim::corvane::Dhi4Config config;
    config.if_type = 0;
    AddAdapter(config);
    host.faults().arm("StorPortGetActiveGroupCount", kEveryCall);
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    CrvDeviceExtension* a = adapter->extension<CrvDeviceExtension>();
    EXPECT_EQ(a->processorCount, 16);
    EXPECT_EQ(a->uncachedSize, 6170000u);
    adapter->stop();
    EXPECT_EQ(Outstanding(), 0u);
}

// Each failure returns its code and leaves nothing of the driver's allocated.
struct FailureCase {
    const char* name;
    const char* point;  // stand-in failure point
    unsigned skip;
    bool preInitFails;  // the adapter answers no mailbox command
    uint8_t ifType;
    const char* trace;
    uint8_t level = 4;  // the scratch pad's host-interface level
};

class CrvcnaDhi4FindAdapterFailure : public CrvcnaDhi4Start,
                                     public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CrvcnaDhi4FindAdapterFailure, ReturnsNotStartedAndLeavesNothingAllocated) {
    const FailureCase& k = GetParam();
    sim::corvane::Dhi4Config config;
    config.if_type = k.ifType;
    config.dhi_level = k.level;
    sim::corvane::Dhi4Adapter& model = AddAdapter(config);
    // Storport calls find-adapter again after SP_RETURN_NOT_FOUND: every call fails alike.
    if (k.preInitFails)
        model.faults().fail_mailbox(0x02, 1, kEveryCall);  // READ_NV
    if (k.point != nullptr)
        host.faults().arm(k.point, kEveryCall, k.skip);
    std::string error;
    EXPECT_EQ(Start(&error), nullptr);
    if (k.point != nullptr) {
        EXPECT_GE(host.faults().fired(k.point), 1u);
    }
    EXPECT_NE(error.find(k.trace), std::string::npos) << error;
    EXPECT_EQ(Outstanding(), 0u);
}

const FailureCase kFailures[] = {
    {"ShortConfigurationRead", "StorPortGetBusData", 0, false, 2, "SP_RETURN_NOT_FOUND"},
    {"RangeNotMapped", "StorPortGetDeviceBase", 0, false, 2, "SP_RETURN_NOT_FOUND"},
    {"PreInitializationFails", nullptr, 0, true, 2, "SP_RETURN_NOT_FOUND"},
    {"NoMainPool", "StorPortAllocatePool", 0, false, 2, "SP_RETURN_BAD_CONFIG"},
    {"NoUncachedMemory", "StorPortAllocateContiguousMemorySpecifyCacheNode", 1, false, 2,
     "SP_RETURN_ERROR"},
    {"UnsupportedIfType", nullptr, 0, false, 3, "SP_RETURN_NOT_FOUND"},
    // Level 3 takes the DHI-2/3 road, which needs a register range the function lacks.
    {"Level3WithoutRegisterRangeIsNotFound", nullptr, 0, false, 2, "SP_RETURN_NOT_FOUND", 3},
};

// An uncached extension (the processor topology unavailable) that would cross the 4 GB line
// is refused, and everything else is released.
TEST_F(CrvcnaDhi4Start, UncachedExtensionAcrossTheFourGigabyteLineIsRefused) {
    AddAdapter();
    host.faults().arm("StorPortGetActiveGroupCount", kEveryCall);
    // The pre-initialisation buffer takes the first pages; the uncached extension follows.
    host.dma().place_next(0x100000000ULL - 0x100000);
    std::string error;
    EXPECT_EQ(Start(&error), nullptr);
    EXPECT_NE(error.find("SP_RETURN_ERROR"), std::string::npos) << error;
    EXPECT_EQ(Outstanding(), 0u);
}

// A classic request block of Function with a data-in buffer of Length bytes.
std::vector<uint8_t> ClassicBlock(UCHAR Function, ULONG Length) {
    std::vector<uint8_t> block(sizeof(SCSI_REQUEST_BLOCK), 0);
    auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(block.data());
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = Function;
    srb->DataTransferLength = Length;
    srb->SrbFlags = Length != 0 ? SRB_FLAGS_DATA_IN : SRB_FLAGS_NO_DATA_TRANSFER;
    srb->TimeOutValue = 10;
    return block;
}

sim::storport::ScsiResult SendRaw(sim::storport::Adapter* Adapter, UCHAR Function, ULONG Length) {
    sim::storport::RawRequest request;
    request.block = ClassicBlock(Function, Length);
    request.address = {0, 0, 0};
    request.direction =
        Length != 0 ? sim::storport::DataDirection::In : sim::storport::DataDirection::None;
    request.data.assign(Length, 0);
    return Adapter->execute_raw(std::move(request));
}

// The crash-dump hand-over: a buffer shorter than the 112-byte header is refused; a whole one
// gets the header (version 0x100, size 112, transfer limit 0xFFFFFF) and an 8-byte DumpContext,
// zeroed when no node stands at the address; the context is reused, freed on request, and
// released with the adapter when the dump stack never freed it.
TEST_F(CrvcnaDhi4Start, DumpPointersHandOverAZeroedDumpContextThatIsFreedOnRequest) {
    AddAdapter();
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    size_t blocks = Outstanding();

    sim::storport::ScsiResult shortBuffer = SendRaw(adapter, SRB_FUNCTION_DUMP_POINTERS, 100);
    ASSERT_TRUE(shortBuffer.completed);
    EXPECT_EQ(SRB_STATUS(shortBuffer.srb_status), kInvalidRequest);
    EXPECT_EQ(Outstanding(), blocks);

    std::optional<MINIPORT_DUMP_POINTERS> pointers = adapter->dump_pointers({0, 0, 0});
    ASSERT_TRUE(pointers.has_value());
    EXPECT_EQ(pointers->Version, 0x100);
    EXPECT_EQ(pointers->Size, 112);
    EXPECT_EQ(pointers->MaximumTransferLength, 0xFFFFFFu);
    ASSERT_NE(pointers->MiniportPrivateDumpData, nullptr);
    const uint8_t zero[8] = {};
    EXPECT_EQ(std::memcmp(pointers->MiniportPrivateDumpData, zero, 8), 0);
    EXPECT_EQ(Outstanding(), blocks + 1);
    // A second request reuses the context.
    std::optional<MINIPORT_DUMP_POINTERS> again = adapter->dump_pointers({0, 0, 0});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->MiniportPrivateDumpData, pointers->MiniportPrivateDumpData);
    EXPECT_EQ(Outstanding(), blocks + 1);

    sim::storport::ScsiResult freed = SendRaw(adapter, SRB_FUNCTION_FREE_DUMP_POINTERS, 0);
    ASSERT_TRUE(freed.completed);
    EXPECT_EQ(SRB_STATUS(freed.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Outstanding(), blocks);
    // Freeing with none held succeeds and changes nothing.
    EXPECT_EQ(SRB_STATUS(SendRaw(adapter, SRB_FUNCTION_FREE_DUMP_POINTERS, 0).srb_status),
              SRB_STATUS_SUCCESS);

    ASSERT_TRUE(adapter->dump_pointers({0, 0, 0}).has_value());
    adapter->stop();
    EXPECT_EQ(Outstanding(), 0u);
}

// While the port is in error attention, start-I/O answers every request NO_HBA except
// IO_CONTROL, which management still receives (and here refuses for its missing header).
TEST_F(CrvcnaDhi4Start, ErrorAttentionAnswersNoHbaButLetsIoControlThrough) {
    AddAdapter();
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    PortObject* port = adapter->extension<CrvDeviceExtension>()->portObject;
    ASSERT_NE(port, nullptr);
    port->errorAttention = 1;
    const struct {
        UCHAR function;
        ULONG length;
        bool noHba;
    } kCases[] = {
        {SRB_FUNCTION_EXECUTE_SCSI, 512, true},
        {SRB_FUNCTION_DUMP_POINTERS, sizeof(MINIPORT_DUMP_POINTERS), true},
        {SRB_FUNCTION_IO_CONTROL, 64, false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(int(k.function));
        sim::storport::ScsiResult r = SendRaw(adapter, k.function, k.length);
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(SRB_STATUS(r.srb_status) == SRB_STATUS_NO_HBA, k.noHba)
            << int(SRB_STATUS(r.srb_status));
    }
    port->errorAttention = 0;
    adapter->stop();
}

// The 4 GB check through Storport's placement of the uncached extension (8,250,000 bytes: 16
// processors, IFType 2): ending on the last byte below 4 GB it is refused (report 194); 16 bytes
// lower, the nearest start that keeps the alignment the pools are carved with, it is accepted.
TEST_F(CrvcnaDhi4Start, UncachedExtensionEndingOnTheLastByteBelowFourGigabytesIsRefused) {
    const uint64_t size = 8250000;
    const struct {
        uint64_t start;
        bool found;
    } cases[] = {{0x100000000ULL - size, false}, {0x100000000ULL - size - 16, true}};
    std::vector<std::shared_ptr<sim::corvane::Dhi4Adapter>> refused;  // kept with their function
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        if (model_ != nullptr) {
            model_->attach_port(nullptr);
            refused.push_back(model_);
        }
        AddAdapter();
        host.faults().arm("StorPortGetActiveGroupCount", kEveryCall);
        sim::storport::Port::of(host).place_next_uncached(c.start);
        std::string error;
        sim::storport::Adapter* adapter = Start(&error);
        EXPECT_EQ(adapter != nullptr, c.found) << error;
        if (adapter == nullptr) {
            EXPECT_NE(error.find("SP_RETURN_ERROR"), std::string::npos) << error;
            EXPECT_EQ(Outstanding(), 0u);
            continue;
        }
        CrvDeviceExtension* a = adapter->extension<CrvDeviceExtension>();
        EXPECT_EQ(a->uncachedSize, size);
        EXPECT_EQ(a->uncachedPhysical, c.start);
        adapter->stop();
        EXPECT_EQ(Outstanding(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, CrvcnaDhi4FindAdapterFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
