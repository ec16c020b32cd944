// Request delivery of the Storport stand-in: both request-block kinds, scatter-gather lists
// under the transfer limits and discontiguous memory, sense data, busy and queue-full
// retries, IOCTL_SCSI_MINIPORT, and the power, PnP and WMI requests.
#include <cstring>

#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

using sim::fixtures::RamdiskConfig;
using sim::fixtures::RamLunSpec;

constexpr LunAddress kLun0{0, 0, 0};

// Each test of this suite runs once with a classic request block and once with an extended one;
// GetParam() is the kind handed to the adapter.
class BothKinds : public StorportTest, public ::testing::WithParamInterface<SrbKind> {};

TEST_P(BothKinds, WriteThenReadReturnsTheSameBytes) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // 49,664 bytes are 97 blocks, so the transfer covers blocks 33 to 129 and its length is not a
    // whole number of 4,096-byte pages.
    std::vector<uint8_t> data = pattern(48 * 1024 + 512, 5);
    ScsiResult w = a->write(kLun0, 33, data, GetParam());
    ASSERT_TRUE(w.ok()) << w.port_error;
    EXPECT_EQ(w.transferred, data.size());
    // Looks at the model's own storage, because a write and a read that misplace the data in the
    // same way would still agree with each other.
    EXPECT_EQ(model().read_blocks(0, 0, 33, static_cast<uint32_t>(data.size() / 512)), data);
    ScsiResult r = a->read(kLun0, 33, static_cast<uint32_t>(data.size() / 512), GetParam());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
}

TEST_P(BothKinds, CheckConditionComesBackWithAutosense) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // Only the next command fails, so this comes after start(), whose scan could otherwise use up
    // the failure.
    model().fail_commands(1, SCSISTAT_CHECK_CONDITION, SCSI_SENSE_MEDIUM_ERROR, 0x11, 0x00);
    ScsiRequest request;
    request.address = kLun0;
    request.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    request.direction = DataDirection::In;
    request.data.assign(4096, 0);
    request.kind = GetParam();
    ScsiResult r = a->execute(request);
    ASSERT_TRUE(r.completed);
    // The whole byte is compared, without the SRB_STATUS() mask, so that the flag announcing valid
    // sense data is checked along with the error code.
    EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
    ASSERT_EQ(r.sense.size(), 18u);
    // Fixed-format sense data: 0x70 marks a current error, the low four bits of byte 2 hold the
    // sense key and byte 12 the additional sense code injected above.
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(r.sense[12], 0x11);
}

TEST_P(BothKinds, AbsentTargetEndsInSelectionTimeout) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    ScsiRequest request;
    // Target 5 has no unit behind it; the request must still complete, with a status of its own,
    // instead of waiting for a time-out.
    request.address = {0, 5, 0};
    request.cdb = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
    request.kind = GetParam();
    ScsiResult r = a->execute(request);
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(SRB_STATUS(r.srb_status), SRB_STATUS_SELECTION_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Storport, BothKinds,
                         ::testing::Values(SrbKind::Classic, SrbKind::Extended),
                         [](const ::testing::TestParamInfo<SrbKind>& info) {
                             return std::string(info.param == SrbKind::Classic ? "Classic"
                                                                               : "Extended");
                         });

// The class driver's split: pieces never exceed MaximumTransferLength nor need more than
// NumberOfPhysicalBreaks elements, even with every page physically apart and a misaligned
// buffer.
struct SplitCase {
    const char* name;
    const char* parameters;
    // Bytes between the start of a page and the start of the data buffer; they use up room in the
    // first element.
    uint32_t data_offset;
    // The most scatter-gather elements a piece may need. By default that is 33: 0x20000 bytes span
    // 32 pages when aligned and one more when not.
    uint32_t max_elements;
    uint32_t max_transfer;
};
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferSplitting : public StorportTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(TransferSplitting, KeepsEveryPieceWithinTheLimits) {
    // Neighbouring pages that were also physically adjacent could share an element, and the
    // element limit would then never be put to the test.
    host.dma().set_discontiguous(true);
    Adapter* a = start(GetParam().parameters);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> data = pattern(1024 * 1024, 9);
    // Taken after start(), so commands sent while the adapter came up are not counted as pieces.
    uint64_t before = model().commands_executed();
    ScsiResult w = a->write(kLun0, 0, data, SrbKind::Default, GetParam().data_offset);
    ASSERT_TRUE(w.ok()) << w.port_error;
    ScsiResult r = a->read(kLun0, 0, 2048, SrbKind::Default, GetParam().data_offset);
    ASSERT_TRUE(r.ok()) << r.port_error;
    EXPECT_EQ(r.data, data);
    EXPECT_LE(a->counters().largest_sg_list, GetParam().max_elements);
    EXPECT_GT(a->counters().largest_sg_list, 1u);  // the pages really were apart
    // The largest piece both limits allow, rounded down to whole blocks. FourBreaksMisaligned: 4 *
    // 4096 - 512 = 15,872 bytes, below the 65,536 limit, is 31 blocks. TransferLimitFirst: 64 *
    // 4096 - 2048 = 260,096, so the limit of 16,384 decides.
    uint64_t piece =
        std::min<uint64_t>(GetParam().max_transfer,
                           uint64_t{GetParam().max_elements} * 4096 - GetParam().data_offset) /
        512 * 512;
    // Rounded up for a shorter last piece: 1,048,576 bytes in pieces of 15,872 make 67, and in
    // pieces of 16,384 exactly 64.
    uint64_t pieces = (data.size() + piece - 1) / piece;
    // The write and the read are each split once, hence the factor of two. An exact count also
    // catches pieces smaller than necessary, which the upper bound on the list length would let
    // pass.
    EXPECT_EQ(model().commands_executed() - before, 2 * pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Storport, TransferSplitting,
    ::testing::Values(SplitCase{"DefaultLimits", "", 0, 33, 0x20000},
                      SplitCase{"FourBreaksAligned", "breaks=4;maxxfer=65536", 0, 4, 65536},
                      SplitCase{"FourBreaksMisaligned", "breaks=4;maxxfer=65536", 512, 4, 65536},
                      SplitCase{"TransferLimitFirst", "breaks=64;maxxfer=16384", 2048, 64, 16384}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Uses execute(), which sends the request as it is, where write() and read() split a large
// transfer. 64 elements could map 262,144 bytes, so only the transfer limit stands in the way.
TEST_F(StorportTest, RequestBeyondTheTransferLimitIsRefusedWithoutReachingTheMiniport) {
    Adapter* a = start("breaks=64;maxxfer=65536");
    ASSERT_NE(a, nullptr);
    uint64_t before = model().commands_executed();
    ScsiRequest request;
    request.address = kLun0;
    request.cdb = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0};
    request.direction = DataDirection::In;
    // 255 blocks are 130,560 bytes, about twice the 65,536 allowed, and match the 0xFF block count
    // in the CDB.
    request.data.assign(255 * 512, 0);
    ScsiResult r = a->execute(request);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.port_error.find("MaximumTransferLength"), std::string::npos) << r.port_error;
    EXPECT_EQ(model().commands_executed(), before);
}

TEST_F(StorportTest, BusyCompletionsAreRetriedUntilTheyComplete) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    model().write_blocks(0, 0, 0, pattern(4096, 2));
    // Three busy answers and then a normal one: the caller sees a single successful read with
    // three retries, and the adapter's total shows that nothing else was retried.
    model().fail_commands(3, SCSISTAT_BUSY);
    ScsiResult r = a->read(kLun0, 0, 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.busy_retries, 3u);
    EXPECT_EQ(a->counters().busy_retries, 3u);
    EXPECT_EQ(r.data, pattern(4096, 2));
}

// One queue-full answer takes the unit from its initial depth of 20 down to 1. The request itself
// still succeeds on its retry, and the lower depth is still in force afterwards.
TEST_F(StorportTest, QueueFullLowersTheUnitDepthAndRetries) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->queue_depth(kLun0), 20u);
    model().fail_commands(1, SCSISTAT_QUEUE_FULL);
    ScsiResult r = a->read(kLun0, 0, 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.busy_retries, 1u);
    EXPECT_EQ(a->queue_depth(kLun0), 1u);
}

TEST_F(StorportTest, MiniportOutOfSlotsUsesStorPortBusyAndEverythingCompletes) {
    Adapter* a = start("slots=2");
    ASSERT_NE(a, nullptr);
    // The latency keeps commands in the device long enough for the eight reads to overlap and run
    // out of the two slots.
    model().set_latency(200 * kMicrosecond);
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < 8; ++i) {
        ScsiRequest request;
        request.address = kLun0;
        request.cdb = {SCSIOP_READ, 0, 0, 0, 0, static_cast<uint8_t>(i * 8), 0, 0, 8, 0};
        request.direction = DataDirection::In;
        request.data.assign(4096, 0);
        ids.push_back(a->submit(request));
    }
    // The wait is bounded: if a request were held and never released, run_until would give up
    // after ten simulated seconds and the test would fail instead of hanging.
    ASSERT_TRUE(host.run_until(
        [&] {
            for (uint64_t id : ids) {
                if (!a->done(id))
                    return false;
            }
            return true;
        },
        host.now() + 10 * kSecond));
    for (uint64_t id : ids)
        EXPECT_TRUE(a->take_result(id).ok());
    // Shows that the shortage really occurred; without it the test could pass with the slots never
    // running out.
    EXPECT_GT(a->counters().busy_retries, 0u);
}

// The miniport answers with every bit inverted, 0x01 as 0xFE and 0x80 as 0x7F, so an input buffer
// merely handed back would not pass. The returned length counts the header as well as the four
// data bytes.
TEST_F(StorportTest, IoctlMiniportRoundTripsThroughTheDeviceNamespace) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    IoctlMiniportResult r =
        a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_ECHO, {0x01, 0x80, 0xFF, 0x00});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.return_code, static_cast<uint32_t>(TM_RETURN_OK));
    EXPECT_EQ(r.returned, sizeof(SRB_IO_CONTROL) + 4);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xFE, 0x7F, 0x00, 0xFF}));
}

// Sixteen data bytes go in and four come out: the length the miniport reports decides what is
// copied back, not the size of the buffer or what was written to it.
TEST_F(StorportTest, IoctlMiniportCopiesBackOnlyWhatTheMiniportReturned) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // The miniport writes all 16 data bytes but reports a DataTransferLength of header + 4.
    IoctlMiniportResult r =
        a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_SHORT, std::vector<uint8_t>(16, 0));
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.returned, sizeof(SRB_IO_CONTROL) + 4);
    EXPECT_EQ(r.data, std::vector<uint8_t>(4, 0x5A));
    // An output buffer smaller than that is filled, never overrun.
    IoctlMiniportResult small =
        a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_SHORT, std::vector<uint8_t>(16, 0), 30,
                          sizeof(SRB_IO_CONTROL) + 2);
    // The caller's buffer is the tighter limit here: room for the header and two bytes cuts the
    // four reported bytes to two.
    EXPECT_EQ(small.returned, sizeof(SRB_IO_CONTROL) + 2);
    EXPECT_EQ(small.data, std::vector<uint8_t>(2, 0x5A));
}

TEST_F(StorportTest, IoctlMiniportCarriesTheSendersModeInItsIrp) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // The processor mode the request is sent with, and the byte the miniport answers after looking
    // at the IRP.
    struct Case {
        int8_t mode;
        uint8_t seen;
    };
    for (Case c : {Case{UserMode, 1}, Case{KernelMode, 0}}) {
        // The 0 is the output size argument; a data byte is still expected back, so it does not
        // mean an empty buffer.
        IoctlMiniportResult r =
            a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_REQUESTOR, {0xAA}, 30, 0, c.mode);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(r.data.size(), 1u);
        EXPECT_EQ(r.data[0], c.seen) << "mode " << int{c.mode};
    }
    // A tool's DeviceIoControl is a user-mode request.
    EXPECT_EQ(a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_REQUESTOR, {0xAA}).data,
              std::vector<uint8_t>{1});
}

TEST_F(StorportTest, IoctlMiniportFailuresCarryTheSrbStatus) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // An unknown control code shows at three levels: the NT status for the caller, the SRB status
    // from the miniport and the return code in the header, which comes back although no data does.
    IoctlMiniportResult unknown = a->ioctl_miniport(TM_IOCTL_SIGNATURE, 77, {1, 2});
    EXPECT_EQ(unknown.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(unknown.srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(unknown.return_code, static_cast<uint32_t>(TM_RETURN_UNKNOWN_CODE));
    EXPECT_TRUE(unknown.data.empty());
    // The control code is a valid one, so the signature alone is the reason for the refusal.
    IoctlMiniportResult signature = a->ioctl_miniport("OTHERSIG", TM_IOCTL_ECHO, {1});
    EXPECT_EQ(signature.srb_status, SRB_STATUS_INVALID_REQUEST);
}

// Builds the header by hand and goes through the device namespace, to send a Length that disagrees
// with the buffer: 4,096 claimed, 8 bytes present.
TEST_F(StorportTest, IoctlWithLengthsBeyondItsBufferIsRejectedByThePort) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + 8, 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(header.Signature, TM_IOCTL_SIGNATURE, 8);
    header.ControlCode = TM_IOCTL_ECHO;
    header.Length = 4096;  // more than the buffer holds
    std::memcpy(buffer.data(), &header, sizeof header);
    IoctlRequest request;
    request.code = IOCTL_SCSI_MINIPORT;
    request.input = buffer.data();
    request.input_length = buffer.size();
    request.output = buffer.data();
    request.output_length = buffer.size();
    // An unchanged count of started requests shows that the port turned the request down before
    // the miniport saw it.
    uint64_t before = a->counters().started;
    EXPECT_EQ(host.devices().ioctl(a->device_name(), request).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(a->counters().started, before);
    EXPECT_EQ(host.devices().ioctl("\\\\.\\Scsi9:", request).status, STATUS_OBJECT_NAME_NOT_FOUND);
}

// Without an address the power request is for the whole adapter, and with one it is for that unit;
// LastPowerAdapter tells them apart. testmini keeps only the latest request, so each one is
// queried before the next is sent.
TEST_F(StorportTest, PowerAndPnpRequestsReachTheAdapterAndSingleLuns) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->power(StorPowerDeviceD3, StorPowerActionSleep), SRB_STATUS_SUCCESS);
    TM_QUERY q = query(*a);
    EXPECT_EQ(q.LastPowerState, static_cast<ULONG>(StorPowerDeviceD3));
    EXPECT_EQ(q.LastPowerAdapter, 1u);
    EXPECT_EQ(a->power(StorPowerDeviceD0, StorPowerActionNone, kLun0), SRB_STATUS_SUCCESS);
    q = query(*a);
    EXPECT_EQ(q.LastPowerState, static_cast<ULONG>(StorPowerDeviceD0));
    EXPECT_EQ(q.LastPowerAdapter, 0u);
    EXPECT_EQ(a->pnp(StorQueryCapabilities, kLun0), SRB_STATUS_SUCCESS);
    EXPECT_EQ(query(*a).LastPnpAction, static_cast<ULONG>(StorQueryCapabilities));
}

TEST_F(StorportTest, WmiRequestsAreDeliveredWithTheirBuffer) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    WmiResult r = a->wmi(IRP_MN_QUERY_SINGLE_INSTANCE, nullptr, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    // testmini fills the buffer with the minor function code it received, which proves both that
    // the code arrived and that the buffer travels back.
    EXPECT_EQ(r.buffer, std::vector<uint8_t>(16, IRP_MN_QUERY_SINGLE_INSTANCE));
    EXPECT_EQ(query(*a).WmiRequests, 1u);
}

// ControlLog takes in one byte per control call with the oldest in the highest byte: 1 is stop, 3
// boot configuration, 4 running configuration and 2 restart.
TEST_F(StorportTest, RestartCyclesTheAdapterThroughStopBootAndRunningConfigAndRestart) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> data = pattern(4096, 4);
    ASSERT_TRUE(a->write(kLun0, 8, data).ok());
    EXPECT_TRUE(a->restart());
    EXPECT_EQ(model().resets(), 2u);  // reset at start and again at restart
    // Stop, boot configuration, running configuration, restart: one control type a byte.
    EXPECT_EQ(query(*a).ControlLog, 0x01030402u);
    // Data written before the restart must survive the reset, and the adapter must take requests
    // again.
    ScsiResult r = a->read(kLun0, 8, 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, data);
}

}  // namespace
}  // namespace sim::storport::testing

namespace sim::storport::testing {
namespace {

TEST_F(StorportTest, DelayedCompletionArrivesLateButWithinItsTimeOut) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    // Two seconds is well inside the ten-second request time-out, so the read is merely slow and
    // no recovery may start.
    model().delay_completions(1, 2 * kSecond);
    Nanoseconds t0 = host.now();
    EXPECT_TRUE(a->read({0, 0, 0}, 0, 8).ok());
    EXPECT_GE(host.now() - t0, 2 * kSecond);
    EXPECT_EQ(a->counters().timeouts, 0u);
}

// The command stays with the device: the unit and device resets leave it there, the bus reset
// reclaims it, and the class driver's retry reads it.
TEST_F(StorportTest, DroppedCompletionIsReclaimedByTheBusResetAndRetried) {
    Adapter* a = start("timer=0");
    ASSERT_NE(a, nullptr);
    model().drop_completions(1);
    // read() retries by itself, so the final result is a success; first_srb_status keeps how the
    // first attempt ended.
    ScsiResult r = a->read({0, 0, 0}, 0, 8);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(SRB_STATUS(r.first_srb_status), SRB_STATUS_BUS_RESET);
    EXPECT_EQ(r.class_retries, 1u);
    EXPECT_EQ(a->counters().bus_resets, 1u);
    // One reset from the start and one from the bus reset; the unit and device resets tried before
    // it do not reset the model.
    EXPECT_EQ(model().resets(), 2u);
}

}  // namespace
}  // namespace sim::storport::testing
