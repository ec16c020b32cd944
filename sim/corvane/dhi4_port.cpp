// The adapter's FC port on the fabric model: creating and attaching the host port, handing
// sequences to it, and taking its receive and link callbacks into the firmware. The only file
// that calls the fabric's HostPort.
#include "sim/corvane/dhi4_adapter.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

namespace fc = sim::fabric;

namespace {
fc::Wwn to_wwn(const std::array<uint8_t, 8>& name) {
    fc::Wwn w = 0;
    for (uint8_t b : name)
        w = (w << 8) | b;
    return w;
}
}  // namespace

fc::HostPortConfig Dhi4Adapter::host_port_config(const std::string& name) const {
    fc::HostPortConfig c;
    c.name = name;
    c.wwpn = to_wwn(config_.wwpn);
    c.wwnn = to_wwn(config_.wwnn);
    c.max_speed_gbps = config_.max_link_speed_gbps;
    return c;
}

std::shared_ptr<fc::HostPort> Dhi4Adapter::create_port(fc::Fabric& fabric,
                                                       const std::string& name) {
    auto port = fabric.add_host_port(host_port_config(name));
    attach_port(port);
    return port;
}

void Dhi4Adapter::attach_port(std::shared_ptr<fc::HostPort> port) {
    if (port_) {
        port_->set_receiver({});
        port_->set_link_handler({});
    }
    port_ = std::move(port);
    if (!port_)
        return;
    port_->set_receiver([this](const fc::Sequence& s) { on_sequence(s); });
    port_->set_link_handler([this](const fc::LinkEvent& e) { on_link_event(e); });
    if (state_.link_enabled && state_.cable_connected)
        port_->enable();
}

bool Dhi4Adapter::send_sequence(fc::Sequence s) {
    if (!port_ || !state_.link_up)
        return false;
    ++state_.stats.sequences_sent;
    return port_->send(std::move(s));
}

}  // namespace sim::corvane
