// LUN contexts and maps: the first command to an address binds it and probes the target once
// with REPORT LUNS while the adapter is paused (once); the answer decides flat-space or
// peripheral addressing; a probe that cannot be issued builds the default map; two commands
// racing the first binding leave one map; a failed allocation lets the next command retry;
// VFA entries and the lookups by address.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/scsi_path_fixture.h"

namespace {

using crv::testing::Bytes;
using crv::testing::CallKind;
using crv::testing::DataDirection;
using crv::testing::ScsiRequest;

class LunMapTest : public crv::testing::ScsiTargetTest {
  protected:
    void SetUp() override {
        ScsiTargetTest::SetUp();
        node_->lunFlags = 0;  // no REPORT LUNS answer yet
        ring(2)->ops.StartIocbCommand = RecordProbe;
        probes_.clear();
    }
    void TearDown() override {
        for (IocbContext* c : probes_)
            Answer(c, 0, {});
        probes_.clear();
        ScsiTargetTest::TearDown();
    }
    static void RecordProbe(RingObject*, IocbContext* c) { probes_.push_back(c); }

    // The target's answer to a probe: IOSTAT and the REPORT LUNS data.
    void Answer(IocbContext* c, UCHAR iostat, Bytes data) {
        if (!data.empty())
            std::memcpy(c->responseArea, data.data(), data.size());
        c->iocb->ulpCommand = 0x9B;
        c->iocb->ownerStatus = (UCHAR)((c->iocb->ownerStatus & 0x0F) | (iostat << 4));
        c->response = c->iocb;
        c->completionRoutine(c, c->completionArgument);
    }
    static Bytes Luns(uint8_t first) {
        Bytes b(16, 0);
        b[3] = 8;  // LUN LIST LENGTH: one LUN
        b[8] = first;
        b[9] = 5;
        return b;
    }
    size_t Pauses(CallKind kind) {
        size_t n = 0;
        for (const auto& e : storAdapter()->call_log())
            n += e.kind == kind && !e.by_storport;
        return n;
    }
    LunContext* Lun() { return CrvBridgeGetLunContext(adapter(), 0, 3); }

    // Requests to (0, 3, each LUN) handed to the miniport and kept there, so that they are
    // started before any pause holds Storport back; a re-send Storport makes of one completed
    // BUSY is kept too (Release completes those).
    std::vector<PSCSI_REQUEST_BLOCK> Hold(std::initializer_list<UCHAR> luns) {
        held_.clear();
        for (UCHAR n : luns) {
            ScsiRequest r;
            r.address = {0, 3, n};
            r.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
            r.direction = DataDirection::In;
            r.data.assign(512, 0);
            r.kind = sim::storport::SrbKind::Classic;
            Submit(r, [this](PSCSI_REQUEST_BLOCK srb) { held_.push_back(srb); });
        }
        EXPECT_EQ(held_.size(), luns.size());
        return held_;
    }
    void Release(size_t started) {
        host.run_for(100 * sim::kMillisecond);
        for (size_t i = started; i < held_.size(); ++i) {
            held_[i]->SrbStatus = SRB_STATUS_SUCCESS;
            StorPortNotification(RequestComplete, adapter(), held_[i]);
        }
        held_.clear();
    }
    std::vector<PSCSI_REQUEST_BLOCK> held_;

    static inline std::vector<IocbContext*> probes_;
};

TEST_F(LunMapTest, FirstCommandProbesOnceAndTheAnswerDecidesTheAddressing) {
    struct Case {
        const char* what;
        UCHAR iostat;
        Bytes answer;
        Bytes wireLun;  // FCP LUN of LUN 5 afterwards
        bool vsa;
    } cases[] = {
        {"flat space", 0, Luns(0x40), {0x40, 5, 0, 0, 0, 0, 0, 0}, true},
        {"peripheral", 0, Luns(0x00), {0x00, 5, 0, 0, 0, 0, 0, 0}, false},
        // Only bits 6-7 = 01 mean flat space: extended and logical-unit addressing do not.
        {"extended", 0, Luns(0xC0), {0x00, 5, 0, 0, 0, 0, 0, 0}, false},
        {"logical unit", 0, Luns(0x80), {0x00, 5, 0, 0, 0, 0, 0, 0}, false},
        {"flat space, low bits set", 0, Luns(0x7F), {0x40, 5, 0, 0, 0, 0, 0, 0}, true},
        {"empty list",
         0,
         [] {
             Bytes b = Luns(0x40);
             b[3] = 0;
             return b;
         }(),
         {0x00, 5, 0, 0, 0, 0, 0, 0},
         false},
        {"probe failed", 3, Luns(0x40), {0x00, 5, 0, 0, 0, 0, 0, 0}, false},
    };
    for (Case& k : cases) {
        node_->lunFlags = 0;
        size_t pauses = Pauses(CallKind::Pause), resumes = Pauses(CallKind::Resume);
        auto held = Hold({5, 6});
        StartAndIssue(held[0]);
        EXPECT_EQ(held[0]->SrbStatus, SRB_STATUS_BUSY) << k.what;
        ASSERT_EQ(probes_.size(), 1u) << k.what;
        IocbContext* probe = probes_[0];
        EXPECT_EQ(probe->requestArea[12], 0xA0);
        EXPECT_EQ(probe->requestArea[21], 16);
        EXPECT_EQ(probe->iocb->ulpContext, 0x21);
        ASSERT_NE(Lun()->lunMap, nullptr);
        const CrvLunMapEntry& e5 = Lun()->lunMap[5];
        EXPECT_EQ(e5.osLun, 5);
        EXPECT_EQ(e5.flags, CRV_LUN_DEFINED);
        EXPECT_EQ(e5.FcLun0, 0u);
        EXPECT_EQ(e5.FcLun1 & ~0x40u, 0x500u);
        // Later commands wait behind the one probe: no second probe, no second pause.
        StartAndIssue(held[1]);
        EXPECT_EQ(held[1]->SrbStatus, SRB_STATUS_BUSY) << k.what;
        EXPECT_EQ(probes_.size(), 1u);
        EXPECT_EQ(Pauses(CallKind::Pause), pauses + 1) << k.what;
        EXPECT_TRUE(storAdapter()->paused()) << k.what;
        probes_.clear();
        Answer(probe, k.iostat, k.answer);
        Release(2);
        EXPECT_EQ(Pauses(CallKind::Resume), resumes + 1) << k.what;
        EXPECT_EQ(bool(node_->lunFlags & CRV_NODE_LUN_VSA), k.vsa) << k.what;
        Send(3, 5);
        ASSERT_EQ(fcp_.size(), 1u) << k.what;
        EXPECT_EQ(Bytes(fcp_[0]->requestArea, fcp_[0]->requestArea + 8), k.wireLun) << k.what;
        Succeed(fcp_[0]);
        fcp_.clear();
        // Entry 255 is left as the first binding made it.
        EXPECT_EQ(Lun()->lunMap[255].FcLun1, 255u * 256);
        for (int n = 0; n < 255; ++n)
            Lun()->lunMap[n].FcLun1 = uint32_t(n) * 256;
    }
}

TEST_F(LunMapTest, ProbeThatCannotBeIssuedBuildsTheDefaultMap) {
    std::vector<IocbContext*> taken = DrainRing(2);
    Send(3, 5);
    EXPECT_TRUE(probes_.empty());
    ASSERT_EQ(fcp_.size(), 1u);  // the command went on
    EXPECT_TRUE(node_->lunFlags & CRV_NODE_LUN_MAP_BUILT);
    EXPECT_EQ(Pauses(CallKind::Pause), 0u);
    for (IocbContext* c : taken)
        DhiCommonFreeIocbContext(ring(2), c);
}

TEST_F(LunMapTest, PausesOfTwoSourcesEndWithTheLastResume) {
    auto held = Hold({5});
    EXPECT_TRUE(CrvBridgePauseAdapter(adapter(), 60));  // another source's pause
    StartAndIssue(held[0]);                             // the probe's
    ASSERT_EQ(probes_.size(), 1u);
    EXPECT_EQ(Pauses(CallKind::Pause), 1u);
    IocbContext* probe = probes_[0];
    probes_.clear();
    Answer(probe, 0, Luns(0));
    EXPECT_EQ(Pauses(CallKind::Resume), 0u) << "the other source still holds the adapter";
    EXPECT_TRUE(CrvBridgeResumeAdapter(adapter()));
    EXPECT_EQ(Pauses(CallKind::Resume), 1u);
    EXPECT_FALSE(CrvBridgeResumeAdapter(adapter()));  // nothing left to end
    EXPECT_EQ(Pauses(CallKind::Resume), 1u);
    Release(1);
}

TEST_F(LunMapTest, FailedAllocationLetsTheNextCommandBind) {
    node_->lunFlags = CRV_NODE_LUN_MAP_BUILT;
    host.faults().arm("StorPortAllocatePool", 1, 1);  // the LUN map's allocation
    EXPECT_EQ(Send(3, 5).first_srb_status, SRB_STATUS_INVALID_TARGET_ID);
    EXPECT_EQ(Lun()->lunMap, nullptr);
    EXPECT_EQ(Lun()->LunRef, nullptr);
    auto second = Send(3, 5);
    EXPECT_EQ(fcp_.size(), 1u) << int(second.first_srb_status) << second.port_error;
    EXPECT_NE(Lun()->lunMap, nullptr);
}

TEST_F(LunMapTest, TwoCommandsRacingTheFirstBindingLeaveOneMap) {
    node_->lunFlags = CRV_NODE_LUN_MAP_BUILT;
    // Both requests reach the miniport; the first is started, and the second overtakes it
    // inside its first allocation.
    std::vector<PSCSI_REQUEST_BLOCK> held;
    auto keep = [&](PSCSI_REQUEST_BLOCK srb) { held.push_back(srb); };
    ScsiRequest r;
    r.address = {0, 3, 5};
    r.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.direction = DataDirection::In;
    r.data.assign(512, 0);
    r.kind = sim::storport::SrbKind::Classic;
    Submit(r, keep);
    r.address = {0, 3, 1};
    Submit(r, keep);
    ASSERT_EQ(held.size(), 2u);
    size_t blocks = PoolBlocks();
    host.faults().interleave("StorPortAllocatePool", [&] { StartAndIssue(held[1]); });
    StartAndIssue(held[0]);
    EXPECT_FALSE(host.faults().interleave_pending("StorPortAllocatePool"));
    ASSERT_EQ(fcp_.size(), 2u);
    LunContext* lun = Lun();
    EXPECT_EQ(PoolBlocks(), blocks + 2) << "the loser's two blocks are freed";
    EXPECT_EQ(lun->LunRef[5], 1);
    EXPECT_EQ(lun->LunRef[1], 1);
    EXPECT_EQ(lun->outstanding, 2);
    for (IocbContext* c : fcp_)
        Succeed(c);
    fcp_.clear();
    EXPECT_EQ(lun->LunRef[5], 0);
    EXPECT_EQ(lun->LunRef[1], 0);
}

TEST_F(LunMapTest, VfaTableAndAddressLookups) {
    node_->lunFlags = CRV_NODE_LUN_MAP_BUILT;
    static CrvVfaEntry table[1024];
    std::memset(table, 0, sizeof(table));
    adapter()->vfaTable = table;
    adapter()->vfaCount = 0;
    EXPECT_TRUE(CrvBridgeSetVfa(adapter(), node_, 7, 1, 4));
    EXPECT_EQ(adapter()->vfaCount, 1u);
    EXPECT_TRUE(CrvBridgeSetVfa(adapter(), node_, 8, 1, 0));  // same pair: same entry
    EXPECT_EQ(adapter()->vfaCount, 1u);
    EXPECT_FALSE(CrvBridgeSetVfa(adapter(), node_, 256, 1, 0));
    Send(3, 5);  // binds: the map takes the VFA bits
    ASSERT_EQ(fcp_.size(), 1u);
    EXPECT_EQ(Lun()->lunMap[7].flags & CRV_LUN_VFA_ENABLED, CRV_LUN_VFA_ENABLED);
    EXPECT_EQ(Lun()->lunMap[7].vfaPriority, 4);
    EXPECT_EQ(Lun()->lunMap[6].flags & CRV_LUN_VFA_ENABLED, 0);
    EXPECT_TRUE(CrvBridgeSetVfa(adapter(), node_, 7, 0, 0));
    CrvBridgeGetVfa(adapter(), node_, Lun());
    EXPECT_EQ(Lun()->lunMap[7].flags & CRV_LUN_VFA_ENABLED, 0);

    adapter()->vfaCount = 1024;  // full, and this pair is not in it
    std::memset(&table[0], 0, sizeof(table[0]));
    EXPECT_FALSE(CrvBridgeSetVfa(adapter(), node_, 1, 1, 0));
    EXPECT_TRUE(CommonRing().contains("TABLE FULL"));
    adapter()->vfaTable = nullptr;
    adapter()->vfaCount = 0;

    node_->scsiAddress = (2 << 8) | 1;
    EXPECT_EQ(CrvBridgeGetScsiAddress(node_), 0x0201);
    EXPECT_EQ(CrvBridgeGetFcNodeByScsiAddress(adapter(), 1, 2, FALSE), node_);
    EXPECT_EQ(CrvBridgeGetFcNodeByScsiAddress(adapter(), 0, 3, FALSE), nullptr);
    node_->mapped = 0;
    EXPECT_EQ(CrvBridgeGetScsiAddress(node_), 0xFFFF);
    EXPECT_EQ(CrvBridgeGetFcNodeByScsiAddress(adapter(), 1, 2, TRUE), nullptr);
    node_->mapped = 1;
    node_->scsiAddress = 3 << 8;
}

TEST_F(LunMapTest, UnlinkInDidBindModeClearsBothSides) {
    node_->lunFlags = CRV_NODE_LUN_MAP_BUILT;
    Send(3, 5);
    ASSERT_EQ(fcp_.size(), 1u);
    Succeed(fcp_[0]);
    fcp_.clear();
    LunContext* lun = Lun();
    lun->previousNode = node_;
    CrvBridgeUnLinkPrevFcNodeObject(adapter(), node_);
    EXPECT_EQ(lun->previousNode, nullptr);
    CrvBridgeUnLinkFcNodeObject(adapter(), node_);
    EXPECT_EQ(lun->node, nullptr);
    EXPECT_EQ(node_->lunContext, nullptr);
    EXPECT_EQ(node_->mapped, 0);
    node_->mapped = 1;
}

}  // namespace
