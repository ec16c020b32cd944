// DHI-4 event and completion queues on the Corvane model: responses built from CQEs (statuses
// of 0x10 and more, residuals, GEN_REQUEST lengths), dropped completions (tags beyond the pool,
// stale generations, unknown queue ids), busy exchanges, EQ overflow, the MQ's order,
// asynchronous events and their up-calls, and the link coming up before an accepted FLOGI.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/hostif/dhi4/dhi4_engine_fixture.h"
#include "sim/corvane/testing/dhi4_test_driver.h"

namespace {

using crv::testing::Dhi4EngineTest;

// One call to the port's AsynchEvent entry. RecordUpcall keeps just the last two arguments, in
// arrival order, so a test can check how many up-calls came and what each carried.
struct Upcall {
    ULONG data;
    ULONG type;
};
// Held at file scope because RecordUpcall is installed as a plain function and gets no fixture
// pointer. SetUp empties it, otherwise entries of an earlier test in the same process would be
// counted.
std::vector<Upcall> upcalls;
void RecordUpcall(PortObject*, CrvDeviceExtension*, ULONG, ULONG Data, ULONG Type) {
    upcalls.push_back({Data, Type});
}

class Dhi4Completion : public Dhi4EngineTest {
  protected:
    void SetUp() override {
        Dhi4EngineTest::SetUp();
        upcalls.clear();
    }

    // A context with an exchange as the submission path leaves it, without a WQE on the
    // adapter; Generation writes the fast path's generation bits into word 9.
    IocbContext* Issued(UCHAR Type, bool Generation) {
        // TakeContext zeroes the IOCB and the WQE, so just the fields set below differ from zero
        // when the completion path reads them.
        IocbContext* c = TakeContext(0);
        if (c == nullptr)
            return nullptr;
        c->IocbType = Type;
        c->sgeCount = 1;
        c->completionPath = DHI4_COMMAND_PATH_NONE;
        c->iocb->ulpCommand = 0x9A;
        RqstDesc* d = Dhi4AbAllocateXRI(port(), c);
        EXPECT_NE(d, nullptr);
        d->state = XRI_STATE_ACTIVE;
        uint32_t* w = static_cast<uint32_t*>(c->wqe);
        // The low 16 bits are what the adapter echoes in a CQE: request tag in bits 0-11, low four
        // generation bits in 12-15. Tag 0x012 with generation 0x13 gives 0x3012. Without
        // Generation the upper four bits stay zero, a form the tests below also expect to
        // complete.
        w[9] = d->requestTag | (Generation ? (d->generation & 0xF) << 12 : 0);
        return c;
    }
    // Truncates word 9 to 16 bits, so the result includes the generation bits and can be passed to
    // Complete unchanged.
    static uint16_t TagOf(IocbContext* c) { return uint16_t(static_cast<uint32_t*>(c->wqe)[9]); }
    // A work-request completion of the FCP CQ for Tag.
    bool Complete(uint16_t Tag, uint8_t Status, uint32_t W1 = 0, uint32_t W2 = 0, bool Xb = false) {
        USHORT id = port4()->queues.cqs[DHI4_CQ_FCP].queueId;
        // Word 0 holds the tag in its high half and the status in bits 8-15: tag 0x3012 with
        // status 3 gives 0x30120300. Word 3 carries CQE code 1 in bits 16-23, and Xb adds bit 28,
        // which says the adapter still holds the exchange. The entry is only posted here; nothing
        // completes until the test flushes the CQ or its EQ.
        return model().post_raw_cqe(id, {(uint32_t(Tag) << 16) | (uint32_t(Status) << 8), W1, W2,
                                         0x00010000u | (Xb ? 0x10000000u : 0)});
    }
};

// ---- responses ----

struct ResponseCase {
    // One row: the CQE and request fields fed to Dhi4AbCQEToIocb, then the IOCB fields expected
    // from it. The name becomes the test's suffix, so it must be unique and use only letters,
    // digits and underscores.
    const char* name;
    UCHAR command;
    UCHAR cqeStatus;
    ULONG w1, w2;
    // Data length of the FCP command, which the test stores in the request area. The residual is
    // this minus CQE word 1.
    ULONG fcpDl;
    ULONG maxResponse;
    // Expected IOCB fields.
    UCHAR status;
    ULONG parameter;
    // The test presets this word to 0xDEAD, so an expected 0 means the conversion must write it,
    // not merely leave it alone.
    ULONG word15;
    // Command code after completion. Request codes gain bit 0, as 0x9A becomes 0x9B; 0x95 already
    // has it and stays the same.
    UCHAR nextCommand;
    ULONG bdeLength;  // IOCB word 0 bits 0-23
};

// FcpResidual: 0x1000 requested less 0x400 in word 1 leaves 0xC00 in the parameter, and word 2
// (0x77) is not reported. With 0x2000 in word 1 the subtraction would go below zero, so 0 is
// expected. Status 0x16 becomes parameter 14 with word 2 copied to word 15 for 0x05, but for 0x08
// the value goes to the parameter and word 15 is 0. A length of 0x18 is the preset value left
// untouched.
const ResponseCase kResponses[] = {
    {"FcpResidual", 0x9A, 1, 0x400, 0x77, 0x1000, 0, 1, 0xC00, 0, 0x9B, 0x18},
    {"FcpMoreThanFcpDlGivesNoResidual", 0x98, 1, 0x2000, 0x77, 0x1000, 0, 1, 0, 0, 0x99, 0x18},
    {"FcpProtectionError", 0x9A, 0x16, 0, 0x05, 0x1000, 0, 3, 14, 0x05, 0x9B, 0x18},
    {"ProtectionStatusWithoutItsBitsIsLocalReject", 0x9A, 0x16, 0, 0x08, 0x1000, 0, 3, 0x08, 0,
     0x9B, 0x18},
    {"Status0x10IsLocalReject", 0x9A, 0x10, 0, 0x1A, 0x1000, 0, 3, 0x1A, 0, 0x9B, 0x18},
    {"Status0x1FIsLocalReject", 0x8A, 0x1F, 0, 0x04, 0, 0, 3, 0x04, 0, 0x8B, 0x18},
    {"AbtsResponseIsSuccess", 0x8A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0x8B, 0x18},
    {"GenRequestCappedAtMaximumResponse", 0xC2, 0, 0x400, 0, 0, 0x200, 0, 0, 0, 0xC3, 0x200},
    {"GenRequestShortResponse", 0xC2, 0, 0x100, 0, 0, 0x200, 0, 0, 0, 0xC3, 0x100},
    {"ElsResponseKeepsItsCommand", 0x95, 3, 0, 0x11, 0, 0, 3, 0x11, 0, 0x95, 0x18},
    // An ELS request reports what it received, as DHI-2/3 completions do: a 20-byte accept.
    {"ElsRequestShortAccept", 0x8A, 0, 20, 0x010200, 0, 340, 0, 0x010200, 0, 0x8B, 20},
    {"ElsRequestCappedAtMaximumResponse", 0x8A, 0, 0x400, 0, 0, 340, 0, 0, 0, 0x8B, 340},
    {"ElsRequestRejectedKeepsItsImage", 0x8A, 9, 4, 0x0903, 0, 340, 9, 0x0903, 0, 0x8B, 0x18},
};

class Dhi4Responses : public Dhi4Completion, public ::testing::WithParamInterface<ResponseCase> {};

// Calls the conversion directly on a hand-built CQE, so no queue, tag lookup or completion routine
// takes part.
TEST_P(Dhi4Responses, IocbImageCarriesTheMappedStatus) {
    const ResponseCase& k = GetParam();
    BringUp(false);
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    c->iocb->ulpCommand = k.command;
    // Preset equal to a list of two 12-byte BDEs. Rows whose response length is not reported
    // expect this 0x18 back; GEN_REQUEST and successful ELS rows expect it replaced by the smaller
    // of word 1 and the maximum response.
    c->iocb->bde.sizeFlags = 0x18;
    c->maxResponseLength = k.maxResponse;
    PUCHAR fcpCmnd = c->requestArea;
    // The length is big-endian in the command, unlike the little-endian IOCB and CQE words, so it
    // is stored byte by byte: 0x1000 becomes 00 00 10 00.
    fcpCmnd[28] = uint8_t(k.fcpDl >> 24);
    fcpCmnd[29] = uint8_t(k.fcpDl >> 16);
    fcpCmnd[30] = uint8_t(k.fcpDl >> 8);
    fcpCmnd[31] = uint8_t(k.fcpDl);
    reinterpret_cast<uint32_t*>(c->iocb)[15] = 0xDEAD;
    Dhi4Cqe cqe{};
    cqe.word[0] = uint32_t(k.cqeStatus) << 8;
    cqe.word[1] = k.w1;
    cqe.word[2] = k.w2;
    cqe.word[3] = 0x80010000u;
    ASSERT_TRUE(Dhi4AbCQEToIocb(port(), &cqe, c));
    // The IOCB status has only four bits, so CQE statuses of 0x10 and more cannot be stored as
    // they are and must be mapped, here to 3.
    EXPECT_EQ(c->iocb->ownerStatus >> 4, k.status);
    EXPECT_EQ(c->iocb->parameter, k.parameter);
    EXPECT_EQ(reinterpret_cast<uint32_t*>(c->iocb)[15], k.word15);
    EXPECT_EQ(c->iocb->ulpCommand, k.nextCommand);
    // The top byte of this word holds BDE flags, so only the low 24 bits are compared as a length.
    EXPECT_EQ(c->iocb->bde.sizeFlags & 0xFFFFFF, k.bdeLength);
}

INSTANTIATE_TEST_SUITE_P(Statuses, Dhi4Responses, ::testing::ValuesIn(kResponses),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- dropped and busy completions ----

TEST_F(Dhi4Completion, TagsBeyondThePoolOrOfAStaleGenerationAreDroppedAndReported) {
    BringUp(false);
    IocbContext* c = Issued(1, true);
    ASSERT_NE(c, nullptr);
    RqstDesc* d = c->exchange;
    USHORT pool = port4()->resources.rqstCount;
    // The pool size is used below as the first tag index out of range. It must fit in the 12 index
    // bits; a larger value would spill into the generation bits and test something else.
    ASSERT_LT(pool, 0x1000);
    // Drops reports made during bring-up, so that entries 0 and 1 below belong to the two bad
    // tags.
    upperEvents.clear();
    // Beyond the pool.
    ASSERT_TRUE(Complete(pool, 0));
    // The right descriptor with the next generation's bits.
    uint16_t stale = uint16_t((TagOf(c) & 0x0FFF) | (((TagOf(c) >> 12) + 1) & 0xF) << 12);
    // The generation is raised by one modulo 16, so 0xF wraps to 0, while the index bits still
    // name the live descriptor. Tag 0x3012 is posted as 0x4012.
    ASSERT_TRUE(Complete(stale, 0));
    // Dropped entries still count as consumed, although no completion routine runs for them.
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 2);
    EXPECT_TRUE(completions.empty());
    ASSERT_EQ(upperEvents.size(), 2u);
    EXPECT_EQ(upperEvents[0].code, 253);
    // The report carries the whole 16-bit tag shifted left by eight; a stale tag 0x4012 is
    // reported as 0x401200.
    EXPECT_EQ(upperEvents[0].data, ULONG(pool) << 8);
    EXPECT_EQ(upperEvents[1].code, 254);
    EXPECT_EQ(upperEvents[1].data, ULONG(stale) << 8);
    EXPECT_EQ(d->owner, c);  // still the context's
    // The tag it was issued with completes it.
    ASSERT_TRUE(Complete(TagOf(c), 0, 0x200));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_EQ(d->owner, nullptr);
    // Still the two dropped entries: the valid completion adds nothing.
    EXPECT_EQ(port4()->completionErrors, 2u);
}

TEST_F(Dhi4Completion, UnknownCqAndWqIdsAreSkipped) {
    BringUp(false);
    USHORT eqId = port4()->queues.eqs[0].queueId;
    // Bits 16-31 of an EQE are the CQ id, here 0x7FFF.
    ASSERT_TRUE(model().post_raw_eqe(eqId, 0x7FFF0000u));  // a CQ id never created
    EXPECT_EQ(Dhi4AbFlushEQ(port(), 0, TRUE), 1);
    EXPECT_EQ(port4()->skippedIds, 1u);
    // A WQE release for a WQ id never created, and one with an index past the ring.
    USHORT cq = port4()->queues.cqs[DHI4_CQ_ELS_CT].queueId;
    Dhi4WqDescriptor* wq = SharedWq();
    // Saved because neither bad release entry may move the ring's consumer index; a wrong index
    // would miscount the free WQEs.
    ULONG consumer = wq->consumerIndex;
    // CQE code 2 releases WQEs: word 2 has the WQ id in its high half and the index in its low
    // half. This one names id 0x7FF, index 5; the next names a real WQ with index 0x400.
    ASSERT_TRUE(model().post_raw_cqe(cq, {0, 0, 0x07FF0005u, 0x00020000u}));
    ASSERT_TRUE(
        model().post_raw_cqe(cq, {0, 0, (uint32_t(wq->wqId) << 16) | 0x0400u, 0x00020000u}));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_ELS_CT), 2);
    // One from the unknown CQ id above plus one for each of the two release entries.
    EXPECT_EQ(port4()->skippedIds, 3u);
    EXPECT_EQ(wq->consumerIndex, consumer);
    // A message whose EQ was never created claims nothing.
    EXPECT_EQ(Dhi4AbFlushEQ(port(), kVectors + 1, TRUE), 0);
}

TEST_F(Dhi4Completion, BusyExchangeCompletesAtOnceAndIsFreedByItsXriAbortedEntry) {
    BringUp(false);
    IocbContext* c = Issued(1, false);
    ASSERT_NE(c, nullptr);
    RqstDesc* d = c->exchange;
    ASSERT_TRUE(Complete(TagOf(c), 3, 0, 0x16, true));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, IOSTAT_LOCAL_REJECT);
    // Context and descriptor part here: the context loses its exchange and can be reused, while
    // the descriptor keeps an owner so its XRI is not handed out again too early.
    EXPECT_EQ(c->exchange, nullptr);
    EXPECT_EQ(d->state, XRI_STATE_ABORTING);
    EXPECT_NE(d->owner, nullptr);  // the adapter still holds the XRI
    USHORT cq = port4()->queues.cqs[DHI4_CQ_FCP].queueId;
    // CQE code 5 reports an aborted XRI, and it identifies the exchange by the XRI in word 2, not
    // by a request tag.
    ASSERT_TRUE(model().post_raw_cqe(cq, {0, 0, d->xriTag, 0x00050000u}));
    EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
    EXPECT_EQ(d->owner, nullptr);
    EXPECT_EQ(d->state, XRI_STATE_IDLE);
    // Freeing the exchange must not complete the request a second time.
    EXPECT_EQ(completions.size(), 1u);
}

// An exchange left open for the responses that follow (a target response or a sequence send
// on an open exchange, state 5) stays open through a completion with XB; an active one goes to
// ABORTING; without XB either is freed.
TEST_F(Dhi4Completion, AnOpenExchangeStaysOpenThroughAnXbCompletion) {
    BringUp(false);
    // The expected states are numbers: 5 is open, 3 is aborting and 0 is idle.
    struct Case {
        const char* name;
        UCHAR before;
        bool xb;
        UCHAR after;
    } cases[] = {
        {"OpenWithXb", XRI_STATE_OPEN, true, 5},
        {"ActiveWithXb", XRI_STATE_ACTIVE, true, 3},
        {"OpenWithoutXb", XRI_STATE_OPEN, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        completions.clear();
        IocbContext* c = Issued(1, false);
        ASSERT_NE(c, nullptr);
        RqstDesc* d = c->exchange;
        // Issued leaves the exchange active, so the state under test is set before the completion
        // is posted.
        d->state = k.before;
        ASSERT_TRUE(Complete(TagOf(c), 0, 0, 0, k.xb));
        EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
        EXPECT_EQ(completions.size(), 1u);
        EXPECT_EQ(d->state, k.after);
        // Only the XB rows still hold their exchange at this point.
        if (k.after != 0) {
            // The adapter's XRI_ABORTED entry gives the exchange back.
            USHORT cq = port4()->queues.cqs[DHI4_CQ_FCP].queueId;
            ASSERT_TRUE(model().post_raw_cqe(cq, {0, 0, d->xriTag, 0x00050000u}));
            EXPECT_EQ(Dhi4AbFlushCQ(port(), DHI4_CQ_FCP), 1);
        }
    }
}

TEST_F(Dhi4Completion, EqOverflowMakesTheNextInterruptFlushEveryCq) {
    BringUp(false);
    IocbContext* c = Issued(1, false);
    ASSERT_NE(c, nullptr);
    model().faults().eq_overflow_next = true;
    ASSERT_TRUE(Complete(TagOf(c), 0));
    // The overflow entry is not counted as work; this pass only sets the EQ-full flag that the
    // next one acts on.
    EXPECT_EQ(Dhi4AbFlushEQ(port(), 0, TRUE), 0);
    EXPECT_NE(port4()->queues.eqs[0].flags & DHI4_QUEUE_FLAG_EQ_FULL, 0);
    EXPECT_TRUE(completions.empty());  // the overflow entry names no CQ
    EXPECT_TRUE(CommonRing().contains("Dhi4AbFlushEQ: EQ full indication..."));
    // No EQE names the FCP CQ, so the flag alone leads this pass to it. The overflow lost the
    // event entry, not the CQE, which is why the request still completes.
    Dhi4AbFlushEQ(port(), 0, TRUE);
    EXPECT_TRUE(
        CommonRing().contains("Dhi4AbFlushEQ: EQ full indication from previous interrupt..."));
    EXPECT_EQ(port4()->queues.eqs[0].flags & DHI4_QUEUE_FLAG_EQ_FULL, 0);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, c);
}

// ---- the MQ ----

TEST_F(Dhi4Completion, MqRunsPendingDhiRequestsBeforeSubsystemCommands) {
    BringUp(false);
    // Static because the completion routines are captureless lambdas used as plain function
    // pointers and can reach only static storage. It outlives the test body, hence the clear
    // before use.
    static std::vector<std::string> order;
    order.clear();
    auto take = [&](UCHAR command, const char* name) {
        MbxContext* m = nullptr;
        EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &m), 0);
        std::memset(m->request.image.bytes, 0, DHI4_MQE_SIZE);
        m->request.image.bytes[1] = command;
        // The owner field carries the label that the completion routine appends to the order; the
        // string is only read.
        m->owner = const_cast<char*>(name);
        m->autoFree = 1;
        m->completionRoutine = [](MbxContext* ctx, MbxRequest*) {
            order.push_back(static_cast<char*>(ctx->owner));
        };
        return m;
    };
    MbxContext* a = take(DHI4_MBX_READ_REV, "A");
    // Labelled C though the variable is b, because it is issued last. A occupies the mailbox, B
    // and C wait, and C overtakes B.
    MbxContext* b = take(DHI4_MBX_READ_CONFIG, "C");
    EXPECT_EQ(port()->ops.IssueMbCommand(port(), a), DHI4_MBX_POSTED);
    QZMbxContext* q = nullptr;
    ASSERT_EQ(Dhi4AbAllocQZMbxContext(port(), &q), 0);
    ASSERT_NE(Dhi4AbPrepareQZCommand(q, DHI4_SUB_GET_PORT_NAME, 1, DHI4_SUB_GET_PORT_NAME_LENGTH_FC,
                                     DHI4_SUB_PAYLOAD_WITH_HEADER(DHI4_SUB_GET_PORT_NAME_LENGTH_FC),
                                     FALSE),
              nullptr);
    q->completionRoutine = [](QZMbxContext*) { order.push_back("B"); };
    EXPECT_EQ(port()->ops.IssueQZMbCommand(port(), q), DHI4_MBX_POSTED);  // queued behind A
    EXPECT_EQ(port()->ops.IssueMbCommand(port(), b), DHI4_MBX_POSTED);    // queued after B
    // Counted while both mailbox contexts are taken, so autoFree returning them shows as two more
    // at the end.
    USHORT freeMbx = FreeMbxContexts();
    ASSERT_TRUE(RunAndFlush([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(port()->mailboxBusy, 0);
    EXPECT_EQ(port4()->qzBusy, 0);
    EXPECT_EQ(FreeMbxContexts(), freeMbx + 2);
    EXPECT_EQ(FreeQzContexts(), DHI4_QZ_CONTEXTS);
    // The subsystem command's response came back into its payload.
    EXPECT_TRUE(CommonRing().contains("Dhi4AbProcessArmCQE: QZ Mailbox idle..."));
}

// ---- asynchronous events ----

struct AsyncCase {
    // One row: the event's code, type and payload, then the expected up-call, report, or neither.
    const char* name;
    UCHAR code, type;
    ULONG word0;
    UCHAR byte1, byte2, byte3;
    bool upcall;
    ULONG data, upcallType;
    UCHAR reportCode;  // 0: none
    // The temperature from word 0 shifted left by eight: 85 becomes 0x5500.
    ULONG reportData;
};

const AsyncCase kAsync[] = {
    {"LogicalLinkUp", 1, 0, 0, 3, 0, 4, true, 0, 1, 0, 0},
    {"LogicalLinkDown", 1, 0, 0, 2, 0, 4, true, 0, 0, 0, 0},
    {"PhysicalLinkDown", 1, 0, 0, 0, 0, 4, true, 0, 0, 0, 0},
    {"PhysicalLinkUpOnlyTraces", 1, 0, 0, 1, 0, 4, false, 0, 0, 0, 0},
    {"NewFcf", 2, 1, 7, 0, 0, 0, true, 0, 3, 0, 0},
    {"FcfDead", 2, 3, 7, 0, 0, 0, true, 7, 2, 0, 0},
    {"FcfModified", 2, 5, 9, 0, 0, 0, true, 9, 5, 0, 0},
    {"FcLinkUp", 16, 0, 0, 1, 2, 8, true, 2, 1, 0, 0},
    {"FcLinkDown", 16, 0, 0, 2, 0, 0, true, 0, 2, 0, 0},
    {"OverTemperature", 17, 2, 85, 0, 0, 0, false, 0, 0, 34, 85 << 8},
    {"NormalTemperature", 17, 3, 40, 0, 0, 0, false, 0, 0, 35, 40 << 8},
};

class Dhi4AsyncEvents : public Dhi4Completion, public ::testing::WithParamInterface<AsyncCase> {};

TEST_P(Dhi4AsyncEvents, MapToTheirUpcallsAndReports) {
    const AsyncCase& k = GetParam();
    BringUp(false);
    // Installed after bring-up, so only the event built below can be recorded.
    port()->ops.AsynchEvent = RecordUpcall;
    upperEvents.clear();
    Dhi4Cqe cqe{};
    cqe.word[0] = k.word0;
    auto* b = reinterpret_cast<uint8_t*>(cqe.word);
    // Codes 2 and 17 use word 0 as one value, so the bytes must not be laid over it. The other
    // codes read bytes 1 to 3 separately.
    if (k.code != 2 && k.code != 17) {
        b[1] = k.byte1;
        b[2] = k.byte2;
        b[3] = k.byte3;
    }
    cqe.word[2] = 0x1234;  // event tag
    b[13] = k.code;
    b[14] = k.type;
    // Sets the valid and asynchronous-event bits. It must be OR-ed in, since bytes 13 and 14, just
    // written, lie in this same word.
    cqe.word[3] |= 0xC0000000u;
    Dhi4AbProcessArmCQE(port(), &cqe);
    EXPECT_EQ(port4()->lastEventTag, 0x1234u);
    if (k.upcall) {
        ASSERT_EQ(upcalls.size(), 1u);
        EXPECT_EQ(upcalls[0].data, k.data);
        EXPECT_EQ(upcalls[0].type, k.upcallType);
    } else {
        EXPECT_TRUE(upcalls.empty());
    }
    if (k.reportCode != 0) {
        ASSERT_EQ(upperEvents.size(), 1u);
        EXPECT_EQ(upperEvents[0].code, k.reportCode);
        EXPECT_EQ(upperEvents[0].data, k.reportData);
    } else {
        EXPECT_TRUE(upperEvents.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Events, Dhi4AsyncEvents, ::testing::ValuesIn(kAsync),
                         [](const ::testing::TestParamInfo<AsyncCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Dhi4Completion, LinkSpeedCodesOfTheLinkStateEvent) {
    BringUp(false);
    // Pairs of speed code and expected Gbit/s. The codes without a speed come after 100 on the
    // same port, so the 0 for code 9 shows that the earlier speed is replaced, not kept.
    const std::pair<UCHAR, UCHAR> speeds[] = {{3, 1},  {4, 10},  {5, 20}, {6, 25},
                                              {7, 40}, {8, 100}, {9, 0},  {2, 0}};
    for (auto [code, gbps] : speeds) {
        Dhi4Cqe cqe{};
        auto* b = reinterpret_cast<uint8_t*>(cqe.word);
        b[1] = 1;
        b[3] = code;
        b[13] = 1;
        cqe.word[3] |= 0xC0000000u;
        Dhi4AbProcessAsynchCQE(port(), &cqe);
        // The cast prints the code as a number, since a UCHAR would be streamed as a character.
        EXPECT_EQ(port4()->linkSpeedGbps, gbps) << int(code);
    }
}

// ---- the link and a fabric login on the model ----

TEST_F(Dhi4Completion, LinkUpArrivesOnCq0AndAnFlogiIsAcceptedByTheSwitch) {
    BringUp(true);
    port()->ops.AsynchEvent = RecordUpcall;
    // INIT_LINK was sent at engagement; the link attention comes through EQ 0 and CQ 0.
    ASSERT_TRUE(RunAndFlush([&] { return !upcalls.empty(); }, 5 * sim::kSecond));
    EXPECT_EQ(upcalls[0].type, 1u);  // link up
    IocbContext* c = TakeContext(1);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> flogi =
        sim::corvane::testing::make_login(0x04, 0x1000000000000001ull, 0x2000000000000001ull);
    std::memcpy(c->requestArea, flogi.data(), flogi.size());
    c->IocbType = 2;
    c->iocb->ulpCommand = 0x8A;
    c->iocb->classFlags = 0xC2;  // class 3 context type (FCFI), class code 2
    c->iocb->ulpContext = port4()->queues.defaultFcfi;
    // The well-known address of the fabric login server, the destination of an FLOGI.
    c->iocb->word5 = 0xFFFFFE;
    c->iocb->timeout = 20;
    c->maxResponseLength = 256;
    // The request goes out from the first buffer and the reply lands in the second, whose 256
    // bytes match maxResponseLength.
    SetBdes(c, {{uint32_t(flogi.size()), 0, c->requestPhysical},
                {256, DHI_BDE_INBOUND, c->responsePhysical}});
    port()->rings[1]->ops.StartIocbCommand(port()->rings[1], c);
    // Kept now because completion detaches the exchange from the context, and the descriptor is
    // checked afterwards.
    RqstDesc* d = c->exchange;
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(RunAndFlush([&] { return !completions.empty(); }, 5 * sim::kSecond));
    EXPECT_EQ(completions[0].status, 0);
    EXPECT_EQ(completions[0].command, 0x8B);
    // The parameter holds the assigned 24-bit address, whose top byte is the domain.
    EXPECT_EQ(completions[0].parameter >> 16, 0x01u);  // an N_Port ID of domain 1
    EXPECT_FALSE(completions[0].hadExchange);
    EXPECT_EQ(d->owner, nullptr);
    EXPECT_EQ(c->responseArea[0], 0x02);  // LS_ACC
}

// ---- entry 19 and the responsiveness probe ----

TEST_F(Dhi4Completion, OffLineEventIsHeldUntilTheLayerAsksForIt) {
    BringUp(false);
    // Without offLineNotify the event is only remembered in offLinePending; with it set, the
    // second call notifies at once and leaves nothing pending.
    port()->ops.EventHandler(port(), 0);
    EXPECT_EQ(port4()->offLinePending, 1);
    port4()->offLinePending = 0;
    port4()->offLineNotify = 1;
    port()->ops.EventHandler(port(), 0);
    EXPECT_EQ(port4()->offLinePending, 0);
    EXPECT_TRUE(CommonRing().contains("Dhi4AbEventHandler: Notifying of off line event..."));
    port()->ops.EventHandler(port(), 3);
    EXPECT_TRUE(CommonRing().contains("Dhi4AbEventHandler: Unrecognized event type: 3..."));
}

TEST_F(Dhi4Completion, ProbeIsIssuedAsynchronouslyAndFreedAfterItsCompletion) {
    BringUp(false);
    USHORT free = FreeMbxContexts();
    uint64_t before = model().state().stats.mq_commands;
    ASSERT_TRUE(Dhi4AbTestResponse(port()));
    EXPECT_EQ(FreeMbxContexts(), free - 1);
    // The probe's context stays taken until its completion is flushed, so the free count is
    // compared again only after the completion trace appears.
    ASSERT_TRUE(RunAndFlush(
        [&] { return CommonRing().contains("Dhi4AbTestResponseCompletion: PortId: "); }));
    EXPECT_EQ(model().state().stats.mq_commands, before + 1);
    EXPECT_EQ(FreeMbxContexts(), free);
    // Switched off: nothing issued; in error attention: refused.
    port()->heartbeatDisable = 1;
    // A disabled probe reports success, so callers do not take it for a dead port.
    EXPECT_TRUE(Dhi4AbTestResponse(port()));
    EXPECT_EQ(FreeMbxContexts(), free);
    // Cleared first, so that the refusal below comes from the error attention alone.
    port()->heartbeatDisable = 0;
    port()->errorAttention = 1;
    EXPECT_FALSE(Dhi4AbTestResponse(port()));
    port()->errorAttention = 0;
    EXPECT_EQ(model().state().stats.mq_commands, before + 1);
}

TEST_F(Dhi4Completion, PortIsUnresponsiveOnceItsStatusRegisterReadsAllOnes) {
    BringUp(false);
    EXPECT_TRUE(Dhi4AbIsPortResponsive(port()));
    // After removal, register reads return all ones, as PCI reads of an absent device do.
    model().surprise_remove();
    EXPECT_FALSE(Dhi4AbIsPortResponsive(port()));
}

}  // namespace
