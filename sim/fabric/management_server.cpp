// The management server at FFFFFA: FDMI (GS type 0xFA subtype 0x10: RHBA, RPRT, RPA, DHBA,
// DPRT), the fabric configuration server's GPSC (subtype 0x01) and the fabric-priority query
// GFO (subtype 0x08). Registered attributes are kept as received for assertions.
#include <algorithm>
#include <set>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

namespace {

namespace cmd {
constexpr uint16_t kRhba = 0x0200;
constexpr uint16_t kRprt = 0x0210;
constexpr uint16_t kRpa = 0x0211;
constexpr uint16_t kDhba = 0x0300;
constexpr uint16_t kDprt = 0x0310;
constexpr uint16_t kGpsc = 0x0127;
constexpr uint16_t kGfo = 0x0103;
}  // namespace cmd

constexpr uint8_t kGsSubtypePriority = 0x08;

// FDMI-1 attribute types; FDMI-2 adds the rest.
bool fdmi1_hba_attribute(uint16_t type) {
    return type >= 0x0001 && type <= 0x000B;
}
bool fdmi1_port_attribute(uint16_t type) {
    return type >= 0x0001 && type <= 0x0006;
}

// Speed encoding of GPSC and FDMI port speeds as the Tavrin firmware's switches answer them:
// 1G 0x8000, 2G 0x4000, 4G 0x2000, 10G 0x1000, 8G 0x0800, 16G 0x0400, 32G 0x0100 (0x0200 is
// not used); 64 Gb/s has no code in this encoding.
uint16_t gs_speed_bit(unsigned gbps) {
    switch (gbps) {
        case 1:
            return 0x8000;
        case 2:
            return 0x4000;
        case 4:
            return 0x2000;
        case 10:
            return 0x1000;
        case 8:
            return 0x0800;
        case 16:
            return 0x0400;
        case 32:
            return 0x0100;
        default:
            return 0x0000;
    }
}

uint16_t gs_speed_capabilities(unsigned max_gbps) {
    uint16_t bits = 0;
    for (unsigned s : {1u, 2u, 4u, 8u, 16u, 32u, 64u})
        if (s <= max_gbps && s * 4 >= max_gbps)
            bits |= gs_speed_bit(s);
    return bits;
}

Sequence accept(FabricImpl& impl, const Sequence& req, const Bytes& body) {
    Bytes resp = ct_header(req, ct::kAccept);
    resp.insert(resp.end(), body.begin(), body.end());
    return ct_reply(req, std::move(resp), impl.new_xid());
}

// Fixed value sizes of the attributes that are not text (entry length less its 4-byte header).
size_t fixed_value_bytes(bool port_block, uint16_t type) {
    if (!port_block) {
        switch (type) {
            case 0x0001:  // NodeWWN
            case 0x000F:  // FabricName
            case 0x00E0:  // VendorId
                return 8;
            case 0x000B:  // MaximumCTPayloadLength
            case 0x000E:  // NumberOfPorts
                return 4;
            default:
                return 0;
        }
    }
    switch (type) {
        case 0x0001:  // SupportedFC4Type
        case 0x000D:  // PortActiveFC4Type
            return 32;
        case 0x0007:  // NodeName
        case 0x0008:  // PortName
        case 0x000C:  // PortFabricName
            return 8;
        case 0xF101:  // KeenSANGuid
            return 16;
        case 0x0002:
        case 0x0003:
        case 0x0004:
        case 0x000A:
        case 0x000B:
        case 0x0101:
        case 0x0102:
        case 0x0103:
        case 0xF104:
        case 0xF105:
        case 0xF106:
            return 4;
        default:
            return 0;
    }
}

// The text attributes' caps in characters; 0 for types that are not text (or not known).
size_t text_cap(bool port_block, uint16_t type) {
    if (!port_block) {
        if (type == 0x0002 || type == 0x0003)
            return 64;
        return (type >= 0x0004 && type <= 0x000A) || type == 0x000C || type == 0x0010 ? 256 : 0;
    }
    if (type == 0xF100)
        return 268;
    return type == 0x0005 || type == 0x0006 || type == 0x0009 || type == 0xF102 || type == 0xF103
               ? 256
               : 0;
}

bool valid_text(const Bytes& v, size_t cap) {
    size_t n = 0;
    while (n < v.size() && v[n] != 0) {
        if (v[n] < 0x20 || v[n] > 0x7E)
            return false;
        ++n;
    }
    if (n > cap)
        return false;
    return std::all_of(v.begin() + n, v.end(), [](uint8_t b) { return b == 0; });
}

// Parses an attribute block (count, then type/length/value entries) at `at`, which must end
// the payload. Returns the FDMI explanation of the first fault, or 0 with `out` and `order`.
uint8_t parse_attributes(const Bytes& p, size_t at, bool port_block, std::map<uint16_t, Bytes>& out,
                         std::vector<uint16_t>& order) {
    if (at + 4 > p.size())
        return ct::kInvalidAttributeBlockLength;
    uint32_t count = get32(p, at);
    at += 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 4 > p.size())
            return ct::kInvalidAttributeBlockLength;
        uint16_t type = get16(p, at), length = get16(p, at + 2);
        if (length < 8 || length % 4 || at + length > p.size())
            return ct::kInvalidAttributeBlockLength;
        if (out.count(type))
            return ct::kMultipleAttributesOfSameType;
        Bytes value(p.begin() + at + 4, p.begin() + at + length);
        size_t fixed = fixed_value_bytes(port_block, type);
        size_t cap = text_cap(port_block, type);
        if ((fixed && value.size() < fixed) || (cap && !valid_text(value, cap)))
            return ct::kInvalidAttributeBlockLength;
        out[type] = std::move(value);
        order.push_back(type);
        at += length;
    }
    if (at != p.size())
        return ct::kInvalidAttributeBlockLength;  // the count does not cover the payload
    return 0;
}

// The answer of an FDMI request as its record says: accept, or reject with its reason.
void fdmi_refuse(FdmiRequest& rec, uint8_t reason, uint8_t explanation) {
    rec.reason = reason;
    rec.explanation = explanation;
}

// An FDMI-1-only switch, or the fault hook, rejects a request with FDMI-2 attributes.
bool carries_fdmi2(FdmiFaults& faults, bool fdmi2, const std::vector<uint16_t>& types,
                   bool (*fdmi1)(uint16_t)) {
    if (std::all_of(types.begin(), types.end(), fdmi1))
        return false;
    if (!fdmi2)
        return true;
    if (faults.reject_fdmi2 == 0)
        return false;
    --faults.reject_fdmi2;
    return true;
}

// What RPRT and RPA check alike: the port's attribute block at `at`, the registration fault
// hook and FDMI-2 attributes. False when the request is refused (the reason is in `rec`).
bool port_registration(FdmiFaults& faults, bool fdmi2, const Bytes& p, size_t at,
                       std::map<uint16_t, Bytes>& attrs, std::vector<uint16_t>& order,
                       FdmiRequest& rec) {
    if (uint8_t why = parse_attributes(p, at, true, attrs, order)) {
        fdmi_refuse(rec, ct::kUnableToPerform, why);
        return false;
    }
    if (faults.reject_port_registrations) {
        --faults.reject_port_registrations;
        fdmi_refuse(rec, ct::kUnableToPerform, 0);
        return false;
    }
    if (carries_fdmi2(faults, fdmi2, order, fdmi1_port_attribute)) {
        fdmi_refuse(rec, ct::kUnableToPerform, 0);
        return false;
    }
    return true;
}

}  // namespace

// GPSC: the speed capabilities and operating speed of the F_Port named in the request.
Sequence FabricImpl::ms_gpsc(Switch& sw, const Sequence& seq) {
    const Bytes& p = seq.payload;
    if (p.size() < 24)
        return ct_reject(*this, seq, ct::kUnableToPerform, ct::kPortNameNotRegistered);
    Wwn name = get64(p, 16);
    for (Switch* s : component(&sw)) {
        const auto& ports = f_ports[s];
        for (unsigned i = 0; i < ports.size(); ++i) {
            if (s->fabric_port_name(i) != name)
                continue;
            unsigned speed = s->config().port_speed_gbps;
            if (ports[i] && ports[i]->link_.up)
                speed = ports[i]->link_.speed_gbps;
            Bytes b(4, 0);
            put16(b, 0, gs_speed_capabilities(s->config().port_speed_gbps));
            auto word = s->gpsc_words_.find(i);
            put16(b, 2, word != s->gpsc_words_.end() ? word->second : gs_speed_bit(speed));
            return accept(*this, seq, b);
        }
    }
    return ct_reject(*this, seq, ct::kUnableToPerform, ct::kPortNameNotRegistered);
}

// GFO: the fabric name and the switch's priority support and ranges.
Sequence FabricImpl::ms_gfo(Switch& sw, const Sequence& seq) {
    const SwitchConfig& c = sw.config();
    Bytes b(48, 0);
    put32(b, 0, 5);  // number of entries
    put16(b, 4, 0x0001);
    put16(b, 6, 12);
    put64(b, 8, sw.fabric_name());
    put16(b, 16, 0x0002);
    put16(b, 18, 8);
    b[20] = c.priority_supported ? 1 : 0;
    put16(b, 24, 0x0003);
    put16(b, 26, 8);
    b[28] = c.priority_ranges[0];
    b[29] = c.priority_ranges[1];
    put16(b, 32, 0x0004);
    put16(b, 34, 8);
    b[36] = c.priority_ranges[2];
    b[37] = c.priority_ranges[3];
    put16(b, 40, 0x0005);
    put16(b, 42, 8);
    b[44] = c.priority_ranges[4];
    b[45] = c.priority_ranges[5];
    return accept(*this, seq, b);
}

// RHBA: the HBA and its port list registered with the HBA attributes.
void FabricImpl::fdmi_rhba(Switch& sw, const Sequence& seq, FdmiRequest& rec) {
    const Bytes& p = seq.payload;
    FdmiFaults& faults = sw.fdmi_faults_;
    Wwn hba = get64(p, 16);
    rec.port_name = hba;
    if (p.size() < 28)
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
    uint32_t nports = get32(p, 24);
    if (nports == 0 || p.size() < 28 + size_t(nports) * 8)
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
    if (faults.rhba_already_registered) {
        --faults.rhba_already_registered;
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kHbaAlreadyRegistered);
    }
    if (fdmi_hbas.count(hba))
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kHbaAlreadyRegistered);
    FdmiHba h;
    h.hba_id = hba;
    for (uint32_t i = 0; i < nports; ++i) {
        Wwn port = get64(p, 28 + 8 * i);
        if (fdmi_ports.count(port))
            return fdmi_refuse(rec, ct::kUnableToPerform, ct::kPortAlreadyRegistered);
        h.ports.push_back(port);
    }
    if (uint8_t why = parse_attributes(p, 28 + size_t(nports) * 8, false, h.attributes, h.order))
        return fdmi_refuse(rec, ct::kUnableToPerform, why);
    if (carries_fdmi2(faults, sw.config().fdmi2, h.order, fdmi1_hba_attribute))
        return fdmi_refuse(rec, ct::kUnableToPerform, 0);
    for (Wwn port : h.ports)
        fdmi_ports[port] = FdmiPort{port, hba, {}, {}};
    fdmi_hbas[hba] = std::move(h);
}

// RPRT: a port of a registered HBA registered with its attributes.
void FabricImpl::fdmi_rprt(Switch& sw, const Sequence& seq, FdmiRequest& rec) {
    const Bytes& p = seq.payload;
    Wwn hba = get64(p, 16);
    if (p.size() < 32)
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
    Wwn port = get64(p, 24);
    rec.port_name = port;
    std::map<uint16_t, Bytes> attrs;
    std::vector<uint16_t> order;
    if (!port_registration(sw.fdmi_faults_, sw.config().fdmi2, p, 32, attrs, order, rec))
        return;
    auto h = fdmi_hbas.find(hba);
    if (h == fdmi_hbas.end())
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kHbaNotRegistered);
    auto existing = fdmi_ports.find(port);
    if (existing != fdmi_ports.end() && existing->second.hba_id != hba)
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kPortAlreadyRegistered);
    if (std::find(h->second.ports.begin(), h->second.ports.end(), port) == h->second.ports.end())
        h->second.ports.push_back(port);
    fdmi_ports[port] = FdmiPort{port, hba, std::move(attrs), std::move(order)};
}

// RPA: the attributes of a registered port updated.
void FabricImpl::fdmi_rpa(Switch& sw, const Sequence& seq, FdmiRequest& rec) {
    const Bytes& p = seq.payload;
    Wwn port = get64(p, 16);
    rec.port_name = port;
    std::map<uint16_t, Bytes> attrs;
    std::vector<uint16_t> order;
    if (!port_registration(sw.fdmi_faults_, sw.config().fdmi2, p, 24, attrs, order, rec))
        return;
    auto it = fdmi_ports.find(port);
    if (it == fdmi_ports.end())
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kPortNotRegistered);
    for (auto& [type, v] : attrs)
        it->second.attributes[type] = v;  // updates allowed
    it->second.order = std::move(order);
}

// DHBA: the HBA and every port of it deregistered.
void FabricImpl::fdmi_dhba(const Sequence& seq, FdmiRequest& rec) {
    const Bytes& p = seq.payload;
    rec.port_name = get64(p, 16);
    if (p.size() != 24)
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
    auto h = fdmi_hbas.find(rec.port_name);
    if (h == fdmi_hbas.end())
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kHbaNotRegistered);
    for (Wwn port : h->second.ports)
        fdmi_ports.erase(port);
    fdmi_hbas.erase(h);
}

// DPRT: one port deregistered and taken off its HBA's list.
void FabricImpl::fdmi_dprt(const Sequence& seq, FdmiRequest& rec) {
    const Bytes& p = seq.payload;
    rec.port_name = get64(p, 16);
    auto it = fdmi_ports.find(rec.port_name);
    if (it == fdmi_ports.end())
        return fdmi_refuse(rec, ct::kUnableToPerform, ct::kPortNotRegistered);
    auto h = fdmi_hbas.find(it->second.hba_id);
    if (h != fdmi_hbas.end()) {
        auto& v = h->second.ports;
        v.erase(std::remove(v.begin(), v.end(), it->first), v.end());
    }
    fdmi_ports.erase(it);
}

// The server's dispatch: the CT_IU checked, then one handler per GS subtype and command.
void FabricImpl::management_server(Switch& sw, Port& from, const Sequence& seq) {
    if (sw.ms_silent_)
        return;
    NportLogin* login = ct_service_sender(sw, from, seq, kManagementServer);
    if (!login)
        return;
    const Bytes& p = seq.payload;
    auto send = [&](Sequence r) { send_from_service(from, std::move(r)); };
    if (p.size() < 16 || p[0] < 1 || p[0] > 3 || p[4] != ct::kGsTypeManagement) {
        send(ct_reject(*this, seq, ct::kInvalidCommandCode, 0));
        return;
    }
    uint16_t code = seq.ct_code();
    if (p[5] == ct::kGsSubtypeFabricConfig) {
        send(code == cmd::kGpsc ? ms_gpsc(sw, seq) : ct_reject(*this, seq, ct::kNotSupported, 0));
        return;
    }
    if (p[5] == kGsSubtypePriority) {
        send(code == cmd::kGfo ? ms_gfo(sw, seq) : ct_reject(*this, seq, ct::kNotSupported, 0));
        return;
    }
    if (p[5] != ct::kGsSubtypeFdmi) {
        send(ct_reject(*this, seq, ct::kNotSupported, 0));
        return;
    }

    // The CT_IU of an FDMI request: IN_ID and the reason, explanation and vendor bytes are 0.
    FdmiRequest rec;
    rec.command = code;
    if (p[1] || p[2] || p[3] || p[12] || p[13] || p[14] || p[15]) {
        fdmi_refuse(rec, ct::kProtocolError, 0);
    } else if (p.size() < 24) {
        fdmi_refuse(rec, ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
    } else {
        switch (code) {
            case cmd::kRhba:
                fdmi_rhba(sw, seq, rec);
                break;
            case cmd::kRprt:
                fdmi_rprt(sw, seq, rec);
                break;
            case cmd::kRpa:
                fdmi_rpa(sw, seq, rec);
                break;
            case cmd::kDhba:
                fdmi_dhba(seq, rec);
                break;
            case cmd::kDprt:
                fdmi_dprt(seq, rec);
                break;
            default:
                fdmi_refuse(rec, ct::kNotSupported, 0);
                break;
        }
    }
    rec.answer = rec.reason ? ct::kReject : ct::kAccept;
    fdmi_requests.push_back(rec);
    send(rec.reason ? ct_reject(*this, seq, rec.reason, rec.explanation) : accept(*this, seq, {}));
}

}  // namespace sim::fabric
