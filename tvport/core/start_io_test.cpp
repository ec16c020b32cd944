// Build-I/O and start-I/O on the simulated host: what reaches the firmware and the target, what
// is answered at once with which status, what waits on which list, and the markers and the
// withdrawal of a refused doorbell.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/byte_order.h"
#include "platform/host/dma.h"
#include "platform/host/pool.h"
#include "tvport/core/io.h"
#include "tvport/core/iocb.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using sim::kMillisecond;
using sim::kSecond;
using sim::fabric::LunConfig;
using sim::storport::DataDirection;
using sim::storport::LunAddress;
using sim::storport::ScsiRequest;
using sim::storport::ScsiResult;
using tv::testing::IoTest;
using tv::testing::TestPattern;

std::vector<uint8_t> Write10(uint32_t lba, uint16_t blocks) {
    return {0x2A,         0, uint8_t(lba >> 24),   uint8_t(lba >> 16), uint8_t(lba >> 8),
            uint8_t(lba), 0, uint8_t(blocks >> 8), uint8_t(blocks),    0};
}
std::vector<uint8_t> Inquiry() {
    return {0x12, 0, 0, 0, 96, 0};
}
LunConfig Lun(uint64_t number) {
    LunConfig lun;
    lun.lun = number;
    return lun;
}
ScsiRequest Request(LunAddress address, std::vector<uint8_t> cdb, DataDirection direction,
                    std::vector<uint8_t> data) {
    ScsiRequest request;
    request.address = address;
    request.cdb = std::move(cdb);
    request.direction = direction;
    request.data = std::move(data);
    return request;
}

// One processor, so that one queue pair serves and start-I/O submits; a disk with two LUNs
// at bus 0 target 0 under loop ID 0x81.
class StartIoTest : public IoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 1;
        host.topology.threads_per_core = 1;
    }
    void Begin(const std::string& parameters = "") {
        ASSERT_NE(Boot(0x2532, parameters), nullptr);
        ShareTracing();
        disk_ = &AddTarget(1, {Lun(0), Lun(1)});
        device_ = Present(*disk_, 0, 0, 0x81);
        a_->AdapterState = TV_AS_READY;
    }
    ScsiResult Run(ScsiRequest request) {
        return adapter_->execute(std::move(request), 100 * kMillisecond);
    }
    TvQueueDescriptor* Q0() { return TvGetQueueDescriptor(a_, 0); }

    sim::fabric::Target* disk_ = nullptr;
    TvDeviceDataEntry* device_ = nullptr;
};

// A WRITE goes out on queue 0 as its entries describe it: the target receives the data at the
// LBA, the model refuses no field, and the request waits in the outstanding table for its
// status (completed by recovery here, as response processing is not part of this path).
TEST_F(StartIoTest, ReadyWriteReachesTheTargetAndHoldsAHandleSlot) {
    Begin();
    const std::vector<uint8_t> data = TestPattern(8 * 512, 3);
    model_->faults().drop_status_entries = 2;  // the firmware's answers never come
    // The target's first command gets its power-on unit attention: a TEST UNIT READY takes it.
    const uint64_t tur =
        adapter_->submit(Request({0, 0, 1}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    host.run_for(10 * kMillisecond);
    const uint64_t id =
        adapter_->submit(Request({0, 0, 1}, Write10(100, 8), DataDirection::Out, data));
    host.run_for(50 * kMillisecond);
    EXPECT_FALSE(adapter_->done(id));
    EXPECT_TRUE(model_->state().protocol_errors.empty());
    EXPECT_EQ(disk_->counters().blocks_written, 8u);
    std::vector<uint8_t> stored(8 * 512);
    disk_->lun(1)->read_blocks(100, 8, stored.data());
    EXPECT_EQ(stored, data);
    EXPECT_EQ(Q0()->OutstandingCount, 2u);
    EXPECT_EQ(model_->state().request_queues.at(0).consumed, 2u);

    GiveUpOutstanding();
    ASSERT_TRUE(adapter_->done(id));
    ASSERT_TRUE(adapter_->done(tur));
    EXPECT_EQ(adapter_->take_result(id).srb_status, SRB_STATUS_NO_HBA);
    EXPECT_EQ(Q0()->OutstandingCount, 0u);
}

// The last entry of a 1,024-entry database (bus 7, target 127) is served; bus 8 is refused above.
TEST_F(StartIoTest, LastDeviceIndexIsServed) {
    Begin();
    ASSERT_EQ(a_->NumDb, 1024);
    sim::fabric::Target& last = AddTarget(2, {Lun(0)});
    Present(last, 7, 127, 0x82);
    const uint64_t id = adapter_->submit(
        Request({7, 127, 0}, Inquiry(), DataDirection::In, std::vector<uint8_t>(96)));
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(last.counters().commands, 1u);
    EXPECT_EQ(Q0()->RequestRing[8], 0x82) << "loop ID of entry 1,023";
    GiveUpOutstanding();
    EXPECT_TRUE(adapter_->done(id));
}

// Requests build-I/O or start-I/O answer at once, each with the status its condition calls for.
TEST_F(StartIoTest, ScreenedRequestsAreAnsweredWithTheirStatus) {
    Begin();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        LunAddress address;
        std::vector<uint8_t> cdb;
        uint8_t status;
    };
    auto restore = [this] {
        a_->AdapterFlags &= ~(TV_AF_DISABLED | TV_AF_LUN_MASKING);
        a_->AdditionalFlags &= ~TV_ADF_FLASH_ACCESS;
        a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
        a_->AdapterState = TV_AS_READY;
        device_->DeviceState = TV_DS_ONLINE;
        device_->QueueSelector = 0;
        device_->VpIndex = 0;
    };
    const Case cases[] = {
        {"index 1024 is beyond the database",
         [] {},
         {8, 0, 0},
         Inquiry(),
         SRB_STATUS_SELECTION_TIMEOUT},
        {"offline device",
         [&] { device_->DeviceState = TV_DS_OFFLINE; },
         {0, 0, 0},
         Inquiry(),
         SRB_STATUS_SELECTION_TIMEOUT},
        {"device not usable",
         [&] { device_->QueueSelector = TV_QS_NOT_USABLE; },
         {0, 0, 0},
         Inquiry(),
         SRB_STATUS_SELECTION_TIMEOUT},
        {"disabled adapter",
         [&] {
             a_->AdapterFlags |= TV_AF_DISABLED;
             a_->AdapterState = TV_AS_LINK_DOWN;
         },
         {0, 0, 0},
         Inquiry(),
         SRB_STATUS_NO_HBA},
        {"disabled adapter during a flash access",
         [&] {
             a_->AdapterFlags |= TV_AF_DISABLED;
             a_->AdapterState = TV_AS_LINK_DOWN;
             a_->AdditionalFlags |= TV_ADF_FLASH_ACCESS;
         },
         {0, 0, 0},
         Inquiry(),
         SRB_STATUS_ERROR},
        {"not ready during a flash access",
         [&] {
             a_->AdapterState = TV_AS_PORT_UPDATE;
             a_->AdditionalFlags |= TV_ADF_FLASH_ACCESS;
         },
         {0, 0, 0},
         Inquiry(),
         SRB_STATUS_ERROR},
        {"START STOP UNIT to a virtual port's target",
         [&] { device_->VpIndex = 1; },
         {0, 0, 0},
         {0x1B, 0, 0, 0, 1, 0},
         SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        c.arrange();
        ScsiResult r = Run(Request(c.address, c.cdb, DataDirection::In,
                                   std::vector<uint8_t>(c.cdb[0] == 0x12 ? 96 : 0)));
        EXPECT_TRUE(r.completed) << c.name;
        EXPECT_EQ(SRB_STATUS(r.first_srb_status ? r.first_srb_status : r.srb_status), c.status)
            << c.name;
        restore();
    }
    EXPECT_EQ(disk_->counters().commands, 0u) << "nothing reached the target";
}

// Functions other than execute-SCSI: answered here or handed to their handler, and the gates of
// a dump, a flash access and a disabled adapter.
TEST_F(StartIoTest, OtherFunctionsFollowTheDispatchTable) {
    Begin();
    struct Case {
        uint8_t function;
        uint8_t status;
    };
    const Case cases[] = {
        {SRB_FUNCTION_SHUTDOWN, SRB_STATUS_SUCCESS},
        {SRB_FUNCTION_FLUSH, SRB_STATUS_INVALID_REQUEST},
        {0x30, SRB_STATUS_INVALID_REQUEST},
        {SRB_FUNCTION_RESET_BUS, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ScsiResult r = adapter_->send_function(c.function, LunAddress{0, 0, 0});
        ASSERT_TRUE(r.completed) << int(c.function);
        EXPECT_EQ(SRB_STATUS(r.first_srb_status ? r.first_srb_status : r.srb_status), c.status)
            << int(c.function);
        if (c.function == SRB_FUNCTION_SHUTDOWN) {
            EXPECT_EQ(disk_->counters().commands, 0u) << "shutdown does not contact the adapter";
        }
    }
    EXPECT_EQ(CountLines(":TvStartIo: Unsupported function 8"), 1u);
    EXPECT_EQ(CountLines(":TvStartIo: Unsupported function 30"), 1u);
}

TEST_F(StartIoTest, ManagementRequestsPassTheGatesBySignatureAndCode) {
    Begin("dbglevel=3");
    struct Case {
        const char* name;
        const char* signature;
        uint32_t code;
        uint16_t dump;   // FwDumpFlag during the request
        uint8_t flash;   // AdditionalFlags
        uint8_t status;  // SUCCESS: reached its NRVT handler; ERROR: refused by a gate
        bool refused_signature;
    };
    const Case cases[] = {
        {"ZQOS reaches the OEM handler", "ZQOS", 0x1, 0, 0, SRB_STATUS_INVALID_REQUEST, false},
        {"three bytes of ZQOS", "ZQOX", 0x1, 0, 0, SRB_STATUS_INVALID_REQUEST, true},
        {"trace copy during a dump", "NRVT", 0xF0006C88, TV_FWD_IN_PROGRESS, 0, SRB_STATUS_SUCCESS,
         false},
        {"other code during a dump", "NRVT", 0xF0006C90, TV_FWD_IN_PROGRESS, 0, SRB_STATUS_ERROR,
         false},
        {"option-ROM read during a flash access", "NRVT", 0xF0001012, 0, TV_ADF_FLASH_ACCESS,
         SRB_STATUS_SUCCESS, false},
        {"query during a flash access", "NRVT", 0xF0001001, 0, TV_ADF_FLASH_ACCESS,
         SRB_STATUS_ERROR, false},
    };
    for (const Case& c : cases) {
        a_->FwDumpFlag = (a_->FwDumpFlag & ~TV_FWD_IN_PROGRESS) | c.dump;
        a_->AdditionalFlags = (a_->AdditionalFlags & ~TV_ADF_FLASH_ACCESS) | c.flash;
        const size_t refused_before = CountLines("TvStartIo: Not Tavrin signature");
        auto r = adapter_->ioctl_miniport(c.signature, c.code, std::vector<uint8_t>(64));
        EXPECT_EQ(SRB_STATUS(r.srb_status), c.status) << c.name;
        EXPECT_EQ(CountLines("TvStartIo: Not Tavrin signature") - refused_before,
                  c.refused_signature ? 1u : 0u)
            << c.name;
    }
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    a_->AdditionalFlags &= ~TV_ADF_FLASH_ACCESS;
}

// Masked LUNs: INQUIRY to LUN 0 passes; anything else, and INQUIRY to another LUN, gets CHECK
// CONDITION with ILLEGAL REQUEST / LOGICAL UNIT NOT SUPPORTED.
TEST_F(StartIoTest, MaskedLunsAnswerWithSenseExceptInquiryToLunZero) {
    Begin();
    a_->AdapterFlags |= TV_AF_LUN_MASKING;
    device_->DeviceFlags |= TV_DF_LUN_MASKING;
    device_->LunMask[0] = 0x01 | 0x08;  // LUNs 0 and 3
    ScsiResult tur = Run(Request({0, 0, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    ScsiResult inquiry3 =
        Run(Request({0, 0, 3}, Inquiry(), DataDirection::In, std::vector<uint8_t>(96)));
    for (const ScsiResult* r : {&tur, &inquiry3}) {
        ASSERT_TRUE(r->completed);
        EXPECT_EQ(r->first_scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(SRB_STATUS(r->first_srb_status), SRB_STATUS_ERROR);
    }
    ASSERT_GE(tur.sense.size(), 14u);
    EXPECT_EQ(tur.sense[2] & 0x0F, 0x05);
    EXPECT_EQ(tur.sense[12], 0x25);
    EXPECT_EQ(tur.sense[13], 0x00);
    EXPECT_EQ(disk_->counters().commands, 0u);
    const uint64_t inquiry0 = adapter_->submit(
        Request({0, 0, 0}, Inquiry(), DataDirection::In, std::vector<uint8_t>(96)));
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(disk_->counters().commands, 1u) << "INQUIRY to masked LUN 0 goes to the target";
    GiveUpOutstanding();
    EXPECT_TRUE(adapter_->done(inquiry0));
}

// Not ready (the adapter updating its ports, the device not ready, or the adapter in a firmware
// dump): built and parked on the retry list with no wait counted yet, for the retry timer to
// send or recovery to flush; none fails at once.
TEST_F(StartIoTest, NotReadyCommandsWaitOnTheRetryList) {
    Begin();
    a_->AdapterState = TV_AS_PORT_UPDATE;
    const uint64_t first = adapter_->submit(
        Request({0, 0, 0}, Inquiry(), DataDirection::In, std::vector<uint8_t>(96)));
    a_->AdapterState = TV_AS_READY;
    device_->DeviceState = TV_DS_NOT_READY;
    const uint64_t second =
        adapter_->submit(Request({0, 0, 1}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    host.run_for(10 * kMillisecond);
    device_->DeviceState = TV_DS_ONLINE;
    a_->AdapterState = TV_AS_LINK_DOWN;  // as a dump leaves it
    a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
    const uint64_t third =
        adapter_->submit(Request({0, 0, 2}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    host.run_for(10 * kMillisecond);
    a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
    EXPECT_FALSE(adapter_->done(first));
    EXPECT_FALSE(adapter_->done(second));
    EXPECT_FALSE(adapter_->done(third)) << "a dump parks the request";
    TvQueueDescriptor* q = Q0();
    ASSERT_EQ(q->RetryCount, 3u);
    TvSrbExtension* head = TvSrbx(q->RetryHead);
    EXPECT_EQ(head->WaitSeconds, 0);
    EXPECT_EQ(head->Flags & (SRBX_BUILT_NOT_READY | SRBX_STARTED),
              SRBX_BUILT_NOT_READY | SRBX_STARTED);
    EXPECT_EQ(((const uint8_t*)head->Entries)[0], 0x18) << "entries built for the retry timer";
    EXPECT_EQ(TvSrbx(TvSrbx(head->Link)->Link), TvSrbx(q->RetryTail));
    EXPECT_EQ(disk_->counters().commands, 0u);
    GiveUpOutstanding();
    EXPECT_EQ(adapter_->take_result(first).srb_status, SRB_STATUS_NO_HBA);
    EXPECT_EQ(adapter_->take_result(second).srb_status, SRB_STATUS_NO_HBA);
    EXPECT_EQ(adapter_->take_result(third).srb_status, SRB_STATUS_NO_HBA);
}

// With a ring of 128 entries at most 127 are in use; further commands wait on the pending list
// in arrival order.
TEST_F(StartIoTest, FullRingPendsCommandsInOrder) {
    Begin();
    ASSERT_EQ(a_->RequestRingDepth, 128);
    model_->faults().request_ring_stalled = true;
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < 130; i++) {
        // VERIFY(10) without data; the LBA names the request.
        ids.push_back(adapter_->submit(Request(
            {0, 0, uint8_t(i % 8)}, {0x2F, 0, 0, 0, uint8_t(i >> 8), uint8_t(i), 0, 0, 0, 0},
            DataDirection::None, {})));
        host.run_for(kMillisecond);
    }
    host.run_for(10 * kMillisecond);
    TvQueueDescriptor* q = Q0();
    EXPECT_EQ(q->RequestIn, 127);
    EXPECT_EQ(q->OutstandingCount, 127u);
    ASSERT_EQ(q->PendingCount, 3u);
    std::vector<uint32_t> pending;
    for (PVOID srb = q->PendingHead; srb != nullptr; srb = TvSrbx(srb)->Link) {
        const PUCHAR cdb = (PUCHAR)SrbGetCdb(srb);
        pending.push_back(uint32_t(cdb[4]) << 8 | cdb[5]);
        // The first found the ring full; the later ones arrived behind it.
        EXPECT_EQ(TvSrbx(srb)->RingSlot,
                  srb == q->PendingHead ? TV_RING_SLOT_NONE : TV_RING_SLOT_PENDING);
    }
    EXPECT_EQ(pending, (std::vector<uint32_t>{127, 128, 129}));
    GiveUpOutstanding();
    for (uint64_t id : ids)
        EXPECT_TRUE(adapter_->done(id));
}

// A doorbell the chip cannot be told of withdraws the entry: the in index, the slot, the
// outstanding count and the ring entry are as before, and the command waits as for a full ring.
TEST_F(StartIoTest, RefusedDoorbellWithdrawsTheEntry) {
    Begin();
    TvQueueDescriptor* q = Q0();
    const ULONG flags = q->Flags;
    PUCHAR doorbell = q->Doorbell;
    q->Flags |= TV_QD_OWN_DOORBELL;
    q->Doorbell = nullptr;  // no page: the index cannot be published
    const USHORT in = q->RequestIn;
    const ULONG next = q->NextHandle;
    const uint64_t id =
        adapter_->submit(Request({0, 0, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(q->RequestIn, in);
    EXPECT_EQ(q->OutstandingCount, 0u);
    EXPECT_EQ(q->Outstanding[next + 1], 0u);
    const uint8_t zero[64] = {};
    EXPECT_EQ(0, std::memcmp(q->RequestRing + in * 64, zero, 64));
    EXPECT_EQ(q->PendingCount, 1u);
    EXPECT_EQ(model_->state().request_queues.at(0).consumed, 0u);
    q->Flags = flags;
    q->Doorbell = doorbell;
    GiveUpOutstanding();
    EXPECT_TRUE(adapter_->done(id));
}

// The marker after a completion names what the reason says: a LUN reset (126) the device and
// LUN, a target reset (102) the device, an abort (21) nothing.
TEST_F(StartIoTest, MarkerReasonsNameDeviceAndLun) {
    Begin();
    device_->BaseLun = 0x10;
    struct Case {
        ULONG reason;
        uint8_t modifier;
        uint16_t loop_id;
        uint8_t lun;
    };
    const Case cases[] = {{126, 0, 0x81, 0x12}, {102, 1, 0x81, 0}, {21, 2, 0, 0}};
    for (const Case& c : cases) {
        SCSI_REQUEST_BLOCK srb{};
        std::vector<uint64_t> extension(sizeof(TvSrbExtension) / 8 + 1);
        srb.Length = sizeof srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.Lun = 2;
        srb.SrbExtension = extension.data();
        TvSrbExtension* x = TvSrbx(&srb);
        x->Device = device_;
        x->Queue = Q0();
        const size_t markers = model_->state().markers.size();
        const USHORT at = Q0()->RequestIn;
        BOOLEAN sent = FALSE;
        AsDriver(sim::kDispatchLevel, [&] { sent = TvSendMarkerStorSyn(a_, &srb, c.reason, 0); });
        ASSERT_TRUE(sent) << c.reason;
        const uint8_t* e = Q0()->RequestRing + at * 64;
        EXPECT_EQ(e[0], 0x04);
        EXPECT_EQ(e[10], c.modifier) << c.reason;
        EXPECT_EQ(sim::le16(e, 8), c.loop_id) << c.reason;
        EXPECT_EQ(e[18], c.lun) << c.reason;
        host.run_for(5 * kMillisecond);
        ASSERT_EQ(model_->state().markers.size(), markers + 1) << c.reason;
        EXPECT_EQ(model_->state().markers.back(), c.modifier);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

// SYNCHRONIZE CACHE to a virtual port's target is sent like any command: a flush answered
// without the target would report data safe that is not.
TEST_F(StartIoTest, SynchronizeCacheToAVirtualPortsTargetIsSent) {
    Begin();
    device_->VpIndex = 1;
    model_->faults().drop_status_entries = 1;
    const uint64_t id = adapter_->submit(
        Request({0, 0, 0}, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    host.run_for(10 * kMillisecond);
    EXPECT_FALSE(adapter_->done(id));
    EXPECT_EQ(Q0()->OutstandingCount, 1u);
    EXPECT_EQ(Q0()->RequestRing[51], 1) << "VP index of the entry";
    GiveUpOutstanding();
    EXPECT_TRUE(adapter_->done(id));
}

// A global marker whose doorbell is refused is withdrawn and reported; the flag that asks for
// it stays set until one really goes out.
TEST_F(StartIoTest, RefusedMarkerKeepsTheMarkerOwed) {
    Begin();
    TvQueueDescriptor* q = Q0();
    const ULONG flags = q->Flags;
    PUCHAR doorbell = q->Doorbell;
    q->Flags |= TV_QD_OWN_DOORBELL;
    q->Doorbell = nullptr;
    a_->bSendMarkerFlag = 1;
    const USHORT in = q->RequestIn;
    BOOLEAN sent = TRUE;
    AsDriver(sim::kDispatchLevel, [&] { sent = TvSendMarkerSp(a_, nullptr); });
    EXPECT_FALSE(sent);
    EXPECT_EQ(a_->bSendMarkerFlag, 1u);
    EXPECT_EQ(q->RequestIn, in);
    q->Flags = flags;
    q->Doorbell = doorbell;
    const size_t markers = model_->state().markers.size();
    AsDriver(sim::kDispatchLevel, [&] { sent = TvSendMarkerSp(a_, nullptr); });
    EXPECT_TRUE(sent);
    EXPECT_EQ(a_->bSendMarkerFlag, 0u);
    host.run_for(5 * kMillisecond);
    ASSERT_EQ(model_->state().markers.size(), markers + 1);
    EXPECT_EQ(model_->state().markers.back(), 2) << "a global marker";
}

TEST_F(StartIoTest, DumpPointersReuseTheirRecordsAndRefuseAShortBuffer) {
    Begin();
    auto first = adapter_->dump_pointers({0, 0, 0});
    auto again = adapter_->dump_pointers({0, 0, 3});  // same path and target
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->MiniportPrivateDumpData, again->MiniportPrivateDumpData);
    // Index 40 too keeps its pair: repeated requests do not take new pool each time.
    auto far1 = adapter_->dump_pointers({0, 40, 0});
    const size_t blocks = host.pool().outstanding("tvport").size();
    auto far2 = adapter_->dump_pointers({0, 40, 0});
    ASSERT_TRUE(far1 && far2);
    EXPECT_EQ(far1->MiniportPrivateDumpData, far2->MiniportPrivateDumpData);
    EXPECT_NE(far1->MiniportPrivateDumpData, first->MiniportPrivateDumpData);
    EXPECT_EQ(host.pool().outstanding("tvport").size(), blocks);
    EXPECT_EQ(first->Version, 0x0100);
    EXPECT_EQ(first->Size, 112);
    EXPECT_EQ(first->NumberOfPhysicalBreaks, 32u);
    EXPECT_EQ(first->MaximumTransferLength, 0x20000u);
    EXPECT_EQ(first->MaximumNumberOfTargets, 128);
    const uint8_t* mappings = static_cast<const uint8_t*>(first->MiniportPrivateDumpData);
    EXPECT_EQ(sim::le16(mappings), 0x0100);
    const uint8_t* boot = *reinterpret_cast<uint8_t* const*>(mappings + 8);
    EXPECT_EQ(0, std::memcmp(boot, device_->PortName, 8));

    sim::storport::RawRequest raw;
    raw.block.assign(sizeof(SCSI_REQUEST_BLOCK), 0);
    auto* srb = reinterpret_cast<SCSI_REQUEST_BLOCK*>(raw.block.data());
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_DUMP_POINTERS;
    srb->DataTransferLength = 64;
    raw.direction = DataDirection::In;
    raw.data.assign(64, 0);
    ScsiResult shortBuffer = adapter_->execute_raw(raw);
    ASSERT_TRUE(shortBuffer.completed);
    EXPECT_EQ(SRB_STATUS(shortBuffer.srb_status), SRB_STATUS_INVALID_REQUEST);
}

TEST_F(StartIoTest, ExtendedRequestWithoutItsScsiBlockIsInvalid) {
    Begin();
    sim::storport::RawRequest raw;
    raw.block.assign(sizeof(STORAGE_REQUEST_BLOCK) + sizeof(STOR_ADDR_BTL8), 0);
    auto* ex = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(raw.block.data());
    ex->Length = sizeof(SCSI_REQUEST_BLOCK);
    ex->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    ex->Signature = SRB_SIGNATURE;
    ex->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
    ex->SrbLength = ULONG(raw.block.size());
    ex->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
    ex->AddressOffset = sizeof(STORAGE_REQUEST_BLOCK);
    ex->NumSrbExData = 0;
    auto* address = reinterpret_cast<STOR_ADDR_BTL8*>(raw.block.data() + ex->AddressOffset);
    address->Type = STOR_ADDRESS_TYPE_BTL8;
    address->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    ScsiResult r = adapter_->execute_raw(raw);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(
        CountLines(
            "TvPrepareSrbx: failed srb, sfun 0, flg 0, pScsi 0000000000000000, pWmi 0000000000000000"),
        1u);
}

// Four processors with build-I/O submission: a command goes out from build-I/O on its
// message's queue without passing start-I/O.
class MultiQueueIoTest : public StartIoTest {
  protected:
    void SetUp() override {
        host.topology.processors_per_group = 4;
        host.topology.threads_per_core = 1;
    }
};

TEST_F(MultiQueueIoTest, BuildIoSubmitsOnTheQueueOfTheIssuingProcessorsMessage) {
    Begin("bioonly=2");
    ASSERT_EQ(a_->NumCqs, 4);
    ASSERT_TRUE(TvBuildIoSubmits(a_));
    ScsiRequest tur = Request({0, 0, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {});
    tur.processor = 2;  // one message per processor: message 2
    model_->faults().drop_status_entries = 1;
    const uint64_t id = adapter_->submit(tur);
    host.run_for(10 * kMillisecond);
    TvQueueDescriptor* q2 = TvGetQueueDescriptor(a_, 2);
    EXPECT_EQ(q2->OutstandingCount, 1u);
    EXPECT_EQ(q2->RequestIn, 1);
    EXPECT_EQ(Q0()->RequestIn, 0);
    const uint8_t* e = q2->RequestRing;
    const uint32_t handle = sim::le32(e, 4);
    EXPECT_EQ(handle >> 16, 0x0202u) << "held by queue 2, posted to queue 2";
    EXPECT_NE(q2->Outstanding[handle & 0xFFFF], 0u);
    EXPECT_EQ(model_->state().request_queues.at(2).consumed, 1u);
    EXPECT_TRUE(model_->state().protocol_errors.empty());

    // Without the parameter-string option the queue's own lock serialises the submission.
    a_->ExtraFlags4 &= (USHORT)~TV_XF4_PARAMETER_STRING;
    model_->faults().drop_status_entries = 1;
    const uint64_t second = adapter_->submit(tur);
    host.run_for(10 * kMillisecond);
    EXPECT_EQ(q2->RequestIn, 2);
    EXPECT_EQ(q2->OutstandingCount, 2u);
    EXPECT_EQ(q2->BusyWord, 0) << "the queue lock was given back";
    GiveUpOutstanding();
    EXPECT_TRUE(adapter_->done(id));
    EXPECT_TRUE(adapter_->done(second));
}

// A refused multi-queue submission answers BUSY, once per attempt, and leaves the queue as it
// was; Storport re-sends it until it gives up.
TEST_F(MultiQueueIoTest, RefusedSubmissionIsAnsweredBusyAndLeavesTheQueueAsItWas) {
    Begin("bioonly=2");
    TvQueueDescriptor* q2 = TvGetQueueDescriptor(a_, 2);
    PUCHAR doorbell = q2->Doorbell;
    q2->Doorbell = nullptr;
    ScsiRequest tur = Request({0, 0, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {});
    tur.processor = 2;
    ScsiResult r = adapter_->execute(tur, 5 * kSecond);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_BUSY);
    EXPECT_GT(r.busy_retries, 0u);
    EXPECT_EQ(q2->RequestIn, 0);
    EXPECT_EQ(q2->OutstandingCount, 0u);
    EXPECT_EQ(q2->PendingCount, 0u) << "build-I/O answers BUSY instead of pending";
    for (ULONG slot = 0; slot < TV_QD_OUTSTANDING_SLOTS; slot++)
        ASSERT_EQ(q2->Outstanding[slot], 0u) << slot;
    q2->Doorbell = doorbell;
}

// QoS queues: a port's QoS index up to the level count + 1 is taken, one more is replaced by 0
// with a line; a QoS queue that is not enabled leaves the request on its normal queue.
TEST_F(MultiQueueIoTest, QosIndexChoosesAnEnabledQosQueue) {
    Begin("bioonly=2");
    a_->Qom |= TV_QOM_FIXED_QOS_TABLE;
    const ULONG levels = a_->QosGroupCount;
    TvQueueDescriptor* qos1 = TvGetQueueDescriptor(a_, a_->NumCqs + 1 - 1);
    ASSERT_NE(qos1, nullptr);
    ASSERT_NE(qos1->RequestRing, nullptr);
    struct Case {
        const char* name;
        ULONG index;
        bool enabled;
        ULONG queue;  // the queue whose ring gets the entry
        bool invalid_line;
    };
    const Case cases[] = {
        {"QoS index 1, queue enabled", 1, true, a_->NumCqs, false},
        {"QoS index 1, queue not enabled", 1, false, 2, false},
        {"levels + 1 is taken", levels + 1, false, 2, false},
        {"levels + 2 is replaced by 0", levels + 2, true, 2, true},
    };
    std::vector<uint64_t> ids;
    for (const Case& c : cases) {
        a_->VpTable[0].QosIndex = UCHAR(c.index);
        qos1->Flags =
            c.enabled ? (qos1->Flags | TV_QD_REGISTERED) : (qos1->Flags & ~TV_QD_REGISTERED);
        const size_t lines = CountLines("TvBuildIo: invalid qos idx");
        TvQueueDescriptor* expected = TvGetQueueDescriptor(a_, c.queue);
        const USHORT in = expected->RequestIn;
        ScsiRequest tur = Request({0, 0, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {});
        tur.processor = 2;
        ids.push_back(adapter_->submit(tur));
        host.run_for(5 * kMillisecond);
        EXPECT_EQ(expected->RequestIn, USHORT(in + 1)) << c.name;
        EXPECT_EQ(CountLines("TvBuildIo: invalid qos idx") - lines, c.invalid_line ? 1u : 0u)
            << c.name;
    }
    GiveUpOutstanding();
    for (uint64_t id : ids)
        EXPECT_TRUE(adapter_->done(id));
}

// Scheme 12 asks Storport's list: up to 32 elements go as scheme 10 (0x18), more as 0x48.
TEST_F(StartIoTest, Scheme12ChoosesByTheNumberOfElements) {
    Begin();
    ASSERT_EQ(a_->CommandScheme, 12);
    host.dma().set_discontiguous(true);  // every page its own element
    struct Case {
        uint32_t pages;
        uint8_t type;
    };
    std::vector<uint64_t> ids;
    for (const Case& c : {Case{32, 0x18}, Case{33, 0x48}}) {
        const USHORT at = Q0()->RequestIn;
        ids.push_back(
            adapter_->submit(Request({0, 0, 0}, Write10(0, uint16_t(c.pages * 8)),
                                     DataDirection::Out, TestPattern(c.pages * 4096, 1))));
        host.run_for(10 * kMillisecond);
        EXPECT_EQ(Q0()->RequestRing[at * 64], c.type) << c.pages;
        EXPECT_EQ(adapter_->counters().largest_sg_list, c.pages);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
    GiveUpOutstanding();
    for (uint64_t id : ids)
        EXPECT_TRUE(adapter_->done(id));
}

// A crash-dump instance sends every request to the boot target's entry, found by its port
// name, whatever target the request names; without one the request is completed, not held.
TEST_F(IoTest, CrashDumpRequestsGoToTheBootTarget) {
    sim::storport::LoadOptions options;
    options.crash_dump = true;
    sim::storport::Miniport* dump = Load(options);
    ASSERT_NE(dump, nullptr);
    uint8_t boot[8] = {0x50, 0x06, 0x01, 0x60, 0x3B, 0xA0, 0x12, 0x34};
    std::vector<uint64_t> mappings(5, 0);
    mappings[0] = 0x0100;
    mappings[1] = uint64_t(reinterpret_cast<uintptr_t>(boot));
    sim::storport::Adapter* adapter = StartDumpInstance(dump, 0x2532, mappings);
    ASSERT_NE(adapter, nullptr);
    TvDeviceExtension* a = Ext(adapter);
    ScsiRequest tur = Request({0, 5, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {});
    ScsiResult none = adapter->execute(tur, 100 * kMillisecond);
    ASSERT_TRUE(none.completed) << "no boot target: completed, so the dump does not wait";
    EXPECT_EQ(SRB_STATUS(none.srb_status), SRB_STATUS_SELECTION_TIMEOUT);

    // Entry 0 another port, entry 1 the boot target (LUN 0 masked, so that the answer shows
    // which entry served the request), entry 5 the one the request names (offline).
    a->DeviceDatabase[0] = {};
    a->DeviceDatabase[0].DeviceFlags = TV_DF_IN_USE;
    a->DeviceDatabase[0].DeviceState = TV_DS_ONLINE;
    std::memset(a->DeviceDatabase[0].PortName, 0x11, 8);
    a->DeviceDatabase[1] = a->DeviceDatabase[0];
    std::memcpy(a->DeviceDatabase[1].PortName, boot, 8);
    a->DeviceDatabase[1].DeviceFlags |= TV_DF_LUN_MASKING;
    a->DeviceDatabase[1].LunMask[0] = 0x01;
    a->DeviceDatabase[5] = {};
    a->VpTable[0].NextDeviceSlot = 6;
    a->AdapterFlags |= TV_AF_LUN_MASKING;
    a->AdapterState = TV_AS_READY;
    ScsiResult bound = adapter->execute(tur, 100 * kMillisecond);
    ASSERT_TRUE(bound.completed);
    EXPECT_EQ(bound.first_scsi_status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(a->BootDeviceIndex, 1u);
    EXPECT_EQ(a->BootTargetFound, 1);
}

}  // namespace
