// The DHI-2/3 mailbox engine against the scripted register fixture, with the mailbox in the
// adapter memory window and in the host copy: interrupt-driven and polled commands, the
// pending queue, mailbox attentions, the shutting-down path, the drain and the neutralisation
// of a mailbox that stops answering.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using crv::testing::DhiPortTest;
using Model = sim::fixtures::Dhi23ScriptModel;

// A snapshot by value of the request as the completion routine saw it. The engine may free the
// context right after the callback, so tests must not read these fields back through the pointer.
struct Done {
    MbxContext* context;
    UCHAR command;
    USHORT status;
    ULONG flags;
    ULONG word5;
    sim::Nanoseconds time;
};
// Lives at namespace scope because the completion routine is a plain function and cannot capture
// the fixture. SetUp empties it, since it would otherwise carry entries from one test into the
// next.
std::vector<Done> done;

// Also checks that the request leads back to the context it was delivered with, the mapping the
// engine relies on when it frees a context.
void RecordCompletion(MbxContext* context, MbxRequest* request) {
    EXPECT_EQ(DhiCommonGetMbxContext(request), context);
    done.push_back({context, request->image.header.command, request->image.header.status,
                    request->flags, request->image.words[5], sim::Host::current().now()});
}

// The completions recorded are exactly Order's, each with status 0 and the drained bit.
void ExpectDrainedInOrder(const std::vector<MbxContext*>& order) {
    // ASSERT rather than EXPECT, so a wrong count ends the helper before the loop indexes past the
    // end of done.
    ASSERT_EQ(done.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(done[i].context, order[i]) << i;
        EXPECT_EQ(done[i].status, 0) << i;
        EXPECT_NE(done[i].flags & DHI_MBX_FLAG_DRAINED, 0u) << i;
    }
}

struct UpperEvent {
    UCHAR severity, code;
    ULONG data;
};
std::vector<UpperEvent> upperEvents;
void RecordUpperEvent(PortObject*, UCHAR severity, UCHAR code, ULONG data) {
    upperEvents.push_back({severity, code, data});
}

// Each test runs twice: parameter false keeps the mailbox in the adapter memory window, true moves
// it to the host copy.
class MailboxEngineTest : public DhiPortTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        BuildPort();
        AttachModel();
        if (GetParam())
            UseHostMailbox();
        done.clear();
        upperEvents.clear();
    }
    bool hostCopy() const { return GetParam(); }
    // Returns a context ready for the interrupt-driven path, with the recording completion routine
    // attached. With autoFree left false the context stays with the test after completion and can
    // be issued again.
    MbxContext* Prepare(UCHAR command, bool autoFree = false) {
        MbxContext* context = nullptr;
        EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &context), STATUS_SUCCESS);
        context->request.image.header.command = command;
        context->completionRoutine = RecordCompletion;
        context->autoFree = autoFree ? 1 : 0;
        return context;
    }
    USHORT Issue(MbxContext* context) { return port()->ops.IssueMbCommand(port(), context); }
    // Sets the polled flag by hand and calls the engine directly, so it goes past the ops table
    // and the preparation step that Issue passes through.
    USHORT IssuePolled(MbxContext* context) {
        context->request.flags |= DHI_MBX_FLAG_POLLED;
        return Dhi23AbIssueMbCommand(&context->request, port());
    }
    // Runs until the fixture raises mailbox attention, acknowledges it as the interrupt
    // analysis does and hands it to the engine.
    void Attention() {
        ASSERT_TRUE(host.run_until([&] { return (model().ha() & Model::kHaMailbox) != 0; },
                                   host.now() + sim::kSecond));
        // Acknowledged before the handler runs, because the handler does not clear the bit and may
        // start the next command. Clearing it afterwards could wipe out that command's attention,
        // and not clearing it would let the next call here return at once on the old one.
        Dhi23AbWriteRegister(port23(), DHI_REG_HA, DHI_HA_MAILBOX);
        Dhi23AbHandleMbxEvent(port());
    }
    // One supervision pass with the drain asked for, as the shutdown path runs it.
    void Drain() {
        // The flag is up for this one pass only, so later supervision calls in the same test go
        // back to checking the deadline.
        port()->drainMailboxQueue = 1;
        Dhi23AbSuperviseMailbox(port());
        port()->drainMailboxQueue = 0;
    }
    size_t Pending() {
        size_t n = 0;
        // The list is a ring through its head, so the walk ends on coming back to the head, and an
        // empty list counts 0.
        for (PLIST_ENTRY e = port()->mbxPendingQueue.Flink; e != &port()->mbxPendingQueue;
             e = e->Flink)
            ++n;
        return n;
    }
    uint8_t SubmittedCommand(size_t index) {
        // The command is byte 1 of word 0: 0x1103 shifted right by 8 gives 0x11, and the cast
        // drops whatever the upper half holds.
        return static_cast<uint8_t>(model().commands()[index].words[0] >> 8);
    }
};

INSTANTIATE_TEST_SUITE_P(Location, MailboxEngineTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "HostCopy" : "AdapterMemory";
                         });

// Two interrupt-driven commands share the mailbox: the second must wait in the queue, start from
// the first one's completion, and get a deadline counted from that start.
TEST_P(MailboxEngineTest, SecondCommandStartsWhenTheFirstCompletesWithItsOwnDeadline) {
    size_t blocks = PoolBlocks();
    Model::Reply first;
    first.words[5] = 0xCAFE;
    model().script(0x11, first);
    Model::Reply second;
    second.status = 0x1234;
    model().script(0x0B, second);
    MbxContext* a = Prepare(0x11, true);
    MbxContext* b = Prepare(0x0B, true);

    // The deadline is 30 ticks after activation, so starting at tick 10 gives the 40 checked
    // below.
    port23()->tickCount = 10;
    EXPECT_EQ(Issue(a), MBX_ACCEPTED);
    EXPECT_EQ(Issue(b), MBX_ACCEPTED);
    // Only the first command has reached the adapter; the second was accepted but is merely
    // queued.
    ASSERT_EQ(model().commands().size(), 1u);
    EXPECT_EQ(model().commands()[0].in_host_copy, hostCopy());
    EXPECT_EQ(model().commands()[0].words[0] & 0xFFFF, 0x1103u);  // command 0x11, owner bits set
    EXPECT_EQ(port()->activeMbx, &a->request);
    EXPECT_EQ(port23()->mailboxDeadline, 40u);
    EXPECT_EQ(Pending(), 1u);

    // The second command was issued at tick 10 but becomes active at 12, hence the deadline of 42
    // and not 40.
    port23()->tickCount = 12;
    Attention();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].context, a);
    EXPECT_EQ(done[0].status, 0);
    EXPECT_EQ(done[0].word5, 0xCAFEu);  // the answer was copied back
    ASSERT_EQ(model().commands().size(), 2u);
    EXPECT_EQ(SubmittedCommand(1), 0x0B);
    EXPECT_EQ(port()->activeMbx, &b->request);
    EXPECT_EQ(port23()->mailboxDeadline, 42u);
    EXPECT_EQ(Pending(), 0u);

    Attention();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].context, b);
    EXPECT_EQ(done[1].status, 0x1234);
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(port()->mailboxBusy, 0);
    // 512 is the full pool, so both automatically freed contexts have come back.
    EXPECT_EQ(port()->mbxFreeCount, 512);  // both freed after completion
    // Bit 1 of byte 0 handed back where the mailbox lives.
    uint32_t word0 =
        hostCopy() ? static_cast<PULONG>(port()->hostMailbox)[0] : model().memory_word(0);
    EXPECT_EQ(word0 & 0x3, 0u);
    EXPECT_EQ(PoolBlocks(), blocks);  // nothing allocated on the command path
}

// A polled command returns its status directly, copies the answer into the request, and leaves
// host control as it found it.
TEST_P(MailboxEngineTest, PolledCommandCompletesAndRestoresHostControl) {
    // Bit 0, the mailbox interrupt enable, starts out set. If it were clear the engine would have
    // nothing to switch off, and no host control writes would be seen.
    model().set_hc(0x2000001F);
    Model::Reply reply;
    reply.status = 0x0007;
    reply.words[9] = 0x11223344;
    model().script(0x0B, reply);
    MbxContext* c = Prepare(0x0B);
    sim::Nanoseconds start = host.now();
    EXPECT_EQ(IssuePolled(c), 0x0007);
    EXPECT_GE(host.now() - start, 200 * sim::kMicrosecond);
    EXPECT_EQ(c->request.image.words[9], 0x11223344u);
    EXPECT_EQ(c->request.image.header.owner & DHI_MBX_OWNER_HOST_SET, 0);
    // Mailbox interrupt off while polling, then back.
    EXPECT_EQ(model().hc_writes(), (std::vector<uint32_t>{0x2000001E, 0x2000001F}));
    // The polling path has acknowledged the attention itself; no handler ran to do it.
    EXPECT_EQ(model().ha() & Model::kHaMailbox, 0u);
    EXPECT_EQ(port()->mailboxBusy, 0);
    EXPECT_TRUE(done.empty());  // a polled command has no completion call
}

TEST_P(MailboxEngineTest, PolledCommandToABusyMailboxReturnsBusyAndLeavesTheQueue) {
    MbxContext* active = Prepare(0x11);
    EXPECT_EQ(Issue(active), MBX_ACCEPTED);
    MbxContext* queued = Prepare(0x0B);
    EXPECT_EQ(Issue(queued), MBX_ACCEPTED);
    // This third context is refused outright: the queue still holds one entry, the active request
    // is unchanged, and the adapter has seen only the first command.
    MbxContext* polled = Prepare(0x21);
    EXPECT_EQ(IssuePolled(polled), MBX_BUSY);
    EXPECT_EQ(Pending(), 1u);
    EXPECT_EQ(port()->activeMbx, &active->request);
    EXPECT_EQ(model().commands().size(), 1u);
}

// Covers both results of the second look at the owner bit: still set, so the attention is dropped
// and the command stays active; or cleared in time, so the command completes.
TEST_P(MailboxEngineTest, OwnerBitStillSetAfter100msLeavesTheRequestActive) {
    crv::testing::TraceRing& common = CommonRing();
    Model::Reply stuck;
    // The adapter raises attention but never gives the mailbox up, so both reads of word 0 find
    // its owner bit set.
    stuck.owner_release_after = Model::kNever;
    model().script(0x11, stuck);
    MbxContext* a = Prepare(0x11);
    Issue(a);
    ASSERT_TRUE(host.run_until([&] { return (model().ha() & Model::kHaMailbox) != 0; },
                               host.now() + sim::kSecond));
    sim::Nanoseconds start = host.now();
    Dhi23AbHandleMbxEvent(port());
    // Exact, not a lower bound: 2000 stalls of 50 microseconds, and the handler does not look
    // again in between.
    EXPECT_EQ(host.now() - start, 100 * sim::kMillisecond);
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(port()->activeMbx, &a->request);
    EXPECT_TRUE(common.contains("Dhi23AbHandleMbxEvent: MBATT NOT OWNER: Word 0: "));

    // The owner bit clears within the 100 ms: the second look completes the command.
    Model::Reply late;
    late.owner_release_after = 30 * sim::kMillisecond;
    model().script(0x0B, late);
    // The stuck command would otherwise hold the mailbox and the next Issue would only queue. Its
    // context is simply left outstanding.
    port()->activeMbx = nullptr;  // a fresh mailbox for the second case
    port()->mailboxBusy = 0;
    MbxContext* b = Prepare(0x0B);
    Issue(b);
    Attention();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].context, b);
}

// With the shutting-down flag set, each attention completes one request as drained, without
// looking at the mailbox.
TEST_P(MailboxEngineTest, ShuttingDownCompletesActiveThenPendingUntouched) {
    MbxContext* a = Prepare(0x11, true);
    MbxContext* b = Prepare(0x0B, true);
    MbxContext* c = Prepare(0x21, true);
    for (MbxContext* x : {a, b, c})
        Issue(x);
    b->request.image.header.status = 0x55;  // stale status the drain must not report
    port()->shuttingDown = 1;
    // Three requests need three calls: the first completes the active one and promotes the next,
    // and so on until the queue is empty and the mailbox goes idle.
    for (int i = 0; i < 3; ++i)
        Dhi23AbHandleMbxEvent(port());
    ExpectDrainedInOrder({a, b, c});
    EXPECT_EQ(model().commands().size(), 1u);  // the pending ones never reached the adapter
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(port()->mailboxBusy, 0);
    // 512 less the three still outstanding, although all three were prepared for automatic
    // freeing.
    EXPECT_EQ(port()->mbxFreeCount, 509);  // not freed on this path
}

// Unlike the shutting-down path, which needs a call for each request, one supervision pass with
// the drain flag set empties everything.
TEST_P(MailboxEngineTest, DrainCompletesActiveThenPendingInOrder) {
    crv::testing::TraceRing& common = CommonRing();
    // With the adapter silent no answer can arrive, so the completions recorded can come only from
    // the drain.
    model().set_silent(true);
    MbxContext* a = Prepare(0x11);
    MbxContext* b = Prepare(0x0B);
    MbxContext* c = Prepare(0x21);
    for (MbxContext* x : {a, b, c})
        Issue(x);
    port()->drainMailboxQueue = 1;
    Dhi23AbSuperviseMailbox(port());
    ExpectDrainedInOrder({a, b, c});
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(port()->mailboxBusy, 0);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_TRUE(common.contains("Dhi23AbPortTimer: Mailbox command shutdown: drain the queue..."));
}

// The drained bit describes one completion: a context issued again after a drain (freed and
// taken again, or reissued by its owner) reports its real answer, on either path.
TEST_P(MailboxEngineTest, RequestIssuedAgainAfterADrainIsNoLongerMarkedDrained) {
    model().set_silent(true);
    MbxContext* c = Prepare(0x11);
    Issue(c);
    Drain();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_NE(done[0].flags & DHI_MBX_FLAG_DRAINED, 0u);

    model().set_silent(false);
    Model::Reply answer;
    answer.status = 0x1234;
    model().script(0x11, answer);
    // The same context again, still marked drained by the first round. Issuing it must clear that
    // mark, or the real status 0x1234 would look like a drained completion.
    EXPECT_EQ(Issue(c), MBX_ACCEPTED);
    Attention();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].status, 0x1234);
    EXPECT_EQ(done[1].flags & DHI_MBX_FLAG_DRAINED, 0u);

    // The second round drains the context again and then reissues it polled, as both ways in pass
    // through the same clearing of flags.
    model().set_silent(true);
    Issue(c);
    Drain();
    ASSERT_NE(c->request.flags & DHI_MBX_FLAG_DRAINED, 0u);
    model().set_silent(false);
    EXPECT_EQ(IssuePolled(c), 0);
    EXPECT_EQ(c->request.flags & DHI_MBX_FLAG_DRAINED, 0u);
}

// An attention with no active request changes no mailbox state; it is only traced and reported
// upward as a severity 2 event with data 0.
TEST_P(MailboxEngineTest, AttentionWithNothingActiveIsReportedAsCode33) {
    crv::testing::TraceRing& common = CommonRing();
    port()->ops.UpperEventCallback = RecordUpperEvent;
    Dhi23AbHandleMbxEvent(port());
    ASSERT_EQ(upperEvents.size(), 1u);
    EXPECT_EQ(upperEvents[0].severity, 2);
    EXPECT_EQ(upperEvents[0].code, 33);
    EXPECT_EQ(upperEvents[0].data, 0u);
    EXPECT_TRUE(
        common.contains("DhiAbHandleMailBoxEvent: MailBox interrupt with no MailBox pending..."));
}

// Command 0x31 is the heartbeat: its failure and its submit and idle traces stay out of the trace,
// while command 0x21 with the same failure is traced in full.
TEST_P(MailboxEngineTest, HeartbeatErrorsAndItsIdleTraceAreSuppressed) {
    crv::testing::TraceRing& common = CommonRing();
    Model::Reply failed;
    failed.status = 5;
    model().script(0x31, failed);
    model().script(0x21, failed);
    Issue(Prepare(0x31, true));
    Attention();
    EXPECT_FALSE(common.contains("Have errors"));
    EXPECT_FALSE(common.contains("Mailbox idle: port"));
    EXPECT_FALSE(common.contains("Submit command: 31"));
    ASSERT_EQ(done.size(), 1u);
    // Quiet in the trace only: the completion routine still receives the failing status.
    EXPECT_EQ(done[0].status, 5);

    Issue(Prepare(0x21, true));
    Attention();
    // The printed value is status 5 shifted left by 16, joined with command 0x21 shifted left by
    // 8.
    EXPECT_TRUE(common.contains("Dhi23AbHandleMbxEvent: Have errors: CMD/Status: 52100..."));
    EXPECT_TRUE(common.contains("Dhi23AbHandleMbxEvent: Mailbox idle: port: "));
}

// A non-zero autoClear[0] makes the submit step read the attention register after ringing the
// adapter and write back the bits it may clear.
TEST_P(MailboxEngineTest, AutoClearModeClearsStaleAttentionAfterRingingTheMailbox) {
    crv::testing::TraceRing& common = CommonRing();
    EXPECT_FALSE(Dhi23AbIsMsiAutoClear(port()));
    EXPECT_FALSE(Dhi23AbIsMsiAutoClear(nullptr));
    port23()->autoClear[0] = 0x60008888;
    EXPECT_TRUE(Dhi23AbIsMsiAutoClear(port()));
    // A ring-0 response attention and the error attention are pending already.
    model().set_ha(0x8 | Model::kHaError);
    Issue(Prepare(0x11));
    EXPECT_TRUE(common.contains("Dhi23AbAddMailBox: Found attention condition: 8..."));
    // A single write of 0x8 also shows that the error bit was masked out before writing back, not
    // merely set again later.
    EXPECT_EQ(model().ha_writes(), std::vector<uint32_t>{0x8});  // bits 0-30 written back
    EXPECT_EQ(model().ha(), Model::kHaError);                    // error attention left set
}

// ---- supervision ----

struct ErrorCall {
    CrvDeviceExtension* upper;
    ULONG status;
};
// The fixture's SetUp does not empty this list or the next one, so a test that uses them clears
// them itself.
std::vector<ErrorCall> errorCalls;
std::vector<std::pair<UCHAR, UCHAR>> offLineCalls;  // flags, shutting-down flag at the call

void RecordError(PortObject*, CrvDeviceExtension* upper, ULONG status) {
    errorCalls.push_back({upper, status});
}
// Takes the shutting-down flag at the moment of the call, because supervision resets it as soon as
// this returns and a later look would show 0.
void RecordOffLine(PortObject* port, UCHAR flags) {
    offLineCalls.push_back({flags, port->shuttingDown});
}

// Walks supervision past its guards one at a time, then checks every effect of giving up on the
// mailbox and that it happens once.
TEST_P(MailboxEngineTest, MailboxThatStopsAnsweringIsNeutralisedOnce) {
    crv::testing::TraceRing& common = CommonRing();
    errorCalls.clear();
    offLineCalls.clear();
    adapter()->DriverTraceMask = 0x1F009;
    port()->ops.UpperEventCallback = RecordUpperEvent;
    port()->ops.ErrorCallback = RecordError;
    port()->ops.PortOffLine = RecordOffLine;
    model().set_hc(0x2000001F);
    model().set_silent(true);
    MbxContext* a = Prepare(0x11);
    Issue(a);
    // Stays in the queue behind the first command, so the pool rebuild has a pending request to
    // recover as well as the active one.
    Issue(Prepare(0x0B));

    // Started at tick 0, the active command has deadline 30, and the comparison lets that tick
    // pass. Only 31 counts as late.
    port23()->tickCount = 30;  // the deadline itself: still waiting
    Dhi23AbSuperviseMailbox(port());
    EXPECT_TRUE(upperEvents.empty());
    port()->errorAttention = 1;  // the error-attention path owns the port
    port23()->tickCount = 31;
    Dhi23AbSuperviseMailbox(port());
    EXPECT_TRUE(upperEvents.empty());
    port()->errorAttention = 0;

    Dhi23AbSuperviseMailbox(port());
    ASSERT_EQ(upperEvents.size(), 1u);
    EXPECT_EQ(upperEvents[0].severity, 3);
    EXPECT_EQ(upperEvents[0].code, 23);
    // The event data carries the command that went unanswered in byte 1: 0x11 becomes 0x1100.
    EXPECT_EQ(upperEvents[0].data, 0x1100u);
    ASSERT_EQ(errorCalls.size(), 1u);
    EXPECT_EQ(errorCalls[0].upper, adapter());
    EXPECT_EQ(errorCalls[0].status, 0x80000000u);
    ASSERT_EQ(offLineCalls.size(), 1u);
    EXPECT_EQ(offLineCalls[0].first, 0x41);
    EXPECT_EQ(offLineCalls[0].second, 1);  // went off line with the shutting-down flag set
    EXPECT_EQ(port()->shuttingDown, 0);
    EXPECT_EQ(port23()->disabled, 1);
    EXPECT_EQ(port23()->mailboxNeutralized, 1);
    EXPECT_EQ(model().hc(), 0u);
    // Both contexts are back although neither was completed, as the empty done list below
    // confirms.
    EXPECT_EQ(port()->mbxFreeCount, 512);  // pool rebuilt
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_TRUE(done.empty());
    bool logged = false;
    for (const CrvEventLogEntry& e : adapter()->eventRing) {
        // The message id is compared on its low 16 bits only, and the first argument must name the
        // stuck command.
        logged |= (e.messageId & 0xFFFF) == 310 && e.arguments[0] == 0x11;
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(common.contains("Dhi23AbPortTimer: Mailbox not responding: Neutralize..."));
    EXPECT_TRUE(common.contains("Dhi23AbPortTimer: Severe error: cannot continue: DISABLE..."));

    // A later command that also goes unanswered is not neutralised a second time.
    Issue(Prepare(0x21));
    // Well past the new command's deadline of 61, which is tick 31 plus 30, so only the
    // neutralised mark can hold back a second round.
    port23()->tickCount = 100;
    Dhi23AbSuperviseMailbox(port());
    EXPECT_EQ(upperEvents.size(), 1u);
    EXPECT_EQ(errorCalls.size(), 1u);
    EXPECT_EQ(offLineCalls.size(), 1u);
}

// With no command outstanding a high tick count means nothing: the busy check returns before the
// deadline is compared.
TEST_P(MailboxEngineTest, IdleMailboxNeedsNoSupervision) {
    port()->ops.UpperEventCallback = RecordUpperEvent;
    port23()->tickCount = 1000;
    Dhi23AbSuperviseMailbox(port());
    EXPECT_TRUE(upperEvents.empty());
    EXPECT_EQ(port23()->mailboxNeutralized, 0);
}

// ---- polled time-out (one location is enough: 40 seconds of polls) ----

class MailboxTimeoutTest : public DhiPortTest {};

// Runs a polled command against a silent adapter to the end of its poll limit and checks how host
// control is left.
TEST_F(MailboxTimeoutTest, PolledCommandGivesUpAfter800000Polls) {
    BuildPort();
    AttachModel();
    UseHostMailbox();
    model().set_hc(0x2000001F);
    model().set_silent(true);
    MbxContext* c = nullptr;
    ASSERT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &c), STATUS_SUCCESS);
    c->request.image.header.command = 0x11;
    c->request.flags = DHI_MBX_FLAG_POLLED;
    sim::Nanoseconds start = host.now();
    EXPECT_EQ(Dhi23AbIssueMbCommand(&c->request, port()), MBX_TIMEOUT);
    // One attention read per poll and no others: the submit step reads that register only in
    // auto-clear mode, which is off here.
    EXPECT_EQ(model().ha_reads(), 800000u);
    // 800000 polls of 50 microseconds make 40 seconds; the extra 50 are the single stall after the
    // time-out acknowledge.
    EXPECT_EQ(host.now() - start, 40 * sim::kSecond + 50 * sim::kMicrosecond);
    // Host control rewritten from the saved value with bit 26 set, and not restored after.
    ASSERT_FALSE(model().hc_writes().empty());
    // 0x2000001F with 0x04000000 added. Bit 0 is set again in the same write, so the mailbox
    // interrupt is back on without a separate restore.
    EXPECT_EQ(model().hc_writes().back(), 0x2400001Fu);
    EXPECT_EQ(c->request.flags & DHI_MBX_FLAG_HC_SAVED, 0u);
    EXPECT_EQ(port()->mailboxBusy, 0);
}

// ---- extension copies ----

TEST_F(MailboxTimeoutTest, ExtensionCopiesUseByte320OfTheHostCopyAndStopAt512Words) {
    BuildPort();
    // More words than the 512 that may move, so the cut-off is exercised in both directions.
    std::vector<ULONG> words(600);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<ULONG>(0x1000 + i);
    Dhi23AbCopyMailboxExtension(port(), words.data(), 16, 1);  // no host copy yet: nothing
    UseHostMailbox();
    auto* copy = static_cast<PULONG>(port()->hostMailbox);
    // Word 80 is byte 320, the start of the extension, so this marker sits just past its end and
    // must survive the oversized copy.
    copy[80 + 512] = 0xEEEEEEEE;  // the word after the 512 that may move
    Dhi23AbCopyMailboxExtension(port(), words.data(), 600, 1);
    EXPECT_EQ(copy[80], 0x1000u);  // byte 320
    EXPECT_EQ(copy[80 + 511], 0x1000u + 511);
    EXPECT_EQ(copy[80 + 512], 0xEEEEEEEEu);
    std::vector<ULONG> back(600, 0);
    // Reading back is cut at the same point: element 511 arrives, and element 512 keeps the zero
    // it was created with.
    Dhi23AbCopyMailboxExtension(port(), back.data(), 600, 0);
    EXPECT_EQ(back[511], 0x1000u + 511);
    EXPECT_EQ(back[512], 0u);
}

}  // namespace
