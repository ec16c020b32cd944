// The crash-dump miniport's command builders against the documented mailbox, DHI_CONFIG, WQE and
// IOCB layouts. Every row names the fields the layout fixes; every other byte of the mailbox
// must be zero, so a command never carries bytes of the one built before it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crvstor/dump/dump_records.h"
#include "platform/host/testing.h"

namespace {

// Builds commands into memory filled with 0xAA and compares the result, field by field and then
// byte by byte, with hand-written expectations. The helpers compose lists of expected fields, and
// the fixture supplies a device extension whose uncached area has a known bus address, so expected
// addresses are plain offsets added to kBase. A test sets the extension's flags and ids, then
// hands a builder and a field list to Check, which also fails on a non-zero byte nobody listed.
// Tests whose command fills a second buffer inspect that buffer directly afterwards.
constexpr uint64_t kBase = 0x123450000ULL;  // bus address of the aligned area, above 4 GiB

// One expected value in a command. A field that should be zero may be left out, because Check
// requires zero wherever no field is listed.
struct Field {
    unsigned offset;
    unsigned width;  // 1, 2 or 4 bytes, little-endian
    uint32_t value;
};

// Assembles the value byte by byte, so the result depends neither on the host's byte order nor on
// the alignment of p, and odd offsets are fine.
uint32_t Read(const uint8_t* p, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// The mailbox address fields of a buffer at `offset` of the area: low dword, high dword.
std::vector<Field> Address(unsigned at, uint32_t offset) {
    // For offset 0x5000 this gives 0x123455000, so the low dword is 0x23455000 and the high one is
    // 1. A builder that dropped the upper half would store 0 and fail.
    uint64_t a = kBase + offset;
    return {{at, 4, uint32_t(a)}, {at + 4, 4, uint32_t(a >> 32)}};
}

// Mirrors the builders' buffer descriptor: the length at `at`, then the address at `at` + 4 and
// `at` + 8.
std::vector<Field> Bde(unsigned at, uint32_t length, uint32_t offset) {
    std::vector<Field> f = {{at, 4, length}};
    for (const Field& a : Address(at + 4, offset))
        f.push_back(a);
    return f;
}

// An embedded DHI_CONFIG request: command, flags, payload, header (opcode | subsystem << 8),
// request length and version.
std::vector<Field> Embedded(uint8_t subsystem, uint8_t opcode, uint32_t payload, uint32_t request,
                            uint8_t version = 0) {
    // The subsystem ends up in byte 25 and the opcode in byte 24. The expected payload and request
    // lengths are given separately, so a wrong pair in a builder is not hidden by deriving one
    // from the other.
    return {{1, 1, 0x9B},     {4, 4, 1},
            {8, 4, payload},  {24, 2, uint32_t(opcode | (subsystem << 8))},
            {32, 4, request}, {36, 1, version}};
}

// Takes `a` by value, so the caller's list is untouched and calls can be nested freely.
std::vector<Field> Join(std::vector<Field> a, const std::vector<Field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class CrvCdpBuilders : public sim::testing::HostTest {
  protected:
    void SetUp() override {
        sim::testing::HostTest::SetUp();
        area_.assign(CRV_CDP_UNCACHED_ZEROED, 0);
        std::memset(&ext_, 0, sizeof ext_);
        ext_.uncached = area_.data();
        // Both views of the bootstrap mailbox sit at 0x8080, one from kBase and one from area_,
        // which makes byte n of area_ correspond to bus address kBase + n, as Address() assumes.
        ext_.bmbxPhysical = kBase + 0x8080;
        ext_.bmbxVirtual = area_.data() + 0x8080;
    }

    // Builds into a mailbox full of 0xAA and checks the fields and that all else is zero.
    void Check(const std::string& name, const std::function<void(PUCHAR)>& build,
               const std::vector<Field>& fields, unsigned size = 256) {
        SCOPED_TRACE(name);
        // The fill is non-zero so that a byte the builder forgot to clear shows up as residue.
        uint8_t mb[256];
        std::memset(mb, 0xAA, sizeof mb);
        build(mb);
        // `size` is the length of the mailbox to check: 256 for DHI-4, 128 for DHI-2/3, where the
        // bytes beyond keep their 0xAA. Every listed field must end within `size`, as it indexes
        // this vector without a bounds check.
        std::vector<bool> named(size, false);
        for (const Field& f : fields) {
            EXPECT_EQ(Read(mb + f.offset, f.width), f.value) << "field at " << f.offset;
            for (unsigned i = 0; i < f.width; ++i)
                named[f.offset + i] = true;
        }
        // Every byte no field covers must be zero. This is what catches a write to a wrong offset
        // or a field missing from the list.
        for (unsigned i = 0; i < size; ++i) {
            if (!named[i]) {
                EXPECT_EQ(mb[i], 0) << "residue at byte " << i;
            }
        }
    }

    // Overwrites genFlags and discFlags completely, so the topology preference returns to 0 and
    // earlier discovery flags are lost. The interface type goes in above the generation bit. Ids
    // and other extension members are kept.
    void Dhi4(unsigned ifType, bool fcoe = false) {
        ext_.genFlags = uint8_t(CRV_CDP_GEN_DHI4 | (ifType << 1));
        ext_.discFlags = fcoe ? CRV_CDP_DISC_FCOE : 0;
    }

    std::vector<uint8_t> area_;
    CrvCdpDeviceExtension ext_;
};

TEST_F(CrvCdpBuilders, MailboxCommandsCarryTheirDocumentedFieldsAndNothingElse) {
    Dhi4(2);
    // The ids below all differ, so a builder that stored one in another's place would fail.
    ext_.ownId = 0x020300;
    ext_.edTov = 2000;
    ext_.raTov = 2;
    ext_.gen.q.vpi = 0x11;
    ext_.gen.q.vfi = 0x22;
    ext_.gen.q.fcfi = 0x33;
    ext_.gen.q.rqId = 0x44;
    ext_.fcfIndex = 5;
    ext_.lastLinkEventTag = 0xABCD1234;
    std::memcpy(ext_.portName, "\x10\x00\x00\x00\x5D\xE2\x00\x01", 8);
    CrvCdpNode node = {};
    node.rpi = 0x1F;
    node.nportId = 0x7A0102;
    auto* e = &ext_;
    Check("CONFIG_LINK", [&](PUCHAR m) { CrvCdpFormatConfigLink(m, e); },
          {{1, 1, 0x07},
           {8, 4, 0x020300},
           {16, 4, 2000},
           {20, 4, 1500},
           {24, 4, 2},
           {28, 4, 100},
           {32, 4, 15}});
    // The topology buffer is 128 bytes at 0xB7D8, so it ends at 0xB858, exactly where the service
    // parameters of the next check begin.
    Check(
        "READ_TOPOLOGY", [&](PUCHAR m) { CrvCdpFormatReadTopology(m, e); },
        Join({{1, 1, 0x95}}, Bde(16, 128, 0xB7D8)));
    Check(
        "READ_SPARM64", [&](PUCHAR m) { CrvCdpFormatReadSparm(m, e); },
        Join({{1, 1, 0x8D}}, Bde(12, 112, 0xB858)));
    // The service parameters are passed as a pointer into area_; the expected address shows it
    // translated back to offset 0x8198.
    Check(
        "REG_RPI", [&](PUCHAR m) { CrvCdpFormatRegLogin(m, e, &node, area_.data() + 0x8198); },
        Join({{1, 1, 0x93}, {4, 2, 0x1F}, {8, 4, 0x7A0102}, {24, 2, 0x11}}, Bde(12, 112, 0x8198)));
    Check("UNREG_LOGIN one", [&](PUCHAR m) { CrvCdpFormatUnregLogin(m, e, &node); },
          {{1, 1, 0x14}, {4, 2, 0x1F}});
    // The expected dword combines the 0xFFFF id with the two top bits that DHI-4 adds.
    Check("UNREG_LOGIN all", [&](PUCHAR m) { CrvCdpFormatUnregLogin(m, e, nullptr); },
          {{1, 1, 0x14}, {4, 4, 0xC000FFFF}});
    Check("UNREG_VFI", [&](PUCHAR m) { CrvCdpFormatUnregId(m, e, 0xA1, 0x22); },
          {{1, 1, 0xA1}, {8, 2, 0x22}});
    Check("CLEAR_LA", [&](PUCHAR m) { CrvCdpFormatClearLa(m, e); },
          {{1, 1, 0x16}, {4, 4, 0xABCD1234}});
    // On DHI-4 READ_REV carries no flag bits; the DHI-2/3 form, which does, is checked in a later
    // test.
    Check("READ_REV", [&](PUCHAR m) { CrvCdpFormatPlain(m, e, 0x11); }, {{1, 1, 0x11}});
    Check(
        "DUMP region 23", [&](PUCHAR m) { CrvCdpFormatDumpRegion23(m, e); },
        Join({{1, 1, 0x17}, {4, 4, 2}, {8, 2, 23}, {12, 4, 1024}}, Address(16, 0)));
    Check("REQUEST_FEATURES", [&](PUCHAR m) { CrvCdpFormatRequestFeatures(m, e); },
          {{1, 1, 0x9D}, {8, 4, 0x10}});
    ext_.featureFlags = CRV_CDP_FEATURE_PHON;
    Check("REQUEST_FEATURES with PHON", [&](PUCHAR m) { CrvCdpFormatRequestFeatures(m, e); },
          {{1, 1, 0x9D}, {8, 4, 0x810}});
    Check("INIT_VFI", [&](PUCHAR m) { CrvCdpFormatInitVfi(m, e); },
          {{1, 1, 0xA3}, {4, 2, 0x22}, {6, 2, 0x1000}, {8, 2, 0x33}, {10, 2, 0x11}});
    // The port name set above is expected as the dwords 0x10000000 and 0x5DE20001, each half read
    // in big-endian order.
    Check(
        "REG_VFI type 2", [&](PUCHAR m) { CrvCdpFormatRegVfi(m, e); },
        Join({{1, 1, 0x9F},
              {4, 2, 0x22},
              {6, 2, 0x1000},
              {8, 2, 0x33},
              {10, 2, 0x11},
              {12, 4, 0x10000000},
              {16, 4, 0x5DE20001},
              {32, 4, 2000},
              {36, 4, 2},
              {40, 4, 0x020300}},
             Bde(20, 112, 0xB858)));
    // Dhi4(2) left the FCoE flag clear, so dword 32 is not listed and the residue check proves it
    // stays zero.
    Check("REG_FCFI FC", [&](PUCHAR m) { CrvCdpFormatRegFcfi(m, e); },
          {{1, 1, 0xA0},
           {4, 2, 5},
           {8, 2, 0xFFFF},
           {10, 2, 0x44},
           {12, 2, 0xFFFF},
           {14, 2, 0xFFFF},
           {16, 4, 0x01FF22FF}});
    // Only the interface type changes and the ids set earlier remain. Bytes 12 to 19, where types
    // 2 and 6 carry the name, must now be zero.
    Dhi4(0);
    Check(
        "REG_VFI type 0 has no port name", [&](PUCHAR m) { CrvCdpFormatRegVfi(m, e); },
        Join({{1, 1, 0x9F},
              {4, 2, 0x22},
              {6, 2, 0x1000},
              {8, 2, 0x33},
              {10, 2, 0x11},
              {32, 4, 2000},
              {36, 4, 2},
              {40, 4, 0x020300}},
             Bde(20, 112, 0xB858)));
}

TEST_F(CrvCdpBuilders, RegFcfiTagsTheVlanOfTheFcoeMode) {
    struct Case {
        const char* name;
        uint8_t fcoeFlags;
        uint32_t word32;
    } kCases[] = {
        {"FIP with an FCF VLAN", CRV_CDP_FCOE_FIP | CRV_CDP_FCOE_FCF_VLAN_VALID, 0x5000 | 0x123},
        {"FIP without an FCF VLAN", CRV_CDP_FCOE_FIP | CRV_CDP_FCOE_NV_VLAN_VALID, 0x4000},
        {"no FIP, non-volatile VLAN", CRV_CDP_FCOE_NV_VLAN_VALID, 0x5000 | 0x456},
        {"no FIP, no VLAN", 0, 0x4000},
    };
    for (const Case& c : kCases) {
        Dhi4(6, true);
        ext_.fcoeFlags = c.fcoeFlags;
        // Both VLAN ids are set in every case, so only the flags can decide which one, if any, is
        // sent.
        ext_.fcfVlan = 0x123;
        ext_.nvVlan = 0x456;
        ext_.gen.q.rqId = 9;
        auto* e = &ext_;
        // Byte 4 is not listed because fcfIndex is still 0 from SetUp.
        Check(c.name, [&](PUCHAR m) { CrvCdpFormatRegFcfi(m, e); },
              {{1, 1, 0xA0},
               {8, 2, 0xFFFF},
               {10, 2, 9},
               {12, 2, 0xFFFF},
               {14, 2, 0xFFFF},
               {16, 4, 0x01FF22FF},
               {32, 4, c.word32}});
    }
}

TEST_F(CrvCdpBuilders, InitLinkFlagsFollowTopologyPreferenceAndGeneration) {
    struct Case {
        bool dhi4;
        bool fcoe;
        unsigned topology;
        uint32_t flags;
    } kCases[] = {
        {true, false, 0, 0},      {true, false, 1, 0x0002},  {true, false, 2, 0x0400},
        {true, false, 3, 0x0402}, {false, false, 2, 0x4400}, {false, false, 3, 0x4402},
        {true, true, 3, 0},
    };
    for (const Case& c : kCases) {
        // Sets genFlags directly because Dhi4() cannot express the topology preference, held from
        // bit 4 up, nor the DHI-2/3 generation. DHI-4 rows use interface type 2.
        ext_.genFlags = uint8_t((c.dhi4 ? CRV_CDP_GEN_DHI4 | (2 << 1) : 0) | (c.topology << 4));
        ext_.discFlags = c.fcoe ? CRV_CDP_DISC_FCOE : 0;
        auto* e = &ext_;
        std::vector<Field> f = {{1, 1, 0x05}};
        // For a zero value the field is left out, and the residue check covers bytes 8 and 9
        // instead.
        if (c.flags)
            f.push_back({8, 2, c.flags});
        Check(
            "INIT_LINK topology " + std::to_string(c.topology) + (c.dhi4 ? " DHI-4" : " DHI-2/3"),
            [&](PUCHAR m) { CrvCdpFormatInitLink(m, e); }, f, c.dhi4 ? 256 : 128);
    }
}

TEST_F(CrvCdpBuilders, Dhi23MailboxIsClearedOnlyOverItsOwn128Bytes) {
    ext_.genFlags = 0;  // DHI-2/3
    uint8_t mb[256];
    // Check looks at nothing past the size it is given, so this part uses its own buffer to see
    // both sides of the boundary: byte 127 cleared, byte 128 untouched.
    std::memset(mb, 0xAA, sizeof mb);
    CrvCdpFormatPlain(mb, &ext_, 0x11);
    EXPECT_EQ(Read(mb + 4, 4), 0x88000000u);  // READ_REV bits 31 and 27
    EXPECT_EQ(mb[127], 0);
    EXPECT_EQ(mb[128], 0xAA);
    auto* e = &ext_;
    // Byte 4 holds the ring number and byte 6 the flag ring 1 alone gets; had the builder stored
    // them in the other order, byte 6 would read 0.
    Check(
        "CONFIG_RING 1", [&](PUCHAR m) { CrvCdpFormatConfigRing(m, e, 1); },
        {{1, 1, 0x09}, {4, 1, 1}, {6, 1, 1}, {8, 4, 0x08000800}, {12, 4, 0x01FF22FF}}, 128);
    // Ring 0 must have neither the flag at byte 6 nor the four bytes at 12, so neither is listed.
    Check(
        "CONFIG_RING 0", [&](PUCHAR m) { CrvCdpFormatConfigRing(m, e, 0); },
        {{1, 1, 0x09}, {8, 4, 0x08000800}}, 128);
    Check(
        "CONFIG_HBQ", [&](PUCHAR m) { CrvCdpFormatConfigHbq(m, e); },
        Join({{1, 1, 0x7C}, {5, 1, 1}, {6, 1, 1}, {8, 2, 0x0002}, {14, 2, 9}, {40, 4, 0x01FF22FF}},
             Address(16, 0x3E0)),
        128);
}

TEST_F(CrvCdpBuilders, DhiConfigRequestsCarryHeaderLengthsAndFields) {
    Dhi4(2);
    // Wider than eight bits on purpose: version 0 of CREATE_CQ must send 0xA5 and version 2 the
    // full 0x1A5.
    ext_.gen.q.eqId = 0x1A5;
    // Three different completion queue ids show which queue each create request is tied to: 0 for
    // the MQ, 1 for the WQ and 2 for the RQ.
    ext_.gen.q.cqId[0] = 0x2B1;
    ext_.gen.q.cqId[1] = 0x2B2;
    ext_.gen.q.cqId[2] = 0x2B3;
    ext_.gen.q.xriBase = 0x101;
    ext_.gen.q.rpiBase = 0x40;
    auto* e = &ext_;
    Check(
        "NOP", [&](PUCHAR m) { CrvCdpFormatNop(m, e); },
        Join(Embedded(1, 0x21, 24, 8), {{40, 4, 0xFFFFFFFF}, {44, 4, 0xFFFFFFFF}}));
    Check(
        "function reset", [&](PUCHAR m) { CrvCdpFormatFunctionReset(m, e); },
        Embedded(1, 0x3D, 16, 0));
    Check(
        "GET_DHI4_PARAMETERS", [&](PUCHAR m) { CrvCdpFormatGetDhi4Param(m, e); },
        Embedded(1, 0xB5, 100, 84));
    Check(
        "CREATE_EQ", [&](PUCHAR m) { CrvCdpFormatCreateEq(m, e); },
        Join(Embedded(1, 0x0D, 100, 84),
             Join({{40, 2, 1}, {44, 4, 1u << 29}, {48, 4, 2u << 26}, {52, 4, 0x40u << 13}},
                  Address(60, 0))));
    // Queue 1 is expected at 0x5000 and queue 2 below at 0x6000, which checks the one-page step.
    Check(
        "CREATE_CQ v0 of CQ 1", [&](PUCHAR m) { CrvCdpFormatCreateCq(m, e, 1); },
        Join(Embedded(1, 0x0C, 68, 52),
             Join({{40, 2, 1}, {44, 4, 0xA0000000}, {48, 4, 0xA5u << 22}}, Address(60, 0x5000))));
    Check(
        "CREATE_CQ v2 of CQ 2", [&](PUCHAR m) { CrvCdpFormatCreateCqV2(m, e, 2); },
        Join(Embedded(1, 0x0C, 68, 52, 2),
             Join({{40, 2, 1}, {42, 1, 1}, {44, 4, 0xA0000000}, {48, 2, 0x1A5}},
                  Address(60, 0x6000))));
    Check(
        "CREATE_MQ", [&](PUCHAR m) { CrvCdpFormatCreateMq(m, e); },
        Join(Embedded(1, 0x15, 100, 84),
             Join({{40, 2, 1}, {44, 4, (5u << 16) | (0x2B1u << 22)}}, Address(60, 0))));
    Check(
        "CREATE_MQ_EXT", [&](PUCHAR m) { CrvCdpFormatCreateMqExt(m, e); },
        Join(Embedded(1, 0x5A, 104, 88, 1),
             Join({{40, 2, 1}, {42, 2, 0x2B1}, {44, 4, 0x10006}, {48, 4, 5u << 16}},
                  Address(64, 0))));
    Check(
        "CREATE_WQ", [&](PUCHAR m) { CrvCdpFormatCreateWq(m, e); },
        Join(Embedded(0x0C, 0x01, 52, 36),
             Join({{40, 2, 1}, {42, 2, 0x2B2}}, Address(44, 0x1000))));
    Check(
        "CREATE_RQ 1", [&](PUCHAR m) { CrvCdpFormatCreateRq(m, e, 1); },
        Join(Embedded(0x0C, 0x05, 100, 84),
             Join({{40, 2, 1}, {44, 4, 9u << 16}, {52, 4, 128 | (0x2B3u << 16)}},
                  Address(60, 0x3000))));
    Check(
        "POST_HDR_TEMPLATES", [&](PUCHAR m) { CrvCdpFormatPostHdrTemplates(m, e); },
        Join(Embedded(0x0C, 0x0B, 28, 12), Join({{40, 2, 0x40}, {42, 2, 1}}, Address(44, 0x7000))));
    // The eleven exchanges' pages: +0 discovery, +1..+8 the ELS answers, +9 and +10 SCSI.
    std::vector<Field> sgl = Join(Embedded(0x0C, 0x03, 228, 212), {{40, 2, 0x101}, {42, 2, 11}});
    // The response pages run from 0x7A00 in steps of 0x40 and the two SCSI pages are 0x240 apart,
    // so each change of run in the page lookup is crossed once.
    const uint32_t pages[11] = {0x79C0, 0x7A00, 0x7A40, 0x7A80, 0x7AC0, 0x7B00,
                                0x7B40, 0x7B80, 0x7BC0, 0x7C00, 0x7E40};
    for (unsigned i = 0; i < 11; ++i)
        sgl = Join(sgl, Address(44 + 16 * i, pages[i]));
    Check(
        "POST_SGL_PAGES", [&](PUCHAR m) { CrvCdpFormatPostSglPages(m, e, 0, 11); }, sgl);
    // A count beyond what one command holds is cut to 13.
    uint8_t mb[256];
    // The buffer needs no fill, since the builder clears it and only the count is read. Without
    // the limit, 200 entries would run far past these 256 bytes.
    CrvCdpFormatPostSglPages(mb, e, 0, 200);
    EXPECT_EQ(Read(mb + 42, 2), 13u);
}

TEST_F(CrvCdpBuilders, ExternalFcfRequestsNameTheirBufferAndFillIt) {
    Dhi4(6, true);
    ext_.fcMap[0] = 0x0E;
    ext_.fcMap[1] = 0xFC;
    ext_.fcMap[2] = 0x00;
    ext_.fcoeFlags = CRV_CDP_FCOE_NV_VLAN_VALID;
    ext_.nvVlan = 100;                            // bit 4 of dword 3 of the map
    PUCHAR buffer = area_.data() + 0x8190 + 452;  // the discovery slot's response area
    // Fills more than either request covers, so zeros seen later come from the builder's own
    // clear, and bytes past the request can be shown to be untouched.
    std::memset(buffer, 0xAA, 1028);
    auto* e = &ext_;
    Check(
        "ADD_FCF_TABLE", [&](PUCHAR m) { CrvCdpFormatAddFcf(m, e, buffer); },
        Join({{1, 1, 0x9B}, {4, 4, 1u << 3}, {8, 4, 576}, {32, 4, 576}},
             Address(24, 0x8190 + 452)));
    EXPECT_EQ(Read(buffer, 2), 0x0C09u);
    EXPECT_EQ(Read(buffer + 8, 4), 560u);
    EXPECT_EQ(Read(buffer + 16, 2), 0u);
    EXPECT_EQ(Read(buffer + 20, 4), 2048u);
    EXPECT_EQ(Read(buffer + 28, 4), 128u);
    // Read as a dword, the map 0E FC 00 and the first FF of the tail give 0xFF00FC0E; the
    // remaining FF FE follow at 36.
    EXPECT_EQ(Read(buffer + 32, 4), 0xFF00FC0Eu);
    EXPECT_EQ(Read(buffer + 36, 2), 0xFEFFu);
    EXPECT_EQ(Read(buffer + 48, 4), 0x0100FC0Eu);
    // VLAN 100 is bit 4 of the fourth dword of the map, which starts at byte 56, hence byte 68.
    EXPECT_EQ(Read(buffer + 56 + 12, 4), 1u << 4);
    // Skips the four bytes of the one dword that has a bit set; the rest of the request must be
    // zero, so no second VLAN is enabled.
    for (unsigned i = 56; i < 576; ++i) {
        if (i < 68 || i >= 72) {
            EXPECT_EQ(buffer[i], 0) << "VLAN map byte " << i;
        }
    }
    EXPECT_EQ(buffer[576], 0xAA);  // nothing past the request

    // Reuses the buffer while it still holds the ADD_FCF request, so the header and index must
    // replace what was there.
    Check(
        "READ_FCF_TABLE", [&](PUCHAR m) { CrvCdpFormatReadFcf(m, e, buffer, 0x1234); },
        Join({{1, 1, 0x9B}, {4, 4, 1u << 3}, {8, 4, 580}, {32, 4, 580}},
             Address(24, 0x8190 + 452)));
    EXPECT_EQ(Read(buffer, 2), 0x0C08u);
    EXPECT_EQ(Read(buffer + 8, 4), 564u);
    EXPECT_EQ(Read(buffer + 16, 2), 0x1234u);
}

}  // namespace

namespace {

// CONFIG_PORT and its port control block, in both DHI-2/3 forms: the mailbox fields, then the
// first 128 bytes of the area (the PCB up to the host mailbox) byte for byte.
TEST_F(CrvCdpBuilders, ConfigPortNamesThePortControlBlockInEachMode) {
    // Its high dword is 2 while kBase has 1, so a host ring-pointer address taken from the
    // uncached area by mistake would not match.
    constexpr uint64_t kDhim = 0x2FEDC0000ULL;
    struct Case {
        const char* name;
        uint8_t mode;
        unsigned command, response;  // entry sizes
        uint32_t pcbWord0;
        uint64_t hostGroup;
        std::vector<Field> extra;
    } kCases[] = {
        {"DHI-2", CRV_CDP_DHI2, 32, 32, 0x01010001, kDhim + 192, {}},
        {"DHI-3",
         CRV_CDP_DHI3,
         128,
         64,
         0x00000001,
         kDhim + 128,
         {{4, 4, 0x03000000}, {40, 4, 4}, {54, 2, 1}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty extension; genFlags of 0 selects the 128-byte mailbox,
        // which is why Check is given 128.
        std::memset(&ext_, 0, sizeof ext_);
        ext_.uncached = area_.data();
        ext_.bmbxPhysical = kBase + 0x8080;
        ext_.dhiMode = c.mode;
        ext_.rangeAddress[0] = kDhim;
        // Covers the control block and the 128 bytes after it, so both leftovers inside the block
        // and writes beyond it can be seen.
        std::memset(area_.data(), 0xAA, 0x100);
        // Rings from 0x1C0: ring 0 commands, ring 0 responses, ring 1 commands, ring 1 responses.
        uint32_t at = 0x1C0;
        uint32_t ring[2][2];
        for (unsigned r = 0; r < 2; ++r) {
            // Lays the four rings end to end with four entries each. In DHI-2 each is 4 * 32 = 128
            // bytes, giving 0x1C0, 0x240, 0x2C0 and 0x340; DHI-3 gives 0x1C0, 0x3C0, 0x4C0 and
            // 0x6C0.
            ring[r][0] = at;
            at += 4 * c.command;
            ring[r][1] = at;
            at += 4 * c.response;
            ext_.gen.rings[r] = {area_.data() + ring[r][0], area_.data() + ring[r][1], 4, 4};
        }
        auto* e = &ext_;
        Check(
            "CONFIG_PORT", [&](PUCHAR m) { CrvCdpFormatConfigPort(m, e, 0xC0FFEE11); },
            Join(Join({{1, 1, 0x88}, {16, 4, 0xC0FFEE11}, {36, 4, 0x80000000}}, Address(8, 0)),
                 c.extra),
            128);
        std::vector<Field> pcb = {{0, 4, c.pcbWord0},
                                  {4, 4, 320},
                                  {16, 4, uint32_t(c.hostGroup)},
                                  {20, 4, uint32_t(c.hostGroup >> 32)}};
        pcb = Join(Join(pcb, Address(8, 0x80)), Address(24, 0x160));
        for (unsigned r = 0; r < 2; ++r) {
            // Ring blocks begin at byte 32 and are 24 bytes long, so ring 1 starts at 56 and the
            // last one ends at 80. The rest up to 0x80 must be zero.
            unsigned w = 32 + 24 * r;
            pcb = Join(pcb, {{w, 4, 4}, {w + 12, 4, 4}});
            pcb = Join(Join(pcb, Address(w + 4, ring[r][0])), Address(w + 16, ring[r][1]));
        }
        std::vector<bool> named(0x80, false);
        for (const Field& f : pcb) {
            EXPECT_EQ(Read(area_.data() + f.offset, f.width), f.value) << "PCB at " << f.offset;
            for (unsigned i = 0; i < f.width; ++i)
                named[f.offset + i] = true;
        }
        for (unsigned i = 0; i < 0x80; ++i) {
            if (!named[i]) {
                EXPECT_EQ(area_[i], 0) << "PCB residue at byte " << i;
            }
        }
        EXPECT_EQ(area_[0x80], 0xAA);  // the host mailbox is not the PCB's
    }
}

// The key follows both port-name dwords of READ_NV and bits 8-23 of READ_REV dword 124, and
// nothing else of that dword.
TEST_F(CrvCdpBuilders, PortInitKeyFollowsThePortNameAndReadRevBits8To23) {
    const uint8_t name[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0xAA, 0xBB, 0xCC};
    ULONG key = CrvCdpPortInitKey(name, 0x00123400);
    EXPECT_EQ(CrvCdpPortInitKey(name, 0xFF1234FF), key);  // bits 0-7 and 24-31 do not count
    // This and the next line change bit 8 and bit 23, the two ends of the range that counts. The
    // multiplier is odd, so two different 16-bit factors can never give the same product.
    EXPECT_NE(CrvCdpPortInitKey(name, 0x00123500), key);
    EXPECT_NE(CrvCdpPortInitKey(name, 0x00923400), key);
    // Flips one bit in each name byte in turn. The name enters by XOR alone, so a single changed
    // bit must change the key.
    for (unsigned byte = 0; byte < 8; ++byte) {
        uint8_t other[8];
        std::memcpy(other, name, 8);
        other[byte] ^= 0x01;
        EXPECT_NE(CrvCdpPortInitKey(other, 0x00123400), key) << "port-name byte " << byte;
    }
}

}  // namespace
