// The F_Port login server (FFFFFE: FLOGI, FDISC, LOGO, AUTH_ELS hand-off), the login and
// basic-link-service gate in front of every well-known server, and the service-parameter and
// reply builders shared with targets. Name, controller and management services live apart.
#include <algorithm>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

// ---- builders --------------------------------------------------------------------------------

std::vector<uint8_t> build_service_parameters(const ServiceParameters& p) {
    // The 116 bytes include the four-byte command word, so offsets count from the command. Fields
    // not written stay zero, which is what keeps the unused classes invalid.
    Bytes b(116, 0);
    b[0] = p.command;
    // Common service parameters (bytes 4-19).
    b[4] = 0x20;  // highest FC-PH version
    b[5] = 0x20;  // lowest FC-PH version
    put16(b, 6, p.bb_credit);
    uint8_t w1 = 0;
    if (p.fport) {
        w1 |= 0x10;  // N_Port/F_Port: F_Port
        if (p.clean_address)
            w1 |= 0x40;  // clean address (word 1 bit 30 in an F_Port's accept)
        if (p.npiv)
            w1 |= 0x20;  // multiple N_Port ID assignment
    } else {
        w1 |= 0x80;  // continuously increasing relative offset
    }
    b[8] = w1;
    b[9] = p.security ? 0x20 : 0x00;
    // Byte 10 shares its two halves: bb_sc_n above, the top four bits of the 12-bit receive size
    // below. With bb_sc_n 3 and rx_size 2048 (0x800), byte 10 is 0x38 and byte 11 is 0x00.
    b[10] = uint8_t((p.bb_sc_n & 0x0F) << 4 | ((p.rx_size >> 8) & 0x0F));
    b[11] = uint8_t(p.rx_size);
    // Bytes 12-15 change layout with the port kind: one 32-bit timeout for an F_Port, two 16-bit
    // fields for an N_Port.
    if (p.fport) {
        put32(b, 12, p.r_a_tov_ms);
    } else {
        put16(b, 12, 0x00FF);  // total concurrent sequences
        put16(b, 14, 0x0002);  // relative offset by category: solicited data
    }
    put32(b, 16, p.e_d_tov_ms);
    put64(b, 20, p.port_name);
    put64(b, 28, p.node_name);
    // Class 3 service parameters (bytes 68-83); classes 1, 2 and 4 stay invalid.
    b[68] = p.fport ? 0x88 : 0x80;  // class valid (+ sequential delivery at an F_Port)
    put16(b, 74, p.rx_size);
    if (!p.fport) {
        put16(b, 76, 0x00FF);  // concurrent sequences
        put16(b, 80, 0x0001);  // open sequences per exchange
    }
    return b;
}

std::vector<uint8_t> ls_acc(size_t length) {
    // A length below 4 is raised to 4, so the command word is always whole and b[0] exists.
    std::vector<uint8_t> b(std::max<size_t>(length, 4), 0);
    b[0] = els::kLsAcc;
    return b;
}

std::vector<uint8_t> ls_rjt(uint8_t reason, uint8_t explanation) {
    return {els::kLsRjt, 0, 0, 0, 0, reason, explanation, 0};
}

Sequence els_reply(const Sequence& request, std::vector<uint8_t> payload, uint16_t rx_id) {
    Sequence r = make_reply(request, rx_id);
    r.r_ctl = rctl::kElsReply;
    r.type = fctype::kEls;
    r.payload = std::move(payload);
    return r;
}

std::vector<uint8_t> ct_header(const Sequence& request, uint16_t response, uint8_t reason,
                               uint8_t explanation) {
    Bytes b(16, 0);
    // Echoing the first eight bytes returns the request's GS type and subtype (bytes 4 and 5) to
    // the sender. A shorter request leaves the rest zero.
    for (size_t i = 0; i < 8 && i < request.payload.size(); ++i)
        b[i] = request.payload[i];
    put16(b, 8, response);
    b[13] = reason;
    b[14] = explanation;
    return b;
}

Sequence ct_reply(const Sequence& request, std::vector<uint8_t> payload, uint16_t rx_id) {
    Sequence r = make_reply(request, rx_id);
    r.r_ctl = rctl::kSolicitedCtl;
    r.type = fctype::kCt;
    r.payload = std::move(payload);
    return r;
}

Sequence ct_reject(FabricImpl& impl, const Sequence& request, uint8_t reason, uint8_t explanation) {
    return ct_reply(request, ct_header(request, ct::kReject, reason, explanation), impl.new_xid());
}

// ---- the gate in front of every well-known server ---------------------------------------------

void FabricImpl::answer_abts(Port& to, const Sequence& abts, bool known) {
    // Unlike the ELS and CT replies, this one keeps the RX_ID of the ABTS instead of drawing a new
    // one, because it answers for an existing exchange.
    Sequence r = make_reply(abts, abts.rx_id);
    r.type = fctype::kBls;
    if (known) {
        r.r_ctl = rctl::kBlsBaAcc;
        r.payload.assign(12, 0);
        put16(r.payload, 4, abts.ox_id);
        put16(r.payload, 6, abts.rx_id);
        // The range 0 to 0xFFFF spans every 16-bit sequence count, so the abort covers the whole
        // exchange.
        put16(r.payload, 8, 0x0000);   // low SEQ_CNT
        put16(r.payload, 10, 0xFFFF);  // high SEQ_CNT
    } else {
        r.r_ctl = rctl::kBlsBaRjt;
        r.payload = {0, 0x03, 0x03, 0};  // logical error, invalid OX_ID-RX_ID combination
    }
    send_from_service(to, std::move(r));
}

NportLogin* FabricImpl::service_sender(Switch& sw, Port& from, const Sequence& seq, PortId server) {
    // An abort is answered before any login check, so a port without a login still gets its
    // BA_ACC.
    if (seq.r_ctl == rctl::kBlsAbts) {
        answer_abts(from, seq, true);
        return nullptr;
    }
    // These are dropped silently, so that a reply never sets off another reply.
    if (seq.from_responder() || seq.r_ctl == rctl::kBlsBaAcc || seq.r_ctl == rctl::kBlsBaRjt)
        return nullptr;  // answers to the server's own requests
    NportLogin* login = login_of(from, seq.s_id);
    // A login record can exist without a fabric login, as on a private loop, so both are tested.
    if (!login || !login->fabric_login) {
        reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidSid, fabric.config().latency);
        return nullptr;
    }
    bool els_request = seq.is_els_request();
    // Until authentication completes, only AUTH and LOGO get past this point. A PLOGI to the
    // directory server, for example, is answered with LS_RJT here and leaves ns_login unchanged; a
    // frame that is not an ELS request gets P_RJT instead.
    if (login->security && !login->authenticated &&
        !(els_request && (seq.command() == els::kAuth || seq.command() == els::kLogo))) {
        if (els_request)
            send_from_service(
                from,
                els_reply(seq, ls_rjt(lsrjt::kUnableToPerform, lsrjt::kAuthenticationRequired),
                          new_xid()));
        else
            reject_link_control(from, seq, rctl::kPRjt, lcrjt::kLoginRequired,
                                fabric.config().latency);
        return nullptr;
    }
    // The login server keeps no PLOGI state. Returning here also leaves LOGO to login_server,
    // where it ends the fabric login instead of clearing one server's flag.
    if (server == kFabricLoginServer)
        return login;
    // Any server other than the directory and management servers uses fc_login.
    bool* logged = server == kDirectoryServer    ? &login->ns_login
                   : server == kManagementServer ? &login->ms_login
                                                 : &login->fc_login;
    // PLOGI is completed here and null returned, so the calling server never handles it. Repeating
    // it is harmless: the flag is set again and another accept goes out.
    if (els_request && seq.command() == els::kPlogi) {
        *logged = true;
        ServiceParameters p;
        p.port_name = service_port_name(sw, server);
        p.node_name = sw.switch_name();
        p.e_d_tov_ms = sw.config().e_d_tov_ms;
        p.bb_credit = sw.config().bb_credit;
        send_from_service(from, els_reply(seq, build_service_parameters(p), new_xid()));
        return nullptr;
    }
    // This clears the flag of the addressed server alone; the fabric login and the flags of the
    // other servers stay.
    if (els_request && seq.command() == els::kLogo) {
        *logged = false;
        send_from_service(from, els_reply(seq, ls_acc(), new_xid()));
        return nullptr;
    }
    // Only CT requests depend on the PLOGI flag. Other ELS requests reach the caller without it,
    // and the fabric controller is exempt.
    if (seq.is_ct() && server != kFabricController && !*logged) {
        reject_link_control(from, seq, rctl::kPRjt, lcrjt::kLoginRequired, fabric.config().latency);
        return nullptr;
    }
    return login;
}

NportLogin* FabricImpl::ct_service_sender(Switch& sw, Port& from, const Sequence& seq,
                                          PortId server) {
    NportLogin* login = service_sender(sw, from, seq, server);
    if (!login || seq.is_ct())
        return login;
    // An ELS request that the gate let through is refused with LS_RJT; a frame that is neither ELS
    // request nor CT is dropped without an answer.
    if (seq.is_els_request())
        send_from_service(from, els_reply(seq, ls_rjt(lsrjt::kNotSupported, 0), new_xid()));
    return nullptr;
}

// ---- FFFFFE -----------------------------------------------------------------------------------

static bool valid_login_payload(const Sequence& seq) {
    // This is the length build_service_parameters writes. It must hold before login_server reads
    // the flag in byte 9 and the names at bytes 20 and 28.
    return seq.payload.size() >= 116;
}

void FabricImpl::login_server(Switch& sw, Port& from, const Sequence& seq) {
    if (sw.ls_silent_)
        return;
    const SwitchConfig& cfg = sw.config();
    Attachment& a = att(from);

    // FLOGI and FDISC are handled ahead of service_sender, because that gate demands a fabric
    // login and a port sending FLOGI may not have one yet.
    if (seq.is_els_request() && (seq.command() == els::kFlogi || seq.command() == els::kFdisc)) {
        if (!valid_login_payload(seq)) {
            send_from_service(from, els_reply(seq, ls_rjt(lsrjt::kUnableToPerform, 0), new_xid()));
            return;
        }
        Wwn wwpn = get64(seq.payload, 20), wwnn = get64(seq.payload, 28);
        bool wants_security = (seq.payload[9] & 0x20) != 0;
        bool flogi = seq.command() == els::kFlogi;
        bool via_fport = a.kind == AttachKind::kSwitch || a.kind == AttachKind::kFcoe;
        // The value 0xFFFF stays for attachments other than FCoE. For FCoE the index is the key
        // into fcoe_ports and is stored in the login.
        uint16_t fcf_index = 0xFFFF;
        unsigned area = 0;
        PortId id = 0;

        // This check precedes any change of state, so a refused FLOGI leaves the port's earlier
        // logins in place.
        if (sw.auth().required && !wants_security) {
            send_from_service(
                from,
                els_reply(seq, ls_rjt(lsrjt::kUnableToPerform, lsrjt::kAuthenticationRequired),
                          new_xid()));
            return;
        }
        if (a.kind == AttachKind::kFcoe) {
            auto* hp = static_cast<HostPort*>(&from);
            fcf_index = *hp->selected_fcf_;
        }
        if (flogi) {
            // A repeated FLOGI starts afresh: the earlier logins end before the new one is
            // recorded.
            if (NportLogin* old = physical_login(from); old && old->fabric_login)
                logout_all(from);
            switch (a.kind) {
                case AttachKind::kSwitch:
                    area = a.f_port;
                    break;
                case AttachKind::kFcoe: {
                    // The first FLOGI through an FCF claims a free F_Port number. While the entry
                    // remains, later ones find it and get the same area, hence the same N_Port ID.
                    auto fp = a.fcoe_ports.find(fcf_index);
                    if (fp == a.fcoe_ports.end()) {
                        unsigned p;
                        // A failed allocation becomes an LS_RJT, with neither map touched yet.
                        try {
                            p = free_f_port(sw, -1);
                        } catch (const std::invalid_argument&) {
                            send_from_service(from, els_reply(seq,
                                                              ls_rjt(lsrjt::kUnableToPerform,
                                                                     lsrjt::kInsufficientResources),
                                                              new_xid()));
                            return;
                        }
                        f_ports[&sw][p] = &from;
                        fp = a.fcoe_ports.emplace(fcf_index, p).first;
                    }
                    area = fp->second;
                    break;
                }
                case AttachKind::kLoop:
                    // Ports on one loop share the FL_Port's area and differ only in the AL_PA.
                    area = a.loop->fl_port_;
                    break;
                default:
                    return;
            }
            // Domain 1 and area 5 give 0x010500 on a switch port, or 0x0105EF for a loop port with
            // AL_PA 0xEF.
            id = PortId(cfg.domain) << 16 | PortId(area & 0xFF) << 8 |
                 (a.kind == AttachKind::kLoop ? a.al_pa : 0);
        } else {
            NportLogin* phys = physical_login(from);
            // FDISC needs a completed FLOGI on the same port, and loop ports cannot use it.
            if (!phys || !phys->fabric_login || !via_fport) {
                send_from_service(
                    from, els_reply(seq, ls_rjt(lsrjt::kUnableToPerform, lsrjt::kNotLoggedIn),
                                    new_xid()));
                return;
            }
            if (cfg.npiv_ids_per_port == 0) {
                send_from_service(from, els_reply(seq, ls_rjt(lsrjt::kNotSupported, 0), new_xid()));
                return;
            }
            area = phys->f_port;
            // Virtual ports keep the physical port's domain and area and vary the low byte: next
            // to 0x010500, the first FDISC gets 0x010501.
            PortId base = phys->id & 0xFFFF00;
            for (const NportLogin& l : a.logins)
                if (!l.physical && l.wwpn == wwpn)
                    id = l.id;  // a repeated FDISC keeps its ID
            if (id) {
                // The old record goes first, since a new one with the same ID is appended below.
                remove_login(from, id, false);
            } else {
                // The low byte allows at most 255 IDs, so a setting of 300 acts as 255. The search
                // takes the lowest free one, which reuses IDs given up earlier.
                unsigned limit = std::min(cfg.npiv_ids_per_port, 255u);
                for (unsigned n = 1; n <= limit && !id; ++n)
                    if (!login_of(from, base | n))
                        id = base | n;
            }
            if (!id) {
                send_from_service(
                    from,
                    els_reply(seq, ls_rjt(lsrjt::kUnableToPerform, lsrjt::kInsufficientResources),
                              new_xid()));
                return;
            }
        }

        NportLogin login;
        login.id = id;
        login.wwpn = wwpn;
        login.wwnn = wwnn;
        login.physical = flogi;
        login.fabric_login = true;
        // The switch's requirement decides, not the bit the port sent; service_sender then holds
        // the login back until it is authenticated.
        login.security = sw.auth().required;
        login.fcf_index = fcf_index;
        login.sw = &sw;
        login.f_port = area;
        a.logins.push_back(login);
        // An FDISC leaves port_id_ alone, so it keeps naming the physical login.
        if (flogi)
            from.port_id_ = id;

        NsRecord rec;
        rec.entry.port_id = id;
        rec.entry.port_name = wwpn;
        rec.entry.node_name = wwnn;
        rec.entry.fabric_port_name = sw.fabric_port_name(area);
        rec.entry.port_type = a.kind == AttachKind::kLoop ? 0x02 : 0x01;
        rec.port = &from;
        rec.sw = &sw;
        // Assignment replaces whatever entry the directory still held under this ID.
        directory[id] = rec;

        ServiceParameters p;
        p.fport = true;
        p.npiv = via_fport && cfg.npiv_ids_per_port > 0;
        p.clean_address = cfg.clean_address;
        p.security = sw.auth().required;
        p.bb_credit = cfg.bb_credit;
        p.bb_sc_n = cfg.bb_sc_n;
        p.r_a_tov_ms = cfg.r_a_tov_ms;
        p.e_d_tov_ms = cfg.e_d_tov_ms;
        p.port_name = sw.fabric_port_name(area);
        p.node_name = sw.fabric_name();
        Sequence r = els_reply(seq, build_service_parameters(p), new_xid());
        r.d_id = id;  // the accept carries the assigned N_Port ID
        send_from_service(from, std::move(r));
        // The accept goes out first, so the port is sent its ID before others are notified of the
        // change.
        rscn_for_port(id, wwpn, &sw);
        return;
    }

    NportLogin* login = service_sender(sw, from, seq, kFabricLoginServer);
    if (!login)
        return;
    // FFFFFE serves ELS requests only, so CT and other traffic is refused at link level.
    if (!seq.is_els_request()) {
        reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidDid, fabric.config().latency);
        return;
    }
    switch (seq.command()) {
        case els::kLogo: {
            // Both values are copied first, so nothing reads login once its record may be gone. A
            // LOGO from the physical login ends all logins on the port, one from an FDISC login
            // only its own.
            PortId id = login->id;
            bool physical = login->physical;
            send_from_service(from, els_reply(seq, ls_acc(), new_xid()));
            if (physical)
                logout_all(from);
            else
                remove_login(from, id, true);
            return;
        }
        case els::kAuth:
            // A login still awaiting authentication can get here, because the gate lets AUTH
            // through.
            auth_receive(sw, from, seq);
            return;
        default:
            send_from_service(from, els_reply(seq, ls_rjt(lsrjt::kNotSupported, 0), new_xid()));
    }
}

}  // namespace sim::fabric
