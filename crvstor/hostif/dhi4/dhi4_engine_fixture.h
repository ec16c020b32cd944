// Test support for the submission and completion tests: a DHI-4 port of the Corvane model
// engaged with four vectors, cabled to a switch, with helpers that take a pooled IocbContext,
// fill an IOCB image and its BDEs as the upper layers do, and record completions. Host code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace crv::testing {

struct EngineCompletion {
    IocbContext* context;
    uint8_t status;      // IOCB byte 28 bits 4-7
    uint8_t command;     // IOCB byte 29
    uint32_t parameter;  // IOCB word 4
    bool hadExchange;
};

class Dhi4EngineTest : public Dhi4PortTest {
  protected:
    static constexpr USHORT kVectors = 4;

    // Model, switch, port and engagement. With `cable` the port is attached to the switch.
    void BringUp(bool cable = true, sim::corvane::Dhi4Config config = {}) {
        net_ = std::make_unique<sim::fabric::Fabric>(host);
        sim::fabric::SwitchConfig switchConfig;
        switchConfig.name = "sw1";
        auto& sw = net_->add_switch(switchConfig);
        sim::corvane::Dhi4Adapter& m = AttachModel(config);
        hostPort_ = m.create_port(*net_, "hba0");
        if (cable)
            net_->attach(*hostPort_, sw);
        Dhi4PortOptions options;
        options.ifType = config.if_type;
        Prepare(options);
        ASSERT_TRUE(PreInitialize(config.if_type).ok);
        ASSERT_EQ(Construct(), 0);
        ASSERT_TRUE(Engage(kVectors));
        completions.clear();
    }

    void TearDown() override {
        if (hostPort_ != nullptr)
            model().attach_port(nullptr);
        Dhi4PortTest::TearDown();
        hostPort_.reset();
        net_.reset();
    }

    IocbContext* TakeContext(UCHAR Ring) {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(port()->rings[Ring], nullptr, nullptr, &c), 0);
        if (c != nullptr) {
            std::memset(c->iocb, 0, 64);
            std::memset(c->wqe, 0, 128);
            c->completionRoutine = Record;
            c->completionArgument = this;
        }
        return c;
    }

    // Sets the IOCB's BDE-list length and the BDEs (length, flags, 64-bit address).
    struct Bde {
        uint32_t length;
        uint8_t flags;
        uint64_t address;
    };
    static void SetBdes(IocbContext* c, std::initializer_list<Bde> bdes) {
        ULONG n = 0;
        for (const Bde& b : bdes) {
            c->bdeList[n].sizeFlags = b.length | (uint32_t(b.flags) << 24);
            c->bdeList[n].addressLow = uint32_t(b.address);
            c->bdeList[n].addressHigh = uint32_t(b.address >> 32);
            ++n;
        }
        c->iocb->bde.sizeFlags = n * 12;
    }

    static void Record(IocbContext* c, PVOID argument) {
        auto* self = static_cast<Dhi4EngineTest*>(argument);
        self->completions.push_back({c, uint8_t(c->iocb->ownerStatus >> 4), c->iocb->ulpCommand,
                                     c->iocb->parameter, c->exchange != nullptr});
    }

    Dhi4WqDescriptor* SharedWq() { return Dhi4AbGetRing(port()->rings[1])->wqTable[0]; }
    // The EQ that serves the CQ of a WQ.
    USHORT EqOf(Dhi4WqDescriptor* wq) { return Dhi4AbGetWqMessage(port(), wq); }
    USHORT FlushAll() {
        USHORT n = 0;
        for (USHORT e = 0; e < kVectors; ++e)
            n += Dhi4AbFlushEQ(port(), e, TRUE);
        return n;
    }
    // Runs the host until `done` holds, flushing every EQ as the interrupt routines would.
    bool RunAndFlush(const std::function<bool()>& done, sim::Nanoseconds limit = sim::kSecond) {
        sim::Nanoseconds end = host.now() + limit;
        while (!done()) {
            if (host.now() >= end)
                return false;
            host.run_for(100 * sim::kMicrosecond);
            FlushAll();
        }
        return true;
    }

    std::vector<EngineCompletion> completions;
    std::unique_ptr<sim::fabric::Fabric> net_;
    std::shared_ptr<sim::fabric::HostPort> hostPort_;
};

}  // namespace crv::testing
