// Every rule the host enforces, shown firing on the test miniport: each DriverParameter switch
// breaks one rule on purpose, and the test announces the violation (or warning) it expects.
#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

// One row of the suite: the parameter string passed to start() and the texts the run must report.
// When detail is set, violations must have at least one entry, because the test then reads
// violations[0].
struct RuleCase {
    const char* name;
    const char* parameters;
    std::vector<const char*> violations;  // substrings of the expected violation texts
    const char* detail = nullptr;         // also in the violation of the first substring
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class RuleFires : public StorportTest, public ::testing::WithParamInterface<RuleCase> {};

// Starts with the switch, does one READ (the switches that act on I/O act on the first READ),
// stops the adapter.
TEST_P(RuleFires, WithItsMessage) {
    // Expectations are in place before the adapter starts, so it does not matter whether the rule
    // is broken during start, the READ, the timer, stop or unload.
    for (const char* v : GetParam().violations)
        ExpectViolation(v);
    Adapter* a = start(GetParam().parameters);
    ASSERT_NE(a, nullptr);
    // Path 0, target 0, LUN 0, block 0, 8 blocks. This is the CDB the rows quote: 28 is READ(10),
    // bytes 2 to 5 hold the block address 0, and bytes 7 and 8 hold the count 00 08. The result is
    // not checked, as only the reports matter here.
    a->read({0, 0, 0}, 0, 8);
    host.run_for(200 * kMillisecond);  // the timer's turn
    // The rows whose text says "adapter stop" are reported by this call, so it must come before
    // the violations are searched below.
    a->stop();
    // Unloading by hand, not leaving it to the fixture, puts the "driver unload" reports into
    // host.violations() before the loop below looks for them.
    miniport_->unload();
    if (GetParam().detail == nullptr)
        return;
    // Texts with an address in the middle cannot be matched as one string, so the part after the
    // address is kept in detail. One violation has to hold both parts; two violations holding one
    // part each do not count.
    bool found = false;
    for (const Violation& v : host.violations()) {
        std::string text = v.text();
        // Only the first substring is tied to the detail. A second one, as in the row that
        // overruns and also leaks a block, is covered by its ExpectViolation alone.
        found = found || (text.find(GetParam().violations[0]) != std::string::npos &&
                          text.find(GetParam().detail) != std::string::npos);
    }
    EXPECT_TRUE(found) << GetParam().detail;
}

// Each row's name becomes the end of its test name, so names must be unique and made of characters
// GoogleTest accepts. A semicolon separates parameters, a comma joins two switches. Expected texts
// stop at "0x" because the address after it varies. The numbers follow from the request or block:
// 8 blocks fill 4096 bytes, so a length of 4608 is 512 too many; a block of 100 bytes ends at byte
// 99, so a write at byte 100 is 1 past the end.
INSTANTIATE_TEST_SUITE_P(
    Storport, RuleFires,
    ::testing::Values(
        RuleCase{
            "CompletedTwice",
            "break=complete_twice",
            {"testmini: StorPortNotification(RequestComplete): SRB completed twice: the "
             "request with CDB 28 00 00 00 00 00 00 00 08 00 to path 0 target 0 LUN 0 (SRB at 0x"}},
        RuleCase{"LockTakenTwice",
                 "break=lock_twice",
                 {"testmini: StorPortAcquireSpinLock: spin lock acquired twice: 'start-I/O lock' "
                  "is already held"}},
        RuleCase{"LockOutOfOrder",
                 "break=lock_order",
                 {"testmini: StorPortAcquireSpinLock: spin lock acquired out of order: 'DPC lock' "
                  "(rank 10) acquired while "
                  "holding 'start-I/O lock' (rank 20)"}},
        RuleCase{"PoolAtDirql",
                 "break=pool_at_dirql",
                 {"testmini: StorPortAllocatePool: IRQL: called at DIRQL"}},
        RuleCase{"RegistryAtDispatch",
                 "break=registry_at_dispatch;timer=1000",
                 {"testmini: StorPortAllocateRegistryBuffer: IRQL: called at DISPATCH_LEVEL"}},
        RuleCase{"UncachedExtensionOutsideFindAdapter",
                 "break=uncached_late",
                 {"testmini: StorPortGetUncachedExtension: only during HwFindAdapter"}},
        RuleCase{"RegisterOutsideWindow",
                 "break=register_outside",
                 {"testmini: StorPortReadRegisterUlong: register access outside a mapped window"}},
        RuleCase{
            "DmaOutsideHandedOutMemory", "break=dma_outside", {"DMA outside handed-out memory"}},
        RuleCase{"RequestBlockWrittenAfterCompletion",
                 "break=srb_after_complete",
                 {"testmini: StorPortNotification(RequestComplete): request written after "
                  "completion: the request block of the request with CDB 28 00 00 00 00 00 00 00 "
                  "08 00 to path 0 target 0 LUN 0 (SRB at 0x"}},
        RuleCase{"DataWrittenAfterCompletion",
                 "break=data_after_complete",
                 {"testmini: StorPortNotification(RequestComplete): request written after "
                  "completion: the data buffer of the request with CDB 28 00 00 00 00 00 00 00 "
                  "08 00 to path 0 target 0 LUN 0"},
                 "byte 0 is 0xff, was 0x00 (found when Storport processed the completion)"},
        RuleCase{"DataWrittenByALaterRoutine",
                 "break=data_late;timer=1000",
                 {"request written after completion: the data buffer of the request with CDB 28 "
                  "00 00 00 00 00 00 00 08 00"},
                 "byte 1 is 0xff, was 0x00 (found at adapter stop)"},
        RuleCase{"SenseWrittenAfterCompletion",
                 "break=sense_after_complete",
                 {"testmini: StorPortNotification(RequestComplete): request written after "
                  "completion: the sense buffer of the request with CDB 28 00 00 00 00 00 00 00 "
                  "08 00 to path 0 target 0 LUN 0"}},
        RuleCase{"TransferLengthBeyondTheBuffer",
                 "break=length_beyond",
                 {"testmini: StorPortNotification(RequestComplete): data transfer length beyond "
                  "the buffer: the request with CDB 28 00 00 00 00 00 00 00 08 00 to path 0 "
                  "target 0 LUN 0"},
                 "completed with DataTransferLength 4608 for a data buffer of 4096 bytes"},
        RuleCase{"SenseLengthBeyondTheBuffer",
                 "break=sense_beyond",
                 {"testmini: StorPortNotification(RequestComplete): sense length beyond the "
                  "buffer: the request with CDB 28 00 00 00 00 00 00 00 08 00 to path 0 target 0 "
                  "LUN 0"},
                 "completed with a sense length of 32 for a sense buffer of 18 bytes"},
        RuleCase{"PoolWrittenPastItsEndWithinTheRounding",
                 "break=pool_overrun",
                 {"testmini: StorPortFreePool: pool written past its end: block 'TsMi' of 100 "
                  "bytes at 0x"},
                 "was written at byte 100, 1 past the 100 bytes asked for"},
        RuleCase{"PoolWrittenPastItsEndFoundWhenStopFreesIt",
                 "break=work_overrun,leak_pool",
                 {"testmini: adapter stop: pool written past its end: block 'TsMi' of 128 bytes",
                  "testmini: adapter stop: pool memory not freed: 1 block, 128 bytes"},
                 "was written at byte 128, 1 past the 128 bytes asked for"},
        RuleCase{"FreedPoolWrittenFoundAtUnload",
                 "break=freed_write",
                 {"testmini: driver unload: freed pool written: block 'TsMi' of 64 bytes at 0x"},
                 "freed by StorPortFreePool, was written at byte 8 after it was freed"},
        RuleCase{"DeviceBaseOutsideFindAdapter",
                 "break=base_late",
                 {"testmini: StorPortGetDeviceBase: only during HwFindAdapter: register ranges can "
                  "only be mapped in HwFindAdapter (adapter 0)"}},
        RuleCase{"DeviceBaseForARangeNotGiven",
                 "break=base_foreign",
                 {"testmini: StorPortGetDeviceBase: range not given to the adapter: 4096 bytes of "
                  "memory space at 0x"},
                 "on bus 0 are not within a range Storport gave adapter 0 of pci "},
        RuleCase{"UncachedExtensionTwice",
                 "break=uncached_twice",
                 {"testmini: StorPortGetUncachedExtension: called twice: adapter 0 already has its "
                  "uncached extension of "}},
        RuleCase{"PhysicalAddressOfMemoryNeverHandedOut",
                 "break=physical_unknown",
                 {"testmini: StorPortGetPhysicalAddress: address not handed out by Storport: 0x"},
                 "is in no buffer Storport handed out for DMA"},
        RuleCase{"StallLongerThanATenthOfASecond",
                 "break=stall_too_long",
                 {"testmini: StorPortStallExecution: stall longer than 0.1 s: a single stall of "
                  "150000 us, more than the 100000 us Storport allows"}},
        RuleCase{"PoolNotFreedAtStop",
                 "break=leak_pool",
                 {"testmini: adapter stop: pool memory not freed: 1 block, 128 bytes still "
                  "allocated by adapter 0: 'TsMi' 128 bytes"}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The rule is broken by a call made after stop() has returned, which the table's fixed sequence
// has no place for, so this case has its own test.
TEST_F(StorportTest, CompletionAfterStopIsReported) {
    ExpectViolation(
        "testmini: StorPortNotification(RequestComplete): SRB completed after the adapter was "
        "stopped");
    Adapter* a = start("break=late_complete");
    ASSERT_NE(a, nullptr);
    // The READ itself has to succeed; the offending completion comes only from the call to late()
    // further down.
    ASSERT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
    a->stop();
    // The miniport is stopped but still loaded, so its exported function can be looked up and
    // called. The cast is unchecked: the signature written here must match the export.
    auto late = reinterpret_cast<ULONG (*)()>(miniport_->symbol("TestMiniCompleteRemembered"));
    ASSERT_NE(late, nullptr);
    // The test calls straight into the miniport, so the scope tells the host which driver is
    // running. The expected text begins with that driver's name.
    DriverScope scope(host, miniport_->name());
    EXPECT_EQ(late(), 1u);
}

// A request without a time-out that the miniport keeps: nothing but the stop can find it. The
// caller still gets its request back, failed.
TEST_F(StorportTest, RequestStillHeldAtStopIsReportedAndEndedForItsCaller) {
    ExpectViolation(
        "testmini: HwAdapterControl(ScsiStopAdapter): request outstanding at stop: "
        "the request with CDB 28 00 00 00 00 00 00 00 08 00 to path 0 target 0 LUN 0 "
        "(SRB at 0x");
    Adapter* a = start("break=never_complete");
    ASSERT_NE(a, nullptr);
    ScsiRequest read;
    // READ(10) of 8 blocks from block 0. The count in byte 8 and the 4096-byte buffer below must
    // agree: 8 times 512.
    read.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    read.direction = DataDirection::In;
    read.data.assign(4096, 0);
    read.timeout_seconds = 0;
    // submit() returns an id and not a result, so the test can go on while the request is pending
    // and collect it by that id after the stop.
    uint64_t id = a->submit(read);
    // A whole second of simulated time passes and the request is still outstanding, which shows
    // that nothing but the stop ends it.
    host.run_for(kSecond);
    ASSERT_EQ(a->outstanding(), 1u);
    a->stop();
    // Asserted first, because there is a result to take only once the request is done.
    ASSERT_TRUE(a->done(id));
    ScsiResult r = a->take_result(id);
    EXPECT_FALSE(r.ok());
    // The status shows that the request was ended because the adapter went away, not completed by
    // the miniport.
    EXPECT_EQ(r.srb_status, SRB_STATUS_NO_HBA);
}

// The stall is 5 ms, well under the 0.1 s a single stall may last, so no rule is broken. Its
// length at DIRQL only earns a warning, and the READ still succeeds.
TEST_F(StorportTest, LongStallAtDirqlIsAWarningNotAFailure) {
    ExpectWarning("stalled 5000.000 us at DIRQL");
    Adapter* a = start("break=long_stall");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
    // Stops the test here if there is no warning, since back() on an empty list is undefined.
    ASSERT_FALSE(host.warnings().empty());
    EXPECT_EQ(host.warnings().back().driver, "testmini");
    EXPECT_EQ(host.warnings().back().call, "StorPortStallExecution");
}

// Without the Storport fixture's unload: the host's own fixture reports what the miniport still
// holds when the test ends.
class LeftLoadedTest : public sim::testing::HostTest {};

TEST_F(LeftLoadedTest, PoolOfAMiniportNeverUnloadedIsReportedAtTheTestsEnd) {
    // Unlike the report at adapter stop, this one says "test end" and names no adapter. No switch
    // is set, so the 128-byte block is one the miniport holds in normal running.
    ExpectViolation(
        "testmini: test end: pool memory not freed: 1 block, 128 bytes still "
        "allocated: 'TsMi' 128 bytes");
    auto model = std::make_shared<sim::fixtures::RamdiskModel>();
    PciFunction& fn = sim::fixtures::add_ramdisk(host, model);
    std::string error;
    Miniport* m = Port::of(host).load("testmini", {}, &error);
    ASSERT_NE(m, nullptr) << error;
    // The test ends with the adapter started and the miniport loaded on purpose; a stop or unload
    // here would take away what is to be reported.
    ASSERT_NE(m->start(fn, {}, &error), nullptr) << error;
}

}  // namespace
}  // namespace sim::storport::testing
