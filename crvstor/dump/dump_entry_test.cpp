// The crash-dump miniport's generation-independent decisions on a record of its own: the
// interface-register decode, the BIOS and region-23 boot data, the FCF record check, and what
// Stop, Restart and the interrupt do. These run on a bare record because a dump instance cannot
// finish HwInitialize before boot-target discovery exists; the scenario tests start it for real.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/dump/dump_records.h"
#include "platform/host/event_log.h"
#include "platform/host/testing.h"

namespace {

// Gives each test a zeroed record with null routine pointers and no hardware behind it. Tests that
// loop over cases clear the record again themselves, since SetUp runs once per test and the
// parsers leave fields they do not set unchanged.
class CrvCdpRecord : public sim::testing::HostTest {
  protected:
    void SetUp() override {
        sim::testing::HostTest::SetUp();
        std::memset(&ext_, 0, sizeof ext_);
    }
    CrvCdpDeviceExtension ext_;
};

// Rows vary one field of the register at a time. 0xC0002030 and 0xC0002050 have 3 and 5 in bits
// 4-7, so they keep type 2 without being DHI-4. 0xA0002040 and 0xE0002040 have 5 and 7 in the top
// three bits, so nothing is decoded from them although bits 4-7 hold 4.
TEST_F(CrvCdpRecord, InterfaceRegisterSelectsTheGeneration) {
    struct Case {
        uint32_t reg;
        bool dhi4;
        unsigned type;
        uint8_t features;  // bits 3-7: register bits 24-28
        uint8_t hint;
    } kCases[] = {
        {0xC0000040, true, 0, 0x00, 0x00},  {0xC0002040, true, 2, 0x00, 0x00},
        {0xC0006040, true, 6, 0x00, 0x00},  {0xDFAB6F4F, true, 6, 0xF8, 0xAB},
        {0xC1230040, true, 0, 0x08, 0x23},  {0xC0002030, false, 2, 0x00, 0x00},
        {0xC0002050, false, 2, 0x00, 0x00}, {0xA0002040, false, 0, 0x00, 0x00},
        {0xE0002040, false, 0, 0x00, 0x00}, {0x00000000, false, 0, 0x00, 0x00},
        {0xFFFFFFFF, false, 0, 0x00, 0x00},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.reg);
        std::memset(&ext_, 0, sizeof ext_);
        // Every field starts with bits set, so a decode that only ORs its results in, without
        // clearing the old ones, fails the rows that expect zeros.
        ext_.genFlags = 0xF0 | 0x0F;  // stale generation bits, kept boot and topology bits
        ext_.featureFlags = 0xFF;
        ext_.interfaceHint = 0x5A;
        ext_.interfaceRegister = c.reg;
        CrvCdpDecodeInterfaceRegister(&ext_);
        EXPECT_EQ((ext_.genFlags & CRV_CDP_GEN_DHI4) != 0, c.dhi4);
        EXPECT_EQ((ext_.genFlags >> 1) & 7, (c.reg >> 29) == 6 ? c.type : 0u);
        EXPECT_EQ(ext_.genFlags & 0xF0, 0xF0);
        // The low three bits were set beforehand and must survive. For 0xC1230040 bit 24 lands in
        // bit 3, giving 0x07 | 0x08 = 0x0F.
        EXPECT_EQ(ext_.featureFlags, uint8_t(0x07 | ((c.reg >> 29) == 6 ? c.features : 0)));
        EXPECT_EQ(ext_.interfaceHint, (c.reg >> 29) == 6 ? c.hint : 0);
    }
}

// Covers the two forms of boot device and three blocks that name none. In the address row the top
// byte 0xAB must be dropped. In the last row flags 0x00FF00F9 have no bit in 0xFF00FF00, and bits
// 1-2 are 0, so neither a device nor a topology is taken.
TEST_F(CrvCdpRecord, BiosBootBlockNamesTheBootDevice) {
    struct Case {
        const char* name;
        uint32_t block[8];
        unsigned kind;
        unsigned topology;
        uint8_t device[8];
    } kCases[] = {
        {"port name",
         {0x42, 0x00010100, 0, 0, 0x5000C0FF, 0xEE0102AA, 0, 0},
         2,
         0,
         {0x50, 0x00, 0xC0, 0xFF, 0xEE, 0x01, 0x02, 0xAA}},
        {"address",
         {0x42, 0x00000100, 0, 0, 0xAB020400, 0, 0, 0},
         1,
         0,
         {0x00, 0x04, 0x02, 0, 0, 0, 0, 0}},
        {"point-to-point preference only", {0x42, 0x02, 0, 0, 0x11, 0x22, 0, 0}, 0, 1, {}},
        {"no signature", {0x41, 0x00010100, 0, 0, 0x11, 0x22, 0, 0}, 0, 0, {}},
        {"flags outside the boot-device mask",
         {0x42, 0x00FF00F9, 0, 0, 0x11, 0x22, 0, 0},
         0,
         0,
         {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::memset(&ext_, 0, sizeof ext_);
        CrvCdpParseBiosBootBlock(&ext_, c.block);
        EXPECT_EQ(CrvCdpBootKind(&ext_), c.kind);
        EXPECT_EQ(CrvCdpTopologyPreference(&ext_), c.topology);
        EXPECT_EQ(std::memcmp(ext_.bootDevice, c.device, 8), 0);
    }
}

// A region-23 image: the signature, then records of (type, dwords after the header, flags).
std::vector<uint8_t> Region(std::initializer_list<std::vector<uint8_t>> records) {
    // The records start at byte 8, after the signature and four more header bytes, so the length
    // of an image is 8 plus the sizes of its records.
    std::vector<uint8_t> r = {'R', 'G', '2', '3', 0, 0, 0, 0};
    for (const auto& rec : records)
        r.insert(r.end(), rec.begin(), rec.end());
    r.resize(1024 + 64, 0xFF);  // what lies beyond the region, never to be read as records
    return r;
}

// Feeds the parser one record at a time and varies the length passed in. The FCoE record is 4
// header bytes plus 2 dwords, 12 in all, so it ends at byte 20: length 20 accepts it and 16 must
// not.
TEST_F(CrvCdpRecord, Region23SetsFcoeDefaultsFromItsRecords) {
    std::vector<uint8_t> fcoe = {0xA0, 2, 0, 0x01, 0x0E, 0xFC, 0x01, 0, 0x34, 0x12, 0, 0};
    std::vector<uint8_t> fcoeNoVlan = {0xA0, 2, 0, 0x00, 0x0E, 0xFC, 0x02, 0, 0x34, 0x12, 0, 0};
    std::vector<uint8_t> conn(4 + 16 * 20, 0);
    // The size byte counts dwords, so 80 stands for 320 bytes, or 16 entries of 20.
    conn[0] = 0xA1;
    conn[1] = 80;                // 16 entries of 20 bytes
    conn[4 + 20] = 0x01;         // entry 1: valid but not both bits
    conn[4 + 40] = 0x03 | 0x08;  // entry 2: the one taken
    // The last byte of the chosen entry; finding 0x77 at fcfConnection[19] shows that the entry
    // was copied to its end.
    conn[4 + 40 + 19] = 0x77;
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        uint32_t length;
        bool vlan;
        uint8_t map2;
        uint8_t connFlags;
    } kCases[] = {
        {"VLAN and FC-MAP", Region({fcoe}), 20, true, 0x01, 0},
        {"FC-MAP without VLAN", Region({fcoeNoVlan}), 20, false, 0x02, 0},
        {"connection entry", Region({conn}), 8 + 4 + 320, false, 0x00, 0x0B},
        {"length beyond the region is cut to 1,024", Region({fcoe}), 0xFFFFFFFF, true, 0x01, 0},
        {"record running past the length is not read", Region({fcoe}), 16, false, 0x00, 0},
        {"length 0", Region({fcoe}), 0, false, 0x00, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::memset(&ext_, 0, sizeof ext_);
        CrvCdpParseRegion23(&ext_, c.image.data(), c.length);
        EXPECT_EQ((ext_.fcoeFlags & CRV_CDP_FCOE_NV_VLAN_VALID) != 0, c.vlan);
        // The record holds the bytes 34 12, that is 0x1234, of which only the low 12 bits are a
        // VLAN number: 0x234.
        EXPECT_EQ(ext_.nvVlan, c.vlan ? 0x234 : 0);
        EXPECT_EQ(ext_.fcMap[2], c.map2);
        EXPECT_EQ(ext_.fcfConnection[0], c.connFlags);
        EXPECT_EQ(ext_.fcfConnection[19], c.connFlags ? 0x77 : 0);
    }
    // A signature other than "RG23" takes nothing.
    std::vector<uint8_t> bad = Region({fcoe});
    bad[3] = '4';
    std::memset(&ext_, 0, sizeof ext_);
    CrvCdpParseRegion23(&ext_, bad.data(), 20);
    EXPECT_EQ(ext_.fcMap[0], 0);
}

// The first record is 24 bytes long, so the next one begins exactly where entry 1 would be in a
// walk over sixteen entries. Its type byte 0x03 has both flag bits set and would be taken there.
TEST_F(CrvCdpRecord, Region23ConnectionRecordShorterThanSixteenEntriesIsReadOnlyToItsEnd) {
    // One entry of 20 bytes in the record; beyond it lies a well-formed entry that belongs to the
    // next record and must not be taken.
    std::vector<uint8_t> conn = {0xA1, 5, 0, 0};
    conn.resize(4 + 20, 0);
    // Its type byte reads as a valid entry's flags to a walk that ignores the record's length.
    std::vector<uint8_t> next = {0x03, 5, 0, 0};
    // Gives the second record its full 24 bytes, so both records end at 8 + 48 and the length
    // passed in cuts neither of them.
    next.resize(24, 0);
    std::vector<uint8_t> image = Region({conn, next});
    CrvCdpParseRegion23(&ext_, image.data(), 8 + 48);
    EXPECT_EQ(ext_.fcfConnection[0], 0);
}

// An FCF record as READ_FCF_TABLE returns it from response byte 24.
std::vector<uint8_t> FcfRecord(std::initializer_list<unsigned> vlans) {
    // The VLAN map covers bytes 36 to 547, one bit for each of 4,096 VLANs, and the switch name
    // follows at 548. VLAN 1002 is bit 2 of byte 36 + 125 = 161. A number above 4095 would land in
    // the switch name or beyond the record.
    std::vector<uint8_t> r(556, 0);
    r[18] = 1;
    r[31] = 1;
    for (unsigned v : vlans)
        r[36 + 4 * (v / 32) + (v % 32) / 8] |= uint8_t(1u << (v % 8));
    for (int i = 0; i < 8; ++i) {
        r[20 + i] = uint8_t(0x10 + i);   // fabric name
        r[548 + i] = uint8_t(0x30 + i);  // switch name
    }
    return r;
}

// As the rows show, bit 0 makes the entry valid, 0x08 compares the fabric name, 0x10 the switch
// name and 0x20 the VLAN. The last row sets the three compare bits without bit 0, so its
// mismatches must be ignored and the lowest VLAN, 7, taken.
TEST_F(CrvCdpRecord, FcfRecordCheckHonoursTheConnectionEntry) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        uint8_t connFlags;
        uint8_t fabricFirst, switchFirst;
        uint16_t connVlan;
        bool accepted;
        int vlan;  // -1: none
    } kCases[] = {
        {"no entry, lowest VLAN", FcfRecord({1002, 5}), 0, 0, 0, 0, true, 5},
        {"no entry, no VLAN", FcfRecord({}), 0, 0, 0, 0, true, -1},
        {"fabric name matches", FcfRecord({7}), 0x09, 0x10, 0, 0, true, 7},
        {"fabric name differs", FcfRecord({7}), 0x09, 0x11, 0, 0, false, -1},
        {"switch name differs", FcfRecord({7}), 0x11, 0, 0x31, 0, false, -1},
        {"entry VLAN in the map", FcfRecord({7, 300}), 0x21, 0, 0, 300, true, 300},
        {"entry VLAN not in the map", FcfRecord({7}), 0x21, 0, 0, 300, false, -1},
        {"entry not valid", FcfRecord({7}), 0x38, 0x99, 0x99, 300, true, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::memset(&ext_, 0, sizeof ext_);
        // Both flags start set, so the checks below prove that an accepted record clears them. The
        // row without a VLAN depends on this, because the VLAN-valid flag must go from set to
        // clear.
        ext_.fcoeFlags = CRV_CDP_FCOE_CHECK_BITS | CRV_CDP_FCOE_FCF_VLAN_VALID;
        ext_.fcfConnection[0] = c.connFlags;
        // The VLAN is stored low byte first: 300 is 0x012C, so byte 2 holds 0x2C and byte 3 holds
        // 0x01.
        ext_.fcfConnection[2] = uint8_t(c.connVlan);
        ext_.fcfConnection[3] = uint8_t(c.connVlan >> 8);
        for (int i = 0; i < 8; ++i) {
            // A first byte of 0 in the table stands for the name FcfRecord writes, so only rows
            // that give another value can mismatch.
            ext_.fcfConnection[4 + i] = uint8_t(c.fabricFirst ? c.fabricFirst + i : 0x10 + i);
            ext_.fcfConnection[12 + i] = uint8_t(c.switchFirst ? c.switchFirst + i : 0x30 + i);
        }
        EXPECT_EQ(QzCheckFcfRecord(&ext_, c.record.data()) != 0, c.accepted);
        if (c.accepted) {
            EXPECT_EQ((ext_.fcoeFlags & CRV_CDP_FCOE_FCF_VLAN_VALID) != 0, c.vlan >= 0);
            if (c.vlan >= 0) {
                EXPECT_EQ(ext_.fcfVlan, c.vlan);
            }
            EXPECT_EQ(ext_.fcoeFlags & CRV_CDP_FCOE_CHECK_BITS, 0);
        }
    }
    std::vector<uint8_t> unusable = FcfRecord({5});
    // The entry left by the last row is not valid and so filters nothing; clearing byte 31 alone
    // must cause the refusal.
    unusable[31] = 0;
    EXPECT_FALSE(QzCheckFcfRecord(&ext_, unusable.data()));
}

// What Stop and Restart call of the generation, recorded.
std::vector<ULONG> gResets;
std::vector<ULONG> gInits;
unsigned gIntrs = 0;
// The routine pointers are plain function pointers and cannot carry state, so calls are recorded
// in globals. A test that uses them has to clear them first.
BOOLEAN RecordReset(CrvCdpDeviceExtension*, ULONG flag) {
    gResets.push_back(flag);
    return TRUE;
}
BOOLEAN RecordInit(CrvCdpDeviceExtension*, ULONG flag) {
    gInits.push_back(flag);
    return TRUE;
}
BOOLEAN RecordIntr(CrvCdpDeviceExtension*) {
    ++gIntrs;
    return TRUE;
}

// Walks one record through interrupt, Stop, interrupt and Restart. The first interrupt must reach
// RecordIntr, which shows that the later silence comes from Stop and not from a missing routine.
TEST_F(CrvCdpRecord, StopAbortsTheSCSITagResetsWithFlag3AndSilencesTheInterrupt) {
    gResets.clear();
    gInits.clear();
    gIntrs = 0;
    ext_.ResetHBA = RecordReset;
    ext_.InitHBA = RecordInit;
    ext_.Intr = RecordIntr;
    ext_.ioTag[1].state = CRV_CDP_TAG_IN_USE;
    EXPECT_TRUE(CrvCdpInterrupt(&ext_));
    EXPECT_EQ(gIntrs, 1u);
    EXPECT_EQ(CrvCdpAdapterControl(&ext_, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(ext_.ioTag[1].state, CRV_CDP_TAG_ABORTED);
    EXPECT_EQ(gResets, std::vector<ULONG>{3});
    // 255 is the stopped state that makes CrvCdpInterrupt return FALSE before it calls Intr.
    EXPECT_EQ(ext_.adapterState, 255);
    EXPECT_FALSE(CrvCdpInterrupt(&ext_));
    EXPECT_EQ(gIntrs, 1u);  // the generation's routine is not reached
    EXPECT_EQ(CrvCdpAdapterControl(&ext_, ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(gInits, std::vector<ULONG>{1});
    // A free tag stays free at Stop.
    ext_.ioTag[1].state = CRV_CDP_TAG_FREE;
    CrvCdpAdapterControl(&ext_, ScsiStopAdapter, nullptr);
    EXPECT_EQ(ext_.ioTag[1].state, CRV_CDP_TAG_FREE);
}

// The local struct has the layout of Storport's list, a ULONG count followed by BOOLEANs, but with
// a fixed array so that bytes past the count can be inspected.
TEST_F(CrvCdpRecord, QueryMarksTypesZeroToFourWithinTheCallersList) {
    struct {
        ULONG max;
        BOOLEAN list[12];
    } query;
    for (ULONG max : {0u, 3u, 12u}) {
        // The 0xEE fill exposes stray writes. With max 3, entries 0 to 2 must be TRUE and 3 to 11
        // still 0xEE; with max 0 the whole list stays untouched.
        std::memset(&query, 0xEE, sizeof query);
        query.max = max;
        CrvCdpAdapterControl(&ext_, ScsiQuerySupportedControlTypes, &query);
        for (ULONG t = 0; t < 12; ++t)
            EXPECT_EQ(query.list[t], t < max ? BOOLEAN(t <= 4) : BOOLEAN(0xEE)) << max << " " << t;
    }
    EXPECT_TRUE(CrvCdpResetBus(&ext_, 0));
}

}  // namespace
