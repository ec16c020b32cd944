// crvcna's fabric discovery on a started DHI-4 adapter, the test acting as the bridge's
// discovery DPC and one-second timer (neither is built yet): it brings the FC port layer up,
// registers a recording state handler in the base as the DPC will, and drives the ticks (tick 0
// without the adapter lock, then tick 1 for the base and every chained object under it). On a
// switch the port logs in to the fabric (INIT_VFI, FLOGI, REG_VFI), the ticks open DiscoveryId
// 0's object and start its pass; on a point-to-point link the WWPNs pick the active or the
// passive side.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/fcport/fcport.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "tests/crvcna_scenario.h"

namespace {

constexpr USHORT kElsBuffers = 4;

struct StateRecord {
    FcDiscoveryObject* discovery;
    UCHAR code;
};
std::vector<StateRecord>* states = nullptr;

void RecordState(FcDiscoveryObject* Discovery, FcNodeObject*, PVOID, UCHAR Code, USHORT) {
    states->push_back({Discovery, Code});
}

class CrvcnaFcDiscovery : public crv::testing::CrvcnaScenario {
  protected:
    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        states = &states_;
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.is_els_request())
                els_.push_back(s);
            else if (s.is_ct() && s.r_ctl == 0x02)
                ct_.push_back(s);
        });
    }
    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
        states = nullptr;
    }

    void Boot() {
        AddAdapter();
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        sim::DriverScope scope(host, "crvcna");
        uint8_t old = host.raise_irql(sim::kDispatchLevel);
        BOOLEAN ok = InitializeInDpc(a_);
        host.lower_irql(old);
        ASSERT_TRUE(ok);
    }
    // What the discovery DPC will do: the layer, its up-calls, the bridge's settings and its
    // state handler in the base's registry (copied into every object the layer opens).
    static BOOLEAN InitializeInDpc(CrvDeviceExtension* a) {
        if (!FcPortCoreInitialize(a->portObject, 0))
            return FALSE;
        FcPortCoreRegisterUpCalls(a->portObject);
        BaseDiscoveryObject* base = a->portObject->baseObject->f.baseDiscovery;
        base->shared.adapter = a;
        base->shared.elsReceiveBufferCount = kElsBuffers;
        base->shared.linkTimeOut = 30;
        base->stateHandlers[0] = {0, 1, 1, {}, RecordState, a};
        return TRUE;
    }
    // The link as the layer sees it from now on: pulled and plugged again.
    void Replug() {
        model_->set_cable(false);
        host.run_for(50 * sim::kMillisecond);
        model_->set_cable(true);
        host.run_for(500 * sim::kMillisecond);
    }

    // One second of the bridge's timer.
    static BOOLEAN TickUnderLock(PVOID, PVOID Context) {
        BaseDiscoveryObject* base = static_cast<BaseDiscoveryObject*>(Context);
        if (base->shared.ops.timer != nullptr)
            base->shared.ops.timer(base, 1);
        for (FcDiscoveryObject* d = FcPortFirstDiscovery(base); d != nullptr; d = d->shared.next)
            if (d->shared.ops.timer != nullptr)
                d->shared.ops.timer(d, 1);
        return TRUE;
    }
    void Tick() {
        {
            sim::DriverScope scope(host, "crvcna");
            uint8_t old = host.raise_irql(sim::kDispatchLevel);
            if (base()->shared.ops.timer != nullptr)
                base()->shared.ops.timer(base(), 0);
            CrvSanityRunSynchronized(a_, TickUnderLock, base(), TRUE, CRV_ALL_MESSAGES);
            host.lower_irql(old);
        }
        host.run_for(sim::kSecond);
    }

    // The CT commands the port sent to a well-known server, in order.
    std::vector<uint16_t> CtCommands(ULONG server) const {
        std::vector<uint16_t> codes;
        for (const sim::fabric::Sequence& s : ct_)
            if (s.d_id == server && s.payload.size() >= 10)
                codes.push_back(uint16_t(s.payload[8] << 8 | s.payload[9]));
        return codes;
    }
    // Whether the adapter's event ring holds the event code.
    bool EventLogged(ULONG code) const {
        for (const CrvEventLogEntry& e : a_->eventRing)
            if (e.messageId != CRV_EVENT_SLOT_FREE && (e.messageId & 0xFFFF) == code)
                return true;
        return false;
    }
    // Whether the adapter holds a registration of the RPI for the DID.
    bool Registered(USHORT rpi, ULONG did) const {
        auto it = model_->state().rpis.find(rpi);
        return it != model_->state().rpis.end() && it->second.did == did;
    }

    BaseDiscoveryObject* base() { return a_->portObject->baseObject->f.baseDiscovery; }
    BaseObject* object() { return a_->portObject->baseObject; }
    // Where the port sent its own logins of one command (a point-to-point peer sends one too).
    std::vector<ULONG> Destinations(UCHAR command) const {
        static const uint8_t ours[8] = {0x10, 0x00, 0x00, 0x00, 0xC9, 0xE2, 0x00, 0x01};
        std::vector<ULONG> dids;
        for (const sim::fabric::Sequence& s : els_)
            if (s.payload.size() >= 28 && s.payload[0] == command &&
                std::memcmp(s.payload.data() + 20, ours, 8) == 0)
                dids.push_back(s.d_id);
        return dids;
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    std::vector<StateRecord> states_;
    std::vector<sim::fabric::Sequence> els_;
    std::vector<sim::fabric::Sequence> ct_;
};

TEST_F(CrvcnaFcDiscovery, TheTicksOpenDiscoveryIdZeroAfterTheFabricLogin) {
    SetParameters("DriverTraceMask=8");  // informational events are queued
    Boot();
    RingObject* els = a_->portObject->rings[2];
    USHORT elsContexts = els->freeCount;
    Replug();
    EXPECT_EQ(els->freeCount, elsContexts);  // the FLOGI's context went back after REG_VFI
    // FLOGI to the fabric, answered by the F_Port: address of domain 2, the switch's time-outs
    // (R_A_TOV 10 s makes ELS requests wait 20 s), bound by REG_VFI.
    EXPECT_EQ(Destinations(FC_ELS_FLOGI), std::vector<ULONG>{0xFFFFFE});
    EXPECT_EQ((object()->f.myId >> 16) & 0xFF, 0x02u);
    EXPECT_EQ(base()->shared.nPortId, object()->f.myId);
    EXPECT_EQ(a_->portObject->raTov, 10000u);
    EXPECT_EQ(a_->portObject->edTov, 2000u);
    EXPECT_EQ(base()->shared.elsTimeout, 20);
    EXPECT_EQ(base()->bound, 1);
    EXPECT_EQ(base()->shared.fabricLoggedIn, 1);
    EXPECT_EQ(base()->flogiContext, nullptr);
    EXPECT_EQ(object()->f.linkFlags & FC_LINK_FLAG_FABRIC, ULONG(FC_LINK_FLAG_FABRIC));
    // Base discovery asked for phase 1; nothing is open before the ticks run.
    EXPECT_EQ(base()->shared.phaseFlags & 1, 1);
    EXPECT_EQ(FcPortFirstDiscovery(base()), nullptr);

    // Tick 1: phase 1 opens DiscoveryId 0's object with the base's settings, then asks for
    // phase 2. The base's own tick does not advance while phases are requested.
    Tick();
    FcDiscoveryObject* d = FcPortFirstDiscovery(base());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->discoveryId, 0);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(base()->DiscoveryCount, 1);
    EXPECT_EQ(base()->shared.phaseFlags, 2);
    EXPECT_EQ(base()->tickCount, 0u);
    EXPECT_EQ(std::memcmp(d->shared.wwpn, base()->shared.wwpn, 8), 0);

    // Tick 2: phase 2 starts the physical N_Port: the object opens and logs in to the name
    // server, registers there (RFT_ID, RFF_ID, RNN_ID, RSNN_NN, RSPN_ID in that order), registers
    // with the fabric controller for state changes (SCR) and asks for the FCP ports (GID_FT).
    // The switch knows no FCP port but this one, so the pass has nothing to log in to: the
    // object locks (event 225 logged), its address refreshed, and the pass settles (event 0).
    Tick();
    EXPECT_EQ(base()->shared.phaseFlags, 0);
    EXPECT_EQ(d->shared.fabricLoggedIn, 1);
    EXPECT_EQ(Destinations(FC_ELS_PLOGI), std::vector<ULONG>{0xFFFFFC});
    ASSERT_NE(d->nameServerNode, nullptr);
    EXPECT_EQ(d->nameServerNode->PortLogin, 1);
    EXPECT_EQ(CtCommands(0xFFFFFC),
              (std::vector<uint16_t>{0x0217, 0x021F, 0x0213, 0x0239, 0x0218, 0x0171}));
    const sim::fabric::NameServerEntry* entry = fabric_->name_server_entry(object()->f.myId);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_fc4_type(0x08));
    EXPECT_EQ(entry->fc4_features.at(0x08), 0x02);  // FCP initiator
    EXPECT_EQ(entry->node_name, 0x20000000C9E20001ULL);
    EXPECT_FALSE(entry->symbolic_port_name.empty());
    EXPECT_TRUE(entry->registered_for_rscn);
    EXPECT_EQ(entry->scr_function, 3);  // full registration
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->LoginSequenceRefCount, 0);
    EXPECT_EQ(d->shared.nPortId, object()->f.myId);
    EXPECT_TRUE(EventLogged(225));
    ASSERT_FALSE(states_.empty());
    EXPECT_EQ(states_.back().code, FC_STATE_PASS_SETTLED);
    EXPECT_EQ(states_.back().discovery, d);

    // From now on the base counts its ticks; the object has counted its own since it was
    // chained in tick 1.
    Tick();
    Tick();
    EXPECT_EQ(base()->tickCount, 2u);
    EXPECT_EQ(d->tickCount, 4u);

    // Link down: the base closes its objects; the object holds the name-server login, so it
    // unregisters it and stays CLOSING until the unregistration is answered.
    USHORT nsRpi = d->nameServerNode->rpi;
    EXPECT_TRUE(Registered(nsRpi, 0xFFFFFC));
    model_->set_cable(false);
    host.run_for(50 * sim::kMillisecond);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSING);
    EXPECT_EQ(d->shared.closeReason, FC_CLOSE_LINK_DOWN);
    EXPECT_FALSE(Registered(nsRpi, 0xFFFFFC));  // UNREG_RPI went to the adapter
    EXPECT_EQ(d->nameServerNode->PortLogin, 0);

    // Link up again: still bound (the binding is not released while the link is away), the
    // same address comes back, so the new FLOGI is followed by UPDATE_VPI, not INIT_VFI.
    model_->set_cable(true);
    host.run_for(500 * sim::kMillisecond);
    EXPECT_EQ(Destinations(FC_ELS_FLOGI).size(), 2u);
    ASSERT_TRUE(model_->state().last_mqe.count(0x96));
    EXPECT_EQ(model_->state().last_mqe.at(0x96)[11] & 1, 1);  // the update bit
    EXPECT_EQ(base()->flogiContext, nullptr);
}

struct PeerCase {
    const char* name;
    uint64_t peerWwpn;
    bool active;
};

class CrvcnaFcPointToPoint : public CrvcnaFcDiscovery,
                             public ::testing::WithParamInterface<PeerCase> {};

TEST_P(CrvcnaFcPointToPoint, TheGreaterPortNameIsTheActiveSide) {
    const PeerCase& c = GetParam();
    sim::fabric::TargetConfig t;
    t.name = "peer";
    t.wwpn = c.peerWwpn;
    t.wwnn = c.peerWwpn ^ 0x0100000000000000ULL;
    sim::fabric::Target& peer = fabric_->add_target(t);
    fabric_->connect_point_to_point(*port_, peer);
    Boot();
    Replug();
    ASSERT_EQ(Destinations(FC_ELS_FLOGI).size(), 1u);
    EXPECT_EQ(base()->shared.nPortToNPort, 1);
    EXPECT_EQ(base()->activeSide, c.active ? 1 : 0);
    EXPECT_EQ(base()->passiveSide, c.active ? 0 : 1);
    EXPECT_EQ(object()->f.myId, c.active ? 1u : 0u);
    EXPECT_EQ(base()->shared.nPortId, c.active ? 1u : 0u);
    EXPECT_EQ(base()->flogiContext, nullptr);
    EXPECT_EQ(base()->bound, 0);  // no fabric to bind to
    EXPECT_EQ(Dhi4AbGetPassivePlogi(a_->portObject) != 0, !c.active);
    // Both sides start base discovery; the ticks open DiscoveryId 0 in N_Port-to-N_Port mode
    // and the active side configures the link for its N_Port ID.
    EXPECT_EQ(base()->shared.phaseFlags & 1, 1);
    Tick();
    Tick();
    FcDiscoveryObject* d = FcPortFirstDiscovery(base());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->shared.nPortToNPort, 1);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_OPENING);
    EXPECT_EQ(base()->nPortConfigLinkIssued, c.active ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, CrvcnaFcPointToPoint,
                         ::testing::Values(PeerCase{"PeerLower", 0x0500000000000001ULL, true},
                                           PeerCase{"PeerHigher", 0x5000000000000001ULL, false},
                                           PeerCase{"PeerDiffersInTheLowHalf",
                                                    0x10000000C9E20002ULL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
