// Registry-persisted settings against the host's registry store: the value names, each loader's
// layout rules and bounds, the scopes, refused buffers, the `dump` skips, Restart's second read,
// and find-adapter's binding by port ID.
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/registry_settings.h"
#include "tvport/testing/registry_values.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

const Wwn kTargetA{0x50, 0x06, 0x0e, 0x80, 0x10, 0x00, 0x00, 0x01};
const Wwn kTargetB{0x50, 0x06, 0x0e, 0x80, 0x10, 0x00, 0x00, 0x02};
// The node name is non-zero on purpose: an entry whose node name is all zero is skipped, so tests
// that expect a device to load need this one.
const Wwn kNodeA{0x50, 0x06, 0x0e, 0x80, 0x10, 0x00, 0x00, 0x00};

// The adapter is started before a test writes its values, so each test fills the registry store
// and then calls one loader directly on the running adapter's extension.
class RegistrySettingsTest : public FlashTest {
  protected:
    void SetUp() override {
        ASSERT_NE(StartModel(0x2532), nullptr);
        // The value names are made from the port name, so the tests take it from the extension and
        // build the same names the loaders look up.
        std::memcpy(port_.data(), a_->RegistryPortName, 8);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
    }
    sim::Registry& reg() { return host.registry(); }
    std::string Sub(const std::string& sub) { return SubValue(port_, sub); }
    // Builds the name of the hex-named database without calling TvFormatWwnHex, so a mistake in
    // the formatter shows up as a value that is not found. Sixteen digits and the zero fill the 17
    // bytes exactly.
    std::string Hex() {
        char t[17];
        std::snprintf(t, sizeof(t), "%02x%02x%02x%02x%02x%02x%02x%02x", port_[0], port_[1],
                      port_[2], port_[3], port_[4], port_[5], port_[6], port_[7]);
        return t;
    }
    // Device entries below the physical port's next slot that carry `name`.
    std::vector<TvDeviceDataEntry*> Devices(const Wwn& name) {
        // Returns a list rather than the first match, so a test can tell a missing entry (size 0)
        // from a duplicate (size 2).
        std::vector<TvDeviceDataEntry*> out;
        for (ULONG d = 0; d < a_->VpTable[0].NextDeviceSlot; d++) {
            TvDeviceDataEntry* e = &a_->DeviceDatabase[d];
            if ((e->DeviceFlags & TV_DF_IN_USE) && std::memcmp(e->PortName, name.data(), 8) == 0)
                out.push_back(e);
        }
        return out;
    }
    // The mask holds eight LUNs per byte, lowest bit first: LUN 5 is bit 5 of byte 0, and LUN 10
    // is bit 2 of byte 1.
    static bool LunBit(const TvDeviceDataEntry* e, unsigned lun) {
        return (e->LunMask[lun / 8] >> (lun % 8)) & 1;
    }
    // The virtual-port slots as find-adapter has them when the databases load (the start named
    // every slot afterwards): all free, only the physical port counted.
    void FreeVpSlots() {
        for (USHORT v = 1; v < a_->MaxVp; v++)
            a_->VpTable[v].State = VP_STATE_UNUSED;
        a_->VpCount = 1;
    }
    // This one call also applies the LUN masks when LunData is present; the tests that check
    // LunMask after it rely on that.
    BOOLEAN LoadDevices() {
        return Run([&] { return TvLoadDeviceDatabaseFromRegistry(a_); });
    }
    Wwn port_{};
};

// The bytes AB, CD and EF show that the digits come out in lower case.
TEST(RegistryValueNames, FormattersWriteTheThreeFormsOfOnePortName) {
    const UCHAR name[8] = {0x21, 0x00, 0x00, 0x5e, 0x10, 0xAB, 0xCD, 0xEF};
    CHAR dashed[24], hex[17], prefixed[22];
    // The buffers have exactly the documented sizes and start out full of 'x', so a missing
    // terminating zero would leave an 'x' in the last byte and fail the comparison.
    std::memset(dashed, 'x', sizeof(dashed));
    std::memset(hex, 'x', sizeof(hex));
    std::memset(prefixed, 'x', sizeof(prefixed));
    TvFormatWwnDashed(name, dashed);
    TvFormatWwnHex(name, hex);
    TvFormatWwnTvppName(name, prefixed);
    // The explicit length of 24 makes the terminating zero part of the compared string: 23
    // characters of text and the zero.
    EXPECT_EQ(std::string(dashed, sizeof(dashed)), std::string("21-00-00-5e-10-ab-cd-ef\0", 24));
    EXPECT_EQ(std::string(hex, sizeof(hex)), std::string("2100005e10abcdef\0", 17));
    EXPECT_EQ(std::string(prefixed, sizeof(prefixed)), std::string("TVPP-2100005e10abcdef\0", 22));
}

// The edge cases of the persisted layouts, each a setup and what the record then holds.
struct EdgeCase {
    const char* name;
    std::function<void()> run;
};

// The cases share one started adapter, so the loop at the end puts the changed state back after
// each of them.
TEST_F(RegistrySettingsTest, PersistedLayoutEdgeCases) {
    // The slot numbers in the first case follow from this maximum: half of it is 32, the limit for
    // hex-named records, and 63 is the last slot.
    ASSERT_EQ(a_->MaxVp, 64);
    const EdgeCase cases[] = {
        {"hex-named records use slots below half the maximum, prefixed ones up to 63",
         [&] {
             TvDeviceExtension* a = a_;
             FreeVpSlots();
             // Slots 1 to 29 and 35 to 63 are marked busy, which leaves 30 to 34 free: two below
             // the limit of 32 and three above it.
             for (USHORT v = 1; v <= 29; v++)
                 a->VpTable[v].State = VP_STATE_ACTIVE;
             for (USHORT v = 35; v < 64; v++)
                 a->VpTable[v].State = VP_STATE_ACTIVE;
             std::vector<RegVp> three(3);
             // The first byte of a port name tells which database a record came from (0x2f
             // hex-named, 0x2e prefixed) and the last byte gives its position, counted from 1.
             for (int i = 0; i < 3; i++)
                 three[i].port_name = {0x2f, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)};
             ASSERT_EQ(VpDatabase(three).size(), 480u);
             reg().set_binary(GlobalKey(), Hex(), VpDatabase(three));
             std::vector<RegVp> four(4);
             for (int i = 0; i < 4; i++)
                 four[i].port_name = {0x2e, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)};
             reg().set_binary(GlobalKey(), "TVPP-" + Hex(), VpDatabase(four));
             const UCHAR count = a->VpCount;
             // The order matters: the hex-named records must take slots 30 and 31 first, or the
             // prefixed ones, which may also use slots below 32, would find them free.
             EXPECT_TRUE(Run([&] { return TvLoadVPDatabaseFromRegistry(a); }));
             EXPECT_TRUE(Run([&] { return TvLoadTvVPDatabaseFromRegistry(a); }));
             // Slots 30 and 31 take two hex-named records; the third finds no slot below 32.
             EXPECT_EQ(a->VpTable[30].PortName[7], 1);
             EXPECT_EQ(a->VpTable[31].PortName[7], 2);
             EXPECT_EQ(a->VpTable[30].State, VP_STATE_ENABLE_PENDING);
             // Prefixed records reach 32 to 34; the fourth finds none below 64.
             EXPECT_EQ(a->VpTable[32].PortName[0], 0x2e);
             EXPECT_EQ(a->VpTable[34].PortName[7], 3);
             // Seven records are offered and five are stored, two hex-named and three prefixed; a
             // record without a slot must not be counted.
             EXPECT_EQ(a->VpCount, count + 5);
         }},
        {"a device database Length of 0x2000 is rejected",
         [&] {
             PersistDevices(reg(), GlobalKey(), port_, {{{1, 2, 3}, kNodeA, kTargetA}});
             // Only Length is replaced, while Data keeps its full size. 0x2000 is 8,192, which is
             // 32 short of the 8,224 bytes required, so the length of the entries alone is not
             // accepted.
             reg().set_dword(GlobalKey(), Sub("Length"), 0x2000);
             EXPECT_FALSE(LoadDevices());
             EXPECT_TRUE(Devices(kTargetA).empty());
             EXPECT_TRUE(HasLine(
                 "TvLoadDeviceDatabaseFromRegistry: Length 00002000 does not match buffer size"));
         }},
        {"an entry with a zero node name is skipped",
         [&] {
             PersistDevices(reg(), GlobalKey(), port_,
                            {{{1, 2, 3}, Wwn{}, kTargetA}, {{1, 2, 4}, kNodeA, kTargetB}});
             EXPECT_TRUE(LoadDevices());
             EXPECT_TRUE(Devices(kTargetA).empty());
             // The second entry still loads, so a zero node name skips that entry and does not end
             // the walk.
             ASSERT_EQ(Devices(kTargetB).size(), 1u);
             const TvDeviceDataEntry* e = Devices(kTargetB)[0];
             EXPECT_TRUE(e->DeviceFlags & TV_DF_PERSISTENT);
             EXPECT_EQ(e->PortId[0], 1);
             EXPECT_EQ(e->PortId[2], 4);
             EXPECT_EQ(std::memcmp(e->NodeName, kNodeA.data(), 8), 0);
         }},
        {"LUN 5 byte 0x80 hides LUN 5 only",
         [&] {
             PersistDevices(reg(), GlobalKey(), port_, {{{1, 2, 3}, kNodeA, kTargetA}},
                            {{kTargetA, {5}}});
             EXPECT_TRUE(LoadDevices());
             ASSERT_EQ(Devices(kTargetA).size(), 1u);
             const TvDeviceDataEntry* e = Devices(kTargetA)[0];
             // All 256 bits are checked, not just bit 5, so a bit set by mistake for another LUN
             // is caught too.
             for (unsigned lun = 0; lun < 256; lun++)
                 EXPECT_EQ(LunBit(e, lun), lun == 5) << "LUN " << lun;
             EXPECT_TRUE(e->DeviceFlags & TV_DF_LUN_MASKING);
             EXPECT_TRUE(a_->AdapterFlags & TV_AF_LUN_MASKING);
         }},
        {"a link-speed count of 300 gives 256 entries",
         [&] {
             std::vector<RegLinkSpeed> all(256);
             // Entry i carries i in the last byte of its port name and 0x10 + i as its speed, so
             // each table entry can be traced to its source. The count of 300 exceeds the 256
             // entries the value can hold.
             for (unsigned i = 0; i < 256; i++)
                 all[i] = {{0x50, 0, 0, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}, 0x10 + i};
             reg().set_binary(GlobalKey(), Sub("TargetLinkSpeedDB"), LinkSpeedDatabase(all, 300));
             // Run hands back the result of what it calls, so a loader that returns nothing is
             // wrapped in a lambda that returns 0.
             Run([&] {
                 TvLoadTargetLinkSpeedFromRegistry(a_);
                 return 0;
             });
             const PUCHAR table = a_->UncachedRegion[TV_UR_LINK_SPEED];
             EXPECT_EQ(FcReadLe16(table), 256);
             // The last entry starts at 4 + 255 * 12 = 3064; its port name ends at byte 3071, and
             // its speed, 0x10 + 255 = 0x10f, follows at 3072.
             EXPECT_EQ(table[4 + 255 * 12 + 7], 255);
             EXPECT_EQ(FcReadLe32(table, 4 + 255 * 12 + 8), 0x10u + 255);
             EXPECT_EQ(FcReadLe32(table, 4 + 8), 0x10u);
         }},
        {"a replacement record of size 20 is ignored",
         [&] {
             const Wwn replacement{0x21, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
             reg().set_binary(GlobalKey(), Sub("Norvik"),
                              ReplacementName(1, 20, replacement, kTargetA));
             Run([&] {
                 TvRetrieveRegistryVirtualPN(a_);
                 return 0;
             });
             EXPECT_EQ(std::memcmp(a_->ReplacementPortName, Wwn{}.data(), 8), 0);
             // The same record with size 24 is accepted, which shows that the size field alone
             // caused the rejection above.
             reg().set_binary(GlobalKey(), Sub("Norvik"),
                              ReplacementName(1, 24, replacement, kTargetA));
             Run([&] {
                 TvRetrieveRegistryVirtualPN(a_);
                 return 0;
             });
             EXPECT_EQ(std::memcmp(a_->ReplacementPortName, replacement.data(), 8), 0);
         }},
    };
    // Each case on a fresh copy of the record's databases and VP table.
    const std::vector<uint8_t> db((uint8_t*)a_->DeviceDatabase,
                                  (uint8_t*)(a_->DeviceDatabase + a_->NumDb));
    const std::vector<uint8_t> vps((uint8_t*)a_->VpTable, (uint8_t*)(a_->VpTable + a_->MaxVp));
    const TvVpTableEntry vp0 = a_->VpTable[0];
    const UCHAR count = a_->VpCount;
    const ULONG flags = a_->AdapterFlags;
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT inside a case returns from that lambda only, so the state is still put
        // back below and the remaining cases still run.
        c.run();
        // The names are deleted because a value left behind would be read by the next case;
        // DriverParameter is not one of the cases' values and stays.
        for (const std::string& name : reg().value_names(GlobalKey()))
            if (name != "DriverParameter")
                reg().delete_value(GlobalKey(), name);
        // What is put back is the device database, the VP table, the VP count and the adapter
        // flags. Other adapter state that a case changes carries over to the cases after it.
        std::memcpy(a_->DeviceDatabase, db.data(), db.size());
        std::memcpy(a_->VpTable, vps.data(), vps.size());
        a_->VpTable[0] = vp0;
        a_->VpCount = count;
        a_->AdapterFlags = flags;
    }
}

// Each key first holds a complete database with a different target, so finding only kTargetB shows
// that the adapter's own key wins and that the two databases are not merged.
TEST_F(RegistrySettingsTest, PerAdapterValuesShadowGlobalOnes) {
    PersistDevices(reg(), GlobalKey(), port_, {{{1, 1, 1}, kNodeA, kTargetA}});
    PersistDevices(reg(), AdapterKey(0), port_, {{{2, 2, 2}, kNodeA, kTargetB}});
    EXPECT_TRUE(LoadDevices());
    EXPECT_TRUE(Devices(kTargetA).empty());
    EXPECT_EQ(Devices(kTargetB).size(), 1u);
    EXPECT_TRUE(HasLine(
        "TvLoadDeviceDatabaseFromRegistry: Read 'Length' from 'Device0', Length 2020 Len 4"));
    // Length from the adapter's key, Data only in the global one: both are found.
    reg().delete_value(AdapterKey(0), Sub("Data"));
    // The key is chosen for each value separately: with Data gone from the adapter's key, Length
    // is still read there and Data comes from the global key. kTargetA is new to the port, so this
    // second load adds it.
    reg().set_binary(GlobalKey(), Sub("Data"), DeviceDatabase({{{3, 3, 3}, kNodeA, kTargetA}}));
    EXPECT_TRUE(LoadDevices());
    EXPECT_EQ(Devices(kTargetA).size(), 1u);
    EXPECT_TRUE(HasLine("TvLoadDeviceDatabaseFromRegistry: Read 'Data' from 'Device', Len 2020"));
}

TEST_F(RegistrySettingsTest, DeviceWalkEndsWhenThePortRunsOutOfSlots) {
    std::vector<RegDevice> devices;
    for (uint8_t i = 1; i <= 5; i++)
        devices.push_back({{1, 0, i}, kNodeA, {0x50, 0, 0, 0, 0, 0, 9, i}});
    PersistDevices(reg(), GlobalKey(), port_, devices);
    const USHORT first = a_->VpTable[0].NextDeviceSlot;
    // End is the last usable slot, not one past it, so first and first + 1 are both free.
    a_->VpTable[0].End = (USHORT)(first + 1);  // room for two more entries
    EXPECT_TRUE(LoadDevices());
    EXPECT_EQ(a_->VpTable[0].NextDeviceSlot, first + 2);
    // Slot first + 1 holds the second of the five entries, whose AL_PA is 2: entries are taken in
    // database order until the slots run out.
    EXPECT_EQ(a_->DeviceDatabase[first + 1].PortId[2], 2);
    EXPECT_TRUE(HasLine("TvLoadDeviceDatabaseFromRegistry: Out of device slots in database"));
}

TEST_F(RegistrySettingsTest, DataShorterThanTheDatabaseIsRejected) {
    std::vector<uint8_t> data = DeviceDatabase({{{1, 2, 3}, kNodeA, kTargetA}});
    // Length states the right 8,224 bytes but Data is one byte shorter, so the loader has to check
    // the size it actually read and not rely on Length.
    data.resize(8223);
    reg().set_dword(GlobalKey(), Sub("Length"), 8224);
    reg().set_binary(GlobalKey(), Sub("Data"), data);
    EXPECT_FALSE(LoadDevices());
    EXPECT_TRUE(Devices(kTargetA).empty());
}

TEST_F(RegistrySettingsTest, MasksUseTheBaseLunAndOnlyTheEntriesPresent) {
    // With a base of 256, mask bit i stands for target LUN 256 + i. Target LUN 263 therefore sets
    // bit 7, while target LUN 3 lies below the base and has no bit at all.
    TvDriver.BaseLunNumber = 256;
    // Entry 0 hides target LUN 3 and 256 + 7; the count claims five entries but one is there.
    std::vector<uint8_t> data = LunData({{kTargetA, {3, 256 + 7}}}, 5);
    PersistDevices(reg(), GlobalKey(), port_, {{{1, 2, 3}, kNodeA, kTargetA}});
    // LunLength gives the real size, so it is the count of five inside the data that reaches past
    // the end and must be limited by the length.
    reg().set_dword(GlobalKey(), Sub("LunLength"), static_cast<uint32_t>(data.size()));
    reg().set_binary(GlobalKey(), Sub("LunData"), data);
    EXPECT_TRUE(LoadDevices());
    ASSERT_EQ(Devices(kTargetA).size(), 1u);
    const TvDeviceDataEntry* e = Devices(kTargetA)[0];
    EXPECT_EQ(e->BaseLun, 256);
    for (unsigned lun = 0; lun < 256; lun++)
        EXPECT_EQ(LunBit(e, lun), lun == 7) << "LUN " << lun;
    EXPECT_TRUE(
        HasLine("TvGetBaseLunNumber: Base lun number 256 assigned to PN 50-06-0e-80-10-00-00-01"));
}

TEST_F(RegistrySettingsTest, MalformedLunLengthEndsTheReaderBeforeLunData) {
    // The first two lengths lie so close to the 32-bit maximum that adding even 7 wraps around
    // (0xFFFFFFF9 + 7 is 0). The third is 532,481, one byte more than 256 entries of 2,080 bytes.
    for (uint32_t length : {0xFFFFFFFFu, 0xFFFFFFF9u, 256u * 2080u + 1u}) {
        SCOPED_TRACE(length);
        PersistDevices(reg(), GlobalKey(), port_, {{{1, 2, 3}, kNodeA, kTargetA}},
                       {{kTargetA, {1}}});
        reg().set_dword(GlobalKey(), Sub("LunLength"), length);
        // The same line is traced on every pass, so the test compares counts; a plain search would
        // also match the line from an earlier pass.
        const size_t before = CountLines("TvLoadLunBitmaskFromRegistry: Read 'LunLength' failed");
        const size_t pools = host.pool().outstanding("tvport").size();
        Run([&] {
            TvLoadLunBitmaskFromRegistry(a_);
            return 0;
        });
        EXPECT_EQ(CountLines("TvLoadLunBitmaskFromRegistry: Read 'LunLength' failed"), before + 1);
        // The early return must still release what it allocated, so the number of outstanding pool
        // blocks is the same as before the call.
        EXPECT_EQ(host.pool().outstanding("tvport").size(), pools);
        EXPECT_FALSE(HasLine("TvLoadLunBitmaskFromRegistry: Read 'LunData' from"));
    }
}

TEST_F(RegistrySettingsTest, VpRecordSettingsAndQosThroughThePortQosRules) {
    FreeVpSlots();
    // The QoS group mode and a group count are set by hand here, before the load, because the
    // records' priorities are applied through them.
    a_->Qom |= TV_QOM_QOS_GROUPS;
    a_->QosGroupCount = 15;
    RegVp valid;
    valid.port_name = {0x2f, 0, 0, 0, 0, 0, 0, 1};
    valid.node_name = {0x2f, 0, 0, 0, 0, 0, 1, 1};
    valid.name = u"vp-valid";
    valid.tag[0] = 0xAA;
    valid.flags = 0x7;                // port priority, VFID and SAN priority valid
    valid.port_priority = 0x80 | 40;  // 40 % bandwidth
    valid.vfid = 0x123;
    valid.san_priority = 3;
    // The copy keeps the VF ID 0x123 and SAN priority 3 but clears their flags, so the zero
    // VsanFlags checked below shows that the flags decide, not the values.
    RegVp invalid = valid;
    invalid.port_name[7] = 2;
    invalid.name = std::u16string(60, u'n');  // longer than the record's 48 characters
    invalid.flags = 0x1;
    invalid.port_priority = 9;  // priority above 5
    reg().set_binary(GlobalKey(), Hex(), VpDatabase({valid, invalid}));
    EXPECT_TRUE(Run([&] { return TvLoadVPDatabaseFromRegistry(a_); }));
    const TvVpTableEntry& v1 = a_->VpTable[1];
    const TvVpTableEntry& v2 = a_->VpTable[2];
    // Bit 7 marks the value as a bandwidth percentage: 0x80 | 40 is 0xa8, the value in the trace
    // line below.
    EXPECT_EQ(a_->QosLevels[1], 0x80 | 40);
    EXPECT_EQ(v1.QosIndex, 1);
    EXPECT_EQ(v1.VfId, 0x123);
    EXPECT_EQ(v1.Priority, 3);
    EXPECT_EQ(v1.VsanFlags, TV_VSAN_VFID_VALID | TV_VSAN_PRIORITY_VALID);
    EXPECT_STREQ(v1.VirtualName, "vp-valid");
    EXPECT_EQ(v1.Tag[0], 0xAA);
    EXPECT_EQ(std::memcmp(v1.NodeName, valid.node_name.data(), 8), 0);
    // A bad priority does not reject the record: the port still gets slot 2, with 9 replaced by 1.
    EXPECT_EQ(a_->QosLevels[2], 1);  // invalid: priority 1
    EXPECT_EQ(v2.VsanFlags, 0);
    // The 48 characters of the record are all 'n' with no zero among them; 47 are kept, followed
    // by a terminating zero.
    EXPECT_EQ(std::string(v2.VirtualName), std::string(47, 'n'));
    EXPECT_TRUE(HasLine("TvSetVpPortQoS: Invalid Pri QoS value 0x09 for Vp 2 set to 1"));
    EXPECT_TRUE(HasLine("TvLoadVPDatabaseFromRegistry: VP 01 using QosGrp 1 QosValue a8h"));
}

TEST_F(RegistrySettingsTest, RefusedRegistryBufferLoadsNothing) {
    reg().set_binary(GlobalKey(), Hex(), VpDatabase({RegVp{}}));
    PersistDevices(reg(), GlobalKey(), port_, {{{1, 2, 3}, kNodeA, kTargetA}});
    const UCHAR count = a_->VpCount;
    host.faults().arm("StorPortAllocateRegistryBuffer");
    EXPECT_FALSE(Run([&] { return TvLoadVPDatabaseFromRegistry(a_); }));
    EXPECT_EQ(a_->VpCount, count);
    EXPECT_TRUE(
        HasLine("TvLoadVPDatabaseFromRegistry: StorPortAllocateRegistryBuffer failed, len=128"));
    // An armed fault refuses a single allocation, so it is armed again here, and the LoadDevices
    // call after this one succeeds.
    host.faults().arm("StorPortAllocateRegistryBuffer");
    EXPECT_FALSE(LoadDevices());  // the Length read finds no buffer
    EXPECT_TRUE(Devices(kTargetA).empty());
    EXPECT_TRUE(LoadDevices());  // and the next find reads it
}

TEST_F(RegistrySettingsTest, NamesProcessorCountAndSpiAddress) {
    reg().set_sz(GlobalKey(), "OSName", "ServerOS 2003 R2");
    reg().set_sz(GlobalKey(), "HostName", std::string(300, 'h'));  // longer than the buffer
    // The result is TRUE although HostName cannot be read: it reports only that the buffer was
    // obtained, and a value that fails leaves its own field empty.
    EXPECT_TRUE(Run([&] { return TvLoadHostNameOSNameFromRegistry(a_); }));
    EXPECT_STREQ(a_->OsName, "ServerOS 2003 R2");
    EXPECT_STREQ(a_->HostName, "");
    EXPECT_TRUE(HasLine("TvLoadHostNameOSNameFromRegistry: Read HostName failed len=256"));

    const struct {
        std::vector<uint8_t> np;
        ULONG expected;
    } nps[] = {{{4, 0, 0, 0}, 4}, {{0, 0, 0, 0}, 1}, {{7, 0}, 1}};
    for (const auto& c : nps) {
        // Set back on every pass; otherwise the 4 from the first value would remain and hide
        // whether the later ones were ignored.
        a_->ProcessorCount = 1;
        reg().set_binary(GlobalKey(), "np", c.np);
        Run([&] {
            TvLoadNpParamFromRegistry(a_);
            return 0;
        });
        EXPECT_EQ(a_->ProcessorCount, c.expected);
    }

    const ULONG def = a_->SPIFlashDataAddr;
    reg().set_dword(GlobalKey(), "SPIAddr", 0x7F000000);
    Run([&] {
        TvLoadSpiAddrParamFromRegistry(a_);
        return 0;
    });
    EXPECT_EQ(a_->SPIFlashDataAddr, 0x7F000000u);
    EXPECT_TRUE(a_->ExtraFlags & 0x80000000u);
    a_->SPIFlashDataAddr = def;
    // All ones counts as no address: the default stays in place. The top bit of ExtraFlags is
    // still set from the load above, so this load has to clear it.
    reg().set_dword(GlobalKey(), "SPIAddr", 0xFFFFFFFF);
    Run([&] {
        TvLoadSpiAddrParamFromRegistry(a_);
        return 0;
    });
    EXPECT_EQ(a_->SPIFlashDataAddr, def);
    EXPECT_FALSE(a_->ExtraFlags & 0x80000000u);
}

TEST_F(RegistrySettingsTest, RestartReadsTheDatabaseAgainWithoutDuplicates) {
    PersistDevices(reg(), GlobalKey(), port_, {{{1, 2, 3}, kNodeA, kTargetA}}, {{kTargetA, {2}}});
    EXPECT_TRUE(LoadDevices());
    ASSERT_EQ(Devices(kTargetA).size(), 1u);
    // A second read finds the port name already held by the physical port.
    const USHORT next = a_->VpTable[0].NextDeviceSlot;
    EXPECT_TRUE(LoadDevices());
    EXPECT_EQ(Devices(kTargetA).size(), 1u);
    EXPECT_EQ(a_->VpTable[0].NextDeviceSlot, next);
    SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
    // Stop comes before restart, as Storport orders them, and it is the restart that reads the
    // device database again.
    AsDriver(sim::kPassiveLevel, [&] { status = TvAdapterControl(a_, ScsiStopAdapter, nullptr); });
    EXPECT_EQ(status, ScsiAdapterControlSuccess);
    AsDriver(sim::kPassiveLevel,
             [&] { status = TvAdapterControl(a_, ScsiRestartAdapter, nullptr); });
    EXPECT_EQ(status, ScsiAdapterControlSuccess);
    // One entry with bit 2 still set means the restart neither added the target twice nor lost its
    // LUN mask.
    ASSERT_EQ(Devices(kTargetA).size(), 1u);
    EXPECT_TRUE(LunBit(Devices(kTargetA)[0], 2));
}

// find-adapter with the values in place before the adapter starts.
class RegistryFindTest : public TvTest {
  protected:
    const Wwn port_{0x21, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};  // function 0's default
    // Writes every value before the adapter is added and started, because find-adapter reads them
    // during the start; values written later would not be seen.
    TvDeviceExtension* Boot(const std::string& parameters) {
        SetParameters(parameters);
        auto& r = host.registry();
        r.set_sz(GlobalKey(), "OSName", "ServerOS 10.0");
        r.set_sz(GlobalKey(), "HostName", "host-one");
        PersistDevices(r, GlobalKey(), port_,
                       {{{1, 2, 3}, kNodeA, kTargetA}, {{1, 2, 4}, kNodeA, kTargetB}},
                       {{kTargetA, {1}}});
        r.set_binary(GlobalKey(), SubValue(port_, "TargetLinkSpeedDB"),
                     LinkSpeedDatabase({{kTargetA, 0x08}}));
        r.set_binary(GlobalKey(), SubValue(port_, "Norvik"),
                     ReplacementName(1, 24, {0x21, 9, 9, 9, 9, 9, 9, 9}, kTargetA));
        model_ = AddAdapter(0x2532);
        adapter_ = Start(*model_);
        return adapter_ != nullptr ? Ext(adapter_) : nullptr;
    }
    // Searches by port ID because binding by port ID clears the names, and covers the whole
    // database. It returns null when no persistent entry has that ID.
    TvDeviceDataEntry* Find(TvDeviceExtension* a, const UCHAR* port_id) {
        for (ULONG d = 0; d < a->NumDb; d++)
            if ((a->DeviceDatabase[d].DeviceFlags & TV_DF_PERSISTENT) &&
                std::memcmp(a->DeviceDatabase[d].PortId, port_id, 3) == 0)
                return &a->DeviceDatabase[d];
        return nullptr;
    }
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
};

TEST_F(RegistryFindTest, FindAdapterLoadsEveryPersistedValue) {
    TvDeviceExtension* a = Boot("dbglevel=3");
    ASSERT_NE(a, nullptr);
    // The value names were built from the fixed port_, so if the adapter came up with another
    // name, none of the values below would have been found.
    ASSERT_EQ(std::memcmp(a->RegistryPortName, port_.data(), 8), 0);
    EXPECT_STREQ(a->OsName, "ServerOS 10.0");
    EXPECT_STREQ(a->HostName, "host-one");
    const UCHAR pid[3] = {1, 2, 3};
    TvDeviceDataEntry* e = Find(a, pid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::memcmp(e->PortName, kTargetA.data(), 8), 0);
    // LUN 1 is the hidden one, so only bit 1 of the first mask byte is set, which is 0x02.
    EXPECT_EQ(e->LunMask[0], 0x02);
    EXPECT_EQ(e->TargetLinkSpeed, 0x08);  // copied from the table once the firmware was ready
    EXPECT_EQ(a->ReplacementPortName[1], 9);
    EXPECT_TRUE(
        HasLine("TvLoadHostNameOSNameFromRegistry: OSName=ServerOS 10.0 HostName=host-one"));
    EXPECT_TRUE(HasLine("TvLoadTargetLinkSpeedFromRegistry: entryCount=1"));
}

TEST_F(RegistryFindTest, BindingByPortIdKeepsPortIdsAndClearsNames) {
    TvDeviceExtension* a = Boot("bind=1");
    ASSERT_NE(a, nullptr);
    // Every persisted entry keeps its port ID and loses both names.
    for (UCHAR last : {3, 4}) {
        SCOPED_TRACE(int(last));
        const UCHAR pid[3] = {1, 2, last};
        TvDeviceDataEntry* e = Find(a, pid);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::memcmp(e->PortName, Wwn{}.data(), 8), 0);
        EXPECT_EQ(std::memcmp(e->NodeName, Wwn{}.data(), 8), 0);
        EXPECT_EQ(e->LunMask[0], 0);  // no LUN masks when binding by port ID
    }
    EXPECT_FALSE(a->AdapterFlags & TV_AF_LUN_MASKING);
}

TEST_F(RegistryFindTest, DumpInstanceReadsNoneOfTheSkippedValues) {
    // The trace level is raised so that the absence of the link-speed line at the end means the
    // loader did not get that far, not that tracing was off.
    TvDeviceExtension* a = Boot("dump=1;dbglevel=3");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->OsName, "");
    EXPECT_STREQ(a->HostName, "");
    const UCHAR pid[3] = {1, 2, 3};
    EXPECT_EQ(Find(a, pid), nullptr);
    // The table must exist even though nothing was loaded, since its count is read next; zero
    // means that it holds no entries.
    ASSERT_NE(a->UncachedRegion[TV_UR_LINK_SPEED], nullptr);
    EXPECT_EQ(FcReadLe16(a->UncachedRegion[TV_UR_LINK_SPEED]), 0);
    EXPECT_EQ(std::memcmp(a->ReplacementPortName, Wwn{}.data(), 8), 0);
    EXPECT_FALSE(HasLine("TvLoadTargetLinkSpeedFromRegistry: entryCount"));
}

// The persisted LUN mask on a target the adapter logs in to: Storport's scan never sees it.
class RegistryScanTest : public IoTest {};

TEST_F(RegistryScanTest, MaskedLunIsHiddenFromStorportsScan) {
    const Wwn adapter{0x21, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};  // the fixture's port
    sim::fabric::Target* target = nullptr;
    // The target is created before the adapter starts because the persisted entry needs its real
    // names and port ID, and find-adapter must find that entry already in the registry.
    before_start_ = [&] {
        std::vector<sim::fabric::LunConfig> luns(3);
        for (uint64_t l = 0; l < 3; l++)
            luns[l].lun = l;
        target = &AddTarget(1, luns);
        const uint32_t id = target->port_id();
        Wwn pn{}, nn{};
        for (int i = 0; i < 8; i++) {
            // Turns the 64-bit name into bytes, most significant first: i = 0 shifts by 56 and i =
            // 7 by 0.
            pn[i] = uint8_t(target->config().wwpn >> (56 - 8 * i));
            nn[i] = uint8_t(target->config().wwnn >> (56 - 8 * i));
        }
        // The 24-bit port ID is split into domain, area and AL_PA, the order of the database
        // entry; for example, 0x010203 becomes 1, 2, 3. LUN 1 is the one to hide.
        PersistDevices(host.registry(), GlobalKey(), adapter,
                       {{{uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}, nn, pn}}, {{pn, {1}}});
    };
    ASSERT_NE(Boot(0x2532), nullptr);
    // The persisted entry is device 0; the start-up discovery finds the target by its port name,
    // logs in to it and sets that entry online, its mask untouched.
    TvDeviceDataEntry* e = &a_->DeviceDatabase[0];
    ASSERT_TRUE(e->DeviceFlags & TV_DF_PERSISTENT);
    // The device must be online and the adapter ready before the rescan, or LUNs could be missing
    // for reasons other than the mask.
    ASSERT_TRUE(host.run_until([&] { return e->DeviceState == TV_DS_ONLINE; },
                               host.now() + 10 * sim::kSecond));
    EXPECT_EQ(e->PortId[2], uint8_t(target->port_id()));
    ASSERT_TRUE(host.run_until([&] { return a_->AdapterState == TV_AS_READY; },
                               host.now() + 10 * sim::kSecond));
    adapter_->rescan();
    std::set<int> luns;
    for (const auto& lun : adapter_->luns())
        if (lun.address.path == 0 && lun.address.target == 0)
            luns.insert(lun.address.lun);
    // LUN 2 is found although LUN 1 is hidden, so the mask removes just that one LUN and does not
    // cut the scan short.
    EXPECT_EQ(luns, (std::set<int>{0, 2}));
}

}  // namespace
}  // namespace tv::testing
