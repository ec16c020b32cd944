// The NVMe fault hooks, each as a host sees it: lost and rejected link services, a refused
// Connect, RDY late, never set or never cleared, a chosen status, a dropped completion, a
// short transfer, unanswered keep-alives, namespaces and NN changing between passes, and the
// port lost and back under a new N_Port ID.
#include "sim/fabric/nvme/nvme_testing.h"

namespace sim::fabric::nvme::testing {
namespace {

// The address the port is expected to get from add_port. The lost-port test checks that the port
// returns under a different one.
constexpr PortId kPort = 0x010100;
const std::string kNqn = "nqn.2026-01.test:faults";

// The port and subsystem are built with the fixture, and SetUp only logs the host in. Each test
// makes its own association, because several of them arm a fault between login and a ready
// controller.
class NvmeFaultTest : public NvmeTest {
  protected:
    NvmePort& port = add_port("nvme", 0x100, {[] {
                                  SubsystemConfig s;
                                  s.nqn = kNqn;
                                  // CAP.TO counts units of 500 ms. The 3 s waits in the RDY test
                                  // are chosen to exceed the resulting 2 s.
                                  s.cap_timeout = 4;  // 2 s
                                  s.namespaces = {{.nsid = 1, .blocks = 256, .block_size = 512},
                                                  {.nsid = 2, .blocks = 64, .block_size = 4096}};
                                  return s;
                              }()},
                              1);
    // Must stay below port: members are initialised in declaration order and this one reads port.
    Subsystem& sub = *port.subsystem(kNqn);
    Session s;

    void SetUp() override {
        NvmeTest::SetUp();
        ASSERT_TRUE(login(*n, h, kPort));
    }
    // Brings s to a ready controller with one I/O queue, qid 1. It returns void because the ASSERT
    // macros leave a function with a plain return.
    void io_ready() {
        ASSERT_TRUE(h.associate(s, kPort, kNqn));
        ASSERT_EQ(h.open_io_queues(s, 1, 31), 1);
    }
    // Reads CSTS (offset 0x1C) through the admin queue of s, so Connect must have succeeded on s
    // first. Bit 0 is RDY.
    uint32_t csts() { return uint32_t(h.run(s, 0, NvmeHost::property_get(0x1C, false)).result); }
    // Identify with CNS 2 returns up to 1,024 ascending NSIDs in 4,096 bytes. A shorter list ends
    // at a zero entry, which is not a valid NSID, so the loop stops there or after 1,024 entries.
    std::vector<uint32_t> active_list() {
        Completion r = h.run(s, 0, NvmeHost::identify(2));
        std::vector<uint32_t> ids;
        for (size_t k = 0; k < 1024 && le32(r.data, 4 * k); ++k)
            ids.push_back(uint32_t(le32(r.data, 4 * k)));
        return ids;
    }
};

// Each case arms a fault for count requests, sends exactly that many, then expects one more to be
// accepted, which shows that the fault is used up.
TEST_F(NvmeFaultTest, LinkServiceFaultsLoseOrRejectTheNextRequestsOfTheirKind) {
    // Command 0x03 is Create Association, and 0x00 matches whichever link service comes next.
    // Reason and explanation are unused for a dropped request.
    struct Case {
        const char* what;
        bool drop;
        uint8_t command, reason, explanation;
        unsigned count;
    } cases[] = {
        {"Create Association lost", true, 0x03, 0, 0, 1},
        {"Create Association refused as busy, twice", false, 0x03, 0x09, 0x00, 2},
        {"any LS refused with a protocol error", false, 0x00, 0x07, 0x2D, 1},
    };
    for (const Case& c : cases) {
        if (c.drop)
            port.fail_next_ls(c.command, c.count);
        else
            port.reject_next_ls(c.command, c.reason, c.explanation, c.count);
        for (unsigned k = 0; k < c.count; ++k) {
            Session t;
            LsReply r = h.create_association(t, kPort, kNqn);
            EXPECT_EQ(r.answered, !c.drop) << c.what;
            // A lost request has no payload, so the reject's fields are read only where an answer
            // is due.
            if (!c.drop) {
                EXPECT_EQ(r.payload[0], 0x01) << c.what;
                EXPECT_EQ(r.reason(), c.reason) << c.what;
                EXPECT_EQ(r.explanation(), c.explanation) << c.what;
            }
        }
        Session t;
        EXPECT_TRUE(h.create_association(t, kPort, kNqn).accepted()) << "after " << c.what;
        ASSERT_TRUE(h.disconnect(t).accepted());
    }
    // A fault for one command leaves the others alone.
    ASSERT_TRUE(h.associate(s, kPort, kNqn));
    // Armed for Create Connection (0x04), so the Disconnect (0x05) that follows must pass it by.
    port.reject_next_ls(0x04, 0x09);
    ASSERT_TRUE(h.disconnect(s).accepted()) << "Disconnect is not the faulted command";
    EXPECT_EQ(port.last_ls(0x05)->at(0), 0x05);
}

TEST_F(NvmeFaultTest, ConnectRefusedOnDemandLeavesNoController) {
    CommandFault refuse;
    // SCT 1, SC 0x82 and DNR come back as 0x200 | 0x104 | 0x8000, which with the phase bit gives a
    // status field of 0x8305.
    refuse.sct = 1;
    refuse.sc = 0x82;
    refuse.dnr = true;
    port.fault_next_command(fabrics_command(0x01), refuse);
    ASSERT_TRUE(h.create_association(s, kPort, kNqn).accepted());
    Completion r = h.run(s, 0, h.connect(s, 0, 0, 0xFFFF));
    ASSERT_TRUE(r.ersp);
    // Status field: DNR bit 15, SCT bits 9-11, SC bits 1-8, phase bit 0.
    EXPECT_EQ(r.status_field, 0x8000 | 1 << 9 | 0x82 << 1 | 1);
    // The refused Connect leaves the association in place without a controller, so the second
    // Connect can use the same association.
    EXPECT_FALSE(port.association(s.association)->controller.has_value());
    EXPECT_TRUE(h.run(s, 0, h.connect(s, 0, 0, 0xFFFF)).success());
}

// Takes one controller through a late enable and a stuck disable, a second through an enable that
// never finishes, then lifts the faults. The order matters because the switches are set on the
// subsystem and stay set until changed.
TEST_F(NvmeFaultTest, ReadyFollowsEnableLateNeverOrNeverClears) {
    ASSERT_TRUE(h.create_association(s, kPort, kNqn).accepted());
    ASSERT_TRUE(h.run(s, 0, h.connect(s, 0, 0, 0xFFFF)).success());
    sub.set_ready_delay(500 * kMillisecond);
    // 0x14 is CC. Bit 0 is EN, and 0x46 in bits 16-23 gives the queue entry sizes as powers of
    // two: 6 for 64-byte submission entries, 4 for 16-byte completion entries.
    ASSERT_TRUE(h.run(s, 0, NvmeHost::property_set(0x14, 0x00460001)).success());
    // 400 ms falls short of the 500 ms delay and the further 200 ms passes it, with about 100 ms
    // to spare on either side.
    host.run_for(400 * kMillisecond);
    EXPECT_EQ(csts() & 1, 0u) << "not yet";
    host.run_for(200 * kMillisecond);
    EXPECT_EQ(csts() & 1, 1u);
    EXPECT_EQ(h.run(s, 0, NvmeHost::identify(1)).sc(), 0);

    sub.set_ready_never_clears(true);
    ASSERT_TRUE(h.run(s, 0, NvmeHost::property_set(0x14, 0x00460000)).success());
    host.run_for(3 * kSecond);
    EXPECT_EQ(csts() & 1, 1u) << "RDY stays set after CC.EN = 0, beyond CAP.TO";

    // A second association gets a controller of its own, since the one on s is still held at RDY =
    // 1 by the fault above.
    Session t;
    sub.set_never_ready(true);
    ASSERT_TRUE(h.create_association(t, kPort, kNqn).accepted());
    ASSERT_TRUE(h.run(t, 0, h.connect(t, 0, 0, 0xFFFF)).success());
    ASSERT_TRUE(h.run(t, 0, NvmeHost::property_set(0x14, 0x00460001)).success());
    host.run_for(3 * kSecond);
    // Sent on t directly because csts() reads the controller of s. Property Get is answered while
    // the controller is not ready, whereas Identify is refused.
    EXPECT_EQ(h.run(t, 0, NvmeHost::property_get(0x1C, false)).result & 1, 0u);
    EXPECT_EQ(h.run(t, 0, NvmeHost::identify(1)).sc(), 0x0C) << "admin commands wait for RDY";
    sub.set_never_ready(false);
    sub.set_ready_never_clears(false);
    // CC.EN on s is already 0 while RDY was kept at 1, so EN is raised and lowered again to give
    // RDY a fresh disable to follow.
    ASSERT_TRUE(h.run(s, 0, NvmeHost::property_set(0x14, 0x00460001)).success());
    ASSERT_TRUE(h.run(s, 0, NvmeHost::property_set(0x14, 0x00460000)).success());
    // The 500 ms ready delay is still set, so the wait is longer than that.
    host.run_for(600 * kMillisecond);
    EXPECT_EQ(csts() & 1, 0u) << "without the fault RDY clears";
}

TEST_F(NvmeFaultTest, CommandFaultsGiveTheChosenStatusDropTheCompletionOrCutTheTransfer) {
    io_ready();
    // Four blocks of 512 bytes, the same 2,048 bytes that the faulted reads ask for.
    Bytes data(4 * 512, 0x77);
    ASSERT_TRUE(h.run(s, 1, NvmeHost::write(1, 0, 4, data)).success());
    // The fault initialisers give action, SCT, SC and DNR, and for the short transfer the byte
    // count to report. SCT 2 with SC 0x81 is expected as 0x400 | 0x102 = 0x502. data_bytes is what
    // reaches the host: the full 2,048 even when the response is dropped or reports 1,024.
    struct Case {
        const char* what;
        CommandKind kind;
        CommandFault fault;
        uint16_t qid;
        Command cmd;
        bool answered;
        uint16_t status;  // status field without the phase bit
        uint32_t transferred;
        size_t data_bytes;
    } cases[] = {
        {"Identify fails with an internal error, do not retry",
         admin_command(0x06),
         {CommandFault::Action::kStatus, 0, 0x06, true},
         0,
         NvmeHost::identify(1),
         true,
         0x8000 | 0x06 << 1,
         0,
         0},
        {"a read gets a media error",
         io_command(0x02),
         {CommandFault::Action::kStatus, 2, 0x81, false},
         1,
         NvmeHost::read(1, 0, 4, 2048),
         true,
         2 << 9 | 0x81 << 1,
         0,
         0},
        {"a read completes without a response",
         io_command(0x02),
         {CommandFault::Action::kDrop},
         1,
         NvmeHost::read(1, 0, 4, 2048),
         false,
         0,
         0,
         2048},
        {"a read reports a short transfer",
         io_command(0x02),
         {CommandFault::Action::kShortTransfer, 0, 0, false, 1024},
         1,
         NvmeHost::read(1, 0, 4, 2048),
         true,
         0,
         1024,
         2048},
    };
    for (Case& c : cases) {
        port.fault_next_command(c.kind, c.fault);
        // The 5 ms limit ends the wait for a completion that was dropped.
        Completion r = h.run(s, c.qid, c.cmd, 5 * kMillisecond);
        EXPECT_EQ(r.answered, c.answered) << c.what;
        EXPECT_FALSE(r.aborted) << c.what;
        EXPECT_EQ(r.data.size(), c.data_bytes) << c.what;
        if (c.answered) {
            ASSERT_TRUE(r.ersp) << c.what;
            EXPECT_EQ(r.status_field & 0xFFFE, c.status) << c.what;
            EXPECT_EQ(r.transferred, c.transferred) << c.what;
        }
        // The next command of the kind is served normally.
        Completion next = h.run(s, c.qid, c.cmd);
        EXPECT_TRUE(next.success()) << "after " << c.what;
        // This holds after the dropped completion too: the port no longer counts that command as
        // outstanding, so the fault does not use up a queue slot.
        EXPECT_EQ(port.association(s.association)->queues[c.qid].outstanding, 0u);
    }
    EXPECT_EQ(port.last_command(io_command(0x02))->at(0), 0x02);
}

TEST_F(NvmeFaultTest, SilentKeepAlivesAreCountedButNeverAnswered) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn, 1000));
    port.set_keep_alive_silent(true);
    // Four Keep Alives 600 ms apart cover 2.4 s, well past the timeout of 1000 given to associate,
    // while each gap stays below it. The association survives only if the port restarts its timer
    // without sending a response.
    for (int i = 0; i < 4; ++i) {
        Completion r = h.run(s, 0, NvmeHost::keep_alive(), 600 * kMillisecond);
        EXPECT_FALSE(r.answered) << i;
    }
    const AssociationState* a = port.association(s.association);
    ASSERT_NE(a, nullptr) << "each Keep Alive still restarted the timer";
    EXPECT_EQ(a->controller->keep_alives, 4u);
    EXPECT_TRUE(h.run(s, 0, NvmeHost::identify(1)).success()) << "other commands are answered";
}

TEST_F(NvmeFaultTest, NamespacesComeAndGoAndNnGrowsBetweenPasses) {
    io_ready();
    EXPECT_EQ(active_list(), (std::vector<uint32_t>{1, 2}));
    ASSERT_TRUE(sub.remove_namespace(2));
    EXPECT_EQ(active_list(), (std::vector<uint32_t>{1}));
    // NSID 2 is still within NN after its removal, because the highest NSID added is not lowered.
    // Identify therefore succeeds with zeros, while the read that follows fails with 0x0B.
    Completion inactive = h.run(s, 0, NvmeHost::identify(0, 2));
    EXPECT_EQ(inactive.sc(), 0);
    EXPECT_EQ(inactive.data, Bytes(4096, 0)) << "an inactive NSID identifies as zeros";
    EXPECT_EQ(h.run(s, 1, NvmeHost::read(2, 0, 1, 4096)).sc(), 0x0B);
    sub.add_namespace({.nsid = 3, .blocks = 32, .block_size = 4096});
    sub.set_nn(5000);
    // Leaves NSIDs 1 and 3 to 1100 active, 1,099 in all, which is more than one list can hold.
    for (uint32_t id = 4; id <= 1100; ++id)
        sub.add_namespace({.nsid = id, .blocks = 8, .block_size = 512});
    Completion ctrl = h.run(s, 0, NvmeHost::identify(1));
    // NN is at byte 516 of the Identify Controller data.
    EXPECT_EQ(le32(ctrl.data, 516), 5000u);
    std::vector<uint32_t> first = active_list();
    ASSERT_EQ(first.size(), 1024u) << "one list holds 1,024 NSIDs";
    EXPECT_EQ(first[0], 1u);
    EXPECT_EQ(first[1], 3u);
    // With 2 missing, entry k holds k + 2 from entry 1 on, so entry 1023 is 1025. The next request
    // passes 1025 and gets the NSIDs above it.
    EXPECT_EQ(first[1023], 1025u);
    Completion rest = h.run(s, 0, NvmeHost::identify(2, 1025));
    EXPECT_EQ(le32(rest.data, 0), 1026u);
    EXPECT_EQ(h.run(s, 0, NvmeHost::identify(0, 5001)).sc(), 0x0B) << "beyond NN";
    EXPECT_TRUE(h.run(s, 1, NvmeHost::read(1100, 7, 1, 512)).success());
}

TEST_F(NvmeFaultTest, LostPortComesBackUnderANewIdAndNeedsANewLoginAndAssociation) {
    io_ready();
    fabric.disappear(port.target());
    settle();
    EXPECT_TRUE(port.associations().empty());
    EXPECT_EQ(fabric.name_server_entry(kPort), nullptr);
    // The second argument asks for a new N_Port ID. The port name stays the same, which lets a
    // host recognise the port.
    fabric.reappear(port.target(), true);
    settle();
    PortId moved = port.target().port_id();
    ASSERT_NE(moved, kPort);
    const NameServerEntry* e = fabric.name_server_entry(moved);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->port_name, make_wwpn(0x100)) << "the same port name";
    EXPECT_TRUE(e->is_fc4_type(0x28));
    // The host's old association is unknown there; without the login its LS is refused.
    s.port = moved;
    LsReply r = h.disconnect(s);
    EXPECT_FALSE(r.accepted());
    ASSERT_TRUE(login(*n, h, moved));
    // After the login the request is processed, and it is now rejected because its association
    // went away with the link.
    EXPECT_EQ(h.disconnect(s).reason(), 0x09);
    Session again;
    ASSERT_TRUE(h.associate(again, moved, kNqn));
    EXPECT_EQ(h.open_io_queues(again, 1, 31), 1);
    // The subsystem and its namespaces outlive the link loss, so the read works once a new
    // association and queue exist.
    EXPECT_TRUE(h.run(again, 1, NvmeHost::read(1, 0, 1, 512)).success());
}

}  // namespace
}  // namespace sim::fabric::nvme::testing
