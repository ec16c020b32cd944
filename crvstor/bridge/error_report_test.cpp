// The bridge's error reporters (the LogErrors gate, the Storport error-log entry and the trace)
// and the record of the adapter's resource pools.
#include <gtest/gtest.h>

#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/event_log.h"

namespace {

using crv::testing::CrvAdapterTest;

// Drives the reporters with chosen LogErrors values and reads the result back from the simulated
// host's event log and the trace ring. LoggedIds checks the fixed parts of every record and
// returns the unique ids, so each test compares only those. The last test covers the adapter's
// resource pool lookup.
class ErrorReportTest : public CrvAdapterTest {
  protected:
    std::vector<uint32_t> LoggedIds() {
        std::vector<uint32_t> ids;
        for (const sim::EventRecord& e : host.event_log().records()) {
            EXPECT_EQ(e.source, sim::EventSource::StorPortLogError);
            EXPECT_EQ(e.error_code, static_cast<uint32_t>(SP_INTERNAL_ADAPTER_ERROR));
            // One sum covers three fields: adapter-level reports carry no device address, so path,
            // target and LUN are all expected to be zero.
            EXPECT_EQ(e.path_id + e.target_id + e.lun, 0u);
            ids.push_back(e.unique_id);
        }
        return ids;
    }
};

TEST_F(ErrorReportTest, ReportsReachTheLogWhenLogErrorsIsAtMostTheirSeverity) {
    struct Case {
        UCHAR logErrors;
        UCHAR severity;
        // The pairs cover both sides of the gate: equal values are logged, and so is 2 against
        // severity 3, but 4 against 3 is not.
        bool logged;
    } cases[] = {{3, 3, true}, {3, 2, false}, {3, 0, false},
                 {0, 0, true}, {2, 3, true},  {4, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "LogErrors " << int(c.logErrors) << " severity " << int(c.severity));
        // Records of the previous case would otherwise be counted in this one.
        host.event_log().clear();
        adapter()->LogErrors = c.logErrors;
        CrvBridgeReportError(adapter(), c.severity, 0xA1, 0x300);
        // The unique id is the identifier ORed with the value: 0xA1 | 0x300 = 0x3A1.
        EXPECT_EQ(LoggedIds(), c.logged ? std::vector<uint32_t>{0x3A1} : std::vector<uint32_t>{});
    }
}

TEST_F(ErrorReportTest, HostInterfaceReportsGoThroughThePortsUpperContext) {
    crv::testing::TraceRing& common = CommonRing();
    adapter()->LogErrors = 3;
    PortObject port{};
    port.upperContext = adapter();
    // The identifier is decimal here: 23 is 0x17, and 0x17 | 0x1100 gives the 0x1117 expected
    // below.
    CrvBridgeReportDhiError(&port, 3, 23, 0x1100);
    CrvBridgeReportDhiError(&port, 2, 33, 0);  // below LogErrors: neither logged nor traced
    CrvBridgeReportError(adapter(), 3, 0xC5, 0x1100);
    EXPECT_EQ(LoggedIds(), (std::vector<uint32_t>{0x1117, 0x11C5}));
    EXPECT_TRUE(common.contains("CrvBridgeReportDhiError: Error reported: ident: 1117..."));
    EXPECT_TRUE(common.contains("CrvBridgeReportError: Error reported: ident: 11C5..."));
    // Identifier 33 is 0x21, so this text would appear if the suppressed report had been traced.
    EXPECT_FALSE(common.contains("ident: 21..."));
    // A port without an adapter, a null port and a null adapter must all return quietly, leaving
    // the log at two records.
    port.upperContext = nullptr;
    CrvBridgeReportDhiError(&port, 3, 23, 0);
    CrvBridgeReportDhiError(nullptr, 3, 23, 0);
    CrvBridgeReportError(nullptr, 3, 0xC5, 0);
    EXPECT_EQ(LoggedIds().size(), 2u);
}

TEST_F(ErrorReportTest, ResourcePoolsAreLookedUpByKind) {
    int pool0 = 0, pool1 = 0;
    CrvBridgeInitResourcePools(adapter(), &pool0, &pool1);
    EXPECT_EQ(CrvBridgeGetResourcePool(adapter(), 0), &pool0);
    EXPECT_EQ(CrvBridgeGetResourcePool(adapter(), 1), &pool1);
    EXPECT_EQ(CrvBridgeGetResourcePool(adapter(), 2), nullptr);
    EXPECT_EQ(CrvBridgeGetResourcePool(adapter(), 255), nullptr);
    // The pools are locals of this test, so their addresses are removed from the adapter before
    // they go out of scope.
    CrvBridgeInitResourcePools(adapter(), nullptr, nullptr);
}

}  // namespace
