// The directory server at FFFFFC (FC-GS name server, GS type 0xFC subtype 0x02): queries
// (GA_NXT, GID_FT, GPN_FT, GNN_FT, GPN_ID, GNN_ID, GFPN_ID, GFF_ID, GFT_ID, GID_PN, GSPN_ID)
// and registrations (RFT_ID, RFF_ID, RNN_ID, RSNN_NN, RSPN_ID). Only the name server's own
// records; logins and RSCN are elsewhere.
#include <algorithm>
#include <cstring>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

namespace {

namespace cmd {
constexpr uint16_t kGaNxt = 0x0100;
constexpr uint16_t kGpnId = 0x0112;
constexpr uint16_t kGnnId = 0x0113;
constexpr uint16_t kGftId = 0x0117;
constexpr uint16_t kGspnId = 0x0118;
constexpr uint16_t kGfpnId = 0x011C;
constexpr uint16_t kGffId = 0x011F;
constexpr uint16_t kGidPn = 0x0121;
constexpr uint16_t kGsnnNn = 0x0139;
constexpr uint16_t kGidFt = 0x0171;
constexpr uint16_t kGpnFt = 0x0172;
constexpr uint16_t kGnnFt = 0x0173;
constexpr uint16_t kRnnId = 0x0213;
constexpr uint16_t kRftId = 0x0217;
constexpr uint16_t kRspnId = 0x0218;
constexpr uint16_t kRffId = 0x021F;
constexpr uint16_t kRsnnNn = 0x0239;
}  // namespace cmd

constexpr size_t kGaNxtPayload = 620;  // the full GA_NXT accept after the CT header

// Accept: header, payload; truncated to the requester's maximum size (bytes 10-11 of the
// request, in words; 0 = no limit), the words not sent reported as the residual.
Sequence accept(FabricImpl& impl, const Sequence& req, const Bytes& body) {
    Bytes resp = ct_header(req, ct::kAccept);
    resp.insert(resp.end(), body.begin(), body.end());
    uint16_t max_words = get16(req.payload, 10);
    if (max_words && resp.size() > 16 + size_t(max_words) * 4) {
        size_t extra = resp.size() - 16 - size_t(max_words) * 4;
        resp.resize(16 + size_t(max_words) * 4);
        put16(resp, 10, uint16_t(std::min<size_t>((extra + 3) / 4, 0xFFFF)));
    }
    return ct_reply(req, std::move(resp), impl.new_xid());
}

void set_fc4_feature(NameServerEntry& e, uint8_t type, uint8_t features) {
    e.fc4_features[type] = features & 0x0F;
}

Bytes gff_object(const NameServerEntry& e) {
    Bytes b(128, 0);
    for (auto [type, bits] : e.fc4_features) {
        size_t at = 4 * (type / 8) + 3 - (type % 8) / 2;
        b[at] |= uint8_t((bits & 0x0F) << ((type % 2) * 4));
    }
    return b;
}

// One directory request being answered: who asked, what it may see, and the handler of each
// command. Handlers answer (accept or reject) through send().
struct DirectoryRequest {
    FabricImpl& impl;
    Switch& sw;
    Port& from;
    const Sequence& seq;
    const NportLogin* login;
    const Bytes& p;  // the CT payload
    uint16_t code;
    PortId arg_id;  // the port ID operand of queries and registrations by ID (bytes 17-19)

    // The records this requester may see: same fabric, zoned with it.
    bool visible(const NsRecord& r) const {
        return impl.same_fabric(r.sw, &sw) && impl.zoned_together(login->wwpn, r.entry.port_name);
    }
    void send(Sequence r) const { impl.send_from_service(from, std::move(r)); }
    // The record a query by port ID names, if the requester may see it; otherwise the
    // request is rejected here and null returned.
    NsRecord* queried() const {
        auto it = impl.directory.find(arg_id);
        if (it != impl.directory.end() && visible(it->second))
            return &it->second;
        send(ct_reject(impl, seq, ct::kUnableToPerform, ct::kPortIdNotRegistered));
        return nullptr;
    }
    // The record a registration of at least `min_size` payload bytes changes. Registrations
    // are accepted only for the requester's own N_Port ID; otherwise, or for a short
    // payload, the request is rejected here and null returned.
    NsRecord* registrant(size_t min_size) const {
        auto it = arg_id == seq.s_id ? impl.directory.find(arg_id) : impl.directory.end();
        NsRecord* r = it == impl.directory.end() ? nullptr : &it->second;
        if (!r || p.size() < min_size) {
            send(ct_reject(impl, seq, ct::kUnableToPerform, r ? 0 : ct::kAccessDenied));
            return nullptr;
        }
        return r;
    }

    void ga_nxt() const;
    void ports_of_type() const;
    void name_of_id() const;
    void gft_id() const;
    void gff_id() const;
    void gspn_id() const;
    void gid_pn() const;
    void gsnn_nn() const;
    void rft_id() const;
    void rff_id() const;
    void rnn_id() const;
    void rspn_id() const;
    void rsnn_nn() const;
};

// GA_NXT: the first visible record above the port ID, wrapping to the lowest.
void DirectoryRequest::ga_nxt() const {
    const NsRecord* next = nullptr;
    for (auto& [id, rec] : impl.directory)
        if (visible(rec) && id > arg_id) {
            next = &rec;
            break;
        }
    if (!next)
        for (auto& [id, rec] : impl.directory)
            if (visible(rec)) {
                next = &rec;  // wrap to the lowest port ID
                break;
            }
    if (!next) {
        send(ct_reject(impl, seq, ct::kUnableToPerform, ct::kPortIdNotRegistered));
        return;
    }
    const NameServerEntry& e = next->entry;
    Bytes b(kGaNxtPayload, 0);
    b[0] = e.port_type;
    put24(b, 1, e.port_id);
    put64(b, 4, e.port_name);
    b[12] = uint8_t(std::min<size_t>(e.symbolic_port_name.size(), 255));
    put_bytes(b, 13, e.symbolic_port_name.data(), b[12]);
    put64(b, 268, e.node_name);
    b[276] = uint8_t(std::min<size_t>(e.symbolic_node_name.size(), 255));
    put_bytes(b, 277, e.symbolic_node_name.data(), b[276]);
    put32(b, 556, e.class_of_service);
    put_bytes(b, 560, e.fc4_types.data(), 32);
    put64(b, 608, e.fabric_port_name);
    send(accept(impl, seq, b));
}

// GID_FT, GPN_FT, GNN_FT: the visible ports of the FC-4 type (byte 19), in the domain and area
// of bytes 17-18 when given.
void DirectoryRequest::ports_of_type() const {
    uint8_t domain = p.size() > 17 ? p[17] : 0, area = p.size() > 18 ? p[18] : 0;
    uint8_t type = p.size() > 19 ? p[19] : 0;
    std::vector<const NameServerEntry*> hits;
    for (auto& [id, rec] : impl.directory) {
        if (!visible(rec) || !rec.entry.is_fc4_type(type))
            continue;
        if (domain && uint8_t(id >> 16) != domain)
            continue;
        if (domain && area && uint8_t(id >> 8) != area)
            continue;
        hits.push_back(&rec.entry);
    }
    if (hits.empty()) {
        send(ct_reject(impl, seq, ct::kUnableToPerform, ct::kFc4TypesNotRegistered));
        return;
    }
    size_t width = code == cmd::kGidFt ? 4 : 16;
    Bytes b(hits.size() * width, 0);
    for (size_t i = 0; i < hits.size(); ++i) {
        put24(b, i * width + 1, hits[i]->port_id);
        if (code == cmd::kGpnFt)
            put64(b, i * width + 8, hits[i]->port_name);
        if (code == cmd::kGnnFt)
            put64(b, i * width + 8, hits[i]->node_name);
    }
    // The control byte of the last entry that fits the requester's buffer is marked.
    uint16_t max_words = get16(p, 10);
    size_t fit = hits.size();
    if (max_words)
        fit = std::min(fit, size_t(max_words) * 4 / width);
    if (fit)
        b[(fit - 1) * width] = 0x80;
    send(accept(impl, seq, b));
}

// GPN_ID, GNN_ID, GFPN_ID: the port, node or fabric port name of the queried record.
void DirectoryRequest::name_of_id() const {
    NsRecord* r = queried();
    if (!r)
        return;
    Bytes b(8, 0);
    put64(b, 0,
          code == cmd::kGpnId   ? r->entry.port_name
          : code == cmd::kGnnId ? r->entry.node_name
                                : r->entry.fabric_port_name);
    send(accept(impl, seq, b));
}

void DirectoryRequest::gft_id() const {
    NsRecord* r = queried();
    if (!r)
        return;
    send(accept(impl, seq, Bytes(r->entry.fc4_types.begin(), r->entry.fc4_types.end())));
}

void DirectoryRequest::gff_id() const {
    NsRecord* r = queried();
    if (!r)
        return;
    send(accept(impl, seq, gff_object(r->entry)));
}

void DirectoryRequest::gspn_id() const {
    NsRecord* r = queried();
    if (!r)
        return;
    const std::string& name = r->entry.symbolic_port_name;
    size_t n = std::min<size_t>(name.size(), 255);
    Bytes b((1 + n + 3) / 4 * 4, 0);
    b[0] = uint8_t(n);
    std::memcpy(b.data() + 1, name.data(), n);
    send(accept(impl, seq, b));
}

void DirectoryRequest::gid_pn() const {
    Wwn wanted = get64(p, 16);
    for (auto& [id, rec] : impl.directory)
        if (visible(rec) && rec.entry.port_name == wanted) {
            Bytes b(4, 0);
            put24(b, 1, id);
            send(accept(impl, seq, b));
            return;
        }
    send(ct_reject(impl, seq, ct::kUnableToPerform, ct::kPortNameNotRegistered));
}

// GSNN_NN: the symbolic node name registered for the node name at payload byte 16 (a length
// byte, then the name, padded to a word).
void DirectoryRequest::gsnn_nn() const {
    if (p.size() < 24) {
        send(ct_reject(impl, seq, ct::kUnableToPerform, 0));
        return;
    }
    Wwn wanted = get64(p, 16);
    for (auto& [id, rec] : impl.directory)
        if (visible(rec) && rec.entry.node_name == wanted) {
            const std::string& name = rec.entry.symbolic_node_name;
            size_t n = std::min<size_t>(name.size(), 255);
            Bytes b((1 + n + 3) / 4 * 4, 0);
            b[0] = uint8_t(n);
            std::memcpy(b.data() + 1, name.data(), n);
            send(accept(impl, seq, b));
            return;
        }
    send(ct_reject(impl, seq, ct::kUnableToPerform, ct::kNodeNameNotRegistered));
}

void DirectoryRequest::rft_id() const {
    NsRecord* r = registrant(52);
    if (!r)
        return;
    std::copy(p.begin() + 20, p.begin() + 52, r->entry.fc4_types.begin());
    send(accept(impl, seq, {}));
}

void DirectoryRequest::rff_id() const {
    NsRecord* r = registrant(24);
    if (!r)
        return;
    set_fc4_feature(r->entry, p[23], p[22]);
    send(accept(impl, seq, {}));
}

void DirectoryRequest::rnn_id() const {
    NsRecord* r = registrant(28);
    if (!r)
        return;
    r->entry.node_name = get64(p, 20);
    send(accept(impl, seq, {}));
}

void DirectoryRequest::rspn_id() const {
    NsRecord* r = registrant(21);
    if (!r)
        return;
    size_t n = std::min<size_t>(p[20], p.size() - 21);
    r->entry.symbolic_port_name.assign(p.begin() + 21, p.begin() + 21 + n);
    send(accept(impl, seq, {}));
}

void DirectoryRequest::rsnn_nn() const {
    Wwn node = get64(p, 16);
    if (node != login->wwnn || p.size() < 25) {
        send(ct_reject(impl, seq, ct::kUnableToPerform,
                       node != login->wwnn ? ct::kAccessDenied : 0));
        return;
    }
    size_t n = std::min<size_t>(p[24], p.size() - 25);
    std::string name(p.begin() + 25, p.begin() + 25 + n);
    for (auto& [id, rec] : impl.directory)
        if (rec.entry.node_name == node)
            rec.entry.symbolic_node_name = name;
    send(accept(impl, seq, {}));
}

}  // namespace

void FabricImpl::directory_server(Switch& sw, Port& from, const Sequence& seq) {
    if (sw.ns_silent_)
        return;
    NportLogin* login = ct_service_sender(sw, from, seq, kDirectoryServer);
    if (!login)
        return;
    const Bytes& p = seq.payload;
    if (p.size() < 16 || p[0] < ct::kRevision || p[0] > 0x03) {
        send_from_service(from, ct_reject(*this, seq, ct::kInvalidCommandCode, 0));
        return;
    }
    if (p[4] != ct::kGsTypeDirectory || p[5] != ct::kGsSubtypeNameServer) {
        send_from_service(from, ct_reject(*this, seq, ct::kNotSupported, 0));
        return;
    }

    const DirectoryRequest q{*this, sw, from, seq, login, p, seq.ct_code(), get24(p, 17)};
    switch (q.code) {
        case cmd::kGaNxt:
            q.ga_nxt();
            return;
        case cmd::kGidFt:
        case cmd::kGpnFt:
        case cmd::kGnnFt:
            q.ports_of_type();
            return;
        case cmd::kGpnId:
        case cmd::kGnnId:
        case cmd::kGfpnId:
            q.name_of_id();
            return;
        case cmd::kGftId:
            q.gft_id();
            return;
        case cmd::kGffId:
            q.gff_id();
            return;
        case cmd::kGspnId:
            q.gspn_id();
            return;
        case cmd::kGidPn:
            q.gid_pn();
            return;
        case cmd::kGsnnNn:
            q.gsnn_nn();
            return;
        case cmd::kRftId:
            q.rft_id();
            return;
        case cmd::kRffId:
            q.rff_id();
            return;
        case cmd::kRnnId:
            q.rnn_id();
            return;
        case cmd::kRspnId:
            q.rspn_id();
            return;
        case cmd::kRsnnNn:
            q.rsnn_nn();
            return;
        default:
            q.send(ct_reject(*this, seq, ct::kNotSupported, 0));
    }
}

}  // namespace sim::fabric
