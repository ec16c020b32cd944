// Modelled remote N_Ports: their fabric login, the ELS they answer (PLOGI, PRLI, PRLO, LOGO,
// ADISC, PDISC, RNID, RLS, ECHO, REC, RTV, RDP, point-to-point FLOGI), the ELS they originate,
// and FCP exchanges (FCP_CMND, XFER_RDY, DATA, RSP, ABTS, task management). SCSI semantics
// are scsi.cpp's; routing is fabric.cpp's.
#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/scsi.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

namespace {

// What the target knows of one remote port, stored per N_Port ID. The two flags are separate login
// levels, and fcp_command() needs both before it runs anything. The names are kept because unit
// attentions are queued per port name rather than per N_Port ID, so they outlive a login. A wwpn
// of 0 means no name is known, and such an entry is skipped when attentions are queued.
struct InitiatorState {
    bool plogi = false;
    bool prli = false;
    Wwn wwpn = 0;
    Wwn wwnn = 0;
};

}  // namespace

// One FCP command that was accepted but not yet answered. fcp_command() fills it and stores it in
// State::open; the callback set up by run() moves it out again, unless an abort, a logout or a
// link loss erases it first.
struct OpenExchange {
    PortId initiator = 0;
    uint16_t ox_id = 0;
    uint16_t rx_id = 0;
    // Borrowed from Target::luns_, whose unique_ptr elements keep their address when that vector
    // grows. It stays null for a held exchange and for a command to an absent LUN, so finish()
    // tests it before dividing by the block size.
    Lun* lun = nullptr;
    std::array<uint8_t, 16> cdb{};
    uint32_t fcp_dl = 0;
    bool write = false;
    // Bytes the CDB itself asks for, which can be less than fcp_dl; the difference is reported as
    // a residual.
    uint32_t expected_out = 0;
    // Size data_out must reach before the current XFER_RDY is satisfied. It is an absolute offset
    // in the transfer, not the length of one burst.
    uint32_t burst_end = 0;
    std::vector<uint8_t> data_out;
    // Pending execution event, 0 when there is none; code that aborts an exchange tests it before
    // calling cancel.
    EventId event = 0;
    bool held = false;  // a silent target keeps it without answering
    // Bytes moved so far. It answers REC, and it gives the residual when a command ends without
    // good status.
    uint32_t transferred = 0;
};

// All protocol state of one target. Logins, open exchanges and outstanding requests end with the
// link, while the recent list, unit attentions, the exchange id counter and the recorded answers
// survive link_down().
struct Target::State {
    std::map<PortId, InitiatorState> initiators;
    // The key is (initiator, OX_ID) because each initiator picks its own OX_IDs, so two of them
    // may use the same value at once.
    std::map<std::pair<PortId, uint16_t>, OpenExchange> open;
    // Exchanges that have already ended. They let a REC or ABTS that crosses the response on the
    // wire still get a proper answer instead of a reject.
    std::deque<std::pair<std::pair<PortId, uint16_t>, uint16_t>> recent;  // key -> rx_id
    // ELS requests this target sent and still awaits a reply to. The reply does not name the
    // command it answers, so els_reply_received() finds it here by OX_ID.
    std::map<uint16_t, std::pair<uint8_t, PortId>> outstanding;           // ox -> (ELS, to)
    uint16_t next_xid = 0x0100;
    // Unit attentions: power-on generation per initiator, and queued conditions per LUN.
    uint64_t generation = 1;
    // A port name not seen before reads as 0 while generation starts at 1, so a new initiator gets
    // a power-on attention on its first command that can report one.
    std::map<Wwn, uint64_t> generation_seen;
    // Port name, then LUN, then a queue of (ASC, ASCQ) pairs that are reported oldest first, one
    // per command.
    std::map<Wwn, std::map<uint64_t, std::deque<std::pair<uint8_t, uint8_t>>>> ua;
    // Point-to-point N_Port-ID exchange.
    Wwn p2p_peer = 0;
    // Keeps the PLOGI to one per link, since both a received FLOGI and the accept of our own FLOGI
    // lead to maybe_p2p_plogi().
    bool p2p_plogi_sent = false;
    // Replies to this target's own requests in order of arrival, handed out by Target::answers().
    std::vector<Target::Answer> answers;
};

// The protocol engine behind Target, as static functions that work on Target and its State.
// receive() sorts incoming sequences into els(), fcp_command(), fcp_data(), abts() and
// els_reply_received(). A command goes from fcp_command() into State::open, through
// send_xfer_rdy() and fcp_data() if it writes, then to run() and finish(). Everything sent goes
// through send(), which adds the configured latency.
struct TargetLogic {
    static constexpr PortId kP2pActiveId = 0x000001;
    static constexpr PortId kP2pPassiveId = 0x000002;

    // Hands out exchange ids for both roles, OX_IDs of own requests and RX_IDs of answered ones,
    // from one counter. The range is 0x0100 to 0xFFFE: after 0xFFFE is returned the counter would
    // be 0xFFFF, the unassigned marker, so it restarts at 0x0100. An id still in use is not
    // checked for after a wrap.
    static uint16_t xid(Target& t) {
        uint16_t x = t.state_->next_xid++;
        if (t.state_->next_xid == kUnassignedXid)
            t.state_->next_xid = 0x0100;
        return x;
    }

    // Takes the sequence by value because it must live until the event fires. The callback holds
    // plain pointers to the target and the fabric implementation, so both have to exist at that
    // time.
    static void send(FabricImpl& impl, Target& t, Sequence s) {
        Target* tp = &t;
        impl.after(
            impl.fabric.config().target_latency,
            [&impl, tp, s = std::move(s)]() mutable {
                // The link is tested when the event fires, not when the frame is queued, so frames
                // queued before a link loss are dropped unless the link is up again by then.
                if (tp->link_.up)
                    impl.transmit(*tp, std::move(s));
            },
            "target send");
    }

    // Answers an ELS. A fresh exchange id is drawn for each reply and offered as its RX_ID.
    static void reply(FabricImpl& impl, Target& t, const Sequence& req, std::vector<uint8_t> p) {
        send(impl, t, els_reply(req, std::move(p), xid(t)));
    }

    // Service parameters shared by login requests and login accepts. On a switch the E_D_TOV comes
    // from the switch configuration; without one the default of ServiceParameters stays.
    static ServiceParameters nport_parameters(FabricImpl& impl, Target& t) {
        ServiceParameters p;
        p.port_name = t.wwpn();
        p.node_name = t.wwnn();
        p.rx_size = 2048;
        if (Switch* sw = impl.switch_of(t))
            p.e_d_tov_ms = sw->config().e_d_tov_ms;
        return p;
    }

    // Builds an ELS request and registers it as outstanding under its new OX_ID, so call it only
    // for a sequence that will be sent. The payload must not be empty, since its first byte is
    // stored as the command.
    static Sequence request(Target& t, PortId to, std::vector<uint8_t> payload) {
        Sequence s;
        s.r_ctl = rctl::kElsRequest;
        s.type = fctype::kEls;
        s.d_id = to;
        s.s_id = t.port_id_;
        s.f_ctl = fctl::kRequest;
        s.ox_id = xid(t);
        s.payload = std::move(payload);
        // Reads s.payload because the parameter was moved from on the line above.
        t.state_->outstanding[s.ox_id] = {s.payload[0], to};
        return s;
    }

    // A login ELS (FLOGI, PLOGI, PDISC) carrying the target's service parameters.
    static Sequence login_request(FabricImpl& impl, Target& t, PortId to, uint8_t command) {
        ServiceParameters p = nport_parameters(impl, t);
        p.command = command;
        return request(t, to, build_service_parameters(p));
    }

    // ---- link -------------------------------------------------------------------------------

    static void link_up(FabricImpl& impl, Target& t) {
        // The attachment decides who assigns the address: a switch or public loop through a fabric
        // login, a private loop through its AL_PA, and a point-to-point link through an exchange
        // of FLOGIs.
        Attachment& a = impl.att(t);
        switch (a.kind) {
            case AttachKind::kSwitch:
                impl.target_fabric_login(t);
                break;
            case AttachKind::kLoop:
                if (a.loop->is_public()) {
                    impl.target_fabric_login(t);
                } else if (t.port_id_ != a.al_pa) {
                    // On a private loop the N_Port ID is just the AL_PA, with domain and area 0.
                    // The login list is rebuilt only when the address changed, so a repeated link
                    // up keeps the existing login.
                    a.logins.clear();
                    NportLogin l;
                    l.id = a.al_pa;
                    l.wwpn = t.wwpn();
                    l.wwnn = t.wwnn();
                    a.logins.push_back(l);
                    t.port_id_ = a.al_pa;
                }
                break;
            case AttachKind::kPointToPoint: {
                // The peer's FLOGI may arrive before this side handles link up. In that case the
                // peer name is already known, and starting over would discard the address chosen
                // meanwhile.
                if (t.state_->p2p_peer)
                    break;  // already exchanged on this link
                // The address is cleared first because no N_Port ID exists until a PLOGI has
                // assigned one, and FLOGI has to go out with source 0.
                t.port_id_ = 0;
                t.state_->p2p_plogi_sent = false;
                Sequence s = login_request(impl, t, kFabricLoginServer, els::kFlogi);
                s.s_id = 0;
                send(impl, t, std::move(s));
                break;
            }
            default:
                break;
        }
    }

    // Returns the target to the state before any login. Pending command events are cancelled
    // before the map is cleared, because their ids are stored only in its entries. Unit attentions
    // are kept, so an initiator still sees them after it logs in again.
    static void link_down(FabricImpl& impl, Target& t) {
        Target::State& st = *t.state_;
        for (auto& [key, ex] : st.open)
            if (ex.event)
                impl.host.cancel(ex.event);
        st.open.clear();
        st.initiators.clear();
        st.outstanding.clear();
        st.p2p_peer = 0;
        st.p2p_plogi_sent = false;
        for (auto& svc : t.services_)
            svc->link_down();
    }

    // A PRLI whose page is for another FC-4 service: its page goes into the accept.
    static void service_prli(FabricImpl& impl, Target& t, const Sequence& seq, Fc4Service& svc) {
        // The service gets the payload from byte 4 on, without the ELS header. The min() keeps the
        // start iterator within a payload shorter than 4 bytes, which then gives an empty page.
        const Bytes& p = seq.payload;
        Bytes page(p.begin() + std::min<size_t>(4, p.size()), p.end());
        std::optional<Bytes> answer = svc.prli(seq.s_id, page);
        if (!answer) {
            reply(impl, t, seq, ls_rjt(lsrjt::kUnableToPerform, 0));
            return;
        }
        Bytes a(4, 0);
        a[0] = els::kLsAcc;
        // The page length byte is taken over from the request, and bytes 2-3 hold the total
        // length: an answer page of 16 bytes gives 20.
        a[1] = get8(p, 1);
        a.insert(a.end(), answer->begin(), answer->end());
        put16(a, 2, uint16_t(a.size()));
        reply(impl, t, seq, a);
    }

    // Ends everything tied to one initiator: its login, its open exchanges and what the FC-4
    // services keep for it. Execution events are not cancelled here; the callback in run() looks
    // its key up again and does nothing if the entry is gone. References to the initiator's entry
    // are invalid afterwards.
    static void forget(Target& t, PortId initiator) {
        for (auto& svc : t.services_)
            svc->initiator_gone(initiator);
        Target::State& st = *t.state_;
        st.initiators.erase(initiator);
        // erase() returns the next iterator, which is why the loop header has no increment.
        for (auto it = st.open.begin(); it != st.open.end();)
            it = it->first.first == initiator ? st.open.erase(it) : std::next(it);
    }

    // Called whenever the peer name may have become known. It returns without effect until it is,
    // when the peer has the higher port name, or when the PLOGI has already gone out.
    static void maybe_p2p_plogi(FabricImpl& impl, Target& t) {
        Target::State& st = *t.state_;
        if (st.p2p_plogi_sent || !st.p2p_peer || t.wwpn() < st.p2p_peer)
            return;
        // Higher port name: this side chooses both N_Port IDs and logs in.
        st.p2p_plogi_sent = true;
        Attachment& a = impl.att(t);
        a.logins.clear();
        NportLogin l;
        l.id = kP2pActiveId;
        l.wwpn = t.wwpn();
        l.wwnn = t.wwnn();
        a.logins.push_back(l);
        // Must be set before login_request(), which copies port_id_ into the S_ID. The PLOGI then
        // goes from 0x000001 to 0x000002, and its D_ID tells the peer which address to take.
        t.port_id_ = kP2pActiveId;
        send(impl, t, login_request(impl, t, kP2pPassiveId, els::kPlogi));
    }

    // ---- unit attentions ----------------------------------------------------------------------

    // The pending unit attention for this initiator and LUN, if any (removed when taken).
    static bool take_unit_attention(Target& t, Wwn who, uint64_t lun, uint8_t& asc, uint8_t& ascq) {
        // A queued condition is taken before the generation is looked at, so the oldest specific
        // event is reported first. On a true return asc and ascq are filled in and the condition
        // is consumed; on false they are left alone.
        Target::State& st = *t.state_;
        auto& seen = st.generation_seen[who];
        auto& queue = st.ua[who][lun];
        if (!queue.empty()) {
            asc = queue.front().first;
            ascq = queue.front().second;
            queue.pop_front();
            return true;
        }
        // One generation number per initiator covers all LUNs, so the LUN addressed now reports at
        // once and the others get a queued copy. With LUNs 0, 1 and 2 and a first command to LUN
        // 1, that command gets 0x29/0x00 and LUNs 0 and 2 each hold one for later.
        if (seen < st.generation) {
            // Power-on or reset: every LUN reports it once to this initiator.
            seen = st.generation;
            for (auto& l : t.luns_)
                if (l->lun() != lun)
                    st.ua[who][l->lun()].push_back({0x29, 0x00});
            asc = 0x29;
            ascq = 0x00;
            return true;
        }
        return false;
    }

    // Queues a condition for the logged-in initiators other than `except`, on one LUN or, with
    // `only` null, on every LUN. Passing 0 as `except` leaves nobody out, because entries without
    // a port name are skipped anyway.
    static void queue_unit_attention_all(Target& t, Wwn except, uint8_t asc, uint8_t ascq,
                                         const Lun* only = nullptr) {
        Target::State& st = *t.state_;
        for (auto& [id, ini] : st.initiators) {
            if (!ini.wwpn || ini.wwpn == except)
                continue;
            for (auto& l : t.luns_)
                if (!only || l.get() == only)
                    st.ua[ini.wwpn][l->lun()].push_back({asc, ascq});
        }
    }

    // ---- ELS ------------------------------------------------------------------------------------

    static void els(FabricImpl& impl, Target& t, const Sequence& seq) {
        // Answers one ELS request. Some commands are answered without a login; the others go
        // through need_login, which sends the reject itself, so a case only has to return when it
        // yields false.
        Target::State& st = *t.state_;
        ++t.counters_.els_received;
        const Bytes& p = seq.payload;
        // Points into st.initiators and is dead once forget() has erased that entry, so the PLOGI
        // and LOGO cases do not touch it after their call. Where need_login has returned true it
        // is not null.
        InitiatorState* ini = nullptr;
        if (auto it = st.initiators.find(seq.s_id); it != st.initiators.end())
            ini = &it->second;
        bool logged_in = ini && ini->plogi;
        auto rjt = [&](uint8_t reason, uint8_t explanation) {
            reply(impl, t, seq, ls_rjt(reason, explanation));
        };
        auto need_login = [&] {
            if (logged_in)
                return true;
            rjt(lsrjt::kUnableToPerform, lsrjt::kNotLoggedIn);
            return false;
        };

        switch (seq.command()) {
            case els::kFlogi: {
                // FLOGI is answered only when the peer is directly attached, since here a target
                // does not act as a fabric. The 116 bytes are the full login payload, which holds
                // the port name at offset 20.
                if (impl.att(t).kind != AttachKind::kPointToPoint || p.size() < 116) {
                    rjt(lsrjt::kNotSupported, 0);
                    return;
                }
                st.p2p_peer = get64(p, 20);
                ServiceParameters sp = nport_parameters(impl, t);
                reply(impl, t, seq, build_service_parameters(sp));
                // Runs after the accept is queued, so this side's PLOGI follows the answer to the
                // peer's FLOGI.
                maybe_p2p_plogi(impl, t);
                return;
            }
            case els::kPlogi: {
                if (p.size() < 116) {
                    rjt(lsrjt::kUnableToPerform, 0);
                    return;
                }
                // Applies when the peer had the higher port name. A PLOGI to 0x000002 while
                // port_id_ is still 0 makes 0x000002 our address, and this has to happen before
                // the accept is built and sent.
                if (impl.att(t).kind == AttachKind::kPointToPoint && t.port_id_ != seq.d_id) {
                    // The other side chose the addresses: ours is the PLOGI's D_ID.
                    Attachment& a = impl.att(t);
                    a.logins.clear();
                    NportLogin l;
                    l.id = seq.d_id;
                    l.wwpn = t.wwpn();
                    l.wwnn = t.wwnn();
                    a.logins.push_back(l);
                    t.port_id_ = seq.d_id;
                }
                forget(t, seq.s_id);  // a new PLOGI ends the old login and its exchanges
                // forget() erased the old entry, so this one starts with prli false: the initiator
                // has to send PRLI again after each PLOGI.
                InitiatorState& n = st.initiators[seq.s_id];
                n.plogi = true;
                n.wwpn = get64(p, 20);
                n.wwnn = get64(p, 28);
                reply(impl, t, seq, build_service_parameters(nport_parameters(impl, t)));
                return;
            }
            case els::kLogo:
                forget(t, seq.s_id);
                reply(impl, t, seq, ls_acc());
                return;
            case els::kPrli: {
                if (!need_login())
                    return;
                // A registered service whose type matches the page is asked first. This precedes
                // the FCP length checks because its page may have another size.
                if (Fc4Service* svc = t.service(get8(p, 4))) {
                    service_prli(impl, t, seq, *svc);
                    return;
                }
                // An FCP PRLI is one 16-byte page after the 4-byte header, hence 20 bytes in all
                // and 0x10 in the page length byte.
                if (p.size() < 20 || p[1] != 0x10) {
                    rjt(lsrjt::kUnableToPerform, 0);
                    return;
                }
                if (p[4] != fctype::kFcp || !t.config().fcp) {
                    rjt(lsrjt::kUnableToPerform, 0);
                    return;
                }
                // The request bit that asks for an image pair. Without it the PRLI is accepted as
                // a query and the initiator's process login is left as it was.
                bool pair = p[6] & 0x20;
                Bytes a(20, 0);
                a[0] = els::kLsAcc;
                a[1] = 0x10;
                put16(a, 2, 20);
                a[4] = fctype::kFcp;
                a[6] = uint8_t((pair ? 0x20 : 0x00) | 0x01);  // image pair established, executed
                const TargetConfig& c = t.config();
                // The role bits add up: a pure target answers 0x02 | 0x10 = 0x12, a pure initiator
                // 0x22, and a port with both functions 0x32. Confirmed completion adds 0x80.
                uint8_t w = 0x02;  // read FCP_XFER_RDY disabled
                if (c.role != PortRole::kInitiator)
                    w |= 0x10;  // target function
                if (c.role != PortRole::kTarget)
                    w |= 0x20;  // initiator function
                if (c.confirmed_completion)
                    w |= 0x80;
                a[19] = w;
                if (c.retry)
                    a[18] = 0x03;  // retry, task retry identification
                if (pair)
                    ini->prli = true;
                reply(impl, t, seq, a);
                return;
            }
            case els::kPrlo: {
                if (!need_login())
                    return;
                if (Fc4Service* svc = t.service(get8(p, 4))) {
                    svc->initiator_gone(seq.s_id);
                    Bytes a = p;
                    // The accept echoes the request and is padded to at least 20 bytes, so the
                    // writes to bytes 0 and 6 stay in range for a short request.
                    a.resize(std::max<size_t>(a.size(), 20));
                    a[0] = els::kLsAcc;
                    a[6] = 0x01;
                    reply(impl, t, seq, a);
                    return;
                }
                // Only the process login ends. The PLOGI stays, so the initiator can send PRLI
                // again without a new port login.
                ini->prli = false;
                for (auto it = st.open.begin(); it != st.open.end();)
                    it = it->first.first == seq.s_id ? st.open.erase(it) : std::next(it);
                Bytes a(20, 0);
                a[0] = els::kLsAcc;
                a[1] = 0x10;
                put16(a, 2, 20);
                a[4] = fctype::kFcp;
                a[6] = 0x01;
                reply(impl, t, seq, a);
                return;
            }
            case els::kAdisc: {
                if (!need_login())
                    return;
                Bytes a(28, 0);
                a[0] = els::kLsAcc;
                // Bytes 5-7 carry the hard address. It is filled in on a loop only and stays 0 on
                // other attachments.
                if (impl.att(t).kind == AttachKind::kLoop)
                    put24(a, 5, impl.att(t).al_pa);
                put64(a, 8, t.wwpn());
                put64(a, 16, t.wwnn());
                put24(a, 25, t.port_id_);
                reply(impl, t, seq, a);
                return;
            }
            case els::kPdisc: {
                if (!need_login())
                    return;
                reply(impl, t, seq, build_service_parameters(nport_parameters(impl, t)));
                return;
            }
            case els::kRnid: {
                uint8_t format = get8(p, 4);
                Bytes a(24, 0);
                a[0] = els::kLsAcc;
                // The answer uses format 0xDF only when that was asked for; any other request gets
                // format 0 with just the 16 bytes of names.
                a[4] = format == 0xDF ? 0xDF : 0x00;
                a[5] = 16;
                put64(a, 8, t.wwpn());
                put64(a, 16, t.wwnn());
                if (format == 0xDF) {
                    // The general data is 52 bytes long and follows the first 24, which makes 76
                    // in total. Byte 7 announces its length, as byte 5 does for the names.
                    a[7] = 52;
                    a.resize(76, 0);
                    put32(a, 40, 0x09);  // associated type: storage device
                }
                reply(impl, t, seq, a);
                return;
            }
            case els::kRls: {
                Bytes a(28, 0);
                a[0] = els::kLsAcc;  // link error status block: all counters zero
                reply(impl, t, seq, a);
                return;
            }
            case els::kEcho: {
                // Sends the request's data back unchanged after the first word. The resize gives a
                // request shorter than 4 bytes room for that word.
                Bytes a = p;
                a.resize(std::max<size_t>(a.size(), 4));
                a[0] = els::kLsAcc;
                a[1] = a[2] = a[3] = 0;
                reply(impl, t, seq, a);
                return;
            }
            case els::kRtv: {
                Bytes a(16, 0);
                a[0] = els::kLsAcc;
                Switch* sw = impl.switch_of(t);
                // A target without a switch, as on a private loop or a direct link, reports fixed
                // values of 10 s and 2 s.
                put32(a, 4, sw ? sw->config().r_a_tov_ms : 10000);
                put32(a, 8, sw ? sw->config().e_d_tov_ms : 2000);
                reply(impl, t, seq, a);
                return;
            }
            case els::kRec: {
                if (!need_login())
                    return;
                // The exchange is looked up by the originator named in the payload, not by the
                // sender of the REC, using the same key as State::open.
                PortId originator = get24(p, 5);
                uint16_t ox = get16(p, 8);
                auto key = std::make_pair(originator, ox);
                Bytes a(24, 0);
                a[0] = els::kLsAcc;
                put16(a, 4, ox);
                put24(a, 9, originator);
                put24(a, 13, t.port_id_);
                if (auto it = st.open.find(key); it != st.open.end()) {
                    put16(a, 6, it->second.rx_id);
                    put32(a, 16, it->second.transferred);
                    // The target waits for write data while the current burst is incomplete. A
                    // write of 8192 bytes with 4096 received and burst_end 8192 is waiting; a
                    // read, or a write whose data is all in, is not.
                    bool waiting_for_data = it->second.write && it->second.burst_end &&
                                            it->second.data_out.size() < it->second.burst_end;
                    // 0x80000000 marks the answer as the responder's. 0x40000000 is added when the
                    // target holds the sequence initiative, which it gave away with XFER_RDY if it
                    // is waiting for data.
                    put32(a, 20, waiting_for_data ? 0x80000000u : 0xC0000000u);
                } else {
                    // The response may already be on its way or lost. Finding the exchange here
                    // tells the initiator it has completed, so byte counts are left at 0 and only
                    // the status word differs.
                    auto r = std::find_if(st.recent.begin(), st.recent.end(),
                                          [&](const auto& e) { return e.first == key; });
                    if (r == st.recent.end()) {
                        rjt(lsrjt::kUnableToPerform, lsrjt::kInvalidOxRx);
                        return;
                    }
                    put16(a, 6, r->second);
                    put32(a, 20, 0xA0000000u);  // responder's ESB, exchange complete
                }
                reply(impl, t, seq, a);
                return;
            }
            case els::kRdp: {
                reply(impl, t, seq, rdp_accept(impl, t, seq));
                return;
            }
            case els::kRscn:
            case els::kFan:
                reply(impl, t, seq, ls_acc());
                return;
            default:
                // The login state is checked before the command, so a port that is not logged in
                // learns that first, even for a command the target would not support.
                if (!logged_in) {
                    rjt(lsrjt::kUnableToPerform, lsrjt::kNotLoggedIn);
                    return;
                }
                rjt(lsrjt::kNotSupported, 0);
        }
    }

    // One bit per link speed. The values do not follow the order of the speeds: 10 Gb/s is 0x1000,
    // above the 0x0800 of 8 Gb/s.
    static uint16_t rdp_speed(unsigned gbps) {
        switch (gbps) {
            case 1:
                return 0x8000;
            case 2:
                return 0x4000;
            case 4:
                return 0x2000;
            case 8:
                return 0x0800;
            case 10:
                return 0x1000;
            case 16:
                return 0x0400;
            case 32:
                return 0x0200;
            case 64:
                return 0x0100;
            default:
                return 0x0002;
        }
    }

    // Builds the accept as a list of descriptors, each a tag, a length and a value. The length of
    // the whole list is known only at the end and is written into bytes 4-7 then.
    static Bytes rdp_accept(FabricImpl& impl, Target& t, const Sequence& seq) {
        Bytes a(8, 0);
        a[0] = els::kLsAcc;
        // The length field counts the value alone, without the 8 bytes of tag and length before
        // it.
        auto desc = [&](uint32_t tag, const Bytes& value) {
            size_t at = a.size();
            put32(a, at, tag);
            put32(a, at + 4, uint32_t(value.size()));
            a.insert(a.end(), value.begin(), value.end());
        };
        Bytes req(4, 0);
        put32(req, 0, get32(seq.payload, 0));
        desc(0x00000001, req);  // link service request information
        Bytes speed(4, 0);
        uint16_t caps = 0;
        // Every listed speed up to the port's maximum counts as a capability. A maximum of 16 sets
        // 0x8000, 0x4000, 0x2000, 0x0800 and 0x0400, together 0xEC00; 10 is not in the list and is
        // never reported here.
        for (unsigned s : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
            if (s <= t.max_speed_gbps_)
                caps |= rdp_speed(s);
        put16(speed, 0, caps);
        put16(speed, 2, rdp_speed(t.link_.speed_gbps));
        desc(0x00010001, speed);         // port speed
        desc(0x00010002, Bytes(28, 0));  // link error status block
        Bytes names(16, 0);
        put64(names, 0, t.wwnn());
        put64(names, 8, t.wwpn());
        desc(0x00010003, names);  // port names, this port
        // The names stay 0 on a loop, or on a direct link with no peer.
        Bytes attached(16, 0);
        Attachment& at = impl.att(t);
        if (at.kind == AttachKind::kSwitch) {
            put64(attached, 0, at.sw->switch_name());
            put64(attached, 8, at.sw->fabric_port_name(at.f_port));
        } else if (at.kind == AttachKind::kPointToPoint && at.peer) {
            put64(attached, 0, at.peer->wwnn());
            put64(attached, 8, at.peer->wwpn());
        }
        desc(0x00010003, attached);  // port names, attached port
        // Excludes the 8 header bytes. The five descriptors take 12, 12, 36, 24 and 24 bytes, so
        // the list length is 108.
        put32(a, 4, uint32_t(a.size() - 8));
        return a;
    }

    // Completes an ELS request of this target. A reply with an unknown OX_ID, such as one that
    // arrives after a link loss cleared the table, is ignored. Accepts and rejects are both
    // recorded in answers, but only the accept of a FLOGI or PLOGI changes login state.
    static void els_reply_received(FabricImpl& impl, Target& t, const Sequence& seq) {
        Target::State& st = *t.state_;
        auto it = st.outstanding.find(seq.ox_id);
        if (it == st.outstanding.end())
            return;
        // Copies the pair, because the next line erases the entry it came from.
        auto [command, to] = it->second;
        st.outstanding.erase(it);
        st.answers.push_back({command, seq.s_id, seq.r_ctl, seq.payload});
        if (seq.command() != els::kLsAcc)
            return;
        switch (command) {
            case els::kFlogi:
                if (seq.payload.size() >= 116) {
                    st.p2p_peer = get64(seq.payload, 20);
                    maybe_p2p_plogi(impl, t);
                }
                break;
            case els::kPlogi: {
                InitiatorState& n = st.initiators[seq.s_id];
                n.plogi = true;
                n.wwpn = get64(seq.payload, 20);
                n.wwnn = get64(seq.payload, 28);
                break;
            }
            default:
                break;
        }
    }

    // ---- FCP
    // --------------------------------------------------------------------------------------

    static Bytes fcp_rsp(uint8_t status, uint8_t flags, uint32_t resid, const Bytes& sense,
                         const Bytes& rsp_info) {
        // The fixed part is 24 bytes, followed by the response information and then the sense
        // data. The order of the two blocks below is therefore part of the format. Each block sets
        // its own valid bit and length, so callers pass only the other flags. An 8-byte response
        // information gives 32 bytes in total.
        Bytes r(24, 0);
        if (!rsp_info.empty()) {
            flags |= 0x01;
            put32(r, 20, uint32_t(rsp_info.size()));
            r.insert(r.end(), rsp_info.begin(), rsp_info.end());
        }
        if (!sense.empty()) {
            flags |= 0x02;
            put32(r, 16, uint32_t(sense.size()));
            r.insert(r.end(), sense.begin(), sense.end());
        }
        r[10] = flags;
        r[11] = status;
        put32(r, 12, resid);
        return r;
    }

    // Builds a frame from the target to the initiator within an open exchange; the addresses and
    // both exchange ids come from `ex`. parameter stays 0 unless the caller sets it.
    static Sequence fcp_frame(Target& t, const OpenExchange& ex, uint8_t r_ctl, uint32_t f_ctl,
                              Bytes payload) {
        Sequence s;
        s.r_ctl = r_ctl;
        s.type = fctype::kFcp;
        s.d_id = ex.initiator;
        s.s_id = t.port_id_;
        s.f_ctl = f_ctl;
        s.ox_id = ex.ox_id;
        s.rx_id = ex.rx_id;
        s.payload = std::move(payload);
        return s;
    }

    // Records an ended exchange for later REC and ABTS. The list keeps the newest 512 entries, and
    // the oldest drops out when one more is added.
    static void remember(Target& t, std::pair<PortId, uint16_t> key, uint16_t rx) {
        auto& r = t.state_->recent;
        r.push_back({key, rx});
        if (r.size() > 512)
            r.pop_front();
    }

    // Sends FCP_RSP (after data for reads) and closes the exchange.
    static void finish(FabricImpl& impl, Target& t, OpenExchange ex, const ScsiOutcome& o) {
        // Takes the exchange by value, since the caller has already removed it from State::open or
        // never stored it. The residual is worked out from what the initiator expected (fcp_dl)
        // against what was available or moved: flag 0x04 means more than expected, 0x08 less.
        uint8_t flags = 0;
        uint32_t resid = 0;
        if (!ex.write && o.status == scsi::kGood && !o.data_in.empty()) {
            // Never sends more than the initiator has room for. With fcp_dl 0 nothing goes out,
            // and the whole length is reported as excess.
            size_t n = std::min<size_t>(o.data_in.size(), ex.fcp_dl);
            if (n) {
                Sequence d =
                    fcp_frame(t, ex, rctl::kSolicitedData,
                              fctl::kExchangeResponder | fctl::kEndSequence | fctl::kRelativeOffset,
                              Bytes(o.data_in.begin(), o.data_in.begin() + n));
                d.parameter = 0;
                send(impl, t, std::move(d));
                t.counters_.blocks_read += ex.lun ? n / ex.lun->block_size() : 0;
            }
            ex.transferred = uint32_t(n);
            // With 96 bytes available and fcp_dl 36, 36 are sent with flag 0x04 and residual 60.
            // With 36 available and fcp_dl 255, the flag is 0x08 and the residual 219.
            if (o.data_in.size() > ex.fcp_dl) {
                flags |= 0x04;
                resid = uint32_t(o.data_in.size() - ex.fcp_dl);
            } else if (o.data_in.size() < ex.fcp_dl) {
                flags |= 0x08;
                resid = uint32_t(ex.fcp_dl - o.data_in.size());
            }
        } else if (ex.write && o.status == scsi::kGood) {
            // A write that succeeded moved expected_out bytes. If the CDB needs 512 and the
            // initiator offered 4096, the residual is 3584.
            if (ex.fcp_dl > ex.expected_out) {
                flags |= 0x08;
                resid = ex.fcp_dl - ex.expected_out;
            }
            if (ex.lun)
                t.counters_.blocks_written += ex.expected_out / ex.lun->block_size();
        } else if (ex.transferred < ex.fcp_dl) {
            flags |= 0x08;
            resid = ex.fcp_dl - ex.transferred;
        }
        send(impl, t,
             fcp_frame(t, ex, rctl::kCommandStatus, fctl::kReply,
                       fcp_rsp(o.status, flags, resid, o.sense, {})));
        remember(t, {ex.initiator, ex.ox_id}, ex.rx_id);
    }

    // Ends a command that never ran, with no data phase. The caller supplies the residual flag and
    // count. The exchange must not be in State::open, because it is not removed here.
    static void status_only(FabricImpl& impl, Target& t, const OpenExchange& ex, uint8_t status,
                            uint8_t extra_flags = 0, uint32_t resid = 0, Bytes sense = {}) {
        send(impl, t,
             fcp_frame(t, ex, rctl::kCommandStatus, fctl::kReply,
                       fcp_rsp(status, extra_flags, resid, sense, {})));
        remember(t, {ex.initiator, ex.ox_id}, ex.rx_id);
    }

    // Asks for the next part of a write, starting where data_out ends. With max_burst 65536 and
    // 150000 bytes expected, successive calls request 65536 at offset 0, 65536 at 65536 and 18928
    // at 131072. A max_burst of 0 means no limit.
    static void send_xfer_rdy(FabricImpl& impl, Target& t, OpenExchange& ex) {
        uint32_t offset = uint32_t(ex.data_out.size());
        uint32_t remaining = ex.expected_out - offset;
        uint32_t burst =
            t.config().max_burst ? std::min(remaining, t.config().max_burst) : remaining;
        // Must be set on the stored exchange before data arrives, because fcp_data() accepts
        // nothing past it.
        ex.burst_end = offset + burst;
        Bytes x(12, 0);
        put32(x, 0, offset);
        put32(x, 4, burst);
        send(impl, t,
             fcp_frame(t, ex, rctl::kDataDescriptor,
                       fctl::kExchangeResponder | fctl::kEndSequence | fctl::kSequenceInitiative,
                       std::move(x)));
    }

    // Executes the command once its data (if any) is complete, after the target's latency.
    static void run(FabricImpl& impl, Target& t, std::pair<PortId, uint16_t> key) {
        auto it = t.state_->open.find(key);
        if (it == t.state_->open.end())
            return;
        OpenExchange& ex = it->second;
        Target* tp = &t;
        // The event id is stored so that an abort can cancel the command before it runs.
        ex.event = impl.after(
            impl.fabric.config().target_latency,
            [&impl, tp, key] {
                // The key is looked up again instead of keeping a reference, because the exchange
                // may have been erased during the delay.
                auto it2 = tp->state_->open.find(key);
                if (it2 == tp->state_->open.end())
                    return;
                // The exchange leaves State::open before the command executes, which frees its
                // queue slot and leaves `done` as the only copy.
                OpenExchange done = std::move(it2->second);
                tp->state_->open.erase(it2);
                // The initiator may have logged out meanwhile; the command then runs with port
                // name 0.
                Wwn who = 0;
                if (auto ini = tp->state_->initiators.find(key.first);
                    ini != tp->state_->initiators.end())
                    who = ini->second.wwpn;
                ScsiOutcome o =
                    ScsiLogic::execute(*tp, *done.lun, who, done.cdb.data(), done.data_out);
                // Lets finish() compute the residual from the bytes received if the write did not
                // end with good status.
                if (done.write)
                    done.transferred = uint32_t(done.data_out.size());
                finish(impl, *tp, std::move(done), o);
            },
            "target command");
    }

    // Carries out a task management function and answers with a response code in the response
    // information instead of a SCSI result. Aborted commands get no response of their own. `ex`
    // belongs to the request itself and is not in State::open, so the aborts below cannot hit it.
    static void task_management(FabricImpl& impl, Target& t, OpenExchange& ex, uint8_t flags,
                                Lun* lun, Wwn who) {
        uint8_t code = scsi::kTmfComplete;
        Target::State& st = *t.state_;
        // Initiator 0 stands for all initiators and a null LUN for all LUNs. A held exchange has
        // no LUN set, so only a call with a null LUN matches it.
        auto abort_from = [&](PortId initiator, const Lun* only) {
            for (auto it = st.open.begin(); it != st.open.end();) {
                bool hit = (initiator == 0 || it->first.first == initiator) &&
                           (!only || it->second.lun == only);
                if (hit && it->second.event)
                    impl.host.cancel(it->second.event);
                it = hit ? st.open.erase(it) : std::next(it);
            }
        };
        switch (flags) {
            case scsi::kAbortTaskSet:
            case scsi::kClearTaskSet:
                if (!lun) {
                    code = scsi::kTmfIncorrectLun;
                    break;
                }
                // The two functions differ only in scope: an abort covers the sender's commands on
                // this LUN, a clear covers those of every initiator.
                abort_from(flags == scsi::kAbortTaskSet ? ex.initiator : 0, lun);
                break;
            case scsi::kLogicalUnitReset:
                if (!lun) {
                    code = scsi::kTmfIncorrectLun;
                    break;
                }
                abort_from(0, lun);
                // The initiator that asked for the reset already knows of it, so only the others
                // get the attention.
                queue_unit_attention_all(t, who, 0x29, 0x03, lun);
                break;
            case scsi::kTargetReset:
                abort_from(0, nullptr);
                queue_unit_attention_all(t, who, 0x29, 0x03);
                break;
            case scsi::kClearAca:
                break;
            default:
                code = scsi::kTmfNotSupported;
        }
        // The configured code replaces the reported one only; the function has been carried out by
        // now.
        if (t.config_.task_management_code)
            code = *t.config_.task_management_code;
        Bytes info(8, 0);
        info[3] = code;
        send(impl, t,
             fcp_frame(t, ex, rctl::kCommandStatus, fctl::kReply,
                       fcp_rsp(scsi::kGood, 0, 0, {}, info)));
    }

    // Entry point for FCP_CMND. The checks run from the login outward to the LUN, and each one
    // that fails answers in its own way and returns. Only a command that passes them all is stored
    // in State::open.
    static void fcp_command(FabricImpl& impl, Target& t, const Sequence& seq) {
        Target::State& st = *t.state_;
        ++t.counters_.commands;
        auto ini = st.initiators.find(seq.s_id);
        if (ini == st.initiators.end() || !ini->second.plogi) {
            // Not logged in: the initiator is told with a LOGO.
            Bytes logo(16, 0);
            logo[0] = els::kLogo;
            put24(logo, 5, t.port_id_);
            put64(logo, 8, t.wwpn());
            send(impl, t, request(t, seq.s_id, std::move(logo)));
            return;
        }
        // Logged in at port level but not at process level, or this port has no target function: a
        // PRLO tells the initiator that its process login does not hold.
        if (!ini->second.prli || t.config().role == PortRole::kInitiator) {
            send_prlo_to(impl, t, seq.s_id);
            return;
        }
        const Bytes& p = seq.payload;
        if (p.size() < 32)
            return;
        // The upper six bits of byte 11 give the additional CDB length in 4-byte words, and FCP_DL
        // follows that part. A value of 0x06 means 1 word, so FCP_DL sits at offset 32 and the
        // payload needs 36 bytes. The two low bits announce write (0x01) and read (0x02) data.
        size_t add_cdb = size_t(p[11] >> 2) * 4;
        if (p.size() < 32 + add_cdb)
            return;
        OpenExchange ex;
        ex.initiator = seq.s_id;
        ex.ox_id = seq.ox_id;
        ex.rx_id = xid(t);
        std::copy(p.begin() + 12, p.begin() + 28, ex.cdb.begin());
        ex.fcp_dl = get32(p, 28 + add_cdb);
        auto key = std::make_pair(seq.s_id, seq.ox_id);
        Wwn who = ini->second.wwpn;

        // The exchange is stored without an event and so never completes by itself. REC can report
        // it after the target leaves silent mode, and fcp_data() ignores it because of `held`.
        if (t.mode_ == TargetMode::kSilent) {
            ex.held = true;
            st.open[key] = std::move(ex);
            return;
        }
        uint64_t lun_number = 0;
        bool lun_ok = decode_lun(p.data(), lun_number);
        // An address that cannot be decoded is treated like a LUN that does not exist.
        Lun* lun = lun_ok ? t.lun(lun_number) : nullptr;
        // Any flag here makes this a task management request, and the CDB is ignored. It is
        // handled ahead of the busy and queue checks, so a full target can still be reset.
        if (p[10]) {
            task_management(impl, t, ex, p[10], lun, who);
            return;
        }
        if (t.mode_ == TargetMode::kBusy || t.mode_ == TargetMode::kQueueFull) {
            // None of the announced data moves, so all of fcp_dl is residual: 4096 gives flag 0x08
            // and residual 4096, and a command without data gives neither.
            status_only(impl, t, ex,
                        t.mode_ == TargetMode::kBusy ? scsi::kBusy : scsi::kTaskSetFull,
                        ex.fcp_dl ? 0x08 : 0, ex.fcp_dl);
            return;
        }
        // The depth counts the open exchanges of all initiators and LUNs together, held ones
        // included.
        if (st.open.size() >= t.config().queue_depth) {
            status_only(impl, t, ex, scsi::kTaskSetFull, ex.fcp_dl ? 0x08 : 0, ex.fcp_dl);
            return;
        }
        if (st.open.count(key))
            return;  // duplicate OX_ID of an open exchange: ignored
        const uint8_t* cdb = ex.cdb.data();
        if (!lun) {
            ScsiOutcome o = ScsiLogic::execute_absent(t, cdb);
            finish(impl, t, std::move(ex), o);
            return;
        }
        uint8_t asc = 0, ascq = 0;
        // These two commands run normally while an attention is pending and leave it queued for
        // the next command.
        bool ua_exempt = cdb[0] == scsi::kInquiry || cdb[0] == scsi::kReportLuns;
        if (cdb[0] == scsi::kRequestSense) {
            // REQUEST SENSE returns the attention as its data rather than failing with it. The
            // data is cut to the allocation length in CDB byte 4.
            if (take_unit_attention(t, who, lun->lun(), asc, ascq)) {
                ScsiOutcome o;
                o.data_in = make_sense(scsi::kUnitAttention, asc, ascq);
                if (o.data_in.size() > cdb[4])
                    o.data_in.resize(cdb[4]);
                finish(impl, t, std::move(ex), o);
                return;
            }
        } else if (!ua_exempt && take_unit_attention(t, who, lun->lun(), asc, ascq)) {
            finish(impl, t, std::move(ex), check_condition(scsi::kUnitAttention, asc, ascq));
            return;
        }
        ex.lun = lun;
        if (ScsiLogic::is_data_out(cdb)) {
            ScsiOutcome error;
            uint32_t needed = 0;
            // Works out from the CDB how many bytes the write needs. A CDB it refuses ends the
            // command here with the outcome in `error`, before any data is requested.
            if (!ScsiLogic::data_out_length(*lun, cdb, needed, error)) {
                finish(impl, t, std::move(ex), error);
                return;
            }
            if (needed > ex.fcp_dl || (needed && !(p[11] & 0x01))) {
                // The initiator offers less data than the command needs: nothing is moved.
                ScsiOutcome o = check_condition(scsi::kIllegalRequest, 0x24, 0x00);
                status_only(impl, t, ex, o.status, 0x04, needed - std::min(needed, ex.fcp_dl),
                            o.sense);
                return;
            }
            ex.write = true;
            ex.expected_out = needed;
            st.open[key] = std::move(ex);
            // `ex` was moved from, so work goes on with the stored copy; burst_end has to be set
            // on that one.
            OpenExchange& e = st.open[key];
            // A write command that needs no data gets no XFER_RDY and runs straight away.
            if (needed)
                send_xfer_rdy(impl, t, e);
            else
                run(impl, t, key);
            return;
        }
        if (!(p[11] & 0x02))
            ex.fcp_dl = 0;  // no read data expected by the initiator
        st.open[key] = std::move(ex);
        run(impl, t, key);
    }

    // Adds one data sequence to a write. Data for an unknown, non-write or held exchange is
    // dropped without an answer. When the burst is complete, the next one is requested or the
    // command is run.
    static void fcp_data(FabricImpl& impl, Target& t, const Sequence& seq) {
        Target::State& st = *t.state_;
        auto key = std::make_pair(seq.s_id, seq.ox_id);
        auto it = st.open.find(key);
        if (it == st.open.end() || !it->second.write || it->second.held)
            return;
        OpenExchange& ex = it->second;
        // Without the relative offset bit the data is taken to follow directly on what has
        // arrived.
        uint32_t offset =
            (seq.f_ctl & fctl::kRelativeOffset) ? seq.parameter : uint32_t(ex.data_out.size());
        if (offset != ex.data_out.size())
            return;  // out-of-order data is not modelled
        // Bytes beyond the granted burst are cut off: with burst_end 4096, 3072 bytes in data_out
        // and a 2048-byte payload, only 1024 are taken.
        size_t room = ex.burst_end > ex.data_out.size() ? ex.burst_end - ex.data_out.size() : 0;
        size_t n = std::min(room, seq.payload.size());
        ex.data_out.insert(ex.data_out.end(), seq.payload.begin(), seq.payload.begin() + n);
        ex.transferred = uint32_t(ex.data_out.size());
        if (ex.data_out.size() < ex.burst_end)
            return;
        if (ex.data_out.size() < ex.expected_out)
            send_xfer_rdy(impl, t, ex);
        else
            run(impl, t, key);
    }

    // Answers an ABTS. An open exchange is cancelled and removed. One that ended recently is still
    // accepted, since the response may have crossed the ABTS. After that the FC-4 services are
    // asked until one recognises it, and only an exchange nobody knows is rejected.
    static void abts(FabricImpl& impl, Target& t, const Sequence& seq) {
        Target::State& st = *t.state_;
        ++t.counters_.abts_received;
        if (seq.from_responder())
            return;  // our own ABTS would not come back here
        if (t.config_.ignore_abts)
            return;  // an unresponsive target: no BA_ACC, the exchange goes on
        auto key = std::make_pair(seq.s_id, seq.ox_id);
        bool known = false;
        uint16_t rx = seq.rx_id;
        if (auto it = st.open.find(key); it != st.open.end()) {
            if (it->second.event)
                impl.host.cancel(it->second.event);
            rx = it->second.rx_id;
            // Moves the exchange to the recent list, so that a repeated ABTS is accepted as well.
            remember(t, key, rx);
            st.open.erase(it);
            known = true;
        } else {
            known = std::any_of(st.recent.begin(), st.recent.end(),
                                [&](const auto& e) { return e.first == key; });
            for (auto& svc : t.services_)
                known = known || svc->abort(seq.s_id, seq.ox_id, rx);
        }
        // make_reply() keeps an RX_ID the initiator already sent; otherwise the one found above is
        // used.
        Sequence r = make_reply(seq, rx);
        r.type = fctype::kBls;
        if (known) {
            r.r_ctl = rctl::kBlsBaAcc;
            r.payload.assign(12, 0);
            put16(r.payload, 4, seq.ox_id);
            put16(r.payload, 6, rx);
            // Bytes 8-9 stay 0, so the sequence count range runs from 0 to 0xFFFF and covers the
            // whole exchange.
            put16(r.payload, 10, 0xFFFF);
        } else {
            r.r_ctl = rctl::kBlsBaRjt;
            r.payload = {0, 0x03, 0x03, 0};
        }
        send(impl, t, std::move(r));
    }

    // One request of the target with its payload, when the fabric and the link are up.
    static void send_els(Target& t, PortId to, Bytes payload) {
        // fabric_alive_ is tested before fabric_ is used, because the target can outlive the
        // fabric it refers to.
        if (!*t.fabric_alive_ || !t.link_.up)
            return;
        send(t.fabric_.impl(), t, request(t, to, std::move(payload)));
    }

    // Drops the local process login at once, without waiting for the reply, so later commands from
    // that port meet the same refusal until it sends PRLI again.
    static void send_prlo_to(FabricImpl& impl, Target& t, PortId to) {
        Bytes prlo(20, 0);
        prlo[0] = els::kPrlo;
        prlo[1] = 0x10;
        put16(prlo, 2, 20);
        prlo[4] = fctype::kFcp;
        if (auto it = t.state_->initiators.find(to); it != t.state_->initiators.end())
            it->second.prli = false;
        send(impl, t, request(t, to, std::move(prlo)));
    }

    static void receive(FabricImpl& impl, Target& t, const Sequence& seq) {
        // A silent target drops everything except commands, so ELS requests and ABTS get no answer
        // either. fcp_command() still checks the login first, and can send a LOGO or PRLO in this
        // mode.
        if (t.mode_ == TargetMode::kSilent) {
            if (seq.r_ctl == rctl::kUnsolicitedCmd && seq.type == fctype::kFcp)
                fcp_command(impl, t, seq);  // held open, unanswered
            return;
        }
        if (seq.is_els_request()) {
            els(impl, t, seq);
            return;
        }
        // A registered service sees its frames before the built-in FCP code does. ELS is excluded
        // so that a service cannot take the replies handled next.
        if (Fc4Service* svc = t.service(seq.type); svc && seq.type != fctype::kEls) {
            svc->receive(seq);
            return;
        }
        if (seq.is_els_reply()) {
            els_reply_received(impl, t, seq);
            return;
        }
        if (seq.type == fctype::kFcp && seq.r_ctl == rctl::kUnsolicitedCmd) {
            fcp_command(impl, t, seq);
            return;
        }
        if (seq.type == fctype::kFcp && seq.r_ctl == rctl::kSolicitedData) {
            fcp_data(impl, t, seq);
            return;
        }
        if (seq.r_ctl == rctl::kBlsAbts)
            abts(impl, t, seq);
        // The command byte of the recorded answer is 0, as these replies belong to an ABTS and not
        // to an ELS request.
        if (seq.type == fctype::kBls &&
            (seq.r_ctl == rctl::kBlsBaAcc || seq.r_ctl == rctl::kBlsBaRjt))
            t.state_->answers.push_back({0, seq.s_id, seq.r_ctl, seq.payload});
        // BA_ACC / BA_RJT / link-control answers to our own frames are consumed.
    }
};

// ---- entry points -------------------------------------------------------------------------

void target_receive(FabricImpl& impl, Target& target, const Sequence& seq) {
    TargetLogic::receive(impl, target, seq);
}
void target_link_up(FabricImpl& impl, Target& target) {
    TargetLogic::link_up(impl, target);
}
void target_link_down(FabricImpl& impl, Target& target) {
    TargetLogic::link_down(impl, target);
}
void target_forget_initiator(Target& target, PortId initiator) {
    TargetLogic::forget(target, initiator);
}

// Logs the target in without exchanging frames: the login and the name server record are written
// directly. It returns false for a private loop or a direct link, where there is no fabric to log
// in to.
bool FabricImpl::target_fabric_login(Target& t) {
    Attachment& a = att(t);
    Switch* sw = nullptr;
    unsigned area = 0;
    uint8_t alpa = 0;
    if (a.kind == AttachKind::kSwitch) {
        sw = a.sw;
        area = a.f_port;
    } else if (a.kind == AttachKind::kLoop && a.loop->is_public()) {
        sw = a.loop->fl_switch_;
        area = a.loop->fl_port_;
        alpa = a.al_pa;
    } else {
        return false;
    }
    // Domain, area and AL_PA make up the three address bytes. Domain 1 and port 2 give 0x010200,
    // and a loop device with AL_PA 0xE8 behind that port gets 0x0102E8.
    PortId id = PortId(sw->domain()) << 16 | PortId(area & 0xFF) << 8 | alpa;
    // Already logged in at this address: returning here avoids a new registration and a needless
    // RSCN.
    if (NportLogin* l = physical_login(t); l && l->id == id && l->fabric_login)
        return true;
    logout_all(t);
    NportLogin l;
    l.id = id;
    l.wwpn = t.wwpn();
    l.wwnn = t.wwnn();
    l.physical = true;
    l.fabric_login = true;
    l.ns_login = true;
    l.fc_login = t.config().register_for_rscn;
    l.authenticated = true;
    l.sw = sw;
    l.f_port = area;
    // The login has to be in the list before target_register(), which looks it up and uses the
    // result without a null check.
    a.logins.push_back(l);
    t.port_id_ = id;
    target_register(t, id);
    // Comes last, so that a port which reacts to the RSCN with a name server query finds the new
    // record.
    rscn_for_port(id, t.wwpn(), sw);
    return true;
}

// Writes the directory record for a logged-in address and replaces any earlier one under the same
// id. The record exists even when name server registration is turned off, but then has no FC-4
// types, features or symbolic names.
void FabricImpl::target_register(Target& t, PortId id) {
    NportLogin* l = login_of(t, id);
    NsRecord rec;
    NameServerEntry& e = rec.entry;
    e.port_id = id;
    e.port_name = t.wwpn();
    e.node_name = t.config().name_server_node_name ? t.wwnn() : 0;
    e.fabric_port_name = l->sw->fabric_port_name(l->f_port);
    e.port_type = att(t).kind == AttachKind::kLoop ? 0x02 : 0x01;
    const TargetConfig& c = t.config();
    if (c.register_with_name_server) {
        if (c.fcp) {
            e.fc4_types[2] = 0x01;  // type 0x08 (FCP)
            e.fc4_features[fctype::kFcp] = c.role == PortRole::kTarget      ? 0x01
                                           : c.role == PortRole::kInitiator ? 0x02
                                                                            : 0x03;
        }
        for (auto& svc : t.services_) {
            uint8_t type = svc->type();
            // The type bitmap is made of 32-bit words in big-endian byte order. Type 0x08 falls in
            // byte 2, bit 0, as set above; type 0x28 is in word 1, so its byte is 4 + 3 - 1 = 6,
            // again bit 0.
            e.fc4_types[(type / 32) * 4 + 3 - (type % 32) / 8] |= uint8_t(1u << (type % 8));
            e.fc4_features[type] = svc->name_server_features();
        }
        e.symbolic_node_name = c.symbolic_node_name;
        e.symbolic_port_name = c.symbolic_port_name;
    }
    if (c.register_for_rscn) {
        e.registered_for_rscn = true;
        e.scr_function = 3;
    }
    rec.port = &t;
    rec.sw = l->sw;
    directory[id] = rec;
}

// ---- Target public API ------------------------------------------------------------------------

Target::Target(Fabric& fabric, const TargetConfig& config)
    : Port(fabric, config.name, config.wwpn,
           config.wwnn ? config.wwnn : config.wwpn ^ (1ull << 60)),
      config_(config),
      state_(std::make_unique<State>()) {
    // When no node name is configured, the initialiser derives one by flipping bit 60 of the port
    // name, so 0x21... becomes 0x31... and the two names differ.
    max_speed_gbps_ = config.max_speed_gbps;
    hard_al_pa_ = config.hard_al_pa;
    enabled_ = true;
    for (const LunConfig& l : config.luns)
        luns_.push_back(std::make_unique<Lun>(l));
    // From here on luns_ is the only list of LUNs, so config().luns is empty and later changes
    // cannot make the two disagree.
    config_.luns.clear();
}

Target::~Target() = default;

// The pointers remain owned by the target.
std::vector<Lun*> Target::luns() {
    std::vector<Lun*> all;
    for (auto& l : luns_)
        all.push_back(l.get());
    return all;
}

Lun* Target::lun(uint64_t number) {
    for (auto& l : luns_)
        if (l->lun() == number)
            return l.get();
    return nullptr;
}

// Throws before anything changes if the number is taken. The returned reference stays valid when
// more LUNs are added, because the vector holds pointers. Every known initiator gets the attention
// 0x3F/0x0E on all LUNs, the new one included.
Lun& Target::add_lun(const LunConfig& config) {
    if (lun(config.lun))
        throw std::invalid_argument("duplicate LUN");
    luns_.push_back(std::make_unique<Lun>(config));
    // Every initiator learns that the inventory changed.
    for (auto& [id, ini] : state_->initiators)
        if (ini.wwpn)
            for (auto& l : luns_)
                state_->ua[ini.wwpn][l->lun()].push_back({0x3F, 0x0E});
    return *luns_.back();
}

Fc4Service::~Fc4Service() = default;

void Target::add_service(std::shared_ptr<Fc4Service> service) {
    services_.push_back(std::move(service));
}

// Returns the first service registered for the type, so a second one with the same type is not
// reached through this lookup.
Fc4Service* Target::service(uint8_t type) const {
    for (auto& svc : services_)
        if (svc->type() == type)
            return svc.get();
    return nullptr;
}

void Target::transmit(Sequence sequence) {
    if (*fabric_alive_)
        TargetLogic::send(fabric_.impl(), *this, std::move(sequence));
}

uint16_t Target::new_exchange_id() {
    return TargetLogic::xid(*this);
}

// Raises the generation, which makes each initiator see 0x29/0x00 once per LUN on its next
// commands. Conditions queued earlier are dropped, as the reset supersedes them. Logins and open
// exchanges are not touched.
void Target::power_on_reset() {
    ++state_->generation;
    state_->ua.clear();
}

// Does nothing for an unknown LUN. The 0 passed as the excepted port name means that every named
// initiator is told of the change.
void Target::change_inquiry_vendor_specific(uint64_t lun, std::vector<uint8_t> bytes) {
    Lun* l = this->lun(lun);
    if (!l)
        return;
    l->config_.inquiry_vendor_specific = std::move(bytes);
    TargetLogic::queue_unit_attention_all(*this, 0, 0x3F, 0x03, l);
}

bool Target::logged_in(PortId initiator) const {
    auto it = state_->initiators.find(initiator);
    return it != state_->initiators.end() && it->second.plogi;
}

bool Target::process_logged_in(PortId initiator) const {
    auto it = state_->initiators.find(initiator);
    return it != state_->initiators.end() && it->second.plogi && it->second.prli;
}

size_t Target::open_exchanges() const {
    return state_->open.size();
}

// The login takes effect only when the accept arrives and els_reply_received() creates the entry.
void Target::send_plogi(PortId to) {
    if (!*fabric_alive_ || !link_.up)
        return;
    FabricImpl& impl = fabric_.impl();
    TargetLogic::send(impl, *this, TargetLogic::login_request(impl, *this, to, els::kPlogi));
}

void Target::send_logo(PortId to) {
    if (!*fabric_alive_ || !link_.up)
        return;
    Bytes logo(16, 0);
    logo[0] = els::kLogo;
    put24(logo, 5, port_id_);
    put64(logo, 8, wwpn());
    // The local login and its exchanges go at once, whatever the remote port answers.
    TargetLogic::forget(*this, to);
    TargetLogic::send(fabric_.impl(), *this, TargetLogic::request(*this, to, std::move(logo)));
}

void Target::send_prlo(PortId to) {
    if (!*fabric_alive_ || !link_.up)
        return;
    TargetLogic::send_prlo_to(fabric_.impl(), *this, to);
}

void Target::send_adisc(PortId to) {
    if (!*fabric_alive_ || !link_.up)
        return;
    Bytes a(28, 0);
    a[0] = els::kAdisc;
    put64(a, 8, wwpn());
    put64(a, 16, wwnn());
    put24(a, 25, port_id_);
    TargetLogic::send(fabric_.impl(), *this, TargetLogic::request(*this, to, std::move(a)));
}

void Target::send_pdisc(PortId to) {
    if (!*fabric_alive_ || !link_.up)
        return;
    FabricImpl& impl = fabric_.impl();
    TargetLogic::send(impl, *this, TargetLogic::login_request(impl, *this, to, els::kPdisc));
}

// The accept is recorded in answers() only; process_logged_in() turns true through a PRLI from the
// remote port, not through this one.
void Target::send_prli(PortId to) {
    Bytes p(20, 0);
    p[0] = els::kPrli;
    p[1] = 0x10;
    put16(p, 2, 20);
    p[4] = fctype::kFcp;
    p[6] = 0x20;   // establish image pair
    p[19] = 0x12;  // target function, read XFER_RDY disabled
    TargetLogic::send_els(*this, to, std::move(p));
}

// The length includes the 4-byte command word and is raised to 4 if smaller. The rest is a
// counting pattern that wraps at 256, so byte 300 holds 44.
void Target::send_echo(PortId to, size_t length) {
    Bytes p(length < 4 ? 4 : length, 0);
    p[0] = 0x10;
    for (size_t i = 4; i < p.size(); ++i)
        p[i] = uint8_t(i);
    TargetLogic::send_els(*this, to, std::move(p));
}

void Target::send_rtv(PortId to) {
    TargetLogic::send_els(*this, to, Bytes{0x0E, 0, 0, 0});
}

void Target::send_rls(PortId to) {
    Bytes p(8, 0);
    p[0] = 0x0F;
    put24(p, 5, port_id_);
    TargetLogic::send_els(*this, to, std::move(p));
}

// Byte 3 says how the port is chosen: 2 when a port name follows at offset 4, 1 when port_name is
// 0 and that field stays empty.
void Target::send_rps(PortId to, Wwn port_name) {
    Bytes p(12, 0);
    p[0] = 0x56;
    p[3] = port_name != 0 ? 2 : 1;
    if (port_name != 0)
        put64(p, 4, port_name);
    TargetLogic::send_els(*this, to, std::move(p));
}

// The index is written as a 24-bit field at offset 9.
void Target::send_rpl(PortId to, uint16_t max_size, uint32_t index) {
    Bytes p(12, 0);
    p[0] = 0x57;
    put16(p, 6, max_size);
    put24(p, 9, index);
    TargetLogic::send_els(*this, to, std::move(p));
}

void Target::send_rnid(PortId to, uint8_t format) {
    Bytes p(8, 0);
    p[0] = 0x78;
    p[4] = format;
    TargetLogic::send_els(*this, to, std::move(p));
}

void Target::send_rnft(PortId to, uint16_t max_length, uint8_t index) {
    Bytes p(8, 0);
    p[0] = 0x63;
    put16(p, 2, max_length);
    p[7] = index;
    TargetLogic::send_els(*this, to, std::move(p));
}

void Target::send_lirr(PortId to, uint8_t function) {
    Bytes p(8, 0);
    p[0] = 0x7A;
    p[4] = function;
    TargetLogic::send_els(*this, to, std::move(p));
}

void Target::send_beacon(PortId to, uint8_t operation, uint16_t duration) {
    Bytes p(12, 0);
    p[0] = 0x81;
    p[4] = operation;
    put16(p, 10, duration);
    TargetLogic::send_els(*this, to, std::move(p));
}

// Refers to the live list, which grows as replies arrive; copy it to keep a snapshot, and do not
// hold iterators while the simulation runs.
const std::vector<Target::Answer>& Target::answers() const {
    return state_->answers;
}

// The target gives up its open exchanges with one initiator and sends an ABTS for each. Every one
// is put on the recent list, so that a REC or ABTS from the initiator for it is still answered.
void Target::abort_open_exchanges(PortId initiator) {
    if (!*fabric_alive_ || !link_.up)
        return;
    FabricImpl& impl = fabric_.impl();
    for (auto it = state_->open.begin(); it != state_->open.end();) {
        if (it->first.first != initiator) {
            ++it;
            continue;
        }
        OpenExchange& ex = it->second;
        if (ex.event)
            impl.host.cancel(ex.event);
        TargetLogic::remember(*this, it->first, ex.rx_id);
        // Needs the ids in `ex`, so it has to come before the erase that destroys the entry.
        send_abts(initiator, ex.ox_id, ex.rx_id);
        it = state_->open.erase(it);
    }
}

// The exchange was opened by the initiator, so F_CTL marks this frame as coming from the
// responder. abts() relies on the same bit to ignore such frames.
void Target::send_abts(PortId to, uint16_t ox_id, uint16_t rx_id) {
    Sequence s;
    s.r_ctl = rctl::kBlsAbts;
    s.type = fctype::kBls;
    s.d_id = to;
    s.s_id = port_id_;
    s.f_ctl = fctl::kExchangeResponder | fctl::kLastSequence | fctl::kEndSequence |
              fctl::kSequenceInitiative;
    s.ox_id = ox_id;
    s.rx_id = rx_id;
    transmit(std::move(s));
}

}  // namespace sim::fabric
