// Receive-buffer queues and ring resets of the DHI-2/3 rings: CONFIG_HBQ, posting through slot
// 5 with the full-queue rule, receive-buffer responses and hand-backs, the reclaim that pauses a
// queue, and the resets of slot 8 and of the read/write test. Against the scripted register
// fixture (the test plays the adapter's get index) and, end to end, the simulated adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/event_log.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/dhi23/dhi23_model_fixture.h"
#include "crvstor/hostif/port_fixture.h"

namespace {

using crv::testing::DhiPortTest;
using crv::testing::PortOptions;
using Model = sim::fixtures::Dhi23ScriptModel;

// Build writes this to hostGroupOffset and PublishedPut reads relative to it, so the driver's
// writes and the test's reads share one base.
constexpr ULONG kHostGroup = 32;  // DHI-3 mode with ERBM
constexpr unsigned kElsRing = 1;

struct UpperEvent {
    UCHAR severity, code;
    ULONG data;
};
// The recorders are plain functions installed as callbacks and carry no pointer to the test, so
// their records go to file-level vectors. Build clears them, otherwise records from an earlier
// test in the same process would be counted.
std::vector<UpperEvent> upperEvents;
void RecordUpperEvent(PortObject*, UCHAR severity, UCHAR code, ULONG data) {
    upperEvents.push_back({severity, code, data});
}

std::vector<IocbContext*> started;
// Replaces the ring's start routine and just notes the context. A context in started therefore
// means the buffer went out as a command and not through a receive queue.
void RecordStart(RingObject*, IocbContext* context) {
    started.push_back(context);
}

struct Completion {
    IocbContext* context;
    ULONG length;
};
std::vector<Completion> completions;
// The length is copied at the moment of the callback, so later reuse of the context cannot change
// what the test compares.
void RecordCompletion(IocbContext* context, PVOID) {
    completions.push_back({context, context->payloadLength});
}

// A 64-byte receive-queue response as the adapter writes it.
struct Response {
    uint8_t bytes[64] = {};
    // Returns a view of the same 64 bytes, so a status the driver writes into the entry can be
    // read back through the Response afterwards.
    DhiIocb* iocb() { return reinterpret_cast<DhiIocb*>(bytes); }
};
// Word 3 sits at byte 12. Byte 28 packs 0x02, the BDE count from bit 2 and the status from bit 4:
// one BDE with status 0 gives 0x06, three BDEs give 0x0E, and one BDE with status 2 gives 0x26.
// The count must stay at 3 or below, since 4 << 2 would run into the status bits.
Response MakeResponse(uint8_t code, uint32_t word3, unsigned bdes, unsigned status = 0) {
    Response r;
    std::memcpy(r.bytes + 12, &word3, 4);
    r.bytes[28] = static_cast<uint8_t>(0x02 | (bdes << 2) | (status << 4));
    r.bytes[29] = code;
    return r;
}

class HbqTest : public DhiPortTest {
  protected:
    void SetUp() override { Build({}); }
    // The options are taken by value, so the forced settings do not reach the caller's copy. The
    // port fields and ring callbacks are set after BuildPort because they live in the port it
    // builds.
    void Build(PortOptions options) {
        options.dhi3Resources = true;
        // More contexts than the 256 entries of a queue, so a test can fill the queue and still
        // have buffers left. The tag 300 in kIgnoredCases depends on this number.
        options.numElsContext = 300;
        BuildPort(options);
        AttachModel();
        UseHostMailbox();
        port23()->hostGroupOffset = kHostGroup;
        port23()->erbmEnable = 1;  // granted at CONFIG_PORT
        port23()->erbmActive = 1;
        port()->ops.UpperEventCallback = RecordUpperEvent;
        adapter()->DriverTraceMask = CRV_EVENT_SEVERITY_ERROR;
        for (unsigned i = 0; i < DHI_MAX_RINGS; ++i)
            ring(i)->ops.StartIocbCommand = RecordStart;
        upperEvents.clear();
        started.clear();
        completions.clear();
    }
    RingObject* els() { return ring(kElsRing); }
    // The adapter's get index of queue q of Ring, as the adapter publishes it.
    void SetGet(unsigned r, unsigned q, uint32_t get) {
        // Two 32-bit words per ring, starting at word 64 of the host mailbox: ring 1, queue 0 is
        // word 66.
        static_cast<volatile uint32_t*>(port()->hostMailbox)[64 + 2 * r + q] = get;
    }
    // The put index the host published for queue q of Ring in adapter memory.
    uint32_t PublishedPut(unsigned r, unsigned q) {
        // Reads the adapter's side and not the driver's own putIndex, so a test sees what was
        // really published. Ring 1, queue 0 reads 32 + 16 + 2 = 50.
        return model().memory_word(kHostGroup + 16 + 2 * r + q);
    }
    // Builds a 0xC6 command image with one inbound 340-byte BDE; the owner byte becomes 0x05, with
    // the BDE count from bit 2. Clearing the image first removes what an earlier use of the
    // context left there. The pool must still have a free context.
    IocbContext* Take(RingObject* r) {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &c), STATUS_SUCCESS);
        std::memset(c->iocb, 0, sizeof(DhiIocb));
        c->iocb->ulpCommand = 0xC6;
        DhiBdeSet(&c->iocb->bde, 340, DHI_BDE_INBOUND, c->requestPhysical);
        c->iocb->ownerStatus = 0x01 | (1 << 2);
        c->completionRoutine = RecordCompletion;
        return c;
    }
    // Posting also succeeds for a buffer that has to wait for room, so the check holds on a full
    // queue. The result keeps posting order, which lets tests match posted[i] to queue entry i
    // when they start from an empty queue.
    std::vector<IocbContext*> Post(RingObject* r, unsigned n) {
        std::vector<IocbContext*> posted;
        for (unsigned i = 0; i < n; ++i) {
            posted.push_back(Take(r));
            EXPECT_TRUE(Dhi23AbQueueReceive(r, 0, posted.back()));
        }
        return posted;
    }
    std::vector<uint8_t> Commands() {
        // The command code is in bits 8 to 15 of word 0, so 0x7C00 yields 0x7C. The codes keep the
        // order in which the model recorded them.
        std::vector<uint8_t> codes;
        for (const Model::Command& c : model().commands())
            codes.push_back(static_cast<uint8_t>(c.words[0] >> 8));
        return codes;
    }
    // Needs at least one recorded command. Tests read its fields by byte offset from the start of
    // the command image.
    const uint8_t* LastCommandBytes() {
        return reinterpret_cast<const uint8_t*>(model().commands().back().words.data());
    }
    bool EventLogged(unsigned code) {
        for (const CrvEventLogEntry& e : adapter()->eventRing)
            if ((e.messageId & 0xFFFF) == code)
                return true;
        return false;
    }
    bool TagErrorReported() {
        for (const UpperEvent& e : upperEvents)
            if (e.severity == 3 && e.code == 37)
                return true;
        return false;
    }
};

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// memcpy permits any alignment. The bytes are taken in host order, so the result is little-endian
// on a little-endian host.
uint32_t Le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One row per ring, plus a second row for ring 0: targetMode changes the profile word expected
// there.
struct ConfigCase {
    const char* name;
    unsigned ordinal;
    UCHAR targetMode;
    uint32_t profile;
};
const ConfigCase kConfigCases[] = {
    {"Ring0", 0, 0, 0xE2FF04F8}, {"Ring0TargetMode", 0, 1, 0x08FF06FF}, {"Ring1", 1, 0, 0x01FE22FF},
    {"Ring2", 2, 0, 0x05FF04FF}, {"Ring3", 3, 0, 0x20FF04F8},
};

class ConfigHbqTest : public HbqTest, public testing::WithParamInterface<ConfigCase> {
  protected:
    // Left empty so that the port is not built before the parameter is known. The test body calls
    // Build itself with the row's targetMode; the inherited SetUp would build the port a first
    // time with default options.
    void SetUp() override {}
};

TEST_P(ConfigHbqTest, OnlyQueueZeroIsConfiguredWithTheRingsIdMaskAndProfile) {
    const ConfigCase& c = GetParam();
    PortOptions options;
    options.targetMode = c.targetMode;
    Build(options);
    RingObject* r = ring(c.ordinal);
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), r));
    // One command although the ring has two queues: queue 1 gets its memory, checked below, but is
    // not announced to the adapter.
    ASSERT_EQ(Commands(), std::vector<uint8_t>{0x7C});
    const uint8_t* b = LastCommandBytes();
    EXPECT_EQ(b[5], 1);
    EXPECT_EQ(b[6], 1);
    // A bit mask, not a number: ring 3 gives 0x08, while its queue id below is 6.
    EXPECT_EQ(b[8], 1u << c.ordinal);
    EXPECT_EQ(Le16(b + 10), 2 * c.ordinal);  // HBQ id 2i + 0
    // 256 entries of 16 bytes make 4096, the size used in the InUncached checks.
    EXPECT_EQ(Le16(b + 14), 256);
    ULONG contiguous = 0;
    uint64_t queue0 = static_cast<uint64_t>(
        StorPortGetPhysicalAddress(adapter(), nullptr, r->hbq[0].entries, &contiguous).QuadPart);
    // The address is split into a low word at byte 16 and a high word at byte 20. The high word is
    // widened before the shift, because shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ(Le32(b + 16) | (uint64_t{Le32(b + 20)} << 32), queue0);
    EXPECT_TRUE(InUncached(r->hbq[0].entries, 4096));
    EXPECT_TRUE(InUncached(r->hbq[1].entries, 4096));
    EXPECT_EQ(Le32(b + 40), c.profile);
    EXPECT_EQ(r->erbmConfigured, 1);
}

// gtest uses the returned name as the test's suffix, so each row needs its own, made of characters
// valid in an identifier.
INSTANTIATE_TEST_SUITE_P(Rings, ConfigHbqTest, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& info) {
                             return info.param.name;
                         });

TEST_F(HbqTest, WithoutErbmABufferGoesStraightToTheCommandRing) {
    Model::Reply refused;
    refused.status = 1;
    // The adapter refuses CONFIG_HBQ. Construction still reports success, and the ring falls back
    // to posting commands because erbmConfigured stays 0.
    model().script(0x7C, refused);
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    EXPECT_EQ(els()->erbmConfigured, 0);
    IocbContext* c = Take(els());
    EXPECT_TRUE(Dhi23AbQueueReceive(els(), 0, c));
    EXPECT_EQ(started, std::vector<IocbContext*>{c});
    EXPECT_EQ(PublishedPut(kElsRing, 0), 0u);
}

// CONFIG_PORT did not grant ERBM: no CONFIG_HBQ goes to the adapter, which would refuse it,
// and the ring posts its buffers as commands.
TEST_F(HbqTest, WithoutTheErbmGrantNoConfigHbqIsSent) {
    port23()->erbmActive = 0;
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(els()->erbmConfigured, 0);
    IocbContext* c = Take(els());
    EXPECT_TRUE(Dhi23AbQueueReceive(els(), 0, c));
    EXPECT_EQ(started, std::vector<IocbContext*>{c});
}

TEST_F(HbqTest, APortWithoutDhi3ResourcesBuildsNoQueues) {
    // Build forces this on, so it is switched off afterwards on the finished port.
    port23()->dhi3Resources = 0;
    size_t before = DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED);
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    EXPECT_TRUE(Commands().empty());
    // An unchanged amount of free uncached memory shows that no queue memory was taken, not merely
    // that no command was sent.
    EXPECT_EQ(DhiCommonQueryFreeResource(adapter(), DHI_POOL_UNCACHED), before);
    EXPECT_EQ(els()->erbmConfigured, 0);
}

// The buffer was posted as a command, so its response must complete it without touching the queue
// counters. outstanding stays at 0, and started still holds just the first post, so no refill was
// sent.
TEST_F(HbqTest, AReceiveQueueEntryOnARingWithoutQueuesRefillsNothing) {
    port23()->dhi3Resources = 0;
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));  // no queues are built
    IocbContext* c = Take(els());
    ASSERT_TRUE(Dhi23AbQueueReceive(els(), 0, c));  // a 0xC6 post
    Response r = MakeResponse(0xB5, c->ioTag, 1);
    Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    EXPECT_EQ(completions.size(), 1u);
    EXPECT_EQ(els()->hbq[0].outstanding, 0u);
    EXPECT_EQ(started, std::vector<IocbContext*>{c});
}

// The pointer still refers to a pool context, but its state is no longer in use. The post is
// refused and the posted count does not move.
TEST_F(HbqTest, AContextNotInUseIsRefused) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    IocbContext* c = Take(els());
    DhiCommonFreeIocbContext(els(), c);
    EXPECT_FALSE(Dhi23AbQueueReceive(els(), 0, c));
    EXPECT_EQ(els()->hbq[0].posted, 0u);
}

// The queue counts as full when put + 1, wrapped at 256, equals get, so 256 entries hold at most
// 255 buffers. With get at 0 the first 255 posts bring put to 255; the next would bring it to 0,
// equal to get, so that buffer waits. Without the spare entry a full queue would look like an
// empty one.
TEST_F(HbqTest, A256thBufferWaitsUntilTheAdaptersGetIndexMoves) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 0);
    std::vector<IocbContext*> posted = Post(els(), 256);
    Dhi23HbqObject& q = els()->hbq[0];
    EXPECT_EQ(q.posted, 255u);
    EXPECT_EQ(q.outstanding, 255u);
    EXPECT_EQ(q.waiting, 1u);
    EXPECT_EQ(PublishedPut(kElsRing, 0), 255u);
    EXPECT_EQ(posted[255]->state, DHI_CONTEXT_ON_RECEIVE_QUEUE);
    // Entry 7: words 0-2 the buffer's BDE, word 3 the queue and the context's tag.
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(q.entries) + 7 * 16;
    // 340 is 0x154, so the word reads 0x08000154.
    EXPECT_EQ(Le32(entry), 0x08000000u | 340u);
    EXPECT_EQ(Le32(entry + 4) | (uint64_t{Le32(entry + 8)} << 32), posted[7]->requestPhysical);
    // The queue number belongs in the upper half of word 3 and is 0 here, which leaves just the
    // 13-bit tag.
    EXPECT_EQ(Le32(entry + 12), posted[7]->ioTag & 0x1FFFu);

    SetGet(kElsRing, 0, 1);
    // A null context adds no buffer; the call just posts what is waiting, as far as the new get
    // index allows.
    EXPECT_TRUE(Dhi23AbQueueReceive(els(), 0, nullptr));
    EXPECT_EQ(q.waiting, 0u);
    EXPECT_EQ(q.posted, 256u);
    EXPECT_EQ(PublishedPut(kElsRing, 0), 0u);  // wrapped after 255
    EXPECT_EQ(posted[255]->state, DHI_CONTEXT_IN_USE);
}

// Valid get indexes run from 0 to 255, so 256 is the first bad one. The post itself still returns
// success and the buffer is kept waiting, while the error goes both to the upper callback and to
// the event log.
TEST_F(HbqTest, AnOutOfRangeGetIndexIsATagErrorAndPostsNothing) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 256);
    Post(els(), 1);
    EXPECT_EQ(els()->hbq[0].posted, 0u);
    EXPECT_EQ(els()->hbq[0].waiting, 1u);
    EXPECT_TRUE(TagErrorReported());
    EXPECT_TRUE(EventLogged(1400));
}

TEST_F(HbqTest, AFilledBufferCompletesWithItsLengthAndTheQueueIsRefilled) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 2);
    std::vector<IocbContext*> posted = Post(els(), 2);  // the second waits: put 1 + 1 == get
    ASSERT_EQ(els()->hbq[0].waiting, 1u);
    // With get at 1, put + 1 is 2 and no longer equals get, so there is room for the waiting
    // buffer once the response triggers a refill.
    SetGet(kElsRing, 0, 1);  // the adapter took the first
    Response r = MakeResponse(0xB5, posted[0]->ioTag, 1);
    uint32_t length = 200;
    std::memcpy(r.bytes + 44, &length, 4);
    Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].context, posted[0]);
    EXPECT_EQ(completions[0].length, 200u);
    // The context points at the response entry itself, not at a copy.
    EXPECT_EQ(posted[0]->response, r.iocb());
    EXPECT_EQ(els()->hbq[0].completed, 1u);
    EXPECT_EQ(els()->hbq[0].waiting, 0u);  // the refill posted the waiting buffer
    // One buffer completed and one was posted by the refill: 1 - 1 + 1.
    EXPECT_EQ(els()->hbq[0].outstanding, 1u);
}

// The received length in word 11 comes from the adapter: the context is given no more than the
// 340-byte buffer it posted.
TEST_F(HbqTest, AReceivedLengthIsNeverTakenBeyondThePostedBuffer) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    // Pairs with expected by index. 339, 340 and 341 surround the limit, and 0xFFFFFFFF would pass
    // a signed comparison as -1, so it shows that the limit is applied to an unsigned value.
    const uint32_t reported[] = {0, 1, 339, 340, 341, 0x00FFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
    const uint32_t expected[] = {0, 1, 339, 340, 340, 340, 340, 340};
    for (size_t i = 0; i < std::size(reported); ++i) {
        // Cleared on each pass, so the size check below counts this pass's completion alone.
        completions.clear();
        SetGet(kElsRing, 0, 0);
        std::vector<IocbContext*> posted = Post(els(), 1);
        ASSERT_EQ(posted.size(), 1u);
        Response r = MakeResponse(0xB5, posted[0]->ioTag, 1);
        std::memcpy(r.bytes + 44, &reported[i], 4);
        Dhi23AbProcessReceiveBuffer(els(), r.iocb());
        ASSERT_EQ(completions.size(), 1u) << reported[i];
        EXPECT_EQ(completions[0].length, expected[i]) << reported[i];
    }
}

struct IgnoredCase {
    const char* name;
    uint8_t status;
    unsigned bdes;
    uint32_t word3;  // ~0u: the first posted context's tag
    bool tagError;
};
// The first two rows are dropped silently; the last two name something that does not exist and are
// reported. 300 equals the number of contexts, and 0x00020000 puts 2 in the queue half of word 3,
// where the ring has queues 0 and 1.
const IgnoredCase kIgnoredCases[] = {
    {"StatusTwo", 2, 1, ~0u, false},
    {"NoBde", 0, 0, ~0u, false},
    {"TagBeyondThePool", 0, 1, 300, true},
    {"QueueTwo", 0, 1, 0x00020000, true},
};

class IgnoredResponseTest : public HbqTest, public testing::WithParamInterface<IgnoredCase> {};

TEST_P(IgnoredResponseTest, CompletesNothing) {
    const IgnoredCase& c = GetParam();
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 0);
    std::vector<IocbContext*> posted = Post(els(), 1);
    // The real tag is not known until the buffer is posted, so the table holds ~0u in its place.
    uint32_t word3 = c.word3 == ~0u ? posted[0]->ioTag : c.word3;
    Response r = MakeResponse(0xB5, word3, c.bdes, c.status);
    Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    EXPECT_TRUE(completions.empty());
    // The ignored entry must not count the buffer as returned: it is still outstanding.
    EXPECT_EQ(els()->hbq[0].outstanding, 1u);
    // Checked in both directions, so a silent row also fails if an error is reported for it.
    EXPECT_EQ(TagErrorReported(), c.tagError);
    EXPECT_EQ(EventLogged(1400), c.tagError);
}

INSTANTIATE_TEST_SUITE_P(Entries, IgnoredResponseTest, testing::ValuesIn(kIgnoredCases),
                         [](const testing::TestParamInfo<IgnoredCase>& info) {
                             return info.param.name;
                         });

// The tag is in range but its context is already free, as with a late or repeated response.
// Neither the completion routine nor the ring's receive count may react.
TEST_F(HbqTest, AFreeContextOnARunningQueueIsDropped) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    IocbContext* c = Take(els());
    USHORT tag = c->ioTag;
    DhiCommonFreeIocbContext(els(), c);
    Response r = MakeResponse(0xB5, tag, 1);
    Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(els()->receiveCompletions, 0u);
}

TEST_F(HbqTest, AResetLeavingThreeBuffersPausesTheQueueUntilThreeHandBacks) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 0);
    std::vector<IocbContext*> posted = Post(els(), 5);
    // Get 3 with put 5 splits the five buffers: entries 0 to 2 are with the adapter, entries 3 and
    // 4 were not taken and can be reclaimed at once.
    SetGet(kElsRing, 0, 3);  // the adapter holds the first three
    // Remembers how many commands the construction sent, so that just those of the reset are
    // compared.
    size_t before = model().commands().size();

    ASSERT_TRUE(Dhi23AbResetRing(els(), 1));
    std::vector<uint8_t> all = Commands();
    std::vector<uint8_t> codes(all.begin() + before, all.end());
    // A ring with a configured queue is reset by pausing with 0x7D and resuming with 0x7E; no
    // RESET_RING (0x0A) goes out here.
    EXPECT_EQ(codes, (std::vector<uint8_t>{0x7D, 0x7E}));
    EXPECT_EQ(Le16(LastCommandBytes() + 6), 2 * kElsRing);
    Dhi23HbqObject& q = els()->hbq[0];
    EXPECT_EQ(q.paused, 1);
    EXPECT_EQ(q.outstanding, 3u);
    EXPECT_EQ(PublishedPut(kElsRing, 0), 0u);
    for (unsigned i = 3; i < 5; ++i) {  // never taken: status 6, their own image, freed
        EXPECT_EQ(DhiIocbGetStatus(posted[i]->iocb), 6);
        EXPECT_EQ(posted[i]->response, posted[i]->iocb);
        EXPECT_EQ(posted[i]->state, DHI_CONTEXT_FREE);
    }
    IocbContext* refused = Take(els());
    // The pause refuses new buffers but leaves the context in use, so the same one can be posted
    // once the pause ends.
    EXPECT_FALSE(Dhi23AbQueueReceive(els(), 0, refused));

    for (unsigned i = 0; i < 3; ++i) {
        // The pause has to hold until the last of the three is back. Each 0xCA lowers outstanding
        // by one, and reaching 0 lifts it.
        EXPECT_EQ(q.paused, 1) << i;
        Response r = MakeResponse(0xCA, posted[i]->ioTag, 1);
        Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    }
    // Handed-back buffers carry no data, so their completion routines are not called.
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(q.outstanding, 0u);
    EXPECT_EQ(q.paused, 0);
    EXPECT_TRUE(Dhi23AbQueueReceive(els(), 0, refused));
}

TEST_F(HbqTest, OneHandBackNamesItsFurtherBuffersFromByte44) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 0);
    std::vector<IocbContext*> posted = Post(els(), 3);
    SetGet(kElsRing, 0, 3);
    ASSERT_TRUE(Dhi23AbResetRing(els(), 0));
    ASSERT_EQ(els()->hbq[0].outstanding, 3u);
    // Three BDEs, so three tags: the first in word 3, the others at byte 44 and 16 bytes further
    // on at byte 60. In a 0xB5 entry byte 44 holds the received length instead, so the code
    // decides how it is read.
    Response r = MakeResponse(0xCA, posted[0]->ioTag, 3);
    uint16_t second = posted[1]->ioTag, third = posted[2]->ioTag;
    std::memcpy(r.bytes + 44, &second, 2);
    std::memcpy(r.bytes + 60, &third, 2);
    Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    EXPECT_EQ(els()->hbq[0].outstanding, 0u);
    EXPECT_EQ(els()->hbq[0].paused, 0);
    EXPECT_EQ(DhiIocbGetStatus(r.iocb()), 3);  // a hand-back entry is marked local reject
}

// Hand-backs count only while the queue is paused. The status staying 0 shows that the entry was
// not even marked, unlike in the test above.
TEST_F(HbqTest, AHandBackOnARunningQueueIsIgnored) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 0);
    std::vector<IocbContext*> posted = Post(els(), 1);
    Response r = MakeResponse(0xCA, posted[0]->ioTag, 1);
    Dhi23AbProcessReceiveBuffer(els(), r.iocb());
    EXPECT_EQ(els()->hbq[0].outstanding, 1u);
    EXPECT_EQ(DhiIocbGetStatus(r.iocb()), 0);
}

TEST_F(HbqTest, WhileRecoveringAResetSendsNoCommandButEmptiesTheRing) {
    IocbContext* queued = Take(els());
    IocbContext* cleared = Take(els());
    // The contexts are linked by hand onto the two lists the reset has to empty, and processing is
    // set so that its clearing can be seen.
    CrvSanityInsertTailList(&els()->waitQueue, &queued->links);
    CrvSanityInsertTailList(&els()->resetList, &cleared->links);
    els()->processing = 1;
    port()->recovering = 1;
    ASSERT_TRUE(Dhi23AbResetRing(els(), 1));
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(CrvSanityIsListEmpty(&els()->waitQueue));
    EXPECT_TRUE(CrvSanityIsListEmpty(&els()->resetList));
    EXPECT_EQ(els()->processing, 0);
    EXPECT_EQ(queued->state, DHI_CONTEXT_FREE);
    // Both contexts are back in the pool, which rules out one being unlinked but not freed.
    EXPECT_EQ(els()->freeCount, els()->poolSize);
}

TEST_F(HbqTest, ARefusedOrImpossibleResetKeepsTheRing) {
    IocbContext* queued = Take(els());
    CrvSanityInsertTailList(&els()->waitQueue, &queued->links);
    Model::Reply refused;
    refused.status = 0x0003;
    // No queues were built in this test, so the reset goes through RESET_RING (0x0A), and refusing
    // that makes it fail.
    model().script(0x0A, refused);
    EXPECT_FALSE(Dhi23AbResetRing(els(), 1));
    EXPECT_FALSE(CrvSanityIsListEmpty(&els()->waitQueue));

    std::vector<MbxContext*> all;
    MbxContext* m = nullptr;
    // Takes every mailbox context, so the second reset cannot even build its command. They are
    // returned at the end of the test.
    while (DhiCommonAllocMbxContext(port(), 0, nullptr, &m) == STATUS_SUCCESS)
        all.push_back(m);
    EXPECT_FALSE(Dhi23AbResetRing(els(), 1));
    EXPECT_FALSE(CrvSanityIsListEmpty(&els()->waitQueue));
    EXPECT_EQ(queued->state, DHI_CONTEXT_IN_USE);
    for (MbxContext* c : all)
        DhiCommonFreeMbxContext(port(), c);
}

TEST_F(HbqTest, TheReadWriteResetPausesResetsClearsBothQueuesAndResumes) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    // Posts move put to 1 and then 2; the third would make it 3, equal to get, so the third and
    // fourth buffers wait.
    SetGet(kElsRing, 0, 3);
    Post(els(), 4);  // two in the queue, two waiting
    ASSERT_EQ(els()->hbq[0].waiting, 2u);
    size_t before = model().commands().size();
    ASSERT_TRUE(Dhi23AbResetRWRing(els()));
    std::vector<uint8_t> all = Commands();
    std::vector<uint8_t> codes(all.begin() + before, all.end());
    EXPECT_EQ(codes, (std::vector<uint8_t>{0x7D, 0x0A, 0x7E}));
    EXPECT_EQ(model().commands()[before + 1].words[1], kElsRing);  // RESET_RING's ring
    // Queue 1 is checked too, although nothing was posted to it: the reset covers both queues of
    // the ring.
    for (unsigned q = 0; q < 2; ++q) {
        EXPECT_EQ(els()->hbq[q].putIndex, 0u);
        EXPECT_EQ(els()->hbq[q].outstanding, 0u);
        EXPECT_EQ(els()->hbq[q].posted, 0u);
        EXPECT_EQ(PublishedPut(kElsRing, q), 0u);
    }
    // Unlike the reset that pauses the queue, this one leaves nothing outstanding and waits for no
    // hand-backs: every context is free at once.
    EXPECT_EQ(els()->freeCount, els()->poolSize);  // the waiting buffers too
}

TEST_F(HbqTest, ReinitialisationClearsTheQueuesAndConfiguresQueueZeroAgain) {
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), els()));
    SetGet(kElsRing, 0, 0);
    Post(els(), 3);
    // Set by hand, so that the check below proves the pause is cleared even with no hand-back.
    els()->hbq[0].paused = 1;
    ASSERT_TRUE(Dhi23AbReinitializeHBQObjects(port(), els()));
    // The first 0x7C comes from the construction, the second from the reinitialisation.
    EXPECT_EQ(Commands(), (std::vector<uint8_t>{0x7C, 0x7C}));
    EXPECT_EQ(els()->hbq[0].putIndex, 0u);
    EXPECT_EQ(els()->hbq[0].posted, 0u);
    EXPECT_EQ(els()->hbq[0].paused, 0);
    EXPECT_EQ(els()->erbmConfigured, 1);
}

// ---- against the simulated adapter ----

class HbqModelTest : public crv::testing::Dhi23ModelPortTest {
  protected:
    void SetUp() override {
        PortOptions options;
        options.dhi3Resources = true;
        BuildPort(options);
        sim::corvane::Dhi23Config config;
        // The simulated adapter takes two buffers off the queue by itself; the counts of 2 in the
        // test below follow from this.
        config.hbq_prefetch = 2;
        AttachAdapter(config);
        // A fatal assertion inside a helper leaves just that helper, so the wrapper is needed to
        // stop SetUp as well.
        ASSERT_NO_FATAL_FAILURE(ConfigurePort(0x4));
        completions.clear();
    }
    // Command and owner byte stay zero here: a queue entry is made from the BDE and the tag, and
    // the test asserts that the queue is configured before it posts.
    IocbContext* Take(RingObject* r) {
        IocbContext* c = nullptr;
        EXPECT_EQ(DhiCommonAllocIocbContext(r, nullptr, nullptr, &c), STATUS_SUCCESS);
        std::memset(c->iocb, 0, sizeof(DhiIocb));
        DhiBdeSet(&c->iocb->bde, 340, DHI_BDE_INBOUND, c->requestPhysical);
        c->completionRoutine = RecordCompletion;
        return c;
    }
};

TEST_F(HbqModelTest, AResetTakesQueuedBuffersBackAndTheAdapterHandsBackWhatItHeld) {
    RingObject* r = ring(kElsRing);
    ASSERT_TRUE(Dhi23AbConstructHBQObjects(port(), r));
    ASSERT_EQ(r->erbmConfigured, 1);
    std::vector<IocbContext*> posted;
    for (int i = 0; i < 5; ++i) {
        posted.push_back(Take(r));
        ASSERT_TRUE(Dhi23AbQueueReceive(r, 0, posted.back()));
    }
    // Gives the simulated adapter time to fetch; until it runs it holds no buffers and the reset
    // would take all five back.
    host.run_for(sim::kMillisecond);
    EXPECT_EQ(model().state().hbqs[kElsRing][0].held.size(), 2u);

    ASSERT_TRUE(Dhi23AbResetRing(r, 1));
    EXPECT_EQ(r->hbq[0].paused, 1);
    EXPECT_EQ(r->hbq[0].outstanding, 2u);
    // Buffers 0 and 1 are held by the adapter, so just 2 to 4 are taken back with status 6.
    for (int i = 2; i < 5; ++i)
        EXPECT_EQ(DhiIocbGetStatus(posted[i]->iocb), 6) << i;

    // The hand-back is written by the adapter after the reset, so simulated time has to pass
    // before the response ring shows it.
    host.run_for(sim::kMillisecond);
    ASSERT_EQ(ResponsePut(kElsRing), 1u);  // one 0xCA naming both held buffers
    DhiIocb* handBack = Response(kElsRing, 0);
    EXPECT_EQ(handBack->ulpCommand, 0xCA);
    Dhi23AbProcessReceiveBuffer(r, handBack);
    EXPECT_EQ(r->hbq[0].outstanding, 0u);
    EXPECT_EQ(r->hbq[0].paused, 0);
    EXPECT_TRUE(completions.empty());
    // The simulated adapter found nothing wrong in the order of commands and index updates the
    // driver used.
    EXPECT_TRUE(model().state().protocol_errors.empty());
}

}  // namespace
