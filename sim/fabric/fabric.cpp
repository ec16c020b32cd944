// The network itself: building the lab, cables and link state, routing of sequences by D_ID,
// delivery through the host's event queue, fault injection and RSCN distribution. The
// well-known servers, targets, loops, FCoE and capture live in their own files.
#include <algorithm>
#include <stdexcept>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

// ---- names -------------------------------------------------------------------------------------

Wwn derived_switch_name(uint32_t oui, uint8_t domain) {
    // The company id fills the 24 bits above the low 24, and the domain sits in the lowest byte.
    // For example, oui 0x123456 and domain 2 give 10:00:12:34:56:00:00:02. The mask keeps a wider
    // oui value from spilling into the leading 10:00.
    return 0x1000'0000'0000'0000ull | (Wwn(oui & 0xFFFFFF) << 24) | domain;
}

// For address 0xFFFFFC on domain 1 with oui 0x123456, the low 12 bits 0xFFC land below the leading
// 2, giving 2F:FC:12:34:56:00:00:01. The domain byte makes the same service differ from switch to
// switch.
Wwn service_port_name(const Switch& sw, PortId well_known) {
    // 2w:ww:<company id>:<domain>, the low 12 bits of the address in the port-number field.
    return 0x2000'0000'0000'0000ull | (Wwn(well_known & 0xFFF) << 48) |
           (Wwn(sw.config().oui & 0xFFFFFF) << 24) | sw.domain();
}

// ---- Port / HostPort -----------------------------------------------------------------------

Port::Port(Fabric& fabric, std::string name, Wwn wwpn, Wwn wwnn)
    : fabric_(fabric),
      fabric_alive_(fabric.impl().alive),
      name_(std::move(name)),
      wwpn_(wwpn),
      wwnn_(wwnn),
      att_(std::make_unique<Attachment>()) {}

// Destroying att_ needs the complete Attachment type, which this source file has.
Port::~Port() = default;

// Returns copies of the addresses, so the result stays usable after a logout changes the login
// list.
std::vector<PortId> Port::assigned_ids() const {
    std::vector<PortId> ids;
    // Host ports are shared with callers and can outlive the Fabric. The alive flag is held
    // jointly, so it can still be read then, while fabric_ would be a dangling reference.
    if (!*fabric_alive_)
        return ids;
    for (const NportLogin& l : att_->logins)
        ids.push_back(l.id);
    return ids;
}

bool Port::attached() const {
    return *fabric_alive_ && att_->kind != AttachKind::kNone;
}

// Returns 0 when there is nothing to report: the port is not cabled to a switch, or the switch
// configuration has no name for its F_Port. The name belongs to the F_Port, so moving the cable
// can change the answer.
Wwn HostPort::fabric_assigned_port_name() const {
    if (!attached() || att_->kind != AttachKind::kSwitch)
        return 0;
    const auto& names = att_->sw->config().assigned_port_names;
    auto it = names.find(att_->f_port);
    return it == names.end() ? 0 : it->second;
}

HostPort::HostPort(Fabric& fabric, const HostPortConfig& config)
    : Port(fabric, config.name, config.wwpn, config.wwnn) {
    max_speed_gbps_ = config.max_speed_gbps;
    hard_al_pa_ = config.hard_al_pa;
}

HostPort::~HostPort() = default;

// Enabling twice has no further effect. The link does not come up inside this call: it is
// scheduled after link_up_delay. A port enabled before it is attached gets its link scheduled by
// attach_common() instead.
void HostPort::enable() {
    if (!*fabric_alive_ || enabled_)
        return;
    enabled_ = true;
    if (att_->kind != AttachKind::kNone)
        fabric_.impl().schedule_link_up(*this);
}

void HostPort::disable() {
    if (!*fabric_alive_ || !enabled_)
        return;
    enabled_ = false;
    FabricImpl& impl = fabric_.impl();
    // A link-up may still be waiting in the host's queue. Clearing the id as well keeps the rule
    // that a nonzero link_event names an event that has not run yet.
    if (att_->link_event) {
        impl.host.cancel(att_->link_event);
        att_->link_event = 0;
    }
    // Passing true carries the loss onward: a point-to-point peer loses its link too, and the
    // other members of a loop go through a reinitialisation.
    if (link_.up)
        impl.link_down(*this, true);
}

// Returns false without touching the loop unless this port is up on one. The initialisation
// concerns the whole loop, not just this port.
bool HostPort::lip() {
    if (!*fabric_alive_ || !link_.up || att_->kind != AttachKind::kLoop || !att_->loop)
        return false;
    att_->loop->lip();
    return true;
}

// True means the port was up and took the sequence, not that it will arrive. A hook, a fault rule
// or the routing can still discard it, and a fabric rejection comes back later as a received
// sequence.
bool HostPort::send(Sequence sequence) {
    if (!*fabric_alive_ || !link_.up)
        return false;
    // Counted before the hook runs, so sequences the hook swallows are included.
    ++counters_.sent;
    if (!run_hook(sequence, false))
        return true;
    fabric_.impl().transmit(*this, std::move(sequence));
    return true;
}

// Builds a fresh copy per call. The fabric name is filled in here and not stored with the record,
// because it follows the principal switch and so changes when switches are joined or separated.
std::vector<FcfRecord> HostPort::fcf_table() const {
    std::vector<FcfRecord> table;
    if (!*fabric_alive_ || att_->kind != AttachKind::kFcoe || !att_->fcoe)
        return table;
    for (Fcf* f : att_->fcoe->fcfs()) {
        FcfRecord r = f->record();
        r.fabric_name = f->owner().fabric_name();
        table.push_back(r);
    }
    std::sort(table.begin(), table.end(),
              [](const FcfRecord& a, const FcfRecord& b) { return a.index < b.index; });
    return table;
}

// Records the choice for later use by switch_of() and does not touch the link or existing logins.
// A valid but unavailable FCF can be selected here; switch_of() then yields no switch until it
// becomes available.
bool HostPort::select_fcf(uint16_t index) {
    if (!*fabric_alive_ || att_->kind != AttachKind::kFcoe || !att_->fcoe)
        return false;
    Fcf* f = att_->fcoe->fcf(index);
    if (!f || !f->record().valid)
        return false;
    selected_fcf_ = index;
    return true;
}

// ---- Switch / Loop --------------------------------------------------------------------------

Switch::Switch(Fabric& fabric, const SwitchConfig& config)
    : fabric_(fabric),
      config_(config),
      switch_name_(config.switch_name ? config.switch_name
                                      : derived_switch_name(config.oui, config.domain)) {}

Switch::~Switch() = default;

// The port number takes 12 bits below the leading 2. Port 5 of domain 2 with oui 0x123456 becomes
// 20:05:12:34:56:00:00:02.
Wwn Switch::fabric_port_name(unsigned port) const {
    return 0x2000'0000'0000'0000ull | (Wwn(port & 0xFFF) << 48) |
           (Wwn(config_.oui & 0xFFFFFF) << 24) | config_.domain;
}

// Computed on demand from the current set of joined switches, so adding or removing an ISL can
// change the result for a switch that was not touched itself.
Wwn Switch::fabric_name() const {
    return fabric_.impl().principal(this)->switch_name();
}

Loop::Loop(Fabric& fabric, const LoopConfig& config) : fabric_(fabric), config_(config) {}
Loop::~Loop() = default;

// ---- FabricImpl basics ------------------------------------------------------------------------

FabricImpl::FabricImpl(Fabric& f) : fabric(f), host(f.host()) {}

// Clears the flag for events created through after() that are still in the host's queue, so they
// do nothing when their time comes.
FabricImpl::~FabricImpl() {
    *alive = false;
}

// Schedules fn on the host's queue, which does not belong to the fabric and can still hold the
// event after the fabric is gone. The returned id can be given to host.cancel(). An empty label is
// shown as "fabric".
EventId FabricImpl::after(Nanoseconds delay, std::function<void()> fn, std::string label) {
    std::weak_ptr<bool> token = alive;
    return host.schedule(
        delay,
        [token, fn = std::move(fn)] {
            // The lock fails once nobody owns the flag, and the flag reads false when a port still
            // shares it after the fabric's destruction. Either way fn, which usually captures a
            // raw FabricImpl pointer, must not run.
            auto live = token.lock();
            if (live && *live)
                fn();
        },
        label.empty() ? std::string("fabric") : std::move(label));
}

// The counter jumps back to 0x1000 on reaching kUnassignedXid, because that value on the wire
// means that no exchange id has been assigned.
uint16_t FabricImpl::new_xid() {
    uint16_t x = next_xid++;
    if (next_xid == kUnassignedXid)
        next_xid = 0x1000;
    return x;
}

// Finds the switches reachable over ISLs, starting with sw itself. The result doubles as the work
// list: with cables A-B and B-C, a start at A gives {A}, then B is appended while A is examined,
// then C while B is. A null sw gives an empty list.
std::vector<Switch*> FabricImpl::component(const Switch* sw) const {
    std::vector<Switch*> out;
    if (!sw)
        return out;
    out.push_back(const_cast<Switch*>(sw));
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& [a, b] : isls) {
            // A cable is stored once under an ordered pair, so both ends have to be compared to
            // walk it in either direction.
            Switch* other = a == out[i] ? b : b == out[i] ? a : nullptr;
            if (other && std::find(out.begin(), out.end(), other) == out.end())
                out.push_back(other);
        }
    }
    return out;
}

// A switch is in its own fabric even without ISLs. Two null pointers compare equal and give true,
// while a null and a real switch give false.
bool FabricImpl::same_fabric(const Switch* a, const Switch* b) const {
    if (a == b)
        return true;
    auto c = component(a);
    return std::find(c.begin(), c.end(), b) != c.end();
}

// Picks the lowest priority number among the joined switches and breaks ties by the lowest switch
// name, so each member computes the same principal. With priorities 2, 1 and 1, the choice is
// between the last two by name. A null sw gives null.
Switch* FabricImpl::principal(const Switch* sw) const {
    Switch* best = nullptr;
    for (Switch* s : component(sw)) {
        if (!best || s->config().priority < best->config().priority ||
            (s->config().priority == best->config().priority &&
             s->switch_name() < best->switch_name()))
            best = s;
    }
    return best;
}

// The pointer refers into the port's login list, so do not keep it across remove_login() or
// logout_all().
NportLogin* FabricImpl::login_of(Port& port, PortId id) {
    for (NportLogin& l : att(port).logins)
        if (l.id == id)
            return &l;
    return nullptr;
}

NportLogin* FabricImpl::physical_login(Port& port) {
    for (NportLogin& l : att(port).logins)
        if (l.physical)
            return &l;
    return nullptr;
}

// Resolves an address as seen from sw. The directory entry must lie in the same joined fabric, the
// port's link must be up and the port must still hold the login. The login argument is optional
// and is written only on success.
Port* FabricImpl::owner_of(PortId id, const Switch* sw, NportLogin** login) {
    auto it = directory.find(id);
    if (it == directory.end() || !same_fabric(it->second.sw, sw))
        return nullptr;
    Port* p = it->second.port;
    if (!p->link_.up)
        return nullptr;
    NportLogin* l = login_of(*p, id);
    if (!l)
        return nullptr;
    if (login)
        *login = l;
    return p;
}

// With no zones configured all ports see each other. Once one zone exists, a pair needs a common
// zone: with {A, T1} and {B, T2}, A reaches T1 but not T2. A name is taken to be zoned with itself
// even if no zone lists it.
bool FabricImpl::zoned_together(Wwn a, Wwn b) const {
    if (zones.empty() || a == b)
        return true;
    for (const Zone& z : zones) {
        bool ha = std::find(z.members.begin(), z.members.end(), a) != z.members.end();
        bool hb = std::find(z.members.begin(), z.members.end(), b) != z.members.end();
        if (ha && hb)
            return true;
    }
    return false;
}

// Domain 2 and F_Port 5 give 0x020500, the common upper part of the loop's public addresses. A
// loop without an FL_Port gives 0.
PortId FabricImpl::fl_port_id(const Loop& loop) const {
    if (!loop.fl_switch_)
        return 0;
    return PortId(loop.fl_switch_->domain()) << 16 | PortId(loop.fl_port_ & 0xFF) << 8;
}

// Finds the switch that carries the port's traffic, or null if none does. Cable and loop
// attachments know theirs directly, while an FCoE port depends on the FCF it has selected.
Switch* FabricImpl::switch_of(Port& port) {
    Attachment& a = att(port);
    switch (a.kind) {
        case AttachKind::kSwitch:
            return a.sw;
        case AttachKind::kLoop:
            return a.loop ? a.loop->fl_switch_ : nullptr;
        case AttachKind::kFcoe: {
            auto* hp = dynamic_cast<HostPort*>(&port);
            if (!hp || !hp->selected_fcf_ || !a.fcoe)
                return nullptr;
            Fcf* f = a.fcoe->fcf(*hp->selected_fcf_);
            // Both flags are read at each call, so withdrawing an FCF cuts the port off from its
            // switch without any change to the port.
            return f && f->record().valid && f->record().available ? f->switch_ : nullptr;
        }
        default:
            return nullptr;
    }
}

// A negative wanted picks the lowest free F_Port. Any other value is taken literally, and the call
// throws if that port is out of range or in use, without looking for a substitute.
unsigned FabricImpl::free_f_port(Switch& sw, int wanted) const {
    const auto& ports = f_ports.at(&sw);
    // A switch has an fl_ports entry only after a loop was attached to it, so a missing one counts
    // as an empty map. The conditional yields a temporary, which the const reference keeps alive
    // until the function returns.
    const auto& fl = fl_ports.count(&sw) ? fl_ports.at(&sw) : std::map<unsigned, Loop*>{};
    // N_Ports and loops are tracked in separate tables but share one numbering, so a port is free
    // only if neither table uses it.
    auto is_free = [&](unsigned p) { return p < ports.size() && !ports[p] && !fl.count(p); };
    if (wanted >= 0) {
        if (!is_free(unsigned(wanted)))
            throw std::invalid_argument("F_Port " + std::to_string(wanted) + " of " + sw.name() +
                                        " is not free");
        return unsigned(wanted);
    }
    for (unsigned p = 0; p < ports.size(); ++p)
        if (is_free(p))
            return p;
    throw std::invalid_argument("switch " + sw.name() + " has no free F_Port");
}

// ---- Fabric: building ---------------------------------------------------------------------

Fabric::Fabric(Host& host, FabricConfig config)
    : host_(host), config_(config), impl_(std::make_unique<FabricImpl>(*this)) {}

// The flag goes first, so that queued events and host ports still held by callers stop using the
// fabric from here on.
Fabric::~Fabric() {
    *impl_->alive = false;
    // Host ports may live on in callers' hands. Resetting the link makes them report it as down;
    // no link-down event is raised for this.
    for (auto& hp : impl_->host_ports)
        hp->link_ = {};
}

// Names and domains must be unique among all switches, joined or not, so a later ISL cannot bring
// two equal domains together. All checks come before the first change, so a throw leaves the
// fabric as it was.
Switch& Fabric::add_switch(const SwitchConfig& config) {
    for (auto& s : impl_->switches) {
        if (s->name() == config.name)
            throw std::invalid_argument("duplicate switch " + config.name);
        if (s->domain() == config.domain)
            throw std::invalid_argument("duplicate domain " + std::to_string(config.domain));
    }
    if (config.domain == 0 || config.domain > 239)
        throw std::invalid_argument("domain IDs are 1 to 239");
    if (config.port_count == 0 || config.port_count > 256)
        throw std::invalid_argument("a switch has 1 to 256 F_Ports");
    // Each switch is allocated on its own, so its address stays fixed as the vector grows.
    // Returned references and the pointers used as keys in f_ports, fl_ports and isls depend on
    // that.
    impl_->switches.push_back(std::unique_ptr<Switch>(new Switch(*this, config)));
    Switch& sw = *impl_->switches.back();
    // One slot per F_Port, with null meaning unoccupied. free_f_port() looks the switch up with
    // at(), which would throw if this entry were missing.
    impl_->f_ports[&sw].assign(config.port_count, nullptr);
    return sw;
}

Loop& Fabric::add_loop(const LoopConfig& config) {
    if (find_loop(config.name))
        throw std::invalid_argument("duplicate loop " + config.name);
    impl_->loops.push_back(std::unique_ptr<Loop>(new Loop(*this, config)));
    return *impl_->loops.back();
}

FcoeNetwork& Fabric::add_fcoe_network(const std::string& name) {
    if (find_fcoe_network(name))
        throw std::invalid_argument("duplicate FCoE network " + name);
    impl_->fcoe_networks.push_back(std::unique_ptr<FcoeNetwork>(new FcoeNetwork(*this, name)));
    return *impl_->fcoe_networks.back();
}

// Host ports and targets share one space of names and port names, so a target cannot reuse either
// from a host port. Zero is refused as a port name because zoning and lookups identify ports by
// it.
static void check_new_port(FabricImpl& impl, const std::string& name, Wwn wwpn) {
    if (wwpn == 0)
        throw std::invalid_argument("port " + name + " needs a port name");
    for (auto& hp : impl.host_ports)
        if (hp->name() == name || hp->wwpn() == wwpn)
            throw std::invalid_argument("duplicate port " + name);
    for (auto& t : impl.targets)
        if (t->name() == name || t->wwpn() == wwpn)
            throw std::invalid_argument("duplicate port " + name);
}

// Ownership is shared with the caller, unlike switches and targets, which the fabric owns alone.
// The port's methods therefore check the alive flag before using the fabric.
std::shared_ptr<HostPort> Fabric::add_host_port(const HostPortConfig& config) {
    check_new_port(*impl_, config.name, config.wwpn);
    std::shared_ptr<HostPort> p(new HostPort(*this, config));
    impl_->host_ports.push_back(p);
    return p;
}

Target& Fabric::add_target(const TargetConfig& config) {
    check_new_port(*impl_, config.name, config.wwpn);
    impl_->targets.push_back(std::unique_ptr<Target>(new Target(*this, config)));
    return *impl_->targets.back();
}

Switch* Fabric::find_switch(const std::string& name) {
    for (auto& s : impl_->switches)
        if (s->name() == name)
            return s.get();
    return nullptr;
}
Loop* Fabric::find_loop(const std::string& name) {
    for (auto& l : impl_->loops)
        if (l->name() == name)
            return l.get();
    return nullptr;
}
FcoeNetwork* Fabric::find_fcoe_network(const std::string& name) {
    for (auto& n : impl_->fcoe_networks)
        if (n->name() == name)
            return n.get();
    return nullptr;
}
std::shared_ptr<HostPort> Fabric::find_host_port(const std::string& name) {
    for (auto& p : impl_->host_ports)
        if (p->name() == name)
            return p;
    return nullptr;
}
Target* Fabric::find_target(const std::string& name) {
    for (auto& t : impl_->targets)
        if (t->name() == name)
            return t.get();
    return nullptr;
}
// Searches the ports' own login lists and not the directory, so additional NPIV addresses match as
// well. Nothing limits the search to one joined fabric, and host ports are tried before targets.
Port* Fabric::find_port(PortId id) {
    for (auto& p : impl_->host_ports)
        if (impl_->login_of(*p, id))
            return p.get();
    for (auto& t : impl_->targets)
        if (impl_->login_of(*t, id))
            return t.get();
    return nullptr;
}
// Compares the name each port was created with. Names used by additional NPIV logins are not
// considered.
Port* Fabric::find_port_by_wwpn(Wwn wwpn) {
    for (auto& p : impl_->host_ports)
        if (p->wwpn() == wwpn)
            return p.get();
    for (auto& t : impl_->targets)
        if (t->wwpn() == wwpn)
            return t.get();
    return nullptr;
}
std::vector<Target*> Fabric::targets() {
    std::vector<Target*> out;
    for (auto& t : impl_->targets)
        out.push_back(t.get());
    return out;
}

// Lists the targets the port should be able to reach now, by any of three ways: a shared loop, a
// direct cable, or a login in the same fabric with matching zones. It is evaluated from the
// current state, so the answer changes with links, logins and zones.
std::vector<Target*> Fabric::targets_presented_to(Port& port) {
    std::vector<Target*> out;
    FabricImpl& f = *impl_;
    if (!port.link_up())
        return out;
    const Attachment& a = f.att(port);
    Switch* sw = f.switch_of(port);
    // A fabric login counts once it may carry FCP: logged in and, where the switch requires
    // FC-SP, authenticated.
    const bool in_fabric = sw && port.port_id() != 0 && f.owner_of(port.port_id(), sw) == &port &&
                           auth_state(port.port_id()) != AuthState::kNotAuthenticated;
    for (auto& t : f.targets) {
        Target& target = *t;
        const TargetConfig& c = target.config();
        // A target that is down, has no address yet, does not speak FCP or acts only as an
        // initiator cannot be presented in any topology.
        if (!target.link_up() || target.port_id() == 0 || !c.fcp || c.role == PortRole::kInitiator)
            continue;
        const Attachment& b = f.att(target);
        // Neighbours on a loop talk directly, without passing a switch, so neither zoning nor the
        // fabric login is consulted here. route() treats local loop traffic the same way.
        const bool same_loop =
            a.kind == AttachKind::kLoop && b.kind == AttachKind::kLoop && a.loop == b.loop;
        const bool peers = a.kind == AttachKind::kPointToPoint && a.peer == &target;
        Switch* target_sw = f.switch_of(target);
        // These tests mirror those route() makes for switched traffic: same joined fabric, an
        // address that resolves to this very target, and a common zone.
        const bool fabric = in_fabric && target_sw && f.same_fabric(sw, target_sw) &&
                            f.owner_of(target.port_id(), sw) == &target &&
                            f.zoned_together(port.wwpn(), target.wwpn());
        if (same_loop || peers || fabric)
            out.push_back(&target);
    }
    return out;
}

// ---- Fabric: topology -----------------------------------------------------------------------

void Fabric::connect_switches(Switch& a, Switch& b) {
    if (&a == &b)
        throw std::invalid_argument("an ISL joins two switches");
    // Ordering the two pointers gives a cable a single key, whichever way round the caller names
    // the switches. disconnect_switches() must build its key the same way.
    std::pair<Switch*, Switch*> key = &a < &b ? std::pair(&a, &b) : std::pair(&b, &a);
    if (impl_->isls.count(key))
        return;
    // Both sides have to be collected before the insert below. Afterwards each search would return
    // the joined fabric, and it could no longer be told which domains are new to whom.
    std::vector<Switch*> side_a = impl_->component(&a), side_b = impl_->component(&b);
    bool joined = std::find(side_a.begin(), side_a.end(), &b) == side_a.end();
    impl_->isls.insert(key);
    // The switches were already connected by another path, so no domain became reachable and
    // nobody needs a notification.
    if (!joined)
        return;
    // Each side learns the other side's domains.
    for (Switch* s : side_b)
        impl_->rscn_broadcast(uint32_t(2) << 24 | PortId(s->domain()) << 16, side_a, 0);
    // The top byte 2 marks a page that covers a whole domain: domain 1 becomes 0x02010000. The
    // pages are queued per registered port and sent later by flush_rscn().
    for (Switch* s : side_a)
        impl_->rscn_broadcast(uint32_t(2) << 24 | PortId(s->domain()) << 16, side_b, 0);
}

void Fabric::disconnect_switches(Switch& a, Switch& b) {
    std::pair<Switch*, Switch*> key = &a < &b ? std::pair(&a, &b) : std::pair(&b, &a);
    if (!impl_->isls.erase(key))
        return;
    // Here the sides are collected after the cable is removed, the reverse of connect_switches(),
    // because the split shows only then. Logins and directory entries remain on both sides; the
    // same_fabric() test in owner_of() is what makes them unreachable across the gap.
    std::vector<Switch*> side_a = impl_->component(&a), side_b = impl_->component(&b);
    if (std::find(side_a.begin(), side_a.end(), &b) != side_a.end())
        return;  // still joined
    for (Switch* s : side_b)
        impl_->rscn_broadcast(uint32_t(2) << 24 | PortId(s->domain()) << 16, side_a, 0);
    for (Switch* s : side_a)
        impl_->rscn_broadcast(uint32_t(2) << 24 | PortId(s->domain()) << 16, side_b, 0);
}

void Fabric::attach(Port& port, Switch& sw, int f_port) {
    // Detaching first frees the port's present F_Port, so it can be requested again. It also means
    // that if free_f_port() throws, the port is left without any attachment.
    detach(port);
    unsigned p = impl_->free_f_port(sw, f_port);
    Attachment& a = impl_->att(port);
    a.kind = AttachKind::kSwitch;
    a.sw = &sw;
    a.f_port = p;
    impl_->f_ports[&sw][p] = &port;
    impl_->attach_common(port);
}

void Fabric::attach(Port& port, Loop& loop) {
    detach(port);
    Attachment& a = impl_->att(port);
    a.kind = AttachKind::kLoop;
    a.loop = &loop;
    // Zero marks a loop address that is not yet assigned; it gets one through loop initialisation
    // once the link comes up.
    a.al_pa = 0;
    impl_->loop_members[&loop].push_back(&port);
    impl_->attach_common(port);
}

void Fabric::attach(HostPort& port, FcoeNetwork& network) {
    detach(port);
    Attachment& a = impl_->att(port);
    a.kind = AttachKind::kFcoe;
    a.fcoe = &network;
    // The index refers to an FCF of the previous network and would mean something else in the new
    // one, so the host has to select again.
    port.selected_fcf_.reset();
    impl_->attach_common(port);
}

void Fabric::connect_point_to_point(Port& a, Port& b) {
    if (&a == &b)
        throw std::invalid_argument("a point-to-point link joins two ports");
    // Both ends leave their old attachments before either is changed. If the two were already
    // cabled together, detaching one also detaches the other, and the second call returns at once.
    detach(a);
    detach(b);
    impl_->att(a).kind = impl_->att(b).kind = AttachKind::kPointToPoint;
    impl_->att(a).peer = &b;
    impl_->att(b).peer = &a;
    // Both ends schedule a link-up if enabled. The first event to run brings up both sides and
    // cancels the other's event.
    impl_->attach_common(a);
    impl_->attach_common(b);
}

void Fabric::attach_loop(Loop& loop, Switch& sw, int f_port) {
    // A loop has room for a single FL_Port, since fl_switch_ and fl_port_ hold one value each.
    if (loop.fl_switch_)
        throw std::invalid_argument("loop " + loop.name() + " already has an FL_Port");
    unsigned p = impl_->free_f_port(sw, f_port);
    loop.fl_switch_ = &sw;
    loop.fl_port_ = p;
    impl_->fl_ports[&sw][p] = &loop;
    // Gaining an FL_Port changes the upper 16 bits of the loop's public addresses from zero to the
    // switch's domain and port, so the members have to initialise again.
    impl_->loop_reinitialise(loop, nullptr, nullptr);
}

// Undoes any kind of attachment. The order matters: cancel the pending link-up, take the link down
// while the attachment is still known, release the slot or loop membership, clear the fields, and
// then deal with the loop or peer left behind.
void Fabric::detach(Port& port) {
    Attachment& a = impl_->att(port);
    if (a.kind == AttachKind::kNone)
        return;
    if (a.link_event) {
        host_.cancel(a.link_event);
        a.link_event = 0;
    }
    // Copies are kept because the fields are cleared further down, before the loop and the peer
    // are handled.
    AttachKind kind = a.kind;
    Port* peer = a.peer;
    Loop* loop = a.loop;
    bool was_up = port.link_.up;
    // Passing false stops link_down() from involving the peer or the loop itself. Both are handled
    // below, once this port is no longer attached and cannot be counted in again.
    if (was_up)
        impl_->link_down(port, false);
    if (kind == AttachKind::kSwitch)
        impl_->f_ports[a.sw][a.f_port] = nullptr;
    if (kind == AttachKind::kLoop) {
        auto& m = impl_->loop_members[loop];
        // The port must be off the member list before the loop reinitialises, or it would take
        // part in that run.
        m.erase(std::remove(m.begin(), m.end(), &port), m.end());
    }
    a.kind = AttachKind::kNone;
    a.sw = nullptr;
    a.loop = nullptr;
    a.peer = nullptr;
    a.fcoe = nullptr;
    a.al_pa = 0;
    a.fcoe_ports.clear();
    // A port whose link was down took no part in the loop, so its removal disturbs nobody and
    // needs no reinitialisation.
    if (kind == AttachKind::kLoop && loop && was_up)
        impl_->loop_reinitialise(*loop, nullptr, &port);
    if (kind == AttachKind::kPointToPoint && peer) {
        // A direct cable has no meaning with one end missing, so the peer becomes unattached too.
        // Its pending link-up is cancelled because the event would find no attachment left.
        Attachment& pa = impl_->att(*peer);
        if (pa.link_event) {
            host_.cancel(pa.link_event);
            pa.link_event = 0;
        }
        if (peer->link_.up)
            impl_->link_down(*peer, false);
        pa.kind = AttachKind::kNone;
        pa.peer = nullptr;
    }
}

void Fabric::disappear(Target& target) {
    // Saves where the target was connected before detach() wipes those fields, so reappear() can
    // restore it. For a target that is not attached, the saved kind is kNone and reappear() will
    // throw.
    Attachment& a = impl_->att(target);
    a.away_kind = a.kind;
    a.away_sw = a.sw;
    a.away_port = a.f_port;
    a.away_loop = a.loop;
    a.away_peer = a.peer;
    detach(target);
}

void Fabric::reappear(Target& target, bool new_port) {
    Attachment& a = impl_->att(target);
    switch (a.away_kind) {
        case AttachKind::kSwitch:
            if (new_port) {
                // Any free F_Port other than the old one: a new area, so a new N_Port ID.
                const auto& ports = impl_->f_ports[a.away_sw];
                // The search is done here because passing -1 to attach() takes the lowest free
                // port, which could well be the old one now that the target has left it. With port
                // 0 vacated and port 1 in use, this loop picks 2.
                int chosen = -1;
                for (unsigned p = 0; p < ports.size(); ++p)
                    if (p != a.away_port && !ports[p] && !impl_->fl_ports[a.away_sw].count(p)) {
                        chosen = int(p);
                        break;
                    }
                // Thrown before anything is changed, so the target still counts as away and the
                // call can be repeated once a port is free.
                if (chosen < 0)
                    throw std::invalid_argument("no free F_Port to move the target to");
                attach(target, *a.away_sw, chosen);
            } else {
                // The old port is not reserved while the target is away. If something else has
                // taken it, attach() throws.
                attach(target, *a.away_sw, int(a.away_port));
            }
            break;
        case AttachKind::kLoop:
            attach(target, *a.away_loop);
            break;
        case AttachKind::kPointToPoint:
            connect_point_to_point(target, *a.away_peer);
            break;
        default:
            throw std::invalid_argument("target " + target.name() + " never disappeared");
    }
    // Reached only if attaching succeeded. It makes a second call without a new disappear() throw
    // instead of moving the target again.
    a.away_kind = AttachKind::kNone;
}

void Fabric::set_zones(std::vector<Zone> zones) {
    // New zones take effect at once for later sequences, because route() checks them per sequence.
    // Existing logins are not removed.
    impl_->zones = std::move(zones);
    std::vector<Switch*> all;
    for (auto& s : impl_->switches)
        all.push_back(s.get());
    // The page 0x03000000 stands for the whole fabric, since a zone change can affect any address.
    // All switches are in scope, including those not joined to each other.
    impl_->rscn_broadcast(uint32_t(3) << 24, all, 0);
}

const std::vector<Zone>& Fabric::zones() const {
    return impl_->zones;
}

// ---- links -------------------------------------------------------------------------------------

void FabricImpl::attach_common(Port& port) {
    // A disabled port is left attached but silent; enable() schedules its link-up later.
    if (port.enabled_)
        schedule_link_up(port);
}

void FabricImpl::schedule_link_up(Port& port) {
    Attachment& a = att(port);
    // Replacing a pending event keeps at most one link-up per port, and the delay starts again
    // from now.
    if (a.link_event)
        host.cancel(a.link_event);
    a.link_event = after(
        fabric.config().link_up_delay,
        [this, &port] {
            // Cleared before link_up() runs, because this event is being consumed and its id must
            // not be cancelled later.
            att(port).link_event = 0;
            link_up(port);
        },
        "fabric link up " + port.name());
}

// Brings the link up according to the attachment. It returns without effect for a port that is
// already up or disabled, since both can change between scheduling and running.
void FabricImpl::link_up(Port& port) {
    Attachment& a = att(port);
    if (port.link_.up || !port.enabled_)
        return;
    switch (a.kind) {
        case AttachKind::kNone:
            return;
        case AttachKind::kSwitch:
            // The slower side decides the speed: a 32 Gb/s port on a 16 Gb/s switch runs at 16.
            port.link_ = {true,
                          Topology::kFabric,
                          std::min(port.max_speed_gbps_, a.sw->config().port_speed_gbps),
                          0,
                          {}};
            break;
        case AttachKind::kFcoe:
            port.link_ = {true, Topology::kFcoe, port.max_speed_gbps_, 0, {}};
            break;
        case AttachKind::kPointToPoint: {
            Port& peer = *a.peer;
            if (!peer.enabled_)
                return;  // comes up when the other end is enabled
            unsigned speed = std::min(port.max_speed_gbps_, peer.max_speed_gbps_);
            port.link_ = {true, Topology::kPointToPoint, speed, 0, {}};
            // Both ends of a cable come up in one step. The peer's own pending link-up is
            // cancelled, and it gets its event here, ahead of this port's.
            if (!peer.link_.up) {
                Attachment& pa = att(peer);
                if (pa.link_event) {
                    host.cancel(pa.link_event);
                    pa.link_event = 0;
                }
                peer.link_ = {true, Topology::kPointToPoint, speed, 0, {}};
                LinkEvent pe;
                pe.kind = LinkEventKind::kLinkUp;
                pe.link = peer.link_;
                raise_link_event(peer, pe);
            }
            break;
        }
        case AttachKind::kLoop:
            loop_reinitialise(*a.loop, &port, nullptr);
            return;  // loop_reinitialise raised the events
    }
    LinkEvent e;
    e.kind = LinkEventKind::kLinkUp;
    e.link = port.link_;
    raise_link_event(port, e);
}

// Takes the link down and reports it. With notify_peer set, the effect spreads to a point-to-point
// peer or to the rest of the loop; detach() passes false because it handles those itself.
void FabricImpl::link_down(Port& port, bool notify_peer) {
    Attachment& a = att(port);
    // The logins go even if the link was already down. For fabric logins this also removes the
    // directory entries and queues RSCNs for the other registered ports.
    logout_all(port);
    bool was_up = port.link_.up;
    port.link_ = {};
    // An event is raised only for a real change, so repeated calls do not report the same loss
    // twice.
    if (was_up) {
        LinkEvent e;
        e.kind = LinkEventKind::kLinkDown;
        raise_link_event(port, e);
    }
    // The recursive call passes false, otherwise the two ends would keep calling each other back.
    if (notify_peer && a.kind == AttachKind::kPointToPoint && a.peer && a.peer->link_.up)
        link_down(*a.peer, false);
    if (notify_peer && a.kind == AttachKind::kLoop && a.loop && was_up)
        loop_reinitialise(*a.loop, nullptr, &port);
}

// Host ports learn of link changes through the event queue with no delay, so the handler runs
// after the current operation has finished and may call back into the fabric. Targets get link-up
// the same way, but link-down is handled at once.
void FabricImpl::raise_link_event(Port& port, LinkEvent event) {
    if (auto* hp = dynamic_cast<HostPort*>(&port)) {
        ++hp->counters_.link_events;
        after(
            0,
            [hp, event] {
                // The handler is looked up on delivery, so one installed or removed after the
                // event was raised still counts.
                if (hp->link_handler_)
                    hp->link_handler_(event);
            },
            "fabric link event " + port.name());
        return;
    }
    // A port that is not a HostPort is taken to be a Target without a run-time check, so a third
    // kind of port would need a branch of its own here.
    auto* t = static_cast<Target*>(&port);
    if (event.kind == LinkEventKind::kLinkUp || event.kind == LinkEventKind::kLoopInitialised)
        after(
            0,
            [this, t] {
                // The link may have dropped again between queueing and running, in which case the
                // target must not begin its logins.
                if (t->link_.up)
                    target_link_up(*this, *t);
            },
            "target link up");
    else if (event.kind == LinkEventKind::kLinkDown)
        target_link_down(*this, *t);
}

void FabricImpl::logout_all(Port& port) {
    Attachment& a = att(port);
    // NPIV logins first, the physical login last (its RSCN pages follow theirs).
    std::vector<PortId> ids;
    for (const NportLogin& l : a.logins)
        if (!l.physical)
            ids.push_back(l.id);
    for (const NportLogin& l : a.logins)
        if (l.physical)
            ids.push_back(l.id);
    // The addresses were copied first because remove_login() erases from the list that would
    // otherwise be iterated.
    for (PortId id : ids)
        remove_login(port, id, true);
    a.logins.clear();
    if (auto* t = dynamic_cast<Target*>(&port))
        t->port_id_ = 0;
    else
        port.port_id_ = 0;
}

// Removes one login together with what hangs on it: authentication state, directory entry, queued
// RSCNs, the targets' memory of the address and, for FCoE, the virtual F_Port. An unknown id is
// ignored.
void FabricImpl::remove_login(Port& port, PortId id, bool rscn) {
    Attachment& a = att(port);
    auto it = std::find_if(a.logins.begin(), a.logins.end(),
                           [id](const NportLogin& l) { return l.id == id; });
    if (it == a.logins.end())
        return;
    // The copy is needed because the erase on the next line destroys the entry, and its name,
    // switch and FCF index are used further down.
    NportLogin gone = *it;
    a.logins.erase(it);
    auth_forget(id);
    if (gone.physical)
        port.port_id_ = 0;
    if (gone.fabric_login) {
        directory.erase(id);
        // An RSCN event already scheduled for this address still runs, but flush_rscn() then finds
        // no entry and returns.
        pending_rscns.erase(id);
        if (rscn)
            rscn_for_port(id, gone.wwpn, gone.sw);
        // Other ports' targets forget logins with this address.
        for (auto& t : targets)
            target_forget_initiator(*t, id);
    }
    // NPIV logins share the VF_Port of the physical login, so removing one of them must leave the
    // F_Port slot occupied.
    if (a.kind == AttachKind::kFcoe && !gone.physical)
        return;
    if (a.kind == AttachKind::kFcoe && gone.physical && gone.sw) {
        // The VF_Port goes with the ENode's fabric login.
        auto fp = a.fcoe_ports.find(gone.fcf_index);
        if (fp != a.fcoe_ports.end()) {
            f_ports[gone.sw][fp->second] = nullptr;
            a.fcoe_ports.erase(fp);
        }
    }
}

// ---- transport ---------------------------------------------------------------------------------

void FabricImpl::record(const Sequence& seq) {
    // Callers record a sequence before faults are applied, so taps and the capture show it as it
    // was sent, including one that is then dropped, corrupted or duplicated. A duplicate is
    // recorded once.
    for (auto& tap : taps)
        tap(seq);
    if (capture)
        capture->write(seq, host.now());
}

// Criteria that are not set match anything, and those that are set must all hold. An empty rule
// therefore matches every sequence.
static bool matches(const FaultMatch& m, const Sequence& s) {
    if (m.s_id && *m.s_id != s.s_id)
        return false;
    if (m.d_id && *m.d_id != s.d_id)
        return false;
    if (m.r_ctl && *m.r_ctl != s.r_ctl)
        return false;
    if (m.type && *m.type != s.type)
        return false;
    if (m.reply && *m.reply != s.from_responder())
        return false;
    if (m.els_command && !(s.is_els_request() && s.command() == *m.els_command))
        return false;
    if (m.ct_command && !(s.is_ct() && !s.from_responder() && s.ct_code() == *m.ct_command))
        return false;
    // In an FCP command the CDB follows the 8-byte LUN and 4 control bytes, so the opcode is byte
    // 12 and at least 13 bytes must be present before it is read.
    if (m.scsi_opcode && !(s.type == fctype::kFcp && s.r_ctl == rctl::kUnsolicitedCmd &&
                           s.payload.size() >= 13 && s.payload[12] == *m.scsi_opcode))
        return false;
    return true;
}

// Returns false if the sequence must not travel on. The first rule that fires decides, and later
// rules neither act nor count it. Delay and duplication are passed back through the reference
// arguments for the caller to carry out.
bool FabricImpl::apply_faults(Port* from, Sequence& seq, Nanoseconds& extra, bool& duplicate) {
    for (FaultEntry& f : faults) {
        if (!matches(f.rule.match, seq))
            continue;
        ++f.seen;
        // With skip 2 and count 1, the first two matches pass, the third is hit, and from the
        // fourth on the rule is exhausted and later rules get their turn. A count of 0 means no
        // limit.
        if (f.seen <= f.rule.skip)
            continue;
        if (f.rule.count && f.hits >= f.rule.count)
            continue;
        ++f.hits;
        switch (f.rule.action) {
            case FaultAction::kDrop:
                return false;
            case FaultAction::kDelay:
                extra += f.rule.delay;
                return true;
            case FaultAction::kDuplicate:
                duplicate = true;
                return true;
            case FaultAction::kCorrupt:
                // When the payload is too short to hold the offset, the destination address is
                // altered instead, so the rule still has an effect. The payload size is never
                // changed.
                if (seq.payload.size() > f.rule.corrupt_offset)
                    seq.payload[f.rule.corrupt_offset] ^= f.rule.corrupt_xor;
                else
                    seq.d_id ^= f.rule.corrupt_xor;
                return true;
            case FaultAction::kReject:
                // Only a port's requests can be answered on behalf of their destination; the
                // fabric's own requests and every reply are simply lost.
                if (from && !seq.from_responder())
                    reject_on_behalf(*from, seq, f.rule);
                return false;
            case FaultAction::kBusy:
                if (from && !seq.from_responder())
                    reject_link_control(*from, seq, rctl::kFBsy, 0, fabric.config().latency);
                return false;
        }
    }
    return true;
}

// Answers in the form the sender expects for its kind of request: LS_RJT for an ELS, a reject CT
// header for a CT request, and F_RJT for anything else. The delay of two latencies covers the way
// there and back. The answers go straight to deliver(), so no fault rule applies to them.
void FabricImpl::reject_on_behalf(Port& from, const Sequence& seq, const FaultRule& rule) {
    Nanoseconds delay = fabric.config().latency * 2;
    if (seq.is_els_request()) {
        Sequence r = els_reply(seq, ls_rjt(rule.reason, rule.explanation), new_xid());
        record(r);
        deliver(from, r, delay);
    } else if (seq.is_ct()) {
        Sequence r =
            ct_reply(seq, ct_header(seq, ct::kReject, rule.reason, rule.explanation), new_xid());
        record(r);
        deliver(from, r, delay);
    } else {
        reject_link_control(from, seq, rctl::kFRjt, rule.reason, delay);
    }
}

void FabricImpl::reject_link_control(Port& to, const Sequence& seq, uint8_t r_ctl, uint8_t reason,
                                     Nanoseconds delay) {
    Sequence r;
    r.r_ctl = r_ctl;
    // The addresses are swapped so the frame seems to come from the destination, and the exchange
    // ids are kept so the sender can match it to its exchange. The responder bit is inverted
    // because the answer comes from the other side of the exchange.
    r.d_id = seq.s_id;
    r.s_id = seq.d_id;
    r.type = 0;
    r.f_ctl = (seq.f_ctl & fctl::kExchangeResponder ? 0 : fctl::kExchangeResponder) |
              fctl::kLastSequence | fctl::kEndSequence;
    r.ox_id = seq.ox_id;
    r.rx_id = seq.rx_id;
    // The reason code belongs in the second byte of the parameter: reason 1 becomes 0x00010000. A
    // busy frame passes 0.
    r.parameter = uint32_t(reason) << 16;
    // Busy frames are counted here too, since they are built by the same function.
    if (auto* hp = dynamic_cast<HostPort*>(&to))
        ++hp->counters_.rejected_by_fabric;
    record(r);
    deliver(to, r, delay);
}

void FabricImpl::transmit(Port& from, Sequence seq) {
    record(seq);
    Nanoseconds extra = 0;
    bool duplicate = false;
    if (!apply_faults(&from, seq, extra, duplicate))
        return;
    // Both copies get the same delay and are routed separately, so each goes through the link,
    // login and zoning checks on its own.
    if (duplicate)
        route(from, seq, extra);
    route(from, std::move(seq), extra);
}

void FabricImpl::send_from_service(Port& to, Sequence seq, Nanoseconds extra) {
    record(seq);
    bool duplicate = false;
    // With no sending port there is nobody to answer, so a reject or busy rule simply loses the
    // sequence.
    if (!apply_faults(nullptr, seq, extra, duplicate))
        return;
    // The service's processing time is added to the travel time, along with any delay from the
    // caller or a fault rule.
    Nanoseconds d = fabric.config().service_latency + fabric.config().latency + extra;
    if (duplicate)
        deliver(to, seq, d);
    deliver(to, std::move(seq), d);
}

void FabricImpl::deliver(Port& to, Sequence seq, Nanoseconds delay) {
    Port* dest = &to;
    after(
        delay,
        [this, dest, seq = std::move(seq)]() mutable {
            // The link is tested on arrival, not on sending, so whatever is in flight when a link
            // drops is lost.
            if (!dest->link_.up)
                return;
            if (auto* hp = dynamic_cast<HostPort*>(dest)) {
                if (att(*hp).kind == AttachKind::kFcoe) {
                    // Tells an FCoE host which FCF the sequence came through: the one behind the
                    // login that owns the D_ID, otherwise the selected one, or 0xFFFF if none is
                    // selected.
                    NportLogin* l = login_of(*hp, seq.d_id);
                    seq.fcf_index = l ? l->fcf_index : hp->selected_fcf_.value_or(0xFFFF);
                }
                if (!hp->run_hook(seq, true))
                    return;
                ++hp->counters_.received;
                if (hp->receiver_)
                    hp->receiver_(seq);
            } else {
                target_receive(*this, *static_cast<Target*>(dest), seq);
            }
        },
        "fabric deliver");
}

// Decides where a sequence goes from the sender's attachment. Undeliverable traffic is answered
// with F_RJT, except on a missing attachment or a dead direct cable, where it disappears silently.
void FabricImpl::route(Port& from, Sequence seq, Nanoseconds extra) {
    if (!from.link_.up)
        return;
    Attachment& a = att(from);
    const FabricConfig& cfg = fabric.config();
    Nanoseconds hop = cfg.latency + extra;

    // Shared by cabled ports, FCoE ports and loops with an FL_Port; sw is the switch on which the
    // sequence enters the fabric.
    auto switched = [&](Switch* sw) {
        if (!sw) {
            reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidDid, hop);
            return;
        }
        // Well-known addresses are handled before the source check below, because a port has to
        // reach the login server while it does not yet own an address.
        if (seq.d_id >= 0xFFFFF0) {
            Port* src = &from;
            PortId d = seq.d_id;
            after(
                hop + cfg.service_latency,
                [this, sw, src, d, seq]() {
                    // The sender may have lost its link while the request was under way, and the
                    // service must not act on a port that is gone.
                    if (!src->link_.up)
                        return;
                    switch (d) {
                        case kFabricLoginServer:
                            login_server(*sw, *src, seq);
                            break;
                        case kFabricController:
                            fabric_controller(*sw, *src, seq);
                            break;
                        case kDirectoryServer:
                            directory_server(*sw, *src, seq);
                            break;
                        case kManagementServer:
                            management_server(*sw, *src, seq);
                            break;
                        default:
                            reject_link_control(*src, seq, rctl::kFRjt, lcrjt::kInvalidDid,
                                                fabric.config().latency);
                    }
                },
                "fabric service");
            return;
        }
        // Ordinary traffic needs a source address that this port obtained by a fabric login. A
        // private loop address does not qualify, so it cannot leave the loop through the switch.
        NportLogin* src_login = login_of(from, seq.s_id);
        if (!src_login || !src_login->fabric_login) {
            reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidSid, hop);
            return;
        }
        NportLogin* dst_login = nullptr;
        Port* dest = owner_of(seq.d_id, sw, &dst_login);
        // An unknown address and one hidden by zoning get the same answer. Zoning compares the
        // names of the two logins, so an NPIV login is judged by its own name and not by that of
        // its physical port.
        if (!dest || !zoned_together(src_login->wwpn, dst_login->wwpn)) {
            reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidDid, hop);
            return;
        }
        deliver(*dest, std::move(seq), hop);
    };

    switch (a.kind) {
        case AttachKind::kNone:
            return;
        case AttachKind::kPointToPoint:
            if (a.peer && a.peer->link_.up)
                deliver(*a.peer, std::move(seq), hop);
            return;
        case AttachKind::kSwitch:
        case AttachKind::kFcoe:
            switched(switch_of(from));
            return;
        case AttachKind::kLoop: {
            Loop& loop = *a.loop;
            PortId area = fl_port_id(loop);
            // A destination is on the loop if its upper 16 bits are zero or equal the FL_Port's.
            // With the FL_Port at 0x010300, both 0x0000E8 and 0x0103E8 are local, while 0x0104E8
            // goes to the switch. Well-known addresses are excluded.
            bool local =
                seq.d_id < 0xFFFFF0 &&
                ((seq.d_id & 0xFFFF00) == 0 || (loop.fl_switch_ && (seq.d_id & 0xFFFF00) == area));
            if (local) {
                // The low byte alone selects the member, so a private and a public address with
                // the same AL_PA reach the same port. The sender itself is left out of the search.
                uint8_t alpa = uint8_t(seq.d_id);
                for (auto& hp : host_ports)
                    if (att(*hp).kind == AttachKind::kLoop && att(*hp).loop == &loop &&
                        hp->link_.up && att(*hp).al_pa == alpa && hp.get() != &from) {
                        deliver(*hp, std::move(seq), hop);
                        return;
                    }
                for (auto& t : targets)
                    if (att(*t).kind == AttachKind::kLoop && att(*t).loop == &loop && t->link_.up &&
                        att(*t).al_pa == alpa && t.get() != &from) {
                        deliver(*t, std::move(seq), hop);
                        return;
                    }
                // On a loop with an FL_Port, AL_PA 0 denotes that port, so the sequence goes on to
                // the switch. Any other address without an owner is rejected here.
                if (!loop.fl_switch_ || alpa != 0) {
                    reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidDid, hop);
                    return;
                }
            }
            if (!loop.fl_switch_) {
                // No FL_Port answers the open: nothing beyond the loop.
                reject_link_control(from, seq, rctl::kFRjt, lcrjt::kInvalidDid, hop);
                return;
            }
            switched(loop.fl_switch_);
            return;
        }
    }
}

// ---- fault hooks, taps, capture -----------------------------------------------------------

FaultId Fabric::add_fault(const FaultRule& rule) {
    // The rule is copied with both counters at zero and appended, and rules are tried in the order
    // they were added. Ids increase with each call, so a removed rule's id does not pass to the
    // next one.
    FaultId id = impl_->next_fault_id++;
    impl_->faults.push_back({id, rule, 0, 0});
    return id;
}

void Fabric::remove_fault(FaultId id) {
    auto& f = impl_->faults;
    f.erase(std::remove_if(f.begin(), f.end(), [id](const FaultEntry& e) { return e.id == id; }),
            f.end());
}

void Fabric::clear_faults() {
    impl_->faults.clear();
}

// Counts the times the rule fired, not the matches passed over by skip. The result is also 0 for
// an unknown id or a rule already removed.
unsigned Fabric::fault_hits(FaultId id) const {
    for (const FaultEntry& e : impl_->faults)
        if (e.id == id)
            return e.hits;
    return 0;
}

void Fabric::add_tap(Tap tap) {
    impl_->taps.push_back(std::move(tap));
}

// Replaces a running capture. If the file cannot be opened the result is false and no capture is
// active, not even the previous one.
bool Fabric::start_capture(const std::string& pcap_path, const CaptureLimits& limits) {
    impl_->capture = Capture::open(pcap_path, limits);
    return impl_->capture != nullptr;
}

CaptureStats Fabric::stop_capture() {
    // The statistics are copied before the reset, which destroys the capture object holding them.
    // Without a running capture they are empty.
    CaptureStats stats = impl_->capture ? impl_->capture->stats() : CaptureStats{};
    impl_->capture.reset();
    return stats;
}

// ---- assertions ----------------------------------------------------------------------------

const NameServerEntry* Fabric::name_server_entry(PortId id, const Switch* sw) const {
    // A null sw stands for the first switch added, which is enough while all switches are joined.
    // With separated fabrics the caller has to name a switch to see the other part.
    if (!sw && !impl_->switches.empty())
        sw = impl_->switches.front().get();
    auto it = impl_->directory.find(id);
    if (it == impl_->directory.end() || !impl_->same_fabric(it->second.sw, sw))
        return nullptr;
    // This points into the directory, so it becomes invalid when the address logs out.
    return &it->second.entry;
}

std::vector<NameServerEntry> Fabric::name_server_entries(const Switch* sw) const {
    if (!sw && !impl_->switches.empty())
        sw = impl_->switches.front().get();
    std::vector<NameServerEntry> out;
    for (const auto& [id, rec] : impl_->directory)
        if (impl_->same_fabric(rec.sw, sw))
            out.push_back(rec.entry);
    return out;
}

const FdmiHba* Fabric::fdmi_hba(Wwn hba_id) const {
    auto it = impl_->fdmi_hbas.find(hba_id);
    return it == impl_->fdmi_hbas.end() ? nullptr : &it->second;
}

const FdmiPort* Fabric::fdmi_port(Wwn port_name) const {
    auto it = impl_->fdmi_ports.find(port_name);
    return it == impl_->fdmi_ports.end() ? nullptr : &it->second;
}

const std::vector<FdmiRequest>& Fabric::fdmi_requests() const {
    return impl_->fdmi_requests;
}

const std::vector<Fabric::RscnRecord>& Fabric::rscn_log() const {
    return impl_->rscn_log;
}

// ---- RSCN ------------------------------------------------------------------------------------

void FabricImpl::queue_rscn(PortId to, uint32_t page) {
    // Collects pages per destination; the first page creates the entry and starts the timer. Pages
    // added before it fires travel in the same RSCN, and a repeated page is stored once.
    PendingRscn& p = pending_rscns[to];
    p.to = to;
    if (std::find(p.pages.begin(), p.pages.end(), page) == p.pages.end())
        p.pages.push_back(page);
    if (!p.event)
        p.event = after(
            fabric.config().service_latency, [this, to] { flush_rscn(to); }, "rscn");
}

void FabricImpl::flush_rscn(PortId to) {
    auto it = pending_rscns.find(to);
    if (it == pending_rscns.end())
        return;
    // The pages are moved out and the entry erased before sending, so a page queued from now on
    // starts a new entry with its own event.
    std::vector<uint32_t> pages = std::move(it->second.pages);
    pending_rscns.erase(it);
    // Registration is checked again when sending. The port may have logged out or cancelled it
    // since the page was queued, and then the pages are discarded.
    auto rec = directory.find(to);
    if (rec == directory.end() || !rec->second.entry.registered_for_rscn)
        return;
    Port& port = *rec->second.port;
    // One RSCN carries up to 127 pages (a 512-byte payload); more go in further RSCNs.
    for (size_t first = 0; first < pages.size(); first += 127) {
        // For 300 pages this gives RSCNs with 127, 127 and 46 pages.
        size_t n = std::min<size_t>(127, pages.size() - first);
        Sequence s;
        s.r_ctl = rctl::kElsRequest;
        s.type = fctype::kEls;
        s.d_id = to;
        s.s_id = kFabricController;
        s.f_ctl = fctl::kRequest;
        s.ox_id = new_xid();
        s.payload.assign(4 + 4 * n, 0);
        s.payload[0] = els::kRscn;
        // Each page is 4 bytes long, and the next field gives the whole payload length: 12 bytes
        // for two pages.
        s.payload[1] = 0x04;
        put16(s.payload, 2, uint16_t(4 + 4 * n));
        std::vector<uint32_t> sent(pages.begin() + first, pages.begin() + first + n);
        for (size_t i = 0; i < n; ++i)
            put32(s.payload, 4 + 4 * i, sent[i]);
        // Logged before fault rules are applied, so an entry proves that the RSCN was generated,
        // not that it arrived.
        rscn_log.push_back({to, sent, host.now()});
        send_from_service(port, std::move(s), 0);
    }
}

// Tells registered ports in the same fabric and a common zone about a change to one address.
// remove_login() calls it after erasing the directory entry, so it needs the name and switch
// passed in.
void FabricImpl::rscn_for_port(PortId affected, Wwn affected_wwpn, Switch* sw, uint8_t qualifier) {
    if (!sw)
        return;
    // The qualifier occupies bits 2 to 5 of the top byte, and the low two bits stay 0 to denote a
    // single port address. Address 0x010200 gives 0x00010200 with qualifier 0 and 0x04010200 with
    // qualifier 1.
    uint32_t page = uint32_t((qualifier & 0x0F) << 2) << 24 | affected;
    for (const auto& [id, rec] : directory) {
        if (id == affected || !rec.entry.registered_for_rscn)
            continue;
        if (rec.entry.scr_function == 2)
            continue;  // N_Port-detected events only
        if (!same_fabric(rec.sw, sw))
            continue;
        // A zero name skips the zoning test, and the event then goes to all otherwise eligible
        // ports.
        if (affected_wwpn && !zoned_together(rec.entry.port_name, affected_wwpn))
            continue;
        queue_rscn(id, page);
    }
}

// Queues one page for the registered ports on the switches in scope. Zoning is not consulted,
// unlike in rscn_for_port(), because such pages concern a domain or the whole fabric and not a
// single port.
void FabricImpl::rscn_broadcast(uint32_t page, const std::vector<Switch*>& scope, PortId except) {
    for (const auto& [id, rec] : directory) {
        if (id == except || !rec.entry.registered_for_rscn || rec.entry.scr_function == 2)
            continue;
        if (std::find(scope.begin(), scope.end(), rec.sw) == scope.end())
            continue;
        queue_rscn(id, page);
    }
}

// The pages are queued, not sent at once, and merge with those already waiting. If the destination
// is not registered when the timer fires, flush_rscn() drops them.
void Fabric::send_rscn(const std::vector<uint32_t>& pages, PortId to) {
    for (uint32_t p : pages)
        impl_->queue_rscn(to, p);
}

void Fabric::send_rscn_to_registered(const std::vector<uint32_t>& pages) {
    // Covers all switches without regard to joined fabrics or zones. queue_rscn() changes
    // pending_rscns and not the directory, so the iteration stays valid.
    for (const auto& [id, rec] : impl_->directory) {
        if (!rec.entry.registered_for_rscn || rec.entry.scr_function == 2)
            continue;
        for (uint32_t p : pages)
            impl_->queue_rscn(id, p);
    }
}

// Delivers a hand-made sequence as if a fabric service had sent it, so taps, capture and fault
// rules apply. A given port overrides the D_ID, which allows sequences with an address the port
// does not own. True means it was accepted; a fault rule can still drop it.
bool Fabric::inject(Sequence sequence, Port* to) {
    if (!to)
        to = find_port(sequence.d_id);
    if (!to || !to->link_up())
        return false;
    impl_->send_from_service(*to, std::move(sequence), 0);
    return true;
}

}  // namespace sim::fabric
