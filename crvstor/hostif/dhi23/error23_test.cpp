// Error attention, reset and the off-line, on-line and shutdown entries of a DHI-2/3 port,
// against the simulated adapter (error attentions of each kind, KILL_BOARD, the selective
// reset and its readiness) and, where a register read must be counted, the scripted fixture.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/hostif/dhi23/dhi23_model_fixture.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using crv::testing::DhiPortTest;

// The defaulted equality lets a test compare a whole vector of events, so the number, the order
// and the three fields are checked in one expectation.
struct UpperEvent {
    UCHAR severity, code;
    ULONG data;
    bool operator==(const UpperEvent&) const = default;
};
// The port calls its callbacks through plain function pointers with no test object to hand, so the
// recordings live at namespace scope. They outlive a single test, which is why Start empties them.
std::vector<UpperEvent> upperEvents;
void RecordUpperEvent(PortObject*, UCHAR severity, UCHAR code, ULONG data) {
    upperEvents.push_back({severity, code, data});
}
// Matches on the code alone, at any position, so other events may be present. A test that must
// rule out extra events compares upperEvents as a whole instead.
bool Reported(UCHAR code) {
    for (const UpperEvent& e : upperEvents)
        if (e.code == code)
            return true;
    return false;
}

// Filled together with errorAttentionAtCallback, so the same index in both vectors describes the
// same call.
std::vector<ULONG> errorCallbacks;
std::vector<UCHAR> errorAttentionAtCallback;  // the port's flag as each callback saw it
void RecordErrorCallback(PortObject* port, CrvDeviceExtension*, ULONG hostStatus) {
    errorCallbacks.push_back(hostStatus);
    errorAttentionAtCallback.push_back(port->errorAttention);
}

// Entries 16 and 17 as the error handling calls them: (entry, argument, shutting-down flag).
struct EntryCall {
    int entry;
    UCHAR argument;
    // Copied during the call because the flag is temporary: the firmware trap test sees 1 here and
    // finds port->shuttingDown back at 0 once the error check has returned.
    UCHAR shuttingDown;
    bool operator==(const EntryCall&) const = default;
};
std::vector<EntryCall> entryCalls;
bool onLineSucceeds = true;
// Stands in for the off-line entry: it notes the call and marks the port off-line but resets
// nothing, so a test using it sees only what the error check asked for.
void RecordOffLine(PortObject* port, UCHAR flags) {
    entryCalls.push_back({16, flags, port->shuttingDown});
    port->portOffLine = 1;
}
// Leaves the outcome in portOffLine, as chosen by onLineSucceeds: 0 for a port that is back, 1 for
// one that stayed down.
void RecordOnLine(PortObject* port, UCHAR action) {
    entryCalls.push_back({17, action, port->shuttingDown});
    port->portOffLine = onLineSucceeds ? 0 : 1;
}

// False models an upper layer that is asked to go off-line and never reports that it has done so.
bool hookReportsDone = true;
int hookCalls = 0;
// Counts the call before looking at hookReportsDone, so a silent upper layer still shows up as
// having been asked.
void OffLineHook(PortObject* port, CrvDeviceExtension*) {
    ++hookCalls;
    if (hookReportsDone)
        Dhi23AbGetPort(port)->offLineDone = 1;  // as entry 19 records the upper layer's report
}

class ErrorTest : public crv::testing::Dhi23ModelPortTest {
  protected:
    // Called by the test body instead of a SetUp, because the simulated adapter takes its
    // configuration when it is attached. The port must be built before its callbacks can be
    // replaced. A test that wants other values in the switches, such as onLineSucceeds, has to set
    // them after this call, which puts them back to their defaults.
    void Start(sim::corvane::Dhi23Config config = {}) {
        BuildPort();
        AttachAdapter(config);
        CommonRing();  // installed before the traces are written
        port()->ops.UpperEventCallback = RecordUpperEvent;
        port()->ops.ErrorCallback = RecordErrorCallback;
        adapter()->DriverTraceMask = CRV_EVENT_SEVERITY_ERROR | CRV_EVENT_SEVERITY_INFO;
        // Left-over records of an earlier test would break the expectations that compare whole
        // vectors or want them empty.
        upperEvents.clear();
        errorCallbacks.clear();
        errorAttentionAtCallback.clear();
        entryCalls.clear();
        onLineSucceeds = true;
        hookReportsDone = true;
        hookCalls = 0;
    }
    // Puts the recorders in place of entries 16 and 17, for tests of what the error check decides.
    // It needs the port that Start builds. The tests of the off-line and on-line routines call
    // those directly and leave the table alone.
    void HookEntries() {
        port()->ops.PortOffLine = RecordOffLine;
        port()->ops.PortOnLine = RecordOnLine;
    }
    // Compares the low 16 bits of the message id and the first argument only, so bits above the
    // code do not matter. The whole ring is searched, so a match says nothing about order or about
    // how often the event was logged.
    bool EventLogged(unsigned code, ULONG argument) {
        for (const CrvEventLogEntry& e : adapter()->eventRing)
            if ((e.messageId & 0xFFFF) == code && e.arguments[0] == argument)
                return true;
        return false;
    }
    // The model's own count of chip resets. Tests that expect exactly 0 or 1 rely on Start
    // performing none.
    uint64_t Resets() { return model().state().stats.resets; }
};

TEST_F(ErrorTest, AFirmwareTrapReportsBothInfoWordsKeepsASnapshotAndDisablesThePort) {
    Start();
    HookEntries();
    // A recognisable value that the check must save before it clears the register: the model's HC
    // ends at 0 while the snapshot still holds 0x2000001F.
    Dhi23AbWriteRegister(port23(), DHI_REG_HC, 0x2000001F);
    model().raise_error_attention(0x20000000, 0x1234, 0x5678);
    // Read before the check runs, so that the later comparisons use the status as it was raised,
    // whatever the check does to the register.
    ULONG hs = model().state().hs;

    EXPECT_TRUE(Dhi23AbCheckForError(port()));
    // Each information word travels shifted left by eight bits: 0x1234 becomes 0x123400 under code
    // 28, and 0x5678 becomes 0x567800 under code 29.
    EXPECT_EQ(upperEvents, (std::vector<UpperEvent>{{3, 28, 0x123400}, {3, 29, 0x567800}}));
    EXPECT_EQ(errorCallbacks, std::vector<ULONG>{hs});
    // Flags 0x41 are bits 0 and 6. As the SkipReset row of kOffLineCases shows, that combination
    // goes through the upper layer and leaves the chip without a reset, which suits a port that
    // stays disabled.
    EXPECT_EQ(entryCalls, (std::vector<EntryCall>{{16, 0x41, 1}}));
    EXPECT_EQ(port23()->disabled, 1);
    EXPECT_EQ(port23()->needsReset, 1);
    EXPECT_EQ(port()->errorAttention, 1);
    EXPECT_EQ(port()->shuttingDown, 0);
    EXPECT_EQ(model().state().hc, 0u);
    EXPECT_TRUE(EventLogged(463, hs));

    auto* registers = static_cast<ULONG*>(Dhi23AbGetErrorRegisters(port()));
    EXPECT_NE(registers[0] & 0x80000000u, 0u);  // HA
    EXPECT_EQ(registers[2], hs);                // HS
    EXPECT_EQ(registers[3], 0x2000001Fu);       // HC as it was
    // Word 42 of the memory copy has to be the first information word, which shows that the copy
    // was taken with the firmware's trap data in it.
    EXPECT_EQ(static_cast<ULONG*>(Dhi23AbGetErrorMemoryCopy(port()))[42], 0x1234u);
    ULONG status = 0, info1 = 0, info2 = 0;
    Dhi23AbGetErrorAttentionInfo(port(), &status, &info1, &info2);
    EXPECT_EQ(status, hs);
    EXPECT_EQ(info1, 0x1234u);
    EXPECT_EQ(info2, 0x5678u);
    // Reading the information consumes it: a second call hands out zeros. The OR of the three
    // values is zero only if all of them are.
    Dhi23AbGetErrorAttentionInfo(port(), &status, &info1, &info2);
    EXPECT_EQ(status | info1 | info2, 0u);
}

struct SevereCase {
    const char* name;
    uint32_t hs;  // raised; the stopped firmware shows no ready bits
    std::vector<UpperEvent> events;
    ULONG temperatureKind;
};
// The data words follow from the arguments the test raises: 0x111 and 0x222 shifted left by eight
// give 0x11100 and 0x22200, and the temperature 0x5A gives 0x5A00. The last kind reports part of
// the host status itself.
const SevereCase kSevereCases[] = {
    {"FirmwareTrap", 0x20000000, {{3, 28, 0x11100}, {3, 29, 0x22200}}, 0},
    {"FatalTemperature", 0x00000100, {{3, 30, 0x5A00}}, 1},
    {"OtherHighBit", 0x01000000, {{3, 32, 0x0100}}, 0},  // (0x01000000 >> 16) & 0xFF00
};

class SevereErrorTest : public ErrorTest, public testing::WithParamInterface<SevereCase> {};

TEST_P(SevereErrorTest, IsReportedByKindAndDisablesThePort) {
    const SevereCase& c = GetParam();
    Start();
    HookEntries();
    // The same information words and temperature are supplied whatever the kind, so an event built
    // from the wrong source would carry a visibly wrong number.
    model().raise_error_attention(c.hs, 0x111, 0x222, 0x5A);
    EXPECT_TRUE(Dhi23AbCheckForError(port()));
    EXPECT_EQ(upperEvents, c.events);
    EXPECT_EQ(port()->temperatureKind, c.temperatureKind);
    // The critical flag follows from the kind: set for any non-zero kind, clear for the errors
    // that have nothing to do with temperature.
    EXPECT_EQ(port()->temperatureCritical, c.temperatureKind != 0 ? 1 : 0);
    EXPECT_EQ(port23()->disabled, 1);
    EXPECT_EQ(entryCalls, (std::vector<EntryCall>{{16, 0x41, 1}}));
    // The callback finds the port in error attention: what it flushes ends for good.
    EXPECT_EQ(errorAttentionAtCallback, std::vector<UCHAR>{1});
}

INSTANTIATE_TEST_SUITE_P(Kinds, SevereErrorTest, testing::ValuesIn(kSevereCases),
                         [](const testing::TestParamInfo<SevereCase>& info) {
                             // The name becomes part of the test's name, so it must be unique
                             // within the table and consist of letters, digits and underscores.
                             return info.param.name;
                         });

class RecoverableErrorTest : public ErrorTest, public testing::WithParamInterface<bool> {};

TEST_P(RecoverableErrorTest, AFirmwareResetRequestGoesOffLineThenOnLine) {
    Start();
    HookEntries();
    // Must follow Start, which sets the switch back to true.
    onLineSucceeds = GetParam();
    model().raise_error_attention(0x04000000);
    BOOLEAN failed = Dhi23AbCheckForError(port());
    EXPECT_TRUE(Reported(31));
    // Here the off-line flags are 0x01, without bit 6, so the real entry would also reset the
    // chip; a trap passes 0x41 and gets no on-line call. Both steps run with the shutting-down
    // flag set.
    EXPECT_EQ(entryCalls, (std::vector<EntryCall>{{16, 0x01, 1}, {17, 16, 1}}));
    EXPECT_EQ(errorCallbacks.size(), 1u);
    // The callback runs before the port counts as in error attention: what it flushes is
    // retried once the port is back, not ended as for a port that stays down.
    EXPECT_EQ(errorAttentionAtCallback, std::vector<UCHAR>{0});
    // Holds for both parameters: a failed restart leaves the port in error attention but does not
    // disable it, unlike the severe errors above.
    EXPECT_EQ(port23()->disabled, 0);
    EXPECT_EQ(failed, onLineSucceeds ? FALSE : TRUE);
    EXPECT_EQ(port()->errorAttention, onLineSucceeds ? 0 : 1);
    if (onLineSucceeds) {
        EXPECT_EQ(port()->shuttingDown, 0);
    }
    // The trace has to appear exactly when the on-line step fails, so a success that logs a
    // failure is caught as well.
    EXPECT_EQ(CommonRing().contains("Dhi23AbProcessErrorAttention: RESTART failed"),
              !onLineSucceeds);
}

INSTANTIATE_TEST_SUITE_P(OnLine, RecoverableErrorTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Succeeds" : "Fails";
                         });

TEST_F(ErrorTest, AnErrorAttentionWithOnlyLowHostStatusBitsIsSpurious) {
    Start();
    HookEntries();
    // Only the low eight bits are set. The lowest bit that counts as an error in kSevereCases is
    // 0x100, just above them.
    model().raise_error_attention(0x000000FF);
    EXPECT_FALSE(Dhi23AbCheckForError(port()));
    EXPECT_TRUE(upperEvents.empty());
    EXPECT_TRUE(errorCallbacks.empty());
    EXPECT_TRUE(entryCalls.empty());
    // Nothing is reported, yet the attention must still be consumed, or it would remain pending on
    // the port.
    EXPECT_EQ(port23()->pendingAttention, 0u);
    EXPECT_EQ(port23()->disabled, 0);
}

class GlobalResetTest : public ErrorTest, public testing::WithParamInterface<bool> {};

TEST_P(GlobalResetTest, OnlyAPortThatIsNotTheResetMasterGoesOffLineAndWaits) {
    bool master = GetParam();
    Start();
    HookEntries();
    // The role is forced by hand, so both sides of the decision can be run with a single port.
    port23()->resetMaster = master ? 1 : 0;
    // A non-zero start shows that the deadline is relative: 7 plus 5 ticks gives the 12 expected
    // below.
    port23()->tickCount = 7;
    Dhi23AbWriteRegister(port23(), DHI_REG_HC, 0x2000001F);
    model().raise_error_attention(0x00200000);
    ULONG hs = model().state().hs;
    // Both roles answer FALSE: the reset request is handled or left alone, but it does not count
    // as a failed port.
    EXPECT_FALSE(Dhi23AbCheckForError(port()));
    EXPECT_EQ(port23()->pendingAttention, 0u);
    if (master) {
        EXPECT_TRUE(entryCalls.empty());
        EXPECT_TRUE(errorCallbacks.empty());
        EXPECT_EQ(port23()->resetOutstanding, 0);
        // The master must leave HC exactly as it was. The other port's HC is replaced as a whole,
        // and no bit of the earlier 0x2000001F survives in 0x10000000.
        EXPECT_EQ(model().state().hc, 0x2000001Fu);
    } else {
        EXPECT_EQ(entryCalls, (std::vector<EntryCall>{{16, 0x41, 1}}));
        EXPECT_EQ(errorCallbacks, std::vector<ULONG>{hs});
        EXPECT_EQ(port23()->resetOutstanding, 1);
        EXPECT_EQ(port23()->resetDeadline, 12u);
        EXPECT_EQ(model().state().hc, 0x10000000u);
    }
    EXPECT_EQ(port()->shuttingDown, 0);
}

INSTANTIATE_TEST_SUITE_P(Master, GlobalResetTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ResetMaster" : "OtherPort";
                         });

struct KillCase {
    const char* name;
    bool useCr;
    // True if the port is configured before the reset, which is the row where KILL_BOARD goes
    // through the host-memory mailbox.
    bool hostMailbox;
    const char* trace;
};
const KillCase kKillCases[] = {
    {"HostMailbox", false, true, "Kill board prior to reset: DHI2 mode"},
    {"AdapterMemory", false, false, "Kill board prior to reset: DHI1 mode"},
    {"ControlRegisters", true, false, "KILL_BOARD suppressed"},
};

class KillBoardTest : public ErrorTest, public testing::WithParamInterface<KillCase> {};

TEST_P(KillBoardTest, TheResetKillsTheBoardUnlessTheControlRegistersAreInUse) {
    const KillCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    config.use_cr = c.useCr;
    Start(config);
    // The port learns of the control registers during a reset, so one has to run before the reset
    // under test; otherwise KILL_BOARD would not be suppressed.
    if (c.useCr) {  // the reset finds the indication
        ASSERT_TRUE(Dhi23AbResetAdapter(port()));
        EXPECT_EQ(port23()->useCr, 1);
    }
    if (c.hostMailbox) {
        // A fatal assertion inside a helper returns only from that helper. The wrapper ends the
        // test too, so the checks below never run on a half-configured port.
        ASSERT_NO_FATAL_FAILURE(ConfigurePort(0));
    }
    // Both baselines are taken after the preparation, whose own commands and reset would otherwise
    // be counted.
    uint64_t commands = model().state().stats.mailbox_commands;
    uint64_t resets = Resets();

    Dhi23AbIssueSelectiveReset(port(), 1, 0, 1);
    EXPECT_TRUE(CommonRing().contains(c.trace));
    EXPECT_EQ(Resets(), resets + 1);
    // Both ready bits have to be up, so the routine returned only after the restarted firmware
    // became ready.
    EXPECT_EQ(model().state().hs & 0x00C00000u, 0x00C00000u);
    // The entry at 0x1A is the RESTART image, whose byte 1 repeats the command code.
    EXPECT_EQ(model().state().last_mailbox.at(0x1A)[1], 0x1A);
    // The chip reset loses the configuration, so the mailbox must be back in adapter memory and
    // free for use, even in the row that had moved it to host memory.
    EXPECT_EQ(port23()->mailboxInHostMemory, 0);
    EXPECT_EQ(port()->mailboxBusy, 0);
    if (c.useCr) {
        // RESTART went out in this case as well, so the model's counter does not include it; an
        // increase of one in the other branch is KILL_BOARD alone.
        EXPECT_EQ(model().state().stats.mailbox_commands, commands);  // nothing sent
    } else {
        EXPECT_EQ(model().state().stats.mailbox_commands, commands + 1);
        EXPECT_TRUE(CommonRing().contains("KILL_BOARD is interlocked"));
    }
    // A firmware using the control registers refuses KILL_BOARD as a protocol error.
    EXPECT_TRUE(model().state().protocol_errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, KillBoardTest, testing::ValuesIn(kKillCases),
                         [](const testing::TestParamInfo<KillCase>& info) {
                             return info.param.name;
                         });

TEST_F(ErrorTest, ATrapRequestIsRefusedWhileTheControlRegistersAreInUse) {
    sim::corvane::Dhi23Config config;
    config.use_cr = true;
    Start(config);
    ASSERT_TRUE(Dhi23AbResetAdapter(port()));
    uint64_t commands = model().state().stats.mailbox_commands;
    Dhi23AbForceTrap(port());
    // Gives a command that was sent by mistake time to reach the model, so that an unchanged count
    // means something.
    host.run_for(sim::kMillisecond);
    EXPECT_EQ(model().state().stats.mailbox_commands, commands);
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_TRUE(CommonRing().contains("Dhi23AbForceTrap: UseCR enabled"));
}

TEST_F(ErrorTest, ATrapRequestSendsKillBoardAndTheFirmwareStops) {
    Start();
    ASSERT_NO_FATAL_FAILURE(ConfigurePort(0));
    Dhi23AbForceTrap(port());
    host.run_for(sim::kMillisecond);
    EXPECT_TRUE(model().state().halted);
    // Images are looked up by command code, so the count tells whether a KILL_BOARD (0x24)
    // arrived, not how many did.
    EXPECT_EQ(model().state().last_mailbox.count(0x24), 1u);
    EXPECT_TRUE(model().state().protocol_errors.empty());
}

// The bridge's trap request (the management dump request): KILL_BOARD through the mailbox, then
// the error check finds the trap well within the five-second wait; the port is disabled and the
// adapter in trap state. A second request finds the trap state and sends nothing. A firmware
// using the control registers refuses the trap: the wait runs out and nothing changes.
struct TrapCase {
    const char* name;
    bool useCr;
};
const TrapCase kTrapCases[] = {{"Mailbox", false}, {"ControlRegisters", true}};

class BridgeTrapTest : public ErrorTest, public testing::WithParamInterface<TrapCase> {};

TEST_P(BridgeTrapTest, TheTrapRequestKillsTheBoardAndTheErrorCheckFindsTheTrap) {
    const TrapCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    config.use_cr = c.useCr;
    Start(config);
    HookEntries();
    // As in the kill-board test, this reset is what makes the port notice the control registers.
    ASSERT_TRUE(Dhi23AbResetAdapter(port()));
    if (!c.useCr) {
        ASSERT_NO_FATAL_FAILURE(ConfigurePort(0));
    }
    // The bridge is given only the adapter and reaches the port through this pointer.
    ASSERT_EQ(adapter()->portObject, port());
    // Replaces the recorder that Start installed: the trap state and the off-line flag checked
    // below belong to the bridge, and recording the call would not change them.
    port()->ops.ErrorCallback = CrvBridgePortErrorHandler;
    const sim::Nanoseconds start = host.now();
    // The result is TRUE even when the firmware refuses the trap, so it cannot be used to tell the
    // outcome; trapState and errorAttention can.
    EXPECT_TRUE(CrvBridgeForceTrap(adapter()));
    EXPECT_EQ(adapter()->switches.trapRequested, 1);
    if (c.useCr) {
        // Time here is the simulated host's clock, so the full five-second wait is measured
        // without the test really waiting.
        EXPECT_GE(host.now() - start, 5 * sim::kSecond);
        EXPECT_EQ(model().state().last_mailbox.count(0x24), 0u);
        EXPECT_EQ(port()->errorAttention, 0);
        EXPECT_EQ(adapter()->switches.trapState, 0);
        // What follows concerns a trapped port only; a refused trap leaves none of that state
        // behind.
        return;
    }
    EXPECT_LT(host.now() - start, 5 * sim::kSecond);
    EXPECT_EQ(model().state().last_mailbox.count(0x24), 1u);
    EXPECT_EQ(port()->errorAttention, 1);
    EXPECT_EQ(port23()->disabled, 1);
    EXPECT_TRUE(Reported(28));
    EXPECT_TRUE(Reported(29));
    EXPECT_EQ(adapter()->switches.trapState, 1);
    EXPECT_EQ(adapter()->offLine, 1);

    // Sampled after the first trap, so any command sent by the second request would show as a
    // difference.
    const uint64_t commands = model().state().stats.mailbox_commands;
    EXPECT_TRUE(CrvBridgeForceTrap(adapter()));
    EXPECT_EQ(model().state().stats.mailbox_commands, commands);
    EXPECT_TRUE(CommonRing().contains("CrvBridgeInitiateTrap: Already in trap state"));
}

INSTANTIATE_TEST_SUITE_P(Firmware, BridgeTrapTest, testing::ValuesIn(kTrapCases),
                         [](const testing::TestParamInfo<TrapCase>& info) {
                             return info.param.name;
                         });

struct ReadyCase {
    const char* name;
    bool primitive;
    bool inhibit;
    sim::Nanoseconds resetTime;
    bool ready;
    // Byte 4 tells the two paths apart: 1 from a reset of the live port, 0 from the primitive
    // reset that works on a temporary object.
    uint8_t byte4;  // of the RESTART image
};
const ReadyCase kReadyCases[] = {
    {"ResetAdapter", false, false, 2 * sim::kMillisecond, true, 1},
    {"PrimitiveReset", true, false, 2 * sim::kMillisecond, true, 0},
    {"NotReadyIn30Seconds", false, false, 40 * sim::kSecond, false, 1},
};

class ReadinessTest : public ErrorTest, public testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadinessTest, AResetWaitsUpTo30SecondsForBothReadyBits) {
    const ReadyCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    // Decides the outcome: 2 ms lies well inside the 30-second limit, 40 s lies beyond it.
    config.reset_time = c.resetTime;
    Start(config);
    sim::Nanoseconds start = host.now();
    BOOLEAN ready;
    if (c.primitive) {
        // The 0xA5 filling makes it visible whether the routine zeroes the object when it is done.
        // Bytes 0 to 7 are left out of that check, and the buffer is eight bytes longer than the
        // object.
        std::vector<uint8_t> scratch(sizeof(Dhi23PortObject) + 8, 0xA5);
        ready = Dhi23AbPrimitiveReset(adapter(), scratch.data(), port23()->registers,
                                      port23()->adapterMailbox);
        for (size_t i = 8; i < sizeof(Dhi23PortObject); ++i)
            ASSERT_EQ(scratch[i], 0) << i;  // the temporary object is zeroed again
    } else {
        ready = Dhi23AbResetAdapter(port());
    }
    EXPECT_EQ(ready, c.ready ? TRUE : FALSE);
    // Also holds for the row that never becomes ready: the wait runs out without a second reset
    // being tried.
    EXPECT_EQ(Resets(), 1u);
    const auto& image = model().state().last_mailbox.at(0x1A);
    EXPECT_EQ(image[0] & 0x02, 0x02);
    EXPECT_EQ(image[1], 0x1A);
    EXPECT_EQ(image[4], c.byte4);
    if (!c.primitive) {
        // Exactly one of the two events is expected: 326 with the host status when ready, 436 with
        // 0 when not. The primitive reset is left out of this check.
        EXPECT_EQ(EventLogged(326, model().state().hs), c.ready);
        EXPECT_EQ(EventLogged(436, 0), !c.ready);
    }
    if (!c.ready) {
        EXPECT_GE(host.now() - start, 30 * sim::kSecond);
    }
}

INSTANTIATE_TEST_SUITE_P(Resets, ReadinessTest, testing::ValuesIn(kReadyCases),
                         [](const testing::TestParamInfo<ReadyCase>& info) {
                             return info.param.name;
                         });

// A reset writes the boot device that find-adapter read from the BIOS block (dwords 768-775 of
// the adapter memory) back into dwords 768-769 and 772-773 (the block's dwords 0-1 and 4-5);
// without a boot device, or without the block, it writes nothing there.
struct BiosCase {
    const char* name;
    uint32_t signature;
    uint32_t flags;
    bool restored;
};
const BiosCase kBiosCases[] = {
    {"BootDevice", 0x534F4942, 0xFF00FF00, true},     // "BIOS", boot enabled
    {"BootDisabled", 0x534F4942, 0x00000000, false},  // "BIOS", no boot device
    {"NoBlock", 0, 0xFF00FF00, false},
};

class BiosRestoreTest : public ErrorTest, public testing::WithParamInterface<BiosCase> {};

TEST_P(BiosRestoreTest, AResetWritesTheBootDeviceBackIntoTheBiosBlock) {
    const BiosCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    // The last two words are non-zero on purpose: the expected block has 0 there, so a reset that
    // wrote back the whole block would fail.
    config.bios = {c.signature, c.flags, 0, 0, 0x00010203, 0x04050607, 0x00000100, 0x00000200};
    Start(config);
    // Has to run before the block is cleared below, because the reset can restore only what was
    // saved from it here.
    CrvStorGetBiosData(adapter());
    // The pointer counts in dwords, so 768 is byte offset 3072 (0xC00) of the range.
    PULONG bios = (PULONG)adapter()->dhi23Range0 + 768;
    for (ULONG i = 0; i < 8; ++i)
        StorPortWriteRegisterUlong(adapter(), bios + i, 0);  // the block as a reset leaves it
    ASSERT_TRUE(Dhi23AbResetAdapter(port()));
    const uint32_t expected[8] = {c.signature, c.flags, 0, 0, 0x00010203, 0x04050607, 0, 0};
    for (unsigned i = 0; i < 8; ++i) {
        uint32_t word = StorPortReadRegisterUlong(adapter(), bios + i);
        EXPECT_EQ(word, c.restored ? expected[i] : 0u) << "dword " << 768 + i;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, BiosRestoreTest, testing::ValuesIn(kBiosCases),
                         [](const testing::TestParamInfo<BiosCase>& info) {
                             return info.param.name;
                         });

// Around the chip reset the parity-error (0x40) and SERR (0x100) enables of the PCI command
// register are cleared and set again, but only those find-adapter found set.
struct PerrSerrCase {
    const char* name;
    USHORT found;     // the command register at find-adapter
    USHORT disabled;  // the configuration copy after the clearing call
};
// The two enables together are 0x0140. Clearing them turns 0x0146 and 0x0106 alike into 0x0006,
// and leaves 0x0006 as it is.
const PerrSerrCase kPerrSerrCases[] = {
    {"ParityAndSerr", 0x0146, 0x0006},
    {"SerrOnly", 0x0106, 0x0006},
    {"Neither", 0x0006, 0x0006},
};

class PerrSerrTest : public ErrorTest, public testing::WithParamInterface<PerrSerrCase> {};

TEST_P(PerrSerrTest, OnlyTheEnablesFoundSetAreClearedAndSetAgain) {
    const PerrSerrCase& c = GetParam();
    Start();
    adapter()->pciCommand = c.found;
    // The command register sits at offset 4 of PCI configuration space. The copy must agree with
    // pciCommand at the start, since the driver consults one and changes the other.
    std::memcpy(adapter()->pciConfig + 4, &c.found, sizeof(c.found));
    auto command = [&] {
        USHORT v = 0;
        std::memcpy(&v, adapter()->pciConfig + 4, sizeof(v));
        return v;
    };
    CrvStorConfigPerrSerr(adapter(), FALSE);
    EXPECT_EQ(command(), c.disabled);
    CrvStorConfigPerrSerr(adapter(), TRUE);
    // Setting again must not add an enable that was absent: the SerrOnly row has to return to
    // 0x0106, not to 0x0146.
    EXPECT_EQ(command(), c.found);
}

INSTANTIATE_TEST_SUITE_P(Enables, PerrSerrTest, testing::ValuesIn(kPerrSerrCases),
                         [](const testing::TestParamInfo<PerrSerrCase>& info) {
                             return info.param.name;
                         });

TEST_F(ErrorTest, ResetInhibitReportsSuccessWithoutResetting) {
    Start();
    port()->resetInhibit = 1;
    // An inhibited reset answers TRUE, so a caller cannot take the result as proof that the chip
    // was reset.
    EXPECT_TRUE(Dhi23AbResetAdapter(port()));
    Dhi23AbIssueSelectiveReset(port(), 1, 0, 1);
    EXPECT_EQ(Resets(), 0u);
}

struct OffLineCase {
    const char* name;
    bool multi;
    UCHAR flags;
    bool upperReports;
    bool offLine;
    bool reset;
    int code;  // reported, or -1
};
// Bit 0 asks the upper layer through the hook. The bit that skips the reset differs by routine:
// bit 6 (0x41) in the plain one, bit 7 (0x81) in the multi one, and the plain routine still resets
// on 0x81. A silent upper layer leaves the port marked on-line, and the reset happens without an
// event.
const OffLineCase kOffLineCases[] = {
    {"ThroughTheUpperLayer", false, 0x01, true, true, true, 25},
    {"UpperLayerSilent", false, 0x01, false, false, true, -1},
    {"SkipReset", false, 0x41, true, true, false, -1},
    {"Bit7IsNoSkip", false, 0x81, true, true, true, 25},
    {"MultiThroughTheUpperLayer", true, 0x01, true, true, true, 27},
    {"MultiBit7SkipsTheReset", true, 0x81, true, true, false, -1},
    {"ResetOnly", false, 0x00, false, false, true, 25},
};

class OffLineTest : public ErrorTest, public testing::WithParamInterface<OffLineCase> {};

TEST_P(OffLineTest, GoesOffLineAndResetsAsTheFlagsSay) {
    const OffLineCase& c = GetParam();
    Start();
    hookReportsDone = c.upperReports;
    port()->ops.OffLineHook = OffLineHook;
    if (c.multi)
        Dhi23AbPortOffLineMulti(port(), c.flags);
    else
        Dhi23AbPortOffLine(port(), c.flags);
    EXPECT_EQ(hookCalls, (c.flags & 1) ? 1 : 0);
    EXPECT_EQ(port()->portOffLine, c.offLine ? 1 : 0);
    EXPECT_EQ(Resets(), c.reset ? 1u : 0u);
    // A code of -1 equals neither number, so those rows require that both events are absent.
    EXPECT_EQ(Reported(25), c.code == 25);
    EXPECT_EQ(Reported(27), c.code == 27);
}

INSTANTIATE_TEST_SUITE_P(Flags, OffLineTest, testing::ValuesIn(kOffLineCases),
                         [](const testing::TestParamInfo<OffLineCase>& info) {
                             return info.param.name;
                         });

TEST_F(ErrorTest, APortAlreadyOffLineIsLeftAlone) {
    Start();
    // With the flag already set the call must return before the hook and the reset, so a repeated
    // request does not disturb the port twice.
    port()->portOffLine = 1;
    port()->ops.OffLineHook = OffLineHook;
    Dhi23AbPortOffLine(port(), 0x01);
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(Resets(), 0u);
}

// A failed on-line step leaves a non-zero on-line status, which the bridge's restart reads:
// the reset that never gets the port ready, and the re-initialisation that fails
// (0xC000009A). The port back on line (status 0) is the restart scenarios' (tests/).
struct OnLineCase {
    const char* name;
    sim::Nanoseconds resetTime;  // 40 s: never ready within the reset's 30 s
    ULONG status;                // 0: any failure status
};
const OnLineCase kOnLineCases[] = {
    {"ReinitialisationFails", 2 * sim::kMillisecond, 0xC000009A},
    {"ResetFails", 40 * sim::kSecond, 0},
};

class OnLineFailureTest : public ErrorTest, public testing::WithParamInterface<OnLineCase> {};

TEST_P(OnLineFailureTest, LeavesANonZeroOnLineStatus) {
    const OnLineCase& c = GetParam();
    sim::corvane::Dhi23Config config;
    config.reset_time = c.resetTime;
    Start(config);
    // Matters to the first row only: in the second the reset already fails, and READ_REV is not
    // reached.
    model().faults().fail_mailbox(0x11, 0x0001);  // READ_REV of the re-initialisation
    // Makes the on-line step begin with a reset, on which the ResetFails row depends.
    port23()->needsReset = 1;
    // Starting from 0 proves that the non-zero status afterwards was written by this call.
    port()->onLineStatus = 0;  // an earlier on-line step succeeded
    Dhi23AbPortOnLine(port(), 16);
    EXPECT_NE(port()->onLineStatus, 0u);
    // Zero in the table means that any failure will do, so the exact status and the off-line flag
    // are checked for the re-initialisation row alone.
    if (c.status != 0) {
        EXPECT_EQ(port()->onLineStatus, c.status);
        EXPECT_EQ(port()->portOffLine, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, OnLineFailureTest, testing::ValuesIn(kOnLineCases),
                         [](const testing::TestParamInfo<OnLineCase>& info) {
                             return info.param.name;
                         });

// Refused means without side effects: no reset, no request for a later one, and no event 26.
TEST_F(ErrorTest, OnLineMultiRefusesActionTwo) {
    Start();
    Dhi23AbPortOnLineMulti(port(), 2);
    EXPECT_EQ(Resets(), 0u);
    EXPECT_EQ(port23()->needsReset, 0);
    EXPECT_FALSE(Reported(26));
}

class ShutdownTest : public ErrorTest, public testing::WithParamInterface<bool> {};

TEST_P(ShutdownTest, TheInstanceCountGoesDownOnceAndOnlyWhileShuttingDown) {
    bool shuttingDown = GetParam();
    Start();
    *DhiCommonGetInstanceCount() = 2;
    port()->shuttingDown = shuttingDown ? 1 : 0;
    Dhi23AbPortShutdown(port(), 0, 1);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), shuttingDown ? 1 : 2);
    // Records that this port has already been taken off the count, which keeps a second shutdown
    // from lowering it again.
    EXPECT_EQ(port23()->removed, shuttingDown ? 1 : 0);
    EXPECT_EQ(port23()->needsReset, 1);
    EXPECT_TRUE(Reported(24));
    EXPECT_EQ(model().state().hs & 0x00C00000u, 0x00400000u);  // warm start: no restart
    // The repeated call must change nothing: with the flag set the count stays at 1 instead of
    // falling to 0, and without it the count is still 2.
    Dhi23AbPortShutdown(port(), 0, 1);
    EXPECT_EQ(*DhiCommonGetInstanceCount(), shuttingDown ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Flag, ShutdownTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ShuttingDown" : "NotShuttingDown";
                         });

TEST_F(ErrorTest, ReinitialisationRefusesFreesOfContextsFromBeforeIt) {
    Start();
    RingObject* r = ring(1);
    IocbContext* old = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &old), STATUS_SUCCESS);
    // Taken after the allocation, so an unchanged value at the end means that the old context did
    // not go back to the pool.
    USHORT free = r->freeCount;
    UCHAR incarnation = port()->incarnation;
    Dhi23AbReInitializeAdapter(port());
    // The counter is one byte wide and the sum is an int, so the cast lets 255 wrap to 0 as the
    // port's own field does.
    EXPECT_EQ(port()->incarnation, static_cast<UCHAR>(incarnation + 1));
    // The context carries the incarnation it was allocated under. After the re-initialisation its
    // release is ignored, so it keeps its in-use state and the free count does not move.
    DhiCommonFreeIocbContext(r, old);
    EXPECT_EQ(old->state, DHI_CONTEXT_IN_USE);
    EXPECT_EQ(r->freeCount, free);
}

// ---- the scripted fixture: counting HA reads ----

class ErrorCheckScriptTest : public DhiPortTest {};

TEST_F(ErrorCheckScriptTest, ASecondCheckReturnsTrueWithoutReadingHaAgain) {
    BuildPort();
    AttachModel();
    port()->ops.UpperEventCallback = RecordUpperEvent;
    model().set_host_status(0x20000000);
    model().set_ha(0x80000000);
    EXPECT_TRUE(Dhi23AbCheckForError(port()));
    uint64_t reads = model().ha_reads();
    // Without this the final comparison could pass on a counter that never moved.
    EXPECT_GT(reads, 0u);
    EXPECT_TRUE(Dhi23AbCheckForError(port()));
    EXPECT_EQ(model().ha_reads(), reads);
}

TEST_F(ErrorCheckScriptTest, NoAttentionAllOnesOrAPortNeedingAResetIsNoError) {
    BuildPort();
    AttachModel();
    model().set_host_status(0x20000000);
    // All ones also has the error bit 0x80000000 set, but it is what reads return from a PCI
    // device that no longer responds, so it must not be taken for an attention.
    for (uint32_t ha : {0u, 0xFFFFFFFFu}) {
        model().set_ha(ha);
        EXPECT_FALSE(Dhi23AbCheckForError(port())) << ha;
        EXPECT_EQ(port23()->pendingAttention, 0u);
    }
    // From here HA shows a genuine error attention, and the pending reset alone has to make the
    // check answer FALSE. The host status is still 0x20000000, so a snapshot taken anyway would
    // leave errorHostStatus non-zero.
    port23()->needsReset = 1;
    model().set_ha(0x80000000);
    EXPECT_FALSE(Dhi23AbCheckForError(port()));
    EXPECT_EQ(port23()->errorHostStatus, 0u);  // no snapshot
    EXPECT_EQ(port()->errorAttention, 0);
}

}  // namespace
