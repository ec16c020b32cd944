// Arbitrated loops: loop initialisation (AL_PA assignment in LIFA/LIPA/LIHA/LISA order, the
// positional map), public loops behind an FL_Port (FAN after initialisation) and LIP. Routing
// on the loop is fabric.cpp's; logins are the login server's and the targets'.
#include <algorithm>
#include <array>

#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

namespace {

// The 127 valid AL_PAs in priority order (0x00 is the FL_Port's).
constexpr std::array<uint8_t, 127> kAlpas = {
    0x00, 0x01, 0x02, 0x04, 0x08, 0x0F, 0x10, 0x17, 0x18, 0x1B, 0x1D, 0x1E, 0x1F, 0x23, 0x25, 0x26,
    0x27, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x39, 0x3A, 0x3C,
    0x43, 0x45, 0x46, 0x47, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56,
    0x59, 0x5A, 0x5C, 0x63, 0x65, 0x66, 0x67, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x71, 0x72, 0x73,
    0x74, 0x75, 0x76, 0x79, 0x7A, 0x7C, 0x80, 0x81, 0x82, 0x84, 0x88, 0x8F, 0x90, 0x97, 0x98, 0x9B,
    0x9D, 0x9E, 0x9F, 0xA3, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB1, 0xB2, 0xB3,
    0xB4, 0xB5, 0xB6, 0xB9, 0xBA, 0xBC, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE,
    0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD9, 0xDA, 0xDC, 0xE0, 0xE1, 0xE2, 0xE4, 0xE8, 0xEF};

bool valid_nl_alpa(uint8_t a) {
    return a != 0x00 && std::find(kAlpas.begin(), kAlpas.end(), a) != kAlpas.end();
}

}  // namespace

std::vector<uint8_t> Loop::loop_map() const {
    std::vector<uint8_t> map;
    if (fl_switch_)
        map.push_back(0x00);
    FabricImpl& impl = fabric_.impl();
    for (Port* p : impl.loop_members[const_cast<Loop*>(this)])
        if (p->link_up())
            map.push_back(impl.att(*p).al_pa);
    return map;
}

void Loop::lip() {
    fabric_.impl().loop_reinitialise(*this, nullptr, nullptr);
}

// Re-initialises the loop after a port joined or left, an FL_Port appeared, or a LIP: every
// participating port keeps its previous AL_PA when it can, else takes its hard address, else
// the lowest free one. Ports whose address changed lose their fabric logins.
void FabricImpl::loop_reinitialise(Loop& loop, Port* joined, Port* left) {
    // Ports already on the loop take part, and the one whose link is coming up.
    std::vector<Port*> participants;
    for (Port* p : loop_members[&loop])
        if (p != left && p->enabled_ && (p->link_.up || p == joined))
            participants.push_back(p);

    std::set<uint8_t> used;
    if (loop.fl_switch_)
        used.insert(0x00);
    std::map<Port*, uint8_t> chosen;
    for (Port* p : participants) {  // previously acquired addresses
        uint8_t a = att(*p).al_pa;
        if (p->link_.up && valid_nl_alpa(a) && !used.count(a)) {
            chosen[p] = a;
            used.insert(a);
        }
    }
    for (Port* p : participants) {  // hard addresses
        if (chosen.count(p))
            continue;
        uint8_t a = p->hard_al_pa_;
        if (valid_nl_alpa(a) && !used.count(a)) {
            chosen[p] = a;
            used.insert(a);
        }
    }
    for (Port* p : participants) {  // soft addresses
        if (chosen.count(p))
            continue;
        for (uint8_t a : kAlpas)
            if (a != 0x00 && !used.count(a)) {
                chosen[p] = a;
                used.insert(a);
                break;
            }
    }

    std::vector<uint8_t> map;
    if (loop.fl_switch_)
        map.push_back(0x00);
    for (Port* p : participants)
        if (chosen.count(p))
            map.push_back(chosen[p]);

    Topology topology = loop.fl_switch_ ? Topology::kPublicLoop : Topology::kPrivateLoop;
    for (Port* p : participants) {
        Attachment& a = att(*p);
        if (!chosen.count(p))
            continue;  // no AL_PA left: the port does not participate
        bool was_up = p->link_.up;
        uint8_t old = a.al_pa;
        if (was_up && old != chosen[p])
            logout_all(*p);
        if (NportLogin* l = physical_login(*p); l && !l->fabric_login && loop.fl_switch_)
            logout_all(*p);  // the loop became public: private addresses end
        if (NportLogin* l = physical_login(*p); l && l->fabric_login && !loop.fl_switch_)
            logout_all(*p);  // the FL_Port went away
        a.al_pa = chosen[p];
        p->link_ = {true, topology, std::min(p->max_speed_gbps_, loop.config_.speed_gbps), a.al_pa,
                    map};
        LinkEvent e;
        e.kind = was_up ? LinkEventKind::kLoopInitialised : LinkEventKind::kLinkUp;
        e.link = p->link_;
        raise_link_event(*p, e);
    }

    if (!loop.fl_switch_)
        return;
    // The rest of the fabric learns that the loop's area may have changed.
    PortId fl_id = fl_port_id(loop);
    rscn_broadcast(uint32_t(1) << 24 | fl_id, component(loop.fl_switch_), 0);
    // The FL_Port tells every NL_Port that kept its fabric login where the fabric is.
    for (Port* p : participants) {
        NportLogin* l = physical_login(*p);
        if (!l || !l->fabric_login)
            continue;
        Sequence fan;
        fan.r_ctl = rctl::kElsRequest;
        fan.type = fctype::kEls;
        fan.d_id = l->id;
        fan.s_id = kFabricLoginServer;
        fan.f_ctl = fctl::kRequest;
        fan.ox_id = new_xid();
        fan.payload.assign(24, 0);
        fan.payload[0] = els::kFan;
        put24(fan.payload, 5, fl_id);
        put64(fan.payload, 8, loop.fl_switch_->fabric_port_name(loop.fl_port_));
        put64(fan.payload, 16, loop.fl_switch_->fabric_name());
        send_from_service(*p, std::move(fan));
    }
}

}  // namespace sim::fabric
