// crvcna's virtual ports on a DHI-4 adapter: with zoning on the switch, the physical port sees
// one target and each of two virtual ports its own. The test passes a virtual-port request down
// as the management path will (CrvBridgeSynchVirtDiscovery under the adapter lock): the first
// DiscoveryId starts and the second waits for its completion; each logs in with FDISC from its
// own names, registers its VPI, logs in to the name server and discovers only its zoned target,
// whose LUN then carries writes and reads with the data checked. A deactivation request then
// logs each out of the fabric (LOGO), unregisters its VPI and completes it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport.h"
#include "tests/crvcna_scenario.h"

namespace {

struct Done {
    ULONG status;
    USHORT id;
};
std::vector<Done>* done = nullptr;
void RecordDone(PVOID, ULONG Status, USHORT Id) {
    done->push_back({Status, Id});
}

constexpr uint64_t kHost = 0x100000005DE20001ULL;
constexpr uint64_t kVport[] = {0, 0x2F0000005DE20101ULL, 0x2F0000005DE20102ULL};
constexpr uint64_t kArray[] = {0x5000000000000041ULL, 0x5000000000000042ULL, 0x5000000000000043ULL};

class CrvcnaNpiv : public crv::testing::CrvcnaScenario {
  protected:
    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        done = &done_;
        for (uint64_t wwpn : kArray) {
            sim::fabric::TargetConfig t;
            t.name = "array" + std::to_string(wwpn & 0xF);
            t.wwpn = wwpn;
            t.wwnn = wwpn ^ 0x0100000000000000ULL;
            sim::fabric::LunConfig lun;
            lun.lun = 0;
            lun.blocks = 1u << 16;
            lun.block_size = 512;
            lun.product = t.name;
            t.luns.push_back(lun);
            targets_.push_back(&fabric_->add_target(t));
            fabric_->attach(*targets_.back(), *switch_);
        }
        fabric_->set_zones({{"physical", {kHost, kArray[0]}},
                            {"vport1", {kVport[1], kArray[1]}},
                            {"vport2", {kVport[2], kArray[2]}}});
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.is_els_request())
                els_.push_back(s);
            if (s.type == sim::fabric::fctype::kFcp &&
                s.r_ctl == sim::fabric::rctl::kUnsolicitedCmd)
                fcp_.push_back({s.s_id, s.d_id});
        });
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
        done = nullptr;
    }

    void Boot() {
        SetParameters("EnableFDMI=0");
        AddAdapter();
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_TRUE(host.run_until(
            [&] {
                FcDiscoveryObject* d = FcPortFirstDiscovery(base());
                return d != nullptr && d->shared.state == FC_DISCOVERY_LOCKED &&
                       !adapter_->rescan_pending() && !adapter_->luns().empty();
            },
            host.now() + 60 * sim::kSecond));
    }
    BaseDiscoveryObject* base() {
        return a_->portObject->baseObject != nullptr ? a_->portObject->baseObject->f.baseDiscovery
                                                     : nullptr;
    }
    static void Name(UCHAR* out, uint64_t wwn) {
        for (int i = 0; i < 8; ++i)
            out[i] = UCHAR(wwn >> (56 - 8 * i));
    }
    // Hands the request to the base as the management path does, under the adapter lock.
    void Pass(CrvVportRequest* r) {
        a_->vportRequest = r;
        ASSERT_TRUE(CrvSanityRunSynchronized(a_, CrvBridgeSynchVirtDiscovery, a_,
                                             a_->perMessageLock, CRV_ALL_MESSAGES));
    }
    bool RunUntilDone(size_t count) {
        return host.run_until([&] { return done_.size() >= count; },
                              host.now() + 30 * sim::kSecond);
    }
    std::vector<const sim::fabric::Sequence*> Requests(UCHAR command, ULONG did) const {
        std::vector<const sim::fabric::Sequence*> out;
        for (const sim::fabric::Sequence& s : els_)
            if (!s.payload.empty() && s.payload[0] == command && s.d_id == did)
                out.push_back(&s);
        return out;
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    std::vector<sim::fabric::Target*> targets_;
    std::vector<sim::fabric::Sequence> els_;
    std::vector<Done> done_;
    std::vector<std::pair<ULONG, ULONG>> fcp_;  // FCP_CMND: source, destination
};

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = uint8_t(seed * 37 + i * 11 + (i >> 9));
    return data;
}
std::vector<uint8_t> Cdb10(bool write, uint32_t lba, uint16_t blocks) {
    std::vector<uint8_t> cdb(10, 0);
    cdb[0] = write ? 0x2A : 0x28;
    for (int i = 0; i < 4; ++i)
        cdb[2 + i] = uint8_t(lba >> (24 - 8 * i));
    cdb[7] = uint8_t(blocks >> 8);
    cdb[8] = uint8_t(blocks);
    return cdb;
}

TEST_F(CrvcnaNpiv, TwoVirtualPortsLogInWithFdiscDiscoverTheirZonedTargetsAndAreDeactivated) {
    Boot();
    BaseDiscoveryObject* b = base();
    ASSERT_NE(b, nullptr);
    auto request = std::make_unique<CrvVportRequest>();
    request->kind = FC_VPORT_ACTIVATE;
    request->completion = RecordDone;
    std::vector<VirtObject*> objects;
    for (USHORT id : {1, 2}) {
        request->desiredMap[0] |= 1u << id;
        Name(request->wwpn[id], kVport[id]);
        Name(request->wwnn[id], kVport[id] ^ 0x0100000000000000ULL);
        request->virtObject[id] = FcPortAllocVirtObject(a_->portObject);
        ASSERT_NE(request->virtObject[id], nullptr);
    }
    Pass(request.get());
    EXPECT_EQ(request->status, 16u);  // DiscoveryId 1 started, 2 deferred
    ASSERT_TRUE(RunUntilDone(2));
    ASSERT_EQ(done_.size(), 2u);
    EXPECT_EQ(done_[0].id, 1);
    EXPECT_EQ(done_[1].id, 2);
    EXPECT_EQ(done_[0].status, 0u);
    EXPECT_EQ(done_[1].status, 0u);

    // Each vport's FDISC carried its own names; the fabric gave each an N_Port ID of its own.
    std::vector<const sim::fabric::Sequence*> fdiscs = Requests(0x51, 0xFFFFFE);
    ASSERT_EQ(fdiscs.size(), 2u);
    FcDiscoveryObject* d0 = FcPortCoreGetDiscovery(b, 0);
    ASSERT_NE(d0, nullptr);
    std::vector<FcDiscoveryObject*> vports;
    for (USHORT id : {1, 2}) {
        SCOPED_TRACE(id);
        UCHAR wwpn[8];
        Name(wwpn, kVport[id]);
        EXPECT_EQ(std::memcmp(fdiscs[id - 1]->payload.data() + 20, wwpn, 8), 0);
        FcDiscoveryObject* d = FcPortCoreGetDiscovery(b, id);
        ASSERT_NE(d, nullptr);
        vports.push_back(d);
        EXPECT_EQ(d->vpiHeld, 1);
        EXPECT_NE(d->shared.nPortId, d0->shared.nPortId);
        EXPECT_EQ(d->shared.nPortId >> 16, 0x02u);
    }
    ASSERT_TRUE(host.run_until(
        [&] {
            return std::all_of(vports.begin(), vports.end(), [](FcDiscoveryObject* d) {
                return d->shared.state == FC_DISCOVERY_LOCKED;
            });
        },
        host.now() + 10 * sim::kSecond));
    EXPECT_EQ(b->VpiRefCount, 2);
    // Each N_Port logged in to its zoned target only.
    for (size_t n = 0; n < 3; ++n) {
        FcDiscoveryObject* owner = n == 0 ? d0 : vports[n - 1];
        for (size_t t = 0; t < 3; ++t) {
            SCOPED_TRACE(testing::Message() << "N_Port " << n << " target " << t);
            FcNodeObject* node = FcPortFindNode(owner, targets_[t]->port_id());
            bool zoned = t == n;
            EXPECT_EQ(node != nullptr && node->PortLogin, zoned);
        }
    }

    // The rescan the vports' OPEN events asked for finds each zoned target's LUN; a write and a
    // read through each carry the data, the vports' commands leaving from their own addresses.
    ASSERT_TRUE(
        host.run_until([&] { return adapter_->luns().size() == 3 && !adapter_->rescan_pending(); },
                       host.now() + 30 * sim::kSecond));
    for (const sim::storport::Lun& lun : adapter_->luns()) {
        size_t t = 0;
        while (t < 3 && lun.product != "array" + std::to_string(kArray[t] & 0xF))
            ++t;
        ASSERT_LT(t, 3u) << lun.product;
        SCOPED_TRACE(lun.product);
        std::vector<uint8_t> data = Pattern(8 * 512, uint8_t(t + 1));
        sim::storport::ScsiRequest w;
        w.address = lun.address;
        w.cdb = Cdb10(true, 100, 8);
        w.direction = sim::storport::DataDirection::Out;
        w.data = data;
        uint64_t wid = adapter_->submit(w);
        ASSERT_TRUE(
            host.run_until([&] { return adapter_->done(wid); }, host.now() + 10 * sim::kSecond));
        EXPECT_TRUE(adapter_->take_result(wid).ok());
        std::vector<uint8_t> ram(8 * 512);
        targets_[t]->lun(0)->read_blocks(100, 8, ram.data());
        EXPECT_EQ(ram, data);
        sim::storport::ScsiRequest r;
        r.address = lun.address;
        r.cdb = Cdb10(false, 100, 8);
        r.direction = sim::storport::DataDirection::In;
        r.data.resize(8 * 512);
        uint64_t rid = adapter_->submit(r);
        ASSERT_TRUE(
            host.run_until([&] { return adapter_->done(rid); }, host.now() + 10 * sim::kSecond));
        sim::storport::ScsiResult result = adapter_->take_result(rid);
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(result.data, data);
        ULONG source = t == 0 ? d0->shared.nPortId : vports[t - 1]->shared.nPortId;
        EXPECT_NE(std::find(fcp_.begin(), fcp_.end(),
                            std::make_pair(source, ULONG(targets_[t]->port_id()))),
                  fcp_.end());
    }

    // Deactivation of both: LOGO from each vport's own address, UNREG_VPI, completion.
    done_.clear();
    auto off = std::make_unique<CrvVportRequest>();
    off->kind = FC_VPORT_DEACTIVATE;
    off->completion = RecordDone;
    off->desiredMap[0] = 1;  // only the physical port stays
    ULONG ids[2] = {vports[0]->shared.nPortId, vports[1]->shared.nPortId};
    Pass(off.get());
    EXPECT_EQ(off->status, 16u);
    ASSERT_TRUE(RunUntilDone(2));
    std::vector<USHORT> finished;
    for (const Done& d : done_) {
        EXPECT_EQ(d.status, 0u);
        finished.push_back(d.id);
    }
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<USHORT>{1, 2}));
    std::vector<const sim::fabric::Sequence*> logos = Requests(0x05, 0xFFFFFE);
    for (ULONG id : ids)
        EXPECT_EQ(std::count_if(logos.begin(), logos.end(),
                                [&](const sim::fabric::Sequence* s) { return s->s_id == id; }),
                  1);
    EXPECT_EQ(b->VpiRefCount, 0);
    EXPECT_EQ(FcPortCoreGetDiscovery(b, 1), nullptr);
    EXPECT_EQ(FcPortCoreGetDiscovery(b, 2), nullptr);
    EXPECT_EQ(d0->shared.state, FC_DISCOVERY_LOCKED);  // the physical port is untouched
    // Two ticks later the purged objects are freed (tick 0): nothing outstanding at stop.
    host.run_for(3 * sim::kSecond);
}

}  // namespace
