// The polled management mailbox and its pass-through with extension data, against the
// scripted register fixture: time-outs, both mailbox locations, busy, error attention,
// refused requests and the restored index word.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/hostif/port_fixture.h"
#include "platform/host/event_log.h"

namespace {

using crv::testing::DhiPortTest;
using Model = sim::fixtures::Dhi23ScriptModel;

// Walks through all 256 command codes, so a code wrongly added to the long list is caught as well
// as one removed. The set is a separate copy of the driver's table, and both must be edited
// together.
TEST(ManagementMailbox, TimeoutIs300SecondsForTheLongCommandsOnly) {
    const std::set<unsigned> long_commands = {0x03, 0x17, 0x1B, 0x1C, 0x1D,
                                              0x32, 0x81, 0x98, 0x9C, 0xA5};
    for (unsigned command = 0; command < 256; ++command) {
        EXPECT_EQ(CrvStorIoctlGetMbxTimeout(static_cast<UCHAR>(command)),
                  long_commands.count(command) ? 300u : 30u)
            << std::hex << command;
    }
}

// Drives the driver code against a scripted adapter model. The mailbox starts in the adapter
// window, and tests that need the host copy call UseHostMailbox first.
class ManagementMailboxTest : public DhiPortTest {
  protected:
    void SetUp() override {
        BuildPort();
        AttachModel();
        adapter()->DriverTraceMask = 0x1F009;
    }
    // Returns 64 words because the driver copies that many back whatever count was sent. The
    // command belongs in byte 1, so 0x02 gives word 0 the value 0x00000200.
    std::vector<ULONG> Image(UCHAR command) {
        std::vector<ULONG> image(64, 0);
        image[0] = static_cast<ULONG>(command) << 8;
        return image;
    }
    // The status occupies bytes 2-3, the upper half of word 0 on this little-endian layout.
    USHORT Status(const std::vector<ULONG>& image) { return static_cast<USHORT>(image[0] >> 16); }
    bool EventLogged(unsigned code, ULONG argument) {
        for (const CrvEventLogEntry& e : adapter()->eventRing) {
            // Only the low 16 bits of the message id hold the event code. The first argument is
            // the mailbox command.
            if ((e.messageId & 0xFFFF) == code && e.arguments[0] == argument)
                return true;
        }
        return false;
    }
    // Also checks that each StorPort error record carries the internal adapter error code, so
    // callers need compare only the unique ids.
    std::vector<ULONG> ErrorLogIds() {
        std::vector<ULONG> ids;
        for (const sim::EventRecord& e : host.event_log().records()) {
            if (e.source == sim::EventSource::StorPortLogError) {
                EXPECT_EQ(e.error_code, static_cast<ULONG>(SP_INTERNAL_ADAPTER_ERROR));
                ids.push_back(e.unique_id);
            }
        }
        return ids;
    }
};

TEST_F(ManagementMailboxTest, AdapterMemoryCommandSendsNWordsAndReadsBack64) {
    // Bit 0, the mailbox interrupt, starts set so that the test can see it being cleared and then
    // restored.
    model().set_hc(0x2000001F);
    model().set_memory_word(20, 0xDEAD);  // beyond the 13 words sent
    Model::Reply reply;
    reply.words[40] = 0x40404040;
    reply.words[63] = 0x63636363;
    model().script(0x02, reply);
    std::vector<ULONG> image = Image(0x02);
    for (ULONG i = 1; i < 13; ++i)
        image[i] = 0x100 + i;
    CrvStorIssueMailBox(image.data(), 13, adapter());

    ASSERT_EQ(model().commands().size(), 1u);
    // The model records the words it saw at submission, which lets the test tell sent words from
    // stale window contents.
    const Model::Command& sent = model().commands()[0];
    EXPECT_FALSE(sent.in_host_copy);
    EXPECT_EQ(sent.words[0], 0x0203u);  // owner bits set, word 0 written last
    for (ULONG i = 1; i < 13; ++i)
        EXPECT_EQ(sent.words[i], 0x100 + i);
    EXPECT_EQ(sent.words[20], 0xDEADu);
    EXPECT_EQ(Status(image), 0);
    EXPECT_EQ(image[40], 0x40404040u);
    EXPECT_EQ(image[63], 0x63636363u);  // 64 words back although 13 were sent
    EXPECT_EQ(image[0] & 0x3, 0u);
    EXPECT_EQ(model().memory_word(0) & 0x2, 0u);  // bit 1 handed back in the window
    // Exactly two writes are expected: one with bit 0 cleared before the command and one with the
    // original value after it.
    EXPECT_EQ(model().hc_writes(), (std::vector<uint32_t>{0x2000001E, 0x2000001F}));
}

TEST_F(ManagementMailboxTest, HostCopyCommandPollsHostAttentionAndAcknowledgesIt) {
    UseHostMailbox();
    Model::Reply reply;
    // A nonzero adapter status must reach the caller unchanged and is not treated as a failed
    // poll.
    reply.status = 0x0A;
    model().script(0x0B, reply);
    std::vector<ULONG> image = Image(0x0B);
    CrvStorIssueMailBox(image.data(), 64, adapter());
    ASSERT_EQ(model().commands().size(), 1u);
    EXPECT_TRUE(model().commands()[0].in_host_copy);
    EXPECT_EQ(Status(image), 0x0A);
    // Outside auto-clear mode only the mailbox bit is acknowledged, even if other attention bits
    // happened to be read.
    EXPECT_EQ(model().ha_writes(), std::vector<uint32_t>{DHI_HA_MAILBOX});
    EXPECT_EQ(model().ha(), 0u);
    // Checks that bit 1 was cleared in the host copy itself and not only in the caller's image.
    EXPECT_EQ(static_cast<PUCHAR>(port()->hostMailbox)[0] & 0x2, 0);
}

TEST_F(ManagementMailboxTest, AutoClearModeWritesBackTheAttentionItRead) {
    UseHostMailbox();
    port23()->autoClear[0] = 0x60008888;
    model().set_ha(0x8);  // a ring attention pending beside the mailbox answer
    std::vector<ULONG> image = Image(0x0B);
    CrvStorIssueMailBox(image.data(), 64, adapter());
    // The answer sets 0x40000000 beside the pending 0x8, and the combined value must be written
    // back in one write.
    EXPECT_EQ(model().ha_writes(), std::vector<uint32_t>{0x40000008});
}

TEST_F(ManagementMailboxTest, OwnedMailboxAnswersBusyWithoutTouchingIt) {
    // Byte 0 is 0x01, so only the adapter's owner bit is set. That alone is enough for a busy
    // answer.
    model().set_memory_word(0, 0x1101);  // the port's engine owns the mailbox
    std::vector<ULONG> image = Image(0x02);
    CrvStorIssueMailBox(image.data(), 10, adapter());
    EXPECT_EQ(Status(image), MBX_BUSY);
    EXPECT_TRUE(model().commands().empty());
    // The word must be unchanged, since clearing the owner bits on the busy path would take the
    // mailbox away from its user.
    EXPECT_EQ(model().memory_word(0), 0x1101u);
}

TEST_F(ManagementMailboxTest, WordCountOutsideTheImageIsRefusedBeforeTheAdapter) {
    // Tries both edges of the valid range, 1 to 64, and the largest unsigned value, which a signed
    // comparison would let through.
    for (ULONG count : {0u, 65u, 0xFFFFFFFFu}) {
        std::vector<ULONG> image = Image(0x02);
        CrvStorIssueMailBox(image.data(), count, adapter());
        EXPECT_EQ(Status(image), 255) << count;
    }
    EXPECT_TRUE(model().commands().empty());
    // No host-control write either, so the refusal happens before the interrupt is masked.
    EXPECT_TRUE(model().hc_writes().empty());
}

TEST_F(ManagementMailboxTest, ErrorAttentionEndsWith255Event311AndReport197) {
    crv::testing::TraceRing& common = CommonRing();
    UseHostMailbox();
    Model::Reply trap;
    // The error attention is seen only through the HA register, which is read only in host-copy
    // mode. That is why the test moves the mailbox first.
    trap.error_attention = true;
    model().script(0x11, trap);
    std::vector<ULONG> image = Image(0x11);
    CrvStorIssueMailBox(image.data(), 32, adapter());
    EXPECT_EQ(Status(image), 255);
    EXPECT_TRUE(EventLogged(311, 0x11));
    // 0xC5 is 197, the report code, and command 0x11 is shifted into the next byte, giving 0x11C5.
    EXPECT_EQ(ErrorLogIds(), std::vector<ULONG>{0xC5 | 0x1100});
    EXPECT_TRUE(
        common.contains("CrvStorIssueMailBox: Command: 11: failed: Length: 32: Status: FF..."));
}

TEST_F(ManagementMailboxTest, UnansweredCommandTimesOutAfterItsManagementTimeout) {
    // The model never answers, so the loop must run through all its polls.
    model().set_silent(true);
    adapter()->LogErrors = 4;  // above severity 3: no error-log entry, the event still queued
    std::vector<ULONG> image = Image(0x11);
    sim::Nanoseconds start = host.now();
    CrvStorIssueMailBox(image.data(), 8, adapter());
    EXPECT_EQ(Status(image), MBX_TIMEOUT);
    // Command 0x11 is not a long one: 300,000 polls of 100 µs make exactly 30 seconds. The
    // equality also proves that no other step advances the simulated clock.
    EXPECT_EQ(host.now() - start, 30 * sim::kSecond);
    EXPECT_TRUE(EventLogged(311, 0x11));
    // The severity filter stops the error-log entry, but the event ring is filled independently of
    // it.
    EXPECT_TRUE(ErrorLogIds().empty());
}

TEST_F(ManagementMailboxTest, DownLinkIsRecordedWithTheBridge) {
    crv::testing::TraceRing& common = CommonRing();
    std::vector<ULONG> image = Image(MBX_DOWN_LINK);
    CrvStorIssueMailBox(image.data(), 4, adapter());
    EXPECT_TRUE(common.contains("CrvStorIssueMailBox: Issuing DOWN_LINK command..."));
    // The bridge's own trace line proves that the call was made and not just announced.
    EXPECT_TRUE(common.contains("CrvBridgeDownLink: "));
}

TEST_F(ManagementMailboxTest, Dhi4AdapterGoesThroughTheBridgesMailbox) {
    // Changing the level on a port built for the older interface is enough, because the level is
    // tested before the mailbox is located.
    adapter()->DHILevel = 4;
    std::vector<ULONG> image = Image(0x02);
    CrvStorIssueMailBox(image.data(), 4, adapter());
    EXPECT_EQ(Status(image), 255);  // no DHI-4 mailbox context yet
    // An empty model shows that the command did not also go through the DHI-2/3 window.
    EXPECT_TRUE(model().commands().empty());
}

// ---- pass-through with extension data ----

struct PassThrough {
    // Both srb.DataBuffer and request point into this storage, so it must not be resized or copied
    // elsewhere after BuildPassThrough.
    std::vector<uint8_t> buffer;
    SCSI_REQUEST_BLOCK srb{};
    CrvMbxExtRequest* request = nullptr;
    PULONG image() { return reinterpret_cast<PULONG>(request->mailbox); }
    USHORT status() { return static_cast<USHORT>(image()[0] >> 16); }
};

// Builds a valid request that tests then alter. The shorten argument lowers only the transfer
// length stated in the SRB. The buffer keeps its full size, so the test can still read the mailbox
// after a refusal.
void BuildPassThrough(PassThrough& p, UCHAR command, bool longHeader = false, size_t shorten = 0) {
    // The payload starts at byte 28, or at byte 32 with the long header, as the driver calculates
    // it.
    size_t offset = CRV_MBX_EXT_HEADER_LENGTH + (longHeader ? 4 : 0);
    p.buffer.assign(offset + sizeof(CrvMbxExtRequest), 0);
    auto* control = reinterpret_cast<PSRB_IO_CONTROL>(p.buffer.data());
    control->HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(control->Signature, "KT6000", 6);
    control->ControlCode = 0x8000013B | (longHeader ? CRV_MBX_EXT_LONG_HEADER_FLAG : 0);
    // Counts the bytes after the 28-byte header: 2,316 normally and 2,320 in the long form, where
    // the extra 4 bytes belong to the payload side.
    control->Length = static_cast<ULONG>(p.buffer.size() - CRV_MBX_EXT_HEADER_LENGTH);
    p.request = reinterpret_cast<CrvMbxExtRequest*>(p.buffer.data() + offset);
    p.request->index = 5;
    p.image()[0] = static_cast<ULONG>(command) << 8;
    // A marker in the index word. Finding it again afterwards shows that the driver put the
    // caller's value back.
    p.image()[5] = 0x5555;
    p.srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    p.srb.Function = SRB_FUNCTION_IO_CONTROL;
    p.srb.DataBuffer = p.buffer.data();
    p.srb.DataTransferLength = static_cast<ULONG>(p.buffer.size() - shorten);
}

TEST_F(ManagementMailboxTest, PassThroughMovesExtensionDataThroughTheAdapterWindow) {
    Model::Reply reply;
    reply.extension = {0xA1, 0xA2, 0xA3};
    // An adapter error status must appear in the mailbox while the SRB itself still reports
    // success.
    reply.status = 0x04;
    model().script(0x17, reply);
    PassThrough p;
    BuildPassThrough(p, 0x17);
    // Different counts in each direction reveal a copy loop that uses the wrong one.
    p.request->wordsIn = 4;
    p.request->wordsOut = 3;
    auto* in = reinterpret_cast<PULONG>(p.request->extension);
    for (ULONG i = 0; i < 4; ++i)
        in[i] = 0xB0 + i;
    in[3 + 1] = 0xFFFF;  // beyond the words to send
    EXPECT_FALSE(CrvStorIoctlIssueMbWExtInSynch(adapter(), &p.srb));
    EXPECT_EQ(p.srb.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_EQ(model().commands().size(), 1u);
    const Model::Command& sent = model().commands()[0];
    EXPECT_EQ(sent.words[5], 256u);  // the extension offset in the window
    EXPECT_EQ(sent.extension[0], 0xB0u);
    EXPECT_EQ(sent.extension[3], 0xB3u);
    // The fifth word was 0xFFFF in the request, so a zero here proves that only wordsIn words were
    // written.
    EXPECT_EQ(sent.extension[4], 0u);
    EXPECT_EQ(in[0], 0xA1u);  // read back
    EXPECT_EQ(in[2], 0xA3u);
    EXPECT_EQ(in[3], 0xB3u);           // not asked for: left as it was
    EXPECT_EQ(p.image()[5], 0x5555u);  // index word restored
    EXPECT_EQ(p.status(), 0x04);
    // The same status is read by raw position, byte 28 + 12 + 2 = 42 of the buffer, which is where
    // a management caller would find it.
    EXPECT_EQ(p.buffer[CRV_MBX_EXT_HEADER_LENGTH + 12 + 2], 0x04);  // payload bytes 14-15
}

TEST_F(ManagementMailboxTest, PassThroughUsesByte320OfTheHostCopyAndTheLongHeader) {
    UseHostMailbox();
    Model::Reply reply;
    reply.extension = {0xC1};
    model().script(0x17, reply);
    PassThrough p;
    // Sets control-code bit 16. If the driver ignored the flag it would read the request 4 bytes
    // too early.
    BuildPassThrough(p, 0x17, true);
    p.request->wordsIn = 2;
    p.request->wordsOut = 1;
    auto* in = reinterpret_cast<PULONG>(p.request->extension);
    in[0] = 0xD0;
    in[1] = 0xD1;
    EXPECT_FALSE(CrvStorIoctlIssueMbWExtInSynch(adapter(), &p.srb));
    ASSERT_EQ(model().commands().size(), 1u);
    const Model::Command& sent = model().commands()[0];
    EXPECT_TRUE(sent.in_host_copy);
    // The index word now carries 320 instead of 256, because the extension area follows a
    // different offset in the host copy.
    EXPECT_EQ(sent.words[5], 320u);
    EXPECT_EQ(sent.extension[0], 0xD0u);
    EXPECT_EQ(sent.extension[1], 0xD1u);
    EXPECT_EQ(in[0], 0xC1u);
    EXPECT_EQ(p.image()[5], 0x5555u);
    EXPECT_EQ(p.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

// Starts from a request that would run and breaks one thing per case, so each refusal is due to
// the named condition alone.
TEST_F(ManagementMailboxTest, MalformedOrAddressCarryingRequestsAreRefused) {
    struct Case {
        const char* name;
        UCHAR command = 0x17;
        bool longHeader = false;
        size_t shorten = 0;
        // Subtracted from the SRB_IO_CONTROL Length after the request is built, while the SRB's
        // transfer length stays correct. This separates the two length checks.
        ULONG lengthDelta = 0;
        UCHAR index = 5;
        ULONG wordsIn = 0, wordsOut = 0;
        // Level 2 by default. It is set again for every case, so the DHI-4 case cannot affect
        // another one.
        UCHAR dhiLevel = 2;
    };
    std::vector<Case> cases(10);
    cases[0].name = "transfer length 2,343";
    cases[0].shorten = 1;
    cases[1].name = "long header, transfer length 2,347";
    cases[1].longHeader = true;
    // One byte below the 2,348 that the long form needs. The same length would be enough for the
    // short form, so the check must include the 4 extra bytes.
    cases[1].shorten = 1;
    cases[2].name = "SRB_IO_CONTROL Length short of the payload";
    cases[2].lengthDelta = 1;
    cases[3].name = "index 0";
    cases[3].index = 0;
    cases[4].name = "index 32";
    cases[4].index = 32;
    cases[5].name = "513 words in";
    cases[5].wordsIn = 513;
    cases[6].name = "513 words out";
    cases[6].wordsOut = 513;
    cases[7].name = "CONFIG_PORT";
    cases[7].command = 0x88;
    cases[8].name = "CONFIG_HBQ";
    cases[8].command = 0x7C;
    cases[9].name = "DHI-4 adapter";
    cases[9].dhiLevel = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter()->DHILevel = c.dhiLevel;
        PassThrough p;
        BuildPassThrough(p, c.command, c.longHeader, c.shorten);
        reinterpret_cast<PSRB_IO_CONTROL>(p.buffer.data())->Length -= c.lengthDelta;
        p.request->index = c.index;
        p.request->wordsIn = c.wordsIn;
        p.request->wordsOut = c.wordsOut;
        EXPECT_FALSE(CrvStorIoctlIssueMbWExtInSynch(adapter(), &p.srb));
        EXPECT_EQ(p.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
        // A refused request must return with its index word intact, whether or not the driver got
        // as far as reading it.
        EXPECT_EQ(p.image()[5], 0x5555u);
    }
    // Checked once after the loop: none of the ten cases may have reached the adapter.
    EXPECT_TRUE(model().commands().empty());
    EXPECT_TRUE(model().hc_writes().empty());
}

// The accepting side of the limits refused above: 2,344 bytes, index 31 and 512 words each way
// must all pass together.
TEST_F(ManagementMailboxTest, PassThroughOfExactlyTheMinimumLengthRuns) {
    PassThrough p;
    BuildPassThrough(p, 0x17);
    ASSERT_EQ(p.srb.DataTransferLength, 2344u);
    p.request->index = 31;
    p.request->wordsIn = 512;
    p.request->wordsOut = 512;
    EXPECT_FALSE(CrvStorIoctlIssueMbWExtInSynch(adapter(), &p.srb));
    EXPECT_EQ(p.srb.SrbStatus, SRB_STATUS_SUCCESS);
    ASSERT_EQ(model().commands().size(), 1u);
    // Word 31 is the last one submitted, so this also shows that the full 32 words went out.
    EXPECT_EQ(model().commands()[0].words[31], 256u);
}

TEST_F(ManagementMailboxTest, PassThroughWorksWithTheExtendedRequestBlock) {
    PassThrough p;
    BuildPassThrough(p, 0x17);
    STORAGE_REQUEST_BLOCK srb{};
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    // This function code tells the SrbGet and SrbSet helpers to use the extended layout, where the
    // data buffer and length sit in different fields.
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.Version = STORAGE_REQUEST_BLOCK_VERSION_1;
    srb.SrbLength = sizeof(srb);
    srb.SrbFunction = SRB_FUNCTION_IO_CONTROL;
    srb.DataBuffer = p.buffer.data();
    srb.DataTransferLength = static_cast<ULONG>(p.buffer.size());
    EXPECT_FALSE(
        CrvStorIoctlIssueMbWExtInSynch(adapter(), reinterpret_cast<PSCSI_REQUEST_BLOCK>(&srb)));
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(model().commands().size(), 1u);
    // The block is used again with 2,343 bytes, so the refusal shows that the length was read from
    // the extended block.
    srb.DataTransferLength -= 1;
    EXPECT_FALSE(
        CrvStorIoctlIssueMbWExtInSynch(adapter(), reinterpret_cast<PSCSI_REQUEST_BLOCK>(&srb)));
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
}

TEST_F(ManagementMailboxTest, CriticalTemperatureAndABusyMailboxEndEarly) {
    // The driver tests this flag before it looks at the mailbox, so the request ends with 250 and
    // nothing is sent.
    port()->temperatureCritical = 1;
    PassThrough hot;
    BuildPassThrough(hot, 0x17);
    EXPECT_FALSE(CrvStorIoctlIssueMbWExtInSynch(adapter(), &hot.srb));
    EXPECT_EQ(hot.status(), MBX_TEMPERATURE_CRITICAL);
    EXPECT_EQ(hot.srb.SrbStatus, SRB_STATUS_SUCCESS);
    // Cleared so that the second half gets past the temperature check and reaches the busy test.
    port()->temperatureCritical = 0;

    // Both owner bits are set here, unlike the earlier busy test, which sets bit 0 only.
    model().set_memory_word(0, 0x0B03);  // owned
    PassThrough busy;
    BuildPassThrough(busy, 0x17);
    EXPECT_FALSE(CrvStorIoctlIssueMbWExtInSynch(adapter(), &busy.srb));
    EXPECT_EQ(busy.status(), MBX_BUSY);
    EXPECT_EQ(busy.srb.SrbStatus, SRB_STATUS_BUSY);
    // The offset had already been placed in the index word when busy was found, so this path has
    // to restore it too.
    EXPECT_EQ(busy.image()[5], 0x5555u);
    EXPECT_TRUE(model().commands().empty());
}

}  // namespace
