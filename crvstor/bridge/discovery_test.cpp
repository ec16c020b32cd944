// The discovery DPC: queued with a pointer to its identifier slot, it starts discovery for that
// identifier; a duplicate event (a discovery reference held, or a start of the identifier
// running) and an identifier outside the port's table are refused without touching the adapter
// state. The start itself on a built port: the base configured, the handler registered, the
// link event continued under the lock.
#include <gtest/gtest.h>

#include <string>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/find_adapter.h"
#include "crvstor/hostif/port_object.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/host.h"

namespace {

using crv::testing::CrvAdapterTest;

struct DpcCase {
    const char* name;
    ULONG ident;
    bool referenceHeld;  // the port already holds a discovery reference for the identifier
    const char* trace;
};

const DpcCase kDpcs[] = {
    {"EventWhileTheIdentifiersStartRunsIsRefused", 3, false,
     "CrvBridgeStartDiscoveryDPC: Duplicate discovery event: Ident: 3..."},
    {"DuplicateEventIsRefused", 0, true,
     "CrvBridgeStartDiscoveryDPC: Duplicate discovery event: Ident: 0..."},
    {"IdentifierBeyondTheTableIsRefused", 16, false,
     "CrvBridgeStartDiscoveryDPC: No port or identifier out of range: Ident: 16..."},
};

class DiscoveryDpc : public CrvAdapterTest, public ::testing::WithParamInterface<DpcCase> {};

TEST_P(DiscoveryDpc, StartsDiscoveryForTheIdentifierItsSlotHolds) {
    const DpcCase& k = GetParam();
    CrvDeviceExtension* a = adapter();
    CommonRing();
    ASSERT_TRUE(CrvStorPassiveInitialization(a));
    // Only the port's discovery table is read: a zeroed port object stands in for a built one.
    PortObject port{};
    BaseDiscoveryObject* held = reinterpret_cast<BaseDiscoveryObject*>(&port);
    if (k.referenceHeld)
        port.discovery[k.ident] = held;
    a->portObject = &port;
    a->devState = 8;
    if (!k.referenceHeld && k.ident < CRV_DISCOVERY_DPCS)
        a->discoveryStarting[k.ident] = 1;  // a DPC of the identifier is inside its start
    ULONG slot = k.ident;
    ASSERT_TRUE(
        StorPortIssueDpc(a, &a->discoveryDpcs[k.ident % CRV_DISCOVERY_DPCS], &slot, nullptr));
    host.run_for(sim::kMillisecond);
    std::string enter =
        "CrvBridgeStartDiscoveryDPC: Discovery event: Ident: " + std::to_string(k.ident) + "...";
    EXPECT_TRUE(CommonRing().contains("CrvStorDPC: Enter: SysArg1 "));
    EXPECT_TRUE(CommonRing().contains(enter)) << enter;
    EXPECT_TRUE(CommonRing().contains(k.trace)) << k.trace;
    EXPECT_EQ(a->devState, 8u);
    a->portObject = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Events, DiscoveryDpc, ::testing::ValuesIn(kDpcs),
                         [](const ::testing::TestParamInfo<DpcCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CrvAdapterTest, DiscoveryDpcWithoutAnIdentifierDoesNothing) {
    CrvDeviceExtension* a = adapter();
    CommonRing();
    ASSERT_TRUE(CrvStorPassiveInitialization(a));
    ASSERT_TRUE(StorPortIssueDpc(a, &a->discoveryDpcs[0], nullptr, nullptr));
    host.run_for(sim::kMillisecond);
    EXPECT_TRUE(CommonRing().contains("CrvStorDPC: Enter: SysArg1 0: SysArg2: 0.."));
    EXPECT_FALSE(CommonRing().contains("CrvBridgeStartDiscoveryDPC"));
}

}  // namespace
