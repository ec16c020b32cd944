// Multi-queue placement: processor and NUMA enumeration, the NUMA layout of find-adapter and its
// failures, placement after the start with its fallback to one queue pair, Storport's performance
// options, the message number of a request and the QoS group bound.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/pool.h"
#include "platform/storport/port_internal.h"
#include "tvport/core/chip.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::storport::Adapter;

class MultiQueueTest : public TvTest {
  protected:
    TvDeviceExtension* StartWith(const std::string& parameters, uint32_t nodes, unsigned msix = 0,
                                 uint32_t processors = 8, uint16_t device = 0x2532) {
        host.topology.numa_nodes = nodes;
        host.topology.processors_per_group = processors;
        sim::tavrin::TavrinConfig config = ConfigFor(device);
        config.msix_table_size = msix;
        model_ = AddAdapter(config);
        SetParameters(parameters);
        adapter_ = Start(*model_);
        ShareTracing();
        a_ = adapter_ != nullptr ? Ext(adapter_) : nullptr;
        return a_;
    }
    template <class F>
    auto Run(F fn) -> decltype(fn()) {
        decltype(fn()) result{};
        AsDriver(sim::kPassiveLevel, [&] { result = fn(); });
        return result;
    }
    // Blocks of the driver still held, by tag (contiguous memory by its kind).
    size_t Held(ULONG tag) {
        size_t n = 0;
        for (const auto& b : host.pool().outstanding("tvport"))
            n += b.tag == tag ? 1 : 0;
        return n;
    }
    size_t HeldContiguous() {
        size_t n = 0;
        for (const auto& b : host.pool().outstanding("tvport"))
            n += b.kind == sim::PoolKind::Contiguous ? 1 : 0;
        return n;
    }
    // Gives back the NUMA layout find-adapter made, so that TvPreQ can be run again.
    void DropLayout() {
        Run([&] {
            a_->Qom |= TV_QOM_SEPARATE_LAYOUT;
            TvFreeAll(a_);
            TvForgetNumaTables(a_);
            return 0;
        });
        a_->Qom |= TV_QOM_NUMA_PERF;
    }

    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
};

TEST_F(MultiQueueTest, GroupEnumerationCountsEveryActiveGroupsProcessors) {
    host.topology.groups = 2;
    host.topology.processors_per_group = 40;  // 80 processors: more than one group holds
    auto model = AddAdapter(0x2532);
    Adapter* adapter = Start(*model);
    ASSERT_NE(adapter, nullptr);
    TvDeviceExtension* a = Ext(adapter);
    EXPECT_TRUE(Run([&] { return TvEnumGroup(a); }));
    EXPECT_EQ(a->ProcessorGroupCount, 2);
    EXPECT_EQ(a->GroupProcessorCount, 80);
    EXPECT_EQ(a->ProcessorCount, 80u);  // what find-adapter took from it
}

TEST_F(MultiQueueTest, NumaPlacementNeedsTwoNodesOrTestnuma) {
    struct Case {
        const char* parameters;
        uint32_t nodes;
        bool numa;
    } cases[] = {
        {"numa=1", 2, true},
        {"numa=1", 1, false},
        {"numa=1;testnuma=1", 1, true},
        {"", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parameters) + " nodes " + std::to_string(c.nodes));
        for (sim::storport::Miniport* m : port().miniports()) {
            if (m->loaded())
                m->unload();
        }
        miniport_ = nullptr;
        ASSERT_NE(StartWith(c.parameters, c.nodes), nullptr);
        EXPECT_EQ((a_->Qom & TV_QOM_NUMA_PERF) != 0, c.numa);
        EXPECT_EQ((a_->Qom & TV_QOM_SEPARATE_LAYOUT) != 0, c.numa);
        EXPECT_EQ(a_->QueueDescriptorTable != nullptr, c.numa);
        EXPECT_EQ(a_->MessageTargetTable != nullptr, c.numa);
        if (c.numa) {
            EXPECT_EQ(a_->NodeCount, c.nodes);
            // The processors in bit order of their nodes' masks: four per node on two nodes.
            for (ULONG p = 0; p < 8; p++) {
                EXPECT_EQ(a_->NumaProcessors[p].Node, c.nodes == 2 ? p / 4 : 0) << p;
            }
        }
        if (c.nodes == 1 && !c.numa) {
            EXPECT_TRUE(HasLine("TvEnum: hinode 00"));
        }
    }
}

TEST_F(MultiQueueTest, OneQueueParameterPlacesNothing) {
    ASSERT_NE(StartWith("numa=1;nq=1", 2), nullptr);
    EXPECT_EQ(a_->NumQueueDescriptors, 1);
    EXPECT_EQ(a_->Qom & (TV_QOM_NUMA_PERF | TV_QOM_SEPARATE_LAYOUT), 0u);
    EXPECT_EQ(a_->QueueDescriptorTable, nullptr);
    EXPECT_EQ(Run([&] { return (ULONG)TvPostInitQueues(a_); }), 1u);
    EXPECT_TRUE(HasLine("NUMA NOT enabled"));
    EXPECT_EQ(HeldContiguous(), 0u);
}

TEST_F(MultiQueueTest, PlacementGivesEveryQueueItsRingsAndTheMessagePerProcessorFlag) {
    struct Case {
        const char* parameters;
        unsigned msix;
        bool per_processor;
    } cases[] = {
        {"numa=1;orq=0", 8, true}, {"numa=1;orq=1;qos=0", 8, false}, {"numa=1;orq=0", 32, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parameters) + " msix " + std::to_string(c.msix));
        for (sim::storport::Miniport* m : port().miniports()) {
            if (m->loaded())
                m->unload();
        }
        miniport_ = nullptr;
        ASSERT_NE(StartWith(c.parameters, 2, c.msix), nullptr);
        ASSERT_GE(a_->NumCqs, 2);  // the start placed the queues
        for (ULONG q = 0; q < a_->NumQueueDescriptors; q++) {
            TvQueueDescriptor* queue = TvGetQueueDescriptor(a_, q);
            ASSERT_NE(queue, nullptr);
            EXPECT_EQ(queue->QueueNumber, q);
            EXPECT_EQ((queue->Flags & TV_QD_ALWAYS) != 0, c.per_processor) << q;
            // The shared request pair without QoS groups: request rings on queues 0 and 1 only.
            const bool request =
                q <= 1 || std::string(c.parameters).find("orq=0") != std::string::npos;
            EXPECT_EQ(queue->RequestRing != nullptr, request) << q;
            EXPECT_EQ(queue->ResponseRing != nullptr, q < a_->NumCqs) << q;
            if (queue->ResponseRing != nullptr) {
                ULONG last;
                std::memcpy(&last, queue->ResponseRing + 63 * 64 + 60, 4);
                EXPECT_EQ(last, 0xDEADDEADu);
                EXPECT_NE(queue->ResponseRingPhysical, 0u);
            }
        }
        // Every ring is contiguous memory: one per request ring and one per response ring.
        size_t rings = 0;
        for (ULONG q = 0; q < a_->NumQueueDescriptors; q++) {
            rings += (TvGetQueueDescriptor(a_, q)->RequestRing != nullptr) +
                     (TvGetQueueDescriptor(a_, q)->ResponseRing != nullptr);
        }
        EXPECT_EQ(HeldContiguous(), rings);
        // A second start (as recovery runs it) places on the same rings: nothing more is held.
        EXPECT_EQ(Run([&] { return (ULONG)TvPostInitQueues(a_); }), 0u);
        EXPECT_EQ(HeldContiguous(), rings);
    }
}

TEST_F(MultiQueueTest, TableAllocationFailuresTurnNumaPlacementOffAndFreeWhatWasTaken) {
    struct Case {
        unsigned
            skip;  // pool allocations of TvPreQ let through: tables, pointer table, descriptors
        ULONG qomko;
    } cases[] = {{0, 0x00100000}, {1, 0x00200000}, {2, 0x00200000}};
    ASSERT_NE(StartWith("numa=1;orq=0", 2), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        DropLayout();
        a_->Qomko = 0;
        host.faults().arm("StorPortAllocatePool", 1, c.skip);
        const ULONG status = Run([&] { return TvPreQ(a_); });
        EXPECT_NE(status, 0u);
        EXPECT_NE(status, 0xC1000001u);
        EXPECT_EQ(a_->Qomko, c.qomko);
        EXPECT_EQ(a_->Qom & (TV_QOM_NUMA_PERF | TV_QOM_SEPARATE_LAYOUT | TV_QOM_DESCRIPTOR_TABLE),
                  0u);
        EXPECT_EQ(a_->QueueMessageTargets, nullptr);
        EXPECT_EQ(a_->MessageTargetTable, nullptr);
        EXPECT_EQ(a_->QueueDescriptorTable, nullptr);
        EXPECT_EQ(Held(TV_TAG_MQ_NUMA), 0u);
        EXPECT_EQ(Held(TV_TAG_MQ_TABLE), 0u);
        // The descriptor array serves instead of the pointer table.
        EXPECT_EQ(TvGetQueueDescriptor(a_, 0), a_->QueueDescriptors);
    }
}

TEST_F(MultiQueueTest, PoolcontRingFailureAtFindTimeDropsTheNumaLayout) {
    ASSERT_NE(StartWith("numa=1;orq=0;poolcont=1", 2), nullptr);
    ASSERT_NE(a_->Qom & TV_QOM_POOL_CONTIGUOUS, 0u);
    ASSERT_GT(HeldContiguous(), 0u);  // every ring allocated at find time
    DropLayout();
    EXPECT_EQ(HeldContiguous(), 0u);
    a_->Qom |= TV_QOM_POOL_CONTIGUOUS;
    host.faults().arm("StorPortAllocateContiguousMemorySpecifyCacheNode", 1, 3);
    EXPECT_EQ(Run([&] { return TvPreQ(a_); }), 0xC1000001u);
    EXPECT_NE(a_->Qom & TV_QOM_NODE_ALLOC_FAILED, 0u);
    EXPECT_EQ(a_->Qom & (TV_QOM_NUMA_PERF | TV_QOM_POOL_CONTIGUOUS | TV_QOM_SEPARATE_LAYOUT |
                         TV_QOM_POOL_REQUEST_RINGS | TV_QOM_DESCRIPTOR_TABLE),
              0u);
    EXPECT_EQ(HeldContiguous(), 0u);
    EXPECT_TRUE(HasLine("TvPreQ: status"));
}

TEST_F(MultiQueueTest, NodeRingFailureFallsBackToOneQueuePair) {
    struct Case {
        unsigned skip;  // ring allocations let through: queue 0's request ring comes first
        ULONG qomko;
    } cases[] = {{0, 0x04000000}, {1, 0x08000000}, {4, 0x04000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip);
        for (sim::storport::Miniport* m : port().miniports()) {
            if (m->loaded())
                m->unload();
        }
        miniport_ = nullptr;
        // The start's placement meets the failure (find-adapter allocates no ring with `numa`).
        host.faults().arm("StorPortAllocateContiguousMemorySpecifyCacheNode", 1, c.skip);
        ASSERT_NE(StartWith("numa=1;orq=0", 2), nullptr);
        EXPECT_TRUE(HasLine("TvInitializeAdapter: PerfPostQ error"));
        EXPECT_EQ(a_->Qom, 0x20000000u);
        EXPECT_EQ(a_->Qomko & (0x04000000u | 0x08000000u), c.qomko);
        EXPECT_EQ(a_->AdapterFlags & TV_AF_DISABLED, 0u);  // it runs on one queue pair
        EXPECT_EQ(a_->NumCqs, 1);
        EXPECT_EQ(a_->NumRqs, 1);
        EXPECT_EQ(a_->NumQueueDescriptors, 1);
        EXPECT_EQ(a_->QueueDescriptorTable, nullptr);
        EXPECT_EQ(a_->MessageTargetTable, nullptr);
        EXPECT_EQ(HeldContiguous(), 0u);
        EXPECT_EQ(Held(TV_TAG_MQ_NUMA) + Held(TV_TAG_MQ_TABLE) + Held(TV_TAG_MQ_DESCRIPTOR), 0u);
        // Queue 0 lies in the record and the queue ring area of the uncached extension.
        TvQueueDescriptor* queue = TvGetQueueDescriptor(a_, 0);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue, a_->QueueDescriptors);
        const PUCHAR area = a_->UncachedRegion[TV_UR_QUEUE_RINGS];
        EXPECT_GE(queue->RequestRing, area);
        EXPECT_LT(queue->ResponseRing, area + a_->UncachedRegionBytes[TV_UR_QUEUE_RINGS]);
    }
}

// Without the message-target table the placement cannot know a message's node: the adapter runs
// on one queue pair, as after a failed ring allocation, though no allocation failed (no Qom bit
// 29), and what the layout held is freed.
TEST_F(MultiQueueTest, MissingMessageTargetTableFallsBackToOneQueuePair) {
    ASSERT_NE(StartWith("numa=1;orq=0", 2), nullptr);
    DropLayout();
    ASSERT_EQ(Run([&] { return TvPreQ(a_); }), 0u);
    ASSERT_NE(a_->MessageTargetTable, nullptr);
    a_->MessageTargetTable = nullptr;  // the table missing: no allocation of this build leaves it
    EXPECT_EQ(Run([&] { return ULONG(TvPostInitQueues(a_)); }), 2u);
    EXPECT_EQ(a_->Qom, 0u);
    EXPECT_EQ(a_->NumCqs, 1);
    EXPECT_EQ(a_->NumRqs, 1);
    EXPECT_EQ(a_->NumQueueDescriptors, 1);
    EXPECT_EQ(a_->QueueDescriptorTable, nullptr);
    EXPECT_EQ(TvGetQueueDescriptor(a_, 0), a_->QueueDescriptors);
    EXPECT_NE(a_->QueueDescriptors[0].RequestRing, nullptr);
    EXPECT_EQ(HeldContiguous(), 0u);
    EXPECT_EQ(Held(TV_TAG_MQ_NUMA) + Held(TV_TAG_MQ_TABLE) + Held(TV_TAG_MQ_DESCRIPTOR), 0u);
}

TEST_F(MultiQueueTest, PerformanceOptionsFollowTheQueuesAndFallBackToRedirectionOnly) {
    ASSERT_NE(StartWith("numa=1;orq=0;nq=4", 2), nullptr);
    const PERF_CONFIGURATION_DATA& applied = adapter_->record().perf;
    // Four response queues with the NUMA tables: redirection, concurrent channels, locality and
    // the message range 0-3, with the message table as the targets.
    EXPECT_EQ(applied.Flags, 0x1u | 0x2u | 0x4u | 0x8u);
    EXPECT_EQ(applied.FirstRedirectionMessageNumber, 0u);
    EXPECT_EQ(applied.LastRedirectionMessageNumber, 3u);
    EXPECT_NE(a_->Qom & TV_QOM_MESSAGE_TARGETS, 0u);
    // Storport filled the message table: 8 messages on 8 processors, message m on processor m;
    // processors 0-3 are node 0, 4-7 node 1.
    for (ULONG m = 0; m < 8; m++) {
        EXPECT_EQ(a_->MessageAffinity[m].Mask, KAFFINITY(1) << m) << m;
        EXPECT_EQ(a_->MessageTargetTable[m].Node, m / 4) << m;
    }
    // Each response ring lies on the node of its queue's message.
    for (ULONG q = 0; q < a_->NumCqs; q++) {
        const PUCHAR ring = TvGetQueueDescriptor(a_, q)->ResponseRing;
        bool found = false;
        for (const auto& c : adapter_->contiguous_allocations()) {
            if (c.address == ring) {
                found = true;
                EXPECT_EQ(c.preferred_node, q / 4) << q;
            }
        }
        EXPECT_TRUE(found) << q;
    }
    EXPECT_NE(a_->ExtraFlags & TV_XF_MSIX_MQ, 0u);

    // The first set refused: DPC redirection alone, message targets forgotten.
    host.faults().arm("StorPortInitializePerfOpts", 1, 1);
    EXPECT_EQ(Run([&] { return TvInitPerfSupport(a_); }), 0u);
    EXPECT_EQ(adapter_->record().perf.Flags, 0x1u);
    EXPECT_EQ(a_->Qom & TV_QOM_MESSAGE_TARGETS, 0u);
    EXPECT_NE(a_->ExtraFlags & TV_XF_MSIX_MQ, 0u);
    // Both refused: no per-request message numbers.
    host.faults().arm("StorPortInitializePerfOpts", 2, 1);
    EXPECT_NE(Run([&] { return TvInitPerfSupport(a_); }), 0u);
    EXPECT_EQ(a_->ExtraFlags & TV_XF_MSIX_MQ, 0u);
}

TEST_F(MultiQueueTest, MessageNumberOfARequestIsNoneWithoutPerRequestMessagesOrAnAnswer) {
    ASSERT_NE(StartWith("orq=0;nq=4", 1), nullptr);
    ASSERT_EQ(a_->NumCqs, 4);
    SCSI_REQUEST_BLOCK srb{};
    ULONG mid = 0;
    // Per-request messages off: Storport is not asked.
    a_->ExtraFlags &= ~TV_XF_MSIX_MQ;
    host.faults().arm("StorPortGetStartIoPerfParams");
    AsDriver(sim::kDispatchLevel, [&] { mid = TvGetMid(a_, &srb); });
    EXPECT_EQ(mid, 0xFFFFFFFFu);
    EXPECT_EQ(host.faults().fired("StorPortGetStartIoPerfParams"), 0u);
    // On: a refused call gives no message either.
    a_->ExtraFlags |= TV_XF_MSIX_MQ;
    AsDriver(sim::kDispatchLevel, [&] { mid = TvGetMid(a_, &srb); });
    EXPECT_EQ(mid, 0xFFFFFFFFu);
    EXPECT_EQ(host.faults().fired("StorPortGetStartIoPerfParams"), 1u);
    // A request Storport does not hold is refused by Storport: no message.
    AsDriver(sim::kDispatchLevel, [&] { mid = TvGetMid(a_, &srb); });
    EXPECT_EQ(mid, 0xFFFFFFFFu);
}

// What start-I/O learnt of each request: Storport's message for it and TvGetMid's answer.
struct MidSeen {
    ULONG storport;
    ULONG mid;
};
std::vector<MidSeen> g_mids;

BOOLEAN MidStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    TvDeviceExtension* a = (TvDeviceExtension*)DeviceExtension;
    STARTIO_PERFORMANCE_PARAMETERS params{};
    params.Version = STOR_STARTIO_PERF_VERSION;
    params.Size = sizeof(params);
    const ULONG asked = StorPortGetStartIoPerfParams(a, Srb, &params);
    g_mids.push_back(
        {asked == STOR_STATUS_SUCCESS ? params.MessageNumber : 0xFFFFFFFF, TvGetMid(a, Srb)});
    SrbSetSrbStatus(Srb, SRB_STATUS_SUCCESS);
    StorPortNotification(RequestComplete, a, Srb);
    return TRUE;
}

TEST_F(MultiQueueTest, MessageNumberOfAHeldRequestIsItsMessageBelowTheQueueCountElseZero) {
    ASSERT_NE(StartWith("orq=0;nq=4", 1), nullptr);
    ASSERT_EQ(a_->NumCqs, 4);
    ASSERT_NE(a_->ExtraFlags & TV_XF_MSIX_MQ, 0u);
    adapter_->record().hw.HwStartIo = MidStartIo;
    g_mids.clear();
    for (uint32_t p = 0; p < 8; ++p) {
        sim::storport::ScsiRequest r;
        r.cdb = {0x00, 0, 0, 0, 0, 0};
        r.processor = p;
        adapter_->execute(r);
    }
    ASSERT_EQ(g_mids.size(), 8u);
    bool below = false, at_count = false;
    for (const MidSeen& m : g_mids) {
        ASSERT_NE(m.storport, 0xFFFFFFFFu);
        EXPECT_EQ(m.mid, m.storport < 4 ? m.storport : 0u) << m.storport;
        below = below || (m.storport != 0 && m.storport < 4);
        at_count = at_count || m.storport == 4;
    }
    EXPECT_TRUE(below) << "a message below the completion-queue count";
    EXPECT_TRUE(at_count) << "a message equal to it";
}

TEST_F(MultiQueueTest, QosGroupBeyondTheLastIsRefused) {
    ASSERT_NE(StartWith("orq=0;nq=4", 1), nullptr);
    const size_t before = model_->state().mailbox_history.size();
    const USHORT levels = a_->QosGroupCount;
    EXPECT_FALSE(Run([&] { return TvInitMqQosFw(a_, (USHORT)(levels + 2)); }));
    EXPECT_TRUE(HasLine("TvInitMqQosFw: QoSg (" + std::to_string(levels + 2) + ") > " +
                        std::to_string(levels + 1)));
    EXPECT_EQ(model_->state().mailbox_history.size(), before);
}

}  // namespace
}  // namespace tv::testing
