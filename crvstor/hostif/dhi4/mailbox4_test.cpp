// Tests of the DHI-4 bootstrap mailbox, the MQ issue side, the QZ pool, the drain and the
// semaphore error check: a port object set up by hand on a shell adapter (resource pools as
// find-adapter makes them, register pointers on a mapped BAR, the bootstrap region in uncached
// memory above 4 GiB), with the Corvane model behind it, or a scripted bootstrap register where
// a test needs answers the firmware never gives.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/dhi4/dhi4_port.h"
#include "crvstor/hostif/pools.h"
#include "crvstor/hostif/port_fixture.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/host/byte_order.h"
#include "platform/host/dma.h"
#include "platform/host/mmio.h"
#include "platform/host/pci.h"
#include "sim/corvane/dhi4_adapter.h"
#include "sim/corvane/testing/dhi4_test_driver.h"

namespace {

using crv::testing::kDriverName;

// 16 KiB is both the size of the scripted BAR 0 and the length that MapRegisters maps, so it has
// to reach past the highest register offset used here, the semaphore at 0x400.
constexpr uint64_t kBarSize = 16 * 1024;
// IFType 2 register offsets in BAR 0 (the documented map).
constexpr uint32_t kRegBmbx = 0x160;
constexpr uint32_t kRegMqDoorbell = 0x140;
constexpr uint32_t kRegSemaphore = 0x400;

// A READ_NV name as the adapter returns it on DHI-4: each 4-byte half of the wire-order name
// as a little-endian word of its big-endian value.
std::array<uint8_t, 8> NameWords(const std::array<uint8_t, 8>& name) {
    // Reverses the bytes inside each 4-byte half and leaves the halves in place: 01 02 03 04 05 06
    // 07 08 becomes 04 03 02 01 08 07 06 05. Reversing the eight bytes as one would swap the
    // halves as well.
    return {name[3], name[2], name[1], name[0], name[7], name[6], name[5], name[4]};
}

// A bootstrap mailbox register and an MQ doorbell that answer as a script says: each command
// gets the next answer (or the default), with its MQE status, MCQE status and, for DHI_CONFIG,
// the response status byte in the embedded payload or the DMA buffer. Records every write.
class BootstrapScript : public sim::PciDevice {
  public:
    // The tests fill this with brace lists, so the member order is part of its use: MQE status,
    // MCQE status, response status, never. An Answer left at its defaults is a plain success.
    struct Answer {
        uint16_t mqeStatus = 0;
        uint16_t mcqeStatus = 0;
        uint8_t responseStatus = 0;
        bool never = false;  // take the command and never become ready again
    };

    // Bit 0 of the bootstrap register is the ready bit the driver polls. The address written there
    // is not readable back, and offsets other than the bootstrap and semaphore registers read as
    // zero.
    uint64_t bar_read(int bar, uint64_t offset, unsigned) override {
        if (bar != 0)
            return 0;
        if (offset == kRegBmbx)
            return ready ? 1 : 0;
        if (offset == kRegSemaphore)
            return semaphore;
        return 0;
    }

    // Plays the adapter's side of the two-step bootstrap handshake. Either write drops ready; the
    // high half just latches address bits and becomes ready again after 5 µs, while the low half
    // supplies the rest of the address and leads to Execute, which raises ready itself.
    void bar_write(int bar, uint64_t offset, unsigned, uint64_t value) override {
        if (bar != 0)
            return;
        uint32_t v = uint32_t(value);
        // A doorbell is recorded and nothing more: the posted MQE is not fetched and no completion
        // follows. On the script an MQ command therefore stays outstanding, which is what the
        // queueing and drain tests build on.
        if (offset == kRegMqDoorbell) {
            mqDoorbells.push_back(v);
            return;
        }
        if (offset != kRegBmbx)
            return;
        bmbxWrites.push_back(v);
        ready = false;
        // Bit 1 tells the halves apart. The low word carries address bits 31-4 in bits 29-2, so
        // its bits 1-0 are zero for an aligned region.
        if (v & 2) {
            // Keeps address bits 63-34 without the marker. Bits 33-32 are still missing and arrive
            // in the top two bits of the low word.
            high = v & 0xFFFFFFFC;
            fn->host().schedule(
                5 * sim::kMicrosecond, [this] { ready = true; }, "script bmbx high");
            return;
        }
        // Reverses the driver's encoding. For 0x680000000 the driver writes 0x00000006 and then
        // 0xA0000000: high was latched as 4, v >> 30 gives 2, and 0x20000000 << 2 gives
        // 0x80000000, which together make 0x6_80000000 again.
        uint64_t region =
            (uint64_t(high) << 32) | (uint64_t(v >> 30) << 32) | (uint64_t(v & 0x3FFFFFFC) << 2);
        // The region address is captured by value because the event runs after bar_write has
        // returned and its locals are gone.
        fn->host().schedule(
            5 * sim::kMicrosecond, [this, region] { Execute(region); }, "script bmbx");
    }

    // Fetches the MQE by DMA, stamps the scripted statuses into it and writes it back with an
    // MCQE. A failed ASSERT returns from here with ready still false, so a bad DMA address also
    // shows up as a bootstrap time-out in the driver.
    void Execute(uint64_t region) {
        std::array<uint8_t, 256> mqe{};
        ASSERT_TRUE(fn->dma().read(region, mqe.data(), mqe.size()));
        // The address and the MQE are recorded before any status is stamped, so regions and mqes
        // hold what the driver sent and not what it gets back.
        regions.push_back(region);
        mqes.push_back(mqe);
        // Taken by value, since the queue entry is popped just below. An empty queue means
        // success, so a test scripts an answer when it needs something else.
        Answer answer = answers.empty() ? Answer{} : answers.front();
        if (!answers.empty())
            answers.pop_front();
        if (answer.never)
            return;
        // The MQE status sits little-endian in bytes 2-3, next to the command in byte 1. The
        // driver reads it back as image.header.status.
        mqe[2] = uint8_t(answer.mqeStatus);
        mqe[3] = uint8_t(answer.mqeStatus >> 8);
        // A subsystem command has a second status, byte 4 of its response. With the embedded bit
        // set the payload starts at MQE byte 24, so the status goes to byte 28; otherwise bytes
        // 24-31 hold the DMA buffer's address and the status is written there. The other payload
        // bytes stay as the request left them.
        if (mqe[1] == 0x9B) {
            if (sim::le32(mqe.data(), 4) & 1) {
                mqe[24 + 4] = answer.responseStatus;
            } else {
                uint64_t buffer = uint64_t(sim::le32(mqe.data(), 24)) |
                                  (uint64_t(sim::le32(mqe.data(), 28)) << 32);
                ASSERT_TRUE(fn->dma().write(buffer + 4, &answer.responseStatus, 1));
            }
        }
        std::array<uint8_t, 16> mcqe{};
        sim::put_le32(mcqe.data(), 0, answer.mcqeStatus);
        // The two tag words are recognisable fillers.
        // PolledResultIsTheMqeStatusAndEitherStatusDumps searches the CQE dump for them, so a
        // change here has to be made there too.
        sim::put_le32(mcqe.data(), 4, 0x11111111);
        sim::put_le32(mcqe.data(), 8, 0x22222222);
        sim::put_le32(mcqe.data(), 12, 0x90000000);
        // Both entries have to be in memory before ready is raised, because the driver reads the
        // region as soon as it sees the bit. The MCQE follows the 256-byte MQE, hence region +
        // 256.
        ASSERT_TRUE(fn->dma().write(region, mqe.data(), mqe.size()));
        ASSERT_TRUE(fn->dma().write(region + 256, mcqe.data(), mcqe.size()));
        ready = true;
    }

    // Not owned. AttachScript sets it before the registers are mapped, since a write to the
    // bootstrap register schedules through it.
    sim::PciFunction* fn = nullptr;
    bool ready = true;
    // The starting value is one the error check does not take for an unrecoverable error; a test
    // overwrites it to stage one.
    uint32_t semaphore = 0xC000;
    // Address bits 63-34 from the last high-half write, kept until the low half arrives.
    uint32_t high = 0;
    std::deque<Answer> answers;
    std::vector<uint32_t> bmbxWrites;
    std::vector<uint32_t> mqDoorbells;
    std::vector<uint64_t> regions;
    std::vector<std::array<uint8_t, 256>> mqes;
};

struct UpperEvent {
    UCHAR severity;
    UCHAR code;
    ULONG data;
};
// The recorders are plain functions installed as callbacks and have no fixture pointer, so their
// results live in globals. SetUp clears them, which keeps one test's events out of the next.
std::vector<UpperEvent> gUpperEvents;

void RecordUpperEvent(PortObject*, UCHAR Severity, UCHAR Code, ULONG Data) {
    gUpperEvents.push_back({Severity, Code, Data});
}

// Completion recorder of asynchronous and drained DHI requests.
std::vector<MbxRequest*> gCompleted;
// Runs parallel to gCompleted and gStatusAtCompletion: index i in the three vectors is the same
// completion. The active request has to be sampled inside the callback because the drain clears
// activeMbx once it has finished.
std::vector<MbxRequest*> gActiveAtCompletion;
std::vector<USHORT> gStatusAtCompletion;

void RecordMbxCompletion(MbxContext* Context, MbxRequest* Request) {
    gCompleted.push_back(Request);
    gActiveAtCompletion.push_back(Context->port->activeMbx);
    // Copied at the moment of the call, so that a later reissue of the same request cannot alter
    // what the test compares.
    gStatusAtCompletion.push_back(Request->image.header.status);
}

// SetUp leaves a port with its DHI contexts and bootstrap region but no mapped registers, no MQ
// and no QZ pool. A test adds what it needs: AttachModel or AttachScript for the registers, GiveMq
// for a ring, TakeQz for the pool. Issuing a command before an attach would go through unset
// register pointers.
class Dhi4MailboxTest : public crv::testing::CrvAdapterTest {
  protected:
    void SetUp() override {
        gUpperEvents.clear();
        gCompleted.clear();
        gActiveAtCompletion.clear();
        gStatusAtCompletion.clear();
        CommonRing();  // installed before the first trace
        CrvDeviceExtension* a = adapter();
        ASSERT_NE(a, nullptr);
        // The regions come before the steps that allocate from the adapter.
        // ASSERT_NO_FATAL_FAILURE is needed because a fatal failure inside a helper returns from
        // that helper alone and SetUp would carry on.
        ASSERT_NO_FATAL_FAILURE(
            crv::testing::ObtainAdapterRegions(a, kMainPoolSize, kUncachedSize, &regions_));
        port4_ = reinterpret_cast<Dhi4PortObject*>(
            crv::testing::AllocatePortMemory(&portMemory_, sizeof(Dhi4PortObject)));
        PortObject* p = port();
        p->dhiLevel = DHI_LEVEL_4;
        // The driver code hands upperContext to its traces and to the register access routines, so
        // it must be set before a Dhi4Ab function runs.
        p->upperContext = a;
        p->ops.UpperEventCallback = RecordUpperEvent;
        p->ops.IssueMbCommand = Dhi4AbPortSubmitMbCommand;
        p->ops.IssueQZMbCommand = Dhi4AbPortSubmitQZMbCommand;
        // An empty list head points at itself, which zeroed memory does not. The heads are
        // therefore initialised before the context queue is built and before a test checks the
        // pending queue.
        CrvSanityInitializeListHead(&p->mbxPendingQueue);
        CrvSanityInitializeListHead(&p->mbxFreeList);
        ASSERT_TRUE(DhiCommonInitMbxContextQueue(p));
        // The bridge mailbox tests pass just the adapter, so the port has to be reachable from it.
        a->portObject = p;

        ASSERT_NO_FATAL_FAILURE(
            crv::testing::AllocateBootstrapRegion(a, port4_, &bootstrapPhysical_));
    }

    // Also runs when SetUp failed part-way, hence the null checks. The mapping goes first, then
    // the port is detached before the regions behind it are released, and the base class finishes
    // last.
    void TearDown() override {
        CrvDeviceExtension* a = adapter();
        if (window_ != nullptr)
            host.mmio().unmap(window_);
        // A protocol error noted by the model fails the test even when its own expectations held,
        // so malformed register or queue use does not pass unnoticed.
        if (model_ != nullptr) {
            for (const std::string& e : model_->state().protocol_errors)
                ADD_FAILURE() << "protocol error: " << e;
        }
        if (a != nullptr) {
            a->portObject = nullptr;
            crv::testing::ReleaseAdapterRegions(a, &regions_);
        }
        CrvAdapterTest::TearDown();
    }

    // Points the port's registers at BAR 0 of fn (the IFType 2 map).
    void MapRegisters(sim::PciFunction& fn) {
        // Maps BAR 0 from offset 0, so the register offsets can be added to the window as they
        // are. The window is kept for TearDown to unmap.
        window_ = host.mmio().map(fn, 0, 0, kBarSize, false, kDriverName);
        ASSERT_NE(window_, nullptr);
        auto* bar0 = static_cast<uint8_t*>(window_);
        port4_->registers.semaphore = reinterpret_cast<PULONG>(bar0 + kRegSemaphore);
        port4_->registers.bootstrapMailbox = reinterpret_cast<PULONG>(bar0 + kRegBmbx);
        port4_->registers.mqDoorbell = reinterpret_cast<PULONG>(bar0 + kRegMqDoorbell);
    }

    // The Corvane model (IFType 2), ready for the bootstrap mailbox.
    sim::corvane::Dhi4Adapter& AttachModel(sim::corvane::Dhi4Config config = {}) {
        model_ = sim::corvane::add_dhi4_adapter(host, config);
        sim::PciFunction& fn = *model_->function();
        // Memory decoding lets the BAR answer register accesses, and bus mastering lets the
        // function fetch the bootstrap region by DMA. Both are switched on before the registers
        // are used.
        fn.config_write(sim::pcicfg::kCommand, 2,
                        sim::pcicfg::kCommandMemory | sim::pcicfg::kCommandBusMaster);
        MapRegisters(fn);
        // Waits up to one simulated second for the model to accept bootstrap commands. EXPECT is
        // used because ASSERT needs a void function and this one returns a reference.
        EXPECT_TRUE(
            host.run_until([&] { return model_->state().bmbx_ready; }, host.now() + sim::kSecond));
        return *model_;
    }

    BootstrapScript& AttachScript() {
        // Shared with the PCI bus it is added to; the fixture keeps its own reference so that
        // tests can read the recorded writes.
        script_ = std::make_shared<BootstrapScript>();
        sim::PciFunction& fn = host.pci().add(script_);
        fn.set_ids(0x10DF, 0xE200, 0x10DF, 0xE200);
        fn.add_bar(0, kBarSize, sim::BarKind::Memory64);
        script_->fn = &fn;
        MapRegisters(fn);
        return *script_;
    }

    // An MQ ring in uncached memory with the given id; nothing behind it but the doorbell.
    void GiveMq(USHORT id, USHORT putIndex = 0) {
        // Sixteen entries of 256 bytes make a 4096-byte ring, and indexLimit 15 below is the index
        // of its last slot.
        DhiResourceRequest request{};
        request.size = DHI4_MQE_SIZE * 16;
        ASSERT_TRUE(DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request));
        Dhi4MqDescriptor& mq = port4_->queues.mq;
        mq.ring = static_cast<PUCHAR>(request.virtualAddress);
        // Dhi4AbPostMQE reads this index to choose the slot but does not advance it, so a test
        // that posts at 5 still finds 5 afterwards.
        mq.putIndex = putIndex;
        mq.indexLimit = 15;
        mq.entrySize = DHI4_MQE_SIZE;
        mq.mqId = id;
        mq.physicalLow = request.physicalLow;
        mq.physicalHigh = request.physicalHigh;
    }

    // Returns a context whose request image is zero apart from the command byte. Contexts are
    // recycled through the free list, so without the memset bytes of an earlier command could
    // reach the adapter. The recorder is installed here so that a drain can be observed.
    MbxContext* TakeMbx(UCHAR command) {
        MbxContext* context = nullptr;
        EXPECT_EQ(DhiCommonAllocMbxContext(port(), 0, nullptr, &context), STATUS_SUCCESS);
        if (context == nullptr)
            return nullptr;
        std::memset(&context->request.image, 0, sizeof(context->request.image));
        context->request.image.header.command = command;
        context->completionRoutine = RecordMbxCompletion;
        return context;
    }

    // A context of the QZ pool (built on first use).
    QZMbxContext* TakeQz() {
        // The pool is built on first use so that a test can first exhaust the memory it draws on.
        // It holds two contexts: a third call without a free in between fails the expectation and
        // returns null.
        if (port4_->qz.poolBase == nullptr) {
            EXPECT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
        }
        QZMbxContext* context = nullptr;
        EXPECT_EQ(Dhi4AbAllocQZMbxContext(port(), &context), STATUS_SUCCESS);
        return context;
    }

    // A polled DHI request's result.
    USHORT IssuePolled(MbxContext* context) {
        // Goes straight to Dhi4AbIssueMbCommand. The submit entry point rebuilds the request flags
        // from the context and would clear the polled bit again.
        context->request.flags |= DHI_MBX_FLAG_POLLED;
        return Dhi4AbIssueMbCommand(&context->request, port());
    }

    // The common part embedded in the DHI-4 object, so both accessors reach the same port and a
    // change through one is seen through the other.
    PortObject* port() { return &port4_->common; }
    Dhi4PortObject* port4() { return port4_; }
    uint64_t bootstrapPhysical() const { return bootstrapPhysical_; }
    Dhi4BootstrapRegion* region() {
        return static_cast<Dhi4BootstrapRegion*>(port4_->bootstrapMailbox);
    }
    bool Traced(const std::string& text) { return CommonRing().contains(text); }
    // Counts trace records, not occurrences within a record. The ring keeps accumulating during a
    // test, so cases in a loop compare the count before and after.
    size_t Count(const std::string& text) {
        size_t n = 0;
        for (const std::string& r : CommonRing().records())
            n += r.find(text) != std::string::npos;
        return n;
    }
    sim::corvane::Dhi4Adapter& model() { return *model_; }

    static constexpr ULONG kMainPoolSize = 1024 * 1024;
    // Has to hold the two 64 KiB QZ buffers and a 4 KiB MQ ring, 135,168 bytes, besides the
    // bootstrap region. One MiB leaves ample room.
    static constexpr ULONG kUncachedSize = 1024 * 1024;

  private:
    crv::testing::AdapterRegions regions_;
    void* window_ = nullptr;
    uint64_t bootstrapPhysical_ = 0;
    // Owns the bytes that port4_ points into, so the port lives as long as the fixture object and
    // needs no release in TearDown.
    std::unique_ptr<uint8_t[]> portMemory_;
    Dhi4PortObject* port4_ = nullptr;
    std::shared_ptr<sim::corvane::Dhi4Adapter> model_;
    std::shared_ptr<BootstrapScript> script_;
};

// ---- address encoding ----

struct EncodingCase {
    uint64_t physical;
    uint32_t high;
    uint32_t low;
};

// High half: address bits 63-34 in bits 31-2 and bit 1; low half: bits 33-32 in 31-30 and
// bits 31-4 in 29-2.
TEST(Dhi4BootstrapEncoding, AddressHalvesCarryTheDocumentedBits) {
    // The cases move the address across the split between the halves. In 0x680000000 the upper
    // word is 6: address bit 34 stays as bit 2 and joins marker bit 1 to give 6 again, while bit
    // 33 moves to bit 31 of the low word, which with 0x80000000 >> 2 makes 0xA0000000.
    const EncodingCase cases[] = {
        {0x0000000100000010ULL, 0x00000002, 0x40000004},
        {0x00000003FFFFFFF0ULL, 0x00000002, 0xFFFFFFFC},
        {0x0000000680000000ULL, 0x00000006, 0xA0000000},
        {0xFEDCBA9876543210ULL, 0xFEDCBA9A, 0x1D950C84},
    };
    for (const EncodingCase& c : cases) {
        EXPECT_EQ(Dhi4AbBmbxHighWord(c.physical), c.high) << std::hex << c.physical;
        EXPECT_EQ(Dhi4AbBmbxLowWord(c.physical), c.low) << std::hex << c.physical;
    }
}

TEST_F(Dhi4MailboxTest, RegionAbove4GiBIsWrittenHighHalfFirstAndExecutedThere) {
    BootstrapScript& script = AttachScript();
    // Below 4 GiB the upper address word would be zero, and a lost or swapped high half could go
    // unnoticed.
    ASSERT_GE(bootstrapPhysical(), 1ULL << 32);
    MbxContext* context = TakeMbx(0x11);
    EXPECT_EQ(IssuePolled(context), 0);
    ASSERT_EQ(script.bmbxWrites.size(), 2u);
    // The expected halves are worked out here by hand and not with the driver's own encoding
    // helpers, so an error in those helpers cannot cancel itself out.
    uint32_t phi = uint32_t(bootstrapPhysical() >> 32), plo = uint32_t(bootstrapPhysical());
    EXPECT_EQ(script.bmbxWrites[0], (phi & 0xFFFFFFFC) | 2);
    EXPECT_EQ(script.bmbxWrites[1], ((plo >> 2) & 0x3FFFFFFC) | (phi << 30));
    ASSERT_EQ(script.regions.size(), 1u);
    EXPECT_EQ(script.regions[0], bootstrapPhysical());
    EXPECT_EQ(script.mqes[0][1], 0x11);
}

// ---- polled DHI commands on the model ----

TEST_F(Dhi4MailboxTest, PolledReadNvReturnsTheAdaptersNamesInTheImage) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    MbxContext* context = TakeMbx(DHI4_MBX_READ_NV);
    EXPECT_EQ(IssuePolled(context), 0);
    // The image was copied back from the bootstrap region after execution. The port name starts at
    // byte 20 and the node name at byte 28, each as two little-endian words, hence NameWords.
    EXPECT_EQ(std::memcmp(context->request.image.bytes + 20, NameWords(m.config().wwpn).data(), 8),
              0);
    EXPECT_EQ(std::memcmp(context->request.image.bytes + 28, NameWords(m.config().wwnn).data(), 8),
              0);
    // The model stores the high half without marker bit 1, so the expected value masks the low two
    // bits.
    EXPECT_EQ(m.state().bmbx_high, uint32_t(bootstrapPhysical() >> 32) & 0xFFFFFFFC);
    EXPECT_FALSE(Traced("Dhi4AbIssueMbCommand:MQE Dump"));
}

TEST_F(Dhi4MailboxTest, FailedPolledCommandReturnsMqeStatusAndDumpsBothEntries) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    m.faults().fail_mailbox(DHI4_MBX_READ_REV, 0x0003);
    MbxContext* context = TakeMbx(DHI4_MBX_READ_REV);
    EXPECT_EQ(IssuePolled(context), 0x0003);
    EXPECT_EQ(context->request.image.header.status, 0x0003);
    // Word 0 of the returned image printed in hex: status 3 in the upper half, command 0x11 in
    // byte 1 and zero in byte 0 give 0x00031100.
    EXPECT_TRUE(Traced("Dhi4AbIssueMbCommand:MQE Dump: 31100 "));
    EXPECT_TRUE(Traced("Dhi4AbIssueMbCommand:CQE Dump: 3 "));
}

// Statuses the firmware model never splits: the scripted register answers them.
struct StatusCase {
    // One split of the two statuses. The expected result follows the MQE status alone, while
    // dumped is set when either status is nonzero.
    const char* name;
    uint16_t mqeStatus;
    uint16_t mcqeStatus;
    USHORT expected;
    bool dumped;
};

TEST_F(Dhi4MailboxTest, PolledResultIsTheMqeStatusAndEitherStatusDumps) {
    BootstrapScript& script = AttachScript();
    const StatusCase cases[] = {
        {"both zero", 0, 0, 0, false},
        {"MCQE only", 0, 0x0004, 0, true},
        {"MQE only", 0x0002, 0, 0x0002, true},
    };
    for (const StatusCase& c : cases) {
        // The counts are taken before the command because traces of the earlier cases are still in
        // the ring.
        size_t mqeDumps = Count("Dhi4AbIssueMbCommand:MQE Dump:");
        // std::to_string writes decimal while the trace prints hex. The two agree for the values 0
        // and 4 used here; a case with a status of 10 or more would need hex formatting.
        size_t cqeDumps = Count("Dhi4AbIssueMbCommand:CQE Dump: " + std::to_string(c.mcqeStatus) +
                                " 11111111 22222222 90000000");
        script.answers.push_back({c.mqeStatus, c.mcqeStatus, 0, false});
        MbxContext* context = TakeMbx(0x0B);
        EXPECT_EQ(IssuePolled(context), c.expected) << c.name;
        EXPECT_EQ(Count("Dhi4AbIssueMbCommand:MQE Dump:") - mqeDumps, c.dumped ? 1u : 0u) << c.name;
        EXPECT_EQ(Count("Dhi4AbIssueMbCommand:CQE Dump: " + std::to_string(c.mcqeStatus) +
                        " 11111111 22222222 90000000") -
                      cqeDumps,
                  c.dumped ? 1u : 0u)
            << c.name;
        // The context goes back after each case so that the loop does not use up the pool.
        DhiCommonFreeMbxContext(port(), context);
    }
}

// ---- bootstrap time-outs ----

TEST_F(Dhi4MailboxTest, CommandThatNeverCompletesTimesOutAfter30Seconds) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    m.faults().hang_mailbox(DHI4_MBX_READ_CONFIG);
    MbxContext* context = TakeMbx(DHI4_MBX_READ_CONFIG);
    sim::Nanoseconds start = host.now();
    EXPECT_EQ(IssuePolled(context), DHI4_MBX_BOOTSTRAP_TIMEOUT);
    // Thirty seconds of 50 µs stalls are 600,000 polls. The window of 30 to 31 seconds also shows
    // that one wait alone ran to its limit: the high half was accepted, and two expired waits
    // would take about 60 seconds.
    EXPECT_GE(host.now() - start, 30 * sim::kSecond);
    EXPECT_LT(host.now() - start, 31 * sim::kSecond);
    EXPECT_TRUE(Traced("Dhi4AbWaitForMBDBReady: MBDB ready timeout..."));
    EXPECT_TRUE(Traced("Dhi4AbWriteToBMBX: BMBX_READY timeout..."));
    // The time-out path runs the error check, but a hung command leaves the semaphore healthy, so
    // a time-out by itself raises no attention.
    EXPECT_EQ(port()->errorAttention, 0);
    EXPECT_TRUE(gUpperEvents.empty());
}

TEST_F(Dhi4MailboxTest, ReadyTimeOutOnUnrecoverableFirmwareRaisesErrorAttention) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    m.raise_unrecoverable_error();
    // The subsystem path shares Dhi4AbWriteToBMBX with the DHI path, so this also covers how
    // Dhi4AbIssueQZMbCommand passes a time-out on.
    QZMbxContext* context = TakeQz();
    PUCHAR payload =
        Dhi4AbPrepareQZCommand(context, DHI4_SUB_SOFT_RESET, 0, DHI4_SUB_SOFT_RESET_LENGTH,
                               DHI4_SUB_SOFT_RESET_LENGTH, FALSE);
    ASSERT_NE(payload, nullptr);
    context->polled = 1;
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), DHI4_MBX_BOOTSTRAP_TIMEOUT);
    EXPECT_TRUE(Traced("Dhi4AbWriteToBMBX: BMBX_READY timeout..."));
    EXPECT_TRUE(Traced("Dhi4AbCheckForError: Port in POST_STAGE_ARMFW_UE state: F000.."));
    EXPECT_EQ(port()->errorAttention, 1);
    ASSERT_FALSE(gUpperEvents.empty());
    EXPECT_EQ(gUpperEvents[0].severity, 3);
    EXPECT_EQ(gUpperEvents[0].code, 246);
    // The event data is the stage, the masked semaphore value, shifted up by eight: 0xF000 becomes
    // 0xF00000.
    EXPECT_EQ(gUpperEvents[0].data, 0xF000u << 8);
}

// Step 5 of the bootstrap write: the error check runs after every executed command, and what
// it finds does not change the command's result.
TEST_F(Dhi4MailboxTest, ExecutedCommandRunsTheErrorCheckWithoutChangingItsResult) {
    BootstrapScript& script = AttachScript();
    // The semaphore reports the unrecoverable stage while the mailbox still answers. That
    // separates the check after execution from the one on the time-out path.
    script.semaphore = 0xF000;
    script.answers.push_back({0x0000, 0, 0, false});
    MbxContext* context = TakeMbx(DHI4_MBX_READ_REV);
    EXPECT_EQ(IssuePolled(context), 0);
    EXPECT_EQ(script.mqes.size(), 1u);
    EXPECT_FALSE(Traced("Dhi4AbWriteToBMBX: BMBX_READY timeout..."));
    EXPECT_EQ(port()->errorAttention, 1);
    // Exactly one event: the two ready waits succeed and skip their own check, leaving the single
    // check at the end of Dhi4AbWriteToBMBX.
    ASSERT_EQ(gUpperEvents.size(), 1u);
    EXPECT_EQ(gUpperEvents[0].severity, 3);
    EXPECT_EQ(gUpperEvents[0].code, 246);
    EXPECT_EQ(gUpperEvents[0].data, 0xF000u << 8);
}

// ---- subsystem commands ----

TEST_F(Dhi4MailboxTest, EmbeddedPayloadOf232BytesIsCarriedWhole) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    QZMbxContext* context = TakeQz();
    // The text starts at payload byte 24, so 24 + 208 fills the 232 bytes an MQE can carry, and 24
    // + 232 ends exactly at the 256-byte MQE.
    const ULONG text = 208;
    PUCHAR payload = Dhi4AbPrepareQZCommand(
        context, DHI4_SUB_SET_HOST_DATA, 0, DHI4_SUB_SET_HOST_DATA_LENGTH(text),
        DHI4_SUB_PAYLOAD_WITH_HEADER(DHI4_SUB_SET_HOST_DATA_LENGTH(text)), FALSE);
    ASSERT_NE(payload, nullptr);
    ASSERT_EQ(context->payloadLength, 232u);
    sim::put_le32(payload, 20, text);
    std::string expected(text, 'h');
    expected.back() = 'Z';  // lands in MQE byte 255
    std::memcpy(payload + 24, expected.data(), text);
    // Has to come after Dhi4AbPrepareQZCommand, which zeroes the whole payload area. The pattern
    // would reveal a copy-back longer than 232 bytes.
    std::memset(context->payload + 232, 0xA5, DHI4_QZ_PAYLOAD_SIZE - 232);
    context->polled = 1;
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), 0);
    EXPECT_EQ(m.state().host_data, expected);
    // The response comes back into the 232 bytes; the rest of the area is not touched.
    EXPECT_EQ(payload[0], 0x5D);
    EXPECT_EQ(payload[1], 0x01);
    for (size_t i = 232; i < DHI4_QZ_PAYLOAD_SIZE; ++i)
        ASSERT_EQ(context->payload[i], 0xA5) << i;
    const uint8_t* mqe = m.state().last_mqe.at(0x9B).data();
    EXPECT_EQ(mqe[0] & 1, 1);
    EXPECT_EQ(sim::le32(mqe, 4), 1u);    // embedded, no scatter entries
    EXPECT_EQ(sim::le32(mqe, 8), 232u);  // payload length
    EXPECT_EQ(sim::le32(mqe, 12), 0u);   // bootstrap: tags 0
    EXPECT_EQ(sim::le32(mqe, 16), 0u);
}

TEST_F(Dhi4MailboxTest, EmbeddedPayloadOf233BytesIsRefusedWithoutReachingTheAdapter) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    QZMbxContext* context = TakeQz();
    ASSERT_TRUE(context->hasDmaBuffer);  // a buffer does not make an embedded payload fit
    context->nonEmbedded = 0;
    // Set by hand because Dhi4AbPrepareQZCommand would already refuse 233 bytes. This reaches the
    // second check, the one in the issue routine.
    context->payloadLength = 233;
    context->polled = 1;
    uint64_t before = m.state().stats.bmbx_commands;
    // A refusal returns the same value as a command that was posted or queued. The command count,
    // the trace and the empty pending list are what tell them apart.
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), DHI4_MBX_POSTED);
    EXPECT_EQ(m.state().stats.bmbx_commands, before);
    EXPECT_TRUE(Traced("Dhi4AbIssueQZMbCommand: oversize payload: 233 bytes..."));
    // Asynchronous: refused, not queued.
    GiveMq(7);
    context->polled = 0;
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), DHI4_MBX_POSTED);
    EXPECT_EQ(port4()->qzBusy, 0);
    EXPECT_TRUE(CrvSanityIsListEmpty(&port4()->qz.pendingList));
}

TEST_F(Dhi4MailboxTest, NonEmbeddedPolledCommandGoesThroughItsDmaBuffer) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    QZMbxContext* context = TakeQz();
    PUCHAR payload = Dhi4AbPrepareQZCommand(context, DHI4_SUB_QUERY_FW_CONFIG, 0,
                                            DHI4_SUB_QUERY_FW_CONFIG_LENGTH,
                                            DHI4_SUB_QUERY_FW_CONFIG_LENGTH, TRUE);
    // For a non-embedded command the payload pointer is the DMA buffer itself, so the response can
    // be read through it after the call without a copy-back.
    ASSERT_EQ(payload, context->dmaBuffer);
    context->polled = 1;
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), 0);
    const uint8_t* mqe = m.state().last_mqe.at(0x9B).data();
    EXPECT_EQ(sim::le32(mqe, 4), 1u << 3);  // one scatter entry, not embedded
    EXPECT_EQ(sim::le32(mqe, 8), DHI4_SUB_QUERY_FW_CONFIG_LENGTH);
    EXPECT_EQ(sim::le32(mqe, 24), context->dmaPhysicalLow);
    EXPECT_EQ(sim::le32(mqe, 28), context->dmaPhysicalHigh);
    // The scatter entry describes the whole 64 KiB buffer, while the payload length at byte 8
    // gives just the part in use.
    EXPECT_EQ(sim::le32(mqe, 32), 65536u);
    EXPECT_EQ(payload[0], 0x3A);  // the response header in the buffer
    EXPECT_EQ(sim::le32(payload, 12), DHI4_SUB_QUERY_FW_CONFIG_LENGTH);
}

TEST_F(Dhi4MailboxTest, FailedSubsystemCommandReturnsTheResponseStatusByte) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    // The two values come back in bytes 4 and 5 of the response. The first is the result of the
    // call, the second can be read from the payload alone.
    m.faults().fail_subsystem(DHI4_SUB_SET_FEATURE, 0x03, 0x01);
    QZMbxContext* context = TakeQz();
    ASSERT_NE(Dhi4AbPrepareQZCommand(context, DHI4_SUB_SET_FEATURE, 0, DHI4_SUB_SET_FEATURE_LENGTH,
                                     DHI4_SUB_SET_FEATURE_LENGTH, FALSE),
              nullptr);
    context->polled = 1;
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), 0x03);
    EXPECT_EQ(context->payload[5], 0x01);
}

// The status byte of the response decides, whatever the MQE status says.
TEST_F(Dhi4MailboxTest, PolledSubsystemResultIsTheResponseStatusInEitherForm) {
    BootstrapScript& script = AttachScript();
    ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
    for (BOOLEAN nonEmbedded : {FALSE, TRUE}) {
        QZMbxContext* context = TakeQz();
        ASSERT_NE(
            Dhi4AbPrepareQZCommand(context, DHI4_SUB_GET_DHI4_PARAMETERS, 0, 100, 100, nonEmbedded),
            nullptr);
        context->polled = 1;
        // Both the MQE and the MCQE report failure here, yet the response status is zero and so is
        // the result. The next answer turns this round.
        script.answers.push_back({0x0001, 0x0001, 0x00, false});
        EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), 0) << int(nonEmbedded);
        script.answers.push_back({0x0000, 0x0000, 0x02, false});
        // Issued a second time without a new prepare. The payload now holds the first response,
        // but its length and form are still set in the context, which is what the issue routine
        // checks.
        EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), 0x02) << int(nonEmbedded);
        Dhi4AbFreeQZMbxContext(port(), context);
    }
}

// ---- the MQ: issue-side queueing ----

TEST_F(Dhi4MailboxTest, AsyncRequestOnAnIdleMqIsPostedAtThePutIndex) {
    BootstrapScript& script = AttachScript();
    GiveMq(0x1234, 5);
    // The deadline is the tick count at posting plus the request's own timeout: 100 + 45 = 145,
    // checked below.
    port4()->tickCount = 100;
    MbxContext* context = TakeMbx(DHI4_MBX_INIT_LINK);
    context->timeout = 45;
    context->request.image.words[1] = 0xCAFEF00D;
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), context), DHI4_MBX_POSTED);
    ASSERT_EQ(script.mqDoorbells.size(), 1u);
    EXPECT_EQ(script.mqDoorbells[0], 0x00011234u);  // id, one entry posted
    // Slot 5 begins 5 * 256 = 1280 bytes into the ring.
    const uint8_t* slot = port4()->queues.mq.ring + 5 * 256;
    EXPECT_EQ(slot[1], DHI4_MBX_INIT_LINK);
    EXPECT_EQ(sim::le32(slot, 4), 0xCAFEF00Du);
    EXPECT_EQ(port4()->queues.mq.putIndex, 5);  // advanced by the completion path
    EXPECT_EQ(port()->activeMbx, &context->request);
    EXPECT_EQ(port()->mailboxBusy, 1);
    EXPECT_EQ(port4()->mailboxDeadline, 145u);
    // An asynchronous request goes through the ring and the doorbell and leaves the bootstrap
    // register alone.
    EXPECT_TRUE(script.bmbxWrites.empty());
}

TEST_F(Dhi4MailboxTest, SubmitCarriesRequestTypeAndAutoFreeAndClearsPolled) {
    AttachScript();
    GiveMq(3);
    MbxContext* context = TakeMbx(DHI4_MBX_READ_CONFIG);
    context->requestType = 0x77;
    context->autoFree = 1;
    // A stale polled bit left by an earlier use. The submission replaces the flags instead of
    // adding to them, so what remains is exactly the auto-free bit taken from the context.
    context->request.flags = DHI_MBX_FLAG_POLLED;
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), context), DHI4_MBX_POSTED);
    EXPECT_EQ(context->request.requestType, 0x77u);
    EXPECT_EQ(context->request.flags, ULONG(DHI_MBX_FLAG_AUTO_FREE));
    MbxContext* second = TakeMbx(DHI4_MBX_READ_CONFIG);
    // The opposite case: the flag is set in the request but autoFree is not set in the context,
    // and the submission clears it. This request is queued behind the first one, so the flags are
    // rebuilt before the choice between posting and queueing.
    second->request.flags = DHI_MBX_FLAG_AUTO_FREE;
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), second), DHI4_MBX_POSTED);
    EXPECT_EQ(second->request.flags, 0u);
}

TEST_F(Dhi4MailboxTest, CommandsBehindAnOutstandingOneAreQueuedInOrder) {
    BootstrapScript& script = AttachScript();
    GiveMq(9);
    port4()->tickCount = 10;
    MbxContext* first = TakeMbx(DHI4_MBX_REG_FCFI);
    MbxContext* second = TakeMbx(DHI4_MBX_INIT_VFI);
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), first), DHI4_MBX_POSTED);
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), second), DHI4_MBX_POSTED);
    QZMbxContext* qz = TakeQz();
    ASSERT_NE(Dhi4AbPrepareQZCommand(qz, DHI4_SUB_SET_FEATURE, 0, 32, 32, FALSE), nullptr);
    EXPECT_EQ(Dhi4AbPortSubmitQZMbCommand(port(), qz), DHI4_MBX_POSTED);
    EXPECT_EQ(qz->polled, 0);
    EXPECT_EQ(qz->freeAfterCompletion, 1);

    EXPECT_EQ(script.mqDoorbells.size(), 1u);  // only the first went to the adapter
    EXPECT_EQ(port()->activeMbx, &first->request);
    ASSERT_FALSE(CrvSanityIsListEmpty(&port()->mbxPendingQueue));
    // Flink of the list head is the oldest waiter. DHI requests and subsystem commands wait on
    // separate lists, so order is kept within each list and not between them.
    EXPECT_EQ(port()->mbxPendingQueue.Flink, &second->request.queueLinks);
    EXPECT_EQ(port4()->qz.pendingList.Flink, &qz->links);
    // qzBusy is set when a subsystem command is posted, not when it is queued. The MQ is held here
    // by mailboxBusy.
    EXPECT_EQ(port4()->qzBusy, 0);
    EXPECT_TRUE(Traced("Dhi4AbIssueQZMbCommand: MailBoxLocked..."));
    EXPECT_FALSE(Traced("Dhi4AbIssueMbCommand: QZMailBoxLocked..."));
}

TEST_F(Dhi4MailboxTest, SubsystemCommandOnAnIdleMqIsPostedWithMqTagsAndLocksTheMq) {
    BootstrapScript& script = AttachScript();
    GiveMq(2, 3);
    port4()->tickCount = 7;
    QZMbxContext* qz = TakeQz();
    PUCHAR payload = Dhi4AbPrepareQZCommand(qz, DHI4_SUB_SET_FEATURE, 1, 32, 32, FALSE);
    ASSERT_NE(payload, nullptr);
    // The first byte behind the 16-byte subsystem header. In the ring it lands at 24 + 16 = 40.
    payload[16] = 0x42;
    EXPECT_EQ(Dhi4AbPortSubmitQZMbCommand(port(), qz), DHI4_MBX_POSTED);
    ASSERT_EQ(script.mqDoorbells.size(), 1u);
    EXPECT_EQ(script.mqDoorbells[0], 0x00010002u);
    const uint8_t* slot = port4()->queues.mq.ring + 3 * 256;
    EXPECT_EQ(slot[0] & 1, 1);
    EXPECT_EQ(slot[1], 0x9B);
    EXPECT_EQ(sim::le32(slot, 4), 1u);
    EXPECT_EQ(sim::le32(slot, 8), 32u);
    // Commands on the MQ carry all-ones tags while bootstrap ones carry zero, so the tag shows
    // which way a subsystem command was issued.
    EXPECT_EQ(sim::le32(slot, 12), 0xFFFFFFFFu);
    EXPECT_EQ(sim::le32(slot, 16), 0xFFFFFFFFu);
    EXPECT_EQ(sim::le16(slot, 24), 0x01BF);  // the command word, opcode first
    EXPECT_EQ(sim::le32(slot, 32), 32u);     // request length
    EXPECT_EQ(sim::le32(slot, 36), 1u);      // version
    EXPECT_EQ(slot[40], 0x42);
    EXPECT_EQ(port4()->qzBusy, 1);
    EXPECT_EQ(port4()->activeQz, qz);
    // Subsystem commands have a fixed allowance of 30 ticks instead of a timeout of their own: 7 +
    // 30 = 37.
    EXPECT_EQ(port4()->mailboxDeadline, 37u);

    // A DHI request now waits behind the subsystem command.
    MbxContext* context = TakeMbx(DHI4_MBX_READ_CONFIG);
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), context), DHI4_MBX_POSTED);
    EXPECT_TRUE(Traced("Dhi4AbIssueMbCommand: QZMailBoxLocked..."));
    EXPECT_EQ(port()->mbxPendingQueue.Flink, &context->request.queueLinks);
    // A queued request does not become the active one. With activeMbx still null, a drain at this
    // point would return at once.
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(script.mqDoorbells.size(), 1u);
}

// The model's MQ, created by the model's test driver (queue creation is not this layer's), with
// the port's descriptor pointing at its ring: the posted MQE runs and its MCQE arrives.
TEST_F(Dhi4MailboxTest, MqePostedOnTheModelsMqCompletesWithItsMcqe) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    sim::corvane::testing::Dhi4TestDriver driver(host, *m.function(), 2);
    // The queues are created in order of dependence: the CQ needs the EQ's id and the MQ needs the
    // CQ's. Each is stored in the driver because its service loop works on those members.
    auto eq = driver.create_eq();
    ASSERT_TRUE(eq);
    driver.eq = *eq;
    auto cq = driver.create_cq(driver.eq.id);
    ASSERT_TRUE(cq);
    driver.cq[0] = *cq;
    auto mq = driver.create_mq_ext(driver.cq[0].id);
    ASSERT_TRUE(mq);
    driver.mq = *mq;
    driver.arm_cq(driver.cq[0]);
    driver.arm_eq(driver.eq);
    Dhi4MqDescriptor& descriptor = port4()->queues.mq;
    // Ring, id and put index are the descriptor fields that Dhi4AbPostMQE reads, so the others can
    // stay zero.
    descriptor.ring = driver.mq.ring.va;
    descriptor.mqId = driver.mq.id;
    descriptor.putIndex = uint16_t(driver.mq.index);

    MbxContext* context = TakeMbx(DHI4_MBX_READ_NV);
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), context), DHI4_MBX_POSTED);
    ASSERT_TRUE(host.run_until(
        [&] {
            driver.service();
            return !driver.mcqes.empty();
        },
        host.now() + sim::kSecond));
    const sim::corvane::testing::Cqe& mcqe = driver.mcqes.front();
    EXPECT_EQ(mcqe.w[0] & 0xFFFF, 0u);
    EXPECT_TRUE(mcqe.w[3] & (1u << 28));  // completed
    // The adapter writes the finished MQE back into the slot it was posted in. As posting does not
    // advance putIndex, the index still names that slot.
    const uint8_t* slot = descriptor.ring + size_t(descriptor.putIndex) * 256;
    EXPECT_EQ(slot[1], DHI4_MBX_READ_NV);
    EXPECT_EQ(std::memcmp(slot + 20, NameWords(m.config().wwpn).data(), 8), 0);
}

// ---- the drain ----

TEST_F(Dhi4MailboxTest, DrainCompletesActiveThenPendingInOrderWithStatusZeroAndDrainedBit) {
    AttachScript();
    GiveMq(1);
    MbxContext* contexts[3] = {TakeMbx(0x05), TakeMbx(0xA0), TakeMbx(0xA3)};
    for (MbxContext* c : contexts) {
        // A leftover status that the drain has to clear; without it the zero seen at completion
        // would prove nothing.
        c->request.image.header.status = 0x1234;  // stale
        // The first request is posted and becomes active, the other two queue behind it. The drain
        // has to complete them in this same order.
        EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), c), DHI4_MBX_POSTED);
    }
    QZMbxContext* qz = TakeQz();
    ASSERT_NE(Dhi4AbPrepareQZCommand(qz, DHI4_SUB_SET_FEATURE, 0, 32, 32, FALSE), nullptr);
    Dhi4AbPortSubmitQZMbCommand(port(), qz);

    Dhi4AbDrainMailboxQueue(port());
    EXPECT_TRUE(Traced("Dhi4AbDrainMailboxQueue: Mailbox command shutdown: drain the queue..."));
    ASSERT_EQ(gCompleted.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gCompleted[i], &contexts[i]->request) << i;
        // The drain makes a request the active one before completing it, so a completion routine
        // finds its own request in activeMbx.
        EXPECT_EQ(gActiveAtCompletion[i], &contexts[i]->request) << i;
        EXPECT_EQ(gStatusAtCompletion[i], 0) << i;
        EXPECT_TRUE(contexts[i]->request.flags & DHI_MBX_FLAG_DRAINED) << i;
    }
    EXPECT_EQ(port()->activeMbx, nullptr);
    EXPECT_EQ(port()->mailboxBusy, 0);
    EXPECT_TRUE(CrvSanityIsListEmpty(&port()->mbxPendingQueue));
    EXPECT_EQ(port4()->qz.pendingList.Flink, &qz->links);  // subsystem commands stay
}

// The drained bit describes one completion: a context issued again after a drain (freed and
// taken again, or reissued by its owner) is not marked, on either path.
TEST_F(Dhi4MailboxTest, RequestIssuedAgainAfterADrainIsNoLongerMarkedDrained) {
    BootstrapScript& script = AttachScript();
    GiveMq(1);
    MbxContext* context = TakeMbx(DHI4_MBX_INIT_LINK);
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), context), DHI4_MBX_POSTED);
    Dhi4AbDrainMailboxQueue(port());
    ASSERT_TRUE(context->request.flags & DHI_MBX_FLAG_DRAINED);

    // Reissued by its owner without a free in between, so the flag is cleared on the issue path
    // and not by a new allocation.
    EXPECT_EQ(Dhi4AbPortSubmitMbCommand(port(), context), DHI4_MBX_POSTED);
    EXPECT_EQ(port()->activeMbx, &context->request);
    EXPECT_FALSE(context->request.flags & DHI_MBX_FLAG_DRAINED);
    Dhi4AbDrainMailboxQueue(port());
    ASSERT_TRUE(context->request.flags & DHI_MBX_FLAG_DRAINED);

    EXPECT_EQ(IssuePolled(context), 0);
    // mqes records bootstrap executions. The two earlier submissions went to the MQ, so the count
    // is one.
    EXPECT_EQ(script.mqes.size(), 1u);
    EXPECT_FALSE(context->request.flags & DHI_MBX_FLAG_DRAINED);
}

TEST_F(Dhi4MailboxTest, DrainWithoutAnActiveRequestCompletesNothing) {
    AttachScript();
    GiveMq(1);
    QZMbxContext* qz = TakeQz();
    ASSERT_NE(Dhi4AbPrepareQZCommand(qz, DHI4_SUB_SET_FEATURE, 0, 32, 32, FALSE), nullptr);
    // The subsystem command holds the MQ, so the DHI request below is queued while activeMbx stays
    // null. The drain starts from activeMbx, finds none and leaves the queue for the completion
    // path.
    Dhi4AbPortSubmitQZMbCommand(port(), qz);
    MbxContext* waiting = TakeMbx(0x05);
    Dhi4AbPortSubmitMbCommand(port(), waiting);
    Dhi4AbDrainMailboxQueue(port());
    EXPECT_TRUE(gCompleted.empty());
    EXPECT_EQ(port()->mbxPendingQueue.Flink, &waiting->request.queueLinks);
    EXPECT_EQ(port4()->qzBusy, 1);
}

// ---- the QZ pool ----

TEST_F(Dhi4MailboxTest, QzPoolHoldsTwoContextsWithUncachedBuffers) {
    ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
    EXPECT_TRUE(Traced("Dhi4AbInitQZMbxContextQueue: Initializing QZMBX context pool: size: " +
                       std::to_string(2 * sizeof(QZMbxContext)) + " bytes..."));
    Dhi4QzState& qz = port4()->qz;
    EXPECT_EQ(qz.totalCount, 2);
    EXPECT_EQ(qz.freeCount, 2);
    QZMbxContext* a = TakeQz();
    QZMbxContext* b = TakeQz();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(b->index, 1);
    for (QZMbxContext* c : {a, b}) {
        EXPECT_EQ(c->inUse, 1);
        EXPECT_EQ(c->port, port());
        EXPECT_EQ(c->hasDmaBuffer, 1);
        uint64_t physical = (uint64_t(c->dmaPhysicalHigh) << 32) | c->dmaPhysicalLow;
        EXPECT_GE(physical, 1ULL << 32);
    }
    // Starts as null to show that a failed allocation leaves the caller's pointer untouched.
    QZMbxContext* none = nullptr;
    EXPECT_EQ(Dhi4AbAllocQZMbxContext(port(), &none), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(none, nullptr);
    // Freed contexts go to the tail; the next allocation takes the oldest.
    b->nonEmbedded = 1;
    Dhi4AbFreeQZMbxContext(port(), b);
    Dhi4AbFreeQZMbxContext(port(), a);
    EXPECT_EQ(qz.freeCount, 2);
    QZMbxContext* again = TakeQz();
    EXPECT_EQ(again, b);
    // nonEmbedded was set before the free, and allocation resets it, so a context does not start
    // out in the form its last user chose.
    EXPECT_EQ(again->nonEmbedded, 0);
}

TEST_F(Dhi4MailboxTest, QzContextFreedTwiceIsRefused) {
    ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
    QZMbxContext* a = TakeQz();
    Dhi4AbFreeQZMbxContext(port(), a);
    Dhi4AbFreeQZMbxContext(port(), a);
    EXPECT_TRUE(Traced("Dhi4AbFreeQZMbxContext: Request to free context which is not in use..."));
    // The second free neither links the entry nor raises the count. Linked twice, the same context
    // could be handed to two users, which the last check rules out.
    EXPECT_EQ(port4()->qz.freeCount, 2);
    QZMbxContext* first = TakeQz();
    QZMbxContext* second = TakeQz();
    EXPECT_NE(first, second);
}

TEST_F(Dhi4MailboxTest, QzAllocationWithAZeroFreeCountOnANonEmptyListIsRefused) {
    ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
    // Puts the counter at odds with the list on purpose. The allocation tests both and takes
    // nothing when they disagree.
    port4()->qz.freeCount = 0;
    QZMbxContext* context = nullptr;
    EXPECT_EQ(Dhi4AbAllocQZMbxContext(port(), &context), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(context, nullptr);
    EXPECT_TRUE(Traced("Dhi4AbAllocQZMbxContext: Free count is zero with non-empty list..."));
    EXPECT_EQ(port4()->qz.freeList.Flink, &port4()->qz.poolBase[0].links);  // nothing taken
}

TEST_F(Dhi4MailboxTest, QzContextsWithoutDmaBuffersServeEmbeddedCommandsOnly) {
    // Exhaust the uncached pool so that no 64 KB buffer can be had.
    for (;;) {
        // Takes 4 KiB pieces until one is refused, which leaves no room for a 64 KiB buffer. The
        // contexts themselves come from the nonpaged pool, so building the QZ pool still succeeds.
        DhiResourceRequest request{};
        request.size = 4096;
        if (!DhiCommonAllocResource(adapter(), DHI_POOL_UNCACHED, &request))
            break;
    }
    ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
    QZMbxContext* context = TakeQz();
    EXPECT_EQ(context->hasDmaBuffer, 0);
    EXPECT_EQ(Dhi4AbPrepareQZCommand(context, DHI4_SUB_QUERY_FW_CONFIG, 0, 156, 156, TRUE),
              nullptr);
    EXPECT_NE(Dhi4AbPrepareQZCommand(context, DHI4_SUB_SET_FEATURE, 0, 32, 32, FALSE), nullptr);
    // Marked non-embedded by hand, it is refused rather than sent with no buffer.
    AttachScript();
    context->nonEmbedded = 1;
    context->payloadLength = 156;
    context->polled = 1;
    // The length of 156 would fit; the missing buffer is the reason for the refusal. Both reasons
    // share one trace text, so the message alone does not tell which applied.
    EXPECT_EQ(Dhi4AbIssueQZMbCommand(context, port()), DHI4_MBX_POSTED);
    EXPECT_TRUE(Traced("Dhi4AbIssueQZMbCommand: oversize payload: 156 bytes..."));
}

TEST_F(Dhi4MailboxTest, QzPoolFailsWhenTheNonpagedPoolIsExhausted) {
    for (;;) {
        DhiResourceRequest request{};
        // Small pieces, so that what remains when one is refused cannot hold the two contexts,
        // which are allocated as a single block.
        request.size = 256;
        if (!DhiCommonAllocResource(adapter(), DHI_POOL_NONPAGED, &request))
            break;
    }
    EXPECT_FALSE(Dhi4AbInitQZMbxContextQueue(port()));
    EXPECT_TRUE(Traced("Dhi4AbInitMbxContextQueue: Failed to allocate pool..."));
    EXPECT_EQ(port4()->qz.poolBase, nullptr);
}

// ---- formatters ----

TEST_F(Dhi4MailboxTest, ModifyEqDelayMqeFollowsTheDocumentedLayout) {
    uint8_t image[256];
    // A nonzero fill makes a byte the formatter neither clears nor writes show up in the
    // comparison of the full 256 bytes.
    std::memset(image, 0xEE, sizeof image);
    EXPECT_EQ(Dhi4AbFormatModifyEQDelay(port(), reinterpret_cast<Dhi4Mqe*>(image), 0x0123, 0x45),
              116u);
    uint8_t expected[256] = {};
    expected[0] = 0x01;
    expected[1] = 0x9B;
    sim::put_le32(expected, 4, 1);
    sim::put_le32(expected, 8, 116);
    expected[24] = 0x29;
    expected[25] = 0x01;
    // Payload offsets are shifted by the 24 bytes in front of the payload: the request length at 8
    // lands at 32, the entry count at 16 at 40, the queue id at 20 at 44 and the multiplier at 28
    // at 52.
    sim::put_le32(expected, 32, 116);
    sim::put_le32(expected, 40, 1);
    sim::put_le32(expected, 44, 0x0123);
    sim::put_le32(expected, 48, 0);
    sim::put_le32(expected, 52, 0x45);
    EXPECT_EQ(std::memcmp(image, expected, sizeof image), 0);
}

TEST_F(Dhi4MailboxTest, PrepareRefusesPayloadsThatDoNotFitTheirPlace) {
    ASSERT_TRUE(Dhi4AbInitQZMbxContextQueue(port()));
    QZMbxContext* context = TakeQz();
    // One byte over in either form: 233 against the 232 bytes of an MQE, then 65537 against the
    // 65536 bytes of the buffer.
    EXPECT_EQ(Dhi4AbPrepareQZCommand(context, DHI4_SUB_SET_FEATURE, 0, 217, 233, FALSE), nullptr);
    EXPECT_EQ(Dhi4AbPrepareQZCommand(context, DHI4_SUB_POST_SGL_PAGES, 0, 16412, 65537, TRUE),
              nullptr);
    EXPECT_EQ(
        Dhi4AbPrepareQZCommand(context, DHI4_SUB_POST_SGL_PAGES, 0, DHI4_SUB_POST_SGL_PAGES_LENGTH,
                               DHI4_SUB_POST_SGL_PAGES_LENGTH, TRUE),
        context->dmaBuffer);
    EXPECT_EQ(context->payloadLength, 16412u);
    EXPECT_EQ(context->nonEmbedded, 1);
}

TEST_F(Dhi4MailboxTest, MailboxDmaBufferIsHandedOutOnlyWhenAllocated) {
    PVOID va = nullptr;
    ULONG64 pa = 0;
    EXPECT_FALSE(Dhi4AbGetMailboxDmaBuffer(port(), &va, &pa));
    uint8_t buffer[1024];
    port4()->dumpBuffer = buffer;
    // The halves join as 0x5 << 32 | 0x89ABC000 = 0x589ABC000. A shift done in 32 bits would lose
    // the upper part.
    port4()->dumpBufferPhysicalLow = 0x89ABC000;
    port4()->dumpBufferPhysicalHigh = 0x5;
    EXPECT_TRUE(Dhi4AbGetMailboxDmaBuffer(port(), &va, &pa));
    EXPECT_EQ(va, buffer);
    EXPECT_EQ(pa, 0x589ABC000ULL);
    // The buffer is a local array, so the port must not keep pointing at it when the test returns.
    port4()->dumpBuffer = nullptr;
}

// ---- the semaphore error check ----

TEST_F(Dhi4MailboxTest, ErrorCheckRaisesAttentionOnlyForTheUnrecoverableStage) {
    BootstrapScript& script = AttachScript();
    struct Case {
        uint32_t semaphore;
        bool error;
    };
    // In the last case the upper half of the register is set as well. It affects neither the
    // decision nor the event data, which is 0xF0AB << 8 = 0xF0AB00.
    const Case cases[] = {
        {0xC000, false}, {0xE000, false}, {0x7F00, false}, {0xF000, true}, {0x1234F0AB, true}};
    for (const Case& c : cases) {
        gUpperEvents.clear();
        // The check sets the attention flag but does not clear it, so without this reset a case
        // after an error would report the earlier one.
        port()->errorAttention = 0;
        script.semaphore = c.semaphore;
        EXPECT_EQ(Dhi4AbCheckForError(port()), c.error ? 1 : 0) << std::hex << c.semaphore;
        EXPECT_EQ(gUpperEvents.size(), c.error ? 1u : 0u) << std::hex << c.semaphore;
        if (c.error) {
            EXPECT_EQ(gUpperEvents[0].code, 246);
            EXPECT_EQ(gUpperEvents[0].data, (c.semaphore & 0xFFFF) << 8);
        }
    }
    // An attention already raised is reported as it stands.
    script.semaphore = 0xC000;
    port()->errorAttention = 1;
    EXPECT_EQ(Dhi4AbCheckForError(port()), 1);
}

TEST_F(Dhi4MailboxTest, ErrorCheckWithoutSemaphoreRegisterReportsTheFlag) {
    // No device is attached, so the semaphore pointer is null. The register read is skipped and
    // the flag is returned as it stands.
    EXPECT_EQ(Dhi4AbCheckForError(port()), 0);
    port()->errorAttention = 1;
    EXPECT_EQ(Dhi4AbCheckForError(port()), 1);
    EXPECT_TRUE(gUpperEvents.empty());
}

// ---- the bridge's management mailbox ----

TEST_F(Dhi4MailboxTest, BridgeMailboxIssuesTheImagePolledAndCopies128BytesBack) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    // The image is 64 words, 256 bytes, although the bridge exchanges just the first 128. Word 40
    // below is byte 160 and lies in the part that must survive.
    std::vector<ULONG> image(64, 0);
    image[0] = ULONG(DHI4_MBX_READ_NV) << 8;
    image[40] = 0x5A5A5A5A;  // past the 128 bytes: left alone
    USHORT freeBefore = port()->mbxFreeCount;
    EXPECT_EQ(CrvBridgeIssueDhi4Mailbox(image.data(), nullptr, adapter()), 0u);
    auto* bytes = reinterpret_cast<uint8_t*>(image.data());
    EXPECT_EQ(std::memcmp(bytes + 20, NameWords(m.config().wwpn).data(), 8), 0);
    EXPECT_EQ(image[40], 0x5A5A5A5Au);
    // An unchanged free count shows that the bridge gave back the context it borrowed.
    EXPECT_EQ(port()->mbxFreeCount, freeBefore);
}

// The adapter sees the caller's 128 bytes and zeros after them, even when the context the
// bridge takes still holds a longer image from an earlier command.
TEST_F(Dhi4MailboxTest, BridgeMailboxHandsTheAdapterOnlyThe128ImageBytes) {
    BootstrapScript& script = AttachScript();
    // Looks at the head of the free list, the context the bridge is going to take, and dirties its
    // image beforehand. If allocation stopped taking from the head, the test would pass without
    // testing anything.
    MbxContext* next = CONTAINING_RECORD(port()->mbxFreeList.Flink, MbxContext, links);
    std::memset(next->request.image.bytes, 0xDD, sizeof(next->request.image.bytes));
    std::vector<ULONG> image(64, 0xEEEEEEEE);
    image[0] = ULONG(DHI4_MBX_READ_CONFIG) << 8;
    EXPECT_EQ(CrvBridgeIssueDhi4Mailbox(image.data(), nullptr, adapter()), 0u);
    ASSERT_EQ(script.mqes.size(), 1u);
    const std::array<uint8_t, 256>& mqe = script.mqes[0];
    EXPECT_EQ(mqe[0], 0);
    EXPECT_EQ(mqe[1], DHI4_MBX_READ_CONFIG);
    for (size_t i = 4; i < 128; ++i)
        ASSERT_EQ(mqe[i], 0xEE) << i;
    for (size_t i = 128; i < 256; ++i)
        ASSERT_EQ(mqe[i], 0) << i;
    EXPECT_EQ(image[32], 0xEEEEEEEEu);  // byte 128 on: the caller's, not copied back
}

TEST_F(Dhi4MailboxTest, BridgeMailboxReturnsTheCommandStatus) {
    sim::corvane::Dhi4Adapter& m = AttachModel();
    m.faults().fail_mailbox(DHI4_MBX_READ_CONFIG, 0x000D);
    std::vector<ULONG> image(64, 0);
    image[0] = ULONG(DHI4_MBX_READ_CONFIG) << 8;
    EXPECT_EQ(CrvBridgeIssueDhi4Mailbox(image.data(), nullptr, adapter()), 0x000Du);
    // The failing status also comes back in the image, in the upper half of word 0, since the 128
    // bytes are copied back for a failed command too.
    EXPECT_EQ(image[0] >> 16, 0x000Du);
}

TEST_F(Dhi4MailboxTest, BridgeMailboxWithoutAContextAnswers255) {
    AttachScript();
    MbxContext* taken = nullptr;
    // Empties the free list and gives nothing back; the contexts go away with the fixture's
    // regions. The 255 below is the bridge's own answer, given without a command reaching the
    // adapter.
    while (DhiCommonAllocMbxContext(port(), 0, nullptr, &taken) == STATUS_SUCCESS) {
    }
    std::vector<ULONG> image(64, 0);
    image[0] = ULONG(DHI4_MBX_READ_NV) << 8;
    EXPECT_EQ(CrvBridgeIssueDhi4Mailbox(image.data(), nullptr, adapter()), 255u);
    EXPECT_TRUE(Traced("CrvBridgeIssueDhi4Mailbox: Unable to allocate MbxContext..."));
}

}  // namespace
