// The management server: FDMI registrations with the "already registered" and other rejects,
// FDMI-1-only switches, the fabric configuration server's GPSC and the priority query GFO.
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
        size_t padded = (value.size() + 4) / 4 * 4;
        size_t at = b.size();
        put16(b, at, type);
        put16(b, at + 2, uint16_t(4 + padded));
        b.insert(b.end(), value.begin(), value.end());
        b.resize(at + 4 + padded, 0);
    }
    return b;
}

class ManagementTest : public FabricTest {
  protected:
    Switch& sw = add_switch("sw1", 1);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    const Wwn hba = make_wwpn(1);

    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
        ASSERT_TRUE(n->plogi(kManagementServer));
    }
    Bytes rhba(std::vector<std::pair<uint16_t, std::string>> attrs) {
        Bytes b;
        put64(b, 0, hba);
        put32(b, 8, 1);
        put64(b, 12, hba);
        Bytes a = attributes(std::move(attrs));
        b.insert(b.end(), a.begin(), a.end());
        return b;
    }
    Bytes fdmi(uint16_t command, const Bytes& body) {
        auto r = n->ct(kManagementServer, 0xFA, 0x10, command, body);
        EXPECT_TRUE(r);
        return r ? slice(r->payload, 8, 8) : Bytes{};
    }
};

const Bytes kAccept = hex("80 02 00 00 00 00 00 00");

TEST_F(ManagementTest, HbaAndPortRegistrationsAreKeptAndRepeatsRejected) {
    Bytes hba_body = rhba({{0x0002, "Maker"}, {0x000C, "node symbolic name"}});
    EXPECT_EQ(fdmi(0x0200, hba_body), kAccept);
    const FdmiHba* h = fabric.fdmi_hba(hba);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ports, std::vector<Wwn>{hba});
    EXPECT_EQ(h->attributes.at(0x0002), hex("4d 61 6b 65 72 00 00 00"));
    EXPECT_EQ(fdmi(0x0200, hba_body), hex("80 01 00 00 00 09 10 00"));  // already registered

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
    put64(rprt, 0, hba);
    EXPECT_EQ(fdmi(0x0210, rprt), kAccept);
    EXPECT_EQ(fabric.fdmi_hba(hba)->ports.size(), 2u);

    Bytes id;
    put64(id, 0, hba);
    EXPECT_EQ(fdmi(0x0300, id), kAccept);  // DHBA
    EXPECT_FALSE(fabric.fdmi_hba(hba));
    EXPECT_FALSE(fabric.fdmi_port(make_wwpn(0x98)));
    EXPECT_EQ(fdmi(0x0300, id), hex("80 01 00 00 00 09 16 00"));
    EXPECT_EQ(fdmi(0x0211, rpa), hex("80 01 00 00 00 09 18 00"));  // port not registered
    EXPECT_EQ(fdmi(0x0200, hba_body), kAccept);
}

TEST_F(ManagementTest, MalformedAttributeBlocksAreRejected) {
    Bytes body = rhba({{0x0002, "Maker"}});
    body[24 + 3] = 5;  // length 5: not a multiple of four
    EXPECT_EQ(fdmi(0x0200, body), hex("80 01 00 00 00 09 13 00"));
    Bytes twice = rhba({{0x0002, "A"}, {0x0002, "B"}});
    EXPECT_EQ(fdmi(0x0200, twice), hex("80 01 00 00 00 09 12 00"));
}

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
    Bytes with2 = body, a2 = attributes({{0x0001, "nodename"}, {0x00E0, "ven"}});
    with2.insert(with2.end(), a2.begin(), a2.end());
    auto no_login = n->ct(kManagementServer, 0xFA, 0x10, 0x0200, with2);
    ASSERT_TRUE(no_login);
    EXPECT_EQ(no_login->r_ctl, rctl::kPRjt);
    EXPECT_EQ(no_login->parameter >> 16, lcrjt::kLoginRequired);
    ASSERT_TRUE(n->plogi(kManagementServer));
    EXPECT_EQ(slice(n->ct(kManagementServer, 0xFA, 0x10, 0x0200, with2)->payload, 8, 8),
              hex("80 01 00 00 00 09 00 00"));
    Bytes only1 = body, a1 = attributes({{0x0001, "nodename"}});
    only1.insert(only1.end(), a1.begin(), a1.end());
    EXPECT_EQ(n->ct(kManagementServer, 0xFA, 0x10, 0x0200, only1)->ct_code(), ct::kAccept);
}

TEST_F(ManagementTest, GpscAnswersTheFPortsCapabilitiesAndOperatingSpeed) {
    add_target("t", make_wwpn(0x10), &sw, {{}}, 3);  // an 8 Gbit/s target on a 16 Gbit/s port
    settle();
    Bytes name;
    put64(name, 0, sw.fabric_port_name(3));
    auto r = n->ct(kManagementServer, 0xFA, 0x01, 0x0127, name);
    ASSERT_TRUE(r);
    EXPECT_EQ(slice(r->payload, 8, 12), hex("80 02 00 00 00 00 00 00  2c 00 08 00"));
    put64(name, 0, make_wwpn(0x77));
    r = n->ct(kManagementServer, 0xFA, 0x01, 0x0127, name);
    EXPECT_EQ(slice(r->payload, 8, 8), hex("80 01 00 00 00 09 02 00"));
}

TEST_F(ManagementTest, GfoAnswersPriorityRangesInItsEntryLayout) {
    Sequence s;
    s.r_ctl = rctl::kUnsolicitedCtl;
    s.type = fctype::kCt;
    s.d_id = kManagementServer;
    s.s_id = n->id();
    s.f_ctl = fctl::kRequest;
    s.payload = hex("03 00 00 00  fa 08 00 00  01 03 00 00  00 00 00 00");
    auto r = n->exchange(s);
    ASSERT_TRUE(r);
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
