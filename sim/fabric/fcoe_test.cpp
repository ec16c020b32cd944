// FCoE: the FCF table an ENode reads, logins through the selected forwarder, FCF lost, found
// and changed, and clear virtual link for one or every N_Port ID of the ENode.
#include "sim/fabric/fabric_testing.h"

namespace sim::fabric::testing {
namespace {

// Runs one scripted host port against an FCoE network with two forwarders, index 0 on sw1 and
// index 1 on sw2. Tests pick a forwarder, log in through it, change it and then check three
// things: the forwarder table, the port's assigned IDs and the link events it recorded. Changes
// are followed by settle() before the events are counted. The members depend on their order of
// declaration, since each forwarder needs its switch and network, and the port attaches to that
// network.
class FcoeTest : public FabricTest {
  protected:
    Switch& sw1 = add_switch("sw1", 1);
    Switch& sw2 = add_switch("sw2", 2);
    FcoeNetwork& lan = fabric.add_fcoe_network("lan");
    Fcf& fcf0 = lan.add_fcf(sw1, [] {
        FcfConfig c;
        c.index = 0;
        c.priority = 100;
        c.vlans = {1002};
        return c;
    }());
    Fcf& fcf1 = lan.add_fcf(sw2, [] {
        FcfConfig c;
        c.index = 1;
        c.priority = 50;
        c.fc_map = 0x0EFC01;
        c.vlans = {5, 4094};
        c.mac = {0x0E, 0xFC, 0, 0, 0, 0x22};
        return c;
    }());
    std::unique_ptr<ScriptedNport> n = [&] {
        HostPortConfig c;
        c.name = "cna";
        c.wwpn = make_wwpn(1);
        c.wwnn = make_wwnn(1);
        c.max_speed_gbps = 10;
        auto p = fabric.add_host_port(c);
        fabric.attach(*p, lan);
        return std::make_unique<ScriptedNport>(host, p);
    }();
    std::vector<LinkEvent> events_of(LinkEventKind k) {
        std::vector<LinkEvent> out;
        for (const LinkEvent& e : n->link_events)
            if (e.kind == k)
                out.push_back(e);
        return out;
    }
};

TEST_F(FcoeTest, FcfTableShowsEveryForwarderAsAdvertised) {
    ASSERT_TRUE(n->link_up());
    EXPECT_EQ(n->port().link().topology, Topology::kFcoe);
    auto table = n->port().fcf_table();
    ASSERT_EQ(table.size(), 2u);
    const FcfRecord& f = table[1];
    EXPECT_EQ(f.index, 1);
    EXPECT_EQ(f.priority, 50);
    EXPECT_EQ(f.fc_map, 0x0EFC01u);
    // A VLAN is bit v % 8 of byte v / 8: 5 is bit 5 of byte 0, and 4094 is bit 6 of byte 511.
    EXPECT_EQ(f.vlan_bitmap[0], 0x20);    // VLAN 5
    EXPECT_EQ(f.vlan_bitmap[511], 0x40);  // VLAN 4094
    EXPECT_EQ(f.switch_name, sw2.switch_name());
    EXPECT_EQ(f.fabric_name, sw2.fabric_name());
    EXPECT_EQ(f.mac[5], 0x22);
    EXPECT_TRUE(f.available && f.valid);
    EXPECT_EQ(table[0].vlan_bitmap[1002 / 8], 1 << (1002 % 8));
    // No forwarder has index 7, so the selection is refused.
    EXPECT_FALSE(n->port().select_fcf(7));
}

TEST_F(FcoeTest, LoginGoesThroughTheSelectedFcfsSwitch) {
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->port().select_fcf(1));
    ASSERT_TRUE(n->flogi());
    EXPECT_EQ(n->id() >> 16, 2u);  // the FCF's switch assigned it
    EXPECT_EQ(n->received.back().fcf_index, 1);
    add_target("t", make_wwpn(0x10), &sw2, {{}}, 9);
    settle();
    // The address joins domain 2, from sw2, with the 9 given to add_target.
    ASSERT_TRUE(n->plogi(0x020900));
    PortId vp = 0;
    ASSERT_TRUE(n->fdisc(make_wwpn(0x11), make_wwnn(0x11), &vp));
    EXPECT_EQ(vp, n->id() + 1);
}

TEST_F(FcoeTest, LostFcfEndsItsVirtualLinksAndChangesAreAnnounced) {
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->port().select_fcf(0));
    ASSERT_TRUE(n->flogi());
    PortId id = n->id();
    ASSERT_TRUE(fabric.name_server_entry(id));
    // The port is logged in through index 0, so this change to index 1 shows that events also
    // reach ports not using the forwarder.
    fcf1.set_priority(10);
    fcf0.set_available(false);
    settle();
    ASSERT_EQ(events_of(LinkEventKind::kFcfChanged).size(), 1u);
    EXPECT_EQ(events_of(LinkEventKind::kFcfChanged)[0].fcf_index, 1);
    ASSERT_EQ(events_of(LinkEventKind::kFcfLost).size(), 1u);
    EXPECT_EQ(events_of(LinkEventKind::kFcfLost)[0].fcf_index, 0);
    EXPECT_FALSE(fabric.name_server_entry(id));
    EXPECT_TRUE(n->port().assigned_ids().empty());
    // An unavailable forwarder stays in the table with its flag cleared; only remove_fcf below
    // shortens the table.
    EXPECT_FALSE(n->port().fcf_table()[0].available);
    fcf0.set_available(true);
    settle();
    EXPECT_EQ(events_of(LinkEventKind::kFcfFound).size(), 1u);
    lan.remove_fcf(1);
    settle();
    // The second loss is for index 1, announced though the port has no login there.
    EXPECT_EQ(events_of(LinkEventKind::kFcfLost).size(), 2u);
    EXPECT_EQ(n->port().fcf_table().size(), 1u);
}

TEST_F(FcoeTest, ClearVirtualLinkLogsOutTheNamedPorts) {
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->port().select_fcf(0));
    ASSERT_TRUE(n->flogi());
    PortId vp = 0;
    ASSERT_TRUE(n->fdisc(make_wwpn(0x11), make_wwnn(0x11), &vp));
    fcf0.clear_virtual_links(n->port(), {vp});
    settle();
    auto cvl = events_of(LinkEventKind::kClearVirtualLinks);
    ASSERT_EQ(cvl.size(), 1u);
    EXPECT_EQ(cvl[0].ports, std::vector<PortId>{vp});
    EXPECT_EQ(n->port().assigned_ids(), std::vector<PortId>{n->id()});
    // Without a list, what is left is cleared. The virtual port went in the first call, so this
    // event names just the physical login.
    fcf0.clear_virtual_links(n->port());
    settle();
    EXPECT_TRUE(n->port().assigned_ids().empty());
    EXPECT_EQ(events_of(LinkEventKind::kClearVirtualLinks).back().ports,
              std::vector<PortId>{n->id()});
}

}  // namespace
}  // namespace sim::fabric::testing
