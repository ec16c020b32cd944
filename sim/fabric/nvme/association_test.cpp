// NVMe-over-FC associations as a scripted host sees them: the FC-NVMe PRLI and name-server
// registration, a full controller bring-up with verified I/O and Disconnect, the link-service
// and Connect checks, ERSP ratio, SQ heads and flow control, keep-alive and its time-out, and
// a Disconnect the controller starts.
#include "sim/fabric/nvme/nvme_testing.h"

namespace sim::fabric::nvme::testing {
namespace {

// The address of switch port 1: domain 01, area 01. Ports attached at 2, 3 and so on get 0x010200,
// 0x010300.
constexpr PortId kPort = 0x010100;
const std::string kNqn = "nqn.2026-01.test:subsys-a";

// A subsystem whose namespaces differ in block size, so that both LBA formats are used. Values are
// distinct so that a field at the wrong offset shows up in Identify. What is not set here, such as
// the write cache, keeps its configured default.
SubsystemConfig two_namespaces() {
    SubsystemConfig s;
    s.nqn = kNqn;
    s.serial = "SN-A-0001";
    s.model = "MODEL A";
    s.firmware = "FW01";
    s.oui = 0x123456;
    s.mdts = 5;
    s.mqes = 127;
    s.cap_timeout = 20;
    s.namespaces = {{.nsid = 1, .blocks = 4096, .block_size = 512},
                    {.nsid = 2, .blocks = 1024, .block_size = 4096}};
    return s;
}

// Data with neighbouring bytes that differ: seed 3 gives 3, 10, 17 and so on, modulo 256.
// Different seeds keep the data of different queues apart.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

class AssociationTest : public NvmeTest {
  protected:
    // Member initializers run after the NvmeTest constructor and before SetUp, so the port is
    // already on switch port 1 when the login starts. The reference stays tied to the port that
    // add_port made.
    NvmePort& port = add_port("nvme-a", 0x100, {two_namespaces()}, 1);
    Session s;

    void SetUp() override {
        // The base setup has to run first, because the login uses the host it prepares. A fatal
        // failure here makes the framework skip the test body.
        NvmeTest::SetUp();
        ASSERT_TRUE(login(*n, h, kPort));
    }
};

TEST_F(NvmeTest, PrliAcceptCarriesTheConfiguredFunctionsAndTheNameServerKnowsType28) {
    // An unset discovery leaves the choice to the port: the second row shows the discovery bit
    // appearing because its subsystem is a discovery one. The last row sets it explicitly, giving
    // 0x10 | 0x20 | 0x08 = 0x38 and 0x01 | 0x02 | 0x04 = 0x07.
    struct Case {
        bool target, initiator;
        std::optional<bool> discovery;
        bool discovery_subsystem;
        uint8_t prli_bits;     // payload byte 19: 0x10 target, 0x20 initiator, 0x08 discovery
        uint8_t rff_features;  // RFF_ID type 0x28: 0x01 target, 0x02 initiator, 0x04 discovery
    } cases[] = {
        {true, false, std::nullopt, false, 0x10, 0x01},
        {true, false, std::nullopt, true, 0x18, 0x05},
        {false, true, false, false, 0x20, 0x02},
        {true, true, true, false, 0x38, 0x07},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        NvmePortConfig pc;
        pc.port.name = "p" + std::to_string(i);
        // Each case adds another port to the same fabric, so names, port names and switch ports
        // are all derived from the index to stay distinct.
        pc.port.wwpn = make_wwpn(0x200 + uint32_t(i));
        pc.target = c.target;
        pc.initiator = c.initiator;
        pc.discovery = c.discovery;
        SubsystemConfig sub;
        sub.nqn = c.discovery_subsystem ? kDiscoveryNqn : kNqn;
        sub.discovery = c.discovery_subsystem;
        pc.subsystems = {sub};
        NvmePort& p = add_nvme_port(fabric, pc);
        fabric.attach(p.target(), sw, int(i) + 1);
        // Lets the port finish its fabric login and registration; the name-server checks below
        // depend on that.
        settle();
        // Case 0 sits on switch port 1 and has address 0x010100, case 3 on port 4 and has
        // 0x010400.
        PortId id = 0x010000 | PortId(i + 1) << 8;
        ASSERT_TRUE(n->plogi(id));
        EXPECT_EQ(h.prli(id), std::optional<uint8_t>(c.prli_bits)) << i;
        const NameServerEntry* e = fabric.name_server_entry(id);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->is_fc4_type(0x28));
        EXPECT_FALSE(e->is_fc4_type(0x08)) << "an NVMe-only port registers no FCP type";
        EXPECT_EQ(e->fc4_features.at(0x28), c.rff_features) << i;
        EXPECT_FALSE(n->prli(id)) << "FCP PRLI to an NVMe-only port is refused";
    }
}

// Walks the bring-up in the order the controller demands: association, admin Connect, enable, wait
// for ready, Identify, I/O queues, I/O. Later steps use what earlier ones stored in the session,
// so they cannot be reordered freely.
TEST_F(AssociationTest, ScriptedHostBringsUpTheControllerCarriesVerifiedIoAndDisconnects) {
    LsReply ca = h.create_association(s, kPort, kNqn);
    ASSERT_TRUE(ca.accepted());
    // Create Association accept: 56 bytes, descriptor list length 48, request descriptor
    // naming LS command 03, association id and connection id descriptors.
    ASSERT_EQ(ca.payload.size(), 56u);
    // The length leaves out the first 8 bytes, so 56 - 8 = 48.
    EXPECT_EQ(be32(ca.payload, 4), 48u);
    EXPECT_EQ(sim::fabric::testing::slice(ca.payload, 8, 9), hex("00000001 00000008 03"));
    // Tag 7 with length 8 heads the association id, whose value follows at offset 32; tag 6 with
    // length 8 at offset 40 heads the connection id.
    EXPECT_EQ(be64(ca.payload, 24), 0x0000000700000008ull);
    EXPECT_EQ(be64(ca.payload, 40), 0x0000000600000008ull);
    EXPECT_NE(s.association, 0u);

    Completion connect = h.run(s, 0, h.connect(s, 0, 0, 0xFFFF));
    ASSERT_TRUE(connect.ersp) << "a Fabrics command is answered with an ERSP";
    EXPECT_EQ(connect.sc(), 0);
    EXPECT_EQ(connect.sqid, 0);
    EXPECT_EQ(connect.result & 0xFFFF, 1u) << "the first dynamic controller is 1";
    // The I/O queue Connects have to name this controller id, so it is kept in the session.
    s.cntlid = uint16_t(connect.result);

    Completion cap = h.run(s, 0, h.property_get(0x00, true));
    EXPECT_EQ(cap.result & 0xFFFF, 127u);       // MQES
    EXPECT_EQ((cap.result >> 24) & 0xFF, 20u);  // TO in 500 ms units
    EXPECT_EQ((cap.result >> 48) & 0xF, 0u);    // MPSMIN
    // CC has not been written yet, so RDY must be 0. Property commands work here because they need
    // just a connected admin queue.
    EXPECT_EQ(h.run(s, 0, h.property_get(0x1C, false)).result & 1, 0u) << "not ready yet";
    // CC with the enable bit set, and entry sizes 6 and 4 as powers of two, matching the 64-byte
    // SQE and 16-byte CQE that Identify reports.
    ASSERT_TRUE(h.run(s, 0, h.property_set(0x14, 0x00460001)).success());
    EXPECT_EQ(h.run(s, 0, h.property_get(0x14, false)).result, 0x00460001u);
    // RDY is set by a scheduled event and not by the write itself, so simulated time has to pass.
    // The admin commands below are refused until then.
    host.run_for(2 * kMillisecond);
    EXPECT_EQ(h.run(s, 0, h.property_get(0x1C, false)).result & 1, 1u) << "RDY follows CC.EN";

    Completion id = h.run(s, 0, h.identify(1));
    ASSERT_EQ(id.data.size(), 4096u);
    EXPECT_EQ(std::string(id.data.begin() + 4, id.data.begin() + 24), "SN-A-0001           ");
    EXPECT_EQ(std::string(id.data.begin() + 24, id.data.begin() + 31), "MODEL A");
    EXPECT_EQ(std::string(id.data.begin() + 64, id.data.begin() + 72), "FW01    ");
    EXPECT_EQ(sim::fabric::testing::slice(id.data, 73, 3), hex("56 34 12")) << "OUI, LSB first";
    EXPECT_EQ(id.data[77], 5);               // MDTS
    EXPECT_EQ(le16(id.data, 78), s.cntlid);  // CNTLID
    EXPECT_EQ(id.data[111], 1) << "an I/O controller";
    EXPECT_EQ(le32(id.data, 516), 2u);            // NN: the highest NSID
    // 0x04 is Dataset Management and 0x20 is reservations.
    EXPECT_EQ(le16(id.data, 520) & 0x24, 0x24u);  // ONCS: DSM and reservations
    EXPECT_EQ(id.data[525] & 1, 1) << "volatile write cache present";
    EXPECT_EQ(std::string(id.data.begin() + 768, id.data.begin() + 768 + kNqn.size()), kNqn);

    // Identify data structure 2, the active list, starting after NSID 0: both ids, then the zero
    // that ends the list.
    Completion list = h.run(s, 0, h.identify(2));
    EXPECT_EQ(sim::fabric::testing::slice(list.data, 0, 12), hex("01000000 02000000 00000000"));
    struct {
        uint32_t nsid;
        uint64_t blocks;
        uint8_t flbas, lbads;
    } expect_ns[] = {{1, 4096, 0, 9}, {2, 1024, 1, 12}};
    for (auto& e : expect_ns) {
        Completion ns = h.run(s, 0, h.identify(0, e.nsid));
        EXPECT_EQ(le64(ns.data, 0), e.blocks);  // NSZE
        EXPECT_EQ(le64(ns.data, 8), e.blocks);  // NCAP
        EXPECT_EQ(ns.data[26] & 0xF, e.flbas);
        // Looks up the format entry that the namespace says it uses: index 1 is at 128 + 4 + 2 =
        // 134 and must hold 12, for 4096 bytes.
        EXPECT_EQ(ns.data[128 + 4 * e.flbas + 2], e.lbads);
    }

    // The queue size is zero-based, so 31 asks for 32 entries on each of the two queues.
    ASSERT_EQ(h.open_io_queues(s, 2, 31), 2);
    // Verified I/O on both namespaces over both queues.
    for (uint16_t q = 1; q <= 2; ++q) {
        // The queue number doubles as the NSID, so queue 1 moves four 512-byte blocks and queue 2
        // four 4096-byte blocks, both from LBA 8.
        uint32_t bs = q == 1 ? 512 : 4096;
        Bytes data = pattern(4 * bs, uint8_t(q * 3));
        Completion w = h.run(s, q, h.write(q, 8, 4, data, q == 2));
        EXPECT_TRUE(w.success()) << "queue " << q;
        Completion r = h.run(s, q, h.read(q, 8, 4, 4 * bs));
        EXPECT_TRUE(r.success());
        EXPECT_EQ(r.data, data);
        // Reads the namespace directly, past the transport, so a write and a read that were wrong
        // in the same way would still be caught.
        Bytes stored(4 * bs);
        port.subsystem(kNqn)->find_namespace(q)->read_blocks(8, 4, stored.data());
        EXPECT_EQ(stored, data) << "the namespace holds what was written";
    }
    Completion ka = h.run(s, 0, h.keep_alive());
    EXPECT_TRUE(ka.success());
    const AssociationState* a = port.association(s.association);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->controller->keep_alives, 1u);
    // The admin queue and the two I/O queues.
    EXPECT_EQ(a->queues.size(), 3u);
    EXPECT_EQ(a->host_nqn, h.host_nqn());

    LsReply d = h.disconnect(s);
    ASSERT_TRUE(d.accepted());
    // The accept: a list of 0x10 bytes holding one descriptor that names LS command 05, the
    // Disconnect being answered.
    EXPECT_EQ(d.payload, hex("02000000 00000010 00000001 00000008 05000000 00000000"));
    EXPECT_EQ(port.association(s.association), nullptr);
    Completion after = h.run(s, 1, h.read(1, 0, 1, 512));
    EXPECT_FALSE(after.answered);
    EXPECT_TRUE(after.aborted) << "a command on a connection that is gone is aborted";
}

// Each edit spoils one field of an otherwise valid Create Association, so the reason and
// explanation can be tied to that field. The second half checks Create I/O Connection, which
// depends on how far the controller has come up.
TEST_F(AssociationTest, LinkServicesAreCheckedAndRejectedWithTheStandardReasons) {
    // Builds a fresh payload per call, so one case's damage does not reach the next.
    auto ca = [&](auto edit) {
        Bytes p = h.create_association_payload(kNqn);
        edit(p);
        return h.ls(kPort, p);
    };
    // Offsets in the payload: ERSP ratio at 16, SQ size at 58, host NQN from 80 to 335 and SUBNQN
    // from 336. Changing byte 340 hits the fifth character of the SUBNQN. The SQ size is
    // zero-based, so 15 stands for 16 entries.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        uint8_t reason, explanation;
    } cases[] = {
        {"short payload", [](Bytes& p) { p.resize(592); }, 0x07, 0x2D},
        {"wrong descriptor length", [](Bytes& p) { wire::put32(p, 12, 1000); }, 0x07, 0x2D},
        {"unknown SUBNQN", [](Bytes& p) { p[340] = 'X'; }, 0x09, 0x46},
        {"no host NQN", [](Bytes& p) { std::fill(p.begin() + 80, p.begin() + 336, 0); }, 0x09,
         0x45},
        {"admin SQ of 16 entries", [](Bytes& p) { wire::put16(p, 58, 15); }, 0x09, 0x43},
        {"ERSP ratio 0", [](Bytes& p) { wire::put16(p, 16, 0); }, 0x09, 0x40},
        {"ERSP ratio above the SQ size", [](Bytes& p) { wire::put16(p, 16, 32); }, 0x09, 0x40},
    };
    for (const Case& c : cases) {
        LsReply r = ca(c.edit);
        ASSERT_TRUE(r.answered) << c.what;
        EXPECT_EQ(r.payload[0], 0x01) << c.what;
        EXPECT_EQ(r.payload.size(), 40u) << c.what;
        EXPECT_EQ(r.reason(), c.reason) << c.what;
        EXPECT_EQ(r.explanation(), c.explanation) << c.what;
    }
    // A rejected request must leave no half-made association behind.
    EXPECT_TRUE(port.associations().empty());

    Bytes other(48, 0);
    other[0] = 0x06;  // an LS command the controller does not serve
    EXPECT_EQ(h.ls(kPort, other).reason(), 0x0B);

    // Create I/O Connection before the admin queue is connected, then for a queue beyond
    // the grant, and for an unknown association.
    ASSERT_TRUE(h.create_association(s, kPort, kNqn).accepted());
    // The association exists but its admin queue has had no Connect, so an I/O connection comes
    // too early.
    EXPECT_EQ(h.create_connection(s, 1, 31).reason(), 0x09);
    ASSERT_TRUE(h.run(s, 0, h.connect(s, 0, 0, 0xFFFF)).success());
    ASSERT_TRUE(h.run(s, 0, h.property_set(0x14, 0x00460001)).success());
    host.run_for(2 * kMillisecond);
    // Both halves are zero-based, so 0x00010001 asks for two queues. That makes queue 3 below the
    // first one past the grant.
    ASSERT_TRUE(h.run(s, 0, h.set_features(0x07, 0x00010001)).success());  // two queues
    EXPECT_EQ(h.create_connection(s, 3, 31).explanation(), 0x42);
    // MQES is 127, zero-based like the size in the request: 127 is the largest accepted value and
    // 128 is one too many.
    EXPECT_EQ(h.create_connection(s, 1, 128).explanation(), 0x43) << "beyond MQES";
    EXPECT_TRUE(h.create_connection(s, 1, 127).accepted());
    EXPECT_EQ(h.create_connection(s, 1, 31).explanation(), 0x42) << "queue 1 exists";
    Session stranger = s;
    // Flipping one bit gives an id that belongs to no association, while the rest of the session
    // stays valid.
    stranger.association ^= 0x100000000ull;
    EXPECT_EQ(h.disconnect(stranger).reason(), 0x09);
}

// The first loop reuses one association for every case, which works because a refused Connect
// leaves the queue unconnected. The remaining steps follow controller ids across two associations
// and then an I/O queue.
TEST_F(AssociationTest, ConnectChecksItsFieldsAndNamesTheOffendingOne) {
    struct Case {
        const char* what;
        std::function<void(Command&)> edit;
        uint8_t sct, sc;
        // For a field in the data, bit 16 is added to the offset: SUBNQN at 256 gives 0x10100 and
        // host NQN at 512 gives 0x10200. SQE fields give the bare offset, 42 or 44. Unset means
        // the result is not checked.
        std::optional<uint64_t> result;  // IPO | IATTR << 16
    } cases[] = {
        {"record format 1", [](Command& c) { c.sqe[40] = 1; }, 1, 0x80, std::nullopt},
        {"queue id 1 on the admin queue", [](Command& c) { c.sqe[42] = 1; }, 1, 0x82, 42},
        {"SQ size other than the LS's", [](Command& c) { c.sqe[44] = 15; }, 1, 0x82, 44},
        {"another SUBNQN", [](Command& c) { c.write_data[260] ^= 1; }, 1, 0x82, 0x10100},
        {"another host NQN", [](Command& c) { c.write_data[515] ^= 1; }, 1, 0x82, 0x10200},
        {"data of 512 bytes",
         [](Command& c) {
             // The data, the command's length and the length in the SGL are shortened together, so
             // the case tests the size of the Connect data and not a disagreement between lengths.
             c.write_data.resize(512);
             c.data_length = 512;
             put_le32(c.sqe, 32, 512);
         },
         0, 0x0F, std::nullopt},
    };
    ASSERT_TRUE(h.create_association(s, kPort, kNqn).accepted());
    for (const Case& c : cases) {
        Command cmd = h.connect(s, 0, 0, 0xFFFF);
        c.edit(cmd);
        Completion r = h.run(s, 0, cmd);
        ASSERT_TRUE(r.ersp) << c.what;
        EXPECT_EQ(r.sct(), c.sct) << c.what;
        EXPECT_EQ(r.sc(), c.sc) << c.what;
        if (c.result) {
            EXPECT_EQ(r.result, *c.result) << c.what;
        }
    }
    // A requested static controller id is granted; a second association may not take it.
    ASSERT_TRUE(h.run(s, 0, h.connect(s, 0, 0, 7)).success());
    EXPECT_EQ(port.association(s.association)->controller->cntlid, 7);
    Session t;
    ASSERT_TRUE(h.create_association(t, kPort, kNqn).accepted());
    // Id 7 is still held by the first association of the same subsystem, so it is refused with
    // offset 16 in the data, where the controller id lies.
    Completion taken = h.run(t, 0, h.connect(t, 0, 0, 7));
    EXPECT_EQ(taken.sc(), 0x82);
    EXPECT_EQ(taken.result, 0x10010u);
    // I/O queue Connect: before the controller is ready, then with the wrong controller id.
    ASSERT_TRUE(h.create_connection(s, 1, 31).accepted());
    // The controller id is right, so this reaches the ready check and gets the sequence error
    // 0x0C. The wrong id 8 below is caught earlier and names its field.
    EXPECT_EQ(h.run(s, 1, h.connect(s, 1, 0, 7)).sc(), 0x0C);
    ASSERT_TRUE(h.run(s, 0, h.property_set(0x14, 0x00460001)).success());
    host.run_for(2 * kMillisecond);
    EXPECT_EQ(h.run(s, 1, h.connect(s, 1, 0, 8)).result, 0x10010u);
    EXPECT_TRUE(h.run(s, 1, h.connect(s, 1, 0, 7)).success());
}

// Uses a very small queue so that the SQ head and the phase tag both wrap within a few reads.
TEST_F(AssociationTest, ErspAtTheRatioCarriesSequenceNumbersSqHeadsAndPhase) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn));
    ASSERT_TRUE(h.run(s, 0, h.set_features(0x07, 0)).success());
    ASSERT_TRUE(h.create_connection(s, 1, 3, 2).accepted());  // 4 entries, ERSP every 2nd
    ASSERT_TRUE(h.run(s, 1, h.connect(s, 1, 0, s.cntlid)).success());
    // After the Connect (completion 1 of queue 1): reads are completions 2..9. The phase tag
    // is 1 for completions 1-4 (the first pass through the 4-entry queue), 0 for 5-8.
    struct Expect {
        bool ersp;
        uint32_t rsn;
        uint16_t head;
        bool phase;
    } expect[] = {{true, 2, 2, true},   {false, 0, 0, false}, {true, 3, 0, true},
                  {false, 0, 0, false}, {true, 4, 2, false},  {false, 0, 0, false},
                  {true, 5, 0, false},  {false, 0, 0, false}};
    for (size_t i = 0; i < std::size(expect); ++i) {
        Completion r = h.run(s, 1, h.read(1, i, 1, 512));
        ASSERT_TRUE(r.answered) << i;
        EXPECT_EQ(r.ersp, expect[i].ersp) << "read " << i;
        if (!expect[i].ersp)
            continue;
        EXPECT_EQ(r.rsn, expect[i].rsn) << i;
        EXPECT_EQ(r.sq_head, expect[i].head) << i;
        EXPECT_EQ(r.phase(), expect[i].phase) << i;
        EXPECT_EQ(r.transferred, 512u);
        EXPECT_EQ(r.sqid, 1);
    }
    // An error is always an ERSP, whatever the ratio says.
    Completion bad = h.run(s, 1, h.read(1, 4096, 1, 512));
    EXPECT_TRUE(bad.ersp);
    EXPECT_EQ(bad.sc(), 0x80);
    // Reads 1, 3, 5 and 7 got the short response; the failed read got an ERSP and is not counted.
    EXPECT_EQ(port.association(s.association)->queues[1].optimized, 4u);
}

TEST_F(AssociationTest, AFullSubmissionQueueRefusesTheCommandBeyondIt) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn));
    ASSERT_TRUE(h.run(s, 0, h.set_features(0x07, 0)).success());
    ASSERT_TRUE(h.create_connection(s, 1, 3).accepted());
    ASSERT_TRUE(h.run(s, 1, h.connect(s, 1, 0, s.cntlid)).success());
    // Ten milliseconds keep the reads open while the fourth arrives; the 1 ms run below is long
    // enough for delivery but not for completion.
    port.subsystem(kNqn)->set_command_latency(10 * kMillisecond);
    // Four entries hold three commands; the fourth finds the queue full.
    std::vector<uint16_t> ox;
    for (int i = 0; i < 4; ++i)
        ox.push_back(h.post(s, 1, h.read(1, uint64_t(i), 1, 512)));
    host.run_for(kMillisecond);
    // A queue of n entries holds n - 1 commands, because a completely filled ring could not be
    // told from an empty one. The refused command shows up as an abort of its exchange, and it
    // does not count as outstanding.
    EXPECT_EQ(h.count_aborts(ox[3]), 1u);
    EXPECT_EQ(port.association(s.association)->queues[1].full_events, 1u);
    EXPECT_EQ(port.association(s.association)->queues[1].outstanding, 3u);
    host.run_for(20 * kMillisecond);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(h.response_of(ox[size_t(i)]), nullptr) << i;
    EXPECT_EQ(h.response_of(ox[3]), nullptr);
    // A command reusing the OX_ID of an open exchange is ignored; the exchange stands.
    Command first = h.read(1, 9, 1, 512);
    // Sending the same unit twice gives both the same OX_ID while the first is still open.
    Sequence iu = h.command_iu(s, 1, first);
    n->port().send(iu);
    n->port().send(iu);
    host.run_for(20 * kMillisecond);
    EXPECT_EQ(h.count_aborts(iu.ox_id), 0u);
    EXPECT_NE(h.response_of(iu.ox_id), nullptr);
    // The tail counts accepted commands: the Connect, three reads and this one make 5. Neither the
    // refused read nor the repeated unit adds to it.
    EXPECT_EQ(port.association(s.association)->queues[1].tail, 5u) << "received once";
    // With the entries free again the queue takes commands.
    port.subsystem(kNqn)->set_command_latency(10 * kMicrosecond);
    EXPECT_TRUE(h.run(s, 1, h.read(1, 0, 1, 512)).success());
}

TEST_F(AssociationTest, DisablingTheControllerDeletesItsIoQueuesAndAbortsTheirCommands) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn));
    ASSERT_EQ(h.open_io_queues(s, 2, 31), 2);
    // A write whose data the host holds back stays open at the controller.
    uint16_t open = h.post(s, 2, h.write(1, 0, 1, Bytes(512)));
    host.run_for(kMillisecond);
    // The same CC value as at bring-up with just the enable bit cleared, so this tests disabling
    // and not a change of entry sizes.
    ASSERT_TRUE(h.run(s, 0, h.property_set(0x14, 0x00460000)).success());
    EXPECT_EQ(h.count_aborts(open), 1u);
    EXPECT_EQ(port.association(s.association)->queues.size(), 1u) << "the admin queue stays";
    EXPECT_TRUE(h.run(s, 1, h.read(1, 0, 1, 512)).aborted) << "queue 1 is gone";
    // The queues were deleted at once, but RDY drops after the subsystem's delay. The property can
    // still be read, since it needs neither a ready controller nor an I/O queue.
    host.run_for(2 * kMillisecond);
    EXPECT_EQ(h.run(s, 0, h.property_get(0x1C, false)).result & 1, 0u);
}

TEST_F(AssociationTest, HostAbortOfAnOpenCommandIsAcceptedWithItsExchangeIds) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn));
    ASSERT_EQ(h.open_io_queues(s, 1, 31), 1);
    uint16_t open = h.post(s, 1, h.write(1, 0, 1, Bytes(512)));  // data held back
    host.run_for(kMillisecond);
    // The transfer-ready frame is where the host learns the RX_ID the controller gave this
    // exchange; the accept of the abort must repeat it.
    const Sequence* xfer_rdy = nullptr;
    for (const Sequence& r : n->received)
        if (r.ox_id == open && r.r_ctl == rctl::kDataDescriptor)
            xfer_rdy = &r;
    ASSERT_NE(xfer_rdy, nullptr);
    uint16_t rx = xfer_rdy->rx_id;
    // Sends an abort with RX_ID 0xFFFF, meaning unassigned, so the controller has to find the
    // exchange without it. An empty result means that no accept or reject came.
    auto abts = [&](uint16_t ox) {
        Sequence a;
        a.r_ctl = rctl::kBlsAbts;
        a.type = fctype::kBls;
        a.d_id = kPort;
        a.s_id = n->id();
        a.f_ctl = fctl::kRequest;
        a.ox_id = ox;
        a.rx_id = 0xFFFF;
        std::optional<Sequence> answer;
        n->converse(a, [&](const Sequence& r) {
            if (r.r_ctl != rctl::kBlsBaAcc && r.r_ctl != rctl::kBlsBaRjt)
                return false;  // the exchange's earlier XFER_RDY
            answer = r;
            return true;
        });
        return answer;
    };
    auto acc = abts(open);
    ASSERT_TRUE(acc);
    EXPECT_EQ(acc->r_ctl, rctl::kBlsBaAcc);
    // OX_ID goes at offset 4 and RX_ID at 6; the last two words are the lowest and highest
    // sequence counts, here the full range 0 to FFFF.
    Bytes expected = hex("00 00 00 00 0000 0000 0000 FFFF");
    wire::put16(expected, 4, open);
    wire::put16(expected, 6, rx);
    EXPECT_EQ(acc->payload, expected);
    // The abort must also give the queue entry back, or the queue would slowly fill with commands
    // that no longer exist.
    EXPECT_EQ(port.association(s.association)->queues[1].outstanding, 0u);
    auto rjt = abts(open);
    ASSERT_TRUE(rjt);
    EXPECT_EQ(rjt->r_ctl, rctl::kBlsBaRjt) << "the exchange is gone";
    EXPECT_TRUE(h.run(s, 1, h.read(1, 0, 1, 512)).success());
}

TEST_F(AssociationTest, KeepAliveHoldsTheAssociationAndItsTimeoutEndsIt) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn, 1000));
    EXPECT_EQ(port.association(s.association)->controller->kato_ms, 1000u);
    // Six rounds of 500 ms add up to 3 s, three times the 1000 ms limit, so the association
    // survives only if each Keep Alive restarts the timer.
    for (int i = 0; i < 6; ++i) {
        host.run_for(500 * kMillisecond);
        ASSERT_TRUE(h.run(s, 0, h.keep_alive()).success()) << i;
    }
    EXPECT_EQ(port.association(s.association)->controller->keep_alives, 6u);
    // Marks where new frames begin, so the search below cannot pick up link-service traffic from
    // the bring-up.
    size_t before = n->received.size();
    // One millisecond short of the limit since the last Keep Alive, then 10 ms more to cross it.
    host.run_for(999 * kMillisecond);
    ASSERT_NE(port.association(s.association), nullptr) << "KATO has not run out yet";
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(port.association(s.association), nullptr);
    // The controller tells the host: a Disconnect LS naming the association.
    const Sequence* ls = nullptr;
    for (size_t i = before; i < n->received.size(); ++i)
        if (n->received[i].r_ctl == 0x32)
            ls = &n->received[i];
    ASSERT_NE(ls, nullptr);
    Bytes expected =
        hex("05000000 00000028 00000007 00000008 0000000000000000"
            "00000005 00000010 00000000 00000000 00000000 00000000");
    wire::put64(expected, 16, s.association);
    EXPECT_EQ(ls->payload, expected);
    // The host survives: it answers, and a new association works.
    ASSERT_EQ(h.answer_disconnects().size(), 1u);
    ASSERT_EQ(port.disconnects_sent().size(), 1u);
    EXPECT_TRUE(port.disconnects_sent()[0].accepted);
    Session again;
    ASSERT_TRUE(h.associate(again, kPort, kNqn, 1000));
    EXPECT_EQ(h.open_io_queues(again, 1, 31), 1);
    EXPECT_TRUE(h.run(again, 1, h.read(1, 0, 1, 512)).success());
}

// Covers the round trip of the granted time: 1500 ms against a unit of 10 * 100 ms must be kept as
// 2000, and Get Features must return the granted value and not the requested one.
TEST_F(AssociationTest, KatoIsRoundedUpToTheKeepAliveGranularity) {
    port.subsystem(kNqn);
    // Called on the spot to keep the edited configuration local. The explicit return type matters:
    // without it the lambda would return a port by value and not a reference to the one in the
    // fabric.
    NvmePort& coarse = [&]() -> NvmePort& {
        SubsystemConfig c = two_namespaces();
        c.nqn = "nqn.2026-01.test:coarse";
        c.kas = 10;  // 1 s
        return add_port("nvme-b", 0x101, {c}, 2);
    }();
    settle();
    ASSERT_TRUE(login(*n, h, 0x010200));
    ASSERT_TRUE(h.associate(s, 0x010200, "nqn.2026-01.test:coarse", 1500));
    EXPECT_EQ(coarse.association(s.association)->controller->kato_ms, 2000u);
    Completion get = h.run(s, 0, h.get_features(0x0F));
    EXPECT_EQ(get.result, 2000u);
    Completion kas = h.run(s, 0, h.identify(1));
    EXPECT_EQ(le16(kas.data, 320), 10u);
}

TEST_F(AssociationTest, ControllerDisconnectAbortsOpenCommandsAndTheHostReconnects) {
    ASSERT_TRUE(h.associate(s, kPort, kNqn));
    ASSERT_EQ(h.open_io_queues(s, 1, 31), 1);
    // Silence makes the controller take the Keep Alive but send no response, which leaves an admin
    // exchange open for the disconnect to abort.
    port.set_keep_alive_silent(true);  // keeps one admin command open
    uint16_t open = h.post(s, 0, h.keep_alive());
    host.run_for(kMillisecond);
    ASSERT_TRUE(port.disconnect(s.association));
    host.run_for(kMillisecond);
    EXPECT_EQ(h.count_aborts(open), 1u) << "the open exchange is aborted";
    const Sequence* ls = nullptr;
    for (const Sequence& r : n->received)
        if (r.r_ctl == 0x32 && r.command() == 0x05)
            ls = &r;
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(wire::get64(ls->payload, 16), s.association);
    // This host rejects it (unable to perform): recorded as such.
    ASSERT_EQ(h.answer_disconnects(uint8_t(0x09)).size(), 1u);
    ASSERT_EQ(port.disconnects_sent().size(), 1u);
    const DisconnectRecord& rec = port.disconnects_sent()[0];
    EXPECT_TRUE(rec.answered);
    EXPECT_FALSE(rec.accepted);
    EXPECT_EQ(rec.reason, 0x09);
    EXPECT_EQ(h.run(s, 1, h.read(1, 0, 1, 512)).aborted, true);
    port.set_keep_alive_silent(false);
    Session again;
    ASSERT_TRUE(h.associate(again, kPort, kNqn));
    // Controller 1 is gone, but the id cursor has already moved past it, so the new association
    // gets 2.
    EXPECT_EQ(again.cntlid, 2) << "a new controller";
    EXPECT_EQ(h.open_io_queues(again, 1, 31), 1);
    EXPECT_TRUE(h.run(again, 1, h.read(1, 0, 1, 512)).success());
}

}  // namespace
}  // namespace sim::fabric::nvme::testing
