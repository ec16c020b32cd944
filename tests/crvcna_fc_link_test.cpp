// crvcna's FC port layer on a started DHI-4 adapter, brought up by the bridge's discovery DPC
// at the first link attention; the model's link events then run READ_TOPOLOGY, the ELS receive
// buffers, CONFIG_LINK and READ_SPARM64 on a fabric switch, close the base on link down, and on a
// public loop give the loop map to the walk.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace {

constexpr USHORT kElsBuffers = 28;  // NumElsContext 32 less the 4 the bridge keeps

class CrvcnaFcLink : public sim::testing::HostTest {
  protected:
    void SetUp() override {
        sim::testing::HostTest::SetUp();
        std::string parameters =
            std::string("PerPortTrace=1;NumElsContext=32;ScanDown=") + (scanDown ? "1" : "0");
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        sw.domain = 2;
        sw.clean_address = false;  // a changed address is bound only after R_A_TOV
        switch_ = &fabric_->add_switch(sw);
        host.registry().set_sz(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\crvcna\\Parameters\\Device",
            "DriverParameter", parameters);
        std::string error;
        miniport_ = sim::storport::Port::of(host).load("crvcna", {}, &error);
        ASSERT_NE(miniport_, nullptr) << error;
    }

    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        if (model_ != nullptr)
            model_->attach_port(nullptr);
        EXPECT_EQ(host.pool().outstanding("crvcna").size(), 0u);
        scanDown = 0;
        sim::testing::HostTest::TearDown();
    }

    // The adapter's host port, cabled by `cable`; the adapter started through Storport.
    void Start(const std::function<void(sim::fabric::HostPort&)>& cable, uint8_t hardAlpa = 0) {
        sim::fabric::HostPortConfig hp;
        hp.name = "hba0";
        hp.wwpn = 0x100000005DE20001ULL;
        hp.wwnn = 0x200000005DE20001ULL;
        hp.hard_al_pa = hardAlpa;
        port_ = fabric_->add_host_port(hp);
        cable(*port_);
        sim::corvane::Dhi4Config config;
        config.wwpn = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        config.wwnn = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        model_ = sim::corvane::add_dhi4_adapter(host, config);
        model_->attach_port(port_);
        sim::storport::StartOptions options;
        options.msix_messages = 4;
        std::string error;
        adapter_ = miniport_->start(*model_->function(), options, &error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        ASSERT_NE(a_->TraceBuffer, nullptr);
    }

    // The discovery DPC ran at the first link attention, during the start: the layer exists with
    // the bridge's settings in the base (NumElsContext 32: 28 ELS receive buffers). DiscoveryId
    // 0's object is chained here as the discovery start chains it, unless the timer's phases
    // already did.
    void InitializeLayer() {
        ASSERT_NE(a_->portObject->baseObject, nullptr);
        sim::DriverScope scope(host, "crvcna");
        uint8_t old = host.raise_irql(sim::kDispatchLevel);
        BaseDiscoveryObject* b = base();
        if (FcPortFirstDiscovery(b) == nullptr) {
            FcDiscoveryObject* d = b->discoveries[0];
            d->shared = b->shared;
            d->shared.baseMarker = 0;
            d->base = b;
            FcPortInitializeDiscoveryNames(d);
            FcPortLinkDiscoveryObject(b, d);
        }
        host.lower_irql(old);
    }
    // The link as the layer sees it from now on: pulled and plugged again.
    void Replug() {
        model_->set_cable(false);
        host.run_for(50 * sim::kMillisecond);
        model_->set_cable(true);
        host.run_for(200 * sim::kMillisecond);
    }

    BaseDiscoveryObject* base() { return a_->portObject->baseObject->f.baseDiscovery; }
    std::string Trace() {
        CrvTraceBufferHeader* ring = a_->TraceBuffer;
        return std::string(CrvTraceText(ring), ring->capacity);
    }
    size_t Pending(UCHAR ordinal) {
        PLIST_ENTRY head = &Dhi4AbGetRing(a_->portObject->rings[ordinal])->pendingReceives;
        size_t n = 0;
        for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
            ++n;
        return n;
    }
    // The DIDs of the first object's login sequence, in order.
    std::vector<ULONG> LoginSequence() {
        FcDiscoveryObject* first = FcPortFirstDiscovery(base());
        std::vector<ULONG> dids;
        for (ULONG i = 0; first != nullptr && i < first->LoginSequenceRefCount; ++i)
            dids.push_back(first->loginSequence[i] & 0xFFFFFF);
        return dids;
    }

    static inline UCHAR scanDown = 0;  // the ScanDown parameter of the next start
    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::shared_ptr<sim::fabric::HostPort> port_;
    std::shared_ptr<sim::corvane::Dhi4Adapter> model_;
    sim::storport::Miniport* miniport_ = nullptr;
    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
};

TEST_F(CrvcnaFcLink, FabricLinkUpRunsReadTopologyConfigLinkAndReadSparmAndLinkDownCloses) {
    Start([&](sim::fabric::HostPort& p) { fabric_->attach(p, *switch_); });
    InitializeLayer();
    PortObject* p = a_->portObject;
    // The module's own copies of the layer's up-calls are installed (the test's library copies
    // live at other addresses).
    EXPECT_NE(p->ops.LinkAttention, nullptr);
    EXPECT_NE(p->ops.AsynchEvent, nullptr);
    EXPECT_NE(p->ops.ContinueAsynchEvent, nullptr);
    EXPECT_NE(p->ops.OffLineHook, nullptr);
    EXPECT_NE(p->ops.AbortedExchange, nullptr);
    EXPECT_EQ(p->discovery[0], base());
    USHORT contexts = p->mbxFreeCount;

    Replug();
    const sim::corvane::Dhi4State& s = model_->state();
    ASSERT_TRUE(s.link_up);
    EXPECT_EQ(p->baseObject->f.linkEventTag, s.event_tag);
    EXPECT_EQ(base()->shared.linkUp, 1);
    EXPECT_EQ(base()->shared.pointToPoint, 1);
    EXPECT_EQ(base()->shared.loop, 0);
    EXPECT_EQ(base()->shared.linkSpeed, s.speed_gbps);
    EXPECT_EQ(base()->fcfiValid, 1);
    EXPECT_EQ(Pending(1), kElsBuffers);
    EXPECT_EQ(base()->shared.elsBuffersPosted, 1);
    // CONFIG_LINK and READ_SPARM64 went down the MQ; the service parameters (the port name at
    // bytes 16-23 of the 112) landed in the login template and the READ_SPARM64 completion
    // started the fabric login: INIT_VFI and FLOGI. The chained object kept the address of the
    // first login at the start, and the accept gives the same one back: no binding delay.
    ASSERT_TRUE(s.last_mqe.count(0x07));
    ASSERT_TRUE(s.last_mqe.count(0x8D));
    const UCHAR* login = p->baseObject->f.loginTemplate.virtualAddress;
    const UCHAR wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(login + 4 + 16, wwpn, 8), 0);
    ASSERT_TRUE(s.last_mqe.count(0xA3));  // INIT_VFI
    EXPECT_EQ(base()->deferredFlogi, nullptr);
    EXPECT_EQ((p->baseObject->f.myId >> 16) & 0xFF, 0x02u);  // an address of domain 2
    EXPECT_EQ(p->mbxFreeCount, contexts);
    EXPECT_TRUE(s.protocol_errors.empty());

    // Link down: the base closes and, with no N_Port open, leaves the fabric.
    size_t closes = Trace().find("FcPortUnBindFromFabric:");
    model_->set_cable(false);
    host.run_for(50 * sim::kMillisecond);
    EXPECT_EQ(base()->shared.linkUp, 0);
    EXPECT_EQ(base()->shared.linkDownSeen, 1);
    EXPECT_EQ(p->baseObject->f.linkEventTag, s.event_tag);
    EXPECT_NE(Trace().rfind("FcPortUnBindFromFabric:"), closes);
    EXPECT_EQ(p->mbxFreeCount, contexts);
    EXPECT_TRUE(host.violations().empty());
}

// The clean-address bit of the FLOGI accept (common service parameters word 1 bit 30) tells the
// port that its new address carries no stale state: the binding is not delayed.
TEST_F(CrvcnaFcLink, WithTheCleanAddressBitTheNewAddressIsBoundAtOnce) {
    sim::fabric::SwitchConfig sw;
    sw.name = "sw3";
    sw.domain = 3;
    sw.clean_address = true;
    sim::fabric::Switch& clean = fabric_->add_switch(sw);
    Start([&](sim::fabric::HostPort& p) { fabric_->attach(p, clean); });
    InitializeLayer();
    Replug();
    ASSERT_TRUE(model_->state().link_up);
    EXPECT_EQ((a_->portObject->baseObject->f.myId >> 16) & 0xFF, 0x03u);
    EXPECT_EQ(base()->deferredFlogi, nullptr);
    EXPECT_EQ(base()->bound, 1);
    EXPECT_TRUE(model_->state().last_mqe.count(0x9F));  // REG_VFI went down at once
    EXPECT_TRUE(host.violations().empty());
}

class CrvcnaFcLoop : public CrvcnaFcLink, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        scanDown = GetParam() ? 1 : 0;
        CrvcnaFcLink::SetUp();
    }
};

TEST_P(CrvcnaFcLoop, APublicLoopGivesItsMapToTheWalkInTheOrderAsked) {
    sim::fabric::Loop& loop = fabric_->add_loop({"l1", 4});
    fabric_->attach_loop(loop, *switch_);
    for (auto [name, alpa] : {std::pair{"t1", uint8_t(0xE8)}, std::pair{"t2", uint8_t(0x23)}}) {
        sim::fabric::TargetConfig t;
        t.name = name;
        t.wwpn = 0x2100000000000000ULL | alpa;
        t.wwnn = 0x2000000000000000ULL | alpa;
        t.hard_al_pa = alpa;
        fabric_->attach(fabric_->add_target(t), loop);
    }
    Start([&](sim::fabric::HostPort& p) { fabric_->attach(p, loop); }, 0x01);
    InitializeLayer();
    Replug();
    ASSERT_TRUE(model_->state().link_up);
    EXPECT_EQ(base()->shared.loop, 1);
    // The FL_Port's FLOGI accept keeps the granted AL_PA in the public address.
    EXPECT_EQ(a_->portObject->baseObject->f.myId & 0xFF, 0x01u);
    ASSERT_GT(base()->loopMapLength, 1u);
    ULONG myId;
    std::memcpy(&myId, model_->state().last_mqe.at(0x07).data() + 8, 4);
    EXPECT_EQ(myId, 0x01u);  // CONFIG_LINK carries the granted AL_PA

    // Fabric login on the loop is not built: the walk runs as the private-loop path runs it.
    struct Walk {
        BaseObject* base;
        ULONG installed;
    } walk = {a_->portObject->baseObject, 0};
    {
        sim::DriverScope scope(host, "crvcna");
        CrvSanityRunSynchronized(
            a_,
            [](PVOID, PVOID c) -> BOOLEAN {
                auto* w = static_cast<Walk*>(c);
                w->installed =
                    FcPortHandleLoopMap(w->base, w->base->f.baseDiscovery->loopMapLength);
                return TRUE;
            },
            &walk, TRUE, CRV_ALL_MESSAGES);
    }
    // Neither the FL_Port (0x00) nor the host's own address is a login; 0x23 and 0xE8 are.
    std::vector<ULONG> expected = {0x23, 0xE8};
    if (scanDown)
        std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(LoginSequence(), expected);
    EXPECT_EQ(walk.installed, 3u);
}

INSTANTIATE_TEST_SUITE_P(Order, CrvcnaFcLoop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ScanDown" : "Ascending");
                         });

}  // namespace
