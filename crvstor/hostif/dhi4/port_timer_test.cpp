// The DHI-4 port timer and error checks against the Corvane model: port-status errors and their
// restart or give-up, surprise removal, the mailbox time-out, the deferred FLOGI without a
// receive context, the unrecoverable-error recovery states and the firmware-restart action.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"

namespace crv::testing {
namespace {

std::vector<ULONG> errorCalls;
ULONG restartCalls = 0;

void RecordError(PortObject*, CrvDeviceExtension*, ULONG HostStatus) {
    errorCalls.push_back(HostStatus);
}

BOOLEAN RecordRestart(PortObject*, CrvDeviceExtension*) {
    ++restartCalls;
    return TRUE;
}

class Dhi4PortTimerTest : public Dhi4EngineTest {
  protected:
    void Start(uint8_t ifType = 2) {
        sim::corvane::Dhi4Config config;
        config.if_type = ifType;
        BringUp(true, config);
        errorCalls.clear();
        restartCalls = 0;
        upperEvents.clear();
        port()->ops.ErrorCallback = RecordError;
        port()->ops.RestartEventCallback = RecordRestart;
    }
    std::vector<UCHAR> EventCodes() const {
        std::vector<UCHAR> codes;
        for (const auto& e : upperEvents)
            codes.push_back(e.code);
        return codes;
    }
    const Dhi4UpperEvent* Event(UCHAR code) const {
        for (const auto& e : upperEvents)
            if (e.code == code)
                return &e;
        return nullptr;
    }
};

struct PortErrorCase {
    const char* name;
    uint32_t error1, error2;
    bool resetNeeded, ready;
    UCHAR result;
    std::vector<UCHAR> events;  // upper-event codes, in order
    std::vector<ULONG> errorCalls;
    bool restarted;  // restart requested for the next tick
    UCHAR dumpState;
};

const PortErrorCase kPortErrors[] = {
    {"all firmware reset", 2, 0, true, true, 0, {243}, {}, true, 0x1},
    {"user dump", 2, 2, true, true, 0, {243}, {}, true, 0x3},
    {"reset needed, not ready yet", 2, 0, true, false, 0, {}, {}, false, 0x1},
    {"other error", 3, 5, false, false, 1, {244, 245, 255}, {0xFFFFFFFF}, false, 0x1},
    {"critical temperature", 1, 0x00080012, false, false, 1, {30, 255}, {0xFFFFFFFF}, false, 0x1},
};

class Dhi4PortErrorTest : public Dhi4PortTimerTest,
                          public ::testing::WithParamInterface<PortErrorCase> {};

// Each error the port-status registers can show, one call of the check.
TEST_P(Dhi4PortErrorTest, RestartsOrGivesUpAsTheCodesSay) {
    const PortErrorCase& c = GetParam();
    {
        Start();
        model().raise_port_error(c.error1, c.error2, c.resetNeeded, c.ready);
        EXPECT_EQ(Dhi4AbCheckForPortError(port()), c.result);
        EXPECT_EQ(EventCodes(), c.events);
        EXPECT_EQ(errorCalls, c.errorCalls);
        EXPECT_EQ(port4()->restartRequested != 0, c.restarted);
        EXPECT_EQ(restartCalls, c.restarted ? 1u : 0u);
        EXPECT_EQ(port()->dhi4ErrorDumpState, c.dumpState);
        // Storport was paused once for the error; it is resumed when the check has decided,
        // and still paused while the firmware is not ready.
        EXPECT_EQ(adapter()->adapterPauses, c.resetNeeded && !c.ready ? 1 : 0);
        if (c.error1 == 3) {
            EXPECT_EQ(Event(244)->data, 3u << 8);
            EXPECT_EQ(Event(245)->data, 5u << 8);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dhi4PortErrorTest, ::testing::ValuesIn(kPortErrors),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

TEST_F(Dhi4PortTimerTest, CriticalTemperatureIsReportedOnceThenTheCheckReturnsAtOnce) {
    Start();
    model().raise_port_error(1, 0x000800FF, false, false);
    EXPECT_EQ(Dhi4AbCheckForPortError(port()), 1);
    EXPECT_EQ(Event(30)->data, 0xFFFFFF00u);
    EXPECT_EQ(port()->temperatureKind, 1u);
    EXPECT_EQ(port()->temperatureValue, 0xFFFFFFFFu);
    EXPECT_TRUE(port4()->attentionWord & 0x80);
    upperEvents.clear();
    errorCalls.clear();
    EXPECT_EQ(Dhi4AbCheckForPortError(port()), 1);
    EXPECT_TRUE(upperEvents.empty());
    EXPECT_TRUE(errorCalls.empty());
    EXPECT_EQ(adapter()->adapterPauses, 0);
}

// After the restart the next timer call engages the queues again on the reset firmware.
TEST_F(Dhi4PortTimerTest, AllFirmwareResetReengagesTheQueuesOnTheNextTick) {
    Start();
    uint64_t resets = model().state().stats.resets;
    port4()->linkNumber = 3;  // left from an earlier run: re-learnt, not inherited
    model().raise_port_error(2, 0, true, true);
    ASSERT_EQ(Dhi4AbCheckForPortError(port()), 0);
    EXPECT_GT(model().state().stats.resets, resets);
    Dhi4AbPortTimer(port());
    EXPECT_EQ(port4()->restartRequested, 0);
    EXPECT_EQ(port4()->queuesEngaged, 1);
    EXPECT_FALSE(model().state().eqs.empty());
    EXPECT_NE(port4()->linkNumber, 3);
    EXPECT_EQ(port()->dhi4ErrorDumpState, 0);
    EXPECT_EQ(Dhi4AbCheckForPortError(port()), 0);
}

// A restart whose re-initialisation fails leaves the port given up: error attention stays set,
// the port is disabled, the queues count as not engaged, the bridge's error callback hears of it
// as unrecoverable and the upper layer gets event 255. Later ticks change nothing.
TEST_F(Dhi4PortTimerTest, FailedReinitialisationAfterARestartGivesThePortUp) {
    Start();
    model().raise_port_error(2, 0, true, true);
    ASSERT_EQ(Dhi4AbCheckForPortError(port()), 0);
    ASSERT_EQ(port4()->restartRequested, 1);
    upperEvents.clear();
    errorCalls.clear();
    model().faults().fail_subsystem(DHI4_SUB_CREATE_EQ, 1);
    Dhi4AbPortTimer(port());
    EXPECT_EQ(port4()->restartRequested, 0);
    EXPECT_EQ(port()->errorAttention, 1);
    EXPECT_EQ(port4()->portFailed, 1);
    EXPECT_EQ(port4()->queuesEngaged, 0);
    EXPECT_EQ(errorCalls, std::vector<ULONG>{0xFFFFFFFF});
    EXPECT_EQ(EventCodes(), std::vector<UCHAR>{255});
    EXPECT_TRUE(DhiCommonIsErrorAttention(port()));
    Dhi4AbPortTimer(port());
    EXPECT_EQ(errorCalls.size(), 1u);
    EXPECT_EQ(upperEvents.size(), 1u);
}

TEST_F(Dhi4PortTimerTest, AllOnesPortStatusIsSurpriseRemovalAndLaterCallsReturnAtOnce) {
    Start();
    model().surprise_remove();
    EXPECT_EQ(Dhi4AbCheckForPortError(port()), 1);
    EXPECT_EQ(EventCodes(), std::vector<UCHAR>{255});
    EXPECT_EQ(errorCalls, std::vector<ULONG>{0xFFFFFFFF});
    EXPECT_EQ(port()->surpriseRemoved, 1);
    upperEvents.clear();
    EXPECT_EQ(Dhi4AbCheckForPortError(port()), 1);
    EXPECT_TRUE(upperEvents.empty());
    EXPECT_EQ(errorCalls.size(), 1u);
}

// A DHI mailbox request that never completes is neutralised on the tick after its deadline.
TEST_F(Dhi4PortTimerTest, HungMailboxRequestIsNeutralisedOnTheTickAfterItsDeadline) {
    Start();
    model().faults().hang_mailbox(DHI4_MBX_READ_LNK_STAT);
    MbxContext* m = nullptr;
    ASSERT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &m), 0);
    std::memset(m->request.image.bytes, 0, DHI4_MQE_SIZE);
    m->request.image.bytes[1] = DHI4_MBX_READ_LNK_STAT;
    m->autoFree = 1;
    port()->ops.IssueMbCommand(port(), m);
    ULONG deadline = port4()->mailboxDeadline;
    ASSERT_GT(deadline, port4()->tickCount);
    while (port4()->tickCount < deadline) {
        Dhi4AbPortTimer(port());
    }
    EXPECT_EQ(Event(240), nullptr);  // not before the deadline has passed
    Dhi4AbPortTimer(port());         // the first tick past the deadline
    ASSERT_NE(Event(240), nullptr);
    EXPECT_EQ(Event(240)->data, ULONG(DHI4_MBX_READ_LNK_STAT) << 8);
    EXPECT_EQ(errorCalls, std::vector<ULONG>{0x80000000});
    EXPECT_EQ(port4()->mailboxNeutralized, 1);
    EXPECT_EQ(port4()->needsRestart, 1);
    EXPECT_EQ(port()->mailboxBusy, 0);
    EXPECT_EQ(FreeMbxContexts(), port()->mbxTotalCount);
}

TEST_F(Dhi4PortTimerTest, DeferredFlogiWithoutReceiveContextIsDroppedAfterTwoTicks) {
    Start();
    PLIST_ENTRY pending = &Dhi4AbGetRing(port()->rings[1])->pendingReceives;
    LIST_ENTRY saved = *pending;
    InitializeListHead(pending);  // ring 1 has no receive context to give
    port4()->deferredFlogiState = DHI4_DEFERRED_FLOGI_DELIVER;
    Dhi4AbPortTimer(port());
    EXPECT_EQ(port4()->deferredFlogiState, 3);
    Dhi4AbPortTimer(port());
    EXPECT_EQ(port4()->deferredFlogiState, 0);
    *pending = saved;
}

// A FLOGI held for delivery goes to ring 1's first receive context as if just received: from
// the saved S_ID with the saved OX_ID, to the fabric's address, the 116-byte payload, and an
// exchange bound to it.
TEST_F(Dhi4PortTimerTest, DeferredFlogiIsDeliveredOnAReceiveContext) {
    Start();
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(port()->rings[1]->ops.QueueReceive(port()->rings[1], 0, c));
    Dhi4PortObject* p = port4();
    p->deferredFlogiFrame[1] = 0x00010203;  // CS_CTL and S_ID 0x010203
    p->deferredFlogiFrame[4] = 0x12340000;  // OX_ID 0x1234
    for (ULONG i = 0; i < DHI4_DEFERRED_FLOGI_PAYLOAD; ++i)
        p->deferredFlogiPayload[i] = UCHAR(i + 1);
    p->deferredFlogiPayload[0] = 0x04;  // FLOGI
    p->deferredFlogiState = DHI4_DEFERRED_FLOGI_SAVED;
    Dhi4AbPortTimer(port());  // saved -> to deliver
    EXPECT_TRUE(completions.empty());
    Dhi4AbPortTimer(port());
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, c);
    EXPECT_TRUE(completions[0].hadExchange);
    EXPECT_EQ(completions[0].parameter, 0xFFFFFEu);
    EXPECT_EQ(c->receivedSId, 0x010203u);
    EXPECT_EQ(c->receivedOxId, 0x1234);
    EXPECT_EQ(c->receivedRxId, 0xFFFF);
    EXPECT_EQ(c->iocb->word5 & 0xFFFFFF, 0x010203u);
    EXPECT_EQ(c->payloadLength, 116u);
    EXPECT_EQ(std::memcmp(c->receiveBuffer, p->deferredFlogiPayload, 116), 0);
    EXPECT_EQ(c->exchange->dId, 0xFFFFFEu);
    EXPECT_EQ(c->exchange->oxId, 0x1234);
    EXPECT_EQ(p->deferredFlogiState, 0);
    port()->ops.FreeXRI(port(), c->exchange);
    c->exchange = nullptr;
}

struct TpeCase {
    const char* name;
    UCHAR softResetLimit, readyPollLimit;
    bool recovers;  // the firmware enters recovery (0xE) after the UE
    UCHAR stateAfterUe;
};

const TpeCase kTpeCases[] = {
    {"recovery and ready", 10, 2, true, 1},
    {"no recovery: give up at the limit", 4, 2, false, 1},
    {"limit 0: no attempt", 0, 2, false, 0},
};

class Dhi4TpeTest : public Dhi4PortTimerTest, public ::testing::WithParamInterface<TpeCase> {};

// IFType 0: an unmasked UE bit starts the recovery states when UER is supported; a limit of 0
// gives no attempt at all.
TEST_P(Dhi4TpeTest, UnrecoverableErrorWalksTheRecoveryStatesWithinTheirLimits) {
    const TpeCase& c = GetParam();
    {
        Start(0);
        port4()->uerSupported = 1;
        port4()->ue2SoftResetSeconds = c.softResetLimit;
        port4()->ue2ReadyPollSeconds = c.readyPollLimit;
        model().raise_unrecoverable_error(0x4, 0);
        EXPECT_EQ(Dhi4AbCheckForUError(port()), 1);
        if (c.recovers)
            model().begin_recovery();  // the firmware starts its recovery after the report
        EXPECT_EQ(port4()->tpeState, c.stateAfterUe);
        ASSERT_NE(Event(244), nullptr);
        EXPECT_EQ(Event(244)->data, 0x4u << 8);
        if (c.stateAfterUe == 0) {
            EXPECT_EQ(errorCalls, std::vector<ULONG>{0xFFFFFFFF});
            EXPECT_EQ(adapter()->adapterPauses, 0);
            return;
        }
        EXPECT_EQ(adapter()->adapterPauses, 1);
        int ticks = 0;
        while (port4()->tpeState != 0 && ticks < 100) {
            host.run_for(sim::kSecond);
            Dhi4AbCheckForUError(port());
            ++ticks;
        }
        EXPECT_EQ(port4()->tpeState, 0);
        EXPECT_EQ(adapter()->adapterPauses, 0);
        if (c.recovers) {
            EXPECT_EQ(port()->errorAttention, 0);
            EXPECT_EQ(port4()->restartRequested, 1);
            EXPECT_EQ(restartCalls, 1u);
            EXPECT_GT(ticks, c.readyPollLimit);  // not before the ready-poll limit
        } else {
            EXPECT_EQ(port()->errorAttention, 1);
            EXPECT_EQ(errorCalls, std::vector<ULONG>{0xFFFFFFFF});
            EXPECT_EQ(ticks, c.softResetLimit - 2);  // count from 1 up to limit - 1
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dhi4TpeTest, ::testing::ValuesIn(kTpeCases),
                         [](const auto& info) { return std::to_string(info.index); });

class Dhi4RestartActionTest : public Dhi4PortTimerTest,
                              public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Dhi4RestartActionTest, FirmwareRestartWritesOnlyWhereThePortHasTheRegister) {
    Start(GetParam());
    uint64_t resets = model().state().stats.resets;
    Dhi4AbPortOnLine(port(), 4);
    EXPECT_EQ(model().state().stats.resets, resets + (GetParam() == 0 ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(IfTypes, Dhi4RestartActionTest, ::testing::Values(0, 2));

}  // namespace
}  // namespace crv::testing
