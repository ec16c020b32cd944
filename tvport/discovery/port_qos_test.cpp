// Port QoS of virtual ports: the value rules and the group of a stored VP on a started adapter
// whose record is given QoS groups (15 levels, as find-adapter sets them up with the QoS option on
// a multi-queue part); then, on multi-queue adapters with the fixed QoS table in each queue
// layout, a VP's group registered, changed and deleted in the firmware, with every refusal.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tvport/core/multiqueue.h"
#include "tvport/core/queues.h"

#include "tvport/discovery/discovery.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

TEST(QosValue, BandwidthSharesAndPriorityLevels) {
    struct Case {
        uint8_t value;
        bool valid;
    };
    const Case cases[] = {{0x00, false}, {0x01, true},  {0x05, true}, {0x06, false},
                          {0x7F, false}, {0x80, false}, {0x81, true}, {0x86, true},
                          {0xE4, true},  {0xE5, false}, {0xFF, false}};
    for (const Case& c : cases)
        EXPECT_EQ(TvQosValueValid(c.value) != FALSE, c.valid) << std::hex << int(c.value);
}

class PortQosTest : public IoTest {
  protected:
    void Begin() {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        a_->Qom |= 0x00200000;  // QoS groups in use
        a_->QosGroupCount = 15;
    }
    bool Setup(USHORT vp, UCHAR value) {
        BOOLEAN set = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { set = TvSetupVpPortQoS(a_, vp, value); });
        return set != FALSE;
    }
};

// While stored VPs are loaded an invalid or missing value stands for priority 1; VPs beyond the
// QoS levels share group 16 and leave the table alone.
TEST_F(PortQosTest, StoredValuesSetTheGroupAndTheTableEntry) {
    Begin();
    struct Case {
        USHORT vp;
        UCHAR value;
        UCHAR stored;
    };
    const Case cases[] = {{1, 0x00, 1},    {2, 0x05, 5}, {3, 0x06, 1}, {4, 0x86, 0x86},
                          {5, 0xE4, 0xE4}, {6, 0xE5, 1}, {7, 0x80, 1}};
    for (const Case& c : cases) {
        a_->QosLevels[c.vp] = 0x33;
        ASSERT_TRUE(Setup(c.vp, c.value)) << c.vp;
        EXPECT_EQ(a_->QosLevels[c.vp], c.stored) << c.vp;
        EXPECT_EQ(a_->VpTable[c.vp].QosIndex, c.vp);
    }
    EXPECT_TRUE(HasLine("TvSetVpPortQoS: Invalid Bw QoS value 0xe5 for Vp 6 set to 1"));
    EXPECT_TRUE(HasLine("TvSetVpPortQoS: Invalid Pri QoS value 0x06 for Vp 3 set to 1"));

    const UCHAR shared = a_->QosLevels[16];
    ASSERT_TRUE(Setup(16, 0x03));
    EXPECT_EQ(a_->VpTable[16].QosIndex, 16) << "the shared group";
    EXPECT_EQ(a_->QosLevels[16], shared) << "the value is not used";
    ASSERT_TRUE(Setup(17, 0x03));
    EXPECT_EQ(a_->VpTable[17].QosIndex, 16);
}

TEST_F(PortQosTest, RefusedWithoutQosGroupsOrForAnInvalidIndex) {
    Begin();
    EXPECT_FALSE(Setup(0, 1)) << "the physical port";
    EXPECT_FALSE(Setup(a_->MaxVp, 1));
    a_->Qom &= ~0x00200000u;
    EXPECT_FALSE(Setup(2, 1));
    EXPECT_TRUE(HasLine("TvSetupVpPortQoS: QOS not enabled"));
}

// ---- a VP's QoS group in the firmware -----------------------------------------------------------

constexpr ULONG kRegistered = 0x00080000;    // queue descriptor flag
constexpr USHORT kBandwidthOption = 0x0100;  // MULTI_QUEUE_INIT mailbox 1
constexpr ULONG kMqSetupError = 0xF0110000;

struct Layout {
    const char* name;
    const char* parameters;
    unsigned doorbell_pages;  // 0: the part's default
    unsigned processors;      // 0: the host's default
};

class VpQosGroupTest : public IoTest, public ::testing::WithParamInterface<Layout> {
  protected:
    void Begin(const char* parameters, unsigned doorbell_pages = 0, unsigned processors = 0) {
        if (processors != 0)
            host.topology.processors_per_group = processors;
        sim::tavrin::TavrinConfig config = ConfigFor(0x2532);
        if (doorbell_pages != 0)
            config.doorbell_pages = doorbell_pages;
        ASSERT_NE(Boot(config, parameters), nullptr);
        ShareTracing();
        TvDriver.DebugLevel = TV_DBG_FLOW;
        ASSERT_NE(a_->Qom & 0x00200000u, 0u) << "QoS groups";
        ASSERT_EQ(a_->QosGroupCount, 15);
        ASSERT_GE(a_->VpCount, 18);
    }
    size_t Mark() const { return model_->state().mailbox_history.size(); }
    // Request queues named by the MULTI_QUEUE_INIT commands since `from`: deletes (option
    // 0x0001), QoS updates (0x0008), or registrations for QoS group `group` (mailbox 11).
    enum Kind { kDelete, kUpdate, kRegister };
    std::set<uint16_t> Sent(size_t from, Kind kind, uint16_t group = 0) const {
        std::set<uint16_t> ids;
        const auto& history = model_->state().mailbox_history;
        for (size_t i = from; i < history.size(); i++) {
            const auto& in = history[i].in;
            if (in[0] != 0x001F || (in[1] & 0x0002))
                continue;
            const bool del = in[1] & 0x0001, up = in[1] & 0x0008;
            if ((kind == kDelete && del) || (kind == kUpdate && up) ||
                (kind == kRegister && !del && !up && in[11] == group))
                ids.insert(in[4]);
        }
        return ids;
    }
    const sim::tavrin::RequestQueue* Fw(uint16_t id) const {
        auto it = model_->state().request_queues.find(id);
        return it == model_->state().request_queues.end() ? nullptr : &it->second;
    }
    bool ErrorLogged(ULONG code) {
        for (const auto& e : host.event_log().records())
            if (e.error_code == code || e.unique_id == code)
                return true;
        return false;
    }
    UCHAR InitGroup(USHORT vp, UCHAR value) {
        UCHAR r = 0;
        AsDriver(sim::kPassiveLevel, [&] { r = TvInitVpMqQos(a_, vp, value); });
        return r;
    }
    UCHAR Update(USHORT vp, UCHAR bandwidth, UCHAR value) {
        UCHAR r = 0;
        AsDriver(sim::kPassiveLevel, [&] { r = TvUpdateVpMqQos(a_, vp, bandwidth, value); });
        return r;
    }
    UCHAR Remove(USHORT vp) {
        UCHAR r = 0;
        AsDriver(sim::kPassiveLevel, [&] { r = TvRemoveVpMqQos(a_, vp); });
        return r;
    }
};

// The queues a value change reaches are the queues a delete removes and a new creation
// registers again, whatever the layout; the firmware holds what each step sent.
TEST_P(VpQosGroupTest, UpdateDeleteAndCreateCoverTheSameQueues) {
    Begin(GetParam().parameters, GetParam().doorbell_pages, GetParam().processors);
    ASSERT_TRUE(InitGroup(3, 0x04)) << "the fixed table registered the queues at start";
    EXPECT_EQ(a_->VpTable[3].QosIndex, 3);

    // First change: the queues registered at start without the group are registered for it.
    size_t from = Mark();
    ASSERT_TRUE(Update(3, FALSE, 0x05));
    EXPECT_EQ(a_->QosLevels[3], 0x05);
    const std::set<uint16_t> group3 = Sent(from, kRegister, 3);
    ASSERT_FALSE(group3.empty());
    for (uint16_t id : group3) {
        ASSERT_NE(Fw(id), nullptr) << id;
        EXPECT_EQ(Fw(id)->qos, 0x05) << id;
        EXPECT_EQ(Fw(id)->options & kBandwidthOption, 0) << id;
    }

    from = Mark();
    ASSERT_TRUE(Update(3, TRUE, 0xB2));  // 50 % bandwidth
    EXPECT_EQ(Sent(from, kUpdate), group3);
    for (uint16_t id : group3) {
        EXPECT_EQ(Fw(id)->qos, 0x32) << id;
        EXPECT_EQ(Fw(id)->options & kBandwidthOption, kBandwidthOption) << id;
    }

    from = Mark();
    ASSERT_TRUE(Remove(3));
    EXPECT_EQ(a_->VpTable[3].QosIndex, 0);
    EXPECT_EQ(Sent(from, kDelete), group3);
    for (uint16_t id : group3)
        EXPECT_EQ(Fw(id), nullptr) << id;

    from = Mark();
    ASSERT_TRUE(InitGroup(3, 0x86));  // 6 % bandwidth
    EXPECT_EQ(Sent(from, kRegister, 3), group3);
    for (uint16_t id : group3) {
        ASSERT_NE(Fw(id), nullptr) << id;
        EXPECT_EQ(Fw(id)->vp, 3) << id;
        EXPECT_EQ(Fw(id)->qos, 0x06) << id;
        EXPECT_EQ(Fw(id)->options & kBandwidthOption, kBandwidthOption) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, VpQosGroupTest,
                         ::testing::Values(Layout{"SharedRequestQueue", "qos=2;nq=4", 0, 0},
                                           Layout{"OwnQueues", "qos=2;nq=4;orq=0", 0, 0},
                                           // A queue per processor in each of 16 groups.
                                           Layout{"FullGroups", "qos=2;orq=0;fullgrp=1", 64, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

class VpQosRulesTest : public VpQosGroupTest {};

// Creation refuses an invalid value and changes nothing; 0 stands for priority 1.
TEST_F(VpQosRulesTest, CreationRefusesInvalidValuesWithNothingChanged) {
    Begin("qos=2;nq=4");
    struct Case {
        UCHAR value;
        bool accepted;
        UCHAR stored;
    };
    const Case cases[] = {{0x00, true, 0x01}, {0x05, true, 0x05}, {0x06, false, 0},
                          {0x80, false, 0},   {0x86, true, 0x86}, {0xE4, true, 0xE4},
                          {0xE5, false, 0}};
    for (const Case& c : cases) {
        a_->VpTable[2].QosIndex = 0;
        a_->QosLevels[2] = 0x33;
        const size_t from = Mark();
        EXPECT_EQ(InitGroup(2, c.value) != 0, c.accepted) << std::hex << int(c.value);
        EXPECT_EQ(a_->QosLevels[2], c.accepted ? c.stored : 0x33) << std::hex << int(c.value);
        EXPECT_EQ(a_->VpTable[2].QosIndex, c.accepted ? 2 : 0) << std::hex << int(c.value);
        if (!c.accepted) {
            EXPECT_EQ(Mark(), from) << "nothing sent";
        }
    }
    EXPECT_TRUE(HasLine("TvInitVpMqQos: Invalid Bw QoS value 0x80 for Vp 2"));
    EXPECT_TRUE(HasLine("TvInitVpMqQos: Invalid Pri QoS value 0x06 for Vp 2"));
}

// VP 16 with 15 levels shares group 16 with VP 17; the group stays while 17 uses it.
TEST_F(VpQosRulesTest, SharedGroupStaysWhileAnotherVpUsesIt) {
    Begin("qos=2;nq=4");
    const UCHAR shared = a_->QosLevels[16];
    ASSERT_TRUE(InitGroup(16, 0x03));
    EXPECT_EQ(a_->VpTable[16].QosIndex, 16);
    EXPECT_EQ(a_->QosLevels[16], shared) << "the value is not used";
    EXPECT_TRUE(HasLine("TvInitVpMqQos: VpIndex 16 use nonQoS queue ignore QoS value (0x03)"));
    ASSERT_TRUE(InitGroup(17, 0));
    EXPECT_EQ(a_->VpTable[17].QosIndex, 16);
    size_t from = Mark();
    EXPECT_TRUE(Update(17, FALSE, 0x02)) << "nothing to change in the shared group";
    EXPECT_EQ(a_->QosLevels[16], shared);
    EXPECT_EQ(Mark(), from);

    EXPECT_FALSE(Remove(16));
    EXPECT_TRUE(HasLine("TvRemoveVpMqQos: nonQoSg 16 queue in use (vp 17)"));
    EXPECT_EQ(Mark(), from) << "kept for VP 17";
    EXPECT_TRUE(Remove(17));
    const std::set<uint16_t> deleted = Sent(from, kDelete);
    EXPECT_FALSE(deleted.empty());
    for (uint16_t id : deleted)
        EXPECT_EQ(Fw(id), nullptr) << id;
    EXPECT_FALSE(Remove(17)) << "already removed";
}

TEST_F(VpQosRulesTest, FirmwareRefusalsRestoreWhatWasThere) {
    Begin("qos=2;nq=4");
    ASSERT_TRUE(InitGroup(3, 0x04));
    size_t from = Mark();
    ASSERT_TRUE(Update(3, FALSE, 0x04));
    const std::set<uint16_t> group3 = Sent(from, kRegister, 3);
    ASSERT_FALSE(group3.empty());

    model_->fail_mailbox(0x001F, 0x4005);
    EXPECT_FALSE(Update(3, FALSE, 0x02));
    EXPECT_EQ(a_->QosLevels[3], 0x04) << "the old value back";
    EXPECT_TRUE(ErrorLogged(kMqSetupError));

    model_->fail_mailbox(0x001F, 0x4005);
    EXPECT_FALSE(Remove(3));
    for (uint16_t id : group3)
        EXPECT_NE(Fw(id), nullptr) << id << " still in the firmware";
    bool marked = false;
    for (ULONG q = 0; q < a_->NumQueueDescriptors; q++) {
        TvQueueDescriptor* d = TvGetQueueDescriptor(a_, q);
        if (d->QosGroup == 3 && group3.count(USHORT(d->QueueNumber)))
            marked = marked || (d->Flags & kRegistered) != 0;
    }
    EXPECT_TRUE(marked) << "the refused queue keeps its registered mark";

    // A refused registration gives the table entry back and leaves no group.
    a_->VpTable[3].QosIndex = 3;
    ASSERT_TRUE(Remove(3));
    model_->fail_mailbox(0x001F, 0x4005);
    EXPECT_FALSE(InitGroup(3, 0x02));
    EXPECT_EQ(a_->QosLevels[3], 0x04);
    EXPECT_EQ(a_->VpTable[3].QosIndex, 0);
}

// A restart registers again only the QoS queues still marked: a deleted group stays deleted.
TEST_F(VpQosRulesTest, RestartRegistersOnlyMarkedQueues) {
    Begin("qos=2;nq=4");
    ASSERT_TRUE(InitGroup(3, 0x04));
    size_t from = Mark();
    ASSERT_TRUE(Remove(3));
    const std::set<uint16_t> deleted = Sent(from, kDelete);
    ASSERT_FALSE(deleted.empty());
    from = Mark();
    a_->AdapterFlags |= TV_AF_RESTART;  // the restart path of the adapter start
    UCHAR r = 0;
    AsDriver(sim::kPassiveLevel, [&] { r = TvInitMqFw(a_, 0); });
    a_->AdapterFlags &= ~TV_AF_RESTART;
    EXPECT_EQ(r, 1);
    const std::set<uint16_t> again = Sent(from, kRegister, 0);
    EXPECT_FALSE(again.empty()) << "the other QoS queues";
    for (uint16_t id : deleted)
        EXPECT_FALSE(again.count(id)) << id;
}

}  // namespace
}  // namespace tv::testing
