// The host's clock, events, IRQL, DPC and interrupt delivery, stalls, rule records, fault
// points and debug output.
#include "host.h"

#include <memory>
#include <string>
#include <vector>

#include "event_log.h"
#include "pci.h"
#include "testing.h"

namespace sim {
namespace {

using sim::testing::HostTest;

// A device with nothing but interrupts: the test drives its line and messages directly.
struct QuietDevice : PciDevice {
    uint64_t bar_read(int, uint64_t, unsigned) override { return 0; }
    void bar_write(int, uint64_t, unsigned, uint64_t) override {}
};

// Each call makes a new QuietDevice, so a test that calls this in a loop gets a fresh device every
// round.
PciFunction& add_function(Host& host) {
    return host.pci().add(std::make_shared<QuietDevice>());
}

// ---- clock and events ------------------------------------------------------------------

TEST_F(HostTest, EventsAtOneTimeRunInSchedulingOrderAndZeroDelayRunsAfterTheCurrent) {
    // The events at time 10 tie and run in the order they were scheduled. "a-child" is added while
    // "a" runs at time 10, behind "b", which was queued earlier for that same time, so it comes
    // last.
    std::vector<std::string> order;
    host.schedule(10, [&] {
        order.push_back("a");
        host.schedule(0, [&] { order.push_back("a-child"); });
    });
    host.schedule(10, [&] { order.push_back("b"); });
    host.schedule(5, [&] { order.push_back("early"); });
    // The predicate never holds, so the run goes on to 100. The clock ends there and not at 10,
    // where the last event ran.
    host.run_until([] { return false; }, 100);
    EXPECT_EQ(order, (std::vector<std::string>{"early", "a", "b", "a-child"}));
    EXPECT_EQ(host.now(), 100u);
}

TEST_F(HostTest, CancelledEventDoesNotRunAndCancelReportsWhetherItWasQueued) {
    bool ran = false;
    EventId id = host.schedule(10, [&] { ran = true; });
    EventId other = host.schedule(20, [] {});
    EXPECT_TRUE(host.cancel(id));
    EXPECT_FALSE(host.cancel(id));
    // Cancelling takes the event out of the queue at once: the entry for time 10 no longer counts,
    // and the next one due is at 20.
    EXPECT_EQ(host.next_event_time(), 20u);
    host.run_for(50);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(host.cancel(other));  // already ran
    EXPECT_FALSE(host.has_pending_events());
    // With an empty queue the next event time is the largest value, which compares later than any
    // real deadline.
    EXPECT_EQ(host.next_event_time(), UINT64_MAX);
}

TEST_F(HostTest, RunUntilJumpsToTheNextEventAndStopsWhenThePredicateHolds) {
    bool done = false;
    host.schedule(5 * kSecond, [&] { done = true; });
    host.schedule(9 * kSecond, [] {});
    // A true result means that the predicate held. The clock stops at the event that made it true,
    // 5 s, and the event at 9 s stays queued although the deadline is 60 s.
    EXPECT_TRUE(host.run_until([&] { return done; }, 60 * kSecond));
    EXPECT_EQ(host.now(), 5 * kSecond);
    EXPECT_TRUE(host.has_pending_events());
}

TEST_F(HostTest, RunUntilStopsAtTheDeadlineWhenNothingIsDueBeforeIt) {
    bool late = false;
    host.schedule(10 * kSecond, [&] { late = true; });
    // False means that the deadline came first. The clock still advances to 3 s, and the event due
    // at 10 s is kept for a later run.
    EXPECT_FALSE(host.run_until([] { return false; }, 3 * kSecond));
    EXPECT_EQ(host.now(), 3 * kSecond);
    EXPECT_FALSE(late);
    // 3 s plus 7 s is 10 s, so this proves that the deadline is inclusive: an event due at that
    // very time still runs.
    host.run_for(7 * kSecond);  // the event is due exactly at the new deadline
    EXPECT_TRUE(late);
    EXPECT_EQ(host.now(), 10 * kSecond);
}

TEST_F(HostTest, RunUntilWithoutDeadlineLeavesTheClockAtTheLastEvent) {
    host.schedule(42, [] {});
    // UINT64_MAX stands for no deadline. The clock must not be moved up to it as it is to a finite
    // deadline, so it stays at 42, the time of the last event.
    host.run_until([] { return false; }, UINT64_MAX);
    EXPECT_EQ(host.now(), 42u);
}

TEST_F(HostTest, SystemTimeAdvancesWithTheVirtualClockInHundredNanosecondUnits) {
    host.set_system_time_base(1000);
    host.run_for(5 * kMicrosecond);
    // 5 microseconds are 5000 ns, or 50 units of 100 ns, added to the base of 1000.
    EXPECT_EQ(host.system_time(), 1000 + 50);
}

// ---- current host ----------------------------------------------------------------------

TEST(HostStack, MostRecentLiveHostIsCurrentAndTheEarlierOneReturnsAfterIt) {
    // No host may be alive here, so this test builds its own hosts instead of using the fixture's.
    EXPECT_FALSE(Host::exists());
    {
        Host outer;
        EXPECT_EQ(&Host::current(), &outer);
        {
            // Held by pointer so that it can be destroyed at a chosen moment, while the outer host
            // is still in scope.
            auto inner = std::make_unique<Host>();
            EXPECT_EQ(&Host::current(), inner.get());
            inner.reset();
        }
        EXPECT_EQ(&Host::current(), &outer);
    }
    EXPECT_FALSE(Host::exists());
}

TEST(HostStack, DestroyingAHostWithQueuedEventsDropsThem) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        Host host;
        // The queued closure owns a copy of the token. Once the local pointer is reset it is the
        // only owner, so the weak pointer expires exactly when the closure is destroyed. Nothing
        // advances the clock, so the event itself does not run.
        host.schedule(kSecond, [token] { ++*token; });
        token.reset();
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(HostStack, DefaultViolationHandlerPrintsTheRuleAndAborts) {
    // The block runs in a child process, so the abort does not end the test run. The host is built
    // inside it with the default handler, and the DriverScope supplies the "tvport" at the start
    // of the printed text.
    EXPECT_DEATH(
        {
            Host host;
            DriverScope scope(host, "tvport");
            host.violation("StorPortAllocatePool", "IRQL", "called too high");
        },
        "tvport: StorPortAllocatePool: IRQL: called too high");
}

// ---- IRQL and rules --------------------------------------------------------------------

TEST_F(HostTest, RaiseIrqlReturnsThePreviousLevelAndRefusesToLower) {
    EXPECT_EQ(host.raise_irql(kDispatchLevel), kPassiveLevel);
    // The expectation is declared before the call that breaks the rule. The violation is then
    // recorded and the test carries on, unlike under the default handler, which aborts.
    ExpectViolation("KeRaiseIrql: IRQL: raise to PASSIVE_LEVEL (0) from DISPATCH_LEVEL (2)");
    host.raise_irql(kPassiveLevel);
    EXPECT_EQ(host.irql(), kDispatchLevel);
    // The refused raise left the level at DISPATCH, so the level still has to be lowered here.
    host.lower_irql(kPassiveLevel);
}

TEST_F(HostTest, LowerIrqlRefusesToRaise) {
    ExpectViolation("KeLowerIrql: IRQL: lower to DIRQL (8) from PASSIVE_LEVEL (0)");
    host.lower_irql(kDirql);
    // A refused lowering has no effect on the level.
    EXPECT_EQ(host.irql(), kPassiveLevel);
}

TEST_F(HostTest, RequireIrqlNamesTheDriverTheCallAndBothLevels) {
    DriverScope scope(host, "crvcna");
    // The limit is inclusive: a call at PASSIVE with PASSIVE allowed passes and records nothing,
    // which is why exactly one violation is counted below.
    EXPECT_TRUE(host.require_irql_at_most("ZwOpenKey", kPassiveLevel));
    host.raise_irql(kDispatchLevel);
    // The expected text is only a part of the message; the full form with driver and call is
    // compared at the end of the test.
    ExpectViolation("called at DISPATCH_LEVEL (2), allowed up to PASSIVE_LEVEL (0)");
    EXPECT_FALSE(host.require_irql_at_most("ZwOpenKey", kPassiveLevel));
    host.lower_irql(kPassiveLevel);
    ASSERT_EQ(host.violations().size(), 1u);
    const Violation& v = host.violations()[0];
    EXPECT_EQ(v.driver, "crvcna");
    EXPECT_EQ(v.call, "ZwOpenKey");
    EXPECT_EQ(v.rule, "IRQL");
    EXPECT_EQ(
        v.text(),
        "crvcna: ZwOpenKey: IRQL: called at DISPATCH_LEVEL (2), allowed up to PASSIVE_LEVEL (0)");
}

TEST_F(HostTest, WarningsRecordDriverCallAndTimeWithoutFailing) {
    // Moves the clock off zero, so that the time stored in the warning can be told from a default
    // value.
    host.run_for(7);
    DriverScope scope(host, "tvport");
    host.warn("StorPortStallExecution", "long");
    ASSERT_EQ(host.warnings().size(), 1u);
    EXPECT_EQ(host.warnings()[0].driver, "tvport");
    EXPECT_EQ(host.warnings()[0].time, 7u);
    EXPECT_TRUE(host.violations().empty());
}

// ---- DPCs ------------------------------------------------------------------------------

TEST_F(HostTest, DpcsRunInOrderAtDispatchOnlyOnceTheLevelDropsBelowIt) {
    // Each routine records the level it runs at, and the second adds 10 to tell the two apart.
    // With DISPATCH at 2 the expected result is {2, 12}.
    std::vector<int> order;
    HostDpc first{[&] { order.push_back(host.irql()); }, "tvport"};
    HostDpc second{[&] { order.push_back(10 + host.irql()); }, "tvport"};
    host.raise_irql(kDispatchLevel);
    EXPECT_TRUE(host.queue_dpc(&first));
    EXPECT_FALSE(host.queue_dpc(&first));  // already queued
    EXPECT_TRUE(host.queue_dpc(&second));
    // At DISPATCH an explicit delivery runs no DPC, and both stay queued.
    host.deliver_pending();
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(host.queued_dpcs(), 2u);
    // Lowering the level below DISPATCH drains the queue by itself; no deliver_pending call is
    // needed.
    host.lower_irql(kPassiveLevel);
    EXPECT_EQ(order, (std::vector<int>{kDispatchLevel, 10 + kDispatchLevel}));
    EXPECT_EQ(host.irql(), kPassiveLevel);
    EXPECT_FALSE(first.queued);
}

TEST_F(HostTest, DpcMayRequeueItselfAndQueuedWhileDrainingRunsInTheSameDrain) {
    int runs = 0;
    std::vector<std::string> order;
    HostDpc later{[&] { order.push_back("later"); }, "tvport"};
    // Declared first and given its routine afterwards, because the routine captures this same
    // object by reference.
    HostDpc self;
    self.routine = [&] {
        order.push_back("self");
        // The queued flag is cleared before the routine is entered. If it were still set, the
        // queue_dpc call below would be refused as a duplicate.
        EXPECT_FALSE(self.queued);
        if (++runs < 3) {
            EXPECT_TRUE(host.queue_dpc(&self));
        }
        if (runs == 1)
            host.queue_dpc(&later);
    };
    host.queue_dpc(&self);
    host.deliver_pending();
    // Run 1 queues "self" and then "later". Run 2 queues "self" again, now behind "later". Run 3
    // does not requeue, so the drain ends with an empty queue.
    EXPECT_EQ(order, (std::vector<std::string>{"self", "self", "later", "self"}));
    EXPECT_EQ(host.queued_dpcs(), 0u);
}

TEST_F(HostTest, LoweringInsideADpcDoesNotStartANestedDrain) {
    std::vector<std::string> order;
    HostDpc second{[&] { order.push_back("second"); }, "tvport"};
    HostDpc first{[&] {
                      // "second" is already queued when the level is raised to DIRQL and lowered
                      // back to DISPATCH. If that lowering started a drain of its own, "second"
                      // would run in the middle of this routine and come before "first done".
                      host.queue_dpc(&second);
                      host.raise_irql(kDirql);
                      host.lower_irql(kDispatchLevel);
                      order.push_back("first done");
                  },
                  "tvport"};
    host.queue_dpc(&first);
    host.deliver_pending();
    EXPECT_EQ(order, (std::vector<std::string>{"first done", "second"}));
}

TEST_F(HostTest, RemovedDpcDoesNotRun) {
    bool ran = false;
    HostDpc dpc{[&] { ran = true; }, "tvport"};
    host.queue_dpc(&dpc);
    // Removal also clears the queued flag, as checked below.
    host.remove_dpc(&dpc);
    host.deliver_pending();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(dpc.queued);
}

TEST_F(HostTest, DpcReturningAtAnotherLevelIsAViolation) {
    // The routine returns without lowering what it raised. The host reports this and puts the
    // level back itself, so the level ends at PASSIVE.
    HostDpc dpc{[&] { host.raise_irql(kDirql); }, "tvport"};
    host.queue_dpc(&dpc);
    ExpectViolation("tvport: DPC routine: IRQL: returned at DIRQL (8)");
    host.deliver_pending();
    EXPECT_EQ(host.irql(), kPassiveLevel);
}

// ---- interrupts ------------------------------------------------------------------------

TEST_F(HostTest, LineInterruptIsServicedAtDirqlInTheDriverContextUntilTheLineDrops) {
    PciFunction& fn = add_function(host);
    int calls = 0;
    fn.connect_interrupt(
        [&](uint32_t message) {
            EXPECT_EQ(message, 0u);
            EXPECT_EQ(host.irql(), kDirql);
            EXPECT_TRUE(host.in_interrupt());
            // No DriverScope is open in this test: the driver name comes from the one given when
            // the routine was connected.
            EXPECT_EQ(host.current_driver(), "tvport");
            // The line is still asserted after calls 1 and 2, so the routine is called again each
            // time. Call 3 drops it and delivery stops with three interrupts counted.
            if (++calls == 3)
                fn.set_line(false);  // level-triggered: redelivered until it drops
            return true;
        },
        "tvport");
    fn.set_line(true);
    host.run_for(1);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(fn.interrupts_delivered(), 3u);
    EXPECT_EQ(host.irql(), kPassiveLevel);
    EXPECT_FALSE(host.in_interrupt());
}

TEST_F(HostTest, InterruptWaitsWhileTheLevelIsAtDirqlAndArrivesWhenItDrops) {
    PciFunction& fn = add_function(host);
    int calls = 0;
    fn.connect_interrupt(
        [&](uint32_t) {
            ++calls;
            fn.set_line(false);
            return true;
        },
        "tvport");
    // At DIRQL neither an explicit delivery nor a stall may call the routine; the asserted line
    // simply stays pending.
    host.raise_irql(kDirql);
    fn.set_line(true);
    host.deliver_pending();
    host.stall(10 * kMicrosecond);
    EXPECT_EQ(calls, 0);
    host.lower_irql(kDispatchLevel);  // DISPATCH is below DIRQL: deliverable
    // The lowering itself delivered the interrupt, before any further delivery call.
    EXPECT_EQ(calls, 1);
    host.lower_irql(kPassiveLevel);
}

TEST_F(HostTest, InterruptWithoutAConnectedRoutineStaysPendingUntilConnected) {
    PciFunction& fn = add_function(host);
    fn.set_line(true);
    // Running the host with no routine connected does not lose the interrupt: the line is still
    // pending afterwards.
    host.run_for(10);
    EXPECT_TRUE(fn.has_pending());
    int calls = 0;
    fn.connect_interrupt(
        [&](uint32_t) {
            ++calls;
            fn.set_line(false);
            return true;
        },
        "tvport");
    host.deliver_pending();
    EXPECT_EQ(calls, 1);
}

// A routine that disconnects itself, or connects another in its place, runs on with what it
// captured (the sanitizers see a routine destroyed under its own feet); the new one takes the
// next interrupt and a disconnected function takes none.
TEST_F(HostTest, RoutineThatDisconnectsOrReplacesItselfFinishesWithItsCaptures) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "disconnected");
        PciFunction& fn = add_function(host);
        std::vector<std::string> seen;
        std::string first_name(64, 'a');  // larger than any in-place storage of the routine
        fn.connect_interrupt(
            [&, first_name](uint32_t) {
                // When replacing, the first routine leaves the line asserted, so the
                // level-triggered interrupt comes again and reaches the second routine, which
                // drops the line. When disconnecting, the routine has to drop the line itself.
                if (replace) {
                    fn.connect_interrupt(
                        [&](uint32_t) {
                            seen.push_back("second");
                            fn.set_line(false);
                            return true;
                        },
                        "tvport");
                } else {
                    fn.disconnect_interrupt();
                    fn.set_line(false);
                }
                // Runs after the connection that held this closure has been replaced or removed,
                // so it reads a capture that must still be alive.
                seen.push_back(first_name);
                return true;
            },
            "tvport");
        fn.set_line(true);
        host.run_for(1);
        std::vector<std::string> expected{std::string(64, 'a')};
        if (replace)
            expected.push_back("second");
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(fn.interrupt_connected(), replace);
        // A new assertion reaches the second routine, giving three entries in all. In the
        // disconnected case nobody takes it and the count stays at one.
        fn.set_line(true);
        host.run_for(1);
        EXPECT_EQ(seen.size(), replace ? 3u : 1u);
    }
}

TEST_F(HostTest, UnclaimedAssertedLineIsAnInterruptStormAndIsNoLongerDelivered) {
    PciFunction& fn = add_function(host);
    unsigned calls = 0;
    fn.connect_interrupt(
        [&](uint32_t) {
            // Returning false with the line still asserted means that each delivery is followed by
            // another, until the limit ends it with a single violation.
            ++calls;
            return false;
        },
        "tvport");
    ExpectViolation("tvport: interrupt service: interrupt storm: pci 0:1.0 line interrupt");
    fn.set_line(true);
    host.run_for(1);
    EXPECT_EQ(calls, PciFunction::kStormLimit);
    EXPECT_EQ(host.violations().size(), 1u);
    EXPECT_EQ(fn.unclaimed_interrupts(), PciFunction::kStormLimit);
    host.run_for(1);
    EXPECT_EQ(calls, PciFunction::kStormLimit);  // suppressed while the line stays as it is
    // Dropping the line and raising it again makes a new assertion. Together with a routine that
    // claims it, this gets exactly one more delivery.
    fn.set_line(false);
    fn.set_line(true);
    fn.connect_interrupt(
        [&](uint32_t) {
            ++calls;
            fn.set_line(false);
            return true;
        },
        "tvport");
    host.deliver_pending();
    EXPECT_EQ(calls, PciFunction::kStormLimit + 1);
}

// Connects a routine that claims every interrupt and records its message number.
void record_messages(PciFunction& fn, std::vector<uint32_t>* seen) {
    // The closure keeps only a pointer to the vector, so the vector must outlive the connection.
    // The routine does not lower the line, so it suits message interrupts and not an asserted line
    // that is being delivered.
    fn.connect_interrupt(
        [seen](uint32_t m) {
            seen->push_back(m);
            return true;
        },
        "crvcna");
}

TEST_F(HostTest, MsixMessagesAreDeliveredWithTheirIdsInAscendingOrder) {
    PciFunction& fn = add_function(host);
    unsigned cap = fn.add_msix_capability(4);
    // The capability call returns an offset in configuration space, and the 16-bit message control
    // register lies 2 bytes into the capability. No MSI-X message is expected until its enable bit
    // is set.
    fn.config_write(cap + 2, 2, pcicfg::kMsixEnable);
    std::vector<uint32_t> seen;
    record_messages(fn, &seen);
    // Signalled as 3, 1, 1 before any delivery: the repeated 1 merges with the pending one, and
    // the lower number goes first, which gives {1, 3}.
    fn.signal_msix(3);
    fn.signal_msix(1);
    fn.signal_msix(1);  // edge: remembered once
    host.deliver_pending();
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3}));
}

// A single granted MSI message: message 0 through the connected routine, edge-triggered (one
// delivery for two signals), the line silent while MSI is on; nothing is sent while MSI is off,
// with more than one message granted, or once MSI-X is on as well.
TEST_F(HostTest, SingleMsiMessageIsDeliveredAsMessageZeroInsteadOfTheLine) {
    PciFunction& fn = add_function(host);
    unsigned msi = fn.add_msi_capability(1);
    unsigned msix = fn.add_msix_capability(4);
    std::vector<uint32_t> seen;
    record_messages(fn, &seen);
    fn.signal_msi();  // MSI still off: lost, not held
    // Bit 0 of MSI message control is the enable bit. The signal sent before this write must not
    // show up afterwards.
    fn.config_write(msi + 2, 2, 0x0001);
    EXPECT_TRUE(fn.msi_enabled());
    host.deliver_pending();
    EXPECT_TRUE(seen.empty());

    fn.set_line(true);  // a device that also drives INTx: not delivered under MSI
    fn.signal_msi();
    fn.signal_msi();
    host.deliver_pending();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0}));
    // The recording routine never drops the line, so the line must be low before MSI is switched
    // off below.
    fn.set_line(false);

    fn.signal_msi();
    fn.config_write(msi + 2, 2, 0x0000);  // disabled with a message pending: it is gone
    fn.config_write(msi + 2, 2, 0x0001);
    host.deliver_pending();
    EXPECT_EQ(seen.size(), 1u);

    // 0x0011 is the enable bit plus the value 1 in the field from bit 4 up, which holds the base-2
    // logarithm of the messages granted: 2 to the power 1 is two.
    fn.config_write(msi + 2, 2, 0x0011);  // two messages granted
    fn.signal_msi();
    host.deliver_pending();
    EXPECT_EQ(seen.size(), 1u);

    fn.config_write(msi + 2, 2, 0x0001);
    fn.config_write(msix + 2, 2, pcicfg::kMsixEnable);
    // The MSI enable bit was just written as 1, yet MSI counts as off because MSI-X is on and
    // takes precedence.
    EXPECT_FALSE(fn.msi_enabled());
    fn.signal_msi();
    fn.signal_msix(2);
    host.deliver_pending();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2}));

    // Only MSI-X is switched off. The MSI enable bit was left set, so MSI works again without
    // another write to its control register.
    fn.config_write(msix + 2, 2, 0);
    fn.signal_msi();
    host.deliver_pending();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 0}));
}

TEST_F(HostTest, InterruptsPreemptBetweenDpcs) {
    PciFunction& fn = add_function(host);
    std::vector<std::string> order;
    fn.connect_interrupt(
        [&](uint32_t) {
            order.push_back("isr");
            fn.set_line(false);
            return true;
        },
        "tvport");
    HostDpc second{[&] { order.push_back("second"); }, "tvport"};
    HostDpc first{[&] {
                      order.push_back("first");
                      // The line goes up while "second" is already queued. The interrupt is still
                      // serviced first, because delivery looks for interrupts again before
                      // starting the next DPC.
                      fn.set_line(true);
                  },
                  "tvport"};
    host.queue_dpc(&first);
    host.queue_dpc(&second);
    host.deliver_pending();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "isr", "second"}));
}

// ---- stalls ----------------------------------------------------------------------------

TEST_F(HostTest, StallRunsDueEventsInOrderAndDeliversTheirInterruptsAndDpcs) {
    PciFunction& fn = add_function(host);
    std::vector<std::string> order;
    HostDpc dpc{[&] { order.push_back("dpc"); }, "tvport"};
    fn.connect_interrupt(
        [&](uint32_t) {
            order.push_back("isr");
            fn.set_line(false);
            // The interrupt routine runs at DIRQL, so the DPC is only queued here and runs after
            // the level has fallen.
            host.queue_dpc(&dpc);
            return true;
        },
        "tvport");
    host.schedule(3 * kMicrosecond, [&] {
        order.push_back("event");
        fn.set_line(true);
    });
    host.schedule(8 * kMicrosecond, [&] { order.push_back("late event"); });
    host.schedule(20 * kMicrosecond, [&] { order.push_back("too late"); });
    // The event at 3 us raises the line, and its interrupt and DPC both finish before the clock
    // moves on to the event at 8 us. The one at 20 us lies past the end of the stall and stays
    // queued.
    host.stall(10 * kMicrosecond);
    // The stall always takes its full length: the clock ends at 10 us and not at the last event.
    EXPECT_EQ(host.now(), 10 * kMicrosecond);
    EXPECT_EQ(order, (std::vector<std::string>{"event", "isr", "dpc", "late event"}));
}

TEST_F(HostTest, StallAtDispatchDeliversInterruptsButHoldsDpcs) {
    PciFunction& fn = add_function(host);
    std::vector<std::string> order;
    HostDpc dpc{[&] { order.push_back("dpc"); }, "tvport"};
    fn.connect_interrupt(
        [&](uint32_t) {
            order.push_back("isr");
            fn.set_line(false);
            host.queue_dpc(&dpc);
            return true;
        },
        "tvport");
    host.schedule(1, [&] { fn.set_line(true); });
    host.raise_irql(kDispatchLevel);
    // The stall is made at DISPATCH, which is below DIRQL but not below the level DPCs run at. The
    // interrupt gets through, and its DPC waits for the lowering that follows.
    host.stall(5);
    EXPECT_EQ(order, (std::vector<std::string>{"isr"}));
    host.lower_irql(kPassiveLevel);
    EXPECT_EQ(order, (std::vector<std::string>{"isr", "dpc"}));
}

TEST_F(HostTest, StallAtDirqlBeyondTheLimitInOneCallbackGivesOneWarning) {
    host.set_stall_warning_limit(kMillisecond);
    DriverScope scope(host, "tvport");
    host.raise_irql(kDirql);
    // 600 us is within the limit of 1000 us, so there is no warning yet.
    host.stall(600 * kMicrosecond);
    EXPECT_TRUE(host.warnings().empty());
    ExpectWarning("tvport");
    // Stalls at DIRQL add up: 600 and 600 make 1200 us, which passes the limit. The message gives
    // this total, not the length of the last stall. The third stall brings it to 1800 us without a
    // second warning.
    host.stall(600 * kMicrosecond);
    host.stall(600 * kMicrosecond);
    ASSERT_EQ(host.warnings().size(), 1u);
    EXPECT_EQ(host.warnings()[0].driver, "tvport");
    EXPECT_EQ(host.warnings()[0].call, "StorPortStallExecution");
    EXPECT_NE(host.warnings()[0].message.find("1200.000 us"), std::string::npos)
        << host.warnings()[0].message;
    host.lower_irql(kPassiveLevel);  // a new callback starts its own account
    host.raise_irql(kDirql);
    // Counted afresh after the lowering, 900 us stays under the limit.
    host.stall(900 * kMicrosecond);
    host.lower_irql(kPassiveLevel);
    host.stall(5 * kMillisecond);  // below DIRQL a stall is never a warning
    EXPECT_EQ(host.warnings().size(), 1u);
    EXPECT_TRUE(host.violations().empty());
}

// ---- fault points ----------------------------------------------------------------------

TEST_F(HostTest, FaultPointFailsCountTimesAfterSkippingAndCountsWhatFired) {
    struct Case {
        // count is how many calls fail, and skip is how many calls pass before the first failure.
        unsigned count, skip;
        std::vector<bool> expected;
    };
    // With count 2 and skip 1, four calls give pass, fail, fail, pass. A count of 0 arms nothing
    // that fires.
    const Case cases[] = {
        {1, 0, {true, false, false}},
        {2, 1, {false, true, true, false}},
        {0, 0, {false, false}},
    };
    for (const Case& c : cases) {
        FaultInjector& faults = host.faults();
        // The cases share one fault point name, so what is left of the case before has to be
        // removed first.
        faults.clear();
        faults.arm("StorPortAllocatePool", c.count, c.skip);
        std::vector<bool> got;
        for (size_t i = 0; i < c.expected.size(); ++i)
            got.push_back(faults.fire("StorPortAllocatePool"));
        EXPECT_EQ(got, c.expected) << "count " << c.count << " skip " << c.skip;
        // Counts only the calls that were made to fail: 2 of the 4 calls in the second case.
        EXPECT_EQ(faults.fired("StorPortAllocatePool"), c.count);
        EXPECT_FALSE(faults.fire("StorPortGetBusData"));
    }
    host.faults().arm("StorPortIssueDpc", 5);
    // Disarming drops all five failures still due, so the next call passes.
    host.faults().disarm("StorPortIssueDpc");
    EXPECT_FALSE(host.faults().fire("StorPortIssueDpc"));
}

TEST_F(HostTest, InterleaveRunsOnceInsideTheChosenCallBeforeItsFault) {
    FaultInjector& faults = host.faults();
    std::vector<std::string> order;
    // Of the calls to this point, the first passes and the second fails. The calls made from
    // inside the interleaved action count as well.
    faults.arm("StorPortAllocatePool", 1, 1);
    faults.interleave(
        "StorPortAllocatePool",
        [&] {
            order.push_back("second request");
            // The overtaking request reaches the same point: it is not interleaved again and
            // consumes the call the fault skips.
            order.push_back(faults.fire("StorPortAllocatePool") ? "fail" : "pass");
        },
        1);
    // A call to another fault point neither starts the action nor uses up a skipped call.
    EXPECT_FALSE(faults.fire("StorPortGetBusData"));
    order.push_back(faults.fire("StorPortAllocatePool") ? "fail" : "pass");  // skipped
    EXPECT_TRUE(faults.interleave_pending("StorPortAllocatePool"));
    // The action starts inside this call, before its own fault is decided. The first call has used
    // up the skip, so the nested call takes the single failure and this outer call passes. The
    // outer result is pushed last, because fire has to return first.
    order.push_back(faults.fire("StorPortAllocatePool") ? "fail" : "pass");
    EXPECT_FALSE(faults.interleave_pending("StorPortAllocatePool"));
    order.push_back(faults.fire("StorPortAllocatePool") ? "fail" : "pass");
    EXPECT_EQ(order, (std::vector<std::string>{"pass", "second request", "fail", "pass", "pass"}));
    faults.interleave("StorPortIssueDpc", [&] { order.push_back("dropped"); });
    // Clearing drops waiting interleaved actions as well as faults, so "dropped" is never added
    // and the list stays at five entries.
    faults.clear();
    EXPECT_FALSE(faults.fire("StorPortIssueDpc"));
    EXPECT_EQ(order.size(), 5u);
}

// ---- debug output ----------------------------------------------------------------------

TEST_F(HostTest, DebugOutputKeepsLinesPerDriverAndDropsTheOldestBeyondItsLimit) {
    DebugOutput& debug = host.debug();
    // Set before any line is added, so that the thirty lines below pass it by ten.
    debug.limit = 20;
    for (int i = 0; i < 30; ++i) {
        debug.add(DebugLine{DebugChannel::DbgPrint, i % 2 ? "tvport" : "crvcna", 0, 0,
                            "line " + std::to_string(i) + "\n"});
    }
    // Only an upper bound is checked, so dropping several old lines at once is allowed too.
    EXPECT_LE(debug.lines().size(), 20u);
    EXPECT_EQ(debug.lines().back().text, "line 29");  // trailing newline removed
    EXPECT_EQ(debug.count_containing("tvport", "line 29"), 1u);
    EXPECT_EQ(debug.count_containing("crvcna", "line 29"), 0u);
    EXPECT_NE(debug.lines().front().text, "line 0");  // the oldest were dropped
    // Each line kept belongs to one of the two drivers, so the two filtered lists must add up to
    // the whole.
    EXPECT_EQ(debug.of_driver("tvport").size() + debug.of_driver("crvcna").size(),
              debug.lines().size());
}

}  // namespace
}  // namespace sim
