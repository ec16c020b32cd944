// Conformance of the fabric's answers with the standard encodings: FLOGI, PLOGI and PRLI
// accepts, CT accept and reject headers, the GID_FT list, the 608-byte GA_NXT answer and RSCN
// pages. Expected images are written from the FC-LS / FC-GS / FCP layouts.
#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

// Compares whole answers of the simulated fabric, byte for byte, with images written out by hand.
// One switch of domain 1 is shared by the tests, so a device on port p gets the address 0x01pp00
// and expected addresses can be read off the port numbers. A scripted host port brings its link
// up, logs in to the fabric and then to the peer it will query, in that order, before it sends the
// request under test. Targets are attached first and settle() is called before their address or
// name server entry is used. CT answers start with a 16-byte header, so offsets into the answer's
// own data are written from 16.
class WireFormatTest : public FabricTest {
  protected:
    Switch& sw = add_switch("sw1", 1);
};

// Class-3-only service parameters: 16 bytes of class 1 and 2 each, class 3, class 4, vendor.
Bytes zeros(size_t n) {
    // Parentheses matter: with braces this would be a list of two bytes, n and 0.
    return Bytes(n, 0);
}

// Joins the parts in order, so an expected image can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(WireFormatTest, FlogiAcceptCarriesFPortServiceParametersAndAssignedId) {
    auto n = nport("hba", make_wwpn(1), &sw, 3);
    ASSERT_TRUE(n->link_up());
    // The FLOGI is built by hand instead of through flogi() so that the raw accept can be
    // examined. Its size of 116 bytes is a command word plus 112 bytes of service parameters.
    Bytes flogi(116, 0);
    flogi[0] = els::kFlogi;
    Sequence s;
    s.r_ctl = rctl::kElsRequest;
    s.type = fctype::kEls;
    s.d_id = kFabricLoginServer;
    s.f_ctl = fctl::kRequest;
    s.payload = flogi;
    // The port name goes after the command word and the 16 bytes of common parameters.
    wire::put64(s.payload, 20, make_wwpn(1));
    auto r = n->exchange(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->r_ctl, 0x23);
    EXPECT_EQ(r->d_id, 0x010300u);  // domain 1, area 3, AL_PA 0
    EXPECT_EQ(r->s_id, 0xFFFFFEu);
    // Bit 23 is set because the fabric answers as the exchange's responder.
    EXPECT_EQ(r->f_ctl, 0x990000u);
    // The parts add up to 4 + 16 + 8 + 8 + 32 + 16 + 32 = 116 bytes. In the common parameters
    // 0x0840 is a receive size of 2112, and the last two words are R_A_TOV, 0x2710 or 10000 ms,
    // and E_D_TOV, 0x07d0 or 2000 ms.
    Bytes expected = cat({
        hex("02 00 00 00"),
        hex("20 20 00 10  70 00 08 40  00 00 27 10  00 00 07 d0"),  // BB credit 16; clean, NPIV,
                                                                    // F_Port
        hex("20 03 00 00 5e 00 00 01"),                             // F_Port name (port 3)
        hex("10 00 00 00 5e 00 00 01"),                             // fabric name
        zeros(32),                                                  // classes 1 and 2
        hex("88 00 00 00  00 00 08 40  00 00 00 00  00 00 00 00"),  // class 3
        zeros(16 + 16),                                             // class 4, vendor version
    });
    EXPECT_EQ(r->payload, expected);
}

TEST_F(WireFormatTest, PlogiAcceptOfATargetCarriesNPortServiceParameters) {
    auto n = nport("hba", make_wwpn(1), &sw);
    add_target("t", 0x5000'0000'5e00'0010ull, &sw);
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->flogi());
    // The target's own fabric login must be finished before its address is read below.
    settle();
    PortId t = fabric.find_target("t")->port_id();
    Bytes plogi(116, 0);
    plogi[0] = els::kPlogi;
    wire::put64(plogi, 20, make_wwpn(1));
    auto r = n->els(t, plogi);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->s_id, t);
    // The same 116-byte layout as the FLOGI accept, but the third common word now holds 255
    // concurrent sequences and the relative offset categories instead of R_A_TOV. The receive size
    // is 0x0800, 2048 bytes.
    Bytes expected = cat({
        hex("02 00 00 00"),
        hex("20 20 00 10  80 00 08 00  00 ff 00 02  00 00 07 d0"),  // continuously increasing RO
        hex("50 00 00 00 5e 00 00 10"),
        hex("51 00 00 00 5e 00 00 10"),  // node name (test fixture)
        zeros(32),
        hex("80 00 00 00  00 00 08 00  00 ff 00 00  00 01 00 00"),
        zeros(32),
    });
    EXPECT_EQ(r->payload, expected);
}

// One target configuration and the service parameter word it must answer with. The name becomes
// part of the test's name, so it must be unique and hold only letters, digits or underscores.
struct PrliCase {
    const char* name;
    bool retry;
    PortRole role;
    const char* service_parameters;  // bytes 16-19 of the accept
};

class PrliAcceptTest : public WireFormatTest, public ::testing::WithParamInterface<PrliCase> {};

TEST_P(PrliAcceptTest, AcceptEstablishesImagePairWithTheRoleBits) {
    const PrliCase& c = GetParam();
    auto n = nport("hba", make_wwpn(1), &sw);
    TargetConfig tc;
    tc.name = "t";
    tc.wwpn = make_wwpn(0x100);
    tc.retry = c.retry;
    tc.role = c.role;
    fabric.attach(fabric.add_target(tc), sw);
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->flogi());
    settle();
    PortId t = fabric.find_target("t")->port_id();
    // A process login needs a port login below it, so PLOGI goes first.
    ASSERT_TRUE(n->plogi(t));
    // One 16-byte page for FCP, type 08, in 20 bytes overall; 0x20 asks for an image pair. The
    // parameter word 0x03a2 is the same in every case, so differences in the accepts come from the
    // target's configuration.
    auto r = n->els(t, hex("20 10 00 14  08 00 20 00  00 00 00 00  00 00 00 00  00 00 03 a2"));
    ASSERT_TRUE(r);
    // Flags 0x21 are the requested image pair, 0x20, plus response code 1 for request executed.
    EXPECT_EQ(r->payload, cat({hex("02 10 00 14  08 00 21 00  00 00 00 00  00 00 00 00"),
                               hex(c.service_parameters)}));
    EXPECT_TRUE(fabric.find_target("t")->process_logged_in(n->id()));
}

// Bit 0x10 is the target function, 0x20 the initiator function and 0x02 read transfer ready
// disabled. So a disk gives 0x12 and both roles give 0x32; retry adds 0x300, which makes the tape
// 0x312.
INSTANTIATE_TEST_SUITE_P(
    Roles, PrliAcceptTest,
    ::testing::Values(PrliCase{"disk", false, PortRole::kTarget, "00 00 00 12"},
                      PrliCase{"tape", true, PortRole::kTarget, "00 00 03 12"},
                      PrliCase{"initiator", false, PortRole::kInitiator, "00 00 00 22"},
                      PrliCase{"both", false, PortRole::kTargetAndInitiator, "00 00 00 32"}),
    [](const auto& info) { return std::string(info.param.name); });

class NameServerWireTest : public WireFormatTest {
  protected:
    // The base class is constructed first, so sw already exists here. Port 0 gives this host the
    // address 0x010000.
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    // The host registers no FC-4 type here, so it is missing from the lists by type but still
    // found by GA_NXT.
    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
        ASSERT_TRUE(n->plogi(kDirectoryServer));
    }
};

TEST_F(NameServerWireTest, RegistrationAcceptIsABareCtAcceptHeader) {
    Bytes rft = cat({hex("00 01 00 00"), zeros(32)});
    // The type map starts at byte 4. Type 8 is the lowest bit of its third byte, since types 0 to
    // 7 fill the last byte of the first word, hence index 4 + 2.
    rft[6] = 0x01;
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0217, rft);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->r_ctl, 0x03);
    EXPECT_EQ(r->type, 0x20);
    EXPECT_EQ(r->payload, hex("01 00 00 00  fc 02 00 00  80 02 00 00  00 00 00 00"));
    EXPECT_TRUE(fabric.name_server_entry(0x010000)->is_fc4_type(0x08));
}

TEST_F(NameServerWireTest, GidFtOfAnUnregisteredTypeIsRejectedWithNoPortsOfType) {
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 28"));
    ASSERT_TRUE(r);
    // A reject has code 0x8001; the last word holds reason 0x09 and explanation 0x07, the case
    // where no port has the type.
    EXPECT_EQ(r->payload, hex("01 00 00 00  fc 02 00 00  80 01 00 00  00 09 07 00"));
}

TEST_F(NameServerWireTest, UnknownCommandIsRejectedAsNotSupported) {
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0999, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(slice(r->payload, 8, 8), hex("80 01 00 00  00 0b 00 00"));
}

TEST_F(NameServerWireTest, GidFtListsPortsInOrderWithTheLastEntryMarked) {
    // The first target sits on the higher port, so an answer in order of creation would differ
    // from the expected order by address.
    add_target("t1", make_wwpn(0x201), &sw, {{}}, 2);
    add_target("t2", make_wwpn(0x202), &sw, {{}}, 1);
    settle();
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"));
    ASSERT_TRUE(r);
    // Each entry is one word with a control byte and the address; 0x80 in the control byte marks
    // the last entry.
    EXPECT_EQ(r->payload, cat({hex("01 00 00 00  fc 02 00 00  80 02 00 00  00 00 00 00"),
                               hex("00 01 01 00  80 01 02 00")}));
    // GNN_FT: 16-byte entries with the node names.
    auto g = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0173, hex("00 00 00 08"));
    ASSERT_TRUE(g);
    // An entry is the address word, four zero bytes and the node name; the name ending in 02 02
    // comes first as t2 is on port 1.
    EXPECT_EQ(slice(g->payload, 16, 32),
              cat({hex("00 01 01 00  00 00 00 00  20 00 00 00 5e 00 02 02"),
                   hex("80 01 02 00  00 00 00 00  20 00 00 00 5e 00 02 01")}));
}

TEST_F(NameServerWireTest, APortWithoutANameServerNodeNameIsListedWithZeros) {
    TargetConfig tc;
    tc.name = "t";
    tc.wwpn = make_wwpn(0x210);
    tc.wwnn = make_wwnn(0x210);
    // Leaves the node name out of the name server although the target has one. The queries must
    // still accept and show zeros, not reject.
    tc.name_server_node_name = false;
    tc.luns.push_back({});
    fabric.attach(fabric.add_target(tc), sw, 3);
    settle();
    auto g = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0173, hex("00 00 00 08"));
    ASSERT_TRUE(g);
    EXPECT_EQ(slice(g->payload, 16, 16), hex("80 01 03 00  00 00 00 00  00 00 00 00 00 00 00 00"));
    auto id = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0113, hex("00 01 03 00"));
    ASSERT_TRUE(id);
    EXPECT_EQ(slice(id->payload, 8, 2), hex("80 02"));
    EXPECT_EQ(slice(id->payload, 16, 8), zeros(8)) << "GNN_ID answers the same";
}

TEST_F(NameServerWireTest, GidFtCutToTheRequestersSizeMarksTheLastEntryThatFits) {
    for (int i = 0; i < 3; ++i)
        add_target("t" + std::to_string(i), make_wwpn(0x300 + i), &sw);
    settle();
    // A limit of 2 words leaves room for two of the three entries: 16 + 8 = 24 bytes.
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"), 2);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->payload.size(), 24u);
    EXPECT_EQ(slice(r->payload, 10, 2), hex("00 01"));  // one word not sent
    EXPECT_EQ(r->payload[16], 0x00);
    // The mark means last in this answer, not last in the fabric; only the residual count shows
    // that an entry was cut off.
    EXPECT_EQ(r->payload[20], 0x80);
}

TEST_F(NameServerWireTest, GaNxtAnswersTheNextPortIn608BytesAndWraps) {
    TargetConfig tc;
    tc.name = "t";
    tc.wwpn = make_wwpn(0x400);
    tc.wwnn = make_wwnn(0x400);
    tc.symbolic_port_name = "tgt port";
    tc.symbolic_node_name = "tgt node";
    fabric.attach(fabric.add_target(tc), sw, 5);
    settle();
    // Size field 148 words: the 608-byte buffer of the GA_NXT walk.
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0100, hex("00 01 00 00"), 148);
    ASSERT_TRUE(r);
    const Bytes& p = r->payload;
    ASSERT_EQ(p.size(), 608u);
    EXPECT_EQ(slice(p, 8, 8), hex("80 02 00 07  00 00 00 00"));  // 28 bytes not sent
    // The port type, 01, shares the first word with the address 0x010500; the port name follows.
    EXPECT_EQ(slice(p, 16, 12), hex("01 01 05 00  21 00 00 00 5e 00 04 00"));
    EXPECT_EQ(p[28], 8);
    EXPECT_EQ(std::string(p.begin() + 29, p.begin() + 37), "tgt port");
    EXPECT_EQ(p[37], 0);
    // A symbolic name takes a length byte and a fixed field of 255, so the node name begins at 28
    // + 1 + 255 = 284 however short the text is.
    EXPECT_EQ(slice(p, 284, 8), hex("20 00 00 00 5e 00 04 00"));
    EXPECT_EQ(p[292], 8);
    EXPECT_EQ(std::string(p.begin() + 293, p.begin() + 301), "tgt node");
    EXPECT_EQ(slice(p, 572, 4), hex("00 00 00 08"));  // class 3
    EXPECT_EQ(slice(p, 576, 4), hex("00 00 01 00"));  // FC-4 type 0x08
    // After the highest port ID the walk wraps to the lowest.
    auto w = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0100, hex("00 01 05 00"), 148);
    ASSERT_TRUE(w);
    // Offset 17 skips the port type byte. The host on port 0 has the lowest address.
    EXPECT_EQ(be24(w->payload, 17), 0x010000u);
    // Without a size limit the whole 620-byte object follows the header.
    auto full = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0100, hex("00 01 00 00"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->payload.size(), 636u);
    // The F_Port name lies at offset 608 of the object, beyond the 592 bytes that the limited
    // answer carries.
    EXPECT_EQ(slice(full->payload, 16 + 608, 8), hex("20 05 00 00 5e 00 00 01"));  // F_Port name
}

TEST_F(NameServerWireTest, PortQueriesAnswerNamesFeaturesAndTypes) {
    add_target("t", make_wwpn(0x500), &sw, {{}}, 7);
    settle();
    auto gpn = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0112, hex("00 01 07 00"));
    EXPECT_EQ(slice(gpn->payload, 16, 8), hex("21 00 00 00 5e 00 05 00"));
    auto gfpn = n->ct(kDirectoryServer, 0xFC, 0x02, 0x011C, hex("00 01 07 00"));
    EXPECT_EQ(slice(gfpn->payload, 16, 8), hex("20 07 00 00 5e 00 00 01"));
    auto gff = n->ct(kDirectoryServer, 0xFC, 0x02, 0x011F, hex("00 01 07 00"));
    // Four bits of features for each of 256 types make 128 bytes.
    ASSERT_EQ(gff->payload.size(), 16u + 128u);
    // Eight types share a word, so type 8 opens the second word, bytes 4 to 7, and its nibble is
    // the low half of byte 7.
    EXPECT_EQ(gff->payload[16 + 7], 0x01);  // FCP (type 8): word 1, low nibble: target
    auto gft = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0117, hex("00 01 07 00"));
    EXPECT_EQ(slice(gft->payload, 16, 4), hex("00 00 01 00"));
    // No port has the address 0x010900, so the query is rejected with explanation 0x01.
    auto unknown = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0112, hex("00 01 09 00"));
    EXPECT_EQ(slice(unknown->payload, 8, 8), hex("80 01 00 00  00 09 01 00"));
}

TEST_F(NameServerWireTest, RegistrationForAnotherPortsIdIsRefused) {
    // The sender is 0x010000 but the request names 0x010100.
    Bytes rnn = cat({hex("00 01 01 00"), hex("20 00 00 00 5e 00 00 99")});
    auto r = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0213, rnn);
    ASSERT_TRUE(r);
    EXPECT_EQ(slice(r->payload, 8, 8), hex("80 01 00 00  00 09 10 00"));
}

TEST_F(NameServerWireTest, SymbolicNamesAreStoredAsRegistered) {
    // The address is followed by the length of the name, 9; that count, not the end of the
    // payload, decides how much is stored.
    Bytes rspn = hex("00 01 00 00  09");
    for (char c : std::string("port name"))
        rspn.push_back(uint8_t(c));
    rspn.push_back(0);  // one byte more than the name, as some initiators send
    ASSERT_EQ(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0218, rspn)->ct_code(), ct::kAccept);
    Bytes rsnn = cat({hex("20 00 00 00 5e 00 00 01")});
    // Overwrites the bytes above with the host's node name. The XOR flips the lowest bit of the
    // top byte, turning the port name's 0x21 into 0x20.
    wire::put64(rsnn, 0, make_wwpn(1) ^ (1ull << 56));
    rsnn.push_back(4);
    for (char c : std::string("node"))
        rsnn.push_back(uint8_t(c));
    ASSERT_EQ(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0239, rsnn)->ct_code(), ct::kAccept);
    const NameServerEntry* e = fabric.name_server_entry(0x010000);
    EXPECT_EQ(e->symbolic_port_name, "port name");
    EXPECT_EQ(e->symbolic_node_name, "node");

    // GSNN_NN answers the stored name: its length byte, then the name padded to a word; an
    // unknown node name and a request without one are rejected.
    Bytes gsnn(8, 0);
    wire::put64(gsnn, 0, make_wwpn(1) ^ (1ull << 56));
    auto got = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0139, gsnn);
    ASSERT_EQ(got->ct_code(), ct::kAccept);
    // A length byte and four characters are 5 bytes, padded with zeros to 8.
    EXPECT_EQ(slice(got->payload, 16, 8), hex("04 6e 6f 64 65 00 00 00"));
    wire::put64(gsnn, 0, 0x2000000000000099ull);
    got = n->ct(kDirectoryServer, 0xFC, 0x02, 0x0139, gsnn);
    EXPECT_NE(got->ct_code(), ct::kAccept);
    // Byte 14 of the CT header is the reject's explanation.
    EXPECT_EQ(got->payload[14], 0x03);  // node name not registered
    EXPECT_NE(n->ct(kDirectoryServer, 0xFC, 0x02, 0x0139, Bytes{})->ct_code(), ct::kAccept);
}

TEST_F(WireFormatTest, RscnCarriesEveryPageOfOneInstantInOnePayload) {
    auto n = nport("hba", make_wwpn(1), &sw, 0);
    Target& t1 = add_target("t1", make_wwpn(0x601), &sw, {{}}, 4);
    Target& t2 = add_target("t2", make_wwpn(0x602), &sw, {{}}, 6);
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->flogi());
    // Without this registration the host would not be sent state changes.
    ASSERT_TRUE(n->scr());
    settle();
    size_t before = n->unsolicited.size();
    fabric.detach(t1);
    // Both targets leave with no settle() between, so the two changes fall into the same instant
    // and share an RSCN.
    fabric.detach(t2);
    ASSERT_TRUE(n->wait_unsolicited(before + 1));
    // Gives a separate second RSCN time to arrive, so that the exact count below would catch it.
    settle();
    ASSERT_EQ(n->unsolicited.size(), before + 1);
    const Sequence& rscn = n->unsolicited.back();
    EXPECT_EQ(rscn.s_id, kFabricController);
    EXPECT_EQ(rscn.d_id, 0x010000u);
    // The length 0x0c covers the command word and two 4-byte pages, with 00 in front for a single
    // port address.
    EXPECT_EQ(rscn.payload, hex("61 04 00 0c  00 01 04 00  00 01 06 00"));
}

TEST_F(WireFormatTest, IslLossGivesDomainPagesAndZoneChangeAFabricPage) {
    Switch& sw2 = add_switch("sw2", 2);
    fabric.connect_switches(sw, sw2);
    auto n = nport("hba", make_wwpn(1), &sw, 0);
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->flogi());
    ASSERT_TRUE(n->scr());
    settle();
    size_t before = n->unsolicited.size();
    // The host stays on sw, so what it loses is domain 2 and every address in it.
    fabric.disconnect_switches(sw, sw2);
    ASSERT_TRUE(n->wait_unsolicited(before + 1));
    // Format 02 is a domain page, naming domain 2 in the next byte; the length is 4 + 4 = 8.
    EXPECT_EQ(n->unsolicited.back().payload, hex("61 04 00 08  02 02 00 00"));
    fabric.set_zones({{"z", {make_wwpn(1)}}});
    ASSERT_TRUE(n->wait_unsolicited(before + 2));
    // Format 03 concerns the whole fabric, so its address bytes are zero.
    EXPECT_EQ(n->unsolicited.back().payload, hex("61 04 00 08  03 00 00 00"));
}

}  // namespace
}  // namespace sim::fabric::testing
