// RSCN delivery on a scripted sequence of topology changes: logins, logouts, a target that
// comes back under a new N_Port ID, NPIV, zoning, ISLs, and the registration functions of SCR.
#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

class RscnTest : public FabricTest {
  protected:
    Switch& sw1 = add_switch("sw1", 1);
    Switch& sw2 = add_switch("sw2", 2);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw1, 0);

    void SetUp() override {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi());
        ASSERT_TRUE(n->scr(3));
        settle();
    }

    // Pages of the RSCNs that reached the host port since `from`.
    std::vector<std::vector<uint32_t>> rscns_since(size_t from) {
        settle();
        std::vector<std::vector<uint32_t>> out;
        for (size_t i = from; i < n->unsolicited.size(); ++i) {
            const Sequence& s = n->unsolicited[i];
            if (s.command() != els::kRscn)
                continue;
            EXPECT_EQ(s.payload[1], 4);
            EXPECT_EQ(wire::get16(s.payload, 2), s.payload.size());
            std::vector<uint32_t> pages;
            for (size_t at = 4; at + 4 <= s.payload.size(); at += 4)
                pages.push_back(be32(s.payload, at));
            out.push_back(pages);
        }
        return out;
    }
    using Pages = std::vector<std::vector<uint32_t>>;
};

TEST_F(RscnTest, ScriptedChangesRaiseTheStandardPages) {
    size_t mark = n->unsolicited.size();
    // 1. A target logs in on the other switch.
    Target& t = add_target("t", make_wwpn(0x10), &sw2, {{}}, 3);
    settle();
    EXPECT_EQ(rscns_since(mark), Pages{});  // no ISL yet: another fabric
    fabric.connect_switches(sw1, sw2);
    EXPECT_EQ(rscns_since(mark), (Pages{{0x02020000}}));  // domain 2 joined
    mark = n->unsolicited.size();

    // 2. It disappears and comes back on another F_Port: logout, then login at a new ID.
    fabric.disappear(t);
    EXPECT_EQ(rscns_since(mark), (Pages{{0x00020300}}));
    mark = n->unsolicited.size();
    fabric.reappear(t, true);
    EXPECT_EQ(rscns_since(mark), (Pages{{0x00020000}}));
    EXPECT_EQ(t.port_id(), 0x020000u);
    EXPECT_EQ(fabric.name_server_entry(0x020000)->port_name, make_wwpn(0x10));
    mark = n->unsolicited.size();

    // 3. Another host port and its virtual port log in; the host port's own virtual port is
    //    reported to its physical port like any other (drivers filter their own IDs).
    auto other = nport("hba2", make_wwpn(2), &sw1, 7);
    ASSERT_TRUE(other->link_up());
    ASSERT_TRUE(other->flogi());
    PortId vp = 0;
    ASSERT_TRUE(other->fdisc(make_wwpn(0x21), make_wwnn(0x21), &vp));
    EXPECT_EQ(rscns_since(mark), (Pages{{0x00010700}, {0x00010701}}));
    mark = n->unsolicited.size();
    PortId mine = 0;
    ASSERT_TRUE(n->fdisc(make_wwpn(0x11), make_wwnn(0x11), &mine));
    EXPECT_EQ(rscns_since(mark), (Pages{{0x00010001}}));
    mark = n->unsolicited.size();

    // 4. Zoning: a fabric page, then changes of ports outside the host's zones stay silent.
    fabric.set_zones({{"z1", {make_wwpn(1), make_wwpn(0x10)}}});
    EXPECT_EQ(rscns_since(mark), (Pages{{0x03000000}}));
    mark = n->unsolicited.size();
    fabric.detach(other->port());
    EXPECT_EQ(rscns_since(mark), Pages{});
    fabric.detach(t);
    EXPECT_EQ(rscns_since(mark), (Pages{{0x00020000}}));
    mark = n->unsolicited.size();

    // 5. The ISL goes down.
    fabric.disconnect_switches(sw1, sw2);
    EXPECT_EQ(rscns_since(mark), (Pages{{0x02020000}}));
    // Everything the controller sent is in its log, in order.
    ASSERT_FALSE(fabric.rscn_log().empty());
    EXPECT_EQ(fabric.rscn_log().back().pages, (std::vector<uint32_t>{0x02020000}));
}

TEST_F(RscnTest, PublicLoopReinitialisationRaisesAnAreaPage) {
    Loop& loop = fabric.add_loop({"loop", 4});
    fabric.attach_loop(loop, sw1, 12);
    settle();
    size_t mark = n->unsolicited.size();
    loop.lip();
    EXPECT_EQ(rscns_since(mark), (Pages{{0x01010C00}}));
}

TEST_F(RscnTest, ScrFunctionSelectsFabricOrNportDetectedEvents) {
    auto fabric_only = nport("f", make_wwpn(3), &sw1, 3);
    auto nport_only = nport("p", make_wwpn(4), &sw1, 4);
    for (auto* p : {fabric_only.get(), nport_only.get()}) {
        ASSERT_TRUE(p->link_up());
        ASSERT_TRUE(p->flogi());
    }
    ASSERT_TRUE(fabric_only->scr(1));
    ASSERT_TRUE(nport_only->scr(2));
    settle();
    size_t f0 = fabric_only->unsolicited.size(), p0 = nport_only->unsolicited.size(),
           n0 = n->unsolicited.size();
    // A fabric-detected change.
    add_target("t", make_wwpn(0x30), &sw1, {{}}, 9);
    settle();
    EXPECT_EQ(fabric_only->unsolicited.size(), f0 + 1);
    EXPECT_EQ(nport_only->unsolicited.size(), p0);
    // An N_Port-detected change: an RSCN sent to the controller is relayed.
    auto r = n->els(kFabricController, hex("61 04 00 08  00 01 00 00"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command(), els::kLsAcc);
    settle();
    EXPECT_EQ(fabric_only->unsolicited.size(), f0 + 1);
    ASSERT_EQ(nport_only->unsolicited.size(), p0 + 1);
    EXPECT_EQ(nport_only->unsolicited.back().payload, hex("61 04 00 08  00 01 00 00"));
    EXPECT_EQ(n->unsolicited.size(), n0 + 1);  // the new target only, not its own relay
    // SCR 0xFF (clear registration) stops them.
    ASSERT_TRUE(fabric_only->scr(0xFF));
    fabric.detach(*fabric.find_target("t"));
    settle();
    EXPECT_EQ(fabric_only->unsolicited.size(), f0 + 1);
}

}  // namespace
}  // namespace sim::fabric::testing
