// The switch side of FC-SP DH-CHAP at FFFFFE: answers an N_Port's AUTH_Negotiate as the
// authentication responder, or starts a transaction itself as the initiator, with MD5 or
// SHA-1 and the NULL or one of the four DH groups (OpenSSL for hashes and big numbers). Every
// AUTH_ELS is an ELS request answered by LS_ACC; the next message follows as a new request.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

namespace {

namespace msg {
constexpr uint8_t kAuthReject = 0x0A;
constexpr uint8_t kAuthNegotiate = 0x0B;
// auth_receive acknowledges this one and does nothing more: the session and the login keep their
// state.
constexpr uint8_t kAuthDone = 0x0C;
constexpr uint8_t kChallenge = 0x10;
constexpr uint8_t kReply = 0x11;
constexpr uint8_t kSuccess = 0x12;
}  // namespace msg

// AUTH_Reject reasons and explanations (FC-SP).
constexpr uint8_t kAuthFailure = 0x01;
// In the handlers below this reason goes with an unusable mechanism, hash or group and with
// crossed negotiations; kAuthFailure goes with kIncorrectPayload and kAuthenticationFailed.
constexpr uint8_t kLogicalError = 0x02;
constexpr uint8_t kMechanismNotUsable = 0x01;
constexpr uint8_t kDhGroupNotUsable = 0x02;
constexpr uint8_t kHashNotUsable = 0x03;
constexpr uint8_t kAlreadyStarted = 0x04;
constexpr uint8_t kAuthenticationFailed = 0x05;
constexpr uint8_t kIncorrectPayload = 0x06;

// DH-CHAP groups 1-4: 1024, 1280, 1536 and 2048-bit primes, generator 2.
const char* const kPrimes[5] = {
    nullptr,
    "EEAF0AB9ADB38DD69C33F80AFA8FC5E86072618775FF3C0B9EA2314C9C256576D674DF7496EA81D3383B4813"
    "D692C6E0E0D5D8E250B98BE48E495C1D6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D4982559B297BCF1885"
    "C529F566660E57EC68EDBC3C05726CC02FD4CBF4976EAA9AFD5138FE8376435B9FC61D2FC0EB06E3",
    "D77946826E811914B39401D56A0A7843A8E7575D738C672A090AB1187D690DC43872FC06A7B6A43F3B95BEAE"
    "C7DF04B9D242EBDC481111283216CE816E004B786C5FCE856780D41837D95AD787A50BBE90BD3A9C98AC0F5F"
    "C0DE744B1CDE1891690894BC1F65E00DE15B4B2AA6D87100C9ECC2527E45EB849DEB14BB2049B163EA04187F"
    "D27C1BD9C7958CD40CE7067A9C024F9B7C5A0B4F5003686161F0605B",
    "9DEF3CAFB939277AB1F12A8617A47BBBDBA51DF499AC4C80BEEEA9614B19CC4D5F4F5F556E27CBDE51C6A94B"
    "E4607A291558903BA0D0F84380B655BB9A22E8DCDF028A7CEC67F0D08134B1C8B97989149B609E0BE3BAB63D"
    "47548381DBC5B1FC764E3F4B53DD9DA1158BFD3E2B9C8CF56EDF019539349627DB2FD53D24B7C48665772E43"
    "7D6C7F8CE442734AF7CCB7AE837C264AE3A9BEB87F8A2FE9B8B5292E5A021FFF5E91479E8CE7A28C2442C6F3"
    "15180F93499A234DCF76E3FED135F9BB",
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E075"
    "7767A13DD52312AB4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE8"
    "2918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A"
    "23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D5EA77A2775D2ECFA"
    "032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
    "E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73",
};

// Every identifier other than SHA-1 counts as MD5, so callers must have matched the hash against
// the configured list first. The result is also the required length of challenges and responses.
size_t hash_length(uint32_t hash) {
    return hash == dhchap::kHashSha1 ? 20 : 16;
}

// The buffer starts at the largest digest OpenSSL can produce and is cut to the length it reports:
// 20 bytes for SHA-1, 16 for MD5.
Bytes digest(uint32_t hash, const Bytes& data) {
    const EVP_MD* md = hash == dhchap::kHashSha1 ? EVP_sha1() : EVP_md5();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

// Owns one BIGNUM. Copying is deleted because two owners would free the same number twice, and the
// destructor wipes the value before it frees it, since some of these hold exponents and shared
// values.
struct Bn {
    BIGNUM* p = BN_new();
    Bn() = default;
    Bn(const Bn&) = delete;
    Bn& operator=(const Bn&) = delete;
    ~Bn() { BN_clear_free(p); }
};

// Pads with zeros on the left to exactly `width` bytes, so a small result still fills its field.
// The value must fit the width; results reduced modulo the group's prime do.
Bytes to_bytes(const BIGNUM* v, size_t width) {
    Bytes b(width, 0);
    BN_bn2binpad(v, b.data(), int(width));
    return b;
}

// The length of a DH value in bytes, for example 1280 / 8 = 160 for group 2. It is 0 for the NULL
// group and for numbers outside 1 to 4.
size_t prime_bytes(uint32_t group) {
    return group >= 1 && group <= 4 ? (group == 1   ? 128
                                       : group == 2 ? 160
                                       : group == 3 ? 192
                                                    : 256)
                                    : 0;
}

// g^x mod p for group `group`.
Bytes dh_public(uint32_t group, const Bytes& x) {
    // The group must be 1 to 4: entry 0 of kPrimes is null. Callers skip this function for the
    // NULL group.
    Bn p, g, e, r;
    BN_CTX* ctx = BN_CTX_new();
    BN_hex2bn(&p.p, kPrimes[group]);
    BN_set_word(g.p, 2);
    BN_bin2bn(x.data(), int(x.size()), e.p);
    BN_mod_exp(r.p, g.p, e.p, p.p, ctx);
    BN_CTX_free(ctx);
    return to_bytes(r.p, prime_bytes(group));
}

// peer^x mod p, left-padded to the prime length; empty when the peer's value is unusable.
Bytes dh_shared(uint32_t group, const Bytes& peer, const Bytes& x) {
    Bn p, v, e, r;
    BN_CTX* ctx = BN_CTX_new();
    BN_hex2bn(&p.p, kPrimes[group]);
    BN_bin2bn(peer.data(), int(peer.size()), v.p);
    BN_bin2bn(x.data(), int(x.size()), e.p);
    Bytes z;
    // The peer's value must lie above 1 and below the prime. With 0 or 1 the result would be the
    // same whatever the exponent. A refused value leaves z empty, which reply() and challenge()
    // answer with AUTH_Reject.
    if (!BN_is_zero(v.p) && !BN_is_one(v.p) && BN_cmp(v.p, p.p) < 0) {
        BN_mod_exp(r.p, v.p, e.p, p.p, ctx);
        z = to_bytes(r.p, prime_bytes(group));
    }
    BN_CTX_free(ctx);
    return z;
}

}  // namespace

namespace {

// Deterministic bytes for challenges and exponents (runs are repeatable).
Bytes random_bytes(uint64_t& state, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // The state is the caller's and moves on once per byte, so successive calls continue one
        // stream. The same starting state and the same order of calls give the same bytes.
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        b[i] = uint8_t(z ^ (z >> 31));
    }
    return b;
}

// Builds the 12 bytes that every message starts with. `length` counts what follows them, so it
// must equal what the caller appends: 4 for an AUTH_Reject, 44 for an MD5 challenge without a DH
// value. Callers write from byte 12 on, which extends the buffer.
Bytes auth_header(uint8_t code, uint32_t tid, size_t length) {
    Bytes b(12, 0);
    b[0] = els::kAuth;
    b[2] = code;
    b[3] = 0x01;
    put32(b, 4, uint32_t(length));
    put32(b, 8, tid);
    return b;
}

// Response = H(T || secret || C'), C' = C for the NULL group, else H(C || Z).
Bytes response(uint32_t hash, uint32_t tid, const std::string& secret, const Bytes& challenge,
               uint32_t group, const Bytes& z) {
    // For a DH group the challenge is hashed together with the shared value, so both sides need
    // the same Z, padding included. With SHA-1 and group 2, 20 + 160 bytes shrink to a 20-byte C'.
    Bytes c = challenge;
    if (group != 0) {
        Bytes cz = challenge;
        cz.insert(cz.end(), z.begin(), z.end());
        c = digest(hash, cz);
    }
    Bytes in;
    // Only the low byte of the transaction identifier is hashed: 0x11223344 contributes 0x44.
    in.push_back(uint8_t(tid));
    in.insert(in.end(), secret.begin(), secret.end());
    in.insert(in.end(), c.begin(), c.end());
    return digest(hash, in);
}

}  // namespace

void FabricImpl::auth_forget(PortId id) {
    // Destroys the session, so a reference to it must not be used afterwards. The login's
    // authenticated flag is not changed here; the next AUTH_ELS from this ID gets a new session in
    // auth_receive.
    auth_sessions.erase(id);
}

// Sends one AUTH_ELS message from the switch to `to` (a new exchange).
static void send_auth(FabricImpl& impl, Port& to, PortId id, Bytes payload) {
    impl.send_from_service(to, fabric_request(impl, id, std::move(payload)),
                           impl.fabric.config().service_latency);
}

// Only sends the message. The session and the login stay as they are, which lets negotiate()
// refuse a colliding transaction while the switch's own goes on; fail() is the variant that also
// ends the session.
static void send_reject(FabricImpl& impl, Port& to, PortId id, uint32_t tid, uint8_t reason,
                        uint8_t explanation) {
    Bytes b = auth_header(msg::kAuthReject, tid, 4);
    b.push_back(reason);
    b.push_back(explanation);
    b.push_back(0);
    b.push_back(0);
    send_auth(impl, to, id, std::move(b));
}

// With two hashes and two groups the length field is 32 + 8 + 8 = 48 and the message ends at byte
// 60. The hashes and groups go out in configured order.
static Bytes negotiate_payload(const AuthConfig& cfg, Wwn name, uint32_t tid) {
    size_t n = cfg.hashes.size(), m = cfg.dh_groups.size();
    Bytes b = auth_header(msg::kAuthNegotiate, tid, 32 + 4 * n + 4 * m);
    put16(b, 12, 0x0001);
    put16(b, 14, 8);
    put64(b, 16, name);
    put32(b, 24, 1);  // usable protocols
    // Counts from the protocol identifier at byte 32 to the end: 4 for the identifier, 4 for each
    // of the two parameter headers, and the words. Two hashes and two groups give 28. negotiate()
    // reads the field by the same rule.
    put32(b, 28, uint32_t(12 + 4 * n + 4 * m));
    put32(b, 32, 1);  // DH-CHAP
    put16(b, 36, 0x0001);
    put16(b, 38, uint16_t(n));
    for (size_t i = 0; i < n; ++i)
        put32(b, 40 + 4 * i, cfg.hashes[i]);
    // The group parameter starts right after the last hash, at byte 48 when there are two hashes.
    size_t at = 40 + 4 * n;
    put16(b, at, 0x0002);
    put16(b, at + 2, uint16_t(m));
    for (size_t i = 0; i < m; ++i)
        put32(b, at + 4 + 4 * i, cfg.dh_groups[i]);
    return b;
}

// Opens a transaction with the switch as initiator. The session stored for this ID is destroyed
// and replaced, so a caller that holds a reference to the old one must not use it after this call.
void FabricImpl::auth_start(Switch& sw, Port& to, PortId id) {
    const AuthConfig& cfg = sw.auth();
    auto& slot = auth_sessions[id];
    slot = std::make_unique<AuthSession>();
    AuthSession& s = *slot;
    // The exchange number sits above a fixed low byte: 0x1234 gives 0x0012345A. The low byte is
    // the part that response() hashes.
    s.tid = uint32_t(new_xid()) << 8 | 0x5A;
    // In this state negotiate() refuses the port's own AUTH_Negotiate and challenge() accepts its
    // answer.
    s.state = AuthSession::State::kNegotiateSent;
    // A configured name of zero means the switch name is used.
    Wwn name = cfg.switch_auth_name ? cfg.switch_auth_name : sw.switch_name();
    send_auth(*this, to, id, negotiate_payload(cfg, name, s.tid));
}

// Does nothing when the port is unknown, its link is down, or the ID has no fabric login tied to a
// switch. Starting does not change the login's current authenticated flag; only the outcome does.
void Fabric::start_authentication(PortId to) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    NportLogin* l = impl_->login_of(*port, to);
    if (!l || !l->fabric_login || !l->sw)
        return;
    impl_->auth_start(*l->sw, *port, to);
}

// kNotRequired also covers an unknown ID and one without a login, not just a login that needs no
// authentication.
Fabric::AuthState Fabric::auth_state(PortId id) {
    Port* port = find_port(id);
    NportLogin* l = port ? impl_->login_of(*port, id) : nullptr;
    if (!l || !l->security)
        return AuthState::kNotRequired;
    return l->authenticated ? AuthState::kAuthenticated : AuthState::kNotAuthenticated;
}

namespace {

// One AUTH_ELS message from a port being answered: the port, its login and its session, the
// transaction, and the handler of each message code.
struct AuthMessage {
    FabricImpl& impl;
    Switch& sw;
    Port& from;
    const AuthConfig& cfg;
    const Bytes& p;  // the AUTH_ELS payload
    PortId id;       // the port's N_Port ID
    // Not null: auth_receive returns before it builds an AuthMessage when the port has no login.
    NportLogin* login;
    // The handlers are const but change the session through this reference. It refers to the
    // object held in auth_sessions, so it dangles once auth_start has replaced that entry.
    AuthSession& s;
    // Taken from the received message; it can differ from s.tid, which belongs to the running
    // transaction. Rejections carry this one.
    uint32_t tid;
    Wwn my_name;  // the switch's authentication name

    // Ends the session as failed and sends AUTH_Reject.
    void fail(uint8_t reason, uint8_t explanation) const {
        // The failed session stays in the map, and a new AUTH_Negotiate can start over from it.
        // Clearing the flag also takes back an authentication that an earlier transaction had
        // earned.
        s.state = AuthSession::State::kFailed;
        login->authenticated = false;
        send_reject(impl, from, id, tid, reason, explanation);
    }
    // Sends nothing; a caller that owes the port a final DH-CHAP_Success sends it itself.
    void succeed() const {
        s.state = AuthSession::State::kDone;
        login->authenticated = true;
    }

    void negotiate() const;
    void reply() const;
    void challenge() const;
    void success() const;
    void reject() const;
};

// AUTH_Negotiate from the port: the switch, as responder, picks a hash and a DH group and
// sends its challenge.
void AuthMessage::negotiate() const {
    // The state test limits the collision to the first crossing. Once the switch's own negotiation
    // is out, a further AUTH_Negotiate falls through to the plain refusal below.
    if (cfg.behaviour == AuthBehaviour::kCollide && s.state != AuthSession::State::kNegotiateSent) {
        // The switch starts its own transaction at the same moment and keeps it.
        impl.auth_start(sw, from, id);
        // auth_start has replaced the session, so `s` must not be touched from here on. fail()
        // would write through it, hence the bare rejection with the port's own transaction
        // identifier.
        send_reject(impl, from, id, tid, kLogicalError, kAlreadyStarted);
        return;
    }
    // The switch's transaction wins. The session is left alone so that it still waits for the
    // port's challenge.
    if (s.state == AuthSession::State::kNegotiateSent) {
        send_reject(impl, from, id, tid, kLogicalError, kAlreadyStarted);
        return;
    }
    if (cfg.behaviour == AuthBehaviour::kReject) {
        fail(cfg.reject_reason, cfg.reject_explanation);
        return;
    }
    // Clears the hash, group, challenge and shared value of an earlier transaction in place, so
    // `s` stays valid. The login keeps its flag until this transaction succeeds or fails.
    s = AuthSession{};
    s.tid = tid;
    // Protocols from byte 24: count, then per protocol its length (counting the
    // identifier and parameters), identifier and tag/word-count/words parameters.
    uint32_t protocols = get32(p, 24);
    size_t at = 28;
    std::vector<uint32_t> hashes, groups;
    bool dhchap_found = false;
    // The count is only an upper bound: the walk also stops when fewer than 8 bytes, a length and
    // an identifier, are left.
    for (uint32_t i = 0; i < protocols && at + 8 <= p.size(); ++i) {
        uint32_t length = get32(p, at);
        // The length must cover at least the identifier and stay inside the payload. With one hash
        // and one group it is 20, so an entry at byte 28 ends at byte 52.
        if (length < 4 || at + 4 + length > p.size()) {
            fail(kAuthFailure, kIncorrectPayload);
            return;
        }
        // Only the first DH-CHAP entry is read; other entries are stepped over by their length.
        if (get32(p, at + 4) == 1 && !dhchap_found) {
            dhchap_found = true;
            size_t q = at + 8, end = at + 4 + length;
            while (q + 4 <= end) {
                uint16_t tag = get16(p, q), words = get16(p, q + 2);
                // Checked before the words are read, so a word count that runs past this
                // protocol's end is refused. Unknown tags are skipped by their word count.
                if (q + 4 + size_t(words) * 4 > end) {
                    fail(kAuthFailure, kIncorrectPayload);
                    return;
                }
                for (uint16_t w = 0; w < words; ++w) {
                    uint32_t v = get32(p, q + 4 + 4 * w);
                    if (tag == 1)
                        hashes.push_back(v);
                    if (tag == 2)
                        groups.push_back(v);
                }
                q += 4 + size_t(words) * 4;
            }
        }
        at += 4 + length;
    }
    if (!dhchap_found) {
        fail(kLogicalError, kMechanismNotUsable);
        return;
    }
    // The switch's order decides, not the port's: with 6, 5 configured and 5, 6 offered the result
    // is 6.
    auto pick = [](const std::vector<uint32_t>& mine, const std::vector<uint32_t>& theirs,
                   uint32_t& out) {
        for (uint32_t v : mine)
            if (std::find(theirs.begin(), theirs.end(), v) != theirs.end()) {
                out = v;
                return true;
            }
        return false;
    };
    if (!pick(cfg.hashes, hashes, s.hash)) {
        fail(kLogicalError, kHashNotUsable);
        return;
    }
    // A configured challenge group from 1 to 4 is used whether or not the port offered it.
    // Otherwise the first common group is taken, and one above 4 is refused because kPrimes has no
    // entry for it.
    if (cfg.challenge_group >= 1 && cfg.challenge_group <= 4)
        s.group = uint32_t(cfg.challenge_group);
    else if (!pick(cfg.dh_groups, groups, s.group) || s.group > 4) {
        fail(kLogicalError, kDhGroupNotUsable);
        return;
    }
    size_t L = hash_length(s.hash);
    s.challenge = random_bytes(impl.auth_random, L);
    Bytes dh;
    if (s.group) {
        // The exponent stays in the session: reply() needs it to compute the shared value from the
        // port's DH value.
        s.exponent = random_bytes(impl.auth_random, 16);
        dh = dh_public(s.group, s.exponent);
        // Only the value that is sent becomes zero; its length and the stored exponent stay as
        // they were.
        if (cfg.behaviour == AuthBehaviour::kZeroDhValue)
            std::fill(dh.begin(), dh.end(), 0);
    }
    // The message is 40 + L + DH bytes long, 12 of them header. For SHA-1 and group 2 the length
    // field is 28 + 20 + 160 = 208, the DH length sits at byte 56 and the value at byte 60.
    Bytes b = auth_header(msg::kChallenge, tid, 28 + L + dh.size());
    put16(b, 12, 0x0001);
    put16(b, 14, 8);
    put64(b, 16, my_name);
    put32(b, 24, s.hash);
    put32(b, 28, s.group);
    put32(b, 32, uint32_t(L));
    put_bytes(b, 36, s.challenge.data(), L);
    put32(b, 36 + L, uint32_t(dh.size()));
    put_bytes(b, 40 + L, dh.data(), dh.size());
    s.state = AuthSession::State::kChallengeSent;
    // This send gets a copy, because the one below moves the buffer away.
    if (cfg.behaviour == AuthBehaviour::kRepeatMessage)
        send_auth(impl, from, id, b);
    send_auth(impl, from, id, std::move(b));
}

// DH-CHAP_Reply to the switch's challenge: the port's response is checked; the switch's
// DH-CHAP_Success carries its own response when the port sent a challenge too.
void AuthMessage::reply() const {
    // A challenge can be answered once: a repeated reply finds another state and fails the
    // session.
    if (s.state != AuthSession::State::kChallengeSent || tid != s.tid) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    size_t L = hash_length(s.hash);
    uint32_t rlen = get32(p, 12);
    // The 20 bytes are the header, the response length and the DH length, so the read at 16 + L
    // stays inside the payload.
    if (rlen != L || p.size() < 20 + L) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    Bytes r(p.begin() + 16, p.begin() + 16 + L);
    size_t at = 16 + L;
    uint32_t vlen = get32(p, at);
    // The 8 covers the DH length and the challenge length after the value. A DH value must be
    // present exactly when a DH group was chosen. An MD5 reply without one needs at least 32 + 8 =
    // 40 bytes.
    if (p.size() < at + 8 + vlen || (s.group == 0) != (vlen == 0)) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    Bytes peer(p.begin() + at + 4, p.begin() + at + 4 + vlen);
    at += 4 + vlen;
    if (s.group) {
        s.shared = dh_shared(s.group, peer, s.exponent);
        if (s.shared.empty()) {
            fail(kAuthFailure, kIncorrectPayload);
            return;
        }
    }
    // Zero means the port asks for no proof from the switch; otherwise its challenge must be as
    // long as the hash.
    uint32_t clen = get32(p, at);
    if (clen && (clen != L || p.size() < at + 4 + clen)) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    // Each side proves itself with its own secret: the port's response is checked with
    // host_secret, and the switch's is made with switch_secret.
    Bytes expected = response(s.hash, tid, cfg.host_secret, s.challenge, s.group, s.shared);
    if (r != expected || cfg.behaviour == AuthBehaviour::kRejectReply) {
        fail(kAuthFailure, kAuthenticationFailed);
        return;
    }
    if (clen) {
        Bytes c2(p.begin() + at + 4, p.begin() + at + 4 + clen);
        Bytes r2 = response(s.hash, tid, cfg.switch_secret, c2, s.group, s.shared);
        if (cfg.behaviour == AuthBehaviour::kWrongResponse)
            r2[0] ^= 0xFF;
        Bytes b = auth_header(msg::kSuccess, tid, 4 + L);
        put32(b, 12, uint32_t(L));
        put_bytes(b, 16, r2.data(), L);
        // The transaction stays open until the port's own DH-CHAP_Success arrives; an AUTH_Reject
        // instead clears the flag set below.
        s.state = AuthSession::State::kSuccessSent;
        login->authenticated = true;  // the port proved itself; it checks the switch now
        send_auth(impl, from, id, std::move(b));
    } else {
        // One-way authentication: a response length of zero, and the session is done at once since
        // no further message is expected.
        Bytes b = auth_header(msg::kSuccess, tid, 4);
        put32(b, 12, 0);
        succeed();
        send_auth(impl, from, id, std::move(b));
    }
}

// DH-CHAP_Challenge: the port answers the switch's AUTH_Negotiate; the switch replies.
void AuthMessage::challenge() const {
    // The port answers the switch's AUTH_Negotiate: the switch replies.
    if (s.state != AuthSession::State::kNegotiateSent || tid != s.tid || p.size() < 40) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    // The 40-byte minimum above covers these fixed fields and the DH length that follows an empty
    // challenge.
    uint32_t hash = get32(p, 24), group = get32(p, 28), clen = get32(p, 32);
    if (std::find(cfg.hashes.begin(), cfg.hashes.end(), hash) == cfg.hashes.end()) {
        fail(kLogicalError, kHashNotUsable);
        return;
    }
    // The upper bound is tested apart from the configured list, which could name a group that
    // kPrimes does not hold.
    if (group > 4 ||
        std::find(cfg.dh_groups.begin(), cfg.dh_groups.end(), group) == cfg.dh_groups.end()) {
        fail(kLogicalError, kDhGroupNotUsable);
        return;
    }
    size_t L = hash_length(hash);
    if (clen != L || p.size() < 40 + L) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    Bytes c(p.begin() + 36, p.begin() + 36 + L);
    uint32_t vlen = get32(p, 36 + L);
    if (p.size() < 40 + L + vlen || (group == 0) != (vlen == 0)) {
        fail(kLogicalError, kDhGroupNotUsable);
        return;
    }
    // Kept for success(), which takes the response length from the hash. Nothing is stored before
    // the checks above have passed.
    s.hash = hash;
    s.group = group;
    Bytes mine;
    if (group) {
        Bytes peer(p.begin() + 40 + L, p.begin() + 40 + L + vlen);
        // The same exponent must serve both dh_shared and dh_public; otherwise the port would
        // arrive at a different shared value.
        s.exponent = random_bytes(impl.auth_random, 16);
        s.shared = dh_shared(group, peer, s.exponent);
        if (s.shared.empty()) {
            fail(kAuthFailure, kIncorrectPayload);
            return;
        }
        mine = dh_public(group, s.exponent);
    }
    Bytes r = response(hash, tid, cfg.switch_secret, c, group, s.shared);
    if (cfg.behaviour == AuthBehaviour::kWrongResponse)
        r[0] ^= 0xFF;
    // The switch asks the port to prove itself too.
    s.challenge = random_bytes(impl.auth_random, L);
    // Worked out now, so that success() only has to compare bytes.
    s.expected = response(hash, tid, cfg.host_secret, s.challenge, group, s.shared);
    // The 12 covers three length words: response, DH value and challenge. With MD5 and the NULL
    // group the length is 12 + 16 + 0 + 16 = 44, and the challenge starts at byte 40.
    Bytes b = auth_header(msg::kReply, tid, 12 + L + mine.size() + L);
    put32(b, 12, uint32_t(L));
    put_bytes(b, 16, r.data(), L);
    put32(b, 16 + L, uint32_t(mine.size()));
    put_bytes(b, 20 + L, mine.data(), mine.size());
    put32(b, 20 + L + mine.size(), uint32_t(L));
    put_bytes(b, 24 + L + mine.size(), s.challenge.data(), L);
    s.state = AuthSession::State::kReplySent;
    send_auth(impl, from, id, std::move(b));
}

// DH-CHAP_Success from the port: after the switch's own Success (bidirectional) it ends the
// transaction; after the switch's Reply (the switch as initiator) it carries the port's response
// to the switch's challenge, checked here.
void AuthMessage::success() const {
    if (tid != s.tid) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    // Any response carried by this message is not read: the port already proved itself in its
    // DH-CHAP_Reply.
    if (s.state == AuthSession::State::kSuccessSent) {
        succeed();  // bidirectional, the port accepted the switch's response
        return;
    }
    if (s.state != AuthSession::State::kReplySent) {
        fail(kAuthFailure, kIncorrectPayload);
        return;
    }
    uint32_t rlen = get32(p, 12);
    size_t L = hash_length(s.hash);
    if (rlen != L || p.size() < 16 + L || Bytes(p.begin() + 16, p.begin() + 16 + L) != s.expected) {
        fail(kAuthFailure, kAuthenticationFailed);
        return;
    }
    succeed();
    // The switch already answered the port's challenge in its DH-CHAP_Reply, so this closing
    // message carries an empty response.
    Bytes b = auth_header(msg::kSuccess, tid, 4);
    put32(b, 12, 0);
    send_auth(impl, from, id, std::move(b));
}

// AUTH_Reject from the port.
void AuthMessage::reject() const {
    if (s.state == AuthSession::State::kNegotiateSent && cfg.behaviour == AuthBehaviour::kCollide)
        return;  // the port refused the colliding transaction: the switch keeps waiting
    // The session ends without a further message to the port, whose AUTH_Reject has already been
    // acknowledged.
    s.state = AuthSession::State::kFailed;
    login->authenticated = false;
}

}  // namespace

// Entry point for each AUTH_ELS a port sends. A silent switch returns before the LS_ACC, so the
// port gets no answer at all.
void FabricImpl::auth_receive(Switch& sw, Port& from, const Sequence& seq) {
    const AuthConfig& cfg = sw.auth();
    if (cfg.behaviour == AuthBehaviour::kSilent)
        return;
    const Bytes& p = seq.payload;
    PortId id = seq.s_id;
    NportLogin* login = login_of(from, id);
    // Every AUTH_ELS is acknowledged first.
    send_from_service(from, els_reply(seq, ls_acc(), new_xid()));
    // The message code and the transaction identifier lie in the first 12 bytes. A shorter
    // payload, or one from a port without a login, is acknowledged and then dropped.
    if (!login || p.size() < 12)
        return;
    uint8_t code = p[2];
    uint32_t tid = get32(p, 8);
    Wwn my_name = cfg.switch_auth_name ? cfg.switch_auth_name : sw.switch_name();
    // The first message from an ID creates its session; later ones find it here, which is how the
    // state carries over between exchanges.
    auto& slot = auth_sessions[id];
    if (!slot)
        slot = std::make_unique<AuthSession>();
    // Holds references to locals and to the stored session, so it must not outlive this call.
    const AuthMessage m{*this, sw, from, cfg, p, id, login, *slot, tid, my_name};

    switch (code) {
        case msg::kAuthNegotiate:
            m.negotiate();
            return;
        case msg::kReply:
            m.reply();
            return;
        case msg::kChallenge:
            m.challenge();
            return;
        case msg::kSuccess:
            m.success();
            return;
        case msg::kAuthReject:
            m.reject();
            return;
        case msg::kAuthDone:
            return;
        default:
            m.fail(kAuthFailure, kAuthenticationFailed);
    }
}

}  // namespace sim::fabric
