// The Storport services a miniport calls directly, exercised as the miniport would call them
// on a started adapter: registry reads and writes, contiguous memory, MSI-X information and
// locks, performance options, processor topology, system events, error-log entries, debug
// output and tracing, the port number, and the rescans of bus and state changes.
#include <cstring>

#include "event_log.h"
#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;
using sim::fixtures::RamLunSpec;

// The key shared by all adapters of the driver, read when the third argument of
// StorPortRegistryRead is 1. Appending the adapter number gives the adapter's own key, "Device0"
// for adapter 0, which is read when that argument is 0.
const std::string kDeviceKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\testmini\\Parameters\\Device";

// Starts one adapter for each test and keeps its device extension, the handle that most service
// calls take first. The assertion in SetUp matters: if the start fails, GoogleTest skips the test
// body, so a and ext are not used as null pointers.
class ServicesTest : public StorportTest {
  protected:
    void SetUp() override {
        a = start("timer=0");
        ASSERT_NE(a, nullptr);
        ext = a->device_extension();
    }
    Adapter* a = nullptr;
    void* ext = nullptr;
};

TEST_F(ServicesTest, RegistryReadReportsTheLengthItNeedsAndConvertsStrings) {
    host.registry().set_sz(kDeviceKey, "Name", "host-17");
    host.registry().set_dword(kDeviceKey + "0", "Count", 5);
    as_miniport(*a, kPassiveLevel, [&] {
        ULONG length = 4;
        PUCHAR buffer = StorPortAllocateRegistryBuffer(ext, &length);
        ASSERT_NE(buffer, nullptr);
        UCHAR name[] = "Name";
        // The length goes both ways: the caller passes the room it has and the call writes back a
        // length. It is therefore set again before each read.
        ULONG asked = 4;
        // "host-17" needs 7 characters and a terminator, 8 bytes, and only 4 are offered. The read
        // fails but says how much to allocate, which the second try with 16 bytes relies on.
        EXPECT_FALSE(StorPortRegistryRead(ext, name, 1, MINIPORT_REG_SZ, buffer, &asked));
        EXPECT_EQ(asked, 8u);  // "host-17" and its terminator, in ANSI
        StorPortFreeRegistryBuffer(ext, buffer);
        length = 16;
        buffer = StorPortAllocateRegistryBuffer(ext, &length);
        asked = 16;
        EXPECT_TRUE(StorPortRegistryRead(ext, name, 1, MINIPORT_REG_SZ, buffer, &asked));
        EXPECT_STREQ(reinterpret_cast<char*>(buffer), "host-17");
        UCHAR count[] = "Count";
        asked = 4;
        // Count was stored only under the key ending in "0", so this read and the next, which
        // differ in the third argument alone, show that the two keys are not mixed and neither
        // stands in for the other.
        EXPECT_TRUE(StorPortRegistryRead(ext, count, 0, MINIPORT_REG_DWORD, buffer,
                                         &asked));  // the adapter's key
        EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer), 5u);
        asked = 4;
        EXPECT_FALSE(StorPortRegistryRead(ext, count, 1, MINIPORT_REG_DWORD, buffer,
                                          &asked));  // not in the global one
        // Eight bytes are the 7 letters and the terminator; the write below passes the same
        // length.
        std::memcpy(buffer, "written", 8);
        UCHAR text[] = "Text";
        EXPECT_TRUE(StorPortRegistryWrite(ext, text, 1, MINIPORT_REG_SZ, buffer, 8));
        StorPortFreeRegistryBuffer(ext, buffer);
    });
    // Read from the host's registry directly, not through the service, so a write that went to
    // another key or stored another type would show.
    const RegValue* v = host.registry().get(kDeviceKey, "Text");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_string().value_or(""), "written");
}

TEST_F(ServicesTest, RegistryReadWantsARegistryBuffer) {
    ExpectViolation("StorPortRegistryRead: not a registry buffer");
    as_miniport(*a, kPassiveLevel, [&] {
        // A stack array, not memory from StorPortAllocateRegistryBuffer. The test stores no value
        // called Name, so FALSE alone would not tell why the read failed; the expected violation
        // does.
        UCHAR buffer[8];
        ULONG length = sizeof buffer;
        UCHAR name[] = "Name";
        EXPECT_FALSE(StorPortRegistryRead(ext, name, 1, MINIPORT_REG_SZ, buffer, &length));
    });
}

TEST_F(ServicesTest, ContiguousMemoryIsOnePhysicalRunAndFreedCleanly) {
    as_miniport(*a, kDispatchLevel, [&] {
        PVOID block = nullptr;
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        // All bits set means no upper limit on the physical address, while the zero lower limit
        // and zero boundary put no restriction on it either.
        high.QuadPart = -1;
        ASSERT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext, 3 * 4096, low, high,
                                                                   boundary, MmCached, 0, &block),
                  STOR_STATUS_SUCCESS);
        ULONG length = 0;
        // length comes back as the number of bytes that follow the address without a break. At
        // least 12288 from the start of the block shows that its three pages form one run.
        STOR_PHYSICAL_ADDRESS pa = StorPortGetPhysicalAddress(ext, nullptr, block, &length);
        EXPECT_GE(length, 3u * 4096);
        EXPECT_GT(static_cast<uint64_t>(pa.QuadPart), 0xFFFFFFFFull);  // above 4 GiB
        EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(ext, block, 3 * 4096, MmCached),
                  STOR_STATUS_SUCCESS);
        // Set to a nonzero value so that the 0 checked below can only have been written by the
        // failed lookup.
        length = 1;
        ExpectViolation("testmini: StorPortGetPhysicalAddress: address not handed out by Storport");
        // The block is already freed here. Its old address is only looked up, not read or written.
        StorPortGetPhysicalAddress(ext, nullptr, block, &length);
        EXPECT_EQ(length, 0u);
        // An armed fault makes the call fail for lack of resources, though the same kind of
        // request succeeded above.
        host.faults().arm("StorPortAllocateContiguousMemorySpecifyCacheNode");
        EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(ext, 4096, low, high, boundary,
                                                                   MmCached, 0, &block),
                  STOR_STATUS_INSUFFICIENT_RESOURCES);
        // block still held the address of the freed memory before the failing call, so a null here
        // shows that the call clears the pointer when it fails.
        EXPECT_EQ(block, nullptr);
    });
}

// Non-paged pool the adapter took through Storport is memory Storport handed out: its physical
// address may be asked for, and the device reaches it from then on until it is freed.
TEST_F(ServicesTest, PoolWhosePhysicalAddressWasAskedForIsReachableUntilFreed) {
    // Declared outside the lambdas because the pointer and the physical address are used across
    // two visits to the miniport's context and by the device's writes between and after them.
    PVOID block = nullptr;
    uint64_t physical = 0;
    as_miniport(*a, kDispatchLevel, [&] {
        ASSERT_EQ(StorPortAllocatePool(ext, 256, TM_POOL_TAG, &block), STOR_STATUS_SUCCESS);
        ULONG length = 0;
        // The address asked for is 16 bytes into a 256-byte block, so the length returned is what
        // is left of it: 256 - 16 = 240.
        physical = static_cast<uint64_t>(
            StorPortGetPhysicalAddress(ext, nullptr, static_cast<PUCHAR>(block) + 16, &length)
                .QuadPart);
        EXPECT_GT(physical, 0xFFFFFFFFull);
        EXPECT_EQ(length, 240u);
    });
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Written as the device would, by physical address and outside the miniport's context. The
    // comparison that follows proves that the bytes land at the matching place, 16 bytes into the
    // block.
    EXPECT_TRUE(host.dma().write(physical, bytes, sizeof bytes));
    EXPECT_EQ(std::memcmp(static_cast<PUCHAR>(block) + 16, bytes, sizeof bytes), 0);
    as_miniport(*a, kDispatchLevel,
                [&] { EXPECT_EQ(StorPortFreePool(ext, block), STOR_STATUS_SUCCESS); });
    ExpectViolation("DMA outside handed-out memory");
    // The same address that worked before the free is now refused: the write returns false and is
    // reported.
    EXPECT_FALSE(host.dma().write(physical, bytes, sizeof bytes));
}

// One stall may last 0.1 s; time stalled at DIRQL stays the host's warning, not a broken rule.
TEST_F(ServicesTest, OneStallMayLastATenthOfASecond) {
    struct Case {
        ULONG microseconds;
        uint8_t irql;
        bool broken;
    };
    // The limit itself is allowed: 100000 us passes and 100001 us is reported. The DIRQL row shows
    // that a stall at the limit breaks no rule even there, and the last row that the limit also
    // holds at DISPATCH_LEVEL.
    const Case cases[] = {
        {100000, kPassiveLevel, false},
        {100001, kPassiveLevel, true},
        {100000, kDirql, false},
        {250000, kDispatchLevel, true},
    };
    for (const Case& c : cases) {
        // Adds the stall's length to a failure message, which would otherwise not say which row
        // failed.
        SCOPED_TRACE(c.microseconds);
        if (c.broken) {
            ExpectViolation(
                "testmini: StorPortStallExecution: stall longer than 0.1 s: a single stall of " +
                std::to_string(c.microseconds) + " us");
        }
        // Violations pile up over the rows, so each row is judged by the growth since this point:
        // one more if it breaks the limit, none if not.
        size_t before = host.violations().size();
        Nanoseconds start = host.now();
        as_miniport(*a, c.irql, [&] { StorPortStallExecution(c.microseconds); });
        // Only the stall moves the simulated clock between the two readings, so the difference can
        // be compared exactly.
        EXPECT_EQ(host.now() - start,
                  c.microseconds * kMicrosecond);  // the stall happens either way
        EXPECT_EQ(host.violations().size(), before + (c.broken ? 1 : 0));
    }
    // Belongs to the single row that runs at DIRQL; the rows at lower levels expect no warning.
    ExpectWarning("stalled 100000.000 us at DIRQL");
}

// The performance counter runs at 10 MHz with the host's clock.
TEST_F(ServicesTest, PerformanceCounterAdvancesWithTheClockAtItsFrequency) {
    LARGE_INTEGER frequency{}, before{}, after{};
    as_miniport(*a, kDispatchLevel, [&] {
        EXPECT_EQ(StorPortQueryPerformanceCounter(ext, &frequency, &before), STOR_STATUS_SUCCESS);
        // At 10 MHz one tick is 100 ns, so a stall of 1000 us, or 1,000,000 ns, has to move the
        // counter by 10,000 ticks. The second query passes null for the frequency, which a caller
        // may leave out.
        StorPortStallExecution(1000);
        EXPECT_EQ(StorPortQueryPerformanceCounter(ext, nullptr, &after), STOR_STATUS_SUCCESS);
    });
    EXPECT_EQ(frequency.QuadPart, 10000000);
    EXPECT_EQ(after.QuadPart - before.QuadPart, 10000) << "1 ms at 10 MHz";
}

TEST_F(ServicesTest, MessageInformationAndLocksCoverTheGrantedMessages) {
    // The calls below work on interrupt messages, so the adapter must have been started with
    // MSI-X.
    ASSERT_TRUE(a->msix());
    unsigned granted = a->message_count();
    as_miniport(*a, kDispatchLevel, [&] {
        MESSAGE_INTERRUPT_INFORMATION info;
        // Messages are numbered from 0, so granted - 1 is the last valid one and granted itself
        // the first to be refused.
        EXPECT_EQ(StorPortGetMSIInfo(ext, granted - 1, &info), STOR_STATUS_SUCCESS);
        EXPECT_EQ(info.MessageId, granted - 1);
        EXPECT_EQ(StorPortGetMSIInfo(ext, granted, &info), STOR_STATUS_INVALID_PARAMETER);
        ULONG old = 0;
        // Taking a message's lock raises the level to DIRQL and stores the previous one in old.
        // The release needs that value to return to the right level, here DISPATCH_LEVEL.
        EXPECT_EQ(StorPortAcquireMSISpinLock(ext, 1, &old), STOR_STATUS_SUCCESS);
        EXPECT_EQ(host.irql(), kDirql);
        EXPECT_EQ(old, kDispatchLevel);
        EXPECT_EQ(StorPortReleaseMSISpinLock(ext, 1, old), STOR_STATUS_SUCCESS);
        EXPECT_EQ(host.irql(), kDispatchLevel);
    });
}

TEST_F(ServicesTest, MessageLockTakenOutOfOrderIsReported) {
    ExpectViolation("StorPortAcquireMSISpinLock: spin lock acquired out of order");
    as_miniport(*a, kDispatchLevel, [&] {
        ULONG first = 0, second = 0;
        StorPortAcquireMSISpinLock(ext, 2, &first);
        // Message locks are to be taken in rising message number, so asking for 1 while holding 2
        // is refused. Lock 1 was not obtained, and only lock 2 is released afterwards, with the
        // level saved in first.
        EXPECT_EQ(StorPortAcquireMSISpinLock(ext, 1, &second), STOR_STATUS_UNSUCCESSFUL);
        StorPortReleaseMSISpinLock(ext, 2, first);
    });
}

TEST_F(ServicesTest, PerformanceOptionsAreQueriedSetAndApplied) {
    as_miniport(*a, kDispatchLevel, [&] {
        PERF_CONFIGURATION_DATA perf{};
        // The caller states the version and size of the structure before the call, for a query as
        // well as for a set.
        perf.Version = STOR_PERF_VERSION_4;
        perf.Size = sizeof perf;
        // TRUE asks which options are on offer and fills in perf; FALSE, used below, applies the
        // options in the structure passed.
        ASSERT_EQ(StorPortInitializePerfOpts(ext, TRUE, &perf), STOR_STATUS_SUCCESS);
        EXPECT_EQ(perf.Version, 4u);
        EXPECT_TRUE(perf.Flags & STOR_PERF_ADV_CONFIG_LOCALITY);
        EXPECT_TRUE(perf.Flags & STOR_PERF_CONCURRENT_CHANNELS);
        PERF_CONFIGURATION_DATA set{};
        set.Version = STOR_PERF_VERSION_4;
        set.Size = sizeof set;
        // The flags decide which fields count: the channel flag goes with ConcurrentChannels, the
        // message range flag with the first and last redirection message, here 1 to 2.
        set.Flags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                    STOR_PERF_INTERRUPT_MESSAGE_RANGES;
        set.ConcurrentChannels = 2;
        set.FirstRedirectionMessageNumber = 1;
        set.LastRedirectionMessageNumber = 2;
        ASSERT_EQ(StorPortInitializePerfOpts(ext, FALSE, &set), STOR_STATUS_SUCCESS);
        // Nothing but Flags differs from the call that just succeeded, so the refusal comes from
        // the flag bit. An option not on offer fails the call and is not silently dropped.
        set.Flags = 0x80000000;
        EXPECT_EQ(StorPortInitializePerfOpts(ext, FALSE, &set), STOR_STATUS_INVALID_PARAMETER);
    });
    // The parameters belong to a request the miniport holds (storport_numa_test.cpp follows
    // them through real requests); any other SRB has none.
    SCSI_REQUEST_BLOCK srb{};
    STARTIO_PERFORMANCE_PARAMETERS params{};
    params.Version = STOR_STARTIO_PERF_VERSION;
    params.Size = sizeof params;
    // This SRB was made on the stack and never handed to the miniport as a request, so the call
    // has nothing to describe. Version and size are filled in, so they are not the reason for the
    // refusal.
    as_miniport(*a, kDispatchLevel, [&] {
        EXPECT_EQ(StorPortGetStartIoPerfParams(ext, &srb, &params), STOR_STATUS_INVALID_PARAMETER);
    });
}

TEST_F(ServicesTest, ProcessorTopologyFollowsTheHost) {
    // Two groups of 8 make 16 processors. Four nodes share them, 4 each, so nodes 0 and 1 lie in
    // group 0 and nodes 2 and 3 in group 1. With two threads per core, processors 0 and 1 form a
    // core, then 2 and 3, and so on. The masks below follow from this.
    host.topology.groups = 2;
    host.topology.processors_per_group = 8;
    host.topology.numa_nodes = 4;
    host.topology.threads_per_core = 2;
    as_miniport(*a, kDispatchLevel, [&] {
        USHORT groups = 0;
        EXPECT_EQ(StorPortGetActiveGroupCount(ext, &groups), STOR_STATUS_SUCCESS);
        EXPECT_EQ(groups, 2);
        KAFFINITY mask = 0;
        // Groups count from 0, so 1 is the last, with 8 processors and mask 0xFF, and asking for
        // group 2 fails.
        EXPECT_EQ(StorPortGetGroupAffinity(ext, 1, &mask), STOR_STATUS_SUCCESS);
        EXPECT_EQ(mask, 0xFFu);
        EXPECT_EQ(StorPortGetGroupAffinity(ext, 2, &mask), STOR_STATUS_INVALID_PARAMETER);
        GROUP_AFFINITY node{};
        // Node 3 is the second node of group 1. It holds processors 4 to 7 of that group, which
        // gives mask 0xF0.
        EXPECT_EQ(StorPortGetNodeAffinity(ext, 3, &node), STOR_STATUS_SUCCESS);
        EXPECT_EQ(node.Group, 1);
        EXPECT_EQ(node.Mask, 0xF0u);
        // Group 1, processor 5; the last member is reserved and stays 0.
        PROCESSOR_NUMBER p{1, 5, 0};
        // The records vary in length, so they are returned in raw bytes. The alignment is needed
        // because the structure read through this buffer has 64-bit members.
        alignas(8) uint8_t buffer[256];
        auto* info = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buffer);
        // Eight bytes hold only the relationship and size at the front of a record. The call fails
        // and returns the full need: 8 for that front part, 24 for the fixed processor fields and
        // 16 for one group mask, 48 in all.
        ULONG length = 8;
        EXPECT_EQ(
            StorPortGetLogicalProcessorRelationship(ext, &p, RelationProcessorCore, info, &length),
            STOR_STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 48u);
        // The failed call overwrote length with 48, and later calls change it too, so the true
        // size of the buffer is restored before each one.
        length = sizeof buffer;
        ASSERT_EQ(
            StorPortGetLogicalProcessorRelationship(ext, &p, RelationProcessorCore, info, &length),
            STOR_STATUS_SUCCESS);
        EXPECT_EQ(info->Processor.Flags, LTP_PC_SMT);
        EXPECT_EQ(info->Processor.GroupMask[0].Group, 1);
        EXPECT_EQ(info->Processor.GroupMask[0].Mask, 0x30u);  // processors 4 and 5 share the core
        length = sizeof buffer;
        ASSERT_EQ(StorPortGetLogicalProcessorRelationship(ext, &p, RelationNumaNode, info, &length),
                  STOR_STATUS_SUCCESS);
        // Processor 5 of group 1 is within mask 0xF0, so the answer agrees with the node affinity
        // checked above.
        EXPECT_EQ(info->NumaNode.NodeNumber, 3u);
        length = sizeof buffer;
        // Groups are described for the whole machine, so no processor is named.
        ASSERT_EQ(
            StorPortGetLogicalProcessorRelationship(ext, nullptr, RelationGroup, info, &length),
            STOR_STATUS_SUCCESS);
        EXPECT_EQ(info->Group.ActiveGroupCount, 2);
        EXPECT_EQ(info->Group.GroupInfo[1].ActiveProcessorCount, 8);
    });
}

TEST_F(ServicesTest, SystemEventAndErrorLogEntriesReachTheEventLog) {
    as_miniport(*a, kDispatchLevel, [&] {
        // Event strings are 16-bit characters, hence the u prefix. They are writable arrays
        // because PWSTR points to non-const text.
        WCHAR one[] = u"first";
        WCHAR two[] = u"second";
        PWSTR strings[] = {one, two};
        ULONG dump[2] = {0x11, 0x22};
        STOR_LOG_EVENT_DETAILS details{};
        details.InterfaceRevision = STOR_CURRENT_LOG_INTERFACE_REVISION;
        details.Size = sizeof details;
        details.EventAssociation = StorEventAdapterAssociation;
        details.ErrorCode = 0xC0DE0001;
        // The size is in bytes, 8 here, while the log record gives the dump back as two 32-bit
        // words.
        details.DumpDataSize = sizeof dump;
        details.DumpData = dump;
        details.StringCount = 2;
        details.StringList = strings;
        EXPECT_EQ(StorPortLogSystemEvent(ext, &details, nullptr), STOR_STATUS_SUCCESS);
        // Only the revision changes, so it is what gets the event refused. The refused event must
        // leave no record, which the count of 2 below confirms.
        details.InterfaceRevision = 0x200;
        EXPECT_EQ(StorPortLogSystemEvent(ext, &details, nullptr), STOR_STATUS_INVALID_PARAMETER);
        // The numbers after the null SRB are path 0, target 1 and LUN 2; the last argument returns
        // as unique_id in the record.
        StorPortLogError(ext, nullptr, 0, 1, 2, SP_INTERNAL_ADAPTER_ERROR, 0x1234);
    });
    auto records = host.event_log().of_driver("testmini");
    // One record from the accepted event and one from StorPortLogError, in the order of the calls.
    // The assertion also guards the two indexed reads that follow.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]->source, EventSource::StorPortLogSystemEvent);
    EXPECT_EQ(records[0]->error_code, 0xC0DE0001u);
    EXPECT_EQ(records[0]->strings, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(records[0]->dump_data, (std::vector<uint32_t>{0x11, 0x22}));
    EXPECT_EQ(records[1]->source, EventSource::StorPortLogError);
    EXPECT_EQ(records[1]->error_code, static_cast<uint32_t>(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_EQ(records[1]->unique_id, 0x1234u);
    EXPECT_EQ(records[1]->target_id, 1u);
}

TEST_F(ServicesTest, DebugPrintAndTraceAreCapturedPerDriver) {
    // %I64x is the Windows format for a 64-bit value, so the argument has to be 64 bits wide. It
    // prints bare hex digits: 0x1234 becomes 1234.
    as_miniport(*a, kDispatchLevel,
                [&] { StorPortDebugPrint(1, "value %d at %I64x\n", 42, 0x1234ull); });
    EXPECT_EQ(host.debug().count_containing("testmini", "value 42 at 1234"), 1u);
    bool traced = false;
    // The trace line was not written by this body but by the miniport while SetUp started the
    // adapter. Both the channel and the exact text must match on the same line.
    for (const DebugLine* line : host.debug().of_driver("testmini")) {
        traced = traced || (line->channel == DebugChannel::Trace &&
                            line->text == "TmPassiveInitialize: device started");
    }
    EXPECT_TRUE(traced);
}

TEST_F(ServicesTest, SystemPortNumberIsTheAdaptersScsiPort) {
    STOR_ADDR_BTL8 address{};
    // The caller describes the kind and length of the address before the call; the service checks
    // or fills the rest, and Port is what this test reads back.
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    as_miniport(*a, kDispatchLevel, [&] {
        EXPECT_EQ(StorPortGetSystemPortNumber(ext, reinterpret_cast<PSTOR_ADDRESS>(&address)),
                  STOR_STATUS_SUCCESS);
    });
    EXPECT_EQ(address.Port, a->port_number());
    a->fail_port_number();  // one refusal, then the answer again
    // A recognisable value that is not the answer, so the check after the refused call shows that
    // a failure leaves Port alone.
    address.Port = 0xBEEF;
    as_miniport(*a, kDispatchLevel, [&] {
        EXPECT_EQ(StorPortGetSystemPortNumber(ext, reinterpret_cast<PSTOR_ADDRESS>(&address)),
                  STOR_STATUS_UNSUCCESSFUL);
        EXPECT_EQ(address.Port, 0xBEEF);
        // The refusal was used up by the call before, so the same request now succeeds and
        // replaces the marker with the real port number.
        EXPECT_EQ(StorPortGetSystemPortNumber(ext, reinterpret_cast<PSTOR_ADDRESS>(&address)),
                  STOR_STATUS_SUCCESS);
    });
    EXPECT_EQ(address.Port, a->port_number());
}

TEST_F(ServicesTest, BusChangeLeadsToARescanThatFindsNewLuns) {
    EXPECT_EQ(a->luns().size(), 1u);
    // Starting the adapter may already have scanned, so the test compares against this count and
    // not against a fixed number.
    uint64_t scans = a->counters().scans;
    EXPECT_FALSE(a->rescan_pending());
    // The notification is given at DIRQL and only leaves a rescan pending. The scan itself happens
    // once simulated time runs, which is why the pending flag is checked first and the scan count
    // after run_for().
    as_miniport(*a, kDirql, [&] { StorPortNotification(BusChangeDetected, ext, 0); });
    EXPECT_TRUE(a->rescan_pending());
    host.run_for(10 * kMillisecond);
    // Exactly one more scan: a single notification leads to a single rescan.
    EXPECT_EQ(a->counters().scans, scans + 1);
    EXPECT_FALSE(a->rescan_pending());
}

// What the state change callback saw: how often it ran, and the arguments and interrupt level of
// its latest run.
struct StateChangeRecord {
    int calls = 0;
    PVOID context = nullptr;
    SHORT type = 0;
    ULONG status = 0;
    uint8_t irql = 0;
};
StateChangeRecord g_state_change;

// Runs when the host calls back, outside the test body, so it leaves its findings in the global
// record. It counts each run, so a second callback would show even though its arguments overwrite
// the first.
VOID RecordStateChange(PVOID, PVOID Context, SHORT AddressType, PVOID, ULONG Status) {
    g_state_change.calls++;
    g_state_change.context = Context;
    g_state_change.type = AddressType;
    g_state_change.status = Status;
    // A plain function has no fixture to ask, so the level is taken from the current host, at the
    // moment of the call.
    g_state_change.irql = Host::current().irql();
}

TEST_F(ServicesTest, StateChangeRescansAndCallsBackOnce) {
    // The record is global and would otherwise carry over the count from an earlier run of the
    // test in the same process.
    g_state_change = {};
    STOR_ADDR_BTL8 address{};
    address.Type = STOR_ADDRESS_TYPE_BTL8;
    address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    // Only its address matters: the callback must receive this very pointer. It is a local of the
    // test, so it outlives the callback, which comes during run_for().
    int context = 0;
    ULONG first = 0, second = 0;
    as_miniport(*a, kDispatchLevel, [&] {
        first = StorPortStateChangeDetected(
            ext, STATE_CHANGE_BUS, reinterpret_cast<PSTOR_ADDRESS>(&address),
            ATTRIBUTE_VM_PASSTHROUGH_LUN, RecordStateChange, &context);
        // Made while the first notification is still waiting, so it is turned away as busy. Its
        // callback must not run either, which the count of 1 below checks.
        second = StorPortStateChangeDetected(ext, STATE_CHANGE_BUS,
                                             reinterpret_cast<PSTOR_ADDRESS>(&address), 0,
                                             RecordStateChange, &context);
    });
    EXPECT_EQ(first, STOR_STATUS_SUCCESS);
    EXPECT_EQ(second, STOR_STATUS_BUSY);  // one notification at a time
    // Nothing has been called back yet; the rescan and the callback take place in this stretch of
    // simulated time, after the miniport's own call has returned.
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(g_state_change.calls, 1);
    EXPECT_EQ(g_state_change.context, &context);
    EXPECT_EQ(g_state_change.type, STOR_ADDRESS_TYPE_BTL8);
    EXPECT_EQ(g_state_change.status, STOR_STATUS_SUCCESS);
    EXPECT_EQ(g_state_change.irql, kDispatchLevel);
}

TEST_F(ServicesTest, PoolCallsFollowTheirLevelAndFaults) {
    as_miniport(*a, kDispatchLevel, [&] {
        PVOID block = nullptr;
        ASSERT_EQ(StorPortAllocatePool(ext, 100, 0x74736554, &block), STOR_STATUS_SUCCESS);
        EXPECT_EQ(StorPortFreePool(ext, block), STOR_STATUS_SUCCESS);
        // The same allocation succeeded just before, so the armed fault is the only cause of the
        // failure. block still holds the freed address then, and the null check shows that the
        // failing call clears it.
        host.faults().arm("StorPortAllocatePool");
        EXPECT_EQ(StorPortAllocatePool(ext, 100, 0x74736554, &block),
                  STOR_STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(block, nullptr);
    });
}

}  // namespace
}  // namespace sim::storport::testing

namespace sim::storport::testing {
namespace {

// Run by StorPortSynchronizeAccess; Context points to the byte that receives the interrupt level
// at which it runs.
BOOLEAN RecordLevel(PVOID, PVOID Context) {
    *static_cast<uint8_t*>(Context) = Host::current().irql();
    // This becomes the result of StorPortSynchronizeAccess, which the test below expects to be
    // TRUE.
    return TRUE;
}

TEST_F(ServicesTest, SynchronizedAccessRunsAtDirqlUnderTheInterruptLock) {
    uint8_t level = 0;
    as_miniport(*a, kDispatchLevel,
                [&] { EXPECT_TRUE(StorPortSynchronizeAccess(ext, RecordLevel, &level)); });
    // The caller was at DISPATCH_LEVEL, so the raise to DIRQL was made by the service around the
    // routine.
    EXPECT_EQ(level, kDirql);
    ExpectViolation(
        "StorPortAcquireSpinLock: spin lock acquired twice: 'interrupt lock' is already held");
    as_miniport(*a, kDispatchLevel, [&] {
        // The service already holds the interrupt lock while it runs this routine, so code called
        // this way must not take that lock again. The lambda captures nothing, as it has to
        // convert to a plain function pointer, and so gets the device extension as its first
        // argument.
        StorPortSynchronizeAccess(
            ext,
            [](PVOID e, PVOID) -> BOOLEAN {
                STOR_LOCK_HANDLE handle;
                StorPortAcquireSpinLock(e, InterruptLock, nullptr, &handle);
                StorPortReleaseSpinLock(e, &handle);
                return TRUE;
            },
            nullptr);
    });
}

TEST_F(ServicesTest, BusDataReadsAndWritesTheFunctionsConfigurationSpace) {
    // The bus and slot numbers the adapter was started with; the calls below use them to address
    // its own PCI function.
    const PORT_CONFIGURATION_INFORMATION& c = a->config();
    as_miniport(*a, kDispatchLevel, [&] {
        PCI_COMMON_CONFIG pci{};
        // The return value is the number of bytes read; 256 covers the whole conventional
        // configuration space.
        EXPECT_EQ(
            StorPortGetBusData(ext, PCIConfiguration, c.SystemIoBusNumber, c.SlotNumber, &pci, 256),
            256u);
        EXPECT_EQ(pci.VendorID, ramdisk::kVendorId);
        // The miniport's adapter needs bus mastering to do DMA, so the bit must be set on a
        // started adapter.
        EXPECT_TRUE(pci.Command & PCI_ENABLE_BUS_MASTER);
        UCHAR line = 9;
        // Writes one byte at offset 0x3C, the interrupt line register. The result 1 is again a
        // byte count, and the value 9 is checked at the end in the function's own configuration
        // space.
        EXPECT_EQ(StorPortSetBusDataByOffset(ext, PCIConfiguration, c.SystemIoBusNumber,
                                             c.SlotNumber, &line, 0x3C, 1),
                  1u);
        // There is no function in the next slot, and the call says so by reading 0 bytes.
        EXPECT_EQ(StorPortGetBusData(ext, PCIConfiguration, c.SystemIoBusNumber, c.SlotNumber + 1,
                                     &pci, 64),
                  0u);
        // With the fault armed, the read of the adapter's own slot returns 0 as well, so a caller
        // has to check the count before using the data.
        host.faults().arm("StorPortGetBusData");
        EXPECT_EQ(
            StorPortGetBusData(ext, PCIConfiguration, c.SystemIoBusNumber, c.SlotNumber, &pci, 64),
            0u);
    });
    EXPECT_EQ(function().config()[0x3C], 9);
}

// A call reaches the adapter whose device extension it names, whichever adapter called before
// it; a pointer that is no adapter's device extension is refused and reported.
TEST_F(StorportTest, ServiceCallsReachTheAdapterTheirDeviceExtensionNames) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    sim::fixtures::RamdiskModel& second = add_model();
    std::string error;
    // The same loaded miniport is started on a second function, which gives two adapters with
    // separate device extensions under one driver.
    Adapter* b = miniport_->start(*second.function(), {}, &error);
    ASSERT_NE(b, nullptr) << error;
    // The calls alternate: 1 and 3 go to the first adapter, 2 and 4 to the second. If a call went
    // to whichever adapter was used last, the lists compared below would come out mixed.
    for (ULONG count : {1u, 2u, 3u, 4u}) {
        Adapter& to = count % 2 != 0 ? *a : *b;
        as_miniport(to, kDispatchLevel,
                    [&] { EXPECT_TRUE(StorPortBusy(to.device_extension(), count)); });
    }
    // Gathers the counts passed to StorPortBusy from an adapter's call log, in call order and
    // leaving out the other kinds of entry.
    auto busy_counts = [](const Adapter& adapter) {
        std::vector<uint64_t> counts;
        for (const CallLogEntry& e : adapter.call_log()) {
            if (e.kind == CallKind::Busy)
                counts.push_back(e.value);
        }
        return counts;
    };
    EXPECT_EQ(busy_counts(*a), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(busy_counts(*b), (std::vector<uint64_t>{2, 4}));
    ExpectViolation("testmini: StorPortBusy: unknown device extension: HwDeviceExtension 0x");
    as_miniport(*a, kDispatchLevel, [&] {
        // The pointer lies 8 bytes past the start of the extension. Only the exact start names an
        // adapter, so the call returns FALSE even in that adapter's own context, and the count 5
        // must not appear in its log afterwards.
        EXPECT_FALSE(StorPortBusy(static_cast<uint8_t*>(a->device_extension()) + 8, 5));
    });
    EXPECT_EQ(busy_counts(*a), (std::vector<uint64_t>{1, 3}));
    b->stop();
}

}  // namespace
}  // namespace sim::storport::testing
