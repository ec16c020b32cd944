// Build-I/O and start-I/O on the simulated host: what reaches the firmware and the target, what
// is answered at once with which status, what waits on which list, and the markers and the
// withdrawal of a refused doorbell.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/dma.h"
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
        {"not ready during a dump",
         [&] {
             a_->AdapterState = TV_AS_PORT_UPDATE;
             a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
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
        {SRB_FUNCTION_RESET_DEVICE, SRB_STATUS_ERROR},  // no reset until recovery lands
        {SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_STATUS_ERROR},
        {SRB_FUNCTION_RESET_BUS, SRB_STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        ScsiResult r = adapter_->send_function(c.function, LunAddress{0, 0, 0});
        ASSERT_TRUE(r.completed) << int(c.function);
        EXPECT_EQ(SRB_STATUS(r.first_srb_status ? r.first_srb_status : r.srb_status), c.status)
            << int(c.function);
    }
    EXPECT_EQ(CountLines(":TvStartIo: Unsupported function 8"), 1u);
    EXPECT_EQ(CountLines(":TvStartIo: Unsupported function 30"), 1u);
    EXPECT_EQ(disk_->counters().commands, 0u) << "shutdown does not contact the adapter";

    // An abort the handler answers ABORT_FAILED is completed; the command it names runs on.
    const uint64_t tur =
        adapter_->submit(Request({0, 0, 0}, {0, 0, 0, 0, 0, 0}, DataDirection::None, {}));
    host.run_for(5 * kMillisecond);
    ScsiResult abort = adapter_->abort(tur);
    ASSERT_TRUE(abort.completed);
    EXPECT_EQ(SRB_STATUS(abort.srb_status), SRB_STATUS_ABORT_FAILED);
    EXPECT_FALSE(adapter_->done(tur));
    GiveUpOutstanding();
    EXPECT_TRUE(adapter_->done(tur));
}

TEST_F(StartIoTest, ManagementRequestsPassTheGatesBySignatureAndCode) {
    Begin("dbglevel=3");
    struct Case {
        const char* name;
        const char* signature;
        uint32_t code;
        uint16_t dump;   // FwDumpFlag during the request
        uint8_t flash;   // AdditionalFlags
        uint8_t status;  // INVALID_REQUEST: reached its handler (none serves it yet) or refused
        bool refused_signature;
    };
    const Case cases[] = {
        {"ZQOS reaches the OEM handler", "ZQOS", 0x1, 0, 0, SRB_STATUS_INVALID_REQUEST, false},
        {"three bytes of ZQOS", "ZQOX", 0x1, 0, 0, SRB_STATUS_INVALID_REQUEST, true},
        {"trace copy during a dump", "NRVT", 0xF0006C88, TV_FWD_IN_PROGRESS, 0,
         SRB_STATUS_INVALID_REQUEST, false},
        {"other code during a dump", "NRVT", 0xF0006C90, TV_FWD_IN_PROGRESS, 0, SRB_STATUS_ERROR,
         false},
        {"option-ROM read during a flash access", "NRVT", 0xF0001012, 0, TV_ADF_FLASH_ACCESS,
         SRB_STATUS_INVALID_REQUEST, false},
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

// Not ready (the adapter updating its ports, or the device not ready): built and parked on the
// retry list with no wait counted yet, for the retry timer to send.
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
    EXPECT_FALSE(adapter_->done(first));
    EXPECT_FALSE(adapter_->done(second));
    TvQueueDescriptor* q = Q0();
    ASSERT_EQ(q->RetryCount, 2u);
    TvSrbExtension* head = TvSrbx(q->RetryHead);
    EXPECT_EQ(head->WaitSeconds, 0);
    EXPECT_EQ(head->Flags & (SRBX_BUILT_NOT_READY | SRBX_STARTED),
              SRBX_BUILT_NOT_READY | SRBX_STARTED);
    EXPECT_EQ(((const uint8_t*)head->Entries)[0], 0x18) << "entries built for the retry timer";
    EXPECT_EQ(TvSrbx(head->Link), TvSrbx(q->RetryTail));
    EXPECT_EQ(disk_->counters().commands, 0u);
    GiveUpOutstanding();
    EXPECT_EQ(adapter_->take_result(first).srb_status, SRB_STATUS_NO_HBA);
    EXPECT_EQ(adapter_->take_result(second).srb_status, SRB_STATUS_NO_HBA);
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
        EXPECT_EQ(e[8] | e[9] << 8, c.loop_id) << c.reason;
        EXPECT_EQ(e[18], c.lun) << c.reason;
        host.run_for(5 * kMillisecond);
        ASSERT_EQ(model_->state().markers.size(), markers + 1) << c.reason;
        EXPECT_EQ(model_->state().markers.back(), c.modifier);
    }
    EXPECT_TRUE(model_->state().protocol_errors.empty());
}

TEST_F(StartIoTest, DumpPointersReuseTheirRecordsAndRefuseAShortBuffer) {
    Begin();
    auto first = adapter_->dump_pointers({0, 0, 0});
    auto again = adapter_->dump_pointers({0, 0, 0});
    auto other = adapter_->dump_pointers({0, 0, 40});  // same path and target
    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(first->MiniportPrivateDumpData, again->MiniportPrivateDumpData);
    EXPECT_EQ(first->Version, 0x0100);
    EXPECT_EQ(first->Size, 112);
    EXPECT_EQ(first->NumberOfPhysicalBreaks, 32u);
    EXPECT_EQ(first->MaximumTransferLength, 0x20000u);
    EXPECT_EQ(first->MaximumNumberOfTargets, 128);
    const uint8_t* mappings = static_cast<const uint8_t*>(first->MiniportPrivateDumpData);
    EXPECT_EQ(mappings[0] | mappings[1] << 8, 0x0100);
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
    EXPECT_EQ(CountLines("TvPrepareSrbx: failed srb, sfun 0, flg 0, pScsi 0000000000000000, pWmi "
                         "0000000000000000"),
              1u);
}
}  // namespace
