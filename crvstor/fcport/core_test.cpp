// FC port layer core: initialisation on a port object, the NVMe node pool, the mailbox wrapper
// and its dispatcher, and the off-line and aborted-exchange up-calls.
#include <gtest/gtest.h>

#include "crvstor/fcport/fcport_fixture.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

namespace crv::testing {
namespace {

// Exercises the core of the FC port layer on a model port: what initialisation installs, where a
// mailbox completion is routed, how mailbox refusals and resource errors come back, and what the
// off-line and aborted-exchange up-calls do. The tests run FcPortCoreInitialize before anything
// else of the layer, since it builds the base block, the first discovery object and the up-call
// slots that they then inspect. Handlers are recognised by their text in the trace ring, while
// issued mailbox commands, event reports and state changes are collected in fixture lists. The
// fixture's issueResult decides how the mailbox answers.
class FcCore : public FcPortTest {};

TEST_F(FcCore, InitialisationOnAPortWithThreeRingsInstallsTheLayer) {
    MakePort();
    // With no type on ring 3, initialisation has to leave the base's fourth ring pointer null
    // while copying the other three, which the checks below confirm.
    port()->ringTypes[3] = DHI_RING_TYPE_NONE;
    port()->configScale = 1;
    // The 2 selects the slot of port()->discovery that receives the base discovery object, and the
    // object keeps it as its ident.
    ASSERT_TRUE(FcPortCoreInitialize(port(), 2));
    BaseObject* b = base();
    BaseDiscoveryObject* d = baseDiscovery();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(b->f.rings[i], port()->rings[i]) << i;
    EXPECT_EQ(b->f.rings[3], nullptr);
    EXPECT_EQ(b->f.port, port());
    EXPECT_EQ(b->f.linkState, 2u);
    EXPECT_EQ(b->f.linkEventTag, 0u);
    EXPECT_EQ(b->f.portNumber, port()->portNumber);
    // The base discovery sits inside the BaseObject block at byte 5456, so one allocation covers
    // both. A change to the members in front of it moves this offset.
    EXPECT_EQ(d, reinterpret_cast<BaseDiscoveryObject*>(reinterpret_cast<UCHAR*>(b) + 5456));
    EXPECT_EQ(FcPortDiscoveryTable[port()->portNumber], d);
    EXPECT_EQ(port()->discovery[2], d);
    EXPECT_EQ(d->ident, 2);
    // The marker tells code that takes either kind of object, such as FcPortStartDiscovery, that
    // this is the base and not an N_Port's object.
    EXPECT_EQ(d->shared.baseMarker, 1);
    EXPECT_EQ(d->ready, 1);
    EXPECT_EQ(d->vfi, 0xFFFF);
    EXPECT_EQ(d->clearLaEventTag, 0xFFFFFFFFu);
    EXPECT_NE(d->discoveries[0], nullptr);
    // The names in wire order: 10:00:00:00:5D:A1:B2:C3 and 20:00:00:00:5D:A1:B2:C3.
    const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
    // The two names differ in the first byte alone, 0x10 against 0x20, so filling one field from
    // the other would show up here.
    const UCHAR wwnn[8] = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
    EXPECT_EQ(std::memcmp(d->shared.wwpn, wwpn, 8), 0);
    EXPECT_EQ(std::memcmp(d->shared.wwnn, wwnn, 8), 0);
    // Free list in array order.
    EXPECT_EQ(d->nodeFreeList.Flink, &d->nodes[0].links);
    EXPECT_EQ(d->nodes[0].links.Flink, &d->nodes[1].links);
    // The head, the first link and the tail are sampled. Index 1023 being the tail means that the
    // list holds the whole array of 1,024 nodes.
    EXPECT_EQ(d->nodeFreeList.Blink, &d->nodes[1023].links);
    // Slots 24, 25, 27 and 29.
    EXPECT_EQ(port()->ops.LinkAttention, FcPortLinkAttentionUpCallMulti);
    EXPECT_EQ(port()->ops.AsynchEvent, FcPortFCAsynchEventUpCall);
    EXPECT_EQ(port()->ops.OffLineHook, FcPortOffLineUpCall);
    EXPECT_EQ(port()->ops.AbortedExchange, FcPortAbortUpCall);
    // Initialisation leaves this slot null. It is filled by the separate FcPortCoreRegisterUpCalls
    // call that follows.
    EXPECT_EQ(port()->ops.ContinueAsynchEvent, nullptr);
    FcPortCoreRegisterUpCalls(port());
    EXPECT_EQ(port()->ops.ContinueAsynchEvent, FcPortContinueAsLinkAttention);
    // Registration reads the port at the time of the call, so running it again after setting fcoe
    // swaps the asynchronous-event handler and leaves the continuation as it was.
    port()->fcoe = 1;
    FcPortCoreRegisterUpCalls(port());
    EXPECT_EQ(port()->ops.AsynchEvent, FcPortFCoEAsynchEventUpCall);
    EXPECT_EQ(port()->ops.ContinueAsynchEvent, FcPortContinueAsLinkAttention);  // DHI-2/3
}

// The parameter is the number of pool allocations that succeed before the one that fails.
class FcCoreAllocation : public FcPortTest, public ::testing::WithParamInterface<unsigned> {};

// Allocation 0 is the BaseObject block, allocation 1 the first VirtObject.
TEST_P(FcCoreAllocation, FailureOfTheBaseOrTheFirstObjectFailsInitialisation) {
    MakePort();
    // Arms one failure after GetParam() successful calls: 0 fails the base block itself, 1 lets it
    // through and fails the first VirtObject.
    host.faults().arm("ExAllocatePoolWithTag", 1, GetParam());
    EXPECT_FALSE(FcPortCoreInitialize(port(), 0));
    host.faults().clear();
    // A failed initialisation must leave no trace on the port. A slot or pointer set too early
    // would lead later events into a layer that was not built.
    EXPECT_EQ(port()->ops.LinkAttention, nullptr);
    EXPECT_EQ(port()->discovery[0], nullptr);
}

INSTANTIATE_TEST_SUITE_P(Allocations, FcCoreAllocation, ::testing::Values(0u, 1u));

// The NVMe node pool is built on DHI-4 ports in NVMe mode.
class FcCoreDhi4 : public Dhi4PortTest {
  protected:
    void Build() {
        AttachModel();
        Prepare();
        ASSERT_TRUE(PreInitialize(2).ok);
        ASSERT_EQ(Construct(), 0);
        // These values are set after Construct and before FcPortCoreInitialize, which sizes the
        // pool from them: 8 namespaces and 16 queues give the entry size, 3 the number of entries.
        adapter()->NumNVMENS = 8;
        adapter()->NumNVMEIOQ = 16;
        adapter()->NumNVMENode = 3;
        // NVMe mode is granted only with the NVMe initiator, which is not built.
        port4()->nvmeModeOn = 1;
    }
};

TEST_F(FcCoreDhi4, NvmeNodePoolEntriesAreSizedAndPointedIntoThemselves) {
    Build();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* d = port()->baseObject->f.baseDiscovery;
    // (8 + 16 x 2) x 32 + 1007 = 2,287, low four bits cleared.
    EXPECT_EQ(d->nvmeNodeSize, 2272u);
    EXPECT_EQ(d->nvmeNodeCount, 3);
    EXPECT_EQ(d->nvmeFreeCount, 3);
    auto* pool = static_cast<UCHAR*>(d->nvmeNodePool);
    ASSERT_NE(pool, nullptr);
    // 2,272 is 142 x 16, so once the pool starts on a 16-byte boundary, each entry that follows it
    // does too.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 16, 0u);
    size_t listed = 0;
    // Walks the free list and expects array order, so the three entries must lie at offsets 0,
    // 2,272 and 4,544 from the start of the pool.
    for (PLIST_ENTRY e = d->nvmeFreeList.Flink; e != &d->nvmeFreeList; e = e->Flink) {
        auto* node = CONTAINING_RECORD(e, NvmeNodeObject, poolLinks);
        auto* entry = reinterpret_cast<UCHAR*>(node);
        EXPECT_EQ(entry, pool + 2272 * listed);
        EXPECT_EQ(node->flags, 0x02);
        // The entry is laid out as 992 bytes of node, 16 queues of 64 bytes and 8 namespaces of
        // 32: 992 + 1,024 + 256 = 2,272, which fills it exactly.
        EXPECT_EQ(node->ioQueues, entry + 992);
        EXPECT_EQ(node->namespaces, entry + 992 + 64 * 16);
        ++listed;
    }
    EXPECT_EQ(listed, 3u);
}

TEST_F(FcCoreDhi4, NvmePoolAllocationFailureLeavesThePortWithoutNvme) {
    Build();
    host.faults().arm("ExAllocatePoolWithTag", 1, 2);  // after the base and the first object
    // Losing the NVMe pool is not fatal: initialisation still succeeds and installs the up-calls.
    // The empty pool shows as a zero count and a list head that points to itself, so taking a node
    // finds none.
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* d = port()->baseObject->f.baseDiscovery;
    EXPECT_EQ(d->nvmeNodePool, nullptr);
    EXPECT_EQ(d->nvmeNodeCount, 0);
    EXPECT_EQ(d->nvmeFreeList.Flink, &d->nvmeFreeList);
    EXPECT_EQ(port()->ops.LinkAttention, FcPortLinkAttentionUpCallMulti);
}

// ---- the dispatcher ----

struct DispatchCase {
    const char* name;
    UCHAR command;
    // Request type stored in the context. It is the second key of the dispatch: command 0x12 goes
    // to one handler with type 1 and to another with type 56.
    ULONG type;
    // Whether the context carries an owner. Which kind of owner it is follows from the command
    // code.
    bool owner;
    const char* reached;  // the routine whose trace line shows it ran; null: none
    // True where the dispatcher is expected to report the command as unknown instead of passing it
    // to a handler.
    bool unknown;
};

class FcDispatch : public FcPortTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(FcDispatch, RoutesEachCommandCodeToItsHandler) {
    const DispatchCase& k = GetParam();
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    baseDiscovery()->shared.ops.eventReport = RecordReport;
    // Owners as their issuers give them: an N_Port-to-N_Port object for CONFIG_LINK, the
    // request context otherwise.
    IocbContext* request = nullptr;
    // Allocated for each case, even those without an owner, so that the clean-up at the end is the
    // same for all of them.
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(1), nullptr, nullptr, &request), 0);
    PVOID owner = nullptr;
    if (k.owner)
        owner = k.command == 0x07 ? static_cast<PVOID>(Discovery0()) : request;
    MbxContext* c = FcPortTakeMbxContext(port(), &baseDiscovery()->shared, k.type, owner);
    ASSERT_NE(c, nullptr);
    c->request.image.header.command = k.command;
    c->request.image.header.status = 0;
    c->request.image.bytes[4] = 1;  // READ_TOPOLOGY: a new event tag, link down
    c->request.image.bytes[8] = 2;
    ASSERT_EQ(FcPortIssueMbxCommand(&c->request, base()), MBX_ACCEPTED);
    ASSERT_EQ(issued.size(), 1u);
    // Issuing the command is what installs the dispatcher as the completion routine, and it must
    // leave the request type as the context was given it.
    EXPECT_EQ(c->completionRoutine, FcPortHandleMbxCompletion);
    EXPECT_EQ(c->requestType, k.type);
    // The completion is delivered by hand, which runs the dispatcher on the image prepared above.
    c->completionRoutine(c, &c->request);
    const char* handlers[] = {"FcPortHandleConfigLink:",
                              "FcPortHandleReadSparm:",
                              "FcPortElsRlsMbxCompletion:",
                              "FcPortHandleReadLnkStat:",
                              "FcPortHandleRegLogin:",
                              "FcPortHandleUnRegLogin:",
                              "FcPortHandleClearLaMulti:",
                              "FcPortHandleUnRegDid:",
                              "FcPortHandleLinkAttention:",
                              "FcPortHandleRegVPI:",
                              "FcPortHandleUnRegVPI:",
                              "Global reset LIP complete",
                              "MBX_READ_XRI"};
    // All the handler texts are checked and not just the expected one, so a command that reaches a
    // second handler fails as well.
    for (const char* h : handlers) {
        bool expected = k.reached != nullptr && std::string(h) == k.reached;
        EXPECT_EQ(CommonRing().contains(h), expected) << h;
    }
    // An unknown code must give exactly one report of class 2 with code 49. The other cases must
    // stay silent, including the one that reaches no handler.
    if (k.unknown) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].reportClass, 2);
        EXPECT_EQ(reports[0].code, 49);
        EXPECT_EQ(reports[0].argument, 0u);
    } else {
        EXPECT_TRUE(reports.empty());
    }
    DhiCommonFreeMbxContext(port(), c);
    DhiCommonFreeIocbContext(ring(1), request);
}

// Codes that appear twice are the ones to watch: 0x12 is split by request type, and 0x14 reaches
// its handler with an owner but neither a handler nor a report without one. The 0x0D/0x8D and
// 0x13/0x93 pairs each share a handler.
INSTANTIATE_TEST_SUITE_P(
    Commands, FcDispatch,
    ::testing::Values(
        DispatchCase{"InitLink", 0x05, 0, false, "Global reset LIP complete", false},
        DispatchCase{"ConfigLink", 0x07, 0, true, "FcPortHandleConfigLink:", false},
        DispatchCase{"ReadSparm", 0x0D, 0, false, "FcPortHandleReadSparm:", false},
        DispatchCase{"ReadSparm64", 0x8D, 29, true, "FcPortHandleReadSparm:", false},
        DispatchCase{"ReadXri", 0x10, 0, false, "MBX_READ_XRI", false},
        DispatchCase{"ReadLnkStatForRls", 0x12, 1, true, "FcPortElsRlsMbxCompletion:", false},
        DispatchCase{"ReadLnkStatForRps", 0x12, 56, true, "FcPortHandleReadLnkStat:", false},
        DispatchCase{"RegLogin", 0x13, 0, true, "FcPortHandleRegLogin:", false},
        DispatchCase{"RegLogin64", 0x93, 0, true, "FcPortHandleRegLogin:", false},
        DispatchCase{"UnregLogin", 0x14, 58, true, "FcPortHandleUnRegLogin:", false},
        DispatchCase{"ClearLa", 0x16, 12, false, "FcPortHandleClearLaMulti:", false},
        DispatchCase{"UnregDid", 0x23, 33, true, "FcPortHandleUnRegDid:", false},
        DispatchCase{"ReadTopology", 0x95, 9, false, "FcPortHandleLinkAttention:", false},
        DispatchCase{"RegVpi", 0x96, 0, false, "FcPortHandleRegVPI:", false},
        DispatchCase{"UnregVpi", 0x97, 0, false, "FcPortHandleUnRegVPI:", false},
        DispatchCase{"UnknownCode", 0x11, 0, false, nullptr, true},
        // The diagnostic unregistration has no owner: no owner-based handler sees it.
        DispatchCase{"DiagnosticUnregWithoutOwner", 0x14, 60, false, nullptr, false}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(FcCore, IssueResultIsReturnedAsEntryFourteenGaveIt) {
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    // Zero stands for acceptance here and the three others for refusals. All of them must reach
    // the caller unchanged.
    for (USHORT result : {USHORT(0), USHORT(253), USHORT(254), USHORT(255)}) {
        issueResult = result;
        MbxContext* c = FcPortTakeMbxContext(port(), &baseDiscovery()->shared, 9, nullptr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(FcPortIssueMbxCommand(&c->request, base()), result);
        // autoFree is set even when the command is refused, yet the context is still the caller's
        // to give back, as the next line does.
        EXPECT_EQ(c->autoFree, 1);
        DhiCommonFreeMbxContext(port(), c);
    }
}

TEST_F(FcCore, NoMailboxContextIsReportedAsResourceFailure48) {
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    baseDiscovery()->shared.ops.eventReport = RecordReport;
    std::vector<MbxContext*> taken;
    MbxContext* c;
    // Drains the pool until the allocator reports an error. The context pointer of that last,
    // failed call is not stored.
    while (DhiCommonAllocMbxContext(port(), FALSE, nullptr, &c) == 0)
        taken.push_back(c);
    EXPECT_EQ(FcPortTakeMbxContext(port(), &baseDiscovery()->shared, 9, nullptr), nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].reportClass, 3);
    EXPECT_EQ(reports[0].code, 48);
    for (MbxContext* t : taken)
        DhiCommonFreeMbxContext(port(), t);
}

TEST_F(FcCore, ResourceErrorOnDhi23FreesTheDefaultRpis) {
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    IocbContext* request = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(2), nullptr, nullptr, &request), 0);
    // Pointing the response at the request's own IOCB lets the status and parameter written below
    // be read as the adapter's answer.
    request->response = request->iocb;
    DhiIocbSetStatus(request->iocb, 3);  // local reject
    // The same local reject with a neighbouring reason, 0x10, must be left alone: false, and no
    // mailbox command.
    request->iocb->parameter = 0x10;
    EXPECT_FALSE(FcPortHandleResourceError(request, base()));
    EXPECT_TRUE(issued.empty());
    request->iocb->parameter = 0x11;  // no resources
    EXPECT_TRUE(FcPortHandleResourceError(request, base()));
    ASSERT_EQ(issued.size(), 1u);
    MbxContext* c = issued[0];
    // Command 0x23 with type 33 is the pair that the dispatch table above sends to
    // FcPortHandleUnRegDid. The failed request travels along as the owner.
    EXPECT_EQ(c->request.image.header.command, 0x23);
    EXPECT_EQ(c->request.image.words[1], 0xFFFFFFFFu);
    EXPECT_EQ(c->request.image.words[6], 0xFFFFFFFFu);
    EXPECT_EQ(c->requestType, 33u);
    EXPECT_EQ(c->owner, request);
    DhiCommonFreeMbxContext(port(), c);
    // An UNREG_DID the mailbox refuses frees nothing: false, and its context is given back.
    for (USHORT refusal : {USHORT(MBX_BUSY), USHORT(MBX_TIMEOUT)}) {
        SCOPED_TRACE(refusal);
        issued.clear();
        // Remembered before the call, so that a context kept after a refusal would show as a lower
        // free count.
        USHORT free = port()->mbxFreeCount;
        issueResult = refusal;
        EXPECT_FALSE(FcPortHandleResourceError(request, base()));
        EXPECT_EQ(issued.size(), 1u);
        EXPECT_EQ(port()->mbxFreeCount, free);
    }
    issued.clear();
    issueResult = MBX_ACCEPTED;
    DhiCommonFreeIocbContext(ring(2), request);
}

// ---- up-calls ----

static std::vector<ULONG> closeReasons;
// Stands in for the close operation. It is a plain function pointer, so the reasons go to a
// file-level list that each run has to clear first.
static BOOLEAN RecordClose(PVOID, ULONG reason) {
    closeReasons.push_back(reason);
    return TRUE;
}

class FcOffLine : public FcPortTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FcOffLine, ClosesWithReasonFiveOrForcesTheCloseUnderErrorAttention) {
    const bool attention = GetParam();
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* d = baseDiscovery();
    // Replaces the base's close operation, so the test sees which reason the up-call passes
    // without a real close taking place.
    d->shared.ops.close = RecordClose;
    d->expectingFan = 1;
    base()->f.linkEventTag = 0x77;
    port()->errorAttention = attention ? 1 : 0;
    closeReasons.clear();
    port()->ops.OffLineHook(port(), adapter());
    EXPECT_EQ(base()->f.linkEventTag, 0u);
    EXPECT_EQ(d->ready, 0);
    EXPECT_EQ(d->expectingFan, 0);
    // Under error attention the close operation is bypassed and the forced close runs instead.
    // Without it, the normal close runs once, with reason 5.
    if (attention) {
        EXPECT_TRUE(closeReasons.empty());
        EXPECT_TRUE(CommonRing().contains("FcPortForceCloseDiscovery:"));
    } else {
        EXPECT_EQ(closeReasons, std::vector<ULONG>{5});
        EXPECT_FALSE(CommonRing().contains("FcPortForceCloseDiscovery:"));
    }
    port()->errorAttention = 0;
}

INSTANTIATE_TEST_SUITE_P(Attention, FcOffLine, ::testing::Bool());

TEST_F(FcCore, AbortedXriHeldByANodeIsInvalidatedAndNoBaAccIsSent) {
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    FcDiscoveryObject* d = Discovery0();
    UCHAR n[8], p[8];
    FcNodeObject* node =
        FcPortCreateNodeObject(d, 0x010203, Wwn(n, 0x2000000000000001), Wwn(p, 0x2100000000000001));
    ASSERT_NE(node, nullptr);
    node->openXri = 0x123;
    // Empties the record of state changes, so that the single event expected below can come from
    // the up-call alone.
    states.clear();
    IocbContext* abts = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(1), nullptr, nullptr, &abts), 0);
    port()->ops.AbortedExchange(port(), adapter(), 0x123, abts);
    // 0xFFFF marks a node that holds no exchange. The event that goes with it carries the XRI as
    // its argument and no node.
    EXPECT_EQ(node->openXri, 0xFFFF);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].code, 5);
    EXPECT_EQ(states[0].argument, 0x123);
    EXPECT_EQ(states[0].node, nullptr);
    // An ABTS was passed in, but a node owned the exchange, so no accept may be sent for it.
    EXPECT_FALSE(CommonRing().contains("FcPortAcceptBlsCommand:"));
}

TEST_F(FcCore, AbortedXriHeldByNoNodeIsAnsweredOnlyWhenAnAbtsWasReceived) {
    MakePort();
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    Discovery0();
    // Without a received ABTS there is nothing to answer. The same XRI with one, below, must
    // produce the accept.
    port()->ops.AbortedExchange(port(), adapter(), 0x55, nullptr);
    EXPECT_FALSE(CommonRing().contains("FcPortAcceptBlsCommand:"));
    IocbContext* abts = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(1), nullptr, nullptr, &abts), 0);
    port()->ops.AbortedExchange(port(), adapter(), 0x55, abts);
    EXPECT_TRUE(CommonRing().contains("FcPortAcceptBlsCommand:"));
}

}  // namespace
}  // namespace crv::testing
