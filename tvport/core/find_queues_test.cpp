// Find-adapter's interrupt and queue decisions: message-signalled interrupts and their
// synchronisation, and the queue mode with its refusal reasons, QoS groups and queue counts.
// Each test starts a Tavrin model and then runs the library's decision steps on the started
// record with the inputs find-adapter would have read (MSI-X state, firmware attributes,
// doorbell window), set on the record because the simulated Storport enables MSI-X only after
// find-adapter.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/event_log.h"
#include "tvport/core/errorlog.h"
#include "tvport/core/isr.h"
#include "tvport/core/lifecycle.h"
#include "tvport/core/queues.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

// A started adapter (FlashTest::StartModel) whose record the decisions are run on.
class FindQueuesTest : public FlashTest {};

// One row sets the inputs of TvFindInterrupts and the outcome expected for them. The rows share
// one adapter record, so the loop assigns every input a row names before each call.
struct InterruptCase {
    const char* name;
    bool family26;
    const char* parameters;
    bool enabled;  // MSI-X enable bit in the message control
    // Stands for two results that must agree: a message-interrupt routine in the port
    // configuration and TV_XF_MSIX on the record.
    bool routine;
    // Rows without a routine expect InterruptSupportNone, the zero value that the cleared
    // configuration already holds before the call.
    INTERRUPT_SYNCHRONIZATION_MODE mode;
};

// The msix parameter overrides the family's default: 25xx parts synchronise all messages together
// and 26xx parts per message, msix=0 and msix=1 swap those outcomes, and msix=2 refuses message
// interrupts even though the enable bit is set.
TEST_F(FindQueuesTest, InterruptDeliveryFollowsFamilyParameterAndEnableBit) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const InterruptCase cases[] = {
        {"25xx default", false, "", true, true, InterruptSynchronizeAll},
        {"26xx default", true, "", true, true, InterruptSynchronizePerMessage},
        {"msix 0 on 26xx", true, "msix=0", true, true, InterruptSynchronizeAll},
        {"msix 1 on 25xx", false, "msix=1", true, true, InterruptSynchronizePerMessage},
        {"msix 2", true, "msix=2", true, false, InterruptSupportNone},
        {"enable bit clear", true, "", false, false, InterruptSupportNone},
    };
    for (const InterruptCase& c : cases) {
        // A 26xx part carries the 25xx bit as well, so code that tests only for 25xx also takes
        // 26xx parts.
        a->ExtendedFlags = c.family26 ? TV_EF_FAMILY_25XX | TV_EF_FAMILY_26XX : TV_EF_FAMILY_25XX;
        // Plain assignment also drops the TV_XF_MSIX bit that the row before may have set, so the
        // check further down sees only what this call decided.
        a->ExtraFlags =
            TV_XF_MSI_CAPABLE | TV_XF_MSI_PER_MESSAGE;  // a stale per-message bit is cleared
        a->MsixCapability = 0x11;
        // The low bits of the message control hold the table size less one, so 0x1F must come out
        // as 32 entries. With the enable bit the word is 0x801F, without it 0x001F.
        a->MsixControl = (USHORT)((c.enabled ? 0x8000 : 0) | 0x1F);
        PORT_CONFIGURATION_INFORMATION config{};
        // The row's text is a const literal, so the call gets a writable copy.
        std::string text = c.parameters;
        AsDriver(sim::kPassiveLevel,
                 [&] { TvFindInterrupts(a, text.empty() ? nullptr : text.data(), &config); });
        EXPECT_EQ(config.HwMSInterruptRoutine != nullptr, c.routine) << c.name;
        if (c.routine) {
            EXPECT_EQ(config.HwMSInterruptRoutine, &TvMsiIsr) << c.name;
        }
        EXPECT_EQ(config.InterruptSynchronizationMode, c.mode) << c.name;
        EXPECT_EQ((a->ExtraFlags & TV_XF_MSI_PER_MESSAGE) != 0,
                  c.mode == InterruptSynchronizePerMessage)
            << c.name;
        // This flag is an input of the queue decision, where the queue rows below set it through
        // msix_in_use.
        EXPECT_EQ((a->ExtraFlags & TV_XF_MSIX) != 0, c.routine) << c.name;
        // The size is expected in every row, including those that end without message interrupts.
        EXPECT_EQ(a->MsixTableSize, 32) << c.name;
    }
}

// The capability flag is a precondition of its own: an enable bit in the message control is not
// enough to get a message routine.
TEST_F(FindQueuesTest, PartsWithoutMsiCapabilityKeepTheLineInterrupt) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    a->ExtraFlags = 0;
    // The enable bit and a 32-entry table are present, so a null routine cannot be put down to a
    // clear enable bit.
    a->MsixControl = 0x801F;
    PORT_CONFIGURATION_INFORMATION config{};
    AsDriver(sim::kPassiveLevel, [&] { TvFindInterrupts(a, nullptr, &config); });
    EXPECT_EQ(config.HwMSInterruptRoutine, nullptr);
    EXPECT_EQ(a->ExtraFlags & TV_XF_MSIX, 0u);
}

// One row holds the full input of TvFindQueueMode and the mode, reasons and counts it must leave
// on the record.
struct QueueCase {
    const char* name;
    const char* parameters;
    bool crash_dump;
    // In use (TV_XF_MSIX on the record) and enabled (the control bit) are separate inputs because
    // they give different reasons: both clear gives 0x20, enabled but not used gives 0x40.
    bool msix_in_use;
    bool msix_enabled;
    ULONG fw_attributes;
    bool family25;
    USHORT table;
    ULONG doorbell_pages;  // 0: no doorbell window
    ULONG processors;
    // Compared as a whole word, so an unexpected extra mode bit fails the row as surely as a
    // lacking one.
    ULONG qom;
    // A reason does not imply an empty mode: the qos=0 rows keep their pools and four completion
    // queues and still record 0x400.
    ULONG qomko;
    // In each row the descriptor count is the larger of the two queue counts, since one descriptor
    // index serves both a completion and a request queue.
    USHORT cqs, rqs, qds;
    USHORT groups;
};

// Part of the queue mode: every decision row, each with the inputs that lead to it.
TEST_F(FindQueuesTest, QueueModeDecisionsGiveTheirCountsAndReasons) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const ULONG pools = TV_QOM_POOL_COMPLETION_RINGS | TV_QOM_POOL_DESCRIPTORS;
    const ULONG qos = TV_QOM_QOS_GROUPS;
    const ULONG mq = TV_QOM_MULTI_QUEUE;
    const ULONG shared = TV_QOM_SHARED_REQUEST_QUEUE;
    auto saved = std::make_unique<TvDeviceExtension>(*a);  // the record as the driver laid it out
    // Worked counts: nq=8 with a 4-entry MSI-X table is cut to 4 completion queues. With QoS
    // groups, 16 request queues are added to the 2 shared ones (18) or, with orq=0, to one per
    // completion queue (4 + 16 = 20). Full groups multiply instead: 2 x 16 = 32.
    const QueueCase cases[] = {
        {"crash dump", "nq=8", true, true, true, 0x40, true, 32, 32, 8, 0, 0x100, 1, 1, 1, 1},
        {"nq 1", "nq=1", false, true, true, 0x40, true, 32, 32, 8, 0, 0x200, 1, 1, 1, 1},
        {"nq 8, table 4", "nq=8", false, true, true, 0x40, true, 4, 32, 8,
         pools | qos | shared | mq | TV_QOM_QUEUES_CUT_TO_MSIX, 0, 4, 18, 18, 15},
        {"16-KB doorbell window", "nq=8", false, true, true, 0x40, true, 32, 4, 8, 0, 0x8, 1, 1, 1,
         1},
        {"QoS, nq 4, orq 0", "nq=4;orq=0", false, true, true, 0x40, true, 32, 32, 8,
         pools | qos | mq, 0, 4, 20, 20, 15},
        {"QoS, nq 4, orq 1", "nq=4", false, true, true, 0x40, true, 32, 32, 8,
         pools | qos | shared | mq, 0, 4, 18, 18, 15},
        {"qos 0", "nq=4;qos=0", false, true, true, 0x40, true, 32, 32, 8, pools | shared, 0x400, 4,
         2, 4, 1},
        {"qos 0, orq 0", "nq=4;qos=0;orq=0", false, true, true, 0x40, true, 32, 32, 8, pools, 0x400,
         4, 4, 4, 1},
        {"nq from the processor count", "", false, true, true, 0x40, true, 32, 32, 3,
         pools | qos | shared | mq, 0, 3, 18, 18, 15},
        {"full groups", "fullgrp=1;orq=0;nq=4", false, true, true, 0x40, true, 32, 64, 2,
         pools | qos | mq | TV_QOM_FULL_QOS_GROUPS | TV_QOM_POOL_REQUEST_RINGS, 0, 2, 32, 32, 15},
        {"MSI-X not enabled", "", false, false, false, 0x40, true, 32, 32, 8, 0, 0x20, 1, 1, 1, 1},
        {"firmware without multi-queue", "", false, true, true, 0, true, 32, 32, 8, 0, 0x10, 1, 1,
         1, 1},
        {"MSI-X enabled, not used", "", false, false, true, 0x40, true, 32, 32, 8, 0, 0x40, 1, 1, 1,
         1},
        {"24xx part", "", false, true, true, 0x40, false, 32, 0, 8, 0, 0x1, 1, 1, 1, 1},
        {"no doorbell window", "", false, true, true, 0x40, true, 32, 0, 8, 0, 0x4, 1, 1, 1, 1},
        {"MSI-X table size 0", "", false, true, true, 0x40, true, 0, 32, 8, 0, 0x2, 1, 1, 1, 1},
        {"QoS queues beyond the doorbell window", "nq=8", false, true, true, 0x40, true, 32, 10, 8,
         pools | shared | mq, 0x10000, 1, 1, 1, 15},
        // Above the 256-queue maxima: the completion side is cut to 256, then the request side.
        {"300 queues, shared request queue", "nq=300", false, true, true, 0x40, true, 2048, 400, 8,
         pools | qos | shared | mq, 0x1000, 256, 18, 256, 15},
        {"300 queues, orq 0", "nq=300;orq=0", false, true, true, 0x40, true, 2048, 400, 8,
         pools | mq, 0x7800, 256, 256, 256, 1},
    };
    for (const QueueCase& c : cases) {
        // The crash-dump flag is driver-wide and not part of the adapter record, so restoring the
        // record does not reset it; it is cleared right after the call.
        TvDriver.CrashDump = c.crash_dump ? 1 : 0;
        a->ExtendedFlags = c.family25 ? TV_EF_FAMILY_25XX : 0;
        a->ExtraFlags = c.msix_in_use ? TV_XF_MSIX : 0;
        a->ExtraFlags4 = 0;
        // Only the enable bit matters here. The table size is set directly below, because
        // TvFindInterrupts, which derives it from this word, is not run.
        a->MsixControl = (USHORT)(c.msix_enabled ? 0x8000 : 0);
        a->MsixTableSize = c.table;
        a->FwAttributes = c.fw_attributes;
        a->DoorbellLength = c.doorbell_pages * 4096;
        // The pointer is kept because the row with no pages nulls it.
        PUCHAR window = a->DoorbellWindow;
        if (c.doorbell_pages == 0)
            a->DoorbellWindow = nullptr;
        a->ProcessorCount = c.processors;
        a->FirstMsg = a->LastMsg = 0;
        host.event_log().clear();
        std::string text = c.parameters;
        AsDriver(sim::kPassiveLevel,
                 [&] { TvFindQueueMode(a, text.empty() ? nullptr : text.data()); });
        // Window and crash-dump flag go back before the checks, as a failing ASSERT_EQ below
        // returns from the test and skips the final restore of the record.
        a->DoorbellWindow = window;
        TvDriver.CrashDump = 0;
        EXPECT_EQ(a->Qom, c.qom) << c.name << std::hex << " Qom " << a->Qom;
        EXPECT_EQ(a->Qomko, c.qomko) << c.name << std::hex << " Qomko " << a->Qomko;
        EXPECT_EQ(a->NumCqs, c.cqs) << c.name;
        EXPECT_EQ(a->NumRqs, c.rqs) << c.name;
        EXPECT_EQ(a->NumQueueDescriptors, c.qds) << c.name;
        EXPECT_EQ(a->QosGroupCount, c.groups) << c.name;
        // Only the two doorbell reasons write an event. Other refusals, such as the crash dump or
        // the 24xx part, must leave the log empty.
        const bool logged =
            (c.qomko & (TV_QOMKO_DOORBELL_TOO_SMALL | TV_QOMKO_RQ_BEYOND_DOORBELL)) != 0;
        auto records = host.event_log().of_driver("tvport");
        // This has to be an ASSERT, because records[0] is read next.
        ASSERT_EQ(records.size(), logged ? 1u : 0u) << c.name;
        if (logged) {
            // The window's limit travels as the unique value for the QoS case.
            EXPECT_EQ(records[0]->unique_id,
                      c.qomko == 0x8 ? TV_ERR_DOORBELL_TOO_SMALL : c.doorbell_pages)
                << c.name;
        }
    }
    *a = *saved;  // so that the stop at the end sees the driver's own layout
}

// One row gives the mode and counts that TvFindQueueMode would have left, and what
// TvFindQueueMemory must make of them.
struct MemoryCase {
    const char* name;
    ULONG qom;  // as the queue mode left it
    ULONG nq;
    USHORT cqs, rqs, qds;
    bool refuse_pools;
    // For the pooled row, 18 request rings of 0x2040 bytes stay in the area. That size is 128
    // entries of 0x40 bytes plus 0x40; at depth 64 the ring shrinks to 0x1040.
    ULONG area;  // uncached ring area
    USHORT depth;
    ULONG qomko;
    USHORT left_cqs, left_rqs, left_qds;
    // Pooled descriptors are counted into the extension size: 18 x 12840 = 231120 bytes. Without
    // descriptor pools, or when they are refused, the size stays as it was.
    ULONG grown;  // DeviceExtensionSize growth
};

// The queue memory: ring-area bytes by what is pooled, the pool refusal's one-queue fallback and
// the record's size value, all from the documented per-ring sizes.
TEST_F(FindQueuesTest, QueueMemoryKeepsOnlyWhatIsNotPooledAndFallsBackWithoutPools) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    ShareTracing();
    const ULONG qd = sizeof(TvQueueDescriptor);
    // The expected sizes are computed from qd, so a changed descriptor layout would shift them
    // along with the results; the fixed number catches that.
    ASSERT_EQ(qd, 12840u);
    const ULONG cqqd = TV_QOM_POOL_COMPLETION_RINGS | TV_QOM_POOL_DESCRIPTORS;
    const MemoryCase cases[] = {
        {"one queue, nothing pooled", 0, 1, 1, 1, 1, false, 0x1000 + 0x40 + 0x2040 + 0x40, 128, 0,
         1, 1, 1, 0},
        {"completion rings and descriptors pooled",
         cqqd | TV_QOM_QOS_GROUPS | TV_QOM_SHARED_REQUEST_QUEUE, 4, 4, 18, 18, false,
         18 * 0x2040 + 0x1000 + qd + 0x40, 128, 0, 4, 18, 18, 18 * qd},
        {"request rings pooled too",
         cqqd | TV_QOM_POOL_REQUEST_RINGS | TV_QOM_QOS_GROUPS | TV_QOM_FULL_QOS_GROUPS, 2, 2, 32,
         32, false, 0x1040 + 0x1000 + qd + 0x40, 64, 0, 2, 32, 32, 32 * qd},
        {"pools refused", cqqd | TV_QOM_QOS_GROUPS | TV_QOM_FIXED_QOS_TABLE, 4, 4, 18, 18, true,
         0x3080, 128, TV_QOMKO_NO_CQ_POOL | TV_QOMKO_NO_QD_POOL, 1, 1, 1, 0},
    };
    auto saved = std::make_unique<TvDeviceExtension>(*a);  // the record as the driver laid it out
    for (const MemoryCase& c : cases) {
        // Cleared so that a non-null pointer after the call is this row's own allocation. The
        // pointers the started driver held survive in the saved copy.
        a->PoolRequestRings = a->PoolCompletionRings = a->PoolQueueDescriptors = nullptr;
        a->Qom = c.qom;
        a->Qomko = 0;
        a->RequestedQueues = c.nq;
        a->NumCqs = c.cqs;
        a->NumRqs = c.rqs;
        a->NumQueueDescriptors = c.qds;
        // Set to 15 in every row, so the refused row can show the fall to one group.
        a->QosGroupCount = 15;
        host.debug().clear();
        PORT_CONFIGURATION_INFORMATION config{};
        config.DeviceExtensionSize = 0xFC00;
        // Both allocation calls are made to fail, which must cost the completion-ring and the
        // descriptor pool alike and bring 4, 18 and 18 queues down to 1, 1 and 1.
        if (c.refuse_pools) {
            host.faults().arm("StorPortAllocatePool", 3);
            host.faults().arm("StorPortAllocateContiguousMemorySpecifyCacheNode", 3);
        }
        const ULONG area = Run([&] { return TvFindQueueMemory(a, nullptr, &config); });
        // Disarmed before the next row, which would otherwise inherit any refusals not used up.
        host.faults().clear();
        EXPECT_EQ(area, c.area) << c.name;
        EXPECT_EQ(a->RequestRingDepth, c.depth) << c.name;
        EXPECT_EQ(a->Qomko, c.qomko) << c.name;
        EXPECT_EQ(a->NumCqs, c.left_cqs) << c.name;
        EXPECT_EQ(a->NumRqs, c.left_rqs) << c.name;
        EXPECT_EQ(a->NumQueueDescriptors, c.left_qds) << c.name;
        EXPECT_EQ(config.DeviceExtensionSize, 0xFC00u + c.grown) << c.name;
        EXPECT_EQ(a->PoolCompletionRings != nullptr,
                  (c.qom & TV_QOM_POOL_COMPLETION_RINGS) && !c.refuse_pools)
            << c.name;
        EXPECT_EQ(a->PoolRequestRings != nullptr,
                  (c.qom & TV_QOM_POOL_REQUEST_RINGS) && !c.refuse_pools)
            << c.name;
        if (c.refuse_pools) {
            // The QoS bits must go together with the pool bits, because a single queue has no
            // groups to serve.
            EXPECT_EQ(a->Qom & (cqqd | TV_QOM_QOS_GROUPS | TV_QOM_FIXED_QOS_TABLE), 0u) << c.name;
            EXPECT_EQ(a->QosGroupCount, 1) << c.name;
            EXPECT_TRUE(HasLine("TvFindAdapter: No Pool QoSg 1")) << c.name;
        }
        // Each row frees its own pools here, before the next row overwrites the pointers.
        Run([&] {
            TvReleaseMqPools(a);
            return 0;
        });
    }
    *a = *saved;  // so that the stop at the end sees the driver's own layout
}

// Entry 0 is 5 in all three rows; the other sixteen depend on whether QoS is off, on, or on with
// the fixed table.
TEST_F(FindQueuesTest, QosLevelTableIsFiveWithoutGroupsAndFixedWithQos2) {
    TvDeviceExtension* a = StartModel(0x2532);
    ASSERT_NE(a, nullptr);
    const UCHAR fixed[17] = {5,    0x8A, 0x94, 0x9E, 0xA8, 0xB2, 0xBC, 0xC6, 0xD0,
                             0xDA, 0xE4, 1,    2,    3,    4,    5,    1};
    struct Case {
        const char* parameters;
        UCHAR levels[17];
    } cases[] = {
        {"nq=4;qos=0", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"nq=4", {5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"nq=4;qos=2", {}},
    };
    // The qos=2 row is declared with zeroed levels and must be filled before the loop compares it.
    std::memcpy(cases[2].levels, fixed, sizeof(fixed));
    for (const auto& c : cases) {
        // The inputs are the same for each row and allow multi-queue, so only the parameter text
        // can change the table.
        a->ExtendedFlags = TV_EF_FAMILY_25XX;
        a->ExtraFlags = TV_XF_MSIX;
        a->MsixControl = 0x8000;
        a->MsixTableSize = 32;
        a->FwAttributes = 0x40;
        a->DoorbellLength = 32 * 4096;
        std::string text = c.parameters;
        AsDriver(sim::kPassiveLevel, [&] { TvFindQueueMode(a, text.data()); });
        for (int i = 0; i < 17; ++i)
            EXPECT_EQ(a->QosLevels[i], c.levels[i]) << c.parameters << " entry " << i;
        // The expected flag is taken from the row's text, so it must be set for qos=2 and clear
        // for the other two.
        EXPECT_EQ((a->Qom & TV_QOM_FIXED_QOS_TABLE) != 0,
                  std::string(c.parameters).find("qos=2") != std::string::npos);
    }
}

}  // namespace
}  // namespace tv::testing
