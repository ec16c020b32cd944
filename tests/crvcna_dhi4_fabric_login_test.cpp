// crvcna.so on one DHI-4 Corvane adapter (interface type 2, MSI-X) cabled to a fabric switch,
// with the test in the place of the FC port layer: it installs its own asynchronous-event
// up-call (entry 25), sees the link come up through an interrupt, EQ 0 and CQ 0, reads the
// port's service parameters with an asynchronous READ_SPARM64 through entry 14 and the MQ, and
// logs in to the fabric with an FLOGI built as the FC port layer builds it, sent through ring
// ordinal 2's StartIocbCommand slot. The switch accepts it; the context comes back with the
// ELS response code, status 0 and its exchange released.
//
// The FC port layer lives in the same image as the host interface and calls its common context
// routines directly; the test calls the library's copy of those routines, which touch only the
// records they are handed (the module's own rings and port object).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/contexts.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/dhi4/dhi4_wqe.h"
#include "crvstor/hostif/port_object.h"
#include "platform/host/host.h"
#include "platform/host/pool.h"
#include "platform/host/testing.h"
#include "platform/storport/port.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"
#include "tests/crvcna_scenario.h"

namespace {

// What the stand-in FC port layer saw; the up-calls and completions run at DIRQL in the
// module's interrupt routine and only record.
struct LayerLog {
    struct Upcall {
        ULONG data;
        ULONG type;
    };
    std::vector<Upcall> upcalls;
    int mailboxCompletions = 0;
    USHORT mailboxStatus = 0xFFFF;
    UCHAR mailboxCommand = 0;
    int elsCompletions = 0;
    UCHAR elsStatus = 0xFF;
    UCHAR elsCode = 0;
    ULONG elsParameter = 0;
    bool elsHadExchange = true;
};
LayerLog* layer = nullptr;

void RecordAsynchEvent(PortObject*, CrvDeviceExtension*, ULONG, ULONG Data, ULONG Type) {
    layer->upcalls.push_back({Data, Type});
}

void RecordMailbox(MbxContext* Context, MbxRequest* Request) {
    layer->mailboxCompletions++;
    layer->mailboxStatus = Request->image.header.status;
    layer->mailboxCommand = Request->image.header.command;
    (void)Context;
}

void RecordEls(IocbContext* Context, PVOID) {
    layer->elsCompletions++;
    const DhiIocb* r = Context->response != nullptr ? Context->response : Context->iocb;
    layer->elsStatus = UCHAR(r->ownerStatus >> 4);
    layer->elsCode = r->ulpCommand;
    layer->elsParameter = r->parameter;
    layer->elsHadExchange = Context->exchange != nullptr;
}

// Upcall types of the FC link attention (asynchronous event code 16).
constexpr ULONG kUpcallLinkUp = 1;

constexpr UCHAR kReadSparm64 = 0x8D;
constexpr ULONG kServiceParameterBytes = 112;
constexpr ULONG kFlogiPayloadBytes = 116;
constexpr ULONG kLoginResponseBytes = 340;
constexpr UCHAR kElsRequest64 = 0x8A;
constexpr UCHAR kElsRequest64Response = 0x8B;

class CrvcnaDhi4FabricLogin : public crv::testing::CrvcnaScenario {
  protected:
    // The link comes up well after the adapter has started (the start's bus scan waits out
    // asynchronous initialisation, InitTimeOut 15 s), so that the up-call the test installs
    // after start-up is in place when the attention arrives.
    sim::fabric::FabricConfig Network() override {
        sim::fabric::FabricConfig net;
        net.link_up_delay = 40 * sim::kSecond;
        return net;
    }

    void SetUp() override {
        crv::testing::CrvcnaScenario::SetUp();
        layer = &log_;
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.is_els_request())
                sent_.push_back(s);
        });
        sim::corvane::Dhi4Config config;
        config.if_type = 2;
        AddAdapter(config);
    }

    void TearDown() override {
        crv::testing::CrvcnaScenario::TearDown();
        layer = nullptr;
    }

    bool RunUntil(const std::function<bool()>& done, sim::Nanoseconds limit) {
        return host.run_until(done, host.now() + limit);
    }

    LayerLog log_;
    std::vector<sim::fabric::Sequence> sent_;
};

TEST_F(CrvcnaDhi4FabricLogin, LinkUpMailboxAndFlogiTravelThroughTheDriversQueues) {
    std::string error;
    sim::storport::Adapter* adapter = Start(&error);
    ASSERT_NE(adapter, nullptr) << error;
    CrvDeviceExtension* a = adapter->extension<CrvDeviceExtension>();
    PortObject* port = a->portObject;
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(log_.upcalls.empty());

    // Entry 25, the FC port layer's asynchronous-event up-call, is installed at discovery
    // start; the test takes its place.
    EXPECT_NE(port->ops.AsynchEvent, nullptr);
    port->ops.AsynchEvent = RecordAsynchEvent;
    uint64_t interrupts = model_->state().stats.interrupts;
    ASSERT_TRUE(RunUntil([&] { return !log_.upcalls.empty(); }, 40 * sim::kSecond));
    EXPECT_EQ(log_.upcalls[0].type, kUpcallLinkUp);
    EXPECT_GT(model_->state().stats.interrupts, interrupts);

    // The FLOGI's context from ring ordinal 2 (ELS and CT requests), its payload area the
    // login template READ_SPARM64 fills from byte 4 on.
    RingObject* ring = port->rings[2];
    ASSERT_NE(ring, nullptr);
    USHORT freeContexts = ring->freeCount;
    IocbContext* c = nullptr;
    ASSERT_EQ(DhiCommonAllocIocbContext(ring, nullptr, nullptr, &c), STATUS_SUCCESS);
    std::memset(c->requestArea, 0, kLoginResponseBytes);

    // READ_SPARM64, asynchronous: bytes 12-23 the 112-byte parameter buffer.
    MbxContext* m = nullptr;
    ASSERT_EQ(DhiCommonAllocMbxContext(port, 0, nullptr, &m), STATUS_SUCCESS);
    USHORT freeMailboxes = port->mbxFreeCount;
    std::memset(m->request.image.bytes, 0, sizeof m->request.image.bytes);
    m->request.image.header.command = kReadSparm64;
    ULONG64 buffer = c->requestPhysical + 4;
    m->request.image.words[3] = kServiceParameterBytes;
    m->request.image.words[4] = ULONG(buffer);
    m->request.image.words[5] = ULONG(buffer >> 32);
    m->autoFree = 1;
    m->completionRoutine = RecordMailbox;
    uint64_t mqCommands = model_->state().stats.mq_commands;
    EXPECT_EQ(port->ops.IssueMbCommand(port, m), MBX_ACCEPTED);
    ASSERT_TRUE(RunUntil([&] { return log_.mailboxCompletions != 0; }, sim::kSecond));
    EXPECT_EQ(log_.mailboxStatus, 0);
    EXPECT_EQ(log_.mailboxCommand, kReadSparm64);
    EXPECT_EQ(model_->state().stats.mq_commands, mqCommands + 1);
    EXPECT_EQ(port->mbxFreeCount, freeMailboxes + 1);  // freed after its completion
    // The port's names, wire order, at template bytes 20-35.
    const uint8_t wwpn[8] = {0x10, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
    const uint8_t wwnn[8] = {0x20, 0x00, 0x00, 0x00, 0x5D, 0xE2, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(c->requestArea + 20, wwpn, 8), 0);
    EXPECT_EQ(std::memcmp(c->requestArea + 28, wwnn, 8), 0);

    // The FLOGI as the FC port layer builds it: ELS code 04 00 00 00, byte 8 bit 7 set and
    // bit 6 clear, class 1 and vendor version bytes zero; command 0x8A, class 3, 20 seconds,
    // destination FFFFFE, source word 7 << 24 (not a loop), the FCFI as context of type 3, a
    // descriptor list of the 116-byte payload and the 340-byte response buffer.
    PUCHAR p = c->requestArea;
    p[0] = 0x04;
    p[8] = UCHAR((p[8] | 0x80) & ~0x40);
    p[8] &= UCHAR(~0x20);
    std::memset(p + 36, 0, 16);
    std::memset(p + 100, 0, 16);
    std::memset(c->responseArea, 0, kLoginResponseBytes);
    c->bdeList[0] = {kFlogiPayloadBytes, ULONG(c->requestPhysical),
                     ULONG(c->requestPhysical >> 32)};
    c->bdeList[1] = {kLoginResponseBytes | (ULONG(DHI_BDE_INBOUND) << 24),
                     ULONG(c->responsePhysical), ULONG(c->responsePhysical >> 32)};
    c->bdesInUse = 2;
    DhiIocb* iocb = c->iocb;
    std::memset(iocb, 0, sizeof *iocb);
    iocb->bde = {2 * 12 | (0x40u << 24), ULONG(c->bdeListPhysical),
                 ULONG(c->bdeListPhysical >> 32)};
    iocb->parameter = 0x07000000;
    iocb->word5 = 0xFFFFFE;
    iocb->ulpContext = Dhi4AbGetPort(port)->queues.defaultFcfi;
    iocb->ownerStatus = 0x01 | 0x02 | (1 << 2);
    iocb->ulpCommand = kElsRequest64;
    iocb->classFlags = UCHAR(3 << 6 | 2);
    iocb->timeout = 20;
    c->IocbType = DHI4_IOCB_TYPE_ELS_REQUEST;
    c->maxResponseLength = kLoginResponseBytes;
    c->completionRoutine = RecordEls;
    c->completionArgument = nullptr;
    uint64_t wqes = model_->state().stats.wqes;
    ring->ops.StartIocbCommand(ring, c);
    RqstDesc* exchange = c->exchange;
    ASSERT_NE(exchange, nullptr);
    ASSERT_TRUE(RunUntil([&] { return log_.elsCompletions != 0; }, 5 * sim::kSecond));

    // It left as one ELS request WQE and reached the switch as an FLOGI with our names.
    EXPECT_EQ(model_->state().stats.wqes, wqes + 1);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].d_id, 0xFFFFFEu);
    ASSERT_EQ(sent_[0].payload.size(), kFlogiPayloadBytes);
    EXPECT_EQ(sent_[0].payload[0], 0x04);
    EXPECT_EQ(sent_[0].payload[8] & 0xC0, 0x80);
    EXPECT_EQ(std::memcmp(sent_[0].payload.data() + 20, wwpn, 8), 0);

    // The switch accepted: response code 0x8B, status 0, the assigned N_Port ID (domain 2) in
    // the parameter word, LS_ACC in the response buffer, the exchange released.
    EXPECT_EQ(log_.elsStatus, 0);
    EXPECT_EQ(log_.elsCode, kElsRequest64Response);
    EXPECT_EQ((log_.elsParameter >> 16) & 0xFF, 0x02u);
    EXPECT_FALSE(log_.elsHadExchange);
    EXPECT_EQ(exchange->owner, nullptr);
    EXPECT_EQ(c->responseArea[0], 0x02);
    EXPECT_NE(c->responseArea[8] & 0x10, 0);  // from an F_Port

    // The layer returns its context; the ring's pool is whole again.
    DhiCommonFreeIocbContext(ring, c);
    EXPECT_EQ(ring->freeCount, freeContexts);

    port->ops.AsynchEvent = nullptr;
    adapter->stop();
    EXPECT_TRUE(host.pool().outstanding("crvcna").empty());
    EXPECT_TRUE(host.violations().empty()) << host.violations().front().rule;
}

}  // namespace
