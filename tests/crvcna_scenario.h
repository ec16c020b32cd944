// Fixture of the crvcna scenario tests: a switch (domain 2) with one host port, a Corvane adapter
// cabled to it with the host port's names, and crvcna.so loaded through Storport. The adapter is
// a DHI-4 one unless the test names another (`AdapterCase`): a DHI-2/3 adapter in DHI-2 or DHI-3
// mode, with the line interrupt, one message or several.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/registry.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi23_adapter.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace crv::testing {

// The adapter a scenario runs on and the interrupts Storport assigns it.
struct AdapterCase {
    const char* name;
    bool dhi23;              // a DHI-2/3 adapter; otherwise DHI-4
    const char* parameters;  // the mode's driver parameter ("DhiMode=2"), prefixed to a test's own
    unsigned messages;       // MSI-X messages assigned
    bool allowMsix;          // false: the line interrupt
};

inline void PrintTo(const AdapterCase& c, std::ostream* os) {
    *os << c.name;
}

// A KT6000 request as a tool sends it: `payload` goes after the header; in the 64-bit layout
// (ControlCode bit 16) four pad bytes come first and are dropped from the reply, so `payload`
// and the reply's data start at byte 32 either way.
inline sim::storport::IoctlMiniportResult SendKt6000(sim::storport::Adapter* adapter,
                                                     uint32_t code, std::vector<uint8_t> payload,
                                                     bool layout64, int8_t mode,
                                                     uint32_t timeout_seconds = 30) {
    if (layout64)
        payload.insert(payload.begin(), 4, 0);
    auto r = adapter->ioctl_miniport("KT6000", code | (layout64 ? 0x00010000u : 0u),
                                     std::move(payload), timeout_seconds, 0, mode);
    if (layout64 && r.data.size() >= 4)
        r.data.erase(r.data.begin(), r.data.begin() + 4);
    return r;
}

inline constexpr AdapterCase kDhi4Adapter = {"Dhi4", false, "", 4, true};

// Every adapter a scenario of discovery, I/O and recovery runs on.
inline constexpr AdapterCase kEveryAdapter[] = {
    kDhi4Adapter,
    {"Dhi2Line", true, "DhiMode=2", 0, false},
    {"Dhi2OneMessage", true, "DhiMode=2", 1, true},
    {"Dhi2Messages", true, "DhiMode=2", 8, true},
    {"Dhi3Line", true, "DhiMode=3", 0, false},
    {"Dhi3OneMessage", true, "DhiMode=3", 1, true},
    {"Dhi3Messages", true, "DhiMode=3", 8, true},
};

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
        if (model23_ != nullptr) {
            for (const std::string& e : model23_->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
            model23_->attach_port(nullptr);
        }
        sim::testing::HostTest::TearDown();
    }

    sim::corvane::Dhi4Adapter& AddAdapter(sim::corvane::Dhi4Config config = {}) {
        config.wwpn = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        config.wwnn = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        model_ = sim::corvane::add_dhi4_adapter(host, config);
        model_->attach_port(port_);
        return *model_;
    }

    // The adapter of `c` with the host port's names; its mode's parameter goes before the
    // test's own parameters. The model starts from config4_ or config23_ (control-register
    // mode, flash regions), which a test sets before it boots.
    void AddAdapter(const AdapterCase& c) {
        case_ = c;
        if (!c.dhi23) {
            AddAdapter(config4_);
            return;
        }
        sim::corvane::Dhi23Config config = config23_;
        config.names.wwpn = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        config.names.wwnn = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
        model23_ = sim::corvane::add_dhi23_adapter(host, config);
        model23_->attach_port(port_);
        SetParameters(parameters_);
    }

    // Find-adapter, HwInitialize and the bus scan with the case's interrupts (four MSI-X
    // messages on DHI-4).
    sim::storport::Adapter* Start(std::string* error = nullptr) {
        sim::storport::StartOptions options;
        options.msix_messages = case_.messages;
        options.allow_msix = case_.allowMsix;
        sim::PciFunction* fn = model23_ != nullptr ? model23_->function() : model_->function();
        return miniport_->start(*fn, options, error);
    }

    void SetParameters(const std::string& text) {
        parameters_ = text;
        std::string all = case_.parameters;
        if (!all.empty() && !text.empty())
            all += ";";  // entries of the parameter string end at ';'
        host.registry().set_sz(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\crvcna\\Parameters\\Device",
            "DriverParameter", all + text);
    }

    // The cable between the adapter and the switch, and the link state the firmware reports.
    void SetCable(bool connected) {
        if (model23_ != nullptr)
            model23_->set_cable(connected);
        else
            model_->set_cable(connected);
    }
    bool LinkUp() const {
        return model23_ != nullptr ? model23_->state().link_up : model_->state().link_up;
    }

    size_t Outstanding() { return host.pool().outstanding("crvcna").size(); }

    sim::corvane::Dhi4Config config4_;
    sim::corvane::Dhi23Config config23_;

    // Every completion the adapter posts (IOCB responses, WQE completions) comes `delay` later,
    // so that a test's requests are still with the adapter when it acts.
    void DelayCompletions(sim::Nanoseconds delay) {
        if (model23_ != nullptr)
            model23_->faults().response_delay = delay;
        else
            model_->faults().work_completion_delay = delay;
    }
    // Firmware resets the adapter has gone through.
    uint64_t Resets() const {
        return model23_ != nullptr ? model23_->state().stats.resets : model_->state().stats.resets;
    }
    // The function leaves the bus: registers read all ones and nothing reaches memory.
    void SurpriseRemove() {
        if (model23_ != nullptr)
            model23_->surprise_remove();
        else
            model_->surprise_remove();
    }
    uint64_t WritesAfterRemoval() const {
        return model23_ != nullptr ? model23_->state().stats.writes_after_removal
                                   : model_->state().stats.writes_after_removal;
    }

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
    std::shared_ptr<sim::corvane::Dhi23Adapter> model23_;
    AdapterCase case_ = kDhi4Adapter;
    std::string parameters_;
    sim::storport::Miniport* miniport_ = nullptr;
};

}  // namespace crv::testing
