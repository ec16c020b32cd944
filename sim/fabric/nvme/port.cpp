// The FC-NVMe side of a modelled N_Port: the NVMe PRLI, the link services (Create Association,
// Create I/O Connection, Disconnect, and the controller's own Disconnect), the command
// transport (CMD IU, XFER_RDY, DATA, RSP / ERSP with sequence numbers and SQ heads), queue
// flow control, keep-alive timers and the fault hooks. Command semantics are admin.cpp's and
// io.cpp's; logins and routing are the Target's.
#include <algorithm>
#include <cstdio>

#include "sim/fabric/nvme/nvme_impl.h"

namespace sim::fabric::nvme {

using namespace wire;

namespace {

constexpr uint8_t kLsRequestRctl = 0x32;  // FC-4 link data, unsolicited control
constexpr uint8_t kLsReplyRctl = 0x33;    // FC-4 link data, solicited control
constexpr uint8_t kCmdIuFormat = 0xFD;
constexpr size_t kCmdIuBytes = 96;
constexpr size_t kErspBytes = 32;
// Its length is how a host tells the two responses apart: 12 bytes of zeros against the 32 bytes
// of an ERSP.
constexpr size_t kOptimizedRspBytes = 12;
// Descriptor tags of the FC-NVMe link services.
constexpr uint32_t kDescRequest = 1;
constexpr uint32_t kDescReject = 2;
constexpr uint32_t kDescCreateAssociation = 3;
constexpr uint32_t kDescCreateConnection = 4;
constexpr uint32_t kDescDisconnect = 5;
constexpr uint32_t kDescConnectionId = 6;
constexpr uint32_t kDescAssociationId = 7;
// PRLI service parameter bits (byte 15 of the page, payload byte 19).
constexpr uint8_t kPrliDiscovery = 0x08;
constexpr uint8_t kPrliTarget = 0x10;
constexpr uint8_t kPrliInitiator = 0x20;

// For answers made while the request is at hand. Responses of commands are sent later, from the
// stored exchange, and use from_port instead.
Sequence reply_to(const Sequence& request, uint16_t rx_id, uint8_t r_ctl, Bytes payload) {
    Sequence r = make_reply(request, rx_id);
    r.r_ctl = r_ctl;
    r.type = fctype::kNvme;
    r.payload = std::move(payload);
    return r;
}

// Writes just the 8-byte tag and length; length counts the value behind them, which the caller
// fills in from at + 8.
void put_descriptor(Bytes& b, size_t at, uint32_t tag, uint32_t length) {
    put32(b, at, tag);
    put32(b, at + 4, length);
}

std::string hex16(uint64_t v) {
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(v));
    return s;
}

}  // namespace

// The pointer leads into info.queues and goes stale when a queue is added or removed, so code that
// runs a command in between has to look it up again.
QueueState* Association::queue(uint16_t qid) {
    for (auto& q : info.queues)
        if (q.qid == qid)
            return &q;
    return nullptr;
}

// These helpers must build the same key as command and execute do from an SQE: the last field is
// the Fabrics command type for opcode 7Fh and 0 for other opcodes.
CommandKind admin_command(uint8_t opcode) {
    return {true, opcode, 0};
}
CommandKind io_command(uint8_t opcode) {
    return {false, opcode, 0};
}
CommandKind fabrics_command(uint8_t fctype, bool admin) {
    return {admin, 0x7F, fctype};
}

// ---- port ---------------------------------------------------------------------------------

NvmePort::NvmePort(Target& target, const NvmePortConfig& config)
    : target_(target), config_(config), state_(std::make_unique<State>()) {
    for (const SubsystemConfig& s : config.subsystems)
        subsystems_.push_back(std::unique_ptr<Subsystem>(new Subsystem(s)));
    // The configurations now live in the Subsystem objects; the loop above read them from the
    // parameter, not from this copy.
    config_.subsystems.clear();
    // An explicit setting wins. When unset, the port offers the discovery role if at least one of
    // its subsystems is a discovery subsystem.
    if (!config_.discovery)
        config_.discovery = std::any_of(subsystems_.begin(), subsystems_.end(),
                                        [](const auto& s) { return s->discovery(); });
}

// Events already scheduled hold a weak reference to this flag and test it first, so they do
// nothing once the port is gone.
NvmePort::~NvmePort() {
    *alive_ = false;
}

std::vector<Subsystem*> NvmePort::subsystems() {
    std::vector<Subsystem*> all;
    for (auto& s : subsystems_)
        all.push_back(s.get());
    return all;
}

Subsystem* NvmePort::subsystem(const std::string& nqn) {
    for (auto& s : subsystems_)
        if (s->nqn() == nqn)
            return s.get();
    return nullptr;
}

std::string NvmePort::traddr() const {
    return "nn-0x" + hex16(target_.wwnn()) + ":pn-0x" + hex16(target_.wwpn());
}

// Returns copies as a snapshot. Use association() for a view of the live state, which stays valid
// until that association ends.
std::vector<AssociationState> NvmePort::associations() const {
    std::vector<AssociationState> all;
    for (auto& [id, a] : state_->associations)
        all.push_back(a.info);
    return all;
}

const AssociationState* NvmePort::association(uint64_t id) const {
    auto it = state_->associations.find(id);
    return it == state_->associations.end() ? nullptr : &it->second.info;
}

// Requests are recorded before faults and login are looked at, so this also shows ones that were
// dropped or rejected.
std::optional<Bytes> NvmePort::last_ls(uint8_t command) const {
    auto it = state_->last_ls.find(command);
    if (it == state_->last_ls.end())
        return std::nullopt;
    return it->second;
}

// Commands are recorded once their queue has accepted them. An IU aborted for its format, an
// unknown connection or a full queue does not show here.
std::optional<Bytes> NvmePort::last_command(const CommandKind& kind) const {
    auto it = state_->last_sqe.find(kind);
    if (it == state_->last_sqe.end())
        return std::nullopt;
    return it->second;
}

// count must be at least 1: it is decremented before being compared with 0, so 0 would wrap round.
// Command 0 matches each request.
void NvmePort::fail_next_ls(uint8_t command, unsigned count) {
    state_->ls_faults.push_back({command, true, 0, 0, count});
}

void NvmePort::reject_next_ls(uint8_t command, uint8_t reason, uint8_t explanation,
                              unsigned count) {
    state_->ls_faults.push_back({command, false, reason, explanation, count});
}

// Faults of one kind queue up and are used in the order given, the next one starting when the
// count of the first has run out.
void NvmePort::fault_next_command(const CommandKind& kind, const CommandFault& fault) {
    state_->command_faults[kind].push_back(fault);
}

uint8_t NvmePort::name_server_features() const {
    // FC-4 features of type 0x28: target, initiator, discovery service.
    return uint8_t((config_.target ? 0x01 : 0) | (config_.initiator ? 0x02 : 0) |
                   (config_.discovery.value_or(false) ? 0x04 : 0));
}

// ---- NVMe PRLI -------------------------------------------------------------------------------

std::optional<Bytes> NvmePort::prli(PortId initiator, const Bytes& page) {
    // The 20-byte FC-NVMe service parameter page: type, extension, flags, the process
    // associators, service parameters and first burst size.
    if (page.size() < 20 || page[0] != fctype::kNvme)
        return std::nullopt;
    Bytes a(20, 0);
    a[0] = fctype::kNvme;
    // Echoes the initiator's bit 20h (establish image pair) and adds response code 1. The login
    // below is recorded whether that bit was set or not.
    a[2] = uint8_t((page[2] & 0x20) | 0x01);  // request executed
    a[15] = uint8_t((config_.target ? kPrliTarget : 0) | (config_.initiator ? kPrliInitiator : 0) |
                    (config_.discovery.value_or(false) ? kPrliDiscovery : 0));
    // Opens the gate for this initiator: ls_request rejects and command aborts what comes from a
    // port without this entry. initiator_gone and link_down remove it.
    state_->logged_in[initiator] = true;
    return a;
}

// ---- associations --------------------------------------------------------------------------

struct PortLogic {
    static void send(NvmePort& p, Sequence s) { p.target_.transmit(std::move(s)); }

    // length is the whole payload and at least 24: header, request descriptor and the first word
    // of the request. The length field excludes the first 8 bytes, so a 40-byte accept says 32.
    static Bytes ls_accept(const Sequence& req, size_t length) {
        Bytes a(length, 0);
        a[0] = ls::kAccept;
        put32(a, 4, uint32_t(length - 8));
        put_descriptor(a, 8, kDescRequest, 8);
        put32(a, 16, get32(req.payload, 0));
        return a;
    }

    static void ls_reject(NvmePort& p, const Sequence& req, uint8_t reason, uint8_t expl) {
        Bytes r(40, 0);
        r[0] = ls::kReject;
        put32(r, 4, 32);
        put_descriptor(r, 8, kDescRequest, 8);
        put32(r, 16, get32(req.payload, 0));
        put_descriptor(r, 24, kDescReject, 8);
        // The reject descriptor's value starts at byte 32. Its first byte stays zero, which puts
        // the reason at 33 and the explanation at 34.
        r[33] = reason;
        r[34] = expl;
        send(p, reply_to(req, p.target_.new_exchange_id(), kLsReplyRctl, std::move(r)));
    }

    static void ls_reply(NvmePort& p, const Sequence& req, Bytes payload) {
        send(p, reply_to(req, p.target_.new_exchange_id(), kLsReplyRctl, std::move(payload)));
    }

    // Association IDs leave the low 8 bits clear, so small queue numbers stay readable:
    // association 0x0000000101020000 and queue 3 give 0x0000000101028003.
    static uint64_t connection_id(uint64_t association, uint16_t qid) {
        return association | 0x8000u | qid;
    }

    // The ERSP ratio and SQ size rules shared by both create requests; the explanation of a
    // refusal, or nullopt.
    static std::optional<uint8_t> check_queue(uint16_t ratio, uint16_t sqsize, uint16_t min,
                                              uint16_t max) {
        // Both sizes are 0-based. When size and ratio are both wrong, the size is what gets
        // reported.
        if (sqsize < min || sqsize > max)
            return lsexpl::kInvalidSqSize;
        // respond divides the completion count by the ratio, so 0 must not get in. A ratio no
        // larger than the queue makes sure an ERSP falls due within one queue's worth of
        // completions.
        if (ratio == 0 || ratio > sqsize)
            return lsexpl::kInvalidErspRatio;
        return std::nullopt;
    }

    // Every check comes before the first change of state, so a refused request leaves no
    // association behind. The new one has just an admin queue and no controller: that arrives with
    // the admin Connect, and until then create_connection refuses.
    static void create_association(NvmePort& p, const Sequence& req) {
        const Bytes& b = req.payload;
        NvmePort::State& st = *p.state_;
        if (b.size() < 1024 || get32(b, 4) != 1016 || get32(b, 8) != kDescCreateAssociation ||
            get32(b, 12) != 1008) {
            ls_reject(p, req, lsrjt::kProtocolError, lsexpl::kInvalidLength);
            return;
        }
        uint16_t ratio = get16(b, 16), cntlid = get16(b, 56), sqsize = get16(b, 58);
        std::string host_nqn = get_text(b, 80, 256), subnqn = get_text(b, 336, 256);
        Subsystem* s = p.subsystem(subnqn);
        if (!s) {
            ls_reject(p, req, lsrjt::kUnableToPerform, lsexpl::kInvalidSubNqn);
            return;
        }
        // get_text strips trailing spaces, so a field filled with spaces is refused as empty too.
        if (host_nqn.empty()) {
            ls_reject(p, req, lsrjt::kUnableToPerform, lsexpl::kInvalidHostNqn);
            return;
        }
        // Admin queues hold 32 to 4096 entries.
        if (auto e = check_queue(ratio, sqsize, 31, 4095)) {
            ls_reject(p, req, lsrjt::kUnableToPerform, *e);
            return;
        }
        // Counts the associations of this port with the subsystem, including those whose admin
        // Connect has not happened yet.
        size_t in_use = std::count_if(st.associations.begin(), st.associations.end(),
                                      [&](const auto& e) { return e.second.subsystem == s; });
        if (in_use >= s->config().max_controllers) {
            ls_reject(p, req, lsrjt::kUnableToPerform, lsexpl::kInsufficientResources);
            return;
        }
        (void)cntlid;  // checked by the admin Connect, which names the controller
        // The serial number in the upper half starts at 1 and is not reused, so an ID from an
        // ended association is not mistaken for a new one. Serial 1 on port 010200 gives
        // 0x0000000101020000.
        uint64_t id = uint64_t(st.next_association++) << 32 | uint64_t(p.target_.port_id()) << 8;
        Association& a = st.associations[id];
        a.subsystem = s;
        a.info.id = id;
        a.info.host = req.s_id;
        a.info.host_nqn = host_nqn;
        a.info.subnqn = subnqn;
        // The size check above guarantees the 16 bytes of the host ID at offset 64.
        std::copy(b.begin() + 64, b.begin() + 80, a.info.host_id.begin());
        QueueState q;
        q.qid = 0;
        q.connection_id = connection_id(id, 0);
        q.sqsize = sqsize;
        q.ersp_ratio = ratio;
        a.info.queues.push_back(q);
        // 56 bytes: the 24 of a plain accept plus two 16-byte descriptors, for the association ID
        // and the connection ID of the admin queue.
        Bytes acc = ls_accept(req, 56);
        put_descriptor(acc, 24, kDescAssociationId, 8);
        put64(acc, 32, id);
        put_descriptor(acc, 40, kDescConnectionId, 8);
        put64(acc, 48, q.connection_id);
        ls_reply(p, req, std::move(acc));
    }

    static Association* association_of(NvmePort& p, PortId host, uint64_t id) {
        auto it = p.state_->associations.find(id);
        // An ID that belongs to another initiator is treated like an unknown one, so a host can
        // neither extend nor end an association it did not create.
        if (it == p.state_->associations.end() || it->second.info.host != host)
            return nullptr;
        return &it->second;
    }

    static void create_connection(NvmePort& p, const Sequence& req) {
        const Bytes& b = req.payload;
        if (b.size() < 80 || get32(b, 4) != 72 || get32(b, 8) != kDescAssociationId ||
            get32(b, 12) != 8 || get32(b, 24) != kDescCreateConnection || get32(b, 28) != 48) {
            ls_reject(p, req, lsrjt::kProtocolError, lsexpl::kInvalidLength);
            return;
        }
        Association* a = association_of(p, req.s_id, get64(b, 16));
        // The controller test comes first for a reason: the code below dereferences it to find how
        // many queues were granted.
        if (!a || !a->info.controller) {
            // No such association, or its admin queue is not connected yet.
            ls_reject(p, req, lsrjt::kUnableToPerform, lsexpl::kNone);
            return;
        }
        uint16_t ratio = get16(b, 32), qid = get16(b, 72), sqsize = get16(b, 74);
        const Controller& c = *a->info.controller;
        // A grant of 0 means that no number of queues has been set, and the subsystem's configured
        // maximum applies.
        uint16_t queues =
            c.io_queues_granted ? c.io_queues_granted : a->subsystem->config().max_io_queues;
        // Refuses I/O queues on a discovery subsystem, queue 0 (it came with the association),
        // numbers above the grant and a queue that exists already.
        if (a->subsystem->discovery() || qid == 0 || qid > queues || a->queue(qid)) {
            ls_reject(p, req, lsrjt::kUnableToPerform, lsexpl::kInvalidQueueId);
            return;
        }
        // An I/O queue may be as small as sqsize 1, two entries, and as large as the subsystem's
        // mqes.
        if (auto e = check_queue(ratio, sqsize, 1, a->subsystem->config().mqes)) {
            ls_reject(p, req, lsrjt::kUnableToPerform, *e);
            return;
        }
        QueueState q;
        q.qid = qid;
        q.connection_id = connection_id(a->info.id, qid);
        q.sqsize = sqsize;
        q.ersp_ratio = ratio;
        // May relocate the other queues of the association, so no QueueState pointer may be held
        // across this call.
        a->info.queues.push_back(q);
        Bytes acc = ls_accept(req, 40);
        put_descriptor(acc, 24, kDescConnectionId, 8);
        put64(acc, 32, q.connection_id);
        ls_reply(p, req, std::move(acc));
    }

    static void disconnect(NvmePort& p, const Sequence& req) {
        const Bytes& b = req.payload;
        if (b.size() < 40 || get32(b, 4) != 40 || get32(b, 8) != kDescAssociationId ||
            get32(b, 12) != 8 || get32(b, 24) != kDescDisconnect || get32(b, 28) != 16) {
            ls_reject(p, req, lsrjt::kProtocolError, lsexpl::kInvalidLength);
            return;
        }
        uint64_t id = get64(b, 16);
        if (!association_of(p, req.s_id, id)) {
            ls_reject(p, req, lsrjt::kUnableToPerform, lsexpl::kNone);
            return;
        }
        // Ending comes first, so the aborts for open exchanges leave before the accept. tell_host
        // is false because the host itself asked for the end.
        NvmeLogic::end_association(p, id, false);
        ls_reply(p, req, ls_accept(req, 24));
    }

    static void ls_request(NvmePort& p, const Sequence& req) {
        NvmePort::State& st = *p.state_;
        uint8_t command = req.command();
        // Stored before anything can drop or reject the request, so tests can inspect what the
        // host sent in those cases as well.
        st.last_ls[command] = req.payload;
        // The first fault that matches is applied and the search stops, so one request uses up one
        // count of one fault. Faults come before the login check and therefore also hit a host
        // that has not logged in.
        for (auto it = st.ls_faults.begin(); it != st.ls_faults.end(); ++it) {
            if (it->command && it->command != command)
                continue;
            // Copied because the entry may be erased on the next line, while its reason and
            // explanation are still needed.
            LsFault f = *it;
            if (--it->count == 0)
                st.ls_faults.erase(it);
            if (!f.drop)
                ls_reject(p, req, f.reason, f.explanation);
            return;
        }
        if (!st.logged_in.count(req.s_id)) {
            ls_reject(p, req, lsrjt::kUnableToPerform, lsrjt::kNotLoggedIn);
            return;
        }
        switch (command) {
            case ls::kCreateAssociation:
                create_association(p, req);
                return;
            case ls::kCreateConnection:
                create_connection(p, req);
                return;
            case ls::kDisconnect:
                disconnect(p, req);
                return;
            default:
                ls_reject(p, req, lsrjt::kNotSupported, lsexpl::kNone);
        }
    }

    // The host's answer to a Disconnect this port sent.
    static void ls_answer(NvmePort& p, const Sequence& s) {
        // Answers are matched by the OX_ID of the Disconnect. The entry is removed on the first
        // one, so a repeated or unknown answer has no effect.
        auto it = p.state_->disconnect_ox.find(s.ox_id);
        if (it == p.state_->disconnect_ox.end())
            return;
        // The map holds an index rather than a pointer because disconnects_ grows while answers
        // are outstanding.
        DisconnectRecord& r = p.disconnects_[it->second];
        p.state_->disconnect_ox.erase(it);
        r.answered = true;
        r.accepted = s.command() == ls::kAccept;
        r.reason = get8(s.payload, 33);
        r.explanation = get8(s.payload, 34);
    }

    // ---- command transport --------------------------------------------------------------------

    static void abort_exchange(NvmePort& p, PortId host, uint16_t ox_id, uint16_t rx_id) {
        ++p.aborted_;
        p.target_.send_abts(host, ox_id, rx_id);
    }

    static void command(NvmePort& p, const Sequence& seq) {
        NvmePort::State& st = *p.state_;
        const Bytes& iu = seq.payload;
        // Taken before the checks because the aborts below need an RX_ID as well.
        uint16_t rx = p.target_.new_exchange_id();
        // A sender without a PRLI and a malformed IU are answered with an abort, since neither has
        // a queue on which a completion could be returned.
        if (!st.logged_in.count(seq.s_id) || iu.size() < kCmdIuBytes || iu[0] != kCmdIuFormat ||
            iu[1] != fctype::kNvme || get16(iu, 2) != kCmdIuBytes / 4) {
            abort_exchange(p, seq.s_id, seq.ox_id, rx);
            return;
        }
        uint64_t conn = get64(iu, 8);
        Association* a = nullptr;
        QueueState* q = nullptr;
        // Looks only at associations of the sender, so a connection ID that belongs to another
        // host is treated as unknown.
        for (auto& [id, as] : st.associations) {
            if (as.info.host != seq.s_id)
                continue;
            for (auto& qq : as.info.queues)
                if (qq.connection_id == conn) {
                    a = &as;
                    q = &qq;
                }
        }
        // Tested before the abort for an unknown connection, because an abort with this OX_ID
        // would hit the exchange that is still open.
        if (st.exchanges.count({seq.s_id, seq.ox_id}))
            return;  // the OX_ID of an open exchange again: ignored, the exchange stands
        if (!q) {
            abort_exchange(p, seq.s_id, seq.ox_id, rx);
            return;
        }
        // Flow control: an SQ of sqsize + 1 entries holds at most sqsize commands.
        if (q->outstanding >= q->sqsize) {
            // With sqsize 31 the 32nd open command ends here. Tail, head and last CSN stay as they
            // were, as if the command had not arrived.
            ++q->full_events;
            abort_exchange(p, seq.s_id, seq.ox_id, rx);
            return;
        }
        Exchange x;
        x.host = seq.s_id;
        x.ox_id = seq.ox_id;
        x.rx_id = rx;
        x.association = a->info.id;
        x.qid = q->qid;
        x.sqe.assign(iu.begin() + 24, iu.begin() + 88);
        x.data_length = get32(iu, 20);
        x.write = iu[7] & 0x01;
        // Recorded for inspection; commands are not put in order by it, and a gap has no effect
        // here.
        q->last_csn = get32(iu, 16);
        ++q->tail;
        ++q->outstanding;
        // The entry counts as fetched on arrival, so the head moves now and not at completion. It
        // wraps at sqsize + 1: with sqsize 31 it goes from 31 to 0.
        q->head = uint16_t((q->head + 1) % (uint32_t(q->sqsize) + 1));
        uint8_t opcode = x.sqe[0];
        CommandKind kind{q->qid == 0, opcode, uint8_t(opcode == 0x7F ? x.sqe[4] : 0)};
        st.last_sqe[kind] = x.sqe;
        // The key and needs_data are taken while x is still whole, before it is moved into the
        // map.
        auto key = std::make_pair(x.host, x.ox_id);
        bool needs_data = x.write && x.data_length > 0;
        st.exchanges[key] = std::move(x);
        Exchange& e = st.exchanges[key];
        if (needs_data) {
            // One transfer-ready asks for the whole length from offset 0 and passes the initiative
            // to the host. The command is not scheduled yet: data() does that when the last byte
            // is in.
            Sequence r = reply_to(seq, e.rx_id, rctl::kDataDescriptor, Bytes(12, 0));
            r.f_ctl = fctl::kExchangeResponder | fctl::kEndSequence | fctl::kSequenceInitiative;
            put32(r.payload, 0, 0);
            put32(r.payload, 4, e.data_length);
            send(p, std::move(r));
            return;
        }
        schedule(p, key);
    }

    static void data(NvmePort& p, const Sequence& seq) {
        auto key = std::make_pair(seq.s_id, seq.ox_id);
        auto it = p.state_->exchanges.find(key);
        // A non-zero event means the data is complete and the command scheduled, so late data
        // cannot change what will be executed.
        if (it == p.state_->exchanges.end() || !it->second.write || it->second.event)
            return;
        Exchange& x = it->second;
        // Without the relative offset flag the payload is taken to continue where the last one
        // ended. A repeated block carries an old offset and falls to the next check.
        uint32_t offset =
            (seq.f_ctl & fctl::kRelativeOffset) ? seq.parameter : uint32_t(x.data_out.size());
        if (offset != x.data_out.size())
            return;  // out-of-order data is not modelled
        // Cuts data beyond the announced length: with 4000 of 4096 bytes present, a 200-byte block
        // adds 96. data_out therefore never exceeds data_length.
        size_t n = std::min<size_t>(seq.payload.size(), x.data_length - x.data_out.size());
        x.data_out.insert(x.data_out.end(), seq.payload.begin(), seq.payload.begin() + n);
        if (x.data_out.size() >= x.data_length)
            schedule(p, key);
    }

    // The exchange and its association must exist, since operator[] would otherwise create empty
    // ones. The event captures the key instead of a pointer because the exchange may be gone when
    // it fires.
    static void schedule(NvmePort& p, std::pair<PortId, uint16_t> key) {
        Exchange& x = p.state_->exchanges[key];
        Association& a = p.state_->associations[x.association];
        std::weak_ptr<bool> alive = p.alive_;
        NvmePort* pp = &p;
        // The stored event ID lets abort, delete_io_queues and end_association cancel the command
        // before it takes effect.
        x.event = p.target_.fabric().host().schedule(
            a.subsystem->config().command_latency,
            [alive, pp, key] {
                if (auto live = alive.lock(); live && *live)
                    execute(*pp, key);
            },
            "nvme command");
    }

    static void execute(NvmePort& p, std::pair<PortId, uint16_t> key) {
        NvmePort::State& st = *p.state_;
        auto it = st.exchanges.find(key);
        if (it == st.exchanges.end())
            return;
        // The event has fired. Clearing the ID keeps the command's own handling, which may end the
        // association, from cancelling it.
        it->second.event = 0;
        Exchange x = it->second;  // a command may end its association and its exchanges
        auto ai = st.associations.find(x.association);
        if (ai == st.associations.end()) {
            st.exchanges.erase(it);
            return;
        }
        Association& a = ai->second;
        uint8_t opcode = x.sqe[0];
        CommandKind kind{x.qid == 0, opcode, uint8_t(opcode == 0x7F ? x.sqe[4] : 0)};
        std::optional<CommandFault> fault;
        // The fault is taken before the command runs and uses one count per execution. An
        // exhausted fault is removed, and then the empty queue, so front() always finds an entry.
        if (auto f = st.command_faults.find(kind); f != st.command_faults.end()) {
            fault = f->second.front();
            if (--f->second.front().count == 0)
                f->second.pop_front();
            if (f->second.empty())
                st.command_faults.erase(f);
        }
        // A status fault replaces the command, which then has no effect. With the other fault
        // actions the command does run, and respond distorts what the host sees. The data
        // descriptor is checked ahead of the three command handlers.
        Outcome o;
        if (fault && fault->action == CommandFault::Action::kStatus)
            o.status = status(fault->sct, fault->sc, fault->dnr);
        else if (uint16_t bad = check_data_descriptor(x))
            o.status = bad;
        else if (opcode == 0x7F)
            o = NvmeLogic::fabrics(p, a, x);
        else if (x.qid == 0)
            o = NvmeLogic::admin(p, a, x);
        else
            o = NvmeLogic::io(p, a, x);
        // The command may have ended the association or removed queues, which leaves the earlier
        // reference stale, so both are looked up anew.
        ai = st.associations.find(x.association);
        QueueState* q = ai == st.associations.end() ? nullptr : ai->second.queue(x.qid);
        if (!st.exchanges.count(key))
            return;  // ended with its association
        // The exchange stays open and keeps its place in the queue until the host aborts it or the
        // association ends.
        if (o.no_response) {
            st.exchanges[key].held = true;
            return;
        }
        // Done before respond, so its test for a nearly full queue counts the other open commands
        // and not this one.
        if (q && q->outstanding)
            --q->outstanding;
        respond(p, x, q, o, fault);
        st.exchanges.erase(key);
    }

    // The data of a command is one transport SGL data block of the CMD IU's length, in the
    // direction the opcode gives (Fabrics commands: Connect carries data to the controller).
    static uint16_t check_data_descriptor(const Exchange& x) {
        const Bytes& sqe = x.sqe;
        if (x.data_length == 0)
            return 0;
        // The top two bits of byte 1 must select SGLs, value 01. Without data none of this is
        // checked, as the descriptor is not used.
        if ((sqe[1] >> 6) != 0x1)
            return status(0, sc::kInvalidField, true);
        if (sqe[39] != 0x5A)
            return status(0, sc::kSglTypeInvalid, true);
        if (le32(sqe, 32) != x.data_length)
            return status(0, sc::kSglLengthInvalid, true);
        // The low two opcode bits give the direction: 01 towards the controller (Write 01h), 10
        // towards the host (Read 02h, Identify 06h). Fabrics opcode 7Fh does not follow this, so
        // its command type decides.
        bool to_controller = sqe[0] == 0x7F ? sqe[4] == 0x01 : (sqe[0] & 0x3) == 0x1;
        bool to_host = sqe[0] != 0x7F && (sqe[0] & 0x3) == 0x2;
        if ((x.write && !to_controller) || (!x.write && !to_host))
            return status(0, sc::kInvalidField, true);
        return 0;
    }

    // Builds from the stored exchange, since the request sequence is no longer at hand when a
    // command completes.
    static Sequence from_port(NvmePort& p, const Exchange& x, uint8_t r_ctl, uint32_t f_ctl) {
        Sequence s;
        s.r_ctl = r_ctl;
        s.type = fctype::kNvme;
        s.d_id = x.host;
        s.s_id = p.target_.port_id();
        s.f_ctl = f_ctl;
        s.ox_id = x.ox_id;
        s.rx_id = x.rx_id;
        return s;
    }

    static void respond(NvmePort& p, const Exchange& x, QueueState* q, const Outcome& o,
                        const std::optional<CommandFault>& fault) {
        uint32_t moved = 0;
        if (!o.data_in.empty() && !x.write) {
            Bytes d = o.data_in;
            // A controller structure may be longer than the host asked for: 4096 bytes with a data
            // length of 512 are cut to 512. With data length 0 nothing is left and no data
            // sequence is sent.
            if (d.size() > x.data_length)
                d.resize(x.data_length);
            moved = uint32_t(d.size());
            Sequence s =
                from_port(p, x, rctl::kSolicitedData,
                          fctl::kExchangeResponder | fctl::kEndSequence | fctl::kRelativeOffset);
            s.parameter = 0;
            s.payload = std::move(d);
            if (!s.payload.empty())
                send(p, std::move(s));
        } else if (x.write && o.status == 0) {
            moved = uint32_t(x.data_out.size());
        }
        // The place in the queue is already free, but neither the completion count nor the
        // response number moves, so the next response looks as if this one had not existed.
        if (fault && fault->action == CommandFault::Action::kDrop)
            return;  // the data moved, the response is lost
        uint32_t transferred = moved;
        // Only the reported count shrinks; the data itself has gone out in full. The count is
        // never raised above what really moved.
        if (fault && fault->action == CommandFault::Action::kShortTransfer)
            transferred = std::min(fault->transferred, moved);
        uint16_t sq_head = q ? q->head : 0;
        // Short responses are counted too, because they stand for completion entries: both the
        // ERSP ratio and the phase tag follow this count.
        uint32_t completions = q ? uint32_t(++q->completions) : 1;
        uint16_t entries = q ? uint16_t(q->sqsize + 1) : 1;
        // The short all-zero RSP stands for a successful completion unless the host needs
        // the ERSP: every ratio-th completion, a Fabrics command, a result or error status, a
        // transfer shorter than asked, or an SQ 90% full.
        uint16_t ratio = q ? q->ersp_ratio : 1;
        // With ratio 3 the 3rd and 6th completions get an ERSP. With sqsize 31 the fill rule
        // starts at 28 open commands, as 280 >= 279. The test for a missing queue comes first
        // because the last term dereferences q.
        bool ersp = !q || completions % ratio == 0 || x.sqe[0] == 0x7F || o.status != 0 ||
                    o.result != 0 || transferred != x.data_length || (x.sqe[1] & 0x03) != 0 ||
                    q->outstanding * 10 >= uint32_t(q->sqsize) * 9;
        Sequence s = from_port(p, x, rctl::kCommandStatus, fctl::kReply);
        if (!ersp) {
            // q cannot be null here, since a missing queue always selects the ERSP.
            ++q->optimized;
            s.payload.assign(kOptimizedRspBytes, 0);
            send(p, std::move(s));
            return;
        }
        Bytes r(kErspBytes, 0);
        put16(r, 2, kErspBytes / 4);
        // Numbers the ERSPs of the queue alone; a short RSP has no field for it and does not
        // advance it.
        uint32_t rsn = q ? ++q->rsn : 1;
        put32(r, 4, rsn);
        put32(r, 8, transferred);
        put_le64(r, 16, o.result);
        put_le16(r, 24, sq_head);
        put_le16(r, 26, x.qid);
        // Returns the command's own CID, by which the host matches the completion entry to its
        // command.
        put_le16(r, 28, le16(x.sqe, 2));
        // Phase tag: 1 on the first pass through the host's completion queue, then inverted
        // on every wrap.
        uint16_t phase = ((completions - 1) / entries) % 2 == 0 ? 1 : 0;
        // With 32 entries completions 1 to 32 carry phase 1, 33 to 64 phase 0 and 65 phase 1
        // again. The status moves up one bit to make room: 0x4002 with phase 1 is stored as
        // 0x8005.
        put_le16(r, 30, uint16_t(o.status << 1 | phase));
        s.payload = std::move(r);
        send(p, std::move(s));
    }
};

// Sorts by R_CTL; a sequence of another kind is dropped without an answer. Replies to this port's
// own Disconnects come in through ls_answer.
void NvmePort::receive(const Sequence& seq) {
    if (seq.r_ctl == kLsRequestRctl && !seq.from_responder())
        PortLogic::ls_request(*this, seq);
    else if (seq.r_ctl == kLsReplyRctl)
        PortLogic::ls_answer(*this, seq);
    else if (seq.r_ctl == rctl::kUnsolicitedCmd)
        PortLogic::command(*this, seq);
    else if (seq.r_ctl == rctl::kSolicitedData)
        PortLogic::data(*this, seq);
}

// Forgets an open exchange without sending anything. rx_id is written only when the exchange was
// found; on false the caller's value is unchanged.
bool NvmePort::abort(PortId initiator, uint16_t ox_id, uint16_t& rx_id) {
    auto it = state_->exchanges.find({initiator, ox_id});
    if (it == state_->exchanges.end())
        return false;
    rx_id = it->second.rx_id;
    // Stops a command that is scheduled but not yet executed, so a write aborted in time leaves no
    // trace in the namespace.
    if (it->second.event)
        target_.fabric().host().cancel(it->second.event);
    if (auto a = state_->associations.find(it->second.association); a != state_->associations.end())
        if (QueueState* q = a->second.queue(it->second.qid); q && q->outstanding)
            --q->outstanding;
    state_->exchanges.erase(it);
    return true;
}

void NvmePort::initiator_gone(PortId initiator) {
    state_->logged_in.erase(initiator);
    // The IDs are collected first because end_association erases from the map, which would
    // invalidate the iterator of a loop over it.
    std::vector<uint64_t> ids;
    for (auto& [id, a] : state_->associations)
        if (a.info.host == initiator)
            ids.push_back(id);
    for (uint64_t id : ids)
        NvmeLogic::end_association(*this, id, false);
}

// Hosts have to repeat the PRLI and build new associations afterwards. Disconnects still waiting
// for an answer stay recorded as unanswered.
void NvmePort::link_down() {
    std::vector<uint64_t> ids;
    for (auto& [id, a] : state_->associations)
        ids.push_back(id);
    for (uint64_t id : ids)
        NvmeLogic::end_association(*this, id, false);
    state_->logged_in.clear();
    state_->disconnect_ox.clear();
}

// Ends an association from the controller's side. Returns false, changing nothing, when the ID is
// unknown or the link is down, as the Disconnect could not be sent.
bool NvmePort::disconnect(uint64_t association_id) {
    auto it = state_->associations.find(association_id);
    if (it == state_->associations.end() || !target_.link_up())
        return false;
    NvmeLogic::end_association(*this, association_id, true);
    return true;
}

void NvmeLogic::delete_io_queues(NvmePort& p, Association& a) {
    NvmePort::State& st = *p.state_;
    for (auto x = st.exchanges.begin(); x != st.exchanges.end();) {
        // Exchanges on the admin queue survive, among them the command that caused the reset and
        // still has to be answered.
        if (x->second.association != a.info.id || x->second.qid == 0) {
            ++x;
            continue;
        }
        if (x->second.event)
            p.target_.fabric().host().cancel(x->second.event);
        PortLogic::abort_exchange(p, x->second.host, x->second.ox_id, x->second.rx_id);
        // erase returns the next element, so the loop advances here and not in its header.
        x = st.exchanges.erase(x);
    }
    // Invalidates QueueState pointers of this association. The queues go after their exchanges, so
    // no exchange is left pointing at a missing queue.
    a.info.queues.erase(std::remove_if(a.info.queues.begin(), a.info.queues.end(),
                                       [](const QueueState& q) { return q.qid != 0; }),
                        a.info.queues.end());
}

// Ends an association: its timers stop, its open exchanges are aborted towards the host, and
// with `tell_host` the controller sends Disconnect for it.
void NvmeLogic::end_association(NvmePort& p, uint64_t id, bool tell_host) {
    NvmePort::State& st = *p.state_;
    auto it = st.associations.find(id);
    if (it == st.associations.end())
        return;
    Association& a = it->second;
    Host& host = p.target_.fabric().host();
    // Both timers must be stopped while the association still exists, since their IDs are lost
    // with it.
    if (a.kato_event)
        host.cancel(a.kato_event);
    if (a.ready_event)
        host.cancel(a.ready_event);
    // Copied because a becomes invalid when the association is erased, and the Disconnect still
    // needs the destination.
    PortId to = a.info.host;
    for (auto x = st.exchanges.begin(); x != st.exchanges.end();) {
        if (x->second.association != id) {
            ++x;
            continue;
        }
        if (x->second.event)
            host.cancel(x->second.event);
        // With the link down nothing can be sent; the exchange is dropped and not counted as
        // aborted.
        if (p.target_.link_up())
            PortLogic::abort_exchange(p, x->second.host, x->second.ox_id, x->second.rx_id);
        x = st.exchanges.erase(x);
    }
    // From here on the ID is unknown: commands on its connections are aborted and a Disconnect
    // from the host is rejected.
    st.associations.erase(it);
    if (!tell_host || !p.target_.link_up())
        return;
    Sequence s;
    s.r_ctl = kLsRequestRctl;
    s.type = fctype::kNvme;
    s.d_id = to;
    s.s_id = p.target_.port_id();
    s.f_ctl = fctl::kRequest;
    s.ox_id = p.target_.new_exchange_id();
    // 48 bytes, hence length 40: the association ID descriptor at byte 8 and the 16-byte
    // disconnect descriptor at 24, whose value stays zero.
    s.payload.assign(48, 0);
    s.payload[0] = ls::kDisconnect;
    put32(s.payload, 4, 40);
    put_descriptor(s.payload, 8, kDescAssociationId, 8);
    put64(s.payload, 16, id);
    put_descriptor(s.payload, 24, kDescDisconnect, 16);
    DisconnectRecord r;
    r.association_id = id;
    r.host = to;
    p.disconnects_.push_back(r);
    // Record and lookup entry are in place before the request is sent, so the answer finds them
    // however soon it comes.
    st.disconnect_ox[s.ox_id] = p.disconnects_.size() - 1;
    PortLogic::send(p, std::move(s));
}

// (Re)starts the keep-alive timer of an association's controller: when no Keep Alive arrives
// within KATO, the controller records a fatal status and ends the association.
void NvmeLogic::arm_keep_alive(NvmePort& p, Association& a) {
    Host& host = p.target_.fabric().host();
    if (a.kato_event)
        host.cancel(a.kato_event);
    // Cleared at once, so that the early return below does not leave the ID of a cancelled event
    // behind.
    a.kato_event = 0;
    // Without a controller, or with KATO 0, no timer runs and the association is not ended for
    // silence.
    if (!a.info.controller || a.info.controller->kato_ms == 0)
        return;
    std::weak_ptr<bool> alive = p.alive_;
    NvmePort* pp = &p;
    // The event carries the ID and looks the association up again, because it may have ended by
    // the time the event fires.
    uint64_t id = a.info.id;
    a.kato_event = host.schedule(
        Nanoseconds(a.info.controller->kato_ms) * kMillisecond,
        [alive, pp, id] {
            auto live = alive.lock();
            if (!live || !*live)
                return;
            auto it = pp->state_->associations.find(id);
            if (it == pp->state_->associations.end())
                return;
            // This event has fired and must not be cancelled by end_association, which cancels a
            // non-zero ID.
            it->second.kato_event = 0;
            it->second.info.controller->csts |= 0x2;  // CSTS.CFS
            ++it->second.info.keep_alive_timeouts;
            // Must come last: it erases the association that it refers to. The host is told, so a
            // Disconnect goes out if the link is up.
            end_association(*pp, id, true);
        },
        "nvme keep-alive timeout");
}

// ---- building ------------------------------------------------------------------------------

NvmePort& add_nvme_port(Fabric& fabric, const NvmePortConfig& config) {
    // Works on a copy of the port settings. A port without LUNs is an NVMe-only port, so its FCP
    // service is switched off.
    TargetConfig c = config.port;
    if (c.luns.empty())
        c.fcp = false;
    Target& t = fabric.add_target(c);
    auto port = std::make_shared<NvmePort>(t, config);
    // Taken before the shared pointer is moved into the target, which then owns the port; the
    // caller gets a plain reference.
    NvmePort& ref = *port;
    t.add_service(std::move(port));
    return ref;
}

// Null when the target has no service for this FC-4 type, or one that is not an NvmePort.
NvmePort* nvme_port(Target& target) {
    return dynamic_cast<NvmePort*>(target.service(fctype::kNvme));
}

NvmePort* find_nvme_port(Fabric& fabric, const std::string& name) {
    Target* t = fabric.find_target(name);
    return t ? nvme_port(*t) : nullptr;
}

// Targets without an NVMe port are skipped, so positions here need not match those in
// fabric.targets().
std::vector<NvmePort*> nvme_ports(Fabric& fabric) {
    std::vector<NvmePort*> all;
    for (Target* t : fabric.targets())
        if (NvmePort* p = nvme_port(*t))
            all.push_back(p);
    return all;
}

}  // namespace sim::fabric::nvme
