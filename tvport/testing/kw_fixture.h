// Test support for the caching adapter family: a caching adapter model on the host and tvport
// started on it, the model's state and the driver's record side by side. Host code; where a test
// pokes the record it says why.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sim/tavrin/caching.h"
#include "tvport/caching/kw_regs.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {

class KwFixture : public TvTest {
  protected:
    std::shared_ptr<sim::tavrin::CachingAdapter> AddCaching(
        sim::tavrin::CachingConfig config = {}) {
        auto model = std::make_shared<sim::tavrin::CachingAdapter>(std::move(config));
        host.pci().add(model);
        return model;
    }
    // Loads tvport (once) and starts it on `model` without a bus scan; nullptr with the reason
    // recorded when the start failed.
    sim::storport::Adapter* StartCaching(sim::tavrin::CachingAdapter& model,
                                         sim::storport::StartOptions options = {}) {
        if (miniport_ == nullptr)
            Load();
        options.scan = false;
        std::string error;
        sim::storport::Adapter* adapter = miniport_->start(*model.function(), options, &error);
        EXPECT_NE(adapter, nullptr) << error;
        return adapter;
    }
    // Adds a default model and starts it; the record, or nullptr.
    TvDeviceExtension* Boot(sim::tavrin::CachingConfig config = {},
                            const std::string& parameters = "") {
        SetParameters(parameters);
        model_ = AddCaching(std::move(config));
        RunFor(sim::kMillisecond);  // the firmware runs before the driver arrives
        adapter_ = StartCaching(*model_);
        a_ = adapter_ != nullptr ? Ext(adapter_) : nullptr;
        ShareTracing();
        return a_;
    }
    void RunFor(sim::Nanoseconds span) {
        host.run_until([] { return false; }, host.now() + span);
    }
    size_t CountCalls(sim::storport::CallKind kind) const {
        size_t n = 0;
        for (const auto& c : adapter_->call_log())
            n += c.kind == kind;
        return n;
    }
    size_t CountMailbox(uint16_t command) const {
        size_t n = 0;
        for (uint16_t c : model_->state().mailbox_commands)
            n += c == command;
        return n;
    }
    std::vector<const sim::EventRecord*> Errors() { return host.event_log().of_driver("tvport"); }
    // One command entry (type 0x07, one entry, no data, a 30-second time-out) for target 0 in
    // the next request slot, published as the driver publishes; false when the ring is full.
    bool SendCommandEntry(uint32_t handle) {
        bool ok = false;
        AsDriver(sim::kDispatchLevel, [&] {
            PUCHAR slot = nullptr;
            ok = TvKWAdvanceRequestSlot(a_, &slot);
            if (!ok)
                return;
            UCHAR entry[64] = {0x07, 0x01};
            std::memcpy(entry + 4, &handle, 4);
            entry[14] = 30;
            for (ULONG i = 0; i < 64; i += 4) {
                ULONG word;
                std::memcpy(&word, entry + i, 4);
                StorPortWriteRegisterUlong(a_, (PULONG)(slot + i), word);
            }
            TvKWPublishRequests(a_);
        });
        return ok;
    }

    std::shared_ptr<sim::tavrin::CachingAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
};

// The command path's fixture: a caching adapter on a switch with `targets` arrays, tvport
// started on it, the firmware's first full update worked off (the adapter ready, the device
// database filled from its reports) and Storport's scan done.
class KwIoFixture : public KwFixture {
  protected:
    void TearDown() override {
        if (model_ != nullptr)
            model_->disconnect();
        host_port_.reset();
        KwFixture::TearDown();
    }
    TvDeviceExtension* BootOnFabric(unsigned targets, unsigned luns,
                                    sim::tavrin::CachingConfig config = {},
                                    const std::string& parameters = "") {
        SetParameters(parameters);
        model_ = AddCaching(std::move(config));
        fabric_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig sc;
        sc.name = "sw1";
        switch_ = &fabric_->add_switch(sc);
        sim::fabric::HostPortConfig hc;
        hc.name = "kw0";
        hc.wwpn = model_->config().port_name[0];
        hc.wwnn = model_->config().node_name;
        host_port_ = fabric_->add_host_port(hc);
        fabric_->attach(*host_port_, *switch_);
        model_->connect(host_port_);
        for (unsigned t = 0; t < targets; t++)
            AddArray(t, luns);
        RunFor(sim::kMillisecond);
        adapter_ = StartCaching(*model_);
        a_ = adapter_ != nullptr ? Ext(adapter_) : nullptr;
        if (a_ == nullptr)
            return nullptr;
        ShareTracing();
        host.run_until([&] { return a_->AdapterState == KW_FW_READY; },
                       host.now() + 30 * sim::kSecond);
        host.run_until([&] { return !adapter_->rescan_pending(); }, host.now() + sim::kSecond);
        adapter_->rescan();
        return a_;
    }
    sim::fabric::Target& AddArray(unsigned n, unsigned luns) {
        sim::fabric::Target& t = fabric_->add_target(ArrayConfig(n, luns));
        fabric_->attach(t, *switch_);
        return t;
    }
    // Runs the one-second timer's work once, as Storport runs it (start-I/O lock held).
    void Tick() { RunFor(sim::kSecond); }

    std::unique_ptr<sim::fabric::Fabric> fabric_;
    sim::fabric::Switch* switch_ = nullptr;
    std::shared_ptr<sim::fabric::HostPort> host_port_;
};

}  // namespace tv::testing
