// Link state of the simulated DHI-2/3 adapter: INIT_LINK turns the transmitter on, the fabric
// reports the link, the firmware takes a new event tag, holds FCP traffic until CLEAR_LA and
// raises the link attention (HA bit 29) that READ_TOPOLOGY answers.
#include <algorithm>

#include "sim/corvane/dhi23_adapter.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

using namespace dhi23;
namespace fc = sim::fabric;

void Dhi23Adapter::start_link() {
    state_.link_enabled = true;
    if (!fabric_.port() || !cable_connected_)
        return;
    if (state_.link_up) {
        state_.link_up = false;
        link_attention();
        fabric_.disable();
    }
    fabric_.enable();
}

void Dhi23Adapter::on_link_event(const fc::LinkEvent& event) {
    switch (event.kind) {
        case fc::LinkEventKind::kLinkUp:
        case fc::LinkEventKind::kLoopInitialised: {
            if (!state_.link_enabled || !cable_connected_ || state_.halted)
                return;
            bool loop = event.link.topology == fc::Topology::kPrivateLoop ||
                        event.link.topology == fc::Topology::kPublicLoop;
            uint16_t select =
                state_.init_link_flags & (kLinkPointToPoint | kLinkLoop | kLinkAutoTopology);
            if ((select == kLinkPointToPoint && loop) || (select == kLinkLoop && !loop))
                return;
            state_.topology = loop ? 2 : 1;
            state_.al_pa = loop ? event.link.al_pa : 0;
            state_.loop_map = loop ? event.link.loop_map : std::vector<uint8_t>{};
            unsigned speed =
                event.link.speed_gbps ? event.link.speed_gbps : config_.link_speed_gbps;
            state_.speed_gbps = uint8_t(std::min<unsigned>(speed, config_.max_link_speed_gbps));
            state_.link_up = true;
            link_attention();
            return;
        }
        case fc::LinkEventKind::kLinkDown:
            if (!state_.link_up)
                return;
            state_.link_up = false;
            link_attention();
            return;
        default:
            return;
    }
}

// A new event tag, the held traffic and the attention. A link that went down also ends every
// open exchange with local reject 0x1A and forgets the N_Port ID.
void Dhi23Adapter::link_attention() {
    ++state_.event_tag;
    state_.traffic_held = true;
    if (!state_.link_up) {
        drop_exchanges(kLrLinkDown);
        state_.nport_id = 0;
    }
    set_attention(kHaLink);
}

void Dhi23Adapter::drop_exchanges(uint8_t reason) {
    std::vector<uint16_t> open;
    for (auto& [ox_id, x] : state_.exchanges)
        open.push_back(ox_id);
    for (uint16_t ox_id : open)
        complete_exchange(ox_id, kStatusLocalReject, reason);
}

void Dhi23Adapter::set_cable(bool connected) {
    cable_connected_ = connected;
    if (!connected) {
        fabric_.disable();
        if (state_.link_up) {
            state_.link_up = false;
            link_attention();
        }
        return;
    }
    if (state_.link_enabled)
        fabric_.enable();
}

// ---- the fabric side ---------------------------------------------------------------------------

std::shared_ptr<fc::HostPort> Dhi23Adapter::create_port(fc::Fabric& fabric,
                                                        const std::string& name) {
    auto port = fabric.add_host_port(
        FabricAttachment::port_config(name, config_.names, config_.max_link_speed_gbps));
    attach_port(port);
    return port;
}

void Dhi23Adapter::attach_port(std::shared_ptr<fc::HostPort> port) {
    fabric_.attach(
        std::move(port), [this](const fc::Sequence& s) { on_sequence(s); },
        [this](const fc::LinkEvent& e) { on_link_event(e); },
        state_.link_enabled && cable_connected_);
}

bool Dhi23Adapter::send_sequence(fc::Sequence s) {
    if (!fabric_.port() || !state_.link_up)
        return false;
    ++state_.stats.sequences_sent;
    return fabric_.send(std::move(s));
}

}  // namespace sim::corvane
