// The loopback test of the diagnostic pass-through on a DHI-4 adapter logged in to a switch: the
// frame goes to the port's own N_Port ID, the switch delivers it back, the receive posted on
// ring 0 takes it and the test ends with what came back compared. The test plays the
// management layer: it holds a request of its own (buffer mapped for the adapter's DMA), calls
// the bridge's steps in order and records how the test ended.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/diag_passthru.h"
#include "crvstor/bridge/port_init.h"
#include "crvstor/fcport/fcport.h"
#include "platform/host/dma.h"
#include "tests/crvcna_scenario.h"

namespace {

constexpr ULONG kFrame = 256;
constexpr size_t kBufferBytes = 2 * 4096;
constexpr uint64_t kBufferPhysical = 0x2345670C0ull;  // the frame crosses a page boundary

struct alignas(64) SrbExtensionArea {
    UCHAR bytes[sizeof(SrbContext)];
};

class CrvcnaDiagLoopback : public crv::testing::CrvcnaScenario {
  protected:
    void TearDown() override {
        if (a_ != nullptr)
            a_->ioState.heldLoopbackSrb = nullptr;  // the test's own request, not Storport's
        if (adapter_ != nullptr)
            adapter_->stop();
        if (buffer_ != nullptr) {
            host.dma().unmap(buffer_, kBufferBytes);
            std::free(buffer_);
        }
        EXPECT_TRUE(host.violations().empty());
        crv::testing::CrvcnaScenario::TearDown();
    }

    // The adapter started, its cable plugged in and the ticks run until DiscoveryId 0's object
    // has logged in and settled; then the request the test holds.
    void BringUp() {
        SetParameters("EnableFDMI=0");
        AddAdapter();
        model_->set_cable(false);
        std::string error;
        adapter_ = Start(&error);
        ASSERT_NE(adapter_, nullptr) << error;
        a_ = adapter_->extension<CrvDeviceExtension>();
        model_->set_cable(true);
        host.run_for(500 * sim::kMillisecond);
        for (int i = 0; i < 4; ++i)
            Tick();
        FcDiscoveryObject* d = FcPortFirstDiscovery(a_->portObject->baseObject->f.baseDiscovery);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->shared.state, FC_DISCOVERY_LOCKED);
        ownId_ = d->shared.nPortId;

        buffer_ = static_cast<PUCHAR>(std::aligned_alloc(4096, kBufferBytes));
        std::memset(buffer_, 0, kBufferBytes);
        host.dma().place_next(kBufferPhysical & ~0xFFFull);
        ASSERT_TRUE(host.dma().map(buffer_, kBufferBytes, "loopback buffer"));
        frame_ = buffer_ + (kBufferPhysical & 0xFFF);
        for (ULONG i = 0; i < kFrame; ++i)
            frame_[i] = UCHAR(0x5A ^ i);
        srb_.Length = sizeof(srb_);
        srb_.Function = SRB_FUNCTION_IO_CONTROL;
        srb_.SrbExtension = extension_.bytes;
        srb_.DataBuffer = frame_;
        srb_.DataTransferLength = 2 * kFrame;
        srb_.TimeOutValue = 60;
        ends_.clear();
    }
    void Tick() {
        ULONG tick = a_->tickCount;
        ASSERT_TRUE(
            host.run_until([&] { return a_->tickCount != tick; }, host.now() + 2 * sim::kSecond));
        host.run_for(900 * sim::kMillisecond);
    }

    // What the management layer's loopback request does: hold the request, find or register
    // the login, post the receive, send.
    bool Run() {
        CrvDiagTest& t = a_->ioState.loopbackTest;
        t = {};
        t.buffer = frame_;
        t.length = kFrame;
        t.end = reinterpret_cast<PVOID>(&End);
        a_->ioState.heldLoopbackSrb = &srb_;
        if (!CrvBridgeLBGetRpi(a_, &srb_) || !CrvBridgeQueueLoopbackReceive(a_, &srb_) ||
            !CrvBridgeIssueLoopback(a_, &srb_))
            return false;
        rpi_ = t.rpi;
        return true;
    }
    void WaitForEnd() {
        host.run_until([&] { return !ends_.empty(); }, host.now() + 100 * sim::kMillisecond);
    }
    bool RpiRegistered(ULONG rpi) { return model_->state().rpis.count(uint16_t(rpi)) != 0; }

    // The management layer's end: the bridge's clean-up, and the error kept for the reply.
    static void End(CrvDeviceExtension* Adapter, PVOID Srb, ULONG Error) {
        CrvBridgeLBCleanup(Adapter, CrvBridgeGetSrbContext(Srb), (UCHAR)Error);
        ends_.push_back(Error);
    }

    sim::storport::Adapter* adapter_ = nullptr;
    CrvDeviceExtension* a_ = nullptr;
    ULONG ownId_ = 0;
    PUCHAR buffer_ = nullptr;
    PUCHAR frame_ = nullptr;
    SCSI_REQUEST_BLOCK srb_{};
    SrbExtensionArea extension_{};
    ULONG rpi_ = 0;
    static inline std::vector<ULONG> ends_;
};

// No login to the own N_Port ID exists on a fabric: the test registers one, the echo comes back
// as sent, the test ends with 0 and the registered login is released.
TEST_F(CrvcnaDiagLoopback, EchoFromTheSwitchEndsTheTestAndReleasesItsLogin) {
    BringUp();
    if (HasFatalFailure())
        return;
    std::vector<sim::fabric::Sequence> sent;
    fabric_->add_tap([&](const sim::fabric::Sequence& s) {
        if (s.type == 0xE2)
            sent.push_back(s);
    });
    ASSERT_TRUE(Run());
    EXPECT_EQ(a_->ioState.loopbackTest.node, nullptr);
    EXPECT_TRUE(RpiRegistered(rpi_));
    WaitForEnd();
    ASSERT_EQ(ends_, std::vector<ULONG>{0});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].s_id, ownId_);
    EXPECT_EQ(sent[0].d_id, ownId_);
    EXPECT_EQ(sent[0].r_ctl, 0x02);
    EXPECT_EQ(sent[0].payload, std::vector<uint8_t>(frame_, frame_ + kFrame));
    EXPECT_FALSE(RpiRegistered(rpi_));
    EXPECT_EQ(a_->ioState.heldLoopbackSrb, nullptr);
    EXPECT_EQ(a_->ioState.loopbackReceive, nullptr);
}

// An echo whose payload was changed on the way fails the test (error 6); the login is released.
TEST_F(CrvcnaDiagLoopback, CorruptedEchoFailsTheTest) {
    BringUp();
    if (HasFatalFailure())
        return;
    sim::fabric::FaultRule rule;
    rule.match.type = 0xE2;
    rule.action = sim::fabric::FaultAction::kCorrupt;
    rule.corrupt_offset = 100;
    rule.corrupt_xor = 0x01;
    fabric_->add_fault(rule);
    ASSERT_TRUE(Run());
    WaitForEnd();
    EXPECT_EQ(ends_, std::vector<ULONG>{6});
    EXPECT_FALSE(RpiRegistered(rpi_));
    EXPECT_EQ(a_->ioState.loopbackReceive, nullptr);
}

// No echo: the bridge timer ends the test with error 5 at its fifth tick, not before.
TEST_F(CrvcnaDiagLoopback, MissingEchoTimesOutAtTheFifthTick) {
    BringUp();
    if (HasFatalFailure())
        return;
    sim::fabric::FaultRule rule;
    rule.match.type = 0xE2;
    rule.action = sim::fabric::FaultAction::kDrop;
    fabric_->add_fault(rule);
    ASSERT_TRUE(Run());
    for (int tick = 1; tick <= 4; ++tick) {
        Tick();
        ASSERT_TRUE(ends_.empty()) << "ended at tick " << tick;
    }
    Tick();
    EXPECT_EQ(ends_, std::vector<ULONG>{5});
    EXPECT_FALSE(RpiRegistered(rpi_));
    // The receive posted for the test is gone from ring 0: a later test posts its own.
    ends_.clear();
    fabric_->clear_faults();
    ASSERT_TRUE(Run());
    WaitForEnd();
    EXPECT_EQ(ends_, std::vector<ULONG>{0});
}

}  // namespace
