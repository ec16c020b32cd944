// Interrupt service on the adapter model: which calls claim an interrupt, where each kind goes
// (event handler, queue DPCs, adapter DPC, inline), the interrupt clear, and every failure row
// with its event-log entry and flags. A model whose RISC-to-host status a test can script
// stands in where the chip itself would not show the status wanted.
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tvport/core/errorlog.h"
#include "tvport/core/io.h"
#include "tvport/core/isr.h"
#include "tvport/core/mailbox.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::tavrin::TavrinAdapter;

// The Tavrin model with a scripted RISC-to-host status and a record of HCCR writes.
class ScriptedTavrin : public TavrinAdapter {
  public:
    using TavrinAdapter::TavrinAdapter;
    // While r2h holds a value it answers each read of the status register, so an interrupt clear
    // does not change it and a second service call sees the same status again. Reads of other
    // registers still come from the model.
    uint64_t bar_read(int bar, uint64_t offset, unsigned width) override {
        if (bar == kRegisterBar && offset == TV_REG_RISC_TO_HOST && r2h.has_value())
            return *r2h;
        return TavrinAdapter::bar_read(bar, offset, width);
    }
    // HCCR writes are recorded first and then still passed to the model, so a clear also takes
    // effect there. Writes a test makes directly are recorded too, which is why the helpers empty
    // the list before the service call.
    void bar_write(int bar, uint64_t offset, unsigned width, uint64_t value) override {
        if (bar == kRegisterBar && offset == TV_REG_HCCR)
            hccr_writes.push_back(uint32_t(value));
        TavrinAdapter::bar_write(bar, offset, width, value);
    }
    // Counts only writes of the clear command; other HCCR writes, such as the doorbell ring, stay
    // in the list but do not count.
    size_t clears() const {
        size_t n = 0;
        for (uint32_t v : hccr_writes)
            n += v == TV_HCCR_CLEAR_RISC_INTERRUPT;
        return n;
    }
    // Empty means the model's own status shows through. Zero is a scripted value like any other
    // and reads as no interrupt.
    std::optional<uint32_t> r2h;
    std::vector<uint32_t> hccr_writes;
};

// DPC runs, as the recording routine saw them.
struct DpcRun {
    // For a queue DPC the two arguments are the queue's descriptor and its number; the adapter DPC
    // is issued with both null.
    PSTOR_DPC dpc;
    PVOID argument1;
    PVOID argument2;
};
// Global because a DPC routine is a plain function that gets no pointer to the test. Begin and
// Reset empty it, so runs do not carry over from one case to the next.
std::vector<DpcRun> g_dpc_runs;

// Records and does nothing else: responses stay in place and DpcRequested stays set, so a test
// sees exactly what the interrupt service left behind.
VOID RecordDpc(PSTOR_DPC Dpc, PVOID, PVOID Argument1, PVOID Argument2) {
    g_dpc_runs.push_back({Dpc, Argument1, Argument2});
}

// The same value as TV_MESSAGE_LINE, which is private to isr.cpp. It stands for a line interrupt
// and also for the mailbox engine's poll loop.
constexpr ULONG kLine = 0xFFFFFFFF;
constexpr ULONG kQueues = 4;

// Fixture that starts the driver on a scripted model, then replaces its queue descriptors and DPC
// routines with recording ones. Begin must run first in each test, since the other helpers use the
// model and the device extension it sets up. MultiQueue and the flag changes of a test come after
// Begin or Reset, because Reset overwrites the whole record.
class IsrTest : public TvTest {
  protected:
    // Starts a model of the family and lends the record four queue descriptors whose DPCs (and
    // the adapter DPC) record their runs; queue 0's next response entry is a stamped free entry.
    void Begin(uint16_t device_id) {
        model_ = std::make_shared<ScriptedTavrin>(ConfigFor(device_id));
        host.pci().add(model_);
        adapter_ = Start(*model_);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        // Taken before any borrowed pointer is planted, so that TearDown can give the driver its
        // own descriptors back.
        saved_ = *a_;
        model_->bar_write(TavrinAdapter::kRegisterBar, 0x0C, 4, 0);  // the host delivers nothing
        // Elements of 64 bits keep the descriptors 8-byte aligned, and the extra element covers a
        // total size that is not a multiple of 8. The zero fill starts the interrupt counters at
        // 0.
        descriptors_.assign(kQueues * sizeof(TvQueueDescriptor) / 8 + 1, 0);
        response_.assign(TV_RING_ENTRY_BYTES / 4, 0);
        // The stamp goes in the last four bytes of the entry, the word the interrupt service
        // compares to decide whether queue 0 has anything new.
        response_.back() = TV_RESPONSE_UNWRITTEN;
        a_->QueueDescriptors = reinterpret_cast<TvQueueDescriptor*>(descriptors_.data());
        a_->NumQueueDescriptors = kQueues;
        a_->Qom &= ~TV_QOM_NUMA_PERF;
        Q(0)->NextResponseEntry = reinterpret_cast<PUCHAR>(response_.data());
        AsDriver(sim::kPassiveLevel, [&] {
            StorPortInitializeDpc(a_, &a_->AdapterDpc, RecordDpc);
            for (ULONG q = 0; q < kQueues; ++q)
                StorPortInitializeDpc(a_, &Q(q)->Dpc, RecordDpc);
        });
        // Both bits are needed: with either one missing the interrupt service does response work
        // inline instead of issuing a DPC.
        a_->DpcWord |= TV_DPC_READY | TV_DPC_RESPONSES_IN_DPC;
        // The first two of these flags would hold back the adapter DPC at the end of an interrupt,
        // and polling with MSI-X also changes which call takes a mailbox completion.
        a_->AdapterFlags &=
            ~(TV_AF_POLLING | TV_AF_MAILBOX_OUTSTANDING | TV_AF_MAILBOX_CAPTURED | TV_AF_DISABLED);
        a_->DpcRequested = 0;
        a_->ExtraFlags &= ~TV_XF_EVTLOG_WORKAROUND;
        host.event_log().clear();
        g_dpc_runs.clear();
        model_->hccr_writes.clear();
        // Taken last, so that Reset restores the borrowed descriptors and the recording adapter
        // DPC along with the flags set above.
        base_ = *a_;
    }
    // Back to the state Begin left, between the cases of one test.
    void Reset() {
        *a_ = base_;
        // The counters live in descriptors_, outside the record, so copying base_ back does not
        // touch them.
        for (ULONG q = 0; q < kQueues; ++q)
            Q(q)->InterruptCount = 0;
        // After a Reset queue 0 has a response waiting, whereas Begin leaves its next entry free.
        StampResponse(true);
        model_->r2h.reset();
        model_->hccr_writes.clear();
        model_->faults() = {};
        host.event_log().clear();
        g_dpc_runs.clear();
    }
    void TearDown() override {
        // The pointer is still null if Begin did not get as far as the device extension. Otherwise
        // the script, the record and the adapter DPC are put back before the base class tears
        // down, so the driver no longer refers to this fixture's vectors or to RecordDpc.
        if (a_ != nullptr) {
            model_->r2h.reset();
            *a_ = saved_;
            AsDriver(sim::kPassiveLevel,
                     [&] { StorPortInitializeDpc(a_, &a_->AdapterDpc, TvAdapterDpc); });
        }
        TvTest::TearDown();
    }
    TvQueueDescriptor* Q(ULONG q) { return TvGetQueueDescriptor(a_, q); }
    // One interrupt at device level; the DPCs it issued run as the level drops.
    BOOLEAN Line() {
        BOOLEAN r = FALSE;
        AsDriver(sim::kDirql, [&] { r = TvIsr(a_); });
        return r;
    }
    // TvMsiIsr returns TRUE whatever the common body found, so a test using this has to judge by
    // flags, clears and DPC runs. Service shows whether the interrupt was really claimed.
    BOOLEAN Message(ULONG id) {
        BOOLEAN r = FALSE;
        AsDriver(sim::kDirql, [&] { r = TvMsiIsr(a_, id); });
        return r;
    }
    // Calls the common body directly, with a message number or with kLine for the poll loop, and
    // returns its own verdict.
    BOOLEAN Service(ULONG id) {
        BOOLEAN r = FALSE;
        AsDriver(sim::kDirql, [&] { r = TvIsr24(a_, id); });
        return r;
    }
    // Rings the mailbox doorbell with a register test, as the engine would, and lets the model
    // answer; its completion is then the chip's current interrupt.
    void PendMailboxCompletion() {
        // The parameter and the command must be in their registers before the doorbell is rung.
        // The register test returns its parameter, so 0x1234 is what a capture later finds in
        // mailbox 1.
        model_->bar_write(TavrinAdapter::kRegisterBar, TV_REG_MAILBOX(1), 2, 0x1234);
        model_->bar_write(TavrinAdapter::kRegisterBar, TV_REG_MAILBOX(0), 2,
                          TV_MBC_MAILBOX_REGISTER_TEST);
        model_->bar_write(TavrinAdapter::kRegisterBar, TV_REG_HCCR, 4, TV_HCCR_SET_HOST_INTERRUPT);
        // The stall moves simulated time on, which gives the model the chance to complete the
        // command.
        AsDriver(sim::kPassiveLevel, [] { StorPortStallExecution(200); });
        ASSERT_NE(model_->state().r2h & TV_R2H_INTERRUPT, 0u);
        // The event handler captures a completion only for an outstanding command. Since no
        // mailbox engine is running here, the flag is set by hand.
        a_->AdapterFlags |= TV_AF_MAILBOX_OUTSTANDING;
        // Ringing the doorbell was itself an HCCR write, so it is dropped before the driver's
        // writes are counted.
        model_->hccr_writes.clear();
    }
    size_t Runs(PSTOR_DPC dpc) {
        size_t n = 0;
        for (const DpcRun& r : g_dpc_runs)
            n += r.dpc == dpc;
        return n;
    }
    std::vector<uint32_t> LoggedCodes() {
        std::vector<uint32_t> out;
        for (const sim::EventRecord* r : host.event_log().of_driver("tvport"))
            out.push_back(r->error_code);
        return out;
    }
    // Any last word other than the free stamp counts as a written response, so the value
    // 0x12345678 has no further meaning.
    void StampResponse(bool written) {
        response_.back() = written ? 0x12345678 : TV_RESPONSE_UNWRITTEN;
    }
    // Satisfies both conditions TvQueueForMessage puts on the configuration: more than one
    // completion queue and a message per queue. RequestedQueues is the separate limit above which
    // a message number is traced as out of range.
    void MultiQueue() {
        a_->ExtraFlags |= TV_XF_MSIX | TV_XF_MSIX_MQ;
        a_->NumCqs = kQueues;
        a_->RequestedQueues = kQueues;
    }

    std::shared_ptr<ScriptedTavrin> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
    TvDeviceExtension saved_{};
    TvDeviceExtension base_{};  // the record as Begin left it, for Reset
    std::vector<uint64_t> descriptors_;
    std::vector<uint32_t> response_;
};

TEST_F(IsrTest, LineInterruptWithoutTheRiscBitIsNotOurs) {
    Begin(0x2532);
    const ULONG flags = a_->AdapterFlags;
    EXPECT_FALSE(Line());
    EXPECT_EQ(a_->AdapterFlags, flags);
    EXPECT_EQ(a_->DpcRequested, 0);
    EXPECT_TRUE(model_->hccr_writes.empty());
    EXPECT_TRUE(g_dpc_runs.empty());
}

TEST_F(IsrTest, LineInterruptCapturesTheMailboxCompletionAndClearsIt) {
    Begin(0x2532);
    PendMailboxCompletion();
    EXPECT_TRUE(Line());
    EXPECT_NE(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    EXPECT_EQ(a_->MailboxSnapshot[0], TV_MBS_COMPLETE);
    EXPECT_EQ(a_->MailboxSnapshot[1], 0x1234);
    EXPECT_EQ(model_->clears(), 1u);
    EXPECT_EQ(model_->state().r2h, 0u);
    EXPECT_EQ(a_->DpcRequested, 1);
    EXPECT_TRUE(g_dpc_runs.empty()) << "no adapter DPC while the command is outstanding";
}

TEST_F(IsrTest, MsixMailboxCompletionIsTakenOnMessageZeroOnly) {
    Begin(0x2532);
    a_->ExtraFlags |= TV_XF_MSIX;
    PendMailboxCompletion();
    // Message 3 may not take a mailbox completion, so it neither calls the event handler nor
    // clears the interrupt. The completion stays pending, and message 0 can still pick it up.
    EXPECT_TRUE(Message(3));
    EXPECT_EQ(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    EXPECT_EQ(model_->clears(), 0u);
    EXPECT_TRUE(Message(0));
    EXPECT_NE(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    EXPECT_EQ(model_->clears(), 1u);
}

TEST_F(IsrTest, MsixWhilePollingLeavesMessageZeroToThePollLoop) {
    Begin(0x2532);
    a_->ExtraFlags |= TV_XF_MSIX;
    a_->AdapterFlags |= TV_AF_POLLING;
    PendMailboxCompletion();
    EXPECT_TRUE(Message(0));
    EXPECT_EQ(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    // With the polling flag set, message 0 left the interrupt uncleared, so the poll loop's call
    // finds the same completion.
    EXPECT_TRUE(Service(kLine));
    EXPECT_NE(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
}

TEST_F(IsrTest, MessageZeroOf25xxPartsCarriesResponseUpdatesWithoutTheRiscBit) {
    Begin(0x2532);
    StampResponse(true);
    model_->r2h = 0x00000013;
    EXPECT_TRUE(Service(0));
    // Exactly one run: the response path issues the DPC itself, and the check at the end adds none
    // because DpcRequested is 0.
    EXPECT_EQ(Runs(&a_->AdapterDpc), 1u) << "queue 0's responses go to the adapter DPC";
    EXPECT_TRUE(model_->hccr_writes.empty()) << "nothing to clear without the RISC bit";
    // The high half names queue 2, but it is used only for a line interrupt. A real message
    // selects by its own number, here 0.
    model_->r2h = 0x00020014;
    MultiQueue();
    g_dpc_runs.clear();
    EXPECT_TRUE(Service(0));
    ASSERT_EQ(g_dpc_runs.size(), 1u);
    EXPECT_EQ(g_dpc_runs[0].dpc, &Q(0)->Dpc) << "message 0 selects queue 0";
    EXPECT_TRUE(model_->hccr_writes.empty());
}

TEST_F(IsrTest, WithoutTheRiscBitOtherMessagesAndFamiliesAreNotOurs) {
    Begin(0x2532);
    // Each row breaks one condition for a response update without the RISC bit: the 25xx family,
    // message 0, a response-queue kind, and again message 0, this time with the line value.
    struct Case {
        bool family25;
        ULONG message;
        uint32_t r2h;
    } cases[] = {{false, 0, 0x13}, {true, 1, 0x13}, {true, 0, 0x12}, {true, kLine, 0x14}};
    for (const Case& c : cases) {
        Reset();
        if (!c.family25)
            a_->ExtendedFlags &= ~ULONG(TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX);  // a 24xx part
        MultiQueue();
        model_->r2h = c.r2h;
        EXPECT_FALSE(Service(c.message))
            << c.family25 << " " << c.message << " " << std::hex << c.r2h;
        EXPECT_TRUE(g_dpc_runs.empty());
        EXPECT_TRUE(model_->hccr_writes.empty());
    }
}

TEST_F(IsrTest, ResponseUpdateOfQueueZeroGoesToTheAdapterDpcOnlyWhenSomethingArrived) {
    Begin(0x2532);
    // The second status is an asynchronous event of kind 0x12 whose high half is 0x8040, the
    // response update event, so it takes the same path as kind 0x13 and does not reach the event
    // handler.
    for (uint32_t r2h : {0x00008013u, 0x80408012u}) {
        g_dpc_runs.clear();
        model_->hccr_writes.clear();
        StampResponse(false);
        model_->r2h = r2h;
        EXPECT_TRUE(Line());
        EXPECT_TRUE(g_dpc_runs.empty()) << std::hex << r2h << ": the next entry is still free";
        // The clear comes before the look at the response entry, so it happens even when there is
        // nothing to process.
        EXPECT_EQ(model_->clears(), 1u);
        StampResponse(true);
        EXPECT_TRUE(Line());
        EXPECT_EQ(Runs(&a_->AdapterDpc), 1u) << std::hex << r2h;
        EXPECT_EQ(model_->clears(), 2u);
    }
}

TEST_F(IsrTest, ResponseWorkIsDoneInlineBeforeDpcsAreReady) {
    Begin(0x2532);
    // Losing one of the two DPC bits is enough to send all three interrupts below down the inline
    // path.
    a_->DpcWord &= ~TV_DPC_READY;
    StampResponse(true);
    model_->r2h = 0x00008013;
    EXPECT_TRUE(Line());
    // On the line, 0x00018014 names queue 1 in its high half, so queue 1 is processed directly.
    model_->r2h = 0x00018014;
    MultiQueue();
    EXPECT_TRUE(Line());
    // With a request pending, the end of the interrupt calls the adapter DPC's routine directly
    // instead of issuing it.
    a_->DpcRequested = 1;
    model_->r2h = 0x00008013;
    EXPECT_TRUE(Line());
    EXPECT_TRUE(g_dpc_runs.empty()) << "response processing and the adapter DPC ran inline";
    EXPECT_EQ(model_->clears(), 3u);
}

TEST_F(IsrTest, FatalErrorPendingKeepsQueueZeroResponsesForTheDpc) {
    Begin(0x2532);
    a_->AdapterFlags |=
        TV_AF_SYSTEM_ERROR | TV_AF_POLLING;  // polling: the end does not schedule it either
    StampResponse(true);
    model_->r2h = 0x00008013;
    EXPECT_TRUE(Line());
    // The pending error turns the response update into a request for the adapter DPC, and neither
    // issues that DPC nor processes the ring at this point.
    EXPECT_EQ(a_->DpcRequested, 1);
    EXPECT_TRUE(g_dpc_runs.empty());
}

TEST_F(IsrTest, MultiQueueUpdateSelectsTheQueueOfTheMessage) {
    // Row two traced: 7 is not below the 4 requested queues, so it is traced, and
    // TvQueueForMessage then falls back to queue 0. In the last row the high half 9 also falls
    // back to queue 0, but without a trace, because the range check skips the line value.
    struct Case {
        ULONG message;
        uint32_t r2h;
        ULONG queue;
        bool warned;
    } cases[] = {
        {2, 0x00008014, 2, false},      // message 2 serves queue 2
        {7, 0x00008014, 0, true},       // 7 is not below the completion-queue count: queue 0
        {kLine, 0x00038014, 3, false},  // a line interrupt names the queue in bits 16-31
        {kLine, 0x00098014, 0, false},  // ... within the completion-queue count
    };
    Begin(0x2532);
    for (const Case& c : cases) {
        Reset();
        MultiQueue();
        model_->r2h = c.r2h;
        // Reset does not clear the trace, so the test compares counts from before and after the
        // call.
        const size_t warnings = CountLines("TvIsr24: MessageId = 7 nq=4");
        EXPECT_TRUE(Service(c.message));
        ASSERT_EQ(g_dpc_runs.size(), 1u) << c.message;
        EXPECT_EQ(g_dpc_runs[0].dpc, &Q(c.queue)->Dpc) << c.message;
        EXPECT_EQ(g_dpc_runs[0].argument1, Q(c.queue)) << c.message;
        EXPECT_EQ(g_dpc_runs[0].argument2, reinterpret_cast<PVOID>(ULONG_PTR(c.queue)))
            << c.message;
        EXPECT_EQ(CountLines("TvIsr24: MessageId = 7 nq=4") - warnings, c.warned ? 1u : 0u)
            << c.message;
        EXPECT_EQ(model_->clears(), 1u);
    }
}

TEST_F(IsrTest, DuringARestartALineMultiQueueUpdateIsProcessedInline) {
    Begin(0x2532);
    MultiQueue();
    // The status names queue 2, yet during a restart a line interrupt processes queue 0 inline.
    // Once the flag is gone, the same status issues queue 2's DPC.
    a_->AdapterFlags |= TV_AF_RESTART;
    model_->r2h = 0x00028014;
    EXPECT_TRUE(Line());
    EXPECT_TRUE(g_dpc_runs.empty()) << "queue 0 processed inline although DPCs are ready";
    EXPECT_EQ(model_->clears(), 1u);
    a_->AdapterFlags &= ~TV_AF_RESTART;
    EXPECT_TRUE(Line());
    EXPECT_EQ(Runs(&Q(2)->Dpc), 1u);
}

TEST_F(IsrTest, OnlyTheMsixMultiQueueModeMapsMessagesToQueues) {
    Begin(0x2532);
    a_->ExtraFlags &= ~TV_XF_MSIX_MQ;  // as find-adapter leaves it for one completion queue
    a_->NumCqs = kQueues;              // several completion queues, but not one message per queue
    EXPECT_EQ(TvQueueForMessage(a_, 2), 0u);
    a_->ExtraFlags |= TV_XF_MSIX_MQ;
    EXPECT_EQ(TvQueueForMessage(a_, 2), 2u);
    // Valid numbers run from 0 to NumCqs - 1, so 4 is the first one past the end.
    EXPECT_EQ(TvQueueForMessage(a_, 4), 0u);
    a_->NumCqs = 1;
    EXPECT_EQ(TvQueueForMessage(a_, 0), 0u);
    EXPECT_EQ(TvQueueForMessage(a_, 1), 0u);
}

TEST_F(IsrTest, PerQueueMessagesOf26xxPartsGoStraightToTheirQueue) {
    Begin(0x2261);
    ASSERT_NE(a_->DoorbellWindow, nullptr);
    MultiQueue();
    a_->FwAttributes |= 0x40;
    a_->ExtraFlags |= TV_XF_MQ_RESPONSE_INTERRUPTS;
    // Had the call fallen through to the status register, a zero status would have ended it
    // without a DPC. The run count shows that, while Message would return TRUE either way.
    model_->r2h = 0;  // untouched by this path
    EXPECT_TRUE(Message(2));
    ASSERT_EQ(g_dpc_runs.size(), 1u);
    EXPECT_EQ(g_dpc_runs[0].dpc, &Q(2)->Dpc);
    EXPECT_EQ(Q(2)->InterruptCount, 1u);
    EXPECT_TRUE(model_->hccr_writes.empty());
    // With one shared request queue a pending adapter request rides along.
    g_dpc_runs.clear();
    a_->Qom |= TV_QOM_SHARED_REQUEST_QUEUE;
    // Nothing here clears this request, so it is still pending in the steps below. They see no
    // adapter DPC because this path returns before the common end of the interrupt and issues one
    // only in shared-queue mode.
    a_->DpcRequested = 1;
    EXPECT_TRUE(Message(3));
    EXPECT_EQ(Runs(&Q(3)->Dpc), 1u);
    EXPECT_EQ(Runs(&a_->AdapterDpc), 1u);
    // With one queue asked for, every message serves queue 0.
    g_dpc_runs.clear();
    a_->Qom &= ~TV_QOM_SHARED_REQUEST_QUEUE;
    // NumCqs is still 4, so message 2 would map to queue 2 by the usual rule. The requested count
    // of 1 overrides that.
    a_->RequestedQueues = 1;
    EXPECT_TRUE(Message(2));
    ASSERT_EQ(g_dpc_runs.size(), 1u);
    EXPECT_EQ(g_dpc_runs[0].dpc, &Q(0)->Dpc);
    a_->RequestedQueues = kQueues;
    // The second-generation mode processes inline; the counter still counts.
    g_dpc_runs.clear();
    a_->ExtendedFlags |= TV_EF_MQ2;
    EXPECT_TRUE(Message(1));
    EXPECT_TRUE(g_dpc_runs.empty());
    EXPECT_EQ(Q(1)->InterruptCount, 1u);
}

TEST_F(IsrTest, AdapterDpcIsIssuedAtTheEndOnlyWhenNoCommandIsOutstandingOrPolling) {
    // The flagged rows only hold the DPC back: the interrupt service leaves DpcRequested set, so
    // the request is not lost.
    struct Case {
        ULONG flags;
        size_t runs;
    } cases[] = {{0, 1}, {TV_AF_MAILBOX_OUTSTANDING, 0}, {TV_AF_POLLING, 0}, {0x200, 0}};
    Begin(0x2532);
    for (const Case& c : cases) {
        Reset();
        a_->AdapterFlags |= c.flags;
        a_->DpcRequested = 1;
        model_->r2h = 0x80128012;  // an event: the handler requests the DPC as well
        EXPECT_TRUE(Line());
        EXPECT_EQ(Runs(&a_->AdapterDpc), c.runs) << std::hex << c.flags;
    }
}

// ---- the event handler's part in this work ----------------------------------------------------

TEST_F(IsrTest, EventHandlerTakesTheCodeFromMailboxZeroWhenItDiffers) {
    Begin(0x2532);
    PendMailboxCompletion();
    // The handler is passed 0x9999 from the high half of the status. The snapshot must
    // nevertheless hold the completion code from the mailbox register itself.
    model_->r2h = 0x99998010;  // a stale mailbox-0 copy in the status register
    EXPECT_TRUE(Line());
    EXPECT_NE(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    EXPECT_EQ(a_->MailboxSnapshot[0], TV_MBS_COMPLETE);
}

TEST_F(IsrTest, DuringADumpOnlyACompleteStatusIsCaptured) {
    Begin(0x2532);
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    model_->fail_mailbox(TV_MBC_MAILBOX_REGISTER_TEST, TV_MBS_COMMAND_ERROR);
    PendMailboxCompletion();
    EXPECT_TRUE(Line());
    EXPECT_EQ(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u) << "0x4005 is filtered while dumping";
    EXPECT_EQ(a_->DpcRequested, 0);
    // The injected error applied to one command, so this second register test completes normally
    // and passes the dump filter.
    PendMailboxCompletion();
    EXPECT_TRUE(Line());
    EXPECT_NE(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    EXPECT_EQ(a_->MailboxSnapshot[0], TV_MBS_COMPLETE);
}

TEST_F(IsrTest, CaptureHappensOnlyForAnOutstandingUncapturedCommand) {
    Begin(0x2532);
    PendMailboxCompletion();
    a_->AdapterFlags &= ~TV_AF_MAILBOX_OUTSTANDING;
    // A marker different from the 0x1234 the model returns, so an unwanted capture would overwrite
    // it visibly.
    a_->MailboxSnapshot[1] = 0x7777;
    EXPECT_TRUE(Line());
    EXPECT_EQ(a_->AdapterFlags & TV_AF_MAILBOX_CAPTURED, 0u);
    EXPECT_EQ(a_->MailboxSnapshot[1], 0x7777);
    EXPECT_EQ(model_->clears(), 1u) << "cleared even when nobody waits";
}

TEST_F(IsrTest, OtherEventsAreTracedAndRequestTheDpc) {
    Begin(0x2532);
    model_->post_async({0x8012, 1, 2, 3, 0, 0, 0, 0});
    AsDriver(sim::kPassiveLevel, [] { StorPortStallExecution(10); });
    EXPECT_TRUE(Line());
    EXPECT_TRUE(HasLine("TvIsrEventHandler: Link Down (8012) MB1-3 1 2 3"));
    EXPECT_EQ(a_->DpcRequested, 1);
    EXPECT_EQ(Runs(&a_->AdapterDpc), 1u);
    EXPECT_EQ(model_->clears(), 1u);
}

// ---- failure rows ---------------------------------------------------------------------------

TEST_F(IsrTest, PausedRiscIsReportedAndLeftForTheDpc) {
    Begin(0x2532);
    model_->pause_risc();
    AsDriver(sim::kPassiveLevel, [] { StorPortStallExecution(10); });
    // Status and HCCR are read before the interrupt is serviced, because the log entry is built
    // from them: HCCR's low 16 bits are added to the error code and the status becomes the unique
    // id.
    const uint32_t status = model_->state().r2h | TV_R2H_PAUSED;
    const uint32_t hccr = uint32_t(model_->bar_read(TavrinAdapter::kRegisterBar, TV_REG_HCCR, 4));
    EXPECT_TRUE(Line());
    EXPECT_NE(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
    EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_EQ(a_->DpcRequested, 1);
    // A paused RISC returns before the end-of-interrupt check, so DpcRequested is left set but no
    // DPC is issued from here.
    EXPECT_TRUE(g_dpc_runs.empty()) << "the DPC acts on it when it next runs";
    ASSERT_EQ(host.event_log().of_driver("tvport").size(), 1u);
    const sim::EventRecord* e = host.event_log().of_driver("tvport")[0];
    EXPECT_EQ(e->error_code, 0xF0220000u + (hccr & 0xFFFF));
    EXPECT_EQ(e->unique_id, status);
    EXPECT_TRUE(HasLine("TvIsr24: Risc pause "));
    EXPECT_TRUE(HasLine("TvIsr24: risc ram parity detected"));
}

TEST_F(IsrTest, PausedRiscDuringADumpIsServicedAsUsual) {
    Begin(0x2532);
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    // Without the dump flag this status would end in the paused-RISC branch, with a log entry and
    // no clear. During a dump it goes on to the event handler.
    model_->r2h = 0x80128112;  // paused, with an event
    EXPECT_TRUE(Line());
    EXPECT_EQ(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
    EXPECT_TRUE(host.event_log().of_driver("tvport").empty());
    EXPECT_EQ(model_->clears(), 1u);
}

// One way for the status to read all ones, with the outcome expected. When vanish is false only
// the status register is scripted and the other registers still answer, which lets the driver get
// as far as the status-block window.
struct UnreachableCase {
    const char* name;
    uint16_t device;
    bool vanish;  // the whole chip reads all ones
    bool window_never_opens;
    bool ram_parity;
    uint32_t code;
    bool disabled;
    const char* line;
};

// Makes the test framework print a failing parameter by its name rather than as raw bytes.
void PrintTo(const UnreachableCase& c, std::ostream* os) {
    *os << c.name;
}

class IsrUnreachable : public IsrTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(IsrUnreachable, AllOnesStatusIsNotOursAndLeavesTheFlagsOfItsRow) {
    const UnreachableCase& c = GetParam();
    Begin(c.device);
    if (c.vanish) {
        model_->vanish();
    } else {
        model_->r2h = 0xFFFFFFFF;
    }
    model_->faults().window_never_opens = c.window_never_opens;
    model_->faults().ram_parity = c.ram_parity;
    EXPECT_FALSE(Line());
    EXPECT_NE(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
    EXPECT_EQ((a_->AdapterFlags & TV_AF_DISABLED) != 0, c.disabled);
    ASSERT_EQ(host.event_log().of_driver("tvport").size(), 1u);
    const sim::EventRecord* e = host.event_log().of_driver("tvport")[0];
    EXPECT_EQ(e->error_code, c.code);
    EXPECT_EQ(e->unique_id, 0xFFFFFFFFu);
    EXPECT_TRUE(HasLine(c.line)) << c.line;
    // Excluded are the 24xx part, where the window is not used, and the vanished chip, where the
    // driver gives up at the window base, before it writes the control register.
    if (!c.vanish && c.device != 0x2432) {
        EXPECT_EQ(model_->state().window_control, 0u) << "the window is closed again";
    }
}

// Only RAM parity leaves the adapter enabled. There the window status reads 8, which has the
// parity bit set and is also added to the paused-RISC error code.
const UnreachableCase kUnreachable[] = {
    {"On24xxParts", 0x2432, false, false, false, TV_ERR_REGISTERS, true,
     "TvIsr24: inaccessible register detected, rRiscToHostStatus = ffffffff"},
    {"WindowBaseAllOnes", 0x2532, true, false, false, TV_ERR_REGISTERS, true,
     "TvIsr24: inaccessible register detected, rRiscToHostStatus = ffffffff"},
    {"WindowNeverOpens", 0x2532, false, true, false, TV_ERR_REGISTERS, true,
     "TvIsr24: 25 inaccessible register detected, rRiscToHostStatus = ffffffff"},
    {"WindowShowsRamParity", 0x2532, false, false, true, TV_ERR_RISC_PAUSED + 0x8, false,
     "TvIsr24: 25 risc ram parity detected, rRiscToHostStatus = ffffffff lstat = 8"},
    {"WindowShowsNoParity", 0x2261, false, false, false, TV_ERR_REGISTERS, true,
     "TvIsr24: 25 inaccessible register detected, rRiscToHostStatus = ffffffff lstat = 0"},
};

INSTANTIATE_TEST_SUITE_P(Isr, IsrUnreachable, ::testing::ValuesIn(kUnreachable),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(IsrTest, AllOnesWhileStoppedIsNotOursAndNotLogged) {
    Begin(0x2532);
    a_->AdapterFlags |= TV_AF_STOPPED;
    // A stopped adapter returns before the error bit is set, so the flags must come out unchanged.
    const ULONG flags = a_->AdapterFlags;
    model_->vanish();
    EXPECT_FALSE(Line());
    EXPECT_EQ(a_->AdapterFlags, flags);
    EXPECT_TRUE(host.event_log().of_driver("tvport").empty());
}

TEST_F(IsrTest, WindowHandshakeGivesUpAfterItsFixedBudget) {
    Begin(0x2532);
    model_->r2h = 0xFFFFFFFF;
    model_->faults().window_never_opens = true;
    const sim::Nanoseconds start = host.now();
    EXPECT_FALSE(Line());
    const sim::Nanoseconds elapsed = host.now() - start;
    // The first request is polled 1000 times and the second 10 times, 10 µs apart, which makes 10
    // ms plus 100 µs. The upper limit below allows one more 10 µs step.
    EXPECT_GE(elapsed, 1000 * 10 * sim::kMicrosecond);
    EXPECT_LE(elapsed, 1010 * 10 * sim::kMicrosecond + 10 * sim::kMicrosecond);
}

TEST_F(IsrTest, InvalidKindIsClearedAndWithLogisFailsTheAdapter) {
    Begin(0x2532);
    for (bool logis : {false, true}) {
        Reset();
        if (logis)
            a_->ExtendedFlags |= TV_EF_LOGIS;
        // Any non-zero start value would do; it makes the change to TV_AS_LINK_DOWN, which is 0,
        // visible in the second pass.
        a_->AdapterState = 4;
        // The interrupt bit is set but the kind, 0x05, matches no case, so the default branch
        // handles it.
        model_->r2h = 0x12348005;
        EXPECT_TRUE(Line()) << logis;
        // Trace lines add up over both passes because Reset keeps them, hence 1 and then 2.
        EXPECT_EQ(CountLines("TvIsr24: Invalid interrupt status 12348005"), logis ? 2u : 1u);
        EXPECT_EQ(model_->clears(), 1u)
            << logis << ": a line interrupt left set would return for ever";
        if (logis) {
            EXPECT_EQ(LoggedCodes(), std::vector<uint32_t>{TV_ERR_INVALID_INTERRUPT});
            EXPECT_EQ(host.event_log().of_driver("tvport")[0]->unique_id, 0x12348005u);
            EXPECT_EQ(a_->AdapterState, 0u);
            EXPECT_NE(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
            EXPECT_EQ(a_->DpcRequested, 1);
        } else {
            EXPECT_TRUE(LoggedCodes().empty());
            EXPECT_EQ(a_->AdapterState, 4u);
            EXPECT_EQ(a_->AdapterFlags & TV_AF_SYSTEM_ERROR, 0u);
        }
    }
}

TEST_F(IsrTest, MsiRoutineClaimsEveryMessage) {
    Begin(0x2532);
    // The idle status has no interrupt bit, so TvIsr24 itself returns FALSE here; TvMsiIsr ignores
    // that result and claims the message.
    EXPECT_TRUE(Message(5)) << "nothing pending, but a message is always the adapter's";
}

}  // namespace
}  // namespace tv::testing
