// IocbContext pools per ring and the MbxContext pool: what start-up carves and where, what an
// allocation clears, rotation, exhaustion, refused frees, reclaim and rebuilding in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using crv::testing::DhiPortTest;
using crv::testing::PortOptions;

// Fixture for the ring pools. The test bodies call BuildPort themselves, so each can choose its
// options first; the helpers work on whatever ring they are given and hold no state.
class IocbPoolTest : public DhiPortTest {
  protected:
    // Takes one context and expects success, so it suits only rings known to have a free one. On a
    // failed allocation the expectation is recorded and null comes back.
    IocbContext* Take(RingObject* r) {
        IocbContext* context = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &context), STATUS_SUCCESS);
        return context;
    }
    // The free list in order, head first.
    std::vector<IocbContext*> FreeList(RingObject* r) {
        // Walks the links from the head until they lead back to it, without consulting freeCount.
        // Tests can therefore compare list and count as two independent facts, which is how a
        // mismatch between them shows up.
        std::vector<IocbContext*> list;
        for (PLIST_ENTRY e = r->freeList.Flink; e != &r->freeList; e = e->Flink)
            list.push_back(CONTAINING_RECORD(e, IocbContext, links));
        return list;
    }
};

TEST_F(IocbPoolTest, StartUpCarvesEachRingPoolInsideTheTwoRegions) {
    BuildPort();
    // Ring 0 is the small case: 8 contexts and a map limit of 0, hence no payload areas. Rings 1
    // and 2 share one layout, and ring 3 has the longest BDE list.
    struct Case {
        unsigned ordinal;
        USHORT contexts;
        ULONG mapLimit;
    } cases[] = {{0, 8, 0}, {1, 128, 4}, {2, 128, 4}, {3, 128, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ring " << c.ordinal);
        RingObject* r = ring(c.ordinal);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(InMainPool(r, sizeof(RingObject)));
        EXPECT_EQ(r->poolSize, c.contexts);
        EXPECT_EQ(r->freeCount, c.contexts);
        EXPECT_EQ(r->mapLimit, c.mapLimit);
        EXPECT_TRUE(InMainPool(r->poolBase, c.contexts * sizeof(IocbContext)));
        ASSERT_EQ(FreeList(r).size(), c.contexts);
        // A BDE takes 12 bytes and each list has two more than the map limit: limit 4 gives 6 * 12
        // = 72 bytes, limit 32 gives 408, and limit 0 still gives 24.
        ULONG listBytes = (c.mapLimit + 2) * 12;
        ULONG payload = c.mapLimit != 0 ? 680 : 0;
        for (USHORT i = 0; i < c.contexts; ++i) {
            IocbContext* x = &r->poolBase[i];
            ASSERT_EQ(FreeList(r)[i], x);  // built in array order
            EXPECT_EQ(x->ioTag, i);
            EXPECT_EQ(x->port, port());
            EXPECT_EQ(x->ring, r);
            EXPECT_EQ(x->bdeCapacity, c.mapLimit + 2);
            EXPECT_EQ(x->bdesInUse, 2);
            EXPECT_EQ(x->payloadSize, payload);
            auto* block = static_cast<PUCHAR>(x->dmaBase);
            // The block ends with a 64-byte IOCB image, so the sizes here are 24 + 0 + 64 = 88
            // bytes for ring 0, 72 + 680 + 64 = 816 for rings 1 and 2, and 408 + 680 + 64 = 1,152
            // for ring 3.
            EXPECT_TRUE(InUncached(block, listBytes + payload + 64));
            EXPECT_EQ(reinterpret_cast<PUCHAR>(x->bdeList), block);
            EXPECT_EQ(reinterpret_cast<PUCHAR>(x->iocb), block + listBytes + payload);
            // Virtual and physical addresses of the uncached region advance together, so the
            // block's distance from the virtual base, added to the physical base, must give the
            // address the adapter is handed.
            uint64_t offset =
                static_cast<uint64_t>(block - static_cast<PUCHAR>(adapter()->uncachedExtension));
            EXPECT_EQ(x->dmaPhysical, uncachedPhysical() + offset);
            EXPECT_EQ(x->iocbPhysical, x->dmaPhysical + listBytes + payload);
            if (payload != 0) {
                EXPECT_EQ(x->requestArea, block + listBytes);
                EXPECT_EQ(x->fcpResponseArea, x->requestArea + 32);
                EXPECT_EQ(x->responseArea, x->requestArea + 340);
                EXPECT_EQ(x->responsePhysical, x->requestPhysical + 340);
            } else {
                EXPECT_EQ(x->requestArea, nullptr);  // map limit 0: no request or response area
                EXPECT_EQ(x->responseArea, nullptr);
            }
            EXPECT_EQ(x->receiveStaging, nullptr);  // no DHI-3 resources
        }
    }
}

TEST_F(IocbPoolTest, TargetModeBuildsRing0ForTheFullMapLimitAndRecordsZero) {
    PortOptions options;
    options.targetMode = 1;
    options.numFcpContext = 16;
    BuildPort(options);
    RingObject* r = ring(0);
    EXPECT_EQ(r->poolSize, 16);
    // The contexts are built for a limit of 257, giving 259 BDEs and, since that limit is not 0, a
    // request area. The 0 in the ring's mapLimit therefore does not describe what these contexts
    // can hold.
    EXPECT_EQ(r->poolBase[0].bdeCapacity, 257 + 2);
    EXPECT_NE(r->poolBase[0].requestArea, nullptr);
    EXPECT_EQ(r->mapLimit, 0u);  // ordinal 0 in target mode records 0
}

TEST_F(IocbPoolTest, AllocationClearsTheListedFieldsAndStampsTheIncarnation) {
    BuildPort();
    RingObject* r = ring(1);
    // Set before the allocation because the context is stamped with the port's value at that
    // moment; the stale 2 written below must be replaced by this 7.
    port()->incarnation = 7;
    IocbContext* head = FreeList(r).front();
    // Leftovers of an earlier use of the context.
    head->flags = 0x13;
    head->readyToIssue = 1;
    head->completionPath = 3;
    head->counter0 = head->counter1 = 9;
    head->optionalWordValid = 1;
    head->response = head->iocb;
    // Any non-null value will do here; the test only checks that allocation resets the pointer to
    // null.
    head->exchange = reinterpret_cast<RqstDesc*>(head);
    head->incarnation = 2;
    IocbContext* x = Take(r);
    ASSERT_EQ(x, head);
    EXPECT_EQ(x->state, DHI_CONTEXT_IN_USE);
    EXPECT_EQ(x->incarnation, 7);
    EXPECT_EQ(x->flags, 0x10);  // bits 0 and 1 cleared, bit 4 kept
    EXPECT_EQ(x->readyToIssue, 0);
    EXPECT_EQ(x->completionPath, 0);
    EXPECT_EQ(x->counter0, 0);
    EXPECT_EQ(x->counter1, 0);
    EXPECT_EQ(x->optionalWordValid, 0);
    EXPECT_EQ(x->response, nullptr);
    EXPECT_EQ(x->exchange, nullptr);
    EXPECT_EQ(r->freeCount, 127);
}

TEST_F(IocbPoolTest, FreedContextsGoToTheTailSoContextsRotate) {
    BuildPort();
    RingObject* r = ring(0);
    IocbContext* first = Take(r);
    EXPECT_EQ(first, &r->poolBase[0]);
    // The freed context goes behind the seven still on the list, so the next takes yield entries 1
    // to 7 and only the eighth yields entry 0 again. A just-freed context is thus reused as late
    // as possible.
    DhiCommonFreeIocbContext(r, first);
    for (unsigned i = 1; i < 8; ++i)
        EXPECT_EQ(Take(r), &r->poolBase[i]);
    EXPECT_EQ(Take(r), first);
    IocbContext* none = nullptr;
    // All eight contexts are out now, so this ordinary exhaustion fails and leaves the caller's
    // pointer null.
    EXPECT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &none), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(none, nullptr);
}

TEST_F(IocbPoolTest, ZeroFreeCountWithANonEmptyListIsRefusedAndTraced) {
    BuildPort();
    crv::testing::TraceRing& common = CommonRing();
    RingObject* r = ring(1);
    r->freeCount = 0;  // a count out of step with its list, as a corruption would leave it
    IocbContext* context = nullptr;
    // The count is checked as well as the list: with 128 contexts linked but a count of 0, taking
    // one would carry the count below zero. The refusal leaves all 128 linked.
    EXPECT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &context),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(
        common.contains("DhiCommonAllocIocbContext: Free count is zero with non-empty list..."));
    EXPECT_EQ(FreeList(r).size(), 128u);
}

TEST_F(IocbPoolTest, RefusedFreesLeaveTheListAndCountAlone) {
    BuildPort();
    crv::testing::TraceRing& common = CommonRing();
    RingObject* r = ring(1);
    IocbContext* twice = Take(r);
    DhiCommonFreeIocbContext(r, twice);
    // The state is already free, which is what stops this call. Linking the same entry twice would
    // damage the list and raise the count to 129 for 128 contexts.
    DhiCommonFreeIocbContext(r, twice);
    EXPECT_EQ(r->freeCount, 128);
    EXPECT_EQ(FreeList(r).size(), 128u);

    // This take lowers the count to 127. It must stay there after the free below, because a
    // context stamped before the incarnation changed is no longer its old holder's to return; its
    // state stays in use too.
    IocbContext* old = Take(r);
    port()->incarnation++;  // a re-initialisation between allocation and free
    DhiCommonFreeIocbContext(r, old);
    EXPECT_EQ(r->freeCount, 127);
    EXPECT_EQ(old->state, DHI_CONTEXT_IN_USE);

    // An SRB's own context carries a list tag and is never a pool member.
    IocbContext embedded{};
    // Marked in use so that the state check cannot be what refuses it; the list tag alone must
    // keep it off the ring's free list.
    embedded.ioTag = DHI_IOTAG_FROM_LIST;
    embedded.state = DHI_CONTEXT_IN_USE;
    DhiCommonFreeIocbContext(r, &embedded);
    EXPECT_EQ(r->freeCount, 127);

    // Taken after all three refused frees. Each message must appear exactly once, which also shows
    // that the list-tagged context was turned away without either of these two traces.
    std::vector<std::string> records = common.records();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& record : records)
            n += record.find(text) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("DhiCommonFreeIocbContext: Request to free context which is not in use..."),
              1u);
    EXPECT_EQ(
        count("DhiCommonFreeIocbContext: Attempt to free context from previous incarnation..."),
        1u);
}

TEST_F(IocbPoolTest, FreeClearsWordThreeAndReleasesATemporaryRpi) {
    BuildPort();
    // Static because the lambda assigned to FreeRPI captures nothing and could not reach an
    // ordinary local. It outlives the test body, so it is cleared before use in case the test is
    // repeated in one process.
    static std::vector<ULONG> freed;
    freed.clear();
    port()->ops.FreeRPI = [](PortObject*, ULONG rpi) -> BOOLEAN {
        freed.push_back(rpi);
        return TRUE;
    };
    RingObject* r = ring(2);
    IocbContext* x = Take(r);
    // The IOCB image sits in the DMA block the context keeps between uses, so a word left here
    // would still be there for the next request.
    x->iocb->word3 = 0x1234;
    x->exchange = reinterpret_cast<RqstDesc*>(x);
    x->tempRpi = 0x55;
    x->tempRpiHeld = 1;
    DhiCommonFreeIocbContext(r, x);
    EXPECT_EQ(x->state, DHI_CONTEXT_FREE);
    EXPECT_EQ(x->iocb->word3, 0u);
    EXPECT_EQ(x->exchange, nullptr);
    EXPECT_EQ(x->tempRpiHeld, 0);
    // The temporary RPI goes back through the port's FreeRPI exactly once, with the held value.
    // Clearing tempRpiHeld keeps a later free of the same context from releasing it again.
    EXPECT_EQ(freed, std::vector<ULONG>{0x55});
}

TEST_F(IocbPoolTest, ReclaimTakesANamedFreeContextAndRefusesOneInUse) {
    BuildPort();
    crv::testing::TraceRing& common = CommonRing();
    RingObject* r = ring(1);
    port()->incarnation = 3;
    // Entry 40 has neighbours on both sides, so reclaiming it must unlink from the middle of the
    // list rather than pop the head.
    IocbContext* middle = &r->poolBase[40];
    EXPECT_TRUE(DhiCommonReclaimIocbContext(r, middle));
    EXPECT_EQ(middle->state, DHI_CONTEXT_IN_USE);
    // Reclaim stamps the incarnation just as allocation does. Without the stamp, the free at the
    // end of this test would be refused as coming from an earlier incarnation.
    EXPECT_EQ(middle->incarnation, 3);
    EXPECT_EQ(r->freeCount, 127);
    std::vector<IocbContext*> list = FreeList(r);
    EXPECT_EQ(list.size(), 127u);
    EXPECT_EQ(std::count(list.begin(), list.end(), middle), 0);

    // The result is TRUE even though nothing was taken, so callers cannot tell a refusal from the
    // return value; only the trace and the unchanged count of 127 show it.
    EXPECT_TRUE(DhiCommonReclaimIocbContext(r, middle));  // already taken
    EXPECT_EQ(r->freeCount, 127);
    EXPECT_EQ(FreeList(r).size(), 127u);
    EXPECT_TRUE(common.contains("DhiCommonReclaimIocbContext: Context is not free"));
    DhiCommonFreeIocbContext(r, middle);
    EXPECT_EQ(r->freeCount, 128);
}

TEST_F(IocbPoolTest, ReInitializeRingRebuildsThePoolInPlace) {
    BuildPort();
    RingObject* r = ring(1);
    IocbContext* base = r->poolBase;
    PVOID block = base[5].dmaBase;
    IocbContext* held = Take(r);
    Take(r);
    // The wait queue uses the same links field as the free list, so a context can be on only one
    // of them. Rebuilding relinks this one into the free list, and the wait queue has to be
    // emptied along with it.
    CrvSanityInsertTailList(&r->waitQueue, &held->links);  // waiting for the ring
    // Read before the rebuild, so that an equal figure afterwards proves no second set of DMA
    // blocks was carved.
    ULONG uncachedFree = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);

    EXPECT_TRUE(DhiCommonReInitializeRing(port(), DHI_RING_TYPE_ELS_REQUEST, 1));
    EXPECT_EQ(r->poolBase, base);
    EXPECT_EQ(base[5].dmaBase, block);  // DMA blocks kept
    EXPECT_EQ(r->poolSize, 128);
    EXPECT_EQ(r->freeCount, 128);
    ASSERT_EQ(FreeList(r).size(), 128u);
    EXPECT_EQ(FreeList(r)[0], &base[0]);
    EXPECT_TRUE(CrvSanityIsListEmpty(&r->waitQueue));
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), uncachedFree);
    // The two contexts taken above were never freed, yet they are free again: a rebuild revokes
    // whatever was outstanding.
    for (USHORT i = 0; i < 128; ++i)
        EXPECT_EQ(base[i].state, DHI_CONTEXT_FREE);

    // Settings raised since start-up cannot grow the pool past what was carved.
    port()->elsPoolSize = 500;
    // Asking for 500 still gives 128, because the array has only as many entries as start-up
    // carved and a longer list would run past its end.
    EXPECT_TRUE(DhiCommonReInitializeRing(port(), DHI_RING_TYPE_ELS_REQUEST, 1));
    EXPECT_EQ(r->poolSize, 128);
    EXPECT_EQ(FreeList(r).size(), 128u);

    // No ring has ordinal 4 on this port, so there is nothing to rebuild.
    EXPECT_FALSE(DhiCommonReInitializeRing(port(), 0, 4));
}

TEST_F(IocbPoolTest, BuilderFailureKeepsTheContextsBuiltSoFar) {
    PortOptions options;
    options.buildRings = false;
    BuildPort(options);
    // Leave room in the uncached pool for exactly three DMA blocks of ring type 1 (816 bytes
    // each: 72 bytes of BDEs, 680 of payload, 64 of image; 896 once rounded up to 128).
    ULONG left = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
    DhiResourceRequest filler{};
    // Leaves 3 * 896 = 2,688 bytes, so the fourth context's block is the first that cannot be had.
    filler.size = left - 3 * 896;
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &filler));
    DhiResourceRequest request{};
    request.size = sizeof(RingObject);
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_NONPAGED, &request));
    auto* r = static_cast<RingObject*>(request.virtualAddress);
    *r = RingObject{};
    r->ordinal = 1;
    r->type = 1;
    r->ops.port = port();
    CrvSanityInitializeListHead(&r->freeList);
    crv::testing::TraceRing& common = CommonRing();
    // 128 contexts are asked for and 3 are built, still with TRUE. Callers must read poolSize to
    // learn what they got.
    EXPECT_TRUE(DhiCommonInitIocbContextPool(r, 128));
    EXPECT_EQ(r->poolSize, 3);
    EXPECT_EQ(r->freeCount, 3);
    EXPECT_TRUE(common.contains(
        "Dhi23AbInitIocbRequestContext: Failed to allocate common buffer of 816 bytes..."));
    EXPECT_TRUE(common.contains(
        "DhiCommonInitIocbContextPool: Initialized ring 1 with 3-3 elements: map limit: 4 extents..."));

    // Without room for the context array itself the pool is not built.
    ULONG nonpaged = DhiCommonQueryFreeResource(adapter(), DHI_POOL_NONPAGED);
    // Dividing the remaining bytes by the context size and adding one gives the smallest count
    // that cannot fit: with 1,000 bytes left and 400-byte contexts it would be 3, needing 1,200.
    EXPECT_FALSE(
        DhiCommonInitIocbContextPool(r, static_cast<USHORT>(nonpaged / sizeof(IocbContext) + 1)));
    EXPECT_TRUE(common.contains("DhiCommonInitIocbContextPool: Allocation failure on base block"));
}

TEST_F(IocbPoolTest, Dhi4PortsBuildTheirContextsWithTheDhi4Builder) {
    PortOptions options;
    options.buildRings = false;
    BuildPort(options);
    // Changed before the pool is built, since the level decides which builder lays out the DMA
    // blocks.
    port()->dhiLevel = DHI_LEVEL_4;
    DhiResourceRequest request{};
    request.size = sizeof(RingObject);
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_NONPAGED, &request));
    auto* r = static_cast<RingObject*>(request.virtualAddress);
    *r = RingObject{};
    r->type = 1;
    r->ops.port = port();
    EXPECT_TRUE(DhiCommonInitIocbContextPool(r, 16));
    EXPECT_EQ(r->poolSize, 16);
    // Map limit 4: six BDEs, the 680 payload bytes, then the WQE image and the IOCB image.
    IocbContext* c = &r->poolBase[0];
    auto* block = static_cast<uint8_t*>(c->dmaBase);
    // The offsets come to 72 for the request area, 752 for the WQE image and 880 for the IOCB
    // image, which here follows the 128-byte WQE image instead of the payload directly.
    EXPECT_EQ(c->requestArea, block + 72);
    EXPECT_EQ(static_cast<uint8_t*>(c->wqe), block + 72 + 680);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c->iocb), block + 72 + 680 + 128);
}

// ---- MbxContext pool ----

class MbxPoolTest : public DhiPortTest {
  protected:
    void SetUp() override { BuildPort(); }
    // Takes with the wait flag clear and expects success, so a test may call it at most 512 times
    // without returning a context.
    MbxContext* Take() {
        MbxContext* context = nullptr;
        EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &context), STATUS_SUCCESS);
        return context;
    }
};

TEST_F(MbxPoolTest, StartUpBuilds512ContextsInThePool) {
    EXPECT_EQ(port()->mbxTotalCount, 512);
    EXPECT_EQ(port()->mbxFreeCount, 512);
    MbxContext* pool = port()->mbxPoolBase;
    for (USHORT i = 0; i < 512; ++i) {
        EXPECT_EQ(pool[i].index, i);
        EXPECT_EQ(pool[i].self, &pool[i]);
        EXPECT_EQ(pool[i].port, port());
        EXPECT_EQ(pool[i].requestPort, port());
    }
    MbxContext* x = Take();
    EXPECT_EQ(x, &pool[0]);
    EXPECT_EQ(x->state, DHI_CONTEXT_IN_USE);
    EXPECT_EQ(x->timeout, 30);
    // The request is embedded in its context, so the context is found by address arithmetic alone.
    // This holds only for requests that really lie inside an MbxContext.
    EXPECT_EQ(DhiCommonGetMbxContext(&x->request), x);
}

TEST_F(MbxPoolTest, EmptyPoolAnswersByTheWaitFlag) {
    for (int i = 0; i < 512; ++i)
        Take();
    MbxContext* context = nullptr;
    EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &context),
              STATUS_INSUFFICIENT_RESOURCES);
    // The wait flag changes only the status: the call returns at once with no context, and waiting
    // is left to the caller.
    EXPECT_EQ(DhiCommonAllocMbxContext(port(), 1, nullptr, &context),
              static_cast<NTSTATUS>(0xC0000002));
    EXPECT_EQ(context, nullptr);
}

TEST_F(MbxPoolTest, ZeroFreeCountWithANonEmptyListIsRefusedAndTraced) {
    crv::testing::TraceRing& common = CommonRing();
    port()->mbxFreeCount = 0;  // out of step with the list, as a corruption would leave it
    MbxContext* context = nullptr;
    // The wait flag is set, yet the answer is not the wait status: a count that disagrees with its
    // list is reported as plain failure, so the caller is not told to wait on a damaged pool.
    EXPECT_EQ(DhiCommonAllocMbxContext(port(), 1, nullptr, &context),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(
        common.contains("DhiCommonAllocMbxContext: Free count is zero with non-empty list..."));
}

TEST_F(MbxPoolTest, SecondFreeIsRefusedAndTheListStaysSound) {
    crv::testing::TraceRing& common = CommonRing();
    MbxContext* x = Take();
    DhiCommonFreeMbxContext(port(), x);
    DhiCommonFreeMbxContext(port(), x);
    EXPECT_EQ(port()->mbxFreeCount, 512);
    EXPECT_TRUE(
        common.contains("DhiCommonFreeMbxContext: Request to free context which is not in use..."));
    // All 512 can be taken again, each once.
    std::vector<MbxContext*> taken;
    // Taking everything exposes a doubly linked entry that the count alone could miss, since the
    // same context would then be handed out twice.
    for (int i = 0; i < 512; ++i)
        taken.push_back(Take());
    std::sort(taken.begin(), taken.end());
    // After sorting, equal pointers would be neighbours; std::unique returns the end only when
    // there are none.
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    MbxContext* none = nullptr;
    EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &none), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(MbxPoolTest, ReInitializationRebuildsThePoolAndEmptiesTheQueue) {
    MbxContext* a = Take();
    MbxContext* b = Take();
    // One request is made active and the other queued, covering both places where the port can
    // still refer to a context. Leaving either reference behind would point at a context that is
    // free again.
    port()->activeMbx = &a->request;
    port()->mailboxBusy = 1;
    CrvSanityInsertTailList(&port()->mbxPendingQueue, &b->request.queueLinks);
    EXPECT_TRUE(DhiCommonReInitMbxContextQueue(port()));
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(port()->mailboxBusy, 0);
    EXPECT_TRUE(CrvSanityIsListEmpty(&port()->mbxPendingQueue));
    EXPECT_EQ(port()->mbxFreeCount, 512);
    EXPECT_EQ(a->state, DHI_CONTEXT_FREE);
    // Entries 0 and 1 were out, so merely returning them to the tail would make entry 2 next.
    // Getting entry 0 shows the list was rebuilt in array order.
    EXPECT_EQ(Take(), &port()->mbxPoolBase[0]);
}

}  // namespace
