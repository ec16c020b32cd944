// Aborts, task management and resets through start-I/O's routing, on a port whose rings record
// what they are given: the LUN reset's task-management command and abort phase in both
// completion orders, LUN resets of one target in turn, target resets (pending, refused, timed
// out), the bus reset's count and an empty context pool, forced completion of a stuck LUN reset,
// and the abort of a command that completed meanwhile.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/find_adapter.h"
#include "crvstor/bridge/scsi_path_fixture.h"
#include "crvstor/bridge/stor_callbacks.h"
#include "crvstor/hostif/tracking.h"

namespace {

using crv::testing::ScsiTargetTest;
using sim::storport::RawRequest;

// The tag the text gives a LUN's commands: (path x 128 + target) x 256 + LUN + 1.
constexpr ULONG LunTag(ULONG path, ULONG target, ULONG lun) {
    return (path * 128 + target) * 256 + lun + 1;
}

class ResetTest : public ScsiTargetTest {
  protected:
    void SetUp() override {
        ScsiTargetTest::SetUp();
        node_->ProcessLogin = 1;
        adapter()->devState = DEV_READY;
        adapter()->ioState.baseDiscovery = baseDiscovery();
        adapter()->DriverTraceMask = 0xFFFFFFFF;  // every event queued on the ring
        AttachModel();                            // registers that answer: the adapter validates
        adapter()->abortSrbStatus = SRB_STATUS_ABORTED;  // the AbortStatus default
        adapter()->unavailSrbStatus = SRB_STATUS_ERROR;
        ring(0)->ops.StartIocbCommand = RecordTracked;
        ring(0)->ops.RingAbortAll = RecordRingAbort;
        ringAborts_.clear();
    }
    void TearDown() override {
        for (IocbContext* c : fcp_) {
            if (c->trackingSlot != nullptr)
                DhiCommonUntrackCommand(c->port, c);
        }
        ScsiTargetTest::TearDown();
    }

    static void RecordTracked(RingObject*, IocbContext* c) {
        DhiCommonTrackCommand(c->port, c);
        fcp_.push_back(c);
    }
    static void RecordRingAbort(RingObject*, ULONG tag) { ringAborts_.push_back(tag); }

    // Start-I/O's road for a non-I/O request.
    void StartFunctional(PSCSI_REQUEST_BLOCK srb) {
        CrvDeviceExtension* a = adapter();
        SrbContext* sc = CrvBridgeGetSrbContext(srb);
        std::memset(sc, 0, sizeof(*sc));
        sc->header.adapter = a;
        sc->header.channelToken = CRV_SRB_COMMAND_PATH_NONE;
        CrvBridgeInitIocbContext(a, srb);
        CrvBridgeInitBdeList(a, &sc->context, srb);
        sc->header.context = &sc->context;
        if (!CrvStorStartIoFunctional(a, srb))
            StorPortNotification(RequestComplete, a, srb);
    }

    // A reset request of `function` to (0, target, lun); its submit id once start-I/O had it.
    uint64_t Reset(UCHAR function, UCHAR target, UCHAR lun) {
        RawRequest r;
        r.block.assign(sizeof(SCSI_REQUEST_BLOCK), 0);
        auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(r.block.data());
        srb->Length = sizeof(SCSI_REQUEST_BLOCK);
        srb->Function = function;
        srb->TargetId = target;
        srb->Lun = lun;
        srb->TimeOutValue = 60;
        srb->SrbFlags = SRB_FLAGS_NO_DATA_TRANSFER;
        r.address = {0, target, lun};
        bool seen = false;
        SetStartIoHook([this, &seen](PSCSI_REQUEST_BLOCK s) {
            seen = true;
            StartFunctional(s);
        });
        uint64_t id = storAdapter()->submit_raw(std::move(r), 60);
        host.run_until([&] { return seen; }, host.now() + sim::kSecond);
        SetStartIoHook([this](PSCSI_REQUEST_BLOCK s) { StartFunctional(s); });
        return id;
    }
    // The SRB status a request completed with, or 0xFF while it is outstanding.
    UCHAR Status(uint64_t id) {
        host.run_for(sim::kMillisecond);
        if (!storAdapter()->done(id))
            return 0xFF;
        return SRB_STATUS(storAdapter()->take_result(id).srb_status);
    }

    // Takes the recorded command `c` off the ring's list and completes it.
    void Take(IocbContext* c) {
        for (auto it = fcp_.begin(); it != fcp_.end(); ++it) {
            if (*it == c) {
                fcp_.erase(it);
                break;
            }
        }
        if (c->trackingSlot != nullptr)
            DhiCommonUntrackCommand(c->port, c);
    }
    void Complete(IocbContext* c, UCHAR status, ULONG word4, bool response = true) {
        Take(c);
        if (response)
            c->iocb->ulpCommand = UCHAR(c->iocb->ulpCommand + 1);
        c->iocb->ownerStatus = UCHAR((c->iocb->ownerStatus & 0x0F) | (status << 4));
        c->iocb->parameter = word4;
        c->response = c->iocb;
        c->completionRoutine(c, c->completionArgument);
    }
    // The recorded commands of one IOCB command code.
    std::vector<IocbContext*> Commands(UCHAR command) {
        std::vector<IocbContext*> out;
        for (IocbContext* c : fcp_)
            if (c->iocb->ulpCommand == command)
                out.push_back(c);
        return out;
    }
    // N reads to (0, 3, lun), left with the ring.
    std::vector<IocbContext*> Reads(UCHAR lun, unsigned n) {
        std::vector<IocbContext*> out;
        for (unsigned i = 0; i < n; ++i) {
            size_t before = fcp_.size();
            Send(3, lun);
            EXPECT_EQ(fcp_.size(), before + 1);
            if (fcp_.size() > before)
                out.push_back(fcp_.back());
        }
        return out;
    }
    // One read to (0, 3, 0) left with the ring: its submit id, its context through Context.
    uint64_t Outstanding(IocbContext** Context) {
        size_t before = fcp_.size();
        sim::storport::ScsiRequest r;
        r.address = {0, 3, 0};
        r.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        r.direction = sim::storport::DataDirection::In;
        r.data.assign(512, 0);
        uint64_t id = Submit(r, [this](PSCSI_REQUEST_BLOCK srb) { StartAndIssue(srb); });
        *Context = fcp_.size() == before + 1 ? fcp_.back() : nullptr;
        return id;
    }
    LunContext* Lun() { return CrvBridgeGetLunContext(adapter(), 0, 3); }
    size_t Events(ULONG code) {
        size_t n = 0;
        for (ULONG i = 0; i < CRV_EVENT_RING_SLOTS; ++i)
            n += (adapter()->eventRing[i].messageId & 0xFFFF) == code;
        return n;
    }

    static inline std::vector<ULONG> ringAborts_;
};

// ---- LUN reset ----

class LunResetOrder : public ResetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LunResetOrder, FiveOutstandingCommandsEndTheResetWhicheverComesBackLast) {
    bool abortCompletesFirst = GetParam();
    std::vector<IocbContext*> reads = Reads(2, 5);
    ASSERT_EQ(reads.size(), 5u);
    for (IocbContext* r : reads)
        ASSERT_EQ(r->iocb->word3, LunTag(0, 3, 2));
    uint64_t id = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 2);
    // The task-management command: no data, FCP_CMND byte 10 = 0x10, 10 s, two BDEs.
    std::vector<IocbContext*> tmf = Commands(0x9C);
    ASSERT_EQ(tmf.size(), 1u);
    IocbContext* t = tmf[0];
    EXPECT_EQ(t->requestArea[10], 0x10);
    EXPECT_EQ(t->requestArea[9], 0);
    EXPECT_EQ(t->requestArea[1], 2);  // the LUN the filter wrote (peripheral addressing)
    EXPECT_EQ(t->iocb->timeout, 10);
    EXPECT_EQ(t->iocb->bde.sizeFlags & 0xFFFFFF, 24u);
    EXPECT_EQ(t->iocb->word3, 0u);  // not counted, no LUN tag
    EXPECT_EQ(adapter()->forcedSynchronisation, 1);
    EXPECT_EQ(Lun()->outstanding, 5);
    EXPECT_EQ(Status(id), 0xFF);

    Complete(t, 0, 0);
    ASSERT_EQ(ringAborts_, std::vector<ULONG>{LunTag(0, 3, 2)});
    std::vector<IocbContext*> abort = Commands(0x8C);
    ASSERT_EQ(abort.size(), 1u);
    IocbContext* a = abort[0];
    EXPECT_EQ(a->iocb->word5, LunTag(0, 3, 2));
    EXPECT_EQ(a->iocb->word3, 1u);
    EXPECT_NE(a->iocb->ioTag & 0x8000, 0);
    EXPECT_EQ(a->iocb->ownerStatus & 0x03, 0x03);
    EXPECT_TRUE(Lun()->lunResetPending);

    auto rejectAll = [&] {
        for (IocbContext* r : reads) {
            EXPECT_EQ(Status(id), 0xFF);
            Complete(r, 3, 0x25);
        }
    };
    if (abortCompletesFirst) {
        Complete(a, 0, 5, false);
        EXPECT_EQ(Status(id), 0xFF);
        rejectAll();
    } else {
        rejectAll();
        EXPECT_EQ(Status(id), 0xFF);
        Complete(a, 0, 5, false);
    }
    EXPECT_EQ(Status(id), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Events(748), 1u);
    EXPECT_FALSE(Lun()->lunResetPending);
    EXPECT_EQ(adapter()->forcedSynchronisation, 0);
    EXPECT_EQ(Lun()->outstanding, 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, LunResetOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("AbortCompletionFirst")
                                               : std::string("RejectsFirst");
                         });

TEST_F(ResetTest, LunResetWithNothingOutstandingEndsWithTheAbortCompletion) {
    Complete(Reads(0, 1)[0], 0, 0);
    uint64_t id = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 0);
    ASSERT_EQ(Commands(0x9C).size(), 1u);
    Complete(Commands(0x9C)[0], 0, 0);
    ASSERT_EQ(Commands(0x8C).size(), 1u);
    Complete(Commands(0x8C)[0], 0, 0, false);
    EXPECT_EQ(Status(id), SRB_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->forcedSynchronisation, 0);
}

// Each reset request asks the management layer for its board event on the target's N_Port:
// 8 for a LUN reset, 16 for a target reset (both of the physical port here).
TEST_F(ResetTest, ResetRequestsAskForTheBoardEventOfTheirKind) {
    const char* kLun = "CrvWmiIsEventEnabled: not built: Class: 4: Mask: 8: Index: 0";
    const char* kTarget = "CrvWmiIsEventEnabled: not built: Class: 4: Mask: 10: Index: 0";
    CommonRing();  // installed before the first request traces
    Complete(Reads(0, 1)[0], 0, 0);
    uint64_t id = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 0);
    EXPECT_TRUE(CommonRing().contains(kLun));
    EXPECT_FALSE(CommonRing().contains(kTarget));
    ASSERT_EQ(Commands(0x9C).size(), 1u);
    Complete(Commands(0x9C)[0], 0, 0);
    ASSERT_EQ(Commands(0x8C).size(), 1u);
    Complete(Commands(0x8C)[0], 0, 0, false);
    EXPECT_EQ(Status(id), SRB_STATUS_SUCCESS);
    started.clear();
    EXPECT_EQ(Status(Reset(SRB_FUNCTION_RESET_DEVICE, 3, 0)), SRB_STATUS_SUCCESS);
    EXPECT_TRUE(CommonRing().contains(kTarget));
    ASSERT_EQ(started.size(), 1u);
    IocbContext* t = started[0];
    started.clear();
    t->iocb->ulpCommand = 0x9D;
    t->response = t->iocb;
    t->completionRoutine(t, t->completionArgument);
}

TEST_F(ResetTest, TwoLunResetsOfOneTargetRunTheirAbortPhasesInTurn) {
    Complete(Reads(1, 1)[0], 0, 0);
    uint64_t first = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 1);
    uint64_t second = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 3);
    std::vector<IocbContext*> tmf = Commands(0x9C);
    ASSERT_EQ(tmf.size(), 2u);
    EXPECT_EQ(adapter()->forcedSynchronisation, 2);
    Complete(tmf[0], 0, 0);
    Complete(tmf[1], 0, 0);
    // Only LUN 1's abort phase runs; LUN 3 waits for it.
    ASSERT_EQ(Commands(0x8C).size(), 1u);
    EXPECT_EQ(Commands(0x8C)[0]->iocb->word5, LunTag(0, 3, 1));
    Complete(Commands(0x8C)[0], 0, 0, false);
    EXPECT_EQ(Status(first), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Status(second), 0xFF);
    EXPECT_EQ(adapter()->forcedSynchronisation, 1);
    ASSERT_EQ(Commands(0x8C).size(), 1u);
    EXPECT_EQ(Commands(0x8C)[0]->iocb->word5, LunTag(0, 3, 3));
    Complete(Commands(0x8C)[0], 0, 0, false);
    EXPECT_EQ(Status(second), SRB_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->forcedSynchronisation, 0);
}

struct TmfAnswer {
    const char* name;
    UCHAR responseCode;
    UCHAR srbStatus;
};
const TmfAnswer kTmfAnswers[] = {
    {"Complete", 0, SRB_STATUS_SUCCESS},
    {"NotSupported", 4, SRB_STATUS_ERROR},
    {"Failed", 5, SRB_STATUS_ERROR},
    {"IncorrectLun", 9, SRB_STATUS_ERROR},
    {"CommandFieldsInvalid", 2, SRB_STATUS_ERROR},
};

class LunResetAnswer : public ResetTest, public ::testing::WithParamInterface<TmfAnswer> {};

TEST_P(LunResetAnswer, ResponseCodeOfTheTaskManagementAnswerDecidesTheStatus) {
    Complete(Reads(0, 1)[0], 0, 0);
    uint64_t id = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 0);
    IocbContext* t = Commands(0x9C).at(0);
    PUCHAR rsp = t->fcpResponseArea;
    rsp[10] = 0x01;  // FCP_RSP_LEN_VALID
    rsp[23] = 8;
    rsp[27] = GetParam().responseCode;
    Complete(t, GetParam().responseCode != 0 ? 1 : 0, 0);
    ASSERT_EQ(Commands(0x8C).size(), 1u);  // the abort phase runs whatever the target said
    Complete(Commands(0x8C)[0], 0, 0, false);
    EXPECT_EQ(Status(id), GetParam().srbStatus);
}

INSTANTIATE_TEST_SUITE_P(Codes, LunResetAnswer, ::testing::ValuesIn(kTmfAnswers),
                         [](const ::testing::TestParamInfo<TmfAnswer>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ResetTest, TaskManagementRejectedForAFailedPortEndsTheResetWithoutAbortPhase) {
    Complete(Reads(0, 1)[0], 0, 0);
    uint64_t id = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 0);
    Complete(Commands(0x9C).at(0), 3, 0x16);
    EXPECT_TRUE(Commands(0x8C).empty());
    EXPECT_TRUE(ringAborts_.empty());
    EXPECT_EQ(Status(id), SRB_STATUS_SUCCESS);
    EXPECT_EQ(adapter()->forcedSynchronisation, 0);
}

TEST_F(ResetTest, LunResetThatCannotBeIssuedFailsAndDropsItsReference) {
    Complete(Reads(0, 1)[0], 0, 0);
    node_->PortLogin = 0;  // the filter refuses commands to a node not logged in
    uint64_t id = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 0);
    EXPECT_TRUE(Commands(0x9C).empty());
    EXPECT_EQ(Status(id), SRB_STATUS_ERROR);
    EXPECT_EQ(adapter()->forcedSynchronisation, 0);
}

TEST_F(ResetTest, StuckLunResetAndTheOneQueuedBehindItAreForceCompletedWithSuccess) {
    std::vector<IocbContext*> reads = Reads(1, 2);
    uint64_t first = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 1);
    uint64_t second = Reset(SRB_FUNCTION_RESET_LOGICAL_UNIT, 3, 2);
    std::vector<IocbContext*> tmf = Commands(0x9C);
    ASSERT_EQ(tmf.size(), 2u);
    Complete(tmf[0], 0, 0);
    Complete(tmf[1], 0, 0);
    Complete(Commands(0x8C).at(0), 0, 2, false);  // the two aborted commands never come back
    EXPECT_EQ(Status(first), 0xFF);
    EXPECT_TRUE(CrvBridgeForceRequestCompletionAbsolute(adapter(), SRB_STATUS_BUS_RESET, FALSE));
    EXPECT_EQ(Status(first), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Status(second), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(Lun()->lunResetPending);
    EXPECT_EQ(adapter()->forcedSynchronisation, 0);
    // The tracked commands were completed by the same flush.
    for (IocbContext* r : reads) {
        EXPECT_EQ(r->trackingSlot, nullptr);
        Take(r);
    }
    EXPECT_TRUE(fcp_.empty());
}

TEST_F(ResetTest, QuiesceAbortsWhatWaitsAndKeepsCountingWhatTheAdapterHolds) {
    std::vector<IocbContext*> reads = Reads(1, 2);
    Lun()->targetResetPending = 1;
    EXPECT_TRUE(CrvBridgeForceQuiesce(adapter()));
    EXPECT_EQ(ringAborts_, std::vector<ULONG>{LunTag(0, 3, 1)});
    EXPECT_EQ(Lun()->outstanding, 2);  // still with the adapter: counted until they come back
    EXPECT_FALSE(Lun()->targetResetPending);
    for (IocbContext* r : reads)
        Complete(r, 0, 0);
    EXPECT_EQ(Lun()->outstanding, 0);
}

// ---- target reset ----

TEST_F(ResetTest, TargetResetCompletesAtOnceAndASecondWhileItIsPendingSendsNothing) {
    std::vector<IocbContext*> reads = Reads(1, 1);
    started.clear();
    uint64_t id = Reset(SRB_FUNCTION_RESET_DEVICE, 3, 0);
    EXPECT_EQ(Status(id), SRB_STATUS_SUCCESS);
    ASSERT_EQ(started.size(), 1u);  // on ring 2
    IocbContext* t = started[0];
    EXPECT_EQ(t->iocb->ulpCommand, 0x9C);
    EXPECT_EQ(t->requestArea[10], 0x20);
    EXPECT_TRUE(Lun()->targetResetPending);
    uint64_t again = Reset(SRB_FUNCTION_RESET_DEVICE, 3, 0);
    EXPECT_EQ(Status(again), SRB_STATUS_SUCCESS);
    EXPECT_EQ(started.size(), 1u);
    // Its completion aborts the waiting commands of every LUN with commands out.
    started.clear();
    t->iocb->ulpCommand = 0x9D;
    t->response = t->iocb;
    t->completionRoutine(t, t->completionArgument);
    EXPECT_EQ(ringAborts_, std::vector<ULONG>{LunTag(0, 3, 1)});
    EXPECT_TRUE(Lun()->targetResetPending);  // until discovery reports the target again
    // Not reported again within the reset's time-out: forgotten, the next one is sent.
    adapter()->tickCount += 11;
    CrvBridgeExpireTargetReset(adapter(), Lun());
    EXPECT_FALSE(Lun()->targetResetPending);
    Complete(reads[0], 0, 0);
}

TEST_F(ResetTest, TargetResetThatCannotBeIssuedFailsAndLeavesNothingPending) {
    Complete(Reads(0, 1)[0], 0, 0);
    node_->PortLogin = 0;
    started.clear();
    uint64_t id = Reset(SRB_FUNCTION_RESET_DEVICE, 3, 0);
    EXPECT_EQ(Status(id), SRB_STATUS_ERROR);
    EXPECT_TRUE(started.empty());
    EXPECT_FALSE(Lun()->targetResetPending);
}

// ---- bus reset ----

class BusResetTest : public ResetTest {
  protected:
    void SetUp() override {
        ResetTest::SetUp();
        // The deferred-free DPC find-adapter initialises: the internal request goes through it.
        StorPortInitializeDpc(adapter(), &adapter()->deferredFreeDpc, CrvStorDeferredFreeDpc);
    }
    FcNodeObject* Target(ULONG did, UCHAR path, UCHAR target) {
        UCHAR n[8], p[8];
        FcNodeObject* node = FcPortCreateNodeObject(d_, did, Wwn(n, 0x2000000000000000 | did),
                                                    Wwn(p, 0x2100000000000000 | did));
        EXPECT_NE(node, nullptr);
        node->TypeMask = FC_TYPE_FCP_TARGET;
        node->mapped = 1;
        node->flags |= FC_NODE_SCSI_ADDRESS_HELD;
        node->scsiAddress = USHORT((target << 8) | path);
        node->PortLogin = 1;
        node->ProcessLogin = 1;
        node->rpi = USHORT(0x40 + target);
        node->lunFlags = CRV_NODE_LUN_MAP_BUILT;
        LunContext* lun = CrvBridgeGetLunContext(adapter(), path, target);
        lun->adapter = adapter();
        lun->node = node;
        lun->path = path;
        lun->target = target;
        node->lunContext = lun;
        return node;
    }
};

TEST_F(BusResetTest, ResetOfPathOneResetsItsThreeTargetsAndNotTheOneOnPathZero) {
    for (UCHAR t = 0; t < 3; ++t)
        Target(0x010500 + t, 1, t);
    started.clear();
    EXPECT_EQ(CrvBridgeResetNodes(adapter(), 1), 3u);
    ASSERT_EQ(started.size(), 3u);
    for (IocbContext* t : started) {
        EXPECT_EQ(t->requestArea[10], 0x20);
        EXPECT_EQ(((LunContext*)((FcNodeObject*)t->node)->lunContext)->path, 1);
    }
    // Every reset's completion; the internal request goes with the last.
    for (IocbContext* t : started) {
        t->iocb->ulpCommand = 0x9D;
        t->response = t->iocb;
        t->completionRoutine(t, t->completionArgument);
    }
    host.run_for(sim::kMillisecond);
    started.clear();
}

// A bus reset request asks for the bus-reset board event (32) of the physical port, and for no
// target or LUN event, before it resets the path's targets.
TEST_F(BusResetTest, ABusResetRequestAsksForTheBusResetBoardEvent) {
    const char* kAsked = "CrvWmiIsEventEnabled: not built: Class: 4: Mask: ";
    Target(0x010510, 0, 5);
    CommonRing();  // installed before the request traces
    started.clear();
    uint64_t id = Reset(SRB_FUNCTION_RESET_BUS, 0, 0);
    EXPECT_TRUE(CommonRing().contains(std::string(kAsked) + "20: Index: 0"));
    EXPECT_FALSE(CommonRing().contains(std::string(kAsked) + "10:"));
    EXPECT_FALSE(CommonRing().contains(std::string(kAsked) + "8:"));
    EXPECT_EQ(Status(id), SRB_STATUS_SUCCESS);
    EXPECT_FALSE(started.empty());
    for (IocbContext* t : started) {
        EXPECT_EQ(t->requestArea[10], 0x20);  // a target reset per target of path 0
        t->iocb->ulpCommand = 0x9D;
        t->response = t->iocb;
        t->completionRoutine(t, t->completionArgument);
    }
    host.run_for(sim::kMillisecond);
    started.clear();
}

TEST_F(BusResetTest, EmptyContextPoolResetsNothingAndFailsNothing) {
    for (UCHAR t = 0; t < 3; ++t)
        Target(0x010500 + t, 1, t);
    std::vector<IocbContext*> taken = DrainRing(2);
    started.clear();
    EXPECT_EQ(CrvBridgeResetNodes(adapter(), 1), 0u);
    EXPECT_TRUE(started.empty());
    for (IocbContext* c : taken)
        DhiCommonFreeIocbContext(ring(2), c);
}

// ---- abort of one command ----

TEST_F(ResetTest, AbortOfAnOutstandingCommandSendsAnAbortForItsIoTag) {
    IocbContext* v = nullptr;
    uint64_t victim = Outstanding(&v);
    ASSERT_NE(v, nullptr);
    started.clear();
    SetStartIoHook([this](PSCSI_REQUEST_BLOCK s) { StartFunctional(s); });
    sim::storport::ScsiResult a = storAdapter()->abort(victim);
    EXPECT_EQ(SRB_STATUS(a.srb_status), SRB_STATUS_SUCCESS);
    ASSERT_EQ(started.size(), 1u);
    DhiIocb* iocb = started[0]->iocb;
    EXPECT_EQ(iocb->ulpCommand, 0x0E);
    EXPECT_EQ(iocb->word3, 1u);
    EXPECT_EQ(iocb->word5, (ULONG(0x21) << 16) | v->ioTag);
    EXPECT_EQ(iocb->ownerStatus & 0x03, 0x03);
    IocbContext* ac = started[0];
    ac->iocb->ulpCommand = 0x0F;
    ac->response = ac->iocb;
    ac->completionRoutine(ac, ac->completionArgument);
    started.clear();
}

TEST_F(ResetTest, AbortOfACommandThatCompletedMeanwhileIsNotFoundAndSendsNothing) {
    IocbContext* v = nullptr;
    uint64_t victim = Outstanding(&v);
    ASSERT_NE(v, nullptr);
    DhiCommonUntrackCommand(v->port, v);  // its completion is on its way
    started.clear();
    SetStartIoHook([this](PSCSI_REQUEST_BLOCK s) { StartFunctional(s); });
    sim::storport::ScsiResult a = storAdapter()->abort(victim);
    EXPECT_EQ(SRB_STATUS(a.srb_status), SRB_STATUS_ABORT_FAILED);
    EXPECT_TRUE(started.empty());
}

}  // namespace
