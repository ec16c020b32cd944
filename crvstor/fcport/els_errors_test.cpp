// ELS answers on a DHI-2/3 port with a recording ELS ring: the retry decision as one table, the
// special busy case of PLOGI, the FLOGI credit fallback, ADISC outcomes, the start of a pass,
// and the node exchanges with and without a waiting request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Word 4 of an LS_RJT: reason in byte 2, explanation in byte 1.
constexpr ULONG Reject(UCHAR reason, UCHAR explanation) {
    // Reject(0x09, 0x29), for example, gives 0x00092900. The top and bottom bytes stay zero.
    return ULONG(reason) << 16 | ULONG(explanation) << 8;
}

// Sets up one logged-in node at 0x010200 with RPI 9 and hands out contexts that already look
// answered. A test can then call the error handler directly, without sending anything first.
class FcElsErrors : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        // The due ticks expected below count from this value: an ordinary retry is due at 101, a
        // busy PLOGI at 105.
        d->tickCount = 100;
        UCHAR n[8], p[8];
        node = FcPortCreateNodeObject(d, 0x010200, Wwn(n, 0x2000000000000002),
                                      Wwn(p, 0x2100000000000002));
        node->PortLogin = 1;
        node->InCurrentConfig = 1;  // logged in by the current pass, which keeps it at its end
        node->rpi = 9;
    }
    // A request context of the object, answered with status and word 4.
    IocbContext* Answered(UCHAR status, ULONG word4, ULONG ioType = FC_IOTYPE_PLOGI) {
        // The context comes out of the ELS ring's pool and is not started here, so the test that
        // asks for it has to free it, and first unlink it if a retry was queued.
        IocbContext* c = FcPortTakeElsContext(d);
        c->ioType = ioType;
        c->node = node;
        // The command's own image doubles as the answer, so the status and word 4 written below
        // are what the handlers read. The image is cleared before those fields are set, since
        // clearing it later would wipe them.
        c->response = c->iocb;
        std::memset(c->iocb, 0, sizeof(*c->iocb));
        // The status sits in the upper four bits: 9 is stored as 0x90, 3 as 0x30.
        c->iocb->ownerStatus = UCHAR(status << 4);
        c->iocb->parameter = word4;
        c->iocb->ulpCommand = 0x8B;
        return c;
    }
    // Counts by walking the circular list until it is back at the head. Only retries of this
    // object are seen; one held for the base would not show up.
    size_t Queued() {
        size_t n = 0;
        for (PLIST_ENTRY e = d->timedRetries.Flink; e != &d->timedRetries; e = e->Flink)
            ++n;
        return n;
    }
    FcDiscoveryObject* d = nullptr;
    FcNodeObject* node = nullptr;
};

// ---- the retry decision ----

struct RetryCase {
    const char* name;
    UCHAR status;
    ULONG word4;
    bool special;  // the PLOGI's special-error check is armed
    // Retries left before the error. 0xFF means no limit and is not counted down.
    USHORT retries;
    bool queued;
    // Read only when a retry is queued, as is the due tick; rows that give up leave both at 0.
    USHORT retriesAfter;
    ULONG due;  // tick the retry is due (object tick 100)
};

class FcRetryDecision : public FcElsErrors, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FcRetryDecision, QueuesOrGivesUp) {
    const RetryCase& k = GetParam();
    IocbContext* c = Answered(k.status, k.word4);
    c->retryCount = k.retries;
    if (k.special)
        c->flags |= DHI_CONTEXT_FLAG_SPECIAL_ERRORS;
    EXPECT_TRUE(FcPortElsCommandError(c));
    // The handler returns true when the error is final and false when it has taken the context for
    // a retry, hence the negation.
    EXPECT_EQ(bool(FcPortHandleElsError(c, base())), !k.queued);
    EXPECT_EQ(Queued(), k.queued ? 1u : 0u);
    if (k.queued) {
        // For the busy PLOGI row the count starts at 2, is replaced by 20, and this first retry
        // uses one, leaving 19. Ordinary rows just go down by one.
        EXPECT_EQ(c->retryCount, k.retriesAfter);
        EXPECT_EQ(c->retryDueTick, k.due);
        EXPECT_EQ(c->retryState, FC_RETRY_STATE_WAITING);
        EXPECT_TRUE(c->flags & DHI_CONTEXT_FLAG_RETRY_QUEUED);
        // The context is still linked into the object's retry list. Freeing it without unlinking
        // would leave the list pointing at a context that is back in the pool.
        RemoveEntryList(&c->links);
    } else {
        bool reported = false;
        for (const EventReportRecord& r : reports)
            reported |= r.reportClass == 1 && r.code == 71;
        EXPECT_TRUE(reported);
    }
    EXPECT_EQ(c->flags & DHI_CONTEXT_FLAG_SPECIAL_ERRORS, 0);  // consumed by the first error
    FcPortFreeElsContext(c);
}

// CommandNotSupported, LinkDown, InvalidRpi and LoopOpenFailure start with two retries left and
// still give up, so the kind of error decides before the count does. Each row's name becomes part
// of the test name, so it must be unique and contain only characters valid there.
INSTANTIATE_TEST_SUITE_P(
    Table, FcRetryDecision,
    ::testing::Values(
        RetryCase{"LsRjtWithRetriesLeft", 9, Reject(0x09, 0x29), false, 2, true, 1, 101},
        RetryCase{"LastRetry", 9, Reject(0x09, 0x29), false, 1, true, 0, 101},
        RetryCase{"NoRetriesLeft", 9, Reject(0x09, 0x29), false, 0, false, 0, 0},
        RetryCase{"CommandNotSupported", 9, Reject(0x0B, 0), false, 2, false, 0, 0},
        RetryCase{"LinkDown", 3, 0x1A, false, 2, false, 0, 0},
        RetryCase{"InvalidRpi", 3, 0x04, false, 2, false, 0, 0},
        RetryCase{"LoopOpenFailure", 3, 0x18, false, 2, false, 0, 0},
        RetryCase{"Timeout", 3, 0x0B, false, 2, true, 1, 101},
        RetryCase{"UnlimitedStaysUnlimited", 3, 0x0B, false, 0xFF, true, 0xFF, 101},
        RetryCase{"BusyPlogiGetsTwentyRetriesFiveTicksApart", 9, Reject(0x09, 0x19), true, 2, true,
                  19, 105},
        RetryCase{"BusyWithoutTheCheckIsOrdinary", 9, Reject(0x09, 0x19), false, 2, true, 1, 101},
        RetryCase{"BusyOtherExplanation", 9, Reject(0x09, 0x29), true, 2, true, 1, 101}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST_F(FcElsErrors, CloseStateOfTheBaseForbidsRetries) {
    // The state is set on the base's discovery object, although the context belongs to another
    // one. The answer is the same as in the Timeout row, which is retried with two retries left,
    // so only the state can account for the refusal.
    baseDiscovery()->shared.state = FC_DISCOVERY_CLOSING;
    IocbContext* c = Answered(3, 0x0B);
    c->retryCount = 2;
    EXPECT_TRUE(FcPortHandleElsError(c, base()));
    FcPortFreeElsContext(c);
}

TEST_F(FcElsErrors, BusyPlogiIsRetriedTwentyTimesFiveTicksApart) {
    IocbContext* c = Answered(9, Reject(0x09, 0x19));
    c->retryCount = 2;
    // Armed once, before the loop, although the first error consumes it. The count must therefore
    // not be refilled on later errors, while the five-tick spacing has to outlast the flag.
    c->flags |= DHI_CONTEXT_FLAG_SPECIAL_ERRORS;
    int retries = 0;
    while (!FcPortHandleElsError(c, base())) {
        EXPECT_EQ(c->retryDueTick, d->tickCount + 5);
        // The same context is queued again on the next turn, and inserting an entry that is still
        // linked would corrupt the list.
        RemoveEntryList(&c->links);
        ++retries;
        // Ends the loop if the count were refilled on each error and so did not run out.
        ASSERT_LT(retries, 100);
    }
    // The first call leaves 19 retries and the twentieth leaves 0; the twenty-first call gives up.
    EXPECT_EQ(retries, 20);
    FcPortFreeElsContext(c);
}

// The queued retry waits for its due tick: a busy PLOGI queued at tick 100 is due at 105 and is
// resubmitted by the timed retry of tick 106, not earlier.
TEST_F(FcElsErrors, AQueuedRetryIsResubmittedOnlyAfterItsDueTick) {
    IocbContext* c = Answered(9, Reject(0x09, 0x19));
    c->retryCount = 2;
    c->flags |= DHI_CONTEXT_FLAG_SPECIAL_ERRORS;
    ASSERT_FALSE(FcPortHandleElsError(c, base()));
    ASSERT_EQ(Queued(), 1u);
    // Tick 105 is the boundary: a retry whose due tick equals the current tick still waits, so the
    // comparison has to be strict.
    for (ULONG tick : {101u, 105u}) {
        d->tickCount = tick;
        FcPortTimedRetry(d);
        EXPECT_EQ(Queued(), 1u) << "resubmitted at tick " << tick;
    }
    d->tickCount = 106;
    FcPortTimedRetry(d);
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(FcElsErrors, FlogiRejectedForCreditRecoveryIsRetriedWithoutBbScN) {
    IocbContext* c = Answered(9, Reject(0x03, 0), FC_IOTYPE_FLOGI);
    // The context was taken from the other object, so it is moved to the base here. The due tick
    // is then measured on the base's tick count and not on the 100 set up for the other object.
    c->discovery = baseDiscovery();
    c->retryCount = 2;
    // The upper four bits, 9, are the part the fallback must clear; the lower four, 8, must
    // survive it, which gives 0x08.
    c->requestArea[10] = 0x98;
    EXPECT_FALSE(FcPortHandleElsError(c, base()));  // the base's retry: due tick only
    EXPECT_EQ(c->requestArea[10], 0x08);
    EXPECT_EQ(c->retryDueTick, baseDiscovery()->tickCount + 1);
    // No unlinking is needed first, because a retry of the base is not put on a list.
    FcPortFreeElsContext(c);
}

TEST_F(FcElsErrors, AdapterRejectedCommandIsAnError) {
    IocbContext* c = Answered(0, 0);
    EXPECT_FALSE(FcPortElsCommandError(c));
    c->iocb->ulpCommand = 0x8A;  // bit 7 cleared: 0x0A
    // The status is still 0, so the command code alone makes this an error.
    EXPECT_TRUE(FcPortElsCommandError(c));
    EXPECT_EQ(reports.back().code, 69);
    FcPortFreeElsContext(c);
}

// ---- ADISC ----

struct AdiscCase {
    const char* name;
    // Compared with the names given to the node in SetUp, port name ending in 2 and node name
    // ending in 2; a last digit of 3 stands for a changed name.
    uint64_t wwpn, wwnn;  // in the accept
    UCHAR status;
    ULONG word4;
    UCHAR reportCode;  // 0 none
    bool valid;
    bool relogin;
};

class FcAdisc : public FcElsErrors, public ::testing::WithParamInterface<AdiscCase> {};

TEST_P(FcAdisc, OutcomeOfTheAnswer) {
    const AdiscCase& k = GetParam();
    // The node's reference and the object's count are set together because the count is the total
    // of what the nodes hold. With one reference outstanding, a valid answer brings the count to 0
    // and ends the phase.
    node->ValidationRef = 1;
    d->ValidationRefCount = 1;
    // Taken before the command is issued, so the comparison at the end shows that its context came
    // back whatever the outcome.
    USHORT free = ring(FC_ELS_RING)->freeCount;
    ASSERT_TRUE(FcPortIssueAdisc(d, 0x010200));
    // The ring only records what is started. The test plays the adapter by filling in the answer
    // and calling the completion routine itself.
    IocbContext* c = started.back();
    EXPECT_EQ(c->requestArea[0], 0x52);
    EXPECT_EQ(c->requestArea[27], 0x00);
    EXPECT_EQ(c->requestArea[25], 0x01);  // own ID 010100 at 24-27
    EXPECT_EQ(c->iocb->ulpContext, 9);
    EXPECT_EQ(node->Adisc, 1);
    c->retryCount = 0;  // answers here are final
    c->response = c->iocb;
    c->iocb->ownerStatus = UCHAR(k.status << 4);
    c->iocb->parameter = k.word4;
    c->iocb->ulpCommand = 0x8B;
    // In the accept the port name starts at byte 8 and the node name at byte 16; the cast lets the
    // helper write the eight bytes in place.
    Wwn(*reinterpret_cast<UCHAR(*)[8]>(c->responseArea + 8), k.wwpn);
    Wwn(*reinterpret_cast<UCHAR(*)[8]>(c->responseArea + 16), k.wwnn);
    // Drops events recorded up to now, so that the sequence checked below comes from the answer
    // alone.
    states.clear();
    c->completionRoutine(c, c->completionArgument);
    bool reported = false;
    for (const EventReportRecord& r : reports)
        reported |= r.code == k.reportCode;
    EXPECT_EQ(reported, k.reportCode != 0);
    // A failed validation leaves both the node's mark and the object's count standing and asks for
    // a new login instead.
    EXPECT_EQ(node->Adisc, k.valid ? 0 : 1);
    EXPECT_EQ(d->ValidationRefCount, k.valid ? 0 : 1);
    EXPECT_EQ(node->ReloginRequested, k.relogin);
    std::vector<UCHAR> codes;
    for (const StateEvent& e : states)
        codes.push_back(e.code);
    if (k.valid) {
        // Node up and available; the last validation ends the phase and the pass settles (0).
        EXPECT_EQ(codes, (std::vector<UCHAR>{2, 10, 0}));
    }
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, free);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FcAdisc,
    ::testing::Values(
        AdiscCase{"NamesMatch", 0x2100000000000002, 0x2000000000000002, 0, 0, 0, true, false},
        AdiscCase{"PortNameChanged", 0x2100000000000003, 0x2000000000000002, 0, 0, 78, false, true},
        AdiscCase{"NodeNameChanged", 0x2100000000000002, 0x2000000000000003, 0, 0, 79, false, true},
        AdiscCase{"Rejected", 0, 0, 9, 0x091E00, 80, false, true}),
    [](const ::testing::TestParamInfo<AdiscCase>& info) { return std::string(info.param.name); });

TEST_F(FcElsErrors, AdiscIsNotSentTwiceOrToAnUnknownNode) {
    EXPECT_FALSE(FcPortIssueAdisc(d, 0x010999));
    EXPECT_EQ(reports.back().code, 42);
    ASSERT_TRUE(FcPortIssueAdisc(d, 0x010200));
    // The first ADISC has not been answered, so the node is still marked as being validated and a
    // second one is refused.
    EXPECT_FALSE(FcPortIssueAdisc(d, 0x010200));
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(FcElsErrors, AdiscWithoutAContextLeavesTheNodeOutOfValidation) {
    // Empties the ring so that no context is left for the command. The contexts are kept in order
    // to be given back at the end.
    std::vector<IocbContext*> dry = DrainRing(FC_ELS_RING);
    EXPECT_FALSE(FcPortIssueAdisc(d, 0x010200));
    EXPECT_EQ(node->Adisc, 0);
    for (IocbContext* c : dry)
        DhiCommonFreeIocbContext(ring(FC_ELS_RING), c);
}

// ---- the start of a pass ----

TEST_F(FcElsErrors, ClearPendingLoginsStartsANewPassAndKeepsRegPendingOnlyOnDhi4) {
    node->PlogiPending = node->PrliPending = node->RegPending = 1;
    d->DiscoveryRefCount = 3;
    ULONG sequence = d->DiscoverySequence;
    FcPortClearPendingLogins(d);
    // The sum is zero only if all three marks were cleared.
    EXPECT_EQ(node->PlogiPending + node->PrliPending + node->RegPending, 0);  // DHI-2/3
    EXPECT_EQ(d->DiscoverySequence, sequence + 1);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
}

// ---- node exchanges ----

static std::vector<FcNodeObject*> completedWith;
static void Done(IocbContext* c, PVOID) {
    completedWith.push_back((FcNodeObject*)c->node);
}

TEST_F(FcElsErrors, CreateXriGivesItsExchangeToTheWaitingRequests) {
    // The list is shared by the tests of this file and outlives each of them, so entries of an
    // earlier test must go first.
    completedWith.clear();
    IocbContext* pending = FcPortTakeElsContext(d);
    IocbContext* queued = FcPortTakeElsContext(d);
    pending->completionRoutine = queued->completionRoutine = Done;
    // A node holds one request directly and further ones on its queue; one of each is set up, and
    // a single new exchange has to complete both.
    node->channelRequest = pending;
    node->XriPending = 1;
    InsertTailList(&node->channelQueue, &queued->links);
    ASSERT_TRUE(FcPortIssueCreateXri(node, FC_IOTYPE_CREATE_XRI_NET));
    IocbContext* c = started.back();
    EXPECT_EQ(c->iocb->ulpCommand, 0x12);
    EXPECT_EQ(c->iocb->ulpContext, 9);
    c->response = c->iocb;
    c->iocb->ownerStatus = 0;
    // The same field carried the RPI, 9, in the command; in the answer it carries the new
    // exchange.
    c->iocb->ulpContext = 0x77;  // the XRI created
    c->completionRoutine(c, c->completionArgument);
    EXPECT_EQ(node->openXri, 0x77);
    // The test does not set the node in either context, so it must have been filled in before the
    // completion routines ran. Both entries are equal, so the order of completion is not checked.
    EXPECT_EQ(completedWith, (std::vector<FcNodeObject*>{node, node}));
    EXPECT_EQ(node->XriPending, 0);
    EXPECT_TRUE(IsListEmpty(&node->channelQueue));
    FcPortFreeElsContext(pending);
    FcPortFreeElsContext(queued);
}

TEST_F(FcElsErrors, FailedCreateXriEndsTheRequestWithoutAnExchangeAndFreesItsContext) {
    completedWith.clear();
    IocbContext* pending = FcPortTakeElsContext(d);
    pending->completionRoutine = Done;
    node->channelRequest = pending;
    // Taken after the waiting request has its context, so only the context of the create command
    // can change it. It must be back at this value after each type.
    USHORT free = ring(FC_ELS_RING)->freeCount;
    for (UCHAR type : {UCHAR(FC_IOTYPE_CREATE_XRI_NET), UCHAR(FC_IOTYPE_CREATE_XRI)}) {
        ASSERT_TRUE(FcPortIssueCreateXri(node, type));
        IocbContext* c = started.back();
        c->response = c->iocb;
        c->iocb->ownerStatus = 3 << 4;
        c->completionRoutine(c, c->completionArgument);
        EXPECT_EQ(reports.back().code, 95);
        EXPECT_EQ(ring(FC_ELS_RING)->freeCount, free);
    }
    // 0xFFFF means that the node has no open exchange.
    EXPECT_EQ(node->openXri, 0xFFFF);
    FcPortFreeElsContext(pending);
}

TEST_F(FcElsErrors, CloseXriNamesTheExchange) {
    ASSERT_TRUE(FcPortIssueCloseXri(d, 12, 0x55));
    IocbContext* c = started.back();
    EXPECT_EQ(c->iocb->ulpCommand, 0x11);
    EXPECT_EQ(c->iocb->ulpContext, 0x55);
    // Read while the close command still holds its context, so its completion must raise the count
    // by exactly one.
    USHORT free = ring(FC_ELS_RING)->freeCount;
    c->response = c->iocb;
    c->completionRoutine(c, c->completionArgument);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, free + 1);
}

}  // namespace
}  // namespace crv::testing
