// The crash-dump instance of crvcna against the DHI-4 model: a second load of the module from a
// copy, called without a driver object, started on the function the normal instance ran with the
// dump pointers that instance answered. It registers its own miniport, finds the adapter, takes the
// boot target's port name from the dump data, resets the DHI-4 port, brings it up through the
// bootstrap mailbox and logs in to the fabric.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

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
// fabric. The normal instance is frozen meanwhile and the dump instance allocates nothing.
// Boot-target discovery is not built yet, so HwInitialize then waits out its stall budget and
// fails.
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
    // The crash: the normal instance stops where it stands, the adapter keeps its state.
    normal_->freeze();
    sim::storport::AdapterCounters frozen = normal_->counters();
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
    // Nothing of the normal instance ran meanwhile.
    EXPECT_EQ(normal_->counters().timer_calls, frozen.timer_calls);
    EXPECT_EQ(normal_->counters().dpcs, frozen.dpcs);
    EXPECT_EQ(normal_->counters().interrupts, frozen.interrupts);
    // The dump instance allocated nothing, and its 120 seconds were stall time.
    std::vector<Adapter*> tried = dump->attempts();
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(tried[0]->counters().pool_calls_find_adapter, 0u);
    EXPECT_EQ(tried[0]->counters().pool_calls_initialize, 0u);
    EXPECT_EQ(tried[0]->counters().pool_calls_later, 0u);
    EXPECT_GE(tried[0]->counters().dump_stall, 120 * sim::kSecond);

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
                                         PortCase{"FcInterfaceType0", false, false, 0},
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

// The dump instance alone on a fresh adapter, with the boot target's port name in its dump data,
// while the adapter and the fabric produce events at chosen times of its polled bring-up.
class CrvcnaCrashDumpEvents : public CrvcnaCrashDump {
  protected:
    void TearDown() override {
        if (model_ != nullptr) {
            for (const std::string& e : model_->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
        }
        CrvcnaCrashDump::TearDown();
    }

    // An FCoE forwarder on the port's Ethernet segment (made on first use).
    sim::fabric::Fcf& AddFcf(uint16_t index, uint16_t vlan) {
        if (lan_ == nullptr) {
            lan_ = &fabric_->add_fcoe_network("lan");
            fabric_->attach(*port_, *lan_);
        }
        sim::fabric::FcfConfig f;
        f.index = index;
        f.priority = 0x80;
        f.vlans = {vlan};
        f.mac = {0x0E, 0xFC, 0x00, 0x00, 0x00, uint8_t(index)};
        return lan_->add_fcf(*switch_, f);
    }

    // Starts the dump instance with `events` scheduled as device work at their times after the
    // start; returns how long the failed start took (discovery of the boot target is not built,
    // so HwInitialize ends on its budget unless bring-up fails first).
    sim::Nanoseconds RunDump(sim::corvane::Dhi4Config config,
                             std::vector<std::pair<sim::Nanoseconds, std::function<void()>>> events,
                             const std::function<void()>& arm = {}) {
        AddAdapter(config);
        if (arm)
            arm();
        Miniport* dump = LoadDump();
        EXPECT_NE(dump, nullptr);
        if (dump == nullptr)
            return 0;
        static uint8_t wwpn[8] = {0x50, 0x06, 0x0E, 0x80, 0x00, 0xC0, 0xFF, 0xEE};
        MINIPORT_DUMP_POINTERS pointers = {};
        pointers.MiniportPrivateDumpData = wwpn;
        sim::storport::StartOptions options;
        options.dump_pointers = pointers;
        options.scan = false;
        for (auto& [at, fn] : events)
            host.schedule(at, fn, "test event");
        sim::Nanoseconds started = host.now();
        EXPECT_EQ(dump->start(*model_->function(), options), nullptr);
        return host.now() - started;
    }

    // The id of the completion queue the adapter's events go to, and of the event queue.
    uint16_t EventCq() const { return model_->state().mq->cq_id; }
    uint16_t Eq() const { return model_->state().eqs.front().id; }

    // An asynchronous completion entry: event code in byte 13, type in byte 14, word 0.
    static std::array<uint32_t, 4> Async(uint8_t code, uint8_t type, uint32_t word0) {
        return {word0, 0, 0, (uint32_t(code) << 8) | (uint32_t(type) << 16) | (1u << 30)};
    }

    void DropAdapter() {
        host.debug().clear();
        if (model_ != nullptr) {
            model_->attach_port(nullptr);
            model_.reset();
        }
    }

    sim::fabric::FcoeNetwork* lan_ = nullptr;
};

constexpr sim::Nanoseconds kAfterFlogi = 20 * sim::kSecond;

// A link up while the link is already up (no link down between) first unregisters every login,
// VPI, VFI and, on FCoE, the FCFI; the FLOGI exchange still owning the discovery slot leaves the
// new discovery to the timer. FC: a second FC link event; FCoE: FIP event type 4.
TEST_F(CrvcnaCrashDumpEvents, LinkUpWithoutALinkDownBetweenUnregistersEverything) {
    struct Case {
        const char* name;
        bool fcoe;
    } kCases[] = {{"FC link event", false}, {"FIP type 4", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DropAdapter();
        sim::corvane::Dhi4Config config;
        config.if_type = c.fcoe ? 6 : 2;
        config.fcoe = c.fcoe;
        config.dcbx_mode = c.fcoe ? 1 : 0;
        if (c.fcoe) {
            config.max_link_speed_gbps = 10;
            if (lan_ == nullptr)
                AddFcf(3, 1002);
        }
        RunDump(config, {{kAfterFlogi, [&] {
                              if (c.fcoe)
                                  EXPECT_TRUE(model_->post_raw_cqe(EventCq(), Async(2, 4, 3)));
                              else
                                  model_->post_link_attention(1, 1);
                          }}});
        EXPECT_EQ(Lines("state 5 entry 10020000"), 1u);  // the FLOGI completed first
        EXPECT_EQ(Lines("UnregLogin ALL"), 1u);
        EXPECT_EQ(Lines("UnRegVPI"), 1u);
        EXPECT_EQ(Lines("UnRegVFI"), 1u);
        EXPECT_EQ(Lines("UnRegFCFI"), c.fcoe ? 1u : 0u);
        EXPECT_EQ(Lines("discThread used"), 1u);
        EXPECT_EQ(Lines("FC InitVFI"), 1u);  // discovery started once, before the event
    }
}

// The selected forwarder lost (FIP type 3 naming it) is a link down; another forwarder lost,
// or a new one announced while one is selected (type 1), changes nothing.
TEST_F(CrvcnaCrashDumpEvents, SelectedForwarderLostIsALinkDownOthersAreIgnored) {
    sim::fabric::Fcf& chosen = AddFcf(3, 1002);
    sim::fabric::Fcf& other = AddFcf(9, 1002);
    sim::corvane::Dhi4Config config;
    config.if_type = 6;
    config.fcoe = true;
    config.dcbx_mode = 1;
    config.max_link_speed_gbps = 10;
    RunDump(config, {{kAfterFlogi, [&] { other.set_available(false); }},
                     {kAfterFlogi + sim::kSecond, [&] { AddFcf(12, 1002); }},
                     {kAfterFlogi + 2 * sim::kSecond, [&] { chosen.set_available(false); }}});
    EXPECT_EQ(Lines("reg FCFI (FCF Indx 3)"), 1u);
    EXPECT_EQ(Lines("get Fip event 3 FCFIndx 9"), 1u);
    EXPECT_EQ(Lines("get Fip event 1 FCFIndx 12"), 1u);
    EXPECT_EQ(Lines("get Fip event 3 FCFIndx 3"), 1u);
    EXPECT_EQ(Lines("UnregLogin ALL"), 1u);  // only for the selected one
    EXPECT_EQ(Lines("UnRegFCFI"), 1u);
    EXPECT_EQ(Lines("FC InitVFI"), 1u);  // no second start
}

// Region 23's connection entry asks for VLAN 1003 (flags: valid, in use, VLAN required): the
// forwarder on VLAN 1002 fails the check, the walk ends in state 1 with "no valid FCF found",
// and only a new forwarder announced by FIP event type 1 starts it again, to one that fits.
TEST_F(CrvcnaCrashDumpEvents, EveryForwarderRejectedWaitsForANewOneThatFits) {
    AddFcf(3, 1002);
    sim::corvane::Dhi4Config config;
    config.if_type = 2;
    config.fcoe = true;
    config.dcbx_mode = 1;
    config.max_link_speed_gbps = 10;
    std::vector<uint8_t> connection(4 + 20, 0);
    connection[0] = 0xA1;
    connection[1] = 5;     // one entry of 20 bytes
    connection[4] = 0x23;  // valid, in use, VLAN required
    connection[4 + 2] = uint8_t(1003);
    connection[4 + 3] = uint8_t(1003 >> 8);
    config.region23 = {'R', 'G', '2', '3', 0, 0, 0, 0};
    config.region23.insert(config.region23.end(), connection.begin(), connection.end());
    config.region23.push_back(0xFF);
    config.region23.resize(64, 0xFF);
    RunDump(config, {{kAfterFlogi, [&] { AddFcf(5, 1003); }}});
    EXPECT_EQ(Lines("no valid FCF found"), 1u);
    EXPECT_EQ(Lines("reg FCFI (FCF Indx 3)"), 0u);
    EXPECT_EQ(Lines("get Fip event 1 FCFIndx 5"), 1u);
    EXPECT_EQ(Lines("reg FCFI (FCF Indx 5)"), 1u);
    EXPECT_EQ(Lines("state 5 entry 10020000"), 1u);
    ASSERT_FALSE(fabricReplies_.empty());
    EXPECT_EQ(fabricReplies_.front(), 0x02);  // LS_ACC through the forwarder that fits
}

// The same rejected forwarders with a table whose links repeat an index: the walk ends at the
// repetition, after one read per record, instead of following the links round.
TEST_F(CrvcnaCrashDumpEvents, AnFcfWalkEndsAtARepeatedIndex) {
    struct Case {
        const char* name;
        std::map<uint16_t, uint16_t> next;  // record index -> the next index the table names
        uint64_t reads;
    } kCases[] = {
        {"last names the first", {{9, 3}}, 2},
        {"last names itself", {{9, 9}}, 2},
        {"first names itself", {{3, 3}}, 2},
        {"table's own links", {}, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DropAdapter();
        if (lan_ == nullptr) {
            AddFcf(3, 1002);
            AddFcf(9, 1002);
        }
        sim::corvane::Dhi4Config config;
        config.if_type = 2;
        config.fcoe = true;
        config.dcbx_mode = 1;
        config.max_link_speed_gbps = 10;
        std::vector<uint8_t> connection(4 + 20, 0);
        connection[0] = 0xA1;
        connection[1] = 5;     // one entry of 20 bytes
        connection[4] = 0x23;  // valid, in use, VLAN required
        connection[4 + 2] = uint8_t(1003);
        connection[4 + 3] = uint8_t(1003 >> 8);
        config.region23 = {'R', 'G', '2', '3', 0, 0, 0, 0};
        config.region23.insert(config.region23.end(), connection.begin(), connection.end());
        config.region23.push_back(0xFF);
        config.region23.resize(64, 0xFF);
        RunDump(config, {}, [&] { model_->faults().fcf_next_index = c.next; });
        EXPECT_EQ(Lines("no valid FCF found"), 1u);
        EXPECT_EQ(Lines("reg FCFI"), 0u);
        EXPECT_EQ(model_->state().stats.fcf_table_reads, c.reads);
    }
}

// Without FIP, ADD_FCF_TABLE answered "record exists" (0x3A) goes on to REG_FCFI with index 0;
// any other failure stops the start with its status printed.
TEST_F(CrvcnaCrashDumpEvents, AddFcfRecordExistsContinuesOtherFailuresStop) {
    AddFcf(3, 1002);
    struct Case {
        uint8_t status;
        bool continues;
    } kCases[] = {{0x3A, true}, {0x01, false}, {0x3B, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(int(c.status));
        DropAdapter();
        sim::corvane::Dhi4Config config;
        config.if_type = 2;
        config.fcoe = true;
        config.dcbx_mode = 0;
        config.max_link_speed_gbps = 10;
        RunDump(config, {}, [&] { model_->faults().fail_subsystem(0x0C09, c.status); });
        EXPECT_EQ(Lines("Add FCF ("), c.continues ? 0u : 1u);
        EXPECT_EQ(Lines("reg FCFI (FCF Indx 0)"), c.continues ? 1u : 0u);
    }
}

// A bootstrap mailbox whose ready bit never comes back: the wait gives up after 600,000 polls
// of 50 us and the command ends with 254; bring-up fails there.
TEST_F(CrvcnaCrashDumpEvents, BootstrapMailboxThatNeverAnswersEndsWith254) {
    sim::corvane::Dhi4Config config;
    sim::Nanoseconds took =
        RunDump(config, {}, [&] { model_->faults().hang_mailbox(0x02); });  // READ_NV
    EXPECT_EQ(Lines("MBDB Ready timeout1..."), 1u);
    EXPECT_EQ(Lines("Failed to ReadNV (fe)"), 1u);
    EXPECT_EQ(Lines("Issue InitLink"), 0u);
    EXPECT_GE(took, 30 * sim::kSecond);
    EXPECT_LT(took, 120 * sim::kSecond);
}

// 1,100 events through the event completion queue (256 entries) and the event queue (1,024):
// both wrap, and the adapter takes every one, so each consumed entry was given back by its
// doorbell. An event-queue entry naming no queue of the port is passed over.
TEST_F(CrvcnaCrashDumpEvents, EventAndCompletionQueuesWrapAndUnknownQueuesArePassedOver) {
    constexpr unsigned kEvents = 1100;
    unsigned posted = 0;
    bool unknown = false;
    std::vector<std::pair<sim::Nanoseconds, std::function<void()>>> events;
    for (unsigned i = 0; i < kEvents; ++i) {
        events.push_back({kAfterFlogi + i * sim::kMillisecond, [&, i] {
                              if (model_->post_raw_cqe(EventCq(), Async(17, 0, i)))
                                  ++posted;
                              if (i == kEvents / 2)
                                  unknown = model_->post_raw_eqe(Eq(), (0x1FFu << 16) | 1);
                          }});
    }
    sim::corvane::Dhi4Config config;
    RunDump(config, events);
    EXPECT_EQ(posted, kEvents);
    EXPECT_TRUE(unknown);
    EXPECT_EQ(Lines("Event Code 11 "), kEvents);
    EXPECT_EQ(Lines("Invalid CQid 511"), 1u);
}

}  // namespace
