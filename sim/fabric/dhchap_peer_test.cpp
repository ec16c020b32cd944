// The switch's DH-CHAP peer against a host side written here from FC-SP (OpenSSL for the
// hashes and the Diffie-Hellman arithmetic): both roles, MD5 and SHA-1, the NULL group and a
// DH group, bidirectional proofs, and the peer's misbehaviours on demand.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include "sim/fabric/fabric_testing.h"
#include "sim/fabric/wire.h"

namespace sim::fabric::testing {
namespace {

using wire::put16;
using wire::put32;
using wire::put64;

// FC-SP DH group 2 (1280-bit prime, generator 2).
const char* kGroup2Prime =
    "D77946826E811914B39401D56A0A7843A8E7575D738C672A090AB1187D690DC43872FC06A7B6A43F3B95BEAEC7DF04"
    "B9"
    "D242EBDC481111283216CE816E004B786C5FCE856780D41837D95AD787A50BBE90BD3A9C98AC0F5FC0DE744B1CDE18"
    "91"
    "690894BC1F65E00DE15B4B2AA6D87100C9ECC2527E45EB849DEB14BB2049B163EA04187FD27C1BD9C7958CD40CE706"
    "7A"
    "9C024F9B7C5A0B4F5003686161F0605B";

// Identifier 6 selects SHA-1 and every other value MD5, which the tests pass as 5.
Bytes hash(uint32_t id, const Bytes& in) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, id == 6 ? EVP_sha1() : EVP_md5(), nullptr);
    out.resize(n);
    return out;
}

// Only the low byte of the transaction identifier goes into the hash. For a DH group the caller
// must pass the challenge already hashed with the shared value.
Bytes chap(uint32_t id, uint32_t tid, const std::string& secret, const Bytes& challenge) {
    Bytes in{uint8_t(tid)};
    in.insert(in.end(), secret.begin(), secret.end());
    in.insert(in.end(), challenge.begin(), challenge.end());
    return hash(id, in);
}

// base^e mod p, 160 bytes.
Bytes modexp(const Bytes& base, const Bytes& e) {
    BIGNUM *p = nullptr, *b = BN_bin2bn(base.data(), int(base.size()), nullptr),
           *x = BN_bin2bn(e.data(), int(e.size()), nullptr), *r = BN_new();
    // Starting from a null pointer, this call allocates the number, so it is freed below with the
    // others.
    BN_hex2bn(&p, kGroup2Prime);
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_exp(r, b, x, p, ctx);
    // 1280 bits are 160 bytes; shorter results get zeros on the left, as the shared value must
    // have the same bytes on both sides.
    Bytes out(160);
    BN_bn2binpad(r, out.data(), 160);
    BN_CTX_free(ctx);
    BN_free(p);
    BN_free(b);
    BN_free(x);
    BN_free(r);
    return out;
}

// The length and the identifier fill bytes 4 to 11 before the body is appended, so the body starts
// at byte 12. Offsets inside a body are therefore 12 lower than in the whole message.
Bytes auth(uint8_t code, uint32_t tid, const Bytes& body) {
    Bytes b = {0x90, 0x00, code, 0x01};
    size_t at = b.size();
    put32(b, at, uint32_t(body.size()));
    put32(b, 8, tid);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The protocol count at 12 here is byte 24 of the message. One hash and one group give a protocol
// length of 12 + 4 + 4 = 20 and a body of 40 bytes.
Bytes negotiate_body(Wwn name, std::vector<uint32_t> hashes, std::vector<uint32_t> groups) {
    Bytes b;
    put16(b, 0, 1);
    put16(b, 2, 8);
    put64(b, 4, name);
    put32(b, 12, 1);
    put32(b, 16, uint32_t(12 + 4 * hashes.size() + 4 * groups.size()));
    put32(b, 20, 1);
    put16(b, 24, 1);
    put16(b, 26, uint16_t(hashes.size()));
    size_t at = 28;
    for (uint32_t h : hashes)
        put32(b, at, h), at += 4;
    put16(b, at, 2);
    put16(b, at + 2, uint16_t(groups.size()));
    at += 4;
    for (uint32_t g : groups)
        put32(b, at, g), at += 4;
    return b;
}

// Plays the host by hand: a test calls configure() and then login(), and exchanges raw messages
// through step().
class DhchapTest : public FabricTest {
  protected:
    // Must be declared before `n`, whose initialiser attaches the port to this switch.
    Switch& sw = add_switch("sw1", 1);
    std::unique_ptr<ScriptedNport> n = nport("hba", make_wwpn(1), &sw, 0);
    const std::string host_secret = "host-secret-0123";
    const std::string switch_secret = "switch-secret-45";

    // Call it before login(), because the configuration already decides how the FLOGI is answered.
    // The hash list keeps its default, and the default groups are the NULL group and group 2.
    void configure(AuthBehaviour b = AuthBehaviour::kNormal,
                   std::vector<uint32_t> groups = {0, 2}) {
        AuthConfig c;
        c.required = true;
        c.host_secret = host_secret;
        c.switch_secret = switch_secret;
        c.dh_groups = std::move(groups);
        c.behaviour = b;
        sw.set_auth(c);
    }
    void login() {
        ASSERT_TRUE(n->link_up());
        ASSERT_TRUE(n->flogi(true));
    }
    // Sends one AUTH_ELS and expects the LS_ACC; returns the switch's next AUTH_ELS, if any.
    std::optional<Sequence> step(const Bytes& message) {
        // Counted before sending, since the switch's next message may arrive while els() is still
        // waiting for the LS_ACC.
        size_t before = n->unsolicited.size();
        auto acc = n->els(kFabricLoginServer, message);
        EXPECT_TRUE(acc && acc->command() == els::kLsAcc);
        // No further message within 5 ms of waiting is a valid outcome and gives nullopt. When
        // several arrive, the last one received is returned.
        if (!n->wait_unsolicited(before + 1, 5 * kMillisecond))
            return std::nullopt;
        return n->unsolicited.back();
    }
    // Tries a PLOGI to the name server, so a test sees the effect of authentication and not just
    // the recorded state.
    bool name_server_open() {
        Bytes plogi(116, 0);
        plogi[0] = els::kPlogi;
        auto r = n->els(kDirectoryServer, plogi);
        return r && r->command() == els::kLsAcc;
    }
};

TEST_F(DhchapTest, HostStartsMd5NullGroupAndIsAuthenticated) {
    configure();
    login();
    // Must be read before the next exchange, while the FLOGI's accept is still the last sequence
    // received.
    auto acc = n->received.back();
    EXPECT_EQ(acc.payload[9] & 0x20, 0x20);  // the fabric asks for security
    Bytes plogi(116, 0);
    plogi[0] = els::kPlogi;
    auto refused = n->els(kDirectoryServer, plogi);
    ASSERT_TRUE(refused);
    // Before authentication the name server answers with LS_RJT, so the accept near the end of
    // this test can only come from the exchange in between.
    EXPECT_EQ(refused->payload, hex("01 00 00 00 00 09 48 00"));
    EXPECT_EQ(fabric.auth_state(0x010000), Fabric::AuthState::kNotAuthenticated);

    const uint32_t tid = 0x11223344;
    auto challenge = step(auth(0x0B, tid, negotiate_body(make_wwnn(1), {5}, {0})));
    ASSERT_TRUE(challenge);
    const Bytes& c = challenge->payload;
    EXPECT_EQ(challenge->s_id, kFabricLoginServer);
    EXPECT_EQ(slice(c, 0, 4), hex("90 00 10 01"));
    // 28 fixed bytes after the header and the 16-byte MD5 challenge; there is no DH value.
    EXPECT_EQ(be32(c, 4), 44u);
    EXPECT_EQ(be32(c, 8), tid);
    EXPECT_EQ(slice(c, 12, 12), hex("00 01 00 08  10 00 00 00 5e 00 00 01"));  // switch name
    // Hash 5, group 0 and a challenge length of 16.
    EXPECT_EQ(slice(c, 24, 12), hex("00 00 00 05  00 00 00 00  00 00 00 10"));
    EXPECT_EQ(be32(c, 52), 0u);  // no DH value
    Bytes ch = slice(c, 36, 16);

    // The body is a response length, 16 response bytes and two zero lengths: 4 + 16 + 4 + 4 = 28
    // bytes.
    Bytes reply;
    put32(reply, 0, 16);
    Bytes r = chap(5, tid, host_secret, ch);
    reply.insert(reply.end(), r.begin(), r.end());
    put32(reply, 20, 0);  // DH value length
    put32(reply, 24, 0);  // no challenge: one-way
    auto success = step(auth(0x11, tid, reply));
    ASSERT_TRUE(success);
    // The host sent no challenge, so the switch's message has an empty response.
    EXPECT_EQ(success->payload, auth(0x12, tid, hex("00 00 00 00")));
    Bytes ns(116, 0);
    ns[0] = els::kPlogi;
    EXPECT_EQ(n->els(kDirectoryServer, ns)->command(), els::kLsAcc);
    EXPECT_EQ(fabric.auth_state(0x010000), Fabric::AuthState::kAuthenticated);
}

TEST_F(DhchapTest, BidirectionalSha1WithDhGroupProvesBothSides) {
    configure();
    login();
    const uint32_t tid = 0x000000A7;
    auto challenge = step(auth(0x0B, tid, negotiate_body(make_wwnn(1), {6}, {2})));
    ASSERT_TRUE(challenge);
    const Bytes& c = challenge->payload;
    ASSERT_EQ(be32(c, 24), 6u);
    ASSERT_EQ(be32(c, 28), 2u);
    ASSERT_EQ(be32(c, 32), 20u);
    Bytes ch = slice(c, 36, 20);
    // The DH length follows the 20-byte challenge: 36 + 20 = 56, and the value starts at 60.
    ASSERT_EQ(be32(c, 56), 160u);
    Bytes gx = slice(c, 60, 160);

    Bytes y = hex("0102030405060708090a0b0c0d0e0f10");
    Bytes gy = modexp(hex("02"), y);
    // The switch's public value raised to the host's exponent equals what the switch computes from
    // gy and its own exponent, so Z never crosses the wire.
    Bytes z = modexp(gx, y);
    // Gives C' = H(C || Z), which takes the place of the plain challenge whenever a DH group is in
    // use.
    auto prime = [&](const Bytes& challenge_bytes) {
        Bytes in = challenge_bytes;
        in.insert(in.end(), z.begin(), z.end());
        return hash(6, in);
    };
    Bytes c2 = hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4");
    Bytes body;
    put32(body, 0, 20);
    Bytes r = chap(6, tid, host_secret, prime(ch));
    body.insert(body.end(), r.begin(), r.end());
    // Writing at the current size appends. The DH length lands at body offset 24 and the challenge
    // length at 28 + 160 = 188.
    put32(body, body.size(), 160);
    body.insert(body.end(), gy.begin(), gy.end());
    put32(body, body.size(), 20);
    body.insert(body.end(), c2.begin(), c2.end());
    auto success = step(auth(0x11, tid, body));
    ASSERT_TRUE(success);
    const Bytes& s = success->payload;
    ASSERT_EQ(s[2], 0x12);
    ASSERT_EQ(be32(s, 12), 20u);
    // The switch's proof covers the host's challenge c2 and uses the switch's secret, not the
    // host's.
    EXPECT_EQ(slice(s, 16, 20), chap(6, tid, switch_secret, prime(c2)));
    // The host accepts the switch's proof; the transaction ends authenticated.
    auto acc = n->els(kFabricLoginServer, auth(0x12, tid, hex("00 00 00 00")));
    EXPECT_EQ(acc->command(), els::kLsAcc);
    EXPECT_TRUE(name_server_open());
}

TEST_F(DhchapTest, WrongSecretIsRejectedAndTheNameServerStaysClosed) {
    configure();
    login();
    auto challenge = step(auth(0x0B, 7, negotiate_body(make_wwnn(1), {5}, {0})));
    ASSERT_TRUE(challenge);
    Bytes body;
    put32(body, 0, 16);
    // Everything but the secret is valid, so the digest comparison alone causes the rejection.
    Bytes r = chap(5, 7, "not-the-secret!!", slice(challenge->payload, 36, 16));
    body.insert(body.end(), r.begin(), r.end());
    put32(body, 20, 0);
    put32(body, 24, 0);
    auto rej = step(auth(0x11, 7, body));
    ASSERT_TRUE(rej);
    // Reason 1 with explanation 5, authentication failed, under the host's transaction identifier.
    EXPECT_EQ(rej->payload, auth(0x0A, 7, hex("01 05 00 00")));
    EXPECT_FALSE(name_server_open());
    EXPECT_EQ(fabric.auth_state(0x010000), Fabric::AuthState::kNotAuthenticated);
}

// One proposal that the switch cannot use, and the reason, explanation and two zero bytes it must
// answer with.
struct NegotiationCase {
    const char* name;
    std::vector<uint32_t> hashes, groups;
    const char* reject;  // AUTH_Reject body
};

class DhchapNegotiationTest : public DhchapTest,
                              public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(DhchapNegotiationTest, UnusableProposalIsRejectedWithItsExplanation) {
    // Only the NULL group is configured, so the offer of group 4 has no match, while hash 7
    // already fails before the groups are compared.
    configure(AuthBehaviour::kNormal, {0});
    login();
    auto rej =
        step(auth(0x0B, 9, negotiate_body(make_wwnn(1), GetParam().hashes, GetParam().groups)));
    ASSERT_TRUE(rej);
    EXPECT_EQ(rej->payload, auth(0x0A, 9, hex(GetParam().reject)));
}

// Both cases have reason 2; the explanation tells them apart, 3 for the hash and 2 for the group.
INSTANTIATE_TEST_SUITE_P(Proposals, DhchapNegotiationTest,
                         ::testing::Values(NegotiationCase{"UnknownHash", {7}, {0}, "02 03 00 00"},
                                           NegotiationCase{
                                               "UnusableGroup", {5}, {4}, "02 02 00 00"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DhchapTest, SwitchStartsAndBothSidesProveThemselves) {
    configure();
    login();
    // Taken before the start, so the wait below is for the switch's own AUTH_Negotiate and not for
    // an earlier message.
    size_t before = n->unsolicited.size();
    fabric.start_authentication(n->id());
    ASSERT_TRUE(n->wait_unsolicited(before + 1));
    const Sequence neg = n->unsolicited.back();
    ASSERT_EQ(neg.payload[2], 0x0B);
    uint32_t tid = be32(neg.payload, 8);
    // One protocol of 12 + 8 + 8 = 28 bytes, hex 1c, with identifier 1. Its first parameter has
    // two words, which put SHA-1 (6) ahead of MD5 (5).
    EXPECT_EQ(slice(neg.payload, 24, 24), hex("00 00 00 01  00 00 00 1c  00 00 00 01  00 01 00 02"
                                              "00 00 00 06  00 00 00 05"));
    // The host challenges the switch (MD5, NULL group).
    Bytes ch = hex("0f0e0d0c0b0a09080706050403020100");
    // The host now takes the responder's part. It picks hash 5 and group 0 from the offer, sends a
    // 16-byte challenge and closes with a DH length of zero.
    Bytes body;
    put16(body, 0, 1);
    put16(body, 2, 8);
    put64(body, 4, make_wwnn(1));
    put32(body, 12, 5);
    put32(body, 16, 0);
    put32(body, 20, 16);
    body.insert(body.end(), ch.begin(), ch.end());
    put32(body, body.size(), 0);
    auto reply = step(auth(0x10, tid, body));
    ASSERT_TRUE(reply);
    const Bytes& r = reply->payload;
    ASSERT_EQ(r[2], 0x11);
    // The response is at byte 16, the empty DH value's length at 32, the switch's own challenge
    // length at 36 and that challenge at 40.
    EXPECT_EQ(slice(r, 16, 16), chap(5, tid, switch_secret, ch));
    EXPECT_EQ(be32(r, 32), 0u);
    ASSERT_EQ(be32(r, 36), 16u);
    Bytes c2 = slice(r, 40, 16);
    Bytes ok;
    put32(ok, 0, 16);
    // The host answers the switch's challenge with its own secret; success() compares it with the
    // value stored when the reply was sent.
    Bytes r2 = chap(5, tid, host_secret, c2);
    ok.insert(ok.end(), r2.begin(), r2.end());
    auto done = step(auth(0x12, tid, ok));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, auth(0x12, tid, hex("00 00 00 00")));
    EXPECT_TRUE(name_server_open());
}

TEST_F(DhchapTest, WrongResponseOnDemandFailsTheHostsCheck) {
    // The host's reply is correct, so the switch accepts it; only the proof it sends back is
    // spoiled.
    configure(AuthBehaviour::kWrongResponse);
    login();
    auto challenge = step(auth(0x0B, 3, negotiate_body(make_wwnn(1), {5}, {0})));
    ASSERT_TRUE(challenge);
    // The host has to send a challenge here: without one the switch's message holds no response
    // that could be wrong.
    Bytes c2 = hex("00112233445566778899aabbccddeeff");
    Bytes body;
    put32(body, 0, 16);
    Bytes r = chap(5, 3, host_secret, slice(challenge->payload, 36, 16));
    body.insert(body.end(), r.begin(), r.end());
    put32(body, 20, 0);
    put32(body, 24, 16);
    body.insert(body.end(), c2.begin(), c2.end());
    auto success = step(auth(0x11, 3, body));
    ASSERT_TRUE(success);
    EXPECT_NE(slice(success->payload, 16, 16), chap(5, 3, switch_secret, c2));
}

TEST_F(DhchapTest, CollisionOnDemandCrossesNegotiates) {
    configure(AuthBehaviour::kCollide);
    login();
    size_t before = n->unsolicited.size();
    // Uses els() directly because two messages follow, and step() would wait for one and return
    // only the last.
    auto acc = n->els(kFabricLoginServer, auth(0x0B, 5, negotiate_body(make_wwnn(1), {5}, {0})));
    ASSERT_TRUE(acc);
    ASSERT_TRUE(n->wait_unsolicited(before + 2));
    EXPECT_EQ(n->unsolicited[before].payload[2], 0x0B);  // the switch's own AUTH_Negotiate
    // The rejection comes after the switch's own negotiation and carries the host's identifier 5:
    // reason 2, explanation 4, already started.
    EXPECT_EQ(n->unsolicited[before + 1].payload, auth(0x0A, 5, hex("02 04 00 00")));
}

TEST_F(DhchapTest, ZeroDhValueOnDemandSendsAnAllZeroValueOfThePrimeLength) {
    configure(AuthBehaviour::kZeroDhValue);
    login();
    // Offers group 2, since a challenge for the NULL group carries no DH value that could be
    // zeroed.
    auto challenge = step(auth(0x0B, 8, negotiate_body(make_wwnn(1), {6}, {2})));
    ASSERT_TRUE(challenge);
    const Bytes& c = challenge->payload;
    ASSERT_EQ(be32(c, 28), 2u);
    ASSERT_EQ(be32(c, 56), 160u);
    EXPECT_EQ(slice(c, 60, 160), Bytes(160, 0));
}

TEST_F(DhchapTest, RepeatMessageOnDemandSendsTheChallengeTwiceBeforeAnyAnswer) {
    configure(AuthBehaviour::kRepeatMessage);
    login();
    size_t before = n->unsolicited.size();
    auto acc = n->els(kFabricLoginServer, auth(0x0B, 9, negotiate_body(make_wwnn(1), {5}, {0})));
    ASSERT_TRUE(acc && acc->command() == els::kLsAcc);
    // Waits for two messages although the host has answered nothing, so the second cannot be a
    // reaction to a reply.
    ASSERT_TRUE(n->wait_unsolicited(before + 2, 5 * kMillisecond));
    EXPECT_EQ(n->unsolicited[before].payload[2], 0x10);
    // The whole payload is the same, challenge bytes and identifier included: one message sent
    // twice, not two challenges.
    EXPECT_EQ(n->unsolicited[before + 1].payload, n->unsolicited[before].payload);
}

TEST_F(DhchapTest, RejectOnDemandAnswersTheNegotiate) {
    configure(AuthBehaviour::kReject);
    login();
    auto rej = step(auth(0x0B, 6, negotiate_body(make_wwnn(1), {5}, {0})));
    ASSERT_TRUE(rej);
    // configure() sets neither the reason nor the explanation, so these bytes are the defaults of
    // AuthConfig.
    EXPECT_EQ(rej->payload, auth(0x0A, 6, hex("01 05 00 00")));
}

TEST_F(DhchapTest, FlogiWithoutSecurityBitIsRefusedWhenAuthenticationIsRequired) {
    configure();
    ASSERT_TRUE(n->link_up());
    // Built by hand with every byte after the command zero, so the security bit is not set. The
    // refusal has the same bytes as the name server's in the first test.
    Bytes flogi(116, 0);
    flogi[0] = els::kFlogi;
    auto r = n->els(kFabricLoginServer, flogi);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, hex("01 00 00 00 00 09 48 00"));
}

}  // namespace
}  // namespace sim::fabric::testing
