// The management server: FDMI registrations with the "already registered" and other rejects,
// FDMI-1-only switches, the fabric configuration server's GPSC and the priority query GFO.
#include <functional>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

using wire::put16;
using wire::put32;
using wire::put64;

// Attribute block: count, then type / length (with header) / value padded to a word.
Bytes attributes(std::vector<std::pair<uint16_t, std::string>> list) {
    Bytes b;
    put32(b, 0, uint32_t(list.size()));
    for (auto& [type, value] : list) {
        // Adding 4 before rounding down leaves at least one zero byte after the text: "Maker" (5)
        // takes 8 bytes, "nodenam" (7) takes 8, and a value of 8 characters would take 12.
        size_t padded = (value.size() + 4) / 4 * 4;
        size_t at = b.size();
        // The header goes in before the value because the value is appended at the end of the
        // block. The length counts these 4 bytes too, so "Maker" is sent with length 12.
        put16(b, at, type);
        put16(b, at + 2, uint16_t(4 + padded));
        b.insert(b.end(), value.begin(), value.end());
        b.resize(at + 4 + padded, 0);
    }
    return b;
}

// Fixture with one switch and one N_Port already logged in to the management server, so that a
// test can start with its first request. The helpers build request bodies without the CT header,
// except for raw(), which takes the header as well.
class ManagementTest : public FabricTest {
  protected:
    // Declared before n, whose initializer attaches to this switch; members are initialized in
    // declaration order.
    Switch& sw = add_switch("sw1", 1);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    const Wwn hba = make_wwpn(1);

    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
        ASSERT_TRUE(n->plogi(kManagementServer));
    }
    // Body of an RHBA: HBA identifier at 0, port count 1 at 8, the port's name at 12, attribute
    // count at 20 and the first attribute at 24. The HBA is identified by its only port's name.
    // Tests that spoil single bytes rely on these offsets.
    Bytes rhba(std::vector<std::pair<uint16_t, std::string>> attrs) {
        Bytes b;
        put64(b, 0, hba);
        put32(b, 8, 1);
        put64(b, 12, hba);
        Bytes a = attributes(std::move(attrs));
        b.insert(b.end(), a.begin(), a.end());
        return b;
    }
    // A CT request to the management server with this whole payload (header included).
    std::optional<Sequence> raw(Bytes payload) {
        Sequence s;
        s.r_ctl = rctl::kUnsolicitedCtl;
        s.type = fctype::kCt;
        s.d_id = kManagementServer;
        s.s_id = n->id();
        s.f_ctl = fctl::kRequest;
        s.payload = std::move(payload);
        return n->exchange(s);
    }
    // Returns bytes 8-15 of the CT reply, the half that holds the answer. With no reply it records
    // a failure and returns an empty value, so the caller's comparison fails too instead of
    // dereferencing nothing.
    Bytes fdmi(uint16_t command, const Bytes& body) {
        auto r = n->ct(kManagementServer, 0xFA, 0x10, command, body);
        EXPECT_TRUE(r);
        return r ? slice(r->payload, 8, 8) : Bytes{};
    }
};

// The response code comes first, 0x8002 for accept and 0x8001 for reject. In a reject, byte 5 is
// the reason and byte 6 the explanation, so "09 10" is reason 0x09 with explanation 0x10.
const Bytes kAccept = hex("80 02 00 00 00 00 00 00");

TEST_F(ManagementTest, HbaAndPortRegistrationsAreKeptAndRepeatsRejected) {
    Bytes hba_body = rhba({{0x0002, "Maker"}, {0x000C, "node symbolic name"}});
    EXPECT_EQ(fdmi(0x0200, hba_body), kAccept);
    const FdmiHba* h = fabric.fdmi_hba(hba);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ports, std::vector<Wwn>{hba});
    // The value is stored with its padding, not trimmed to the text.
    EXPECT_EQ(h->attributes.at(0x0002), hex("4d 61 6b 65 72 00 00 00"));
    EXPECT_EQ(fdmi(0x0200, hba_body), hex("80 01 00 00 00 09 10 00"));  // already registered

    // An RPA body is the port name followed directly by an attribute block. This port is known
    // already because the RHBA listed it.
    Bytes rpa;
    put64(rpa, 0, hba);
    Bytes pa = attributes({{0x0006, "host1"}});
    rpa.insert(rpa.end(), pa.begin(), pa.end());
    EXPECT_EQ(fdmi(0x0211, rpa), kAccept);
    EXPECT_EQ(fabric.fdmi_port(hba)->attributes.at(0x0006), hex("68 6f 73 74 31 00 00 00"));

    Bytes rprt;
    put64(rprt, 0, make_wwpn(0x99));
    put64(rprt, 8, make_wwpn(0x98));
    put32(rprt, 16, 0);
    EXPECT_EQ(fdmi(0x0210, rprt), hex("80 01 00 00 00 09 16 00"));  // HBA not registered
    // Only the HBA identifier changes, so port 0x98 now joins the registered HBA as its second
    // port.
    put64(rprt, 0, hba);
    EXPECT_EQ(fdmi(0x0210, rprt), kAccept);
    EXPECT_EQ(fabric.fdmi_hba(hba)->ports.size(), 2u);

    Bytes id;
    put64(id, 0, hba);
    EXPECT_EQ(fdmi(0x0300, id), kAccept);  // DHBA
    // Deregistering the HBA also drops its ports, including the one added by RPRT; a repeat then
    // finds no HBA to remove.
    EXPECT_FALSE(fabric.fdmi_hba(hba));
    EXPECT_FALSE(fabric.fdmi_port(make_wwpn(0x98)));
    EXPECT_EQ(fdmi(0x0300, id), hex("80 01 00 00 00 09 16 00"));
    EXPECT_EQ(fdmi(0x0211, rpa), hex("80 01 00 00 00 09 18 00"));  // port not registered
    // The body refused earlier as a repeat is accepted again, so nothing of the old registration
    // remains.
    EXPECT_EQ(fdmi(0x0200, hba_body), kAccept);
}

TEST_F(ManagementTest, MalformedAttributeBlocksAreRejected) {
    Bytes body = rhba({{0x0002, "Maker"}});
    // Byte 24 + 3 is the low byte of the first attribute's length, 12 before the change.
    body[24 + 3] = 5;  // length 5: not a multiple of four
    EXPECT_EQ(fdmi(0x0200, body), hex("80 01 00 00 00 09 13 00"));
    // Each entry is well formed here; the repeated type alone causes the reject, with its own
    // explanation 0x12.
    Bytes twice = rhba({{0x0002, "A"}, {0x0002, "B"}});
    EXPECT_EQ(fdmi(0x0200, twice), hex("80 01 00 00 00 09 12 00"));
}

// Each fault is in an otherwise valid RHBA; the reject names what a server checks.
TEST_F(ManagementTest, RhbaFieldsAreCheckedOneByOne) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        const char* answer;
    };
    // Each lambda breaks one rule and keeps the rest consistent. For the short node name, the
    // length drops from 12 to 8 and 4 of the 8 value bytes are erased, so the entries still line
    // up. In the last case "Maker" fills bytes 40-44 and its terminator is 45, so the 'x' at 46
    // lies behind the end of the text.
    const Case cases[] = {
        {"valid", [](Bytes&) {}, "80 02 00 00 00 00 00 00"},
        {"port count 0", [](Bytes& b) { b[8 + 3] = 0; }, "80 01 00 00 00 09 13 00"},
        {"attribute count above the entries", [](Bytes& b) { b[20 + 3] = 4; },
         "80 01 00 00 00 09 13 00"},
        {"bytes after the last entry", [](Bytes& b) { b.resize(b.size() + 4, 0); },
         "80 01 00 00 00 09 13 00"},
        {"node name of 4 bytes",
         [](Bytes& b) { b[24 + 3] = 8, b.erase(b.begin() + 32, b.begin() + 36); },
         "80 01 00 00 00 09 13 00"},
        {"text with a control character", [](Bytes& b) { b[36 + 4 + 1] = 0x07; },
         "80 01 00 00 00 09 13 00"},
        {"text with bytes after its end", [](Bytes& b) { b[36 + 4 + 6] = 'x'; },
         "80 01 00 00 00 09 13 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NodeWWN (8 bytes) at 24, Manufacturer "Maker" (8-byte area) at 36.
        Bytes body = rhba({{0x0001, "nodenam"}, {0x0002, "Maker"}});
        c.spoil(body);
        EXPECT_EQ(fdmi(0x0200, body), hex(c.answer));
        // Deregisters whatever the case left behind. After a rejected case this request is itself
        // rejected, so its answer is ignored.
        Bytes id;
        put64(id, 0, hba);
        fdmi(0x0300, id);  // the next case registers again
    }
    // The CT_IU's IN_ID and reason bytes of a request are zero.
    Bytes request = hex("01 00 00 07  fa 10 00 00  03 00 00 00  00 00 00 00");
    Bytes id;
    put64(id, 0, hba);
    request.insert(request.end(), id.begin(), id.end());
    auto r = raw(request);
    ASSERT_TRUE(r);
    EXPECT_EQ(slice(r->payload, 8, 8), hex("80 01 00 00 00 07 00 00"));
}

TEST_F(ManagementTest, FaultHooksRejectAChosenNumberOfRequestsAndTheLogKeepsOrder) {
    // These are countdowns: two RHBAs and one port registration are refused, then the same
    // requests get through.
    sw.fdmi_faults().rhba_already_registered = 2;
    sw.fdmi_faults().reject_port_registrations = 1;
    Bytes body = rhba({{0x0002, "Maker"}, {0x0001, "nodenam"}});
    EXPECT_EQ(fdmi(0x0200, body), hex("80 01 00 00 00 09 10 00"));
    EXPECT_EQ(fdmi(0x0200, body), hex("80 01 00 00 00 09 10 00"));
    EXPECT_FALSE(fabric.fdmi_hba(hba)) << "a faked reject registers nothing";
    EXPECT_EQ(fdmi(0x0200, body), kAccept);
    // The order is that of the request, not sorted by type.
    EXPECT_EQ(fabric.fdmi_hba(hba)->order, (std::vector<uint16_t>{0x0002, 0x0001}));
    Bytes rpa;
    put64(rpa, 0, hba);
    Bytes pa = attributes({{0x0006, "host1"}});
    rpa.insert(rpa.end(), pa.begin(), pa.end());
    EXPECT_EQ(fdmi(0x0211, rpa), hex("80 01 00 00 00 09 00 00"));
    EXPECT_EQ(fdmi(0x0211, rpa), kAccept);
    const auto& log = fabric.fdmi_requests();
    // Faked rejects are logged as well: three RHBAs at 0-2, then two RPAs at 3 and 4.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].command, 0x0200);
    EXPECT_EQ(log[0].explanation, 0x10);
    EXPECT_EQ(log[2].answer, 0x8002);
    EXPECT_EQ(log[3].command, 0x0211);
    EXPECT_EQ(log[3].port_name, hba);
    EXPECT_EQ(log[4].answer, 0x8002);
}

// Built on the plain fixture because the switch needs its own configuration and the first request
// must go out before the management server login.
TEST_F(FabricTest, Fdmi1SwitchRejectsFdmi2AttributesAndRequiresItsLogin) {
    SwitchConfig c;
    c.name = "old";
    c.domain = 4;
    c.fdmi2 = false;
    Switch& sw = fabric.add_switch(c);
    auto n = nport("hba", make_wwpn(1), &sw, 0);
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->flogi());
    Bytes body;
    put64(body, 0, make_wwpn(1));
    put32(body, 8, 1);
    put64(body, 12, make_wwpn(1));
    Bytes with2 = body, a2 = attributes({{0x0001, "nodenam"}, {0x00E0, "vendor1"}});
    with2.insert(with2.end(), a2.begin(), a2.end());
    auto no_login = n->ct(kManagementServer, 0xFA, 0x10, 0x0200, with2);
    ASSERT_TRUE(no_login);
    // Without the login the answer is a P_RJT frame rather than a CT reject; its reason is in the
    // upper 16 bits of the parameter.
    EXPECT_EQ(no_login->r_ctl, rctl::kPRjt);
    EXPECT_EQ(no_login->parameter >> 16, lcrjt::kLoginRequired);
    ASSERT_TRUE(n->plogi(kManagementServer));
    EXPECT_EQ(slice(n->ct(kManagementServer, 0xFA, 0x10, 0x0200, with2)->payload, 8, 8),
              hex("80 01 00 00 00 09 00 00"));
    // The same registration without attribute 0x00E0 is accepted, which pins the previous reject
    // on that attribute and shows that it registered nothing.
    Bytes only1 = body, a1 = attributes({{0x0001, "nodenam"}});
    only1.insert(only1.end(), a1.begin(), a1.end());
    EXPECT_EQ(n->ct(kManagementServer, 0xFA, 0x10, 0x0200, only1)->ct_code(), ct::kAccept);
}

TEST_F(ManagementTest, GpscAnswersTheFPortsCapabilitiesAndOperatingSpeed) {
    add_target("t", make_wwpn(0x10), &sw, {{}}, 3);  // an 8 Gbit/s target on a 16 Gbit/s port
    settle();
    Bytes name;
    // GPSC is asked by the name of the switch's F_Port, not by that of the attached N_Port.
    put64(name, 0, sw.fabric_port_name(3));
    auto r = n->ct(kManagementServer, 0xFA, 0x01, 0x0127, name);
    ASSERT_TRUE(r);
    // The last 4 bytes are two 16-bit words, capabilities 0x2C00 and operating speed 0x0800 for
    // the 8 Gbit/s link.
    EXPECT_EQ(slice(r->payload, 8, 12), hex("80 02 00 00 00 00 00 00  2c 00 08 00"));
    put64(name, 0, make_wwpn(0x77));
    r = n->ct(kManagementServer, 0xFA, 0x01, 0x0127, name);
    EXPECT_EQ(slice(r->payload, 8, 8), hex("80 01 00 00 00 09 02 00"));
    // A chosen word for one F_Port; a 32 Gb/s link answers 0x0100.
    sw.set_gpsc_speed_word(3, 0x0200);
    // The name has to be restored, as the lookup of the unknown port overwrote it. Only the speed
    // word differs in the answer; the capabilities stay 0x2C00.
    put64(name, 0, sw.fabric_port_name(3));
    r = n->ct(kManagementServer, 0xFA, 0x01, 0x0127, name);
    EXPECT_EQ(slice(r->payload, 16, 4), hex("2c 00 02 00"));
}

// A free F_Port of a 32 Gb/s switch: capabilities 8, 16 and 32 Gb/s, operating speed 32 as 0x0100.
TEST_F(FabricTest, GpscAnswersThirtyTwoGigabitsAs0100) {
    SwitchConfig c;
    c.name = "fast";
    c.domain = 5;
    c.port_speed_gbps = 32;
    Switch& fast = fabric.add_switch(c);
    auto h = nport("h", make_wwpn(0x21), &fast, 1);
    ASSERT_TRUE(h->link_up());
    ASSERT_TRUE(h->flogi());
    ASSERT_TRUE(h->plogi(kManagementServer));
    Bytes name;
    // Port 2 has nothing attached, since the requester sits on port 1. The capabilities 0x0D00 are
    // 0x0800, 0x0400 and 0x0100 combined.
    put64(name, 0, fast.fabric_port_name(2));
    auto r = h->ct(kManagementServer, 0xFA, 0x01, 0x0127, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(slice(r->payload, 8, 12), hex("80 02 00 00 00 00 00 00  0d 00 01 00"));
}

TEST_F(ManagementTest, GfoAnswersPriorityRangesInItsEntryLayout) {
    auto r = raw(hex("03 00 00 00  fa 08 00 00  01 03 00 00  00 00 00 00"));
    ASSERT_TRUE(r);
    // After the CT header come an entry count of 5 and the entries, each with type, length
    // including its 4-byte header, and value: 0x0C for the 8-byte value, 0x08 for the others. The
    // last three ranges adjoin without overlap: 0x01-0x0F, 0x10-0x2F, 0x30-0x7F.
    EXPECT_EQ(r->payload, hex("03 00 00 00  fa 08 00 00  80 02 00 00  00 00 00 00"
                              "00 00 00 05"
                              "00 01 00 0c  10 00 00 00 5e 00 00 01"
                              "00 02 00 08  01 00 00 00"
                              "00 03 00 08  01 0f 00 00"
                              "00 04 00 08  10 2f 00 00"
                              "00 05 00 08  30 7f 00 00"));
}

}  // namespace
}  // namespace sim::fabric::testing
