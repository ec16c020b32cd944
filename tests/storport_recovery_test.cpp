// Recovery and retries as Windows does them: a request time-out with its event-log entry and
// the reset escalation (logical unit, device, bus and the hold after it), the class driver's
// retries behind read and write, the requests a port or class driver sends besides SCSI
// commands, request blocks a test builds itself, a unit removed at a rescan, and the call log.
#include <algorithm>
#include <cstring>

#include "event_log.h"
#include "locks.h"
#include "port_internal.h"
#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;
using sim::fixtures::RamLunSpec;

// The three members are path, target and LUN, in that order: kLun1 is the address the call log
// prints as 0:0:1. Both addresses share path 0 and target 0, so they differ just in the unit.
constexpr LunAddress kLun0{0, 0, 0};
constexpr LunAddress kLun1{0, 0, 1};

// Filters by enum position, so it relies on the recovery kinds standing together in CallKind from
// RequestTimeout to ResetHoldEnd. A kind inserted inside that range would turn up in the sequences
// compared below; one declared outside it would be ignored.
std::vector<CallKind> recovery_kinds(const Adapter& a) {
    std::vector<CallKind> kinds;
    for (const CallLogEntry& e : a.call_log()) {
        bool recovery = e.kind >= CallKind::RequestTimeout && e.kind <= CallKind::ResetHoldEnd;
        if (recovery)
            kinds.push_back(e.kind);
    }
    return kinds;
}

// Returns the oldest entry of that kind, or nullptr if there is none. The pointer refers to an
// entry of the adapter's own log, so the tests here finish with it before they send anything more.
const CallLogEntry* first_of(const Adapter& a, CallKind kind) {
    for (const CallLogEntry& e : a.call_log()) {
        if (e.kind == kind)
            return &e;
    }
    return nullptr;
}

// ---- a time-out and the reset escalation ---------------------------------------------------

struct EscalationCase {
    const char* name;
    // The test appends ";timer=0" to this, so an empty string reaches the parser as ";timer=0"
    // with an empty first item.
    const char* parameters;
    bool drop_completion;                  // the device executes the read and never reports it
    std::vector<CallKind> kinds;           // the recovery steps in the call log, in order
    std::vector<uint32_t> reset_statuses;  // each reset request's SRB status
    // These count resets attempted, not resets that worked: a unit reset answered with
    // SRB_STATUS_INVALID_REQUEST still adds 1 to unit_resets.
    uint64_t unit_resets, device_resets, bus_resets;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name; without it
// a failing case would be shown as raw bytes.
void PrintTo(const EscalationCase& c, std::ostream* os) {
    *os << c.name;
}

class Escalation : public StorportTest, public ::testing::WithParamInterface<EscalationCase> {};

using K = CallKind;

// The first attempt at the read gets no completion, times out after 10 s, is reclaimed by
// whichever reset tier succeeds and ends with a bus-reset status. The class layer then sends it
// once more and that attempt is good. The cases differ in how far the escalation has to climb.
TEST_P(Escalation, TimedOutReadIsResetRetriedAndGood) {
    const EscalationCase& c = GetParam();
    Adapter* a = start(std::string(c.parameters) + ";timer=0");
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> data = pattern(4096, 7);
    // Known data on the medium lets the final comparison show that the retry really read it. The
    // write must not use up the fault: one time-out is expected over the whole test, and it
    // belongs to the read.
    ASSERT_TRUE(a->write(kLun0, 0, data).ok());
    // Armed after the write, because the next completion is the one dropped and it has to be the
    // read's.
    if (c.drop_completion)
        model().drop_completions(1);
    Nanoseconds t0 = host.now();

    ScsiResult r = a->read(kLun0, 0, 8);

    ASSERT_TRUE(r.ok()) << std::hex << int(r.srb_status);
    EXPECT_EQ(r.data, data);
    // SRB_STATUS strips the flag bits, such as autosense valid and queue frozen, so just the
    // status code is compared. This is the first attempt's result; r.ok() above judged the last
    // one.
    EXPECT_EQ(SRB_STATUS(r.first_srb_status), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(r.class_retries, 1u);
    EXPECT_EQ(recovery_kinds(*a), c.kinds);
    // The kinds show which steps ran but not how they ended, so the result of each ResetComplete
    // entry is collected separately, in log order.
    std::vector<uint32_t> statuses;
    for (const CallLogEntry& e : a->call_log()) {
        if (e.kind == K::ResetComplete)
            statuses.push_back(e.result);
    }
    EXPECT_EQ(statuses, c.reset_statuses);
    EXPECT_EQ(a->counters().timeouts, 1u);
    EXPECT_EQ(a->counters().unit_resets, c.unit_resets);
    EXPECT_EQ(a->counters().device_resets, c.device_resets);
    EXPECT_EQ(a->counters().bus_resets, c.bus_resets);
    const CallLogEntry* timeout = first_of(*a, K::RequestTimeout);
    ASSERT_NE(timeout, nullptr);
    EXPECT_EQ(timeout->address, kLun0);
    EXPECT_EQ(timeout->value, 10u);  // the read's TimeOutValue
    // The limit is 10 s, but time-outs are noticed on a tick, so the window leaves one second on
    // either side.
    EXPECT_GE(timeout->time - t0, 9 * kSecond);
    EXPECT_LE(timeout->time - t0, 11 * kSecond);
    // Entered just for the cases that reach HwResetBus; whether the entry ought to exist has
    // already been checked through the list of kinds.
    if (const CallLogEntry* bus = first_of(*a, K::ResetBus)) {
        EXPECT_EQ(bus->value, 0u);                       // PathId
        EXPECT_EQ(bus->result, 1u);                      // TRUE
        EXPECT_GE(host.now() - bus->time, 4 * kSecond);  // the retry waited out the hold
    }

    // One "reset to device was issued" entry (event 129) naming the port device and the unit.
    std::vector<const EventRecord*> events;
    for (const EventRecord& e : host.event_log().records()) {
        // The event number is the low 16 bits of the error code; the bits above hold severity and
        // facility. For example 0x80040081 & 0xFFFF is 0x81, which is 129.
        bool reset_issued = (e.error_code & 0xFFFF) == 129;
        if (e.source == EventSource::IoErrorLogEntry && reset_issued)
            events.push_back(&e);
    }
    // One entry is expected however many tiers ran: the event belongs to the time-out, not to the
    // single resets.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->driver, "testmini");
    ASSERT_EQ(events[0]->strings.size(), 1u);
    EXPECT_EQ(events[0]->strings[0], "\\Device\\RaidPort" + std::to_string(a->port_number()));
    EXPECT_EQ(events[0]->target_id, 0u);
    EXPECT_EQ(events[0]->lun, 0u);
}

// A tier is followed by the next one when its ResetComplete carries a failure, or when it succeeds
// but the timed-out request is still out. The unit and device resets are requests and so have a
// ResetComplete; the bus reset is a direct call whose outcome sits in its own entry, followed by
// ResetHoldEnd. That is why reset_statuses never has more than two values.
INSTANTIATE_TEST_SUITE_P(
    Storport, Escalation,
    ::testing::Values(
        EscalationCase{"LogicalUnitResetReclaimsIt",
                       "silent=1",
                       false,
                       {K::RequestTimeout, K::ResetLogicalUnit, K::ResetComplete},
                       {SRB_STATUS_SUCCESS},
                       1,
                       0,
                       0},
        EscalationCase{"RefusedUnitResetGoesToTheDevice",
                       "silent=1;reset=device",
                       false,
                       {K::RequestTimeout, K::ResetLogicalUnit, K::ResetComplete, K::ResetDevice,
                        K::ResetComplete},
                       {SRB_STATUS_INVALID_REQUEST, SRB_STATUS_SUCCESS},
                       1,
                       1,
                       0},
        EscalationCase{"RefusedResetsEndInHwResetBus",
                       "silent=1;reset=bus",
                       false,
                       {K::RequestTimeout, K::ResetLogicalUnit, K::ResetComplete, K::ResetDevice,
                        K::ResetComplete, K::ResetBus, K::ResetHoldEnd},
                       {SRB_STATUS_INVALID_REQUEST, SRB_STATUS_INVALID_REQUEST},
                       1,
                       1,
                       1},
        // Neither reset request is answered: each tier ends at its 10-s limit.
        EscalationCase{"UnansweredResetsEndInHwResetBus",
                       "silent=1;reset=silent",
                       false,
                       {K::RequestTimeout, K::ResetLogicalUnit, K::ResetComplete, K::ResetDevice,
                        K::ResetComplete, K::ResetBus, K::ResetHoldEnd},
                       {SRB_STATUS_TIMEOUT, SRB_STATUS_TIMEOUT},
                       1,
                       1,
                       1},
        // Both resets succeed but leave the command with the device: not enough.
        EscalationCase{"ResetsThatLeaveTheRequestEndInHwResetBus",
                       "",
                       true,
                       {K::RequestTimeout, K::ResetLogicalUnit, K::ResetComplete, K::ResetDevice,
                        K::ResetComplete, K::ResetBus, K::ResetHoldEnd},
                       {SRB_STATUS_SUCCESS, SRB_STATUS_SUCCESS},
                       1,
                       1,
                       1}),
    [](const ::testing::TestParamInfo<EscalationCase>& info) {
        // GoogleTest accepts just letters, digits and underscores in a parameter name, so the case
        // names are written as single words.
        return std::string(info.param.name);
    });

// What Storport's call of HwResetBus looked like from inside it.
struct ResetBusCall {
    // The miniport's own routine, which the wrapper must still call for the reset to take place.
    PHW_RESET_BUS original = nullptr;
    detail::AdapterRecord* record = nullptr;
    unsigned calls = 0;
    uint8_t irql = 0;
    // Names in the order held_locks() gives them. Calls add to the same list, so it describes a
    // single call only while calls is 1.
    std::vector<std::string> locks;
    bool every_unit_held = false;
};
// A global because HwResetBus receives just the miniport's extension and a path number, which
// leaves no room for a test context. A test must assign a fresh ResetBusCall before it installs
// the wrapper, or counts and lock names from an earlier use would remain.
ResetBusCall reset_bus_call;

// Stands in for the miniport's HwResetBus: it records the IRQL, the held locks and the queue holds
// first, then passes the call on. Looking before the original runs matters, since the original may
// change what is held.
BOOLEAN observed_reset_bus(PVOID extension, ULONG path) {
    ResetBusCall& c = reset_bus_call;
    ++c.calls;
    Host& host = Host::current();
    c.irql = host.irql();
    for (const HeldLock& l : host.locks().held_locks())
        c.locks.push_back(l.name);
    // Starts from the adapter-wide hold and is then and-ed with each unit's own hold, so one unit
    // left running makes the result false.
    c.every_unit_held = c.record->reset_hold;
    for (auto& [key, unit] : c.record->units) {
        c.every_unit_held = c.every_unit_held && unit->recovery_hold;
    }
    return c.original(extension, path);
}

// A ramdisk with LUNs 0 and 1 behind the test miniport.
class TwoLuns : public StorportTest {
  protected:
    // Puts the two-LUN model in place before the adapter starts, so both units are found during
    // start; UnitRemoval depends on that when it looks up LUN 1 straight afterwards.
    Adapter* start_two(const std::string& parameters) {
        RamdiskConfig config;
        config.luns = {RamLunSpec{0, 0}, RamLunSpec{0, 1}};
        add_model(config);
        return start(parameters);
    }
};

TEST_F(TwoLuns, HwResetBusRunsAtDispatchHoldingTheStartIoLockWithEveryQueueHeld) {
    // Dropping one read and refusing both reset requests is what drives the escalation as far as
    // HwResetBus.
    Adapter* a = start_two("silent=1;reset=bus;timer=0");
    ASSERT_NE(a, nullptr);
    // The routine Storport calls is wrapped to look at the level, locks and holds it runs with.
    reset_bus_call = ResetBusCall{};
    // The original has to be saved before the pointer is replaced below; taken afterwards it would
    // be the wrapper itself, which would then call itself without end.
    reset_bus_call.original = a->record().hw.HwResetBus;
    reset_bus_call.record = &a->record();
    a->record().hw.HwResetBus = observed_reset_bus;
    ScsiResult r = a->read(kLun0, 0, 8);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(reset_bus_call.calls, 1u);
    EXPECT_EQ(reset_bus_call.irql, kDispatchLevel);
    // Comparing the whole list also proves that no other lock is held during the call.
    EXPECT_EQ(reset_bus_call.locks, std::vector<std::string>{"start-I/O lock"});
    EXPECT_TRUE(reset_bus_call.every_unit_held);
}

// After HwResetBus every request waits, whatever its unit, until the hold ends.
TEST_F(TwoLuns, RequestsWaitOutTheHoldAfterHwResetBus) {
    Adapter* a = start_two("silent=1;reset=bus;timer=0");
    ASSERT_NE(a, nullptr);
    // Sent with submit, so its bus-reset status stays visible at the end instead of being hidden
    // by a class retry.
    uint64_t victim = a->submit(read_request(kLun0));
    // Stops at the moment of the bus reset, before the hold has run out. The read needs about 10 s
    // to time out, well inside the 30 s allowed.
    ASSERT_TRUE(
        host.run_until([&] { return a->counters().bus_resets == 1; }, host.now() + 30 * kSecond));
    uint64_t same_unit = a->submit(read_request(kLun0, 8));
    uint64_t other_unit = a->submit(read_request(kLun1));
    // Three seconds of a four-second hold: both requests must still be waiting, including the one
    // for the unit that never timed out. The next wait allows 2 s more, so it reaches 5 s and
    // passes the end of the hold at 4 s.
    host.run_for(3 * kSecond);
    EXPECT_FALSE(a->done(same_unit));
    EXPECT_FALSE(a->done(other_unit));
    ASSERT_TRUE(host.run_until([&] { return a->done(same_unit) && a->done(other_unit); },
                               host.now() + 2 * kSecond));
    const CallLogEntry* bus = first_of(*a, CallKind::ResetBus);
    const CallLogEntry* hold_end = first_of(*a, CallKind::ResetHoldEnd);
    ASSERT_NE(bus, nullptr);
    ASSERT_NE(hold_end, nullptr);
    // Exact equality is possible because both times come from the host's virtual clock.
    EXPECT_EQ(hold_end->time - bus->time, 4 * kSecond);
    EXPECT_TRUE(a->take_result(same_unit).ok());
    EXPECT_TRUE(a->take_result(other_unit).ok());
    // Sent with submit: no class retry.
    EXPECT_EQ(SRB_STATUS(a->take_result(victim).srb_status), SRB_STATUS_BUS_RESET);
}

// ---- the class driver's retries -------------------------------------------------------------

struct RetryCase {
    const char* name;
    unsigned failures;  // next commands failed with the status below
    uint8_t scsi_status, key, asc, ascq;
    bool ok;
    // Counted apart because different layers resend: class_retries by the class driver,
    // busy_retries by Storport beneath it. A busy retry therefore does not use up a class retry.
    unsigned class_retries, busy_retries;
    uint8_t first_srb_status, first_scsi_status;
    Nanoseconds at_least;  // virtual time the read took at least
};
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.name;
}

class ClassRetries : public StorportTest, public ::testing::WithParamInterface<RetryCase> {};

// Arms the model to fail the next few commands, then checks the final result, who retried how
// often and what the first attempt returned.
TEST_P(ClassRetries, ReadIsRetriedAsTheDiskClassDriverRetries) {
    const RetryCase& c = GetParam();
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    // A baseline, so that commands the device ran before the read do not count.
    uint64_t before = model().commands_executed();
    model().fail_commands(c.failures, c.scsi_status, c.key, c.asc, c.ascq);
    Nanoseconds t0 = host.now();
    ScsiResult r = a->read(kLun0, 0, 8);
    EXPECT_EQ(r.ok(), c.ok) << std::hex << int(r.srb_status);
    EXPECT_EQ(r.class_retries, c.class_retries);
    EXPECT_EQ(r.busy_retries, c.busy_retries);
    // Compared without SRB_STATUS, so the autosense-valid flag has to match too.
    EXPECT_EQ(r.first_srb_status, c.first_srb_status);
    EXPECT_EQ(r.first_scsi_status, c.first_scsi_status);
    // Each attempt must reach the device once. For UnitAttentionFourTimes that is 1 + 4 + 0 = 5
    // commands: four failures and the good one.
    EXPECT_EQ(model().commands_executed() - before, 1u + c.class_retries + c.busy_retries);
    EXPECT_GE(host.now() - t0, c.at_least);
}

constexpr uint8_t kCheck = SCSISTAT_CHECK_CONDITION;
// The raw status byte of a failed command that brought sense data: 0x04 | 0x80 = 0x84.
constexpr uint8_t kSenseError = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;

// The class layer resends at most four times. Four failures therefore end well on the fifth
// attempt, while five use up all 1 + 4 attempts and the read fails. Sense decides whether a retry
// happens at all: unit attention (06/29/00) is resent, becoming ready (02/04/01) is resent after
// at least a second, and medium not present (02/3A) or an invalid CDB field (05/24) is final at
// once.
INSTANTIATE_TEST_SUITE_P(
    Storport, ClassRetries,
    ::testing::Values(
        RetryCase{"UnitAttentionOnce", 1, kCheck, 0x06, 0x29, 0x00, true, 1, 0, kSenseError, kCheck,
                  0},
        RetryCase{"UnitAttentionFourTimes", 4, kCheck, 0x06, 0x29, 0x00, true, 4, 0, kSenseError,
                  kCheck, 0},
        RetryCase{"UnitAttentionPastTheLimit", 5, kCheck, 0x06, 0x29, 0x00, false, 4, 0,
                  kSenseError, kCheck, 0},
        RetryCase{"BecomingReadyAfterASecond", 1, kCheck, 0x02, 0x04, 0x01, true, 1, 0, kSenseError,
                  kCheck, kSecond},
        RetryCase{"MediumNotPresentIsFinal", 1, kCheck, 0x02, 0x3A, 0x00, false, 0, 0, kSenseError,
                  kCheck, 0},
        RetryCase{"IllegalRequestIsFinal", 1, kCheck, 0x05, 0x24, 0x00, false, 0, 0, kSenseError,
                  kCheck, 0},
        // The test miniport reports a busy target as SRB_STATUS_BUSY: Storport retries it.
        RetryCase{"BusyIsStorportsToRetry", 1, SCSISTAT_BUSY, 0, 0, 0, true, 0, 1, SRB_STATUS_BUSY,
                  SCSISTAT_BUSY, 0}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// Sends the same request down both routes: execute reports the selection time-out after one
// attempt, execute_class spends its four retries and still ends with the same status.
TEST_F(StorportTest, SelectionTimeOutIsRetriedByTheClassLayerOnly) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    ScsiRequest request = read_request({0, 5, 0});  // no such target
    ScsiResult raw = a->execute(request);
    EXPECT_EQ(SRB_STATUS(raw.srb_status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(raw.class_retries, 0u);
    ScsiResult retried = a->execute_class(request);
    EXPECT_EQ(SRB_STATUS(retried.srb_status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(SRB_STATUS(retried.first_srb_status), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(retried.class_retries, 4u);
}

TEST_F(StorportTest, ExecuteIsASingleAttempt) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    model().fail_commands(1, kCheck, 0x06, 0x29, 0x00);
    ScsiResult r = a->execute(read_request(kLun0));
    EXPECT_EQ(r.srb_status, kSenseError);
    EXPECT_EQ(r.class_retries, 0u);
    // In fixed-format sense data the key is the low four bits of byte 2, below the flag bits, and
    // the ASC and ASCQ are bytes 12 and 13. Fourteen bytes are the least that hold all three.
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x06);
}

// Both reads are swallowed and time out together. The single unit reset gives both back, and each
// then gets its own class retry, so recovery is shared but retry counts are not.
TEST_F(StorportTest, ClassRequestsSubmittedTogetherAreEachRetried) {
    Adapter* a = start("silent=2;timer=0");
    ASSERT_NE(a, nullptr);
    uint64_t first = a->submit_class(read_request(kLun0, 0));
    uint64_t second = a->submit_class(read_request(kLun0, 8));
    ASSERT_TRUE(host.run_until([&] { return a->done(first) && a->done(second); },
                               host.now() + 60 * kSecond));
    for (uint64_t id : {first, second}) {
        ScsiResult r = a->take_result(id);
        EXPECT_TRUE(r.ok());
        EXPECT_EQ(r.class_retries, 1u);
    }
    EXPECT_EQ(a->counters().unit_resets, 1u);  // both timed out on the same tick: one recovery
}

// ---- requests besides SCSI commands ---------------------------------------------------------

struct FunctionCase {
    const char* name;
    uint8_t function;
    // False sends the function without a unit address, as the bus reset is sent.
    bool to_unit;
    uint8_t status;          // as the test miniport answers it
    ULONG unit_resets;       // RESET_LOGICAL_UNIT / RESET_DEVICE it received
    uint64_t device_resets;  // resets of the device (RESET_BUS resets it)
};
void PrintTo(const FunctionCase& c, std::ostream* os) {
    *os << c.name;
}

// Combining the seven functions with the two block formats gives 14 tests, so a function handled
// in just one format shows up by name.
class PortFunctions : public StorportTest,
                      public ::testing::WithParamInterface<std::tuple<FunctionCase, SrbKind>> {};

TEST_P(PortFunctions, ReachTheMiniportInEitherBlock) {
    const auto& [c, kind] = GetParam();
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    // Baselines for the two counters that are compared as differences below.
    uint64_t resets = model().resets();
    uint64_t started = a->counters().started;
    ScsiResult r = a->send_function(
        c.function, c.to_unit ? std::optional<LunAddress>(kLun0) : std::nullopt, kind);
    ASSERT_TRUE(r.completed);
    EXPECT_TRUE(r.port_error.empty()) << r.port_error;
    EXPECT_EQ(SRB_STATUS(r.srb_status), c.status);
    // Exactly one request was handed to the miniport. This holds for the unknown function too, so
    // its SRB_STATUS_INVALID_REQUEST is the miniport's answer and not a refusal by the port.
    EXPECT_EQ(a->counters().started, started + 1);
    EXPECT_EQ(query(*a).UnitResets, c.unit_resets);
    EXPECT_EQ(model().resets() - resets, c.device_resets);
    // The unit must still serve reads after each function, including shutdown and the resets.
    EXPECT_TRUE(a->read(kLun0, 0, 8).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Storport, PortFunctions,
    ::testing::Combine(
        ::testing::Values(
            FunctionCase{"ResetLogicalUnit", SRB_FUNCTION_RESET_LOGICAL_UNIT, true,
                         SRB_STATUS_SUCCESS, 1, 0},
            FunctionCase{"ResetDevice", SRB_FUNCTION_RESET_DEVICE, true, SRB_STATUS_SUCCESS, 1, 0},
            FunctionCase{"ResetBus", SRB_FUNCTION_RESET_BUS, false, SRB_STATUS_SUCCESS, 0, 1},
            FunctionCase{"Flush", SRB_FUNCTION_FLUSH, true, SRB_STATUS_SUCCESS, 0, 0},
            FunctionCase{"Shutdown", SRB_FUNCTION_SHUTDOWN, true, SRB_STATUS_SUCCESS, 0, 0},
            FunctionCase{"FlushQueue", SRB_FUNCTION_FLUSH_QUEUE, true, SRB_STATUS_SUCCESS, 0, 0},
            FunctionCase{"Unknown", 0x7E, true, SRB_STATUS_INVALID_REQUEST, 0, 0}),
        ::testing::Values(SrbKind::Classic, SrbKind::Extended)),
    [](const ::testing::TestParamInfo<std::tuple<FunctionCase, SrbKind>>& info) {
        // Joins both parameters, giving names such as ResetBusClassic and ResetBusExtended;
        // without the suffix the two formats would have the same name.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == SrbKind::Classic ? "Classic" : "Extended");
    });

class Aborts : public StorportTest, public ::testing::WithParamInterface<SrbKind> {};

// The silent miniport keeps the read without passing it on, which is the state in which an abort
// can succeed. The abort request and its victim complete separately: the first with success, the
// second as aborted.
TEST_P(Aborts, AbortNamesItsVictim) {
    Adapter* a = start("silent=1;timer=0");
    ASSERT_NE(a, nullptr);
    uint64_t victim = a->submit(read_request(kLun0));
    // Gives the read time to reach the miniport, so the abort finds it there and not still in a
    // queue.
    host.run_for(10 * kMillisecond);
    ASSERT_FALSE(a->done(victim));
    ScsiResult abort = a->abort(victim, GetParam());
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    ASSERT_TRUE(host.run_until([&] { return a->done(victim); }, host.now() + kSecond));
    EXPECT_EQ(SRB_STATUS(a->take_result(victim).srb_status), SRB_STATUS_ABORTED);
    EXPECT_EQ(query(*a).Aborts, 1u);
}

INSTANTIATE_TEST_SUITE_P(Storport, Aborts, ::testing::Values(SrbKind::Classic, SrbKind::Extended),
                         [](const ::testing::TestParamInfo<SrbKind>& info) {
                             return std::string(info.param == SrbKind::Classic ? "Classic"
                                                                               : "Extended");
                         });

// With the victim already finished there is nothing to abort, so the port completes the abort
// itself as a success. The unchanged started count and the miniport's zero Aborts show that
// nothing was sent down.
TEST_F(StorportTest, AbortOfACompletedRequestNeverReachesTheMiniport) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    uint64_t victim = a->submit(read_request(kLun0));
    ASSERT_TRUE(host.run_until([&] { return a->done(victim); }, host.now() + kSecond));
    uint64_t started = a->counters().started;
    ScsiResult abort = a->abort(victim);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(a->counters().started, started);
    EXPECT_EQ(query(*a).Aborts, 0u);
    EXPECT_TRUE(a->take_result(victim).ok());
}

// The abort waits behind a device pause while its victim completes: it never reaches the
// miniport with a block that is no longer the miniport's.
TEST_F(StorportTest, AbortThatOutwaitsItsVictimNeverReachesTheMiniport) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    // The order in virtual time: the read is with the device after 10 us, the pause then blocks
    // new requests to the unit for 1 s, the read completes at about 1 ms, and the abort gets its
    // turn when the pause ends.
    model().set_latency(kMillisecond);
    uint64_t victim = a->submit(read_request(kLun0));
    host.run_for(10 * kMicrosecond);
    void* ext = a->device_extension();
    as_miniport(*a, kDispatchLevel, [&] { StorPortPauseDevice(ext, 0, 0, 0, 1); });
    ScsiResult abort = a->abort(victim);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_SUCCESS);
    EXPECT_EQ(query(*a).Aborts, 0u);
    EXPECT_TRUE(a->take_result(victim).ok());
}

TEST_F(StorportTest, AbortOfARequestWithTheDeviceFailsAndTheRequestCompletes) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    // With 100 ms of latency the read is still at the device when the abort arrives after 1 ms.
    // The miniport cannot take it back from there, so the abort fails and the read ends normally.
    model().set_latency(100 * kMillisecond);
    uint64_t victim = a->submit(read_request(kLun0));
    host.run_for(kMillisecond);
    ScsiResult abort = a->abort(victim);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_ABORT_FAILED);
    ASSERT_TRUE(host.run_until([&] { return a->done(victim); }, host.now() + kSecond));
    EXPECT_TRUE(a->take_result(victim).ok());
}

// ---- request blocks built by the test ---------------------------------------------------------

std::vector<uint8_t> classic_block(uint8_t function, uint8_t target, uint8_t lun, uint32_t length) {
    std::vector<uint8_t> block(sizeof(SCSI_REQUEST_BLOCK), 0);
    auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(block.data());
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = function;
    srb->TargetId = target;
    srb->Lun = lun;
    srb->DataTransferLength = length;
    srb->SrbFlags = length != 0 ? SRB_FLAGS_DATA_IN : SRB_FLAGS_NO_DATA_TRANSFER;
    srb->TimeOutValue = 10;
    return block;
}

TEST_F(StorportTest, ShortDumpPointersBufferIsRefusedAndLeftUntouched) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    RawRequest request;
    request.block = classic_block(SRB_FUNCTION_DUMP_POINTERS, 0, 0, 16);
    request.address = kLun0;
    request.direction = DataDirection::In;
    // Filled with zeros so that the last check can tell a refused request from one that wrote part
    // of its answer before failing.
    request.data.assign(16, 0);
    ScsiResult r = a->execute_raw(std::move(request));
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(r.data, std::vector<uint8_t>(16, 0));
}

TEST_F(StorportTest, HandBuiltInquiryReachesTheDeviceAsBuilt) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    RawRequest request;
    request.block = classic_block(SRB_FUNCTION_EXECUTE_SCSI, 0, 0, 36);
    auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(request.block.data());
    srb->CdbLength = 6;
    // Byte 4 of the INQUIRY CDB is the allocation length; it matches the 36 bytes given both in
    // the block and in the data buffer.
    const uint8_t cdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
    std::memcpy(srb->Cdb, cdb, sizeof cdb);
    srb->SenseInfoBufferLength = SENSE_BUFFER_SIZE;
    request.address = kLun0;
    request.direction = DataDirection::In;
    request.data.assign(36, 0);
    // The srb pointer refers to memory owned by request.block, so it must not be used after this
    // move.
    ScsiResult r = a->execute_raw(std::move(request));
    ASSERT_TRUE(r.ok()) << std::hex << int(r.srb_status);
    ASSERT_EQ(r.data.size(), 36u);
    // Standard INQUIRY data has the vendor identification in bytes 8 to 15; the first six
    // characters are compared, which leaves out the padding.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r.data[8]), 6), "SIMRAM");
}

TEST_F(StorportTest, ExtendedPowerBlockWithoutItsDataBlockIsRefusedByTheMiniport) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    // One buffer holds the header and, directly behind it, the address; AddressOffset and
    // SrbLength below describe this layout and must change with it.
    std::vector<uint8_t> block(sizeof(STORAGE_REQUEST_BLOCK) + sizeof(STOR_ADDR_BTL8), 0);
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(block.data());
    // Length and Function sit where a classic block has them and mark this one as extended; the
    // real operation is in SrbFunction.
    ex->Length = sizeof(SCSI_REQUEST_BLOCK);
    ex->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    ex->Signature = SRB_SIGNATURE;
    ex->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
    ex->SrbLength = static_cast<ULONG>(block.size());
    ex->SrbFunction = SRB_FUNCTION_POWER;
    ex->TimeOutValue = 10;
    ex->AddressOffset = sizeof(STORAGE_REQUEST_BLOCK);
    auto* address = reinterpret_cast<PSTOR_ADDR_BTL8>(block.data() + sizeof(STORAGE_REQUEST_BLOCK));
    address->Type = STOR_ADDRESS_TYPE_BTL8;
    // Counts just the bytes after the address header, not the whole structure.
    address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    ex->NumSrbExData = 0;  // the power data block is missing
    RawRequest request;
    request.block = std::move(block);
    request.address = kLun0;
    ScsiResult r = a->execute_raw(std::move(request));
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
}

TEST_F(StorportTest, BlockShorterThanItsHeaderIsNotSent) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    uint64_t started = a->counters().started;
    RawRequest request;
    request.block = classic_block(SRB_FUNCTION_EXECUTE_SCSI, 0, 0, 0);
    // Cut after it was built, so the Length field still claims a full block while 16 bytes exist.
    // The port must notice from the buffer size, report a port error and start nothing.
    request.block.resize(16);
    request.address = kLun0;
    ScsiResult r = a->execute_raw(std::move(request));
    EXPECT_FALSE(r.port_error.empty());
    EXPECT_EQ(a->counters().started, started);
}

// ---- a unit removed at a rescan -------------------------------------------------------------

class UnitRemoval : public TwoLuns {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests below use the adapter
    // pointer without checking it again.
    void SetUp() override {
        a = start_two("timer=0");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(a->find_lun(kLun1), nullptr);
    }
    Adapter* a = nullptr;
};

TEST_F(UnitRemoval, GoneLunGetsItsRemoveRequestAndLeavesTheTable) {
    // Removing the LUN from the model changes nothing in the port's table by itself; the rescan
    // discovers the loss and the short run lets the remove request finish.
    ASSERT_TRUE(model().remove_lun(0, 1));
    a->rescan();
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(a->find_lun(kLun1), nullptr);
    EXPECT_NE(a->find_lun(kLun0), nullptr);
    TM_QUERY q = query(*a);
    EXPECT_EQ(q.LastPnpAction, static_cast<ULONG>(StorRemoveDevice));
    // The low byte of the packed address is the LUN, so LUN 1 on path 0 and target 0 reads as
    // 0x000001.
    EXPECT_EQ(q.LastPnpLun, 0x000001u);
    EXPECT_EQ(a->queue_depth(kLun1), 0u);  // the unit and its LU extension are gone
    const CallLogEntry* removed = first_of(*a, CallKind::UnitRemoved);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->address, kLun1);
    EXPECT_TRUE(a->read(kLun0, 0, 8).ok());
}

// Three units gone at one rescan while the miniport still holds a read of the first: the two
// idle ones get their remove requests and leave the table, however early the first removal
// completes, and the first follows once its read is reclaimed.
TEST_F(StorportTest, GoneLunsAreEachRemovedWhileAnotherWaits) {
    RamdiskConfig config;
    config.luns = {RamLunSpec{0, 0}, RamLunSpec{0, 1}, RamLunSpec{0, 2}};
    add_model(config);
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    constexpr LunAddress kLun2{0, 0, 2};
    // Set after start, so the miniport swallows the next read and not something sent while the
    // units were being found.
    a->extension<TM_DEVICE_EXTENSION>()->SilentLeft = 1;
    uint64_t held = a->submit(read_request(kLun0));
    host.run_for(kMillisecond);
    ASSERT_FALSE(a->done(held));
    for (uint8_t lun : {0, 1, 2})
        ASSERT_TRUE(model().remove_lun(0, lun));
    a->rescan();
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(a->find_lun(kLun1), nullptr);
    EXPECT_EQ(a->find_lun(kLun2), nullptr);
    // The abort gives back the read that kept LUN 0 in place, which lets the third removal go
    // ahead.
    EXPECT_EQ(SRB_STATUS(a->abort(held).srb_status), SRB_STATUS_SUCCESS);
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(a->find_lun(kLun0), nullptr);
    size_t removed = 0;
    for (const CallLogEntry& e : a->call_log())
        removed += e.kind == CallKind::UnitRemoved;
    // One entry for each unit: a second pass over the pending removals must not log or remove a
    // unit twice.
    EXPECT_EQ(removed, 3u);
}

TEST_F(UnitRemoval, RequestsQueuedForTheGoneLunFailUnsent) {
    // A 30-s pause of LUN 1 keeps the read below in the port's queue, so it has never been sent
    // when the unit disappears.
    as_miniport(*a, kDispatchLevel,
                [&] { StorPortPauseDevice(a->device_extension(), 0, 0, 1, 30); });
    uint64_t queued = a->submit(read_request(kLun1));
    uint64_t started = a->counters().started;
    ASSERT_TRUE(model().remove_lun(0, 1));
    a->rescan();
    // Checked with no host time run since the rescan: queued requests are failed during the rescan
    // itself and do not wait for the pause to end.
    ASSERT_TRUE(a->done(queued));
    ScsiResult r = a->take_result(queued);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_NO_DEVICE);
    // Set because the port ended the request itself; the miniport never saw it.
    EXPECT_FALSE(r.port_error.empty());
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(query(*a).LastPnpAction, static_cast<ULONG>(StorRemoveDevice));
    EXPECT_GT(a->counters().started, started);  // the remove request passed the device pause
}

// The remove request has to be the last thing the miniport gets for a unit, so it is held back
// while a read is outstanding there. The abort frees the read, and then the removal goes out.
TEST_F(UnitRemoval, RemoveWaitsForWhatTheMiniportStillHas) {
    auto* tm = a->extension<TM_DEVICE_EXTENSION>();
    tm->SilentLeft = 1;  // the next read is held by the miniport until an abort reclaims it
    uint64_t held = a->submit(read_request(kLun1));
    host.run_for(kMillisecond);
    ASSERT_FALSE(a->done(held));
    ASSERT_TRUE(model().remove_lun(0, 1));
    a->rescan();
    host.run_for(10 * kMillisecond);
    EXPECT_NE(query(*a).LastPnpAction, static_cast<ULONG>(StorRemoveDevice));
    EXPECT_EQ(SRB_STATUS(a->abort(held).srb_status), SRB_STATUS_SUCCESS);
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(SRB_STATUS(a->take_result(held).srb_status), SRB_STATUS_ABORTED);
    EXPECT_EQ(query(*a).LastPnpAction, static_cast<ULONG>(StorRemoveDevice));
}

// A request the class driver would send again after the unit was found gone (the abort of a
// held read ends it ABORTED) is refused NO_DEVICE instead of re-sent, and the unit is removed.
TEST_F(UnitRemoval, ARetryForAUnitBeingRemovedIsRefused) {
    auto* tm = a->extension<TM_DEVICE_EXTENSION>();
    tm->SilentLeft = 1;
    uint64_t held = a->submit_class(read_request(kLun1));
    host.run_for(kMillisecond);
    ASSERT_FALSE(a->done(held));
    ASSERT_TRUE(model().remove_lun(0, 1));
    a->rescan();
    EXPECT_EQ(SRB_STATUS(a->abort(held).srb_status), SRB_STATUS_SUCCESS);
    host.run_for(10 * kMillisecond);
    ASSERT_TRUE(a->done(held));
    const ScsiResult r = a->take_result(held);
    // The two statuses show both steps: the first attempt was aborted, then the resend was refused
    // because the unit was going away.
    EXPECT_EQ(SRB_STATUS(r.first_srb_status), SRB_STATUS_ABORTED);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_NO_DEVICE);
    EXPECT_FALSE(r.port_error.empty());
    EXPECT_EQ(query(*a).LastPnpAction, static_cast<ULONG>(StorRemoveDevice));
    EXPECT_EQ(a->find_lun(kLun1), nullptr);
}

// ---- the call log ---------------------------------------------------------------------------

VOID quiet_timer(PVOID) {}

TEST_F(TwoLuns, CallLogRecordsHoldsNotificationsAndTimerRequests) {
    Adapter* a = start_two("timer=0");
    ASSERT_NE(a, nullptr);
    void* ext = a->device_extension();
    // Marks where the test's own entries begin; whatever start logged is skipped when the log is
    // copied below.
    size_t before = a->call_log().size();
    Nanoseconds t0 = host.now();
    as_miniport(*a, kDispatchLevel, [&] {
        // Deliberately not resumed by the miniport, so that Storport ends it after 2 s and logs a
        // Resume of its own as the last entry.
        StorPortPause(ext, 2);
        StorPortPauseDevice(ext, 0, 0, 1, 30);
        StorPortResumeDevice(ext, 0, 0, 1);
        StorPortBusy(ext, 3);
        StorPortReady(ext);
        StorPortDeviceBusy(ext, 0, 0, 1, 5);
        StorPortDeviceReady(ext, 0, 0, 1);
        StorPortNotification(BusChangeDetected, ext, 0);
        // The interval is in microseconds, here 250 ms, and the zero interval on the next call
        // cancels the timer. The casts matter because the arguments are variadic: the callee reads
        // a ULONG, and nothing converts a plain int to it.
        StorPortNotification(RequestTimerCall, ext, quiet_timer, (ULONG)250000);
        StorPortNotification(RequestTimerCall, ext, quiet_timer, (ULONG)0);
        STOR_ADDR_BTL8 address{};
        address.Type = STOR_ADDRESS_TYPE_BTL8;
        address.AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
        address.Target = 0;
        address.Lun = 1;
        StorPortStateChangeDetected(ext, STATE_CHANGE_LUN, (PSTOR_ADDRESS)&address, 0, nullptr,
                                    nullptr);
    });
    host.run_for(3 * kSecond);  // the pause ends by its time-out

    struct Expected {
        CallKind kind;
        std::optional<LunAddress> address;
        // Its meaning depends on the kind: seconds for a pause, a request count for busy,
        // microseconds for a timer request, the state flags for a state change.
        uint64_t value;
        // True when Storport ended the state by itself, false when the miniport made the call.
        bool by_storport;
    };
    const std::vector<Expected> expected = {
        {CallKind::Pause, std::nullopt, 2, false},
        {CallKind::PauseDevice, kLun1, 30, false},
        {CallKind::ResumeDevice, kLun1, 0, false},
        {CallKind::Busy, std::nullopt, 3, false},
        {CallKind::Ready, std::nullopt, 0, false},
        {CallKind::DeviceBusy, kLun1, 5, false},
        {CallKind::DeviceReady, kLun1, 0, false},
        {CallKind::BusChangeDetected, std::nullopt, 0, false},
        {CallKind::TimerRequest, std::nullopt, 250000, false},
        {CallKind::TimerRequest, std::nullopt, 0, false},
        {CallKind::StateChangeDetected, kLun1, STATE_CHANGE_LUN, false},
        {CallKind::Resume, std::nullopt, 0, true},
    };
    std::vector<CallLogEntry> log(a->call_log().begin() + static_cast<std::ptrdiff_t>(before),
                                  a->call_log().end());
    // Fatal on a mismatch, since the loop below indexes both lists with the same counter.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(describe(log[i]));
        EXPECT_EQ(log[i].kind, expected[i].kind);
        EXPECT_EQ(log[i].address, expected[i].address);
        EXPECT_EQ(log[i].value, expected[i].value);
        EXPECT_EQ(log[i].by_storport, expected[i].by_storport);
    }
    EXPECT_EQ(log.front().time, t0);
    // The pause began at t0 with a 2-s limit; the 3 s run above reach past its end.
    EXPECT_EQ(log.back().time, t0 + 2 * kSecond);
    EXPECT_NE(describe(log[1]).find("PauseDevice 0:0:1 30 s"), std::string::npos)
        << describe(log[1]);
}

TEST_F(StorportTest, BusyStatesEndedByCompletionsAreLoggedAsStorports) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    model().set_latency(kMillisecond);
    uint64_t first = a->submit(read_request(kLun0, 0));
    uint64_t second = a->submit(read_request(kLun0, 8));
    // Well under the 1 ms latency, so both reads are still outstanding when the busy calls are
    // made, and their completions are what counts the busy states down.
    host.run_for(10 * kMicrosecond);
    ASSERT_EQ(a->outstanding(), 2u);
    as_miniport(*a, kDispatchLevel, [&] {
        // The adapter stays busy until two requests complete and the unit until one does. The
        // different counts make the two states end at different completions, which fixes the order
        // checked at the end.
        StorPortBusy(a->device_extension(), 2);
        StorPortDeviceBusy(a->device_extension(), 0, 0, 0, 1);
    });
    ASSERT_TRUE(host.run_until([&] { return a->done(first) && a->done(second); },
                               host.now() + 10 * kMillisecond));
    std::vector<CallKind> kinds;
    for (const CallLogEntry& e : a->call_log()) {
        if (e.kind == CallKind::Ready || e.kind == CallKind::DeviceReady) {
            // The miniport never calls StorPortReady or StorPortDeviceReady here, so an entry of
            // either kind must be Storport's own.
            EXPECT_TRUE(e.by_storport);
            kinds.push_back(e.kind);
        }
    }
    // The unit's busy state ends with the first completion, the adapter's with the second.
    EXPECT_EQ(kinds, (std::vector<CallKind>{CallKind::DeviceReady, CallKind::Ready}));
}

}  // namespace
}  // namespace sim::storport::testing
