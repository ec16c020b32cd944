// Multi-queue and NUMA placement through the Storport stand-in: message targets and the
// device's node from the performance options, the issuing processor of every request and the
// message its completion arrives on, the topology queries and their fault points, and
// contiguous memory and request buffers placed below or across 4 GiB.
#include <algorithm>
#include <cstring>
#include <ostream>

#include "storport_fixture.h"
#include "topology.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;

constexpr LunAddress kLun0{0, 0, 0};
// The first address that needs more than 32 bits, so k4G - 1 is the last byte below the line and
// k4G the first one above it.
constexpr uint64_t k4G = 0x100000000ull;

// The node count is for the whole machine, not per group: layout(1, 16, 2) splits sixteen
// processors into two nodes of eight, while layout(2, 64, 2) makes each group of 64 a node of its
// own.
ProcessorTopology layout(uint16_t groups, uint32_t per_group, uint32_t nodes) {
    ProcessorTopology t;
    t.groups = groups;
    t.processors_per_group = per_group;
    t.numa_nodes = nodes;
    t.threads_per_core = 2;
    return t;
}

class NumaTest : public StorportTest {
  protected:
    // The test miniport on a machine of `topology`, its adapter on `node` with an MSI-X table
    // of `vectors` entries (one message granted per processor up to that).
    Adapter* start_on(ProcessorTopology topology, unsigned vectors, uint32_t node,
                      const std::string& parameters) {
        // Topology, model and node are all in place before start(), because the miniport picks its
        // message targets and the adapter its node while starting. The node is set after
        // add_model(), on the function that goes with that model.
        host.topology = topology;
        RamdiskConfig config;
        config.msix_vectors = vectors;
        add_model(config);
        function().set_numa_node(node);
        return start(parameters);
    }

    // Asks the running miniport for its own record through its private IOCTL. The interrupt and
    // StartIo counts in it keep growing, so tests that need the effect of some I/O take one record
    // before and one after and compare the two.
    TM_LOCALITY locality(Adapter& a) {
        IoctlMiniportResult r = a.ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_LOCALITY,
                                                 std::vector<uint8_t>(sizeof(TM_LOCALITY)));
        TM_LOCALITY l{};
        EXPECT_EQ(r.return_code, static_cast<uint32_t>(TM_RETURN_OK));
        // A short reply leaves the record zeroed, so the caller's expectations fail on zeros
        // instead of the copy reading past the end of the data.
        if (r.data.size() >= sizeof l)
            std::memcpy(&l, r.data.data(), sizeof l);
        return l;
    }

    // READs of one block issued from each processor in `issuers`, all outstanding at once.
    void read_from(Adapter& a, const std::vector<uint32_t>& issuers) {
        std::vector<uint64_t> ids;
        for (uint32_t p : issuers) {
            ScsiRequest request;
            request.address = kLun0;
            // READ(10): bytes 2 to 5 hold the block address, most significant byte first, here 8,
            // and bytes 7 and 8 the block count, here 1, which matches the 512-byte buffer below.
            request.cdb = {SCSIOP_READ, 0, 0, 0, 0, 8, 0, 0, 1, 0};
            request.direction = DataDirection::In;
            request.data.assign(512, 0);
            // A machine-wide index, not a number within a group: with 64 processors per group, 70
            // means group 1, number 6.
            request.processor = p;
            ids.push_back(a.submit(request));
        }
        // The host runs only after the last submit, which is what leaves the requests outstanding
        // together. The deadline is measured on the host's own clock, five seconds from now.
        host.run_until(
            [&] {
                return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return a.done(id); });
            },
            host.now() + 5 * kSecond);
        for (uint64_t id : ids) {
            ScsiResult r = a.take_result(id);
            EXPECT_TRUE(r.ok()) << r.port_error;
        }
    }
};

// ---- message targets and the device's node ------------------------------------------------------

struct TargetCase {
    const char* name;
    ProcessorTopology topology;
    // An upper limit on the messages. The number expected to be granted is the size of the
    // processors list below.
    unsigned vectors;
    uint32_t node;                     // the adapter's NUMA node
    std::vector<uint32_t> processors;  // the processor (global index) each message targets
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class Targets : public NumaTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, OneProcessorPerGrantedMessageSpreadOverNodesAndGroups) {
    const TargetCase& c = GetParam();
    Adapter* a = start_on(c.topology, c.vectors, c.node, "locality=1 timer=0");
    ASSERT_NE(a, nullptr);
    // Fatal on a mismatch, because the loop below uses the size of the expected list to index the
    // reported targets.
    ASSERT_EQ(a->message_count(), c.processors.size());
    TM_LOCALITY l = locality(*a);
    EXPECT_EQ(l.PerfStatus, STOR_STATUS_SUCCESS);
    EXPECT_EQ(l.Messages, c.processors.size());
    // Two of the cases put the adapter on node 1 and still expect the first message on processor
    // 0: the device's node is reported, but it does not shift the targets.
    EXPECT_EQ(l.DeviceNode, c.node);
    for (size_t m = 0; m < c.processors.size(); ++m) {
        // Splits the global index into group and bit: 72 gives group 1 and bit 8. The fixed 64
        // suits cases with a single group or with full groups of 64; a case with several smaller
        // groups would have to divide by processors_per_group, as the Issuers test does.
        EXPECT_EQ(l.MessageTargets[m].Group, c.processors[m] / 64) << "message " << m;
        // The one is a KAFFINITY because the bit can lie above 31: processor 120 is bit 56 of
        // group 1, which a shifted int could not hold.
        EXPECT_EQ(l.MessageTargets[m].Mask, KAFFINITY{1} << (c.processors[m] % 64))
            << "message " << m;
    }
}

// Targets lie processors / messages apart: 16 / 4 gives steps of 4, and 128 / 16 gives steps of 8,
// so messages 0 to 7 fall in group 0 and 8 to 15 in group 1. The case name becomes part of the
// test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Machines, Targets,
    ::testing::Values(
        TargetCase{"OneNodeEightProcessors", layout(1, 8, 1), 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        TargetCase{"TwoNodesFourMessages", layout(1, 16, 2), 4, 1, {0, 4, 8, 12}},
        TargetCase{"TwoGroupsOf64",
                   layout(2, 64, 2),
                   16,
                   1,
                   {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NumaTest, LocalityWithoutATargetArrayIsRefused) {
    Adapter* a = start_on(layout(1, 8, 1), 8, 0, "timer=0");
    ASSERT_NE(a, nullptr);
    as_miniport(*a, kPassiveLevel, [&] {
        // Zeroing the structure leaves MessageTargets null while the flags below ask for locality,
        // which needs that array. This is the combination that has to be refused.
        PERF_CONFIGURATION_DATA perf{};
        perf.Version = STOR_PERF_VERSION_4;
        perf.Size = sizeof perf;
        perf.Flags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_ADV_CONFIG_LOCALITY;
        // FALSE asks to apply the options; TRUE would only query which ones are supported.
        EXPECT_EQ(StorPortInitializePerfOpts(a->device_extension(), FALSE, &perf),
                  STOR_STATUS_INVALID_PARAMETER);
    });
}

// Both cases start the same loaded miniport, so a refused start must return null with an error
// text and leave the miniport usable for the next attempt. With two nodes the valid numbers are 0
// and 1, so node 2 is the first one missing; in the second case 8 processors do not divide by 3.
TEST_F(NumaTest, NoAdapterStartsOnANodeOrAMachineThatCannotBe) {
    struct Case {
        ProcessorTopology topology;
        uint32_t node;
        const char* error;
    } cases[] = {
        {layout(1, 8, 2), 2, "is on NUMA node 2, the machine has 2"},
        {layout(1, 8, 3), 0, "not a machine Windows runs on: 3 NUMA nodes cannot split 8"},
    };
    add_model();
    set_parameters("");
    Miniport* m = load();
    ASSERT_NE(m, nullptr);
    for (const Case& c : cases) {
        // Changed after the miniport is loaded: topology and node are judged at each start, not at
        // load time.
        host.topology = c.topology;
        function().set_numa_node(c.node);
        std::string error;
        EXPECT_EQ(m->start(function(), {}, &error), nullptr);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// ---- issuing processors and completion messages ---------------------------------------------

struct IssueCase {
    const char* name;
    ProcessorTopology topology;
    unsigned vectors;
    std::vector<uint32_t> issuers;   // one READ from each
    // Listed in the order of the issuers for the reader, but the test compares only the set of
    // messages, so order and repeats do not affect the outcome.
    std::vector<uint32_t> messages;  // the message each one completes on
};

void PrintTo(const IssueCase& c, std::ostream* os) {
    *os << c.name;
}

class Issuers : public NumaTest, public ::testing::WithParamInterface<IssueCase> {};

TEST_P(Issuers, StartIoRunsOnTheIssuerAndTheCompletionArrivesOnItsMessage) {
    const IssueCase& c = GetParam();
    Adapter* a = start_on(c.topology, c.vectors, 0, "locality=1 timer=0");
    ASSERT_NE(a, nullptr);
    // Taken after the adapter has started, so that whatever start-up itself counted drops out of
    // the differences below.
    TM_LOCALITY before = locality(*a);
    read_from(*a, c.issuers);
    TM_LOCALITY after = locality(*a);

    // One slot per processor of the machine, indexed globally. Processors that issue nothing keep
    // a zero that is checked too, so a StartIo on the wrong processor fails twice: once where it
    // is missing and once where it appears.
    std::vector<uint32_t> expected_starts(processor_count(c.topology), 0);
    for (uint32_t p : c.issuers)
        expected_starts[p]++;
    for (uint32_t p = 0; p < expected_starts.size(); ++p) {
        // The counters are kept by group and number within the group, so the global index is
        // split: 70 with 64 per group gives g = 1 and n = 6.
        uint32_t g = p / c.topology.processors_per_group, n = p % c.topology.processors_per_group;
        EXPECT_EQ(after.StartIos[g][n] - before.StartIos[g][n], expected_starts[p])
            << "processor " << p;
    }
    std::vector<bool> expected_messages(a->message_count(), false);
    // Records whether a message should fire, not how often. Eight requests from processor 5 all
    // mark message 5, and the check holds whether their completions share an interrupt or take one
    // each.
    for (uint32_t m : c.messages)
        expected_messages[m] = true;
    for (uint32_t m = 0; m < expected_messages.size(); ++m) {
        bool interrupted = after.MessageInterrupts[m] > before.MessageInterrupts[m];
        EXPECT_EQ(interrupted, expected_messages[m]) << "message " << m;
        if (!interrupted)
            continue;
        // The message's interrupt routine ran on the processor the message targets.
        const GROUP_AFFINITY& target = after.MessageTargets[m];
        EXPECT_EQ(after.MessageProcessor[m].Group, target.Group) << "message " << m;
        // The interrupt's processor is recorded as a number and the target as a mask, so the
        // number becomes a single bit for the comparison. This also requires the target mask to
        // have exactly that one bit set.
        EXPECT_EQ(KAFFINITY{1} << after.MessageProcessor[m].Number, target.Mask) << "message " << m;
    }
}

// In the last case 128 processors share 16 messages, eight to a message: 70 / 8 gives message 8,
// 127 / 8 gives 15 and 1 / 8 gives 0. Message 8 targets processor 64, so requests from group 1
// complete in group 1.
INSTANTIATE_TEST_SUITE_P(
    Machines, Issuers,
    ::testing::Values(
        IssueCase{"EightProcessorsOnEightMessages",
                  layout(1, 8, 1),
                  8,
                  {3, 0, 7, 1, 6, 2, 5, 4},
                  {0, 1, 2, 3, 4, 5, 6, 7}},
        IssueCase{"OneProcessorOnItsOneMessage", layout(1, 8, 1), 8, {5, 5, 5, 5, 5, 5, 5, 5}, {5}},
        // Messages target processors 0, 4, 8 and 12: each request goes to the nearest at or below
        // it.
        IssueCase{
            "SixteenProcessorsOnFourMessages", layout(1, 16, 2), 4, {5, 13, 3, 8}, {1, 3, 0, 2}},
        IssueCase{"SecondGroup", layout(2, 64, 2), 16, {70, 127, 1}, {8, 15, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sixteen reads that name no processor, over eight processors, make two each. As 16 is a multiple
// of 8, the result is the same whichever processor the turn starts with.
TEST_F(NumaTest, RequestsWithoutAProcessorTakeTurnsOverEveryProcessor) {
    Adapter* a = start_on(layout(1, 8, 1), 8, 0, "locality=1 timer=0");
    ASSERT_NE(a, nullptr);
    TM_LOCALITY before = locality(*a);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(a->read(kLun0, static_cast<uint64_t>(i), 1).ok());
    TM_LOCALITY after = locality(*a);
    for (uint32_t p = 0; p < 8; ++p)
        EXPECT_EQ(after.StartIos[0][p] - before.StartIos[0][p], 2u) << "processor " << p;
}

TEST_F(NumaTest, AProcessorTheMachineLacksIsRefusedBeforeTheMiniportSeesIt) {
    Adapter* a = start_on(layout(1, 8, 1), 8, 0, "timer=0");
    ASSERT_NE(a, nullptr);
    // The count must be unchanged at the end: this proves that the request was turned away before
    // it was started, rather than failed by the miniport.
    uint64_t started = a->counters().started;
    ScsiRequest request;
    request.address = kLun0;
    request.cdb = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    // The machine has processors 0 to 7, so 8 is the first index out of range.
    request.processor = 8;
    ScsiResult r = a->execute(request);
    EXPECT_NE(r.port_error.find("processor 8 does not exist"), std::string::npos) << r.port_error;
    EXPECT_EQ(a->counters().started, started);
}

// ---- the topology queries ---------------------------------------------------------------------

TEST_F(NumaTest, QueriesDescribeAMachineOfTwoGroupsAndTwoNodes) {
    Adapter* a = start_on(layout(2, 64, 2), 16, 1, "timer=0");
    ASSERT_NE(a, nullptr);
    void* ext = a->device_extension();
    // Set before entering the miniport's context, since the queries below answer for the current
    // processor. 70 is 64 + 6, hence group 1 and number 6.
    host.set_current_processor(70);
    as_miniport(*a, kDispatchLevel, [&] {
        PROCESSOR_NUMBER current{};
        EXPECT_EQ(StorPortGetCurrentProcessorNumber(ext, &current), STOR_STATUS_SUCCESS);
        EXPECT_EQ(current.Group, 1);
        EXPECT_EQ(current.Number, 6);
        ULONG highest = 0, nodes = 0;
        EXPECT_EQ(StorPortGetHighestNodeNumber(ext, &highest), STOR_STATUS_SUCCESS);
        // A highest number, counted from zero, next to a plain count: two nodes give 1 here and 2
        // below.
        EXPECT_EQ(highest, 1u);
        EXPECT_EQ(StorPortGetActiveNodeCount(ext, &nodes), STOR_STATUS_SUCCESS);
        EXPECT_EQ(nodes, 2u);
        GROUP_AFFINITY node{};
        EXPECT_EQ(StorPortGetNodeAffinity(ext, 1, &node), STOR_STATUS_SUCCESS);
        EXPECT_EQ(node.Group, 1);
        // Node 1 owns the whole of group 1, so all 64 bits of the mask are set.
        EXPECT_EQ(node.Mask, ~KAFFINITY{0});
        EXPECT_EQ(StorPortGetNodeAffinity(ext, 2, &node), STOR_STATUS_INVALID_PARAMETER);
        // The reply is a variable-length record with pointer-sized masks, so it gets a raw buffer
        // with room to spare, aligned for those fields.
        alignas(8) uint8_t buffer[256];
        auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer);
        ULONG length = sizeof buffer;
        ASSERT_EQ(
            StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationNumaNode, info, &length),
            STOR_STATUS_SUCCESS);  // the current processor's
        EXPECT_EQ(info->NumaNode.NodeNumber, 1u);
        EXPECT_EQ(info->NumaNode.GroupMask.Group, 1);
    });
}

TEST_F(NumaTest, EveryTopologyQueryIsAFaultPoint) {
    // Two groups and two nodes, so that the queries for group 1 and node 1 in the table name
    // something that exists and can succeed once the fault has been spent.
    Adapter* a = start_on(layout(2, 8, 2), 4, 0, "timer=0");
    ASSERT_NE(a, nullptr);
    void* ext = a->device_extension();
    PROCESSOR_NUMBER number{};
    USHORT groups = 0;
    KAFFINITY mask = 0;
    ULONG count = 0;
    GROUP_AFFINITY affinity{};
    alignas(8) uint8_t buffer[256];
    auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer);
    // Each fault point bears the name of the routine it makes fail. The calls capture the locals
    // above by reference and run before this test returns, so those locals outlive them.
    struct Case {
        const char* point;
        std::function<ULONG()> call;
    } cases[] = {
        {"StorPortGetCurrentProcessorNumber",
         [&] { return StorPortGetCurrentProcessorNumber(ext, &number); }},
        {"StorPortGetActiveGroupCount", [&] { return StorPortGetActiveGroupCount(ext, &groups); }},
        {"StorPortGetGroupAffinity", [&] { return StorPortGetGroupAffinity(ext, 1, &mask); }},
        {"StorPortGetActiveNodeCount", [&] { return StorPortGetActiveNodeCount(ext, &count); }},
        {"StorPortGetNodeAffinity", [&] { return StorPortGetNodeAffinity(ext, 1, &affinity); }},
        {"StorPortGetHighestNodeNumber", [&] { return StorPortGetHighestNodeNumber(ext, &count); }},
        {"StorPortGetLogicalProcessorRelationship",
         [&] {
             // Set anew in each call because the parameter works both ways: buffer size going in,
             // length of the answer coming out.
             ULONG length = sizeof buffer;
             return StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationProcessorCore,
                                                            info, &length);
         }},
    };
    as_miniport(*a, kDispatchLevel, [&] {
        for (const Case& c : cases) {
            // An armed point fails one call and is then used up: the first call reports failure,
            // the count shows one firing, and the second call succeeds without any disarming.
            host.faults().arm(c.point);
            EXPECT_EQ(c.call(), STOR_STATUS_UNSUCCESSFUL) << c.point;
            EXPECT_EQ(host.faults().fired(c.point), 1u) << c.point;
            EXPECT_EQ(c.call(), STOR_STATUS_SUCCESS) << c.point;
        }
    });
}

// ---- contiguous memory and buffers around 4 GiB
// --------------------------------------------------

TEST_F(NumaTest, ContiguousMemoryHonoursItsLimitsAndKeepsItsNode) {
    Adapter* a = start_on(layout(1, 16, 2), 4, 0, "timer=0");
    ASSERT_NE(a, nullptr);
    void* ext = a->device_extension();
    // The block is two pages. Placed at 4 GiB - 4096, it has one page on either side of the line;
    // with a 4 GiB boundary that is forbidden, so the same placement has to move up to exactly 4
    // GiB. In the last case lowest is 8 GiB and highest 4 GiB, an empty range.
    struct Case {
        const char* what;
        uint64_t place;  // placement of the next physical pages (0: where they are)
        uint64_t lowest, highest, boundary;
        ULONG node;
        MEMORY_CACHING_TYPE cache;
        ULONG status;
        uint64_t physical;  // 0: anywhere the limits allow
    } cases[] = {
        {"across 4 GiB without a boundary", k4G - 4096, 0, ~0ull, 0, 1, MmCached,
         STOR_STATUS_SUCCESS, k4G - 4096},
        {"a 4-GiB boundary keeps it on one side", k4G - 4096, 0, ~0ull, k4G, 1, MmCached,
         STOR_STATUS_SUCCESS, k4G},
        {"below 4 GiB when the highest address says so", 0, 0, k4G - 1, 0, MM_ANY_NODE_OK,
         MmNonCached, STOR_STATUS_SUCCESS, 0},
        {"at or above the lowest address", 0, 3 * k4G, ~0ull, 0, 0, MmCached, STOR_STATUS_SUCCESS,
         3 * k4G},
        {"no memory between lowest and highest", 0, 2 * k4G, k4G, 0, 0, MmCached,
         STOR_STATUS_INSUFFICIENT_RESOURCES, 0},
    };
    for (const Case& c : cases) {
        if (c.place != 0)
            host.dma().place_next(c.place);
        PVOID block = nullptr;
        PHYSICAL_ADDRESS lowest, highest, boundary;
        // QuadPart is signed, so an upper limit of ~0ull is passed as -1. The comparison with
        // b.highest below shows that it comes back as the full unsigned range.
        lowest.QuadPart = static_cast<LONGLONG>(c.lowest);
        highest.QuadPart = static_cast<LONGLONG>(c.highest);
        boundary.QuadPart = static_cast<LONGLONG>(c.boundary);
        // Filled in by the lambda and asserted outside it, because a failed ASSERT inside would
        // leave the lambda but not the test.
        ULONG status = 0;
        as_miniport(*a, kDispatchLevel, [&] {
            status = StorPortAllocateContiguousMemorySpecifyCacheNode(
                ext, 2 * 4096, lowest, highest, boundary, c.cache, c.node, &block);
        });
        ASSERT_EQ(status, c.status) << c.what;
        std::vector<ContiguousAllocation> held = a->contiguous_allocations();
        // A refused allocation must leave the pointer null and nothing on the adapter's books.
        // There is nothing to free, so the case ends here.
        if (status != STOR_STATUS_SUCCESS) {
            EXPECT_EQ(block, nullptr) << c.what;
            EXPECT_TRUE(held.empty()) << c.what;
            continue;
        }
        // Exactly one, which relies on every earlier case having freed its block.
        ASSERT_EQ(held.size(), 1u) << c.what;
        const ContiguousAllocation& b = held[0];
        ULONG length = 0;
        STOR_PHYSICAL_ADDRESS pa{};
        as_miniport(*a, kDispatchLevel,
                    [&] { pa = StorPortGetPhysicalAddress(ext, nullptr, block, &length); });
        EXPECT_EQ(b.address, block) << c.what;
        EXPECT_EQ(b.bytes, 2u * 4096) << c.what;
        EXPECT_EQ(b.physical, static_cast<uint64_t>(pa.QuadPart)) << c.what;
        // The length is how far the memory runs on physically from this address, so at least two
        // pages means the block is contiguous.
        EXPECT_GE(length, 2u * 4096) << c.what;
        if (c.physical != 0) {
            EXPECT_EQ(b.physical, c.physical) << c.what;
        }
        EXPECT_GE(b.physical, c.lowest) << c.what;
        // The highest address is inclusive, hence the last byte and not the end: a block under k4G
        // - 1 may finish on 0xFFFFFFFF.
        EXPECT_LE(b.physical + 2 * 4096 - 1, c.highest) << c.what;
        EXPECT_EQ(b.preferred_node, c.node) << c.what;
        EXPECT_EQ(b.cache_type, c.cache) << c.what;
        EXPECT_EQ(b.lowest, c.lowest) << c.what;
        EXPECT_EQ(b.highest, c.highest) << c.what;
        EXPECT_EQ(b.boundary, c.boundary) << c.what;
        as_miniport(*a, kDispatchLevel, [&] {
            // Size and cache type repeat those of the allocation, as this routine requires.
            EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(ext, block, 2 * 4096, c.cache),
                      STOR_STATUS_SUCCESS);
        });
        EXPECT_TRUE(a->contiguous_allocations().empty()) << c.what;
    }
}

// A placement inside a page: the uncached extension begins on that very byte, the bytes
// before it stay unmapped, the device works through it, and the next adapter is placed as
// usual (the placement is used once).
TEST_F(NumaTest, UncachedExtensionBeginsOnTheBytePlacedAndThePlacementIsUsedOnce) {
    // This is 0xFFFEFEDD, offset 0xEDD in its page: the extension starts 0x123 bytes before the
    // page ends and has to continue into the following one.
    const uint64_t at = k4G - 0x10000 - 0x123;
    // Must come before the start, during which the uncached extension is allocated.
    port().place_next_uncached(at);
    Adapter* a = start_on(layout(1, 8, 1), 8, 0, "timer=0");
    ASSERT_NE(a, nullptr);
    auto* tm = a->extension<TM_DEVICE_EXTENSION>();
    EXPECT_EQ(static_cast<uint64_t>(tm->UncachedPhysical.QuadPart), at);
    EXPECT_NE(host.dma().host_pointer(at, 1), nullptr);
    EXPECT_NE(host.dma().host_pointer(at + tm->UncachedLength - 1, 1), nullptr);
    // This byte lies in the same page as the start, so the mapping has to be exact to the byte and
    // not rounded to pages.
    EXPECT_EQ(host.dma().host_pointer(at - 1, 1), nullptr);
    // 16 KiB is 32 blocks of 512 bytes, the count read back below.
    std::vector<uint8_t> data = pattern(16 * 1024, 3);
    ASSERT_TRUE(a->write(kLun0, 8, data).ok());
    ScsiResult r = a->read(kLun0, 8, 32);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);

    auto second = std::make_shared<sim::fixtures::RamdiskModel>();
    std::string error;
    Adapter* b = miniport_->start(sim::fixtures::add_ramdisk(host, second), {}, &error);
    ASSERT_NE(b, nullptr) << error;
    // Without a placement the extension lands at or above 4 GiB, while the first one was below it,
    // so the first placement cannot have been applied again.
    EXPECT_GE(static_cast<uint64_t>(b->extension<TM_DEVICE_EXTENSION>()->UncachedPhysical.QuadPart),
              k4G);
}

TEST_F(NumaTest, RingsBelow4GiBAndADataBufferAcrossItCarryTheirData) {
    // Taken by the first memory mapped while the adapter starts, which the check below shows to be
    // the uncached extension.
    host.dma().place_next(0x80000000);
    Adapter* a = start_on(layout(1, 8, 1), 8, 0, "timer=0");
    ASSERT_NE(a, nullptr);
    // Where the miniport's rings are: the physical address it gave the device.
    EXPECT_EQ(static_cast<uint64_t>(a->extension<TM_DEVICE_EXTENSION>()->UncachedPhysical.QuadPart),
              0x80000000u);

    std::vector<uint8_t> data = pattern(128 * 1024, 9);
    // Completes before the next placement is set, so that the placement goes to the buffer of the
    // read and not to this one.
    ASSERT_TRUE(a->write(kLun0, 64, data).ok());
    // Sixteen pages are left below 4 GiB; a 32-page buffer mapped next runs across the line.
    host.dma().place_next(k4G - 16 * 4096);
    // Holds the read in the device long enough to look at its mapping while it is in flight.
    model().set_latency(10 * kMillisecond);
    ScsiRequest request;
    request.address = kLun0;
    // Block address 64, where the data was written, and a count of 1 * 256 + 0 blocks; 256 * 512
    // is the 128 KiB of the buffer.
    request.cdb = {SCSIOP_READ, 0, 0, 0, 0, 64, 0, 1, 0, 0};  // 256 blocks
    request.direction = DataDirection::In;
    request.data.assign(data.size(), 0);
    uint64_t id = a->submit(request);
    ASSERT_TRUE(host.run_until([&] { return model().in_flight() == 1; }, host.now() + kSecond));
    EXPECT_NE(host.dma().host_pointer(k4G - 4096, 2 * 4096), nullptr);  // one buffer on both sides
    ASSERT_TRUE(host.run_until([&] { return a->done(id); }, host.now() + kSecond));
    ScsiResult r = a->take_result(id);
    ASSERT_TRUE(r.ok()) << r.port_error;
    EXPECT_EQ(r.data, data);
}

}  // namespace
}  // namespace sim::storport::testing
