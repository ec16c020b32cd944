// The start of a SCSI request: admission at the exchange limit, CDBs FCP_CMND cannot carry,
// each filter outcome, the counters and LUN tag of an issued command and their return at
// completion, the per-target throttle, the DHI-2/3 issue in both lock modes, and the undo of a
// refused DHI-4 entry. Requests are real SRBs, started as build-I/O and start-I/O start them, on
// a port whose FC port layer holds the target nodes; the rings record what they are given.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/bridge/scsi_command.h"
#include "crvstor/bridge/scsi_path_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using crv::testing::CallKind;
using sim::storport::DataDirection;
using sim::storport::ScsiRequest;

using ScsiStartTest = crv::testing::ScsiTargetTest;

TEST_F(ScsiStartTest, AdmissionStopsThirtyTwoShortOfTheExchangeLimit) {
    auto& log = storAdapter()->call_log();
    adapter()->outstanding = 992;  // 1,024 - 32: the next one is still admitted
    Send(3, 0);
    ASSERT_EQ(fcp_.size(), 1u);
    EXPECT_EQ(adapter()->outstanding, 993);
    size_t mark = log.size();
    auto busy = Send(3, 0);
    EXPECT_EQ(busy.first_srb_status, SRB_STATUS_BUSY);
    ASSERT_EQ(Count(CallKind::Busy, mark), 1u);
    EXPECT_EQ(log.back().kind == CallKind::Busy ? log.back().value : 0, 124u);
    Succeed(fcp_[0]);
    fcp_.clear();
    EXPECT_EQ(adapter()->outstanding, 992);
    adapter()->outstanding = 0;

    // An exchange limit below the reserve admits nothing; with nothing outstanding Storport is
    // not told to hold back, and the limit is reported once.
    adapter()->ioState.exchangeLimit = 16;
    mark = log.size();
    EXPECT_EQ(Send(3, 0).first_srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(Send(3, 0).first_srb_status, SRB_STATUS_BUSY);
    EXPECT_EQ(Count(CallKind::Busy, mark), 0u);
    EXPECT_TRUE(fcp_.empty());
    EXPECT_EQ(adapter()->admissionClosedReported, 1);
}

TEST_F(ScsiStartTest, CdbsBeyondSixteenBytesAreRefused) {
    Bytes cdb16(16, 0);
    cdb16[0] = 0x88;
    cdb16[13] = 1;
    auto sent = Send(3, 0, cdb16, sim::storport::SrbKind::Extended);
    ASSERT_EQ(fcp_.size(), 1u) << int(sent.first_srb_status) << sent.port_error;
    EXPECT_EQ(Bytes(fcp_[0]->requestArea + 12, fcp_[0]->requestArea + 28), cdb16);
    Bytes cdb32(32, 0x7F);
    EXPECT_EQ(Send(3, 0, cdb32, sim::storport::SrbKind::Extended).first_srb_status,
              SRB_STATUS_INVALID_REQUEST);
    Bytes variable(40, 0x7F);
    EXPECT_EQ(Send(3, 0, variable, sim::storport::SrbKind::Extended).first_srb_status,
              SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(fcp_.size(), 1u);
}

TEST_F(ScsiStartTest, FilterOutcomes) {
    static CrvLunMapEntry map[256];
    struct Case {
        const char* what;
        std::function<void()> arrange;
        UCHAR target, lun;
        Bytes cdb;
        bool issued;
        UCHAR status;
        bool paused;
    };
    const Bytes read = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    const Bytes reportLuns = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0};
    auto masked = [&] {
        LunContext* lun = CrvBridgeGetLunContext(adapter(), 0, 3);
        lun->lunMap[5].flags = CRV_LUN_MASKED | CRV_LUN_DEFINED;
    };
    auto undefined = [&] { CrvBridgeGetLunContext(adapter(), 0, 3)->lunMap[5].flags = 0; };
    Case cases[] = {
        {"logged in", [] {}, 3, 5, read, true, 0, false},
        {"no node at the address", [] {}, 4, 0, read, false, SRB_STATUS_INVALID_TARGET_ID, false},
        {"not logged in", [&] { node_->PortLogin = 0; }, 3, 5, read, false, SRB_STATUS_BUSY, true},
        {"halted, LUN 5", [&] { node_->bridgeHalted = 1; }, 3, 5, read, false, SRB_STATUS_BUSY,
         false},
        {"halted, LUN 0, first pause on another LUN",
         [&] { node_->bridgeHalted = 1, node_->bridgeHaltedLun = 1; }, 3, 0, read, false,
         SRB_STATUS_BUSY, true},
        {"halted, LUN 0, first pause on LUN 0", [&] { node_->bridgeHalted = 1; }, 3, 0, read, false,
         SRB_STATUS_BUSY, false},
        {"masked", masked, 3, 5, read, false, SRB_STATUS_INVALID_LUN, false},
        {"masked, REPORT LUNS", masked, 3, 5, reportLuns, true, 0, false},
        {"undefined", undefined, 3, 5, read, false, SRB_STATUS_INVALID_LUN, false},
        {"adapter off line", [&] { adapter()->offLine = 1; }, 3, 5, read, false, SRB_STATUS_NO_HBA,
         false},
        {"node timed out", [&] { node_->nodeTimedOut = 1; }, 3, 5, read, false,
         SRB_STATUS_SELECTION_TIMEOUT, false},
    };
    Send(3, 5);  // binds the address: the LunContext has its map from here on
    ASSERT_EQ(fcp_.size(), 1u);
    Succeed(fcp_[0]);
    fcp_.clear();
    LunContext* lun = CrvBridgeGetLunContext(adapter(), 0, 3);
    ASSERT_NE(lun->lunMap, nullptr);
    std::memcpy(map, lun->lunMap, sizeof(map));
    for (Case& k : cases) {
        k.arrange();
        size_t mark = storAdapter()->call_log().size();
        auto result = Send(k.target, k.lun, k.cdb);
        EXPECT_EQ(fcp_.size(), k.issued ? 1u : 0u) << k.what;
        if (!k.issued) {
            EXPECT_EQ(result.first_srb_status, k.status) << k.what;
        }
        EXPECT_EQ(Count(CallKind::PauseDevice, mark), k.paused ? 1u : 0u) << k.what;

        for (IocbContext* c : fcp_)
            Succeed(c);
        fcp_.clear();
        node_->PortLogin = 1, node_->bridgeHalted = 0, node_->bridgeHaltedLun = 0,
        node_->nodeTimedOut = 0;
        adapter()->offLine = 0;
        std::memcpy(lun->lunMap, map, sizeof(map));
    }
}

TEST_F(ScsiStartTest, IssuedCommandCarriesTagLunAndRpiAndIsCountedUntilComplete) {
    Send(3, 5);
    ASSERT_EQ(fcp_.size(), 1u);
    IocbContext* c = fcp_[0];
    LunContext* lun = CrvBridgeGetLunContext(adapter(), 0, 3);
    EXPECT_EQ(adapter()->outstanding, 1);
    EXPECT_EQ(lun->outstanding, 1);
    EXPECT_EQ(lun->LunRef[5], 1);
    EXPECT_EQ(c->iocb->word3, (0u * 128 + 3) * 256 + 5 + 1);
    EXPECT_EQ(c->iocb->ulpContext, 0x21);
    EXPECT_EQ(Bytes(c->requestArea, c->requestArea + 8), (Bytes{0, 5, 0, 0, 0, 0, 0, 0}));
    EXPECT_NE(c->iocb->ioTag & 0x7FFF, 0);  // a tag from the port's list (locked issue)
    Succeed(c);
    fcp_.clear();
    EXPECT_EQ(adapter()->outstanding, 0);
    EXPECT_EQ(lun->outstanding, 0);
    EXPECT_EQ(lun->LunRef[5], 0);
    EXPECT_EQ(lun->completed, 1u);

    // DHI-3 mode issues without the lock and keeps the context's own tag request.
    port()->dhi3Mode = 1;
    Send(3, 5);
    ASSERT_EQ(fcp_.size(), 1u);
    EXPECT_EQ(fcp_[0]->iocb->ioTag, 0x8000);
    EXPECT_EQ(fcp_[0]->iocb->word3, (0u * 128 + 3) * 256 + 5 + 1);
}

// The DHI-2/3 command image asks for FCP-2 error recovery (word 7 bit 22, bit 23 clear) exactly
// when the node has FCP-2 recovery; otherwise both bits are clear, also on a context that carried
// them before.
TEST_F(ScsiStartTest, Fcp2RecoveryNodeSetsWordSevenBit22AndOthersClearBits22And23) {
    struct Case {
        UCHAR fcp2;
        ULONG bits;  // word 7 bits 22-23
    } cases[] = {{1, 0x00400000}, {0, 0}, {1, 0x00400000}, {0, 0}};
    for (const Case& k : cases) {
        node_->Fcp2Recovery = k.fcp2;
        Send(3, 5);
        ASSERT_EQ(fcp_.size(), 1u) << int(k.fcp2);
        ULONG word7;
        std::memcpy(&word7, reinterpret_cast<PUCHAR>(fcp_[0]->iocb) + 28, 4);
        EXPECT_EQ(word7 & 0x00C00000, k.bits) << int(k.fcp2);
        Succeed(fcp_[0]);
        fcp_.clear();
    }
    node_->Fcp2Recovery = 0;
}

TEST_F(ScsiStartTest, QueueTargetThrottlesTheTargetAtQueueDepth) {
    for (UCHAR n : {2, 9}) {  // the units Storport holds back must exist
        Send(3, n);
        ASSERT_EQ(fcp_.size(), 1u);
        Succeed(fcp_[0]);
        fcp_.clear();
    }
    Send(3, 5);
    ASSERT_EQ(fcp_.size(), 1u);
    LunContext* lun = CrvBridgeGetLunContext(adapter(), 0, 3);
    adapter()->QueueTarget = 1;
    lun->LunRef[2] = 7;
    lun->LunRef[9] = 16;
    InterlockedAdd(&lun->outstanding, 30);  // 31 outstanding: the next one is the 32nd
    size_t mark = storAdapter()->call_log().size();
    Send(3, 5);
    ASSERT_EQ(fcp_.size(), 2u);
    std::vector<std::pair<unsigned, uint64_t>> busy;
    auto& log = storAdapter()->call_log();
    for (size_t i = mark; i < log.size(); ++i)
        if (log[i].kind == CallKind::DeviceBusy)
            busy.push_back({log[i].address->lun, log[i].value});
    EXPECT_EQ(busy, (std::vector<std::pair<unsigned, uint64_t>>{{2, 1}, {5, 1}, {9, 2}}));
    lun->LunRef[2] = 0;
    lun->LunRef[9] = 0;
    InterlockedAdd(&lun->outstanding, -30);
}

TEST_F(ScsiStartTest, RefusedDhi4EntryUndoesExactlyWhatWasCounted) {
    Send(3, 5);
    ASSERT_EQ(fcp_.size(), 1u);
    IocbContext* c = fcp_[0];
    LunContext* lun = CrvBridgeGetLunContext(adapter(), 0, 3);
    auto refuse = [](RingObject*, IocbContext*) -> BOOLEAN { return FALSE; };
    c->ring->ops.StartWQECommand = refuse;
    SrbContext* sc = CrvBridgeGetSrbContext(c->srb);
    PVOID savedLun = sc->header.lunContext;
    c->counter0 = 0;  // as built, before the issue counts it
    for (bool withLun : {true, false}) {
        sc->header.lunContext = withLun ? savedLun : nullptr;
        LONG adapterBefore = adapter()->outstanding, targetBefore = lun->outstanding,
             lunBefore = lun->LunRef[5];
        size_t mark = storAdapter()->call_log().size();
        CrvIssueBlock block = {c->srb, c};
        EXPECT_TRUE(CrvBridgeIssueDHI4FCPCommand(adapter(), &block));
        EXPECT_NE(block.srb, nullptr) << withLun;
        EXPECT_EQ(((PSCSI_REQUEST_BLOCK)c->srb)->SrbStatus, SRB_STATUS_BUSY) << withLun;
        EXPECT_EQ(adapter()->outstanding, adapterBefore) << withLun;
        EXPECT_EQ(lun->outstanding, targetBefore) << withLun;
        EXPECT_EQ(lun->LunRef[5], lunBefore) << withLun;
        EXPECT_EQ(c->counter0, 0) << withLun;
        EXPECT_EQ(Count(CallKind::Busy, mark), 1u) << withLun;
    }
    sc->header.lunContext = savedLun;
    c->counter0 = 1;
    ((PSCSI_REQUEST_BLOCK)c->srb)->SrbStatus = SRB_STATUS_PENDING;
}

}  // namespace
