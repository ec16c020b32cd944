// Logout, unregistration and node reset on a DHI-2/3 port with a recording entry 14 and ELS
// ring: what each unregistration type's completion does to the node and the object's counters,
// LOGO and its answer, forced-out and deleted logins, every node reset reason, the purge of
// nodes a pass no longer saw, RPI reservation until the release tick, and the small services.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport_fixture.h"
#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"

namespace crv::testing {
namespace {

// Its low byte is zero, which matters to Node(): the RPI made there comes from the low byte of the
// DID, so this node gets 0x100.
constexpr ULONG kTarget = 0x010200;

// One unregistration entry 14 was given: type, DID, flag word (DHI-2/3 word 3).
struct UnReg {
    ULONG type;
    ULONG did;
    ULONG flags;
    // Lets EXPECT_EQ compare whole vectors, so a test checks type, DID, flags, number and order of
    // the unregistrations in one step.
    bool operator==(const UnReg&) const = default;
};

class FcLogout : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        d = FabricDiscovery0();
        ASSERT_NE(d, nullptr);
        // The name is fixed because the LOGO test expects exactly these eight bytes, high byte
        // first, in bytes 8 to 15 of the payload.
        Wwn(d->shared.wwpn, 0x100000005DA1B2C3);
        b = baseDiscovery();
    }
    void TearDown() override {
        // Recorded mailbox commands never reach an adapter, so whatever is left in the list is
        // freed here. A test in which the code under test has already given a context back must
        // take it out of the list first, or it would be freed twice.
        for (MbxContext* c : issued)
            DhiCommonFreeMbxContext(port(), c);
        issued.clear();
        // Requests still out; a context the code already gave back may have been taken again.
        for (IocbContext* c : std::set<IocbContext*>(started.begin(), started.end()))
            if (c->state == DHI_CONTEXT_IN_USE)
                DhiCommonFreeIocbContext(c->ring, c);
        started.clear();
        FcPortTest::TearDown();
    }

    // A node logged in with its login reference held, as a pass leaves it.
    FcNodeObject* Node(ULONG did, bool loggedIn = true) {
        FcNodeObject* n = NewNode(d, did);
        if (n == nullptr)
            return nullptr;
        n->PortLogin = loggedIn ? 1 : 0;
        // For example, 0xFFFFFA gives 0x1FA. DIDs with the same low byte share an RPI: 0x010200
        // and 0x010300 both give 0x100, so a test that tells nodes apart by RPI needs different
        // low bytes.
        n->rpi = USHORT(0x100 | (did & 0xFF));
        n->InCurrentConfig = 1;
        if (loggedIn) {
            // The node's flag and the object's counter must move together. The completions drop
            // the count for the node, so a flag without its count would throw the deltas off.
            n->HasLoginRef = 1;
            d->LoginRefCount++;
        }
        return n;
    }
    // The unregistrations entry 14 was given from the from'th command on.
    std::vector<UnReg> UnRegs(size_t from = 0) const {
        // A caller passes an earlier size of the list to skip what went out before the step it
        // checks.
        std::vector<UnReg> out;
        for (size_t i = from; i < issued.size(); ++i) {
            MbxContext* c = issued[i];
            if (c->request.image.header.command == FC_MBX_CMD_UNREG_LOGIN) {
                ULONG flags;
                std::memcpy(&flags, c->request.image.bytes + 12, 4);
                // The DID is read from the context's argument, not from the mailbox image, so
                // these comparisons also check that the argument was filled in.
                out.push_back({c->request.requestType, c->argument, flags});
            }
        }
        return out;
    }
    // Completes the last mailbox command with a status.
    void Complete(USHORT status = 0) {
        ASSERT_FALSE(issued.empty());
        // The context stays in the list after its completion, and TearDown frees it. A second call
        // with no new command in between would complete the same one again.
        MbxContext* m = issued.back();
        m->request.image.header.status = status;
        m->completionRoutine(m, &m->request);
    }
    // The DIDs of the ELS requests of one command the ELS ring was given, in order.
    static std::vector<ULONG> Sent(UCHAR command) {
        // The ELS command code is the first payload byte: 0x03 is PLOGI and 0x05 is LOGO. Requests
        // already answered still count, because answering does not remove them from the list.
        std::vector<ULONG> dids;
        for (IocbContext* c : started)
            if (c->requestArea[0] == command)
                dids.push_back(c->did);
        return dids;
    }
    // Searches the whole list of reports without regard to order, so a test that repeats a step
    // clears the list before each round.
    bool Reported(UCHAR reportClass, UCHAR code, ULONG argument) const {
        for (const EventReportRecord& r : reports)
            if (r.reportClass == reportClass && r.code == code && r.argument == argument)
                return true;
        return false;
    }
    // Ends a started ELS request with a status and its completion routine.
    static void Answer(IocbContext* c, UCHAR status, ULONG word4 = 0) {
        // The request's own IOCB doubles as the response, so the fields set below overwrite the
        // request. Check request fields before calling this.
        c->response = c->iocb;
        // The status goes into the high four bits and the two lowest bits are set: status 3 gives
        // 0x33 and status 0 gives 0x03.
        c->iocb->ownerStatus = UCHAR((status << 4) | 3);
        c->iocb->parameter = word4;
        c->iocb->ulpCommand = 0x8B;
        std::memset(c->responseArea, 0, 16);
        // 0x02 is the ELS accept code. It is written for a failing status too, so there it is the
        // status and not the payload that marks the failure.
        c->responseArea[0] = 0x02;
        c->iocb->bde.sizeFlags = 4;
        // The completion may give the context back to its ring, so nothing here reads it
        // afterwards.
        c->completionRoutine(c, c->completionArgument);
    }

    BaseDiscoveryObject* b = nullptr;
    FcDiscoveryObject* d = nullptr;
};

// ---- the completion of each unregistration type ----

struct UnRegCase {
    const char* name;
    ULONG type;
    int owner;                                             // 0 the object, 1 the node, 2 the base
    // Each delta is taken across the completion alone. A counter that already moved when the
    // command was issued shows as 0 here.
    int login, unlogin, adisc, validation, discoveryRefs;  // counter deltas
    bool plogi;                                            // a new PLOGI to the node
    bool stillLoggedIn;
};

class FcUnRegCompletion : public FcLogout, public ::testing::WithParamInterface<UnRegCase> {};

// Gives the node and the object every kind of reference, issues one unregistration of the given
// type, and compares the counters just before and just after its completion. A type that touches a
// counter it does not own therefore fails as well.
TEST_P(FcUnRegCompletion, MovesTheCountersTheTypeOwns) {
    const UnRegCase& t = GetParam();
    FcNodeObject* n = Node(kTarget);
    n->ValidationRef = 1;
    n->AdiscRef = 1;
    n->ReloginRequested = 1;
    // With 2, a type that ends this node's validation leaves 1, so the step that follows the last
    // validation does not run. ValidationEndsWithANameServerReadWhenAnRscnIsInProcess starts from
    // 1 to reach that step.
    d->ValidationRefCount = 2;  // another validation stays in flight
    d->AdiscRefCount = 1;
    d->UnLoginRefCount = 1;
    d->DiscoveryRefCount = 2;
    // The completion works on the owner it was given, so the pointer must fit the type: in the
    // table, type 55 takes the node, 37 the base and the others the discovery object.
    PVOID owner = t.owner == 0 ? (PVOID)d : t.owner == 1 ? (PVOID)n : (PVOID)b;
    ASSERT_TRUE(FcPortUnBindFromNport(n, FC_UNBIND_KEEP_RPI, t.type, owner, TRUE));
    n->PortLogin = 1;  // as the adapter still has it until the completion
    // Read after the issue and before the completion, so that changes made while issuing stay out
    // of the deltas.
    const int login = d->LoginRefCount, unlogin = d->UnLoginRefCount, adisc = d->AdiscRefCount,
              validation = d->ValidationRefCount, refs = d->DiscoveryRefCount;
    Complete();
    EXPECT_EQ(d->LoginRefCount - login, t.login);
    EXPECT_EQ(d->UnLoginRefCount - unlogin, t.unlogin);
    EXPECT_EQ(d->AdiscRefCount - adisc, t.adisc);
    EXPECT_EQ(d->ValidationRefCount - validation, t.validation);
    EXPECT_EQ(d->DiscoveryRefCount - refs, t.discoveryRefs);
    EXPECT_EQ(Sent(0x03), t.plogi ? std::vector<ULONG>{kTarget} : std::vector<ULONG>{});
    EXPECT_EQ(n->PortLogin, t.stillLoggedIn ? 1 : 0);
}

// Types 48, 54 and 37 expect no change on completion, and 50 drops just the login reference. Types
// 35 and 49 add a discovery reference for the PLOGI they send, while 55 gives one up. Type 53 is
// the one that also drops the ADISC reference; 52 drops login, termination and validation but
// leaves ADISC alone.
INSTANTIATE_TEST_SUITE_P(
    Types, FcUnRegCompletion,
    ::testing::Values(UnRegCase{"One", 15, 0, -1, 0, 0, -1, 0, false, false},
                      UnRegCase{"OnePlogi", 35, 0, -1, 0, 0, -1, 1, true, false},
                      UnRegCase{"OldRpi", 48, 0, 0, 0, 0, 0, 0, false, true},
                      UnRegCase{"OneRscn", 49, 0, -1, 0, 0, -1, 1, true, false},
                      UnRegCase{"Logo", 50, 0, -1, 0, 0, 0, 0, false, true},
                      UnRegCase{"OneRelogi", 51, 0, -1, 0, 0, -1, 0, false, false},
                      UnRegCase{"OneTerminate", 52, 0, -1, -1, 0, -1, 0, false, false},
                      UnRegCase{"OneAdisc", 53, 0, -1, -1, -1, -1, 0, false, false},
                      UnRegCase{"ReleaseRpi", 54, 0, 0, 0, 0, 0, 0, false, true},
                      UnRegCase{"OneDelete", 55, 1, -1, 0, 0, -1, -1, false, false},
                      UnRegCase{"DoFlogiMulti", 37, 2, 0, 0, 0, 0, 0, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Same type 15 as the "One" row of the table, but with the base as owner. There the login ends and
// its count drops; here both must stay, so the owner decides and not the type alone.
TEST_F(FcLogout, AnUnRegOneOwnedByTheBaseChangesNoNode) {
    FcNodeObject* n = Node(kTarget);
    ASSERT_TRUE(FcPortUnBindFromNport(n, FC_UNBIND_KEEP_RPI, 15, b, TRUE));
    n->PortLogin = 1;
    Complete();
    EXPECT_EQ(n->PortLogin, 1);
    EXPECT_EQ(n->HasLoginRef, 1);
    EXPECT_EQ(d->LoginRefCount, 1);
}

TEST_F(FcLogout, AFailedUnregistrationStillRunsItsActionButHoldsNoRpiBack) {
    FcNodeObject* n = Node(kTarget);
    FcPortPurgeNode(d, n);
    ASSERT_EQ(UnRegs().size(), 1u);
    EXPECT_EQ(n->RpiReserved, 1);
    EXPECT_EQ(d->UnLoginRefCount, 1);
    // A nonzero status still ends the login and drops the termination count, or the count would
    // never return to zero. The RPI reservation ends at once instead of waiting for its release
    // tick.
    Complete(0x0F);
    EXPECT_EQ(n->RpiReserved, 0);
    EXPECT_EQ(n->PortLogin, 0);
    EXPECT_EQ(d->UnLoginRefCount, 0);
}

TEST_F(FcLogout, TheLastTerminationReleasesThePendingRscns) {
    FcNodeObject* n = Node(kTarget);
    d->rscnPending = 1;
    // The purge raises the count of terminations in flight. That is why the release call below
    // leaves rscnPending set, and the completion, which takes the count back to zero, clears it.
    FcPortPurgeNode(d, n);
    FcPortUnPendRscn(d);  // the pass ends while the termination is out
    EXPECT_EQ(d->rscnPending, 1);
    Complete();
    EXPECT_EQ(d->rscnPending, 0);
}

TEST_F(FcLogout, ValidationEndsWithANameServerReadWhenAnRscnIsInProcess) {
    UCHAR nn[8], np[8];
    FcNodeObject* ns = FcPortCreateNodeObject(d, 0xFFFFFC, Wwn(nn, 0x20FC000000000001),
                                              Wwn(np, 0x21FC000000000001));
    d->nameServerNode = ns;
    FcNodeObject* n = Node(kTarget);
    n->ValidationRef = 1;
    n->ReloginRequested = 1;
    // This node holds the one validation reference, so the completion takes the count from 1 to 0
    // and reaches the end of validation.
    d->ValidationRefCount = 1;
    d->rscnPending = 1;
    // TRUE yields type 49 here. In the completion table that type sends a PLOGI to the node; with
    // the last validation ended and an RSCN pending, the name server read takes its place.
    FcPortReLogin(n, TRUE);
    ASSERT_EQ(UnRegs().size(), 1u);
    EXPECT_EQ(UnRegs()[0].type, 49u);
    Complete();
    EXPECT_EQ(d->ValidationRefCount, 0);
    // The read re-runs discovery, which logs the node in again: no PLOGI of its own.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->did, 0xFFFFFCu);
    // The CT command code sits in bytes 8 and 9 of the request, high byte first: 0x01 and 0x71
    // make 0x0171.
    EXPECT_EQ(started[0]->requestArea[8], 0x01);  // GID_FT
    EXPECT_EQ(started[0]->requestArea[9], 0x71);
    // The request flag is cleared even though no PLOGI went out, so the node is not left with a
    // relogin still due.
    EXPECT_EQ(n->ReloginRequested, 0);
}

// ---- LOGO ----

TEST_F(FcLogout, LogoCarriesTheOwnIdAndPortNameAndIsNeverRetried) {
    struct Case {
        ULONG did;
        UCHAR timeout;
    };
    // The payload is the same for both destinations. Just the timeout differs: 2 for the fabric
    // port at 0xFFFFFE and 0 for an N_Port.
    for (Case k : {Case{kTarget, 0}, Case{0xFFFFFE, 2}}) {
        SCOPED_TRACE(k.did);
        FcPortIssueLogo(d, k.did);
        ASSERT_FALSE(started.empty());
        IocbContext* c = started.back();
        // Byte 0 is the LOGO command, bytes 5 to 7 are the own port ID 0x010100, and bytes 8 to 15
        // are the port name set in SetUp.
        const UCHAR expected[16] = {0x05, 0,    0,    0,    0x00, 0x01, 0x01, 0x00,
                                    0x10, 0x00, 0x00, 0x00, 0x5D, 0xA1, 0xB2, 0xC3};
        EXPECT_EQ(std::memcmp(c->requestArea, expected, 16), 0);
        // The low 24 bits hold the length and the high byte holds flags, so the flags are masked
        // off before the comparison.
        EXPECT_EQ(c->bdeList[0].sizeFlags & 0xFFFFFF, 16u);
        EXPECT_EQ(c->iocb->word5 & 0xFFFFFF, k.did);
        EXPECT_EQ(c->iocb->timeout, k.timeout);
        EXPECT_EQ(c->retryCount, 0);
    }
}

// On DHI-4 the fabric's LOGO carries ELS id 1 in bits 25-31 of word 4, so that a port running
// FIP sends it as a FIP ELS; a LOGO to an N_Port carries none.
class FcLogoDhi4 : public Dhi4PortTest {
  protected:
    // Takes the place of the ring's start routine, so a request is recorded and goes no further.
    // It is static because it is stored as a plain function pointer.
    static void RecordStart(RingObject*, IocbContext* context) { sent.push_back(context); }
    static inline std::vector<IocbContext*> sent;
};

TEST_F(FcLogoDhi4, TheFabricLogoCarriesElsIdOne) {
    AttachModel();
    Prepare();
    ASSERT_TRUE(PreInitialize(2).ok);
    ASSERT_EQ(Construct(), 0);
    ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
    BaseDiscoveryObject* b = port()->baseObject->f.baseDiscovery;
    FcDiscoveryObject* d = b->discoveries[0];
    // The copy brings the base's own marker along, so the marker is cleared next. The port ID is
    // set after the copy as well, or the copy would overwrite it.
    d->shared = b->shared;
    d->shared.baseMarker = 0;
    d->base = b;
    d->shared.nPortId = 0x010100;
    FcPortInitializeDiscoveryNames(d);
    FcPortLinkDiscoveryObject(b, d);
    // Replaced once the port is constructed, since the ring objects are reached through it.
    port()->baseObject->f.rings[FC_ELS_RING]->ops.StartIocbCommand = RecordStart;
    sent.clear();
    FcPortIssueLogo(d, 0xFFFFFE);
    FcPortIssueLogo(d, kTarget);
    ASSERT_EQ(sent.size(), 2u);
    // Word 4 holds two fields: 1 << 25 together with the own ID 0x010100 gives 0x02010100. Bit 24
    // lies between the two masks and is not checked.
    EXPECT_EQ(sent[0]->iocb->parameter >> 25, 1u);
    EXPECT_EQ(sent[0]->iocb->parameter & 0xFFFFFF, 0x010100u);
    EXPECT_EQ(sent[0]->iocb->timeout, 2);
    EXPECT_EQ(sent[1]->iocb->parameter >> 25, 0u);
    EXPECT_EQ(sent[1]->iocb->timeout, 0);
    // The recorded requests never complete, so nothing else gives them back to their ring.
    for (IocbContext* c : sent)
        DhiCommonFreeIocbContext(c->ring, c);
}

TEST_F(FcLogout, AFailedLogoIsNotRetriedAndTheNodeIsStillDeleted) {
    for (UCHAR status : {UCHAR(3), UCHAR(0)}) {
        SCOPED_TRACE(status);
        reports.clear();
        size_t before = issued.size();
        // The status is added to the DID so that each round has its own node: 0x010203 for the
        // failure, then 0x010200 for the success.
        FcNodeObject* n = Node(kTarget + status);
        n->DeleteRequested = 1;
        FcPortIssueLogo(d, n->did);
        Answer(started.back(), status, 0x1A);  // link down when failed
        EXPECT_TRUE(CrvSanityIsListEmpty(&d->timedRetries));
        // Either outcome must lead to the type 55 unregistration. The delete waits for the LOGO to
        // end, not for it to succeed.
        EXPECT_EQ(UnRegs(before), (std::vector<UnReg>{{55, n->did, 0x80000000}}));
        EXPECT_EQ(issued.back()->owner, n);
        EXPECT_EQ(n->DeleteRequested, 0);
        EXPECT_EQ(n->RpiReserved, 1);
        // (DiscoveryId 0 << 16 | own ID bits 0-15) << 8.
        if (status != 0) {
            // Worked through: the low 16 bits of the own ID 0x010100 are 0x0100, and shifted left
            // by 8 they give 0x00010000. The failure and the success reports carry the same
            // argument.
            EXPECT_TRUE(Reported(2, 85, 0x00010000));
        } else {
            EXPECT_TRUE(Reported(1, 86, 0x00010000));
        }
    }
}

TEST_F(FcLogout, ASecondDeleteWhileTheRpiIsReservedSendsNothing) {
    FcNodeObject* n = Node(kTarget);
    n->DeleteRequested = 1;
    EXPECT_TRUE(FcPortDeleteLogin(n));
    // The first call used the request flag up, so it is set again. The second call returns TRUE
    // and uses it up too, but the reservation made by the first keeps a second unregistration from
    // going out.
    n->DeleteRequested = 1;
    EXPECT_TRUE(FcPortDeleteLogin(n));
    EXPECT_EQ(UnRegs().size(), 1u);
    EXPECT_FALSE(FcPortDeleteLogin(n));  // not asked for
}

// ---- node reset ----

struct ResetCase {
    const char* name;
    ULONG reason;
    ULONG did;
    UCHAR typeMask;
    std::vector<UnReg> unregs;
    std::vector<ULONG> logos;
    // Checked right after the reset, with no completion run. Reason 2 therefore still shows the
    // node logged in, although the completion of its type 52 would end the login.
    bool stillLoggedIn;
};

class FcResetReasons : public FcLogout, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(FcResetReasons, DoWhatTheReasonAsksFor) {
    const ResetCase& t = GetParam();
    FcNodeObject* n = Node(t.did);
    n->TypeMask = t.typeMask;
    n->scsiAddress = 0x0203;
    // Reason 4 releases a reserved RPI, so it needs one to start from. The other reasons start
    // with none reserved.
    n->RpiReserved = t.reason == 4;
    FcPortResetNode(n, t.reason);
    EXPECT_EQ(UnRegs(), t.unregs);
    EXPECT_EQ(Sent(0x05), t.logos);
    EXPECT_EQ(n->PortLogin, t.stillLoggedIn ? 1 : 0);
    if (t.reason == 4) {
        EXPECT_EQ(n->RpiReserved, 0);
    }
    if (t.reason == 6 && !t.unregs.empty()) {
        // The report carries the SCSI address shifted left by 8: 0x0203 becomes 0x020300.
        EXPECT_TRUE(Reported(3, 81, 0x020300));
    }
}

// Reasons 1 and 6 both send type 35, but reason 6 ends the login at once while reason 1 leaves
// that to the completion. Releasing an RPI uses flag word 0x40000000, where the unregistrations
// that keep it reserved use 0x80000000.
INSTANTIATE_TEST_SUITE_P(
    Reasons, FcResetReasons,
    ::testing::Values(
        ResetCase{"CloseTracesOnly", 0, kTarget, 1, {}, {}, true},
        ResetCase{"Fcp2TimerTerminates", 2, kTarget, 1, {{52, kTarget, 0x80000000}}, {}, true},
        ResetCase{"ReleasesTheReservedRpi", 4, kTarget, 1, {{54, kTarget, 0x40000000}}, {}, true},
        ResetCase{"LogoToAnNPort", 5, kTarget, 2, {}, {kTarget}, true},
        ResetCase{"NoLogoToAWellKnownAddress", 5, 0xFFFFFC, 2, {}, {}, true},
        ResetCase{"UnresponsiveTarget", 6, kTarget, 1, {{35, kTarget, 0x80000000}}, {}, false},
        ResetCase{"UnresponsiveInitiatorLeftAlone", 6, kTarget, 2, {}, {}, true},
        ResetCase{"TaskManagementRelogin", 1, kTarget, 1, {{35, kTarget, 0x80000000}}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FcLogout, AReLoginResetReservesTheRpiAndReportsTheNodeDown) {
    FcNodeObject* n = Node(kTarget);
    states.clear();
    d->tickCount = 40;
    EXPECT_TRUE(FcPortResetNode(n, 1));
    EXPECT_EQ(n->RpiReserved, 1);
    // The release tick is the current tick plus 120, here 40 + 120.
    EXPECT_EQ(n->RpiReleaseTick, 160u);
    EXPECT_EQ(n->Adisc, 1);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0].code, 3);
    EXPECT_EQ(states[1].code, 10);
    EXPECT_EQ(states[1].argument, 3);
}

TEST_F(FcLogout, ATerminationIsCountedOnlyOnceItIsOut) {
    FcNodeObject* n = Node(kTarget);
    n->AdiscRef = 1;
    d->AdiscRefCount = 1;
    // Makes the recording entry 14 answer busy, so the reset has to undo or leave out what assumes
    // that the command is on its way.
    issueResult = MBX_BUSY;
    EXPECT_FALSE(FcPortResetNode(n, 2));
    EXPECT_EQ(d->UnLoginRefCount, 0);
    // The ADISC reference is dropped although nothing went out, whereas the termination count
    // stays at 0 because no completion will come to lower it.
    EXPECT_EQ(d->AdiscRefCount, 0);
    EXPECT_TRUE(Reported(3, 44, 0));
    issued.clear();  // the busy command went back to its pool
    issueResult = MBX_ACCEPTED;
    n->ValidationRef = 1;
    EXPECT_FALSE(FcPortResetNode(n, 2));  // a node in validation is left alone
    EXPECT_TRUE(UnRegs().empty());
}

// ---- purge ----

TEST_F(FcLogout, TheFirstPurgeOfAnFcp2NodeKeepsItForAdisc) {
    FcNodeObject* n = Node(kTarget);
    n->Fcp2Recovery = 1;
    states.clear();
    // The first purge takes an ADISC reference in place of unregistering, so the login survives
    // and the node can be checked later.
    FcPortPurgeNode(d, n);
    EXPECT_EQ(d->AdiscRefCount, 1);
    EXPECT_EQ(n->AdiscRef, 1);
    EXPECT_EQ(n->PortLogin, 1);
    EXPECT_TRUE(UnRegs().empty());
    // Still held and no CLEAR_LA pending: nothing more.
    FcPortPurgeNode(d, n);
    EXPECT_TRUE(UnRegs().empty());
    // With CLEAR_LA pending it is forced out for ADISC recovery.
    b->clearLaNeeded = 1;
    FcPortPurgeNode(d, n);
    EXPECT_EQ(UnRegs(), (std::vector<UnReg>{{53, kTarget, 0x80000000}}));
    EXPECT_EQ(d->UnLoginRefCount, 1);
    // The purge reported the node gone each time: event 9, then NODE DOWN and its companion.
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0].code, 9);
    EXPECT_EQ(states[1].code, 3);
    EXPECT_EQ(states[2].code, 10);
}

TEST_F(FcLogout, PurgingTerminatesTheLoginAndCountsItExceptForTheManagementServer) {
    FcNodeObject* n = Node(kTarget);
    n->Fcp2Recovery = 1;
    d->shared.pointToPoint = 1;  // no ADISC recovery point to point
    FcPortPurgeNode(d, n);
    FcNodeObject* ms = Node(0xFFFFFA);
    d->managementServerNode = ms;
    FcPortPurgeNode(d, ms);
    EXPECT_EQ(UnRegs(),
              (std::vector<UnReg>{{52, kTarget, 0x80000000}, {52, 0xFFFFFA, 0x80000000}}));
    // Two terminations went out but the count is 1: the one for the management server is left out.
    EXPECT_EQ(d->UnLoginRefCount, 1);
}

// ---- RPI reservation ----

TEST_F(FcLogout, TheRpiIsReservedUntilTheReleaseTick) {
    FcNodeObject* n = Node(kTarget);
    // The release comes from the node timers, so without this the reservation would outlast the
    // loops below.
    d->nodeTimersEnabled = 1;
    ASSERT_TRUE(FcPortUnLogin(n, 15));
    EXPECT_EQ(n->RpiReleaseTick, 120u);
    Complete();
    EXPECT_EQ(n->PortLogin, 0);
    // Node timers run on every fifth tick; the deadline has passed once due < tick.
    while (d->tickCount < 120)
        FcPortTimer(d, 1);
    // At tick 120 the test 120 < 120 fails, so the RPI is still held. The next node timer pass is
    // at tick 125, where 120 < 125 holds and type 54 goes out.
    EXPECT_EQ(n->RpiReserved, 1);
    EXPECT_EQ(UnRegs(1), std::vector<UnReg>{});
    while (d->tickCount < 125)
        FcPortTimer(d, 1);
    EXPECT_EQ(n->RpiReserved, 0);
    EXPECT_EQ(UnRegs(1), (std::vector<UnReg>{{54, kTarget, 0x40000000}}));
}

TEST_F(FcLogout, AnUnregistrationThatDidNotGoOutReservesNothing) {
    FcNodeObject* n = Node(kTarget);
    issueResult = MBX_BUSY;
    FcPortReLogin(n, FALSE);
    EXPECT_EQ(n->RpiReserved, 0);
    EXPECT_FALSE(FcPortUnLogin(n, 15));
    EXPECT_EQ(n->RpiReserved, 0);
    EXPECT_TRUE(Reported(3, 48, 0));
    // Both busy commands were given back by the code that issued them, so TearDown must not free
    // them again.
    issued.clear();
}

// ---- the other unregistrations and services ----

TEST_F(FcLogout, TheManagementServerLogoutFreesTheRpiAtOnce) {
    FcNodeObject* ms = Node(0xFFFFFA);
    d->managementServerNode = ms;
    d->managementServerRpi = ms->rpi;
    EXPECT_EQ(FcPortUnRegMgmtLogin(d), 0xFFFF);
    // The flag word is 0, unlike the 0x80000000 used where the RPI stays reserved. No type 54 has
    // to follow later.
    EXPECT_EQ(UnRegs(), (std::vector<UnReg>{{15, 0xFFFFFA, 0}}));
    EXPECT_EQ(d->managementServerRpi, 0xFFFF);
    EXPECT_EQ(FcPortUnRegMgmtLogin(d), 0xFFFF);  // logged out already: nothing more
    EXPECT_EQ(UnRegs().size(), 1u);
}

TEST_F(FcLogout, AnOldRpiIsDiscardedWithItsLoginReference) {
    FcNodeObject* n = Node(kTarget);
    FcPortUnRegOldRpi(d, n);
    EXPECT_EQ(UnRegs(), (std::vector<UnReg>{{48, kTarget, 0x80000000}}));
    // The login reference goes when the command is issued, before any completion. This is why the
    // OldRpi row of the completion table expects a login delta of 0.
    EXPECT_EQ(n->HasLoginRef, 0);
    EXPECT_EQ(d->LoginRefCount, 0);
    EXPECT_EQ(n->RpiReserved, 1);
}

TEST_F(FcLogout, AnUnRegDidQueuesTheRequestForARetryOnTheNextTick) {
    IocbContext* c = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(FC_ELS_RING), nullptr, nullptr, &c), 0);
    c->discovery = d;
    c->retryCount = 2;
    c->retryDelay = 0;
    d->tickCount = 7;
    // The command is taken from the pool but never issued, so it does not enter the recorded list
    // and the test has to free it itself.
    MbxContext* m = FcPortTakeMbxContext(port(), &d->shared, FC_MBX_UNREG_DID_ALL, c);
    ASSERT_NE(m, nullptr);
    m->request.image.header.command = FC_MBX_CMD_UNREG_DID;
    FcPortHandleUnRegDid(base(), &m->request, 0);
    ASSERT_FALSE(CrvSanityIsListEmpty(&d->timedRetries));
    EXPECT_EQ(CONTAINING_RECORD(d->timedRetries.Flink, IocbContext, links), c);
    EXPECT_EQ(c->retryCount, 1);
    // The due tick is the current tick plus the delay plus one: 7 + 0 + 1 = 8. The retry also uses
    // up one of the two tries left.
    EXPECT_EQ(c->retryDueTick, 8u);
    // Unlinked before it is freed, or the retry list would still point to a context that is back
    // in its pool.
    CrvSanityRemoveEntryList(&c->links);
    DhiCommonFreeIocbContext(c->ring, c);
    DhiCommonFreeMbxContext(port(), m);
}

TEST_F(FcLogout, TheDiagnosticRpiReleaseReturnsWhatTheIssueGave) {
    EXPECT_EQ(FcPortUnRegRPI(port(), 0x0123), ULONG(MBX_ACCEPTED));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]->request.requestType, 60u);
    EXPECT_EQ(issued[0]->request.image.header.command, 0x14);
    // The RPI is stored low byte first: 0x0123 gives 0x23 in byte 4 and 0x01 in byte 5.
    EXPECT_EQ(issued[0]->request.image.bytes[4], 0x23);
    EXPECT_EQ(issued[0]->request.image.bytes[5], 0x01);
    EXPECT_EQ(issued[0]->owner, nullptr);
    issueResult = MBX_BUSY;
    EXPECT_EQ(FcPortUnRegRPI(port(), 0x0124), ULONG(MBX_BUSY));
    issued.pop_back();  // given back by the release itself
}

TEST_F(FcLogout, ZeroingNodeTimersTouchesOnlyRunningTimers) {
    FcNodeObject* running = Node(kTarget);
    running->nodeTimerRunning = 1;
    running->nodeDueTick = 50;
    FcNodeObject* idle = Node(0x010300);
    // The running flag is left clear on purpose: a due tick alone does not make a timer run, so
    // this value has to survive the call.
    idle->nodeDueTick = 50;
    FcPortZeroAllNodeTimers(d);
    EXPECT_EQ(running->nodeDueTick, 0u);
    EXPECT_EQ(idle->nodeDueTick, 50u);
}

}  // namespace
}  // namespace crv::testing
