// FCoE ports of the DHI-4 model: the FCF table commands (READ_FCF_TABLE, ADD_FCF_TABLE,
// REDISCOVER_FCF) over the forwarders the fabric's FCoE network advertises, FCF selection at
// REG_FCFI, and the link and FIP asynchronous events (codes 1 and 2) that stand for the FC
// link attention of FC ports. The FIP protocol itself is the fabric's; nothing here touches
// the queues except through post_async.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

using namespace dhi4;
namespace fc = sim::fabric;

namespace {

constexpr size_t kRecord = 24;  // record offset in the READ_FCF_TABLE response payload
constexpr size_t kRecordSize = 556;

void put_name(std::vector<uint8_t>& p, size_t at, fc::Wwn name) {
    for (int i = 0; i < 8; ++i)
        p[at + i] = uint8_t(name >> (56 - 8 * i));
}

// The hardware FCF record for one advertised forwarder.
std::vector<uint8_t> record_of(const fc::FcfRecord& f) {
    std::vector<uint8_t> r(kRecordSize);
    put_le32(r.data(), 0, 2048);
    put_le32(r.data(), 4, f.fka_adv_period_ms);  // the FIP keep-alive advertisement period
    put_le32(r.data(), 8, f.priority);
    std::copy(f.mac.begin(), f.mac.end(), r.begin() + 12);  // the forwarder's MAC address
    r[18] = f.available ? 1 : 0;
    put_name(r, 20, f.fabric_name);
    r[28] = uint8_t(f.fc_map >> 16);
    r[29] = uint8_t(f.fc_map >> 8);
    r[30] = uint8_t(f.fc_map);
    r[31] = f.valid ? 1 : 0;
    put_le16(r.data(), 32, f.index);
    for (unsigned vlan = 0; vlan < 4096; ++vlan) {
        if (!((f.vlan_bitmap[vlan / 8] >> (vlan % 8)) & 1))
            continue;
        size_t word = 36 + 4 * (vlan / 32);
        put_le32(r.data(), word, le32(r.data(), word) | (1u << (vlan % 32)));
    }
    put_name(r, 548, f.switch_name);
    return r;
}

}  // namespace

// The FCF table the firmware answers from: the forwarders the port hears, then the records
// the driver added (non-FIP mode), by FCF index.
std::map<uint16_t, std::vector<uint8_t>> Dhi4Adapter::fcf_table() const {
    std::map<uint16_t, std::vector<uint8_t>> table;
    if (fabric_.port())
        for (const fc::FcfRecord& f : fabric_.port()->fcf_table())
            table[f.index] = record_of(f);
    for (const auto& [index, record] : state_.added_fcfs)
        table.emplace(index, record);
    return table;
}

uint8_t Dhi4Adapter::sub_read_fcf_table(std::vector<uint8_t>& p, uint8_t* additional) {
    if (p.size() < kRecord + 16 + kRecordSize)
        return kSubIllegalField;
    uint16_t wanted = le16(p, 16);
    auto table = fcf_table();
    auto it = wanted == 0xFFFF ? table.begin() : table.find(wanted);
    if (it == table.end()) {
        *additional = kAddStatusObjectNotFound;
        return kSubFailed;
    }
    auto next = std::next(it);
    uint16_t next_index = next == table.end() ? 0xFFFF : next->first;
    if (auto forced = state_.faults.fcf_next_index.find(it->first);
        forced != state_.faults.fcf_next_index.end())
        next_index = forced->second;
    state_.stats.fcf_table_reads++;
    std::fill(p.begin() + 16, p.begin() + 16 + 8 + kRecordSize, 0);
    put_le32(p, 16, state_.event_tag);
    put_le16(p, 20, next_index);
    std::copy(it->second.begin(), it->second.end(), p.begin() + kRecord);
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_add_fcf_table(std::vector<uint8_t>& p) {
    if (p.size() < 20 + kRecordSize)
        return kSubIllegalField;
    uint16_t index = le16(p, 16);
    std::vector<uint8_t> record(p.begin() + 20, p.begin() + 20 + kRecordSize);
    put_le16(record.data(), 32, index);
    state_.added_fcfs[index] = record;
    return kSubSuccess;
}

// REDISCOVER_FCF: the firmware solicits again and reports every forwarder it hears as new.
uint8_t Dhi4Adapter::sub_rediscover_fcf() {
    fn_->host().schedule(
        config_.mailbox_latency,
        [this] {
            if (!fabric_.port())
                return;
            for (const fc::FcfRecord& f : fabric_.port()->fcf_table())
                if (f.valid && f.available)
                    post_async(kAsyncFcoeFip, kFipNewFcf, f.index, 0);
        },
        "dhi4 fcf rediscovery");
    return kSubSuccess;
}

namespace {

// VLAN id 0 is a priority tag, not a VLAN: every forwarder on the segment hears it.
bool carries_vlan(const fc::FcfRecord& f, uint32_t vlan_word) {
    if (!(vlan_word & (1u << 12)))
        return true;
    unsigned vlan = vlan_word & 0xFFF;
    return vlan == 0 || ((f.vlan_bitmap[vlan / 8] >> (vlan % 8)) & 1);
}

}  // namespace

// REG_FCFI on an FCoE port: the forwarder named by the FCF index carries the port's logins
// from now on; a VLAN marked valid must be one it advertises. Without FIP (DCBX mode 0) an
// index the driver added with ADD_FCF_TABLE names no advertised forwarder: the firmware sends
// to the FC-MAP of that record, so the forwarder using that FC-MAP carries the logins.
bool Dhi4Adapter::select_fcf(uint16_t fcf_index, uint32_t vlan_word) {
    if (!config_.fcoe)
        return true;
    if (!fabric_.port())
        return false;
    auto added = state_.added_fcfs.find(fcf_index);
    if (config_.dcbx_mode == 0 && added != state_.added_fcfs.end()) {
        const std::vector<uint8_t>& r = added->second;
        if (r.size() < kRecordSize || r[31] != 1)
            return false;  // not marked valid
        // The FCF MAC of the record begins with the FC-MAP the frames are sent under.
        uint32_t fc_map = (uint32_t(r[12]) << 16) | (uint32_t(r[13]) << 8) | r[14];
        for (const fc::FcfRecord& f : fabric_.port()->fcf_table())
            if (f.valid && f.available && f.fc_map == fc_map && carries_vlan(f, vlan_word))
                return fabric_.port()->select_fcf(f.index);
        return false;
    }
    for (const fc::FcfRecord& f : fabric_.port()->fcf_table()) {
        if (f.index != fcf_index)
            continue;
        if (!carries_vlan(f, vlan_word))
            return false;
        return fabric_.port()->select_fcf(fcf_index);
    }
    return false;
}

// LINK_STATE (code 1): byte 1 link status, byte 3 speed code, bytes 6-7 QoS speed.
void Dhi4Adapter::post_link_state(uint8_t status) {
    uint8_t code = 0;
    switch (state_.speed_gbps) {
        case 1:
            code = 3;
            break;
        case 10:
            code = 4;
            break;
        case 20:
            code = 5;
            break;
        case 25:
            code = 6;
            break;
        case 40:
            code = 7;
            break;
        case 100:
            code = 8;
            break;
        default:
            code = 0;
            break;
    }
    uint32_t word0 = (uint32_t(status) << 8) | (uint32_t(code) << 24);
    uint32_t word1 = uint32_t(status >= 1 && status != 2 ? state_.speed_gbps * 100u : 0u) << 16;
    post_async(kAsyncLinkState, 0, word0, word1);
}

void Dhi4Adapter::on_fcoe_link_event(const fc::LinkEvent& event) {
    switch (event.kind) {
        case fc::LinkEventKind::kLinkUp:
            if (!state_.link_enabled || !state_.cable_connected || state_.hung || state_.link_up)
                return;
            state_.topology = 1;
            state_.speed_gbps = uint8_t(std::min<unsigned>(
                event.link.speed_gbps ? event.link.speed_gbps : 10, config_.max_link_speed_gbps));
            state_.link_up = true;
            ++state_.event_tag;
            post_link_state(kLinkPhysicalUp);
            post_link_state(kLinkLogicalUp);
            return;
        case fc::LinkEventKind::kLinkDown:
            drop_link();
            return;
        case fc::LinkEventKind::kFcfFound:
            post_async(kAsyncFcoeFip, kFipNewFcf, event.fcf_index, 0);
            return;
        case fc::LinkEventKind::kFcfLost:
            post_async(kAsyncFcoeFip, kFipFcfDead, event.fcf_index, 0);
            return;
        case fc::LinkEventKind::kFcfChanged:
            post_async(kAsyncFcoeFip, kFipFcfModified, event.fcf_index, 0);
            return;
        case fc::LinkEventKind::kClearVirtualLinks:
            for (const auto& [vpi, v] : state_.vpis) {
                bool hit = event.ports.empty() || std::find(event.ports.begin(), event.ports.end(),
                                                            v.nport_id) != event.ports.end();
                if (hit && v.registered)
                    post_async(kAsyncFcoeFip, kFipClearVirtualLink, vpi, 0);
            }
            return;
        default:
            return;
    }
}

}  // namespace sim::corvane
