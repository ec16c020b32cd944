// The Tavrin firmware's FC port on the fabric model: the connection to the host port, link
// bring-up on each topology (FLOGI, the name-server login, loop and point-to-point logins), the
// port database by N_Port handle, logins (PLOGI, PRLI, ADISC, LOGO), CT and SCR exchanges, and
// the unsolicited frames the fabric sends (RSCN, LOGO, PLOGI, ...), which become asynchronous
// events. FCP is fcp.cpp's, pass-through entries and received ELS els.cpp's, VPs npiv.cpp's.
#include <algorithm>
#include <cstring>

#include "sim/tavrin/impl.h"

namespace sim::tavrin {

namespace {

// Reads eight bytes of a World Wide Name at a payload offset. A payload that ends before at + 8
// gives the all-zero name instead of reading past its end, so callers need no length check of
// their own for this.
Name name_at(const std::vector<uint8_t>& p, size_t at) {
    Name n{};
    if (p.size() >= at + 8)
        std::memcpy(n.data(), &p[at], 8);
    return n;
}

// Maps the link rate in Gb/s to the code kept in s.speed_code and posted with 0x8011, so 8 gives 4
// and 32 gives 6. The codes are not consecutive: 2 is skipped between 2 and 4 Gb/s. A rate above
// 64 is reported as 7, and an unlisted lower one such as 10 falls back to 5, the code of 16 Gb/s.
uint8_t speed_code(unsigned gbps) {
    switch (gbps) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 3;
        case 8:
            return 4;
        case 16:
            return 5;
        case 32:
            return 6;
        case 64:
            return 7;
        default:
            return gbps > 64 ? 7 : 5;
    }
}

// The valid AL_PAs in loop-ID order: loop ID n is the AL_PA at index n.
constexpr uint8_t kAlpaByLoopId[] = {
    0xEF, 0xE8, 0xE4, 0xE2, 0xE1, 0xE0, 0xDC, 0xDA, 0xD9, 0xD6, 0xD5, 0xD4, 0xD3, 0xD2, 0xD1, 0xCE,
    0xCD, 0xCC, 0xCB, 0xCA, 0xC9, 0xC7, 0xC6, 0xC5, 0xC3, 0xBC, 0xBA, 0xB9, 0xB6, 0xB5, 0xB4, 0xB3,
    0xB2, 0xB1, 0xAE, 0xAD, 0xAC, 0xAB, 0xAA, 0xA9, 0xA7, 0xA6, 0xA5, 0xA3, 0x9F, 0x9E, 0x9D, 0x9B,
    0x98, 0x97, 0x90, 0x8F, 0x88, 0x84, 0x82, 0x81, 0x80, 0x7C, 0x7A, 0x79, 0x76, 0x75, 0x74, 0x73,
    0x72, 0x71, 0x6E, 0x6D, 0x6C, 0x6B, 0x6A, 0x69, 0x67, 0x66, 0x65, 0x63, 0x5C, 0x5A, 0x59, 0x56,
    0x55, 0x54, 0x53, 0x52, 0x51, 0x4E, 0x4D, 0x4C, 0x4B, 0x4A, 0x49, 0x47, 0x46, 0x45, 0x43, 0x3C,
    0x3A, 0x39, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31, 0x2E, 0x2D, 0x2C, 0x2B, 0x2A, 0x29, 0x27, 0x26,
    0x25, 0x23, 0x1F, 0x1E, 0x1D, 0x1B, 0x18, 0x17, 0x10, 0x0F, 0x08, 0x04, 0x02, 0x01, 0x00,
};

// Searches the table linearly for the AL_PA and returns its index: 0xEF gives 0, 0xE8 gives 1, and
// 0x00, the last of the 127 entries, gives 0x7E. The result for a value that is not a valid AL_PA,
// 0x7F, is therefore one past the highest real loop ID.
uint16_t loop_id_of(uint8_t al_pa) {
    for (uint16_t i = 0; i < sizeof kAlpaByLoopId; ++i)
        if (kAlpaByLoopId[i] == al_pa)
            return i;
    return 0x7F;
}

constexpr uint16_t kPeerHandle = 0x0001;     // the partner of a point-to-point link
// The port with the higher name takes this ID for itself and logs in to its partner at
// kP2pLowerId; the partner learns its own ID from the D_ID of that PLOGI.
constexpr uint32_t kP2pHigherId = 0x000001;  // N_Port IDs of the point-to-point exchange
constexpr uint32_t kP2pLowerId = 0x000002;

}  // namespace

// ---- connection ---------------------------------------------------------------------------------

void TavrinAdapter::connect(std::shared_ptr<fabric::HostPort> port) {
    // Drops any earlier port first, so its handlers are removed and its link state and logins are
    // torn down before the new port can report events.
    disconnect();
    port_ = std::move(port);
    // The adapter owns the port and the port holds these handlers, so a strong reference here
    // would form a cycle. The raw impl pointer is used only while the lock succeeds, which keeps
    // the adapter alive for the length of the call. The adapter must itself be owned by a
    // shared_ptr, since otherwise the weak pointer is empty and both handlers do nothing.
    std::weak_ptr<TavrinAdapter> self = weak_from_this();
    Impl* impl = impl_.get();
    port_->set_receiver([self, impl](const Sequence& seq) {
        if (auto a = self.lock())
            impl->on_sequence(seq);
    });
    port_->set_link_handler([self, impl](const fabric::LinkEvent& ev) {
        if (auto a = self.lock())
            impl->on_link_event(ev);
    });
    if (impl_->enabled)
        port_->enable();
}

void TavrinAdapter::disconnect() {
    if (!port_)
        return;
    // The handlers go before the port is disabled, so a link-down event from disable() cannot come
    // back into on_link_event. The loss is instead reported once, by the direct link_lost call
    // below, which runs after port_ is reset so that nothing its callbacks start can use the old
    // port.
    port_->set_receiver(nullptr);
    port_->set_link_handler(nullptr);
    if (impl_ && impl_->enabled)
        port_->disable();
    port_.reset();
    if (impl_ && impl_->link_up)
        impl_->link_lost(0);
}

void TavrinAdapter::link_down() {
    // The cable state is remembered apart from enabled, because initialise_link reads it: firmware
    // started with the cable out leaves the port disabled until link_up() puts it back.
    impl_->cable = false;
    if (port_ && impl_->enabled)
        port_->disable();
    else if (impl_->link_up)
        impl_->link_lost(0);
}

void TavrinAdapter::link_up() {
    impl_->cable = true;
    if (port_ && impl_->enabled)
        port_->enable();
}

// ---- helpers -----------------------------------------------------------------------------------

uint32_t TavrinAdapter::Impl::own_id(uint16_t vp) const {
    // VP 0 is the physical port. A virtual port that is unknown or has not acquired its address
    // yields 0, the value that stands for "no N_Port ID" throughout this code.
    if (vp == 0)
        return s.port_id;
    auto it = s.vps.find(vp);
    return it != s.vps.end() && it->second.acquired ? it->second.port_id : 0;
}

RemotePort* TavrinAdapter::Impl::port_by_handle(uint16_t h, uint16_t vp) {
    // Handles are looked up per VP, so the same handle under two VPs can name two different
    // logins. The pointer leads into s.ports and must not be used once that entry is erased;
    // logout copies what it needs first for this reason.
    auto it = s.ports.find(port_key(h, vp));
    return it == s.ports.end() ? nullptr : &it->second;
}

RemotePort* TavrinAdapter::Impl::port_by_id(uint32_t port_id) {
    // Entries outlive their login with login_state 0, so they are skipped here; otherwise a stale
    // address would block a new login under another handle. The search runs across VPs, and login
    // compares the VP itself.
    for (auto& [h, p] : s.ports)
        if (p.port_id == port_id && p.login_state != 0)
            return &p;
    return nullptr;
}

std::vector<uint8_t> TavrinAdapter::Impl::service_parameters(uint8_t command, uint16_t vp) const {
    (void)vp;
    // Builds the 116-byte payload shared by FLOGI, FDISC and PLOGI, and by the accepts to FLOGI,
    // PLOGI and PDISC, where command is LS_ACC. The common parameters start at byte 4, the port
    // name at 20, the node name at 28 and the class 3 parameters at 68. Without a control block
    // the names stay zero.
    std::vector<uint8_t> b(116, 0);
    b[0] = command;
    b[4] = 0x20;
    b[5] = 0x20;
    put_be16(&b[6], 16);  // BB credit
    const bool fabric_login = command == els::kFlogi || command == els::kFdisc;
    // An accept built here goes down the non-fabric path and leaves bit 0x10 of this byte clear.
    // That is the bit fabric_login tests to tell a switch from a point-to-point partner.
    b[8] = fabric_login ? 0x20 : 0x80;  // fabric logins: multiple N_Port IDs wanted
    uint16_t frame = s.icb && s.icb->frame_size ? s.icb->frame_size : 2048;
    if (fabric_login && s.icb && (s.icb->options2 & kOptions2FcSp))
        b[9] |= 0x20;  // security: the port authenticates with the fabric after its login
    // The receive size is a 12-bit field, so the first byte takes only its upper four bits. The
    // default 2048 (0x0800) becomes 0x08, 0x00. The class 3 copy at byte 74 is written as a whole
    // 16-bit word.
    b[10] = static_cast<uint8_t>((frame >> 8) & 0x0F);
    b[11] = static_cast<uint8_t>(frame);
    if (!fabric_login) {
        put_be16(&b[12], 0x00FF);
        put_be16(&b[14], 0x0002);
    }
    put_be32(&b[16], 2000);
    if (s.icb) {
        std::memcpy(&b[20], s.icb->port_name.data(), 8);
        std::memcpy(&b[28], s.icb->node_name.data(), 8);
    }
    b[68] = 0x80;  // class 3 valid
    put_be16(&b[74], frame);
    put_be16(&b[76], 0x00FF);
    put_be16(&b[80], 0x0001);
    return b;
}

// Opens an exchange and sends its first sequence. The outcome comes through one of two callbacks:
// on_reply for sequences of the exchange, which must call end_exchange itself when it is finished,
// or on_timeout when the timer fires, the send fails or the link is lost.
uint16_t TavrinAdapter::Impl::originate(Sequence seq, std::function<void(const Sequence&)> on_reply,
                                        Nanoseconds timeout, std::function<void()> on_timeout) {
    // IDs run from the current value up to 0xFFFE; 0xFFFF is never handed out, and the counter
    // restarts at 0x0100, so the IDs below that are not used after a wrap.
    uint16_t ox = next_ox_id++;
    if (next_ox_id == 0xFFFF)
        next_ox_id = 0x0100;
    seq.ox_id = ox;
    seq.rx_id = fabric::kUnassignedXid;
    Exchange ex;
    ex.ox_id = ox;
    ex.d_id = seq.d_id;
    ex.on_sequence = std::move(on_reply);
    ex.on_timeout = std::move(on_timeout);
    // A zero time-out arms no timer. Such an exchange stays open until a handler ends it, the send
    // fails or link_lost closes it.
    if (timeout) {
        ex.timer = host().schedule(
            timeout,
            [this, ox] {
                auto it = exchanges.find(ox);
                if (it == exchanges.end())
                    return;
                auto cb = std::move(it->second.on_timeout);
                // The entry is removed before the callback runs, because the callback may open new
                // exchanges or inspect the table. The callback was moved out first so that it
                // survives the erase.
                exchanges.erase(it);
                if (cb)
                    cb();
            },
            "tavrin: exchange time-out");
    }
    // Registered before the send, so that a reply finds its exchange however early it arrives.
    exchanges[ox] = std::move(ex);
    if (!a.port_ || !link_up || !a.port_->send(seq)) {
        // Nothing goes out without a link: the exchange ends as a time-out would, at once.
        host().schedule(
            0,
            [this, ox] {
                auto it = exchanges.find(ox);
                if (it == exchanges.end())
                    return;
                if (it->second.timer)
                    host().cancel(it->second.timer);
                auto cb = std::move(it->second.on_timeout);
                exchanges.erase(it);
                if (cb)
                    cb();
            },
            "tavrin: exchange not sent");
    }
    return ox;
}

// Cancels the timer and forgets the exchange without calling either callback. Reply handlers call
// it first, which rules out a later time-out for the same request. An unknown ID is ignored, so
// ending an exchange twice does no harm.
void TavrinAdapter::Impl::end_exchange(uint16_t ox_id) {
    auto it = exchanges.find(ox_id);
    if (it == exchanges.end())
        return;
    if (it->second.timer)
        host().cancel(it->second.timer);
    exchanges.erase(it);
}

void TavrinAdapter::Impl::answer_els(const Sequence& request, bool accept,
                                     std::vector<uint8_t> payload) {
    if (!a.port_)
        return;
    Sequence r = fabric::make_reply(request, request.ox_id);
    r.r_ctl = rctl::kElsReply;
    r.type = fctype::kEls;
    if (accept) {
        // An accept without a payload becomes four bytes. Otherwise the first byte is overwritten
        // with LS_ACC, which lets callers pass back a copy of the request, as the ECHO and PRLO
        // answers do.
        if (payload.empty())
            payload.assign(4, 0);
        payload[0] = els::kLsAcc;
    } else {
        payload = {els::kLsRjt, 0, 0, 0, 0, fabric::lsrjt::kNotSupported, 0, 0};
    }
    r.payload = std::move(payload);
    a.port_->send(r);
}

// ---- link -----------------------------------------------------------------------------------

void TavrinAdapter::Impl::initialise_link() {
    s.fw_state = fw_state::kLossOfSync;
    // Remembered so that a port connected later, or a cable put back later, is enabled at that
    // moment even though there is nothing to enable now.
    enabled = true;
    if (a.port_ && cable)
        a.port_->enable();
}

void TavrinAdapter::Impl::on_link_event(const fabric::LinkEvent& event) {
    // Events that arrive while the firmware is not running are dropped, so no login starts and no
    // asynchronous event is posted for them.
    if (s.risc != RiscState::kReady)
        return;
    switch (event.kind) {
        case fabric::LinkEventKind::kLinkUp:
        case fabric::LinkEventKind::kLoopInitialised:
            link = event.link;
            link_up = true;
            s.speed_code = speed_code(event.link.speed_gbps);
            s.fw_state = fw_state::kWaitLogin;
            if (event.kind == fabric::LinkEventKind::kLoopInitialised) {
                // Private-loop ports whose AL_PA is not in the new map are gone; the others are
                // logged in again below.
                for (auto it = s.ports.begin(); it != s.ports.end();) {
                    const RemotePort& p = it->second;
                    bool loop_port =
                        event.link.topology == fabric::Topology::kPrivateLoop && p.handle < 0x7F0;
                    // A private-loop port ID is just the AL_PA, so its low byte is enough to
                    // search the map. Handles from 0x7F0 up do not count as loop ports and survive
                    // whatever the map holds.
                    bool in_map = std::find(link.loop_map.begin(), link.loop_map.end(),
                                            uint8_t(p.port_id)) != link.loop_map.end();
                    if (loop_port && !in_map)
                        it = s.ports.erase(it);
                    else
                        ++it;
                }
                // Posted before the logins start, so the driver sees the loop initialisation ahead
                // of the 0x8011 and 0x8014 that port_ready posts.
                post_async({0x8010, 0, 0, 0, 0, 0, 0, 0});
            }
            if (event.link.topology == fabric::Topology::kPrivateLoop) {
                s.topology = topology::kPrivateLoop;
                // A private loop has no fabric to assign an address, so the AL_PA serves as the
                // N_Port ID and its table index as the handle: AL_PA 0xE8 gives own handle 1. A
                // public loop takes the other branch and gets its address from FLOGI.
                s.port_id = event.link.al_pa;
                s.own_handle = loop_id_of(event.link.al_pa);
                loop_logins();
            } else {
                fabric_login();
            }
            return;
        case fabric::LinkEventKind::kLinkDown:
            link_lost(0);
            return;
        default:
            return;
    }
}

// The link went away: commands end with 0x28, open exchanges end as time-outs, every login is
// gone, and 0x8012 is posted.
void TavrinAdapter::Impl::link_lost(uint16_t reason) {
    // Makes a repeated loss harmless: only the first call after a link-up fails commands and posts
    // 0x8012.
    if (!link_up)
        return;
    // Cleared before any callback runs. The callbacks use it to tell a lost link from a real
    // time-out, and a login they try to start is refused at once instead of opening a new
    // exchange.
    link_up = false;
    s.fw_state = fw_state::kLossOfSync;
    fail_outstanding(entry::kCsPortUnavailable);
    // Open exchanges (logins, CT) end as time-outs.
    std::vector<uint16_t> open;
    // The IDs are copied first because the callbacks can add or remove exchanges, which would
    // upset a loop over the table itself. Each ID is then looked up again, since an earlier
    // callback may have ended it.
    for (auto& [ox, ex] : exchanges)
        open.push_back(ox);
    for (uint16_t ox : open) {
        auto it = exchanges.find(ox);
        if (it == exchanges.end())
            continue;
        if (it->second.timer)
            host().cancel(it->second.timer);
        auto cb = std::move(it->second.on_timeout);
        exchanges.erase(it);
        if (cb)
            cb();
    }
    // Has to follow the callbacks above: the time-out handler of a pending PRLI sets its port to
    // state 4, and clearing the states earlier would leave that port looking logged in. The
    // entries stay in the table with their handles and names, but a later login must send a new
    // PLOGI.
    for (auto& [key, p] : s.ports)
        p.login_state = 0;
    for (auto& [index, vp] : s.vps)
        vp.acquired = false;
    s.port_id = 0;
    if (s.risc == RiscState::kReady)
        post_async({0x8012, reason, 0, 0, 0, 0, 0, 0});
}

void TavrinAdapter::Impl::fabric_login() {
    // The source ID is 0 because the port has no address yet; the accept's D_ID supplies it.
    Sequence flogi =
        request_sequence(rctl::kElsRequest, fctype::kEls, fabric::kFabricLoginServer, 0);
    flogi.payload = service_parameters(els::kFlogi, 0);
    Nanoseconds timeout = 2 * kSecond;
    originate(
        flogi,
        [this](const Sequence& reply) {
            end_exchange(reply.ox_id);
            // The accept must reach byte 35, the end of the node name at offset 28, because both
            // names are read from it further down.
            if (!reply.is_els_reply() || reply.command() != els::kLsAcc ||
                reply.payload.size() < 36) {
                // No fabric answers: a point-to-point partner that refused, or a broken switch.
                s.topology = topology::kPointToPointNoFabric;
                s.port_id = 0;
                s.fw_state = fw_state::kWaitLogin;
                return;
            }
            const auto& p = reply.payload;
            bool fport = (p[8] & 0x10) != 0;
            s.port_id = reply.d_id;
            s.fabric_npiv = fport && (p[8] & 0x20);
            if (fport) {
                // The switch gives R_A_TOV in milliseconds and s.r_a_tov holds units of 100 ms.
                // 10000 ms becomes 100, which makes the PLOGI time-out 2 * 100 * 100 ms, or 20
                // seconds. Values under 100 ms are raised to 1 so the result is never zero.
                uint32_t r_a_tov_ms = be32(&p[12]);
                s.r_a_tov = static_cast<uint16_t>(std::max<uint32_t>(1, r_a_tov_ms / 100));
                s.topology = link.topology == fabric::Topology::kPublicLoop ? topology::kPublicLoop
                                                                            : topology::kFabric;
            } else {
                s.topology = topology::kPointToPoint;
            }
            s.fabric_port_name = name_at(p, 20);
            s.fabric_name = name_at(p, 28);
            if (s.icb && (s.icb->options3 & kOptions3FlogiAccept))
                report_flogi_accept(p);
            RemotePort fp;
            fp.handle = handle::kFabricPort;
            fp.port_id = fabric::kFabricLoginServer;
            fp.port_name = s.fabric_port_name;
            fp.node_name = s.fabric_name;
            // The accepted FLOGI is the whole login for the fabric port, so it goes straight to 6,
            // the state other ports reach after PRLI.
            fp.login_state = 6;
            s.ports[handle::kFabricPort] = fp;
            if (fport && s.icb && (s.icb->options2 & kOptions2FcSp)) {
                // FC-SP: the driver authenticates with the switch first and logs in to the
                // name server itself afterwards.
                s.fw_state = fw_state::kReady;
                post_async({0x8011, s.speed_code, 0, 0, 0, 0, 0, 0});
                post_async({0x801B, 0, 0, 0, 0, 0, 0, 0});
                return;
            }
            if (fport) {
                name_server_login();
                return;
            }
            // Point-to-point: the port with the higher name chooses both N_Port IDs and logs in.
            s.ports.erase(handle::kFabricPort);
            Name ours = s.icb ? s.icb->port_name : Name{};
            // memcmp compares the names from their first byte, which orders them as big-endian
            // numbers. Both ends make the same comparison with the roles swapped, so just one of
            // them sends the PLOGI.
            if (std::memcmp(ours.data(), &p[20], 8) > 0) {
                s.port_id = kP2pHigherId;
                login(kPeerHandle, kP2pLowerId, 0, 0,
                      [this](uint16_t, uint32_t, uint32_t, uint32_t) { port_ready(); });
            } else {
                // The zero is also a signal: on_sequence takes an incoming PLOGI as the address
                // assignment only while s.port_id is 0.
                s.port_id = 0;  // learnt from the partner's PLOGI
            }
        },
        timeout,
        [this] {
            // link_lost also ends this exchange through its time-out callback. Returning here
            // keeps the kLossOfSync state it has just set from being overwritten with kWaitLogin.
            if (!link_up)
                return;
            s.topology = topology::kPointToPointNoFabric;
            s.fw_state = fw_state::kWaitLogin;
        });
}

// LIP reset: on a loop the firmware sends the LIP primitive that mailbox 2 gives (0xFF00 | own
// AL_PA: reset everyone), which ends every command in flight with status 0x05 and makes the loop
// initialise again; 0x8013 reports it now, 0x8010, the logins of the new map, 0x8011 and 0x8014
// follow when the loop is up again. On a fabric or point-to-point link there is no loop: the
// port update tells the driver to look at its ports again.
void TavrinAdapter::Impl::loop_reset(uint16_t primitive) {
    if (!link_up)
        return;
    const bool loop = link.topology == fabric::Topology::kPrivateLoop ||
                      link.topology == fabric::Topology::kPublicLoop;
    if (!loop || !a.port_) {
        post_async({0x8014, 0xFFFF, 0, 0, 0, 0, 0, 0});
        return;
    }
    post_async({0x8013, primitive, 0, 0, 0, 0, 0, 0});
    fail_outstanding(entry::kCsReset);
    // Leaving kReady before the LIP makes hold_login store new entries without logging in;
    // port_ready starts them once the loop is up again.
    s.fw_state = fw_state::kWaitLogin;
    a.port_->lip();
}

void TavrinAdapter::Impl::loop_logins() {
    std::vector<uint8_t> others;
    // The port's own AL_PA is left out, and so is 0x00, the address reserved for a fabric loop
    // port, which is not a private-loop peer.
    for (uint8_t al_pa : link.loop_map)
        if (al_pa != link.al_pa && al_pa != 0x00)
            others.push_back(al_pa);
    if (others.empty()) {
        port_ready();
        return;
    }
    // Set to the full count before the first login, because login can call back before it returns.
    // With three peers, an immediate failure of the first leaves 2, so port_ready does not run
    // early. A failed login counts down just as a successful one does.
    auto remaining = std::make_shared<size_t>(others.size());
    for (uint8_t al_pa : others) {
        login(loop_id_of(al_pa), al_pa, 0, 0,
              [this, remaining](uint16_t, uint32_t, uint32_t, uint32_t) {
                  if (--*remaining == 0)
                      port_ready();
              });
    }
}

// After the fabric login: the name-server login, then, when the control block asks for it, the
// physical port's own state-change registration; the port is ready whatever either answers.
void TavrinAdapter::Impl::name_server_login() {
    // PRLI is skipped because the directory server speaks CT, not FCP; login then marks the
    // well-known address as fully logged in after PLOGI alone.
    login(handle::kNameServer, fabric::kDirectoryServer, entry::kLoginSkipPrli, 0,
          [this](uint16_t, uint32_t, uint32_t, uint32_t) {
              // A name server that does not answer leaves the port up without it; the
              // driver's requests will find it not logged in.
              if (!link_up)
                  return;
              if (s.icb && (s.icb->options3 & kOptions3RegisterStateChanges)) {
                  send_scr(0, kScrFull, [this](bool) { port_ready(); });
                  return;
              }
              port_ready();
          });
}

void TavrinAdapter::hold_login(uint16_t loop_id, uint32_t port_id) {
    // Kept in the saved state, so the login is repeated each time the port becomes ready, not just
    // now. When the port is not ready yet, storing it is enough.
    state_.held_logins[loop_id] = port_id;
    if (impl_->link_up && state_.fw_state == fw_state::kReady)
        impl_->held_login(loop_id, port_id);
}

void TavrinAdapter::Impl::held_login(uint16_t loop_id, uint32_t port_id) {
    // The result is dropped on purpose: nobody waits for this login, and its outcome shows in the
    // port database.
    login(loop_id, port_id, 0, 0, [](uint16_t, uint32_t, uint32_t, uint32_t) {});
}

void TavrinAdapter::Impl::port_ready() {
    if (!link_up)
        return;
    // Set before the held and virtual-port logins start, so that they and the events below see a
    // port in its ready state. The held logins are only started here; their answers arrive later
    // and do not delay 0x8011.
    s.fw_state = fw_state::kReady;
    for (const auto& [loop_id, port_id] : s.held_logins)
        held_login(loop_id, port_id);
    post_async({0x8011, s.speed_code, 0, 0, 0, 0, 0, 0});
    post_async({0x8014, 0xFFFF, 0, 0, 0, 0, 0, 0});
    // Virtual ports of the control block and earlier VP modify entries log in now.
    if (!s.vps.empty()) {
        report_id(0, 0, 0);
        for (auto& [index, vp] : s.vps)
            if (vp.enabled)
                acquire_vp(index);
    }
}

// ---- logins ------------------------------------------------------------------------------------

void TavrinAdapter::Impl::login(uint16_t h, uint32_t port_id, uint16_t control, uint16_t vp,
                                std::function<void(uint16_t, uint32_t, uint32_t, uint32_t)> done) {
    // Logs in a remote port: PLOGI, then PRLI unless control skips it. The result goes to done as
    // a status and three parameters whose meaning depends on that status. Requests refused here
    // call done before login returns, so callers must have their own state in order first.
    if (!link_up || s.port_id == 0) {
        done(entry::kCsPortUnavailable, entry::kLoginErrNotLoggedIn, 0, 0);
        return;
    }
    if (h >= handle::kMaxHandles) {
        done(entry::kCsLoginError, entry::kLoginErrNoHandles, 0, 0);
        return;
    }
    // Handle and port ID bindings must agree with what is already logged in.
    const uint32_t key = port_key(h, vp);
    // A handle that is logged in to a different address is refused, and the address it holds is
    // returned. The same handle with the same address passes, so a port can be logged in again in
    // place.
    if (RemotePort* bound = port_by_handle(h, vp);
        bound && bound->login_state != 0 && bound->port_id != port_id) {
        done(entry::kCsLoginError, entry::kLoginErrHandleUsed, bound->port_id, 0);
        return;
    }
    // The reverse check: an address already logged in on this VP under another handle is refused,
    // and that handle is returned. Well-known addresses, 0xFFFFF0 and up, are exempt and may be
    // held under several handles.
    if (RemotePort* other = port_by_id(port_id);
        other && other->handle != h && other->vp == vp && port_id < 0xFFFFF0) {
        done(entry::kCsLoginError, entry::kLoginErrPortIdUsed, other->handle, 0);
        return;
    }
    // The lambda keeps the table key, not the RemotePort, because the entry can be erased or bound
    // to another port before the answer comes. The reply handler finds it again and compares the
    // port ID.
    auto prli = [this, key, vp, done](RemotePort& p) {
        Sequence req = request_sequence(rctl::kElsRequest, fctype::kEls, p.port_id, own_id(vp));
        req.payload.assign(20, 0);
        req.payload[0] = els::kPrli;
        // Length of one service parameter page, 16 bytes; with the four-byte header this makes the
        // 20 bytes of the request.
        req.payload[1] = 0x10;
        put_be16(&req.payload[2], 20);
        req.payload[4] = fctype::kFcp;
        req.payload[6] = 0x20;                   // establish image pair
        put_be32(&req.payload[16], 0x00000022);  // initiator function, read XFER_RDY disabled
        uint32_t port_id2 = p.port_id;
        originate(
            req,
            [this, key, port_id2, done](const Sequence& reply) {
                end_exchange(reply.ox_id);
                auto found = s.ports.find(key);
                RemotePort* rp = found == s.ports.end() ? nullptr : &found->second;
                if (!rp || rp->port_id != port_id2)
                    return;
                uint32_t word3 = 0;
                if (reply.is_els_reply() && reply.command() == els::kLsAcc &&
                    reply.payload.size() >= 20) {
                    // Service flags of the answer: 0x10 target, 0x20 initiator, 0x100 retry.
                    // 0x00000112 marks the port as a target with retry and gives p0 = 0x112 &
                    // 0x1FF0 = 0x110. A refused PRLI leaves word3 at 0 and the port in state 4.
                    word3 = be32(&reply.payload[16]);
                    rp->login_state = 6;
                    rp->fcp_target = (word3 & 0x10) != 0;
                    rp->fcp_initiator = (word3 & 0x20) != 0;
                    rp->retry = (word3 & 0x100) != 0;
                }
                uint32_t p0 = word3 & 0x1FF0;
                uint32_t p1 = 0, p2 = 0;
                const Name& nn = rp->node_name;
                // The node name is packed with its first byte lowest, so the words stored
                // little-endian hold the name in wire order. Bytes 50 06 01 60 become 0x60010650.
                p1 = nn[0] | (nn[1] << 8) | (nn[2] << 16) | (uint32_t(nn[3]) << 24);
                p2 = nn[4] | (nn[5] << 8) | (nn[6] << 16) | (uint32_t(nn[7]) << 24);
                done(entry::kCsComplete, p0, p1, p2);
            },
            2 * kSecond,
            [this, key, done] {
                // The PLOGI still stands when PRLI goes unanswered, so the port drops to state 4
                // and a later conditional login needs to repeat only the PRLI.
                if (auto found = s.ports.find(key); found != s.ports.end())
                    found->second.login_state = 4;
                done(entry::kCsLoginError, entry::kLoginErrTimeout, 0, 0);
            });
    };
    RemotePort* existing = port_by_handle(h, vp);
    // A conditional login reuses an existing PLOGI to the same address. In state 6, or when PRLI
    // is skipped, it completes without sending a frame and builds p0 from the stored flags; in
    // state 4 it sends just the PRLI.
    if ((control & entry::kLoginCondPlogi) && existing && existing->login_state >= 4 &&
        existing->port_id == port_id) {
        if (control & entry::kLoginSkipPrli || existing->login_state == 6) {
            uint32_t p0 = (existing->fcp_target ? entry::kLoginFcpTarget : 0) |
                          (existing->retry ? entry::kLoginRetry : 0);
            done(entry::kCsComplete, p0, 0, 0);
        } else {
            prli(*existing);
        }
        return;
    }
    Sequence plogi = request_sequence(rctl::kElsRequest, fctype::kEls, port_id, own_id(vp));
    plogi.payload = service_parameters(els::kPlogi, vp);
    Nanoseconds timeout = Nanoseconds(2) *
                          std::max<uint16_t>(s.r_a_tov ? s.r_a_tov : c.default_r_a_tov, 1) * 100 *
                          kMillisecond;
    originate(
        plogi,
        [this, h, key, port_id, control, vp, done, prli](const Sequence& reply) {
            end_exchange(reply.ox_id);
            // A link-control frame in place of an ELS answer means the PLOGI was not processed, so
            // it is reported like a time-out and not as a rejection.
            if (is_link_control(reply.r_ctl)) {
                done(entry::kCsLoginError, entry::kLoginErrTimeout, 0, 0);
                return;
            }
            if (!reply.is_els_reply() || reply.command() != els::kLsAcc ||
                reply.payload.size() < 36) {
                // Bytes 4 to 7 of an LS_RJT carry the reason and explanation. A rejection in the
                // form answer_els builds gives kNotSupported << 16 here. A reply too short to hold
                // them gives 0.
                uint32_t p1 = reply.payload.size() >= 8 ? be32(&reply.payload[4]) : 0;
                done(entry::kCsLoginError, entry::kLoginErrElsReject, p1, 0);
                return;
            }
            // Starts from a fresh entry, so target, initiator and retry flags of an earlier login
            // are gone until PRLI sets them again.
            RemotePort p;
            p.handle = h;
            p.port_id = port_id;
            p.port_name = name_at(reply.payload, 20);
            p.node_name = name_at(reply.payload, 28);
            p.login_state = 4;
            p.vp = vp;
            s.ports[key] = p;
            if (control & entry::kLoginSkipPrli) {
                // Well-known servers need no process login: their login is complete.
                if (port_id >= 0xFFFFF0)
                    s.ports[key].login_state = 6;
                done(entry::kCsComplete, 0, 0, 0);
                return;
            }
            prli(s.ports[key]);
        },
        timeout, [done] { done(entry::kCsLoginError, entry::kLoginErrTimeout, 0, 0); });
}

void TavrinAdapter::Impl::logout(uint16_t h, uint16_t vp_index,
                                 std::function<void(uint16_t, uint32_t)> done) {
    RemotePort* p = port_by_handle(h, vp_index);
    if (!p || p->login_state == 0) {
        done(entry::kCsLoginError, entry::kLoginErrNotLoggedIn);
        return;
    }
    // Copied out because the erase two lines down invalidates p. Erasing before the LOGO is sent
    // frees the handle at once, whatever the remote port answers.
    uint32_t port_id = p->port_id;
    uint16_t vp = p->vp;
    s.ports.erase(port_key(h, vp_index));
    // Without a link there is nobody to tell, and removing the entry is the whole logout.
    if (!link_up) {
        done(entry::kCsComplete, 0);
        return;
    }
    Sequence logo = request_sequence(rctl::kElsRequest, fctype::kEls, port_id, own_id(vp));
    logo.payload.assign(16, 0);
    logo.payload[0] = els::kLogo;
    logo.payload[5] = static_cast<uint8_t>(own_id(vp) >> 16);
    logo.payload[6] = static_cast<uint8_t>(own_id(vp) >> 8);
    logo.payload[7] = static_cast<uint8_t>(own_id(vp));
    if (s.icb)
        std::memcpy(&logo.payload[8], s.icb->port_name.data(), 8);
    // Any reply, and a time-out as well, completes the logout successfully, because the local
    // entry is already gone.
    originate(
        logo,
        [this, done](const Sequence& reply) {
            end_exchange(reply.ox_id);
            done(entry::kCsComplete, 0);
        },
        2 * kSecond, [done] { done(entry::kCsComplete, 0); });
}

void TavrinAdapter::Impl::adisc(uint16_t h, uint16_t vp,
                                std::function<void(uint16_t, uint32_t)> done) {
    RemotePort* p = port_by_handle(h, vp);
    // The exchange tests an existing login and changes nothing in the port database, even when it
    // fails; acting on the result is left to the caller.
    if (!p || p->login_state == 0 || !link_up) {
        done(entry::kCsLoginError, entry::kLoginErrNotLoggedIn);
        return;
    }
    Sequence req = request_sequence(rctl::kElsRequest, fctype::kEls, p->port_id, own_id(p->vp));
    req.payload.assign(28, 0);
    req.payload[0] = els::kAdisc;
    if (s.icb) {
        std::memcpy(&req.payload[8], s.icb->port_name.data(), 8);
        std::memcpy(&req.payload[16], s.icb->node_name.data(), 8);
    }
    req.payload[25] = static_cast<uint8_t>(s.port_id >> 16);
    req.payload[26] = static_cast<uint8_t>(s.port_id >> 8);
    req.payload[27] = static_cast<uint8_t>(s.port_id);
    originate(
        req,
        [this, done](const Sequence& reply) {
            end_exchange(reply.ox_id);
            bool ok = reply.is_els_reply() && reply.command() == els::kLsAcc;
            done(ok ? entry::kCsComplete : entry::kCsLoginError, ok ? 0 : entry::kLoginErrResource);
        },
        2 * kSecond, [done] { done(entry::kCsLoginError, entry::kLoginErrTimeout); });
}

// ---- CT, SCR
// --------------------------------------------------------------------------------------

void TavrinAdapter::Impl::send_ct(uint16_t h, uint16_t vp, std::vector<uint8_t> payload,
                                  Nanoseconds timeout,
                                  std::function<void(uint16_t, std::vector<uint8_t>)> done) {
    RemotePort* p = port_by_handle(h, vp);
    // Tested before the login, because link_lost also clears login_state: after a lost link the
    // caller should get the unavailable status and not the logged-out one.
    if (!link_up) {
        done(entry::kCsPortUnavailable, {});
        return;
    }
    if (!p || p->login_state == 0) {
        done(entry::kCsPortLoggedOut, {});
        return;
    }
    Sequence req = request_sequence(rctl::kUnsolicitedCtl, fctype::kCt, p->port_id, own_id(vp));
    req.payload = std::move(payload);
    // The time-out callback looks at link_up because it serves two cases: the timer firing on a
    // live link gives kCsTimeout, while link_lost, which clears the flag first, gives
    // kCsPortUnavailable.
    originate(
        req,
        [this, done](const Sequence& reply) {
            end_exchange(reply.ox_id);
            if (is_link_control(reply.r_ctl)) {
                done(entry::kCsPortUnavailable, {});
                return;
            }
            // Completion means that a CT answer came back, not that the server accepted the
            // request. The CT header in the payload is passed on for the caller to judge.
            done(entry::kCsComplete, reply.payload);
        },
        timeout,
        [this, done] { done(link_up ? entry::kCsTimeout : entry::kCsPortUnavailable, {}); });
}

void TavrinAdapter::Impl::send_scr(uint16_t vp, uint8_t function, std::function<void(bool)> done) {
    if (!link_up || s.port_id == 0) {
        done(false);
        return;
    }
    Sequence req =
        request_sequence(rctl::kElsRequest, fctype::kEls, fabric::kFabricController, own_id(vp));
    req.payload.assign(8, 0);
    req.payload[0] = els::kScr;
    // Function 0 stands for the default, full registration.
    req.payload[7] = function ? function : kScrFull;
    originate(
        req,
        [this, done](const Sequence& reply) {
            end_exchange(reply.ox_id);
            done(reply.is_els_reply() && reply.command() == els::kLsAcc);
        },
        2 * kSecond, [done] { done(false); });
}

// ---- unsolicited frames
// ---------------------------------------------------------------------------

void TavrinAdapter::Impl::on_sequence(const Sequence& seq) {
    if (s.risc != RiscState::kReady || s.paused)
        return;
    // Answers to exchanges this port originated.
    if (seq.from_responder() || is_link_control(seq.r_ctl) || seq.r_ctl == rctl::kBlsBaAcc ||
        seq.r_ctl == rctl::kBlsBaRjt) {
        auto it = exchanges.find(seq.ox_id);
        if (it != exchanges.end() && it->second.on_sequence) {
            auto cb = it->second.on_sequence;  // the handler may end the exchange
            cb(seq);
        }
        return;
    }
    // An abort can name an exchange this port opened, in which case that exchange's own handler
    // deals with it; otherwise it goes to abts_received.
    if (seq.r_ctl == rctl::kBlsAbts) {
        auto it = exchanges.find(seq.ox_id);
        if (it != exchanges.end() && it->second.on_sequence) {
            auto cb = it->second.on_sequence;
            cb(seq);
            return;
        }
        abts_received(seq);
        return;
    }
    if (!seq.is_els_request())
        return;
    const auto& p = seq.payload;
    switch (seq.command()) {
        case els::kRscn: {
            answer_els(seq, true);
            // A page length below 4 is raised to 4, so a zero from the sender cannot stall the
            // loop, and the stated length is cut to the bytes actually received. A length of 12
            // with 4-byte pages gives two events, at offsets 4 and 8. A payload under four bytes
            // is accepted but yields none.
            size_t page_len = p.size() >= 2 ? std::max<size_t>(p[1], 4) : 4;
            size_t length = p.size() >= 4 ? std::min<size_t>(be16(&p[2]), p.size()) : 0;
            for (size_t at = 4; at + 4 <= length; at += page_len) {
                // Keeps the two address-format bits and the 24-bit address, dropping the upper six
                // bits of the first byte. Page 01 01 02 00 becomes 0x01010200 and is posted as
                // 0x0101 and 0x0200.
                uint32_t word = (uint32_t(p[at] & 0x03) << 24) | (uint32_t(p[at + 1]) << 16) |
                                (uint32_t(p[at + 2]) << 8) | p[at + 3];
                post_async({0x8015, static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word),
                            0, 0, 0, 0, 0});
            }
            return;
        }
        case els::kLogo: {
            answer_els(seq, true);
            if (seq.s_id == fabric::kFabricLoginServer) {
                // The fabric logged this port out: log in again.
                for (auto& [key, rp] : s.ports)
                    rp.login_state = 0;
                post_async({0x8014, 0xFFFF, 7, 0, 0, 0, 0, 0});
                fabric_login();
                return;
            }
            for (auto& [key, rp] : s.ports) {
                // The D_ID is compared with the address of the entry's VP, because one remote port
                // may be logged in to several VPs and the LOGO ends just the login it was
                // addressed to. The entry keeps its handle so the event can name it.
                if (rp.port_id == seq.s_id && rp.login_state != 0 && own_id(rp.vp) == seq.d_id) {
                    rp.login_state = 0;
                    post_async({0x8014, rp.handle, 7, rp.vp, 0, 0, 0, 0});
                    break;
                }
            }
            return;
        }
        case els::kPrlo: {
            answer_els(seq, true, std::vector<uint8_t>(p.begin(), p.end()));
            for (auto& [key, rp] : s.ports) {
                if (rp.port_id == seq.s_id && rp.login_state == 6 && own_id(rp.vp) == seq.d_id) {
                    // PRLO ends the process login but not the port login, so the port falls back
                    // to 4 and a conditional login can restore it with PRLI alone.
                    rp.login_state = 4;
                    post_async({0x8014, rp.handle, 7, rp.vp, 0, 0, 0, 0});
                    break;
                }
            }
            return;
        }
        case els::kFlogi:
            // Only a point-to-point partner sends FLOGI to this port.
            if (link.topology == fabric::Topology::kPointToPoint)
                answer_els(seq, true, service_parameters(els::kLsAcc, 0));
            else
                answer_els(seq, false);
            return;
        case els::kPlogi:
            answer_els(seq, true, service_parameters(els::kLsAcc, 0));
            // A zero port_id on this topology means fabric_login found the partner's name higher
            // and is waiting for this PLOGI. Other PLOGIs are accepted without touching the port
            // database.
            if (link.topology == fabric::Topology::kPointToPoint && s.port_id == 0 &&
                p.size() >= 36) {
                // The partner chose the addresses: ours is the PLOGI's D_ID. Process login follows.
                s.port_id = seq.d_id;
                RemotePort peer;
                peer.handle = kPeerHandle;
                peer.port_id = seq.s_id;
                std::memcpy(peer.port_name.data(), &p[20], 8);
                std::memcpy(peer.node_name.data(), &p[28], 8);
                peer.login_state = 4;
                s.ports[kPeerHandle] = peer;
                // The entry just stored is in state 4, so the conditional flag makes login skip
                // the PLOGI, already done by the partner, and send only the PRLI.
                login(kPeerHandle, seq.s_id, entry::kLoginCondPlogi, 0,
                      [this](uint16_t, uint32_t, uint32_t, uint32_t) { port_ready(); });
            }
            return;
        case els::kAdisc:
        case els::kPdisc: {
            // The two answers differ in size: ADISC returns 28 bytes with names and address, PDISC
            // the full 116-byte service parameters, as for a PLOGI.
            std::vector<uint8_t> acc(seq.command() == els::kAdisc ? 28 : 116, 0);
            if (seq.command() == els::kPdisc)
                acc = service_parameters(els::kLsAcc, 0);
            else if (s.icb) {
                std::memcpy(&acc[8], s.icb->port_name.data(), 8);
                std::memcpy(&acc[16], s.icb->node_name.data(), 8);
                acc[25] = static_cast<uint8_t>(s.port_id >> 16);
                acc[26] = static_cast<uint8_t>(s.port_id >> 8);
                acc[27] = static_cast<uint8_t>(s.port_id);
            }
            answer_els(seq, true, acc);
            return;
        }
        case els::kEcho:
            answer_els(seq, true, std::vector<uint8_t>(p.begin(), p.end()));
            return;
        case els::kRdp:
            // Passed up only when the driver asked for RDP (SET_PARAMETERS 0x0500 word 3 bit 0).
            if (s.parameters_rdp.size() >= 16 && (s.parameters_rdp[12] & 1))
                pass_up_els(seq);
            else
                answer_els(seq, false);
            return;
        default:
            // Requests the firmware does not handle itself are handed on without an answer from
            // here.
            pass_up_els(seq);
            return;
    }
}

}  // namespace sim::tavrin
