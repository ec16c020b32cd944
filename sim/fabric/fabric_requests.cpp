// Requests the fabric originates towards a port on its own: RDP, RLIR, EVFP and any other
// link service from the F_Port, the ABTS of the last of them, and the LOGOs of the fabric and of
// the name server. Their answers come back to the login
// server's gate and are consumed there. RSCN is fabric.cpp's; AUTH_ELS is dhchap_peer.cpp's.
#include "sim/fabric/fabric_impl.h"
#include "sim/fabric/wire.h"

namespace sim::fabric {

using namespace wire;

Sequence fabric_request(FabricImpl& impl, PortId to, std::vector<uint8_t> payload) {
    Sequence s;
    s.r_ctl = rctl::kElsRequest;
    s.type = fctype::kEls;
    s.d_id = to;
    s.s_id = kFabricLoginServer;
    s.f_ctl = fctl::kRequest;
    s.ox_id = impl.new_xid();
    s.payload = std::move(payload);
    impl.last_requests[to] = s;
    return s;
}

void Fabric::send_rdp(PortId to) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    // RDP request: command, descriptor list length, N_Port_ID descriptor of the port asked.
    Bytes p(20, 0);
    p[0] = els::kRdp;
    put32(p, 4, 12);
    put32(p, 8, 0x00000003);
    put32(p, 12, 4);
    put24(p, 17, to);
    impl_->send_from_service(*port, fabric_request(*impl_, to, std::move(p)));
}

void Fabric::send_rlir(PortId to, uint8_t incident_qualifier, uint8_t incident_code) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    NportLogin* l = impl_->login_of(*port, to);
    Switch* sw = l ? l->sw : nullptr;
    // RLIR with a common link incident record: format, qualifier, code, then the incident
    // port's and the connected port's names.
    Bytes p(40, 0);
    p[0] = els::kRlir;
    p[4] = 0x18;  // common link incident record format
    p[8] = incident_qualifier;
    p[9] = incident_code;
    if (sw) {
        put64(p, 16, sw->fabric_port_name(l->f_port));
        put64(p, 24, sw->switch_name());
    }
    put64(p, 32, port->wwpn());
    impl_->send_from_service(*port, fabric_request(*impl_, to, std::move(p)));
}

void Fabric::send_evfp(PortId to) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    NportLogin* l = impl_->login_of(*port, to);
    // EVFP SYNC: header (command, flags, message code, version, length, transaction), then
    // the switch's core name and the virtual fabric identifiers it offers (VF_ID 1).
    Bytes p(32, 0);
    p[0] = els::kEvfp;
    p[2] = 0x01;
    p[3] = 0x01;
    put32(p, 4, 20);
    put32(p, 8, impl_->new_xid());
    if (l && l->sw)
        put64(p, 12, l->sw->switch_name());
    put16(p, 20, 1);
    impl_->send_from_service(*port, fabric_request(*impl_, to, std::move(p)));
}

void Fabric::send_els(PortId to, uint8_t command) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    Bytes p(4, 0);
    p[0] = command;
    impl_->send_from_service(*port, fabric_request(*impl_, to, std::move(p)));
}

bool Fabric::abort_last_request(PortId to) {
    Port* port = find_port(to);
    auto last = impl_->last_requests.find(to);
    if (!port || !port->link_up() || last == impl_->last_requests.end())
        return false;
    Sequence abts;
    abts.r_ctl = rctl::kBlsAbts;
    abts.type = fctype::kBls;
    abts.d_id = to;
    abts.s_id = last->second.s_id;
    abts.f_ctl = fctl::kEndSequence | fctl::kSequenceInitiative;  // from the exchange's originator
    abts.ox_id = last->second.ox_id;
    abts.rx_id = kUnassignedXid;
    impl_->send_from_service(*port, std::move(abts));
    return true;
}

void Fabric::send_fabric_logo(PortId to) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    NportLogin* l = impl_->login_of(*port, to);
    if (!l || !l->fabric_login)
        return;
    Bytes p(16, 0);
    p[0] = els::kLogo;
    put24(p, 5, kFabricLoginServer);
    put64(p, 8, l->sw->fabric_port_name(l->f_port));
    impl_->send_from_service(*port, fabric_request(*impl_, to, std::move(p)));
    if (l->physical)
        impl_->logout_all(*port);
    else
        impl_->remove_login(*port, to, true);
}

// The name server ends the port's login to it: the port keeps its address and its
// registrations, but the directory answers no request of it before a new PLOGI.
void Fabric::send_name_server_logo(PortId to) {
    Port* port = find_port(to);
    if (!port || !port->link_up())
        return;
    NportLogin* l = impl_->login_of(*port, to);
    if (!l || !l->ns_login)
        return;
    Bytes p(16, 0);
    p[0] = els::kLogo;
    put24(p, 5, kDirectoryServer);
    if (l->sw)
        put64(p, 8, l->sw->switch_name());
    Sequence s = fabric_request(*impl_, to, std::move(p));
    s.s_id = kDirectoryServer;
    l->ns_login = false;
    impl_->send_from_service(*port, std::move(s));
}

}  // namespace sim::fabric
