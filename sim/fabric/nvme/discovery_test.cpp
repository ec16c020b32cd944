// Discovery controllers and a whole NVMe lab: the discovery log (header, records, read in
// parts, more records than a host reads, referrals and other transports, its generation),
// and a scripted host that finds every controller of a two-switch lab file with SCSI targets
// beside them, carries verified I/O and survives a controller Disconnect and a keep-alive
// time-out.
#include <set>

#include "sim/fabric/lab.h"
#include "sim/fabric/nvme/nvme_testing.h"

namespace sim::fabric::nvme::testing {
namespace {

using sim::fabric::testing::slice;

// Copies a fixed-width text field up to its first zero byte, or all `width` bytes if none is zero.
// The offset is not checked against the buffer, so callers pass positions inside data they have
// read. Space padding is kept.
std::string field(const Bytes& b, size_t at, size_t width) {
    std::string s;
    for (size_t i = 0; i < width && b[at + i]; ++i)
        s.push_back(char(b[at + i]));
    return s;
}

// Both ports are added by member initialisers, so they exist before SetUp runs. SetUp then logs in
// to the discovery port and leaves `s` associated with it. The last add_port argument sets the
// middle byte of the address: 1 gives 0x010100, and a port added with 3 is reached at 0x010300.
class DiscoveryLogTest : public NvmeTest {
  protected:
    NvmePort& disc = add_port("disc", 0x300, {[] {
                                  SubsystemConfig d;
                                  d.nqn = kDiscoveryNqn;
                                  d.discovery = true;
                                  // The referral sets no transport fields. The log test expects 2,
                                  // 4 and "none" for them, so it also pins the DiscoveryEntry
                                  // defaults. The TCP entry in turn leaves its subtype at the
                                  // default, expected as 2.
                                  DiscoveryEntry referral;
                                  referral.subtype = 1;
                                  referral.subnqn = kDiscoveryNqn;
                                  referral.traddr = "nn-0x2000000000000001:pn-0x2100000000000001";
                                  DiscoveryEntry tcp;
                                  tcp.trtype = 3;
                                  tcp.adrfam = 1;
                                  tcp.trsvcid = "4420";
                                  tcp.subnqn = "nqn.2026-01.test:tcp";
                                  tcp.traddr = "192.0.2.7";
                                  d.extra_entries = {referral, tcp};
                                  return d;
                              }()},
                              1);
    NvmePort& nvm = add_port("nvm", 0x301, {[] {
                                 SubsystemConfig s;
                                 s.nqn = "nqn.2026-01.test:nvm";
                                 s.namespaces = {{}};
                                 return s;
                             }()},
                             2);
    Session s;

    // The base SetUp must come first, since the login uses what it prepares. A failed ASSERT here
    // keeps the test body from running with an unassociated session.
    void SetUp() override {
        NvmeTest::SetUp();
        ASSERT_TRUE(login(*n, h, 0x010100));
        ASSERT_TRUE(h.associate(s, 0x010100, kDiscoveryNqn));
    }
};

TEST_F(DiscoveryLogTest, LogListsTheFabricsSubsystemsThenReferralsAndOtherTransports) {
    // Identify with CNS 1 returns the controller data structure: byte 111 is the controller type
    // and the 32-bit value at 516 is the number of namespaces.
    Completion id = h.run(s, 0, NvmeHost::identify(1));
    EXPECT_EQ(id.data[111], 2) << "a discovery controller";
    EXPECT_EQ(le32(id.data, 516), 0u) << "no namespaces";
    // First read: the header alone.
    Completion head = h.run(s, 0, NvmeHost::get_log(0x70, 1024));
    ASSERT_TRUE(head.success());
    uint64_t generation = le64(head.data, 0);
    EXPECT_EQ(le64(head.data, 8), 3u);   // NUMREC
    EXPECT_EQ(le16(head.data, 16), 0u);  // RECFMT
    // Second read: the records after it.
    Completion rec = h.run(s, 0, NvmeHost::get_log(0x70, 3 * 1024, 1024));
    ASSERT_TRUE(rec.success());
    ASSERT_EQ(rec.data.size(), 3u * 1024);
    // The order of this table is part of the check: the subsystem found on the fabric comes first,
    // then the configured extra entries in the order they were given.
    struct Expect {
        uint8_t trtype, adrfam, subtype;
        std::string trsvcid, subnqn, traddr;
    } expect[] = {
        {2, 4, 2, "none", "nqn.2026-01.test:nvm", "nn-0x200000005e000301:pn-0x210000005e000301"},
        {2, 4, 1, "none", kDiscoveryNqn, "nn-0x2000000000000001:pn-0x2100000000000001"},
        {3, 1, 2, "4420", "nqn.2026-01.test:tcp", "192.0.2.7"},
    };
    for (size_t i = 0; i < std::size(expect); ++i) {
        // This read began at log offset 1024, so the buffer holds no header and record i starts at
        // 1024 * i. For i = 1 the SUBNQN is at 1280 and the TRADDR at 1536.
        size_t at = 1024 * i;
        EXPECT_EQ(rec.data[at], expect[i].trtype) << i;
        EXPECT_EQ(rec.data[at + 1], expect[i].adrfam) << i;
        EXPECT_EQ(rec.data[at + 2], expect[i].subtype) << i;
        EXPECT_EQ(le16(rec.data, at + 6), 0xFFFFu) << "dynamic controllers";
        EXPECT_EQ(le16(rec.data, at + 8), 32u) << "ASQSZ";
        // Only as many characters as the expected text has are compared, so padding after "none"
        // or "4420" does not matter.
        EXPECT_EQ(field(rec.data, at + 32, 32).substr(0, expect[i].trsvcid.size()),
                  expect[i].trsvcid);
        EXPECT_EQ(field(rec.data, at + 256, 256), expect[i].subnqn) << i;
        EXPECT_EQ(field(rec.data, at + 512, 256), expect[i].traddr) << i;
    }
    // The same log again has the same generation; a subsystem that goes away changes it.
    EXPECT_EQ(le64(h.run(s, 0, NvmeHost::get_log(0x70, 1024)).data, 0), generation);
    fabric.disappear(nvm.target());
    settle();
    Completion after = h.run(s, 0, NvmeHost::get_log(0x70, 1024));
    // Three records less the vanished subsystem leaves two. The referral and the TCP entry come
    // from the configuration, so they stay whatever happens on the fabric.
    EXPECT_EQ(le64(after.data, 8), 2u);
    EXPECT_NE(le64(after.data, 0), generation);
    // A second discovery service on the fabric lists the same NVM subsystems (it has no
    // extra records).
    SubsystemConfig d2;
    d2.nqn = kDiscoveryNqn;
    d2.discovery = true;
    NvmePort& other = add_port("disc2", 0x302, {d2}, 3);
    settle();
    ASSERT_TRUE(login(*n, h, 0x010300));
    Session s2;
    ASSERT_TRUE(h.associate(s2, 0x010300, kDiscoveryNqn));
    // 2048 bytes hold the header and one record, enough for both reads of this service, which
    // lists no record now and one after the port returns.
    Completion second = h.run(s2, 0, NvmeHost::get_log(0x70, 2048));
    EXPECT_EQ(le64(second.data, 8), 0u) << "nvm is away now";
    fabric.reappear(nvm.target());
    settle();
    second = h.run(s2, 0, NvmeHost::get_log(0x70, 2048));
    EXPECT_EQ(le64(second.data, 8), 1u);
    EXPECT_EQ(field(second.data, 1024 + 256, 256), "nqn.2026-01.test:nvm");
    // Only `s2` is associated with this port; `s` belongs to the first discovery port and stays
    // open for the checks below.
    EXPECT_EQ(other.associations().size(), 1u);
    // A discovery controller has no I/O queues and serves only the discovery log page.
    EXPECT_EQ(h.create_connection(s, 1, 31).explanation(), 0x42);
    Completion health = h.run(s, 0, NvmeHost::get_log(0x02, 512));
    // Status code type 1 is command specific, and code 0x09 in it is Invalid Log Page.
    EXPECT_EQ(health.sct(), 1);
    EXPECT_EQ(health.sc(), 0x09);
}

TEST_F(NvmeTest, DiscoveryLogWithMoreRecordsThanTheHostReads) {
    SubsystemConfig d;
    d.nqn = kDiscoveryNqn;
    d.discovery = true;
    // All fifty entries share one TRADDR and differ only in SUBNQN, so the count of 50 below also
    // shows that records with an equal address are not merged.
    for (int i = 0; i < 50; ++i) {
        DiscoveryEntry e;
        e.subnqn = "nqn.2026-01.test:many." + std::to_string(i);
        e.traddr = "nn-0x2000000000000400:pn-0x2100000000000400";
        d.extra_entries.push_back(e);
    }
    add_port("disc", 0x300, {d}, 1);
    settle();
    ASSERT_TRUE(login(*n, h, 0x010100));
    Session s;
    ASSERT_TRUE(h.associate(s, 0x010100, kDiscoveryNqn));
    // 36,864 bytes: the header and 35 records, as a host with a 36 KiB buffer reads it.
    Completion r = h.run(s, 0, NvmeHost::get_log(0x70, 36864));
    ASSERT_TRUE(r.success());
    EXPECT_EQ(r.transferred, 36864u);
    // The header reports the full count even though the read was cut short, which is how a host
    // learns that more records remain.
    EXPECT_EQ(le64(r.data, 8), 50u);
    // Record 34 is the last that fits: it starts at 1024 * 35 = 35840 and ends exactly at 36864.
    EXPECT_EQ(field(r.data, 1024 * 35 + 256, 256), "nqn.2026-01.test:many.34");
}

// The lab: two switches, a discovery service, two NVM subsystems with three namespaces of both
// block sizes, and SCSI targets beside them.
const char* kLab = R"({"network": {
  "switches": [{"name": "sw1", "domain": 1}, {"name": "sw2", "domain": 2}],
  "isls": [["sw1", "sw2"]],
  "host_ports": [{"name": "hba0", "wwpn": "21:00:00:00:5e:00:00:01",
                  "wwnn": "20:00:00:00:5e:00:00:01", "attach": {"switch": "sw1", "port": 0}}],
  "targets": [
    {"name": "tgt", "count": 2, "wwpn": "50:00:00:00:5e:00:10:00", "attach": {"switch": "sw2"},
     "luns": [{"lun": 0, "blocks": 2048}]},
    {"name": "disc", "wwpn": "21:00:00:00:5e:00:03:00", "wwnn": "20:00:00:00:5e:00:03:00",
     "attach": {"switch": "sw1", "port": 5},
     "nvme": {"subsystems": [{"discovery": true}]}},
    {"name": "arr1", "wwpn": "21:00:00:00:5e:00:03:01", "wwnn": "20:00:00:00:5e:00:03:01",
     "attach": {"switch": "sw2", "port": 7},
     "nvme": {"portid": 2, "subsystems": [{"nqn": "nqn.2026-01.lab:arr1", "serial": "ARR1",
        "namespaces": [{"nsid": 1, "blocks": 8192, "block_size": 512},
                       {"nsid": 2, "size_gib": 1, "block_size": 4096}]}]}},
    {"name": "arr2", "wwpn": "21:00:00:00:5e:00:03:02", "wwnn": "20:00:00:00:5e:00:03:02",
     "attach": {"switch": "sw1", "port": 6},
     "nvme": {"subsystems": [{"nqn": "nqn.2026-01.lab:arr2", "kas": 10,
        "namespaces": [{"nsid": 1, "blocks": 4096, "block_size": 4096,
                        "eui64": "0x0011223344556677"}]}],
        "events": [{"at_ms": 5000, "do": "remove_namespace", "subsystem": "nqn.2026-01.lab:arr2",
                    "nsid": 1}]}}]}})";

class NvmeLabTest : public sim::testing::HostTest {
  protected:
    Fabric fabric{host};
};

TEST_F(NvmeLabTest, ScriptedHostFindsEveryControllerCarriesIoAndSurvivesLosingThem) {
    build_network_from_text(fabric, kLab);
    ScriptedNport n(host, fabric.find_host_port("hba0"));
    NvmeHost h(host, n, "nqn.2026-01.lab:host", {0x11});
    ASSERT_TRUE(n.link_up());
    ASSERT_TRUE(n.flogi());
    ASSERT_TRUE(n.plogi(kDirectoryServer));
    host.run_for(5 * kMillisecond);
    // The name server lists the NVMe ports (type 0x28) apart from the SCSI targets.
    auto ports_of_type = [&](uint8_t type) {
        Bytes arg(4, 0);
        arg[3] = type;
        auto gid = n.ct(kDirectoryServer, 0xFC, 0x02, 0x0171, arg);
        std::vector<PortId> ids;
        for (size_t at = 16; gid && at + 4 <= gid->payload.size(); at += 4) {
            ids.push_back(be24(gid->payload, at + 1));
            if (gid->payload[at] & 0x80)
                break;
        }
        return ids;
    };
    std::vector<PortId> nvme_ports = ports_of_type(0x28);
    // Addresses follow from the lab's attach points: switch domain, then port, then zero. So arr1
    // on sw2 port 7 is 0x020700. The comparison depends on order, so the name server must answer
    // in ascending order.
    std::vector<PortId> expect_ports = {0x010500, 0x010600, 0x020700};
    EXPECT_EQ(nvme_ports, expect_ports);
    EXPECT_EQ(ports_of_type(0x08), (std::vector<PortId>{0x020000, 0x020100}))
        << "the two SCSI targets";

    // PRLI each; the discovery service gives the log.
    std::vector<PortId> discovery;
    // PRLI needs the port login before it. In the service parameters it returns, 0x08 marks a
    // discovery service and 0x10 a target; the other ports must show exactly 0x10.
    for (PortId p : nvme_ports) {
        ASSERT_TRUE(n.plogi(p));
        auto bits = h.prli(p);
        ASSERT_TRUE(bits);
        if (*bits & 0x08)
            discovery.push_back(p);
        else
            EXPECT_EQ(*bits, 0x10);
    }
    ASSERT_EQ(discovery, std::vector<PortId>{0x010500});
    Session ds;
    ASSERT_TRUE(h.associate(ds, 0x010500, kDiscoveryNqn));
    Completion head = h.run(ds, 0, NvmeHost::get_log(0x70, 1024));
    uint64_t records = le64(head.data, 8);
    ASSERT_EQ(records, 2u);
    // The size comes from the header's count: two records plus the header make 3072 bytes. This
    // read starts at offset 0, so the records below are found at 1024 * (i + 1).
    Completion log = h.run(ds, 0, NvmeHost::get_log(0x70, uint32_t(1024 * (records + 1))));
    ASSERT_TRUE(h.disconnect(ds).accepted());
    std::map<std::string, std::string> subsystems;  // TRADDR -> SUBNQN
    for (uint64_t i = 0; i < records; ++i) {
        size_t at = 1024 * (i + 1);
        // These three bytes are TRTYPE 2 and ADRFAM 4, both Fibre Channel, and SUBTYPE 2, an NVM
        // subsystem.
        ASSERT_EQ(slice(log.data, at, 3), hex("02 04 02"));
        subsystems[field(log.data, at + 512, 256)] = field(log.data, at + 256, 256);
    }
    std::map<std::string, std::string> expect_subsystems = {
        {"nn-0x200000005e000301:pn-0x210000005e000301", "nqn.2026-01.lab:arr1"},
        {"nn-0x200000005e000302:pn-0x210000005e000302", "nqn.2026-01.lab:arr2"}};
    ASSERT_EQ(subsystems, expect_subsystems);
    std::map<std::string, PortId> address = {
        {"nn-0x200000005e000301:pn-0x210000005e000301", 0x020700},
        {"nn-0x200000005e000302:pn-0x210000005e000302", 0x010600}};

    // Every controller: identify, two I/O queues, verified I/O on every namespace.
    struct NamespaceSeen {
        PortId port;
        uint32_t nsid;
        uint32_t block_size;
    };
    std::vector<NamespaceSeen> seen;
    std::map<PortId, Session> sessions;
    // Starts a fresh session for the port with a 3000 ms KATO, walks its active namespaces and
    // opens two I/O queues; it succeeds only if both open. Each call appends to `seen`, so the
    // count of three is checked before any controller is brought up a second time.
    auto bring_up = [&](PortId p, const std::string& nqn) {
        Session& s = sessions[p] = Session{};
        if (!h.associate(s, p, nqn, 3000))
            return false;
        Completion id = h.run(s, 0, NvmeHost::identify(1));
        uint32_t nn = uint32_t(le32(id.data, 516));
        Completion list = h.run(s, 0, NvmeHost::identify(2));
        // The active namespace list holds up to 1024 four-byte IDs and ends early at the first
        // zero.
        for (uint32_t k = 0; k < 1024 && le32(list.data, 4 * k); ++k) {
            uint32_t nsid = uint32_t(le32(list.data, 4 * k));
            EXPECT_LE(nsid, nn);
            Completion ns = h.run(s, 0, NvmeHost::identify(0, nsid));
            // The low four bits of byte 26 (FLBAS) pick one of the four-byte LBA formats that
            // start at byte 128; its third byte is the block size as a power of two. Format 0 is
            // read at byte 130, where 9 means 512 and 12 means 4096.
            uint8_t lbads = ns.data[128 + 4 * (ns.data[26] & 0xF) + 2];
            if (nqn == "nqn.2026-01.lab:arr2") {
                EXPECT_EQ(slice(ns.data, 120, 8), hex("00 11 22 33 44 55 66 77")) << "EUI-64";
            }
            seen.push_back({p, nsid, 1u << lbads});
        }
        return h.open_io_queues(s, 2, 31) == 2;
    };
    // Writes three blocks at LBA 40 and reads them back. The pattern mixes in the seed and the
    // namespace ID, so data from another namespace or an earlier pass does not match. Namespace 1
    // goes over queue 2 and namespace 2 over queue 1, so arr1 exercises both queues.
    auto verified_io = [&](PortId p, uint32_t nsid, uint32_t bs, uint8_t seed) {
        Session& s = sessions[p];
        Bytes data(3 * bs);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(seed ^ i ^ nsid);
        uint16_t q = uint16_t(1 + nsid % 2);
        if (!h.run(s, q, NvmeHost::write(nsid, 40, 3, data)).success())
            return false;
        Completion r = h.run(s, q, NvmeHost::read(nsid, 40, 3, 3 * bs));
        return r.success() && r.data == data;
    };
    // `address[traddr]` would insert a zero port ID for an unknown key; the equality check on
    // `subsystems` above guarantees that both keys exist.
    for (auto& [traddr, nqn] : subsystems)
        ASSERT_TRUE(bring_up(address[traddr], nqn)) << nqn;
    ASSERT_EQ(seen.size(), 3u);
    std::set<uint32_t> block_sizes;
    for (const NamespaceSeen& ns : seen) {
        block_sizes.insert(ns.block_size);
        EXPECT_TRUE(verified_io(ns.port, ns.nsid, ns.block_size, 0x10))
            << ns.port << "/" << ns.nsid;
    }
    EXPECT_EQ(block_sizes, (std::set<uint32_t>{512, 4096}));

    // arr1's controller disconnects: the host answers, associates again, and its data is
    // still there.
    NvmePort* arr1 = find_nvme_port(fabric, "arr1");
    ASSERT_TRUE(arr1->disconnect(sessions[0x020700].association));
    host.run_for(kMillisecond);
    auto requests = h.answer_disconnects();
    ASSERT_EQ(requests.size(), 1u);
    // The stored session must still hold the old association ID here, so this check comes before
    // bring_up replaces it.
    EXPECT_EQ(wire::get64(requests[0].payload, 16), sessions[0x020700].association);
    ASSERT_EQ(arr1->disconnects_sent().size(), 1u);
    EXPECT_TRUE(arr1->disconnects_sent()[0].accepted);
    ASSERT_TRUE(bring_up(0x020700, "nqn.2026-01.lab:arr1"));
    Completion old = h.run(sessions[0x020700], 1, NvmeHost::read(2, 40, 3, 3 * 4096));
    ASSERT_TRUE(old.success());
    // Nothing is written after the new association, so this byte comes from the first pass: 0x10 ^
    // 5 ^ 2 = 0x17.
    EXPECT_EQ(old.data[5], uint8_t(0x10 ^ 5 ^ 2));
    // arr2's controller hears no keep-alive for its KATO (3 s): it ends the association.
    NvmePort* arr2 = find_nvme_port(fabric, "arr2");
    // Saved now because bring_up overwrites the session with a new association.
    uint64_t before = sessions[0x010600].association;
    host.run_for(3100 * kMillisecond);
    EXPECT_EQ(arr2->association(before), nullptr);
    ASSERT_EQ(arr2->disconnects_sent().size(), 1u);
    // The returned requests are not counted here: arr1's session was given the same KATO and sits
    // idle through the same wait. It is not used again.
    h.answer_disconnects();
    EXPECT_TRUE(arr2->disconnects_sent()[0].accepted);
    ASSERT_TRUE(bring_up(0x010600, "nqn.2026-01.lab:arr2"));
    // A new seed, 0x20, keeps the data left by the first pass from satisfying the comparison.
    EXPECT_TRUE(verified_io(0x010600, 1, 4096, 0x20));
    // The scheduled event removes arr2's namespace at 5 s: the next pass no longer lists it.
    host.run_for(2 * kSecond);
    Completion list = h.run(sessions[0x010600], 0, NvmeHost::identify(2));
    EXPECT_EQ(le32(list.data, 0), 0u);
    Completion gone = h.run(sessions[0x010600], 1, NvmeHost::read(1, 0, 1, 4096));
    // Generic status 0x0B is Invalid Namespace or Format; the queue still works, only the
    // namespace is gone.
    EXPECT_EQ(gone.sc(), 0x0B);
    // The SCSI targets beside them answer FCP as ever.
    for (PortId t : ports_of_type(0x08)) {
        ASSERT_TRUE(n.plogi(t) && n.prli(t));
        // A standard INQUIRY whose allocation length, 0x24, matches the 36 bytes expected.
        // Completion and status are checked, not the returned data.
        auto inquiry = n.scsi(t, 0, hex("12 00 00 00 24 00"), 36);
        EXPECT_TRUE(inquiry.completed) << std::hex << t;
        EXPECT_EQ(inquiry.status, 0);
    }
}

}  // namespace
}  // namespace sim::fabric::nvme::testing
