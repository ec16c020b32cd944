// Virtual ports of the Tavrin firmware: FDISC for each enabled VP, the port-ID acquisition
// reports, and the VP modify and VP control entries. Logins and frames of a VP use its N_Port
// ID through own_id(); the rest of the FC port is fc_port.cpp's.
#include <algorithm>
#include <cstring>

#include "sim/tavrin/impl.h"

namespace sim::tavrin {

// Giving a virtual port its N_Port ID starts with a modify or control entry that marks its record
// in s.vps enabled; acquire_vp then sends an FDISC, and the accept fills in the ID. The outcome
// goes to the driver through report_id, with status 0 for success and 1 for failure. report_id
// recounts the enabled and acquired VPs from s.vps on each call, so a record has to be updated
// before it is reported. Disabling clears the record and the VP's login states without waiting for
// the fabric's answer.
void TavrinAdapter::Impl::report_id(uint16_t index, uint8_t status, uint8_t format) {
    std::vector<uint8_t> e(kEntrySize, 0);
    e[entry::kType] = entry::kReportIdAcquisition;
    e[entry::kCount] = 1;
    unsigned setup = 0, acquired = 0;
    for (const auto& [i, vp] : s.vps) {
        setup += vp.enabled ? 1 : 0;
        acquired += vp.acquired ? 1 : 0;
    }
    e[8] = static_cast<uint8_t>(setup);
    e[9] = static_cast<uint8_t>(acquired);
    e[10] = static_cast<uint8_t>(index);
    e[11] = status;
    wr_port_id(&e[12], own_id(index));
    e[15] = format;
    post_response(0, std::move(e));
}

void TavrinAdapter::Impl::acquire_vp(uint16_t index) {
    auto it = s.vps.find(index);
    if (it == s.vps.end())
        return;
    // With the link down or the topology at 0xFF the request ends silently; on a link that cannot
    // take an FDISC it fails at once with status 1.
    if (!link_up || s.topology != topology::kFabric || !s.fabric_npiv) {
        if (link_up && s.topology != 0xFF)
            report_id(index, 1, 1);
        return;
    }
    // The source ID is 0 because the VP has no port ID yet. The fabric addresses its accept to the
    // ID it assigns, which is why reply.d_id becomes the VP's port ID below.
    Sequence fdisc =
        request_sequence(rctl::kElsRequest, fctype::kEls, fabric::kFabricLoginServer, 0);
    fdisc.payload = service_parameters(els::kFdisc, 0);
    std::memcpy(&fdisc.payload[20], it->second.port_name.data(), 8);
    std::memcpy(&fdisc.payload[28], it->second.node_name.data(), 8);
    originate(
        fdisc,
        [this, index](const Sequence& reply) {
            end_exchange(reply.ox_id);
            // The reply arrives later, so the record is looked up again by index; a VP that is
            // gone by then gets no report.
            auto vp = s.vps.find(index);
            if (vp == s.vps.end())
                return;
            if (reply.is_els_reply() && reply.command() == els::kLsAcc) {
                vp->second.acquired = true;
                vp->second.port_id = reply.d_id;
                // The F_Port as this VP sees it, from the FDISC accept's port and node names.
                if (reply.payload.size() >= 36) {
                    RemotePort fp;
                    fp.handle = handle::kFabricPort;
                    fp.port_id = fabric::kFabricLoginServer;
                    std::memcpy(fp.port_name.data(), &reply.payload[20], 8);
                    std::memcpy(fp.node_name.data(), &reply.payload[28], 8);
                    fp.login_state = 6;
                    fp.vp = index;
                    // The VP index is part of the key, so each VP keeps its own entry for the same
                    // F_Port handle, and a repeated FDISC replaces only that one.
                    s.ports[port_key(handle::kFabricPort, index)] = fp;
                }
                report_id(index, 0, 1);
            } else {
                report_id(index, 1, 1);
            }
        },
        2 * kSecond, [this, index] { report_id(index, 1, 1); });
}

void TavrinAdapter::Impl::execute_vp_modify(const uint8_t* e,
                                            std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> st(e, e + kEntrySize);
    st[entry::kStatus] = 0;
    uint8_t command = e[12];
    uint16_t index = e[14];
    if (index == 0 || !fam.multi_queue) {
        put_le16(&st[10], 0x0001);
        done(st);
        return;
    }
    // Each queued status refuses one entry and is used up by it, before the VP record is touched.
    if (!f.vp_modify_statuses.empty()) {  // refused (9: the firmware asks for a retry)
        put_le16(&st[10], f.vp_modify_statuses.front());
        f.vp_modify_statuses.pop_front();
        done(st);
        return;
    }
    // Indexing creates the record on first use, so a modify entry can define a VP as well as
    // change one.
    VirtualPort& vp = s.vps[index];
    vp.index = index;
    vp.options = e[16];
    std::memcpy(vp.port_name.data(), e + 20, 8);
    std::memcpy(vp.node_name.data(), e + 28, 8);
    // Only the low 12 bits are kept: 0x3005 is stored as 0x005.
    vp.vf_id = le16(e + 56) & 0x0FFF;
    vp.enabled = command == 1;
    put_le16(&st[10], 0);
    // The entry completes before the FDISC starts, because acquire_vp can report a failure
    // immediately and the driver should see the modify status ahead of the acquisition report.
    done(st);
    if (vp.enabled && link_up)
        acquire_vp(index);
}

void TavrinAdapter::Impl::execute_vp_control(const uint8_t* e,
                                             std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> st(e, e + kEntrySize);
    st[entry::kStatus] = 0;
    uint16_t command = le16(e + 12);
    std::vector<uint16_t> indexes;
    // VP n is bit (n - 1) % 16 of the little-endian word (n - 1) / 16 from offset 16: VP 2 is 0x02
    // in byte 16, VP 17 is 0x01 in byte 18.
    for (uint16_t n = 1; n <= 256; ++n) {
        uint16_t word = le16(e + 16 + 2 * ((n - 1) / 16));
        if (n <= (fam.multi_queue ? 256 : 128) && 16 + 2 * ((n - 1) / 16) < 48 &&
            (word >> ((n - 1) % 16)) & 1)
            indexes.push_back(n);
    }
    for (uint16_t index : indexes) {
        auto it = s.vps.find(index);
        if (it == s.vps.end())
            continue;
        // Command 0 enables, and a VP that already holds an ID sends no second FDISC; other values
        // go on to the disable steps.
        if (command == 0) {
            it->second.enabled = true;
            if (link_up && !it->second.acquired)
                acquire_vp(index);
            continue;
        }
        // Disable: the VP logs out of the fabric and its logins end.
        if (it->second.acquired && link_up && a.port_) {
            // The LOGO carries the VP's ID as source and, high byte first, in payload bytes 5 to
            // 7, so it has to be built before port_id is cleared below.
            Sequence logo = request_sequence(rctl::kElsRequest, fctype::kEls,
                                             fabric::kFabricLoginServer, it->second.port_id);
            logo.payload.assign(16, 0);
            logo.payload[0] = els::kLogo;
            logo.payload[5] = static_cast<uint8_t>(it->second.port_id >> 16);
            logo.payload[6] = static_cast<uint8_t>(it->second.port_id >> 8);
            logo.payload[7] = static_cast<uint8_t>(it->second.port_id);
            std::memcpy(&logo.payload[8], it->second.port_name.data(), 8);
            originate(
                logo, [this](const Sequence& reply) { end_exchange(reply.ox_id); }, 2 * kSecond,
                nullptr);
        }
        it->second.enabled = false;
        it->second.acquired = false;
        it->second.port_id = 0;
        // The entries stay in s.ports with login state 0; this includes the F_Port entry that the
        // FDISC accept made.
        for (auto& [key, rp] : s.ports)
            if (rp.vp == index)
                rp.login_state = 0;
    }
    put_le16(&st[10], 0);
    done(st);
}

}  // namespace sim::tavrin
