// The "nvme" object of a lab file: what it builds, and the element a malformed one names.
#include "sim/fabric/lab.h"
#include "sim/fabric/nvme/nvme_testing.h"

namespace sim::fabric::nvme::testing {
namespace {

// Feeds lab descriptions as JSON text through build_network_from_text and checks the outcome from
// outside. One test inspects the objects built, one the path at the start of each error message,
// and one runs the simulated host forward to see scheduled events take effect. The fixture's
// fabric lives on the host inherited from HostTest, so host.run_for is what lets events fire.
class NvmeLabFileTest : public sim::testing::HostTest {
  protected:
    Fabric fabric{host};
};

TEST_F(NvmeLabFileTest, DescriptionBuildsPortsSubsystemsNamespacesAndDiscoveryRecords) {
    // "both" mixes LUNs with NVMe and leaves "target" to its default of true; "disc" gives no nqn,
    // so the discovery default has to supply it.
    build_network_from_text(fabric, R"({
      "switches": [{"name": "sw1"}],
      "targets": [
        {"name": "both", "wwpn": "0x2100000000000a01", "attach": {"switch": "sw1"},
         "luns": [{"lun": 0}],
         "nvme": {"initiator": true, "portid": 9, "subsystems": [
           {"nqn": "nqn.lab:x", "mqes": 63, "max_io_queues": 3, "nn": 40,
            "namespaces": [{"nsid": 4, "size_gib": 2, "block_size": 4096, "rescap": 3,
                            "nguid": "00112233445566778899aabbccddeeff"}]}]}},
        {"name": "disc", "wwpn": "0x2100000000000a02", "attach": {"switch": "sw1"},
         "nvme": {"subsystems": [{"discovery": true, "list_fabric_subsystems": false,
           "extra_entries": [{"count": 40, "subnqn": "nqn.lab:far", "traddr": "t"},
                             {"subtype": 1, "subnqn": "nqn.lab:ref"}]}]}}]})");
    NvmePort* both = find_nvme_port(fabric, "both");
    ASSERT_NE(both, nullptr);
    EXPECT_TRUE(both->target().config().fcp) << "a port with LUNs serves FCP too";
    EXPECT_EQ(both->name_server_features(), 0x03);
    EXPECT_EQ(both->config().portid, 9);
    Subsystem* x = both->subsystem("nqn.lab:x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->config().mqes, 63);
    EXPECT_EQ(x->config().max_io_queues, 3);
    EXPECT_EQ(x->nn(), 40u);
    Namespace* ns = x->find_namespace(4);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->blocks(), 524288u);  // 2 GiB of 4 KiB blocks
    EXPECT_EQ(ns->block_size(), 4096u);
    EXPECT_EQ(ns->config().rescap, 3);
    // The last byte shows that all 32 digits were converted and kept in order.
    EXPECT_EQ(ns->config().nguid[15], 0xFF);
    NvmePort* disc = find_nvme_port(fabric, "disc");
    ASSERT_NE(disc, nullptr);
    EXPECT_FALSE(disc->target().config().fcp);
    const SubsystemConfig& d = disc->subsystems()[0]->config();
    EXPECT_EQ(d.nqn, kDiscoveryNqn);
    // 40 numbered copies plus one single record make 41. The assert also guards the two indexes
    // below: 39 is the last copy, 40 the referral.
    ASSERT_EQ(d.extra_entries.size(), 41u);
    EXPECT_EQ(d.extra_entries[39].subnqn, "nqn.lab:far.39");
    EXPECT_EQ(d.extra_entries[40].subtype, 1);
    EXPECT_EQ(nvme_ports(fabric).size(), 2u);
}

TEST_F(NvmeLabFileTest, MalformedDescriptionsNameTheElement) {
    // Pairs the value of an "nvme" key with the path its error must begin with. A bad field is
    // named down to its key; a missing nqn or an unknown event or subsystem stops at the enclosing
    // element.
    struct Case {
        const char* nvme;
        const char* names;
    } cases[] = {
        {R"({"subsystems": [{"namespaces": [{}]}]})", "targets[0].nvme.subsystems[0]"},
        {R"({"subsystems": [{"nqn": "q", "namespaces": [{"block_size": 1024}]}]})",
         "targets[0].nvme.subsystems[0].namespaces[0].block_size"},
        {R"({"subsystems": [{"nqn": "q", "namespaces": [{"nguid": "0011"}]}]})",
         "targets[0].nvme.subsystems[0].namespaces[0].nguid"},
        {R"({"subsystems": [{"nqn": "q"}], "events": [{"do": "explode"}]})",
         "targets[0].nvme.events[0]"},
        {R"({"subsystems": [{"nqn": "q"}], "events": [{"do": "set_nn", "subsystem": "r"}]})",
         "targets[0].nvme.events[0]"},
        {R"({"subsystems": [{"nqn": "q"}], "events": [{"do": "command", "action": "x"}]})",
         "targets[0].nvme.events[0].action"},
        {R"({"subsystems": [{"nqn": "q", "mqes": "many"}]})", "targets[0].nvme.subsystems[0].mqes"},
    };
    for (const Case& c : cases) {
        // A new fabric for each case, since all of them declare the same target name and wwpn.
        Fabric f(host);
        // The closing text ends the target, the list and the document. With a single target in the
        // list, each expected path starts at targets[0].
        std::string lab =
            std::string(R"({"targets": [{"name": "t", "wwpn": "0x2100000000000a01", "nvme": )") +
            c.nvme + "}]}";
        try {
            build_network_from_text(f, lab);
            // Reached only if no exception was thrown. It records the failure without leaving the
            // loop, so later cases still run.
            ADD_FAILURE() << "accepted: " << c.nvme;
        } catch (const LabError& e) {
            // rfind with position 0 can match only at the very start, so this tests for a prefix
            // and leaves the rest of the message free.
            EXPECT_EQ(std::string(e.what()).rfind(c.names, 0), 0u) << e.what();
        }
    }
}

// The pauses fall between events: checks happen at 15, 25 and 35 ms, with events due at 10, 20 and
// 30 ms.
TEST_F(NvmeLabFileTest, ScheduledEventsChangeTheSubsystemAtTheirTime) {
    build_network_from_text(fabric, R"({
      "switches": [{"name": "sw1"}],
      "targets": [{"name": "a", "wwpn": "0x2100000000000a01", "attach": {"switch": "sw1"},
        "nvme": {"subsystems": [{"nqn": "q", "namespaces": [{"nsid": 1}, {"nsid": 2}]}],
          "events": [{"at_ms": 10, "do": "remove_namespace", "subsystem": "q", "nsid": 2},
                     {"at_ms": 20, "do": "add_namespace", "subsystem": "q",
                      "namespace": {"nsid": 7, "block_size": 4096}},
                     {"at_ms": 30, "do": "set_nn", "subsystem": "q", "nn": 2000}]}}]})");
    NvmePort& p = *find_nvme_port(fabric, "a");
    Subsystem& q = *p.subsystem("q");
    host.run_for(15 * kMillisecond);
    EXPECT_EQ(q.find_namespace(2), nullptr);
    // Namespace 7 is not due until 20 ms, so finding it now would mean the event ran early.
    EXPECT_EQ(q.find_namespace(7), nullptr);
    host.run_for(10 * kMillisecond);
    ASSERT_NE(q.find_namespace(7), nullptr);
    EXPECT_EQ(q.find_namespace(7)->block_size(), 4096u);
    // No "nn" was configured, so the count follows the highest NSID, which the added namespace
    // raised from 2 to 7.
    EXPECT_EQ(q.nn(), 7u);
    host.run_for(10 * kMillisecond);
    // An explicit NN replaces the derived value, even far above the highest NSID of 7.
    EXPECT_EQ(q.nn(), 2000u);
}

}  // namespace
}  // namespace sim::fabric::nvme::testing
