// Bring-up of the three topologies and NPIV: private and public loops (AL_PA assignment, the
// positional map, LIP, FAN), point-to-point links (FLOGI without the F_Port bit and the
// N_Port-ID exchange in both directions), and FDISC up to the F_Port's limit.
#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/lab.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

// The fixture adds the loop alone. It is private unless a test ties it to a switch with
// attach_loop, and the order in which a test attaches its ports decides their soft addresses.
class LoopTest : public FabricTest {
  protected:
    Loop& loop = fabric.add_loop({"loop1", 4});

    // A hard_al_pa of 0 stands for no hard address, so the port takes a soft one. The names are
    // fixed, so a second call in one test would duplicate them. The link may still be coming up on
    // return; callers wait with link_up().
    std::unique_ptr<ScriptedNport> loop_nport(uint8_t hard_al_pa) {
        HostPortConfig c;
        c.name = "hba";
        c.wwpn = make_wwpn(1);
        c.wwnn = make_wwnn(1);
        c.hard_al_pa = hard_al_pa;
        auto p = fabric.add_host_port(c);
        fabric.attach(*p, loop);
        return std::make_unique<ScriptedNport>(host, p);
    }
    // The null switch leaves the new target unattached until the loop takes it.
    Target& loop_target(const std::string& name, Wwn wwpn) {
        Target& t = add_target(name, wwpn, nullptr);
        fabric.attach(t, loop);
        return t;
    }
};

TEST_F(LoopTest, PrivateLoopAssignsAddressesInPositionOrderAndCarriesIo) {
    loop_target("t1", make_wwpn(0x11));
    loop_target("t2", make_wwpn(0x12));
    auto n = loop_nport(0xE8);
    settle();
    ASSERT_TRUE(n->link_up());
    LinkInfo l = n->port().link();
    EXPECT_EQ(l.topology, Topology::kPrivateLoop);
    EXPECT_EQ(l.speed_gbps, 4u);
    EXPECT_EQ(l.al_pa, 0xE8);  // its hard address
    // The targets have no hard address and take 0x01 and 0x02 in attach order; the host port's
    // 0xE8 comes last.
    EXPECT_EQ(l.loop_map, (std::vector<uint8_t>{0x01, 0x02, 0xE8}));
    // On a private loop the port ID is the bare AL_PA, with the upper two bytes zero.
    EXPECT_EQ(fabric.find_target("t1")->port_id(), 0x000001u);

    // No FL_Port: a fabric login goes nowhere.
    EXPECT_FALSE(n->flogi());
    EXPECT_EQ(n->port().counters().rejected_by_fabric, 1u);

    // No fabric login has supplied an ID, so the script takes its AL_PA as source address before
    // the PLOGI.
    n->set_id(0xE8);
    ASSERT_TRUE(n->plogi(0x000002));
    ASSERT_TRUE(n->prli(0x000002));
    // READ CAPACITY (10), opcode 0x25, returns 8 bytes, which is the length expected here.
    auto r = n->scsi_retry_ua(0x000002, 0, hex("25 00 00 00 00 00 00 00 00 00"), 8);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status, 0);
}

TEST_F(LoopTest, LipAndDepartureReinitialiseTheLoopKeepingAddresses) {
    loop_target("t1", make_wwpn(0x11));
    Target& t2 = loop_target("t2", make_wwpn(0x12));
    auto n = loop_nport(0);
    ASSERT_TRUE(n->link_up());
    settle();
    EXPECT_EQ(n->port().link().al_pa, 0x04);  // soft address after 0x01 and 0x02
    // Counted only after settle(), so that bring-up events are not mistaken for the one the LIP
    // causes.
    size_t events = n->link_events.size();
    loop.lip();
    settle();
    ASSERT_EQ(n->link_events.size(), events + 1);
    EXPECT_EQ(n->link_events.back().kind, LinkEventKind::kLoopInitialised);
    EXPECT_EQ(n->link_events.back().link.loop_map, (std::vector<uint8_t>{0x01, 0x02, 0x04}));
    // Removing a port reinitialises the loop by itself. The host port keeps 0x04 and does not move
    // down to the freed 0x02, so the map has a gap.
    fabric.detach(t2);
    settle();
    ASSERT_EQ(n->link_events.size(), events + 2);
    EXPECT_EQ(n->link_events.back().link.loop_map, (std::vector<uint8_t>{0x01, 0x04}));
    EXPECT_EQ(n->port().link().al_pa, 0x04);
}

TEST_F(LoopTest, PublicLoopLogsInThroughTheFlPortAndGetsFanAfterLip) {
    Switch& sw = add_switch("sw1", 1);
    // The loop joins the switch before any port attaches, so they all come up on a public loop.
    // F_Port 5 becomes the middle byte of their addresses.
    fabric.attach_loop(loop, sw, 5);
    Target& on_loop = loop_target("t1", make_wwpn(0x11));
    add_target("t9", make_wwpn(0x19), &sw, {{}}, 9);
    auto n = loop_nport(0);
    ASSERT_TRUE(n->link_up());
    settle();
    EXPECT_EQ(n->port().link().topology, Topology::kPublicLoop);
    EXPECT_EQ(n->port().link().loop_map.front(), 0x00);  // the FL_Port leads the map
    ASSERT_TRUE(n->flogi());
    // The ID is the domain, the F_Port and the AL_PA, one byte each: domain 1, port 5 and AL_PA
    // 0x01 make 0x010501 for t1.
    EXPECT_EQ(n->id(), 0x010500u | n->port().link().al_pa);
    EXPECT_EQ(on_loop.port_id(), 0x010501u);
    // The test sends no login for t1, so an entry here shows that the target logged in to the
    // fabric on its own.
    const NameServerEntry* e = fabric.name_server_entry(0x010501);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->port_type, 0x02);    // NL_Port
    ASSERT_TRUE(n->plogi(0x010501));  // on the loop
    ASSERT_TRUE(n->plogi(0x010900));  // through the FL_Port and the switch

    // Taken before the LIP, so the wait below ends on a new sequence and back() is the FAN.
    size_t before = n->unsolicited.size();
    loop.lip();
    ASSERT_TRUE(n->wait_unsolicited(before + 1));
    const Sequence& fan = n->unsolicited.back();
    EXPECT_EQ(fan.s_id, kFabricLoginServer);
    // After the command word come the loop's fabric address 0x010500, the F_Port name and the
    // fabric name. A port compares them with its login to learn whether it is still on the same
    // fabric.
    EXPECT_EQ(fan.payload,
              hex("60 00 00 00  00 01 05 00  20 05 00 00 5e 00 00 01  10 00 00 00 5e 00 00 01"));
    // The address was kept, so the fabric login stands.
    EXPECT_TRUE(fabric.name_server_entry(n->id()));
}

struct P2pCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    Wwn host_wwpn;
    PortId host_id;  // the N_Port ID the host ends with
    PortId target_id;
};

class PointToPointTest : public FabricTest, public ::testing::WithParamInterface<P2pCase> {};

TEST_P(PointToPointTest, FlogiWithoutFPortBitThenTheHigherNameAssignsIds) {
    const P2pCase& c = GetParam();
    HostPortConfig hc;
    hc.name = "hba";
    hc.wwpn = c.host_wwpn;
    hc.wwnn = c.host_wwpn ^ 1;
    auto p = fabric.add_host_port(hc);
    // This name lies between the two hosts of the cases: above 0x2100'0000'5e00'0001 in the low
    // bytes, below 0x2f00'0000'5e00'0001 in the first.
    Target& t = add_target("t", 0x2100'0000'5e00'8000ull, nullptr);
    fabric.connect_point_to_point(*p, t);
    ScriptedNport n(host, p);
    ASSERT_TRUE(n.link_up());
    EXPECT_EQ(p->link().topology, Topology::kPointToPoint);
    EXPECT_EQ(p->link().speed_gbps, 8u);  // the target's maximum

    // The FLOGI is built field by field and sent with exchange(), which hands back the accept
    // whose bytes are checked below.
    Sequence f;
    f.r_ctl = rctl::kElsRequest;
    f.type = fctype::kEls;
    f.d_id = kFabricLoginServer;
    f.f_ctl = fctl::kRequest;
    f.payload.assign(116, 0);
    f.payload[0] = els::kFlogi;
    // Bytes 20 to 27 of a login payload hold the port name. The two sides compare these names to
    // settle which one assigns the addresses.
    wire::put64(f.payload, 20, c.host_wwpn);
    auto acc = n.exchange(f);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->command(), els::kLsAcc);
    EXPECT_EQ(acc->payload[8] & 0x10, 0);  // an N_Port answers
    EXPECT_EQ(be64(acc->payload, 20), t.wwpn());
    // The target sent its own FLOGI too.
    ASSERT_TRUE(n.wait_unsolicited(1));
    EXPECT_EQ(n.unsolicited[0].command(), els::kFlogi);

    // The side with the higher port name picks both addresses and sends the PLOGI. The target
    // learns its own from the D_ID of that PLOGI, so the host must set its source ID first.
    if (c.host_wwpn > t.wwpn()) {
        n.set_id(c.host_id);
        ASSERT_TRUE(n.plogi(c.target_id));
    } else {
        // The target chose: its PLOGI names both addresses.
        ASSERT_TRUE(n.wait_unsolicited(2));
        // Index 1, because the target's FLOGI is at index 0.
        const Sequence& plogi = n.unsolicited[1];
        EXPECT_EQ(plogi.command(), els::kPlogi);
        EXPECT_EQ(plogi.s_id, c.target_id);
        EXPECT_EQ(plogi.d_id, c.host_id);
        n.set_id(plogi.d_id);
    }
    // Both branches meet here with the IDs settled; the rest is the same whichever side assigned
    // them.
    settle();
    EXPECT_EQ(t.port_id(), c.target_id);
    ASSERT_TRUE(n.prli(c.target_id));
    auto r = n.scsi_retry_ua(c.target_id, 0, hex("00 00 00 00 00 00"), 0);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.status, 0);
}

// In TargetIsActive the host has the lower name, so the target keeps 1 and gives the host 2. In
// HostIsActive the host takes 0xEF and gives the target 0xE8.
INSTANTIATE_TEST_SUITE_P(
    Sides, PointToPointTest,
    ::testing::Values(P2pCase{"TargetIsActive", 0x2100'0000'5e00'0001ull, 0x000002, 0x000001},
                      P2pCase{"HostIsActive", 0x2f00'0000'5e00'0001ull, 0x0000EF, 0x0000E8}),
    [](const auto& info) { return std::string(info.param.name); });

class NpivTest : public FabricTest {
  protected:
    // The lambda runs in place so that the NPIV limit is set before the switch is added. Its
    // explicit return type keeps the reference; a deduced one would drop it. sw must stay declared
    // before n, whose initialiser uses it.
    Switch& sw = [&]() -> Switch& {
        SwitchConfig c;
        c.name = "sw1";
        c.domain = 1;
        // Counts the IDs beyond the one from FLOGI: 0x010401 and 0x010402 are granted and a third
        // FDISC is refused.
        c.npiv_ids_per_port = 2;
        return fabric.add_switch(c);
    }();
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 4);
};

TEST_F(NpivTest, FdiscAssignsFurtherIdsUntilNoneAreLeft) {
    ASSERT_TRUE(n->link_up());
    uint8_t reason = 0, explanation = 0;
    PortId id = 0;
    EXPECT_FALSE(n->fdisc(make_wwpn(0x101), make_wwnn(0x101), &id, &reason, &explanation));
    EXPECT_EQ(reason, 0x09);
    EXPECT_EQ(explanation, 0x1E);  // FDISC before FLOGI
    ASSERT_TRUE(n->flogi());
    EXPECT_EQ(n->id(), 0x010400u);
    ASSERT_TRUE(n->fdisc(make_wwpn(0x101), make_wwnn(0x101), &id));
    EXPECT_EQ(id, 0x010401u);
    ASSERT_TRUE(n->fdisc(make_wwpn(0x102), make_wwnn(0x102), &id));
    EXPECT_EQ(id, 0x010402u);
    EXPECT_FALSE(n->fdisc(make_wwpn(0x103), make_wwnn(0x103), &id, &reason, &explanation));
    EXPECT_EQ(reason, 0x09);
    EXPECT_EQ(explanation, 0x29);
    EXPECT_EQ(n->port().assigned_ids(), (std::vector<PortId>{0x010400, 0x010401, 0x010402}));
    EXPECT_EQ(fabric.name_server_entry(0x010402)->port_name, make_wwpn(0x102));

    // A virtual port logs out; its ID is free again for the next FDISC.
    ScriptedNport& v = *n;
    // The LOGO must leave from the virtual ID it ends. The payload repeats that ID, 0x010401,
    // followed by the virtual port's name.
    v.set_id(0x010401);
    auto logo = v.els(kFabricLoginServer, hex("05 00 00 00  00 01 04 01  21 00 00 00 5e 00 01 01"));
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->command(), els::kLsAcc);
    EXPECT_FALSE(fabric.name_server_entry(0x010401));
    v.set_id(0x010400);
    // The name refused above now gets 0x010401, the ID just freed, while 0x010402 is still taken.
    ASSERT_TRUE(n->fdisc(make_wwpn(0x103), make_wwnn(0x103), &id));
    EXPECT_EQ(id, 0x010401u);
    // A new FLOGI ends every login of the link.
    ASSERT_TRUE(n->flogi());
    EXPECT_EQ(n->port().assigned_ids(), (std::vector<PortId>{0x010400}));
}

TEST_F(NpivTest, VirtualPortReachesTargetsWithItsOwnId) {
    Target& t = add_target("t", make_wwpn(0x200), &sw, {{}}, 8);
    ASSERT_TRUE(n->link_up());
    ASSERT_TRUE(n->flogi());
    PortId vp = 0;
    ASSERT_TRUE(n->fdisc(make_wwpn(0x101), make_wwnn(0x101), &vp));
    // The target records a login by source ID, so the PLOGI has to go out under the virtual ID.
    // The base ID 0x010400 shares the link but stays logged out.
    n->set_id(vp);
    ASSERT_TRUE(n->plogi(0x010800));
    EXPECT_TRUE(t.logged_in(vp));
    EXPECT_FALSE(t.logged_in(0x010400));
}

// What the network presents to a host port: the FCP targets of its fabric (ISLs included) it is
// zoned with, once it has logged in; not an initiator, a port of another fabric, a port zoned
// away, nor one whose link is down; on a private loop its loop's targets.
TEST_F(FabricTest, TargetsPresentedToAPortAreThoseOfItsFabricZonedWithIt) {
    // Each target left out fails for one reason: "away" is on s1 but not in zone z, "other" is
    // zoned but s2 has no ISL, "host" is zoned but an initiator, and "looped" sits on a loop
    // without a switch. The port added below uses the first zone member's name.
    build_network_from_text(fabric, R"({
      "switches": [{"name": "s1", "domain": 1}, {"name": "s2", "domain": 2},
                   {"name": "s3", "domain": 3}],
      "isls": [["s1", "s3"]],
      "loops": [{"name": "l"}],
      "targets": [{"name": "near", "wwpn": "0x5000000000000001", "attach": {"switch": "s1"}},
                  {"name": "away", "wwpn": "0x5000000000000002", "attach": {"switch": "s1"}},
                  {"name": "isl", "wwpn": "0x5000000000000003", "attach": {"switch": "s3"}},
                  {"name": "other", "wwpn": "0x5000000000000004", "attach": {"switch": "s2"}},
                  {"name": "host", "wwpn": "0x5000000000000005", "role": "initiator",
                   "attach": {"switch": "s1"}},
                  {"name": "looped", "wwpn": "0x5000000000000006", "attach": {"loop": "l"}}],
      "zones": [{"name": "z", "members": ["0x2100000000000001", "0x5000000000000001",
                 "0x5000000000000003", "0x5000000000000004", "0x5000000000000005"]}]})");
    auto n = nport("hba", 0x2100000000000001, fabric.find_switch("s1"));
    ASSERT_TRUE(n->link_up());
    // Keeps the order the fabric returns, so the comparisons below check order as well as
    // membership.
    auto names = [&](Port& port) {
        std::vector<std::string> out;
        for (Target* t : fabric.targets_presented_to(port))
            out.push_back(t->name());
        return out;
    };
    EXPECT_EQ(names(n->port()), std::vector<std::string>{}) << "before its fabric login";
    ASSERT_TRUE(n->flogi());
    EXPECT_EQ(names(n->port()), (std::vector<std::string>{"near", "isl"}));
    fabric.disappear(*fabric.find_target("near"));
    settle();
    EXPECT_EQ(names(n->port()), std::vector<std::string>{"isl"});
    // With no zones at all nothing is held back, so "away" appears. "near" stays out because its
    // link is down, not because of zoning.
    fabric.set_zones({});
    settle();
    EXPECT_EQ(names(n->port()), (std::vector<std::string>{"away", "isl"}));

    // Created without a switch, then put on the loop. No FLOGI follows, since a private loop has
    // no fabric to log in to.
    auto on_loop = nport("lhba", 0x2100000000000002);
    fabric.attach(on_loop->port(), *fabric.find_loop("l"));
    ASSERT_TRUE(on_loop->link_up());
    EXPECT_EQ(names(on_loop->port()), std::vector<std::string>{"looped"});
}

TEST_F(FabricTest, SwitchWithoutNpivClearsTheBitAndRefusesFdisc) {
    SwitchConfig c;
    c.name = "sw0";
    c.domain = 3;
    c.npiv_ids_per_port = 0;
    Switch& sw = fabric.add_switch(c);
    auto n = nport("hba", make_wwpn(1), &sw, 0);
    ASSERT_TRUE(n->link_up());
    Bytes flogi(116, 0);
    flogi[0] = els::kFlogi;
    auto acc = n->els(kFabricLoginServer, flogi);
    ASSERT_TRUE(acc);
    // Bit 0x20 of byte 8 in the accept is how a fabric announces that it assigns further IDs on
    // one link.
    EXPECT_EQ(acc->payload[8] & 0x20, 0);
    // The raw FLOGI went through els(), so the script takes its ID from the address the accept was
    // sent to.
    n->set_id(acc->d_id);
    uint8_t reason = 0;
    EXPECT_FALSE(n->fdisc(make_wwpn(0x101), 0, nullptr, &reason));
    // Differs from the 0x09 given when FDISC comes before FLOGI or the IDs run out: here the
    // command itself is refused.
    EXPECT_EQ(reason, 0x0B);
}

// The switch hands its assigned name to the port on the F_Port listed, none elsewhere, and none
// once the port leaves the switch for a loop.
TEST_F(FabricTest, FabricAssignedPortNamesFollowTheFPort) {
    SwitchConfig c;
    c.name = "sw0";
    c.domain = 2;
    // The key is the F_Port number, so only the port attached at 3 receives the name.
    c.assigned_port_names = {{3, 0x2F00'0011'2233'4455ull}};
    Switch& sw = fabric.add_switch(c);
    HostPortConfig hp;
    hp.name = "hba";
    hp.wwpn = make_wwpn(1);
    hp.wwnn = make_wwnn(1);
    auto listed = fabric.add_host_port(hp);
    hp.name = "hba2";
    hp.wwpn = make_wwpn(2);
    hp.wwnn = make_wwnn(2);
    auto other = fabric.add_host_port(hp);
    // Zero means that no name is assigned.
    EXPECT_EQ(listed->fabric_assigned_port_name(), 0u) << "not attached";
    fabric.attach(*listed, sw, 3);
    fabric.attach(*other, sw, 4);
    EXPECT_EQ(listed->fabric_assigned_port_name(), 0x2F00'0011'2233'4455ull);
    EXPECT_EQ(other->fabric_assigned_port_name(), 0u);
    Loop& loop = fabric.add_loop({"loop1", 4});
    // Attaching to the loop moves the port off the switch with no detach in between, and the
    // assigned name goes with the old F_Port.
    fabric.attach(*listed, loop);
    EXPECT_EQ(listed->fabric_assigned_port_name(), 0u);
}

}  // namespace
}  // namespace sim::fabric::testing

namespace sim::fabric::testing {
namespace {

// The host and the port are declared outside the block so that both outlive the fabric, which is
// destroyed at its end.
TEST(FabricLifetimeTest, HostPortOutlivingTheFabricIsInertAndPendingEventsAreDropped) {
    sim::Host host;
    std::shared_ptr<HostPort> port;
    {
        Fabric fabric(host);
        SwitchConfig c;
        c.name = "sw";
        c.domain = 1;
        Switch& sw = fabric.add_switch(c);
        port = fabric.add_host_port({"hba", make_wwpn(1), make_wwnn(1)});
        fabric.attach(*port, sw);
        bool got_event = false;
        // got_event dies with the block, so a link event delivered later would write through a
        // dangling reference.
        port->set_link_handler([&](const LinkEvent&) { got_event = true; });
        port->enable();  // link-up still pending when the fabric goes
        EXPECT_FALSE(got_event);
    }
    // Runs the clock on after the fabric is gone, when a link-up still queued would fire.
    host.run_for(10 * kMillisecond);
    EXPECT_FALSE(port->link_up());
    EXPECT_FALSE(port->attached());
    // Calls on the orphaned port must return without reaching for the fabric: sending fails,
    // disabling does nothing harmful and the table is empty.
    EXPECT_FALSE(port->send(Sequence{}));
    port->disable();
    EXPECT_TRUE(port->fcf_table().empty());
}

}  // namespace
}  // namespace sim::fabric::testing
