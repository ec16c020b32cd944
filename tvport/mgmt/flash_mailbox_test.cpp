// The flash paths that go through the firmware's mailbox, on the model: block reads and writes
// through the transfer buffer (their chunks, and the dword fallback when a chunk fails, with the
// data complete either way), and the firmware's flash access (FAC) writes with every failure code.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/dma.h"
#include "tvport/core/mailbox.h"
#include "tvport/mgmt/flash.h"
#include "tvport/testing/tv_fixture.h"

namespace tv::testing {
namespace {

using sim::kMicrosecond;
using sim::kSecond;

// The dump command carries the block reads, the load command the block writes. The flash-access
// command carries the FAC steps and names the step in mailbox 1. The tests use these codes both to
// pick commands out of the model's history and to choose which command fails.
constexpr uint16_t kDumpRamExt = 0x000C;
constexpr uint16_t kLoadRamExt = 0x000B;
constexpr uint16_t kFlashAccess = 0x003E;

// A test calls Begin first, which starts a model, makes sure a transfer buffer exists and notes
// where the mailbox history stands. After that the test may arm a failure with FailAfter, runs the
// library routine, and checks flash bytes, log lines and the commands that Commands returns.
// TearDown takes back what Begin lent.
class FlashMailboxTest : public FlashTest {
  protected:
    // Returns nullptr if the model does not start, so callers assert on the result. Tests with
    // several cases call it once per case, and each call restarts the command count and the log.
    TvDeviceExtension* Begin(uint16_t device_id) {
        if (StartModel(device_id) == nullptr)
            return nullptr;
        ShareTracing();
        a_->AdapterFlags |= TV_AF_POLLING;  // mailbox commands complete by the engine's own polling
        if (a_->FlashBuffer == nullptr) {
            // No uncached transfer buffer laid out: lend one, mapped for the firmware's DMA.
            transfer_.assign(TV_FLASH_BLOCK_DWORDS, 0);
            uint64_t physical = 0;
            uint32_t contiguous = 0;
            // The mapping has to exist before translate can give the physical address. 256 bytes
            // hold the 64 dwords of one full chunk.
            EXPECT_TRUE(host.dma().map(transfer_.data(), 256, "test transfer buffer", true));
            EXPECT_TRUE(host.dma().translate(transfer_.data(), &physical, &contiguous, 256));
            a_->FlashBuffer = reinterpret_cast<PUCHAR>(transfer_.data());
            a_->FlashBufferPhysical = physical;
            lent_ = true;
        }
        // Without this flag region reads go dword by dword and send no dump command, so the chunk
        // checks would find nothing.
        a_->ExtraFlags |= TV_XF_IOCTL_IN_PROGRESS;  // a management request is being served
        // Commands sent during start-up lie before this index, so they are left out of the counts.
        first_command_ = model_->state().mailbox_history.size();
        host.debug().clear();
        return a_;
    }
    // The adapter must lose its pointer to the lent buffer, and the mapping must end, while
    // transfer_ still exists and before the base class tears down. The null check covers a test
    // whose model never started.
    void TearDown() override {
        if (lent_) {
            a_->FlashBuffer = nullptr;
            a_->FlashBufferPhysical = 0;
            host.dma().unmap(transfer_.data(), 256);
        }
        if (a_ != nullptr)
            a_->ExtraFlags &= ~TV_XF_IOCTL_IN_PROGRESS;
        FlashTest::TearDown();
    }
    std::vector<sim::tavrin::MailboxRecord> Commands(uint16_t code) {
        return MailboxCommands(*model_, first_command_, code);
    }
    std::vector<uint16_t> FacSubCommands() {
        std::vector<uint16_t> out;
        for (const auto& c : Commands(kFlashAccess))
            out.push_back(c.in[1]);
        return out;
    }
    // Makes the model answer `status` to `count` commands `code` from the one that follows the
    // `after`-th from now on: a watcher arms the model's fault hook once `after` were taken.
    void FailAfter(uint16_t code, size_t after, uint16_t status, unsigned count = 1) {
        // With nothing to wait for, the fault is armed at once and hits the next command with this
        // code.
        if (after == 0) {
            model_->fail_mailbox(code, status, 0, count);
            return;
        }
        watch_code_ = code;
        // Commands already sent since Begin are added in. With none sent and `after` 2, the target
        // is 2, so the fault is armed once two are recorded and the third one fails.
        watch_count_ = Commands(code).size() + after;
        watch_status_ = status;
        watch_times_ = count;
        // The limit is in simulated time and stops the watcher from rescheduling itself forever
        // when the awaited commands never come.
        watch_until_ = host.now() + kSecond;
        host.schedule(kMicrosecond, [this] { Watch(); });
    }
    // Polls the history every simulated microsecond. If the limit passes first it ends without
    // arming a fault. There is one set of watch_ fields, so only one delayed failure can be
    // pending at a time.
    void Watch() {
        if (Commands(watch_code_).size() >= watch_count_) {
            model_->fail_mailbox(watch_code_, watch_status_, 0, watch_times_);
            return;
        }
        if (host.now() < watch_until_)
            host.schedule(kMicrosecond, [this] { Watch(); });
    }
    // `dwords` dwords from flash byte `at` through the library's region reader, as bytes in
    // memory order.
    std::vector<uint8_t> ReadRegion(uint32_t at, uint32_t dwords) {
        // The reader takes dword addresses and an inclusive end, so `dwords` must be at least 1.
        // For byte 0x160000 and 150 dwords the range is 0x58000 to 0x58095.
        std::vector<ULONG> out(dwords, 0);
        Run([&] {
            TvFlashReadRegion24(a_, out.data(), at / 4, at / 4 + dwords - 1);
            return 0;
        });
        std::vector<uint8_t> bytes(out.size() * 4);
        std::memcpy(bytes.data(), out.data(), bytes.size());
        return bytes;
    }
    // The transfer registers of a chunk: dword address, count, the buffer's physical address.
    void ExpectTransfer(const sim::tavrin::MailboxRecord& c, uint32_t dword, uint32_t count,
                        uint32_t count_high) {
        // The 64-bit buffer address is spread over mailboxes 3, 2, 7 and 6, lowest 16 bits first.
        // Mailbox 1 is compared with the plain flash dword address but mailbox 8 with the upper
        // half of base plus address, which describe one address only while the low 16 bits of
        // SPIFlashDataAddr are zero.
        const uint64_t buffer = a_->FlashBufferPhysical;
        const uint32_t risc = a_->SPIFlashDataAddr + dword;
        EXPECT_EQ(c.in[1], uint16_t(dword));
        EXPECT_EQ(c.in[8], uint16_t(risc >> 16));
        EXPECT_EQ(c.in[4], count_high);
        EXPECT_EQ(c.in[5], uint16_t(count));
        EXPECT_EQ(c.in[3], uint16_t(buffer));
        EXPECT_EQ(c.in[2], uint16_t(buffer >> 16));
        EXPECT_EQ(c.in[7], uint16_t(buffer >> 32));
        EXPECT_EQ(c.in[6], uint16_t(buffer >> 48));
    }

    // Backs the lent buffer, so it must not be resized or freed while it is mapped.
    std::vector<uint32_t> transfer_;
    bool lent_ = false;
    size_t first_command_ = 0;
    uint16_t watch_code_ = 0;
    size_t watch_count_ = 0;
    uint16_t watch_status_ = 0;
    unsigned watch_times_ = 1;
    sim::Nanoseconds watch_until_ = 0;
};

// 150 dwords split into 64, 64 and a last chunk of 22, which shows that the count register follows
// the remainder.
TEST_F(FlashMailboxTest, ABlockReadMovesTheRangeIn64DwordChunks) {
    ASSERT_NE(Begin(0x2532), nullptr);
    const uint32_t at = 0x160000;
    const std::vector<uint8_t> data = PutPattern(at, 150 * 4, 4);
    EXPECT_EQ(ReadRegion(at, 150), data);
    const auto chunks = Commands(kDumpRamExt);
    ASSERT_EQ(chunks.size(), 3u);
    ExpectTransfer(chunks[0], at / 4, 64, 0);
    ExpectTransfer(chunks[1], at / 4 + 64, 64, 0);
    ExpectTransfer(chunks[2], at / 4 + 128, 22, 0);
}

TEST_F(FlashMailboxTest, AFailedBlockReadFallsBackToDwordReadsWithCompleteData) {
    // 256 dwords would take four chunks. The failure hits the first chunk, and then the third
    // after two good ones, so the fallback is tried both with and without data already moved.
    for (size_t failing : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(failing);
        ASSERT_NE(Begin(0x2532), nullptr);
        const uint32_t at = 0x160000;
        const std::vector<uint8_t> data = PutPattern(at, 256 * 4, uint8_t(7 + failing));
        FailAfter(kDumpRamExt, failing, 0x4005);
        EXPECT_EQ(ReadRegion(at, 256), data);
        EXPECT_EQ(Commands(kDumpRamExt).size(), failing + 1);  // no chunk after the failed one
        EXPECT_TRUE(HasLine(
            "TvFlashReadRegion24: MBOX_CMD_DUMP_RISC_RAM_EXT cmd failed 4005, use old method now"));
    }
}

// The block path needs a running management request and no capture: the dump writer and the
// start-up reads (firmware not running yet) go dword by dword.
TEST_F(FlashMailboxTest, WithoutAManagementRequestOrDuringADumpFlashIsReadDwordByDword) {
    struct Case {
        const char* name;
        bool management_request;
        bool dump_running;
    };
    // The second case keeps the management request, so only the running dump can be what turns the
    // block path off.
    const Case cases[] = {{"no management request", false, false}, {"dump running", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Begin(0x2532), nullptr);
        if (!c.management_request)
            a_->ExtraFlags &= ~TV_XF_IOCTL_IN_PROGRESS;
        if (c.dump_running)
            a_->FwDumpFlag |= TV_FWD_IN_PROGRESS;
        const uint32_t at = 0x160000;
        const std::vector<uint8_t> data = PutPattern(at, 100 * 4, 21);
        const std::vector<uint8_t> read = ReadRegion(at, 100);
        a_->FwDumpFlag &= ~TV_FWD_IN_PROGRESS;
        EXPECT_EQ(read, data);
        EXPECT_TRUE(Commands(kDumpRamExt).empty());
    }
}

TEST_F(FlashMailboxTest, ABlockWriteMovesTheSourceThroughTheFirmware) {
    ASSERT_NE(Begin(0x2532), nullptr);
    const uint32_t sector = 0x160000;  // one 64-KB sector
    const std::vector<uint8_t> fresh = TestPattern(0x10000, 9);
    std::vector<ULONG> source = AsDwords(fresh);
    // The end address is inclusive: (0x160000 + 0xFFFF) / 4 is 0x5BFFF, which with the start
    // 0x58000 makes 0x4000 dwords, or 256 chunks.
    const USHORT status = Run(
        [&] { return TvFlashWriteRegion24(a_, source.data(), sector / 4, (sector + 0xFFFF) / 4); });
    EXPECT_EQ(status, TV_FLASH_OK);
    EXPECT_EQ(FlashBytes(sector, fresh.size()), fresh);
    const auto chunks = Commands(kLoadRamExt);
    ASSERT_EQ(chunks.size(), 0x4000u / 64);
    ExpectTransfer(chunks.front(), sector / 4, 64, 0);
    ExpectTransfer(chunks.back(), sector / 4 + 0x4000 - 64, 64, 0);
    // The write enable must be off again once the write is over.
    EXPECT_EQ(model_->state().control_status & TV_CS_FLASH_WRITE_ENABLE, 0u);
}

TEST_F(FlashMailboxTest, AFailedBlockWriteIsDoneDwordByDword) {
    ASSERT_NE(Begin(0x2532), nullptr);
    const uint32_t sector = 0x170000;
    const std::vector<uint8_t> fresh = TestPattern(0x10000, 12);
    std::vector<ULONG> source = AsDwords(fresh);
    // Three chunks go through and the fourth fails, hence four load commands below. The status is
    // still TV_FLASH_OK because the dword path finishes the sector.
    FailAfter(kLoadRamExt, 3, 0x4005);
    const USHORT status = Run(
        [&] { return TvFlashWriteRegion24(a_, source.data(), sector / 4, (sector + 0xFFFF) / 4); });
    EXPECT_EQ(status, TV_FLASH_OK);
    EXPECT_EQ(FlashBytes(sector, fresh.size()), fresh);
    EXPECT_EQ(Commands(kLoadRamExt).size(), 4u);
    EXPECT_TRUE(HasLine(
        "TvFlashWriteRegion24: MBOX_CMD_LOAD_RISC_RAM_EXT cmd failed 4005, use old method now"));
}

// One row of the FAC test: the fault to inject and the status, command sequence and log line
// expected from it.
struct FacCase {
    const char* name;
    bool with_source;
    uint16_t fail_code;  // the command that fails (0: none)
    size_t fail_after;   // ... after this many of it went through
    size_t fail_count;   // ... this many times in a row
    USHORT status;
    std::vector<uint16_t> sub_commands;  // mailbox 1 of every flash-access command, in order
    const char* line;
};

TEST_F(FlashMailboxTest, FirmwareFlashAccessWritesAndEachFailureCode) {
    // A good run sends 0x4003 (open), 0x4001 (prepare), 0x4002 (erase) and 0x4000 (close). A
    // failed prepare or close is followed by 0x4004, while a failed erase or write still goes on
    // to the close. When erase and close both fail, the third and fourth commands are refused and
    // the erase status is the one returned.
    const FacCase cases[] = {
        {"write", true, 0, 0, 0, TV_FLASH_OK, {0x4003, 0x4001, 0x4002, 0x4000}, nullptr},
        {"erase only", false, 0, 0, 0, TV_FLASH_OK, {0x4003, 0x4001, 0x4002, 0x4000}, nullptr},
        {"open fails",
         true,
         kFlashAccess,
         0,
         1,
         TV_FAC_OPEN_FAILED,
         {0x4003},
         "TvFACExecuteOperation: MBOX_CMD_FLASH_ACCESS cmd operation 0 failed OutParam[0] 0x4005"},
        {"prepare fails",
         true,
         kFlashAccess,
         1,
         1,
         TV_FAC_PREPARE_FAILED,
         {0x4003, 0x4001, 0x4004},
         "TvFACExecuteOperation: MBOX_CMD_FLASH_ACCESS cmd operation 2 failed OutParam[0] 0x4005"},
        {"erase fails",
         true,
         kFlashAccess,
         2,
         1,
         TV_FLASH_ERASE_FAILED,
         {0x4003, 0x4001, 0x4002, 0x4000},
         "TvFACFlashWriteRegion: MBOX_CMD_FLASH_ACCESS cmd to erase flash failed, OutParam[0] 0x4005"},
        {"erase and close fail",
         true,
         kFlashAccess,
         2,
         2,
         TV_FLASH_ERASE_FAILED,
         {0x4003, 0x4001, 0x4002, 0x4000, 0x4004},
         "TvFACExecuteOperation: MBOX_CMD_FLASH_ACCESS cmd operation 3 failed OutParam[0] 0x4005"},
        {"write fails",
         true,
         kLoadRamExt,
         1,
         1,
         TV_FLASH_WRITE_FAILED,
         {0x4003, 0x4001, 0x4002, 0x4000},
         "TvFACFlashWriteRegion: MBOX_CMD_LOAD_RISC_RAM_EXT cmd to write flash failed, OutParam[0-1] 0x4005 0x0"},
        {"close fails",
         true,
         kFlashAccess,
         3,
         1,
         TV_FAC_CLOSE_FAILED,
         {0x4003, 0x4001, 0x4002, 0x4000, 0x4004},
         "TvFACExecuteOperation: MBOX_CMD_FLASH_ACCESS cmd operation 3 failed OutParam[0] 0x4005"},
    };
    for (const FacCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(Begin(0x2261), nullptr);
        const uint32_t begin = 0x400000;  // 0x200 dwords: chunks of 64
        const std::vector<uint8_t> before = PutPattern(begin, 0x800, 1);
        const std::vector<uint8_t> fresh = TestPattern(0x800, 2);
        std::vector<ULONG> source = AsDwords(fresh);
        if (c.fail_code != 0)
            FailAfter(c.fail_code, c.fail_after, 0x4005, unsigned(c.fail_count));
        const USHORT status = Run([&] {
            // A null source asks for an erase without a write.
            return TvFlashWriteRegion24(a_, c.with_source ? source.data() : nullptr, begin / 4,
                                        begin / 4 + 0x1FF);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(FacSubCommands(), c.sub_commands);
        if (c.line != nullptr) {
            EXPECT_TRUE(HasLine(c.line));
        }
        // Cases that stop before the erase have no 0x4002 command, so nothing is compared for
        // them.
        for (const auto& erase : Commands(kFlashAccess)) {
            if (erase.in[1] != 0x4002)
                continue;  // the erase names the range in flash space
            // The range is inclusive and includes the flash base. Each address is sent low half
            // first, the start in mailboxes 2 and 3 and the end in 4 and 5.
            const uint32_t first = a_->SPIFlashDataAddr + begin / 4, last = first + 0x1FF;
            EXPECT_EQ(erase.in[2], uint16_t(first));
            EXPECT_EQ(erase.in[3], uint16_t(first >> 16));
            EXPECT_EQ(erase.in[4], uint16_t(last));
            EXPECT_EQ(erase.in[5], uint16_t(last >> 16));
        }
        const auto writes = Commands(kLoadRamExt);
        if (c.status == TV_FLASH_OK) {
            // Erased flash reads 0xFF, which is what an erase without a source must leave behind.
            EXPECT_EQ(FlashBytes(begin, fresh.size()),
                      c.with_source ? fresh : std::vector<uint8_t>(0x800, 0xFF));
            // 0x200 dwords make eight chunks of 64. The erase-only case must send no load command.
            ASSERT_EQ(writes.size(), c.with_source ? 8u : 0u);
            if (c.with_source) {
                ExpectTransfer(writes[0], begin / 4, 64, 0);
                ExpectTransfer(writes[7], begin / 4 + 7 * 64, 64, 0);
            }
        }
        if (c.status == TV_FAC_OPEN_FAILED || c.status == TV_FAC_PREPARE_FAILED) {
            EXPECT_EQ(FlashBytes(begin, before.size()), before);  // refused before the erase
        }
        // A fault that was armed but not used up must not hit the commands of the next case.
        model_->faults().mailbox.clear();
    }
}

}  // namespace
}  // namespace tv::testing
