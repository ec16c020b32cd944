// crvcna's fabric discovery on a started DHI-4 adapter, the test acting as the bridge's
// discovery DPC and one-second timer (neither is built yet): it brings the FC port layer up,
// registers a recording state handler in the base as the DPC will, and drives the ticks (tick 0
// without the adapter lock, then tick 1 for the base and every chained object under it). On a
// switch the port logs in to the fabric (INIT_VFI, FLOGI, REG_VFI), the ticks open DiscoveryId
// 0's object and start its pass; on a point-to-point link the WWPNs pick the active or the
// passive side.
#include <algorithm>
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
#include "sim/fabric/nvme/nvme.h"
#include "tests/crvcna_scenario.h"

namespace {

struct StateRecord {
    FcDiscoveryObject* discovery;
    FcNodeObject* node;
    UCHAR code;
};
std::vector<StateRecord>* states = nullptr;

void RecordState(FcDiscoveryObject* Discovery, FcNodeObject* Node, PVOID, UCHAR Code, USHORT) {
    states->push_back({Discovery, Node, Code});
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

    // Starts the adapter with its cable pulled: the start's bus scan waits out asynchronous
    // initialisation with no FC port layer yet. The first link attention (Replug) queues the
    // bridge's discovery DPC, which brings the layer up with the bridge's settings and state
    // handler; the test's recorder takes the next slot of the base's registry (copied into every
    // object the layer opens).
    void Boot() {
        AddAdapter();
        model_->set_cable(false);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
    }
    void Record() {
        BaseDiscoveryObject* b = a_->portObject->baseObject != nullptr
                                     ? a_->portObject->baseObject->f.baseDiscovery
                                     : nullptr;
        ASSERT_NE(b, nullptr);
        if (!b->stateHandlers[1].active)
            b->stateHandlers[1] = {0, 1, 1, {}, RecordState, a_};
    }
    // Boots with the parameters and runs the first pass: the fabric login, then the two ticks
    // that open DiscoveryId 0's object and log in to what the name server names. Its object.
    FcDiscoveryObject* FirstPass(const std::string& parameters) {
        SetParameters(parameters);
        Boot();
        if (a_ == nullptr)
            return nullptr;
        Replug();
        Tick();
        Tick();
        return FcPortFirstDiscovery(base());
    }
    // The link as the layer sees it from now on: pulled and plugged again, just after a tick
    // of the bridge's timer.
    void Replug() {
        model_->set_cable(false);
        host.run_for(50 * sim::kMillisecond);
        NextTick();
        model_->set_cable(true);
        host.run_for(500 * sim::kMillisecond);
        Record();
    }
    void NextTick() {
        ULONG tick = a_->tickCount;
        ASSERT_TRUE(
            host.run_until([&] { return a_->tickCount != tick; }, host.now() + 2 * sim::kSecond));
    }
    // One second of the bridge's timer: its tick, then the time until just before the next.
    void Tick() {
        NextTick();
        host.run_for(900 * sim::kMillisecond);
    }

    // Where the port sent its requests of one ELS command from its own address.
    std::vector<ULONG> Sent(UCHAR command) const {
        std::vector<ULONG> dids;
        for (const sim::fabric::Sequence& s : els_)
            if (!s.payload.empty() && s.payload[0] == command &&
                s.s_id == (a_->portObject->baseObject->f.myId & 0xFFFFFF))
                dids.push_back(s.d_id);
        return dids;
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
        static const uint8_t ours[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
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
    SetParameters("DriverTraceMask=8;EnableFDMI=0");  // informational events queued, no FDMI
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
    EXPECT_EQ(entry->node_name, 0x200000005DE20001ULL);
    EXPECT_FALSE(entry->symbolic_port_name.empty());
    // The symbolic node name the name server keeps is the one built at discovery start.
    EXPECT_EQ(entry->symbolic_node_name, std::string(a_->symbolicNodeName));
    EXPECT_EQ(entry->symbolic_node_name.rfind("Corvane ", 0), 0u);
    EXPECT_NE(entry->symbolic_node_name.find(" FV"), std::string::npos);
    EXPECT_NE(entry->symbolic_node_name.find(" DVcrvcna 1.0.0.0"), std::string::npos);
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
    // unregisters it and is CLOSED once the adapter has answered the unregistration.
    USHORT nsRpi = d->nameServerNode->rpi;
    EXPECT_TRUE(Registered(nsRpi, 0xFFFFFC));
    USHORT vpi = base()->vpi;
    USHORT vfi = base()->vfi;
    ASSERT_TRUE(model_->state().vpis.count(vpi));
    ASSERT_TRUE(model_->state().vfis.count(vfi));
    model_->set_cable(false);
    host.run_for(50 * sim::kMillisecond);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(d->LoginRefCount, 0);
    EXPECT_EQ(d->shared.closeReason, FC_CLOSE_LINK_DOWN);
    EXPECT_FALSE(Registered(nsRpi, 0xFFFFFC));  // UNREG_RPI went to the adapter
    EXPECT_EQ(d->nameServerNode->PortLogin, 0);

    // Leaving the fabric released the base's VPI and then its VFI at the adapter; the FC
    // port's default FCFI stays registered.
    EXPECT_FALSE(model_->state().vpis.count(vpi));
    EXPECT_FALSE(model_->state().vfis.count(vfi));
    EXPECT_FALSE(model_->state().fcfis.empty());
    EXPECT_EQ(base()->bound, 0);

    // Link up again: a new binding (INIT_VFI, FLOGI, REG_VFI) under the same address.
    ULONG address = d->shared.nPortId;
    model_->set_cable(true);
    host.run_for(500 * sim::kMillisecond);
    EXPECT_EQ(Destinations(FC_ELS_FLOGI).size(), 2u);
    EXPECT_EQ(base()->bound, 1);
    EXPECT_TRUE(model_->state().vfis.count(base()->vfi));
    EXPECT_EQ(base()->shared.nPortId, address);
    EXPECT_EQ(base()->flogiContext, nullptr);
}

// Four FCP targets on the switch: one with FCP-2 error recovery, one that is an initiator too.
struct TargetCase {
    const char* name;
    uint64_t wwpn;
    sim::fabric::PortRole role;
    bool retry;
    UCHAR typeMask;  // 1 FCP target, 2 FCP initiator
};
const TargetCase kTargets[] = {
    {"t1", 0x5000000000000011ULL, sim::fabric::PortRole::kTarget, false, 1},
    {"tape", 0x5000000000000012ULL, sim::fabric::PortRole::kTarget, true, 1},
    {"both", 0x5000000000000013ULL, sim::fabric::PortRole::kTargetAndInitiator, false, 3},
    {"t4", 0x5000000000000014ULL, sim::fabric::PortRole::kTarget, false, 1},
};

std::vector<sim::fabric::Target*> AddTargets(sim::fabric::Fabric& fabric, sim::fabric::Switch& sw) {
    std::vector<sim::fabric::Target*> targets;
    for (const TargetCase& c : kTargets) {
        sim::fabric::TargetConfig t;
        t.name = c.name;
        t.wwpn = c.wwpn;
        t.wwnn = c.wwpn ^ 0x0100000000000000ULL;
        t.role = c.role;
        t.retry = c.retry;
        sim::fabric::Target& target = fabric.add_target(t);
        fabric.attach(target, sw);
        targets.push_back(&target);
    }
    return targets;
}

// The first pass on a switch with the four FCP targets and an NVMe-over-FC subsystem port, FDMI-2
// on: the fabric login, the name-server registrations, SCR, FDMI at the management server, and
// GID_FT for FCP; every FCP target logged in with PLOGI, REG_RPI and PRLI and reported NODE UP.
// NVMe is not configured on the port (its initialisation is not built), so the NVMe port, which
// registers FC-4 type 0x28 only, is not asked for and gets no login.
TEST_F(CrvcnaFcDiscovery, EveryFcpTargetIsLoggedInAndTheFcp2TargetOutlivesALinkBounce) {
    std::vector<sim::fabric::Target*> targets = AddTargets(*fabric_, *switch_);
    sim::fabric::nvme::NvmePortConfig nvmeConfig;
    nvmeConfig.port.name = "nvme";
    nvmeConfig.port.wwpn = 0x5000000000000021ULL;
    nvmeConfig.port.wwnn = 0x5100000000000021ULL;
    sim::fabric::nvme::SubsystemConfig subsystem;
    subsystem.nqn = "nqn.2026-12.sim:subsystem1";
    subsystem.namespaces.push_back({});
    nvmeConfig.subsystems.push_back(subsystem);
    sim::fabric::nvme::NvmePort& nvme = sim::fabric::nvme::add_nvme_port(*fabric_, nvmeConfig);
    fabric_->attach(nvme.target(), *switch_);
    FcDiscoveryObject* d = FirstPass("DriverTraceMask=8;EnableFDMI=2");
    ASSERT_NE(d, nullptr);
    const ULONG me = object()->f.myId & 0xFFFFFF;

    // Registered at the name server (RFT_ID, RFF_ID, RNN_ID, RSNN_NN, RSPN_ID) and for state
    // changes at the fabric controller, then GID_FT for FC-4 type 0x08 only.
    EXPECT_EQ(CtCommands(0xFFFFFC),
              (std::vector<uint16_t>{0x0217, 0x021F, 0x0213, 0x0239, 0x0218, 0x0171}));
    std::vector<uint8_t> gidFtTypes;  // byte 19: the FC-4 type GID_FT asks for
    for (const sim::fabric::Sequence& q : ct_)
        if (q.d_id == 0xFFFFFC && q.payload.size() >= 20 && q.payload[8] == 0x01 &&
            q.payload[9] == 0x71)
            gidFtTypes.push_back(q.payload[19]);
    EXPECT_EQ(gidFtTypes, std::vector<uint8_t>{0x08});
    const sim::fabric::NameServerEntry* entry = fabric_->name_server_entry(me);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_fc4_type(0x08));
    EXPECT_FALSE(entry->is_fc4_type(0x28));
    EXPECT_TRUE(entry->registered_for_rscn);
    EXPECT_EQ(entry->scr_function, 3);
    EXPECT_EQ(Sent(0x62), std::vector<ULONG>{0xFFFFFD});  // SCR

    // FDMI-2 at the management server: the HBA with this port, and the port's attributes.
    EXPECT_EQ(CtCommands(0xFFFFFA), (std::vector<uint16_t>{0x0300, 0x0310, 0x0200, 0x0211}));
    const sim::fabric::FdmiHba* hba = fabric_->fdmi_hba(0x100000005DE20001ULL);
    ASSERT_NE(hba, nullptr);
    EXPECT_EQ(hba->ports, std::vector<sim::fabric::Wwn>{0x100000005DE20001ULL});
    ASSERT_TRUE(hba->attributes.count(0x0001));
    EXPECT_EQ(hba->attributes.at(0x0001),
              (std::vector<uint8_t>{0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01}));
    const sim::fabric::FdmiPort* fdmiPort = fabric_->fdmi_port(0x100000005DE20001ULL);
    ASSERT_NE(fdmiPort, nullptr);
    ASSERT_TRUE(fdmiPort->attributes.count(0x0008));
    EXPECT_EQ(fdmiPort->attributes.at(0x0008),
              (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01}));

    // GID_FT named the four targets (and this port): each got PLOGI, REG_RPI and PRLI.
    std::vector<ULONG> plogis = Destinations(FC_ELS_PLOGI);
    EXPECT_EQ(std::count(plogis.begin(), plogis.end(), nvme.target().port_id()), 0);
    EXPECT_EQ(FcPortFindNode(d, nvme.target().port_id()), nullptr);
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(kTargets[i].name);
        ULONG did = targets[i]->port_id();
        EXPECT_EQ(std::count(plogis.begin(), plogis.end(), did), 1);
        FcNodeObject* node = FcPortFindNode(d, did);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->PortLogin, 1);
        EXPECT_EQ(node->ProcessLogin, 1);
        EXPECT_TRUE(Registered(node->rpi, did));
        EXPECT_TRUE(targets[i]->process_logged_in(me));
        EXPECT_EQ(node->TypeMask, kTargets[i].typeMask);
        EXPECT_EQ(node->InitiatorTarget, kTargets[i].typeMask == 3 ? 1 : 0);
        EXPECT_EQ(node->Fcp2Recovery, kTargets[i].retry ? 1 : 0);
        size_t up = 0;
        for (const StateRecord& r : states_)
            up += r.code == FC_STATE_NODE_UP && r.node == node;
        EXPECT_EQ(up, 1u);  // NODE UP once per FCP target
    }
    EXPECT_EQ(Sent(0x20).size(), targets.size());  // PRLI
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->LoginRefCount, targets.size() + 2);  // the targets, name and management servers
    EXPECT_TRUE(EventLogged(225));
    ASSERT_FALSE(states_.empty());
    EXPECT_EQ(states_.back().code, FC_STATE_PASS_SETTLED);

    // Link down: the FCP-2 target stays logged in under the link timer; the others are
    // unregistered with their RPIs kept for the release tick. Once the adapter has answered the
    // unregistrations only the FCP-2 login is held, for ADISC recovery, and the object is CLOSED.
    ULONG tapeDid = targets[1]->port_id();
    FcNodeObject* tape = FcPortFindNode(d, tapeDid);
    FcNodeObject* plain = FcPortFindNode(d, targets[0]->port_id());
    USHORT plainRpi = plain->rpi;
    model_->set_cable(false);
    host.run_for(50 * sim::kMillisecond);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_CLOSED);
    EXPECT_EQ(d->LoginRefCount, 1);
    EXPECT_EQ(tape->PortLogin, 1);
    EXPECT_EQ(tape->AdiscRef, 1);
    EXPECT_EQ(d->AdiscRefCount, 1);
    EXPECT_EQ(d->linkTimerActive, 1);
    EXPECT_FALSE(Registered(plainRpi, targets[0]->port_id()));  // UNREG_RPI went down
    EXPECT_EQ(plain->RpiReserved, 1);                           // the RPI itself is kept
    EXPECT_EQ(plain->rpi, plainRpi);

    // Link up well within the link timer: the same address comes back while the port is still
    // bound, so the new FLOGI is followed by UPDATE_VPI; the FCP-2 target is still logged in
    // with its registration, waiting for its re-validation.
    size_t flogis = Destinations(FC_ELS_FLOGI).size();
    model_->set_cable(true);
    host.run_for(500 * sim::kMillisecond);
    EXPECT_EQ(Destinations(FC_ELS_FLOGI).size(), flogis + 1);
    ASSERT_TRUE(model_->state().last_mqe.count(0x96));
    EXPECT_EQ(model_->state().last_mqe.at(0x96)[11] & 1, 1);  // the update bit
    EXPECT_EQ(tape->PortLogin, 1);
    EXPECT_EQ(tape->AdiscRef, 1);
    EXPECT_TRUE(Registered(tape->rpi, tapeDid));

    // The UPDATE_VPI's completion starts base discovery again: the ticks reopen the object and
    // the FCP-2 target, still held, is re-validated with ADISC; the pass ends with it logged in.
    for (int i = 0; i < 4 && d->shared.state != FC_DISCOVERY_LOCKED; ++i)
        Tick();
    std::vector<ULONG> adiscs = Sent(FC_ELS_ADISC);
    EXPECT_EQ(std::count(adiscs.begin(), adiscs.end(), tapeDid), 1);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(tape->PortLogin, 1);
    EXPECT_EQ(tape->AdiscRef, 0);
    EXPECT_EQ(d->AdiscRefCount, 0);
    EXPECT_EQ(d->linkTimerActive, 0);
    EXPECT_TRUE(Registered(tape->rpi, tapeDid));
}

// A PLOGI the adapter ends with a local reject (no resources) is retried on a later tick; the
// pass waits for it and still ends with every target logged in and nothing held.
TEST_F(CrvcnaFcDiscovery, ALocallyRejectedPlogiIsRetriedAndThePassStillEndsClean) {
    std::vector<sim::fabric::Target*> targets = AddTargets(*fabric_, *switch_);
    SetParameters("EnableFDMI=0");
    Boot();
    Replug();
    // The ELS requests after the fabric login: name-server PLOGI, SCR, then the targets'.
    model_->faults().reject_wqe(sim::corvane::dhi4::kWqeElsRequest,
                                sim::corvane::dhi4::kLrNoResources, 1, 2);  // one, after two
    Tick();
    Tick();
    FcDiscoveryObject* d = FcPortFirstDiscovery(base());
    ASSERT_NE(d, nullptr);
    // The reject was used, neither on the name-server login nor on the SCR: on the first
    // target's PLOGI.
    EXPECT_TRUE(model_->faults().local_rejects.empty());
    ASSERT_NE(d->nameServerNode, nullptr);
    EXPECT_EQ(d->nameServerNode->PortLogin, 1);
    const sim::fabric::NameServerEntry* entry = fabric_->name_server_entry(object()->f.myId);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->registered_for_rscn);
    for (int i = 0; i < 3 && d->shared.state != FC_DISCOVERY_LOCKED; ++i)
        Tick();
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(kTargets[i].name);
        FcNodeObject* node = FcPortFindNode(d, targets[i]->port_id());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->PortLogin, 1);
        EXPECT_EQ(node->ProcessLogin, 1);
    }
    EXPECT_EQ(d->LoginRefCount, targets.size() + 1);
}

// A target leaves the fabric and another joins. The fabric tells the port by RSCN, which the
// unsolicited-ELS responder receives and hands to the idle object. The name server is read
// again, the joining target is logged in, the leaving one's login is terminated with its RPI
// held back, and the pass settles with nothing held.
TEST_F(CrvcnaFcDiscovery, AnRscnLogsInTheJoiningTargetAndPurgesTheLeavingOne) {
    std::vector<sim::fabric::Target*> targets = AddTargets(*fabric_, *switch_);
    FcDiscoveryObject* d = FirstPass("EnableFDMI=0");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    const ULONG me = object()->f.myId & 0xFFFFFF;
    sim::fabric::Target* leaving = targets[0];
    const ULONG leftDid = leaving->port_id();
    FcNodeObject* left = FcPortFindNode(d, leftDid);
    ASSERT_NE(left, nullptr);
    const USHORT leftRpi = left->rpi;
    const size_t plogisBefore = Destinations(FC_ELS_PLOGI).size();
    const size_t rscnsBefore = fabric_->rscn_log().size();

    fabric_->disappear(*leaving);
    sim::fabric::TargetConfig config;
    config.name = "t5";
    config.wwpn = 0x5000000000000015ULL;
    config.wwnn = config.wwpn ^ 0x0100000000000000ULL;
    config.role = sim::fabric::PortRole::kTarget;
    sim::fabric::Target& joining = fabric_->add_target(config);
    fabric_->attach(joining, *switch_);
    host.run_for(500 * sim::kMillisecond);

    size_t rscnsToUs = 0;
    const std::vector<sim::fabric::Fabric::RscnRecord>& log = fabric_->rscn_log();
    for (size_t i = rscnsBefore; i < log.size(); ++i)
        rscnsToUs += log[i].to == me && !log[i].pages.empty();
    // One for the target that left, one for the one that joined.
    ASSERT_EQ(rscnsToUs, 2u);
    for (int i = 0; i < 3 && (d->rscnPending || d->shared.state != FC_DISCOVERY_LOCKED); ++i)
        Tick();

    // The name server was asked again once for each RSCN; only the joining target got a PLOGI.
    std::vector<uint16_t> queries = CtCommands(0xFFFFFC);
    EXPECT_EQ(std::count(queries.begin(), queries.end(), 0x0171), 3);
    std::vector<ULONG> plogis = Destinations(FC_ELS_PLOGI);
    EXPECT_EQ(std::vector<ULONG>(plogis.begin() + plogisBefore, plogis.end()),
              std::vector<ULONG>{joining.port_id()});
    FcNodeObject* joined = FcPortFindNode(d, joining.port_id());
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(joined->PortLogin, 1);
    EXPECT_EQ(joined->ProcessLogin, 1);
    EXPECT_TRUE(Registered(joined->rpi, joining.port_id()));
    // The leaving target: reported gone, logged out and unregistered, its RPI kept for now.
    EXPECT_EQ(left->PortLogin, 0);
    EXPECT_EQ(left->HasLoginRef, 0);
    EXPECT_FALSE(Registered(leftRpi, leftDid));
    EXPECT_EQ(left->RpiReserved, 1);
    size_t purged = 0;
    for (const StateRecord& r : states_)
        purged += r.code == FC_STATE_NODE_PURGED && r.node == left;
    EXPECT_EQ(purged, 1u);
    // The others stayed logged in; the pass settled with nothing held.
    for (size_t i = 1; i < targets.size(); ++i) {
        SCOPED_TRACE(kTargets[i].name);
        FcNodeObject* node = FcPortFindNode(d, targets[i]->port_id());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->PortLogin, 1);
    }
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->rscnPending, 0);
    EXPECT_EQ(d->UnLoginRefCount, 0);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
    EXPECT_EQ(d->ValidationRefCount, 0);
    EXPECT_EQ(d->LoginRefCount, targets.size() + 1);  // three old targets, the new one, the NS
}

// FDMI at the management server, as EnableFDMI and EnableKeenSAN ask: deregistration of the HBA
// and the port, then RHBA and RPA with the level's attributes; an FDMI-2 RHBA the server rejects
// falls back to FDMI-1.
struct FdmiCase {
    const char* name;
    UCHAR enableFdmi;
    UCHAR keenSan;
    bool rejectFirstRhba;
    std::vector<uint16_t> commands;  // CT commands at the management server, in order
    bool fdmi2;                      // HBA attributes of FDMI-2 and port attributes of level 1
    bool keenSanAttributes;          // port attributes of level 2
    UCHAR rprtLevel;                 // 1 FDMI-1, 2 FDMI-2, 3 FDMI-2 with Keen SAN
};

class CrvcnaFcFdmi : public CrvcnaFcDiscovery, public ::testing::WithParamInterface<FdmiCase> {};

TEST_P(CrvcnaFcFdmi, ThePortRegistersItsAttributesAtTheManagementServer) {
    const FdmiCase& c = GetParam();
    if (c.rejectFirstRhba) {
        sim::fabric::FaultRule rule;
        rule.match.ct_command = 0x0200;
        rule.action = sim::fabric::FaultAction::kReject;
        fabric_->add_fault(rule);
    }
    // The bridge's settings, written into the base by the discovery DPC.
    SetParameters("EnableFDMI=" + std::to_string(c.enableFdmi) +
                  ";EnableKeenSAN=" + std::to_string(c.keenSan));
    Boot();
    Replug();
    Tick();
    Tick();
    FcDiscoveryObject* d = FcPortFirstDiscovery(base());
    ASSERT_NE(d, nullptr);
    std::vector<ULONG> plogis = Destinations(FC_ELS_PLOGI);
    EXPECT_EQ(std::count(plogis.begin(), plogis.end(), 0xFFFFFAu), 1);
    EXPECT_EQ(CtCommands(0xFFFFFA), c.commands);
    const uint64_t wwpn = 0x100000005DE20001ULL;
    const sim::fabric::FdmiHba* hba = fabric_->fdmi_hba(wwpn);
    ASSERT_NE(hba, nullptr);
    EXPECT_EQ(hba->ports, std::vector<sim::fabric::Wwn>{wwpn});
    const std::vector<uint8_t> wwnn = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
    const std::vector<uint8_t> wwpnBytes = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
    ASSERT_TRUE(hba->attributes.count(0x0001));
    EXPECT_EQ(hba->attributes.at(0x0001), wwnn);
    ASSERT_TRUE(hba->attributes.count(0x0002));
    std::vector<uint8_t> maker(20, 0);
    const char* name = "Corvane Corporation";
    std::copy(name, name + std::strlen(name), maker.begin());
    EXPECT_EQ(hba->attributes.at(0x0002), maker);
    EXPECT_EQ(hba->attributes.count(0x000E), c.fdmi2 ? 1u : 0u);  // Number of Ports
    if (c.fdmi2) {
        EXPECT_EQ(hba->attributes.at(0x000E), (std::vector<uint8_t>{0, 0, 0, 1}));
    }
    const sim::fabric::FdmiPort* port = fabric_->fdmi_port(wwpn);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->attributes.count(0x0003));
    EXPECT_EQ(port->attributes.at(0x0003), (std::vector<uint8_t>{0, 0, 0, 0x20}));  // 16 Gbit/s
    EXPECT_EQ(port->attributes.count(0x0008), c.fdmi2 ? 1u : 0u);
    if (c.fdmi2) {
        EXPECT_EQ(port->attributes.at(0x0008), wwpnBytes);
        EXPECT_EQ(port->attributes.at(0x000A), (std::vector<uint8_t>{0, 0, 0, 1}));  // N_Port
    }
    EXPECT_EQ(port->attributes.count(0xF100), c.keenSanAttributes ? 1u : 0u);
    if (c.keenSanAttributes) {
        std::vector<uint8_t> role(20, 0);
        const char* text = "Keen SAN Initiator";
        std::copy(text, text + std::strlen(text), role.begin());
        EXPECT_EQ(port->attributes.at(0xF100), role);
        EXPECT_EQ(port->attributes.at(0xF104), (std::vector<uint8_t>{0, 0, 0, 1}));  // physical
    }
    EXPECT_EQ(base()->shared.rprtLevel, c.rprtLevel);
    // FDMI never holds the pass: it settles as without it.
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
}

const std::vector<uint16_t> kFdmiCommands = {0x0300, 0x0310, 0x0200, 0x0211};

INSTANTIATE_TEST_SUITE_P(
    Levels, CrvcnaFcFdmi,
    ::testing::Values(FdmiCase{"Fdmi1", 1, 0, false, kFdmiCommands, false, false, 1},
                      FdmiCase{"Fdmi2", 2, 0, false, kFdmiCommands, true, false, 2},
                      FdmiCase{"Fdmi2KeenSan", 2, 1, false, kFdmiCommands, true, true, 3},
                      FdmiCase{"RejectedFdmi2FallsBackToFdmi1",
                               2,
                               0,
                               true,
                               {0x0300, 0x0310, 0x0200, 0x0200, 0x0211},
                               false,
                               false,
                               1}),
    [](const auto& info) { return std::string(info.param.name); });

struct PeerCase {
    const char* name;
    uint64_t peerWwpn;
    bool active;
};

class CrvcnaFcPointToPoint : public CrvcnaFcDiscovery,
                             public ::testing::WithParamInterface<PeerCase> {};

TEST_P(CrvcnaFcPointToPoint, TheGreaterPortNameIsTheActiveSideAndBothSidesLogInToThePeer) {
    const PeerCase& c = GetParam();
    sim::fabric::TargetConfig t;
    t.name = "peer";
    t.wwpn = c.peerWwpn;
    t.wwnn = c.peerWwpn ^ 0x0100000000000000ULL;
    sim::fabric::Target& peer = fabric_->add_target(t);
    fabric_->connect_point_to_point(*port_, peer);
    SetParameters("EnableFDMI=0");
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
    EXPECT_EQ(base()->nPortConfigLinkIssued, c.active ? 1 : 0);

    // Then each side logs in to its peer: the active side by its own PLOGI to N_Port ID 2 once
    // CONFIG_LINK is done, the passive side by accepting the peer's PLOGI from the address that
    // PLOGI gave it; PRLI follows, the peer is an FCP target, and the pass settles.
    for (int i = 0; i < 4 && d->shared.state != FC_DISCOVERY_LOCKED; ++i)
        Tick();
    const ULONG me = object()->f.myId & 0xFFFFFF;
    const ULONG peerId = c.active ? 2u : 1u;
    EXPECT_EQ(me, c.active ? 1u : 2u);
    EXPECT_EQ(peer.port_id(), peerId);
    EXPECT_EQ(Destinations(FC_ELS_PLOGI), c.active ? std::vector<ULONG>{2} : std::vector<ULONG>{});
    if (!c.active) {
        bool accepted = false;
        for (const sim::fabric::Target::Answer& a : peer.answers())
            accepted |= a.command == FC_ELS_PLOGI && a.from == me && !a.payload.empty() &&
                        a.payload[0] == 0x02;
        EXPECT_TRUE(accepted) << "the peer's PLOGI got no LS_ACC from our address";
    }
    EXPECT_TRUE(peer.logged_in(me));
    EXPECT_TRUE(peer.process_logged_in(me));
    FcNodeObject* node = FcPortFindNode(d, peerId);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->PortLogin, 1);
    EXPECT_EQ(node->ProcessLogin, 1);
    EXPECT_EQ(node->TypeMask & 1, 1);  // FCP target
    EXPECT_TRUE(Registered(node->rpi, peerId));
    size_t up = 0;
    for (const StateRecord& r : states_)
        up += r.code == FC_STATE_NODE_UP && r.node == node;
    EXPECT_EQ(up, 1u);
    EXPECT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    EXPECT_EQ(d->DiscoveryRefCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, CrvcnaFcPointToPoint,
                         ::testing::Values(PeerCase{"PeerLower", 0x0500000000000001ULL, true},
                                           PeerCase{"PeerHigher", 0x5000000000000001ULL, false},
                                           PeerCase{"PeerDiffersInTheLowHalf",
                                                    0x100000005DE20002ULL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
