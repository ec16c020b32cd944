// Request and control callbacks: power and PnP requests of both SRB forms for the adapter and
// for a single LUN, the release of resources (once), the request counters and their wrap, and
// adapter control (supported types within the list, stop, refused restart).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/stor_callbacks.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"

namespace {

using crv::testing::CrvAdapterTest;

// An SRB of either form, with the power or PnP fields a request carries.
class Request {
  public:
    // Zero-fills the 512 bytes first, so a field that isn't set reads as 0. The legacy form needs
    // only Length and Function; the extended form also has to describe where its data block
    // starts.
    Request(bool extended, UCHAR function) : extended_(extended), bytes_(512, 0) {
        if (!extended) {
            auto* srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(bytes_.data());
            srb->Length = sizeof(SCSI_REQUEST_BLOCK);
            srb->Function = function;
            return;
        }
        auto* srb = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(bytes_.data());
        // Function sits at the same offset in both forms, so this value is what tells a reader
        // that the SRB is extended. The real function code then goes into SrbFunction.
        srb->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
        srb->Signature = SRB_SIGNATURE;
        srb->SrbLength = 512;
        srb->SrbFunction = function;
        srb->NumSrbExData = 1;
        // The offset counts from the start of the SRB. Power and Pnp write their block at this
        // same 256, so the three places must change together; 256 keeps the block clear of the
        // header and within the 512 bytes.
        srb->SrbExDataOffset[0] = 256;
    }
    // Fills the fields for a request built with SRB_FUNCTION_POWER; nothing checks that the two
    // match. Without the adapter flag the request counts as one for a single LUN.
    void Power(STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action, bool adapter) {
        if (extended_) {
            auto* p = reinterpret_cast<PSRBEX_DATA_POWER>(bytes_.data() + 256);
            p->Type = SrbExDataTypePower;
            p->Length = SRBEX_DATA_POWER_LENGTH;
            p->DevicePowerState = state;
            p->PowerAction = action;
            p->SrbPowerFlags = adapter ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
        } else {
            // The legacy power block overlays the same bytes and starts with the same header, so
            // the Length and Function set by the constructor stay valid.
            auto* p = reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(bytes_.data());
            p->DevicePowerState = state;
            p->PowerAction = action;
            p->SrbPowerFlags = adapter ? SRB_POWER_FLAGS_ADAPTER_REQUEST : 0;
        }
    }
    void Pnp(STOR_PNP_ACTION action, bool adapter) {
        if (extended_) {
            auto* p = reinterpret_cast<PSRBEX_DATA_PNP>(bytes_.data() + 256);
            p->Type = SrbExDataTypePnP;
            p->Length = SRBEX_DATA_PNP_LENGTH;
            p->PnPAction = action;
            p->SrbPnPFlags = adapter ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
        } else {
            auto* p = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(bytes_.data());
            p->PnPAction = action;
            p->SrbPnPFlags = adapter ? SRB_PNP_FLAGS_ADAPTER_REQUEST : 0;
        }
    }
    PVOID srb() { return bytes_.data(); }
    // SrbStatus is the fourth byte in both forms, after the two-byte Length and the one-byte
    // Function. It starts as 0, so a success status shows that the callback wrote it.
    UCHAR status() { return bytes_[3]; }

  private:
    bool extended_;
    std::vector<uint8_t> bytes_;
};

class StorCallbacksTest : public CrvAdapterTest {
  protected:
    // Gives the adapter a real pool, so that a release can be seen as mainPool turning null.
    void SetUp() override {
        CommonRing();
        CrvDeviceExtension* a = adapter();
        a->mainPoolSize = 4096;
        ASSERT_EQ(StorPortAllocatePool(a, a->mainPoolSize, CRV_POOL_TAG, &a->mainPool),
                  STOR_STATUS_SUCCESS);
    }
    // The hibernate cases end with powerHibernating set and the pool still held, so the flag is
    // cleared before the release. Tests that have already released the pool come through here too
    // and rely on the release skipping it. The base class goes last because the adapter is still
    // in use until then.
    void TearDown() override {
        CrvDeviceExtension* a = adapter();
        a->powerHibernating = 0;
        CrvStorFreeResources(a);
        CrvAdapterTest::TearDown();
    }
};

// One request and the adapter state expected after it. Rows with pnp false ignore pnpAction, and
// rows with pnp true ignore state and action; those columns only hold fillers.
struct PowerCase {
    const char* name;
    bool extended;
    bool pnp;
    STOR_DEVICE_POWER_STATE state;
    STOR_POWER_ACTION action;
    STOR_PNP_ACTION pnpAction;
    bool forAdapter;
    // Expected afterwards.
    UCHAR removed, hibernating, shuttingDown, surpriseRemoved;
    // Whether mainPool must be null afterwards.
    bool released;
};

// Hibernation sets removed and hibernating but keeps the pool, while shutdown and removal give it
// up. An ordinary StorRemoveDevice is expected to set surpriseRemoved as well. Rows with
// forAdapter false expect every flag to stay 0.
const PowerCase kPowerCases[] = {
    {"D3HibernateKeepsResources", false, false, StorPowerDeviceD3, StorPowerActionHibernate,
     StorStartDevice, true, 1, 1, 0, 0, false},
    {"D3HibernateKeepsResourcesEx", true, false, StorPowerDeviceD3, StorPowerActionHibernate,
     StorStartDevice, true, 1, 1, 0, 0, false},
    {"D3ShutdownReleases", false, false, StorPowerDeviceD3, StorPowerActionShutdown,
     StorStartDevice, true, 1, 0, 1, 0, true},
    {"D3ShutdownReleasesEx", true, false, StorPowerDeviceD3, StorPowerActionShutdownOff,
     StorStartDevice, true, 1, 0, 1, 0, true},
    {"D3ForALunChangesNothing", false, false, StorPowerDeviceD3, StorPowerActionShutdown,
     StorStartDevice, false, 0, 0, 0, 0, false},
    {"D3ForALunChangesNothingEx", true, false, StorPowerDeviceD3, StorPowerActionNone,
     StorStartDevice, false, 0, 0, 0, 0, false},
    {"RemovalReleases", false, true, StorPowerDeviceUnspecified, StorPowerActionNone,
     StorRemoveDevice, true, 1, 0, 0, 1, true},
    {"SurpriseRemovalReleasesEx", true, true, StorPowerDeviceUnspecified, StorPowerActionNone,
     StorSurpriseRemoval, true, 1, 0, 0, 1, true},
    {"RemovalOfALunChangesNothing", false, true, StorPowerDeviceUnspecified, StorPowerActionNone,
     StorRemoveDevice, false, 0, 0, 0, 0, false},
    {"RemovalOfALunChangesNothingEx", true, true, StorPowerDeviceUnspecified, StorPowerActionNone,
     StorSurpriseRemoval, false, 0, 0, 0, 0, false},
};

class PowerAndPnp : public StorCallbacksTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerAndPnp, OnlyTheAdaptersOwnRequestStopsIt) {
    const PowerCase& k = GetParam();
    CrvDeviceExtension* a = adapter();
    // The function code and the branch below both follow k.pnp, which keeps the request's header
    // in step with its data.
    Request r(k.extended, k.pnp ? SRB_FUNCTION_PNP : SRB_FUNCTION_POWER);
    if (k.pnp) {
        r.Pnp(k.pnpAction, k.forAdapter);
        CrvStorPnPStateNotification(a, r.srb());
    } else {
        r.Power(k.state, k.action, k.forAdapter);
        CrvStorPowerStateNotification(a, r.srb());
    }
    EXPECT_EQ(r.status(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(a->powerRemoved, k.removed);
    EXPECT_EQ(a->powerHibernating, k.hibernating);
    EXPECT_EQ(a->powerShuttingDown, k.shuttingDown);
    EXPECT_EQ(a->powerSurpriseRemoved, k.surpriseRemoved);
    EXPECT_EQ(a->mainPool == nullptr, k.released);
    // The stopped switch has no column of its own because it must match the removed flag in every
    // row.
    EXPECT_EQ(a->switches.stopped, k.removed);
}

INSTANTIATE_TEST_SUITE_P(Requests, PowerAndPnp, ::testing::ValuesIn(kPowerCases),
                         [](const ::testing::TestParamInfo<PowerCase>& info) {
                             // The row name becomes part of the test name, so it must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST_F(StorCallbacksTest, D0AfterD3ClearsTheRemovalFlags) {
    CrvDeviceExtension* a = adapter();
    // D3 goes in the legacy form and D0 in the extended one, so the flags set through one form
    // must be cleared through the other. Sleep is expected to set the hibernating flag just as
    // hibernation does.
    Request d3(false, SRB_FUNCTION_POWER);
    d3.Power(StorPowerDeviceD3, StorPowerActionSleep, true);
    CrvStorPowerStateNotification(a, d3.srb());
    EXPECT_EQ(a->powerRemoved, 1);
    EXPECT_EQ(a->powerHibernating, 1);
    Request d0(true, SRB_FUNCTION_POWER);
    d0.Power(StorPowerDeviceD0, StorPowerActionNone, true);
    CrvStorPowerStateNotification(a, d0.srb());
    EXPECT_EQ(a->powerRemoved, 0);
    EXPECT_EQ(a->powerHibernating, 0);
    // Sleep kept the pool, so it is still there after the return to D0.
    EXPECT_NE(a->mainPool, nullptr);
}

TEST_F(StorCallbacksTest, ReleaseSkipsWhatIsAlreadyReleased) {
    CrvDeviceExtension* a = adapter();
    CrvStorFreeResources(a);
    EXPECT_EQ(a->mainPool, nullptr);
    CrvStorFreeResources(a);  // a second release frees nothing twice
    EXPECT_EQ(a->mainPool, nullptr);
}

// ---- counters ----

TEST_F(StorCallbacksTest, RequestsAreCountedByDirectionAndACounterAtItsLimitWraps) {
    CrvDeviceExtension* a = adapter();
    CrvStorResetFC4Counters(a);
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.DataTransferLength = 512;
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    CrvStorCountSrb(a, &srb);
    srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    CrvStorCountSrb(a, &srb);
    // SrbFlags still says data out here, so this also proves that a zero length outweighs the
    // direction.
    srb.DataTransferLength = 0;  // no data: control
    CrvStorCountSrb(a, &srb);
    EXPECT_EQ(a->readRequests, 1u);
    EXPECT_EQ(a->writeRequests, 1u);
    EXPECT_EQ(a->controlRequests, 1u);
    // The counter stands at 2^63 - 1, so one more read must give 0. The length and direction are
    // set again below because the control request left them at 0 and data out.
    a->readRequests = 0x7FFFFFFFFFFFFFFFULL;
    srb.DataTransferLength = 512;
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    CrvStorCountSrb(a, &srb);
    EXPECT_EQ(a->readRequests, 0u);
    // One below the limit must still reach the limit itself, which catches a wrap that comes one
    // step early.
    a->readRequests = 0x7FFFFFFFFFFFFFFEULL;
    CrvStorCountSrb(a, &srb);
    EXPECT_EQ(a->readRequests, 0x7FFFFFFFFFFFFFFFULL);
}

// ---- adapter control ----

TEST_F(StorCallbacksTest, SupportedControlTypesAreTheFirstFiveWithinTheList) {
    // A list of 3 is shorter than the five supported types, so it tests the bound; a list of 8 is
    // longer, so entries 5 to 7 must be written as FALSE.
    for (ULONG max : {3u, 8u}) {
        // The 0xEE fill differs from both TRUE and FALSE, so an untouched entry shows. The 16
        // extra bytes leave room for the entries and for the guard entry at index max.
        std::vector<uint8_t> buffer(sizeof(SCSI_SUPPORTED_CONTROL_TYPE_LIST) + 16, 0xEE);
        auto* list = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(buffer.data());
        list->MaxControlType = max;
        EXPECT_EQ(CrvStorAdapterControl(adapter(), ScsiQuerySupportedControlTypes, list),
                  ScsiAdapterControlSuccess);
        for (ULONG i = 0; i < max; ++i)
            EXPECT_EQ(list->SupportedTypeList[i], i < 5 ? TRUE : FALSE) << max << " " << i;
        EXPECT_EQ(list->SupportedTypeList[max], 0xEE);  // nothing written past the list
    }
}

// The stubs are plain function pointers with no context argument, so they record into this shared
// list. A test that uses it must clear it first.
std::vector<std::string> portCalls;
void StubOffLine(PortObject*, UCHAR Flags) {
    portCalls.push_back("offline " + std::to_string(Flags));
}
// Records shuttingDown at the moment of the call, since the flag is back to 0 by the time the test
// can look at it.
void StubShutdown(PortObject* Port, UCHAR Hibernate, UCHAR) {
    portCalls.push_back("shutdown " + std::to_string(Hibernate) + " while shutting down " +
                        std::to_string(Port->shuttingDown));
}

// Stop takes the port off line with the shutdown mask and shuts it down; a restart of an adapter
// whose memory is released is unsuccessful, leaving PnP to start it again.
TEST_F(StorCallbacksTest, StopShutsThePortDownAndARestartAfterReleaseIsUnsuccessful) {
    CrvDeviceExtension* a = adapter();
    // Zeroed memory stands for the port, with only the two operations that stop needs filled in.
    std::vector<uint8_t> memory(sizeof(PortObject), 0);
    auto* port = reinterpret_cast<PortObject*>(memory.data());
    port->ops.PortOffLine = StubOffLine;
    port->ops.PortShutdown = StubShutdown;
    a->portObject = port;
    portCalls.clear();
    // A control type outside the supported ones still succeeds and must leave the adapter running.
    EXPECT_EQ(CrvStorAdapterControl(a, ScsiSetBootConfig, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(a->switches.stopped, 0);
    EXPECT_EQ(CrvStorAdapterControl(a, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_EQ(a->switches.stopped, 1);
    EXPECT_EQ(a->switches.shutDown, 1);
    EXPECT_EQ(port->shuttingDown, 0);
    // The comparison covers order as well as content: the port goes off line before it is shut
    // down.
    EXPECT_EQ(portCalls,
              (std::vector<std::string>{"offline 32", "shutdown 0 while shutting down 1"}));
    // The pool is set aside rather than freed, so restart sees a released adapter while the
    // pointer can be put back for TearDown.
    PVOID pool = a->mainPool;
    a->mainPool = nullptr;
    EXPECT_EQ(CrvStorAdapterControl(a, ScsiRestartAdapter, nullptr),
              ScsiAdapterControlUnsuccessful);
    a->mainPool = pool;
    // The port lives in a local vector that ends with this test, so it is detached before TearDown
    // uses the adapter again.
    a->portObject = nullptr;
    EXPECT_EQ(CrvStorAdapterControl(a, ScsiRestartAdapter, nullptr),
              ScsiAdapterControlSuccess);  // no port: nothing to do
}

}  // namespace
