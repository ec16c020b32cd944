// The crash-dump instance of crvcna against the DHI-4 model: a second load of the module from a
// copy, called without a driver object, started on the function the normal instance ran with the
// dump pointers that instance answered. It registers its own miniport, finds the adapter, takes the
// boot target's port name from the dump data, resets the DHI-4 port, brings it up through the
// bootstrap mailbox and logs in to the fabric.
#include <algorithm>
#include <cstring>

#include "platform/host/event_log.h"
#include "tests/crvcna_scenario.h"

namespace {

using crv::testing::CrvcnaScenario;
using sim::storport::Adapter;
using sim::storport::Miniport;

constexpr uint64_t kTargetWwpn = 0x50060E8000C0FFEEULL;

class CrvcnaCrashDump : public CrvcnaScenario {
  protected:
    void SetUp() override {
        CrvcnaScenario::SetUp();
        sim::fabric::Target& t = fabric_->add_target(
            ArrayConfig("boot1", kTargetWwpn, kTargetWwpn ^ 0x0100000000000000ULL, 1, 8192, 512));
        fabric_->attach(t, *switch_);
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.type == sim::fabric::fctype::kEls && !s.payload.empty() &&
                s.r_ctl == sim::fabric::rctl::kElsRequest)
                els_.push_back({s.d_id, s.payload[0]});
            if (s.type == sim::fabric::fctype::kEls && !s.payload.empty() &&
                s.r_ctl == sim::fabric::rctl::kElsReply && s.s_id == 0xFFFFFE)
                fabricReplies_.push_back(s.payload[0]);
        });
    }

    // The normal instance up with the boot target's LUN found; its dump pointers for LUN 0:0:0.
    MINIPORT_DUMP_POINTERS BootNormal(sim::corvane::Dhi4Config config = {}) {
        AddAdapter(config);
        std::string error;
        normal_ = Start(&error);
        EXPECT_NE(normal_, nullptr) << error;
        if (normal_ == nullptr)
            return {};
        EXPECT_TRUE(host.run_until(
            [&] {
                return normal_->find_lun({0, 0, 0}) != nullptr;
            },
            host.now() + 60 * sim::kSecond));
        std::optional<MINIPORT_DUMP_POINTERS> pointers = normal_->dump_pointers({0, 0, 0});
        EXPECT_TRUE(pointers.has_value());
        return pointers.value_or(MINIPORT_DUMP_POINTERS{});
    }

    Miniport* LoadDump() {
        sim::storport::LoadOptions options;
        options.crash_dump = true;
        std::string error;
        Miniport* dump = sim::storport::Port::of(host).load("crvcna", options, &error);
        EXPECT_NE(dump, nullptr) << error;
        if (dump != nullptr)
            dumpName_ = dump->name();
        return dump;
    }

    size_t Lines(const std::string& text) { return host.debug().count_containing(dumpName_, text); }

    struct Els {
        uint32_t d_id;
        uint8_t code;
    };
    std::vector<Els> els_;
    std::vector<uint8_t> fabricReplies_;
    Adapter* normal_ = nullptr;
    std::string dumpName_;
};

struct PortCase {
    const char* name;
    bool fcoe;
    bool fip;
    unsigned ifType;
};
void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class CrvcnaCrashDumpPort : public CrvcnaCrashDump, public testing::WithParamInterface<PortCase> {
  protected:
    void SetUp() override {
        CrvcnaCrashDump::SetUp();
        if (!GetParam().fcoe)
            return;
        lan_ = &fabric_->add_fcoe_network("lan");
        sim::fabric::FcfConfig f;
        f.index = 3;
        f.priority = 0x80;
        f.vlans = {1002};
        f.mac = {0x0E, 0xFC, 0x00, 0x00, 0x00, 0x03};
        lan_->add_fcf(*switch_, f);
        fabric_->attach(*port_, *lan_);
    }
    void TearDown() override {
        for (const std::string& e : model_->state().protocol_errors)
            ADD_FAILURE() << "protocol error: " << e;
        if (normal_ != nullptr)
            normal_->stop();
        CrvcnaCrashDump::TearDown();
    }
    sim::fabric::FcoeNetwork* lan_ = nullptr;
};

// The normal instance boots and answers the dump pointers; the dump instance, loaded from a copy
// of the module, takes the boot WWPN from them, resets the port, brings it up through the
// bootstrap mailbox, sees the link come up (selecting the forwarder on FCoE) and logs in to the
// fabric. Boot-target discovery is not built yet, so HwInitialize then waits out its stall
// budget and fails.
TEST_P(CrvcnaCrashDumpPort, DumpInstanceBringsThePortUpAndItsFlogiIsAccepted) {
    const PortCase& c = GetParam();
    sim::corvane::Dhi4Config config;
    config.if_type = c.ifType;
    config.fcoe = c.fcoe;
    config.dcbx_mode = c.fip ? 1 : 0;
    if (c.fcoe)
        config.max_link_speed_gbps = 10;
    MINIPORT_DUMP_POINTERS pointers = BootNormal(config);
    ASSERT_NE(normal_, nullptr);
    ASSERT_NE(pointers.MiniportPrivateDumpData, nullptr);
    const uint8_t wire[8] = {0x50, 0x06, 0x0E, 0x80, 0x00, 0xC0, 0xFF, 0xEE};
    ASSERT_EQ(std::memcmp(pointers.MiniportPrivateDumpData, wire, 8), 0);
    els_.clear();
    fabricReplies_.clear();
    uint64_t mqCommands = model_->state().stats.mq_commands;
    uint64_t resets = Resets();

    Miniport* dump = LoadDump();
    ASSERT_NE(dump, nullptr);
    sim::storport::StartOptions options;
    options.dump_pointers = pointers;
    options.scan = false;
    std::string error;
    sim::Nanoseconds started = host.now();
    EXPECT_EQ(dump->start(*model_->function(), options, &error), nullptr);
    EXPECT_GE(host.now() - started, 120 * sim::kSecond);
    EXPECT_EQ(Lines("boot target not ready after 120 seconds"), 1u);

    EXPECT_EQ(Lines("MiniPortDumpData"), 1u);
    EXPECT_EQ(Lines("(800e0650 eeffc000) present"), 1u);
    EXPECT_EQ(Lines("Access Vdata"), 0u);  // the dump data named the boot target
    EXPECT_EQ(Lines("Failed"), 0u);
    EXPECT_EQ(Lines("failed"), 0u);
    EXPECT_EQ(Lines("Issue InitLink ..."), 1u);
    EXPECT_GT(Resets(), resets);
    // Every command went through the bootstrap mailbox; the MQ only carried events.
    EXPECT_EQ(model_->state().stats.mq_commands, mqCommands);
    if (c.fcoe) {
        EXPECT_EQ(Lines(c.fip ? "reg FCFI (FCF Indx 3)" : "reg FCFI (FCF Indx 0)"), 1u);
        // Without FIP the firmware registers index 0 only for a record ADD_FCF_TABLE added.
        EXPECT_EQ(Lines("Add FCF"), 0u);
        EXPECT_EQ(Lines("no valid FCF found"), 0u);
    }
    ASSERT_FALSE(els_.empty());
    EXPECT_EQ(els_.front().code, 0x04);  // FLOGI
    EXPECT_EQ(els_.front().d_id, 0xFFFFFEu);
    ASSERT_FALSE(fabricReplies_.empty());
    EXPECT_EQ(fabricReplies_.front(), 0x02);  // LS_ACC
    // Its completion (tag 0x1002, status 0) reached the discovery step that is not built yet.
    EXPECT_EQ(Lines("state 5 entry 10020000"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Ports, CrvcnaCrashDumpPort,
                         testing::Values(PortCase{"Fc", false, false, 2},
                                         PortCase{"FcoeWithFip", true, true, 6},
                                         PortCase{"FcoeWithoutFip", true, false, 2}),
                         [](const testing::TestParamInfo<PortCase>& i) { return i.param.name; });

// Without a port name in the dump data the boot target comes from the adapter's boot data
// (ACCESS_VDATA); with neither, bring-up fails with "no Boot Device found".
TEST_F(CrvcnaCrashDump, ZeroDumpDataLeavesTheAdaptersBootDataInCharge) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bootData;
        const char* line;
    } kCases[] = {
        {"boot block naming a port name",
         {0x42, 0, 0, 0, 0x00, 0x01, 0x01, 0x00, 0,    0,    0,    0,
          0,    0, 0, 0, 0xFF, 0xC0, 0x00, 0x50, 0xEE, 0x02, 0x01, 0x00},
         "Valid BootDevice 2 WWPN 5000c0ff 000102ee"},
        {"boot block without the signature",
         {0x41, 0, 0, 0, 0x00, 0x01, 0x01, 0x00, 0,    0,    0,    0,
          0,    0, 0, 0, 0xFF, 0xC0, 0x00, 0x50, 0xEE, 0x02, 0x01, 0x00},
         "no Boot Device found..."},
        {"no boot data", {}, "no Boot Device found..."},
    };
    sim::corvane::Dhi4Config config;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        host.debug().clear();
        config.vendor_data = c.bootData;
        if (model_ == nullptr) {
            AddAdapter(config);
        } else {
            model_->attach_port(nullptr);
            model_.reset();
            AddAdapter(config);
        }
        Miniport* dump = LoadDump();
        ASSERT_NE(dump, nullptr);
        uint8_t zero[8] = {};
        MINIPORT_DUMP_POINTERS pointers = {};
        pointers.MiniportPrivateDumpData = zero;
        sim::storport::StartOptions options;
        options.dump_pointers = pointers;
        options.scan = false;
        EXPECT_EQ(dump->start(*model_->function(), options), nullptr);
        EXPECT_EQ(Lines("(00000000 00000000) present"), 1u);
        EXPECT_EQ(Lines(c.line), 1u);
        bool found = c.line[0] == 'V';
        EXPECT_EQ(Lines("Issue InitLink ..."), found ? 1u : 0u);
        EXPECT_TRUE(model_->state().protocol_errors.empty());
        dump->unload();
    }
}

}  // namespace
