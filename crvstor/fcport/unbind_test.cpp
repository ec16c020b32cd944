// Leaving the fabric: the DHI-4 chain UNREG_VPI -> UNREG_VFI -> FCFI with each failure, status
// 0x20 taken as success, the refusals while a binding is still held, the FCoE ending in
// UNREG_FCFI, and the DHI-2/3 fabric UNREG_LOGIN.
#include <gtest/gtest.h>

#include <vector>

#include "crvstor/fcport/fcoe_fixture.h"
#include "crvstor/fcport/fcport_fixture.h"

namespace crv::testing {
namespace {

class FcUnbind : public FcDhi4Test {
  protected:
    void SetUp() override {
        FcDhi4Test::SetUp();
        Build();
        freeVpis = FreeVpis();
        freeVfis = FreeVfis();
        vpi = (USHORT)port()->ops.AllocateVPI(port());
        vfi = (USHORT)port()->ops.AllocateVFI(port());
        b->vpi = vpi;
        b->vfi = vfi;
        b->fcfi = 0x0007;
        b->fcfiValid = 1;
        b->bound = 1;
        b->fabricInitialized = 1;
        b->shared.fabricLoggedIn = 1;
    }
    void TearDown() override {
        DropAll();
        FcDhi4Test::TearDown();
    }
    USHORT freeVpis = 0, freeVfis = 0, vpi = 0, vfi = 0;
};

struct ChainCase {
    const char* name;
    std::vector<USHORT> vpiStatuses;  // each UNREG_VPI of the base's VPI in turn
    std::vector<std::pair<UCHAR, UCHAR>> reports;
    USHORT vfiStatus;
};

class FcUnbindChain : public FcUnbind, public ::testing::WithParamInterface<ChainCase> {};

// Every UNREG_VPI outcome ends with the VPI and the VFI back in their pools and the FC port's
// FCFI step done; a first failure unregisters every RPI of the VPI before trying again.
TEST_P(FcUnbindChain, ReleasesVpiThenVfiThenTheFcfiWhateverTheStatuses) {
    const ChainCase& k = GetParam();
    EXPECT_EQ(FcPortUnBindFromFabric(b), 1u);
    EXPECT_EQ(b->shared.fabricLoggedIn, 0);
    for (size_t i = 0; i < k.vpiStatuses.size(); ++i) {
        ASSERT_EQ(NextCommand(), FC_MBX_CMD_UNREG_VPI) << "try " << i;
        EXPECT_EQ(NextWord(8), vpi);
        Complete(k.vpiStatuses[i]);
        bool failed = k.vpiStatuses[i] != 0 && k.vpiStatuses[i] != 0x20;
        if (failed && i == 0) {
            // UNREG_RPI of every RPI of the VPI: the VPI at bytes 4-5, the all-of-VPI flag.
            ASSERT_EQ(NextCommand(), FC_MBX_CMD_UNREG_LOGIN);
            EXPECT_EQ(NextWord(4), vpi);
            EXPECT_EQ(NextWord(6), 0x4000);
            Complete(0);
        }
    }
    ASSERT_EQ(NextCommand(), FC_MBX_CMD_UNREG_VFI);
    EXPECT_EQ(NextWord(8), vfi);
    EXPECT_EQ(FreeVpis(), freeVpis);
    EXPECT_EQ(b->vpi, 0xFFFF);
    EXPECT_EQ(b->bound, 0);
    EXPECT_EQ(b->fabricInitialized, 0);
    EXPECT_EQ(b->shared.discoveryDead, 0);  // the next FLOGI is not refused
    Complete(k.vfiStatus);
    EXPECT_EQ(FreeVfis(), freeVfis);
    EXPECT_EQ(b->vfi, 0xFFFF);
    // The FC port keeps its default FCFI at the adapter: nothing more is issued.
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(b->fcfiValid, 0);
    std::vector<std::pair<UCHAR, UCHAR>> got;
    for (const Report& r : reports)
        got.push_back({r.reportClass, r.code});
    EXPECT_EQ(got, k.reports);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FcUnbindChain,
    ::testing::Values(
        ChainCase{"AllSucceed", {0}, {}, 0}, ChainCase{"NotRegisteredIsSuccess", {0x20}, {}, 0},
        ChainCase{"FirstFailureRetriesAfterUnregisteringRpis", {0x03, 0}, {{2, 61}}, 0},
        ChainCase{"SecondFailureIsReportedAndTheChainGoesOn", {0x03, 0x03}, {{2, 61}, {3, 199}}, 0},
        ChainCase{"FailedUnregVfiStillEndsTheChain", {0}, {}, 0x03}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

// A vport's UNREG_VPI that fails on DHI-4 is reported (62, status << 8) and first unregisters
// every login of the vport's VPI, then tries again; the second answer releases the VPI whatever
// it is, a second failure reported as a dead discovery (class 3, 199).
TEST_F(FcUnbind, AVportsFailedUnregVpiUnregistersItsLoginsBeforeTheVpiIsReleased) {
    for (USHORT second : {USHORT(0x0001), USHORT(0)}) {
        SCOPED_TRACE(second);
        FcDiscoveryObject v{};
        v.discoveryId = 5;
        v.base = b;
        v.shared.port = port();
        v.shared.baseObject = b->shared.baseObject;
        v.shared.ops.eventReport = RecordReport;
        v.vpi = (USHORT)port()->ops.AllocateVPI(port());
        v.vpiHeld = 1;
        b->VpiRefCount = 1;
        b->DiscoveryCount = 1;  // other objects still open: the fabric binding stays
        USHORT held = FreeVpis();
        reports.clear();
        ASSERT_TRUE(FcPortBindIssueUnRegVPI(b, &v, FcPortHandleUnRegVPI));
        Complete(0x0003);
        ASSERT_EQ(NextCommand(), FC_MBX_CMD_UNREG_LOGIN);
        EXPECT_EQ(NextWord(4), v.vpi);
        EXPECT_EQ(NextWord(6), 0x4000);
        EXPECT_EQ(v.vpiHeld, 1);
        EXPECT_EQ(FreeVpis(), held);
        Complete(0);
        ASSERT_EQ(NextCommand(), FC_MBX_CMD_UNREG_VPI);
        EXPECT_EQ(NextWord(8), v.vpi);
        Complete(second);
        EXPECT_EQ(Next(), nullptr);
        EXPECT_EQ(v.vpiHeld, 0);
        EXPECT_EQ(FreeVpis(), held + 1);
        EXPECT_EQ(b->VpiRefCount, 0);
        std::vector<std::pair<UCHAR, UCHAR>> got;
        for (const Report& r : reports)
            got.push_back({r.reportClass, r.code});
        std::vector<std::pair<UCHAR, UCHAR>> want = {{2, 62}};
        if (second != 0) {
            want.push_back({2, 62});
            want.push_back({3, 199});
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(reports[0].argument, 0x0300u);
        b->shared.discoveryDead = 0;
        b->DiscoveryCount = 0;
    }
}

// On DHI-4 the release-only mode (0x40000000) gives the RPI back without a mailbox command, even
// for a node that is not logged in, and leaves the registered N_Port count; keep-RPI
// (0x80000000) and the plain mode unregister the login, and only the plain mode frees the RPI.
TEST_F(FcUnbind, ReleaseOnlyFreesTheRpiWithoutAMailboxCommand) {
    struct Case {
        const char* name;
        ULONG mode;
        UCHAR portLogin;
        bool unregistered;
        bool rpiFreed;
        USHORT countAfter;
    } cases[] = {
        {"ReleaseOnly", 0x40000000, 0, false, true, 3},
        {"ReleaseOnlyLoggedIn", 0x40000000, 1, false, true, 3},
        {"KeepRpi", 0x80000000, 1, true, false, 2},
        {"UnregisterAndRelease", 0, 1, true, true, 2},
    };
    Dhi4IndexPool& rpis = port4()->resources.rpiPool;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        UCHAR n[8] = {0x20, 0, 0, 0, 0, 0, 0, 3}, p[8] = {0x21, 0, 0, 0, 0, 0, 0, 3};
        FcNodeObject* node = FcPortCreateNodeObject(d, 0x010300, n, p);
        ASSERT_NE(node, nullptr);
        node->rpi = (USHORT)port()->ops.AllocateRPI(port());  // the same node in every case
        ASSERT_NE(node->rpi, 0);
        USHORT held = rpis.freeCount;  // with the node's RPI taken
        node->PortLogin = k.portLogin;
        d->shared.registeredNPortCount = 3;
        EXPECT_TRUE(FcPortUnBindFromNport(node, k.mode, 0, d, TRUE));
        EXPECT_EQ(NextCommand(), k.unregistered ? FC_MBX_CMD_UNREG_LOGIN : 0);
        EXPECT_EQ(rpis.freeCount, k.rpiFreed ? held + 1 : held);
        EXPECT_EQ(d->shared.registeredNPortCount, k.countAfter);
        if (!k.rpiFreed) {
            port()->ops.FreeRPI(port(), node->rpi);
        }
        DropAll();
    }
}

TEST_F(FcUnbind, ABindingStillHeldIsNotTerminated) {
    d->AdiscRefCount = 1;
    EXPECT_EQ(FcPortUnBindFromFabric(b), 0u);
    EXPECT_EQ(Next(), nullptr);
    d->AdiscRefCount = 0;
    b->VpiRefCount = 2;
    EXPECT_EQ(FcPortUnBindFromFabric(b), 0u);
    EXPECT_EQ(Next(), nullptr);
    EXPECT_EQ(b->vpi, vpi);
    EXPECT_EQ(b->shared.fabricLoggedIn, 1);
}

TEST_F(FcUnbind, WithoutAVpiTheChainStartsAtTheVfi) {
    port()->ops.FreeVPI(port(), vpi);
    b->vpi = 0xFFFF;
    EXPECT_EQ(FcPortUnBindFromFabric(b), 1u);
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_UNREG_VFI);
}

TEST_F(FcUnbind, AnFcPortThatAskedForReinitialisationStartsDiscoveryAgain) {
    b->reinitialize = 1;
    FcPortUnBindFromFabric(b);
    Complete(0);  // UNREG_VPI
    Complete(0);  // UNREG_VFI
    // Re-initialised base discovery on an FC port continues the link-up: CONFIG_LINK.
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_CONFIG_LINK);
    EXPECT_EQ(b->reinitialize, 0);
}

// FCoE ports in FCFI mode release the FCFI too; a fabric-login reset re-initialises instead.
class FcUnbindFcoe : public FcUnbind {
  protected:
    void SetUp() override {
        FcUnbind::SetUp();
        port()->fcoe = 1;
        port4()->fipEnabled = 1;
    }
};

TEST_F(FcUnbindFcoe, TheChainEndsWithUnregFcfiOfTheBasesFcfi) {
    FcPortUnBindFromFabric(b);
    Complete(0);  // UNREG_VPI
    Complete(0);  // UNREG_VFI
    ASSERT_EQ(NextCommand(), FC_MBX_CMD_UNREG_FCFI);
    EXPECT_EQ(NextWord(8), 0x0007);
    Complete(0);
    EXPECT_EQ(b->fcfiValid, 0);
    EXPECT_EQ(Next(), nullptr);
}

TEST_F(FcUnbindFcoe, NeitherVpiNorVfiGoesStraightToUnregFcfi) {
    port()->ops.FreeVPI(port(), vpi);
    port()->ops.FreeVFI(port(), vfi);
    b->vpi = 0xFFFF;
    b->vfi = 0xFFFF;
    EXPECT_EQ(FcPortUnBindFromFabric(b), 1u);
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_UNREG_FCFI);
}

TEST_F(FcUnbindFcoe, AFabricLoginResetKeepsTheFcfiAndStartsDiscoveryAgain) {
    b->FabricLoginReset = 1;
    FcPortUnBindFromFabric(b);
    Complete(0);  // UNREG_VPI
    Complete(0);  // UNREG_VFI
    EXPECT_EQ(b->FabricLoginReset, 0);
    // The FCFI is still registered: discovery starts on it (CONFIG_LINK), no UNREG_FCFI.
    EXPECT_EQ(NextCommand(), FC_MBX_CMD_CONFIG_LINK);
    EXPECT_EQ(b->fcfiValid, 1);
}

// ---- DHI-2/3 ----

class FcUnbindDhi23 : public FcPortTest {
  protected:
    void SetUp() override {
        FcPortTest::SetUp();
        MakePort();
        ASSERT_TRUE(FcPortCoreInitialize(port(), 0));
        b = baseDiscovery();
        b->shared.ops.close = RecordClose;
        b->fabricRpi = 0x0123;
        b->shared.fabricLoggedIn = 1;
        b->shared.publicLoop = 1;
        b->bound = 1;
        closes = 0;
    }
    void TearDown() override {
        for (MbxContext* c : issued)
            DhiCommonFreeMbxContext(port(), c);
        issued.clear();
        FcPortTest::TearDown();
    }
    static BOOLEAN RecordClose(PVOID, ULONG reason) {
        closes = reason;
        return TRUE;
    }
    BaseDiscoveryObject* b = nullptr;
    static inline ULONG closes = 0;
};

TEST_F(FcUnbindDhi23, LeavingTheFabricUnregistersTheFabricRpi) {
    EXPECT_EQ(FcPortUnBindFromFabric(b), 1u);
    ASSERT_EQ(issued.size(), 1u);
    const UCHAR* image = issued[0]->request.image.bytes;
    EXPECT_EQ(image[1], FC_MBX_CMD_UNREG_LOGIN);
    EXPECT_EQ(image[4] | image[5] << 8, 0x0123);
    EXPECT_EQ(issued[0]->requestType, 15u);
    EXPECT_EQ(issued[0]->owner, b);
    EXPECT_EQ(b->shared.fabricLoggedIn, 0);
    EXPECT_EQ(b->shared.publicLoop, 0);
    EXPECT_EQ(b->bound, 0);
}

TEST_F(FcUnbindDhi23, ADeferredBindingFreedMeansNoFabricUnregistration) {
    IocbContext* c = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring(FC_ELS_RING), nullptr, nullptr, &c), 0);
    USHORT free = ring(FC_ELS_RING)->freeCount;
    b->deferredFlogi = c;
    EXPECT_EQ(FcPortUnBindFromFabric(b), 1u);
    EXPECT_EQ(b->deferredFlogi, nullptr);
    EXPECT_EQ(ring(FC_ELS_RING)->freeCount, free + 1);
    EXPECT_TRUE(issued.empty());
    EXPECT_EQ(b->shared.fabricLoggedIn, 0);
}

TEST_F(FcUnbindDhi23, ALostFabricClosesTheBaseAndLogsInAgainOnceUnregistered) {
    EXPECT_TRUE(FcPortUnregFabricLoginMulti(b));
    EXPECT_EQ(closes, ULONG(FC_CLOSE_LINK_DOWN));
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]->requestType, 37u);
    EXPECT_EQ(issued[0]->request.image.bytes[4], 0x23);
    // The completion sends FLOGI again (the link is up).
    b->shared.linkUp = 1;
    MbxContext* u = issued[0];
    issued.clear();
    FcPortHandleMbxCompletion(u, &u->request);
    DhiCommonFreeMbxContext(port(), u);
    EXPECT_EQ(started.size(), 1u);
    if (!started.empty()) {
        EXPECT_EQ(started[0]->requestArea[0], FC_ELS_FLOGI);
        DhiCommonFreeIocbContext(started[0]->ring, started[0]);
        started.clear();
        b->flogiContext = nullptr;
    }
}

}  // namespace
}  // namespace crv::testing
