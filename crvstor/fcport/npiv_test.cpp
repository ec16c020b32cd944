// NPIV virtual ports on a DHI-2/3 port with a recording entry 14 and ELS ring: the refusals of
// an activation, one activation at a time with the rest deferred and replayed, refused names,
// the FDISC image and its pacing, the FDISC answers (accept, rejects, N_Port-ID change), REG_VPI
// and the name-server login, and deactivation (an unused id, two ids one already stale, LOGO
// then UNREG_VPI then purge and completion).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

// Exercises virtual-port activation, FDISC and deactivation while the tests play the adapter.
// Requests the code sends collect in started and issued; Answer ends an ELS, Complete ends a
// mailbox, and the timer calls stand for time passing. What the code decided is then read from the
// base's DiscoveryId maps and counters and from completions, which RecordCompletion fills. Because
// the lists keep growing, a test clears started before it looks for a second request of the same
// kind.
struct Completion {
    ULONG status;
    USHORT id;
};
std::vector<Completion> completions;
// A completion is a plain function pointer, so the results go to a file-level vector that outlives
// each test; SetUp has to empty it.
void RecordCompletion(PVOID, ULONG status, USHORT id) {
    completions.push_back({status, id});
}

// Packs a reject as word 4 carries it: the reason in bits 16-23, the explanation in bits 8-15.
// Reject(0x09, 0x29) gives 0x00092900.
constexpr ULONG Reject(UCHAR reason, UCHAR explanation) {
    return ULONG(reason) << 16 | ULONG(explanation) << 8;
}

class FcNpiv : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort(true);
        port()->configScale = 1;
        port()->dhi3Granted = 1;
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        // The base pointer is fetched only after FcPortCoreInitialize has succeeded; the fields
        // set below would otherwise have no object to live in.
        b = baseDiscovery();
        b->shared.ops.eventReport = RecordReport;
        d0 = Discovery0();
        d0->shared.ops.close = FcPortCloseDiscovery;
        b->shared.linkUp = 1;
        // Login, NPIV and the base start are preconditions of an activation. The refusal test
        // turns them off one at a time.
        b->shared.fabricLoggedIn = 1;
        b->shared.enableNpiv = 1;
        b->baseDiscoveryStarted = 1;
        // The array begins at payload byte 4, so index 4 is byte 8 of the login payload.
        b->shared.fabricServiceParams[4] |= 0x20;  // the fabric grants further N_Port IDs
        // Bit 0 is the physical port, which counts as in use throughout.
        b->requestedMap[0] |= 1;
        // make_unique zeroes the request, so busy is 0 as the code demands and kind is
        // FC_VPORT_ACTIVATE.
        request = std::make_unique<CrvVportRequest>();
        request->completion = RecordCompletion;
        completions.clear();
    }
    void TearDown() override {
        for (MbxContext* c : issued)
            DhiCommonFreeMbxContext(port(), c);
        issued.clear();
        FcPortTest::TearDown();
    }

    // Asks for DiscoveryId id with names derived from it.
    void Want(USHORT id) {
        // Id 37, for example, is bit 5 of word 1.
        request->desiredMap[id / 32] |= 1u << (id % 32);
        // The prefixes 2F and 2E keep port names and node names apart, and the low bits make them
        // unique per id: id 3 gets 2F00000000000003.
        Wwn(request->wwpn[id], 0x2F00000000000000ull | id);
        Wwn(request->wwnn[id], 0x2E00000000000000ull | id);
        // The request holds only a raw pointer. The fixture owns the object, so it stays valid
        // after a test resets the request with = {}.
        objects.push_back(std::make_unique<VirtObject>());
        request->virtObject[id] = objects.back().get();
    }
    static bool In(const ULONG* map, ULONG id) { return (map[id / 32] >> (id % 32)) & 1; }

    // A vport object chained as an earlier activation left it.
    FcDiscoveryObject* Chain(USHORT id) {
        objects.push_back(std::make_unique<VirtObject>());
        FcDiscoveryObject* d = &objects.back()->discovery;
        // The copy brings the port, the operations and the fabric state, but also the base's chain
        // head in next, which FcPortLinkDiscoveryObject resets to null, and baseMarker, which has
        // to be cleared by hand.
        d->shared = b->shared;
        d->shared.baseMarker = 0;
        d->shared.ops.close = FcPortCloseDiscovery;
        d->shared.state = FC_DISCOVERY_LOCKED;
        d->base = b;
        FcPortInitializeDiscoveryNames(d);
        // FcPortLinkDiscoveryObject takes the id from NextDiscId, so this must come before the
        // call.
        b->NextDiscId = id;
        FcPortLinkDiscoveryObject(b, d);
        // Linking fills neither the discoveries table nor requestedMap, so both are set here, as
        // for an id in use.
        b->discoveries[id] = d;
        b->requestedMap[id / 32] |= 1u << (id % 32);
        Watch(d);
        return d;
    }

    // The two ticks that open the activated object and start it; the FDISC they sent.
    IocbContext* RunActivation() {
        FcPortBaseTimer(b, 1);
        FcPortBaseTimer(b, 1);
        return Sent(0x51);
    }
    // Returns the oldest match, or null if none was sent. After a second FDISC it would still find
    // the first unless started was cleared in between.
    IocbContext* Sent(UCHAR command) {
        for (IocbContext* c : started)
            if (c->requestArea[0] == command)
                return c;
        return nullptr;
    }
    static void Answer(IocbContext* c, UCHAR status, ULONG word4) {
        // Request and response share one IOCB, so the fields written below are what the completion
        // routine reads.
        c->response = c->iocb;
        // The status sits in the high nibble: 9 gives 0x93, 0 gives 0x03.
        c->iocb->ownerStatus = UCHAR((status << 4) | 3);
        // The meaning of word 4 depends on the status: the new N_Port ID for an accepted FDISC,
        // the packed reason for a reject, the local error code for a local reject.
        c->iocb->parameter = word4;
        c->iocb->ulpCommand = 0x8B;
        std::memset(c->responseArea, 0, 340);
        // The payload reads as an accept (0x02) even when the status is a reject, so only the
        // status nibble and word 4 tell the outcomes apart.
        c->responseArea[0] = 0x02;
        c->completionRoutine(c, c->completionArgument);
    }
    // Searches backwards, unlike Sent, because an earlier step may have issued the same command.
    MbxContext* LastMailbox(UCHAR command) {
        for (auto it = issued.rbegin(); it != issued.rend(); ++it)
            if ((*it)->request.image.header.command == command)
                return *it;
        return nullptr;
    }
    void Complete(MbxContext* m, USHORT status) {
        m->request.image.header.status = status;
        m->completionRoutine(m, &m->request);
    }

    BaseDiscoveryObject* b = nullptr;
    FcDiscoveryObject* d0 = nullptr;
    std::unique_ptr<CrvVportRequest> request;
    std::vector<std::unique_ptr<VirtObject>> objects;
};

// ---- activation ----

TEST_F(FcNpiv, ActivationIsRefusedWhereThePortCannotRunVirtualPorts) {
    struct Case {
        const char* name;
        bool loop, fabric, npiv, started, persistent;
        UCHAR busy;
        BOOLEAN result;
        ULONG status;
    };
    // The first four rows each break one precondition; the Loop row keeps the fabric login so that
    // the topology alone decides. A persistent request before the start is accepted with status 0,
    // yet sends nothing.
    const Case cases[] = {
        {"Loop", true, true, true, true, false, 0, FALSE, 2},
        {"NotOnAFabric", false, false, true, true, false, 0, FALSE, 2},
        {"NpivOff", false, true, false, true, false, 0, FALSE, 2},
        {"BaseDiscoveryNotStarted", false, true, true, false, false, 0, FALSE, 1},
        {"PersistentBeforeTheStart", false, true, true, false, true, 0, TRUE, 0},
        {"RequestStillBusy", false, true, true, true, false, 1, FALSE, 0xEE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base()->f.linkFlags = c.loop ? FC_LINK_FLAG_LOOP : 0;
        b->shared.fabricLoggedIn = c.fabric;
        b->shared.enableNpiv = c.npiv;
        b->baseDiscoveryStarted = c.started;
        *request = {};
        request->completion = RecordCompletion;
        request->persistent = c.persistent;
        request->busy = c.busy;
        // A preset value no refusal uses. The busy row expects it back, which proves that a busy
        // request's status is not written.
        request->status = 0xEE;
        Want(3);
        EXPECT_EQ(FcPortActivateDiscovery(b, request.get()), c.result);
        EXPECT_EQ(request->status, c.status);
        EXPECT_EQ(b->activationInProgress, 0);
        EXPECT_TRUE(started.empty());
        for (ULONG w = 0; w < FC_DISCOVERY_ID_MAP_WORDS; w++)
            b->requestedMap[w] = b->activatedMap[w] = b->persistentMap[w] = 0;
        // Puts back the physical port's bit that the loop above wiped, as SetUp had it.
        b->requestedMap[0] = 1;
    }
}

TEST_F(FcNpiv, OneDiscoveryIdStartsTheNextIsDeferredAndStartsAfterTheFirstCompletes) {
    Want(3);
    Want(5);
    ASSERT_TRUE(FcPortActivateDiscovery(b, request.get()));
    EXPECT_EQ(request->status, 16u);
    EXPECT_TRUE(In(b->activatedMap, 3));
    EXPECT_TRUE(In(b->requestedMap, 3));
    // A deferred id is not yet in requestedMap, so FcPortIsVirtIdInUse would still report it as
    // free.
    EXPECT_FALSE(In(b->requestedMap, 5));
    EXPECT_TRUE(In(b->deferredMap, 5));
    EXPECT_EQ(b->activationInProgress, 1);
    // One, not two: the deferred id is counted only once it is replayed.
    EXPECT_EQ(b->pendingCompletions, 1);
    EXPECT_EQ(b->shared.phaseFlags, 1);  // the base timer runs phase 1 next
    EXPECT_EQ(std::memcmp(b->wwpnTable[3], request->wwpn[3], 8), 0);

    // The callback is called directly, with an object that carries no more than its base and its
    // id, so no FDISC is needed to end the first activation.
    FcDiscoveryObject d3 = {};
    d3.base = b;
    d3.discoveryId = 3;
    FcPortActivationCallBack(&d3, 0, 0, 0);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 0u);
    EXPECT_EQ(completions[0].id, 3);
    // DiscoveryId 5 was replayed from its deferred record: now activated.
    EXPECT_FALSE(In(b->deferredMap, 5));
    EXPECT_TRUE(In(b->activatedMap, 5));
    EXPECT_TRUE(In(b->requestedMap, 5));
    EXPECT_EQ(std::memcmp(b->wwpnTable[5], request->wwpn[5], 8), 0);
    // Still set, but now on behalf of id 5.
    EXPECT_EQ(b->activationInProgress, 1);
    EXPECT_EQ(b->pendingCompletions, 1);
}

TEST_F(FcNpiv, NamesThatCannotIdentifyANewPortAreRefused) {
    Chain(7);
    // Written after Chain has copied the former entry into the object, so the new name exists only
    // in the table, and the refusal must come from there.
    Wwn(b->wwpnTable[7], 0x2F00000000000077ull);
    // Id 9 is neither chained nor requested; the unusable mark alone must be enough to refuse its
    // name.
    b->unusableWwpnMap[0] |= 1u << 9;
    Wwn(b->wwpnTable[9], 0x2F00000000000099ull);
    struct Case {
        const char* name;
        uint64_t wwpn, wwnn;
    };
    const Case cases[] = {
        {"ZeroPortName", 0, 0x2E00000000000003ull},
        {"ZeroNodeName", 0x2F00000000000003ull, 0},
        {"ThePhysicalPortsName", 0x100000005DA1B2C3ull, 0x2E00000000000003ull},
        {"AnotherVportsName", 0x2F00000000000077ull, 0x2E00000000000003ull},
        {"ADerivedNameMarkedUnusable", 0x2F00000000000099ull, 0x2E00000000000003ull},
    };
    // Slot 0 of the request serves as a scratch buffer to turn the number into wire order; the
    // reset at the top of the loop wipes it.
    std::memcpy(b->shared.wwpn, Wwn(request->wwpn[0], 0x100000005DA1B2C3ull), 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *request = {};
        Want(3);
        Wwn(request->wwpn[3], c.wwpn);
        Wwn(request->wwnn[3], c.wwnn);
        // The call returns TRUE although the id is refused: a bad name shows in status and in the
        // untouched maps, not in the return value.
        ASSERT_TRUE(FcPortActivateDiscovery(b, request.get()));
        EXPECT_EQ(request->status, 1u);
        EXPECT_FALSE(In(b->requestedMap, 3));
        EXPECT_FALSE(In(b->activatedMap, 3));
        EXPECT_EQ(b->activationInProgress, 0);
    }
}

// ---- FDISC ----

TEST_F(FcNpiv, TheTicksSendTheVportsFdiscBuiltFromTheLoginTemplate) {
    Want(3);
    ASSERT_TRUE(FcPortActivateDiscovery(b, request.get()));
    IocbContext* f = RunActivation();
    ASSERT_NE(f, nullptr);
    const UCHAR* p = f->requestArea;
    EXPECT_EQ(p[0], 0x51);
    EXPECT_EQ(p[8] & 0x40, 0);  // no clean-address bit
    EXPECT_EQ(std::memcmp(p + 20, request->wwpn[3], 8), 0);
    EXPECT_EQ(std::memcmp(p + 28, request->wwnn[3], 8), 0);
    EXPECT_EQ(f->iocb->ulpCommand, 0x8A);
    EXPECT_EQ(f->iocb->parameter, 0x05000000u);
    // FFFFFE is the well-known address of the fabric's F_Port, where FDISC goes just as FLOGI
    // does.
    EXPECT_EQ(f->iocb->word5, 0xFFFFFEu);
    EXPECT_EQ(f->iocb->ulpContext, 3);
    EXPECT_EQ(f->iocb->classFlags & 0xC7, 0x82);  // class 3, word 7 bit 23 set, bit 22 clear
    EXPECT_EQ(f->iocb->timeout, 20);
    // The low 24 bits hold the length: 4 bytes of command word plus 112 of service parameters make
    // 116. The reply buffer takes a full 340-byte login payload.
    EXPECT_EQ(f->bdeList[0].sizeFlags & 0xFFFFFF, 116u);
    EXPECT_EQ(f->bdeList[1].sizeFlags & 0xFFFFFF, 340u);
    EXPECT_EQ(f->retryCount, 2);
    EXPECT_TRUE(In(b->activeMap, 3));
}

// The FDISC's security bit (byte 9 bit 5) is set when the vport has a configuration record and
// clear without one (FC-SP not configured on the base), whatever the template holds.
class FcNpivFdiscSecurity : public FcNpiv, public ::testing::WithParamInterface<bool> {};

TEST_P(FcNpivFdiscSecurity, TheSecurityBitFollowsTheVportsConfigurationRecord) {
    bool withRecord = GetParam();
    PUCHAR t = base()->f.loginTemplate.virtualAddress;
    // With the template's bit cleared, a set bit in the FDISC can only come from the vport's
    // record.
    t[9] &= UCHAR(~0x20);
    int record = 0;
    request->vportConfig[3] = withRecord ? &record : nullptr;
    EXPECT_EQ(b->authenticationExtension, nullptr);
    Want(3);
    ASSERT_TRUE(FcPortActivateDiscovery(b, request.get()));
    IocbContext* f = RunActivation();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->requestArea[9] & 0x20, withRecord ? 0x20 : 0);
    EXPECT_EQ(t[9] & 0x20, 0);  // the template keeps its own bit
    request->vportConfig[3] = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Records, FcNpivFdiscSecurity, ::testing::Bool());

TEST_F(FcNpiv, ASecondFdiscOfTheSameTickWaitsForItsObjectsNextTick) {
    FcDiscoveryObject* d4 = Chain(4);
    FcDiscoveryObject* d6 = Chain(6);
    d4->shared.linkUp = d6->shared.linkUp = 1;
    ASSERT_TRUE(FcPortInitializeVport(b, d4, nullptr));
    // No tick passes between the two calls, so both fall in the same base tick and the second
    // finds the slot taken in fdiscTick.
    ASSERT_TRUE(FcPortInitializeVport(b, d6, nullptr));
    ASSERT_EQ(started.size(), 1u);  // d4's went out, d6's waits
    EXPECT_EQ(started[0]->discoveryId, 4);
    // The object's own timer sends the waiting FDISC; the base timer is not run here.
    FcPortTimer(d6, 1);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1]->discoveryId, 6);
    EXPECT_EQ(started[1]->iocb->ulpCommand, 0x8A);  // started as built, not as a resubmission
    EXPECT_EQ(started[1]->iocb->parameter, 0x05000000u);
}

TEST_F(FcNpiv, FdiscAnswersEndTheActivationWithTheirStatus) {
    struct Case {
        const char* name;
        UCHAR iostat;
        ULONG word4;
        ULONG status;
    };
    // An LS_RJT with reason 09 and explanation 29 means insufficient resources and maps to
    // FC_VPORT_STATUS_RESOURCES (3). Other failures give FC_VPORT_STATUS_FDISC_FAILED (5).
    const Case cases[] = {
        {"NoResourcesAtTheFabric", 9, Reject(0x09, 0x29), 3},
        {"OtherReject", 9, Reject(0x03, 0x00), 5},
        {"LocalReject", 3, 0x11, 5},
    };
    // Each case takes a fresh id, 10 to 12, so names and maps left by one case cannot affect the
    // next.
    USHORT id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        completions.clear();
        *request = {};
        request->completion = RecordCompletion;
        Want(id);
        b->activationInProgress = 0;
        // Zero means no FDISC sent yet, so the pacing does not hold this case's FDISC back for the
        // one before.
        b->fdiscTick = 0;
        ASSERT_TRUE(FcPortActivateDiscovery(b, request.get()));
        started.clear();
        IocbContext* f = RunActivation();
        ASSERT_NE(f, nullptr);
        f->retryCount = 0;  // the retries are the error handler's, tested with it
        USHORT discoveries = b->DiscoveryCount;
        Answer(f, c.iostat, c.word4);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].status, c.status);
        EXPECT_EQ(completions[0].id, id);
        EXPECT_EQ(b->DiscoveryCount, discoveries - 1);
        EXPECT_FALSE(In(b->activeMap, id));
        EXPECT_FALSE(In(b->requestedMap, id));
        // The report must be of class FC_REPORT_ERROR and carry the id in bits 8-15 of its
        // argument: id 10 gives 0xA00. Matching on the id keeps reports of earlier cases from
        // counting.
        bool reported = false;
        for (const EventReportRecord& r : reports)
            reported |= r.reportClass == 2 && r.code == 210 && r.argument == ULONG(id) << 8;
        EXPECT_TRUE(reported);
        id++;
    }
}

TEST_F(FcNpiv, AnAcceptedFdiscRegistersTheVpiAndLogsInToTheNameServer) {
    Want(3);
    ASSERT_TRUE(FcPortActivateDiscovery(b, request.get()));
    IocbContext* f = RunActivation();
    ASSERT_NE(f, nullptr);
    FcDiscoveryObject* d3 = (FcDiscoveryObject*)f->discovery;
    Answer(f, 0, 0x010301);
    EXPECT_EQ(d3->shared.nPortId, 0x010301u);
    MbxContext* reg = LastMailbox(0x96);
    ASSERT_NE(reg, nullptr);
    const UCHAR* m = reg->request.image.bytes;
    // The mailbox holds the N_Port ID with its low byte first: 01, 03, 01 from byte 8 on.
    EXPECT_EQ(m[8] | m[9] << 8 | m[10] << 16, 0x010301);
    EXPECT_EQ(std::memcmp(m + 12, request->wwpn[3], 8), 0);
    EXPECT_EQ(m[24] | m[25] << 8, 3);
    started.clear();
    Complete(reg, 0);
    // The VPI counts as held only once REG_VPI completes, and the name-server PLOGI (0x03 to
    // FFFFFC) follows from that completion.
    EXPECT_EQ(b->VpiRefCount, 1);
    EXPECT_EQ(d3->vpiHeld, 1);
    IocbContext* plogi = Sent(0x03);
    ASSERT_NE(plogi, nullptr);
    EXPECT_EQ(plogi->did, 0xFFFFFCu);
    EXPECT_EQ(std::memcmp(plogi->requestArea + 20, request->wwpn[3], 8), 0);
}

TEST_F(FcNpiv, AnFdiscAcceptWithANewIdUnregistersAndRegistersTheVportAgain) {
    FcDiscoveryObject* d = Chain(4);
    d->shared.linkUp = 1;
    // The vport starts as one already registered under 010401; the accept below brings 010402, and
    // that difference is what sets idChange.
    d->shared.nPortId = 0x010401;
    d->vpiHeld = 1;
    d->vpi = 4;
    b->VpiRefCount = 1;
    // Activation normally installs this hook. Chain bypasses activation, and the UNREG_VPI
    // completion needs the hook to start over.
    b->virtualize = FcPortInitializeVport;
    d->AdiscRefCount = 1;  // an ADISC recovery asks for the FDISC again
    ASSERT_TRUE(FcPortInitializeVport(b, d, nullptr));
    d->AdiscRefCount = 0;
    IocbContext* f = Sent(0x51);
    ASSERT_NE(f, nullptr);
    // Without this the new FDISC would fall in the same tick as the first and be held back, and
    // the last check would find none.
    b->fdiscTick = 0;
    Answer(f, 0, 0x010402);
    EXPECT_EQ(d->idChange, 1);
    MbxContext* unreg = LastMailbox(0x97);
    ASSERT_NE(unreg, nullptr);
    started.clear();
    Complete(unreg, 0);
    EXPECT_EQ(d->idChange, 0);
    EXPECT_EQ(d->vpiHeld, 0);
    EXPECT_EQ(b->VpiRefCount, 0);
    // The virtualisation runs again: a new FDISC.
    EXPECT_NE(Sent(0x51), nullptr);
}

// ---- deactivation ----

TEST_F(FcNpiv, DeactivatingADiscoveryIdThatIsNotInUseChangesNothing) {
    // For a deactivation desiredMap lists the ids to keep, so the test sets every bit and clears
    // only those that should go.
    for (ULONG w = 0; w < FC_DISCOVERY_ID_MAP_WORDS; w++)
        request->desiredMap[w] = 0xFFFFFFFF;
    request->desiredMap[0] &= ~(1u << 7);
    ASSERT_TRUE(FcPortDeActivateDiscovery(b, request.get()));
    EXPECT_EQ(request->status, 0u);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(b->activationInProgress, 0);
}

TEST_F(FcNpiv, DeactivationGoesOnPastAStaleIdAndCompletesAfterLogoAndUnregVpi) {
    FcDiscoveryObject* d4 = Chain(4);
    FcDiscoveryObject* d6 = Chain(6);
    d4->stale = 1;
    d4->beingDeactivated = 1;
    d6->shared.linkUp = 1;
    d6->vpiHeld = 1;
    d6->vpi = 6;
    b->VpiRefCount = 1;
    for (ULONG w = 0; w < FC_DISCOVERY_ID_MAP_WORDS; w++)
        request->desiredMap[w] = 0xFFFFFFFF;
    request->desiredMap[0] &= ~((1u << 4) | (1u << 6));
    ASSERT_TRUE(FcPortDeActivateDiscovery(b, request.get()));
    EXPECT_EQ(b->discoveries[4], nullptr);  // the stale one purged at once
    EXPECT_EQ(request->status, 16u);
    // Only id 6 is waited for: the stale id 4 needs no LOGO and reports no completion.
    EXPECT_EQ(b->pendingCompletions, 1);
    EXPECT_FALSE(In(b->requestedMap, 6));
    EXPECT_EQ(d6->beingDeactivated, 1);
    IocbContext* logo = Sent(0x05);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->did, 0xFFFFFEu);
    EXPECT_EQ(FcPortCoreGetDiscovery(b, 6), nullptr);  // no longer found while it goes

    Answer(logo, 0, 0);
    MbxContext* unreg = LastMailbox(0x97);
    ASSERT_NE(unreg, nullptr);
    // Byte 8 of UNREG_VPI carries the VPI to drop, here 6. It goes out only after the LOGO has
    // been answered.
    EXPECT_EQ(unreg->request.image.bytes[8], 6);
    states.clear();
    Complete(unreg, 0);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].status, 0u);
    EXPECT_EQ(completions[0].id, 6);
    EXPECT_EQ(b->discoveries[6], nullptr);
    // The object can still be read because the fixture owns its memory; the code has only marked
    // it for the stale list.
    EXPECT_EQ(d6->stale, 1);
    EXPECT_EQ(b->VpiRefCount, 0);
    EXPECT_EQ(b->activationInProgress, 0);
    bool released = false;
    for (const StateEvent& e : states)
        released |= e.code == 10 && e.argument == 6;
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace crv::testing
