// Fixture of the crvcna scenario tests: a switch (domain 2) with one host port, a DHI-4 Corvane
// adapter cabled to it with the host port's names, and crvcna.so loaded through Storport.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace crv::testing {

class CrvcnaScenario : public sim::testing::HostTest {
  protected:
    // The network's timing; a test that must act before the link comes up lengthens it.
    virtual sim::fabric::FabricConfig Network() { return {}; }

    void SetUp() override {
        sim::testing::HostTest::SetUp();
        fabric_ = std::make_unique<sim::fabric::Fabric>(host, Network());
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        sw.domain = 2;
        switch_ = &fabric_->add_switch(sw);
        sim::fabric::HostPortConfig hp;
        hp.name = "hba0";
        hp.wwpn = 0x100000005DE20001ULL;
        hp.wwnn = 0x200000005DE20001ULL;
        port_ = fabric_->add_host_port(hp);
        fabric_->attach(*port_, *switch_);
        std::string error;
        miniport_ = sim::storport::Port::of(host).load("crvcna", {}, &error);
        ASSERT_NE(miniport_, nullptr) << error;
    }

    void TearDown() override {
        if (model_ != nullptr)
            model_->attach_port(nullptr);
        sim::testing::HostTest::TearDown();
    }

    sim::corvane::Dhi4Adapter& AddAdapter(sim::corvane::Dhi4Config config = {}) {
        config.wwpn = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        config.wwnn = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        model_ = sim::corvane::add_dhi4_adapter(host, config);
        model_->attach_port(port_);
        return *model_;
    }

    // Find-adapter, HwInitialize and the bus scan with four MSI-X messages.
    sim::storport::Adapter* Start(std::string* error = nullptr) {
        sim::storport::StartOptions options;
        options.msix_messages = 4;
        return miniport_->start(*model_->function(), options, error);
    }

    void SetParameters(const std::string& text) {
        host.registry().set_sz(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\crvcna\\Parameters\\Device",
            "DriverParameter", text);
    }

    size_t Outstanding() { return host.pool().outstanding("crvcna").size(); }

    // An array of `luns` LUNs of `blocks` blocks each, every LUN's INQUIRY product naming the
    // array and the LUN ("array1 LUN0"), so that a test knows which LUN the scan found.
    static sim::fabric::TargetConfig ArrayConfig(const std::string& name, uint64_t wwpn,
                                                 uint64_t wwnn, unsigned luns, uint64_t blocks,
                                                 uint32_t blockSize) {
        sim::fabric::TargetConfig t;
        t.name = name;
        t.wwpn = wwpn;
        t.wwnn = wwnn;
        for (uint64_t l = 0; l < luns; ++l) {
            sim::fabric::LunConfig lun;
            lun.lun = l;
            lun.blocks = blocks;
            lun.block_size = blockSize;
            lun.product = name + " LUN" + std::to_string(l);
            t.luns.push_back(lun);
        }
        return t;
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::shared_ptr<sim::fabric::HostPort> port_;
    std::shared_ptr<sim::corvane::Dhi4Adapter> model_;
    sim::storport::Miniport* miniport_ = nullptr;
};

}  // namespace crv::testing
