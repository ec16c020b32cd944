// The crash-dump miniport's request builders against the documented WQE, scatter-list and IOCB
// layouts, and the ELS payloads they carry: one row per builder and encoding, every word of the
// 64-byte entry checked (words the layout leaves unset must be zero).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/dump/dump_records.h"
#include "platform/host/testing.h"

namespace {

// Builds request entries in a zeroed byte area that plays the miniport's uncached memory, then
// reads the raw bytes back at fixed offsets and compares them with hand-computed words. SetUp
// gives the extension known bases, so a wrong source field shows up as a wrong number. A test
// picks the adapter mode, sets the state or node a builder reads, calls it on a slot, then checks
// the 64-byte entry, the scatter list and the payload. Bus addresses are expected as kBase plus
// the offset in the area, and kBase has a high half of 2 so that a lost upper word is noticed.
constexpr uint64_t kBase = 0x2ABC00000ULL;  // bus address of the aligned area, above 4 GiB
constexpr uint32_t kDiscoverySlot = 0x8190;
constexpr uint32_t kRequest = 112;  // offsets inside a request context
constexpr uint32_t kResponse = 452;
constexpr uint32_t kData = 32;

// Assembles the word byte by byte, so the expected values hold whatever the alignment of the
// pointer. The top byte is widened first because shifting a promoted int left by 24 could reach
// its sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// Holds the area, the extension and the discovery slot that the tests share. The extension keeps a
// raw pointer into area_, and slot_ points into it too, so area_ must not be resized after SetUp.
class CrvCdpRequests : public sim::testing::HostTest {
  protected:
    void SetUp() override {
        sim::testing::HostTest::SetUp();
        area_.assign(CRV_CDP_UNCACHED_ZEROED, 0);
        std::memset(&ext_, 0, sizeof ext_);
        ext_.uncached = area_.data();
        // The only bus address the extension is given. The addresses expected in entries and
        // scatter lists can therefore only be derived from it, by way of the mailbox's own offset
        // 0x8080 in the area.
        ext_.bmbxPhysical = kBase + 0x8080;
        // The bases are distinct small numbers, so the tests can tell which one a word came from:
        // 0x81 in word 6 is the first XRI, while 0x21 in word 9 is the RPI base plus one.
        ext_.gen.q.xriBase = 0x81;
        ext_.gen.q.rpiBase = 0x20;
        ext_.gen.q.vpi = 0x05;
        ext_.gen.q.fcfi = 0x07;
        ext_.ownId = 0x010203;
        ext_.raTov = 2;
        // Own service parameters: recognisable bytes, with byte 4 (payload byte 8) all ones.
        for (unsigned i = 0; i < 112; ++i)
            area_[0xB858 + i] = uint8_t(0x40 + i);
        // All ones here make a cleared bit visible: FLOGI must turn payload byte 8 into 0xBF and
        // PLOGI must turn it into 0xDF.
        area_[0xB858 + 4] = 0xFF;
        slot_ = reinterpret_cast<CrvCdpRequestContext*>(area_.data() + kDiscoverySlot);
        tag_ = {};
        tag_.tag = 0x1002;
        slot_->ioTag = &tag_;
    }

    // Selects a DHI-4 adapter with the interface type held from bit 1 up, so type 6 contributes
    // 12. The discovery flags are overwritten, not merged, which also drops a command-outstanding
    // flag left by an earlier build.
    void Dhi4(unsigned type, bool fcoe = false, bool fip = false) {
        ext_.genFlags = uint8_t(CRV_CDP_GEN_DHI4 | (type << 1));
        ext_.discFlags = fcoe ? CRV_CDP_DISC_FCOE : 0;
        ext_.fcoeFlags = fip ? CRV_CDP_FCOE_FIP : 0;
    }
    uint32_t Word(unsigned w) const { return Le32(slot_->wqe + 4 * w); }
    // For the discovery slot's request, 0x8190 + 112 is 0x8200, so Lo gives 0xABC08200 and Hi
    // gives 2.
    uint32_t Lo(uint32_t offset) const { return uint32_t(kBase + offset); }
    uint32_t Hi(uint32_t offset) const { return uint32_t((kBase + offset) >> 32); }
    // The default is the discovery slot's scatter list. It lies 64 bytes before 0x7A00, where the
    // receive slots' lists begin, also 64 bytes apart.
    const uint8_t* Sgl(uint32_t offset = 0x79C0) const { return area_.data() + offset; }

    // The vector must hold 16 words, since it is indexed without a bounds check.
    void ExpectWqe(const std::vector<uint32_t>& words) {
        for (unsigned w = 0; w < 16; ++w)
            EXPECT_EQ(Word(w), words[w]) << "WQE word " << w;
    }
    // The high address half comes before the low one, the reverse of the order in WQE words 1 and
    // 2. The third word is compared whole, so bits other than the last-entry mark in bit 31 must
    // be zero.
    void ExpectSge(const uint8_t* sge, uint32_t offset, uint32_t length, bool last) {
        EXPECT_EQ(Le32(sge), Hi(offset));
        EXPECT_EQ(Le32(sge + 4), Lo(offset));
        EXPECT_EQ(Le32(sge + 8), last ? 0x80000000u : 0u);
        EXPECT_EQ(Le32(sge + 12), length);
    }

    std::vector<uint8_t> area_;
    CrvCdpDeviceExtension ext_;
    CrvCdpRequestContext* slot_ = nullptr;
    CrvCdpIoTag tag_;
};

// The rows reuse one slot without clearing its entry, so the builder has to overwrite what the
// previous row left: the type 0 row expects zero in word 10 where the row before had 0x4200. Type
// 0 also takes its context from the FCFI with context type 3, where the others use the VPI with
// type 1.
TEST_F(CrvCdpRequests, FlogiWqeByInterfaceTypeAndFcoeMode) {
    struct Case {
        const char* name;
        unsigned type;
        bool fcoe, fip;
        uint32_t word6High, word7Context, word9High, word10, word11;
    } kCases[] = {
        {"type 2 FC", 2, false, false, 0x05, 1, 0x20, 0x4200, 0x3D},
        {"type 6 FCoE with FIP", 6, true, true, 0x05, 1, 0x20, 0x4200, 0x3D},
        {"type 6 FCoE without FIP", 6, true, false, 0x05, 1, 0x20, 0x4200, 0x0C},
        {"type 0 FC", 0, false, false, 0x07, 3, 0, 0, 0x3D},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dhi4(c.type, c.fcoe, c.fip);
        CrvCdpBuildElsCommand(slot_, &ext_, 0x04);
        uint32_t req = kDiscoverySlot + kRequest;
        // For the type 2 row, word 4 is 0x01010203, word 6 is 0x00050081, word 7 is 0x00028A04 and
        // word 9 is 0x00201002. In the type 0 row words 6 and 7 become 0x00070081 and 0x00028A0C.
        ExpectWqe({116, Lo(req), Hi(req), 116, (1u << 24) | 0x010203, 0xFFFFFE,
                   0x81 | (c.word6High << 16), (c.word7Context << 2) | (2u << 16) | (0x8Au << 8),
                   0x1002, 0x1002 | (c.word9High << 16), c.word10, c.word11, 0, 0, 0, 340});
        ExpectSge(Sgl(), req, 116, false);
        ExpectSge(Sgl() + 16, kDiscoverySlot + kResponse, 340, true);
        // Dhi4 has just cleared the discovery flags, so finding this one set shows that the
        // builder set it in this row.
        EXPECT_NE(ext_.discFlags & CRV_CDP_DISC_COMMAND_OUTSTANDING, 0);
        EXPECT_EQ(slot_->retries, 2);
        const uint8_t* p = slot_->request;
        EXPECT_EQ(p[0], 0x04);
        EXPECT_EQ(p[8], 0xFF & ~0x40);  // byte 8 bit 6 cleared
        // Service parameter byte i lands at payload byte 4 + i, behind the four-byte command word,
        // so the 112 bytes end at 116, the length given in the WQE.
        EXPECT_EQ(p[4 + 20], 0x40 + 20);
        EXPECT_EQ(p[100], 0x40 + 96);  // the vendor version is kept
    }
}

// The port name is taken from service parameter bytes 16 to 23 only if bit 0x20 of byte 4 is set
// and bytes 96 to 99 hold the tag. Two rows break one condition each and expect the old name to
// survive.
TEST_F(CrvCdpRequests, FlogiTakesThePortNameOnlyWithTheTaggedVendorVersion) {
    struct Case {
        const char* name;
        uint8_t byte8;
        const char* version;
        bool replaced;
    } kCases[] = {
        {"tag with the valid bit", 0x20, "BRCD", true},
        {"tag without the valid bit", 0x00, "BRCD", false},
        {"other version with the valid bit", 0x20, "ABCD", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Dhi4(2);
        // Restored in each row, so a name replaced by the first row cannot make a later one pass
        // or fail.
        std::memcpy(ext_.portName, "\x10\x00\x00\x00\x00\x00\x00\x01", 8);
        area_[0xB858 + 4] = c.byte8;
        std::memcpy(&area_[0xB858 + 96], c.version, 4);
        CrvCdpBuildElsCommand(slot_, &ext_, 0x04);
        uint8_t expected[8];
        if (c.replaced)
            std::memcpy(expected, &area_[0xB858 + 16], 8);
        else
            std::memcpy(expected, "\x10\x00\x00\x00\x00\x00\x00\x01", 8);
        EXPECT_EQ(std::memcmp(ext_.portName, expected, 8), 0);
    }
}

// In state 6 the destination comes from the name server node. Unlike FLOGI, word 4 stays zero
// although ownId is set, and bit 19 of word 7 and bit 0x40 of word 11 are added, giving 0x000A8A04
// and 0x4C.
TEST_F(CrvCdpRequests, NameServerPlogiOnType6RegistersTheLogin) {
    Dhi4(6);
    ext_.discState = 6;
    ext_.nameServerNode.nportId = 0xFFFFFC;
    CrvCdpBuildElsCommand(slot_, &ext_, 0x03);
    uint32_t req = kDiscoverySlot + kRequest;
    ExpectWqe({116, Lo(req), Hi(req), 116, 0, 0xFFFFFC, 0x81 | (0x05u << 16),
               (1u << 2) | (2u << 16) | (1u << 19) | (0x8Au << 8), 0x1002, 0x1002 | (0x21u << 16),
               0x4200, 0x0C | 0x40, 0, 0, 0, 340});
    // The builder picks the RPI, base 0x20 plus 1, and stores it in the node as well as in the
    // upper half of word 9, because later name server commands address the node by it.
    EXPECT_EQ(ext_.nameServerNode.rpi, 0x21);
    const uint8_t* p = slot_->request;
    EXPECT_EQ(p[0], 0x03);
    EXPECT_EQ(p[8], 0xFF & ~0x20);
    // The last 16 payload bytes are sent as zeros here, although the template holds a pattern
    // there and FLOGI keeps it.
    for (unsigned i = 100; i < 116; ++i)
        EXPECT_EQ(p[i], 0) << i;
}

// The state chooses the command: the zeroed state gives the 20-byte GID_FT, and state 7 gives the
// 52-byte RFT_ID. Both go out on the RPI that the name server login left in the node, so word 6 is
// 0x00210081.
TEST_F(CrvCdpRequests, GidFtAndRftIdOnTheNameServerRpi) {
    Dhi4(0);
    ext_.nameServerNode.rpi = 0x21;
    CrvCdpBuildCtCommand(slot_, &ext_);
    uint32_t req = kDiscoverySlot + kRequest;
    ExpectWqe({20, Lo(req), Hi(req), 20, 0, 0x02200008, 0x81 | (0x21u << 16),
               (2u << 16) | (0xC2u << 8) | (6u << 24), 0x1002, 0x1002, 0, 0x08, 0, 0, 0, 1024});
    const uint8_t gidFt[20] = {1, 0, 0, 0, 0xFC, 0x02, 0, 0, 0x01, 0x71,
                               0, 0, 0, 0, 0,    0,    0, 0, 0,    8};
    EXPECT_EQ(std::memcmp(slot_->request, gidFt, 20), 0);
    Dhi4(2);
    ext_.discState = 7;
    CrvCdpBuildCtCommand(slot_, &ext_);
    EXPECT_EQ(Word(5), 0x02200000u);
    EXPECT_EQ(Word(3), 52u);
    // Bytes 17 to 19 are ownId 0x010203 with its high byte first. Byte 22 sets bit 8 of the first
    // type word, which registers FC-4 type 8, FCP. The comparison stops after 24 of the 52 bytes.
    const uint8_t rftId[24] = {1, 0, 0, 0, 0xFC, 0x02, 0, 0, 0x02, 0x17, 0, 4,
                               0, 0, 0, 0, 0,    1,    2, 3, 0,    0,    1, 0};
    EXPECT_EQ(std::memcmp(slot_->request, rftId, 24), 0);
}

TEST_F(CrvCdpRequests, ReportLunsReadsSixteenBytesIntoTheDataArea) {
    Dhi4(2);
    CrvCdpNode boot = {};
    boot.rpi = 0x23;
    boot.nportId = 0x020400;
    slot_->node = &boot;
    CrvCdpBuildReportLuns(slot_, &ext_);
    uint32_t req = kDiscoverySlot + kRequest;
    // Word 3 is the sum of the 32-byte command and the 64-byte response, 96, and word 4 is the 16
    // bytes to be read. The same split appears as three scatter entries below, with the last-entry
    // mark only on the data entry.
    ExpectWqe({32, Lo(req), Hi(req), 96, 16, 0x020400, 0x81 | (0x23u << 16),
               (2u << 16) | (2u << 20) | (0x9Au << 8) | (60u << 24), 0x1002, 0x1002, 0x6180, 0, 0,
               0, 0, 64});
    ExpectSge(Sgl(), req, 32, false);
    ExpectSge(Sgl() + 16, kDiscoverySlot + kResponse, 64, false);
    ExpectSge(Sgl() + 32, kDiscoverySlot + kData, 16, true);
    // Byte 11 marks a read, the CDB starts at byte 12 with opcode 0xA0, and the length 16 appears
    // twice: as the CDB's allocation length ending at byte 21 and as the FCP data length ending at
    // byte 31.
    const uint8_t cmnd[32] = {0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 2, 0xA0, 0, 0, 0,
                              0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0,    0, 0, 16};
    EXPECT_EQ(std::memcmp(slot_->request, cmnd, 32), 0);
    EXPECT_EQ(slot_->retries, 1);
}

TEST_F(CrvCdpRequests, ElsAnswersByReceivedCode) {
    Dhi4(2);
    std::memcpy(ext_.portName, "\x10\x00\x00\x00\x5D\xE2\x00\x01", 8);
    std::memcpy(ext_.nodeName, "\x20\x00\x00\x00\x5D\xE2\x00\x01", 8);
    ext_.ownId = 0x0204EF;
    const unsigned slotIndex = 3;
    // Receive slots are 1544 bytes apart, so slot 3 starts at 0x8798 + 4632 = 0x99B0.
    auto* rx = reinterpret_cast<CrvCdpRequestContext*>(area_.data() + 0x8798 + 1544 * slotIndex);
    CrvCdpIoTag rxTag = {};
    rxTag.tag = 0x2003;
    rx->ioTag = &rxTag;
    slot_ = rx;  // the entry checked is the receive slot's
    struct Case {
        uint8_t code;
        uint32_t length;
        std::vector<uint8_t> head;
    } kCases[] = {
        {0x33, 8, {1, 0, 0, 0, 0, 0x0B, 0, 0}},  // unknown: LS_RJT, reason 0x0B
        {0xFF, 8, {1, 0, 0, 0, 0, 0x0B, 0, 0}},  // receive error
        {0x05, 4, {2, 0, 0, 0}},                 // LOGO
        {0x61, 4, {2, 0, 0, 0}},                 // RSCN
        {0x52, 28, {2, 0, 0,    0, 0, 0xEF, 0,    0,    0x10, 0, 0, 0,    0x5D, 0xE2,
                    0, 1, 0x20, 0, 0, 0,    0x5D, 0xE2, 0,    1, 0, 0x02, 0x04, 0xEF}},  // ADISC
        {0x20, 20, {2, 0x10, 0, 20, 8, 0, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(int(c.code));
        std::memset(rx->request, 0, sizeof rx->request);
        CrvCdpBuildElsResponse(rx, &ext_, c.code, 0x4321, 0x7A0102, slotIndex);
        uint32_t req = 0x8798 + 1544 * slotIndex + kRequest;
        // The exchange and the context both follow from the slot index: for slot 3 the XRI is 0x85
        // and the RPI is 0x25, so word 6 is 0x00250085 and word 12 repeats 0x25. The received
        // exchange's 0x4321 goes into the upper half of word 9.
        std::vector<uint32_t> words = {c.length,
                                       Lo(req),
                                       Hi(req),
                                       c.length,
                                       0,
                                       0x7A0102,
                                       (0x81u + 1 + slotIndex) | ((0x20u + 2 + slotIndex) << 16),
                                       (2u << 16) | (0x95u << 8),
                                       0x2003,
                                       0x2003 | (0x4321u << 16),
                                       0x4280,
                                       0x08,
                                       0x20 + 2 + slotIndex,
                                       0,
                                       0,
                                       0};
        ExpectWqe(words);
        EXPECT_EQ(std::memcmp(rx->request, c.head.data(), c.head.size()), 0);
        // Nothing but zeros may follow the expected head, up to byte 340, so a longer answer than
        // the row lists fails even if its length words are right.
        for (size_t i = c.head.size(); i < 340; ++i)
            ASSERT_EQ(rx->request[i], 0) << i;
        ExpectSge(Sgl(0x7A00 + 64 * slotIndex), req, c.length, true);
    }
}

// The same PLOGI is answered twice. Before state 10 it gets an 8-byte reject; in state 10 it is
// accepted with a 116-byte payload and runs on the candidate's RPI 0x2A in place of slot 0's own
// 0x22.
TEST_F(CrvCdpRequests, PlogiArrivingOnPointToPointIsRejectedUntilItsState) {
    Dhi4(2);
    ext_.discFlags = CRV_CDP_DISC_POINT_TO_POINT;
    auto* rx = reinterpret_cast<CrvCdpRequestContext*>(area_.data() + 0x8798);
    CrvCdpBuildElsResponse(rx, &ext_, 0x03, 1, 0xEF, 0);
    const uint8_t reject[8] = {1, 0, 0, 0, 0, 0x09, 0x19, 0};
    EXPECT_EQ(std::memcmp(rx->request, reject, 8), 0);
    EXPECT_EQ(Le32(rx->wqe), 8u);
    ext_.discState = 10;
    ext_.candidateNode.rpi = 0x2A;
    CrvCdpBuildElsResponse(rx, &ext_, 0x03, 1, 0xEF, 0);
    EXPECT_EQ(rx->request[0], 2);
    EXPECT_EQ(Le32(rx->wqe), 116u);
    EXPECT_EQ(Le32(rx->wqe + 24) >> 16, 0x2Au);  // context: the candidate's RPI
}

// Without the DHI-4 flag the slot receives an IOCB whose first words point to a list of two
// 12-byte descriptors, hence the length 24. The list is placed at the start of the response area,
// and the second half of the 64-byte entry must stay zero.
TEST_F(CrvCdpRequests, Dhi23ElsIocbCarriesItsDescriptorList) {
    ext_.genFlags = 0;  // DHI-2/3
    ext_.fabricNode.nportId = 0xFFFFFE;
    ext_.fabricNode.rpi = 0;
    CrvCdpBuildElsCommand(slot_, &ext_, 0x04);
    uint32_t list = kDiscoverySlot + kResponse;
    const uint8_t* w = slot_->wqe;
    EXPECT_EQ(Le32(w), 24u | (0x40u << 24));
    EXPECT_EQ(Le32(w + 4), Lo(list));
    EXPECT_EQ(Le32(w + 8), Hi(list));
    EXPECT_EQ(Le32(w + 20), 0xFFFFFEu);
    EXPECT_EQ(Le32(w + 24), 0x1002u);
    EXPECT_EQ(Le32(w + 28), 0x6u | (1u << 17) | (0x8Au << 8));
    for (unsigned i = 32; i < 64; ++i)
        EXPECT_EQ(w[i], 0) << i;
    const uint8_t* e = slot_->response;
    EXPECT_EQ(Le32(e), 116u);  // transmit
    EXPECT_EQ(Le32(e + 4), Lo(kDiscoverySlot + kRequest));
    EXPECT_EQ(Le32(e + 12), 340u | (8u << 24));  // receive
}

}  // namespace
