// Asynchronous logins on a started 25xx on a switch: host entries logged in and moved into the
// device database, initiators kept as hosts, ADISCs of known devices and the login that replaces
// a failed one, the login failure table (loop ID in use, port ID logged in elsewhere, out of
// logins, resources, time-outs), signatures that no longer match, more queued logins than
// descriptors, a full request ring, and an abort pending when a status entry arrives.
#include <gtest/gtest.h>

#include "sim/fabric/fabric.h"
#include "tvport/core/queues.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;

// One set of bits serves both DeviceFlags and HostFlags, so the tests apply the same constants to
// either kind of entry. kDfOption1 is bit 26, the bit that makes TvLoginOptionOf add 1 to the
// login option.
constexpr ULONG kDfInUse = 0x00000001, kDfPublic = 0x00000002, kDfLoggedOut = 0x00040000;
constexpr ULONG kDfAdisc = 0x00080000, kDfNew = 0x00400000, kDfLogin = 0x02000000;
constexpr ULONG kDfOption1 = 0x04000000, kDfSequential = 0x20000000;
constexpr ULONG kDfInitiator = 0x40000000, kDfRelogin = 0x80000000;
// Values of DeviceState and HostState alike.
constexpr uint8_t kOffline = 0, kOnline = 1, kNotReady = 2;

// Sets up database entries by hand as if a discovery pass had just found the ports, starts a phase
// through TvSnsLoginNext or TvSnsAdiscNext, and lets simulated time bring the status entries back.
// Entries are held by reference into the adapter's databases, so a test sees what the completion
// routines write.
class IoDescTest : public IoTest {
  protected:
    void SetUp() override {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        host.run_for(2 * kSecond);  // start-up discovery settles
        a_->RATov = 10;
        // Pretends that a pass is under way. These two values differ from the ones PassEnded looks
        // for, so a pass end left over from start-up discovery cannot satisfy that check.
        a_->AdapterState = TV_AS_PORT_UPDATE;
        a_->NameServerRetryState = 1;
    }
    // A plain target goes through AddTarget. A tape or an initiator is configured and attached
    // here, and both get config.retry set, whatever the retry argument says.
    sim::fabric::Target& Tgt(uint32_t n, bool retry = false,
                             sim::fabric::PortRole role = sim::fabric::PortRole::kTarget) {
        if (!retry && role == sim::fabric::PortRole::kTarget)
            return AddTarget(n, {sim::fabric::LunConfig{}});
        sim::fabric::TargetConfig config;
        config.role = role;
        config.name = "tape" + std::to_string(n);
        config.wwpn = sim::fabric::make_wwpn(n);
        config.wwnn = sim::fabric::make_wwnn(n);
        config.retry = true;
        config.luns = {sim::fabric::LunConfig{}};
        sim::fabric::Target& t = fabric_->add_target(config);
        fabric_->attach(t, *switch_);
        // Fill copies the port ID into the entry, so the port needs one before it is returned. The
        // wait gives up after one second of simulated time.
        host.run_until([&] { return t.port_id() != 0; }, host.now() + kSecond);
        return t;
    }
    // A template because device and host entries name these fields alike. Bytes go most
    // significant first: port ID 0x010203 becomes 01, 02, 03, and name byte 0 comes from a shift
    // of 56, byte 7 from a shift of 0.
    template <class E>
    static void Fill(E& e, const sim::fabric::Target& t, USHORT loop_id) {
        e.LoopId = loop_id;
        const uint32_t id = t.port_id();
        e.PortId[0] = uint8_t(id >> 16);
        e.PortId[1] = uint8_t(id >> 8);
        e.PortId[2] = uint8_t(id);
        for (int i = 0; i < 8; i++) {
            e.PortName[i] = uint8_t(t.config().wwpn >> (56 - 8 * i));
            e.NodeName[i] = uint8_t(t.config().wwnn >> (56 - 8 * i));
        }
        // No descriptor outstanding and a retry count of 0. The low 12 bits hold the index, and
        // 0x0FFF cannot be a real one because the 32 descriptors end at 31.
        e.IoDescSlot = 0x0FFF;
    }
    // A port found by the pass, queued for its login in host entry `index`.
    TvHostDataEntry& QueuedHost(USHORT index, const sim::fabric::Target& t, USHORT loop_id) {
        TvHostDataEntry& h = a_->HostDatabase[index];
        // Clears what start-up discovery or an earlier use left in the slot before the fields are
        // filled in.
        h = TvHostDataEntry{};
        Fill(h, t, loop_id);
        h.HostFlags = kDfInUse | kDfPublic | kDfLogin | kDfNew;
        h.HostState = kNotReady;
        // Raised when needed but not lowered, so hosts may be queued in any order of index.
        a_->LastHostSlot = std::max<USHORT>(a_->LastHostSlot, index);
        return h;
    }
    // A known public device at the end of the physical port's range.
    TvDeviceDataEntry& KnownDevice(const sim::fabric::Target& t, USHORT loop_id, ULONG flags) {
        // Taking the slot also widens the port's device range, which runs up to NextDeviceSlot -
        // 1. The new entry therefore lies inside the range that DeviceOf searches.
        const USHORT index = a_->VpTable[0].NextDeviceSlot++;
        TvDeviceDataEntry& d = a_->DeviceDatabase[index];
        d = TvDeviceDataEntry{};
        Fill(d, t, loop_id);
        d.DeviceFlags = kDfInUse | kDfPublic | flags;
        // Starts as not ready, so that finding the device online later proves that a login or an
        // ADISC completed.
        d.DeviceState = kNotReady;
        return d;
    }
    TvDeviceDataEntry* DeviceOf(const sim::fabric::Target& t) {
        for (USHORT i = 0; i < a_->VpTable[0].NextDeviceSlot; i++) {
            TvDeviceDataEntry& d = a_->DeviceDatabase[i];
            // Compares the last byte of the port name alone, so the targets of one test must
            // differ in that byte. Entries not in use are passed over, since they may still hold
            // an old name.
            if ((d.DeviceFlags & kDfInUse) && d.PortName[7] == uint8_t(t.config().wwpn))
                return &d;
        }
        return nullptr;
    }
    // Asks the firmware model, not the driver's tables, so a test can tell a real login from an
    // entry that is merely marked online. A loop ID the model does not know counts as not logged
    // in.
    bool FirmwareLoggedIn(USHORT loop_id) {
        auto it = model_->state().ports.find(loop_id);
        return it != model_->state().ports.end() && it->second.login_state == 6;
    }
    // Drops the waiting bit and keeps the count in bits 1-11: with 32 in use and work waiting,
    // IoDescUsage is 0x0041 and the result is 32.
    ULONG Used() const { return (a_->IoDescUsage >> 1) & 0x7FF; }
    // The count sits above the 12 index bits: a slot of 0x6005 means 6 retries with descriptor 5
    // outstanding.
    USHORT Retries(USHORT slot) const { return USHORT(slot >> 12); }
    // One bit per loop ID: 0x0094 is 148, so word 4, bit 20. Ask only about IDs below 1024, the
    // range the map covers.
    bool Taken(USHORT id) const { return (a_->LoopIdTable[id / 32] >> (id % 32)) & 1; }
    // Runs `fn` as driver code at DISPATCH, then lets the status entries come back.
    // Long enough for the firmware's answers, short of the retry timer's next one-second tick.
    static constexpr sim::Nanoseconds kBeforeTick = 100 * sim::kMillisecond;
    // The default settle time spans ticks of the one-second retry timer, so the state seen
    // afterwards includes the timer's work. Tests that must look before it pass kBeforeTick.
    void Drive(const std::function<void()>& fn, sim::Nanoseconds settle = 2 * kSecond) {
        AsDriver(sim::kDispatchLevel, fn);
        host.run_for(settle);
    }
    // Needs all four signs at once. A descriptor parked for the retry timer still counts as used
    // and keeps this false.
    bool PassEnded() const {
        return a_->AdapterState == TV_AS_READY && a_->NameServerRetryState == 2 &&
               a_->SnsCmd == 0 && Used() == 0;
    }
    // Each queued failure is spent on one login. Once the queue is empty logins succeed again, so
    // the number queued decides whether a retry would show.
    void QueueLoginFailure(uint32_t io_param0, uint32_t io_param1 = 0, unsigned times = 1) {
        for (unsigned i = 0; i < times; i++)
            model_->faults().login_failures.push_back({0x0031, io_param0, io_param1});
    }
};

TEST_F(IoDescTest, HostLoginOfATargetMovesItIntoTheDeviceDatabaseOnline) {
    auto& t = Tgt(1);
    QueuedHost(0, t, 0x0090);
    // Cleared first, so that the bit found set afterwards comes from this move.
    a_->BusChange = 0;
    a_->BusChangeMode = 0;  // the bits stay for the check below instead of going to Storport
    Drive([&] { EXPECT_FALSE(TvSnsLoginNext(a_, 0, 0)) << "one login outstanding"; });
    TvDeviceDataEntry* d = DeviceOf(t);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->DeviceState, kOnline);
    EXPECT_EQ(d->LoopId, 0x0090);
    EXPECT_TRUE(d->DeviceFlags & kDfPublic);
    EXPECT_EQ(d->DeviceFlags & (kDfNew | kDfLogin | kDfOption1 | kDfRelogin), 0u);
    EXPECT_FALSE(a_->HostDatabase[0].HostFlags & kDfInUse) << "moved out of the host database";
    EXPECT_TRUE(a_->BusChange & 1);
    EXPECT_TRUE(FirmwareLoggedIn(0x0090));
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, HostLoginAnsweredByAnInitiatorKeepsItAsAHost) {
    auto& initiator = Tgt(1, false, sim::fabric::PortRole::kInitiator);
    TvHostDataEntry& h = QueuedHost(0, initiator, 0x0091);
    // Remembered to show that the device range did not grow, as it would have for a target.
    const USHORT before = a_->VpTable[0].NextDeviceSlot;
    Drive([&] { TvSnsLoginNext(a_, 0, 0); });
    EXPECT_TRUE(h.HostFlags & kDfInUse);
    EXPECT_TRUE(h.HostFlags & kDfInitiator);
    EXPECT_FALSE(h.HostFlags & kDfPublic) << "not logged in again by the next pass";
    EXPECT_EQ(h.HostState, kOffline);
    EXPECT_EQ(a_->VpTable[0].NextDeviceSlot, before) << "no device entry";
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, TapeGetsAnAdiscAndAFailedAdiscBecomesALogin) {
    auto& tape = Tgt(2, /*retry=*/true);
    auto& disk = Tgt(3);
    // Gives the tape a login in the firmware before the pass, so its ADISC can succeed. The disk
    // gets none, which is what makes its ADISC fail.
    model_->hold_login(0x0092, tape.port_id());
    host.run_until([&] { return FirmwareLoggedIn(0x0092); }, host.now() + kSecond);
    ASSERT_TRUE(FirmwareLoggedIn(0x0092));
    TvDeviceDataEntry& t = KnownDevice(tape, 0x0092, kDfAdisc | kDfSequential);
    TvDeviceDataEntry& d = KnownDevice(disk, 0x0093, kDfAdisc);  // not logged in: ADISC fails
    // Counted after the tape's login is in place: growth by exactly one later means that the disk
    // alone logged in.
    const size_t logins = model_->state().ports.size();
    Drive([&] { EXPECT_FALSE(TvSnsAdiscNext(a_, 0)); });
    EXPECT_EQ(t.DeviceState, kOnline) << "the tape kept its login";
    EXPECT_EQ(t.DeviceFlags & kDfAdisc, 0u);
    EXPECT_EQ(d.DeviceState, kOnline) << "logged in by the login phase of the same pass";
    EXPECT_EQ(d.DeviceFlags & (kDfAdisc | kDfLogin), 0u);
    EXPECT_TRUE(FirmwareLoggedIn(0x0093));
    EXPECT_EQ(model_->state().ports.size(), logins + 1) << "only the disk logged in anew";
    EXPECT_TRUE(PassEnded());
}

// The login failure table, on a device entry (routine 1) and a host entry (routine 0).
TEST_F(IoDescTest, LoopIdInUseTakesNewLoopIdsWithoutSpendingAttempts) {
    auto& t = Tgt(4);
    TvDeviceDataEntry& d = KnownDevice(t, 0x0094, kDfLogin);
    // Seven times "loop ID in use" (more than the six attempts), then the login goes through.
    QueueLoginFailure(0x1B, 0x00010203, 7);
    // The retry count must end at 0 and the device online: had these failures been charged as
    // attempts, the seventh would have been past the limit of TV_LOGIN_RETRIES.
    Drive([&] { TvSnsLoginNext(a_, 0, 0); });
    EXPECT_EQ(d.DeviceState, kOnline);
    EXPECT_NE(d.LoopId, 0x0094) << "a new loop ID";
    EXPECT_TRUE(Taken(0x0094)) << "the other port's loop ID stays taken";
    EXPECT_TRUE(FirmwareLoggedIn(d.LoopId));
    EXPECT_EQ(Retries(d.IoDescSlot), 0);
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, PortIdLoggedInElsewhereIsLoggedOutThereAndLoggedInAgain) {
    auto& t = Tgt(5);
    TvDeviceDataEntry& d = KnownDevice(t, 0x0095, kDfLogin);
    QueueLoginFailure(0x1A, 0x00000123);
    // Marks where the history stands, so that mailbox commands from start-up are not counted as
    // logouts of this pass.
    const size_t before = model_->state().mailbox_history.size();
    Drive([&] { TvSnsLoginNext(a_, 0, 0); });
    size_t logouts = 0;
    const auto& history = model_->state().mailbox_history;
    for (size_t i = before; i < history.size(); i++)
        logouts += history[i].in[0] == 0x0054;
    EXPECT_EQ(logouts, 1u) << "the other loop ID logged out by mailbox";
    EXPECT_EQ(d.DeviceState, kOnline);
    EXPECT_EQ(d.LoopId, 0x0095);
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, ResourceErrorLeavesTheDeviceForTheReloginScan) {
    auto& t = Tgt(6);
    TvDeviceDataEntry& d = KnownDevice(t, 0x0096, kDfLogin);
    // A single failure is queued, so any retry would succeed and leave 0x0096 logged in. Its
    // absence below is the proof that none was made.
    QueueLoginFailure(0x03);
    // Looked at before the retry timer's next tick, whose relogin scan takes the device.
    Drive([&] { TvSnsLoginNext(a_, 0, 0); }, kBeforeTick);
    EXPECT_TRUE(d.DeviceFlags & kDfRelogin);
    EXPECT_NE(d.DeviceState, kOnline);
    EXPECT_FALSE(FirmwareLoggedIn(0x0096)) << "no retry";
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, TimeoutIsDeferredOnceMoreThenGivesUp) {
    auto& t = Tgt(7);
    TvDeviceDataEntry& d = KnownDevice(t, 0x0097, kDfLogin);
    // Two failures: the first leads to the deferral, the second meets the relogin that the test
    // issues itself.
    QueueLoginFailure(0x04, 0, 2);
    // The test stands in for the retry timer's relogin, so it looks before the timer ticks.
    Drive([&] { TvSnsLoginNext(a_, 0, 0); }, kBeforeTick);
    ASSERT_EQ(Used(), 1u) << "the descriptor waits for the retry timer";
    TvIoDesc* desc = nullptr;
    for (auto& io : a_->IoDescs)
        if (io.IoDescFlags & TV_IOD_IN_USE)
            desc = &io;
    ASSERT_NE(desc, nullptr);
    EXPECT_TRUE(desc->DeferFlags & 0x0002);
    EXPECT_FALSE(desc->DeferFlags & TV_IOD_DEFER_HOST);
    // DeferEntry may point to a device or a host entry; TV_IOD_DEFER_HOST, checked clear above,
    // tells which.
    EXPECT_EQ(desc->DeferEntry, &d);
    EXPECT_TRUE(a_->ExtraFlags5 & 0x00800000);
    // The count reaches TV_LOGIN_RETRIES after this one time-out, so the next failure is final.
    EXPECT_GE(Retries(d.IoDescSlot), 6) << "one attempt left";
    EXPECT_FALSE(PassEnded());
    // The timer's relogin fails again: the descriptor gives up and the pass ends.
    Drive(
        [&] {
            // Sent with the signature the parked descriptor already has, so that the status entry
            // finds this descriptor again.
            EXPECT_EQ(TvLoginPublicDeviceIocb(a_, d.LoopId, d.PortId, 0, 0, desc->Signature), 0);
        },
        kBeforeTick);
    EXPECT_EQ(Retries(d.IoDescSlot), 0);
    EXPECT_FALSE(d.DeviceFlags & kDfRelogin) << "still not ready: reported as gone";
    EXPECT_EQ(d.DeviceState, kNotReady);
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, HostOutOfLoginsStopsAtOnce) {
    auto& t = Tgt(8);
    TvHostDataEntry& h = QueuedHost(0, t, 0x0098);
    // Only one failure is queued: a retry would have succeeded and moved the port out of the host
    // database, so the entry still being in use shows that there was none. The default settle time
    // also lets the retry timer tick, which rules out a deferral.
    QueueLoginFailure(0x1C);
    Drive([&] { TvSnsLoginNext(a_, 0, 0); });
    EXPECT_TRUE(a_->ExtendedFlags & 0x00002000) << "the firmware has no logins left";
    EXPECT_EQ(h.HostState, kOffline);
    EXPECT_FALSE(h.HostFlags & kDfRelogin);
    EXPECT_TRUE(h.HostFlags & kDfInUse) << "kept for a later pass";
    EXPECT_TRUE(PassEnded()) << "no retry, no deferral";
}

TEST_F(IoDescTest, StatusEntryWithAnOldSignatureIsIgnored) {
    auto& t = Tgt(9);
    TvDeviceDataEntry& d = KnownDevice(t, 0x0099, kDfLogin);
    // The first login's status entry comes back late, after the descriptor was re-issued.
    model_->faults().status_entry_faults.push_back({0x52, 1, 500 * kMillisecond});
    // AsDriver instead of Drive, because the clock must not run on until the descriptor has been
    // re-issued.
    AsDriver(sim::kDispatchLevel, [&] { TvSnsLoginNext(a_, 0, 0); });
    ASSERT_EQ(Used(), 1u);
    TvIoDesc* desc = nullptr;
    for (auto& io : a_->IoDescs)
        if (io.IoDescFlags & TV_IOD_IN_USE)
            desc = &io;
    ASSERT_NE(desc, nullptr);
    const ULONG old = desc->Signature;
    AsDriver(sim::kDispatchLevel, [&] {
        // The new signature has to be stamped before the send, since the request carries the value
        // passed in.
        TvIoDescNewSignature(a_, desc);
        EXPECT_EQ(TvLoginPublicDeviceIocb(a_, d.LoopId, d.PortId, 0, 0, desc->Signature), 0);
    });
    EXPECT_NE(desc->Signature, old);
    // Enough for the re-issued login, whose status entry is not delayed, and well short of the 500
    // ms after which the first one arrives.
    host.run_for(100 * kMillisecond);
    ASSERT_TRUE(PassEnded()) << "the re-issued login completed";
    EXPECT_EQ(d.DeviceState, kOnline);
    // The late entry finds the descriptor free (or re-used) and changes nothing.
    a_->AdapterState = TV_AS_PORT_UPDATE;
    // Both states are set back from their finished values, so that any effect of the late entry
    // would show.
    d.DeviceState = kNotReady;
    host.run_for(kSecond);
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE);
    EXPECT_EQ(d.DeviceState, kNotReady);
    EXPECT_EQ(Used(), 0u);
}

TEST_F(IoDescTest, SignaturesStayDistinctAcrossTheCounterWrap) {
    // The counter is stepped before use and forms the upper 16 bits of a signature, the index the
    // lower ones. From 0xFFFE the allocation gives 0xFFFF and the next stamp wraps to 0.
    a_->IoDescCounter = 0xFFFE;
    TvIoDesc* desc = nullptr;
    AsDriver(sim::kDispatchLevel, [&] { ASSERT_TRUE(TvAllocateIoDesc(a_, &desc)); });
    // Needed although the lambda asserts too: a failed ASSERT there leaves the lambda, not the
    // test.
    ASSERT_NE(desc, nullptr);
    const USHORT index = USHORT(desc - a_->IoDescs);
    EXPECT_EQ(desc->Signature, 0xFFFF0000u | index);
    TvIoDescNewSignature(a_, desc);
    EXPECT_EQ(desc->Signature, 0x00000000u | index) << "the counter wrapped to 0";
    // A status entry with the pre-wrap signature, and one for a free descriptor whose zero
    // signature it happens to carry, are both ignored.
    a_->AdapterState = TV_AS_PORT_UPDATE;
    UCHAR entry[64] = {0x52, 1, 0x88};
    // Bytes 4 and 5 carry the counter half of the signature and byte 6 the index. With 0xFFFF the
    // entry names the right descriptor but its previous request.
    entry[4] = 0xFF;
    entry[5] = 0xFF;
    entry[6] = UCHAR(index);
    AsDriver(sim::kDispatchLevel, [&] { TvRscnProcIoDesc(a_, entry); });
    EXPECT_TRUE(desc->IoDescFlags & TV_IOD_IN_USE);
    EXPECT_EQ(desc->Signature, 0x00000000u | index);
    AsDriver(sim::kDispatchLevel, [&] { TvFreeIoDesc(a_, desc); });
    // Now the entry agrees with the last signature stamped on the descriptor, so a comparison of
    // signatures alone would let it through.
    entry[4] = entry[5] = 0;
    AsDriver(sim::kDispatchLevel, [&] { TvRscnProcIoDesc(a_, entry); });
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE) << "no pass end for a free descriptor";
    EXPECT_EQ(Used(), 0u);
}

TEST_F(IoDescTest, ReserveLoopIdTakesNewMarksKnownAndLeavesOthers) {
    // Covers both sides of the map's end: 0x0123 lies inside, 0x0400 is the first ID beyond it.
    // 0x00FF is the request for a new ID.
    struct Case {
        USHORT in;
        ULONG result;
        bool changed;  // a new loop ID was handed out
    } cases[] = {{0x00FF, 0, true}, {0x0123, 0, false}, {0x0400, 0, false}, {0xFFFF, 0, false}};
    for (const Case& c : cases) {
        // Emptied for each case, so that every mark found afterwards was made by the call under
        // test.
        std::fill(std::begin(a_->LoopIdTable), std::end(a_->LoopIdTable), 0u);
        USHORT id = c.in;
        // A value the function does not return, so a result that was not written would be noticed.
        ULONG result = 99;
        AsDriver(sim::kDispatchLevel, [&] { result = TvRscnReserveLoopId(a_, &id); });
        EXPECT_EQ(result, c.result) << c.in;
        if (c.changed) {
            EXPECT_LT(id, 0x0400) << "a free loop ID";
            EXPECT_NE(id, 0x00FF);
            EXPECT_TRUE(Taken(id));
        } else if (c.result == 0) {
            EXPECT_EQ(id, c.in);
            if (c.in < 0x0400) {
                EXPECT_TRUE(Taken(c.in)) << "marked taken";
            }
        }
        if (c.in >= 0x0400) {
            ULONG marked = 0;
            for (ULONG w : a_->LoopIdTable)
                marked |= w;
            EXPECT_EQ(marked, 0u) << "nothing marked for an ID beyond the map";
        }
    }
}

TEST_F(IoDescTest, FortyLoginsShareThirtyTwoDescriptors) {
    std::vector<sim::fabric::Target*> targets;
    for (uint32_t n = 0; n < 40; n++) {
        targets.push_back(&Tgt(20 + n));
        // Loop IDs 0x0100 to 0x0127, one for each host, so no login collides with another.
        QueuedHost(USHORT(n), *targets.back(), USHORT(0x0100 + n));
    }
    // Hold the status entries back so that the first round can be seen.
    model_->faults().status_entry_faults.push_back({0x52, 40, 100 * kMillisecond});
    AsDriver(sim::kDispatchLevel, [&] { EXPECT_FALSE(TvSnsLoginNext(a_, 0, 0)); });
    EXPECT_EQ(Used(), 32u);
    EXPECT_TRUE(a_->IoDescUsage & TV_IOD_WAITING);
    int waiting = 0;
    for (USHORT n = 0; n < 40; n++)
        waiting += (a_->HostDatabase[n].HostFlags & kDfLogin) != 0;
    // Sending a login clears the entry's login flag, so the flag still marks those left without a
    // descriptor: 40 - 32 = 8.
    EXPECT_EQ(waiting, 8);
    // The delay covers 40 status entries, so the second round of 8 is held back as well; three
    // seconds leave ample room for both.
    host.run_for(3 * kSecond);
    for (auto* t : targets) {
        TvDeviceDataEntry* d = DeviceOf(*t);
        ASSERT_NE(d, nullptr) << t->config().name;
        EXPECT_EQ(d->DeviceState, kOnline) << t->config().name;
    }
    EXPECT_FALSE(a_->IoDescUsage & TV_IOD_WAITING);
    EXPECT_TRUE(PassEnded());
}

TEST_F(IoDescTest, FullRequestRingLeavesTheLoginForTheReloginScan) {
    auto& t = Tgt(10);
    TvDeviceDataEntry& d = KnownDevice(t, 0x009A, kDfLogin);
    // With the ring stalled, nothing is taken off it and it stays full for the real login.
    model_->faults().request_ring_stalled = true;
    TvQueueDescriptor* q = TvGetQueueDescriptor(a_, 0);
    ASSERT_NE(q, nullptr);
    const UCHAR none[3] = {0, 0, 0};
    AsDriver(sim::kDispatchLevel, [&] {
        // Fill the ring with logins nobody waits for.
        for (ULONG i = 0; i < a_->RequestRingDepth; i++)
            if (TvLoginPublicDeviceIocb(a_, 0x7F0, none, 0, 0, 0x7FFF0000u) != 0)
                break;
    });
    // Read after the filling, so that an unchanged index shows the refused login left no entry
    // behind.
    const USHORT in = q->RequestIn;
    // The filling may already have set this; cleared, it can be set again only by the login that
    // follows.
    a_->RequestQueueFull = 0;
    // TRUE here, as no login is outstanding: the only one could not be sent. The tests with a
    // login on its way expect FALSE.
    AsDriver(sim::kDispatchLevel, [&] { EXPECT_TRUE(TvSnsLoginNext(a_, 0, 0)); });
    EXPECT_EQ(q->RequestIn, in) << "nothing went on the ring";
    EXPECT_EQ(a_->RequestQueueFull, 1);
    EXPECT_TRUE(d.DeviceFlags & kDfRelogin);
    EXPECT_EQ(d.DeviceState, kOffline);
    EXPECT_EQ(Used(), 0u) << "the descriptor was given back";
}

TEST_F(IoDescTest, AbortPendingFreesEveryDescriptorWhenAStatusArrives) {
    auto& t1 = Tgt(11);
    auto& t2 = Tgt(12);
    TvDeviceDataEntry& d1 = KnownDevice(t1, 0x009B, kDfLogin);
    TvDeviceDataEntry& d2 = KnownDevice(t2, 0x009C, kDfLogin);
    // Holds back both status entries, so that the abort bit is set before either one is processed.
    model_->faults().status_entry_faults.push_back({0x52, 2, 100 * kMillisecond});
    AsDriver(sim::kDispatchLevel, [&] { TvSnsLoginNext(a_, 0, 0); });
    ASSERT_EQ(Used(), 2u);
    a_->AdapterFlags |= 0x04000000;  // the event side asks for the update to be aborted
    host.run_for(kSecond);
    EXPECT_EQ(Used(), 0u);
    // Masked to the index bits, since the upper four hold the retry count, which does not matter
    // here. Both entries must have forgotten their descriptors, not just the one whose status came
    // first.
    EXPECT_EQ(d1.IoDescSlot & 0x0FFF, 0x0FFF);
    EXPECT_EQ(d2.IoDescSlot & 0x0FFF, 0x0FFF);
    EXPECT_NE(d1.DeviceState, kOnline) << "completions after the abort are not taken";
    EXPECT_NE(d2.DeviceState, kOnline);
}

}  // namespace
}  // namespace tv::testing
