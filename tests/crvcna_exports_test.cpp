// crvcna's named exports used by a second kernel module on the host: the module's imports are
// bound to crvcna.so's exports when it loads; it finds the port's discovery, registers a state
// handler on the base before the N_Ports open, sees NODE UP for every FCP target the bridge's
// timer logs in, walks the physical N_Port's nodes, and deregisters before it unloads, after
// which a link bounce reaches it no more.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/fcport/fcport.h"
#include "platform/host/module.h"
#include "tests/crvcna_scenario.h"

namespace {

using Attach = int (*)(unsigned int);
using Events = unsigned (*)();
using NodeUps = unsigned (*)(void*);
using WalkNodes = unsigned (*)(void*, void**, unsigned);
using Detach = int (*)();

class CrvcnaExports : public crv::testing::CrvcnaScenario {
  protected:
    void TearDown() override {
        client_.reset();
        if (adapter_ != nullptr)
            adapter_->stop();
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }
    void NextTick() {
        ULONG tick = a_->tickCount;
        ASSERT_TRUE(
            host.run_until([&] { return a_->tickCount != tick; }, host.now() + 2 * sim::kSecond));
    }
    void Tick() {
        NextTick();
        host.run_for(900 * sim::kMillisecond);
    }
    template <typename F>
    F Export(const char* name) {
        return reinterpret_cast<F>(client_->symbol(name));
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    std::unique_ptr<sim::LoadedModule> client_;
};

TEST_F(CrvcnaExports, ASecondModuleRegistersOnTheBaseSeesNodeUpAndDeregistersBeforeUnloading) {
    std::vector<sim::fabric::Target*> targets;
    for (uint64_t wwpn : {0x5000000000000021ULL, 0x5000000000000022ULL}) {
        sim::fabric::TargetConfig t;
        t.name = "t" + std::to_string(wwpn & 0xFF);
        t.wwpn = wwpn;
        t.wwnn = wwpn ^ 0x0100000000000000ULL;
        targets.push_back(&fabric_->add_target(t));
        fabric_->attach(*targets.back(), *switch_);
    }
    SetParameters("EnableFDMI=0");
    AddAdapter();
    model_->set_cable(false);
    std::string error;
    adapter_ = Start(&error);
    ASSERT_NE(adapter_, nullptr) << error;
    a_ = adapter_->extension<CrvDeviceExtension>();
    // The first link up brings the FC port layer up (the discovery DPC) and logs in to the
    // fabric; the N_Ports open on the ticks that follow.
    model_->set_cable(true);
    host.run_for(500 * sim::kMillisecond);
    ASSERT_NE(a_->portObject->baseObject, nullptr);
    BaseDiscoveryObject* base = a_->portObject->baseObject->f.baseDiscovery;
    ASSERT_EQ(FcPortFirstDiscovery(base), nullptr);

    // The client's imports resolve against crvcna.so's named exports, and nothing else.
    std::vector<std::string> asked;
    sim::ImportResolver resolve = [&](const std::string& module, const std::string& name) -> void* {
        asked.push_back(name);
        return module == "crvcna" ? miniport_->symbol(name.c_str()) : nullptr;
    };
    client_ = sim::LoadedModule::load(sim::module_path("crvcna_client"), "crvcna_client", &error,
                                      resolve);
    ASSERT_NE(client_, nullptr) << error;
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "FcPortEnumerateDiscovery", "FcPortCoreRegisterStateHandler",
                         "FcPortCoreDeRegisterStateHandler", "FcPortCoreEnumerateNode"}));
    EXPECT_EQ(Export<Attach>("ClientAttach")(a_->portObject->baseObject->f.portNumber + 1), 0);
    ASSERT_EQ(Export<Attach>("ClientAttach")(a_->portObject->baseObject->f.portNumber), 1);

    Tick();
    Tick();
    FcDiscoveryObject* d = FcPortFirstDiscovery(base);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
    void* walked[16] = {};
    unsigned count = Export<WalkNodes>("ClientWalkNodes")(d, walked, 16);
    EXPECT_EQ(count, targets.size() + 1);  // the targets and the name server
    for (sim::fabric::Target* t : targets) {
        FcNodeObject* node = FcPortFindNode(d, t->port_id());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(Export<NodeUps>("ClientNodeUps")(node), 1u);
        EXPECT_NE(std::find(walked, walked + count, node), walked + count);
    }
    EXPECT_EQ(Export<WalkNodes>("ClientWalkNodes")(base, walked, 16), 0u);  // not an N_Port

    // Deregistration on the base clears the copy the N_Port holds: a link bounce and the pass
    // after it no longer reach the client, which can then unload.
    EXPECT_EQ(Export<Detach>("ClientDetach")(), 1);
    EXPECT_EQ(Export<Detach>("ClientDetach")(), 0);
    unsigned events = Export<Events>("ClientEvents")();
    model_->set_cable(false);
    host.run_for(50 * sim::kMillisecond);
    model_->set_cable(true);
    host.run_for(500 * sim::kMillisecond);
    Tick();
    Tick();
    EXPECT_EQ(Export<Events>("ClientEvents")(), events);
    client_.reset();
}

}  // namespace
