// Protection information on the DHI-4 model's FCP path: tuples inserted into write data and
// checked and stripped from read data against a T10 PI LUN, the firmware's checks of the seed
// SGE and the lengths, and the completion of a read whose tuples fail.
#include <gtest/gtest.h>

#include "sim/corvane/testing/dhi4_fixture.h"
#include "sim/fabric/scsi.h"

namespace sim::corvane::testing {
namespace {

namespace fc = sim::fabric;

constexpr uint64_t kPiLun = 1;

// What a protected command changes from the well-formed one.
struct ProtectedShape {
    bool read = false;
    uint32_t lba = 0;
    uint16_t blocks = 1;
    uint32_t seed_tag = 0;  // the reference tag the seed carries (the LBA when well formed)
    int w7 = -1;            // word 7 bits 0-1; -1: 2 for reads, 3 for writes
    int byte14 = -1;        // seed byte 14; -1: 0x68 for reads, 0x08 for writes
    uint8_t byte11 = 0x40;  // seed type 8, not last
    uint8_t byte15 = 0x01;
    bool seed = true;        // the seed SGE is in the list
    int64_t wire_delta = 0;  // added to the length with tuples in word 4 and FCP_DL
};

class Dhi4Protection : public Dhi4Lab {
  protected:
    void SetUp() override {
        build();
        login_target();
        fc::LunConfig pi;
        pi.lun = kPiLun;
        pi.blocks = 4096;
        pi.protection_type = 1;
        lun = &target->add_lun(pi);
        // The new LUN's first command meets its power-on unit attention.
        std::array<uint8_t, 16> tur{};
        auto ua = driver->fcp(kTargetRpi, tur, kPiLun, 0, false);
        ASSERT_TRUE(ua);
        ASSERT_EQ(ua->cqe.status(), 1);
    }

    void request_protection(uint32_t features = 0x4) {
        auto m = mqe(0x9D);
        put_le32(m.data(), 8, features);
        ASSERT_EQ(driver->bmbx(m), 0);
    }

    static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> d(n);
        for (size_t i = 0; i < n; ++i)
            d[i] = uint8_t(seed + i * 7 + (i >> 9));
        return d;
    }

    // READ(10) or WRITE(10) with RDPROTECT / WRPROTECT 001b, the seed after FCP_CMND and
    // FCP_RSP and the data in 4 KB pieces.
    std::optional<Dhi4TestDriver::FcpResult> protected_io(const ProtectedShape& p,
                                                          const std::vector<uint8_t>& out = {},
                                                          uint8_t fill = 0) {
        uint32_t host = uint32_t(p.blocks) * 512;
        uint32_t wire = uint32_t(int64_t(host) + p.blocks * 8 + p.wire_delta);
        uint16_t xri = driver->next_xri(), tag = driver->next_tag();
        DmaBlock cmnd = driver->alloc(32, "pi FCP_CMND");
        DmaBlock rsp = driver->alloc(64, "pi FCP_RSP");
        DmaBlock data = driver->alloc(host, "pi data");
        std::memset(data.va, fill, host);
        if (!p.read)
            std::memcpy(data.va, out.data(), std::min<size_t>(host, out.size()));
        std::array<uint8_t, 16> cdb{uint8_t(p.read ? 0x28 : 0x2A), 0x20};
        put_be32(cdb.data(), 2, p.lba);
        put_be16(cdb.data(), 7, p.blocks);
        auto image = make_fcp_cmnd(kPiLun, cdb, wire, p.read, !p.read);
        std::memcpy(cmnd.va, image.data(), 32);
        std::vector<Dhi4TestDriver::Sge> sges{{cmnd.pa, 32}, {rsp.pa, 64}};
        if (p.seed)
            sges.push_back({0, 0, 0});  // its place; written below
        for (uint32_t off = 0; off < host; off += 4096)
            sges.push_back({data.pa_of(off), std::min<uint32_t>(4096, host - off), off});
        driver->write_sgl(xri, sges);
        if (p.seed) {
            std::array<uint8_t, 16> s{};
            put_le32(s.data(), p.read ? 0 : 4, p.seed_tag);
            s[11] = p.byte11;
            s[14] = uint8_t(p.byte14 >= 0 ? p.byte14 : p.read ? 0x68 : 0x08);
            s[15] = p.byte15;
            driver->write_sgl_entry(xri, 2, s);
        }
        uint8_t command = p.read ? 0x9A : 0x98;
        uint32_t mode = uint32_t(p.w7 >= 0 ? p.w7 : p.read ? 2 : 3);
        std::array<uint32_t, 16> w{};
        w[0] = 32;
        w[1] = uint32_t(cmnd.pa);
        w[2] = uint32_t(cmnd.pa >> 32);
        w[3] = 96;
        w[4] = wire;
        w[6] = xri | uint32_t(kTargetRpi) << 16;
        w[7] = mode | (uint32_t(command) << 8) | (2u << 16) | (2u << 20) | (30u << 24);
        w[9] = tag;
        w[10] = (1u << 7) | (1u << 8) | (1u << 14) | (p.read ? 1u << 13 : 0);
        w[11] = (p.read ? 0 : 1) | 0xFFFF0000u;
        driver->post_wqe(driver->wq[0], w);
        auto c = driver->wait_work(tag);
        if (!c)
            return std::nullopt;
        Dhi4TestDriver::FcpResult r;
        r.cqe = *c;
        r.rsp.assign(rsp.va, rsp.va + 64);
        r.data.assign(data.va, data.va + host);
        return r;
    }

    fc::Lun* lun = nullptr;
};

TEST_F(Dhi4Protection, WriteInsertsTuplesTheTargetChecksAndReadStripsThem) {
    request_protection();
    auto out = pattern(8 * 512, 0x31);
    auto w = protected_io({.read = false, .lba = 1000, .blocks = 8, .seed_tag = 1000}, out);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->cqe.status(), 0) << w->rsp[11];
    EXPECT_EQ(lun->protected_writes(), 1u);
    // The tuples stored are the ones the adapter generated: guard over the block, application
    // tag 0, reference tag = LBA.
    for (uint32_t i = 0; i < 8; ++i) {
        auto t = lun->protection(1000 + i);
        EXPECT_EQ(be16(t.data(), 0), fc::t10_crc16(&out[i * 512], 512)) << i;
        EXPECT_EQ(be16(t.data(), 2), 0) << i;
        EXPECT_EQ(be32(t.data(), 4), 1000 + i) << i;
    }
    auto r = protected_io({.read = true, .lba = 1000, .blocks = 8, .seed_tag = 1000});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->cqe.status(), 0);
    EXPECT_EQ(r->data, out);  // only the blocks reach host memory
    EXPECT_EQ(lun->protected_reads(), 1u);
    EXPECT_EQ(adapter->state().stats.protected_reads, 1u);
    EXPECT_TRUE(adapter->state().protocol_errors.empty());
}

TEST_F(Dhi4Protection, AReadWhoseTuplesFailCompletesWithTheFailedCheckAndWritesNothing) {
    request_protection();
    auto out = pattern(4 * 512, 0x55);
    auto w = protected_io({.read = false, .lba = 64, .blocks = 4, .seed_tag = 64}, out);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->cqe.status(), 0);

    // A seed that does not match the LBA: reference tag check (bit 2).
    auto r = protected_io({.read = true, .lba = 64, .blocks = 4, .seed_tag = 65}, {}, 0xEE);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 0x16);
    EXPECT_EQ(r->cqe.w[2], 0x04u);
    EXPECT_EQ(r->data, std::vector<uint8_t>(4 * 512, 0xEE));

    // A data byte changed on the wire: guard check (bit 0).
    fc::FaultRule corrupt;
    corrupt.match.r_ctl = fc::rctl::kSolicitedData;
    corrupt.match.reply = true;
    corrupt.action = fc::FaultAction::kCorrupt;
    corrupt.corrupt_offset = 700;
    net->add_fault(corrupt);
    r = protected_io({.read = true, .lba = 64, .blocks = 4, .seed_tag = 64}, {}, 0xEE);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 0x16);
    EXPECT_EQ(r->cqe.w[2], 0x01u);
    EXPECT_EQ(r->data, std::vector<uint8_t>(4 * 512, 0xEE));
    EXPECT_EQ(adapter->state().stats.protection_errors, 2u);

    // Checks off (byte 14 = 0x08): the tuples are stripped without being compared.
    r = protected_io({.read = true, .lba = 64, .blocks = 4, .seed_tag = 7, .byte14 = 0x08});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe.status(), 0);
    EXPECT_EQ(r->data, out);
}

TEST_F(Dhi4Protection, TheFirmwareRefusesMalformedProtectionRequests) {
    struct Case {
        const char* name;
        ProtectedShape shape;
        bool grant;
    };
    const Case cases[] = {
        {"not granted", {.read = true}, false},
        {"no seed", {.read = true, .seed = false}, true},
        {"seed marked last", {.read = true, .byte11 = 0xC0}, true},
        {"seed byte 15", {.read = false, .byte15 = 0x00}, true},
        {"one check enable", {.read = true, .byte14 = 0x48}, true},
        {"no operation bit", {.read = true, .byte14 = 0x60}, true},
        {"length without tuples", {.read = true, .blocks = 2, .wire_delta = -16}, true},
        {"strip on a write", {.read = false, .w7 = 2}, true},
        {"insert on a read", {.read = true, .w7 = 3}, true},
        {"word 7 = 1", {.read = true, .w7 = 1}, true},
        {"seed without protection", {.read = true, .w7 = 0}, true},
    };
    expect_protocol_errors = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request_protection(c.grant ? 0x4 : 0x0);
        size_t errors = adapter->state().protocol_errors.size();
        uint64_t reads = lun->protected_reads(), writes = lun->protected_writes();
        auto r = protected_io(c.shape, pattern(c.shape.blocks * 512, 1));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->cqe.status(), 3);  // local reject
        EXPECT_EQ(r->cqe.w[2], 0x06u);  // illegal command
        EXPECT_EQ(adapter->state().protocol_errors.size(), errors + 1);
        EXPECT_EQ(lun->protected_reads(), reads);
        EXPECT_EQ(lun->protected_writes(), writes);
    }
}

}  // namespace
}  // namespace sim::corvane::testing
