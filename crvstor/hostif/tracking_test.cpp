// The IoTag list, the tracking slots and the two flushes that complete commands the adapter
// will never answer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using crv::testing::DhiPortTest;

// BuildPort runs before each test, so a test starts with a full IoTag list and a full slot list,
// and may drain them without giving anything back. The exact tags and depths expected below depend
// on that fresh state.
class TagTest : public DhiPortTest {
  protected:
    void SetUp() override { BuildPort(); }
};

// The list is last in, first out, which is why exact numbers can be expected: 2,047 was pushed
// last at initialisation and comes out first, and a tag just freed is the next one handed out.
TEST_F(TagTest, IoTagsComeNewestFirstUntilTheListIsEmpty) {
    EXPECT_EQ(DhiCommonAllocIoTag(port()), 2047u);
    EXPECT_EQ(DhiCommonAllocIoTag(port()), 2046u);
    // Two tags are already out, so 2,046 more make 2,048, the whole list; the next call must
    // report it empty.
    for (int i = 0; i < 2046; ++i)
        ASSERT_NE(DhiCommonAllocIoTag(port()), DHI_IOTAG_NONE);
    EXPECT_EQ(DhiCommonAllocIoTag(port()), DHI_IOTAG_NONE);
    DhiCommonFreeIoTag(port(), 100);
    EXPECT_EQ(DhiCommonAllocIoTag(port()), 100u);
    EXPECT_EQ(DhiCommonAllocIoTag(port()), DHI_IOTAG_NONE);
}

TEST_F(TagTest, Dhi3ModeLeavesTheIoTagListAlone) {
    port()->dhi3Mode = 1;
    // 0 is also the number of a real list entry, so the return value alone proves little; the
    // unchanged head shows that neither call touched the list.
    DhiIoTagEntry* head = port()->ioTagList.freeHead;
    EXPECT_EQ(DhiCommonAllocIoTag(port()), 0u);
    DhiCommonFreeIoTag(port(), 5);
    EXPECT_EQ(port()->ioTagList.freeHead, head);
    // Back in list mode the first tag is still 2,047: no entry was consumed, and tag 5 was not
    // pushed on top.
    port()->dhi3Mode = 0;
    EXPECT_EQ(DhiCommonAllocIoTag(port()), 2047u);
}

TEST_F(TagTest, TagOutsideTheListIsTracedAndIgnored) {
    crv::testing::TraceRing& common = CommonRing();
    DhiIoTagEntry* head = port()->ioTagList.freeHead;
    // 2,048 (0x800) is the first number past the last entry, so it tests the bound exactly; used
    // as an index it would reach beyond the array.
    DhiCommonFreeIoTag(port(), 2048);
    DhiCommonFreeIoTag(port(), 0x1FFF);
    EXPECT_EQ(port()->ioTagList.freeHead, head);
    EXPECT_TRUE(common.contains("DhiCommonFreeIoTag: Invalid tag: 800..."));
    EXPECT_TRUE(common.contains("DhiCommonFreeIoTag: Invalid tag: 1FFF..."));
}

TEST_F(TagTest, OnlyTheListedKindsTakeTrackingSlots) {
    const std::set<unsigned> tracked = {0, 1, 6, 8, 9, 10, 15};
    IocbContext context{};
    // The kind is a byte, so 256 rounds cover its whole range. One context can serve them all
    // because a slot taken in a round is released in the same round.
    for (unsigned kind = 0; kind < 256; ++kind) {
        SCOPED_TRACE(kind);
        context.IocbType = static_cast<UCHAR>(kind);
        bool expected = kind >= 128 || tracked.count(kind) != 0;
        DhiTrackingSlot* slot = DhiCommonTrackCommand(port(), &context);
        EXPECT_EQ(slot != nullptr, expected);
        // This holds for untracked kinds too: the context's pointer must then be null, since it is
        // what tells the release whether there is a slot to give back.
        EXPECT_EQ(context.trackingSlot, slot);
        if (slot != nullptr) {
            EXPECT_EQ(slot->inUse, 1);
            EXPECT_EQ(slot->context, &context);
            EXPECT_EQ(&port()->trackingSlots[slot->index], slot);
            DhiCommonUntrackCommand(port(), &context);
            EXPECT_EQ(slot->inUse, 0);
            EXPECT_EQ(context.trackingSlot, nullptr);
        }
    }
    // 135 kinds took a slot, the 7 listed ones and the 128 from 128 up; the full depth shows that
    // none was lost on the way.
    EXPECT_EQ(QueryDepthSList(&port()->trackingList), DHI_TRACKING_SLOTS);
}

TEST_F(TagTest, CommandsRunUntrackedOnceEverySlotIsInUse) {
    // One context more than there are slots: 4,096 take one and the last finds none.
    std::vector<IocbContext> contexts(DHI_TRACKING_SLOTS + 1);
    for (IocbContext& c : contexts)
        c.IocbType = 1;
    for (size_t i = 0; i < DHI_TRACKING_SLOTS; ++i)
        ASSERT_NE(DhiCommonTrackCommand(port(), &contexts[i]), nullptr);
    IocbContext& last = contexts.back();
    last.trackingSlot = &port()->trackingSlots[0];  // stale from an earlier command
    // Failure must overwrite the stale pointer. If it stayed, the release below would give back
    // slot 0, which another context is still using.
    EXPECT_EQ(DhiCommonTrackCommand(port(), &last), nullptr);
    EXPECT_EQ(last.trackingSlot, nullptr);
    DhiCommonUntrackCommand(port(), &last);  // untracked: nothing to give back
    DhiCommonUntrackCommand(port(), &contexts[7]);
    // The slot given up by contexts[7] is enough for the last context to be tracked after all.
    EXPECT_NE(DhiCommonTrackCommand(port(), &last), nullptr);
}

// ---- flushes ----

struct Completion {
    // Mainly an identity to compare: by the time a test looks at it, the context is already back
    // in its ring's pool.
    IocbContext* context;
    bool ownImage;
    UCHAR status;
    UCHAR reason;
    UCHAR command;
    // Whether the context still pointed to a slot while its routine ran. The routine frees the
    // context, so a slot still linked at that moment would go on naming a free one.
    bool tracked;
};
// Global because a completion routine receives only its context and one argument, and that
// argument is the port here. FlushTest empties it before each test.
std::vector<Completion> completions;

// Records the completion and, like most completion routines, returns a pool context.
void RecordAndFree(IocbContext* context, PVOID argument) {
    EXPECT_EQ(argument, context->port);
    // The values are copied out before the free below, after which the context may be handed to
    // another command.
    completions.push_back({context, DhiCommonIsHostCompletion(context) != 0,
                           DhiIocbGetStatus(context->iocb), context->iocb->parameterBytes[0],
                           context->iocb->ulpCommand, context->trackingSlot != nullptr});
    DhiCommonFreeIocbContext(context->ring, context);
}

class FlushTest : public DhiPortTest {
  protected:
    void SetUp() override {
        BuildPort();
        completions.clear();
    }
    // Takes a context from the ring's own pool, so freeCount is one lower until a completion
    // routine returns it. The caller then decides whether the command is tracked or queued.
    IocbContext* Command(UCHAR ordinal, UCHAR kind, UCHAR command) {
        IocbContext* context = nullptr;
        // EXPECT, because gtest's ASSERT macros return without a value and this helper returns a
        // pointer.
        EXPECT_EQ(DhiCommonAllocIocbContext(ring(ordinal), nullptr, nullptr, &context),
                  STATUS_SUCCESS);
        context->IocbType = kind;
        context->iocb->ulpCommand = command;
        context->completionRoutine = RecordAndFree;
        context->completionArgument = port();
        return context;
    }
};

TEST_F(FlushTest, TrackedFlushCompletesEachCommandThroughItsOwnRecord) {
    crv::testing::TraceRing& common = CommonRing();
    IocbContext* read = Command(2, 1, DHI_CMD_FCP_READ);
    IocbContext* els = Command(2, 9, DHI_CMD_ELS_REQUEST);
    IocbContext* nvme = Command(2, 132, DHI_CMD_FCP_WRITE);
    // Kind 2 takes no slot, so the tracked flush cannot find this command and it stays
    // outstanding.
    IocbContext* untracked = Command(2, 2, DHI_CMD_GEN_REQUEST);
    uint8_t nvmeRecord[16] = {};
    nvme->nvmeCompletion = nvmeRecord;
    nvme->flags = DHI_CONTEXT_FLAG_DELAYED_COMPLETION;
    DhiCommonTrackCommand(port(), nvme);  // slots are taken from the list head: nvme gets the
    DhiCommonTrackCommand(port(), read);  // highest index, so the flush meets it last
    DhiCommonTrackCommand(port(), els);
    EXPECT_EQ(DhiCommonTrackCommand(port(), untracked), nullptr);

    DhiCommonFlushTrackedCommands(port());
    ASSERT_EQ(completions.size(), 3u);
    // Slots are handed out from 4,095 downwards: nvme has 4,095, read 4,094 and els 4,093. A walk
    // upwards from index 0 therefore meets them in the reverse order of tracking.
    EXPECT_EQ(completions[0].context, els);  // slot index order
    EXPECT_EQ(completions[1].context, read);
    EXPECT_EQ(completions[2].context, nvme);
    for (const Completion& c : completions)
        EXPECT_FALSE(c.tracked);  // released before the call
    // The FCP read came back through its own image: the command code stays, local reject 0x16.
    EXPECT_TRUE(completions[1].ownImage);
    // The context is already free, but its image can still be read because nothing has allocated
    // from the ring since.
    const auto* image = reinterpret_cast<const uint8_t*>(read->iocb);
    EXPECT_EQ(image[29], 0x9A);
    // The status is the upper half of byte 28; 3 is the same local reject that the NVMe record
    // carries in its byte 1.
    EXPECT_EQ(image[28] >> 4, 3);
    EXPECT_EQ(image[16], 0x16);
    // The NVMe command through its completion record: status byte 1, parameter at byte 8.
    EXPECT_FALSE(completions[2].ownImage);
    EXPECT_EQ(nvmeRecord[1], 3);
    uint32_t parameter = 0;
    std::memcpy(&parameter, nvmeRecord + 8, 4);
    EXPECT_EQ(parameter, 0x16u);
    EXPECT_EQ(nvme->flags & DHI_CONTEXT_FLAG_DELAYED_COMPLETION, 0);
    EXPECT_EQ(QueryDepthSList(&port()->trackingList), DHI_TRACKING_SLOTS);
    // 128 contexts, less 4 taken, plus 3 returned; the untracked one is still out.
    EXPECT_EQ(ring(2)->freeCount, 127);  // the three were freed by their routines
    EXPECT_TRUE(common.contains("DhiCommonFlushTrackedCommands: Initiating command flush..."));
    EXPECT_TRUE(common.contains("DhiCommonFlushTrackedCommands: Flushed 3 commands..."));
}

// A completion that takes a sibling off the same waiting queue (as an abort does).
IocbContext* sibling = nullptr;
// On return both the completed context and its former neighbour are free, so the flush may touch
// neither of them again.
void CompleteAndUnlinkSibling(IocbContext* context, PVOID argument) {
    RecordAndFree(context, argument);
    if (sibling != nullptr) {
        // Off the queue first, then freed: a context in the pool must not remain linked into the
        // wait queue.
        CrvSanityRemoveEntryList(&sibling->links);
        DhiCommonFreeIocbContext(sibling->ring, sibling);
        // Cleared so that a later completion does not unlink and free it a second time.
        sibling = nullptr;
    }
}

// The queue is first, second, third. Completing first also removes and frees second, so a flush
// that had saved second as its next entry would go on with a freed context; reading the head again
// finds third.
TEST_F(FlushTest, WaitFlushTakesTheQueueHeadAfterEveryCompletion) {
    crv::testing::TraceRing& common = CommonRing();
    IocbContext* first = Command(1, 5, DHI_CMD_ELS_RESPONSE);
    IocbContext* second = Command(1, 5, DHI_CMD_ELS_RESPONSE);
    IocbContext* third = Command(1, 5, DHI_CMD_ELS_RESPONSE);
    first->completionRoutine = CompleteAndUnlinkSibling;
    sibling = second;
    for (IocbContext* c : {first, second, third})
        CrvSanityInsertTailList(&ring(1)->waitQueue, &c->links);

    DhiCommonFlushWaitCommands(port(), 1);
    // second left through its neighbour's routine and not through the flush, so it is neither
    // recorded here nor counted in the trace.
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].context, first);
    EXPECT_EQ(completions[1].context, third);
    for (const Completion& c : completions) {
        EXPECT_TRUE(c.ownImage);
        EXPECT_EQ(c.status, IOSTAT_LOCAL_REJECT);
        EXPECT_EQ(c.reason, DHI_REASON_ABORT_REQUESTED);
        EXPECT_EQ(c.command, DHI_CMD_ELS_RESPONSE);
    }
    EXPECT_TRUE(CrvSanityIsListEmpty(&ring(1)->waitQueue));
    // All three are back in the pool: two through RecordAndFree, second through the unlink.
    EXPECT_EQ(ring(1)->freeCount, 128);
    EXPECT_TRUE(common.contains("DhiCommonFlushWaitCommands: Flushed 2 commands..."));
    DhiCommonFlushWaitCommands(port(), 7);  // no such ring: nothing
}

}  // namespace
