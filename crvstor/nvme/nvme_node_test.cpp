// NVMe start-up, node objects and queue records: the DMA area and its slices, the host NQN, the
// configured-subsystem table, the pool, the FC node's NVMe list, namespaces, queue index rules,
// the I/O queue rotation and the head updates of concurrent completions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crvstor/nvme/nvme_fixture.h"
#include "platform/host/registry.h"

namespace crv::testing {
namespace {

// Exercises the NVMe start-up, the pool and the queue routines against a simulated host, with the
// fixture supplying the adapter, port and FC node. A test first builds with a registry parameter
// string. Start-up tests then call CrvNvmeInit themselves, while the others use BuildPool and take
// nodes from the pool with AddNode or a direct allocation. Queue tests also Connect I/O queues
// before drawing from them, and hand each drawn queue back before they rely on it again. Several
// tests write heads, tails or flags straight into the records to reach a state without running the
// traffic that leads there.
class NvmeNodeTest : public NvmePoolTest {};

// ---- start-up ----

TEST_F(NvmeNodeTest, DefaultAreaHoldsSixteenNodesOfEightNamespacesInTwoRegions) {
    Build("EnableNVME=1");
    // 16 x (8 x 4096 + 4224).
    EXPECT_EQ(CrvNvmeGetTotalNodeDataSize(adapter()), 591872u);
    ASSERT_TRUE(CrvNvmeInit(adapter()));
    const CrvNvmeSettings& s = adapter()->nvmeSettings;
    ASSERT_NE(s.regionA, nullptr);
    // Region A holds 128 bytes for each of the 16 nodes, so region B starts 2,048 bytes in.
    // Virtual and physical addresses must keep the same offset, because both regions are slices of
    // one allocation.
    EXPECT_EQ(s.regionB, s.regionA + 16 * 128);
    EXPECT_EQ(s.regionBPhysical, s.regionAPhysical + 16 * 128);
    // An address above 4 GB leaves a nonzero upper half, so code that drops the high 32 bits of a
    // physical address cannot pass unnoticed.
    EXPECT_GE(s.regionAPhysical, 1ull << 32);
    EXPECT_TRUE(InUncached(s.regionA, 591872));
    EXPECT_EQ(s.maxNode, 16);
    EXPECT_EQ(s.maxNamespaces, 8);
    EXPECT_EQ(s.maxIoQueues, 16);
    EXPECT_EQ(s.keepAliveInterval, 15);
}

TEST_F(NvmeNodeTest, KeepAliveTimeIsFiveSecondsPerStep) {
    for (auto [step, seconds] : {std::pair{1, 5}, {3, 15}, {12, 60}}) {
        // The parameter counts steps of five seconds, so 3 gives the 15 seconds that the default
        // build reports as its keep-alive interval.
        adapter()->NVMEKATimeInt = UCHAR(step);
        EXPECT_EQ(CrvNvmeGetKATime(adapter()), seconds) << step;
    }
}

TEST_F(NvmeNodeTest, HostNqnEndsWithTheWwnnAsSixteenLowercaseDigits) {
    Build("EnableNVME=1");
    ASSERT_TRUE(CrvNvmeInit(adapter()));
    std::string nqn = CrvNvmeGetHostNqnBuffer(adapter());
    ASSERT_GT(nqn.size(), 16u + 5);
    EXPECT_EQ(nqn.rfind("nqn.", 0), 0u);
    // The last 17 characters are the colon and the 16 digits; comparing them together also proves
    // that no digit is missing or added in front.
    EXPECT_EQ(nqn.substr(nqn.size() - 17), ":200000005da1b2c3");
    EXPECT_EQ(nqn.find(':', 4) != std::string::npos, true);
}

TEST_F(NvmeNodeTest, OverLargeSettingsAreReducedToWhatTheUncachedExtensionHolds) {
    // 512 x (255 x 4096 + 4224) bytes would be over 500 MiB.
    Build("EnableNVME=1;NumNVMENode=512;NumNVMENS=255", 6 * kMiB);
    // Free space has to be read before CrvNvmeInit, which takes its own area from the same pool;
    // the expected namespace count is derived from this figure.
    ULONG available = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
    ASSERT_TRUE(CrvNvmeInit(adapter()));
    // Nodes drop to their minimum of 8 first, then namespaces to what fits.
    EXPECT_EQ(adapter()->NumNVMENode, 8);
    // Each of the 8 nodes gets an equal share, less its fixed 4,224 bytes, divided into whole
    // pages. With exactly 6 MiB free that would be 786,432 - 4,224 = 782,208 bytes, or 190
    // namespaces. Rounding down is what keeps the total within the space available.
    ULONG ns = std::min<ULONG>(255, (available / 8 - 4224) / 4096);
    EXPECT_EQ(adapter()->NumNVMENS, ns);
    EXPECT_LE(8 * (ns * 4096 + 4224), available);
    EXPECT_EQ(adapter()->nvmeSettings.maxNode, 8);
    EXPECT_TRUE(
        CommonRing().contains("CrvNvmeInit: NVME settings reduced to fit: maxNode 512 -> 8"));
}

TEST_F(NvmeNodeTest, AreaThatCannotFitEvenTheSmallestSettingFailsInitialisation) {
    Build("EnableNVME=1", 6 * kMiB);
    // Take the uncached pool down below 8 x (8 x 4096 + 4224) bytes.
    DhiResourceRequest hog = {};
    // The smallest setting needs 8 x 36,992 = 295,936 bytes. The request takes everything but that
    // amount and then one page more, which leaves at most 291,840 bytes.
    hog.size =
        DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED) - 8 * (8 * 4096 + 4224) + 4096;
    ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &hog));
    EXPECT_FALSE(CrvNvmeInit(adapter()));
    EXPECT_TRUE(CommonRing().contains("CrvNvmeInit: Failed to allocate for NVME Node Data..."));
    // The region pointer stays null after a failed start, so nothing can mistake the settings for
    // a usable area.
    EXPECT_EQ(adapter()->nvmeSettings.regionA, nullptr);
}

TEST_F(NvmeNodeTest, ConfiguredSubsystemsComeFromTheRegistryAndGoBackAtRelease) {
    Build("EnableNVME=1");
    // The two words, printed as 16 lowercase hexadecimal digits, name the adapter's own key below
    // Parameters, so they must agree with the path built further down.
    adapter()->WWPN[0] = 0x1000005E;
    adapter()->WWPN[1] = 0x90123456;
    std::memcpy(adapter()->serviceName, "crvfc", 6);
    // Six counts the terminator of the five-letter service name, which the copy above brings
    // along.
    adapter()->serviceNameLength = 6;
    const std::string key =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\crvfc\\Parameters\\"
        "1000005e90123456\\NVME";
    host.registry().set_dword(key + "\\00\\2100001122334455", "SQSize", 64);
    // The name is deliberately longer than the 255 characters an entry can hold; the table must
    // keep the first 255 and still terminate them.
    host.registry().set_sz(key + "\\00\\2100001122334455", "SubNQN", std::string(300, 'q'));
    host.registry().set_dword(key + "\\01\\2100001122334466", "CntlId", 7);
    // The count is taken before start-up so that the table shows up as exactly one extra block,
    // and so that its release can be checked against the same figure.
    size_t before = OutstandingBlocks();
    ASSERT_TRUE(CrvNvmeInit(adapter()));
    UCHAR count = 0;
    CrvNvmeSubsystemEntry* table = CrvNvmeGetSubSysTable(adapter(), &count);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(table[0].sqSize, 64);
    EXPECT_EQ(std::strlen(table[0].subNqn), 255u);
    EXPECT_EQ(table[1].controllerId, 7);
    // This subsystem has no SQSize value in the registry and therefore gets the default of 32.
    EXPECT_EQ(table[1].sqSize, 32);
    EXPECT_EQ(OutstandingBlocks(), before + 1);
    CrvNvmeFreeResources(adapter());
    EXPECT_EQ(OutstandingBlocks(), before);
    // After the release the getter must return null rather than the old pointer, since the block
    // behind it is gone.
    EXPECT_EQ(CrvNvmeGetSubSysTable(adapter(), &count), nullptr);
}

TEST_F(NvmeNodeTest, NoTableMemoryStillLeavesTheInitiatorRunning) {
    Build("EnableNVME=1");
    // Only the configured table depends on this allocation. Its failure costs the configured
    // subsystems but must not fail CrvNvmeInit.
    host.faults().arm("StorPortAllocatePool");
    EXPECT_TRUE(CrvNvmeInit(adapter()));
    EXPECT_TRUE(CommonRing().contains("CrvNvmeInit: Failed to allocate for NVME table..."));
    // Starting from 9 shows that the getter writes the zero itself; a caller may loop over the
    // count without testing the pointer first.
    UCHAR count = 9;
    EXPECT_EQ(CrvNvmeGetSubSysTable(adapter(), &count), nullptr);
    EXPECT_EQ(count, 0);
}

// ---- the pool ----

TEST_F(NvmeNodeTest, EveryPoolEntryOwnsItsSlicesOfBothRegions) {
    // None of these three values is the default, so a stride computed from a fixed 16 nodes, 8
    // namespaces or 16 queues would give wrong addresses below.
    BuildPool("EnableNVME=1;NumNVMENode=9;NumNVMENS=10;NumNVMEIOQ=5");
    const CrvNvmeSettings& s = adapter()->nvmeSettings;
    ASSERT_EQ(base_->nvmeNodeCount, 9);
    auto* pool = static_cast<PUCHAR>(base_->nvmeNodePool);
    for (ULONG i : {0u, 1u, 8u}) {
        SCOPED_TRACE(i);
        // Entries are nvmeNodeSize bytes apart, not sizeof(NvmeNodeObjectBody), because the I/O
        // queue records start at a fixed offset behind the body in the same entry.
        auto* node = NvmBody(reinterpret_cast<NvmeNodeObject*>(pool + i * base_->nvmeNodeSize));
        EXPECT_EQ(node->keepAliveArea, s.regionA + i * 128);
        EXPECT_EQ(node->keepAlivePhysical, s.regionAPhysical + i * 128);
        // (10 + 1) x 4096 bytes per entry in region B.
        EXPECT_EQ(node->dataArea, s.regionB + i * 11 * 4096);
        EXPECT_EQ(node->dataPhysical, s.regionBPhysical + i * 11 * 4096);
        EXPECT_EQ(node->nsCapacity, 10);
        for (UCHAR n : {UCHAR(0), UCHAR(9)}) {
            NvmeNamespaceEntry* e = FcPortNvmeGetNSEntry(node, n);
            // The node's own data page comes first, hence n + 1. For entry 1 and namespace 9 the
            // offset is 11 + 10 = 21 pages, or 86,016 bytes into region B.
            ULONG64 physical = s.regionBPhysical + i * 11 * 4096 + (n + 1) * 4096ull;
            EXPECT_EQ(e->index, n);
            EXPECT_EQ(e->buffer, node->dataArea + (n + 1) * 4096);
            EXPECT_EQ(e->bufferPhysicalLow, ULONG(physical));
            EXPECT_EQ(e->bufferPhysicalHigh, ULONG(physical >> 32));
        }
        for (ULONG q = 0; q < 5; q++) {
            // Queue identifier 0 belongs to the admin queue in NVMe, so the I/O queue at index 0
            // carries identifier 1.
            EXPECT_EQ(NvmIoQueue(node, q)->queueId, q + 1);
            EXPECT_EQ(NvmIoQueue(node, q)->type, NVM_QUEUE_TYPE_IO);
            // Interlocked singly linked lists need 16-byte aligned entries, and the link is the
            // first field of each queue record.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(NvmIoQueue(node, q)) % 16, 0u);
        }
        // Only the pool-membership bit is set; NVM_NODE_IN_USE joins it when the entry is
        // allocated, which gives the 0x03 checked in the next test.
        EXPECT_EQ(node->flags, 0x02);
    }
    // The last namespace buffer of the last entry ends where the area ends.
    EXPECT_EQ(s.regionB + 9 * 11 * 4096, s.regionA + 9 * (10 * 4096 + 4224));
}

TEST_F(NvmeNodeTest, AllocationTakesEntriesUntilThePoolIsEmpty) {
    BuildPool("EnableNVME=1;NumNVMENode=8");
    std::vector<NvmeNodeObject*> taken;
    while (NvmeNodeObject* n = FcPortAllocateNvmeNodeObject(discovery_))
        taken.push_back(n);
    ASSERT_EQ(taken.size(), 8u);
    EXPECT_EQ(base_->nvmeFreeCount, 0);
    NvmeNodeObjectBody* node = NvmBody(taken[3]);
    EXPECT_EQ(node->flags, 0x03);
    EXPECT_EQ(node->discovery, discovery_);
    EXPECT_EQ(node->port, port());
    EXPECT_EQ(node->adminQueue.state, 1);
    EXPECT_EQ(node->adminQueue.type, 1);
    EXPECT_EQ(node->adminQueue.size, 32);
    // With all eight entries taken, adding a node must report failure to its caller instead of
    // linking a null node into the FC node's list.
    EXPECT_FALSE(FcPortNvmeAddNvmeNode(&fcNode_, "nqn.x", 1, 32, nullptr));
    EXPECT_TRUE(CommonRing().contains("FcPortNvmeAddNvmeNode: Failed to allocate NvmeNode"));
}

TEST_F(NvmeNodeTest, ReallocationKeepsTheControllerBitAndClearsTheRest) {
    BuildPool("EnableNVME=1");
    auto* node = NvmBody(FcPortAllocateNvmeNodeObject(discovery_));
    // As a node left by an earlier pass: every association flag and dead.
    node->assocFlags = 0xFFFF;
    node->flags |= NVM_NODE_DEAD;
    // The node is put back by hand, so the free count has to be raised along with the list;
    // allocation relies on the two agreeing.
    CrvSanityInsertTailList(&base_->nvmeFreeList, &node->poolLinks);
    base_->nvmeFreeCount++;
    // Other free entries may be handed out first. Drawing until this one returns keeps the test
    // independent of the end of the list that allocation takes from.
    while (FcPortAllocateNvmeNodeObject(discovery_) != node) {
    }
    // Allocation clears the bits of NVM_ASSOC_CLEARED_AT_ALLOCATION: 0xFFFF & ~0x01FE = 0xFE01.
    // Bit 0, the I/O controller mark, survives, as do the bits above 0x0100.
    EXPECT_EQ(node->assocFlags, 0xFE01);
    EXPECT_EQ(node->flags & NVM_NODE_DEAD, 0);
}

TEST_F(NvmeNodeTest, AddedNodesClampTheAdminQueueSizeAndTheSubnqn) {
    BuildPool("EnableNVME=1;NumNVMENode=16");
    struct Case {
        USHORT given, stored;
    } cases[] = {{0, 32}, {1, 32}, {2, 2}, {64, 64}, {4096, 4096}, {4097, 32}, {5000, 32}};
    // Sizes outside 2 to 4096 become the default 32, not the nearest limit: 1 does not become 2,
    // and 4097 does not become 4096.
    for (const Case& c : cases) {
        NvmeNodeObjectBody* node = AddNode("nqn.s", c.given, c.given);
        EXPECT_EQ(node->adminQueue.size, c.stored) << c.given;
        EXPECT_EQ(node->assocFlags & NVM_ASSOC_IO_CONTROLLER, NVM_ASSOC_IO_CONTROLLER);
        EXPECT_EQ(node->fcNode, &fcNode_);
    }
    std::string longName(300, 'n');
    USHORT portId = 0x1234;
    ASSERT_TRUE(FcPortNvmeAddNvmeNode(&fcNode_, longName.c_str(), 9, 32, &portId));
    // New nodes are linked at the tail of the FC node's list, so Blink is the one just added.
    auto* node = NvmBody(CONTAINING_RECORD(fcNode_.nvmeNodes.Blink, NvmeNodeObject, fcNodeLinks));
    EXPECT_EQ(std::string(node->subNqn), longName.substr(0, 255));
    EXPECT_EQ(node->portId, 0x1234);
    EXPECT_EQ(node->assocFlags & NVM_ASSOC_PORT_ID, NVM_ASSOC_PORT_ID);
    // A SUBNQN field with no terminator at all (a discovery log entry) stops at its end.
    std::vector<char> field(256, 'z');
    ASSERT_TRUE(FcPortNvmeAddNvmeNode(&fcNode_, field.data(), 10, 32, nullptr));
    node = NvmBody(CONTAINING_RECORD(fcNode_.nvmeNodes.Blink, NvmeNodeObject, fcNodeLinks));
    EXPECT_EQ(std::strlen(node->subNqn), 255u);
}

TEST_F(NvmeNodeTest, FindMatchesTheWholeSubnqnAndTheChosenControllerId) {
    BuildPool("EnableNVME=1");
    NvmeNodeObjectBody* a = AddNode("nqn.a", 1);
    NvmeNodeObjectBody* b = AddNode("nqn.a", 2);
    NvmeNodeObjectBody* c = AddNode("nqn.ab", 1);
    // The assigned identifier differs from the requested 2, so the lookups below show which of the
    // two fields UseAssigned selects.
    b->assignedCntlId = 7;
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.a", 1, FALSE), a);
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.a", 2, FALSE), b);
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.ab", 1, FALSE), c);
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.a", 7, TRUE), b);
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.a", 7, FALSE), nullptr);
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "NQN.A", 1, FALSE), nullptr);
    // A prefix of a stored name is no match, just as "nqn.a" above must not find "nqn.ab"; the
    // comparison also respects case.
    EXPECT_EQ(FcPortNvmeFindNvmeNode(&fcNode_, "nqn.", 1, FALSE), nullptr);
}

TEST_F(NvmeNodeTest, NamespacesAreRelistedInPlaceUntilTheTableIsFull) {
    BuildPool("EnableNVME=1;NumNVMENS=8");
    NvmeNodeObjectBody* node = AddNode("nqn.ns", 1);
    for (ULONG nsid : {5u, 3u, 9u})
        ASSERT_TRUE(FcPortNvmeAddNS(node, nsid));
    // The listed bit is dropped while the others stay. Adding identifier 3 again must set that bit
    // on the existing entry, keeping its index, which is the LUN, and its ready state.
    FcPortNvmeGetNSEntry(node, 1)->flags = NVM_NS_IN_USE | NVM_NS_READY;  // as after a pass
    ASSERT_TRUE(FcPortNvmeAddNS(node, 3));
    EXPECT_EQ(node->nsCount, 3);
    EXPECT_EQ(FcPortNvmeGetNSEntry(node, 0)->nsid, 5u);
    EXPECT_EQ(FcPortNvmeGetNSEntry(node, 1)->nsid, 3u);
    EXPECT_EQ(FcPortNvmeGetNSEntry(node, 1)->flags, NVM_NS_IN_USE | NVM_NS_READY | NVM_NS_LISTED);
    EXPECT_EQ(FcPortNvmeGetNSEntry(node, 2)->flags, NVM_NS_IN_USE | NVM_NS_LISTED);
    // Five more identifiers join the three present and fill the table of eight.
    for (ULONG nsid = 20; nsid < 25; nsid++)
        ASSERT_TRUE(FcPortNvmeAddNS(node, nsid));
    EXPECT_EQ(node->nsCount, 8);
    EXPECT_FALSE(FcPortNvmeAddNS(node, 99));
    EXPECT_TRUE(FcPortNvmeAddNS(node, 24));  // already listed: still accepted when full
}

// ---- queues ----

TEST_F(NvmeNodeTest, QueueOfThirtyTwoAcceptsEntriesUntilItsTailIsThirtyOne) {
    BuildPool("EnableNVME=1");
    NvmeNodeObjectBody* node = AddNode("nqn.q", 1);
    adapter()->LogErrors = 1;
    USHORT next = 0;
    for (USHORT t = 0; t < 31; t++) {
        ASSERT_EQ(FcPortNvmeGetAdminQEntry(node, &next, nullptr), &node->adminQueue) << t;
        EXPECT_EQ(next, t + 1);
        // The getter only proposes the next tail; the caller stores it once the entry is used.
        // Without this store every pass would be offered the same slot.
        node->adminQueue.tail = next;
    }
    // Tail 31 would advance to 0, which equals the head. One slot always stays empty, because
    // equal head and tail mean an empty queue, so a queue of 32 holds 31 entries.
    EXPECT_EQ(FcPortNvmeGetAdminQEntry(node, &next, nullptr), nullptr);
    // The admin-full value is 0, so the logged number is the bare identifier 129.
    EXPECT_EQ(LoggedIds(), std::vector<uint32_t>{129});
    // The head moves on: room again, and the tail wraps to 0.
    FcPortUpdateSQHead(port(), &node->adminQueue, 1);
    ASSERT_NE(FcPortNvmeGetAdminQEntry(node, &next, nullptr), nullptr);
    EXPECT_EQ(next, 0);
    // With DbgMode bit 0x08 the port never reports the queue full.
    port4()->dbgMode = NVM_DBG_NO_SQ_FULL_CHECK;  // the port's copy of the parameter
    // Tail 0 and head 1 make the next tail equal to the head, which would count as full if the
    // check were on.
    node->adminQueue.tail = 0;
    node->adminQueue.head = 1;
    EXPECT_NE(FcPortNvmeGetAdminQEntry(node, &next, nullptr), nullptr);
}

TEST_F(NvmeNodeTest, EveryQueueServesOnceBeforeAnyServesAgain) {
    BuildPool("EnableNVME=1;NumNVMEIOQ=4");
    NvmeNodeObjectBody* node = AddNode("nqn.r", 1);
    NvmeQueueEntry* q[3];
    for (ULONG i = 0; i < 3; i++)
        q[i] = Connect(node, i, 64);
    std::vector<USHORT> order;
    for (int n = 0; n < 9; n++) {
        USHORT tail = 0;
        NvmeQueueEntry* got = FcPortNvmeAllocIOQ(node, &tail, nullptr);
        ASSERT_NE(got, nullptr);
        order.push_back(got->queueId);
        // Passing the tail commits the post, while null returns the queue with its tail unchanged.
        // Either way the queue goes back for a later round, so a failed post does not cost the
        // queue its place in the rotation.
        FcPortNvmeFreeQEntry(node, got, n % 2 ? &tail : nullptr);
    }
    // Each round of three holds every queue once.
    for (int round = 0; round < 3; round++) {
        std::vector<USHORT> r(order.begin() + 3 * round, order.begin() + 3 * round + 3);
        // The order within a round is not part of the rule, so each round is sorted before it is
        // compared.
        std::sort(r.begin(), r.end());
        EXPECT_EQ(r, (std::vector<USHORT>{1, 2, 3})) << round;
    }
    // Only the good posts (odd n) moved tails: 9 draws, 4 of them kept.
    EXPECT_EQ(q[0]->tail + q[1]->tail + q[2]->tail, 4);
}

TEST_F(NvmeNodeTest, FullOrMissingQueuesEndTheSearchWithTheirReport) {
    BuildPool("EnableNVME=1;NumNVMEIOQ=4");
    adapter()->LogErrors = 1;
    struct Case {
        const char* name;
        ULONG queues;
        uint32_t report;  // 129 | value
    } cases[] = {{"three full", 3, 129 | 512}, {"one full", 1, 129 | 512}, {"none", 0, 129 | 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.event_log().clear();
        NvmeNodeObjectBody* node = AddNode(c.name, 1);
        for (ULONG i = 0; i < c.queues; i++) {
            NvmeQueueEntry* q = Connect(node, i, 2);
            q->tail = 1;  // next tail 0 = head: full
        }
        USHORT tail = 0;
        EXPECT_EQ(FcPortNvmeAllocIOQ(node, &tail, nullptr), nullptr);
        EXPECT_EQ(LoggedIds(), std::vector<uint32_t>{c.report});
        EXPECT_EQ(node->ioqExhaustEvents, 1);
        // The search draws three times even when only one queue exists, so that queue is found
        // full three times. With no queue there is nothing to count, and only the exhaust event is
        // raised.
        EXPECT_EQ(ULONG(node->ioqFullEvents), c.queues ? 3u : 0u);
        // Nothing was lost: every queue is on one of the lists again.
        EXPECT_EQ(ULONG(QueryDepthSList(&node->ioqLists[0]) + QueryDepthSList(&node->ioqLists[1])),
                  c.queues);
    }
}

TEST_F(NvmeNodeTest, ChosenQueueStampsItsConnectionAndSequenceIntoTheIuAndTheWqe) {
    BuildPool("EnableNVME=1");
    NvmeNodeObjectBody* node = AddNode("nqn.stamp", 1);
    NvmeQueueEntry* q = Connect(node, 0, 32);
    const UCHAR connection[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(q->connectionId, connection, 8);
    q->sequence = 0x01020304;
    UCHAR area[96] = {};
    UCHAR wqe[128] = {};
    IocbContext context = {};  // only the two buffers the stamp writes
    context.requestArea = area;
    context.wqe = wqe;
    // The stamp uses the current sequence number and then advances it, so the first command
    // carries the starting value and the second one more.
    for (ULONG sequence : {0x01020304u, 0x01020305u}) {
        USHORT tail = 0;
        ASSERT_EQ(FcPortNvmeAllocIOQ(node, &tail, &context), q);
        FcPortNvmeFreeQEntry(node, q, &tail);
        EXPECT_EQ(std::memcmp(area + 8, connection, 8), 0);
        const UCHAR be[4] = {UCHAR(sequence >> 24), UCHAR(sequence >> 16), UCHAR(sequence >> 8),
                             UCHAR(sequence)};
        // The sequence number travels big-endian, so 0x01020304 must appear as the bytes 01 02 03
        // 04 whatever the host's byte order.
        EXPECT_EQ(std::memcmp(area + 16, be, 4), 0);
        // Twelve bytes, the connection identifier and the sequence number, are repeated in the
        // WQE, and both copies must match.
        EXPECT_EQ(std::memcmp(wqe + 68, area + 8, 12), 0);
    }
    // By reference the WQE carries no copy.
    port4()->dbgMode = NVM_DBG_IU_BY_REFERENCE;  // the port's copy of the parameter
    // The earlier draws left their stamp here; clearing it makes any byte written by the next draw
    // visible.
    std::memset(wqe, 0, sizeof(wqe));
    USHORT tail = 0;
    ASSERT_EQ(FcPortNvmeAllocIOQ(node, &tail, &context), q);
    EXPECT_EQ(std::count(wqe, wqe + 128, 0), 128);
}

TEST_F(NvmeNodeTest, HeadsOnlyMoveForwardAcrossTheWrap) {
    BuildPool("EnableNVME=1");
    NvmeNodeObjectBody* node = AddNode("nqn.h", 1);
    NvmeQueueEntry* q = Connect(node, 0, 8);
    q->head = 6;
    q->tail = 2;  // entries 6, 7, 0 and 1 in flight
    struct Step {
        USHORT head;
        LONG expected;
        LONG stale;
    } steps[] = {{7, 7, 0}, {0, 0, 0}, {7, 0, 1}, {3, 0, 2}, {2, 2, 2}, {9, 2, 3}, {2, 2, 3}};
    for (const Step& s : steps) {
        FcPortUpdateSQHead(port(), q, s.head);
        EXPECT_EQ(q->head, s.expected) << s.head;
        EXPECT_EQ(q->staleHeads, s.stale) << s.head;
    }
}

TEST_F(NvmeNodeTest, ConcurrentCompletionsLeaveTheFurthestHead) {
    BuildPool("EnableNVME=1");
    NvmeNodeObjectBody* node = AddNode("nqn.c", 1);
    NvmeQueueEntry* q = Connect(node, 0, 1024);
    for (int round = 0; round < 20; round++) {
        q->head = 1000;
        q->tail = 999;  // 1,023 entries in flight, across the wrap
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([&, t] {
                // The threads spin until all have been created, so that their updates overlap
                // instead of running one after another.
                while (!go.load()) {
                }
                // Each completion carries the head after its entry; threads interleave them.
                for (int i = t; i < 1023; i += 4)
                    FcPortUpdateSQHead(port(), q, USHORT((1000 + 1 + i) % 1024));
            });
        }
        go = true;
        for (auto& th : threads)
            th.join();
        // The last completion, i = 1022, carries (1001 + 1022) % 1024 = 999. Whatever the
        // interleaving, a late older head must not pull the value back, and an update that loses
        // the compare-exchange must not be dropped if it is still the furthest.
        ASSERT_EQ(q->head, 999) << round;
    }
}

// ---- SCSI addresses ----

TEST_F(NvmeNodeTest, NodeLookupFindsTheFcNodeOrOneOfItsAddressedNvmeNodes) {
    BuildPool("EnableNVME=1");
    NvmeNodeObjectBody* a = AddNode("nqn.a", 1);
    NvmeNodeObjectBody* b = AddNode("nqn.b", 1);
    fcNode_.flags = FC_NODE_SCSI_ADDRESS_HELD;
    fcNode_.scsiAddress = 0x0100;
    b->flags |= NVM_NODE_SCSI_ADDRESS;
    b->scsiAddress = 0x0201;
    // An address left in the field counts only while NVM_NODE_SCSI_ADDRESS is set, so a stale
    // value cannot attract a lookup.
    a->scsiAddress = 0x0302;  // no address flag: not a match
    EXPECT_EQ(CrvNvmeFindNode(&fcNode_, 0x0100), &fcNode_);
    EXPECT_EQ(CrvNvmeFindNode(&fcNode_, 0x0201), b);
    EXPECT_EQ(CrvNvmeFindNode(&fcNode_, 0x0302), nullptr);
}

TEST_F(NvmeNodeTest, AddressLookupRefusesAddressesOutsideTheTable) {
    BuildPool("EnableNVME=1");
    struct Case {
        ULONG path, target;
    } cases[] = {{8, 0}, {0, 128}, {0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}, {7, 200}};
    for (const Case& c : cases)
        EXPECT_EQ(CrvNvmeGetNodeByAddress(adapter(), c.path, c.target), nullptr)
            << c.path << " " << c.target;
}

}  // namespace
}  // namespace crv::testing
