// DH-CHAP payloads and computations: byte-exact builders, the selection on AUTH_Negotiate, the
// checks of each received payload with hostile lengths, the responses with and without a DH
// group and the DH values themselves, all checked against libcrypto's digests and numbers.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "crvstor/fcport/objects.h"
#include "crvstor/mgmt/auth/auth.h"
#include "crvstor/testing/crv_fixture.h"
#include "platform/kernel/kernel.h"

#include <bcrypt.h>

namespace {

using Bytes = std::vector<UCHAR>;

const Bytes kLocalWwpn = {0x10, 0x00, 0x00, 0x90, 0xFA, 0x11, 0x22, 0x33};
// The two secrets differ in content and length, so a response computed with the wrong one cannot
// match the expected bytes.
const std::string kLocalSecret = "local-secret-0123";
const std::string kRemoteSecret = "remote-secret-456789";

// Writes the most significant byte first, as the payloads need: 20 becomes 00 00 00 14.
void Put32(Bytes& b, ULONG v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(UCHAR(v >> s));
}
void Put16(Bytes& b, USHORT v) {
    b.push_back(UCHAR(v >> 8));
    b.push_back(UCHAR(v));
}
void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}

// Takes the driver's hash numbers, 1 for MD5 and 2 for SHA-1, not the wire values 5 and 6 that the
// payload helpers take.
Bytes Digest(int hash, const Bytes& message) {
    UCHAR out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(message.data(), message.size(), out, &n, hash == 1 ? EVP_md5() : EVP_sha1(),
               nullptr);
    return Bytes(out, out + n);
}

// H(T || secret || challenge) with the challenge already augmented where a group applies.
Bytes Response(int hash, UCHAR t, const std::string& secret, const Bytes& challenge) {
    Bytes m = {t};
    m.insert(m.end(), secret.begin(), secret.end());
    Append(m, challenge);
    return Digest(hash, m);
}

// libcrypto's own big numbers for the expected DH values.
struct Bn {
    // Each object owns one number and frees it at the end of its scope. Keep these as plain
    // locals, since a copy would free the same number twice.
    BIGNUM* p = BN_new();
    ~Bn() { BN_free(p); }
};

// Takes the driver's group number, 2 to 5. The NULL group is 1 and has no prime, hence the offset
// of 2 into the table.
Bytes Prime(int group) {
    const CrvDhGroupRow& row = CrvDhGroups[group - 2];
    return Bytes(row.prime, row.prime + row.primeLength);
}

// Computes base^exponent mod prime on big-endian byte strings. The result is padded with leading
// zeros to width, because the shared key is hashed at the full length of the prime; an unpadded
// key with a zero first byte would give another digest.
Bytes ModExp(const Bytes& base, const Bytes& exponent, const Bytes& prime, size_t width) {
    Bn b, e, m, r;
    BN_CTX* ctx = BN_CTX_new();
    BN_bin2bn(base.data(), int(base.size()), b.p);
    BN_bin2bn(exponent.data(), int(exponent.size()), e.p);
    BN_bin2bn(prime.data(), int(prime.size()), m.p);
    BN_mod_exp(r.p, b.p, e.p, m.p, ctx);
    BN_CTX_free(ctx);
    Bytes out(width);
    BN_bn2binpad(r.p, out.data(), int(width));
    return out;
}

class AuthMessagesTest : public crv::testing::CrvAdapterTest {
  protected:
    // The base object is a plain buffer of zero bytes of the right size, viewed through Base().
    // Tying the extension to it lets the code under test get from an entry to the number pool and
    // the adapter.
    AuthMessagesTest() : base_(sizeof(BaseDiscoveryObject)) {
        extension_ = std::make_unique<CrvAuthExtension>();
        std::memset(extension_.get(), 0, sizeof(CrvAuthExtension));
        EXPECT_TRUE(CrvAuthInitBigNumPool(&extension_->bigNumbers));
        extension_->adapter = adapter();
        Base()->authenticationExtension = extension_.get();
    }
    // The pool is released while the extension still exists, since members are destroyed only
    // after this body has run.
    ~AuthMessagesTest() override { CrvAuthFreeBigNumPool(&extension_->bigNumbers); }

    BaseDiscoveryObject* Base() { return reinterpret_cast<BaseDiscoveryObject*>(base_.data()); }

    // An entry bound to the test's base, with both secrets and the given priority lists.
    std::unique_ptr<CrvAuthEntry> Entry(Bytes hashes = {1, 2}, Bytes groups = {1, 2, 3, 4, 5}) {
        // The entry is zeroed before the lists are copied, so a list shorter than its array ends
        // at a 0. The copies are not bounded, and a test must not pass more values than the policy
        // arrays hold.
        auto e = std::make_unique<CrvAuthEntry>();
        std::memset(e.get(), 0, sizeof(CrvAuthEntry));
        e->base = Base();
        std::memcpy(e->localWwpn, kLocalWwpn.data(), 8);
        std::memset(e->remoteWwpn, 0xFF, 8);
        e->policy.mode = 2;
        std::copy(hashes.begin(), hashes.end(), e->policy.hashPriority);
        std::copy(groups.begin(), groups.end(), e->policy.dhGroupPriority);
        SetSecret(&e->localSecret, kLocalSecret);
        SetSecret(&e->remoteSecret, kRemoteSecret);
        // Neither the initiator nor the bidirectional flag is set, so a new entry acts as a
        // one-way responder until a test adds them.
        e->flags =
            CRV_AUTH_POLICY_CONFIGURED | CRV_AUTH_LOCAL_SECRET_SET | CRV_AUTH_REMOTE_SECRET_SET;
        // Only the low byte goes into a response, which is why the expected values throughout use
        // 0x37. The non-zero upper bytes would expose code that hashed more of the identifier.
        e->transactionId = 0xFFFFFE37;
        return e;
    }
    // Changes the secret only. The flag that says a secret is set is separate, and a test has to
    // adjust it itself.
    static void SetSecret(CrvAuthSecret* s, const std::string& text) {
        s->length = USHORT(text.size());
        std::memcpy(s->data, text.data(), text.size());
    }
    // The bytes the kernel's random source will hand out next, after a reseed.
    Bytes NextRandom(uint64_t seed, size_t length) {
        // Seeding, drawing and seeding again makes the next draw return the same bytes. Call it
        // right before the code under test, and only where the wanted bytes are the first ones
        // drawn: with a DH group, buildDhchapReply draws its exponent before the challenge.
        sim::kernel::set_random_seed(host, seed);
        Bytes out(length);
        BCryptGenRandom(nullptr, out.data(), ULONG(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        sim::kernel::set_random_seed(host, seed);
        return out;
    }

    std::unique_ptr<CrvAuthExtension> extension_;
    Bytes base_;
};

// An AUTH_Negotiate payload after the initiator's name, as the Part lays it out.
Bytes NegotiateBody(const std::vector<ULONG>& hashes, const std::vector<ULONG>& groups,
                    ULONG protocol = 1) {
    // Builds a body with one protocol entry. For two hashes and two groups the parameters take 24
    // bytes and the length field says 28, because it includes the protocol identifier. The hash
    // count then sits at bytes 14 and 15, which the malformed cases rely on.
    Bytes params;
    Put16(params, 1);
    Put16(params, USHORT(hashes.size()));
    for (ULONG h : hashes)
        Put32(params, h);
    Put16(params, 2);
    Put16(params, USHORT(groups.size()));
    for (ULONG g : groups)
        Put32(params, g);
    Bytes body;
    Put32(body, 1);
    Put32(body, ULONG(params.size() + 4));
    Put32(body, protocol);
    Append(body, params);
    return body;
}

// Each row gives the policy lists in the driver's numbers and the wire values expected from them.
// Hash 2 becomes 6 and hash 1 becomes 5, while groups go down by one. Repeated entries are sent as
// often as they are listed.
TEST_F(AuthMessagesTest, NegotiateListsThePolicyInPriorityOrderAndFallsBackToMd5AndNull) {
    struct Case {
        Bytes hashes, groups;
        std::vector<ULONG> wireHashes, wireGroups;
    } cases[] = {
        {{2, 1}, {1, 3}, {6, 5}, {0, 2}},
        {{1, 3, 2}, {6, 5, 0, 2}, {5, 6}, {4}},  // unknown values skipped
        {{2, 0, 1}, {2, 0, 3}, {6}, {1}},        // the list ends at the first 0
        {{}, {}, {5}, {0}},                      // empty: MD5 and the NULL group alone
        {{9, 9, 9, 9}, {7, 8, 9}, {5}, {0}},
        {{1, 2, 1, 2}, {1, 2, 3, 4, 5, 1, 2, 3}, {5, 6, 5, 6}, {0, 1, 2, 3, 4, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        auto e = Entry(c.hashes, c.groups);
        Bytes expected = {0x00, 0x01, 0x00, 0x08};
        Append(expected, kLocalWwpn);
        Append(expected, NegotiateBody(c.wireHashes, c.wireGroups));
        UCHAR payload[512];
        // The filler shows whether the builder wrote past the length it returned; the byte right
        // after the payload is checked below.
        std::memset(payload, 0xEE, sizeof(payload));
        ULONG length = buildAuthNegotiate(e.get(), payload);
        // The fixed 32 bytes are the 12-byte name, the protocol count, the parameter length, the
        // protocol identifier and the two list headers of 4 bytes each.
        EXPECT_EQ(length, 32 + 4 * c.wireHashes.size() + 4 * c.wireGroups.size());
        EXPECT_EQ(Bytes(payload, payload + length), expected);
        EXPECT_EQ(payload[length], 0xEE);
    }
}

// In the first two rows the peer lists the hashes in the opposite order to the policy, and the
// policy wins. In the third, the policy prefers groups 5, 4 and 3, but the peer offers wire groups
// 0 and 1, so driver group 2 is taken. The last three expect 2 for no group, 3 for no hash and 1
// for no DH-CHAP.
TEST_F(AuthMessagesTest, NegotiateSelectsByOwnPriorityAndNamesWhatIsMissing) {
    struct Case {
        Bytes hashes, groups;
        Bytes body;
        ULONG result;
        UCHAR hash, group;
        ULONG hashLength;
    } cases[] = {
        {{2, 1}, {1}, NegotiateBody({5, 6}, {0}), 0, 2, 1, 20},
        {{1, 2}, {1}, NegotiateBody({6, 5}, {0}), 0, 1, 1, 16},
        {{1}, {5, 4, 3, 2, 1}, NegotiateBody({5}, {0, 1}), 0, 1, 2, 16},
        {{1}, {5, 4, 3}, NegotiateBody({5}, {0, 1}), 2, 0, 0, 0},
        {{2}, {1}, NegotiateBody({5}, {0}), 3, 0, 0, 0},
        {{1}, {1}, NegotiateBody({5}, {0}, 2), 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto e = Entry(c.hashes, c.groups);
        EXPECT_EQ(processAuthNegotiate(e.get(), c.body.data(), ULONG(c.body.size())), c.result);
        // The selection is compared only on success, because a failed call can leave part of it
        // set, such as a hash when no group matched.
        if (c.result == 0) {
            EXPECT_EQ(CrvAuthState(e.get())->hash, c.hash);
            EXPECT_EQ(CrvAuthState(e.get())->group, c.group);
            EXPECT_EQ(CrvAuthState(e.get())->hashLength, c.hashLength);
        }
    }
}

TEST_F(AuthMessagesTest, MalformedNegotiateIsAnIncorrectPayload) {
    // The valid body is 36 bytes long with a parameter length of 28. Each case below breaks one
    // thing in it, so the expected result 6 can be traced to that change.
    const Bytes good = NegotiateBody({5, 6}, {0, 1});
    std::vector<Bytes> bodies;
    bodies.push_back(Bytes(good.begin(), good.begin() + 3));  // under 4 bytes
    bodies.push_back(Bytes(good.begin(), good.begin() + 6));  // no parameter length
    // One byte less leaves 27 bytes for a parameter length of 28.
    bodies.push_back(Bytes(good.begin(), good.end() - 1));    // parameters past the end
    Bytes shortParameter = good;
    shortParameter[7] = 3;  // parameter length under 4
    bodies.push_back(shortParameter);
    Bytes longList = good;
    // The low byte of the count goes from 2 to 64, so the list claims 256 bytes where 20 remain.
    longList[15] = 0x40;  // hash word count beyond the parameters
    bodies.push_back(longList);
    Bytes manyProtocols = good;
    // The count becomes 0xFF000001. The first entry is still accepted, and the second pass finds
    // no bytes left.
    manyProtocols[0] = 0xFF;  // protocol count far beyond what the payload holds
    bodies.push_back(manyProtocols);
    for (size_t i = 0; i < bodies.size(); ++i) {
        auto e = Entry();
        // The copy ends at the given length so that a read beyond it shows under ASan.
        std::vector<UCHAR> exact(bodies[i]);
        EXPECT_EQ(processAuthNegotiate(e.get(), exact.data(), ULONG(exact.size())), 6u) << i;
    }
}

// A DHCHAP_Challenge payload after the responder's name.
Bytes ChallengeBody(ULONG hash, ULONG group, const Bytes& challenge, const Bytes& dh) {
    // Hash and group are wire values. The length fields follow the sizes of the vectors, so a test
    // gets a wrong length by passing a vector of the wrong size.
    Bytes b;
    Put32(b, hash);
    Put32(b, group);
    Put32(b, ULONG(challenge.size()));
    Append(b, challenge);
    Put32(b, ULONG(dh.size()));
    Append(b, dh);
    return b;
}

// Results 3 and 2 stand for an unacceptable hash and group, 6 for a malformed payload. Wire group
// 1 has a 128-byte prime, so a value of 126 bytes fails for not being whole words and one of 132
// for being longer than the prime.
TEST_F(AuthMessagesTest, ChallengeChecksNameHashGroupAndEveryLength) {
    const Bytes ch20(20, 0x5C), ch16(16, 0x3A);
    // Any non-zero filler will do as a DH value here, because this step checks its form and
    // computes nothing with it.
    Bytes dh128(128, 0x11);
    struct Case {
        const char* what;
        Bytes body;
        ULONG result;
    } cases[] = {
        {"SHA-1, NULL", ChallengeBody(6, 0, ch20, {}), 0},
        {"MD5, group 1", ChallengeBody(5, 1, ch16, dh128), 0},
        {"unknown hash", ChallengeBody(7, 0, ch20, {}), 3},
        {"group 5", ChallengeBody(6, 5, ch20, {}), 2},
        {"challenge 16 for SHA-1", ChallengeBody(6, 0, ch16, {}), 6},
        {"NULL with a DH value", ChallengeBody(6, 0, ch20, {1, 2, 3, 4}), 6},
        {"group without DH value", ChallengeBody(6, 1, ch20, {}), 6},
        {"DH value 126 bytes", ChallengeBody(6, 1, ch20, Bytes(126, 7)), 6},
        {"DH value all zero", ChallengeBody(6, 1, ch20, Bytes(128, 0)), 6},
        {"DH value beyond the prime", ChallengeBody(6, 1, ch20, Bytes(132, 7)), 6},
        {"under 12 bytes", Bytes(11, 0), 6},
    };
    for (const Case& c : cases) {
        auto e = Entry();
        // The copy has exactly the payload's length, so a read past the end leaves the allocation.
        Bytes exact(c.body);
        EXPECT_EQ(processDhchapChallenge(e.get(), exact.data(), ULONG(exact.size())), c.result)
            << c.what;
    }
    // Lengths that claim more than the payload holds: every cut of a valid body.
    Bytes valid = ChallengeBody(5, 1, ch16, dh128);
    // The valid body has 160 bytes. Cuts from 12 to 31 leave too little for the challenge and the
    // next length field; from 32 on, the 128-byte DH value no longer fits.
    for (size_t cut = 12; cut < valid.size(); ++cut) {
        auto e = Entry();
        Bytes exact(valid.begin(), valid.begin() + cut);
        EXPECT_EQ(processDhchapChallenge(e.get(), exact.data(), ULONG(cut)), 6u) << cut;
    }
    // A hash or group the peer names but the policy does not list.
    auto md5Only = Entry({1}, {1});
    Bytes sha = ChallengeBody(6, 0, ch20, {});
    EXPECT_EQ(processDhchapChallenge(md5Only.get(), sha.data(), ULONG(sha.size())), 3u);
    Bytes g1 = ChallengeBody(5, 1, ch16, dh128);
    EXPECT_EQ(processDhchapChallenge(md5Only.get(), g1.data(), ULONG(g1.size())), 2u);
}

TEST_F(AuthMessagesTest, ResponderChallengeCarriesFreshRandomBytesAndNoDhValueForNull) {
    auto e = Entry();
    Bytes negotiate = NegotiateBody({6}, {0});
    // The builder reads the hash, its length and the group from the state, so a negotiation has to
    // come first.
    ASSERT_EQ(processAuthNegotiate(e.get(), negotiate.data(), ULONG(negotiate.size())), 0u);
    // The NULL group needs no exponent, so the 20 challenge bytes are the first and only draw.
    Bytes random = NextRandom(77, 20);
    UCHAR payload[512];
    ULONG length = buildDhchapChallenge(e.get(), payload);
    Bytes expected = {0x00, 0x01, 0x00, 0x08};
    Append(expected, kLocalWwpn);
    Append(expected, ChallengeBody(6, 0, random, {}));
    EXPECT_EQ(Bytes(payload, payload + length), expected);
}

// Runs three entries through the same challenge for each hash: one-way, bidirectional, and
// bidirectional without a remote secret. The response is the same in all three, and only what
// follows it changes.
TEST_F(AuthMessagesTest, NullGroupReplyAnswersWithTheLocalSecretAndAsksOnlyWithARemoteSecret) {
    for (int hash : {1, 2}) {
        SCOPED_TRACE(hash);
        const size_t l = hash == 1 ? 16 : 20;
        Bytes ch1(l);
        // Every byte is different, so a shifted or reordered copy of the challenge would change
        // the response.
        for (size_t i = 0; i < l; ++i)
            ch1[i] = UCHAR(0xC0 + i);
        Bytes body = ChallengeBody(hash == 1 ? 5 : 6, 0, ch1, {});
        const Bytes r = Response(hash, 0x37, kLocalSecret, ch1);

        // One-way: the reply holds R, no DH value and no challenge.
        auto e = Entry();
        e->flags |= CRV_AUTH_INITIATOR;
        ASSERT_EQ(processDhchapChallenge(e.get(), body.data(), ULONG(body.size())), 0u);
        UCHAR payload[512];
        ULONG length = buildDhchapReply(e.get(), payload);
        Bytes expected;
        Put32(expected, ULONG(l));
        Append(expected, r);
        Put32(expected, 0);
        Put32(expected, 0);
        EXPECT_EQ(Bytes(payload, payload + length), expected);

        // Bidirectional: Ch2 from the random source.
        auto b = Entry();
        b->flags |= CRV_AUTH_INITIATOR | CRV_AUTH_BIDIRECTIONAL;
        ASSERT_EQ(processDhchapChallenge(b.get(), body.data(), ULONG(body.size())), 0u);
        // Taken after the challenge was processed and just before the reply is built, so that Ch2
        // is the next draw.
        Bytes ch2 = NextRandom(91, l);
        length = buildDhchapReply(b.get(), payload);
        expected.erase(expected.end() - 4, expected.end());  // the challenge length
        Put32(expected, ULONG(l));
        Append(expected, ch2);
        EXPECT_EQ(Bytes(payload, payload + length), expected);

        // Bidirectional asked for without a remote secret: nothing to check an answer with.
        auto u = Entry();
        u->flags =
            (u->flags | CRV_AUTH_INITIATOR | CRV_AUTH_BIDIRECTIONAL) & ~CRV_AUTH_REMOTE_SECRET_SET;
        ASSERT_EQ(processDhchapChallenge(u.get(), body.data(), ULONG(body.size())), 0u);
        length = buildDhchapReply(u.get(), payload);
        // The response with its length field, then two zero lengths: no DH value and no challenge.
        // The last byte belongs to the challenge length.
        EXPECT_EQ(length, 4 + l + 8);
        EXPECT_EQ(payload[length - 1], 0);
        // The builder must also drop the flag, or the entry would later wait for an answer it
        // never asked for.
        EXPECT_EQ(u->flags & CRV_AUTH_BIDIRECTIONAL, 0);
    }
}

// A DHCHAP_Reply payload.
Bytes ReplyBody(const Bytes& response, const Bytes& dh, const Bytes& ch2) {
    // Empty vectors give zero length fields, which is how a reply says that it has no DH value or
    // no challenge.
    Bytes b;
    Put32(b, ULONG(response.size()));
    Append(b, response);
    Put32(b, ULONG(dh.size()));
    Append(b, dh);
    Put32(b, ULONG(ch2.size()));
    Append(b, ch2);
    return b;
}

class ResponderTest : public AuthMessagesTest {
  protected:
    // A responder entry that selected SHA-1 and the NULL group and sent Ch1.
    std::unique_ptr<CrvAuthEntry> Responder(Bytes* ch1) {
        // The policy puts MD5 first, but the peer offers only SHA-1, so that is what gets
        // selected.
        auto e = Entry();
        Bytes negotiate = NegotiateBody({6}, {0});
        EXPECT_EQ(processAuthNegotiate(e.get(), negotiate.data(), ULONG(negotiate.size())), 0u);
        UCHAR payload[512];
        // The challenge starts at byte 24, after the 12-byte name and the hash, group and length
        // fields. It is random, so it has to be read back from the payload before a test can
        // answer it.
        buildDhchapChallenge(e.get(), payload);
        *ch1 = Bytes(payload + 24, payload + 44);
        return e;
    }
};

TEST_F(ResponderTest, ReplyIsCheckedWithTheRemoteSecretAndTheBidirectionalAnswerKept) {
    Bytes ch1;
    auto e = Responder(&ch1);
    const Bytes ch2(20, 0x42);
    // The test plays the peer. The peer answers with its own secret, which the driver holds as the
    // remote one.
    Bytes body = ReplyBody(Response(2, 0x37, kRemoteSecret, ch1), {}, ch2);
    ASSERT_EQ(processDhchapReply(e.get(), body.data(), ULONG(body.size())), 0u);
    EXPECT_NE(e->flags & CRV_AUTH_BIDIRECTIONAL, 0);
    UCHAR payload[64];
    // The answer in the Success payload was computed while the reply was processed. It uses the
    // local secret over the peer's challenge.
    ULONG length = buildDhchapSuccess(e.get(), payload);
    Bytes expected;
    Put32(expected, 20);
    Append(expected, Response(2, 0x37, kLocalSecret, ch2));
    EXPECT_EQ(Bytes(payload, payload + length), expected);

    // A reply without a challenge makes the exchange one-way, so the Success payload is just a
    // zero length.
    auto one = Responder(&ch1);
    body = ReplyBody(Response(2, 0x37, kRemoteSecret, ch1), {}, {});
    ASSERT_EQ(processDhchapReply(one.get(), body.data(), ULONG(body.size())), 0u);
    EXPECT_EQ(one->flags & CRV_AUTH_BIDIRECTIONAL, 0);
    length = buildDhchapSuccess(one.get(), payload);
    EXPECT_EQ(Bytes(payload, payload + length), Bytes(4, 0));
}

// Each case expects 5, the failed response, and not the malformed payload result. Apart from the
// wrong secret, the responses are correct for the remote secret the entry holds, so the refusal
// must come from the rule the row names.
TEST_F(ResponderTest, WrongEqualOrUnsetSecretsAndAReplayedChallengeFail) {
    struct Case {
        const char* what;
        std::string secretForResponse;
        bool equalSecrets, unsetRemote, ch2IsCh1;
        ULONG result;
    } cases[] = {
        {"wrong secret", "not-the-secret", false, false, false, 5},
        {"equal secrets", kLocalSecret, true, false, false, 5},
        {"no remote secret (empty)", "", false, true, false, 5},
        {"Ch2 equals Ch1", kRemoteSecret, false, false, true, 5},
    };
    for (const Case& c : cases) {
        Bytes ch1;
        auto e = Responder(&ch1);
        if (c.equalSecrets)
            SetSecret(&e->remoteSecret, kLocalSecret);
        // With the secret emptied the response would match a plain computation, so only the
        // cleared flag can make the check fail.
        if (c.unsetRemote) {
            e->flags &= ~CRV_AUTH_REMOTE_SECRET_SET;
            SetSecret(&e->remoteSecret, "");
        }
        Bytes body =
            ReplyBody(Response(2, 0x37, c.secretForResponse, ch1), {}, c.ch2IsCh1 ? ch1 : Bytes{});
        EXPECT_EQ(processDhchapReply(e.get(), body.data(), ULONG(body.size())), c.result) << c.what;
    }
}

TEST_F(ResponderTest, TruncatedOrMislabelledRepliesAreIncorrectPayloads) {
    // Three mislabelled replies, then every cut of a valid bidirectional one (52 bytes); each
    // against a fresh responder and with that responder's own correct response.
    for (size_t i = 0; i < 3 + 52; ++i) {
        Bytes ch1;
        auto e = Responder(&ch1);
        // Each pass has a new random challenge, so the response is computed afresh. A correct one
        // matters for the later cuts and for Ch2 of the wrong length, which are reached only after
        // the response has been verified.
        const Bytes r = Response(2, 0x37, kRemoteSecret, ch1);
        Bytes body;
        if (i == 0) {
            body = ReplyBody(Bytes(16, 1), {}, {});  // a 16-byte response for SHA-1
        } else if (i == 1) {
            body = ReplyBody(r, {1, 2, 3, 4}, {});  // a DH value in the NULL group
        } else if (i == 2) {
            body = ReplyBody(r, {}, Bytes(16, 0x42));  // Ch2 of the wrong length
        } else {
            Bytes valid = ReplyBody(r, {}, Bytes(20, 0x42));
            ASSERT_EQ(valid.size(), 52u);
            // Passes 3 to 54 give lengths from 0 to 51. Up to 27 bytes the response and the DH
            // length do not fit, up to 31 the challenge length is cut, and from 32 on Ch2 itself
            // is too short.
            body.assign(valid.begin(), valid.begin() + (i - 3));
        }
        EXPECT_EQ(processDhchapReply(e.get(), body.data(), ULONG(body.size())), 6u) << i;
    }
}

TEST_F(AuthMessagesTest, SuccessIsVerifiedOnlyByABidirectionalInitiator) {
    Bytes ch1(20, 0x21);
    Bytes challenge = ChallengeBody(6, 0, ch1, {});
    auto e = Entry();
    e->flags |= CRV_AUTH_INITIATOR | CRV_AUTH_BIDIRECTIONAL;
    ASSERT_EQ(processDhchapChallenge(e.get(), challenge.data(), ULONG(challenge.size())), 0u);
    // Predicts the challenge that buildDhchapReply is about to draw. The NULL group takes no
    // exponent first.
    Bytes ch2 = NextRandom(5, 20);
    UCHAR payload[512];
    buildDhchapReply(e.get(), payload);
    Bytes good;
    Put32(good, 20);
    // The responder answers with its own secret, which is the initiator's remote one. The response
    // made with the local secret below must therefore fail with 5.
    Append(good, Response(2, 0x37, kRemoteSecret, ch2));
    EXPECT_EQ(processDhchapSuccess(e.get(), good.data(), ULONG(good.size())), 0u);
    Bytes wrong;
    Put32(wrong, 20);
    Append(wrong, Response(2, 0x37, kLocalSecret, ch2));
    EXPECT_EQ(processDhchapSuccess(e.get(), wrong.data(), ULONG(wrong.size())), 5u);
    Bytes truncated(good.begin(), good.end() - 1);
    // The length field still says 20, but only 19 bytes follow it.
    EXPECT_EQ(processDhchapSuccess(e.get(), truncated.data(), ULONG(truncated.size())), 6u);
    EXPECT_EQ(processDhchapSuccess(e.get(), good.data(), 3), 6u);

    // An initiator that asked for no answer accepts the zero length alone. The well-formed 24-byte
    // payload that passed above is now malformed.
    auto one = Entry();
    one->flags |= CRV_AUTH_INITIATOR;
    Bytes zero(4, 0);
    EXPECT_EQ(processDhchapSuccess(one.get(), zero.data(), 4), 0u);
    EXPECT_EQ(processDhchapSuccess(one.get(), good.data(), ULONG(good.size())), 6u);
}

// ---- Diffie-Hellman ----

TEST_F(AuthMessagesTest, GroupTableHoldsFourPrimesOfTheirBitLengths) {
    // Table row g belongs to wire group g + 1 and driver group g + 2. The byte lengths that follow
    // are 128, 160, 192 and 256.
    const int bits[] = {1024, 1280, 1536, 2048};
    BN_CTX* ctx = BN_CTX_new();
    for (int g = 0; g < 4; ++g) {
        const CrvDhGroupRow& row = CrvDhGroups[g];
        EXPECT_EQ(Bytes(row.groupId, row.groupId + 4), (Bytes{0, 0, 0, UCHAR(g + 1)}));
        EXPECT_EQ(row.primeLength, ULONG(bits[g] / 8));
        Bn p;
        BN_bin2bn(row.prime, int(row.primeLength), p.p);
        EXPECT_EQ(BN_num_bits(p.p), bits[g]);
        // The result 1 means the number is prime as far as the test can tell; 0 would mean
        // composite and -1 an error.
        EXPECT_EQ(BN_check_prime(p.p, ctx, nullptr), 1) << "group " << g + 1;
    }
    BN_CTX_free(ctx);
}

// For each group the initiator's reply is checked with numbers the test computes itself: the
// challenge carries g^a for an exponent a the test chose, so Z = (g^y)^a.
TEST_F(AuthMessagesTest, EachGroupAugmentsTheResponseWithTheSharedKey) {
    const Bytes a = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                     0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    for (int group = 2; group <= 5; ++group) {
        for (int hash : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "group " << group << " hash " << hash);
            const Bytes p = Prime(group);
            const size_t l = hash == 1 ? 16 : 20;
            // The generator is 2 for every group.
            Bytes ga = ModExp({2}, a, p, p.size());
            Bytes ch1(l, UCHAR(0x90 + group));
            Bytes body = ChallengeBody(hash == 1 ? 5 : 6, ULONG(group - 1), ch1, ga);
            auto e = Entry();
            e->flags |= CRV_AUTH_INITIATOR;
            ASSERT_EQ(processDhchapChallenge(e.get(), body.data(), ULONG(body.size())), 0u);
            UCHAR payload[512];
            ULONG length = buildDhchapReply(e.get(), payload);
            ASSERT_GE(length, 4 + l + 4);
            // The DH value length follows the response, so it starts at 4 + l. It is read back
            // because the driver chooses its exponent at random and the value may lack leading
            // words.
            ULONG v = ULONG(payload[4 + l]) << 24 | ULONG(payload[5 + l]) << 16 |
                      ULONG(payload[6 + l]) << 8 | payload[7 + l];
            ASSERT_EQ(v % 4, 0u);
            ASSERT_LE(v, p.size());
            ASSERT_GT(v, 0u);
            Bytes gy(payload + 8 + l, payload + 8 + l + v);
            // The test knows a but not the driver's y, and still reaches the same key from g^y. It
            // is padded to the prime's length, as the driver hashes it.
            Bytes z = ModExp(gy, a, p, p.size());
            Bytes augmented = ch1;
            Append(augmented, z);
            // The digest of challenge and key takes the place of the challenge in the response.
            Bytes expected = Response(hash, 0x37, kLocalSecret, Digest(hash, augmented));
            EXPECT_EQ(Bytes(payload + 4, payload + 4 + l), expected);
            // The closing 4 bytes are the zero challenge length of a one-way reply.
            EXPECT_EQ(length, 4 + l + 4 + v + 4);
        }
    }
}

// Both sides of the driver against each other, for every group, then the responder's check
// against a reply the test computes from the responder's g^x and its own exponent b.
TEST_F(AuthMessagesTest, ResponderVerifiesTheAugmentedReplyOfEachGroup) {
    const Bytes b = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (int group = 2; group <= 5; ++group) {
        SCOPED_TRACE(group);
        const Bytes p = Prime(group);
        auto responder = Entry();
        // Offers a single group, given in wire numbers, so the selection has no other choice.
        Bytes negotiate = NegotiateBody({6}, {ULONG(group - 1)});
        ASSERT_EQ(processAuthNegotiate(responder.get(), negotiate.data(), ULONG(negotiate.size())),
                  0u);
        UCHAR challenge[512];
        ULONG length = buildDhchapChallenge(responder.get(), challenge);
        Bytes ch1(challenge + 24, challenge + 44);
        ULONG v = ULONG(challenge[44]) << 24 | ULONG(challenge[45]) << 16 |
                  ULONG(challenge[46]) << 8 | challenge[47];
        // 48 bytes come before the DH value: the name with 12, the hash, group and length fields
        // with 12, the challenge with 20 and the value length with 4.
        ASSERT_EQ(length, 48 + v);
        Bytes gx(challenge + 48, challenge + 48 + v);

        Bytes gb = ModExp({2}, b, p, p.size());
        // The responder gets the same key the other way round, raising g^b to its own x.
        Bytes z = ModExp(gx, b, p, p.size());
        Bytes augmented = ch1;
        Append(augmented, z);
        Bytes reply = ReplyBody(Response(2, 0x37, kRemoteSecret, Digest(2, augmented)), gb, {});
        EXPECT_EQ(processDhchapReply(responder.get(), reply.data(), ULONG(reply.size())), 0u);

        // And the driver's own initiator, with the secrets swapped, answers it too.
        auto again = Entry();
        // A new responder is used because processing a reply has already replaced the peer's value
        // in the first one's state with the key.
        ASSERT_EQ(processAuthNegotiate(again.get(), negotiate.data(), ULONG(negotiate.size())), 0u);
        length = buildDhchapChallenge(again.get(), challenge);
        auto initiator = Entry();
        // One side's local secret is the other side's remote secret. Without the swap, the
        // initiator would answer with a secret the responder does not expect.
        SetSecret(&initiator->localSecret, kRemoteSecret);
        SetSecret(&initiator->remoteSecret, kLocalSecret);
        initiator->flags |= CRV_AUTH_INITIATOR;
        // The checks take the payload without the 12-byte name that the builder puts in front.
        ASSERT_EQ(processDhchapChallenge(initiator.get(), challenge + 12, length - 12), 0u);
        UCHAR answer[512];
        ULONG answerLength = buildDhchapReply(initiator.get(), answer);
        EXPECT_EQ(processDhchapReply(again.get(), answer, answerLength), 0u);
    }
}

// Known answers without any random exponent: 2^2024 has 254 significant bytes and 2^2032 has
// 255, both below the 2,048-bit prime; with the exponent 1 the key is the peer's value itself.
TEST_F(AuthMessagesTest, DhValuesArePaddedToWholeWordsAndKeysToThePrimeLength) {
    auto e = Entry();
    CrvAuthProtocolState* state = CrvAuthState(e.get());
    // Group and exponent are set by hand, so the results are known powers of 2 and do not depend
    // on a random draw.
    state->group = 5;
    struct Case {
        ULONG exponent;
        size_t significant;
    } cases[] = {{2024, 254}, {2032, 255}, {2040, 256}};
    for (const Case& c : cases) {
        std::memset(state->exponent, 0, 16);  // the exponent is the entry's; set it directly
        // The exponent is a 16-byte big-endian number, and these values fit in its last two bytes:
        // 2024 is 07 E8.
        state->exponent[14] = UCHAR(c.exponent >> 8);
        state->exponent[15] = UCHAR(c.exponent);
        UCHAR out[256];
        ASSERT_EQ(makeDHValue(e.get(), out), 256u);
        Bytes expected(256, 0);
        // The exponents are multiples of 8, so the top byte of the power is 01 and the rest are
        // zero. For 254 significant bytes it stands at index 2, behind two bytes of padding.
        expected[256 - c.significant] = 0x01;
        EXPECT_EQ(Bytes(out, out + 256), expected) << c.exponent;
    }
    state->group = 2;
    std::memset(state->exponent, 0, 16);
    state->exponent[15] = 3;  // 2^3 = 8: one byte, sent as one word
    UCHAR out[256];
    ASSERT_EQ(makeDHValue(e.get(), out), 4u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 8}));

    state->group = 5;
    std::memset(state->exponent, 0, 16);
    state->exponent[15] = 1;
    state->peerDhLength = 256;
    // The first byte stays 0, so the number has only 255 significant bytes. The key must still
    // come back with 256, including that leading zero.
    std::memset(state->peerDh, 0, 256);
    for (int i = 1; i < 256; ++i)
        state->peerDh[i] = UCHAR(i);
    // Copied beforehand, because makeDHKey writes its result over the peer's value.
    Bytes peer(state->peerDh, state->peerDh + 256);
    EXPECT_EQ(makeDHKey(e.get(), state->peerDh), 256u);
    EXPECT_EQ(Bytes(state->peerDh, state->peerDh + 256), peer);
}

// When no number is free, makeDHValue returns a length of 0. Once the pool is restored the same
// entry works again, and 2^5 = 32 is sent as one 4-byte word.
TEST_F(AuthMessagesTest, AnEmptyPoolGivesNoDhValue) {
    auto e = Entry();
    CrvAuthState(e.get())->group = 3;
    CrvAuthState(e.get())->exponent[15] = 5;
    const ULONG64 taken = extension_->bigNumbers.inUse;
    extension_->bigNumbers.inUse = ~0ULL;  // every number taken, as by computations in flight
    UCHAR out[256];
    EXPECT_EQ(makeDHValue(e.get(), out), 0u);
    extension_->bigNumbers.inUse = taken;
    EXPECT_EQ(makeDHValue(e.get(), out), 4u);
    // The bitmap matches its earlier state, so the computation gave back every number it took.
    EXPECT_EQ(extension_->bigNumbers.inUse, taken);
}

TEST_F(AuthMessagesTest, RandomBytesComeFromTheKernelSourceAndFallBackWhenItFails) {
    auto e = Entry();
    Bytes expected = NextRandom(404, 20);
    UCHAR out[24];
    // The filler after the 20 or 16 bytes shows that nothing beyond the length for that kind is
    // written.
    std::memset(out, 0xEE, sizeof(out));
    makeAuthRandomBytes(e.get(), out, 2);
    EXPECT_EQ(Bytes(out, out + 20), expected);
    EXPECT_EQ(out[20], 0xEE);
    expected = NextRandom(405, 16);
    std::memset(out, 0xEE, sizeof(out));
    makeAuthRandomBytes(e.get(), out, 1);
    EXPECT_EQ(Bytes(out, out + 16), expected);
    EXPECT_EQ(out[16], 0xEE);

    host.faults().arm("BCryptGenRandom", 2);
    // This holds the 16 bytes of the last draw followed by four filler bytes, and serves only as a
    // value the fallback has to differ from.
    Bytes first(out, out + 20);
    makeAuthRandomBytes(e.get(), out, 2);
    Bytes fallback(out, out + 20);
    makeAuthRandomBytes(e.get(), out, 2);
    EXPECT_NE(Bytes(out, out + 20), fallback);  // the counter moves the seed
    EXPECT_NE(fallback, first);
}

}  // namespace
