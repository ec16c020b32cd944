// Find-adapter's memory steps on the Tavrin models: the uncached extension's regions and its
// refusal, the database sizing and the host table, the crash-dump layout, the virtual-port
// table, the QoS data from flash, and the blocks Stop releases and Restart acquires again.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "platform/host/pool.h"
#include "platform/storport/port_internal.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::storport::Adapter;

class FindMemoryTest : public FlashTest {
  protected:
    TvDeviceExtension* StartModel(uint16_t device_id) {
        // A host that assigns the line interrupt: one queue unless a test enables MSI-X.
        sim::storport::StartOptions line;
        line.allow_msix = false;
        return FlashTest::StartModel(device_id, line);
    }
    ULONG Find(const std::string& parameters, PORT_CONFIGURATION_INFORMATION* config = nullptr) {
        BOOLEAN again = FALSE;
        return Refind(adapter_, parameters, &again, config);
    }
    SCSI_ADAPTER_CONTROL_STATUS Control(SCSI_ADAPTER_CONTROL_TYPE type) {
        SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
        AsDriver(sim::kPassiveLevel,
                 [&] { status = TvAdapterControl(Ext(adapter_), type, nullptr); });
        return status;
    }
    // Lets the next find see MSI-X enabled, as on a host that enables it before the start.
    void EnableMsix() {
        auto& config = model_->function()->config();
        config[0xA3] |= 0x80;  // 25xx: MSI-X capability at 0xA0, enable bit 15 of its control
    }
    bool Inside(const void* p, const void* block, size_t bytes) {
        auto* b = static_cast<const uint8_t*>(block);
        auto* q = static_cast<const uint8_t*>(p);
        return q >= b && q < b + bytes;
    }
};

TEST_F(FindMemoryTest, UncachedRegionsLieAtTheirOffsetsAboveStorportsAddress) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // Storport's page-aligned address moves up by a whole 64 bytes.
    EXPECT_EQ((PUCHAR)a->UncachedExtension, a->UncachedBase + 64);
    // Fixed area, both 16-KB firmware trace buffers, the name-server overflow of 130 fabric
    // devices ((130 + 1) x 16 - 0x260), the three buffers of later work, one queue's rings
    // (0x1000 + 0x40 + 0x2040 + 0x40) and the alignment slack.
    EXPECT_EQ(a->UncachedBytes, 31760u + 2 * 16384 + 1488 + (512 + 384 + 3072 + 256) + 0x30C0 + 64);
    struct Region {
        TvUncachedRegionId id;
        ULONG offset;
        ULONG bytes;
    } regions[] = {
        {TV_UR_PTRUPD_RING, 0, 2048},
        {TV_UR_FLASH_QOS, 2048, 2064},
        {TV_UR_DUMP_LIST, 4112, 4384},
        {TV_UR_NS_CT, 8496, 512},
        {TV_UR_RDP_SFP, 9008, 256},
        {TV_UR_PORT_LIST, 9264, 10280},
        {TV_UR_PORT_DB, 19544, 1088},
        {TV_UR_EVFP, 20632, 512},
        {TV_UR_WMI_EVENT, 21144, 256},
        {TV_UR_SHARED, 21400, 2048},
        {TV_UR_GFO, 23448, 512},
        {TV_UR_RDP_LS_ACC, 23960, 512},
        {TV_UR_EXT_IOCTL, 24472, 512},
        {TV_UR_NS_REG, 24984, 256},
        {TV_UR_DUMP_WORK, 25240, 512},
        {TV_UR_FLASH_ACCESS, 25752, 256},
        {TV_UR_LOOPBACK_TX, 26008, 1024},
        {TV_UR_LOOPBACK_RX, 27032, 1024},
        {TV_UR_LINK_SPEED, 28056, 3092},
        {TV_UR_NS_LIST, 31148, 612 + 1488},
        {TV_UR_RDP_READ, 31760 + 1488, 512},
        {TV_UR_FCSP_MSG, 33760, 384},  // message, LS_ACC word, the entry and its status
        {TV_UR_VP_DATABASE, 34144, 3072},
        {TV_UR_VP_MAILBOX, 37216, 256},
        {TV_UR_QUEUE_RINGS, 37472, 0x30C0},
        {TV_UR_FW_TRACE, 37472 + 0x30C0, 16384},
        {TV_UR_FC_TRACE, 37472 + 0x30C0 + 16384, 16384},
    };
    ULONG length = 0;
    ULONG64 base = 0;
    AsDriver(sim::kPassiveLevel, [&] {
        base =
            (ULONG64)StorPortGetPhysicalAddress(a, nullptr, a->UncachedExtension, &length).QuadPart;
    });
    for (const Region& r : regions) {
        EXPECT_EQ(a->UncachedRegion[r.id], (PUCHAR)a->UncachedExtension + r.offset) << r.id;
        EXPECT_EQ(a->UncachedRegionPhysical[r.id], base + r.offset) << r.id;
        EXPECT_EQ(a->UncachedRegionBytes[r.id], r.bytes) << r.id;
    }
    EXPECT_EQ(a->UncachedRegion[TV_UR_MCTP], nullptr);  // 26xx-class parts only
    EXPECT_EQ(a->FlashBuffer, a->UncachedRegion[TV_UR_FLASH_ACCESS]);
    EXPECT_EQ(a->QosArea, a->UncachedRegion[TV_UR_FLASH_QOS]);
    EXPECT_EQ(a->DriverVersionText, a->UncachedRegion[TV_UR_SHARED]);
    EXPECT_EQ((PUCHAR)a->PtrUpdRing, (PUCHAR)a->UncachedExtension);
    // The queue layout put queue 0's rings in the ring area.
    TvQueueDescriptor* q0 = TvGetQueueDescriptor(a, 0);
    ASSERT_NE(q0, nullptr);
    EXPECT_TRUE(Inside(q0->RequestRing, a->QueueRingArea, a->QueueRingAreaBytes));
    EXPECT_TRUE(Inside(q0->ResponseRing, a->QueueRingArea, a->QueueRingAreaBytes));
}

TEST_F(FindMemoryTest, The27xxClassAddsTheMctpBufferUnlessFwmdpIsZero) {
    TvDeviceExtension* a = StartModel(0x2261);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->UncachedRegionBytes[TV_UR_MCTP], 0x86064u);
    const ULONG with = a->UncachedBytes;
    ASSERT_EQ(Find("fwmdp=0"), (ULONG)SP_RETURN_FOUND);
    EXPECT_EQ(Ext(adapter_)->UncachedRegion[TV_UR_MCTP], nullptr);
    EXPECT_EQ(Ext(adapter_)->UncachedBytes, with - 0x86064);
}

TEST_F(FindMemoryTest, InterruptsAreDecidedBeforeTheRegistersAreMappedAndTheChipReset) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    EnableMsix();
    host.debug().clear();
    ASSERT_EQ(Find(""), (ULONG)SP_RETURN_FOUND);
    EXPECT_NE(Ext(adapter_)->ExtraFlags & TV_XF_MSIX,
              0u);  // the reset already knows MSI-X is in use
    const std::vector<std::string> lines = Lines();
    auto at = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos)
                return i;
        }
        return lines.size();
    };
    const size_t interrupts = at("TvFindAdapter: mc ");
    ASSERT_LT(interrupts, lines.size());
    EXPECT_LT(interrupts, at("TvFindAdapter: FunctionNumber"));
    EXPECT_LT(interrupts, at("TvI2CAcquireSemaphore: acquired"));
}

TEST_F(FindMemoryTest, TraceRingSizeFollowsTbeAndTheProcessorCount) {
    host.topology.processors_per_group = 1;
    host.topology.threads_per_core = 1;
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    struct Case {
        const char* parameters;
        ULONG dwords;
    } cases[] = {{"", 4096},
                 {"tbe=2048", 2048},
                 {"tbe=99", 32768},
                 {"tbe=131072", 131072}};  // one processor
    for (const auto& c : cases) {
        ASSERT_EQ(Find(c.parameters), (ULONG)SP_RETURN_FOUND) << c.parameters;
        a = Ext(adapter_);
        ASSERT_NE(a->TraceRing, nullptr) << c.parameters;
        EXPECT_EQ(a->TraceRingDwords, c.dwords) << c.parameters;
        EXPECT_EQ(a->TraceRing->RingBytes, c.dwords * 4) << c.parameters;
        EXPECT_EQ(a->InlineTrace.Marker, TV_TRACE_MARKER_STOPPED) << c.parameters;
    }
}

TEST_F(FindMemoryTest, RefusedUncachedExtensionFailsFindAndGivesEverythingBack) {
    auto model = AddAdapter(0x2532);
    host.faults().arm("StorPortGetUncachedExtension");
    std::string error;
    EXPECT_EQ(TryStart(*model, &error), nullptr);
    EXPECT_NE(error.find("SP_RETURN_ERROR"), std::string::npos) << error;
    auto records = host.event_log().of_driver("tvport");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->unique_id, TV_ERR_UNCACHED_REFUSED);
    EXPECT_TRUE(HasLine("TvFindAdapter: Fail to allocate noncached memory"));
    EXPECT_TRUE(host.pool().outstanding("tvport").empty());  // the dump buffers went back
}

TEST_F(FindMemoryTest, RefusedUncachedExtensionFreesTheRegisterWindowItMapped) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    // Each find maps the register window and the doorbell window again (the test's re-run of
    // find-adapter leaves the earlier mappings to Storport's release).
    const auto& bases = adapter_->record().device_bases;
    const std::vector<void*> before(bases.begin(), bases.end());
    host.faults().arm("StorPortGetUncachedExtension");
    EXPECT_EQ(Find(""), (ULONG)SP_RETURN_ERROR);
    host.faults().clear();
    a = Ext(adapter_);
    EXPECT_EQ(a->Regs24, nullptr);
    // Of this find's two mappings only the doorbell window is left: the register window went back.
    ASSERT_EQ(bases.size(), before.size() + 1);
    EXPECT_EQ(bases.back(), static_cast<void*>(a->DoorbellWindow));
    ASSERT_EQ(Find(""), (ULONG)SP_RETURN_FOUND);  // leave a record Storport's stop can work on
}

struct SizingCase {
    const char* parameters;
    unsigned
        refuse_after;  // allocations let through before the device-database pool fails; 0: none
    USHORT ports, targets, entries;
    UCHAR buses;
    bool no_pool_bit;
};

TEST_F(FindMemoryTest, DatabaseSizingFollowsParametersAndThePool) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    const SizingCase cases[] = {
        {"", 0, 64, 16, 1024, 8, false},
        {"numnpiv=128;maxtarget=1", 0, 128, 8, 1024, 8, false},
        {"numnpiv=64;maxtarget=0", 0, 64, 8, 512, 4, false},
        {"maxv=1", 0, 128, 8, 1024, 8, false},
        {"numtgtpernpiv=12", 0, 64, 16, 1024, 8, false},
        {"numnpiv=40;maxtarget=0", 0, 64, 8, 512, 4, false},
        {"dump=1", 0, 16, 8, 128, 1, false},
        // Find-adapter allocates the two dump buffers, the RSCN list and the trace ring before
        // the pool.
        {"", 4, 16, 8, 128, 1, true},
    };
    for (const SizingCase& c : cases) {
        if (c.refuse_after != 0)
            host.faults().arm("StorPortAllocatePool", 1, c.refuse_after);
        PORT_CONFIGURATION_INFORMATION config{};
        ASSERT_EQ(Find(c.parameters, &config), (ULONG)SP_RETURN_FOUND) << c.parameters;
        host.faults().clear();
        a = Ext(adapter_);
        EXPECT_EQ(a->MaxVp, c.ports) << c.parameters;
        EXPECT_EQ(a->TgtsPerVP, c.targets) << c.parameters;
        EXPECT_EQ(a->NumDb, c.entries) << c.parameters;
        EXPECT_EQ(a->NBus, c.buses) << c.parameters;
        EXPECT_EQ(config.NumberOfBuses, c.buses) << c.parameters;
        EXPECT_EQ(a->HighestTargetIndex, 128 * c.buses - 1) << c.parameters;
        EXPECT_EQ((a->ExtraFlags2 & TV_XF2_NO_DEVICE_DB_POOL) != 0, c.no_pool_bit) << c.parameters;
        const bool pool = c.buses > 1;
        EXPECT_EQ(a->DeviceDatabasePool != nullptr, pool) << c.parameters;
        // Placement: the virtual-port table after the inline descriptor, then the tables.
        PUCHAR vp = (PUCHAR)a->VpTable;
        EXPECT_EQ(vp,
                  (PUCHAR)(((ULONG_PTR)(a + 1) + 7) & ~(ULONG_PTR)7) + sizeof(TvQueueDescriptor))
            << c.parameters;
        PUCHAR vpEnd = vp + a->MaxVp * sizeof(TvVpTableEntry);
        if (pool) {
            EXPECT_EQ((PVOID)a->DeviceDatabase, a->DeviceDatabasePool) << c.parameters;
            EXPECT_EQ((PUCHAR)a->HostDatabase, vpEnd + sizeof(TvDeviceDataEntry)) << c.parameters;
        } else {
            EXPECT_EQ((PUCHAR)a->DeviceDatabase, vpEnd) << c.parameters;
            EXPECT_EQ((PUCHAR)a->HostDatabase, vpEnd + a->NumDb * sizeof(TvDeviceDataEntry))
                << c.parameters;
        }
        // Host entries: what is left of DeviceExtensionSize (0xFC00, or 0x7C00 with `dump`).
        const LONG64 v = std::string(c.parameters) == "dump=1" ? 0x7C00 : 0xFC00;
        const LONG64 used = pool ? 132 : a->NumDb * 132LL;
        const LONG64 left = v - (LONG64)sizeof(TvDeviceExtension) - 12840 - a->MaxVp * 192LL - used;
        EXPECT_EQ(a->NumHost, left > 0 ? left / 32 : 0) << c.parameters;
        EXPECT_EQ(a->VpTable[0].End, a->NumDb - 1) << c.parameters;
        EXPECT_EQ(a->LoopIdTable[0x81 / 32], 1u << (0x81 % 32)) << c.parameters;
    }
    EXPECT_TRUE(HasLine("TvFindAdapter: NUM_NPIV_STRING Invalid value 40"));
}

TEST_F(FindMemoryTest, AHostCountThatWouldWrapIsZeroAndDropsABus) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // 2,048 fabric devices ask for two buses of inline entries; nothing is left for hosts in
    // the 0x7C00 bytes, so one bus goes again and the host table stays empty.
    ASSERT_EQ(Find("dump=1;fabricdevicecount=2048"), (ULONG)SP_RETURN_FOUND);
    a = Ext(adapter_);
    EXPECT_EQ(a->NBus, 1);
    EXPECT_EQ(a->NumDb, 128);
    EXPECT_EQ(a->NumHost, 0);
    ASSERT_EQ(Find(""), (ULONG)SP_RETURN_FOUND);
}

TEST_F(FindMemoryTest, TablesBeyondTheRegisteredExtensionFailFind) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    const size_t held = host.pool().outstanding("tvport").size();
    TvDriver.DeviceExtensionBytes = 40000;  // the library's find sees a small registration
    EXPECT_EQ(Find(""), (ULONG)SP_RETURN_ERROR);
    EXPECT_TRUE(HasLine("beyond the device extension"));
    // Dump buffers, RSCN list, ring, database pool, the T10 DIF probe records, and the RDP
    // exchange buffer of the adapter start.
    EXPECT_EQ(host.pool().outstanding("tvport").size(), held - 7);
    TvDriver.DeviceExtensionBytes = 0;
    ASSERT_EQ(Find(""), (ULONG)SP_RETURN_FOUND);  // leave a record Storport's stop can work on
}

TEST_F(FindMemoryTest, ACrashDumpInstanceLaysItsDatabasesOutInTheUncachedExtension) {
    sim::storport::LoadOptions options;
    options.crash_dump = true;
    sim::storport::Miniport* dump = Load(options);
    ASSERT_NE(dump, nullptr);
    std::vector<uint64_t> mappings(5, 0);
    Adapter* adapter = StartDumpInstance(dump, 0x2532, mappings);
    ASSERT_NE(adapter, nullptr);
    TvDeviceExtension* a = Ext(adapter);
    EXPECT_EQ(a->Qomko, TV_QOMKO_CRASH_DUMP);
    EXPECT_LE(a->UncachedBytes, 0x10000u);  // the common buffer the dump pointers announce
    EXPECT_EQ(a->MaxVp, 1);
    EXPECT_EQ(a->NumDb, 128);
    EXPECT_EQ(a->NumHost, TV_DUMP_HOST_ENTRIES);
    EXPECT_TRUE(Inside(a->DeviceDatabase, a->UncachedExtension, a->UncachedBytes - 64));
    EXPECT_TRUE(
        Inside(a->HostDatabase + a->NumHost - 1, a->UncachedExtension, a->UncachedBytes - 64));
    EXPECT_LE((PUCHAR)(a->VpTable + 1), (PUCHAR)a + TV_DUMP_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(adapter->config().NumberOfBuses, 1);
    EXPECT_EQ(a->TraceRing, nullptr);                          // the inline ring serves a dump
    EXPECT_EQ(a->UncachedRegion[TV_UR_VP_DATABASE], nullptr);  // no virtual ports, no NPIV buffers
}

TEST_F(FindMemoryTest, VirtualPortOneIsNamedFromTheAdapterPortName) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const UCHAR adapterName[8] = {0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(a->PortName, adapterName, 8);
    std::memset(a->VpTable, 0, a->MaxVp * sizeof(TvVpTableEntry));
    a->VpCount = 2;  // one virtual port configured (as flash or the registry would)
    a->Qom |= TV_QOM_FIXED_QOS_TABLE;
    a->QosGroupCount = 15;
    AsDriver(sim::kPassiveLevel, [&] { TvNameVirtualPorts(a); });
    const UCHAR port1[8] = {0x21, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const UCHAR node1[8] = {0x20, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(a->VpTable[0].PortName, adapterName, 8), 0);
    EXPECT_EQ(std::memcmp(a->VpTable[1].PortName, port1, 8), 0);
    EXPECT_EQ(std::memcmp(a->VpTable[1].NodeName, node1, 8), 0);
    for (int v : {0, 1}) {
        EXPECT_EQ(a->VpTable[v].State, VP_STATE_ENABLE_PENDING);
        EXPECT_EQ(a->VpTable[v].Id, v);
        EXPECT_NE(a->VpTable[v].VpSlotFlags & 0x10, 0);
    }
    EXPECT_EQ(a->VpTable[1].QosSlot, 1);
    EXPECT_EQ(a->VpTable[1].QosIndex, 1);
    EXPECT_EQ(a->VpTable[2].State, VP_STATE_INACTIVE);
    EXPECT_EQ(a->VpTable[a->MaxVp - 1].Id, a->MaxVp - 1);
    EXPECT_EQ(a->VpCount, a->MaxVp);
    EXPECT_NE(a->VPFlags & TV_VPF_PARTITIONED, 0u);
    EXPECT_EQ(a->VpSlotCount, a->MaxVp);
}

// A derived name that another entry already carries is not used: that VP stays inactive.
TEST_F(FindMemoryTest, DerivedVirtualPortNameAlreadyInUseLeavesTheVpInactive) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const UCHAR adapterName[8] = {0x21, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const UCHAR taken[8] = {0x21, 0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};  // what VP 3 derives
    std::memcpy(a->PortName, adapterName, 8);
    std::memset(a->VpTable, 0, a->MaxVp * sizeof(TvVpTableEntry));
    std::memcpy(a->VpTable[1].PortName, taken, 8);  // VP 1 configured with that name
    a->VpCount = 4;
    AsDriver(sim::kPassiveLevel, [&] { TvNameVirtualPorts(a); });
    EXPECT_EQ(a->VpTable[3].State, VP_STATE_INACTIVE);
    EXPECT_EQ(a->VpTable[3].VpSlotFlags & 0x10, 0);
    const UCHAR zero[8] = {};
    EXPECT_EQ(std::memcmp(a->VpTable[3].PortName, zero, 8), 0);
    for (int v : {1, 2})
        EXPECT_EQ(a->VpTable[v].State, VP_STATE_ENABLE_PENDING) << v;
    const UCHAR port2[8] = {0x21, 0x02, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(std::memcmp(a->VpTable[2].PortName, port2, 8), 0);
}

// A QoS flash block for a 27xx-class function 0 (0x440000): header and target records.
std::vector<uint8_t> QosBlock(uint16_t version, uint16_t targets, uint32_t length,
                              int checksum_delta) {
    const size_t size = targets == 0 ? 0x120 : (targets - 1) * 0x110 + 0x120;
    std::vector<uint8_t> b(std::min<size_t>(size, 0x20000), 0);
    auto put16 = [&](size_t o, uint16_t v) {
        b[o] = uint8_t(v);
        b[o + 1] = uint8_t(v >> 8);
    };
    put16(0, version);
    put16(4, uint16_t(length));
    put16(6, uint16_t(length >> 16));
    put16(8, targets);
    for (size_t i = 0x120; i < b.size(); ++i)
        b[i] = uint8_t(i * 7);
    uint16_t sum = 0;
    for (size_t w = 0; w < b.size() / 2; ++w) {
        if (w != 1)
            sum = uint16_t(sum + (b[2 * w] | (b[2 * w + 1] << 8)));
    }
    put16(2, uint16_t(0u - sum + checksum_delta));
    return b;
}

TEST_F(FindMemoryTest, KeenSanQosDatabasesFollowTheFlashHeader) {
    TvDeviceExtension* a = StartModel(0x2261);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        bool flash_db, valid;
        const char* line;
    } cases[] = {
        {"no targets", QosBlock(1, 0, 0x120, 0), false, false,
         "NumOfTargets 0 or Version 0x1 is NOT valid"},
        {"two targets", QosBlock(1, 2, 0x230, 0), true, true, "QOS flash data passes validation"},
        {"bad checksum", QosBlock(1, 2, 0x230, 1), true, false,
         "QOS flash data checksum is NOT valid"},
        {"bad length", QosBlock(1, 2, 0x220, 0), true, false,
         "QOS flash data length is NOT valid 0x220 vs expected 0x230"},
        // 1,000 targets would reach far into the next function's QoS area.
        {"beyond the function's area", QosBlock(1, 1000, 0x43A10, 0), false, false,
         "NumOfTargets 1000 or Version 0x1 is NOT valid"},
    };
    for (const auto& c : cases) {
        model_->flash().write(0x440000, c.block.data(), c.block.size());
        host.debug().clear();
        ASSERT_EQ(Find("keensanzt=1"), (ULONG)SP_RETURN_FOUND) << c.name;
        a = Ext(adapter_);
        EXPECT_NE(a->ExtraFlags5 & TV_XF5_IOCB_PRIORITY, 0u) << c.name;
        EXPECT_NE(a->QosTargetDb, nullptr) << c.name;  // LUN-level QoS stays possible
        EXPECT_NE(a->ExtraFlags5 & TV_XF5_LUN_QOS_DB, 0u) << c.name;
        EXPECT_EQ(a->QosTargetDbFromFlash != nullptr, c.flash_db) << c.name;
        EXPECT_EQ((a->ExtraFlags5 & TV_XF5_FLASH_QOS_VALID) != 0, c.valid) << c.name;
        EXPECT_TRUE(HasLine(c.line)) << c.name;
    }
    ASSERT_EQ(Find(""), (ULONG)SP_RETURN_FOUND);
    EXPECT_EQ(Ext(adapter_)->QosTargetDb, nullptr);
}

TEST_F(FindMemoryTest, StopAndRestartReacquireEveryBlockOrFallBackToOneQueue) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    EnableMsix();
    PORT_CONFIGURATION_INFORMATION config{};
    ASSERT_EQ(Find("nq=4", &config), (ULONG)SP_RETURN_FOUND);
    a = Ext(adapter_);
    ASSERT_EQ(a->NumQueueDescriptors, 18);
    EXPECT_EQ(config.DeviceExtensionSize,
              0xFC00u + 18 * 12840);  // grows by the descriptors when nq is not 1
    EXPECT_EQ(a->Qom & TV_QOM_MULTI_QUEUE, TV_QOM_MULTI_QUEUE);
    ASSERT_NE(a->PoolQueueDescriptors, nullptr);
    EXPECT_EQ((PVOID)TvGetQueueDescriptor(a, 0), a->PoolQueueDescriptors);
    model_->function()->config()[sim::pcicfg::kCommand] |= sim::pcicfg::kCommandMemory;

    EXPECT_EQ(Control(ScsiStopAdapter), ScsiAdapterControlSuccess);
    EXPECT_EQ(TvGetQueueDescriptor(a, 0), nullptr);
    EXPECT_EQ(a->DeviceDatabase, nullptr);
    EXPECT_EQ(a->TraceRing, nullptr);
    EXPECT_EQ(a->FwBuf, nullptr);
    // The allocated ring comes back empty: the inline ring's records since the stop stay there.
    ASSERT_NE(a->InlineTrace.Next, a->InlineTrace.First);
    // Quiet, so that the device database's reread (no values here: its level-1 message) writes
    // nothing into the new ring.
    const USHORT level = TvDriver.DebugLevel;
    TvDriver.DebugLevel = 0;
    ASSERT_TRUE(Run([&] { return TvRestartAcquireBlocks(a); }));
    TvDriver.DebugLevel = level;
    ASSERT_NE(a->TraceRing, nullptr);
    EXPECT_EQ(a->TraceRing->First, 0u);
    EXPECT_EQ(a->TraceRing->Next, 0u);
    EXPECT_EQ(a->TraceRingData[0], 0u);
    EXPECT_EQ(Control(ScsiStopAdapter), ScsiAdapterControlSuccess);

    Control(ScsiRestartAdapter);
    ASSERT_NE(a->PoolQueueDescriptors, nullptr);
    ASSERT_NE(a->PoolCompletionRings, nullptr);
    EXPECT_EQ((PVOID)TvGetQueueDescriptor(a, 0), a->PoolQueueDescriptors);
    EXPECT_EQ(a->NumQueueDescriptors, 18);
    for (ULONG q = 0; q < a->NumCqs; ++q) {
        EXPECT_TRUE(Inside(TvGetQueueDescriptor(a, q)->ResponseRing, a->PoolCompletionRings,
                           a->MqCompletionBytes))
            << q;
    }
    EXPECT_EQ((PVOID)a->DeviceDatabase, a->DeviceDatabasePool);
    EXPECT_NE(a->TraceRing, nullptr);
    EXPECT_NE(a->FwDumpFlag & TV_FWD_BUFFER, 0);
    EXPECT_NE(a->FwDumpFlag & TV_FWD_BINARY_BUFFER, 0);

    // A second cycle whose pools are refused: one queue in the record, the inline database.
    EXPECT_EQ(Control(ScsiStopAdapter), ScsiAdapterControlSuccess);
    host.faults().arm("StorPortAllocatePool", 100, 1);  // only the trace ring is granted
    Control(ScsiRestartAdapter);
    host.faults().clear();
    EXPECT_EQ(a->PoolQueueDescriptors, nullptr);
    EXPECT_EQ(a->NumQueueDescriptors, 1);
    TvQueueDescriptor* q0 = TvGetQueueDescriptor(a, 0);
    ASSERT_NE(q0, nullptr);
    EXPECT_LT((PUCHAR)q0, (PUCHAR)a->VpTable);  // the descriptor room kept in the record
    EXPECT_TRUE(Inside(q0->RequestRing, a->QueueRingArea, a->QueueRingAreaBytes));
    EXPECT_EQ(a->DeviceDatabasePool, nullptr);
    EXPECT_EQ(a->NumDb, 128);
    // As a find without the pool: 16 ports of 8 slots, so no port's range passes entry 127.
    EXPECT_EQ(a->MaxVp, 16);
    EXPECT_EQ(a->TgtsPerVP, 8);
    EXPECT_EQ((PUCHAR)a->DeviceDatabase, (PUCHAR)(a->VpTable + 16));
    EXPECT_EQ((PUCHAR)a->HostDatabase, (PUCHAR)a->DeviceDatabase + 128 * 132);
    EXPECT_LE((PUCHAR)(a->HostDatabase + a->NumHost), (PUCHAR)a + TV_DEVICE_EXTENSION_SIZE);
    EXPECT_EQ(a->FwBuf, nullptr);
    EXPECT_EQ(a->FwDumpFlag & (TV_FWD_BUFFER | TV_FWD_BINARY_BUFFER), 0);
    EXPECT_NE(a->Qomko & (TV_QOMKO_NO_CQ_POOL | TV_QOMKO_NO_QD_POOL), 0u);
}

}  // namespace
}  // namespace tv::testing
