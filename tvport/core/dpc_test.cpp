// The adapter DPC on a started adapter: its work bits in their order (a dump stops everything,
// an RSCN waits for the name server, an update makes the adapter ready and reports bus
// changes by mode), the pending-list restart on a full ring, and the start-I/O lock across the
// run. The DPC is called as Storport runs it, at DISPATCH.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/storport/port_internal.h"
#include "tvport/core/io.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

constexpr ULONG kRscnWaiting = 0x01000000;

class DpcTest : public TvTest {
  protected:
    // `cabled`: the adapter's port on a switch of its own (no other port), so that the update
    // the DPC runs has a fabric to ask; otherwise no cable.
    void Begin(bool cabled = false) {
        model_ = AddAdapter(0x2532);
        if (cabled) {
            fabric_ = std::make_unique<sim::fabric::Fabric>(host);
            sim::fabric::Switch& sw = fabric_->add_switch({});
            sim::fabric::HostPortConfig hp;
            hp.name = "hba0";
            hp.wwpn = 0x210000005E2532A0ull;
            hp.wwnn = 0x200000005E2532A0ull;
            auto port = fabric_->add_host_port(hp);
            fabric_->attach(*port, sw);
            model_->connect(port);
        }
        sim::storport::StartOptions options;
        options.scan = false;
        adapter_ = Start(*model_, options);
        ASSERT_NE(adapter_, nullptr);
        a_ = Ext(adapter_);
        ShareTracing();
        a_->AdapterFlags &= ~(TV_AF_PORT_UPDATE | kRscnWaiting | TV_AF_SYSTEM_ERROR);
        a_->NBus = 3;
    }
    void Run() {
        AsDriver(sim::kDispatchLevel, [&] { TvAdapterDpc(&a_->AdapterDpc, a_, nullptr, nullptr); });
    }
    std::vector<uint64_t> BusChanges() {
        std::vector<uint64_t> buses;
        for (const auto& e : adapter_->call_log())
            if (e.kind == sim::storport::CallKind::BusChangeDetected)
                buses.push_back(e.value);
        return buses;
    }
    std::unique_ptr<sim::fabric::Fabric> fabric_;
    std::shared_ptr<sim::tavrin::TavrinAdapter> model_;
    sim::storport::Adapter* adapter_ = nullptr;
    TvDeviceExtension* a_ = nullptr;
};

TEST_F(DpcTest, NothingRunsWhileADumpIsCaptured) {
    Begin();
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    a_->DpcRequested = 1;
    a_->AdapterFlags |= TV_AF_PORT_UPDATE;
    a_->AdapterState = TV_AS_PORT_UPDATE;
    Run();
    EXPECT_EQ(a_->DpcRequested, 1);
    EXPECT_NE(a_->AdapterFlags & TV_AF_PORT_UPDATE, 0u);
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE);
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    a_->AdapterFlags &= ~TV_AF_PORT_UPDATE;
}

TEST_F(DpcTest, SystemErrorStartsOnlyTheDump) {
    Begin();
    a_->AdapterFlags |= TV_AF_SYSTEM_ERROR | TV_AF_PORT_UPDATE;
    a_->AdapterState = TV_AS_PORT_UPDATE;
    Run();
    EXPECT_NE(a_->AdapterFlags & TV_AF_PORT_UPDATE, 0u) << "the update waits for the reset";
    EXPECT_EQ(a_->AdapterState == TV_AS_READY, false);
    EXPECT_TRUE((a_->FwDumpFlag & TV_FWD_IN_PROGRESS) ||
                (a_->AdapterFlags & (TV_AF_RECOVERY_REQUESTED | TV_AF_DISABLED)))
        << "a capture, or the recovery a declined dump leaves";
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    a_->AdapterFlags &= ~(TV_AF_PORT_UPDATE | TV_AF_SYSTEM_ERROR);
}

TEST_F(DpcTest, RscnWaitsWhileANameServerCommandRuns) {
    Begin();
    a_->AdapterFlags |= kRscnWaiting;
    a_->AdapterState = TV_AS_PORT_UPDATE;
    a_->SnsState = 3;
    a_->RscnIn = 1;
    a_->RscnOut = 0;
    Run();
    EXPECT_NE(a_->AdapterFlags & kRscnWaiting, 0u);
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE);
    a_->SnsState = 0;
    Run();
    EXPECT_EQ(a_->AdapterFlags & kRscnWaiting, 0u) << "the RSCN pass started";
    EXPECT_EQ(a_->RscnOut, a_->RscnIn);
    EXPECT_EQ(a_->AdapterState, TV_AS_PORT_UPDATE) << "no update ran: not ready yet";
}

// A pass that ran no device-database update counts as a failed one: the port update (state 3)
// stays, with no work bits at all or with only the cleanup after a reset (bit 11).
TEST_F(DpcTest, APassWithoutAnUpdateKeepsThePortUpdateState) {
    Begin();
    for (ULONG work : {0x0u, 0x800u}) {
        SCOPED_TRACE(work);
        a_->AdapterFlags |= work;
        a_->AdapterState = 3;
        a_->SnsState = 0;
        a_->LinkDownTimerArmed = 0;
        Run();
        EXPECT_EQ(a_->AdapterState, 3u);
        EXPECT_EQ(a_->LinkDownTimerArmed, 0u);
        EXPECT_EQ(a_->AdapterFlags & 0x800u, 0u);
    }
}

struct BusChangeCase {
    const char* name;
    ULONG mode;
    ULONG not_ready;
    ULONG added;
    UCHAR buses;
    std::vector<uint64_t> reported;
};

// On a switch, an update without a full update requested checks the logins it has (none) and
// ends at once: the DPC then makes the adapter ready and notifies by mode.
TEST_F(DpcTest, UpdateMakesTheAdapterReadyAndReportsBusChangesByMode) {
    Begin(true);
    ASSERT_TRUE(host.run_until([&] { return a_->AdapterState == TV_AS_READY && a_->SnsState == 0; },
                               host.now() + 10 * sim::kSecond))
        << "start-up discovery over";
    const BusChangeCase cases[] = {
        {"mode 2 reports every flagged bus", 2, 0, 0, 0x05, {0, 2}},
        {"mode 1 with one device gone not ready", 1, 1, 1, 0x01, {}},
        {"mode 1 with one added", 1, 0, 1, 0x02, {1}},
        {"mode 0", 0, 0, 3, 0x01, {}},
    };
    for (const BusChangeCase& c : cases) {
        adapter_->record().call_log.clear();
        a_->AdapterFlags |= TV_AF_PORT_UPDATE;
        a_->AdapterFlags &= ~TV_AF_FULL_FABRIC_UPDATE;
        a_->AdapterState = TV_AS_PORT_UPDATE;
        a_->SnsState = 0;
        a_->BusChangeMode = c.mode;
        a_->NotReadyCount = c.not_ready;
        a_->AddedCount = c.added;
        a_->BusChange = c.buses;
        a_->LinkDownTimerArmed = 0;
        const ULONG64 count = a_->BusChangeCount;
        Run();
        EXPECT_EQ(a_->AdapterState, TV_AS_READY) << c.name;
        EXPECT_EQ(a_->LinkDownTimerArmed, 1u) << c.name;
        EXPECT_EQ(a_->AddedCount, 0u) << c.name;
        EXPECT_EQ(BusChanges(), c.reported) << c.name;
        EXPECT_EQ(a_->BusChangeCount, count + c.reported.size()) << c.name;
    }
}

// A request waiting on queue 0's pending list, with its own completion routine.
struct Pending {
    SCSI_REQUEST_BLOCK srb{};
    TvSrbExtension x{};
};

TEST_F(DpcTest, PendingCommandsWaitForTheirDeviceOrEndWhenItIsGone) {
    Begin();
    TvDeviceDataEntry* device = &a_->DeviceDatabase[0];
    device->DeviceState = TV_DS_ONLINE;
    a_->AdapterState = TV_AS_READY;
    Pending p;
    p.srb.Length = sizeof(p.srb);
    p.srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    p.srb.SrbExtension = &p.x;
    p.x.Device = device;
    p.x.Queue = TvGetQueueDescriptor(a_, 0);
    p.x.Flags = SRBX_STARTED;
    // A device not ready yet: the request waits on the retry list.
    device->DeviceState = TV_DS_NOT_READY;
    AsDriver(sim::kDispatchLevel, [&] { TvQueueCommand(a_, &p.srb); });
    Run();
    EXPECT_EQ(p.x.Queue->PendingHead, nullptr);
    EXPECT_EQ(p.x.Queue->RetryHead, &p.srb);
    AsDriver(sim::kDispatchLevel, [&] {
        TvDequeueRetryCommand(a_, &p.srb);
        TvQueueCommand(a_, &p.srb);
    });
    // A device gone off line: completed with SELECTION_TIMEOUT through its routine, with the
    // start-I/O lock held by the DPC.
    static bool locked = false;
    static UCHAR status = 0;
    static sim::storport::detail::AdapterRecord* record = nullptr;
    static sim::Host* h = nullptr;
    record = &adapter_->record();
    h = &host;
    p.x.Flags |= SRBX_OWN_COMPLETION;
    p.x.SrbCompletion = [](PVOID Srb) {
        locked = h->locks().held(&record->start_io_lock);
        status = SrbGetSrbStatus(Srb);
    };
    device->DeviceState = TV_DS_OFFLINE;
    Run();
    EXPECT_EQ(status, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_TRUE(locked);
    EXPECT_EQ(p.x.Queue->PendingHead, nullptr);
}

}  // namespace
}  // namespace tv::testing
