// crvcna end to end for T10 protection information: a DHI-4 adapter whose firmware grants
// protection, on a switch with a protection-capable array (its INQUIRY data name the vendor the
// driver's probe looks for, and its LUN keeps type 1 tuples) and a plain array. The probe finds
// the capable array; its reads and writes then leave with RDPROTECT / WRPROTECT 001b and the
// length with tuples, the adapter inserts the tuples the target checks (guard and reference tag)
// and checks and strips what the target sends back; the plain array's commands carry none. An
// array whose INQUIRY data change reports it with a unit attention, and the driver probes again.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/fcport/fcport.h"
#include "platform/host/testing.h"
#include "sim/fabric/scsi.h"
#include "tests/crvcna_scenario.h"

namespace {

using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;

constexpr uint32_t kBlockSize = 512;
constexpr uint64_t kBlocks = 1u << 16;
constexpr uint64_t kCapableWwpn = 0x5000000000000041ULL;
constexpr uint64_t kPlainWwpn = 0x5000000000000042ULL;

// LUN flag bits of a node: probe done, protection active, capable vendor.
constexpr uint16_t kProbed = 0x0004, kActive = 0x0008, kVendor = 0x0010;

// The vendor-specific INQUIRY bytes from byte 96 through byte 170: bytes 168 and 169 are 2 and
// 1, byte 170 as given (bit 7 marks protection as active).
std::vector<uint8_t> VendorBytes(uint8_t byte170) {
    std::vector<uint8_t> b(171 - 96, 0);
    b[168 - 96] = 2;
    b[169 - 96] = 1;
    b[170 - 96] = byte170;
    return b;
}

// One FCP_CMND as it crossed the fabric.
struct Command {
    uint32_t d_id;
    uint8_t op;
    uint8_t cdb1;
    uint8_t cdb4;
    uint32_t fcp_dl;
};

class CrvcnaProtection : public crv::testing::CrvcnaScenario {
  protected:
    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.type == sim::fabric::fctype::kFcp &&
                s.r_ctl == sim::fabric::rctl::kUnsolicitedCmd && s.payload.size() >= 32) {
                const uint8_t* p = s.payload.data();
                commands_.push_back(
                    {s.d_id, p[12], p[13], p[16],
                     uint32_t(p[28]) << 24 | uint32_t(p[29]) << 16 | uint32_t(p[30]) << 8 | p[31]});
            }
        });
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        crv::testing::CrvcnaScenario::TearDown();
    }

    // The capable array (one type 1 LUN, byte 170 as given) and the plain array (one LUN
    // without protection), then the adapter (with the SGE-list command form) and the scan.
    void Boot(uint8_t byte170) {
        sim::fabric::TargetConfig c = ArrayConfig(
            "capable", kCapableWwpn, kCapableWwpn ^ (1ULL << 56), 1, kBlocks, kBlockSize);
        c.luns[0].vendor = "DIFARRAY";
        c.luns[0].protection_type = 1;
        c.luns[0].inquiry_vendor_specific = VendorBytes(byte170);
        capable_ = &fabric_->add_target(c);
        fabric_->attach(*capable_, *switch_);
        sim::fabric::TargetConfig p =
            ArrayConfig("plain", kPlainWwpn, kPlainWwpn ^ (1ULL << 56), 1, kBlocks, kBlockSize);
        plain_ = &fabric_->add_target(p);
        fabric_->attach(*plain_, *switch_);

        sim::corvane::Dhi4Config config;
        // The SGE-list command form (chip type not 0, ConfigScale 4) on 128-byte work queue
        // entries (firmware with the extended-entry capability).
        config.chip_type = 1;
        config.xecb = true;
        AddAdapter(config);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_TRUE(host.run_until(
            [&] { return adapter_->luns().size() == 2 && !adapter_->rescan_pending(); },
            host.now() + 60 * sim::kSecond));
        ASSERT_EQ(a_->difEnabled, 1u);
    }

    FcNodeObject* Node(sim::fabric::Target* t) {
        BaseDiscoveryObject* base = a_->portObject->baseObject->f.baseDiscovery;
        FcDiscoveryObject* d = FcPortFirstDiscovery(base);
        return d != nullptr ? FcPortFindNode(d, t->port_id()) : nullptr;
    }
    LunAddress AddressOf(const std::string& name) const {
        for (uint8_t t = 0; t < 2; ++t) {
            const sim::storport::Lun* lun = adapter_->find_lun({0, t, 0});
            if (lun != nullptr && lun->product == name + " LUN0")
                return {0, t, 0};
        }
        ADD_FAILURE() << name << " has no address";
        return {0, 0xFF, 0};
    }

    ScsiResult Run(ScsiRequest r) {
        uint64_t id = adapter_->submit_class(std::move(r));
        EXPECT_TRUE(
            host.run_until([&] { return adapter_->done(id); }, host.now() + 120 * sim::kSecond));
        return adapter_->take_result(id);
    }
    ScsiResult Write(const std::string& name, std::vector<uint8_t> cdb, std::vector<uint8_t> data) {
        ScsiRequest r;
        r.address = AddressOf(name);
        r.cdb = std::move(cdb);
        r.direction = DataDirection::Out;
        r.data = std::move(data);
        return Run(std::move(r));
    }
    ScsiResult Read(const std::string& name, std::vector<uint8_t> cdb, size_t bytes) {
        ScsiRequest r;
        r.address = AddressOf(name);
        r.cdb = std::move(cdb);
        r.direction = DataDirection::In;
        r.data.resize(bytes);
        return Run(std::move(r));
    }

    // The last command with operation `op` sent to `t`.
    const Command* Last(sim::fabric::Target* t, uint8_t op) const {
        for (auto it = commands_.rbegin(); it != commands_.rend(); ++it)
            if (it->d_id == t->port_id() && it->op == op)
                return &*it;
        return nullptr;
    }
    // Protection probes (standard INQUIRY of 171 bytes) sent to `t`.
    size_t Probes(sim::fabric::Target* t) const {
        return std::count_if(commands_.begin(), commands_.end(), [&](const Command& c) {
            return c.d_id == t->port_id() && c.op == 0x12 && (c.cdb1 & 1) == 0 && c.cdb4 == 171 &&
                   c.fcp_dl == 171;
        });
    }

    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i)
            data[i] = uint8_t(seed * 29 + i * 5 + (i >> 9));
        return data;
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    sim::fabric::Target* capable_ = nullptr;
    sim::fabric::Target* plain_ = nullptr;
    std::vector<Command> commands_;
};

const std::vector<uint8_t> kWrite10At1000 = {0x2A, 0, 0x00, 0x00, 0x03, 0xE8, 0, 0, 8, 0};
const std::vector<uint8_t> kRead16At1000 = {0x88, 0,    0, 0, 0, 0, 0, 0,
                                            0x03, 0xE8, 0, 0, 0, 8, 0, 0};

// Writes of 8 blocks at LBA 1,000 and their reads: on the capable array they carry protection
// (WRPROTECT / RDPROTECT 001b, FCP_DL 4,096 + 64), the target stores the adapter's tuples
// (guard over each block, reference tag = LBA) and the read returns the blocks alone; on the
// plain array the same commands go as Windows sent them.
TEST_F(CrvcnaProtection, AProtectionCapableLunCarriesProtectedReadsAndWrites) {
    Boot(0x80);
    FcNodeObject* capable = Node(capable_);
    FcNodeObject* plain = Node(plain_);
    ASSERT_NE(capable, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(capable->lunFlags & (kProbed | kActive | kVendor), kProbed | kActive | kVendor);
    EXPECT_EQ(plain->lunFlags & (kProbed | kActive | kVendor), kProbed);
    EXPECT_GE(Probes(capable_), 1u);

    struct Case {
        const char* name;
        sim::fabric::Target* target;
        bool protection;
    };
    const Case cases[] = {{"capable", capable_, true}, {"plain", plain_, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::fabric::Lun* lun = c.target->lun(0);
        auto data = Pattern(8 * kBlockSize, c.protection ? 1 : 2);
        ScsiResult w = Write(c.name, kWrite10At1000, data);
        ASSERT_TRUE(w.ok()) << std::hex << int(w.srb_status);
        EXPECT_EQ(w.transferred, 4096u);
        const Command* wc = Last(c.target, 0x2A);
        ASSERT_NE(wc, nullptr);
        EXPECT_EQ(wc->cdb1 >> 5, c.protection ? 1 : 0);
        EXPECT_EQ(wc->fcp_dl, c.protection ? 4160u : 4096u);
        std::vector<uint8_t> ram(data.size());
        lun->read_blocks(1000, 8, ram.data());
        EXPECT_TRUE(ram == data);
        EXPECT_EQ(lun->protected_writes(), c.protection ? 1u : 0u);
        if (c.protection) {
            for (uint32_t i = 0; i < 8; ++i) {
                auto t = lun->protection(1000 + i);
                EXPECT_EQ(uint16_t(t[0] << 8 | t[1]),
                          sim::fabric::t10_crc16(&data[i * kBlockSize], kBlockSize))
                    << i;
                EXPECT_EQ(uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7],
                          1000 + i)
                    << i;
            }
        }

        ScsiResult r = Read(c.name, kRead16At1000, data.size());
        ASSERT_TRUE(r.ok()) << std::hex << int(r.srb_status);
        EXPECT_EQ(r.transferred, 4096u);
        EXPECT_TRUE(r.data == data);
        const Command* rc = Last(c.target, 0x88);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(rc->cdb1 >> 5, c.protection ? 1 : 0);
        EXPECT_EQ(rc->fcp_dl, c.protection ? 4160u : 4096u);
        EXPECT_EQ(lun->protected_reads(), c.protection ? 1u : 0u);

        // SYNCHRONIZE CACHE is not a protected operation.
        ScsiRequest sync;
        sync.address = AddressOf(c.name);
        sync.cdb = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_TRUE(Run(sync).ok());
        const Command* sc = Last(c.target, 0x35);
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->cdb1, 0);
        EXPECT_EQ(sc->fcp_dl, 0u);
    }
}

// Read data the target's tuples do not vouch for (a block changed on the wire): the adapter's
// check fails, the driver completes BUS_RESET and the class driver's retry reads good data.
TEST_F(CrvcnaProtection, DataFailingTheAdaptersCheckIsRetried) {
    Boot(0x80);
    auto data = Pattern(8 * kBlockSize, 3);
    ASSERT_TRUE(Write("capable", kWrite10At1000, data).ok());
    sim::fabric::FaultRule corrupt;
    corrupt.match.s_id = capable_->port_id();
    corrupt.match.r_ctl = sim::fabric::rctl::kSolicitedData;
    corrupt.action = sim::fabric::FaultAction::kCorrupt;
    corrupt.corrupt_offset = 1000;
    fabric_->add_fault(corrupt);
    ScsiResult r = Read("capable", kRead16At1000, data.size());
    ASSERT_TRUE(r.ok()) << std::hex << int(r.srb_status);
    EXPECT_EQ(r.first_srb_status & 0x3F, 0x0E);  // BUS_RESET
    EXPECT_GE(r.class_retries, 1u);
    EXPECT_TRUE(r.data == data);
}

// The capable vendor without the active bit: probed, capable, commands unprotected. The array
// then changes its INQUIRY data; the next command meets 3F/03, completes BUS_RESET with the
// adapter paused, the timer probes again, the probe's completion resumes the adapter, and the
// retried and later commands carry protection.
TEST_F(CrvcnaProtection, ChangedInquiryDataReprobesTheTarget) {
    Boot(0x00);
    FcNodeObject* node = Node(capable_);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->lunFlags & (kProbed | kActive | kVendor), kProbed | kVendor);
    sim::fabric::Lun* lun = capable_->lun(0);
    auto first = Pattern(8 * kBlockSize, 4);
    ASSERT_TRUE(Write("capable", kWrite10At1000, first).ok());
    EXPECT_EQ(Last(capable_, 0x2A)->cdb1 >> 5, 0);
    EXPECT_EQ(lun->protected_writes(), 0u);
    size_t probes = Probes(capable_);

    capable_->change_inquiry_vendor_specific(0, VendorBytes(0x80));
    auto second = Pattern(8 * kBlockSize, 5);
    ScsiResult w = Write("capable", kWrite10At1000, second);
    ASSERT_TRUE(w.ok()) << std::hex << int(w.srb_status);
    EXPECT_EQ(w.first_srb_status & 0x3F, 0x0E);  // BUS_RESET for the unit attention
    EXPECT_EQ(Probes(capable_), probes + 1);
    EXPECT_EQ(node->lunFlags & (kProbed | kActive | kVendor | 0x60), kProbed | kActive | kVendor);
    EXPECT_FALSE(adapter_->paused());
    EXPECT_EQ(Last(capable_, 0x2A)->cdb1 >> 5, 1);
    EXPECT_EQ(lun->protected_writes(), 1u);

    ScsiResult r = Read("capable", kRead16At1000, second.size());
    ASSERT_TRUE(r.ok()) << std::hex << int(r.srb_status);
    EXPECT_TRUE(r.data == second);
    EXPECT_EQ(lun->protected_reads(), 1u);
}

}  // namespace
