// The adapter's life after find-adapter: HwInitialize and the passive routine, adapter control
// (query, stop, restart, running configuration), the stop flush of queued requests, and the
// event-log wrapper. Each test starts a Tavrin model through tvport.so and then calls the
// statically linked library on the started adapter's record.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "platform/host/pool.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/queues.h"
#include "tvport/core/srbext.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// Runs the adapter's control and shutdown paths against a simulated chip and checks what they
// leave behind. The tests start a model, change fields of the adapter record or bytes of its
// configuration space by hand, call the library under a simulated IRQL through AsDriver, and
// compare the record, the model, the pool and the debug output with what is expected. Counts that
// the start itself moves, such as pool blocks, resets and mailbox commands, are sampled before the
// call and compared as differences. The flush test needs no real I/O: FakeRequest supplies the
// SRBs and Link chains them into a queue descriptor as pending or retry entries.
class LifecycleTest : public FlashTest {
  protected:
    // The allocation status is dropped, so a refusal does not stop the test here; the stop test
    // notices it when it compares the number of outstanding blocks.
    PVOID Allocate(TvDeviceExtension* a, ULONG bytes) {
        PVOID block = nullptr;
        AsDriver(sim::kPassiveLevel,
                 [&] { StorPortAllocatePool(a, bytes, TV_TAG_DUMP_WORK, &block); });
        return block;
    }
    // The status starts as unsuccessful, so a success seen by a test can come only from
    // TvAdapterControl itself.
    SCSI_ADAPTER_CONTROL_STATUS Control(TvDeviceExtension* a, SCSI_ADAPTER_CONTROL_TYPE type,
                                        PVOID parameters) {
        SCSI_ADAPTER_CONTROL_STATUS status = ScsiAdapterControlUnsuccessful;
        AsDriver(sim::kPassiveLevel, [&] { status = TvAdapterControl(a, type, parameters); });
        return status;
    }
};

TEST_F(LifecycleTest, StartedAdapterRunsWithInterruptsOnAndAFailedStartKeepsThemOff) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(adapter_->state(), sim::storport::Adapter::State::Started);
    EXPECT_EQ(a->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_NE(a->DpcWord & TV_DPC_READY, 0);
    EXPECT_EQ(model_->state().interrupt_control, 8u);
    // A start that fails leaves the adapter disabled, and the passive routine keeps the chip's
    // interrupts off.
    auto second = AddAdapter(0x2532);
    // The failure has to be armed before Start, because the start is what issues this mailbox
    // command.
    second->fail_mailbox(0x0006, 0x4005);  // the register test
    sim::storport::Adapter* failed = Start(*second);
    // Even a failed start must yield an adapter object, since the disabled flag is read from its
    // record below.
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(Ext(failed)->AdapterFlags & TV_AF_DISABLED, 0u);
    EXPECT_EQ(second->state().interrupt_control, 0u);
}

TEST_F(LifecycleTest, QueryMarksQueryStopRestartAndRunningConfigOnly) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // The bound is exclusive: entries with an index below MaxControlType may be written. With 5,
    // types 0, 1, 2 and 4 are marked and 3 (ScsiSetBootConfig) stays clear; with 3, type 4 falls
    // outside; with 1, the query alone is left.
    struct Case {
        ULONG max;
        std::vector<int> marked;
    } cases[] = {{3, {0, 1, 2}}, {5, {0, 1, 2, 4}}, {1, {0}}};
    for (const Case& c : cases) {
        // The list ends in a variable-length array, so 8 extra bytes give room for the eight
        // one-byte entries read below. They start at zero, so an entry that was not written counts
        // as unsupported.
        std::vector<uint8_t> buffer(sizeof(SCSI_SUPPORTED_CONTROL_TYPE_LIST) + 8, 0);
        auto* list = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(buffer.data());
        list->MaxControlType = c.max;
        EXPECT_EQ(Control(a, ScsiQuerySupportedControlTypes, list), ScsiAdapterControlSuccess);
        std::vector<int> marked;
        // All eight entries are read whatever the maximum is, so a write at or beyond
        // MaxControlType would show up as an extra mark.
        for (int t = 0; t < 8; ++t) {
            if (list->SupportedTypeList[t])
                marked.push_back(t);
        }
        EXPECT_EQ(marked, c.marked) << "MaxControlType " << c.max;
    }
    // Types that the query leaves unmarked must also be refused when they are requested directly.
    EXPECT_EQ(Control(a, ScsiSetBootConfig, nullptr), ScsiAdapterControlUnsuccessful);
    EXPECT_EQ(Control(a, ScsiPowerSettingNotification, nullptr), ScsiAdapterControlUnsuccessful);
}

TEST_F(LifecycleTest, StopMarksTheRingsAndReleasesEveryBlock) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // The slots below are overwritten without a look at their old value. Blocks still held there
    // would lose their last pointer and stay outstanding, so they are released before the baseline
    // is counted.
    AsDriver(sim::kPassiveLevel, [&] { TvReleaseFindBlocks(a); });  // find-adapter's own blocks
    const size_t before = host.pool().outstanding("tvport").size();
    // The blocks that later work acquires, put in place as that work would (same pointers).
    PVOID* slots[] = {&a->PoolQueueDescriptors,
                      &a->FwBuf,
                      &a->FwBinBuf,
                      &a->DumpBuffers[0],
                      &a->DumpBuffers[3],
                      &a->ExchangeBuffer,
                      &a->ElsRequestBuffer,
                      &a->ElsResponseBuffer,
                      &a->DeviceDatabasePool,
                      &a->QosTargetDbFromFlash,
                      &a->QosTargetDb,
                      &a->RdpExchangeBuffer,
                      &a->FwDumpTemplate};
    for (PVOID* slot : slots)
        *slot = Allocate(a, 64);
    // The ring pools are contiguous memory.
    for (PVOID* pool : {&a->PoolRequestRings, &a->PoolCompletionRings}) {
        PHYSICAL_ADDRESS low{}, high{}, boundary{};
        // All bits set means no upper address limit; with low and boundary at zero, the request
        // accepts any physical placement.
        high.QuadPart = -1;
        AsDriver(sim::kPassiveLevel, [&] {
            StorPortAllocateContiguousMemorySpecifyCacheNode(a, 4096, low, high, boundary,
                                                             MmNonCached, 0, pool);
        });
    }
    // Contiguous memory is freed by address and length, so the recorded lengths have to match the
    // 4096 bytes acquired above.
    a->PoolRequestRingBytes = a->PoolCompletionRingBytes = 4096;
    // These bits and the two QoS bits on the next line claim that the buffers exist. They are set
    // by hand so that finding them clear after the stop proves that the stop dropped them together
    // with the memory.
    a->FwDumpFlag |= TV_FWD_BUFFER | TV_FWD_BINARY_BUFFER;
    a->ExtraFlags5 |= TV_XF5_LUN_QOS_DB | TV_XF5_FLASH_QOS_VALID;
    const ULONG dwords = 1024;
    // 1024 dwords make 4096 bytes of trace data; the extra bytes are added on top for the rest of
    // the block.
    PVOID ring = Allocate(a, dwords * 4 + TV_TRACE_BLOCK_EXTRA);
    AsDriver(sim::kPassiveLevel, [&] { TvInstallTraceRing(a, ring, dwords); });
    TvTraceBuffer* header = a->TraceRing;
    // 13 slots, 2 ring pools and 1 trace ring make 16. This also proves that none of the
    // allocations was refused, without which the count after the stop would mean little.
    ASSERT_EQ(host.pool().outstanding("tvport").size(), before + 16);

    EXPECT_EQ(Control(a, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    // Back at the baseline: each of the 16 blocks was released, and not merely its pointer
    // cleared.
    EXPECT_EQ(host.pool().outstanding("tvport").size(), before);
    for (PVOID* slot : slots)
        EXPECT_EQ(*slot, nullptr);
    EXPECT_EQ(a->PoolRequestRings, nullptr);
    EXPECT_EQ(a->PoolCompletionRings, nullptr);
    EXPECT_EQ(a->FwDumpFlag & (TV_FWD_BUFFER | TV_FWD_BINARY_BUFFER), 0);
    EXPECT_EQ(a->ExtraFlags5 & (TV_XF5_LUN_QOS_DB | TV_XF5_FLASH_QOS_VALID),
              0u);  // no flag names a freed database
    EXPECT_EQ(a->TraceRing, nullptr);
    EXPECT_EQ(a->TraceRingData, nullptr);
    EXPECT_EQ(a->InlineTrace.Marker, TV_TRACE_MARKER_STOPPED);
    EXPECT_NE(a->AdapterFlags & TV_AF_STOPPED, 0u);
    EXPECT_NE(a->ExtraFlags2 & TV_XF2_STOPPING, 0u);
    (void)header;  // released with the ring

    // Restart acquires find-adapter's blocks again and marks the ring in use running.
    model_->function()->config()[sim::pcicfg::kCommand] |= sim::pcicfg::kCommandMemory;
    EXPECT_EQ(Control(a, ScsiRestartAdapter, nullptr), ScsiAdapterControlSuccess);
    ASSERT_NE(a->TraceRing, nullptr);
    EXPECT_EQ(a->TraceRing->Marker, TV_TRACE_MARKER_RUNNING);
    // The inline trace keeps its stopped marker, because the running marker goes to the newly
    // acquired ring.
    EXPECT_EQ(a->InlineTrace.Marker, TV_TRACE_MARKER_STOPPED);
    EXPECT_NE(a->FwBuf, nullptr);
    EXPECT_NE(a->DeviceDatabasePool, nullptr);
    EXPECT_EQ(a->ExtraFlags2 & TV_XF2_STOPPING, 0u);
}

TEST_F(LifecycleTest, StopOfARemoved27xxAdapterSendsNoMailboxCommand) {
    TvDeviceExtension* a = StartModel(0x2261);
    ASSERT_NE(a, nullptr);
    model_->vanish();
    // Cleared so that a line printed during the start cannot satisfy the checks below.
    host.debug().clear();
    ShareTracing();
    const size_t commands = model_->state().mailbox_history.size();  // the start's
    EXPECT_EQ(Control(a, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_TRUE(HasLine("TvStopAdapter: detected vendorID ffff"));
    EXPECT_TRUE(HasLine("TvStopAdapter: adapter removed, will skip all mailbox commands"));
    EXPECT_FALSE(HasLine("MBOX_CMD_STOP_FW"));
    // The missing log line alone would not prove silence; the unchanged command count does.
    EXPECT_EQ(model_->state().mailbox_history.size(), commands);
}

TEST_F(LifecycleTest, StopOfAPresentAdapterStopsTheFirmwareAndRestoresAer) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    // The saved byte 0x20 and the 0x2F written next differ in the low four bits. The stop has to
    // notice the difference and bring the register back to 0x20.
    a->SavedDevCtlLow = 0x20;
    model_->function()->config()[0x54] = 0x2F;  // error reporting changed since find-adapter
    EXPECT_EQ(Control(a, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    // The running firmware takes STOP_FW and goes back to its ROM.
    EXPECT_FALSE(HasLine("TvStopAdapter: MBOX_CMD_STOP_FW 14 failed"));
    // STOP_FW is the last entry of the history, so no mailbox command followed it once the
    // firmware was told to stop.
    EXPECT_EQ(model_->state().mailbox_history.back().in[0], 0x0014);
    EXPECT_EQ(model_->state().risc, sim::tavrin::RiscState::kRom);
    EXPECT_TRUE(HasLine("TvStopAdapter: Restore AER bits"));
    EXPECT_EQ(model_->function()->config()[0x54], 0x20);
    EXPECT_EQ(model_->state().interrupt_control, 0u);
}

// A firmware that refuses STOP_FW would go on writing into the memory released after the stop:
// the chip is reset instead, and the RISC is back in its ROM.
TEST_F(LifecycleTest, StopWhoseStopFirmwareFailsResetsTheChip) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    // Armed after StartModel, so the start runs undisturbed and the refusal hits the stop.
    model_->fail_mailbox(0x0014, 0x4005);
    // Earlier resets are already in this count; the stop must add exactly one.
    const uint64_t resets = model_->state().resets;
    EXPECT_EQ(Control(a, ScsiStopAdapter, nullptr), ScsiAdapterControlSuccess);
    EXPECT_TRUE(HasLine("TvStopAdapter: MBOX_CMD_STOP_FW 14 failed"));
    EXPECT_EQ(model_->state().resets, resets + 1);
    EXPECT_EQ(model_->state().risc, sim::tavrin::RiscState::kRom);
}

TEST_F(LifecycleTest, RestartPausesForLoginTimeOutTimesRetryCount) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // The pause is the product in seconds, at least 1 and at most 0xFFFF. 30 x 8 gives 240; a
    // login time-out of 0 counts as 1, so 0 with 5 retries gives 5. 256 x 256 is 65536, which cut
    // to 16 bits would be 0, so it is capped at 0xFFFF instead.
    struct Case {
        USHORT login;
        USHORT retries;
        USHORT seconds;
    } cases[] = {{0, 0, 1}, {30, 8, 240}, {0, 5, 5}, {256, 256, 0xFFFF}};
    for (const Case& c : cases) {
        FcWriteLe16(a->Nvram + TV_NVR_LOGIN_TIMEOUT,
                    c.login);  // what restart reads from the NVRAM copy
        FcWriteLe16(a->Nvram + TV_NVR_RETRY_COUNT, c.retries);
        // The previous round leaves the adapter paused. Clearing that, and setting the fabric
        // flags and retry state to stale values, makes each round prove its own result.
        a->AdapterFlags &= ~(TV_AF_PAUSED | TV_AF_RESTART);
        a->ExtraFlags |= TV_XF_FABRIC_REREGISTER | TV_XF_FDMI_REQUESTED;
        a->NameServerRetryState = 9;
        BOOLEAN ok = FALSE;
        AsDriver(sim::kPassiveLevel, [&] { ok = TvRestartAdapter(a, nullptr); });
        EXPECT_TRUE(ok);
        EXPECT_EQ(a->PauseSeconds, c.seconds) << c.login << " x " << c.retries;
        // The start completed: restart and polling mode are over, the pause stays.
        EXPECT_EQ(a->AdapterFlags &
                      (TV_AF_PAUSED | TV_AF_RESTART | TV_AF_POLLING | TV_AF_CHIP_RESET_DONE),
                  TV_AF_PAUSED | TV_AF_CHIP_RESET_DONE);
        EXPECT_EQ(a->ExtraFlags & (TV_XF_FABRIC_REREGISTER | TV_XF_FDMI_REQUESTED), 0u);
        EXPECT_EQ(a->NameServerRetryState, 0u);
        // The record's flag is not enough: the port driver must have been told to pause as well.
        EXPECT_TRUE(adapter_->paused());
    }
}

// One byte of PCI configuration space, holding before ahead of the call and expected to hold after
// when it returns; cto also turns on the flag that asks for the completion time-out change.
struct RunningConfigCase {
    uint16_t device_id;
    bool cto;
    unsigned offset;
    uint8_t before;
    uint8_t after;
};

TEST_F(LifecycleTest, SetRunningConfigRestoresThePciSettings) {
    // Each row changes one bit field and must keep its neighbours. 0x04 to 0x08 moves bits 2-3
    // from 1 to 2; 0x7F to 0x5F moves bits 4-6 from 7 to 5 and keeps the low 0xF; 0xFF to 0xF6
    // sets the low four bits to 6 and keeps the high four.
    const RunningConfigCase cases[] = {
        {0x2422, false, 0x4E, 0x04, 0x08},  // PCI-X maximum memory read byte count
        {0x2532, false, 0x55, 0x7F, 0x5F},  // PCIe maximum read request
        {0x2031, true, 0x74, 0xFF, 0xF6},   // completion time-out fix
    };
    for (const RunningConfigCase& c : cases) {
        auto model = AddAdapter(c.device_id);
        sim::storport::Adapter* adapter = Start(*model);
        ASSERT_NE(adapter, nullptr);
        ShareTracing();
        // HasLine searches the debug output, so the level is raised and old lines are cleared
        // before the call. Otherwise the ROM line of an earlier round would satisfy this one.
        TvDriver.DebugLevel = TV_DBG_FLOW;
        host.debug().clear();
        TvDeviceExtension* a = Ext(adapter);
        if (c.cto)
            a->ExtraFlags5 |= TV_XF5_PCI_CTO;
        auto& config = model->function()->config();
        config[c.offset] = c.before;
        config[0x30] |= 0x01;  // expansion-ROM decode bit (the bus keeps the BAR read-only)
        // No stop ran here, so the flag is set by hand to let the last check see it cleared.
        a->AdapterFlags |= TV_AF_STOPPED;
        EXPECT_EQ(Control(a, ScsiSetRunningConfig, nullptr), ScsiAdapterControlSuccess);
        EXPECT_EQ(config[c.offset], c.after) << std::hex << c.device_id;
        EXPECT_TRUE(HasLine("TvSetRunningConfig: ROMBaseAddress bit 0 is set"))
            << std::hex << c.device_id;
        EXPECT_EQ(a->AdapterFlags & TV_AF_STOPPED, 0u);
    }
}

// Requests made in test memory, as the request path would have queued them.
struct FakeRequest {
    SCSI_REQUEST_BLOCK srb{};
    TvSrbExtension extension{};
    FakeRequest() {
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        // The SRB points into its own object, so a FakeRequest must stay where it was built: a
        // copy would still refer to the extension of the original.
        srb.SrbExtension = &extension;
    }
};

// The completion callbacks are plain function pointers and cannot capture a test's locals, so the
// counts live at file scope and the test resets them before use.
int g_own_completions = 0;
int g_internal_completions = 0;
VOID CountOwn(PVOID) {
    ++g_own_completions;
}
// A flushed request has no answer from the chip behind it, so the entry argument must be null.
VOID CountInternal(TvDeviceExtension*, PVOID, PVOID entry) {
    EXPECT_EQ(entry, nullptr);
    ++g_internal_completions;
}

// Appends in order, as the lists are kept: head and tail point to SRBs, while the link to the next
// one sits in the SRB extension. An empty list, recognised by its null tail, takes the first
// request as head; later ones are linked behind the old tail. The last request keeps a null link,
// which ends the list.
VOID Link(TvQueueDescriptor& queue, std::vector<FakeRequest*> requests, bool retry) {
    PVOID* head = retry ? &queue.RetryHead : &queue.PendingHead;
    PVOID* tail = retry ? &queue.RetryTail : &queue.PendingTail;
    ULONG* count = retry ? &queue.RetryCount : &queue.PendingCount;
    for (FakeRequest* r : requests) {
        r->extension.Queue = &queue;
        if (*tail == nullptr)
            *head = &r->srb;
        else
            TvSrbx(*tail)->Link = &r->srb;
        *tail = &r->srb;
        ++*count;
    }
}

TEST_F(LifecycleTest, StopFlushDeliversEveryQueuedRequestItsOwnWay) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    std::vector<TvQueueDescriptor> queues(1);
    a->QueueDescriptors = queues.data();  // one queue, as the queue layout would give
    a->NumQueueDescriptors = 1;
    g_own_completions = g_internal_completions = 0;

    // One request for each way out: its own callback, the internal callback, a mark because it
    // never started, and completion through the port driver. The fifth sits on the retry list
    // instead of the pending one.
    FakeRequest own, internal, early, started, retried;
    own.extension.Flags = SRBX_OWN_COMPLETION2;
    own.extension.SrbCompletion = CountOwn;
    internal.extension.Flags = SRBX_INTERNAL;
    internal.extension.InternalCompletion = CountInternal;
    started.extension.Flags = SRBX_STARTED;
    Link(queues[0], {&own, &internal, &early, &started}, false);
    Link(queues[0], {&retried}, true);
    // A driver-internal signature at the tail of the retry list carries no link.
    TvSrbx(&retried.srb)->Link =
        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(AQ_IOCB_SIG_FIRST + 3));
    // The retry list now ends in a signature value that is no address. A flush that looked for an
    // SRB extension behind it would read invalid memory, so it has to recognise the value and end
    // the walk there.
    queues[0].RetryTail = TvSrbx(&retried.srb)->Link;
    // Link counted one request; the signature is the second entry.
    queues[0].RetryCount = 2;

    // The simulated port driver never handed out this SRB and objects to its completion. The
    // objection has to be announced before the flush, and it shows that the started request took
    // that route.
    ExpectViolation("SRB not outstanding");  // the started request went to RequestComplete
    AsDriver(sim::kDispatchLevel, [&] { TvFlushQueuesAtStop(a); });

    EXPECT_EQ(g_own_completions, 1);
    EXPECT_EQ(g_internal_completions, 1);
    // Whatever the route, the status is the same and the link is cleared, including the signature
    // that the retried request held.
    for (FakeRequest* r : {&own, &internal, &early, &started, &retried}) {
        EXPECT_EQ(r->srb.SrbStatus, SRB_STATUS_NO_HBA);
        EXPECT_EQ(r->extension.Link, nullptr);
    }
    EXPECT_NE(early.extension.Flags & SRBX_EARLY_STATUS, 0);  // not started: only marked
    EXPECT_EQ(started.extension.Flags & SRBX_EARLY_STATUS, 0);
    EXPECT_EQ(queues[0].PendingHead, nullptr);
    EXPECT_EQ(queues[0].PendingTail, nullptr);
    EXPECT_EQ(queues[0].PendingCount, 0u);
    EXPECT_EQ(queues[0].RetryHead, nullptr);
    EXPECT_EQ(queues[0].RetryTail, nullptr);
    EXPECT_EQ(queues[0].RetryCount, 0u);
    // The descriptors live in a local vector that dies with this test while the adapter lives on,
    // so the pointer and count are taken back before teardown could follow them.
    a->QueueDescriptors = nullptr;
    a->NumQueueDescriptors = 0;
}

TEST_F(LifecycleTest, LogErrorPassesTheCodeAsUniqueValueUnderTheWorkAround) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    // Drops whatever the start logged, so that exactly the three records made below are counted.
    host.event_log().clear();
    FakeRequest classic;
    classic.srb.PathId = 1;
    classic.srb.TargetId = 7;
    classic.srb.Lun = 3;
    // 64-bit elements give the block the alignment its pointer fields need; 64 of them make 512
    // bytes, enough for the fixed part and the address behind it.
    std::vector<uint64_t> ex_memory(64, 0);  // an SRB_EX with a BTL8 address
    auto* ex = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(ex_memory.data());
    // Function lies at the same offset in both SRB layouts, so this value is what tells a reader
    // that the extended layout follows.
    ex->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    ex->SrbLength = static_cast<ULONG>(ex_memory.size() * sizeof(uint64_t));
    // The offset counts from the start of the block, which places the address directly behind the
    // fixed structure.
    ex->AddressOffset = sizeof(STORAGE_REQUEST_BLOCK);
    auto* btl =
        reinterpret_cast<PSTOR_ADDR_BTL8>(reinterpret_cast<uint8_t*>(ex) + ex->AddressOffset);
    btl->Type = STOR_ADDRESS_TYPE_BTL8;
    btl->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
    btl->Path = 0;
    btl->Target = 9;
    btl->Lun = 2;

    // Set for the first call alone; the next two run without it and show the normal layout of a
    // record.
    a->ExtraFlags |= TV_XF_EVTLOG_WORKAROUND;
    AsDriver(sim::kPassiveLevel, [&] { TvLogError(a, &classic.srb, TV_ERR_MAP_FAILED, 0x1234); });
    a->ExtraFlags &= ~TV_XF_EVTLOG_WORKAROUND;
    AsDriver(sim::kPassiveLevel, [&] { TvLogError(a, ex, TV_ERR_NO_NVRAM_REGION, 0x55); });
    AsDriver(sim::kPassiveLevel, [&] { TvLogError(a, nullptr, TV_ERR_NO_FW_REGION, 0x66); });

    auto records = host.event_log().of_driver("tvport");
    ASSERT_EQ(records.size(), 3u);
    // Under the work-around the error code is logged as 0 and the real code takes the unique-id
    // field in place of the 0x1234 passed in. Without it, the code and the argument each keep
    // their own field, as records 1 and 2 show.
    EXPECT_EQ(records[0]->error_code, 0u);
    EXPECT_EQ(records[0]->unique_id, TV_ERR_MAP_FAILED);
    EXPECT_EQ(records[0]->path_id, 1u);
    EXPECT_EQ(records[0]->target_id, 7u);
    EXPECT_EQ(records[0]->lun, 3u);
    EXPECT_EQ(records[1]->error_code, TV_ERR_NO_NVRAM_REGION);
    EXPECT_EQ(records[1]->unique_id, 0x55u);
    // The target and LUN come from the BTL8 address, which shows that the extended SRB was not
    // read with the classic layout.
    EXPECT_EQ(records[1]->target_id, 9u);
    EXPECT_EQ(records[1]->lun, 2u);
    // With no SRB there is no address to report, so the target is logged as 0.
    EXPECT_EQ(records[2]->target_id, 0u);
    EXPECT_EQ(records[2]->unique_id, 0x66u);
}

}  // namespace
}  // namespace tv::testing
