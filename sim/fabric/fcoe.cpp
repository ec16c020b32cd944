// FCoE networks and their forwarders (FCF): the FCF table an ENode reads, FCF found, lost and
// changed events, and clear virtual link. FIP frames are not modelled; the login server
// treats an FCoE port's FLOGI as arriving on a virtual F_Port of the selected FCF's switch.
#include <algorithm>
#include <stdexcept>

#include "sim/fabric/fabric_impl.h"

namespace sim::fabric {

namespace {

// Keeps the forwarders of an FCoE network and carries changes in them to the host ports attached
// there. A forwarder is a record plus the switch behind it, owned by its network. One helper walks
// the fabric's host ports and ends their logins through a given index; the other walks them again
// and raises a link event. Where a change calls for both, the logins are removed before the event
// is raised.
void notify(FabricImpl& impl, FcoeNetwork& net, LinkEventKind kind, uint16_t index,
            std::vector<PortId> ports = {}, HostPort* only = nullptr) {
    for (auto& hp : impl.host_ports) {
        if (only && hp.get() != only)
            continue;
        Attachment& a = impl.att(*hp);
        // A port whose link is down is passed over like one on another network, and nothing here
        // keeps the event for when the link returns.
        if (a.kind != AttachKind::kFcoe || a.fcoe != &net || !hp->link_up())
            continue;
        LinkEvent e;
        e.kind = kind;
        e.link = hp->link();
        e.fcf_index = index;
        e.ports = ports;
        impl.raise_link_event(*hp, e);
    }
}

// Every virtual link through FCF `index` ends (implicit logout, RSCN).
void drop_links(FabricImpl& impl, FcoeNetwork& net, uint16_t index) {
    for (auto& hp : impl.host_ports) {
        Attachment& a = impl.att(*hp);
        if (a.kind != AttachKind::kFcoe || a.fcoe != &net)
            continue;
        // The IDs are copied out in two passes, virtual ports before the physical login, so that
        // no loop over a.logins is still running when remove_login is called.
        std::vector<PortId> ids;
        for (const NportLogin& l : a.logins)
            if (l.fcf_index == index && !l.physical)
                ids.push_back(l.id);
        for (const NportLogin& l : a.logins)
            if (l.fcf_index == index && l.physical)
                ids.push_back(l.id);
        for (PortId id : ids)
            impl.remove_login(*hp, id, true);
    }
}

}  // namespace

FcoeNetwork::FcoeNetwork(Fabric& fabric, std::string name)
    : fabric_(fabric), name_(std::move(name)) {}
FcoeNetwork::~FcoeNetwork() = default;

Fcf::Fcf(FcoeNetwork& network, Switch& sw, const FcfConfig& config)
    : network_(network), switch_(&sw) {
    record_.index = config.index;
    record_.priority = config.priority;
    record_.fc_map = config.fc_map & 0xFFFFFF;
    // VLAN v is bit v % 8 of byte v / 8: 1002 sets bit 2 of byte 125. Numbers from 4096 up are
    // ignored, since they would fall past the last byte, 511.
    for (uint16_t v : config.vlans)
        if (v < 4096)
            record_.vlan_bitmap[v / 8] |= uint8_t(1u << (v % 8));
    record_.mac = config.mac;
    record_.fabric_name = sw.fabric_name();
    record_.switch_name = sw.switch_name();
    record_.fka_adv_period_ms = config.fka_adv_period_ms;
    record_.available = config.available;
    record_.valid = config.valid;
}

Fcf& FcoeNetwork::add_fcf(Switch& sw, const FcfConfig& config) {
    // The index is the key for lookup and removal, so a second forwarder with the same one is
    // refused before anything is stored.
    if (fcf(config.index))
        throw std::invalid_argument("duplicate FCF index");
    fcfs_.push_back(std::unique_ptr<Fcf>(new Fcf(*this, sw, config)));
    Fcf& f = *fcfs_.back();
    // A forwarder added as invalid or unavailable is stored without an event.
    if (f.record().valid && f.record().available)
        notify(fabric_.impl(), *this, LinkEventKind::kFcfFound, config.index);
    return f;
}

Fcf* FcoeNetwork::fcf(uint16_t index) {
    for (auto& f : fcfs_)
        if (f->record_.index == index) {
            // The constructor took a copy of the fabric name; copying it again here makes the
            // record follow the switch if its fabric name has changed since.
            f->record_.fabric_name = f->switch_->fabric_name();
            return f.get();
        }
    return nullptr;
}

std::vector<Fcf*> FcoeNetwork::fcfs() const {
    std::vector<Fcf*> out;
    for (auto& f : fcfs_)
        out.push_back(f.get());
    return out;
}

void FcoeNetwork::remove_fcf(uint16_t index) {
    auto it = std::find_if(fcfs_.begin(), fcfs_.end(),
                           [index](const auto& f) { return f->record_.index == index; });
    if (it == fcfs_.end())
        return;
    FabricImpl& impl = fabric_.impl();
    drop_links(impl, *this, index);
    // This destroys the Fcf, so references and pointers to it end here. The event below uses only
    // the index, which was passed by value.
    fcfs_.erase(it);
    notify(impl, *this, LinkEventKind::kFcfLost, index);
}

void Fcf::set_available(bool available) {
    // Setting the value it already has does nothing, so no second found or lost event is raised.
    if (record_.available == available)
        return;
    record_.available = available;
    FabricImpl& impl = network_.fabric_.impl();
    if (!available)
        drop_links(impl, network_, record_.index);
    notify(impl, network_, available ? LinkEventKind::kFcfFound : LinkEventKind::kFcfLost,
           record_.index);
}

void Fcf::set_valid(bool valid) {
    if (record_.valid == valid)
        return;
    record_.valid = valid;
    FabricImpl& impl = network_.fabric_.impl();
    if (!valid)
        drop_links(impl, network_, record_.index);
    notify(impl, network_, valid ? LinkEventKind::kFcfFound : LinkEventKind::kFcfLost,
           record_.index);
}

void Fcf::set_priority(uint8_t priority) {
    record_.priority = priority;
    notify(network_.fabric_.impl(), network_, LinkEventKind::kFcfChanged, record_.index);
}

void Fcf::set_fc_map(uint32_t fc_map) {
    record_.fc_map = fc_map & 0xFFFFFF;
    notify(network_.fabric_.impl(), network_, LinkEventKind::kFcfChanged, record_.index);
}

void Fcf::clear_virtual_links(HostPort& port, std::vector<PortId> ids) {
    FabricImpl& impl = network_.fabric_.impl();
    Attachment& a = impl.att(port);
    if (a.kind != AttachKind::kFcoe || a.fcoe != &network_)
        return;
    // An empty list means each login the port holds through this forwarder. The list is filled in
    // here because the event below reports it.
    if (ids.empty())
        for (const NportLogin& l : a.logins)
            if (l.fcf_index == record_.index)
                ids.push_back(l.id);
    // Virtual ports first; the physical virtual link, when named, last.
    std::stable_sort(ids.begin(), ids.end(), [&](PortId x, PortId y) {
        NportLogin* lx = impl.login_of(port, x);
        NportLogin* ly = impl.login_of(port, y);
        // An ID without a login counts as not virtual, like the physical one, and keeps its given
        // order: {physical, virtual} becomes {virtual, physical}.
        return (lx && !lx->physical) && !(ly && !ly->physical);
    });
    for (PortId id : ids)
        impl.remove_login(port, id, true);
    notify(impl, network_, LinkEventKind::kClearVirtualLinks, record_.index, ids, &port);
}

}  // namespace sim::fabric
