// NVM commands on the model's namespaces: the range, length, namespace and descriptor checks,
// Flush, Dataset Management, reservations between two hosts with the report's bytes, the
// features and the health log.
#include "sim/fabric/nvme/nvme_testing.h"

namespace sim::fabric::nvme::testing {
namespace {

constexpr PortId kPort = 0x010100;
const std::string kNqn = "nqn.2026-01.test:io";

// SetUp takes one host as far as a ready controller with I/O queue 1, so tests can begin with
// commands. The port and subsystem are members and exist before SetUp runs.
class IoTest : public NvmeTest {
  protected:
    NvmePort& port = add_port("nvme", 0x100, {[] {
                                  SubsystemConfig s;
                                  s.nqn = kNqn;
                                  s.mdts = 1;  // 8 KiB transfers at most
                                  s.max_io_queues = 4;
                                  s.composite_temperature = 318;
                                  s.percentage_used = 42;
                                  // NSID 2 is left out below the highest NSID, 3, so that the
                                  // tests have an inactive NSID to name.
                                  s.namespaces = {{.nsid = 1, .blocks = 1000, .block_size = 512},
                                                  {.nsid = 3, .blocks = 64, .block_size = 4096}};
                                  return s;
                              }()},
                              1);
    Session s;

    void SetUp() override {
        NvmeTest::SetUp();
        ASSERT_TRUE(login(*n, h, kPort));
        ASSERT_TRUE(h.associate(s, kPort, kNqn));
        ASSERT_EQ(h.open_io_queues(s, 1, 31), 1);
    }
    // Dereferences the lookup without a check, so nsid must be one that exists, 1 or 3.
    Namespace& ns(uint32_t nsid) { return *port.subsystem(kNqn)->find_namespace(nsid); }
    Completion io(Command c) { return h.run(s, 1, std::move(c)); }
};

// Stops at the first missing response, as the status fields mean nothing without one.
void expect_status(const Completion& c, uint8_t sct, uint8_t sc, const std::string& what) {
    ASSERT_TRUE(c.answered) << what;
    ASSERT_TRUE(c.ersp) << what;
    EXPECT_EQ(c.sct(), sct) << what;
    EXPECT_EQ(c.sc(), sc) << what;
}

TEST_F(IoTest, CommandsOutsideTheNamespaceOrItsRulesGetTheStandardStatus) {
    auto bad_sgl = [] {
        Command c = NvmeHost::read(1, 0, 1, 512);
        // Byte 39 is the last of the 16-byte data pointer and holds the SGL descriptor type.
        c.sqe[39] = 0x00;  // a data block descriptor, not the transport's
        return c;
    };
    auto no_sgl = [] {
        Command c = NvmeHost::read(1, 0, 1, 512);
        // The top two bits of byte 1 choose between PRPs (0) and SGLs.
        c.sqe[1] = 0x00;  // PRPs
        return c;
    };
    // Namespace 1 has 1,000 blocks of 512 bytes, so block 1000 is one past the last, and 998 + 3
    // ends at 1001. Two blocks need 1,024 bytes, not 512, and 17 blocks make 8,704, over the 8,192
    // limit.
    struct Case {
        const char* what;
        Command cmd;
        uint8_t sc;
    } cases[] = {
        {"last block + 1", NvmeHost::read(1, 1000, 1, 512), 0x80},
        {"range past the end", NvmeHost::read(1, 998, 3, 1536), 0x80},
        {"4 KiB namespace past the end", NvmeHost::write(3, 63, 2, Bytes(8192)), 0x80},
        {"data length differs from NLB", NvmeHost::read(1, 0, 2, 512), 0x0F},
        {"beyond MDTS (8 KiB)", NvmeHost::read(1, 0, 17, 17 * 512), 0x02},
        {"inactive NSID", NvmeHost::read(2, 0, 1, 512), 0x0B},
        {"broadcast NSID on a read", NvmeHost::read(0xFFFFFFFF, 0, 1, 512), 0x0B},
        {"descriptor type", bad_sgl(), 0x11},
        {"PRP data pointer", no_sgl(), 0x02},
        {"unknown opcode", sqe(0x05, 1), 0x01},
    };
    for (Case& c : cases)
        expect_status(io(c.cmd), 0, c.sc, c.what);
    // Nothing reached the namespace, and the last blocks are still usable.
    Bytes zero(512, 0), got(512);
    ns(1).read_blocks(999, 1, got.data());
    EXPECT_EQ(got, zero);
    // Two 4 KiB blocks at 62 end exactly at block 64 and fill the 8 KiB limit exactly, so both
    // bounds are shown to include their last value.
    Bytes data(2 * 4096, 0x5A);
    EXPECT_TRUE(io(NvmeHost::write(3, 62, 2, data)).success());
    EXPECT_EQ(io(NvmeHost::read(3, 62, 2, 8192)).data, data);
}

TEST_F(IoTest, FlushNamesOneNamespaceOrAll) {
    EXPECT_TRUE(io(sqe(0x00, 1)).success());
    EXPECT_EQ(ns(1).flushes(), 1u);
    EXPECT_EQ(ns(3).flushes(), 0u);
    // The broadcast adds one to each namespace: NSID 1 goes from 1 to 2 and NSID 3 from 0 to 1.
    EXPECT_TRUE(io(sqe(0x00, 0xFFFFFFFF)).success());
    EXPECT_EQ(ns(1).flushes(), 2u);
    EXPECT_EQ(ns(3).flushes(), 1u);
    expect_status(io(sqe(0x00, 2)), 0, 0x0B, "flush of an inactive NSID");
}

TEST_F(IoTest, DatasetManagementRecordsDeallocatedRangesWhichReadAsZeros) {
    Bytes data(8 * 512, 0xC3);
    ASSERT_TRUE(io(NvmeHost::write(1, 100, 8, data)).success());
    // Builds the 16-byte descriptors from attributes, length and starting block. ranges must not
    // be empty, because the count is sent zero-based as size() - 1.
    auto dsm = [](uint32_t nsid, uint32_t attributes, std::vector<DsmRange> ranges) {
        Bytes d;
        for (const DsmRange& r : ranges) {
            Bytes e(16, 0);
            put_le32(e, 0, r.attributes);
            put_le32(e, 4, r.blocks);
            put_le64(e, 8, r.slba);
            d.insert(d.end(), e.begin(), e.end());
        }
        Command c = with_write(sqe(0x09, nsid), d);
        cdw(c, 10, uint32_t(ranges.size() - 1));
        return cdw(c, 11, attributes);
    };
    // Takes 101-102 and 106 out of the written 100-107, hence offsets 1, 2 and 6 in the loop
    // below. The 7 is a range attribute that must be kept in the record.
    ASSERT_TRUE(io(dsm(1, 0x4, {{0, 2, 101}, {7, 1, 106}})).success());
    ASSERT_EQ(ns(1).deallocated().size(), 2u);
    EXPECT_EQ(ns(1).deallocated()[0].slba, 101u);
    EXPECT_EQ(ns(1).deallocated()[0].blocks, 2u);
    EXPECT_EQ(ns(1).deallocated()[1].attributes, 7u);
    Completion r = io(NvmeHost::read(1, 100, 8, 8 * 512));
    for (uint32_t b = 0; b < 8; ++b) {
        bool gone = b == 1 || b == 2 || b == 6;
        EXPECT_EQ(r.data[b * 512], gone ? 0x00 : 0xC3) << "block " << 100 + b;
    }
    // Without the deallocate attribute nothing is recorded or changed.
    ASSERT_TRUE(io(dsm(1, 0x1, {{0, 1, 100}})).success());
    EXPECT_EQ(ns(1).deallocated().size(), 2u);
    // Unlike Flush, Dataset Management has no broadcast form here: the NSID is looked up and not
    // found.
    expect_status(io(dsm(0xFFFFFFFF, 0x4, {{0, 1, 0}})), 0, 0x0B, "broadcast NSID");
    // 996 + 8 is 1004, past the 1,000 blocks, so the number of recorded ranges must stay at 2.
    expect_status(io(dsm(1, 0x4, {{0, 8, 996}})), 0, 0x80, "range past the end");
    EXPECT_EQ(ns(1).deallocated().size(), 2u);
}

// Reservation commands: keys in the data are little-endian.
Command reg(uint8_t action, uint64_t current, uint64_t next, uint32_t flags = 0) {
    // The current key comes first and the new key second. flags shares dword 10 with the action,
    // where the ignore-key and CPTPL bits are.
    Bytes d(16, 0);
    put_le64(d, 0, current);
    put_le64(d, 8, next);
    return with_cdw(with_write(sqe(0x0D, 1), d), 10, action | flags);
}
// The type goes into bits 8-15 of dword 10, so action 1 with type 2 is 0x201. preempt is the key
// to remove and plays no part in action 0.
Command acquire(uint8_t action, uint8_t type, uint64_t current, uint64_t preempt = 0) {
    Bytes d(16, 0);
    put_le64(d, 0, current);
    put_le64(d, 8, preempt);
    Command c = with_write(sqe(0x11, 1), d);
    return cdw(c, 10, action | uint32_t(type) << 8);
}
// Carries only the current key, 8 bytes. Action 0 releases and action 1 clears.
Command release(uint8_t action, uint8_t type, uint64_t current) {
    Bytes d(8, 0);
    put_le64(d, 0, current);
    Command c = with_write(sqe(0x15, 1), d);
    return cdw(c, 10, action | uint32_t(type) << 8);
}
// Dword 10 is the zero-based dword count, 1023 for 4,096 bytes. Bit 0 of dword 11 asks for the
// extended structure.
Command report(bool extended, uint32_t bytes = 4096) {
    Command c = with_read(sqe(0x0E, 1), bytes);
    cdw(c, 10, bytes / 4 - 1);
    return cdw(c, 11, extended ? 1 : 0);
}

// Takes one reservation through two registrations, acquire, preempt, release, an all-registrants
// type and clear. Each step starts from the state the last one left, and the final generation
// counts over the whole run, so a step cannot be moved or dropped alone.
TEST_F(IoTest, ReservationsBetweenTwoHostsFollowTheTypesAndReportTheirRegistrants) {
    auto other_port = nport("hba2", make_wwpn(2), &sw, 2);
    // b needs a host identifier different from that of h, because registrations are looked up by
    // it. With the same one, the two would be a single registrant.
    NvmeHost b(host, *other_port, "nqn.2026-01.test:host-b", host_id(0xB));
    ASSERT_TRUE(other_port->link_up() && other_port->flogi() && login(*other_port, b, kPort));
    Session t;
    ASSERT_TRUE(b.associate(t, kPort, kNqn));
    ASSERT_EQ(b.open_io_queues(t, 1, 31), 1);
    auto io_b = [&](Command c) { return b.run(t, 1, std::move(c)); };
    // ka has eight different bytes, so a wrong byte order in the report would show.
    const uint64_t ka = 0x0102030405060708ull, kb = 0xB0B0B0B0B0B0B0B0ull;

    ASSERT_TRUE(io(reg(0, 0, ka)).success());
    ASSERT_TRUE(io_b(reg(0, 0, kb)).success());
    expect_status(io_b(reg(0, 0, kb + 1)), 0, 0x83, "registering again with another key");
    // Two successful registrations make 2; the refused one in between must not count.
    EXPECT_EQ(ns(1).reservation_generation(), 2u);
    ASSERT_TRUE(io(acquire(0, 1, ka)).success());  // A: write exclusive
    expect_status(io_b(NvmeHost::write(1, 0, 1, Bytes(512))), 0, 0x83, "B writes");
    EXPECT_TRUE(io_b(NvmeHost::read(1, 0, 1, 512)).success()) << "B may read";
    expect_status(io_b(acquire(0, 1, kb)), 0, 0x83, "B acquires the held reservation");
    expect_status(io_b(acquire(0, 1, ka)), 0, 0x83, "B with A's key");

    Completion rep = io(report(true));
    ASSERT_TRUE(rep.success());
    // A 64-byte header and two 64-byte entries, 192 bytes. Entries follow the order of
    // registration, so A starts at 64 and B at 128.
    Bytes expect(64 + 2 * 64, 0);
    expect[0] = 2;  // generation
    expect[4] = 1;  // write exclusive
    expect[5] = 2;  // two registrants
    // A: controller 1, holds the reservation, key, host id.
    expect[64] = 1;
    expect[66] = 1;
    Bytes key_a = hex("08 07 06 05 04 03 02 01");
    // Within an entry the key is at byte 8 and the host identifier at byte 16, which is 72 and 80
    // for A, 136 and 144 for B.
    std::copy(key_a.begin(), key_a.end(), expect.begin() + 72);
    auto id_a = host_id(0xA), id_b = host_id(0xB);
    std::copy(id_a.begin(), id_a.end(), expect.begin() + 80);
    // B: controller 2, not holding.
    expect[128] = 2;
    std::fill(expect.begin() + 136, expect.begin() + 144, 0xB0);
    std::copy(id_b.begin(), id_b.end(), expect.begin() + 144);
    EXPECT_EQ(sim::fabric::testing::slice(rep.data, 0, expect.size()), expect);
    expect_status(io(report(false)), 0, 0x20, "report without the extended structure");

    // B preempts A: A loses its registration, B holds an exclusive-access reservation.
    ASSERT_TRUE(io_b(acquire(1, 2, kb, ka)).success());
    EXPECT_EQ(ns(1).reservation_type(), 2);
    EXPECT_EQ(ns(1).reservation_holder(), std::optional(id_b));
    ASSERT_EQ(ns(1).registrants().size(), 1u);
    // A preempt counts as one generation, from 2 to 3, however many registrants it removes.
    EXPECT_EQ(ns(1).reservation_generation(), 3u);
    // Type 2 shuts out reads as well, unlike the type 1 reservation under which B could read.
    expect_status(io(NvmeHost::read(1, 0, 1, 512)), 0, 0x83, "A reads under exclusive access");
    expect_status(io(reg(1, ka, 0)), 0, 0x83, "A unregisters after being preempted");

    // B holds type 2, so naming type 1 is an invalid field and the reservation stays.
    expect_status(io_b(release(0, 1, kb)), 0, 0x02, "release naming another type");
    ASSERT_TRUE(io_b(release(0, 2, kb)).success());
    EXPECT_EQ(ns(1).reservation_type(), 0);
    EXPECT_TRUE(io(NvmeHost::read(1, 0, 1, 512)).success());
    // A lost its registration to the preempt and must register again before it can acquire. B is
    // still registered, which its write below relies on.
    ASSERT_TRUE(io(reg(0, 0, ka)).success());
    ASSERT_TRUE(io(acquire(0, 6, ka)).success());  // exclusive access, all registrants
    EXPECT_TRUE(io_b(NvmeHost::write(1, 0, 1, Bytes(512))).success())
        << "every registrant holds an all-registrants reservation";
    // B may clear although A acquired, and type 0 is accepted because a clear ignores the field.
    ASSERT_TRUE(io_b(release(1, 0, kb)).success());  // clear
    EXPECT_TRUE(ns(1).registrants().empty());
    EXPECT_EQ(ns(1).reservation_type(), 0);
    // Three registrations, one preempt and one clear make 5. Acquiring and releasing do not count.
    EXPECT_EQ(ns(1).reservation_generation(), 5u);
}

TEST_F(IoTest, FeaturesAreSetAndReadBackWithinTheirLimits) {
    // get is empty where there is nothing to read back. In the temperature rows bit 20 selects the
    // under-temperature threshold and bits 16-19 the sensor, 0 being the composite. 0x80000006 is
    // feature 0x06 with the save bit, 31. The queue count reads 0 because it is zero-based and
    // SetUp opened one queue.
    struct Case {
        const char* what;
        Command set;
        uint8_t sct, sc;
        std::optional<Command> get;
        uint64_t value;
    } cases[] = {
        {"write cache off", NvmeHost::set_features(0x06, 0), 0, 0, NvmeHost::get_features(0x06), 0},
        {"power state 2", NvmeHost::set_features(0x02, 2), 0, 0, NvmeHost::get_features(0x02), 2},
        {"power state 3 (NPSS 2)", NvmeHost::set_features(0x02, 3), 0, 0x02, std::nullopt, 0},
        {"over-temperature 350 K", NvmeHost::set_features(0x04, 350), 0, 0,
         NvmeHost::get_features(0x04), 350},
        {"under-temperature 260 K", NvmeHost::set_features(0x04, 0x100000 | 260), 0, 0,
         NvmeHost::get_features(0x04, 0, 0x100000), 260},
        {"a sensor other than the composite", NvmeHost::set_features(0x04, 0x10000 | 300), 0, 0x02,
         std::nullopt, 0},
        {"persistence on NSID 1", NvmeHost::set_features(0x83, 1, 1), 0, 0,
         NvmeHost::get_features(0x83, 0, 0, 1), 1},
        {"persistence on an inactive NSID", NvmeHost::set_features(0x83, 1, 2), 0, 0x0B,
         std::nullopt, 0},
        {"saving a feature", with_cdw(NvmeHost::set_features(0x06, 1), 10, 0x80000006), 1, 0x0D,
         std::nullopt, 0},
        {"unknown feature", NvmeHost::set_features(0x7E, 0), 0, 0x02, std::nullopt, 0},
        {"number of queues once I/O queues exist", NvmeHost::set_features(0x07, 0), 0, 0x0C,
         NvmeHost::get_features(0x07), 0x00000000},
    };
    // The rows share the session from SetUp, so a value set in one row remains for later rows and
    // for the checks after the loop.
    for (Case& c : cases) {
        Completion r = h.run(s, 0, c.set);
        ASSERT_TRUE(r.answered) << c.what;
        EXPECT_EQ(r.sct(), c.sct) << c.what;
        EXPECT_EQ(r.sc(), c.sc) << c.what;
        if (c.get) {
            EXPECT_EQ(h.run(s, 0, *c.get).result, c.value) << c.what;
        }
    }
    EXPECT_TRUE(ns(1).persist_through_power_loss());
    // Supported capabilities: the persistence feature is namespace specific and changeable.
    EXPECT_EQ(h.run(s, 0, NvmeHost::get_features(0x83, 3, 0, 1)).result, 0x6u);
}

TEST_F(IoTest, NumberOfQueuesIsGrantedUpToTheConfiguredCount) {
    // The grant is the smaller of asked and max, returned zero-based in both halves: 16 asked with
    // 4 allowed gives 3 and 3, 0x00030003.
    struct Case {
        uint16_t asked, max;
        uint32_t result;
    } cases[] = {{16, 4, 0x00030003}, {2, 4, 0x00010001}, {16, 1, 0x00000000}};
    for (const Case& c : cases) {
        port.subsystem(kNqn)->set_granted_io_queues(c.max);
        // A new session for each case, because the number of queues can no longer be set once a
        // controller has I/O queues.
        Session t;
        ASSERT_TRUE(h.associate(t, kPort, kNqn));
        // Multiplying by 0x10001 puts the same zero-based count into both halves: 15 becomes
        // 0x000F000F.
        Completion r = h.run(t, 0, NvmeHost::set_features(0x07, uint32_t(c.asked - 1) * 0x10001));
        EXPECT_EQ(r.result, c.result) << c.asked << " of " << c.max;
        // With 4 granted the low half is 3, so 3 + 2 = 5 is the first queue id beyond the grant.
        EXPECT_EQ(h.create_connection(t, uint16_t((c.result & 0xFFFF) + 2), 31).explanation(), 0x42)
            << "a queue beyond the grant";
    }
}

TEST_F(IoTest, HealthLogCarriesTemperatureAndWear) {
    // Log 0x02 is the SMART / Health log, read here for the whole controller through the broadcast
    // NSID.
    Completion r = h.run(s, 0, NvmeHost::get_log(0x02, 512, 0, 0xFFFFFFFF));
    ASSERT_TRUE(r.success());
    ASSERT_EQ(r.data.size(), 512u);
    // The 16-bit temperature starts at the odd offset 1, right after the critical warning byte.
    EXPECT_EQ(le16(r.data, 1), 318u);  // composite temperature, kelvin
    EXPECT_EQ(r.data[5], 42);          // percentage used
    EXPECT_TRUE(h.run(s, 0, NvmeHost::get_log(0x02, 512, 0, 1)).success())
        << "per-namespace health (LPA bit 0)";
    expect_status(h.run(s, 0, NvmeHost::get_log(0x02, 512, 0, 2)), 0, 0x0B, "inactive NSID");
    // Log 0x70 belongs to discovery controllers. The refusal has status code type 1, command
    // specific, unlike the generic status of the rows around it.
    expect_status(h.run(s, 0, NvmeHost::get_log(0x70, 1024)), 1, 0x09,
                  "discovery log of an NVM controller");
    // 516 is a multiple of 4, so the refusal is due to passing the end of the 512-byte log and not
    // to alignment.
    expect_status(h.run(s, 0, NvmeHost::get_log(0x02, 512, 516)), 0, 0x02, "offset past the end");
}

}  // namespace
}  // namespace sim::fabric::nvme::testing
