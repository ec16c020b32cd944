// The polled update on a started 25xx on a switch, with the fabric's name server and the
// firmware's real logins: the login failure rules and the spread between attempts, the choice of
// the port list and its fallbacks, the list walks end to end (targets on line, an initiator kept
// in the host database), the branches of TvUpdateDeviceData, and the port-database reads.
#include <gtest/gtest.h>

#include <functional>

#include "sim/fabric/fabric.h"
#include "sim/tavrin/tavrin.h"
#include "tvport/discovery/discovery_api.h"
#include "tvport/discovery/iodesc.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMillisecond;
using sim::kSecond;

// These bits are tested both in DeviceFlags of the device database and in HostFlags of the host
// database, so one set of names serves the two kinds of entry.
constexpr ULONG kDfInUse = 0x00000001, kDfPublic = 0x00000002, kDfNewHost = 0x00000020;
constexpr ULONG kDfLoggedOut = 0x00040000, kDfPriority = 0x01000000, kDfRetry = 0x20000000;
constexpr ULONG kDfInitiator = 0x40000000, kDfNotReady = 0x80000000;
// The kEf bits belong to ExtendedFlags and the kAf bits to AdapterFlags. The prefix matters
// because values repeat across the words: kEfSnsgetExt and kDfInitiator are both 0x40000000.
constexpr ULONG kEfNoLogins = 0x00002000, kEfSnsgetExt = 0x40000000;
constexpr ULONG kAfAbort = 0x04000000, kAfConfigRequired = 0x00000008;
constexpr uint16_t kLoginError = 0x31;  // login entry completion status: login failed
constexpr uint8_t kOffline = 0, kOnline = 1, kNotReadyState = 2;

class PolledUpdateTest : public IoTest {
  protected:
    // Brings up the adapter and puts it in the state a polled update starts from. It returns void
    // because the ASSERT macros leave the function with a plain return. Fault rules and queued
    // completions belong after it, so that the start-up does not use them up.
    void Begin(const std::string& parameters = "") {
        // The debug setting is joined with a semicolon only when there is something before it:
        // "mapddb=1" becomes "mapddb=1;dbglevel=3", while an empty string becomes "dbglevel=3".
        ASSERT_NE(Boot(0x2532, parameters.empty() ? "dbglevel=3" : parameters + ";dbglevel=3"),
                  nullptr);
        ShareTracing();
        // Much of what the tests expect is read from the trace, so the flow level has to be on
        // before the routine under test runs.
        TvDriver.DebugLevel = TV_DBG_FLOW;
        // This is simulated time, in which the start-up runs and the adapter gets its port ID from
        // the fabric. The check for a nonzero ID below depends on it.
        host.run_for(2 * kSecond);
        // What the discovery driver leaves before a polled update: R_A_TOV, the own address on
        // a fabric, the loop-ID search base, the name-server context idle.
        a_->RATov = 10;
        a_->SnsState = 0;
        a_->AdapterState = TV_AS_PORT_UPDATE;
        const uint32_t own = model_->state().port_id;
        ASSERT_NE(own, 0u);
        // The port ID is stored high byte first, as domain, area and AL_PA: 0x010203 would become
        // 01, 02, 03.
        a_->AdapterPortId[0] = uint8_t(own >> 16);
        a_->AdapterPortId[1] = uint8_t(own >> 8);
        a_->AdapterPortId[2] = uint8_t(own);
        a_->CurrRcpConfig = 1;
        // The end-to-end test expects the loop IDs given to fabric targets to be at or above this
        // value, so the two have to change together.
        a_->LoopIdBase = 0x81;
    }
    // Runs a driver routine in driver context at dispatch level and hands back its result. The
    // start value 0xDEAD is none of the results the tests expect, so a routine that did not run
    // cannot pass for a success. The result is captured by reference, so the call has to be over
    // before AsDriver returns.
    ULONG Call(const std::function<ULONG()>& fn) {
        ULONG r = 0xDEAD;
        AsDriver(sim::kDispatchLevel, [&] { r = fn(); });
        return r;
    }
    // The target must already have its port ID, that is, it must be attached and the simulation
    // run long enough; before that the ID is 0.
    static void IdOf(const sim::fabric::Target& t, UCHAR* id) {
        id[0] = UCHAR(t.port_id() >> 16);
        id[1] = UCHAR(t.port_id() >> 8);
        id[2] = UCHAR(t.port_id());
    }
    // Writes the name most significant byte first, the order in which the databases hold names.
    // Byte 0 takes a shift of 56 and byte 7 a shift of 0, so 0x2100001122334455 becomes 21 00 00
    // 11 22 33 44 55.
    static void NameOf(sim::fabric::Wwn wwn, UCHAR* name) {
        for (int b = 0; b < 8; b++)
            name[b] = UCHAR(wwn >> (56 - 8 * b));
    }
    // A template as the list walks build it: a fabric port with its names.
    TvDeviceDataEntry TemplateOf(const sim::fabric::Target& t) {
        TvDeviceDataEntry e{};
        // 0xFFFF stands for "no loop ID yet" and leads the update to log the port in. An entry
        // that comes with a real loop ID, such as 0x10 in the loop port test, goes on line without
        // a login.
        e.LoopId = 0xFFFF;
        IdOf(t, e.PortId);
        NameOf(t.config().wwpn, e.PortName);
        NameOf(t.config().wwnn, e.NodeName);
        return e;
    }
    // Adds a port with the initiator role and waits up to one simulated second for its port ID,
    // since attaching alone does not assign one. The port has no LUNs, and its login reports that
    // there is no target function.
    sim::fabric::Target& AddInitiator(uint32_t n) {
        sim::fabric::TargetConfig c;
        c.name = "ini" + std::to_string(n);
        c.wwpn = sim::fabric::make_wwpn(n);
        c.wwnn = sim::fabric::make_wwnn(n);
        c.role = sim::fabric::PortRole::kInitiator;
        sim::fabric::Target& t = fabric_->add_target(c);
        fabric_->attach(t, *switch_);
        host.run_until([&] { return t.port_id() != 0; }, host.now() + kSecond);
        return t;
    }
    // Finds the device entry by port name and gives nullptr when the lookup returns 0xFFFF. The
    // pointer leads into the live database, so it shows later changes to that slot; tests look the
    // entry up again after an update instead of counting on it having kept its place.
    TvDeviceDataEntry* DeviceOf(sim::fabric::Wwn wwpn) {
        UCHAR name[8];
        NameOf(wwpn, name);
        USHORT i = TvFindDeviceByPortName(a_, name);
        return i == 0xFFFF ? nullptr : &a_->DeviceDatabase[i];
    }
    // The host database counterpart of DeviceOf, with the same nullptr for "not found". A port
    // that moved to the device database is expected to give nullptr here.
    TvHostDataEntry* HostOf(sim::fabric::Wwn wwpn) {
        UCHAR name[8];
        NameOf(wwpn, name);
        USHORT i = TvFindHostByPortName(a_, name, 0xFFFF, TV_HOST_ANY);
        return i == 0xFFFF ? nullptr : &a_->HostDatabase[i];
    }
    // Counts the entries in use below NextDeviceSlot of the physical port. Freed slots in that
    // range are passed over by their flag, and nothing at or above NextDeviceSlot is looked at.
    int Devices() {
        int n = 0;
        for (USHORT i = 0; i < a_->VpTable[0].NextDeviceSlot; i++)
            n += (a_->DeviceDatabase[i].DeviceFlags & kDfInUse) != 0;
        return n;
    }
    // Queues n failed login completions, one for each login attempt. io0 is the reason; io1 is its
    // detail, the owner's port ID for 0x1B or the loop ID already holding the port for 0x1A.
    // Entries left over would hit the next login, so n has to match the attempts expected: 6 uses
    // up a whole login for an ordinary reason.
    void FailLogins(size_t n, uint32_t io0, uint32_t io1 = 0) {
        for (size_t i = 0; i < n; i++)
            model_->faults().login_failures.push_back({kLoginError, io0, io1});
    }
    // loop_id goes in and out, since the login may replace it with a newly reserved one. A result
    // of 1 is a failed login and 2 a fatal mailbox error. A good login may report services of the
    // port instead of a plain 0, which is why tests that only want success look at the low byte.
    ULONG Login(USHORT* loop_id, const UCHAR* id, USHORT option = 0) {
        return Call([&] { return TvLoginPublicDevice(a_, loop_id, id, option); });
    }
};

// ---- login by mailbox -----------------------------------------------------------------------

TEST_F(PolledUpdateTest, LoopIdInUseTwiceTakesNewLoopIdsWithoutSpendingAttempts) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    UCHAR id[3];
    IdOf(t, id);
    FailLogins(2, 0x1B, 0x010203);  // the owner 010203, AL_PA first
    USHORT lid = 0x200;
    EXPECT_EQ(Login(&lid, id) & 0xFF, 0u);
    EXPECT_EQ(CountLines("in use by PID 010203 (4008)"), 2u);
    // Two refused logins and the good one make three. Each refusal made the login go on with
    // another loop ID, which comes back through lid.
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Login LID"), 3u);
    EXPECT_NE(lid, 0x200) << "a new loop ID was reserved";
    EXPECT_TRUE(t.logged_in(model_->state().port_id));
}

TEST_F(PolledUpdateTest, LoopIdInUseStopsBeingFreeAfterSixRetries) {
    Begin();
    const UCHAR id[3] = {0x01, 0x02, 0x03};
    // The first six refusals are free and the next six are counted, so the twelfth ends the login.
    // One entry less and the last attempt would meet no queued failure.
    FailLogins(12, 0x1B, 0x010203);
    USHORT lid = 0x200;
    EXPECT_EQ(Login(&lid, id), 1u);
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Login LID"), 12u) << "6 free retries, 6 attempts";
    // An empty queue confirms that each of the twelve failures was met by a login command of its
    // own.
    EXPECT_TRUE(model_->faults().login_failures.empty());
}

TEST_F(PolledUpdateTest, WellKnownHandleIsNeverTradedForAReservedLoopId) {
    Begin();
    const UCHAR ns[3] = {0xFF, 0xFF, 0xFC};
    // The same refusal that makes an ordinary login take a new loop ID. Here the login has to be
    // repeated on handle 0x7FC, because that handle belongs to the name server's address FFFFFC
    // and a reserved loop ID would not reach it as such.
    FailLogins(1, 0x1B, 0x010203);
    USHORT lid = 0x7FC;
    EXPECT_EQ(Login(&lid, ns, 2) & 0xFF, 0u);
    EXPECT_EQ(lid, 0x7FC);
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Login LID 07fc"), 2u);
}

TEST_F(PolledUpdateTest, TransmitErrorIsRetriedOnceThenFails) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    UCHAR id[3];
    IdOf(t, id);
    // Reason 0x04 allows a single retry instead of the usual six attempts, so two failures are
    // enough to end the login.
    FailLogins(2, 0x04);
    USHORT lid = 0x90;
    EXPECT_EQ(Login(&lid, id), 1u);
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Login LID"), 2u);
    EXPECT_TRUE(HasLine("retry once, command failed due to a transmit error or timeout."));
    EXPECT_TRUE(HasLine("no need to retry any more since command failed due to a transmit"));
    // The allowance for one retry starts afresh with each call: after the failed login above, a
    // single transmit error is again forgiven.
    FailLogins(1, 0x04);
    EXPECT_EQ(Login(&lid, id) & 0xFF, 0u) << "one transmit error, then the retry succeeds";
}

TEST_F(PolledUpdateTest, OutOfLoginsMarksTheFirmwareAndASuccessClearsIt) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    UCHAR id[3];
    IdOf(t, id);
    // Unlike 0x04, this reason goes through all six attempts. It also leaves kEfNoLogins set,
    // which outlasts the call.
    FailLogins(6, 0x1C);
    USHORT lid = 0x90;
    EXPECT_EQ(Login(&lid, id), 1u);
    EXPECT_NE(a_->ExtendedFlags & kEfNoLogins, 0u);
    // The trace shows the mailbox status that the reason of the login entry is turned into: 0x1A
    // gives 4007, 0x1B gives 4008 and 0x1C gives 4009.
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Failed login to LID 0090, MbStatus 4009"), 6u);
    // The queue is empty by now, so this login succeeds at once, and the success is what takes the
    // mark away.
    EXPECT_EQ(Login(&lid, id) & 0xFF, 0u);
    EXPECT_EQ(a_->ExtendedFlags & kEfNoLogins, 0u);
}

TEST_F(PolledUpdateTest, PortLoggedInElsewhereIsLoggedOutThereAndLoggedInAgain) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    UCHAR id[3];
    IdOf(t, id);
    // Reason 0x1A with 0x0085 says that the port is already logged in under that loop ID. The
    // login then logs out 0085 and repeats its own command with 0090, hence two login lines for
    // 0090.
    FailLogins(1, 0x1A, 0x0085);
    USHORT lid = 0x90;
    EXPECT_EQ(Login(&lid, id) & 0xFF, 0u);
    EXPECT_TRUE(HasLine("TvLoginPublicDevice: PID already assigned to LID 0085 (4007)"));
    EXPECT_TRUE(HasLine("Disassociate LID 0085 from PID"));
    EXPECT_TRUE(HasLine("TvLogoutPublicDevice: Logout LID 0085"));
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Login LID 0090"), 2u);
}

TEST_F(PolledUpdateTest, FatalMailboxEndsTheLogin) {
    Begin();
    const UCHAR id[3] = {0x01, 0x02, 0x03};
    // Mailbox command 0x54 carries the login entry, and the name-server queries as well. Status
    // 0xF000 is taken as fatal and ends the login after one attempt with 2, where a failed login
    // entry would be retried and end with 1.
    model_->fail_mailbox(0x54, 0xF000, 0, 1);
    USHORT lid = 0x90;
    EXPECT_EQ(Login(&lid, id), 2u);
    EXPECT_TRUE(HasLine("TvLoginPublicDevice: Login fatal error"));
    EXPECT_EQ(CountLines("TvLoginPublicDevice: Login LID"), 1u);
}

TEST_F(PolledUpdateTest, GoodLoginReportsTheServicesOfThePort) {
    Begin();
    sim::fabric::TargetConfig c;
    c.name = "tape";
    c.wwpn = sim::fabric::make_wwpn(7);
    c.wwnn = sim::fabric::make_wwnn(7);
    c.retry = true;
    c.luns = {sim::fabric::LunConfig{}};
    auto& tape = fabric_->add_target(c);
    fabric_->attach(tape, *switch_);
    auto& ini = AddInitiator(8);
    // The tape was attached by hand, so nothing has waited for its port ID yet. IdOf below would
    // otherwise read 0.
    host.run_until([&] { return tape.port_id() != 0; }, host.now() + kSecond);
    UCHAR id[3];
    IdOf(tape, id);
    USHORT lid = 0x90;
    EXPECT_EQ(Login(&lid, id), ULONG(TV_LOGIN_RETRY)) << "a target with sequence retry";
    IdOf(ini, id);
    lid = 0x91;
    EXPECT_EQ(Login(&lid, id), ULONG(TV_LOGIN_NO_TARGET)) << "no FCP target function";
}

// The spread between attempts, (domain x area x loop ID x AL_PA, unsigned 32 bits) mod 1000 / 6
// stalls of 1 ms: six failed attempts wait five times.
struct BackOffCase {
    const char* name;
    UCHAR id[3];
    USHORT loop_id;
    int stalls_ms;  // per wait
};
// GoogleTest finds this overload through the namespace of the type and uses it to show the
// parameter. Without it, the bytes of the structure are printed, including the value of the name
// pointer. The PrintTo functions further down serve the same end.
void PrintTo(const BackOffCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginBackOff : public PolledUpdateTest, public ::testing::WithParamInterface<BackOffCase> {};

TEST_P(LoginBackOff, AttemptsAreSpreadByThePortsProduct) {
    Begin();
    const BackOffCase& c = GetParam();
    const UCHAR wk[3] = {0xFF, 0x01, 0x02};  // reference: a well-known domain waits not at all
    // Both logins fail six times for the same ordinary reason, so they cost the same apart from
    // the waits. Taking the time of the first from the second leaves just the five waits of the
    // case.
    FailLogins(6, 0x03);
    USHORT lid = c.loop_id;
    sim::Nanoseconds t0 = host.now();
    EXPECT_EQ(Login(&lid, wk), 1u);
    const sim::Nanoseconds plain = host.now() - t0;
    FailLogins(6, 0x03);
    // The login may write to lid, so it is set again to give both runs the same loop ID.
    lid = c.loop_id;
    t0 = host.now();
    EXPECT_EQ(Login(&lid, c.id), 1u);
    const sim::Nanoseconds spread = host.now() - t0 - plain;
    // The five waits add up: 46 stalls make 230 ms and 144 make 720 ms. One stall more or less per
    // wait would shift the sum by 5 ms, ten times the tolerance.
    EXPECT_NEAR(double(spread) / kMillisecond, 5.0 * c.stalls_ms, 0.5);
}

// In the AreaFF case the product 1 x 255 x 129 x 2 = 65,790 would leave 790 and give 131 stalls.
// The expected 0 therefore shows that an area of FF, like a domain of FF, does without the wait.
// The names of the cases become parts of the test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, LoginBackOff,
                         ::testing::Values(
                             // 10 x 11 x 129 x 12 = 170,280: remainder 280, 46 stalls.
                             BackOffCase{"WorkedExample", {0x0A, 0x0B, 0x0C}, 0x81, 46},
                             // 254 x 254 x 2031 x 254 as a 32-bit signed product is -1,077,611,384:
                             // remainder -384, divided by 6 gives -64, not 0, so one stall is made.
                             BackOffCase{"WrappedProduct", {0xFE, 0xFE, 0xFE}, 0x7EF, 1},
                             // 224 x 228 x 2047 x 239 = 24,986,107,776 is -783,696,000 as a 32-bit
                             // signed product: remainder 0, no stall.
                             BackOffCase{"WrappedProductNoStall", {0xE0, 0xE4, 0xEF}, 0x7FF, 0},
                             BackOffCase{"AreaFF", {0x01, 0xFF, 0x02}, 0x81, 0},
                             // 1 x 2 x 0x90 x 3 = 864: remainder 864, 144 stalls.
                             BackOffCase{"Small", {0x01, 0x02, 0x03}, 0x90, 144}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the port list ----------------------------------------------------------------------------

struct MethodCase {
    const char* name;
    UCHAR snsget;
    bool prefixed;     // the fabric port's name has 00 60 69 in bytes 2-4
    bool extended;     // ExtendedFlags bit 30 ("snsget" 4 or 5)
    const char* used;  // the trace line of the list used
};
void PrintTo(const MethodCase& c, std::ostream* os) {
    *os << c.name;
}

// One trace line for each of the three ways to get the port list. The end-to-end test wants
// exactly one of them, which shows both that the chosen way ran and that the others did not.
const char kGaNxtDone[] = "TvUpdateFlPorts: Done, wrapped back with PID2 <= PID1";
const char kGnnFt[] = "TvSnsGetNameServerList: GNN_FT success, Type 8";
const char kGidFt[] = "TvSnsGetNameServerGidList: GID_FT success, Type 8";

class PolledMethod : public PolledUpdateTest, public ::testing::WithParamInterface<MethodCase> {};

// A polled start-up update end to end: every target on line in the device database, the
// initiator kept in the host database, the adapter's own port left alone.
TEST_P(PolledMethod, UpdateBringsTargetsOnLineAndKeepsTheInitiator) {
    const MethodCase& c = GetParam();
    // The prefix has to be in the switch's configuration before Begin starts the adapter on that
    // switch.
    if (c.prefixed)
        switch_config_.oui = 0x006069;
    Begin();
    a_->SnsMethod = c.snsget;  // as find-adapter stores the parameter
    // The bit is cleared before it is set, so the case does not depend on what the start-up left
    // in it.
    a_->ExtendedFlags = (a_->ExtendedFlags & ~kEfSnsgetExt) | (c.extended ? kEfSnsgetExt : 0);
    std::vector<sim::fabric::Target*> targets;
    // The ports join only after the start-up, so it falls to the update below to find them.
    for (uint32_t n = 1; n <= 3; n++)
        targets.push_back(&AddTarget(n, {sim::fabric::LunConfig{}}));
    auto& ini = AddInitiator(9);
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 0u);
    EXPECT_EQ(a_->FabricNamePrefixSwitch, c.prefixed ? 1 : 0);
    EXPECT_EQ(HasLine("TvUpdateFlPorts: switch with name prefix 00 60 69 found"), c.prefixed);
    EXPECT_TRUE(HasLine(c.used));
    for (const char* other : {kGaNxtDone, kGnnFt, kGidFt}) {
        // One side is a std::string, so this compares the text of the lines and not the addresses
        // of the constants.
        if (std::string(other) != c.used) {
            EXPECT_FALSE(HasLine(other)) << other;
        }
    }
    for (auto* t : targets) {
        TvDeviceDataEntry* d = DeviceOf(t->config().wwpn);
        ASSERT_NE(d, nullptr) << t->config().name;
        EXPECT_EQ(d->DeviceState, kOnline);
        EXPECT_TRUE(d->DeviceFlags & kDfPublic);
        UCHAR id[3];
        IdOf(*t, id);
        EXPECT_EQ(0, memcmp(d->PortId, id, 3));
        // The last byte is enough to tell the targets apart; it is the low byte of the name, as
        // NameOf lays it out.
        EXPECT_EQ(d->NodeName[7], uint8_t(t->config().wwnn));
        EXPECT_GE(d->LoopId, 0x81);
        EXPECT_TRUE(t->logged_in(model_->state().port_id));
    }
    // Four ports joined but three are counted: the initiator must not take a device slot.
    EXPECT_EQ(Devices(), 3);
    // The initiator has no target function, so its entry stays behind in the host database, marked
    // as initiator, no longer public and off line.
    TvHostDataEntry* h = HostOf(ini.config().wwpn);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->HostFlags & kDfInitiator);
    EXPECT_FALSE(h->HostFlags & kDfPublic);
    EXPECT_EQ(h->HostState, kOffline);
    // The state tells how the update ended: 2 after a completed one, 1 when the name server listed
    // no ports, 0 when the fabric port was absent.
    EXPECT_EQ(a_->NameServerRetryState, 2u);
    EXPECT_EQ(a_->LastTopology, 1);
}

// With 0, the name prefix of the switch decides between the GA_NXT walk and GNN_FT. With 2 the
// walk is used even on a prefixed switch. 1 and 3 give GNN_FT, and differ only when the list
// fails. 4 and 5 come with the extended bit and give GID_FT.
INSTANTIATE_TEST_SUITE_P(
    Methods, PolledMethod,
    ::testing::Values(MethodCase{"Snsget0", 0, false, false, kGaNxtDone},
                      MethodCase{"Snsget0OnPrefixedSwitch", 0, true, false, kGnnFt},
                      MethodCase{"Snsget1", 1, false, false, kGnnFt},
                      MethodCase{"Snsget2OnPrefixedSwitch", 2, true, false, kGaNxtDone},
                      MethodCase{"Snsget3", 3, false, false, kGnnFt},
                      MethodCase{"Snsget4", 4, false, true, kGidFt},
                      MethodCase{"Snsget5", 5, false, true, kGidFt}),
    [](const auto& info) { return std::string(info.param.name); });

// Step 9: a list query that failed (not "no ports") falls back to the GA_NXT walk unless
// "snsget" insists on the list; "snsget" 5 also turns later passes to GNN_FT.
struct FallbackCase {
    const char* name;
    UCHAR snsget;
    bool extended;
    // The result of the whole update: 0 when the GA_NXT walk took over from the failed list, 1
    // when there was no fallback.
    ULONG result;
    bool walked;
    bool extended_after;
};
void PrintTo(const FallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class ListFallback : public PolledUpdateTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ListFallback, FailedListFallsBackAsSnsgetSays) {
    const FallbackCase& c = GetParam();
    Begin();
    a_->SnsMethod = c.snsget;
    a_->ExtendedFlags = (a_->ExtendedFlags & ~kEfSnsgetExt) | (c.extended ? kEfSnsgetExt : 0);
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    // The number has to be exact. With fewer than ten, the last list attempt would succeed and
    // nothing would fall back; with more, the rest would fail the first queries of the walk.
    for (int i = 0; i < 10; i++)  // every attempt before a first completed update
        model_->faults().ct_completions.push_back(0x28);
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), c.result);
    EXPECT_TRUE(HasLine("TvUpdateFlPorts: GNN_FT/GID_FT not supported"));
    EXPECT_EQ(HasLine(kGaNxtDone), c.walked);
    EXPECT_EQ(DeviceOf(t.config().wwpn) != nullptr, c.walked);
    // The bit survives the failure for "snsget" 4, which keeps to its list, and is gone for 5, so
    // that a later pass does not ask for GID_FT again.
    EXPECT_EQ((a_->ExtendedFlags & kEfSnsgetExt) != 0, c.extended_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListFallback,
                         ::testing::Values(FallbackCase{"Snsget1", 1, false, 1, false, false},
                                           FallbackCase{"Snsget3", 3, false, 0, true, false},
                                           FallbackCase{"Snsget4", 4, true, 1, false, true},
                                           FallbackCase{"Snsget5", 5, true, 0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PolledUpdateTest, NoFcpPortsReturnsFiveWithoutAWalk) {
    Begin();
    a_->SnsMethod = 3;
    sim::fabric::FaultRule rule;
    // Rejects the GNN_FT query that "snsget" 3 leads to. This reason and explanation are read as
    // "no such ports", which is an answer and not a failed query. The walk that "snsget" 3 would
    // otherwise fall back to must therefore not be traced, and the result is 5.
    rule.match.ct_command = 0x0173;
    rule.action = sim::fabric::FaultAction::kReject;
    rule.reason = 0x09;
    rule.explanation = 0x07;
    fabric_->add_fault(rule);
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 5u);
    EXPECT_TRUE(HasLine("TvSnsGetNameServerList: No type 8 devices"));
    EXPECT_EQ(a_->NameServerRetryState, 1u);
    EXPECT_FALSE(HasLine("TvSnsGetAllNext"));
}

// GID_FT and GNN_FT take 10 attempts before a first completed list pass, 3 after.
TEST_F(PolledUpdateTest, ListAttemptsAreTenBeforeTheFirstCompletedPassAndThreeAfter) {
    Begin();
    // The start-up pass met an empty fabric (no FCP port listed): no list pass completed yet.
    ASSERT_EQ(a_->NsListDone, 0);
    const std::string gnnFt = "TvSnsGetNameServerList: GNN_FT bad response";
    const std::string gidFt = "TvSnsGetNameServerGidList: GID_FT bad response";
    // Lines traced earlier stay in the log, so the attempts are counted as a difference.
    const size_t gnnBefore = CountLines(gnnFt);
    // More failures than either limit allows, so that the number of attempts is set by the routine
    // and not by the queue running dry.
    for (int i = 0; i < 30; i++)
        model_->faults().ct_completions.push_back(0x28);
    EXPECT_EQ(Call([&] { return TvSnsGetNameServerList(a_, 8); }), 1u);
    EXPECT_EQ(CountLines(gnnFt) - gnnBefore, 10u);
    // Twenty of the thirty failures are left at this point and would spoil the update below.
    model_->faults().ct_completions.clear();
    a_->SnsMethod = 3;
    // An update that finds no port does not count as a completed list pass, so a target is needed
    // before the limit can drop.
    AddTarget(1, {sim::fabric::LunConfig{}});
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 0u);
    const size_t gidBefore = CountLines(gidFt);
    for (int i = 0; i < 30; i++)
        model_->faults().ct_completions.push_back(0x28);
    // The completed pass used GNN_FT, yet GID_FT is now down to three attempts: the two queries
    // share the record of a first completed pass.
    EXPECT_EQ(Call([&] { return TvSnsGetNameServerGidList(a_, 8); }), 1u);
    EXPECT_EQ(CountLines(gidFt) - gidBefore, 3u);
}

TEST_F(PolledUpdateTest, FabricPortAbsentEndsTheUpdate) {
    Begin();
    // Mailbox command 0x6A asks about the fabric port. An ordinary error such as 4005 means that
    // the port is absent and gives 1, while 0xF000 further down is fatal and gives 2.
    model_->fail_mailbox(0x6A, 0x4005, 0, 1);
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 1u);
    EXPECT_EQ(a_->NameServerRetryState, 0u);
    EXPECT_TRUE(HasLine("TvUpdateFlPorts: F/FL port not present, MB0-7 4005"));
    model_->fail_mailbox(0x6A, 0xF000, 0, 1);
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 2u);
}

TEST_F(PolledUpdateTest, GnnFtWalkGivesUpAfterOneMinute) {
    Begin();
    a_->SnsMethod = 3;
    for (uint32_t n = 1; n <= 4; n++)
        AddTarget(n, {sim::fabric::LunConfig{}});
    sim::fabric::FaultRule slow;
    slow.match.ct_command = 0x0112;
    slow.action = sim::fabric::FaultAction::kDelay;
    slow.delay = 20 * kSecond;  // each GPN_ID answers 20 s late, within its 21-s time-out
    // The delay has to apply to each of the queries, which is what the sum rests on: three ports
    // take 3 x 20 s = 60 s plus their logins, so the minute is over before the fourth is begun.
    // The update still returns 0, with the ports reached so far on line.
    slow.count = 0;
    fabric_->add_fault(slow);
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 0u);
    EXPECT_TRUE(HasLine("more than 1 min taken to complete device list logins, quit"));
    EXPECT_EQ(Devices(), 3) << "three ports in the first minute, the fourth not started";
}

TEST_F(PolledUpdateTest, UpdateForEveryPortRunsThePhysicalPortAndEndsOnIt) {
    Begin();
    a_->SnsMethod = 3;
    AddTarget(1, {sim::fabric::LunConfig{}});
    // The two low flag bits and NewVpIndex are set to something other than idle, so that the
    // checks below prove that the call put them back.
    a_->VPFlags |= 0x3;
    a_->NewVpIndex = 2;
    EXPECT_EQ(Call([&] { return TvUpdateFlPortsAllVps(a_); }), 0u);
    EXPECT_EQ(Devices(), 1);
    EXPECT_EQ(a_->VPFlags & 0x3, 0u);
    EXPECT_EQ(a_->CurrentVpIndex, 0);
    EXPECT_EQ(a_->NewVpIndex, 0xFFFF);
}

TEST_F(PolledUpdateTest, AbortPendingEndsTheUpdateBeforeTheList) {
    Begin();
    a_->AdapterFlags |= kAfAbort;
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 1u);
    EXPECT_FALSE(HasLine("GNN_FT success"));
    // The test set the abort bit itself, so it takes it away again before the fixture is torn down
    // with the driver still seeing an abort.
    a_->AdapterFlags &= ~kAfAbort;
}

// ---- name queries ---------------------------------------------------------------------------

TEST_F(PolledUpdateTest, GetNameRetriesOnceAndReturnsTheName) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    UCHAR id[3];
    IdOf(t, id);
    // One failure is covered by the single retry, so the query succeeds with one line traced. The
    // two failures queued further down use up both attempts and give 1.
    model_->faults().ct_completions.push_back(0x28);
    EXPECT_EQ(Call([&] { return TvSnsGetName(a_, id, 0x0112); }), 0u);
    UCHAR name[8];
    NameOf(t.config().wwpn, name);
    // The answer starts with the 16-byte CT header, and the name follows it. Command 0x0112
    // returns the port name and 0x0113 the node name.
    EXPECT_EQ(0, memcmp(a_->UncachedRegion[TV_UR_NS_CT] + 16, name, 8));
    EXPECT_EQ(CountLines("Get Name MB cmd is not accepted"), 1u);
    EXPECT_EQ(Call([&] { return TvSnsGetName(a_, id, 0x0113); }), 0u);
    NameOf(t.config().wwnn, name);
    EXPECT_EQ(0, memcmp(a_->UncachedRegion[TV_UR_NS_CT] + 16, name, 8));
    model_->faults().ct_completions.push_back(0x28);
    model_->faults().ct_completions.push_back(0x28);
    EXPECT_EQ(Call([&] { return TvSnsGetName(a_, id, 0x0112); }), 1u);
    model_->fail_mailbox(0x54, 0xF000, 0, 1);
    EXPECT_EQ(Call([&] { return TvSnsGetName(a_, id, 0x0112); }), 2u);
}

// ---- TvUpdateDeviceData ------------------------------------------------------------------------

TEST_F(PolledUpdateTest, NewFabricPortIsLoggedInAndSetOnLine) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    TvDeviceDataEntry* d = DeviceOf(t.config().wwpn);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->DeviceState, kOnline);
    EXPECT_TRUE(d->DeviceFlags & kDfPublic);
    EXPECT_FALSE(d->DeviceFlags & kDfPriority);
    // A new fabric port is entered in the host database for its login and moves over once that
    // succeeds. If the login fails, the host entry is what remains, as the failed login test
    // shows.
    EXPECT_EQ(HostOf(t.config().wwpn), nullptr) << "moved into the device database";
    EXPECT_TRUE(HasLine("with NO fabric priority support"));
}

TEST_F(PolledUpdateTest, FabricPriorityAcceptedByTheLoginMarksTheDevice) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    // This bit is the only difference from the test before, where the same kind of target came up
    // without priority support.
    a_->ExtraFlags5 |= TV_XF5_IOCB_PRIORITY;
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    TvDeviceDataEntry* d = DeviceOf(t.config().wwpn);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->DeviceFlags & kDfPriority);
    EXPECT_TRUE(HasLine("with fabric priority support"));
}

TEST_F(PolledUpdateTest, NewLoopPortGoesOnLineWithoutALogin) {
    Begin();
    const ULONG added = a_->AddedCount;
    TvDeviceDataEntry e{};
    // A loop ID that is already known marks a port on the local loop. No simulated port stands
    // behind this entry, and none is needed, since the entry goes on line without a login.
    e.LoopId = 0x10;
    e.PortId[0] = 0x01;
    e.PortId[1] = 0x02;
    e.PortId[2] = 0xE8;
    NameOf(0x2100001122334455ull, e.PortName);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    TvDeviceDataEntry* d = DeviceOf(0x2100001122334455ull);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->LoopId, 0x10);
    EXPECT_FALSE(d->DeviceFlags & kDfPublic);
    EXPECT_EQ(d->DeviceState, kOnline);
    EXPECT_EQ(a_->AddedCount, added + 1);
    EXPECT_FALSE(HasLine("TvLoginPublicDevice: Login LID"));
}

TEST_F(PolledUpdateTest, FailedLoginOfANewPortKeepsItsHostEntryForTheTimer) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    FailLogins(6, 0x03);
    TvDeviceDataEntry e = TemplateOf(t);
    // For a port not known before, the failed login is passed up as 1. For a port already in the
    // host database the same failure gives 0, as a later test shows.
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 1u);
    EXPECT_EQ(DeviceOf(t.config().wwpn), nullptr);
    TvHostDataEntry* h = HostOf(t.config().wwpn);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->HostState, kOffline);
    EXPECT_TRUE(h->HostFlags & kDfPublic);
}

TEST_F(PolledUpdateTest, PortInTheHostDatabaseIsLoggedInThere) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    USHORT hi = 0;
    AsDriver(sim::kDispatchLevel, [&] { hi = TvGetAvailHostData(a_); });
    TvHostDataEntry* h = &a_->HostDatabase[hi];
    memcpy(h->PortName, e.PortName, 8);
    // The loop ID to look for in the trace: the login must use the one of the host entry, since
    // the template brings only 0xFFFF.
    h->LoopId = 0x95;
    h->HostFlags |= kDfLoggedOut;
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    EXPECT_TRUE(HasLine("TvUpdateDeviceData: Device already in Host DB, fake login & exit"));
    EXPECT_TRUE(HasLine("TvLoginPublicDevice: Login LID 0095 Options 1"));
    EXPECT_EQ(h->HostFlags & (kDfNewHost | kDfLoggedOut), 0u);
    // The test filled in just the name and the loop ID, so the port ID can only match if the
    // update copied it from the template.
    EXPECT_EQ(0, memcmp(h->PortId, e.PortId, 3));
    EXPECT_EQ(Devices(), 0);
    // A failed login leaves it not ready for the relogin scan; a fatal one is passed up.
    FailLogins(6, 0x03);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    EXPECT_TRUE(h->HostFlags & kDfNotReady);
    EXPECT_EQ(h->HostState, kNotReadyState);
    model_->fail_mailbox(0x54, 0xF000, 0, 1);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 2u);
}

TEST_F(PolledUpdateTest, PortInTheHostDatabaseOfAnotherPortIsAddedForThisOne) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    USHORT hi = 0;
    AsDriver(sim::kDispatchLevel, [&] { hi = TvGetAvailHostData(a_); });
    memcpy(a_->HostDatabase[hi].PortName, e.PortName, 8);
    // The entry belongs to virtual port 1 while the update runs for port 0. The name alone must
    // not count as a match, so the port gets a device entry of its own for port 0.
    a_->HostDatabase[hi].VpIndex = 1;
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    EXPECT_TRUE(HasLine("Device already in Host DB but for different vp"));
    ASSERT_NE(DeviceOf(t.config().wwpn), nullptr);
    EXPECT_EQ(DeviceOf(t.config().wwpn)->DeviceState, kOnline);
}

TEST_F(PolledUpdateTest, ConfigRequiredHoldsBackTheLoginOfAHostEntry) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    a_->AdapterFlags |= kAfConfigRequired;
    TvDeviceDataEntry e = TemplateOf(t);
    USHORT hi = 0;
    AsDriver(sim::kDispatchLevel, [&] { hi = TvGetAvailHostData(a_); });
    memcpy(a_->HostDatabase[hi].PortName, e.PortName, 8);
    // Holding back the login is not a failure, so the result is 0 and the walk that called could
    // go on.
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    EXPECT_TRUE(HasLine("skip login to due to configrequired=1 & bind=0"));
    EXPECT_FALSE(HasLine("TvLoginPublicDevice: Login LID"));
    a_->AdapterFlags &= ~kAfConfigRequired;
}

TEST_F(PolledUpdateTest, OutOfDeviceSlotsGivesThree) {
    Begin();
    auto& t1 = AddTarget(1, {sim::fabric::LunConfig{}});
    auto& t2 = AddTarget(2, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t1);
    // The first target has to be in place before the range is closed: it brings NextDeviceSlot to
    // at least 1, and without it the subtraction below could wrap from 0 to 0xFFFF.
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    const USHORT end = a_->VpTable[0].End;
    // End is the last slot that may be used. With NextDeviceSlot at 1 it becomes 0, and the next
    // free slot lies just beyond the range.
    a_->VpTable[0].End = USHORT(a_->VpTable[0].NextDeviceSlot - 1);  // the range is full
    e = TemplateOf(t2);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 3u);
    EXPECT_TRUE(HasLine("TvUpdateDeviceData: Out of device slots in DB"));
    a_->VpTable[0].End = end;
}

TEST_F(PolledUpdateTest, KnownDeviceIsLoggedInAgainAtItsPortId) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    TvDeviceDataEntry* d = DeviceOf(t.config().wwpn);
    ASSERT_NE(d, nullptr);
    const USHORT lid = d->LoopId;
    // Both values are put out of their end state, so that the checks below show this update set
    // the bus change bit and the on-line state, and not the first one.
    a_->BusChange = 0;
    d->DeviceState = kOffline;
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    d = DeviceOf(t.config().wwpn);
    EXPECT_TRUE(HasLine("TvUpdateDeviceData: Device now public, was public device before"));
    EXPECT_FALSE(HasLine("PID changed"));
    EXPECT_EQ(d->LoopId, lid);
    EXPECT_EQ(d->DeviceState, kOnline);
    EXPECT_TRUE(a_->BusChange & 1);
}

// With an RSCN being processed, a known device at its old address is logged in again only when
// the RSCN word names it: port format by the whole address, area by domain and area, domain by
// domain, the fabric format always. Otherwise it stays online without a login.
TEST_F(PolledUpdateTest, KnownDeviceUntouchedByTheCurrentRscnStaysOnlineWithoutALogin) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    const uint32_t id = t.port_id();
    // The top byte of the word is the address format and the other three are a port ID. Flipping
    // one bit with XOR gives a neighbour that surely differs: for port 010203, 01010303 names
    // another area and no login follows, while 01010202 names another port of the same area and
    // the device is logged in again.
    const struct {
        uint32_t rscn;
        bool login;
    } cases[] = {
        {0x00000000u | (id ^ 0x000001), false},  // another port of its area
        {0x00000000u | id, true},                // the port itself
        {0x01000000u | (id ^ 0x000100), false},  // another area
        {0x01000000u | (id ^ 0x000001), true},   // its area
        {0x02000000u | (id ^ 0x010000), false},  // another domain
        {0x02000000u | (id & 0xFF0000), true},   // its domain
        {0x03000000u, true},                     // fabric-wide
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.rscn);
        TvDeviceDataEntry* d = DeviceOf(t.config().wwpn);
        ASSERT_NE(d, nullptr);
        // The history and the trace keep growing from case to case, so each case looks only at
        // what was added after these marks.
        const size_t mark = model_->state().mailbox_history.size();
        const size_t lines_before = CountLines("RSCN info indicates not our device");
        a_->CurrentRscn = c.rscn;
        EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
        // The word is set for the one call only, so that nothing run between the cases takes an
        // RSCN to be in progress.
        a_->CurrentRscn = 0;
        EXPECT_EQ(!MailboxCommands(*model_, mark, 0x0054).empty(), c.login) << "login by mailbox";
        EXPECT_EQ(CountLines("RSCN info indicates not our device") > lines_before, !c.login);
        EXPECT_EQ(DeviceOf(t.config().wwpn)->DeviceState, kOnline);
    }
}

// A GNN_FT entry whose node name is all zero is skipped; the GID_FT walk asks GNN_ID and keeps
// the port whatever node name comes back.
TEST_F(PolledUpdateTest, GnnFtSkipsAPortWithAZeroNodeNameWhereGidFtKeepsIt) {
    Begin();
    sim::fabric::TargetConfig c;
    c.name = "nameless";
    c.wwpn = sim::fabric::make_wwpn(7);
    c.wwnn = sim::fabric::make_wwnn(7);
    // The port has a node name, but the name server does not give it out. That the entry ends up
    // with a zero NodeName shows that the name server's answer was stored and not the name from
    // the port's configuration.
    c.name_server_node_name = false;
    c.luns.push_back({});
    sim::fabric::Target& nameless = fabric_->add_target(c);
    fabric_->attach(nameless, *switch_);
    host.run_until([&] { return nameless.port_id() != 0; }, host.now() + kSecond);
    auto& named = AddTarget(1, {sim::fabric::LunConfig{}});

    a_->SnsMethod = 3;
    a_->ExtendedFlags &= ~kEfSnsgetExt;
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 0u);
    EXPECT_TRUE(HasLine(kGnnFt));
    EXPECT_NE(DeviceOf(named.config().wwpn), nullptr);
    EXPECT_EQ(DeviceOf(c.wwpn), nullptr) << "skipped";
    EXPECT_FALSE(nameless.logged_in(model_->state().port_id));

    // The second pass runs on the same adapter, so the port skipped before is added now merely
    // because the list is fetched another way.
    a_->SnsMethod = 4;
    a_->ExtendedFlags |= kEfSnsgetExt;
    EXPECT_EQ(Call([&] { return TvUpdateFlPorts(a_, 0); }), 0u);
    EXPECT_TRUE(HasLine(kGidFt));
    TvDeviceDataEntry* d = DeviceOf(c.wwpn);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->DeviceState, kOnline);
    const UCHAR zero[8] = {};
    EXPECT_EQ(std::memcmp(d->NodeName, zero, 8), 0);
}

TEST_F(PolledUpdateTest, DeviceWithAChangedPortIdIsLoggedOutAtTheOldOneAndInAtTheNew) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    TvDeviceDataEntry* d = DeviceOf(t.config().wwpn);
    ASSERT_NE(d, nullptr);
    // Changes the area byte of the stored address, so that the update compares an old port ID with
    // the one the fabric really gave.
    d->PortId[1] ^= 0x10;  // the port had another address before
    const USHORT lid = d->LoopId;
    char logout[64];
    // The loop ID was read before the update, because the logout has to name the one the device
    // held at its old address.
    snprintf(logout, sizeof logout, "TvLogoutPublicDevice: Logout LID %04x is successful", lid);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    EXPECT_TRUE(HasLine("TvUpdateDeviceData: PID changed, Old"));
    EXPECT_TRUE(HasLine(logout));
    d = DeviceOf(t.config().wwpn);
    EXPECT_EQ(0, memcmp(d->PortId, e.PortId, 3));
    EXPECT_EQ(d->DeviceState, kOnline);
    EXPECT_TRUE(t.logged_in(model_->state().port_id));
}

TEST_F(PolledUpdateTest, DeviceWhoseLoginFailsGoesOffLine) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    FailLogins(6, 0x03);
    // No RSCN is being processed here, so even a device that is on line is logged in again, and
    // the queued failures reach it.
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 1u);
    TvDeviceDataEntry* d = DeviceOf(t.config().wwpn);
    ASSERT_NE(d, nullptr) << "the entry is kept";
    EXPECT_EQ(d->DeviceState, kOffline);
}

TEST_F(PolledUpdateTest, MapddbDeviceOutsideTheOwnDomainGoesOnLineWithoutALogin) {
    Begin("mapddb=1");
    TvDeviceDataEntry e{};
    e.LoopId = 0xFFFF;
    // The domain only has to differ from the adapter's own. There is no such port on the fabric,
    // so going on line can rest on nothing but the entry put in the database below.
    e.PortId[0] = UCHAR(a_->AdapterPortId[0] + 1);  // another domain
    e.PortId[1] = 0x05;
    e.PortId[2] = 0x00;
    NameOf(0x2100001122334466ull, e.PortName);
    USHORT di = 0;
    AsDriver(sim::kDispatchLevel, [&] { di = TvGetAvailDeviceData(a_, &e); });
    ASSERT_NE(di, 0xFFFF);
    a_->DeviceDatabase[di].DeviceFlags |= kDfPublic;
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    EXPECT_EQ(a_->DeviceDatabase[di].DeviceState, kOnline);
    EXPECT_FALSE(HasLine("TvLoginPublicDevice: Login LID"));
}

// ---- port database ----------------------------------------------------------------------------

TEST_F(PolledUpdateTest, LoginStateAndFabricNodeNameComeFromThePortDatabase) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    TvDeviceDataEntry e = TemplateOf(t);
    EXPECT_EQ(Call([&] { return TvUpdateDeviceData(a_, &e, 0); }), 0u);
    const USHORT lid = DeviceOf(t.config().wwpn)->LoopId;
    USHORT state = 0;
    EXPECT_EQ(Call([&] { return TvGetLoginState(a_, 0, lid, &state); }), 0u);
    EXPECT_EQ(state & 0xFF, 6) << "process login complete";
    EXPECT_EQ(Call([&] { return TvGetFabricNodeName(a_, 0x7FC); }), 0u);
    EXPECT_TRUE(HasLine("FabricNodeName = "));
    // Both reads use mailbox command 0x64 and sort its errors alike: 4005 is an ordinary failure
    // with result 1, 0xF000 is fatal with result 2. A pending abort also gives 1.
    model_->fail_mailbox(0x64, 0x4005, 0, 1);
    EXPECT_EQ(Call([&] { return TvGetLoginState(a_, 0, lid, &state); }), 1u);
    EXPECT_TRUE(HasLine("TvGetLoginState: GET_PORT_DATABASE failed, Status 4005"));
    model_->fail_mailbox(0x64, 0xF000, 0, 1);
    EXPECT_EQ(Call([&] { return TvGetFabricNodeName(a_, 0x7FC); }), 2u);
    EXPECT_TRUE(HasLine("TvGetFabricNodeName: GET_PORT_DATABASE fatal error"));
    a_->AdapterFlags |= kAfAbort;
    EXPECT_EQ(Call([&] { return TvGetLoginState(a_, 0, lid, &state); }), 1u);
    a_->AdapterFlags &= ~kAfAbort;
}

// ---- "bind": the polled and the interrupt-driven update alike ----------------------------------

constexpr ULONG kEfBindPid = 0x00004000;  // "bind": devices follow their port IDs

struct UpdateEntry {
    const char* name;
    // The two updates have the same signature, so one test body can run against either.
    ULONG (*update)(TvDeviceExtension*, TvDeviceDataEntry*, UCHAR);
    const char* routine;  // what the update's trace lines start with
};
void PrintTo(const UpdateEntry& u, std::ostream* os) {
    *os << u.name;
}

class BindUpdate : public PolledUpdateTest, public ::testing::WithParamInterface<UpdateEntry> {
  protected:
    // The address and the name below stand for what an entry held before the update: neither is in
    // the listed entry, so any change to them shows.
    static constexpr UCHAR kElsewhere[3] = {0x0A, 0x0B, 0x0C};  // no port of the fabric
    static constexpr UCHAR kOldName[8] = {0x2F, 0, 0, 0, 0, 0, 0, 0x01};
    ULONG Update(TvDeviceDataEntry* e) {
        return Call([&] { return GetParam().update(a_, e, 0); });
    }
    // Takes a host entry from the driver and gives it the caller's address and port name. The node
    // name is always the old one, so a test can tell whether the update replaced it. The reference
    // leads into the live database.
    TvHostDataEntry& AddHost(const UCHAR* id, const UCHAR* name) {
        USHORT hi = 0;
        AsDriver(sim::kDispatchLevel, [&] { hi = TvGetAvailHostData(a_); });
        TvHostDataEntry& h = a_->HostDatabase[hi];
        memcpy(h.PortId, id, 3);
        memcpy(h.PortName, name, 8);
        memcpy(h.NodeName, kOldName, 8);
        h.LoopId = 0x95;
        return h;
    }
    TvDeviceDataEntry& AddDevice(const UCHAR* id, const UCHAR* name) {
        // Fills the next slot directly instead of asking the driver, so there has to be room in
        // the range. A caller that needs the slot number reads NextDeviceSlot before the call.
        TvDeviceDataEntry& d = a_->DeviceDatabase[a_->VpTable[0].NextDeviceSlot++];
        d = TvDeviceDataEntry{};
        d.DeviceFlags = kDfInUse | kDfPublic;
        d.LoopId = 0x00A0;
        memcpy(d.PortId, id, 3);
        memcpy(d.PortName, name, 8);
        memcpy(d.NodeName, kOldName, 8);
        d.IoDescSlot = 0x0FFF;
        d.DeviceState = kOnline;
        return d;
    }
    static bool Zero(const UCHAR* name) {
        static const UCHAR zero[8] = {};
        return memcmp(name, zero, 8) == 0;
    }
};

// A port found in the host database takes the listed port ID; under "bind" (found by that
// port ID) it also takes the listed names, and no other entry keeps its port name.
TEST_P(BindUpdate, KnownHostTakesTheListedNamesOnlyUnderBind) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    const TvDeviceDataEntry e = TemplateOf(t);
    for (bool bind : {true, false}) {
        SCOPED_TRACE(bind ? "bind" : "no bind");
        a_->ExtendedFlags = (a_->ExtendedFlags & ~kEfBindPid) | (bind ? kEfBindPid : 0);
        // Differs from the listed address in the AL_PA, so that without "bind" the host can be
        // matched by its port name only.
        UCHAR moved[3] = {e.PortId[0], e.PortId[1], UCHAR(e.PortId[2] ^ 0x40)};
        // With "bind" the host is known by its port ID, else by its port name.
        TvHostDataEntry& h = bind ? AddHost(e.PortId, kOldName) : AddHost(moved, e.PortName);
        const USHORT stale = a_->VpTable[0].NextDeviceSlot;
        // A second entry that holds the listed port name at another address. Under "bind" the host
        // is found by address, and this entry has to give the name up; without "bind" it keeps it.
        AddDevice(kElsewhere, e.PortName);
        // The update takes its entry through a pointer that is not const, so it works on a copy
        // and e stays good for the comparisons.
        TvDeviceDataEntry copy = e;
        EXPECT_EQ(Update(&copy), 0u);
        EXPECT_EQ(0, memcmp(h.PortId, e.PortId, 3));
        EXPECT_EQ(0, memcmp(h.PortName, e.PortName, 8));
        EXPECT_EQ(0, memcmp(h.NodeName, bind ? e.NodeName : kOldName, 8));
        EXPECT_EQ(Zero(a_->DeviceDatabase[stale].PortName), bind)
            << "the other entry with the listed port name";
        // Both settings run in one start-up, so the entries of the first round have to go: found
        // again by name or address, they would change the outcome of the second.
        a_->DeviceDatabase[stale] = TvDeviceDataEntry{};
        a_->VpTable[0].NextDeviceSlot = stale;
        AsDriver(sim::kDispatchLevel,
                 [&] { TvFreeHostDataEntry(a_, USHORT(&h - a_->HostDatabase)); });
    }
}

// Under "bind" a device found by its port ID takes the listed names, traced as a change, and no
// host entry keeps the listed port name.
TEST_P(BindUpdate, KnownDeviceTakesTheListedNamesUnderBind) {
    Begin();
    auto& t = AddTarget(1, {sim::fabric::LunConfig{}});
    const TvDeviceDataEntry e = TemplateOf(t);
    a_->ExtendedFlags |= kEfBindPid;
    // The mirror image of the host test: here the device is known by its address, and it is a host
    // entry elsewhere that must lose the listed port name.
    TvHostDataEntry& h = AddHost(kElsewhere, e.PortName);
    TvDeviceDataEntry& d = AddDevice(e.PortId, kOldName);
    TvDeviceDataEntry copy = e;
    EXPECT_EQ(Update(&copy), 0u);
    EXPECT_EQ(0, memcmp(d.PortName, e.PortName, 8));
    EXPECT_EQ(0, memcmp(d.NodeName, e.NodeName, 8));
    EXPECT_TRUE(Zero(h.PortName)) << "the host entry with the listed port name";
    char line[64];
    // The colon after the routine's name keeps the two updates apart, since "TvUpdateDeviceData"
    // is also the beginning of "TvUpdateDeviceDataIntr".
    snprintf(line, sizeof(line), "%s: Tracking by PID %06x", GetParam().routine, t.port_id());
    EXPECT_TRUE(HasLine(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Updates, BindUpdate,
    ::testing::Values(UpdateEntry{"Polled", TvUpdateDeviceData, "TvUpdateDeviceData"},
                      UpdateEntry{"Interrupt", TvUpdateDeviceDataIntr, "TvUpdateDeviceDataIntr"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::testing
