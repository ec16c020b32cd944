// The bridge's recovery paths on a port whose rings record what they are given: the FC port
// layer's error reporter and its LogErrors gate, the port error callback's classification of
// host statuses, and the restart refusals.
#include <gtest/gtest.h>

#include <vector>

#include "crvstor/bridge/discovery.h"
#include "crvstor/bridge/recovery.h"
#include "crvstor/bridge/scsi_path_fixture.h"
#include "crvstor/fcport/objects.h"
#include "platform/host/event_log.h"

namespace {

using crv::testing::ScsiTargetTest;

class RecoveryTest : public ScsiTargetTest {
  protected:
    void SetUp() override {
        ScsiTargetTest::SetUp();
        adapter()->devState = DEV_READY;
        adapter()->ioState.baseDiscovery = baseDiscovery();
        baseDiscovery()->shared.adapter = adapter();
        AttachModel();
    }
    std::vector<uint32_t> LoggedIds() {
        std::vector<uint32_t> ids;
        for (const sim::EventRecord& e : host.event_log().records())
            ids.push_back(e.unique_id);
        return ids;
    }
};

// A node time-out (0xB0, severity 2) reaches the log with LogErrors 2, not with the default 3.
TEST_F(RecoveryTest, FcReportsAreGatedByLogErrors) {
    const struct {
        UCHAR logErrors;
        bool logged;
    } cases[] = {{2, true}, {3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.logErrors));
        host.event_log().clear();
        adapter()->LogErrors = c.logErrors;
        CrvBridgeReportFcError(baseDiscovery(), 2, 0xB0, 0x010200 << 8, 0);
        EXPECT_EQ(LoggedIds(),
                  c.logged ? std::vector<uint32_t>{0x010200B0} : std::vector<uint32_t>{});
    }
}

struct HostStatusCase {
    const char* name;
    ULONG status;
    UCHAR offLine;
    USHORT autoConfigMask;
    UCHAR mailboxReady;
    UCHAR trapState;  // DHI-2/3 (the fixture's port)
};

// Host statuses as the port's callback tells them apart: recoverable keeps the adapter on
// line; mailbox time-out and over-temperature are fatal and report every path again.
TEST_F(RecoveryTest, PortErrorCallbackClassifiesHostStatus) {
    const HostStatusCase cases[] = {
        {"non-fatal", 0, 0, 0, 0, 1},
        // Every bit of the recoverable mask 0x05200000, alone or with others.
        {"recoverable bit 21", 0x00200000, 0, 0, 1, 0},
        {"recoverable bit 24", 0x01000000, 0, 0, 1, 0},
        {"recoverable", 0x04000000, 0, 0, 1, 0},
        {"recoverable with other bits", 0x84000100, 0, 0, 1, 0},
        // Their neighbours are fatal.
        {"bit 20", 0x00100000, 1, 0x00FF, 0, 1},
        {"bit 25", 0x02000000, 1, 0x00FF, 0, 1},
        {"mailbox not answering", 0x80000000, 1, 0x00FF, 0, 1},
        {"over-temperature", 0x100, 1, 0x00FF, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adapter()->offLine = 0;
        adapter()->ioState.autoConfigMask = 0;
        adapter()->switches.mailboxReady = 1;
        adapter()->switches.trapRequested = 0;
        adapter()->switches.trapState = 0;
        CrvBridgePortErrorHandler(port(), adapter(), c.status);
        EXPECT_EQ(adapter()->offLine, c.offLine);
        EXPECT_EQ(adapter()->ioState.autoConfigMask, c.autoConfigMask);
        EXPECT_EQ(adapter()->switches.mailboxReady, c.mailboxReady);
        EXPECT_EQ(adapter()->switches.trapState, c.trapState);
        EXPECT_EQ(port()->recovering, 0);
    }
}

// The management request held for the adapter ends with the forced completion's status: BUS_RESET
// after a recoverable error, NO_HBA after a fatal one.
TEST_F(RecoveryTest, PortErrorEndsTheHeldManagementRequestWithTheStatusOfItsClass) {
    const struct {
        const char* name;
        ULONG status;
        UCHAR srbStatus;
    } cases[] = {
        {"recoverable", 0x04000000, 0x0E},
        {"mailbox not answering", 0x80000000, 0x11},
        {"over-temperature", 0x100, 0x11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        adapter()->offLine = 0;
        PSCSI_REQUEST_BLOCK held = nullptr;
        sim::storport::ScsiRequest r;
        r.address = {0, 0, 0};
        r.cdb = {0x00, 0, 0, 0, 0, 0};
        uint64_t id = Submit(r, [&](PSCSI_REQUEST_BLOCK srb) { held = srb; });
        ASSERT_NE(held, nullptr);
        adapter()->ioState.heldFcfTableSrb = held;
        CrvBridgePortErrorHandler(port(), adapter(), c.status);
        EXPECT_EQ(adapter()->ioState.heldFcfTableSrb, nullptr);
        host.run_until([&] { return storAdapter()->done(id); }, host.now() + sim::kSecond);
        ASSERT_TRUE(storAdapter()->done(id));
        EXPECT_EQ(SRB_STATUS(storAdapter()->take_result(id).srb_status), c.srbStatus);
    }
}

// While the adapter is being removed only the warm start's neutralisation is acted on.
TEST_F(RecoveryTest, RemovalIgnoresPortErrorsExceptTheWarmStartNeutralisation) {
    adapter()->powerRemoved = 1;
    CrvBridgePortErrorHandler(port(), adapter(), 0x80000000);
    EXPECT_EQ(adapter()->offLine, 0);
    CrvBridgePortErrorHandler(port(), adapter(), 0xFFFFFFFF);
    EXPECT_EQ(adapter()->offLine, 1);
    adapter()->powerRemoved = 0;
}

TEST_F(RecoveryTest, RestartIsRefusedWhileAnotherHoldsItsRequestAndAfterRelease) {
    SCSI_REQUEST_BLOCK held{}, second{};
    adapter()->ioState.heldResetSrb = &held;
    second.SrbStatus = SRB_STATUS_PENDING;
    BOOLEAN restarted = TRUE;
    EXPECT_FALSE(CrvBridgeRestartAdapter(adapter(), &second, 0, &restarted));
    EXPECT_FALSE(restarted);
    EXPECT_EQ(second.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    adapter()->ioState.heldResetSrb = nullptr;

    PVOID pool = adapter()->mainPool;
    adapter()->mainPool = nullptr;  // what the release at D3 or removal leaves
    second.SrbStatus = SRB_STATUS_PENDING;
    EXPECT_FALSE(CrvBridgeRestartAdapter(adapter(), &second, 0, &restarted));
    EXPECT_EQ(second.SrbStatus, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(adapter()->ioState.heldResetSrb, nullptr);
    adapter()->mainPool = pool;
}

// A restart holds its request for 30 ticks: the timer leaves it held through the 30th tick after
// the restart and completes it with success on the 31st.
TEST_F(RecoveryTest, RestartHoldsItsRequestUntilTheTickPastThirtyTicks) {
    // The request the restart holds, as the management reset hands it over.
    PSCSI_REQUEST_BLOCK srb = nullptr;
    sim::storport::ScsiRequest r;
    r.address = {0, 3, 0};
    r.cdb = {0x00, 0, 0, 0, 0, 0};
    r.kind = sim::storport::SrbKind::Classic;
    Submit(r, [&srb](PSCSI_REQUEST_BLOCK s) { srb = s; });
    ASSERT_NE(srb, nullptr);
    adapter()->debugSwitches |= 0x04;  // discovery is forced closed rather than waited for
    // A port that goes off line and comes back at once.
    port()->ops.PortOffLine = [](PortObject*, UCHAR) {};
    port()->ops.PortOnLine = [](PortObject* p, UCHAR) { p->onLineStatus = 0; };
    adapter()->tickCount = 1000;
    BOOLEAN restarted = FALSE;
    ASSERT_TRUE(CrvBridgeRestartAdapter(adapter(), srb, 0, &restarted)) << int(srb->SrbStatus);
    EXPECT_TRUE(restarted);
    ASSERT_EQ(adapter()->ioState.heldResetSrb, srb);
    EXPECT_EQ(adapter()->ioState.resetDueTick, 1030u);
    for (int tick = 1; tick <= 30; ++tick) {
        CrvBridgeTimeCheck(adapter(), nullptr, 0);
        ASSERT_EQ(adapter()->ioState.heldResetSrb, srb) << tick;
        ASSERT_EQ(adapter()->switches.resetActive, 1) << tick;
    }
    CrvBridgeTimeCheck(adapter(), nullptr, 0);
    EXPECT_EQ(adapter()->ioState.heldResetSrb, nullptr);
    EXPECT_EQ(adapter()->switches.resetActive, 0);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
}

// Re-applied parameters bound the port's EQ delay by 8 per MSI message in use only with AutoDelay
// on; with it off the port takes MaxEQDelay as it is.
TEST_F(RecoveryTest, ReappliedParametersBoundTheEqDelayByMessagesOnlyWithAutoDelay) {
    struct Case {
        ULONG autoDelay;
        UCHAR messages;
        USHORT maxDelay;
        USHORT expected;
    } cases[] = {
        {1, 4, 256, 32}, {0, 4, 256, 256}, {1, 64, 256, 256}, {1, 1, 5, 5}, {0, 1, 100, 100},
    };
    for (const Case& k : cases) {
        adapter()->parameterValues[CRV_ROW_AUTO_DELAY].value = k.autoDelay;
        adapter()->MaxEQDelay = k.maxDelay;
        port()->msiMessagesInUse = k.messages;
        CrvBridgeResetParameters(adapter());
        EXPECT_EQ(port()->autoDelay, k.autoDelay) << k.autoDelay << ":" << int(k.messages);
        EXPECT_EQ(port()->maxEqDelay, k.expected) << k.autoDelay << ":" << int(k.messages);
    }
}

}  // namespace
