// The switches of the DHI-2/3 model: DHI-3 refusal and the granted features, INB, CRP, MSI-X
// auto-clear, ERBM receive-buffer queues and 0xC6 posts (sequences across buffers), dumps,
// NPIV, the heartbeat, CLEAR_LA, error attentions, KILL_BOARD and the selective reset.
#include "sim/corvane/testing/dhi23_fixture.h"

namespace sim::corvane::testing {
namespace {

// Shared fixture for tests that need a link or received entries. The three steps of up() are also
// called one by one where a test must act between them, as the ERBM test does when it configures a
// queue after start_link() but before login_target(). Since ring_entry() runs the simulated time
// itself, a test can provoke traffic and then simply ask for the entry it expects.
class Dhi23Variants : public Dhi23Lab {
  protected:
    // Reset to a logged-in target with interrupts on.
    void up(bool dhi3, uint32_t features, bool msix = false) {
        bring_up(dhi3, features);
        start_link(msix);
        login_target();
    }
    // Takes the oldest entry with this code off the ring's list, running the simulation until one
    // arrives or the timeout ends, in which case the result is empty. Entries with other codes
    // stay where they are. Because the match is removed, a second call with the same code finds
    // the next one; the HBQ tests fetch two 0xB7 entries that way.
    std::optional<Response> ring_entry(unsigned ring, uint8_t code,
                                       Nanoseconds timeout = 10 * kMillisecond) {
        std::optional<Response> found;
        driver->run_until(
            [&] {
                for (auto it = driver->responses[ring].begin(); it != driver->responses[ring].end();
                     ++it) {
                    if (it->code() == code) {
                        // Copied before the erase, which invalidates the iterator.
                        found = *it;
                        driver->responses[ring].erase(it);
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
};

// Behaviours shown with a switch off and on.
class Dhi23Dhi3Mode : public Dhi23Variants, public ::testing::WithParamInterface<bool> {};
// A suite of its own although it adds nothing: a parameterised test runs for each value given to
// its suite, so sharing one class would tie these tests to the other switches.
class Dhi23Npiv : public Dhi23Variants, public ::testing::WithParamInterface<bool> {};
class Dhi23Interlock : public Dhi23Variants, public ::testing::WithParamInterface<bool> {};
class Dhi23Restart : public Dhi23Variants, public ::testing::WithParamInterface<bool> {};
// Gives the two instances the suffixes On and Off in place of the generated 0 and 1.
std::string on_off(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "On" : "Off";
}
INSTANTIATE_TEST_SUITE_P(Switch, Dhi23Dhi3Mode, ::testing::Bool(), on_off);
INSTANTIATE_TEST_SUITE_P(Switch, Dhi23Npiv, ::testing::Bool(), on_off);
INSTANTIATE_TEST_SUITE_P(Switch, Dhi23Interlock, ::testing::Bool(), on_off);
INSTANTIATE_TEST_SUITE_P(Switch, Dhi23Restart, ::testing::Bool(), on_off);

// ---- CONFIG_PORT
// ----------------------------------------------------------------------------------

struct RefusalCase {
    const char* name;
    Dhi23Config::Dhi3Refusal refusal;
    uint8_t feature_level;
    // second counts only when first is not 0, because the test ends as soon as a DHI-3 request is
    // granted.
    uint16_t first, second;  // status of a DHI-3 CONFIG_PORT, and of the one after a refusal
};

class Dhi23Refusal : public Dhi23Lab, public ::testing::WithParamInterface<RefusalCase> {};

// Asks for DHI-3 twice and falls back to DHI-2 only if both are refused. With RefusedOnce the
// answers are 0xFFFF and then 0, so the fallback is skipped; with RefusedAlways they are 0xFFFF
// twice and the DHI-2 request must return 0. Both paths must end with the port configured.
TEST_P(Dhi23Refusal, Dhi3ConfigPortIsRefusedWith0xFFFFAsTheSwitchSaysAndDhi2ModeStillWorks) {
    const RefusalCase& c = GetParam();
    Dhi23Config config;
    config.refuse_dhi3 = c.refusal;
    config.feature_level = c.feature_level;
    build(config);
    ASSERT_TRUE(driver->reset(true));
    ASSERT_EQ(driver->config_port(true, 0), c.first);
    if (c.first == 0) {
        EXPECT_TRUE(adapter->state().dhi3);
        return;
    }
    // A refusal must leave the port unconfigured, so that the next request starts from the same
    // state as the first.
    EXPECT_FALSE(adapter->state().port_configured);
    EXPECT_EQ(driver->config_port(true, 0), c.second);
    if (c.second != 0) {
        ASSERT_EQ(driver->config_port(false, 0), 0);
    }
    EXPECT_TRUE(adapter->state().port_configured);
}

// The last row leaves the switch at Never, yet is refused both times: feature level 8 is below the
// 9 that the DHI-3 overlay needs, and asking again does not change that.
const RefusalCase kRefusals[] = {
    {"NeverRefused", Dhi23Config::Dhi3Refusal::Never, 9, 0, 0},
    {"RefusedOnce", Dhi23Config::Dhi3Refusal::Once, 9, 0xFFFF, 0},
    {"RefusedAlways", Dhi23Config::Dhi3Refusal::Always, 9, 0xFFFF, 0xFFFF},
    {"FeatureLevelBelow9", Dhi23Config::Dhi3Refusal::Never, 8, 0xFFFF, 0xFFFF},
};
INSTANTIATE_TEST_SUITE_P(Switch, Dhi23Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// requested is what the test passes to config_port(), supported is what the simulated firmware can
// do, and granted is compared with the driver's whole word, so an extra bit fails as well as a
// missing one.
struct GrantCase {
    const char* name;
    bool dhi3;
    uint32_t requested, supported, granted;
};

class Dhi23Grants : public Dhi23Lab, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(Dhi23Grants, GrantedFeaturesAreTheSupportedRequestedOnesWithDhi3OnlyOnesInDhi3Mode) {
    const GrantCase& c = GetParam();
    Dhi23Config config;
    config.supported_features = c.supported;
    build(config);
    ASSERT_TRUE(driver->reset(true));
    ASSERT_EQ(driver->config_port(c.dhi3, c.requested), 0);
    EXPECT_EQ(driver->granted, c.granted);
}

// The result is not just requested AND supported: 0x800 is in each expected word although no row
// requests it. Row one: 0x6CC & 0xEEC = 0x6CC, plus 0x800 is 0xECC. Row two: 0x2CC loses 0x4C in
// DHI-2 mode, leaving 0x280, which becomes 0xA80. Row three: 0x048 & 0xEE4 drops bit 3 and leaves
// 0x040, so 0x840.
const GrantCase kGrants[] = {
    {"Dhi3Everything", true, 0x6CC, 0xEEC, 0xECC},
    {"Dhi2KeepsOnlyNpivAndVsan", false, 0x2CC, 0xEEC, 0xA80},
    {"UnsupportedInbIsNotGranted", true, 0x048, 0xEE4, 0x840},
};
INSTANTIATE_TEST_SUITE_P(Switch, Dhi23Grants, ::testing::ValuesIn(kGrants),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- INB, CRP, auto-clear
// ------------------------------------------------------------------------

TEST_F(Dhi23Variants, InbWritesTheAttentionAndItsCounterIntoHostMemory) {
    build();
    up(true, 0x8);
    ASSERT_TRUE(driver->granted & 0x8);
    // The line routine found its attention in host words 54/55 and the counter moved each time.
    EXPECT_GT(driver->inb_reads, 3u);
    // Read from host memory and then compared with the adapter's own count, which shows that the
    // last increment really was written out.
    uint32_t counter = get_host_word(55);
    EXPECT_EQ(counter, adapter->state().inb_counter);
    // The adapter may update the words more often than the line routine looks at them, so the
    // counter can be ahead of the reads but not behind.
    EXPECT_GE(counter, driver->inb_reads);
}

TEST_F(Dhi23Variants, CrpTakesCommandsWhoseChipAttentionNeverCame) {
    build();
    bring_up(true, 0x40);
    ASSERT_TRUE(driver->granted & 0x40);
    start_link(false);
    std::vector<uint8_t> c = driver->command(0x12, driver->next_tag(2), 0);
    driver->issue(2, c, false);  // no CA: the firmware sees the put by itself
    // The tag sits in bytes 24-25 of the command, low byte first: 0x34, 0x12 would be 0x1234. With
    // the default 10 microsecond poll, 1 ms leaves the adapter about a hundred chances to see the
    // put index.
    auto r = driver->wait_response(2, uint16_t(c[24] | c[25] << 8), 1 * kMillisecond);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), 0x13);
}

TEST_F(Dhi23Variants, WithoutCrpACommandWaitsForItsChipAttention) {
    build();
    bring_up(true, 0);
    start_link(false);
    std::vector<uint8_t> c = driver->command(0x12, driver->next_tag(2), 0);
    uint16_t tag = uint16_t(c[24] | c[25] << 8);
    driver->issue(2, c, false);
    // This wait must run out first; otherwise the answer after the chip attention would not prove
    // that the write caused it.
    EXPECT_FALSE(driver->wait_response(2, tag, 1 * kMillisecond));
    // Each ring has four bits in the register, so ring 2 starts at bit 8 and this sets bit 11.
    driver->set_reg(4, 0x8u << 8);  // CA for ring 2
    EXPECT_TRUE(driver->wait_response(2, tag, 1 * kMillisecond));
}

// CA bit 4i asks for room on ring i: every such write is counted on its ring, and the next
// command the adapter takes from the ring raises HA bit 4i.
TEST_F(Dhi23Variants, EachRoomRequestIsCountedAndAnsweredWhenACommandIsTaken) {
    build();
    bring_up(false, 0);             // interrupts stay disabled: HA keeps what the adapter raised
    driver->set_reg(4, 0x1u << 8);  // ring 2
    driver->set_reg(4, 0x1u << 8);
    // Two writes give a count of 2 even though the pending request itself is a single flag,
    // room_requested.
    EXPECT_EQ(adapter->state().rings[2].room_requests, 2u);
    EXPECT_EQ(adapter->state().rings[1].room_requests, 0u);
    // Asking alone raises nothing; the attention is tied to a command being taken, which has not
    // happened yet.
    EXPECT_EQ(driver->reg(0) & (0x1u << 8), 0u);
    std::vector<uint8_t> c = driver->command(0x12, driver->next_tag(2), 0);
    driver->issue(2, c);
    ASSERT_TRUE(driver->run_until([&] { return adapter->state().rings[2].commands == 1; }));
    EXPECT_NE(driver->reg(0) & (0x1u << 8), 0u);
    // The answer uses up the request, so later commands do not raise the bit again without a new
    // write.
    EXPECT_FALSE(adapter->state().rings[2].room_requested);
}

TEST_P(Dhi23Dhi3Mode, MsixAutoClearMaskIsGrantedInDhi3ModeAndClearsTheAttention) {
    bool dhi3 = GetParam();
    Dhi23Config config;
    // Bits 3, 7, 11 and 15, one for each of the four rings, plus bits 29 and 30. The mailbox
    // attention checked below is bit 30.
    config.msi_auto_clear = 0x60008888;
    build(config);
    bring_up(dhi3, 0);
    ASSERT_TRUE(driver->enable_interrupts(true));
    EXPECT_EQ(driver->auto_clear, dhi3 ? 0x60008888u : 0u);
    auto m = mbx(0x0B);
    ASSERT_EQ(driver->mailbox(m), 0);
    // Auto-cleared, the mailbox bit is gone although the routine never wrote HA.
    EXPECT_FALSE(dhi3 && (adapter->state().ha & (1u << 30)));
    EXPECT_GT(driver->messages[5], 0u);
}

// ---- receive buffers
// -----------------------------------------------------------------------------

TEST_F(Dhi23Variants, UnsolicitedPlogiFillsAPostedBufferAndIsAnsweredOnItsExchange) {
    build();
    up(false, 0);
    target->send_plogi(nport_id);
    auto r = ring_entry(1, 0xC1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 0);
    EXPECT_EQ(r->word(0) & 0xFFFFFF, 116u);  // bytes received
    EXPECT_EQ(r->word(5) & 0xFFFFFF, target->port_id());
    EXPECT_EQ(r->word(4) & 0xFFFFFF, nport_id);
    // Must hold before the lookups below: operator[] on a map adds an empty entry for an unknown
    // tag, and reading through its va would not reach a received buffer.
    ASSERT_TRUE(driver->receive_buffers.count(r->tag()));
    EXPECT_EQ(r->word(3), r->tag());  // the post's word 3 comes back
    // 0x03 is the ELS command code of PLOGI, the first byte of the payload.
    EXPECT_EQ(driver->receive_buffers[r->tag()].va[0], 0x03);

    // LS_ACC with an ELS response (0x95) on the received exchange (the context).
    std::vector<uint8_t> acc = login(0x02);
    DmaBlock b = driver->alloc(acc.size(), "test LS_ACC");
    std::memcpy(b.va, acc.data(), acc.size());
    // The context of the received entry names the exchange the target opened. Passing it on is
    // what makes this a reply on that exchange instead of a new one.
    std::vector<uint8_t> c = driver->command(0x95, driver->next_tag(1), r->context());
    set_iocb_bde(c, 0x00, uint32_t(acc.size()), b.pa);
    driver->issue(1, c);
    auto done = driver->wait_response(1, uint16_t(c[24] | c[25] << 8));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->code(), 0x95);
    EXPECT_EQ(done->status(), 0);
}

TEST_F(Dhi23Variants, ErbmFillsHbqBuffersAndHandsTheHeldOnesBackAtAPause) {
    build();
    bring_up(true, 0x4);
    ASSERT_TRUE(driver->granted & 0x4);
    EXPECT_EQ(driver->host_group, 32u);
    start_link(false);
    ASSERT_EQ(driver->config_hbq(1), 0);
    // Four buffers get tags 1 to 4. The default hbq_prefetch of 2 makes the firmware hold tags 1
    // and 2 at once, while 3 and 4 stay in the queue. When the PLOGI uses up tag 1 the firmware
    // takes tag 3, which is why the pause later returns 2 and 3.
    driver->put_hbq_buffers(1, 4);
    // The firmware took two entries ahead of need: its get in host word 64 + 2.
    EXPECT_EQ(get_host_word(66), 2u);
    login_target();
    target->send_plogi(nport_id);
    auto r = ring_entry(1, 0xB5);
    ASSERT_TRUE(r);
    uint16_t tag = uint16_t(r->word(3) & 0x1FFF);
    EXPECT_EQ(tag, 1);                         // the first buffer put
    EXPECT_EQ((r->word(3) >> 16) & 0xFF, 0u);  // queue 0
    EXPECT_EQ(r->word(11), 116u);
    EXPECT_EQ(driver->hbq_buffers[tag].va[0], 0x03);

    // Pause: the two buffers held (tags 2 and 3) come back in one 0xCA entry.
    auto m = mbx(0x7D);
    m[6] = 2;  // HBQ id 2: queue 0 of ring 1
    ASSERT_EQ(driver->mailbox(m), 0);
    auto back = ring_entry(1, 0xCA);
    ASSERT_TRUE(back);
    // Bits 2-3 of byte 28 count the buffers in the entry. The first tag is in word 3 and the
    // second in bytes 44-45, each in the low 13 bits.
    EXPECT_EQ((back->bytes[28] >> 2) & 3, 2);
    EXPECT_EQ(back->word(3) & 0x1FFF, 2u);
    EXPECT_EQ((back->bytes[44] | back->bytes[45] << 8) & 0x1FFF, 3);
    m = mbx(0x7E);
    m[6] = 2;
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_TRUE(adapter->state().hbqs[1][0].held.empty());
}

// A sequence longer than one receive buffer comes whole, one complete entry per buffer in the
// order the buffers were lent, every entry naming the same exchange; the buffers joined give
// back the sequence. A PLOGI from the target carries 116 bytes; its port name is at byte 20.
struct LongSequenceCase {
    const char* name;
    bool hbq;
    unsigned buffers;
    uint32_t size;
    // codes and lengths run in parallel, one element for each receive entry expected; the lengths
    // of a sequence that arrives whole add up to 116.
    std::vector<uint8_t> codes;
    std::vector<uint32_t> lengths;
};

class Dhi23LongSequence : public Dhi23Variants,
                          public ::testing::WithParamInterface<LongSequenceCase> {
  protected:
    // The receive entries ring 1 got within 10 ms, in ring order.
    std::vector<Response> received() {
        // The condition is never true, so the full 10 ms pass. Stopping at the first entry would
        // miss later ones, including any that should not be there.
        driver->run_until([] { return false; }, 10 * kMillisecond);
        std::vector<Response> out;
        for (const Response& r : driver->responses[1]) {
            uint8_t code = r.code();
            if (code == 0xC1 || code == 0xC9 || code == 0xCD || code == 0xB5 || code == 0xB7)
                out.push_back(r);
        }
        // Also drops the entries that were skipped above, so a test that needs other completions
        // from ring 1 must fetch them before this call.
        driver->responses[1].clear();
        return out;
    }
};

TEST_P(Dhi23LongSequence, ArrivesAcrossBuffersInOrder) {
    const LongSequenceCase& c = GetParam();
    build();
    if (c.hbq) {
        bring_up(true, 0x4);
        ASSERT_TRUE(driver->granted & 0x4);
        start_link(false);
        ASSERT_EQ(driver->config_hbq(1), 0);
        driver->put_hbq_buffers(1, c.buffers, c.size);
    } else {
        // The posted-buffer path takes its count and size from these fixture members, so they are
        // set before the bring-up; the HBQ path passes them to put_hbq_buffers() instead.
        els_buffers = c.buffers;
        els_buffer_size = c.size;
        bring_up(false, 0);
        start_link(false);
    }
    login_target();
    target->send_plogi(nport_id);
    std::vector<Response> got = received();
    // Has to stop the test on a mismatch, because the loop indexes codes and lengths by the number
    // of entries received.
    ASSERT_EQ(got.size(), c.codes.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < got.size(); ++i) {
        const Response& r = got[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(r.code(), c.codes[i]);
        EXPECT_TRUE(r.last());
        EXPECT_EQ(r.status(), 0);
        EXPECT_EQ(r.context(), got[0].context());
        EXPECT_EQ(r.word(5) & 0xFFFFFF, target->port_id());
        // The two kinds of entry report the byte count in different places: word 11 for an HBQ
        // buffer, the low 24 bits of word 0 for a posted one.
        uint32_t length = c.hbq ? r.word(11) : r.word(0) & 0xFFFFFF;
        EXPECT_EQ(length, c.lengths[i]);
        uint16_t tag = c.hbq ? uint16_t(r.word(3) & 0x1FFF) : r.tag();
        const std::map<uint16_t, DmaBlock>& lent =
            c.hbq ? driver->hbq_buffers : driver->receive_buffers;
        ASSERT_TRUE(lent.count(tag));
        // The map is sorted by tag, so its i-th key is the i-th buffer lent only as long as tags
        // are handed out in rising order.
        EXPECT_EQ(tag, std::next(lent.begin(), long(i))->first);  // lent order
        const uint8_t* va = lent.at(tag).va;
        // Limited to the buffer size, so a wrong length in the entry fails the check above without
        // reading past the buffer.
        joined.insert(joined.end(), va, va + std::min(length, c.size));
    }
    if (c.codes.back() == 0xC9)
        return;  // not whole: the driver fails each entry
    ASSERT_EQ(joined.size(), 116u);
    EXPECT_EQ(joined[0], 0x03);
    EXPECT_EQ(be64(joined.data(), 20), target->wwpn());
}

// All pieces but the last carry 0xCD (posted) or 0xB7 (HBQ), and the last carries 0xC1 or 0xB5.
// Buffers of 48 split 116 bytes into 48 + 48 + 20; buffers of 58 fit exactly twice, with no empty
// third entry. Two buffers of 48 hold only 96 bytes, and then every entry, the first included, is
// 0xC9.
const LongSequenceCase kLongSequences[] = {
    {"PostedOneBuffer", false, 4, 340, {0xC1}, {116}},
    {"PostedThreeBuffers", false, 4, 48, {0xCD, 0xCD, 0xC1}, {48, 48, 20}},
    {"PostedExactlyTwo", false, 4, 58, {0xCD, 0xC1}, {58, 58}},
    {"PostedBuffersRunOut", false, 2, 48, {0xC9, 0xC9}, {48, 48}},
    {"HbqOneBuffer", true, 4, 340, {0xB5}, {116}},
    {"HbqThreeBuffers", true, 4, 48, {0xB7, 0xB7, 0xB5}, {48, 48, 20}},
};

INSTANTIATE_TEST_SUITE_P(Buffers, Dhi23LongSequence, ::testing::ValuesIn(kLongSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// An HBQ ring takes a sequence only when its queue holds room for all of it: short of that the
// sequence is dropped and the buffers stay the firmware's, to be used in order once more come.
TEST_F(Dhi23Variants, HbqShortOfRoomDropsTheSequenceAndKeepsItsBuffers) {
    build();
    bring_up(true, 0x4);
    start_link(false);
    ASSERT_EQ(driver->config_hbq(1), 0);
    login_target();
    // Two buffers of 48 bytes make 96, short of the 116 the PLOGI carries.
    driver->put_hbq_buffers(1, 2, 48);
    // Taken as a base because the bring-up and login may already have dropped frames.
    uint64_t dropped = adapter->state().stats.frames_dropped;
    target->send_plogi(nport_id);
    EXPECT_FALSE(ring_entry(1, 0xB7));
    // A short wait is enough, as the call before has already let 10 ms pass.
    EXPECT_FALSE(ring_entry(1, 0xB5, 1 * kMillisecond));
    EXPECT_EQ(adapter->state().stats.frames_dropped, dropped + 1);
    ASSERT_EQ(adapter->state().hbqs[1][0].held.size(), 2u);
    EXPECT_EQ(adapter->state().hbqs[1][0].held[0].tag, 1);
    EXPECT_EQ(adapter->state().hbqs[1][0].held[1].tag, 2);

    // The third buffer brings the room to 144 bytes. The two kept from before must be filled
    // first, so the tags come as 1, 2, 3, with the last 20 bytes in tag 3.
    driver->put_hbq_buffers(1, 1, 48);
    target->send_plogi(nport_id);
    for (uint16_t tag : {1, 2}) {
        auto r = ring_entry(1, 0xB7);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->word(3) & 0x1FFF, tag);
    }
    auto end = ring_entry(1, 0xB5);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->word(3) & 0x1FFF, 3u);
    EXPECT_EQ(end->word(11), 20u);
}

// ---- dumps, NPIV, heartbeat ---------------------------------------------------------------------

TEST_F(Dhi23Variants, VpdComesIn256ByteChunksIntoTheExtensionAndRegion22Inline) {
    Dhi23Config config;
    for (int i = 0; i < 300; ++i)
        config.vpd.push_back(uint8_t(i));
    config.region22 = {'R', 'G', '2', '2', 1, 2, 3, 4};
    build(config);
    ASSERT_TRUE(driver->reset(true));
    // Region 22 inline, before CONFIG_PORT (adapter-memory mailbox).
    auto m = mbx(0x17);
    // 0x12 asks for the data inline, from byte 20 of the mailbox; the VPD reads below use 0x32
    // together with an extension buffer. Byte 8 is the region and word 4 the number of words
    // wanted, which comes back as the number delivered: 2 for these 8 bytes.
    set_word(m, 1, 0x12);
    m[8] = 22;
    set_word(m, 4, 16);
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_EQ(word_of(m, 4), 2u);
    EXPECT_EQ(std::memcmp(m.data() + 20, "RG22", 4), 0);
    ASSERT_EQ(driver->config_port(false, 0), 0);
    struct Chunk {
        unsigned words;
        uint8_t first;
    };
    // In words: 256 / 4 = 64, then 44 / 4 = 11. The third read starts at byte 512, past the 300
    // held, and gets 0, which ends the reading.
    const Chunk expected[] = {{64, 0}, {11, 0}, {0, 0}};  // 300 bytes: 256, then 44
    for (unsigned chunk = 0; chunk < 3; ++chunk) {
        // New and zeroed for each chunk, so bytes left from the previous one cannot pass for an
        // answer.
        std::vector<uint8_t> ext(256);
        m = mbx(0x17);
        set_word(m, 1, 0x32);
        m[8] = 14;
        m[10] = 0;
        m[11] = uint8_t(chunk);  // offset chunk x 256
        set_word(m, 4, 64);
        set_word(m, 5, 320);
        ASSERT_EQ(driver->mailbox(m, 1 * kSecond, &ext), 0);
        EXPECT_EQ(word_of(m, 4), expected[chunk].words) << "chunk " << chunk;
        if (expected[chunk].words) {
            EXPECT_EQ(ext[1], uint8_t(chunk * 256 + 1));
        }
    }
}

// A region the firmware holds nothing of answers with 0 words and leaves the mailbox as it was.
TEST_F(Dhi23Variants, EmptyRegion22InlineReturnsNoWords) {
    build();
    ASSERT_TRUE(driver->reset(true));
    auto m = mbx(0x17);
    set_word(m, 1, 0x12);
    m[8] = 22;
    set_word(m, 4, 16);
    // A marker where inline data would begin (byte 20), to show that an empty answer writes
    // nothing there.
    set_word(m, 5, 0xA5A5A5A5);
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_EQ(word_of(m, 4), 0u);
    EXPECT_EQ(word_of(m, 5), 0xA5A5A5A5u);
}

// Region 4 (the option ROM) answers inline like region 22, after CONFIG_PORT too, and never
// more words than the region holds.
TEST_F(Dhi23Variants, OptionRomRegion4ComesInline) {
    Dhi23Config config;
    for (int i = 0; i < 60; ++i)
        config.option_rom.push_back(uint8_t(0xA0 + i));
    build(config);
    ASSERT_TRUE(driver->reset(true));
    ASSERT_EQ(driver->config_port(false, 0), 0);
    struct Case {
        uint32_t asked, returned;
    };
    // The region is 60 bytes, or 15 words, so asking for 27 returns 15. The last byte checked is
    // then 79 of the mailbox with value 0xA0 + 59 = 0xDB; for 3 words it is byte 31 with 0xAB.
    for (const Case& c : {Case{15, 15}, Case{27, 15}, Case{3, 3}}) {
        SCOPED_TRACE(c.asked);
        auto m = mbx(0x17);
        set_word(m, 1, 0x12);
        m[8] = 4;
        set_word(m, 4, c.asked);
        ASSERT_EQ(driver->mailbox(m), 0);
        EXPECT_EQ(word_of(m, 4), c.returned);
        EXPECT_EQ(m[20], 0xA0);
        EXPECT_EQ(m[20 + 4 * c.returned - 1], uint8_t(0xA0 + 4 * c.returned - 1));
    }
}

// READ_EVENT_LOG fills one inbound buffer, or the buffers of a BDE list in order, with the log
// and reports the bytes written in word 2; it never writes past a buffer.
TEST_F(Dhi23Variants, EventLogFillsTheBuffersItIsGiven) {
    Dhi23Config config;
    // The log counts from 1, not 0, so that a byte still 0 in a buffer means it was not written.
    for (int i = 0; i < 100; ++i)
        config.event_log.push_back(uint8_t(i + 1));
    build(config);
    ASSERT_TRUE(driver->reset(true));
    ASSERT_EQ(driver->config_port(false, 0), 0);

    DmaBlock one = driver->alloc(64, "event log buffer");
    auto m = mbx(0x38);
    // Word 3 holds the kind of descriptor in its top bits and the length below. Only 40 of the 64
    // bytes are offered, which leaves byte 40 to reveal a write past the given length.
    set_word(m, 3, 0x08000000u | 40);
    set_word(m, 4, uint32_t(one.pa));
    set_word(m, 5, uint32_t(one.pa >> 32));
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_EQ(word_of(m, 2), 40u);
    EXPECT_EQ(one.va[0], 1);
    EXPECT_EQ(one.va[39], 40);
    EXPECT_EQ(one.va[40], 0);

    // Two pieces of 30 and 200 bytes: 30, then the remaining 70.
    DmaBlock a = driver->alloc(32, "piece a");
    DmaBlock b = driver->alloc(256, "piece b");
    DmaBlock list = driver->alloc(24, "bde list");
    // Writes one 32-bit word into the list. An entry is 12 bytes: kind and length, then the low
    // and the high half of the address.
    auto put = [&](size_t at, uint32_t v) { std::memcpy(list.va + at, &v, 4); };
    put(0, 0x08000000u | 30);
    put(4, uint32_t(a.pa));
    put(8, uint32_t(a.pa >> 32));
    put(12, 0x08000000u | 200);
    put(16, uint32_t(b.pa));
    put(20, uint32_t(b.pa >> 32));
    m = mbx(0x38);
    // A different kind value marks the address as that of a list, and the length is the list's own
    // size: two entries of 12 bytes.
    set_word(m, 3, 0x40000000u | 24);
    set_word(m, 4, uint32_t(list.pa));
    set_word(m, 5, uint32_t(list.pa >> 32));
    ASSERT_EQ(driver->mailbox(m), 0);
    EXPECT_EQ(word_of(m, 2), 100u);
    EXPECT_EQ(a.va[29], 30);
    EXPECT_EQ(a.va[30], 0);
    EXPECT_EQ(b.va[0], 31);
    EXPECT_EQ(b.va[69], 100);
    EXPECT_EQ(b.va[70], 0);
}

struct EventLogFault {
    const char* name;
    uint32_t word1, word3;
};
// 13 bytes is not a multiple of the 12-byte entry, and 65 entries are one more than 64. The latter
// take 780 bytes, which fit in the test's 1024-byte buffer, so the refusal is not caused by the
// list running out of memory.
const EventLogFault kEventLogFaults[] = {
    {"ReservedBitOfWord1", 1u << 29, 0x08000000u | 16},
    {"UnknownBdeKind", 0, 0x01000000u | 16},
    {"ListSizeNotWholeEntries", 0, 0x40000000u | 13},
    {"ListOfSixtyFiveEntries", 0, 0x40000000u | 65 * 12},
};

class Dhi23EventLogFaults : public Dhi23Variants,
                            public ::testing::WithParamInterface<EventLogFault> {};

TEST_P(Dhi23EventLogFaults, AMalformedRequestIsAProtocolError) {
    build();
    ASSERT_TRUE(driver->reset(true));
    ASSERT_EQ(driver->config_port(false, 0), 0);
    DmaBlock buffer = driver->alloc(1024, "event log buffer");
    auto m = mbx(0x38);
    set_word(m, 1, GetParam().word1);
    set_word(m, 3, GetParam().word3);
    set_word(m, 4, uint32_t(buffer.pa));
    set_word(m, 5, uint32_t(buffer.pa >> 32));
    expect_protocol_errors = true;
    EXPECT_EQ(driver->mailbox(m), 3);
    // Exactly one: a request is recorded once and then abandoned, not reported again by later
    // checks.
    EXPECT_EQ(adapter->state().protocol_errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, Dhi23EventLogFaults, ::testing::ValuesIn(kEventLogFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Dhi23Npiv, RegVpiNeedsNpivAndRegistersTheVirtualPort) {
    bool npiv = GetParam();
    build();
    bring_up(false, npiv ? 0x280 : 0);
    expect_protocol_errors = !npiv;
    auto m = mbx(0x96);
    // Word 2 is the port id, bytes 12-19 the port name and byte 24 the VPI number, which becomes
    // the key in vpis.
    set_word(m, 2, 0x010203);
    std::memcpy(m.data() + 12, "\x20\x00\x00\x00\xc9\x23\x00\x09", 8);
    m[24] = 3;
    ASSERT_EQ(driver->mailbox(m), npiv ? 0 : 3);
    EXPECT_EQ(adapter->state().vpis.count(3), npiv ? 1u : 0u);
    if (npiv) {
        EXPECT_EQ(adapter->state().vpis.at(3).nport_id, 0x010203u);
        m = mbx(0x97);
        m[8] = 3;
        EXPECT_EQ(driver->mailbox(m), 0);
        m = mbx(0x97);
        m[8] = 3;
        // The same request that has just succeeded now fails, which proves that the first one
        // removed the registration.
        EXPECT_EQ(driver->mailbox(m), 0x20);  // no longer registered
    }
}

TEST_F(Dhi23Variants, HeartbeatWordMovesEverySecondUntilItStalls) {
    build();
    bring_up(false, 0);
    uint32_t before = driver->mem(41);
    host.run_for(3 * kSecond);
    uint32_t after = driver->mem(41);
    EXPECT_GE(after - before, 2u);
    adapter->faults().heartbeat_stalled = true;
    host.run_for(3 * kSecond);
    // One more move is tolerated after the stall is set, while a running heartbeat would make at
    // least two in this time, as shown above.
    EXPECT_LE(driver->mem(41) - after, 1u);
    auto m = mbx(0x31);
    EXPECT_EQ(driver->mailbox(m), 0);  // the heartbeat command is still answered
}

// ---- link attention and CLEAR_LA
// -------------------------------------------------------------------

TEST_F(Dhi23Variants, FcpAfterALinkAttentionWaitsForClearLaWithTheNewTag) {
    build();
    up(false, 0);
    adapter->set_cable(false);
    adapter->set_cable(true);
    ASSERT_TRUE(driver->run_until([&] { return adapter->state().link_up; }));
    auto la = read_la();
    // Sixteen zero bytes are a SCSI TEST UNIT READY, a command that moves no data.
    std::array<uint8_t, 16> tur{};
    uint16_t tag = 0;
    driver->fcp(target_rpi, tur, 0, false, {}, 0, false, &tag);
    EXPECT_FALSE(driver->wait_response(0, tag, 10 * kMillisecond));
    auto m = mbx(0x16);
    // Word 1 of the link attention answer is the event tag that CLEAR_LA must repeat. One less is
    // refused with status 1, and the command has to stay held.
    set_word(m, 1, word_of(la, 1) - 1);  // a stale tag releases nothing
    EXPECT_EQ(driver->mailbox(m), 1);
    m = mbx(0x16);
    set_word(m, 1, word_of(la, 1));
    ASSERT_EQ(driver->mailbox(m), 0);
    // The command sent before CLEAR_LA is answered under its old tag; it was kept and not dropped,
    // so the driver does not send it again.
    auto r = driver->wait_response(0, tag);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), 0x9D);
}

TEST_F(Dhi23Variants, InitLinkWithASpeedAboveTheMaximumIsRefusedWith0x500) {
    build();
    bring_up(false, 0);
    auto m = mbx(0x05);
    m[8] = 0x02;
    m[9] = 0x48;         // 0x4802: fixed speed, point-to-point
    set_word(m, 3, 17);  // 16 Gb/s on an 8 Gb/s adapter
    EXPECT_EQ(driver->mailbox(m), 0x500);
    set_word(m, 3, 4);
    // The mailbox image comes back with the answer in it, so its first byte is cleared before the
    // same image is sent again.
    m[0] = 0;
    EXPECT_EQ(driver->mailbox(m), 0);
}

// ---- error attention, KILL_BOARD, reset
// -----------------------------------------------------------

struct AttentionCase {
    const char* name;
    uint32_t hs;
    uint32_t info1, info2, temperature;
    // Decides both the ready bits expected in HS and whether a mailbox command is answered or runs
    // into the driver's timeout value 0xFFFE.
    bool still_answers;
};

class Dhi23Attention : public Dhi23Lab, public ::testing::WithParamInterface<AttentionCase> {};

TEST_P(Dhi23Attention, ErrorAttentionShowsInHaHsAndTheInfoWordsUntilTheSelectiveReset) {
    const AttentionCase& c = GetParam();
    build();
    bring_up(false, 0);
    adapter->raise_error_attention(c.hs, c.info1, c.info2, c.temperature);
    EXPECT_TRUE(driver->reg(0) & 0x80000000u);
    EXPECT_EQ(driver->reg(8) & c.hs, c.hs);
    // A firmware that stopped is not ready; one that still answers is.
    EXPECT_EQ(driver->reg(8) & 0x00C00000u, c.still_answers ? 0x00C00000u : 0u);
    EXPECT_EQ(driver->mem(42), c.info1);
    EXPECT_EQ(driver->mem(43), c.info2);
    // Word 44 is checked only when the temperature bit is set; the other causes do not promise
    // anything about it.
    if (c.hs & 0x100) {
        EXPECT_EQ(driver->mem(44), c.temperature);
    }
    auto m = mbx(0x0B);
    EXPECT_EQ(driver->mailbox(m, 10 * kMillisecond), c.still_answers ? 0 : 0xFFFE);
    ASSERT_TRUE(driver->reset(true));
    EXPECT_EQ(driver->reg(8) & c.hs, 0u);
    EXPECT_EQ(driver->reg(0), 0u);
    // A command that succeeds after the reset shows that the firmware runs again, beyond the
    // registers merely looking clear.
    m = mbx(0x11);
    set_word(m, 1, 0x88000000);
    EXPECT_EQ(driver->mailbox(m), 0);
}

const AttentionCase kAttentions[] = {
    {"Trap", 0x20000000, 0xDEAD0001, 0x00C0FFEE, 0, false},
    {"FatalTemperature", 0x00000100, 1, 2, 105, false},
    {"FirmwareRequestsReset", 0x04000000, 3, 4, 0, false},
    {"GlobalResetOutstanding", 0x00200000, 0, 0, 0, true},
    {"OtherError", 0x01000000, 5, 6, 0, false},
};
INSTANTIATE_TEST_SUITE_P(Kinds, Dhi23Attention, ::testing::ValuesIn(kAttentions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dhi23Variants, KillBoardInHostMemoryAnswersWithTheInterlockInAdapterMemory) {
    build();
    bring_up(false, 0);
    // Words 0 and 1 of adapter memory get known values first, so that the 0 and 0x2402 read later
    // can only come from the firmware. In 0x2402 the second byte is the command code 0x24, and bit
    // 0 is clear.
    driver->set_mem(1, 0xFFFFFFFF);
    driver->set_mem(0, 0);
    auto m = mbx(0x24);
    set_word(m, 1, 0xFFFFFFFF);
    EXPECT_EQ(driver->mailbox(m, 1 * kMillisecond), 0xFFFE);  // no mailbox attention
    EXPECT_EQ(driver->mem(1), 0u);
    EXPECT_EQ(driver->mem(0), 0x2402u);
    EXPECT_TRUE(adapter->state().halted);
    // The killed firmware is in a trap: HS bit 29 alone and an error attention (HA bit 31).
    EXPECT_EQ(driver->reg(8), 0x20000000u);
    EXPECT_EQ(driver->reg(0) & 0x80000000u, 0x80000000u);
    ASSERT_TRUE(driver->reset(true));
    EXPECT_EQ(driver->reg(8) & 0x20000000u, 0u);
    EXPECT_EQ(driver->reg(0), 0u);
}

TEST_P(Dhi23Interlock, KillBoardInAdapterMemoryIsTakenFromWordZeroWithoutAChipAttention) {
    bool interlocked = GetParam();
    build();
    ASSERT_TRUE(driver->reset(true));
    adapter->faults().kill_board_not_interlocked = !interlocked;
    // Word 1 goes first because the write of word 0 is what starts the command; in the other order
    // the firmware could act before the pattern is there.
    driver->set_mem(1, 0xFFFFFFFF);
    driver->set_mem(0, 0x2401);
    host.run_for(1 * kMillisecond);
    EXPECT_EQ(driver->mem(1), interlocked ? 0u : 0xFFFFFFFFu);
    EXPECT_EQ(driver->mem(0) & 1, interlocked ? 0u : 1u);
    // Expected with the switch on and off: the fault leaves out only the interlock answer, and the
    // board is killed either way.
    EXPECT_TRUE(adapter->state().halted);
    EXPECT_EQ(driver->reg(8) & 0x20000000u, 0x20000000u);
    EXPECT_EQ(driver->reg(0) & 0x80000000u, 0x80000000u);
}

TEST_P(Dhi23Restart, SelectiveResetEndsReadyWithBothBitsOnlyWithTheRestartImage) {
    bool restart = GetParam();
    build();
    bring_up(false, 0);
    // Interrupts are turned on here so that the zero read from register 12 after the reset shows a
    // change.
    ASSERT_TRUE(driver->enable_interrupts(false));
    ASSERT_TRUE(driver->reset(restart));
    EXPECT_EQ(driver->reg(8) & 0x00C00000, restart ? 0x00C00000u : 0x00400000u);
    EXPECT_EQ(driver->reg(12), 0u);  // interrupts off until the driver enables them
    EXPECT_EQ(driver->mem(0), 0u);
    EXPECT_FALSE(adapter->state().port_configured);  // the mailbox is in adapter memory again
    EXPECT_EQ(adapter->state().last_mailbox.at(0x1A)[1], restart ? 0x1A : 0);
}

TEST_F(Dhi23Variants, ControlRegisterFirmwareReportsHsBit5AndRefusesKillBoard) {
    Dhi23Config config;
    config.use_cr = true;
    build(config);
    expect_protocol_errors = true;
    ASSERT_TRUE(driver->reset(true));
    // Both ready bits together with bit 5, so the firmware is ready and announces the other
    // interface at once.
    EXPECT_EQ(driver->reg(8) & 0x00C00020, 0x00C00020u);
    driver->set_mem(1, 0xFFFFFFFF);
    driver->set_mem(0, 0x2401);
    host.run_for(1 * kMillisecond);
    // The same two writes halt an ordinary board in the interlock test; here they must only be
    // recorded as one protocol error.
    EXPECT_FALSE(adapter->state().halted);
    EXPECT_EQ(driver->reg(0) & 0x80000000u, 0u);  // no trap
    EXPECT_EQ(adapter->state().protocol_errors.size(), 1u);
}

}  // namespace
}  // namespace sim::corvane::testing
