// The adapter's FC port on the fabric model: the host port with the adapter's names, and the
// receive and link callbacks into the firmware. The shared fabric attachment calls HostPort.
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

namespace fc = sim::fabric;

fc::HostPortConfig Dhi4Adapter::host_port_config(const std::string& name) const {
    return FabricAttachment::port_config(name, {config_.wwpn, config_.wwnn},
                                         config_.max_link_speed_gbps);
}

std::shared_ptr<fc::HostPort> Dhi4Adapter::create_port(fc::Fabric& fabric,
                                                       const std::string& name) {
    auto port = fabric.add_host_port(host_port_config(name));
    attach_port(port);
    return port;
}

void Dhi4Adapter::attach_port(std::shared_ptr<fc::HostPort> port) {
    fabric_.attach(
        std::move(port), [this](const fc::Sequence& s) { on_sequence(s); },
        [this](const fc::LinkEvent& e) { on_link_event(e); },
        state_.link_enabled && state_.cable_connected);
}

bool Dhi4Adapter::send_sequence(fc::Sequence s) {
    if (!fabric_.port() || !state_.link_up)
        return false;
    ++state_.stats.sequences_sent;
    return fabric_.send(std::move(s));
}

}  // namespace sim::corvane
