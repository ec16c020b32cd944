// The adapter's link state machine: INIT_LINK turns the transmitter on, the fabric port says
// when the link is up and how (topology, speed, AL_PA, loop map), the cable can be pulled by a
// test, and every change is announced with a new event tag and an FC link attention
// (asynchronous event code 16) that READ_TOPOLOGY then describes. Open exchanges end with a
// link-down local reject when the link drops.
#include <algorithm>
#include <vector>

#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

// INIT_LINK: the transmitter goes on. A link that is up is reset: it goes down at once and
// comes back when the fabric has brought it up again.
void Dhi4Adapter::start_link() {
    state_.link_enabled = true;
    if (!fabric_.port() || !state_.cable_connected)
        return;
    if (state_.link_up) {
        drop_link();
        fabric_.port()->disable();
    }
    fabric_.port()->enable();
}

// The fabric reports the link; the firmware brings its own link up only when the driver has
// initialised it, the cable is in and the attachment fits INIT_LINK's topology selection.
void Dhi4Adapter::on_link_event(const fc::LinkEvent& event) {
    if (config_.fcoe) {
        on_fcoe_link_event(event);
        return;
    }
    switch (event.kind) {
        case fc::LinkEventKind::kLinkUp:
        case fc::LinkEventKind::kLoopInitialised: {
            if (!state_.link_enabled || !state_.cable_connected || state_.hung)
                return;
            bool loop = event.link.topology == fc::Topology::kPrivateLoop ||
                        event.link.topology == fc::Topology::kPublicLoop;
            uint16_t select = state_.init_link_flags & 0x0406;
            if ((select == 0x0002 && loop) || (select == 0x0004 && !loop))
                return;
            state_.topology = loop ? 2 : 1;
            state_.al_pa = loop ? event.link.al_pa : 0;
            state_.loop_map = loop ? event.link.loop_map : std::vector<uint8_t>{};
            unsigned speed =
                event.link.speed_gbps ? event.link.speed_gbps : config_.link_speed_gbps;
            state_.speed_gbps = uint8_t(std::min<unsigned>(speed, config_.max_link_speed_gbps));
            state_.link_up = true;  // a LIP while up is one more attention, the link staying up
            link_changed(true);
            return;
        }
        case fc::LinkEventKind::kLinkDown:
            drop_link();
            return;
        default:
            return;  // FCF events concern FCoE ports only
    }
}

// A new event tag and the FC link attention: byte 1 attention type, byte 2 topology, byte 3
// speed in Gb/s, bytes 6-7 the logical speed in units of 10 Mb/s.
void Dhi4Adapter::link_changed(bool up) {
    ++state_.event_tag;
    if (!up) {
        std::vector<uint16_t> open;
        for (auto& [xri, x] : state_.exchanges)
            open.push_back(xri);
        for (uint16_t xri : open)
            complete_exchange(xri, kWcLocalReject, 0, kLrLinkDown, false);
        state_.nport_id = 0;
    }
    if (config_.fcoe) {
        post_link_state(up ? kLinkLogicalUp : kLinkPhysicalDown);
        return;
    }
    uint32_t word0 = (uint32_t(up ? kFcLinkUp : kFcLinkDown) << 8) |
                     (uint32_t(up ? state_.topology : 0) << 16) |
                     (uint32_t(up ? state_.speed_gbps : 0) << 24);
    uint32_t word1 = uint32_t(up ? state_.speed_gbps * 100u : 0u) << 16;
    post_async(kAsyncFcLink, 0, word0, word1);
}

// A link that is up goes down: its open exchanges end and the attention is posted. Nothing
// happens when the link is down already.
void Dhi4Adapter::drop_link() {
    if (!state_.link_up)
        return;
    state_.link_up = false;
    link_changed(false);
}

void Dhi4Adapter::post_link_attention(uint8_t type, uint8_t topology, uint8_t extra) {
    ++state_.event_tag;
    uint32_t word0 =
        (uint32_t(type) << 8) | (uint32_t(topology) << 16) | (uint32_t(state_.speed_gbps) << 24);
    uint32_t word1 = (uint32_t(extra & 0x7F) << 8) | (uint32_t(state_.speed_gbps * 100u) << 16);
    post_async(kAsyncFcLink, 0, word0, word1);
}

void Dhi4Adapter::set_cable(bool connected) {
    state_.cable_connected = connected;
    if (!fabric_.port())
        return;
    if (!connected) {
        fabric_.port()->disable();
        drop_link();
        return;
    }
    if (state_.link_enabled)
        fabric_.port()->enable();
}

}  // namespace sim::corvane
