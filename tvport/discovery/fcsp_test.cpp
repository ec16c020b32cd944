// FC-SP DH-CHAP on a started adapter: the key table from "KeyDatabase", the handlers of the
// switch's frames in both roles with the frames they send (read back from the FC-SP message
// region, as the firmware reads them), and the challenge generator. Frames are written here
// from the AUTH_ELS layout; responses are computed with libcrypto.
#include "tvport/discovery/fcsp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/registry.h"
#include "tvport/core/queues.h"
#include "tvport/core/response.h"
#include "tvport/core/uncached.h"
#include "tvport/testing/dh_group3.h"
#include "tvport/testing/tv_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* kDeviceKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tvport\\Parameters\\Device";
const uint8_t kFabricName[8] = {0x10, 0x00, 0x00, 0x5E, 0x05, 0x01, 0x02, 0x03};
const uint8_t kOwnKey[16] = {'p', 'o', 'r', 't', '-', 's', 'e', 'c',
                             'r', 'e', 't', '-', '0', '0', '0', '1'};
const uint8_t kFabricKey[16] = {'s', 'w', 'i', 't', 'c', 'h', '-', 's',
                                'e', 'c', 'r', 'e', 't', '-', '0', '2'};
constexpr uint32_t kTid = 0x00A1B2C3;

void Be32(uint8_t* p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[at + i] = uint8_t(v >> (24 - 8 * i));
}
void Be16(uint8_t* p, size_t at, uint16_t v) {
    p[at] = uint8_t(v >> 8);
    p[at + 1] = uint8_t(v);
}
uint32_t Be32(const uint8_t* p, size_t at) {
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// MD5 over identifier, key and challenge.
Bytes Response(uint8_t id, const uint8_t* key, const uint8_t* challenge) {
    Bytes in{id};
    in.insert(in.end(), key, key + 16);
    in.insert(in.end(), challenge, challenge + 16);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    return Bytes(out, out + n);
}

// A challenge augmented by a group-3 shared value: MD5 of the challenge and the value.
Bytes Augmented(const uint8_t* challenge, const Bytes& shared) {
    Bytes in(challenge, challenge + 16);
    in.insert(in.end(), shared.begin(), shared.end());
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
    return Bytes(out, out + n);
}

// A received frame: the receive buffer (payload from offset 4) and its PURE entry.
struct Frame {
    std::array<uint8_t, 252> msg{};
    std::array<uint8_t, 64> pure{};
    uint8_t* p() { return msg.data() + 4; }
    Frame(uint8_t code, uint32_t length, uint32_t tid) {
        p()[0] = 0x90;
        p()[2] = code;
        p()[3] = 1;
        Be32(p(), 4, length);
        Be32(p(), 8, tid);
        pure[0] = 0x51;
        pure[1] = 1;
        pure[10] = 0xFE;  // N_Port handle 0x07FE, the fabric port
        pure[11] = 0x07;
        pure[16] = 0x44;  // exchange
        pure[24] = 0xFE;  // S_ID FFFFFE, AL_PA first
        pure[25] = 0xFF;
        pure[26] = 0xFF;
    }
};

struct Proposal {
    const char* name;
    std::vector<uint32_t> hashes;
    std::vector<uint32_t> groups;
    uint16_t extra_tag;  // a third parameter list of this tag when not 0
};

Frame Negotiate(const Proposal& c, uint32_t protocols = 1) {
    const uint32_t params =
        4 + 4 * c.hashes.size() + 4 + 4 * c.groups.size() + (c.extra_tag ? 8 : 0);
    Frame f(0x0B, 16 + 8 + params, kTid);
    uint8_t* p = f.p();
    Be16(p, 12, 1);
    Be16(p, 14, 8);
    std::memcpy(p + 16, kFabricName, 8);
    Be32(p, 24, protocols);
    Be32(p, 28, 4 + params);
    Be32(p, 32, 1);
    size_t at = 36;
    auto list = [&](uint16_t tag, const std::vector<uint32_t>& words) {
        Be16(p, at, tag);
        Be16(p, at + 2, uint16_t(words.size()));
        for (size_t i = 0; i < words.size(); i++)
            Be32(p, at + 4 + 4 * i, words[i]);
        at += 4 + 4 * words.size();
    };
    if (c.extra_tag)
        list(c.extra_tag, {7});
    list(1, c.hashes);
    list(2, c.groups);
    return f;
}

Frame Challenge(uint32_t tid, uint32_t hash, uint32_t group, uint32_t length, uint32_t dh,
                uint8_t fill) {
    Frame f(0x10, 44 + dh, tid);
    uint8_t* p = f.p();
    Be16(p, 12, 1);
    Be16(p, 14, 8);
    std::memcpy(p + 16, kFabricName, 8);
    Be32(p, 24, hash);
    Be32(p, 28, group);
    Be32(p, 32, length);
    for (int i = 0; i < 16; i++)
        p[36 + i] = uint8_t(fill + i);
    Be32(p, 52, dh);
    return f;
}

class FcspTest : public tv::testing::IoTest {
  protected:
    void SetUp() override {
        ASSERT_NE(Boot(0x2532), nullptr);
        ShareTracing();
        // The AUTH_ELS frames the port sends, as the fabric sees them.
        fabric_->add_tap([this](const sim::fabric::Sequence& s) {
            if (s.is_els_request() && s.d_id == 0xFFFFFE && !s.payload.empty() &&
                s.payload[0] == 0x90)
                auth_.push_back(s.payload);
        });
    }
    void Keys(uint16_t declared, size_t stored, bool own = true) {
        SetKeys(declared, stored, own ? a_->NodeName : nullptr);
        Load();
    }
    // "KeyDatabase" of `stored` entries declaring `declared`; with two or more, entry 0 holds the
    // port's key (under `own`, else under another name) and entry 1 the fabric's.
    void SetKeys(uint16_t declared, size_t stored, const uint8_t* own) {
        Bytes v(8 + 24 * stored, 0);
        v[0] = uint8_t(declared);
        v[1] = uint8_t(declared >> 8);
        for (size_t i = 0; i < stored; i++) {
            uint8_t* e = &v[8 + 24 * i];
            e[0] = 0x50;
            e[7] = uint8_t(i + 1);  // names 50 00 .. 00 nn
            std::memset(e + 8, int(0x30 + i), 16);
        }
        if (stored >= 2) {
            if (own)
                std::memcpy(&v[8], own, 8);
            std::memcpy(&v[8 + 8], kOwnKey, 16);
            std::memcpy(&v[32], kFabricName, 8);
            std::memcpy(&v[32 + 8], kFabricKey, 16);
        }
        host.registry().set_binary(kDeviceKey, "KeyDatabase", v);
    }
    void Load() {
        AsDriver(sim::kPassiveLevel, [&] { TvFcspGetKeyDatabase(a_); });
    }
    // The polled transaction's state as start-up leaves it; `bits` added.
    void Transaction(USHORT bits) { a_->FcspWord = TV_FCSP_ENABLED | TV_FCSP_POLLED | bits; }
    ULONG Receive(Frame& f) {
        ULONG status = 0xFFFF;
        AsDriver(sim::kPassiveLevel,
                 [&] { status = TvFcspReceiveAuthentication(a_, f.pure.data(), f.msg.data()); });
        return status;
    }
    // The last AUTH_ELS frame sent, zero-filled to 248 bytes.
    const uint8_t* Sent() {
        last_ = auth_.empty() ? Bytes() : auth_.back();
        last_.resize(std::max<size_t>(last_.size(), 248), 0);
        return last_.data();
    }
    std::vector<Bytes> auth_;
    Bytes last_;
    void ExpectReject(uint8_t reason, uint8_t explanation, const std::string& what) {
        const uint8_t* m = Sent();
        EXPECT_EQ(m[0], 0x90) << what;
        EXPECT_EQ(m[2], 0x0A) << what;
        EXPECT_EQ(Be32(m, 4), 4u) << what;
        EXPECT_EQ(Be32(m, 8), kTid) << what;
        EXPECT_EQ(m[12], reason) << what;
        EXPECT_EQ(m[13], explanation) << what;
        EXPECT_EQ(a_->FcspWord & (TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED), 0) << what;
    }
    // Stamps what queue 0 still holds so that hand-made entries are the next ones read.
    void ConsumeQueue0() {
        TvQueueDescriptor* q = &a_->QueueDescriptors[0];
        for (;;) {
            uint8_t* e = q->ResponseRing + 64 * q->ResponseOut;
            const uint32_t last = e[60] | e[61] << 8 | e[62] << 16 | uint32_t(e[63]) << 24;
            if (last == 0xDEADDEAD)
                return;
            e[60] = e[62] = 0xAD;
            e[61] = e[63] = 0xDE;
            TvAdvanceResponseOut(q);
        }
    }
    // The entry the last frame went out with.
    const uint8_t* Entry() { return a_->UncachedRegion[TV_UR_FCSP_MSG] + TV_UNC_FCSP_IOCB; }
};

TEST_F(FcspTest, KeyDatabaseLoadsTheEntriesTheValueHoldsUpTo32) {
    struct Case {
        const char* name;
        uint16_t declared;
        size_t stored;
        int found;  // entries 1..found are found, found+1 is not
    };
    const Case cases[] = {
        {"declares 40, holds 32", 40, 32, 32},
        {"declares 3 of 5", 3, 5, 3},
        {"declares 5, holds 2", 5, 2, 2},
        {"longer than 776 bytes", 33, 33, 0},
    };
    for (const Case& c : cases) {
        Keys(c.declared, c.stored, false);
        for (int i = 1; i <= c.found + 1 && i <= int(c.stored); i++) {
            uint8_t name[8] = {0x50, 0, 0, 0, 0, 0, 0, uint8_t(i)};
            if (i == 2)
                std::memcpy(name, kFabricName, 8);
            const TvFcspKeyEntry* e = TvFcspGetKeyEntry(name);
            EXPECT_EQ(e != nullptr, i <= c.found) << c.name << " entry " << i;
        }
        const uint8_t zero[8] = {};
        EXPECT_EQ(TvFcspGetKeyEntry(zero), nullptr) << c.name;
    }
    host.registry().delete_value(kDeviceKey, "KeyDatabase");
    Load();
    EXPECT_EQ(TvFcspGetKeyEntry(kFabricName), nullptr) << "absent value";
}

TEST_F(FcspTest, KeyLookupMatchesAllEightBytesAndReturnsTheKey) {
    Keys(2, 2);
    const TvFcspKeyEntry* e = TvFcspGetKeyEntry(kFabricName);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::memcmp(e->Key, kFabricKey, 16), 0);
    uint8_t near[8];
    std::memcpy(near, kFabricName, 8);
    near[7] ^= 1;
    EXPECT_EQ(TvFcspGetKeyEntry(near), nullptr);
}

TEST_F(FcspTest, SwitchNegotiateIsAnsweredByChallengeOrReject) {
    struct Case {
        Proposal proposal;
        USHORT bits;
        bool keys;
        bool fcsp;
        uint32_t protocols;
        int reason, explanation;  // 0: a Challenge
    };
    const Case cases[] = {
        {{"hashes 6,5 groups 2,0", {6, 5}, {2, 0}, 0}, 0, true, true, 1, 0, 0},
        {{"hash 6 only", {6}, {2, 0}, 0}, 0, true, true, 1, 2, 3},
        {{"no group 0", {5}, {2, 3}, 0}, 0, true, true, 1, 2, 2},
        {{"other tag", {5}, {0}, 3}, 0, true, true, 1, 2, 1},
        {{"no usable protocol", {5}, {0}, 0}, 0, true, true, 0, 2, 1},
        {{"no key", {5}, {0}, 0}, 0, false, true, 1, 2, 1},
        {{"FC-SP off", {5}, {0}, 0}, 0, true, false, 1, 2, 1},
        {{"collision", {5}, {0}, 0}, TV_FCSP_NEGOTIATE_SENT, true, true, 1, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposal.name);
        if (c.keys)
            Keys(2, 2);
        else
            Keys(0, 0);
        Transaction(c.bits);
        if (!c.fcsp)
            a_->FcspWord &= ~TV_FCSP_ENABLED;
        Frame f = Negotiate(c.proposal, c.protocols);
        EXPECT_EQ(Receive(f), 0u);
        if (c.reason) {
            ExpectReject(uint8_t(c.reason), uint8_t(c.explanation), c.proposal.name);
            continue;
        }
        const uint8_t* m = Sent();
        EXPECT_EQ(m[2], 0x10);
        EXPECT_EQ(Be32(m, 4), 44u);
        EXPECT_EQ(Be32(m, 8), kTid);
        EXPECT_EQ(Be32(m, 12), 0x00010008u);
        EXPECT_EQ(std::memcmp(m + 16, a_->NodeName, 8), 0);
        EXPECT_EQ(Be32(m, 24), 5u);
        EXPECT_EQ(Be32(m, 28), 0u);
        EXPECT_EQ(Be32(m, 32), 16u);
        EXPECT_EQ(Be32(m, 52), 0u);
        EXPECT_NE(a_->FcspWord & TV_FCSP_SWITCH_STARTED, 0);
        EXPECT_EQ(std::memcmp(a_->FcspFcPortWWNN, kFabricName, 8), 0);
        // Sent to the fabric port as AUTH_ELS with the message length plus the header.
        const uint8_t* e = Entry();
        EXPECT_EQ(e[0], 0x53);
        EXPECT_EQ(e[10] | e[11] << 8, 0x07FE);
        EXPECT_EQ(e[15], 0x10);
        EXPECT_EQ(e[22], 0x90);
        EXPECT_EQ(e[24] | e[25] << 8 | e[26] << 16, 0xFFFFFE);
        EXPECT_EQ(e[30] | e[31] << 8, 0x0800);
        EXPECT_EQ(e[36], 56);
        EXPECT_EQ(e[32], 28);
    }
}

TEST_F(FcspTest, SwitchChallengeIsAnsweredByReplyOrReject) {
    struct Case {
        const char* name;
        uint32_t tid, hash, group, length, dh;
        bool keys;
        int reason, explanation;  // 0: a Reply
        uint32_t reply_length;
        bool value_one = false;  // the switch's DH value is 1, which no private value gives
    };
    const Case cases[] = {
        {"NULL group", kTid, 5, 0, 16, 0, true, 0, 0, 44},
        {"group 3 with its value", kTid, 5, 3, 16, 192, true, 0, 0, 236},
        {"group 3 without a value", kTid, 5, 3, 16, 0, true, 2, 2, 0},
        {"group 3 with the value 1", kTid, 5, 3, 16, 192, true, 2, 2, 0, true},
        {"foreign transaction", kTid + 1, 5, 0, 16, 0, true, 2, 7, 0},
        {"no key", kTid, 5, 0, 16, 0, false, 2, 5, 0},
        {"hash 6", kTid, 6, 0, 16, 0, true, 2, 3, 0},
        {"challenge of 8 bytes", kTid, 5, 0, 8, 0, true, 2, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.keys)
            Keys(2, 2);
        else
            Keys(0, 0);
        Transaction(TV_FCSP_NEGOTIATE_SENT);
        a_->FcspTransactionId = kTid;
        Frame f = Challenge(c.tid, c.hash, c.group, c.length, c.dh, 0xC0);
        // The switch's public value 2^y for its private value y.
        const Bytes y(32, 0x3D);
        if (c.dh == 192) {
            const Bytes gy =
                c.value_one ? tv::testing::DhPower({1}, y) : tv::testing::DhPower({2}, y);
            std::copy(gy.begin(), gy.end(), f.p() + 56);
        }
        EXPECT_EQ(Receive(f), 0u);
        if (c.reason) {
            const uint8_t* m = Sent();
            EXPECT_EQ(m[2], 0x0A);
            EXPECT_EQ(Be32(m, 8), c.tid);
            EXPECT_EQ(m[12], c.reason);
            EXPECT_EQ(m[13], c.explanation);
            continue;
        }
        const uint8_t* m = Sent();
        EXPECT_EQ(m[2], 0x11);
        EXPECT_EQ(Be32(m, 4), c.reply_length);
        EXPECT_EQ(Be32(m, 12), 16u);
        EXPECT_EQ(Be32(m, 32), c.dh);
        if (c.dh == 0) {
            EXPECT_EQ(Bytes(m + 16, m + 32), Response(uint8_t(kTid), kOwnKey, f.p() + 36));
        } else {
            // Both responses cover their challenge augmented by the shared value (2^x)^y.
            const Bytes shared = tv::testing::DhPower(Bytes(m + 36, m + 36 + 192), y);
            EXPECT_EQ(Bytes(m + 16, m + 32),
                      Response(uint8_t(kTid), kOwnKey, Augmented(f.p() + 36, shared).data()));
            EXPECT_EQ(Bytes(a_->FcspPortChallengeAugmented, a_->FcspPortChallengeAugmented + 16),
                      Augmented(a_->FcspPortChallenge, shared));
        }
        const size_t at = c.dh ? 228 : 36;
        EXPECT_EQ(Be32(m, at), 16u);
        EXPECT_EQ(std::memcmp(m + at + 4, a_->FcspPortChallenge, 16), 0);
        EXPECT_NE(std::memcmp(m + at + 4, f.p() + 36, 16), 0);
        EXPECT_EQ(Entry()[36], 12 + c.reply_length);
    }
}

// The port challenged the switch (its Negotiate accepted); the switch replies.
TEST_F(FcspTest, SwitchReplyIsCheckedAndAnsweredBySuccess) {
    struct Case {
        const char* name;
        bool right;
        uint32_t challenge_length;
        int reason;  // 0: a Success
        uint32_t success_length;
    };
    const Case cases[] = {
        {"right, no challenge", true, 0, 0, 4},
        {"right, with a challenge", true, 16, 0, 20},
        {"wrong value", false, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keys(2, 2);
        Transaction(TV_FCSP_SWITCH_STARTED);
        a_->FcspTransactionId = kTid;
        std::memcpy(a_->FcspFcPortWWNN, kFabricName, 8);
        for (int i = 0; i < 16; i++)
            a_->FcspSwitchChallenge[i] = uint8_t(0x70 + i);
        Frame f(0x11, 28 + c.challenge_length, kTid);
        uint8_t* p = f.p();
        Be32(p, 12, 16);
        Bytes r = Response(uint8_t(kTid), kFabricKey, a_->FcspSwitchChallenge);
        if (!c.right)
            r[5] ^= 0x40;
        std::memcpy(p + 16, r.data(), 16);
        Be32(p, 32, 0);
        Be32(p, 36, c.challenge_length);
        for (uint32_t i = 0; i < c.challenge_length; i++)
            p[40 + i] = uint8_t(0xA0 + i);
        EXPECT_EQ(Receive(f), 0u);
        const uint8_t* m = Sent();
        if (c.reason) {
            ExpectReject(1, 5, c.name);
            continue;
        }
        EXPECT_EQ(m[2], 0x12);
        EXPECT_EQ(Be32(m, 4), c.success_length);
        EXPECT_EQ(Be32(m, 12), c.challenge_length);
        if (c.challenge_length) {
            EXPECT_EQ(Bytes(m + 16, m + 32), Response(uint8_t(kTid), kOwnKey, p + 40));
        }
    }
}

// The port replied to the switch's challenge; the switch's Success ends the transaction.
TEST_F(FcspTest, SwitchSuccessAuthenticatesThePort) {
    struct Case {
        const char* name;
        uint32_t response_length;
        bool right;
        bool ignore_mismatch;  // "fcsp" 2
        bool authenticated;
        int sent;  // 0 nothing, 0x12 Success, 0x0A reject
    };
    const Case cases[] = {
        {"without a response", 0, true, false, true, 0},
        {"right response", 16, true, false, true, 0x12},
        {"wrong response", 16, false, false, false, 0x0A},
        {"wrong response, fcsp 2", 16, false, true, true, 0x12},
        {"response of 8 bytes", 8, true, false, false, 0x0A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keys(2, 2);
        Transaction(TV_FCSP_NEGOTIATE_SENT | (c.ignore_mismatch ? TV_FCSP_IGNORE_MISCOMPARE : 0));
        a_->FcspTransactionId = kTid;
        std::memcpy(a_->FcspFcPortWWNN, kFabricName, 8);
        for (int i = 0; i < 16; i++)
            a_->FcspPortChallenge[i] = uint8_t(0x11 * i);
        const size_t before = auth_.size();
        Frame f(0x12, 4 + c.response_length, kTid);
        Be32(f.p(), 12, c.response_length);
        Bytes r = Response(uint8_t(kTid), kFabricKey, a_->FcspPortChallenge);
        if (!c.right)
            r[0] ^= 1;
        std::memcpy(f.p() + 16, r.data(), 16);
        EXPECT_EQ(Receive(f), 0u);
        EXPECT_EQ((a_->FcspWord & TV_FCSP_AUTHENTICATED) != 0, c.authenticated);
        EXPECT_EQ(a_->FcspWord & (TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED), 0);
        const uint8_t* m = Sent();
        if (c.sent == 0) {
            EXPECT_EQ(auth_.size(), before) << "nothing is sent";
            EXPECT_EQ(Entry()[30] | Entry()[31] << 8, 0x2000) << "the last entry is the LS_ACC";
        } else {
            EXPECT_EQ(m[2], c.sent);
            EXPECT_EQ(Be32(m, 4), 4u);
            if (c.sent == 0x0A) {
                EXPECT_EQ(m[12] << 8 | m[13], 0x0105);
            }
        }
    }
}

TEST_F(FcspTest, FramesOutsideATransactionAndUnknownCodes) {
    Keys(2, 2);
    Transaction(0);
    Frame challenge = Challenge(kTid, 5, 0, 16, 0, 0);
    EXPECT_EQ(Receive(challenge), 1u) << "a Challenge that starts nothing ends it";
    Transaction(TV_FCSP_NEGOTIATE_SENT);
    Frame unknown(0x33, 4, kTid);
    EXPECT_EQ(Receive(unknown), 0u);
    ExpectReject(1, 5, "unknown code");
    Transaction(TV_FCSP_NEGOTIATE_SENT);
    Frame reject(0x0A, 4, kTid);
    EXPECT_EQ(Receive(reject), 1u);
    EXPECT_EQ(a_->FcspWord & TV_FCSP_NEGOTIATE_SENT, 0);
    // Every frame is acknowledged first: LS_ACC on the received exchange to the sender.
    const uint8_t* word = a_->UncachedRegion[TV_UR_FCSP_MSG] + 248;
    EXPECT_EQ(word[0], 0x02);
}

TEST_F(FcspTest, PortNegotiateOffersMd5AndTheNullGroupWithAFreshTransaction) {
    Keys(2, 2);
    Transaction(0);
    ULONG first = 0, second = 0;
    AsDriver(sim::kPassiveLevel, [&] { first = TvFcspSendAuthNegotiate(a_); });
    const uint32_t tid1 = a_->FcspTransactionId;
    EXPECT_EQ(first, 0u);
    EXPECT_NE(a_->FcspWord & TV_FCSP_NEGOTIATE_SENT, 0);
    const uint8_t expected[52] = {0x90,
                                  0,
                                  0x0B,
                                  1,
                                  0,
                                  0,
                                  0,
                                  40,
                                  uint8_t(tid1 >> 24),
                                  uint8_t(tid1 >> 16),
                                  uint8_t(tid1 >> 8),
                                  uint8_t(tid1),
                                  0,
                                  1,
                                  0,
                                  8,
                                  a_->NodeName[0],
                                  a_->NodeName[1],
                                  a_->NodeName[2],
                                  a_->NodeName[3],
                                  a_->NodeName[4],
                                  a_->NodeName[5],
                                  a_->NodeName[6],
                                  a_->NodeName[7],
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  20,
                                  0,
                                  0,
                                  0,
                                  1,
                                  0,
                                  1,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  5,
                                  0,
                                  2,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0};
    const uint8_t* m = Sent();
    EXPECT_EQ(Bytes(m, m + 52), Bytes(expected, expected + 52));
    Transaction(TV_FCSP_SWITCH_STARTED);
    AsDriver(sim::kPassiveLevel, [&] { second = TvFcspSendAuthNegotiate(a_); });
    EXPECT_EQ(second, 1u) << "collision: nothing sent";
    EXPECT_EQ(a_->FcspTransactionId, tid1 + 1);
}

// Calls at the same instant of the clock still give different challenges.
TEST_F(FcspTest, ChallengesNeverRepeat) {
    std::set<Bytes> seen;
    for (int i = 0; i < 200; i++) {
        uint8_t c[16];
        TvFcspGenerateChallenge(a_, c);
        EXPECT_TRUE(seen.insert(Bytes(c, c + 16)).second) << "call " << i;
        if (i % 50 == 49)
            host.run_for(sim::kMillisecond);
    }
}

}  // namespace

namespace {

// The polled transaction of start-up against the switch's DH-CHAP peer, through the firmware's
// ELS pass-through and PURE entries: the switch requires authentication after FLOGI, the
// firmware raises the FC-SP event and start-up's FC-SP wait runs the transaction with the keys
// the driver read from "KeyDatabase" at its start.
const uint8_t kPortNodeName[8] = {0x20, 0x00, 0x00, 0x00, 0x5E, 0x25, 0x32, 0xA0};  // the NVRAM's

class FcspPolledTest : public FcspTest {
  protected:
    void SetUp() override {}
    // Starts the adapter with "fcsp=1" on a switch that requires DH-CHAP and knows `host_secret`
    // as the port's secret.
    void Lab(sim::fabric::AuthBehaviour behaviour, const std::string& host_secret,
             bool drop_switch_frames = false, int challenge_group = -1) {
        before_start_ = [this, behaviour, host_secret, drop_switch_frames, challenge_group] {
            if (drop_switch_frames) {  // the switch's AUTH_ELS requests never reach the port
                sim::fabric::FaultRule rule;
                rule.match.s_id = 0xFFFFFE;
                rule.match.els_command = 0x90;
                rule.match.reply = false;
                rule.count = 0;
                fabric_->add_fault(rule);
            }
            sim::fabric::AuthConfig auth;
            auth.required = true;
            auth.host_secret = host_secret;
            auth.switch_secret = std::string(reinterpret_cast<const char*>(kFabricKey), 16);
            auth.switch_auth_name = 0x1000005E05010203ull;  // kFabricName
            auth.hashes = {sim::fabric::dhchap::kHashMd5};
            auth.dh_groups = {0};
            auth.behaviour = behaviour;
            auth.challenge_group = challenge_group;
            switch_->set_auth(auth);
            SetKeys(2, 2, kPortNodeName);
            fabric_->add_tap([this](const sim::fabric::Sequence& s) {
                seen_.push_back(s);
                if (extra_tap_)
                    extra_tap_(s);
            });
        };
        ASSERT_NE(Boot(0x2532, "fcsp=1"), nullptr);
        ShareTracing();
        ASSERT_EQ(Bytes(a_->NodeName, a_->NodeName + 8), Bytes(kPortNodeName, kPortNodeName + 8));
    }
    // ELS requests of `command` the port sent to `d_id`, and the LS_ACCs it got for them.
    std::pair<int, int> Els(uint8_t command, uint32_t d_id) {
        int sent = 0, accepted = 0;
        for (const auto& s : seen_) {
            if (s.is_els_request() && s.d_id == d_id && !s.payload.empty() &&
                s.payload[0] == command)
                sent++;
            if (s.is_els_reply() && s.s_id == d_id && !s.payload.empty() && s.payload[0] == 0x02)
                for (const auto& r : seen_)
                    if (r.is_els_request() && r.d_id == d_id && r.ox_id == s.ox_id &&
                        !r.payload.empty() && r.payload[0] == command)
                        accepted++;
        }
        return {sent, accepted};
    }
    std::vector<sim::fabric::Sequence> seen_;
    std::function<void(const sim::fabric::Sequence&)> extra_tap_;
};

TEST_F(FcspPolledTest, PortAuthenticatesBothWaysAtStartThenRegistersForStateChanges) {
    Lab(sim::fabric::AuthBehaviour::kNormal,
        std::string(reinterpret_cast<const char*>(kOwnKey), 16));
    EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    EXPECT_EQ(a_->FcspWord & (TV_FCSP_POLLED | TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED), 0);
    EXPECT_NE(a_->FcspWord & TV_FCSP_EVENT_HANDLED, 0);
    EXPECT_FALSE(HasLine("TvFcspStartAuthentication: Failed authentication"));
    EXPECT_TRUE(HasLine("HBA's Authentication Sequence is successfully finished"));
    // Then the name-server login (polled) and SCR, function 3, accepted by the fabric controller.
    EXPECT_TRUE(HasLine("TvLoginPublicDevice: Login LID 07fc Options 2 PID fffffc"));
    EXPECT_EQ(Els(0x62, 0xFFFFFD), std::make_pair(1, 1)) << "one SCR, accepted";
    EXPECT_FALSE(HasLine("TvFcspSendChangeRequest: Failed"));
    // The port update that follows makes the adapter ready.
    EXPECT_EQ(a_->AdapterState, TV_AS_READY);
}

// At run time the frames go through the rings: the switch starts a re-authentication (its
// Negotiate arrives as a PURE entry set) and the firmware raises the FC-SP event (the port's
// Negotiate goes from the adapter DPC); each transaction ends authenticated and is followed by
// the name-server login and SCR as request entries.
TEST_F(FcspPolledTest, RunTimeTransactionsInBothRolesGoThroughTheRings) {
    Lab(sim::fabric::AuthBehaviour::kNormal,
        std::string(reinterpret_cast<const char*>(kOwnKey), 16));
    ASSERT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    const uint32_t port_id = fabric_->find_host_port("hba0")->port_id();
    struct Case {
        const char* name;
        std::function<void()> start;
        const char* done;  // the line of the side proven last
    };
    const Case cases[] = {
        {"switch starts", [&] { fabric_->start_authentication(port_id); },
         "Switch's Authentication Sequence is successfully finished"},
        {"FC-SP event",
         [&] {
             model_->post_async({0x801B, 0, 0, 0, 0, 0, 0, 0});
         },
         "HBA's Authentication Sequence is successfully finished"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t done = CountLines(c.done);
        const size_t scr = size_t(Els(0x62, 0xFFFFFD).second);
        const size_t logins = size_t(Els(0x03, 0xFFFFFC).second);
        a_->FcspWord &= USHORT(~TV_FCSP_AUTHENTICATED);
        c.start();
        host.run_for(2 * sim::kSecond);
        EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
        EXPECT_EQ(a_->FcspWord & (TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED), 0);
        EXPECT_EQ(CountLines(c.done), done + 1);
        EXPECT_EQ(size_t(Els(0x62, 0xFFFFFD).second), scr + 1) << "SCR accepted";
        EXPECT_EQ(size_t(Els(0x03, 0xFFFFFC).second), logins + 1) << "name-server PLOGI accepted";
        EXPECT_FALSE(HasLine("TvFcspProcessIOSB: error"));
        EXPECT_FALSE(HasLine("TvFcspReceiveAuthentication: Failed"));
    }
}

// A switch-started re-authentication whose next switch frame (the DHCHAP_Reply) is lost leaves
// the transaction open; the firmware's next FC-SP event starts a fresh sequence that ends
// authenticated instead of being refused as a collision for good.
TEST_F(FcspPolledTest, ALostSwitchFrameDoesNotLockThePortOutOfItsNextSequence) {
    Lab(sim::fabric::AuthBehaviour::kNormal,
        std::string(reinterpret_cast<const char*>(kOwnKey), 16));
    ASSERT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    sim::fabric::FaultRule rule;
    rule.match.s_id = 0xFFFFFE;
    rule.match.els_command = 0x90;
    rule.match.reply = false;
    rule.skip = 1;  // the switch's Negotiate goes through, its Reply is dropped
    fabric_->add_fault(rule);
    fabric_->start_authentication(fabric_->find_host_port("hba0")->port_id());
    host.run_for(2 * sim::kSecond);
    ASSERT_NE(a_->FcspWord & TV_FCSP_SWITCH_STARTED, 0) << "the port waits for the Reply";
    a_->FcspWord &= USHORT(~TV_FCSP_AUTHENTICATED);
    const size_t done = CountLines("HBA's Authentication Sequence is successfully finished");
    model_->post_async({0x801B, 0, 0, 0, 0, 0, 0, 0});
    host.run_for(2 * sim::kSecond);
    EXPECT_FALSE(HasLine("Failed collision"));
    EXPECT_EQ(CountLines("HBA's Authentication Sequence is successfully finished"), done + 1);
    EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    EXPECT_EQ(a_->FcspWord & (TV_FCSP_NEGOTIATE_SENT | TV_FCSP_SWITCH_STARTED), 0);
}

// After a run-time transaction the port starts the virtual-fabric exchange only when the FC-SP
// event asked for it (VPFlags bit 29); the firmware sends the EVFP to the F_Port.
TEST_F(FcspPolledTest, EvfpStartsAfterSuccessOnlyWhenTheEventAskedForIt) {
    Lab(sim::fabric::AuthBehaviour::kNormal,
        std::string(reinterpret_cast<const char*>(kOwnKey), 16));
    ASSERT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    const uint32_t port_id = fabric_->find_host_port("hba0")->port_id();
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        const int before = Els(0x7F, 0xFFFFFE).first;
        if (asked)
            a_->VPFlags |= 0x20000000u;
        else
            a_->VPFlags &= ~0x20000000u;
        fabric_->start_authentication(port_id);
        host.run_for(2 * sim::kSecond);
        EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
        EXPECT_EQ(Els(0x7F, 0xFFFFFE).first, before + (asked ? 1 : 0));
    }
}

// A switch that challenges with the 1536-bit group although the port offered only the NULL
// group: the port's Reply carries its public value, and the switch, computing the shared value
// as FC-SP defines it, accepts the port's response and proves its own. Each transaction draws a
// fresh private value.
TEST_F(FcspPolledTest, Group3ChallengeIsAnsweredWithAFreshPublicValueBothWays) {
    Lab(sim::fabric::AuthBehaviour::kNormal,
        std::string(reinterpret_cast<const char*>(kOwnKey), 16), false, 3);
    EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    EXPECT_TRUE(HasLine("HBA's Authentication Sequence is successfully finished"));
    auto replies = [this] {
        std::vector<Bytes> values;
        for (const auto& s : seen_)
            if (s.is_els_request() && s.d_id == 0xFFFFFE && s.payload.size() >= 248 &&
                s.payload[0] == 0x90 && s.payload[2] == 0x11) {
                EXPECT_EQ(Be32(s.payload.data(), 4), 236u);
                EXPECT_EQ(Be32(s.payload.data(), 32), 192u);
                values.emplace_back(s.payload.begin() + 36, s.payload.begin() + 228);
            }
        return values;
    };
    ASSERT_EQ(replies().size(), 1u);
    // The FC-SP event starts a second transaction at run time.
    a_->FcspWord &= USHORT(~TV_FCSP_AUTHENTICATED);
    model_->post_async({0x801B, 0, 0, 0, 0, 0, 0, 0});
    host.run_for(2 * sim::kSecond);
    EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    const auto values = replies();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_NE(values[0], values[1]) << "a fresh private value per transaction";
    EXPECT_FALSE(HasLine("TvFcspReceiveSuccess: Failed response value check"));
}

// An RDP arriving while start-up's transaction waits for the switch is handed to the
// received-ELS path: the transaction goes on and ends authenticated, the RDP is answered.
TEST_F(FcspPolledTest, RdpDuringThePolledTransactionIsAnsweredAndTheTransactionSucceeds) {
    bool sent = false;
    auto rdp_on_reply = [this, &sent](const sim::fabric::Sequence& s) {
        // The port's DHCHAP_Reply: the RDP goes out as the switch answers it.
        if (!sent && s.is_els_request() && s.d_id == 0xFFFFFE && s.payload.size() > 2 &&
            s.payload[0] == 0x90 && s.payload[2] == 0x11) {
            sent = true;
            const uint32_t to = s.s_id;
            host.schedule(0, [this, to] { fabric_->send_rdp(to); });
        }
    };
    extra_tap_ = rdp_on_reply;
    Lab(sim::fabric::AuthBehaviour::kNormal,
        std::string(reinterpret_cast<const char*>(kOwnKey), 16));
    ASSERT_TRUE(sent);
    EXPECT_NE(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    EXPECT_FALSE(HasLine("TvFcspStartAuthentication: Failed authentication"));
    size_t rdp = 0, done = 0;
    const auto lines = Lines();
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find("TvRcvElsPt24: Received RDP Request") != std::string::npos && !rdp)
            rdp = i + 1;
        if (lines[i].find("Authentication Sequence is successfully finished") != std::string::npos)
            done = i + 1;
    }
    ASSERT_NE(rdp, 0u);
    EXPECT_LT(rdp, done) << "the RDP came in during the transaction";
    host.run_for(2 * sim::kSecond);
    size_t answers = 0;
    for (const auto& q : seen_)
        if (q.is_els_reply() && q.d_id == 0xFFFFFE && q.payload.size() == 324 &&
            q.payload[0] == 0x02)
            answers++;
    EXPECT_EQ(answers, 1u) << "the RDP answered at the tick";
}

struct Refusal {
    const char* name;
    sim::fabric::AuthBehaviour behaviour;
    const char* secret;  // the port's secret as the switch knows it
    const char* line;
    bool drop_switch_frames = false;
};

class FcspRefusedTest : public FcspPolledTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FcspRefusedTest, TransactionEndsUnauthenticated) {
    const Refusal& c = GetParam();
    Lab(c.behaviour, c.secret, c.drop_switch_frames);
    EXPECT_EQ(a_->FcspWord & TV_FCSP_AUTHENTICATED, 0);
    EXPECT_EQ(a_->FcspWord & TV_FCSP_POLLED, 0);
    EXPECT_TRUE(HasLine(c.line));
    EXPECT_TRUE(HasLine("TvFcspStartAuthentication: Failed authentication"));
    EXPECT_EQ(Els(0x62, 0xFFFFFD).first, 0) << "no SCR without authentication";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FcspRefusedTest,
    ::testing::Values(
        Refusal{"WrongSecret", sim::fabric::AuthBehaviour::kNormal, "wrong-secret-000",
                "TvFcspReceiveAuthentication: Receive AUTH_REJECT"},
        Refusal{"SwitchRejects", sim::fabric::AuthBehaviour::kReject, "port-secret-0001",
                "TvFcspReceiveAuthentication: Receive AUTH_REJECT"},
        Refusal{"SwitchResponseWrong", sim::fabric::AuthBehaviour::kWrongResponse,
                "port-secret-0001", "TvFcspReceiveSuccess: Failed response value check"},
        // The Negotiate is never accepted: the firmware reports its ELS timed out.
        Refusal{"Silence", sim::fabric::AuthBehaviour::kSilent, "port-secret-0001",
                "TvFcspStartAuthentication: Failed TvFcspSendAuthNegotiate status 2"},
        // The Negotiate is accepted but the Challenge never arrives: the poll's budget ends it.
        Refusal{"NoChallenge", sim::fabric::AuthBehaviour::kNormal, "port-secret-0001",
                "TvFcspPollingForPureIocb: timeout occurs, no pure IOCB is received", true}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// A frame longer than 24 + 248 bytes, stored as byte-reversed words over a PURE entry and five
// continuations: the payload is put back in wire order up to 248 bytes and the whole set is
// taken off the ring.
TEST_F(FcspTest, OverlongFrameIsCollectedInWireOrderAndItsSetConsumed) {
    ConsumeQueue0();
    a_->FcspWord = TV_FCSP_ENABLED | TV_FCSP_POLLED;
    TvQueueDescriptor* q = &a_->QueueDescriptors[0];
    const USHORT first = q->ResponseOut;
    Bytes wire(24 + 320);  // header, then payload byte i = i * 7 + 1
    for (size_t i = 24; i < wire.size(); i++)
        wire[i] = uint8_t((i - 24) * 7 + 1);
    wire[24] = 0x90;  // AUTH_ELS
    Bytes stored(wire.size());
    for (size_t at = 0; at < wire.size(); at += 4)
        for (int b = 0; b < 4; b++)
            stored[at + b] = wire[at + 3 - b];
    // 44 bytes in the PURE entry, then 60 in each of 5 continuations (44 + 300 = 344).
    auto slot = [&](int n) { return q->ResponseRing + 64 * ((first + n) % 64); };
    uint8_t* pure = slot(0);
    std::memset(pure, 0, 64);
    pure[0] = 0x51;
    pure[1] = 6;
    pure[10] = 0xFE;
    pure[11] = 0x07;
    pure[12] = uint8_t(wire.size());
    pure[13] = uint8_t(wire.size() >> 8);
    std::memcpy(pure + 20, stored.data(), 44);
    for (int n = 1; n <= 5; n++) {
        uint8_t* c = slot(n);
        std::memset(c, 0, 64);
        c[0] = 0x10;
        c[1] = 1;
        std::memcpy(c + 4, stored.data() + 44 + 60 * (n - 1), 60);
    }
    std::array<uint8_t, 64> entry{};
    std::array<uint8_t, 256> msg{};
    msg[252] = 0x5C;  // beyond the 252-byte receive buffer
    ULONG result = 9;
    AsDriver(sim::kPassiveLevel,
             [&] { result = TvFcspPollingForPureIocb(a_, entry.data(), msg.data()); });
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Bytes(msg.begin() + 4, msg.begin() + 252),
              Bytes(wire.begin() + 24, wire.begin() + 272));
    EXPECT_EQ(msg[252], 0x5C) << "nothing written past the buffer";
    EXPECT_EQ(q->ResponseOut, (first + 6) % 64);
    for (int n = 0; n <= 5; n++)
        EXPECT_EQ(slot(n)[60] | slot(n)[61] << 8 | slot(n)[62] << 16 | uint32_t(slot(n)[63]) << 24,
                  0xDEADDEADu)
            << "entry " << n;
}

}  // namespace
