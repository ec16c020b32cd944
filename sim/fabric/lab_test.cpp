// The lab-file description: every element builds as the code API would build it, scheduled
// events change the network at their time, and malformed descriptions name the culprit.
#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/lab.h"

namespace sim::fabric::testing {
namespace {

// Feeds JSON network descriptions to build_network_from_text() and checks the Fabric that results,
// then what ports receive as scheduled events fire. LabTest adds nothing of its own to FabricTest,
// from which the tests take `fabric` and `host`. The event tests share an order: build, bring up
// and log in a ScriptedNport, then run the host past an event's time and look at the RSCN log or
// at the port's unsolicited frames. The logins have to be done before the first event, or its RSCN
// would find no registered port. LabErrorTest adds a table of malformed descriptions and looks for
// a part of the message in the LabError.
class LabTest : public FabricTest {};

TEST_F(LabTest, EveryElementKindBuildsFromTheDescription) {
    // Here the description sits under a "network" key, while the other tests pass the bare object;
    // the builder has to take both forms. The values differ from one element to the next (domain
    // 7, port 15, FCF index 3, priority 9), so a mixed-up field shows.
    build_network_from_text(fabric, R"({"network": {
      "switches": [{"name": "core", "domain": 7, "ports": 16, "npiv": 4, "oui": "0x123456",
                    "auth": {"required": true, "host_secret": "hex:00112233", "switch_secret": "s",
                             "hashes": ["md5"], "dh_groups": [0], "behaviour": "wrong_response"}}],
      "loops": [{"name": "l", "speed": 2, "fl_port": {"switch": "core", "port": 15}}],
      "fcoe": [{"name": "lan", "fcfs": [{"switch": "core", "index": 3, "priority": 9, "vlans": [7]}]}],
      "host_ports": [{"name": "h", "wwpn": "0x2100000000000001", "attach": {"fcoe": "lan"}}],
      "targets": [{"name": "tape", "wwpn": "50:00:00:00:00:00:00:01", "retry": true, "role": "target",
                   "attach": {"loop": "l"}, "luns": [{"lun": 0, "count": 3, "blocks": 100,
                   "peripheral_type": 1, "protection": 2,
                   "inquiry_vendor_specific": {"size": 76, "at": {"74": "80", "0x2": "0a0b"}}}]}],
      "zones": [{"name": "z", "members": ["0x2100000000000001", "50:00:00:00:00:00:00:01"]}]
    }})");
    Switch* sw = fabric.find_switch("core");
    ASSERT_TRUE(sw);
    EXPECT_EQ(sw->domain(), 7);
    EXPECT_EQ(sw->config().npiv_ids_per_port, 4u);
    // The shift binds tighter than the mask, so this reads bits 24 to 47 of the 64-bit port name,
    // where the configured OUI belongs.
    EXPECT_EQ(sw->fabric_port_name(0) >> 24 & 0xFFFFFF, 0x123456u);
    // The explicit length of 4 is needed because the secret starts with a zero byte: built from
    // the bare literal, the string would end there and be empty.
    EXPECT_EQ(sw->auth().host_secret, std::string("\x00\x11\x22\x33", 4));
    EXPECT_EQ(sw->auth().hashes, std::vector<uint32_t>{dhchap::kHashMd5});
    EXPECT_EQ(sw->auth().behaviour, AuthBehaviour::kWrongResponse);
    ASSERT_TRUE(fabric.find_loop("l"));
    EXPECT_TRUE(fabric.find_loop("l")->is_public());
    // The FCF is looked up by the "index" of the description, not by its place in the list: it is
    // the first entry, yet found as 3. The ASSERT guards the dereference below.
    ASSERT_TRUE(fabric.find_fcoe_network("lan")->fcf(3));
    EXPECT_EQ(fabric.find_fcoe_network("lan")->fcf(3)->record().priority, 9);
    Target* t = fabric.find_target("tape");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->config().retry);
    ASSERT_TRUE(t->lun(2));
    EXPECT_FALSE(t->lun(3));
    ASSERT_EQ(t->luns().size(), 3u);  // "count": 3 made LUNs 0, 1 and 2, in that order
    for (uint64_t n = 0; n < 3; ++n)
        EXPECT_EQ(t->luns()[n]->lun(), n);
    EXPECT_EQ(t->lun(2)->config().peripheral_type, 1);
    EXPECT_EQ(t->lun(2)->config().protection_type, 2);
    // The expected bytes start as 76 zeros, since "at" fills in offsets and leaves the rest zero.
    // Its keys are offsets in decimal ("74") or hex ("0x2"), and a value may span several bytes:
    // "0a0b" at 2 sets bytes 2 and 3.
    std::vector<uint8_t> extra(76, 0);
    extra[2] = 0x0A, extra[3] = 0x0B, extra[74] = 0x80;
    EXPECT_EQ(t->lun(2)->config().inquiry_vendor_specific, extra);
    EXPECT_EQ(fabric.zones().size(), 1u);
    // The target gets its address during loop initialization and login, which need simulated time.
    // The result splits into domain 07, port 0F and AL_PA 01.
    settle();
    EXPECT_EQ(t->port_id(), 0x070F01u);  // public loop behind F_Port 15
}

TEST_F(LabTest, ScheduledEventsChangeTheNetworkAtTheirTime) {
    // The target sits on F_Port 1, so its first address is 0x010100. The three times leave gaps in
    // which the test can look at the network between events.
    build_network_from_text(fabric, R"({
      "switches": [{"name": "sw", "domain": 1}],
      "host_ports": [{"name": "h", "wwpn": "21:00:00:00:5e:00:00:01", "attach": {"switch": "sw", "port": 0}}],
      "targets": [{"name": "t", "wwpn": "21:00:00:00:5e:00:00:10", "attach": {"switch": "sw", "port": 1}}],
      "events": [
        {"at_ms": 5, "do": "disappear", "target": "t"},
        {"at_ms": 10, "do": "reappear", "target": "t", "new_port": true},
        {"at_ms": 12, "do": "fault", "rule": {"action": "drop", "count": 0, "match": {"els": "ECHO"}}}
      ]})");
    // The host port logs in and registers by SCR before 5 ms, so that both topology changes
    // produce an RSCN for it.
    ScriptedNport n(host, fabric.find_host_port("h"));
    ASSERT_TRUE(n.link_up());
    ASSERT_TRUE(n.flogi());
    ASSERT_TRUE(n.scr());
    // The predicate is false throughout, so the run ends at its time limit. 11 ms lies past the
    // reappearance at 10 and before the fault rule at 12.
    host.run_until([] { return false; }, 11 * kMillisecond);
    ASSERT_EQ(fabric.rscn_log().size(), 2u);
    EXPECT_EQ(fabric.rscn_log()[0].pages, std::vector<uint32_t>{0x010100});
    EXPECT_GE(fabric.rscn_log()[0].time, 5 * kMillisecond);
    // "new_port" brings the target back on another F_Port: the second page names port 2
    // (0x010200), not the old 0x010100.
    EXPECT_EQ(fabric.rscn_log()[1].pages, std::vector<uint32_t>{0x010200});
    // The address is read again because it changed with the port; a PLOGI to the old one would not
    // reach the target.
    PortId now = fabric.find_target("t")->port_id();
    ASSERT_TRUE(n.plogi(now));
    // ELS command 0x10 is ECHO, the one the fault rule matches. It has to succeed here so that the
    // failure below can be put down to the rule.
    EXPECT_TRUE(n.els(now, hex("10 00 00 00")));
    host.run_until([] { return false; }, 13 * kMillisecond);
    // The rule's "count" of 0 does not mean that no frame is dropped: the ECHO is lost and the
    // wait for its answer runs out after 5 ms.
    EXPECT_FALSE(n.els(now, hex("10 00 00 00"), 5 * kMillisecond));
}

TEST_F(LabTest, ScheduledRscnAndZoneChangeReachThePortAtTheirTime) {
    // Pages may mix hex text and plain numbers: 16843008 is 0x01010100. The target entry makes two
    // ports and its attach names no port number, since one fixed port could not serve both (see
    // the BusyFPort case).
    build_network_from_text(fabric, R"({
      "switches": [{"name": "sw", "domain": 1}],
      "host_ports": [{"name": "h", "wwpn": "21:00:00:00:5e:00:00:01",
                      "attach": {"switch": "sw", "port": 0}}],
      "targets": [{"name": "t", "count": 2, "wwpn": "21:00:00:00:5e:00:00:10",
                   "attach": {"switch": "sw"}}],
      "events": [
        {"at_ms": 5, "do": "rscn", "port": "h", "pages": ["0x00010200", 16843008]},
        {"at_ms": 8, "do": "zones", "zones": [{"name": "z", "members": ["21:00:00:00:5e:00:00:01",
                                                                     "21:00:00:00:5e:00:00:10"]}]}
      ]})");
    ScriptedNport n(host, fabric.find_host_port("h"));
    ASSERT_TRUE(n.link_up());
    ASSERT_TRUE(n.flogi());
    ASSERT_TRUE(n.scr());
    // Taken after the login, so that whatever was logged before the event does not count.
    const size_t before = fabric.rscn_log().size();
    host.run_until([] { return false; }, 6 * kMillisecond);
    ASSERT_EQ(fabric.rscn_log().size(), before + 1);
    // The "port" of the event is the receiver, addressed by its N_Port ID: domain 1, F_Port 0. The
    // pages name other addresses and arrive in the order given, in a single RSCN.
    EXPECT_EQ(fabric.rscn_log().back().to, 0x010000u);
    EXPECT_EQ(fabric.rscn_log().back().pages, (std::vector<uint32_t>{0x00010200, 0x01010100}));
    EXPECT_GE(fabric.rscn_log().back().time, 5 * kMillisecond);
    // The zones of an event must not take effect when the description is built, but at 8 ms.
    EXPECT_TRUE(fabric.zones().empty());
    host.run_until([] { return false; }, 9 * kMillisecond);
    ASSERT_EQ(fabric.zones().size(), 1u);
    EXPECT_EQ(fabric.zones()[0].members.size(), 2u);
    EXPECT_EQ(fabric.rscn_log().back().pages, std::vector<uint32_t>{0x03000000});  // fabric page
}

// Scheduled link services from the F_Port: a request of a command the port may not know, then
// the ABTS of that exchange.
TEST_F(LabTest, ScheduledElsAndAbtsReachThePortAtTheirTime) {
    // The "abts" event names no exchange, just the port; it has to pick up the one that the "els"
    // event opened 2 ms before.
    build_network_from_text(fabric, R"({
      "switches": [{"name": "sw", "domain": 1}],
      "host_ports": [{"name": "h", "wwpn": "21:00:00:00:5e:00:00:01",
                      "attach": {"switch": "sw", "port": 0}}],
      "events": [
        {"at_ms": 5, "do": "els", "port": "h", "command": "0x7a"},
        {"at_ms": 7, "do": "abts", "port": "h"}
      ]})");
    ScriptedNport n(host, fabric.find_host_port("h"));
    ASSERT_TRUE(n.link_up());
    ASSERT_TRUE(n.flogi());
    const size_t before = n.unsolicited.size();
    host.run_until([] { return false; }, 6 * kMillisecond);
    ASSERT_EQ(n.unsolicited.size(), before + 1);
    // From a bare "command" the event makes a four-byte payload: the command byte and three zeros.
    EXPECT_EQ(n.unsolicited.back().payload, hex("7a 00 00 00"));
    const uint16_t ox_id = n.unsolicited.back().ox_id;
    host.run_until([] { return false; }, 8 * kMillisecond);
    ASSERT_EQ(n.unsolicited.size(), before + 2);
    // R_CTL 0x81 is the basic link service ABTS. The equal OX_ID below shows that it aborts the
    // earlier request and not a new exchange.
    EXPECT_EQ(n.unsolicited.back().r_ctl, 0x81);
    EXPECT_EQ(n.unsolicited.back().ox_id, ox_id);
}

// A run-time sequence of a lab: a target leaves, another joins, the fabric sends a fabric-wide
// RSCN to every registered port and the name server logs one port out. Only registered ports
// hear the RSCNs; one registered for N_Port-detected changes alone hears none of them.
TEST_F(LabTest, RunTimeSequenceReachesTheRegisteredPorts) {
    // "new" has no "attach", so it is built without a connection until the event at 20 ms plugs it
    // in. That event finds a target through the key "port", which elsewhere names host ports.
    build_network_from_text(fabric, R"({
      "switches": [{"name": "sw", "domain": 1}],
      "host_ports": [
        {"name": "full", "wwpn": "21:00:00:00:5e:00:00:01", "attach": {"switch": "sw", "port": 0}},
        {"name": "nport_only", "wwpn": "21:00:00:00:5e:00:00:02", "attach": {"switch": "sw", "port": 1}},
        {"name": "quiet", "wwpn": "21:00:00:00:5e:00:00:03", "attach": {"switch": "sw", "port": 2}}],
      "targets": [
        {"name": "old", "wwpn": "21:00:00:00:5e:00:00:10", "attach": {"switch": "sw", "port": 4}},
        {"name": "new", "wwpn": "21:00:00:00:5e:00:00:11"}],
      "events": [
        {"at_ms": 10, "do": "disappear", "target": "old"},
        {"at_ms": 20, "do": "attach", "port": "new", "attach": {"switch": "sw", "port": 6}},
        {"at_ms": 30, "do": "rscn", "pages": ["0x03000000"]},
        {"at_ms": 40, "do": "name_server_logo", "port": "full"}
      ]})");
    ScriptedNport full(host, fabric.find_host_port("full"));
    ScriptedNport nport_only(host, fabric.find_host_port("nport_only"));
    ScriptedNport quiet(host, fabric.find_host_port("quiet"));
    for (ScriptedNport* p : {&full, &nport_only, &quiet}) {
        ASSERT_TRUE(p->link_up());
        ASSERT_TRUE(p->flogi());
    }
    // The argument is the SCR registration function: 3 asks for all changes, 2 for those detected
    // by N_Ports. "quiet" logs in but sends no SCR.
    ASSERT_TRUE(full.scr(3));
    ASSERT_TRUE(nport_only.scr(2));
    // Without a login to the directory server there would be no session for the LOGO at 40 ms to
    // end.
    ASSERT_TRUE(full.plogi(kDirectoryServer));
    // The marks are set once the logins are over, so the counts below cover just what the four
    // events caused.
    const size_t mark = full.unsolicited.size();
    const size_t nport_mark = nport_only.unsolicited.size();
    const size_t quiet_mark = quiet.unsolicited.size();
    host.run_until([] { return false; }, 50 * kMillisecond);

    // One frame that "full" must receive, in event order. In the RSCNs, 04 is the page length and
    // 00 08 the payload length: four bytes of header and one page. For the target on F_Port 4 the
    // page is 00 01 04 00.
    struct Expected {
        uint8_t command;
        PortId from;
        Bytes payload;
    };
    // F_Port n of domain 1 is N_Port ID 01 nn 00; an RSCN page is format << 24 | address.
    const Expected expected[] = {
        {0x61, 0xFFFFFD, hex("61 04 00 08  00 01 04 00")},  // the old target left
        {0x61, 0xFFFFFD, hex("61 04 00 08  00 01 06 00")},  // the new one joined
        {0x61, 0xFFFFFD, hex("61 04 00 08  03 00 00 00")},  // fabric-wide
        {0x05, 0xFFFFFC, hex("05 00 00 00  00 ff ff fc")},  // the name server's LOGO
    };
    // An exact count, so a surplus frame fails the test too; as an ASSERT it also keeps the
    // indexing in the loop within bounds.
    ASSERT_EQ(full.unsolicited.size(), mark + std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Sequence& got = full.unsolicited[mark + i];
        EXPECT_EQ(got.command(), expected[i].command) << i;
        EXPECT_EQ(got.s_id, expected[i].from) << i;
        // The comparison covers the expected length alone, because a LOGO payload goes on after
        // its first eight bytes with the port name.
        EXPECT_EQ(slice(got.payload, 0, expected[i].payload.size()), expected[i].payload) << i;
    }
    EXPECT_EQ(nport_only.unsolicited.size(), nport_mark) << "function 2: no fabric-detected RSCN";
    EXPECT_EQ(quiet.unsolicited.size(), quiet_mark) << "not registered";
    // The LOGO ended only the directory login: a name-server request now needs a new PLOGI.
    auto refused = full.ct(kDirectoryServer, 0xFC, 0x02, 0x0171, hex("00 00 00 08"));
    // An answer has to come back, as opposed to a timeout, before its R_CTL can be read.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->r_ctl, 0xC2) << "P_RJT";
}

// A description that must be refused. `name` becomes part of the test's name, so it has to be
// unique and made of letters and digits.
struct BadLab {
    const char* name;
    const char* text;
    const char* message;  // part of the error
};

class LabErrorTest : public LabTest, public ::testing::WithParamInterface<BadLab> {};

TEST_P(LabErrorTest, MalformedDescriptionIsRefusedNamingTheElement) {
    try {
        // A LabError is the one exception accepted here; a JSON syntax error has to arrive as one
        // too, which the Syntax case checks. Any other type escapes the handler and fails the
        // test.
        build_network_from_text(fabric, GetParam().text);
        FAIL() << "accepted";
    } catch (const LabError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Events are checked while the network is built, not when they fire: no case runs the host.
// Several name a port "h" that does not exist, yet must fail on the faulty field first. In
// InquiryBytesBeyondTheirSize two bytes at offset 3 end at 5, beyond the size of 4; page
// 0x04000000 has format 4, where 3 is the fabric page. In BusyFPort the first copy takes F_Port 3
// and the second finds it occupied, so the message names targets[0], the entry both come from.
INSTANTIATE_TEST_SUITE_P(
    Cases, LabErrorTest,
    ::testing::Values(
        BadLab{"Syntax", R"({"switches": [)", "network:"},
        BadLab{"UnnamedSwitch", R"({"switches": [{"domain": 1}]})", "switches[0]: needs a name"},
        BadLab{"DuplicateDomain",
               R"({"switches": [{"name": "a", "domain": 1}, {"name": "b", "domain": 1}]})",
               "duplicate domain"},
        BadLab{"UnknownSwitch", R"({"host_ports": [{"name": "h", "wwpn": "0x2100000000000001",
                                    "attach": {"switch": "nope"}}]})",
               "host_ports[0]: no switch"},
        BadLab{"BadWwn", R"({"host_ports": [{"name": "h", "wwpn": "21:00"}]})",
               "not a world-wide name"},
        BadLab{"BadProtection", R"({"targets": [{"name": "t", "wwpn": "0x5000000000000001",
                                    "luns": [{"lun": 0, "protection": 5}]}]})",
               "targets[0].luns[0]: protection"},
        BadLab{"InquiryBytesBeyondTheirSize",
               R"({"targets": [{"name": "t", "wwpn": "0x5000000000000001", "luns": [{"lun": 0,
                   "inquiry_vendor_specific": {"size": 4, "at": {"3": "8000"}}}]}]})",
               "targets[0].luns[0].inquiry_vendor_specific.at.3: the bytes end beyond the size"},
        BadLab{"InquiryBytesNotHex",
               R"({"targets": [{"name": "t", "wwpn": "0x5000000000000001", "luns": [{"lun": 0,
                   "inquiry_vendor_specific": {"size": 4, "at": {"0": "8g"}}}]}]})",
               "inquiry_vendor_specific.at.0: expected an even number of hex digits"},
        BadLab{"UnknownEvent", R"({"events": [{"at_ms": 1, "do": "explode"}]})", "explode"},
        BadLab{"RscnWithoutPages", R"({"events": [{"at_ms": 1, "do": "rscn", "port": "h"}]})",
               "events[0]: an RSCN needs a list of pages"},
        BadLab{"RscnPageOutOfRange",
               R"({"events": [{"do": "rscn", "port": "h", "pages": ["0x04000000"]}]})",
               "events[0]: an RSCN page is format"},
        BadLab{"ElsWithoutCommand", R"({"events": [{"at_ms": 1, "do": "els", "port": "h"}]})",
               "events[0]: \"els\" needs a \"command\" of 1-255"},
        BadLab{"ElsCommandTooLarge", R"({"events": [{"do": "els", "port": "h", "command": 256}]})",
               "events[0]: \"els\" needs a \"command\" of 1-255"},
        BadLab{"ZonesNotAList", R"({"events": [{"do": "zones", "zones": {"members": []}}]})",
               "events[0].zones: expected a list"},
        BadLab{"NegativeCount", R"({"targets": [{"name": "t", "count": -1,
                                    "wwpn": "0x5000000000000001"}]})",
               "targets[0].count: expected a number, got -1"},
        BadLab{"NegativeNumberInText",
               R"({"events": [{"do": "rscn", "port": "h", "pages": ["-1"]}]})",
               "events[0].pages: expected a number, got \"-1\""},
        BadLab{"SignedNumberInText",
               R"({"events": [{"do": "rscn", "port": "h", "pages": [" +5"]}]})",
               "events[0].pages: expected a number"},
        BadLab{"SecretHexOddDigits",
               R"({"switches": [{"name": "s", "domain": 1, "auth":
                   {"host_secret": "hex:123", "switch_secret": "x"}}]})",
               "auth.host_secret: expected text, or hex: followed by pairs"},
        BadLab{"SecretHexNotHex",
               R"({"switches": [{"name": "s", "domain": 1, "auth":
                   {"host_secret": "abc", "switch_secret": "hex:zz"}}]})",
               "auth.switch_secret: expected text, or hex: followed by pairs"},
        BadLab{"BusyFPort", R"({"switches": [{"name": "s", "domain": 1}],
               "targets": [{"name": "t", "count": 2, "wwpn": "0x5000000000000001",
                            "attach": {"switch": "s", "port": 3}}]})",
               "targets[0]: F_Port 3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::fabric::testing
