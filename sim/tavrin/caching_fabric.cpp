// The caching firmware's fabric work on its host port: fabric login, name-server login, state
// change registration, discovery of FCP targets (GID_FT, GPN_ID, GNN_ID, PLOGI, PRLI) numbered by
// index, port updates as 0x8014 events, and SCSI commands as FCP exchanges. The SCSI behaviour is
// the fabric targets' own; nothing here answers a SCSI command.
#include <algorithm>
#include <cstring>

#include "platform/host/byte_order.h"
#include "sim/fabric/wire.h"
#include "sim/tavrin/caching_impl.h"
#include "sim/tavrin/caching_regs.h"

namespace sim::tavrin {

using namespace fabric;
using namespace fabric::wire;

namespace {

// Used for the ELS and name-server requests alike. Each request gets a timer of its own, so a
// login chain may take several times this long before it gives up.
constexpr Nanoseconds kElsTimeout = 2 * kSecond;

// Builds the 116-byte payload shared by FLOGI, PLOGI and the accept of a PLOGI. The three differ
// here only in byte 0, so a change to the service parameters shows in each of them.
std::vector<uint8_t> login_payload(uint8_t command, Wwn wwpn, Wwn wwnn) {
    std::vector<uint8_t> p(116, 0);
    p[0] = command;
    p[4] = 0x20;  // FC-PH version
    p[5] = 0x20;
    put16(p, 6, 16);     // buffer-to-buffer credit
    p[8] = 0x80;         // continuously increasing relative offset
    put16(p, 10, 2048);  // receive data field size
    put64(p, 20, wwpn);
    put64(p, 28, wwnn);
    p[68] = 0x80;  // class 3 valid
    // Receive data field size for class 3, kept equal to the common one at byte 10.
    put16(p, 74, 2048);
    return p;
}

}  // namespace

// The callbacks capture this, so disconnect() must take them off before the adapter goes away
// while the port lives on.
void CachingAdapter::connect(std::shared_ptr<HostPort> port) {
    port_ = std::move(port);
    port_->set_receiver([this](const Sequence& s) { on_receive(s); });
    port_->set_link_handler([this](const LinkEvent& e) { on_link(e); });
}

void CachingAdapter::disconnect() {
    if (!port_)
        return;
    // The handlers go before disable(), so a link-down raised by it no longer reaches on_link.
    // Commands still in progress are therefore not completed from here.
    port_->set_receiver(nullptr);
    port_->set_link_handler(nullptr);
    port_->disable();
    port_.reset();
}

void CachingAdapter::link_down() {
    // fabric_wanted_ stays set, which lets link_up() switch the port on again. After stop_fabric()
    // the flag is clear and link_up() does nothing.
    if (port_)
        port_->disable();
}

void CachingAdapter::link_up() {
    if (port_ && fabric_wanted_)
        port_->enable();
}

// Also finds targets that are logged out, so a caller must check logged_in itself. The pointer
// leads into state_.targets and may dangle once login_target adds a target.
CachingTargetView* CachingAdapter::target_by_index(uint16_t index) {
    for (auto& t : state_.targets)
        if (t.index == index)
            return &t;
    return nullptr;
}

// Matches logged-out entries too. That is how a returning port finds its old entry, and with it
// its index, even when the fabric gave it a new port id.
CachingTargetView* CachingAdapter::target_by_name(Wwn port_name) {
    for (auto& t : state_.targets)
        if (t.port_name == port_name)
            return &t;
    return nullptr;
}

// INIT FIRMWARE: the transmitter goes on; the link-up event starts the logins.
void CachingAdapter::start_fabric() {
    fabric_wanted_ = true;
    // While this is set, login_target posts no port update for a single target. discover() posts
    // one update for the whole list at the end and clears the flag.
    initial_discovery_ = true;
    if (!port_)
        return;
    // With the link up already there may be no further event to wait for, so a link-up is made
    // here and handled at once.
    if (port_->enabled() && port_->link_up()) {
        LinkEvent up;
        up.kind = LinkEventKind::kLinkUp;
        up.link = port_->link();
        on_link(up);
        return;
    }
    port_->enable();
}

// Reset or removal: every exchange is forgotten and the port logs out with the link.
void CachingAdapter::stop_fabric() {
    fabric_wanted_ = false;
    // Handlers and commands are dropped without being called or completed. This comes before
    // disable(), so a link-down event raised there finds no command to complete and no logged-in
    // target to report.
    exchanges_.clear();
    commands_.clear();
    discovering_ = rediscover_ = false;
    // The flag is cleared directly and not through target_logged_out, so no port update is posted.
    // The entries stay in the list and keep their indexes.
    for (auto& t : state_.targets)
        t.logged_in = false;
    state_.port_id = 0;
    if (port_)
        port_->disable();
}

// Sends a request and calls `done` at most once: with the answer, or with nullptr when sending
// fails or the time runs out. A failed send calls it before this method returns. When stop_fabric
// or a link-down clears exchanges_, it is not called at all.
uint16_t CachingAdapter::send_request(Sequence s, std::function<void(const Sequence*)> done,
                                      Nanoseconds timeout) {
    // The counter is shared with start_scsi. Answers are matched by ox_id alone, first against
    // commands_ and then against exchanges_, so two separate counters would let a command and a
    // request collide.
    uint16_t ox = next_ox_++;
    if (next_ox_ == kUnassignedXid)
        next_ox_ = 0x0100;
    s.ox_id = ox;
    s.s_id = state_.port_id;
    if (s.f_ctl == 0)
        s.f_ctl = fctl::kRequest;
    // Registered before the send, so an answer that arrives while send() still runs finds its
    // handler.
    exchanges_[ox] = std::move(done);
    if (!port_ || !port_->send(std::move(s))) {
        // The handler is moved out and its entry erased before the call, because it may send the
        // next request and so change exchanges_ itself.
        auto handler = std::move(exchanges_[ox]);
        exchanges_.erase(ox);
        handler(nullptr);
        return ox;
    }
    uint64_t gen = generation_;
    // The timer is not cancelled when the answer comes. It then finds no entry under this ox_id
    // and returns, and after a change of generation_ it does not even look.
    host().schedule(timeout, [this, gen, ox] {
        if (gen != generation_)
            return;
        auto it = exchanges_.find(ox);
        if (it == exchanges_.end())
            return;
        auto handler = std::move(it->second);
        exchanges_.erase(it);
        handler(nullptr);
    });
    return ox;
}

// Leaves s_id and ox_id open, since send_request fills them in for each request.
static Sequence els_request(PortId to, std::vector<uint8_t> payload) {
    Sequence s;
    s.r_ctl = rctl::kElsRequest;
    s.type = fctype::kEls;
    s.d_id = to;
    s.payload = std::move(payload);
    return s;
}

void CachingAdapter::send_ct(std::vector<uint8_t> request,
                             std::function<void(const Sequence*)> done) {
    Sequence s;
    s.r_ctl = rctl::kUnsolicitedCtl;
    s.type = fctype::kCt;
    // The destination is read from the request's type byte before the payload is moved away below.
    // A request of four bytes or fewer has no such byte and goes to the directory server.
    s.d_id = request.size() > 4 && request[4] == ct::kGsTypeManagement ? kManagementServer
                                                                       : kDirectoryServer;
    s.payload = std::move(request);
    send_request(std::move(s), std::move(done), kElsTimeout);
}

// Puts the 16-byte CT header before the body. Answers have the same header, which is why the
// handlers in discover() test bytes 8 and 9 for the accept code and read their data from byte 16.
static std::vector<uint8_t> ct_request(uint16_t command, std::vector<uint8_t> body) {
    std::vector<uint8_t> p(16, 0);
    p[0] = ct::kRevision;
    p[4] = ct::kGsTypeDirectory;
    p[5] = ct::kGsSubtypeNameServer;
    put16(p, 8, command);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

void CachingAdapter::on_link(const LinkEvent& e) {
    if (e.kind == LinkEventKind::kLinkDown) {
        // Zeroed before the commands are completed. A command started from within a completion is
        // then refused by start_scsi and does not enter the map being walked below.
        state_.port_id = 0;
        exchanges_.clear();
        for (auto& [ox, c] : commands_) {
            c->completion = kw::kCsPortUnavailable;
            // The residual is the whole length, so no byte counts as transferred, even if some
            // data had already moved.
            c->residual = c->length;
            complete_command(*c);
        }
        commands_.clear();
        // The port updates follow the command completions. target_logged_out clears logged_in, so
        // a target is reported once per loss.
        for (auto& t : state_.targets)
            if (t.logged_in)
                target_logged_out(t.port_id);
        return;
    }
    // A link-up before INIT FIRMWARE is ignored here; start_fabric makes up for it when it finds
    // the link up.
    if (e.kind != LinkEventKind::kLinkUp || !fabric_wanted_)
        return;
    uint64_t gen = generation_;
    // Each step of the login chain starts in the answer handler of the one before: FLOGI, PLOGI to
    // the name server, SCR, discovery. A missing answer or a reject of FLOGI or PLOGI ends the
    // chain without another try.
    send_request(
        els_request(kFabricLoginServer,
                    login_payload(els::kFlogi, config_.port_name[0], config_.node_name)),
        [this, gen](const Sequence* r) {
            if (gen != generation_ || !r || r->command() != els::kLsAcc)
                return;
            // The fabric addresses its accept to the id it assigns. From here on send_request
            // stamps that id on requests as s_id.
            state_.port_id = r->d_id;
            send_request(
                els_request(kDirectoryServer,
                            login_payload(els::kPlogi, config_.port_name[0], config_.node_name)),
                [this, gen](const Sequence* r) {
                    if (gen != generation_ || !r || r->command() != els::kLsAcc)
                        return;
                    // Registers for the state changes that on_receive answers with a new
                    // discovery. The result is not looked at, so discovery goes on after a reject
                    // or a timeout too.
                    send_request(
                        els_request(kFabricController, {els::kScr, 0, 0, 0, 0, 0, 0, 3}),
                        [this, gen](const Sequence*) {
                            if (gen == generation_)
                                discover();
                        },
                        kElsTimeout);
                },
                kElsTimeout);
        },
        kElsTimeout);
}

// Asks the name server for the FCP ports and logs in to each new one, one after the other.
void CachingAdapter::discover() {
    // One run at a time. Three calls during a run set the same flag and lead to one further run,
    // not three.
    if (discovering_) {
        rediscover_ = true;
        return;
    }
    discovering_ = true;
    uint64_t gen = generation_;
    send_ct(ct_request(0x0171, {0, 0, 0, fctype::kFcp}), [this, gen](const Sequence* r) {
        if (gen != generation_)
            return;
        // Shared because the steps below run in later answer handlers. With no answer or a reject
        // the list stays empty, so each logged-in target is then logged out and the run ends at
        // once.
        auto ids = std::make_shared<std::vector<PortId>>();
        if (r && get16(r->payload, 8) == ct::kAccept) {
            // An entry is a control byte and a 24-bit port id, and bit 7 of the control byte marks
            // the last one. The bytes 80 01 02 03 give port 0x010203 and end the list, after the
            // id has been taken.
            for (size_t at = 16; at + 4 <= r->payload.size(); at += 4) {
                PortId id = get24(r->payload, at + 1);
                if (id != state_.port_id)
                    ids->push_back(id);
                if (r->payload[at] & 0x80)
                    break;
            }
        }
        // Targets no longer registered are gone.
        for (auto& t : state_.targets)
            if (t.logged_in && std::find(ids->begin(), ids->end(), t.port_id) == ids->end())
                target_logged_out(t.port_id);
        // The step holds itself only weakly; the exchange handlers of its requests keep it.
        auto next = std::make_shared<std::function<void(size_t)>>();
        std::weak_ptr<std::function<void(size_t)>> weak = next;
        *next = [this, gen, ids, weak](size_t i) {
            // The strong reference keeps the step alive while it runs and is copied into the
            // request handlers below. A captured strong pointer in the step itself would be a
            // cycle and never be freed.
            auto next = weak.lock();
            if (gen != generation_ || !next)
                return;
            // Ports that are logged in already are passed over, so a run after a state change
            // talks only to new or returning ones.
            while (i < ids->size()) {
                PortId id = (*ids)[i];
                bool known = std::any_of(
                    state_.targets.begin(), state_.targets.end(),
                    [id](const CachingTargetView& t) { return t.logged_in && t.port_id == id; });
                if (!known)
                    break;
                ++i;
            }
            if (i >= ids->size()) {
                // Cleared before the discover() call below, which would otherwise just set
                // rediscover_ again and return.
                discovering_ = false;
                // One update stands for the whole first list and is posted even when no target was
                // found, so whoever waits for it is not left hanging on an empty fabric.
                if (initial_discovery_) {
                    initial_discovery_ = false;
                    post_event(kw::kPortUpdate, {0xFFFF, 0, 0, 0, 0, 0, 0});
                }
                if (rediscover_) {
                    rediscover_ = false;
                    discover();
                }
                return;
            }
            PortId id = (*ids)[i];
            send_ct(ct_request(0x0112, {0, uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}),
                    [this, gen, id, i, next](const Sequence* pn) {
                        if (gen != generation_)
                            return;
                        // The port may have gone since the list was made; it is skipped and the
                        // run goes on with the next.
                        if (!pn || get16(pn->payload, 8) != ct::kAccept) {
                            (*next)(i + 1);
                            return;
                        }
                        Wwn wwpn = get64(pn->payload, 16);
                        send_ct(ct_request(0x0113,
                                           {0, uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)}),
                                [this, gen, id, i, next, wwpn](const Sequence* nn) {
                                    if (gen != generation_)
                                        return;
                                    // A missing node name does not stop the login. The target is
                                    // then recorded with node name 0.
                                    Wwn wwnn = nn && get16(nn->payload, 8) == ct::kAccept
                                                   ? get64(nn->payload, 16)
                                                   : 0;
                                    login_target(id, wwpn, wwnn, [next, i] { (*next)(i + 1); });
                                });
                    });
        };
        (*next)(0);
    });
}

// PLOGI and PRLI; a port that accepts as an FCP target gets (or keeps) its index.
void CachingAdapter::login_target(PortId id, Wwn wwpn, Wwn wwnn, std::function<void()> then) {
    // `then` has to be called on each way out, accept or not. Otherwise discovering_ would stay
    // set and later discover() calls would do no more than ask for a rerun.
    uint64_t gen = generation_;
    send_request(
        els_request(id, login_payload(els::kPlogi, config_.port_name[0], config_.node_name)),
        [this, gen, id, wwpn, wwnn, then](const Sequence* r) {
            if (gen != generation_)
                return;
            if (!r || r->command() != els::kLsAcc) {
                then();
                return;
            }
            // Four header bytes and one service parameter page of 0x10 bytes make the length of
            // 20.
            std::vector<uint8_t> p(20, 0);
            p[0] = els::kPrli;
            p[1] = 0x10;
            put16(p, 2, 20);
            p[4] = fctype::kFcp;
            p[6] = 0x20;   // establish image pair
            p[19] = 0x22;  // initiator, read XFER_RDY disabled
            send_request(
                els_request(id, std::move(p)),
                [this, gen, id, wwpn, wwnn, then](const Sequence* r) {
                    if (gen != generation_)
                        return;
                    // Bit 0x10 of the last service parameter byte is the target function. A port
                    // that accepts PRLI without it, such as another initiator, gets no index.
                    bool target = r && r->command() == els::kLsAcc && (get8(r->payload, 19) & 0x10);
                    if (target) {
                        CachingTargetView* t = target_by_name(wwpn);
                        // Entries are not removed here, so the count gives the next free index.
                        // With first_target_index 1015 and two known targets a new one gets 1017;
                        // the last index is 1023, and a new port beyond it is not recorded.
                        const size_t next = config_.first_target_index + state_.targets.size();
                        if (!t && next < kw::kMaxTargets) {
                            CachingTargetView v;
                            v.index = uint16_t(next);
                            v.port_name = wwpn;
                            state_.targets.push_back(v);
                            // Taken after push_back, which may move the vector's elements.
                            t = &state_.targets.back();
                        }
                        if (t) {
                            t->node_name = wwnn;
                            t->port_id = id;
                            t->logged_in = true;
                            if (!initial_discovery_)
                                post_event(kw::kPortUpdate, {0, 1, t->index, 0, 0, 0, 0});
                        }
                    }
                    then();
                },
                kElsTimeout);
        },
        kElsTimeout);
}

// Entries already logged out are skipped, so a LOGO followed by a discovery that misses the port
// gives one update. Before initialisation the flag is cleared without an event.
void CachingAdapter::target_logged_out(PortId id) {
    for (auto& t : state_.targets) {
        if (!t.logged_in || t.port_id != id)
            continue;
        t.logged_in = false;
        if (state_.initialised)
            post_event(kw::kPortUpdate, {0, 2, t.index, 0, 0, 0, 0});
    }
}

void CachingAdapter::on_receive(const Sequence& s) {
    // ABTS and ELS requests from the other side are answered below. Anything else is taken as an
    // answer to an exchange of this adapter and matched by ox_id.
    bool request = (!s.from_responder() && s.is_els_request()) || s.r_ctl == rctl::kBlsAbts;
    if (!request) {
        // A command stays registered over many sequences, while a plain exchange ends with its
        // first answer. The shared pointer is passed by value, so the command outlives its erasure
        // in scsi_sequence.
        if (auto it = commands_.find(s.ox_id); it != commands_.end()) {
            scsi_sequence(it->second, s);
            return;
        }
        auto it = exchanges_.find(s.ox_id);
        if (it == exchanges_.end())
            return;  // late answer of a forgotten exchange
        auto handler = std::move(it->second);
        exchanges_.erase(it);
        handler(&s);
        return;
    }
    Sequence r = make_reply(s, next_ox_++);
    if (s.r_ctl == rctl::kBlsAbts) {
        r.r_ctl = rctl::kBlsBaAcc;
        r.type = fctype::kBls;
        // The accept names the exchange by both ids. The sequence count range in bytes 8 to 11
        // runs from 0 to 0xFFFF.
        r.payload.assign(12, 0);
        put16(r.payload, 4, s.ox_id);
        put16(r.payload, 6, s.rx_id);
        put16(r.payload, 10, 0xFFFF);
    } else {
        r.r_ctl = rctl::kElsReply;
        r.type = fctype::kEls;
        // Every ELS request is accepted, whatever its command. Only PLOGI needs more than these
        // four bytes, since its accept carries login parameters.
        r.payload = {els::kLsAcc, 0, 0, 0};
        if (s.command() == els::kPlogi)
            r.payload = login_payload(els::kLsAcc, config_.port_name[0], config_.node_name);
    }
    if (port_)
        port_->send(std::move(r));
    // Acted on after the answer is sent, so the accept goes out ahead of any request that a new
    // discovery makes. The content of an RSCN is not read: the whole list is asked for again.
    if (s.command() == els::kLogo || s.command() == els::kPrlo)
        target_logged_out(s.s_id);
    else if (s.command() == els::kRscn && state_.initialised)
        discover();
}

// ---- SCSI over FCP ------------------------------------------------------------------------------

void CachingAdapter::start_scsi(std::shared_ptr<Command> c) {
    c->generation = generation_;
    CachingTargetView* t = target_by_index(c->target);
    // An index that was never given out ends with port unavailable (0x28). A known target that is
    // logged out, or an adapter without a port id, ends with port logged out (0x29).
    if (!t || !t->logged_in || !port_ || !state_.port_id) {
        c->completion = t ? kw::kCsPortLoggedOut : kw::kCsPortUnavailable;
        c->residual = c->length;
        complete_command(*c);
        return;
    }
    Sequence cmd;
    cmd.r_ctl = rctl::kUnsolicitedCmd;
    cmd.type = fctype::kFcp;
    cmd.d_id = t->port_id;
    cmd.s_id = state_.port_id;
    cmd.f_ctl = fctl::kRequest;
    uint16_t ox = next_ox_++;
    if (next_ox_ == kUnassignedXid)
        next_ox_ = 0x0100;
    cmd.ox_id = ox;
    c->ox_id = ox;
    std::vector<uint8_t>& p = cmd.payload;
    p.assign(32, 0);
    // LUNs below 256 use the one-byte form, larger ones the flat form with 0x40 in the first byte.
    // LUN 300 (0x12C) becomes 0x41 0x2C.
    if (c->lun < 256) {
        p[1] = uint8_t(c->lun);
    } else {
        p[0] = uint8_t(0x40 | (c->lun >> 8));
        p[1] = uint8_t(c->lun);
    }
    p[9] = c->task_attribute;
    p[10] = c->task_management;
    p[11] = uint8_t(c->direction == 1 ? 0x01 : c->direction == 2 ? 0x02 : 0);
    std::vector<uint8_t> cdb = c->cdb;
    cdb.resize(16, 0);
    std::copy(cdb.begin(), cdb.begin() + 16, p.begin() + 12);
    // Bytes past 16 go between the CDB and the data length, padded to whole words, with the word
    // count from bit 2 of byte 11 up. An 18-byte CDB adds 4 bytes and ORs in 0x04.
    if (c->cdb.size() > 16) {
        size_t extra = (c->cdb.size() - 16 + 3) / 4 * 4;
        p[11] |= uint8_t((extra / 4) << 2);
        std::vector<uint8_t> add(c->cdb.begin() + 16, c->cdb.end());
        add.resize(extra, 0);
        p.insert(p.begin() + 28, add.begin(), add.end());
    }
    // Counted from the end because an additional CDB moves the field: from byte 28 to byte 32 in
    // the case of 18 CDB bytes. It must therefore follow the insert.
    put32(p, p.size() - 4, c->length);
    // Registered before the send, so an answer that arrives during send() finds the command.
    commands_[ox] = c;
    if (!port_->send(std::move(cmd))) {
        commands_.erase(ox);
        c->completion = kw::kCsPortUnavailable;
        c->residual = c->length;
        complete_command(*c);
        return;
    }
    // A timeout of 0 means no timer. The timer holds the command and is not cancelled on
    // completion, so `finished` keeps it from completing twice. Once erased, the exchange's late
    // sequences match nothing in on_receive.
    if (c->timeout) {
        uint64_t gen = generation_;
        host().schedule(Nanoseconds(c->timeout) * kSecond, [this, gen, ox, c] {
            if (gen != generation_ || c->finished)
                return;
            commands_.erase(ox);
            c->completion = kw::kCsTimeout;
            c->residual = c->length;
            complete_command(*c);
        });
    }
}

// Moves `length` bytes between the command's host segments, from byte `offset` of its data.
bool CachingAdapter::move_data(Command& c, uint64_t offset, uint8_t* bytes, uint64_t length,
                               bool to_host) {
    // `at` is the data offset at which the current segment starts. With segments of 1000 and 3096
    // bytes, offset 900 and length 200 take 100 bytes at the end of the first and 100 at the start
    // of the second. True means that no DMA failed, not that the segments had room for `length`
    // bytes.
    uint64_t at = 0;
    for (const auto& [address, n] : c.segments) {
        if (length == 0)
            break;
        if (offset < at + n) {
            uint64_t skip = offset - at;
            uint64_t take = std::min<uint64_t>(n - skip, length);
            bool ok = to_host ? dma_write(address + skip, bytes, take)
                              : dma_read(address + skip, bytes, take);
            if (!ok)
                return false;
            bytes += take;
            offset += take;
            length -= take;
        }
        at += n;
    }
    return true;
}

void CachingAdapter::scsi_sequence(std::shared_ptr<Command> c, const Sequence& s) {
    if (s.r_ctl == rctl::kDataDescriptor) {  // XFER_RDY: send the burst asked for
        uint64_t offset = get32(s.payload, 0), burst = get32(s.payload, 4);
        // Clipped to the command's length. For 4096 bytes, a request for 4096 at offset 2048 sends
        // 2048. A request that starts at or past the end is answered with an empty sequence.
        uint64_t end = std::min<uint64_t>(c->length, offset + burst);
        Sequence d;
        d.r_ctl = rctl::kSolicitedData;
        d.type = fctype::kFcp;
        d.d_id = s.s_id;
        d.s_id = state_.port_id;
        d.f_ctl = fctl::kEndSequence | fctl::kSequenceInitiative | fctl::kRelativeOffset;
        d.ox_id = s.ox_id;
        d.rx_id = s.rx_id;
        d.parameter = uint32_t(offset);
        if (offset < end) {
            d.payload.resize(end - offset);
            move_data(*c, offset, d.payload.data(), end - offset, false);
        }
        port_->send(std::move(d));
        return;
    }
    if (s.r_ctl == rctl::kSolicitedData) {
        uint64_t offset = s.parameter, n = s.payload.size();
        // Data past the end is cut off and flagged. With a length of 4096, 2048 bytes at offset
        // 3072 store 1024. The flag survives the response because its flags are ORed in below.
        if (offset + n > c->length) {
            c->fcp_flags |= 0x04;  // more data than the command asked for
            n = offset < c->length ? c->length - offset : 0;
        }
        std::vector<uint8_t> bytes(s.payload.begin(), s.payload.begin() + n);
        move_data(*c, offset, bytes.data(), n, true);
        return;
    }
    // What is neither XFER_RDY nor data ends the command. If it is not an FCP response, the target
    // is reported as logged out.
    commands_.erase(s.ox_id);
    if (s.r_ctl != rctl::kCommandStatus) {
        c->completion = kw::kCsPortLoggedOut;
        c->residual = c->length;
        complete_command(*c);
        return;
    }
    const auto& r = s.payload;
    c->fcp_flags |= get8(r, 10);
    c->scsi_status = get8(r, 11);
    c->residual = get32(r, 12);
    // The two lengths count only when their valid bits are set. Response information comes before
    // the sense: with 8 and 18 bytes, sense starts at 32 and the payload needs 50. A shorter
    // payload leaves the sense out altogether.
    uint32_t sense = (get8(r, 10) & 0x02) ? get32(r, 16) : 0;
    uint32_t info = (get8(r, 10) & 0x01) ? get32(r, 20) : 0;
    if (r.size() >= 24 + uint64_t(info) + sense)
        c->sense.assign(r.begin() + 24 + info, r.begin() + 24 + info + sense);
    // Byte 27 is the response code, the fourth byte of the response information. It is judged only
    // for task management; a command is judged by its SCSI status.
    if (c->task_management && info >= 4 && r.size() >= 28 && get8(r, 27) != 0)
        c->completion = 0x02;  // task management refused
    complete_command(*c);
}

}  // namespace sim::tavrin
