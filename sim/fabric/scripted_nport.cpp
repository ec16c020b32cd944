// The scripted N_Port: request/answer helpers over a HostPort, run on the host's virtual
// clock. Payloads are built from the FC-LS, FC-GS and FCP layouts.
#include "sim/fabric/scripted_nport.h"

#include <algorithm>

#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

// Plays one end of a Fibre Channel conversation: it sends a sequence through a HostPort, then runs
// the host's virtual clock until an answer arrives or time runs out. The constructor hooks the
// port, so arrivals reach on_receive(), which files replies in inbox_ and requests in unsolicited.
// exchange() and converse() claim sequences from inbox_ by OX_ID, and the login, CT and SCSI
// helpers go through one of them. Apart from flogi() and fdisc(), those helpers send from id_, so
// the link and an address come first, then PLOGI, PRLI and SCSI commands.
ScriptedNport::ScriptedNport(Host& host, std::shared_ptr<HostPort> port)
    : host_(host), port_(std::move(port)) {
    port_->set_receiver([this](const Sequence& s) { on_receive(s); });
    port_->set_link_handler([this](const LinkEvent& e) {
        link_events.push_back(e);
        // The address is lost with the link. A fabric has to grant a new one through flogi(),
        // while a private loop has no fabric login and uses the AL_PA once the loop is up.
        if (e.kind == LinkEventKind::kLinkDown)
            id_ = 0;
        if (e.link.topology == Topology::kPrivateLoop && e.link.up)
            id_ = e.link.al_pa;
    });
}

bool ScriptedNport::link_up(Nanoseconds timeout) {
    port_->enable();
    return host_.run_until([this] { return port_->link_up(); }, host_.now() + timeout);
}

void ScriptedNport::on_receive(const Sequence& seq) {
    received.push_back(seq);
    // ABTS may come from either end of an exchange; ELS requests only from originators.
    bool request = (!seq.from_responder() && seq.is_els_request()) || seq.r_ctl == rctl::kBlsAbts;
    // Requests stay out of inbox_ because the far end picks their OX_ID, which could equal one
    // that exchange() is waiting for.
    if (!request) {
        inbox_.push_back(seq);
        return;
    }
    unsolicited.push_back(seq);
    if (!answer_unsolicited)
        return;
    Sequence r = make_reply(seq, next_ox_++);
    if (seq.r_ctl == rctl::kBlsAbts) {
        r.r_ctl = rctl::kBlsBaAcc;
        r.type = fctype::kBls;
        r.payload.assign(12, 0);
        // The payload names the aborted exchange. Its sequence count range runs from 0, left by
        // the fill, to 0xFFFF, so it covers the whole exchange.
        put16(r.payload, 4, seq.ox_id);
        put16(r.payload, 6, seq.rx_id);
        put16(r.payload, 10, 0xFFFF);
    } else {
        r.r_ctl = rctl::kElsReply;
        r.type = fctype::kEls;
        r.payload = {els::kLsAcc, 0, 0, 0};
    }
    port_->send(std::move(r));
}

bool ScriptedNport::wait_unsolicited(size_t count, Nanoseconds timeout) {
    return host_.run_until([&] { return unsolicited.size() >= count; }, host_.now() + timeout);
}

std::optional<Sequence> ScriptedNport::exchange(Sequence request, Nanoseconds timeout) {
    if (request.ox_id == kUnassignedXid)
        request.ox_id = next_ox_++;
    uint16_t ox = request.ox_id;
    if (!port_->send(std::move(request)))
        return std::nullopt;
    auto find = [&]() {
        return std::find_if(inbox_.begin(), inbox_.end(),
                            [ox](const Sequence& s) { return s.ox_id == ox; });
    };
    host_.run_until([&] { return find() != inbox_.end(); }, host_.now() + timeout);
    // Looked up afresh, since on_receive() appends to inbox_ while the host runs and a growing
    // vector invalidates its iterators.
    auto it = find();
    if (it == inbox_.end())
        return std::nullopt;
    Sequence reply = std::move(*it);
    inbox_.erase(it);
    return reply;
}

bool ScriptedNport::converse(Sequence request,
                             const std::function<bool(const Sequence&)>& on_sequence,
                             Nanoseconds timeout) {
    if (request.ox_id == kUnassignedXid)
        request.ox_id = next_ox_++;
    uint16_t ox = request.ox_id;
    if (!port_->send(std::move(request)))
        return false;
    // Fixed once, so the timeout bounds the whole conversation: with 100 ms and a first sequence
    // after 60 ms, 40 ms remain for the rest.
    Nanoseconds deadline = host_.now() + timeout;
    while (true) {
        auto find = [&]() {
            return std::find_if(inbox_.begin(), inbox_.end(),
                                [ox](const Sequence& s) { return s.ox_id == ox; });
        };
        host_.run_until([&] { return find() != inbox_.end(); }, deadline);
        auto it = find();
        if (it == inbox_.end())
            return false;
        Sequence s = std::move(*it);
        inbox_.erase(it);
        if (on_sequence(s))
            return true;
    }
}

bool ScriptedNport::data_phase(const Sequence& s, PortId to, uint8_t type,
                               const std::vector<uint8_t>& write_data, std::vector<uint8_t>& read) {
    if (s.r_ctl == rctl::kDataDescriptor) {
        uint32_t offset = get32(s.payload, 0), burst = get32(s.payload, 4);
        Sequence d;
        d.r_ctl = rctl::kSolicitedData;
        d.type = type;
        d.d_id = to;
        d.s_id = id_;
        d.f_ctl = fctl::kEndSequence | fctl::kSequenceInitiative | fctl::kRelativeOffset;
        d.ox_id = s.ox_id;
        d.rx_id = s.rx_id;
        d.parameter = offset;
        // The burst is cut to the data there is: with 5000 bytes to write, offset 4096 and burst
        // 4096 give end 5000 and a payload of 904 bytes. An offset at or past the end sends an
        // empty payload.
        size_t end = std::min<size_t>(write_data.size(), size_t(offset) + burst);
        if (offset < end)
            d.payload.assign(write_data.begin() + offset, write_data.begin() + end);
        port_->send(std::move(d));
        return true;
    }
    if (s.r_ctl == rctl::kSolicitedData) {
        size_t at = s.parameter;
        // Sequences are placed by offset, not by arrival: 512 bytes at offset 2048 grow an empty
        // buffer to 2560, with zeros in the gap until earlier data fills it.
        if (read.size() < at + s.payload.size())
            read.resize(at + s.payload.size());
        std::copy(s.payload.begin(), s.payload.end(), read.begin() + at);
        return true;
    }
    return false;
}

// An ELS request from `from` to `to`; exchange() gives it its OX_ID.
static Sequence els_request(PortId from, PortId to, std::vector<uint8_t> payload) {
    Sequence s;
    s.r_ctl = rctl::kElsRequest;
    s.type = fctype::kEls;
    s.d_id = to;
    s.s_id = from;
    s.f_ctl = fctl::kRequest;
    s.payload = std::move(payload);
    return s;
}

std::optional<Sequence> ScriptedNport::els(PortId to, std::vector<uint8_t> payload,
                                           Nanoseconds timeout) {
    return exchange(els_request(id_, to, std::move(payload)), timeout);
}

std::optional<Sequence> ScriptedNport::ct(PortId to, uint8_t gs_type, uint8_t gs_subtype,
                                          uint16_t command, std::vector<uint8_t> body,
                                          uint16_t max_words) {
    Sequence s;
    s.r_ctl = rctl::kUnsolicitedCtl;
    s.type = fctype::kCt;
    s.d_id = to;
    s.s_id = id_;
    s.f_ctl = fctl::kRequest;
    s.payload.assign(16, 0);
    s.payload[0] = ct::kRevision;
    s.payload[4] = gs_type;
    s.payload[5] = gs_subtype;
    put16(s.payload, 8, command);
    put16(s.payload, 10, max_words);
    s.payload.insert(s.payload.end(), body.begin(), body.end());
    return exchange(std::move(s));
}

// Builds the 116-byte payload shared by FLOGI, FDISC and PLOGI. The receive size of 0x0800, 2048
// bytes, appears twice: in the common parameters at byte 10 and in the class 3 parameters, which
// begin at byte 68.
static std::vector<uint8_t> login_payload(uint8_t command, Wwn wwpn, Wwn wwnn, bool security) {
    std::vector<uint8_t> p(116, 0);
    p[0] = command;
    p[4] = 0x20;
    p[5] = 0x20;
    put16(p, 6, 8);
    p[8] = 0x80;
    if (security)
        p[9] = 0x20;
    put16(p, 10, 0x0800);
    put64(p, 20, wwpn);
    put64(p, 28, wwnn);
    p[68] = 0x80;
    put16(p, 74, 0x0800);
    return p;
}

bool ScriptedNport::flogi(bool security) {
    // On a public loop the port already has an AL_PA to send from; elsewhere it has no address
    // before this login, so the source is 0.
    PortId s_id = port_->link().topology == Topology::kPublicLoop ? port_->link().al_pa : 0;
    Bytes login = login_payload(els::kFlogi, port_->wwpn(), port_->wwnn(), security);
    auto r = exchange(els_request(s_id, kFabricLoginServer, std::move(login)));
    if (!r || r->command() != els::kLsAcc)
        return false;
    // The fabric grants an address by sending the LS_ACC to it, so the reply's D_ID is the new
    // one.
    id_ = r->d_id;
    return true;
}

bool ScriptedNport::fdisc(Wwn wwpn, Wwn wwnn, PortId* assigned, uint8_t* reason,
                          uint8_t* explanation) {
    // Asks for a further address on the same link, hence source 0. The result goes to `assigned`
    // and id_ stays as it is. Without a reply the output arguments are left untouched.
    auto r =
        exchange(els_request(0, kFabricLoginServer, login_payload(els::kFdisc, wwpn, wwnn, false)));
    if (!r)
        return false;
    if (r->command() != els::kLsAcc) {
        if (reason)
            *reason = get8(r->payload, 5);
        if (explanation)
            *explanation = get8(r->payload, 6);
        return false;
    }
    if (assigned)
        *assigned = r->d_id;
    return true;
}

bool ScriptedNport::plogi(PortId to) {
    auto r = els(to, login_payload(els::kPlogi, port_->wwpn(), port_->wwnn(), false));
    return r && r->command() == els::kLsAcc;
}

bool ScriptedNport::prli(PortId to, bool* target, bool* retry) {
    std::vector<uint8_t> p(20, 0);
    p[0] = els::kPrli;
    p[1] = 0x10;
    put16(p, 2, 20);
    p[4] = fctype::kFcp;
    p[6] = 0x20;   // establish image pair
    p[18] = 0x03;  // retry, task retry identification requested
    p[19] = 0xA2;  // confirmed completion allowed, initiator, read XFER_RDY disabled
    auto r = els(to, std::move(p));
    if (!r || r->command() != els::kLsAcc || r->payload.size() < 20)
        return false;
    if (target)
        *target = r->payload[19] & 0x10;
    if (retry)
        *retry = r->payload[18] & 0x01;
    // LS_ACC alone does not mean the process login worked. The low four bits must hold response
    // code 1, request executed, and 0x20 must confirm the image pair: 0x21 passes, 0x01 does not.
    return (r->payload[6] & 0x0F) == 0x01 && (r->payload[6] & 0x20);
}

bool ScriptedNport::scr(uint8_t function) {
    auto r = els(kFabricController, {els::kScr, 0, 0, 0, 0, 0, 0, function});
    return r && r->command() == els::kLsAcc;
}

ScriptedNport::ScsiResult ScriptedNport::scsi(PortId to, uint64_t lun, std::vector<uint8_t> cdb,
                                              uint32_t read_length,
                                              const std::vector<uint8_t>& write_data,
                                              uint8_t task_flags, Nanoseconds timeout) {
    ScsiResult result;
    Sequence cmd;
    cmd.r_ctl = rctl::kUnsolicitedCmd;
    cmd.type = fctype::kFcp;
    cmd.d_id = to;
    cmd.s_id = id_;
    cmd.f_ctl = fctl::kRequest;
    cmd.ox_id = next_ox_++;
    std::vector<uint8_t>& p = cmd.payload;
    p.assign(32, 0);
    // LUN 5 becomes 00 05 and LUN 300 (0x12C) becomes 41 2C. Flat addressing has 14 bits, so lun
    // must stay below 0x4000.
    if (lun < 256) {
        p[1] = uint8_t(lun);
    } else {
        p[0] = uint8_t(0x40 | (lun >> 8));
        p[1] = uint8_t(lun);
    }
    p[10] = task_flags;
    // Bit 0 announces write data, bit 1 read data. FCP_DL below takes the write size when there is
    // any, so read_length then affects this bit alone.
    p[11] = uint8_t((write_data.empty() ? 0 : 0x01) | (read_length ? 0x02 : 0));
    cdb.resize(16, 0);
    std::copy(cdb.begin(), cdb.end(), p.begin() + 12);
    put32(p, 28, write_data.empty() ? read_length : uint32_t(write_data.size()));
    bool answered = converse(
        std::move(cmd),
        [&](const Sequence& s) {
            // Returning false keeps converse() waiting, so data passes through here until a status
            // or another answer ends the exchange.
            if (data_phase(s, to, fctype::kFcp, write_data, result.data))
                return false;
            if (s.r_ctl != rctl::kCommandStatus) {
                result.rejected = true;  // link-control reject or BLS
                return true;
            }
            const auto& r = s.payload;
            result.completed = true;
            result.flags = get8(r, 10);
            result.status = get8(r, 11);
            result.residual = get32(r, 12);
            // A length counts only if its valid flag is set. Response info precedes sense: with 8
            // and 18 bytes they fill bytes 24 to 31 and 32 to 49, and a shorter payload leaves
            // sense empty.
            uint32_t sns = (result.flags & 0x02) ? get32(r, 16) : 0;
            uint32_t rsp = (result.flags & 0x01) ? get32(r, 20) : 0;
            if (r.size() >= 24 + rsp)
                result.rsp_info.assign(r.begin() + 24, r.begin() + 24 + rsp);
            if (r.size() >= 24 + rsp + sns)
                result.sense.assign(r.begin() + 24 + rsp, r.begin() + 24 + rsp + sns);
            return true;
        },
        timeout);
    // A logout is a request of its own, so on_receive() kept it in unsolicited and converse() saw
    // nothing on this exchange.
    if (!answered) {
        // A LOGO or PRLO from the target instead of an answer.
        result.rejected =
            std::any_of(unsolicited.begin(), unsolicited.end(), [&](const Sequence& s) {
                return s.s_id == to && (s.command() == els::kLogo || s.command() == els::kPrlo);
            });
    }
    return result;
}

ScriptedNport::ScsiResult ScriptedNport::scsi_retry_ua(PortId to, uint64_t lun,
                                                       std::vector<uint8_t> cdb,
                                                       uint32_t read_length,
                                                       const std::vector<uint8_t>& write_data,
                                                       int attempts) {
    ScsiResult r;
    // The first try counts as an attempt. If the last one still ends in a unit attention, that
    // result is returned; with 0 attempts the result is a default one, not completed.
    for (int i = 0; i < attempts; ++i) {
        r = scsi(to, lun, cdb, read_length, write_data);
        if (!(r.completed && r.status == 0x02 && r.sense_key() == 0x6))
            break;
    }
    return r;
}

}  // namespace sim::fabric
