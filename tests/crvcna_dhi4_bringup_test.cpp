// A DHI-4 Corvane port brought from reset to "queues engaged": pre-initialisation reads the
// model's names, the constructor completes phase 1, engagement with the bridge's counts leaves
// every queue, the posted SGL pages, the default fabric indexes and the link start in the
// model, and an MQE posted on the MQ comes back as an MCQE on CQ 0 in host memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "crvstor/hostif/dhi4/dhi4_port_fixture.h"
#include "platform/host/host.h"

namespace {

using crv::testing::Dhi4PortTest;

constexpr USHORT kVectors = 4;

std::array<uint8_t, 8> Bytes(const ULONG* words) {
    std::array<uint8_t, 8> b{};
    std::memcpy(b.data(), words, 8);
    return b;
}

// Each interface type puts its registers in other BARs; the model answers only at the
// documented places.
class Dhi4BringUpScenario : public Dhi4PortTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Dhi4BringUpScenario, PortGoesFromResetToQueuesEngaged) {
    sim::corvane::Dhi4Config config;
    config.if_type = GetParam();
    sim::corvane::Dhi4Adapter& m = AttachModel(config);
    crv::testing::Dhi4PortOptions options;
    options.ifType = GetParam();
    Prepare(options);

    // Pre-initialisation: the names find-adapter records.
    PreInitResult pre = PreInitialize(GetParam());
    ASSERT_TRUE(pre.ok);
    EXPECT_EQ(Bytes(pre.wwpn), m.config().wwpn);
    EXPECT_EQ(Bytes(pre.wwnn), m.config().wwnn);

    // Construction: phase 1 complete, the table filled, four rings with their pools.
    ASSERT_EQ(Construct(), 0);
    PortObject* p = port();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(CommonRing().contains("Dhi4AbPortConstructor: Phase 1 initialization complete..."));
    const void* entries[] = {(void*)p->ops.AllocateAdapter, (void*)p->ops.AllocateVFI,
                             (void*)p->ops.FreeVFI,         (void*)p->ops.AllocateVPI,
                             (void*)p->ops.FreeVPI,         (void*)p->ops.AllocateRPI,
                             (void*)p->ops.FreeRPI,         (void*)p->ops.AllocateXRI,
                             (void*)p->ops.FreeXRI,         (void*)p->ops.UpperEventCallback,
                             (void*)p->ops.IssueMbCommand,  (void*)p->ops.IssueQZMbCommand,
                             (void*)p->ops.PortOffLine,     (void*)p->ops.PortOnLine,
                             (void*)p->ops.PortShutdown,    (void*)p->ops.EventHandler,
                             (void*)p->ops.PortTimer};
    for (const void* e : entries)
        EXPECT_NE(e, nullptr);
    for (UCHAR r = 0; r < DHI_MAX_RINGS; ++r) {
        ASSERT_NE(p->rings[r], nullptr) << int(r);
        EXPECT_EQ(p->rings[r]->ops.port, p);
        EXPECT_NE(p->rings[r]->poolBase, nullptr) << int(r);
        EXPECT_GT(p->rings[r]->poolSize, 0) << int(r);
    }
    EXPECT_EQ(FreeQzContexts(), DHI4_QZ_CONTEXTS);

    // Engagement with the bridge's counts.
    ASSERT_TRUE(Engage(kVectors));
    const sim::corvane::Dhi4State& s = m.state();
    Dhi4PortObject* p4 = port4();
    EXPECT_EQ(s.eqs.size(), size_t(kVectors));
    EXPECT_EQ(s.cqs.size(), size_t(kVectors + 3));
    EXPECT_EQ(p4->queues.eqCount, kVectors);
    EXPECT_EQ(p4->queues.cqCount, kVectors + 3);
    // Base, channel and overflow WQs, each on a CQ the adapter created.
    ASSERT_GE(s.wqs.size(), 3u);
    EXPECT_EQ(s.wqs.size(), size_t(p4->queues.wqCount));
    for (const auto& wq : s.wqs) {
        bool found = false;
        for (const auto& cq : s.cqs)
            found = found || cq.id == wq.cq_id;
        EXPECT_TRUE(found) << "WQ " << wq.id;
    }
    ASSERT_EQ(s.rqs.size(), 2u);
    EXPECT_NE(s.rqs[0].header, s.rqs[1].header);
    ASSERT_TRUE(s.mq.has_value());
    EXPECT_EQ(s.mq->cq_id, s.cqs[0].id);
    // SGL pages for every posted XRI.
    EXPECT_EQ(s.sgl_pages.size(), size_t(p4->resources.xriPosted));
    EXPECT_GT(p4->resources.xriPosted, 0);
    // Default fabric indexes and the link start.
    EXPECT_FALSE(s.fcfis.empty());
    EXPECT_FALSE(s.vfis.empty());
    EXPECT_TRUE(s.last_mqe.count(DHI4_MBX_REG_FCFI));
    EXPECT_TRUE(s.last_mqe.count(DHI4_MBX_INIT_VFI));
    EXPECT_TRUE(s.last_mqe.count(DHI4_MBX_REG_VFI));
    EXPECT_TRUE(s.last_mqe.count(DHI4_MBX_INIT_LINK));
    EXPECT_TRUE(s.link_enabled);

    // An MQE on the MQ completes as an MCQE on CQ 0 in host memory.
    Dhi4MqDescriptor* mq = &p4->queues.mq;
    Dhi4QueueDescriptor* cq0 = &p4->queues.cqs[0];
    ASSERT_EQ(mq->cqId, cq0->queueId);
    Dhi4Mqe mqe;
    std::memset(&mqe, 0, sizeof(mqe));
    mqe.command = DHI4_MBX_READ_REV;
    const auto* mcqe = reinterpret_cast<const volatile Dhi4Mcqe*>(cq0->ring);
    ASSERT_EQ(mcqe->flags & DHI4_MCQE_VALID, 0u);  // every engagement command was polled
    uint64_t before = s.stats.mq_commands;
    ASSERT_TRUE(Dhi4AbPostMQE(p, mq, &mqe));
    ASSERT_TRUE(host.run_until([&] { return (mcqe->flags & DHI4_MCQE_VALID) != 0; },
                               host.now() + sim::kSecond));
    EXPECT_EQ(s.stats.mq_commands, before + 1);
    EXPECT_EQ(mcqe->word0 & DHI4_MCQE_STATUS_MASK, 0u);
    EXPECT_NE(mcqe->flags & DHI4_MCQE_COMPLETED, 0u);
    EXPECT_EQ(reinterpret_cast<const Dhi4Mqe*>(mq->ring)->command, DHI4_MBX_READ_REV);

    // Everything the port took lies in the pools the fixture hands back.
    ReleasePort();
    EXPECT_EQ(OutstandingBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(IfTypes, Dhi4BringUpScenario, ::testing::Values(0, 2, 6),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return "IfType" + std::to_string(info.param);
                         });

}  // namespace
