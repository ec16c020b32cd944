// Fixture of the crvcna scenario tests on a DHI-2/3 Corvane adapter: a switch (domain 2), the
// adapter cabled to it through its own host port, and crvcna.so loaded through Storport. A case
// names the parameter string and the interrupts Storport assigns (line, one message, several).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/fabric/fabric.h"

namespace crv::testing {

struct StartCase {
    const char* name;
    const char* parameters;
    bool dhi3;          // the mode CONFIG_PORT ends in
    unsigned messages;  // MSI-X messages assigned; 0 with allowMsix false: the line
    bool allowMsix;
    int perMessage;  // per-message synchronisation (redirection granted); -1: not checked
};

class CrvcnaDhi23Lab : public sim::testing::HostTest {
  protected:
    void SetUp() override {
        sim::testing::HostTest::SetUp();
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sw;
        sw.name = "sw1";
        sw.domain = 2;
        switch_ = &fabric_->add_switch(sw);
    }

    void TearDown() override {
        if (adapter_ != nullptr)
            adapter_->stop();
        if (model_ != nullptr) {
            for (const std::string& e : model_->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
            model_->attach_port(nullptr);
        }
        sim::testing::HostTest::TearDown();
    }

    void Start(const StartCase& c, sim::corvane::Dhi23Config config = {}) {
        host.registry().set_sz(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\crvcna\\Parameters\\Device",
            "DriverParameter", c.parameters);
        std::string error;
        if (miniport_ == nullptr) {
            miniport_ = sim::storport::Port::of(host).load("crvcna", {}, &error);
            ASSERT_NE(miniport_, nullptr) << error;
        }
        model_ = sim::corvane::add_dhi23_adapter(host, config);
        port_ = model_->create_port(*fabric_, "hba" + std::to_string(starts_++));
        fabric_->attach(*port_, *switch_);
        sim::storport::StartOptions options;
        options.msix_messages = c.messages;
        options.allow_msix = c.allowMsix;
        adapter_ = miniport_->start(*model_->function(), options, &error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
    }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::shared_ptr<sim::fabric::HostPort> port_;
    std::shared_ptr<sim::corvane::Dhi23Adapter> model_;
    sim::storport::Miniport* miniport_ = nullptr;
    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    unsigned starts_ = 0;
};

}  // namespace crv::testing
