// Device and host databases on a started adapter's record: loop-ID reservation and the map
// rebuild, compaction on release, the slot partition with its logouts, mapped-mode lookups and
// allocation, host-slot reuse, copy and move, own-address checks; and the logout by mailbox
// against the model on a switch.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sim/fabric/fabric.h"
#include "tvport/core/recovery.h"
#include "tvport/discovery/devdb.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/discovery_types.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// The value equals the map's 32 words of 32 bits. The lent device database has the same number of
// entries, so a test can give each loop ID an entry of its own and leave a rebuild nothing to
// free.
constexpr ULONG kLoopIds = 1024;

// Tests call Begin first, then shape the state by writing straight into the lent tables, and call
// the driver's routines through Run. Run hands back what its lambda returns, so lambdas around
// VOID routines return a dummy 0.
class DevDbTest : public FlashTest {
  protected:
    // Starts a 25xx on a switch with `targets` targets. The record then gets a virtual-port
    // table of 128 entries and a device database of 1024 entries lent by the test, so that every
    // partition and range fits; TearDown puts the driver's own record back.
    void Begin(int targets = 0) {
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        switch_ = &fabric_->add_switch(sw);
        for (int t = 0; t < targets; ++t) {
            sim::fabric::TargetConfig tc;
            tc.name = "tgt" + std::to_string(t);
            tc.wwpn = 0x500A098000000010ull + t;
            tc.wwnn = 0x500A098100000010ull + t;
            // Out of the name server's FCP list: the driver's own discovery logs in to none of
            // them, so the firmware holds only the logins a test makes.
            tc.register_with_name_server = false;
            targets_.push_back(&fabric_->add_target(tc));
            fabric_->attach(*targets_.back(), *switch_);
        }
        model_ = AddAdapter(0x2532);
        sim::fabric::HostPortConfig hp;
        hp.name = "hba";
        hp.wwpn = 0x210000005E2532A0ull;
        hp.wwnn = 0x200000005E2532A0ull;
        auto port = fabric_->add_host_port(hp);
        fabric_->attach(*port, *switch_);
        model_->connect(port);
        adapter_ = Start(*model_);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        // The routines alone: the retry timer would run the capture of a dump that a fatal
        // mailbox answer starts.
        AsDriver(sim::kDispatchLevel,
                 [&] { StorPortNotification(RequestTimerCall, a_, TvRetryTimer, (ULONG)0); });
        // The copy has to be taken before the first lent pointer goes in, since TearDown writes it
        // back whole. Everything a test changes in the record itself, such as flags, counts, the
        // loop-ID map and table pointers, is undone by that one assignment.
        saved_ = *a_;
        vps_.assign(128, TvVpTableEntry{});
        devices_.assign(kLoopIds, TvDeviceDataEntry{});
        hosts_.assign(64, TvHostDataEntry{});
        a_->VpTable = vps_.data();
        a_->MaxVp = 128;
        a_->VpCount = 1;
        a_->DeviceDatabase = devices_.data();
        a_->NumDb = kLoopIds;
        a_->HostDatabase = hosts_.data();
        a_->NumHost = USHORT(hosts_.size());
        // LastHostSlot is an index, not a count: 0 still means that entry 0 is scanned. The zeroed
        // entry has no in-use bit, so it counts as free.
        a_->LastHostSlot = 0;
        // Tests start unpartitioned and unmapped, whatever start-up chose. Those that need mapped
        // mode or the VFC-only setting turn the bit on after Begin.
        a_->VPFlags &= ~(TV_VPF_PARTITIONED | TV_VPF_VFCONLY);
        a_->AdapterFlags &= ~(TV_AF_MAPDDB | TV_AF_MAPDDB_MODE2);
        a_->CurrentVpIndex = 0;
        // End is inclusive, so 1023 is the last slot. NextDeviceSlot stays 0 from the
        // value-initialised table, which makes port 0's range empty until Device fills it.
        vps_[0].End = kLoopIds - 1;
        vps_[0].State = VP_STATE_ACTIVE;
    }
    void TearDown() override {
        if (a_ != nullptr) {
            // The stop sequence must meet the driver's own record and an answering model.
            model_->faults().mailbox.clear();
            *a_ = saved_;
        }
        FlashTest::TearDown();
        // The disconnect follows the base class's stop, so the stop sequence still meets a
        // connected model.
        model_->disconnect();
    }

    // A device entry of port 0 at `index` (the range grows to cover it).
    TvDeviceDataEntry& Device(USHORT index, USHORT loop_id, ULONG flags = TV_DF_IN_USE) {
        TvDeviceDataEntry& d = devices_[index];
        d = TvDeviceDataEntry{};
        d.DeviceFlags = flags;
        d.LoopId = loop_id;
        d.DeviceState = 1;
        d.PortName[0] = 0x50;
        // The index's low byte tells the names and addresses apart, so entries 256 apart share
        // both. That does no harm in the tests that fill all 1024 entries, because they look at
        // loop IDs alone.
        d.PortName[7] = UCHAR(index);
        d.PortId[0] = 0x01;
        d.PortId[1] = 0x02;
        d.PortId[2] = UCHAR(index);
        // The range grows but never shrinks here. NextDeviceSlot is one past the last entry, so
        // index 7 makes it 8; the slots skipped on the way count as populated although they are
        // not in use.
        if (vps_[0].NextDeviceSlot <= index)
            vps_[0].NextDeviceSlot = USHORT(index + 1);
        return d;
    }
    TvHostDataEntry& Host(USHORT index, USHORT loop_id, ULONG flags = TV_DF_IN_USE) {
        TvHostDataEntry& h = hosts_[index];
        h = TvHostDataEntry{};
        h.HostFlags = flags;
        h.LoopId = loop_id;
        h.PortName[0] = 0x21;
        h.PortName[7] = UCHAR(index);
        // Unlike the device range, the host bound is the last index itself, so index 2 gives 2 and
        // not 3.
        if (a_->LastHostSlot < index)
            a_->LastHostSlot = index;
        return h;
    }
    // The word is the ID divided by 32 and the bit is the remainder: 0x123 is 291, which is word
    // 9, bit 3.
    bool Taken(ULONG id) const { return (a_->LoopIdTable[id / 32] >> (id % 32)) & 1; }
    void FillMap() {
        for (ULONG& w : a_->LoopIdTable)
            w = 0xFFFFFFFFu;
    }
    // Both ends are included, and a first above last marks nothing.
    void TakeRange(ULONG first, ULONG last) {
        for (ULONG id = first; id <= last; ++id)
            a_->LoopIdTable[id / 32] |= 1u << (id % 32);
    }
    // Mailbox commands EXECUTE_COMMAND_IOCB the model answered since `from`.
    size_t ExecuteCommands(size_t from) {
        // The caller notes the history's size before the action and passes it as the start, which
        // keeps start-up's own commands out of the count.
        size_t n = 0;
        const auto& history = model_->state().mailbox_history;
        for (size_t i = from; i < history.size(); ++i)
            n += history[i].in[0] == 0x0054;
        return n;
    }
    // Logs target `t` in under handle `loop_id` with a login entry by mailbox, as the login by
    // mailbox will; TRUE when the model accepted it.
    bool LogIn(size_t t, USHORT loop_id) {
        PUCHAR area = a_->UncachedRegion[TV_UR_PORT_DB];
        // The 128 bytes cover the request entry at offset 0 and the status entry read back at
        // offset 64, so nothing from an earlier command can be taken for this one's answer.
        std::memset(area, 0, 128);
        auto* e = reinterpret_cast<TvLoginIocb*>(area);
        e->EntryType = 0x52;
        e->EntryCount = 1;
        e->NPortHandle = loop_id;
        const uint32_t id = targets_[t]->port_id();
        // The entry takes the address with the AL_PA first, the reverse of the domain, area, AL_PA
        // order in the databases.
        e->PortId[0] = UCHAR(id);
        e->PortId[1] = UCHAR(id >> 8);
        e->PortId[2] = UCHAR(id >> 16);
        USHORT out[32] = {};
        const BOOLEAN ok = Run([&] {
            return TvExecuteIocbByMailbox(a_, a_->UncachedRegionPhysical[TV_UR_PORT_DB], out);
        });
        // The area was cleared beforehand, so a command that never completed would leave a status
        // of 0 and look like success. The mailbox result is therefore tested first.
        return ok && reinterpret_cast<TvLoginIocb*>(area + 64)->CompletionStatus == 0;
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    // These point at targets the fabric owns and are valid as long as fabric_ is.
    std::vector<sim::fabric::Target*> targets_;
    TvDeviceExtension saved_{};
    // From Begin to TearDown the driver's record holds raw pointers into this vector and the next
    // two. Resizing one of them in a test would leave the driver with a dangling table.
    std::vector<TvVpTableEntry> vps_;
    std::vector<TvDeviceDataEntry> devices_;
    std::vector<TvHostDataEntry> hosts_;
};

// ---- loop IDs ------------------------------------------------------------------------------

struct ReserveCase {
    const char* name;
    USHORT base;
    // Goes into CurrRcpConfig. In the table below, 3 is the fabric value that lets the search fall
    // back to IDs at or below the base; 0 and 1 go straight to the rebuild.
    UCHAR topology;
    ULONG taken_first, taken_last;  // map bits set before the call (first > last: none)
    bool hold_all_in_databases;     // every ID is held by an entry, so a rebuild frees nothing
    // Checked on failure too: the routine then stores 1024, TV_LOOP_ID_FAILED, instead of leaving
    // the caller's 0.
    USHORT expected_id;
    ULONG expected_result;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReserveCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ReserveCase& c, std::ostream* os) {
    *os << c.name;
}

class ReserveLoopId : public DevDbTest, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(ReserveLoopId, TakesTheNextFitAboveTheBase) {
    const ReserveCase& c = GetParam();
    Begin();
    a_->LoopIdBase = c.base;
    a_->CurrRcpConfig = c.topology;
    Run([&] {
        // Clearing alone gives a known map in which just 0x81 is taken, and drops whatever
        // start-up had reserved.
        TvCleanupLoopIdTable(a_, TRUE);
        return 0;
    });
    if (c.taken_first <= c.taken_last)
        TakeRange(c.taken_first, c.taken_last);
    if (c.hold_all_in_databases) {
        // 1024 device entries hold every loop ID but 0x81, which the rebuild takes itself.
        for (USHORT d = 0; d < kLoopIds; ++d)
            Device(d, d == 0x81 ? TV_LOOP_ID_NONE : d);
        FillMap();
    }
    USHORT id = 0;
    const ULONG result = Run([&] { return TvReserveLoopId(a_, &id); });
    EXPECT_EQ(result, c.expected_result);
    EXPECT_EQ(id, c.expected_id);
    if (c.expected_result == 0)
        EXPECT_TRUE(Taken(id)) << "the reserved ID is marked";
    else
        EXPECT_TRUE(HasLine("TvReserveLoopId: Out of LIDs"));
}

// With 0x82 to 1023 taken and base 0x81, nothing is free above the base. Topology 3 then tries any
// ID and gets 0, while topology 1 rebuilds first, which empties the map, and gets 0x82. When 0 to
// 1023 are all taken on a fabric, both searches fail, and the search after the rebuild starts
// above the base again: 0x82, not 0. A range of 1 to 0 marks nothing.
const ReserveCase kReserve[] = {
    {"FabricBase81", 0x81, 3, 1, 0, false, 0x82, 0},
    {"LoopBase0", 0, 0, 1, 0, false, 1, 0},
    {"BaseRegionExhaustedOnAFabricGivesLowIds", 0x81, 3, 0x82, 1023, false, 0, 0},
    {"BaseRegionExhaustedOnALoopWithFabricRebuilds", 0x81, 1, 0x82, 1023, false, 0x82, 0},
    {"FullMapOnAFabricRebuildsAndStartsAboveTheBase", 0x81, 3, 0, 1023, false, 0x82, 0},
    {"FullAboveTheBaseOnALoopRebuildsTheMap", 0, 0, 1, 1023, false, 1, 0},
    {"FullMapStaysFullAfterTheRebuild", 0, 0, 0, 1023, true, 1024, 3},
};
// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(DevDb, ReserveLoopId, ::testing::ValuesIn(kReserve),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevDbTest, RebuildMarksEntriesManagementLoginsAndTheReservedId) {
    Begin();
    FillMap();  // stale bits a rebuild must drop
    Device(0, 0x82);
    Device(1, 0x300, 0);  // not in use
    // 1024 is one past the map: it would be bit 0 of word 32, beyond the table's 32 words. The
    // rebuild has to skip such an entry.
    Device(2, TV_LOOP_ID_FAILED);
    Host(0, 0x84);
    Host(1, 0x85, 0);  // free
    // Port 3 lies beyond the VpCount of 1 that Begin sets, yet its management-server ID must still
    // be marked. A rebuild limited to the active count would hand 0x83 out a second time.
    vps_[3].MsLoopId = 0x83;
    a_->LoopIdBase = 0x81;
    a_->CurrRcpConfig = 3;
    Run([&] {
        TvCleanupLoopIdTable(a_, FALSE);
        return 0;
    });
    for (ULONG id = 0; id < kLoopIds; ++id) {
        const bool held = id == 0x81 || id == 0x82 || id == 0x83 || id == 0x84;
        EXPECT_EQ(Taken(id), held) << std::hex << id;
    }
    // The search starts above 0x81 and passes 0x82, 0x83 and 0x84. The first free ID is 0x85,
    // which the unused host entry still names but does not hold.
    USHORT id = 0;
    EXPECT_EQ(Run([&] { return TvReserveLoopId(a_, &id); }), 0u);
    EXPECT_EQ(id, 0x85) << "the management server's and the entries' IDs are skipped";
}

TEST_F(DevDbTest, FreeLoopIdClearsOneBitAndRefusesOutOfRange) {
    Begin();
    FillMap();
    Run([&] {
        TvFreeLoopId(a_, 0x123);
        return 0;
    });
    // The neighbours on both sides are checked as well, so clearing the whole word or the wrong
    // bit would show.
    for (ULONG id = 0x120; id < 0x126; ++id)
        EXPECT_EQ(Taken(id), id != 0x123) << std::hex << id;
    Run([&] {
        TvFreeLoopId(a_, 1024);
        return 0;
    });
    EXPECT_TRUE(HasLine("TvFreeLoopId: LID 0400 is out of range"));
    // The whole map is compared after the refused call: 1024 / 32 is word 32, just past the table,
    // and no bit inside may change in its place.
    for (ULONG w = 0; w < 32; ++w)
        EXPECT_EQ(a_->LoopIdTable[w], w == 0x123 / 32 ? ~(1u << (0x123 % 32)) : 0xFFFFFFFFu);
}

TEST_F(DevDbTest, ManagementLoopIdIsReservedOnceAndNotStoredOnFailure) {
    Begin();
    // With base 0 and no fabric the search begins at 1, so a real ID can't be confused with 0, the
    // value for none reserved.
    a_->LoopIdBase = 0;
    a_->CurrRcpConfig = 0;
    Run([&] {
        TvCleanupLoopIdTable(a_, TRUE);
        return 0;
    });
    EXPECT_EQ(Run([&] { return TvGetVpMsLoopId(a_, 2); }), 1);
    EXPECT_EQ(Run([&] { return TvGetVpMsLoopId(a_, 2); }), 1) << "kept, not reserved again";
    EXPECT_EQ(vps_[2].MsLoopId, 1);
    // Entries must hold all the IDs, not just the map's bits, because a failed search rebuilds the
    // map from the entries and would otherwise find a free one.
    for (USHORT d = 0; d < kLoopIds; ++d)
        Device(d, d);
    FillMap();
    EXPECT_EQ(Run([&] { return TvGetVpMsLoopId(a_, 3); }), 0);
    // The field stays at 0 and does not take TV_LOOP_ID_FAILED, so a later call sees that nothing
    // is reserved and can try again.
    EXPECT_EQ(vps_[3].MsLoopId, 0);
}

// ---- device entries ------------------------------------------------------------------------

TEST_F(DevDbTest, FreeingTheMiddleOfThreeMovesTheThirdDownAndClearsItsOldSlot) {
    Begin();
    Device(0, 0x10);
    Device(1, 0x11);
    // State 2 differs from the helper's usual 1, so the check below can tell that the whole entry
    // moved and not just its names.
    Device(2, 0x12).DeviceState = 2;
    Run([&] {
        TvFreeDeviceDataEntry(a_, 1);
        return 0;
    });
    EXPECT_EQ(vps_[0].NextDeviceSlot, 2);
    EXPECT_EQ(devices_[0].LoopId, 0x10);
    EXPECT_EQ(devices_[1].LoopId, 0x12);
    EXPECT_EQ(devices_[1].PortName[7], 2);
    EXPECT_EQ(devices_[1].DeviceState, 2);
    EXPECT_EQ(devices_[2].DeviceFlags & TV_DF_IN_USE, 0u) << "no stale entry past the range";
    EXPECT_EQ(devices_[2].PortName[7], 0);
    // The last one: cleared where it is.
    Run([&] {
        // Index 1 now names the device that was at 2, and it is the last of the range, so nothing
        // is left to move down.
        TvFreeDeviceDataEntry(a_, 1);
        return 0;
    });
    EXPECT_EQ(vps_[0].NextDeviceSlot, 1);
    EXPECT_EQ(devices_[1].DeviceFlags, 0u);
}

// The LUN priority bytes (256 per device index) move with their device, and the vacated index
// is left without priorities for the next device that takes it.
TEST_F(DevDbTest, CompactionMovesLunPrioritiesWithTheirDevice) {
    Begin();
    // The vector ends with the test body, before TearDown. TearDown puts the driver's own QoS
    // pointer back before the stop runs.
    std::vector<uint8_t> qos(size_t(kLoopIds) * 256, 0);
    a_->QosTargetDb = qos.data();
    for (USHORT d = 0; d < 3; ++d) {
        Device(d, USHORT(0x10 + d));
        // The first and last bytes of the 256-byte block are marked, so a move that is too short
        // or starts at the wrong offset fails.
        qos[d * 256 + 0] = uint8_t(0xA0 + d);    // LUN 0
        qos[d * 256 + 255] = uint8_t(0xB0 + d);  // LUN 255
    }
    Run([&] {
        TvFreeDeviceDataEntry(a_, 0);
        return 0;
    });
    EXPECT_EQ(devices_[0].LoopId, 0x11);
    EXPECT_EQ(qos[0 * 256 + 0], 0xA1);
    EXPECT_EQ(qos[0 * 256 + 255], 0xB1);
    EXPECT_EQ(devices_[1].LoopId, 0x12);
    EXPECT_EQ(qos[1 * 256 + 0], 0xA2);
    EXPECT_EQ(qos[1 * 256 + 255], 0xB2);
    // Index 2 was vacated when its device moved to 1. Its block is bytes 512 to 767, and
    // priorities left there would apply to the next device given that index.
    for (size_t b = 2 * 256; b < 3 * 256; ++b)
        ASSERT_EQ(qos[b], 0) << "vacated index " << b - 512;
}

TEST_F(DevDbTest, FreeingInAnEmptyRangeLeavesNextDeviceSlotAtBeg) {
    Begin();
    // Beg equal to NextDeviceSlot means an empty range. Counting down from here would give 7, a
    // slot below this port's range, and the next allocation would land there.
    vps_[1].Beg = vps_[1].NextDeviceSlot = 8;
    vps_[1].End = 15;
    a_->CurrentVpIndex = 1;
    Run([&] {
        TvFreeDeviceDataEntry(a_, 8);
        return 0;
    });
    EXPECT_EQ(vps_[1].NextDeviceSlot, 8);
}

TEST_F(DevDbTest, AllocationClearsTakesTheTemplateAndStopsAtTheRangeEnd) {
    Begin();
    // End is inclusive, so this leaves two slots, 0 and 1, and the third allocation has to fail.
    vps_[0].End = 1;
    devices_[0].LunMask[3] = 0xFF;  // left from an earlier entry
    TvDeviceDataEntry t{};
    t.LoopId = 0x44;
    std::memcpy(t.PortName, "\x50\x0a\x09\x80\x00\x00\x00\x01", 8);
    std::memcpy(t.NodeName, "\x50\x0a\x09\x81\x00\x00\x00\x01", 8);
    t.PortId[0] = 0x01, t.PortId[1] = 0x02, t.PortId[2] = 0x03;
    t.DeviceFlags = TV_DF_PUBLIC;
    EXPECT_EQ(Run([&] { return TvGetAvailDeviceData(a_, &t); }), 0);
    const TvDeviceDataEntry& d = devices_[0];
    // The template's public bit does not come across: a new entry starts with the in-use bit
    // alone, and just the names and the port ID are copied.
    EXPECT_EQ(d.DeviceFlags, 0x00000001u);
    EXPECT_EQ(d.LoopId, 0x00FF) << "the template's loop ID is not taken outside mapped mode";
    EXPECT_EQ(d.IoDescSlot & 0x0FFF, 0x0FFF);
    EXPECT_EQ(d.DeviceState, 2);
    EXPECT_EQ(d.LunMask[3], 0);
    EXPECT_EQ(0, std::memcmp(d.PortName, t.PortName, 8));
    EXPECT_EQ(0, std::memcmp(d.NodeName, t.NodeName, 8));
    EXPECT_EQ(0, std::memcmp(d.PortId, t.PortId, 3));
    // A null template is allowed and still takes a slot.
    EXPECT_EQ(Run([&] { return TvGetAvailDeviceData(a_, nullptr); }), 1);
    EXPECT_EQ(Run([&] { return TvGetAvailDeviceData(a_, nullptr); }), 0xFFFF);
    EXPECT_EQ(vps_[0].NextDeviceSlot, 2);
    EXPECT_TRUE(HasLine("TvGetAvailDeviceData: Out of slots in Device DB!"));
}

TEST_F(DevDbTest, MappedAllocationUsesTheLoopIdInsideTheRangeOnly) {
    Begin();
    a_->AdapterFlags |= TV_AF_MAPDDB;
    vps_[1].Beg = vps_[1].NextDeviceSlot = 8;
    vps_[1].End = 15;
    a_->CurrentVpIndex = 1;
    TvDeviceDataEntry t{};
    // 12 lies in 8 to 15 and becomes the index. 3, 16 and 0x7FF lie outside and are refused; they
    // do not fall back to the next free slot, which would break the tie between index and loop ID.
    for (USHORT loop_id : {USHORT(12), USHORT(3), USHORT(16), USHORT(0x7FF)}) {
        t.LoopId = loop_id;
        const bool inside = loop_id >= 8 && loop_id <= 15;
        EXPECT_EQ(Run([&] { return TvGetAvailDeviceData(a_, &t); }), inside ? loop_id : 0xFFFF)
            << loop_id;
    }
    // Slots 8 to 11 stay unused below the mark. NextDeviceSlot bounds the populated area, so it
    // must pass the highest mapped slot even when that leaves gaps.
    EXPECT_EQ(vps_[1].NextDeviceSlot, 13) << "one past the mapped slot";
    t.LoopId = 0xFFFF;  // no loop ID: the next slot
    EXPECT_EQ(Run([&] { return TvGetAvailDeviceData(a_, &t); }), 13);
}

// ---- the slot partition --------------------------------------------------------------------

TEST_F(DevDbTest, PartitionGivesEachPortItsRangeAndDropsThePhysicalPortsExtraDevices) {
    Begin();
    for (USHORT d = 0; d < 8; ++d)
        Device(d, USHORT(0x100 + d));
    // Apart from in-use and public, these five bits add up to 0x8E800000, the value of
    // TV_DF_LOGOUT_CLEARED, so the flag check below covers each bit that dropping a public device
    // must clear.
    const ULONG extra = TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_ADDED_ON_REQUEST | TV_DF_LOGIN_QUEUED |
                        TV_DF_LOGIN_OPTION1 | TV_DF_LOGIN_OPTION2 | TV_DF_NOT_READY;
    Device(8, 0x108, extra);
    Device(9, 0x109, extra | TV_DF_SEQUENTIAL);  // never logged out
    Device(10, 0x10A, TV_DF_IN_USE);             // not public: nothing to log out
    Device(11, 0x10B, extra);
    // The first dword is the OfflineWord; a non-zero value makes its clearing visible.
    for (USHORT d = 8; d < 12; ++d)
        *reinterpret_cast<ULONG*>(devices_[d].ReportedLuns) = 0xFFFF;
    vps_[5].NextDeviceSlot = 500;  // the port's old devices are forgotten
    const size_t before = model_->state().mailbox_history.size();
    const ULONG64 changes = a_->BusChangeCount;
    EXPECT_TRUE(Run([&] { return TvChangePPandVPDeviceSlots(a_, 1, 64, 8); }));
    EXPECT_EQ(a_->BusChangeCount, changes + 1) << "Storport is told of bus 0";
    // With a login under way the bus change is left to its end.
    a_->IoDescUsage = 1 << 1;
    // The first call has already dropped devices 8 to 11, so this one has nothing to log out, and
    // the count of two commands below still holds for both calls.
    EXPECT_TRUE(Run([&] { return TvChangePPandVPDeviceSlots(a_, 1, 64, 8); }));
    EXPECT_EQ(a_->BusChangeCount, changes + 1);
    a_->IoDescUsage = 0;

    EXPECT_EQ(vps_[0].Beg, 0);
    EXPECT_EQ(vps_[0].End, 7);
    EXPECT_EQ(vps_[0].NextDeviceSlot, 8);
    // Port p gets slots p * 8 to p * 8 + 7. The 0x0080 bit marks a range below slot 128: port 15
    // ends at 127 and has it, port 16 starts at 128 and has not.
    struct Expected {
        int port;
        USHORT beg, end;
        bool old_npiv;
    };
    for (const Expected& e :
         {Expected{1, 8, 15, true}, Expected{5, 40, 47, true}, Expected{15, 120, 127, true},
          Expected{16, 128, 135, false}, Expected{63, 504, 511, false}}) {
        EXPECT_EQ(vps_[e.port].Beg, e.beg) << e.port;
        EXPECT_EQ(vps_[e.port].End, e.end) << e.port;
        EXPECT_EQ(vps_[e.port].NextDeviceSlot, e.beg) << e.port;
        EXPECT_EQ((vps_[e.port].VpSlotFlags & 0x0080) != 0, e.old_npiv) << e.port;
    }
    EXPECT_EQ(vps_[64].End, 0) << "ports beyond the count are untouched";
    for (USHORT d = 8; d < 12; ++d) {
        EXPECT_EQ(devices_[d].DeviceState, 0) << d;
        EXPECT_EQ(*reinterpret_cast<ULONG*>(devices_[d].ReportedLuns), 0u) << d;
    }
    // Device 10 is left out because it was not public. The sequential and logged-out bits are
    // masked because they differ between the three devices.
    for (USHORT d : {USHORT(8), USHORT(9), USHORT(11)})
        EXPECT_EQ(devices_[d].DeviceFlags & ~(TV_DF_SEQUENTIAL | TV_DF_LOGGED_OUT),
                  TV_DF_IN_USE | TV_DF_PUBLIC)
            << d;
    EXPECT_EQ(ExecuteCommands(before), 2u) << "devices 11 and 8 are logged out, the tape is not";
    EXPECT_EQ(devices_[7].DeviceState, 1) << "in range, untouched";
}

TEST_F(DevDbTest, PartitionPortCountIsCappedAndVfcOnlyClearsTheLowRangeBit) {
    Begin();
    // 64 ports are asked for, but four table entries allow ports 0 to 3. Port 3 starts at 3 * 8 =
    // 24 and entry 4 keeps its zeros.
    a_->MaxVp = 4;
    a_->VPFlags |= TV_VPF_VFCONLY;
    // The bits are set beforehand so that the test sees them cleared. Port 1's slots 8 to 15 would
    // otherwise earn the 0x0080 bit.
    vps_[1].VpSlotFlags = 0x0380;
    EXPECT_TRUE(Run([&] { return TvChangePPandVPDeviceSlots(a_, 1, 64, 8); }));
    EXPECT_EQ(vps_[3].Beg, 24);
    EXPECT_EQ(vps_[4].End, 0) << "capped at MaxVp";
    EXPECT_EQ(vps_[1].VpSlotFlags & 0x0380, 0);
}

TEST_F(DevDbTest, FatalLogoutDuringThePartitionStopsAtTheTopDevice) {
    Begin();
    for (USHORT d = 0; d < 11; ++d)
        Device(d, USHORT(0x100 + d), TV_DF_IN_USE | TV_DF_PUBLIC);
    // The model leaves the command unanswered, which the driver treats as fatal, unlike an answer
    // that reports an error.
    model_->drop_mailbox(0x0054);
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the dumps stop at their entry, which traces it
    // This value and the port index below are arbitrary markers: the routine must put both back on
    // the failing path too.
    a_->SnsState = 7;
    a_->CurrentVpIndex = 2;
    EXPECT_FALSE(Run([&] { return TvChangePPandVPDeviceSlots(a_, 1, 4, 8); }));
    EXPECT_TRUE(HasLine("TvCheckPPSlots failed. "));
    EXPECT_EQ(CountLines("TvRCPDebugDump24: skipping fw dump by user's request"), 2u)
        << "the mailbox engine's dump and the range check's";
    // Devices go from the top, so 10 is tried first and its failure ends the loop. 9 and 8 keep
    // state 1, and NextDeviceSlot stays at 11 because the trimming never finished.
    EXPECT_EQ(devices_[10].DeviceState, 2) << "the top device, whose logout failed";
    EXPECT_EQ(devices_[9].DeviceState, 1);
    EXPECT_EQ(devices_[8].DeviceState, 1);
    EXPECT_EQ(vps_[0].NextDeviceSlot, 11);
    EXPECT_EQ(a_->SnsState, 7u) << "restored";
    EXPECT_EQ(a_->CurrentVpIndex, 2);
}

// ---- lookups -------------------------------------------------------------------------------

struct LookupCase {
    const char* name;
    ULONG mapddb_flags;
    UCHAR port_id[3];
    // Holds for both tables, as the test puts the same address in device entry 1 and host entry 0.
    bool found;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

class PortIdLookup : public DevDbTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(PortIdLookup, MatchesByMode) {
    const LookupCase& c = GetParam();
    Begin();
    a_->AdapterFlags |= c.mapddb_flags;
    // This entry sits in front of the real one, so a lookup that matched too loosely could return
    // 0 instead of 1.
    Device(0, 1).PortId[2] = 0x01;  // 01 02 01: never a match
    TvDeviceDataEntry& d = Device(1, 2);
    d.PortId[0] = 0x01, d.PortId[1] = 0x10, d.PortId[2] = 0xE8;
    TvHostDataEntry& h = Host(0, 3);
    std::memcpy(h.PortId, d.PortId, 3);
    EXPECT_EQ(Run([&] { return TvFindDeviceByPortId(a_, c.port_id); }), c.found ? 1 : 0xFFFF);
    EXPECT_EQ(Run([&] { return TvFindHostByPortId(a_, c.port_id, TV_HOST_ANY); }),
              c.found ? 0 : 0xFFFF);
}

const ULONG kMode1 = TV_AF_MAPDDB;
// Mode 2 needs both bits; the mapped bit alone selects mode 1.
const ULONG kMode2 = TV_AF_MAPDDB | TV_AF_MAPDDB_MODE2;
// In mode 1 the area is reduced to its low four bits: 0x10 and 0x20 both give 0 and match, 0x11
// gives 1 and does not. Mode 2 compares the full byte, so 0x20 fails there.
const LookupCase kLookups[] = {
    {"ExactAddress", 0, {0x01, 0x10, 0xE8}, true},
    {"OtherDomain", 0, {0x02, 0x10, 0xE8}, false},
    {"Mode1IgnoresTheDomain", kMode1, {0x02, 0x10, 0xE8}, true},
    {"Mode1ComparesTheLowAreaBits", kMode1, {0x01, 0x20, 0xE8}, true},
    {"Mode1OtherLowAreaBits", kMode1, {0x01, 0x11, 0xE8}, false},
    {"Mode1OtherAlpa", kMode1, {0x01, 0x10, 0xE9}, false},
    {"Mode2IgnoresTheDomain", kMode2, {0x02, 0x10, 0xE8}, true},
    {"Mode2ComparesTheWholeArea", kMode2, {0x01, 0x20, 0xE8}, false},
};
INSTANTIATE_TEST_SUITE_P(DevDb, PortIdLookup, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevDbTest, LookupsStayInTheCurrentRangeAndFilterHostsByType) {
    Begin();
    vps_[0].End = 7;
    vps_[1].Beg = 8, vps_[1].End = 15, vps_[1].NextDeviceSlot = 10;
    Device(0, 1);
    vps_[0].NextDeviceSlot = 1;
    devices_[9] = devices_[0];    // the same name in port 1's range
    devices_[9].DeviceFlags = 0;  // names are matched whether in use or not
    const UCHAR* name = devices_[0].PortName;
    EXPECT_EQ(Run([&] { return TvFindDeviceByPortName(a_, name); }), 0);
    a_->CurrentVpIndex = 1;
    EXPECT_EQ(Run([&] { return TvFindDeviceByPortName(a_, name); }), 9);
    a_->CurrentVpIndex = 0;

    Host(0, 1, TV_DF_IN_USE | TV_DF_INITIATOR_ONLY);
    Host(1, 2, TV_DF_IN_USE);
    Host(2, 3, 0);  // free: never found
    // All three entries share one name, so which index comes back depends on the type, the skip
    // index and the in-use bit.
    std::memcpy(hosts_[1].PortName, hosts_[0].PortName, 8);
    std::memcpy(hosts_[2].PortName, hosts_[0].PortName, 8);
    const UCHAR* hn = hosts_[0].PortName;
    EXPECT_EQ(Run([&] { return TvFindHostByPortName(a_, hn, 0xFFFF, TV_HOST_INITIATORS); }), 0);
    EXPECT_EQ(Run([&] { return TvFindHostByPortName(a_, hn, 0xFFFF, TV_HOST_TARGETS); }), 1);
    EXPECT_EQ(Run([&] { return TvFindHostByPortName(a_, hn, 0, TV_HOST_ANY); }), 1);
    // Entry 0 is an initiator, entry 1 is skipped and entry 2 is free, so nothing is left to
    // match.
    EXPECT_EQ(Run([&] { return TvFindHostByPortName(a_, hn, 1, TV_HOST_TARGETS); }), 0xFFFF);
}

TEST_F(DevDbTest, ZeroingANameClearsItEverywhereItIs) {
    Begin();
    Device(0, 1);
    Device(1, 2, 0);  // not in use: cleared too
    Device(2, 3).PortName[7] = 9;
    std::memcpy(devices_[1].PortName, devices_[0].PortName, 8);
    devices_[0].NodeName[0] = 0x20;
    Host(0, 4);
    Host(1, 5, 0);  // free host entries keep their names
    std::memcpy(hosts_[0].PortName, devices_[0].PortName, 8);
    std::memcpy(hosts_[1].PortName, devices_[0].PortName, 8);
    const UCHAR zero[8] = {};
    Run([&] {
        // The name passed in lives in entry 0, which this call clears. Entry 1 must still match
        // afterwards, so the routine has to keep its own copy of the name instead of comparing
        // through the pointer.
        TvZeroOutWWNInDeviceDatabase(a_, devices_[0].PortName);
        // By now the device's name is zero. The free host entry still holds the old one and keeps
        // it, so it serves as the source here.
        TvZeroOutWWNInHostDatabase(a_, hosts_[1].PortName);
        return 0;
    });
    EXPECT_EQ(0, std::memcmp(devices_[0].PortName, zero, 8));
    EXPECT_EQ(0, std::memcmp(devices_[0].NodeName, zero, 8));
    EXPECT_EQ(0, std::memcmp(devices_[1].PortName, zero, 8));
    EXPECT_EQ(devices_[2].PortName[7], 9);
    EXPECT_EQ(0, std::memcmp(hosts_[0].PortName, zero, 8));
    EXPECT_NE(0, std::memcmp(hosts_[1].PortName, zero, 8));
}

// ---- host entries, copy and move -------------------------------------------------------------

TEST_F(DevDbTest, HostAllocationReusesAFreedEntryBeforeGrowing) {
    Begin();
    // The limit leaves entries 0 to 2, so one reuse and one growth fill the table and the third
    // request fails.
    a_->NumHost = 3;
    Host(0, 1);
    Host(1, 2).DeviceInfo = 0x5A;
    Run([&] {
        TvFreeHostDataEntry(a_, 1);
        return 0;
    });
    EXPECT_EQ(hosts_[1].IoDescSlot, 0x0FFF);
    EXPECT_EQ(Run([&] { return TvGetAvailHostData(a_); }), 1);
    // 0x21 is TV_HF_INITIAL: in use, plus new host.
    EXPECT_EQ(hosts_[1].HostFlags, 0x00000021u);
    EXPECT_EQ(hosts_[1].DeviceInfo, 0x5A) << "other fields keep their values";
    EXPECT_EQ(a_->LastHostSlot, 1);
    EXPECT_EQ(Run([&] { return TvGetAvailHostData(a_); }), 2);
    EXPECT_EQ(a_->LastHostSlot, 2);
    EXPECT_EQ(Run([&] { return TvGetAvailHostData(a_); }), 0xFFFF);
    EXPECT_TRUE(HasLine("TvGetAvailHostData: out of slots in host database"));
    EXPECT_EQ(a_->LastHostSlot, 2);
}

TEST_F(DevDbTest, CopyAndMoveRefuseIndicesOutsideTheTables) {
    Begin();
    Device(0, 1);
    Host(0, 2);
    const TvDeviceDataEntry before = devices_[0];
    // Host index 1 is above LastHostSlot 0, and device index 1 in the next call is not below
    // NextDeviceSlot 1. Both lie inside the allocated tables, so the refusal goes by the populated
    // part and not by the table size.
    EXPECT_EQ(Run([&] { return TvCopyHostDataEntry(a_, 0, 1); }), 0xFFFF);
    EXPECT_EQ(Run([&] { return TvCopyHostDataEntry(a_, 1, 0); }), 0xFFFF);
    EXPECT_EQ(Run([&] { return TvMoveHostDataEntry(a_, 0, 1); }), 0xFFFF);
    EXPECT_EQ(Run([&] { return TvMoveHostDataEntry(a_, 1, 0); }), 0xFFFF);
    EXPECT_EQ(0, std::memcmp(&before, &devices_[0], sizeof(before)));
    EXPECT_EQ(hosts_[0].HostFlags, TV_DF_IN_USE) << "a refused move frees nothing";
    EXPECT_TRUE(HasLine("TvCopyHostDataEntry: Invalid host index to copy from 1"));
    EXPECT_TRUE(HasLine("TvCopyHostDataEntry: Invalid target index to copy to 1"));
    EXPECT_TRUE(HasLine("TvMoveHostDataEntry: Specified source entry is invalid 1"));
    EXPECT_TRUE(HasLine("TvMoveHostDataEntry: Specified target entry is invalid 1"));
}

TEST_F(DevDbTest, MoveIntoANewEntryCopiesTheHostAndFreesIt) {
    Begin();
    Device(0, 1);
    TvHostDataEntry& h = Host(0, 0x234, 0x00400023 | TV_DF_LUN_MASKING);
    h.VpIndex = 0, h.LoginRetryCnt = 7, h.HostState = 1, h.DeviceInfo = 3, h.TargetLinkSpeed = 4;
    h.PortId[0] = 0x0A, h.PortId[1] = 0x0B, h.PortId[2] = 0x0C;
    h.NodeName[0] = 0x20;
    // The move frees the host entry, so the expected values are kept aside first.
    const TvHostDataEntry copy = h;
    EXPECT_EQ(Run([&] { return TvMoveHostDataEntry(a_, 0xFFFF, 0); }), 1);
    const TvDeviceDataEntry& d = devices_[1];
    // The host's flags are 0x00400027. Dropping the new-host bit 0x20 leaves 0x00400007; bit 0x4
    // then comes from the new device, which has it clear, giving 0x00400003.
    EXPECT_EQ(d.DeviceFlags, 0x00400003u) << "bit 5 cleared, bit 2 from the (new) device";
    EXPECT_EQ(d.LoopId, 0x234);
    EXPECT_EQ(d.LoginRetryCnt, 7);
    EXPECT_EQ(d.DeviceState, 1);
    EXPECT_EQ(d.DeviceInfo, 3);
    EXPECT_EQ(d.TargetLinkSpeed, 4);
    // The host entry's field was 0, which would name descriptor 0. The device must start with no
    // descriptor instead.
    EXPECT_EQ(d.IoDescSlot, 0x0FFF);
    EXPECT_EQ(0, std::memcmp(d.PortId, copy.PortId, 3));
    EXPECT_EQ(0, std::memcmp(d.PortName, copy.PortName, 8));
    EXPECT_EQ(0, std::memcmp(d.NodeName, copy.NodeName, 8));
    EXPECT_EQ(hosts_[0].HostFlags & TV_DF_IN_USE, 0u);
    // Into an existing entry: LUN masking and persistence stay the device's.
    devices_[0].DeviceFlags = TV_DF_IN_USE | TV_DF_PERSISTENT;
    devices_[0].BaseLun = 8;
    Host(1, 0x235, TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_LUN_MASKING | TV_DF_NEW_HOST);
    EXPECT_EQ(Run([&] { return TvCopyHostDataEntry(a_, 0, 1); }), 0);
    // The host's LUN-masking bit is dropped because the device lacked it, and the device's
    // persistent bit is kept though the host lacked it. The public bit comes from the host.
    EXPECT_EQ(devices_[0].DeviceFlags, TV_DF_IN_USE | TV_DF_PUBLIC | TV_DF_PERSISTENT);
    EXPECT_EQ(devices_[0].BaseLun, 0);
}

TEST_F(DevDbTest, LocalPortIdsAreTheAdaptersAndItsActiveVirtualPorts) {
    Begin();
    const UCHAR own[3] = {0x01, 0x02, 0x03}, vp1[3] = {0x01, 0x02, 0x04},
                vp2[3] = {0x01, 0x02, 0x05}, other[3] = {0x01, 0x03, 0x03};
    std::memcpy(a_->AdapterPortId, own, 3);
    std::memcpy(vps_[1].PortId, vp1, 3);
    std::memcpy(vps_[2].PortId, vp2, 3);
    vps_[1].State = VP_STATE_ACTIVE;
    vps_[2].State = VP_STATE_INACTIVE;
    auto local = [&](const UCHAR* id) { return Run([&] { return TvIsLocalPortId(a_, id); }); };
    EXPECT_TRUE(local(own));
    EXPECT_FALSE(local(vp1)) << "one port: only the adapter's own address";
    EXPECT_FALSE(local(other));
    // Port 1 was already active above, so the count alone makes its address local now. Port 2 is
    // inside the count as well, and its state keeps it out.
    a_->VpCount = 3;
    EXPECT_TRUE(local(vp1));
    EXPECT_FALSE(local(vp2)) << "an inactive port holds no address";
}

// ---- logout by mailbox ---------------------------------------------------------------------

TEST_F(DevDbTest, LogoutByMailboxResults) {
    Begin(1);
    // Without a real login the first logout would fail like the second one does, and the success
    // path would go untested.
    ASSERT_TRUE(LogIn(0, 0x90));
    auto logout = [&](USHORT loop_id) {
        return Run([&] { return TvLogoutPublicDevice(a_, TV_VP_CURRENT, loop_id, 0); });
    };
    EXPECT_EQ(logout(0x90), 0u);
    EXPECT_TRUE(HasLine("TvLogoutPublicDevice: Logout LID 0090 is successful"));
    // The request entry is still in the shared area after the call. It has to be checked before
    // the next logout builds its own there.
    const auto* entry = reinterpret_cast<const TvLoginIocb*>(a_->UncachedRegion[TV_UR_PORT_DB]);
    EXPECT_EQ(entry->EntryType, 0x52);
    EXPECT_EQ(entry->ControlFlags, 0x0098);
    EXPECT_EQ(entry->NPortHandle, 0x90);
    // Logged out already: the completion error reads as 0x4005 with reason 9.
    EXPECT_EQ(logout(0x90), 1u);
    EXPECT_EQ(a_->LastMbxStatus[0], 0x4005);
    EXPECT_EQ(a_->LastMbxStatus[1], 9);
    EXPECT_TRUE(HasLine("TvLogoutPublicDevice: Logout LID 0090 error, MbStatus 4005"));
    model_->fail_mailbox(0x0054, 0x4006);
    EXPECT_EQ(logout(0x90), 1u);
    EXPECT_EQ(a_->LastMbxStatus[0], 0x4006);
    a_->FwDumpFlag |= TV_FWD_DISABLED;  // the dump the engine starts goes no further
    model_->drop_mailbox(0x0054);
    EXPECT_EQ(logout(0x90), 2u);
    EXPECT_TRUE(HasLine("TvLogoutPublicDevice: Logout LID 0090 fatal error"));
}

TEST_F(DevDbTest, LogoutWithExtraWordsCarriesThemAndTheOwnAddress) {
    Begin();
    a_->AdapterPortId[0] = 0x0A, a_->AdapterPortId[1] = 0x0B, a_->AdapterPortId[2] = 0x0C;
    // The result is not checked: no target is logged in under 0x91, and the test is about the
    // entry the routine builds.
    Run([&] { return TvLogoutPublicDevice(a_, 3, 0x91, 0x001A); });
    const UCHAR* e = a_->UncachedRegion[TV_UR_PORT_DB];
    // These bytes start at offset 12 of the entry. The extra word 0x001A takes the place of the
    // usual 0x0098 flags, and the port passed in, 3, follows in byte 14.
    const UCHAR expected[] = {0x1A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,  // flags, VP, ID
                              20,   0,    0x10, 0x24, 0x00, 0x20, 0,    0};
    EXPECT_EQ(0, std::memcmp(e + 12, expected, sizeof(expected)));
    // The adapter's own address goes in with the AL_PA first, so 0A 0B 0C becomes 0C 0B 0A.
    const UCHAR own[] = {0x0C, 0x0B, 0x0A, 0x00};
    EXPECT_EQ(0, std::memcmp(e + 36, own, 4));
}

}  // namespace
}  // namespace tv::testing
