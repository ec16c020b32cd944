// The scripted N_Port discovers, reads and writes every LUN of the two-switch lab network with
// 64 targets: FLOGI, name-server login and registration, SCR, GID_FT, PLOGI/PRLI per target,
// REPORT LUNS, READ CAPACITY (16), WRITE/READ (16) with the data checked.
#include <map>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/lab.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

using wire::put16;
using wire::put32;
using wire::put64;

class DiscoveryTest : public FabricTest {};

Bytes cdb16(uint8_t op, uint64_t lba, uint32_t blocks) {
    Bytes c(16, 0);
    c[0] = op;
    put64(c, 2, lba);
    put32(c, 10, blocks);
    return c;
}

TEST_F(DiscoveryTest, ScriptedNportDiscoversReadsAndWritesEveryLunOfTheTwoSwitchLab) {
    build_network_from_file(fabric, FABRIC_TESTDATA "/two_switch_64_targets.json");
    ScriptedNport n(host, fabric.find_host_port("hba0"));
    ASSERT_TRUE(n.link_up());
    EXPECT_EQ(n.port().link().topology, Topology::kFabric);
    EXPECT_EQ(n.port().link().speed_gbps, 16u);

    ASSERT_TRUE(n.flogi());
    EXPECT_EQ(n.id(), 0x010000u);  // domain 1, area 0 (F_Port 0)
    ASSERT_TRUE(n.plogi(kDirectoryServer));

    Bytes rft(36, 0);
    put32(rft, 0, n.id());
    rft[6] = 0x01;  // FC-4 type 0x08
    auto r = n.ct(kDirectoryServer, 0xFC, 0x02, 0x0217, rft);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ct_code(), ct::kAccept);
    ASSERT_TRUE(n.scr());

    Bytes arg(4, 0);
    arg[3] = 0x08;
    auto gid = n.ct(kDirectoryServer, 0xFC, 0x02, 0x0171, arg);
    ASSERT_TRUE(gid);
    ASSERT_EQ(gid->ct_code(), ct::kAccept);
    std::vector<PortId> ports;
    for (size_t at = 16; at + 4 <= gid->payload.size(); at += 4) {
        PortId id = be24(gid->payload, at + 1);
        if (id != n.id())
            ports.push_back(id);  // the list names the host port too
        if (gid->payload[at] & 0x80)
            break;
    }
    ASSERT_EQ(ports.size(), 64u);
    // Targets on the second switch are in domain 2.
    EXPECT_EQ(std::count_if(ports.begin(), ports.end(), [](PortId p) { return p >> 16 == 2; }), 32);

    size_t luns_checked = 0;
    for (PortId t : ports) {
        ASSERT_TRUE(n.plogi(t)) << std::hex << t;
        bool is_target = false;
        ASSERT_TRUE(n.prli(t, &is_target));
        ASSERT_TRUE(is_target);

        Bytes rl(12, 0);
        rl[0] = 0xA0;
        put32(rl, 6, 256);
        auto report = n.scsi(t, 0, rl, 256);
        ASSERT_TRUE(report.completed);
        ASSERT_EQ(report.status, 0);
        uint32_t list = be32(report.data, 0);
        ASSERT_EQ(list, 16u);
        for (size_t e = 8; e < 8 + list; e += 8) {
            // Peripheral (00b) or flat (01b) addressing, decoded as the drivers decode it.
            uint64_t lun = (report.data[e] & 0x3F) << 8 | report.data[e + 1];
            if ((report.data[e] >> 6) == 0)
                lun = report.data[e + 1];

            Bytes rc(16, 0);
            rc[0] = 0x9E;
            rc[1] = 0x10;
            put32(rc, 10, 32);
            auto cap = n.scsi_retry_ua(t, lun, rc, 32);
            ASSERT_TRUE(cap.completed);
            ASSERT_EQ(cap.status, 0) << std::hex << t << " lun " << lun;
            uint64_t last = be64(cap.data, 0);
            uint32_t bs = be32(cap.data, 8);

            // Two blocks near the end of the LUN, with a pattern naming target, LUN and block.
            Bytes data(size_t(2) * bs);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = uint8_t(i * 7 + t + lun);
            auto w = n.scsi(t, lun, cdb16(0x8A, last - 1, 2), 0, data);
            ASSERT_TRUE(w.completed);
            ASSERT_EQ(w.status, 0);
            auto rd = n.scsi(t, lun, cdb16(0x88, last - 1, 2), uint32_t(data.size()));
            ASSERT_TRUE(rd.completed);
            ASSERT_EQ(rd.status, 0);
            ASSERT_EQ(rd.data, data) << std::hex << t << " lun " << lun;
            ++luns_checked;
        }
    }
    EXPECT_EQ(luns_checked, 128u);
    // Terabytes declared, a few blocks stored.
    size_t ram = 0;
    for (Target* t : fabric.targets())
        for (uint64_t l : {0ull, 1ull, 300ull})
            if (Lun* lun = t->lun(l))
                ram += lun->allocated_bytes();
    EXPECT_LT(ram, size_t(64) << 20);
}

}  // namespace
}  // namespace sim::fabric::testing
