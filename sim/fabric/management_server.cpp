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

}  // namespace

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
    const bool fdmi2 = sw.config().fdmi2;

    if (p[5] == ct::kGsSubtypeFabricConfig) {
        if (code != cmd::kGpsc) {
            send(ct_reject(*this, seq, ct::kNotSupported, 0));
            return;
        }
        if (p.size() < 24) {
            send(ct_reject(*this, seq, ct::kUnableToPerform, ct::kPortNameNotRegistered));
            return;
        }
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
                send(accept(*this, seq, b));
                return;
            }
        }
        send(ct_reject(*this, seq, ct::kUnableToPerform, ct::kPortNameNotRegistered));
        return;
    }
    if (p[5] == kGsSubtypePriority) {
        if (code != cmd::kGfo) {
            send(ct_reject(*this, seq, ct::kNotSupported, 0));
            return;
        }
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
        send(accept(*this, seq, b));
        return;
    }
    if (p[5] != ct::kGsSubtypeFdmi) {
        send(ct_reject(*this, seq, ct::kNotSupported, 0));
        return;
    }

    // The CT_IU of an FDMI request: IN_ID and the reason, explanation and vendor bytes are 0.
    FdmiRequest rec;
    rec.command = code;
    auto answer = [&](uint8_t reason, uint8_t explanation) {
        rec.answer = reason ? ct::kReject : ct::kAccept;
        rec.reason = reason;
        rec.explanation = explanation;
        fdmi_requests.push_back(rec);
        send(reason ? ct_reject(*this, seq, reason, explanation) : accept(*this, seq, {}));
    };
    if (p[1] || p[2] || p[3] || p[12] || p[13] || p[14] || p[15]) {
        answer(ct::kProtocolError, 0);
        return;
    }
    if (p.size() < 24) {
        answer(ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
        return;
    }
    FdmiFaults& faults = sw.fdmi_faults_;
    // An FDMI-1-only switch, or the fault hook, rejects a request with FDMI-2 attributes.
    auto carries_fdmi2 = [&](const std::vector<uint16_t>& types, bool (*fdmi1)(uint16_t)) {
        if (std::all_of(types.begin(), types.end(), fdmi1))
            return false;
        if (!fdmi2)
            return true;
        if (faults.reject_fdmi2 == 0)
            return false;
        --faults.reject_fdmi2;
        return true;
    };
    switch (code) {
        case cmd::kRhba: {
            Wwn hba = get64(p, 16);
            rec.port_name = hba;
            if (p.size() < 28) {
                answer(ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
                return;
            }
            uint32_t nports = get32(p, 24);
            if (nports == 0 || p.size() < 28 + size_t(nports) * 8) {
                answer(ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
                return;
            }
            if (faults.rhba_already_registered) {
                --faults.rhba_already_registered;
                answer(ct::kUnableToPerform, ct::kHbaAlreadyRegistered);
                return;
            }
            if (fdmi_hbas.count(hba)) {
                answer(ct::kUnableToPerform, ct::kHbaAlreadyRegistered);
                return;
            }
            FdmiHba h;
            h.hba_id = hba;
            for (uint32_t i = 0; i < nports; ++i) {
                Wwn port = get64(p, 28 + 8 * i);
                if (fdmi_ports.count(port)) {
                    answer(ct::kUnableToPerform, ct::kPortAlreadyRegistered);
                    return;
                }
                h.ports.push_back(port);
            }
            if (uint8_t why =
                    parse_attributes(p, 28 + size_t(nports) * 8, false, h.attributes, h.order)) {
                answer(ct::kUnableToPerform, why);
                return;
            }
            if (carries_fdmi2(h.order, fdmi1_hba_attribute)) {
                answer(ct::kUnableToPerform, 0);
                return;
            }
            for (Wwn port : h.ports)
                fdmi_ports[port] = FdmiPort{port, hba, {}, {}};
            fdmi_hbas[hba] = std::move(h);
            answer(0, 0);
            return;
        }
        case cmd::kRprt:
        case cmd::kRpa: {
            Wwn hba = code == cmd::kRprt ? get64(p, 16) : 0;
            if (code == cmd::kRprt && p.size() < 32) {
                answer(ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
                return;
            }
            Wwn port = get64(p, code == cmd::kRprt ? 24 : 16);
            rec.port_name = port;
            std::map<uint16_t, Bytes> attrs;
            std::vector<uint16_t> order;
            if (uint8_t why =
                    parse_attributes(p, code == cmd::kRprt ? 32 : 24, true, attrs, order)) {
                answer(ct::kUnableToPerform, why);
                return;
            }
            if (faults.reject_port_registrations) {
                --faults.reject_port_registrations;
                answer(ct::kUnableToPerform, 0);
                return;
            }
            if (carries_fdmi2(order, fdmi1_port_attribute)) {
                answer(ct::kUnableToPerform, 0);
                return;
            }
            if (code == cmd::kRprt) {
                auto h = fdmi_hbas.find(hba);
                if (h == fdmi_hbas.end()) {
                    answer(ct::kUnableToPerform, ct::kHbaNotRegistered);
                    return;
                }
                auto existing = fdmi_ports.find(port);
                if (existing != fdmi_ports.end() && existing->second.hba_id != hba) {
                    answer(ct::kUnableToPerform, ct::kPortAlreadyRegistered);
                    return;
                }
                if (std::find(h->second.ports.begin(), h->second.ports.end(), port) ==
                    h->second.ports.end())
                    h->second.ports.push_back(port);
                fdmi_ports[port] = FdmiPort{port, hba, std::move(attrs), std::move(order)};
            } else {
                auto it = fdmi_ports.find(port);
                if (it == fdmi_ports.end()) {
                    answer(ct::kUnableToPerform, ct::kPortNotRegistered);
                    return;
                }
                for (auto& [type, v] : attrs)
                    it->second.attributes[type] = v;  // updates allowed
                it->second.order = std::move(order);
            }
            answer(0, 0);
            return;
        }
        case cmd::kDhba: {
            rec.port_name = get64(p, 16);
            if (p.size() != 24) {
                answer(ct::kUnableToPerform, ct::kInvalidAttributeBlockLength);
                return;
            }
            auto h = fdmi_hbas.find(rec.port_name);
            if (h == fdmi_hbas.end()) {
                answer(ct::kUnableToPerform, ct::kHbaNotRegistered);
                return;
            }
            for (Wwn port : h->second.ports)
                fdmi_ports.erase(port);
            fdmi_hbas.erase(h);
            answer(0, 0);
            return;
        }
        case cmd::kDprt: {
            rec.port_name = get64(p, 16);
            auto it = fdmi_ports.find(rec.port_name);
            if (it == fdmi_ports.end()) {
                answer(ct::kUnableToPerform, ct::kPortNotRegistered);
                return;
            }
            auto h = fdmi_hbas.find(it->second.hba_id);
            if (h != fdmi_hbas.end()) {
                auto& v = h->second.ports;
                v.erase(std::remove(v.begin(), v.end(), it->first), v.end());
            }
            fdmi_ports.erase(it);
            answer(0, 0);
            return;
        }
        default:
            answer(ct::kNotSupported, 0);
    }
}

}  // namespace sim::fabric
