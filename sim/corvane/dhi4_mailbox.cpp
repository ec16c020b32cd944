// The firmware's DHI mailbox commands: one MQE in, status and results written back into the
// same image. Used for the bootstrap mailbox and the MQ alike. Subsystem commands (DHI_CONFIG)
// are dispatched to dhi4_subsystem.cpp; queue engines and link timing are not touched here
// except through the link operations of dhi4_link.cpp.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"

namespace sim::corvane {

using namespace dhi4;

namespace {

// Matched as raw bytes against the start of the image, so it has to be tested before byte 1 is
// taken for a command code.
constexpr uint8_t kInitialiseMagic[8] = {0xFF, 0x12, 0x34, 0xFF, 0xFF, 0x56, 0x78, 0xFF};

// Two READ_NV words: the world-wide name's wire bytes 0-3 and 4-7, each read as a big-endian
// number and stored as a little-endian word.
void put_name_words(uint8_t* mqe, size_t offset, const std::array<uint8_t, 8>& name) {
    // The index runs backwards inside each word, so wire bytes 10 00 00 90 are stored as 90 00 00
    // 10 and le32 reads them back as 0x10000090.
    for (int i = 0; i < 4; ++i) {
        mqe[offset + i] = name[3 - i];
        mqe[offset + 4 + i] = name[7 - i];
    }
}

// Joins the two address halves of a buffer descriptor whose first word sits at offset: low half in
// the next word, high half in the one after. The first word holds the length, which callers read
// themselves and mask to 24 bits.
uint64_t bde_address(const uint8_t* mqe, size_t offset) {
    return uint64_t(le32(mqe, offset + 4)) | (uint64_t(le32(mqe, offset + 8)) << 32);
}

}  // namespace

// Queues a fault for execute_mqe to find through take_mailbox_fault. The leading false marks the
// entry as keyed by a mailbox code, where true means a subsystem word. The initialiser takes skip
// before count, the reverse of the parameter order, so swapping them would still compile but
// change which commands are hit.
void Dhi4Faults::fail_mailbox(uint8_t code, uint16_t status, unsigned count, unsigned skip) {
    mailbox.push_back({false, code, Dhi4MailboxFault::Action::Fail, status, 0, 0, skip, count});
}
void Dhi4Faults::fail_subsystem(uint16_t word, uint8_t status, uint8_t additional, unsigned count,
                                unsigned skip) {
    mailbox.push_back(
        {true, word, Dhi4MailboxFault::Action::Fail, status, additional, 0, skip, count});
}
void Dhi4Faults::hang_mailbox(uint8_t code, unsigned count, unsigned skip) {
    mailbox.push_back({false, code, Dhi4MailboxFault::Action::Hang, 0, 0, 0, skip, count});
}
void Dhi4Faults::hang_subsystem(uint16_t word, unsigned count, unsigned skip) {
    mailbox.push_back({true, word, Dhi4MailboxFault::Action::Hang, 0, 0, 0, skip, count});
}
void Dhi4Faults::consume_only_mailbox(uint8_t code, unsigned count) {
    mailbox.push_back({false, code, Dhi4MailboxFault::Action::ConsumeOnly, 0, 0, 0, 0, count});
}
void Dhi4Faults::delay_mailbox(uint8_t code, Nanoseconds delay, unsigned count) {
    mailbox.push_back({false, code, Dhi4MailboxFault::Action::Delay, 0, 0, delay, 0, count});
}

// A count of zero queues nothing here, while the mailbox helpers above append their entry whatever
// the count.
void Dhi4Faults::reject_wqe(uint8_t command, uint32_t local_error, unsigned count, unsigned skip) {
    if (count)
        local_rejects.push_back({command, local_error, count, skip});
}

// Executes one MQE in place: results into the image, status into bytes 2-3.
Dhi4Adapter::MailboxResult Dhi4Adapter::execute_mqe(uint8_t* mqe, bool bootstrap) {
    MailboxResult result;
    // The magic has to be recognised first: its second byte, 0x12, would otherwise be taken as the
    // command code and go through the ordinary checks.
    if (config_.if_type == 0 && std::memcmp(mqe, kInitialiseMagic, sizeof kInitialiseMagic) == 0) {
        // Sending it on the MQ is recorded as a protocol error, yet the initialise still takes
        // effect.
        if (!bootstrap)
            protocol_error("firmware initialise sent on the MQ");
        state_.firmware_initialised = true;
        return result;  // the image stays as written
    }
    uint8_t code = mqe[1];
    // The snapshot is taken before any handler writes results, so last_mqe holds the request as
    // the driver sent it, the latest one per command code. The image must have at least 256
    // readable bytes.
    std::array<uint8_t, 256> copy;
    std::memcpy(copy.data(), mqe, copy.size());
    state_.last_mqe[code] = copy;

    // An empty string means the MQE is acceptable. The check comes before the fault lookup, so a
    // malformed command is refused without using up a queued fault.
    std::string wrong = check_mqe(mqe, bootstrap);
    if (!wrong.empty()) {
        protocol_error(wrong);
        put_le16(mqe, 2, kMbxIllegalField);
        result.status = kMbxIllegalField;
        return result;
    }

    // Subsystem commands leave before the lookup below, which searches with the mailbox flag
    // false; a fault queued by mailbox code is therefore not applied to them here.
    if (code == kMbxDhiConfig)
        return execute_dhi_config(mqe);

    // Fail, Hang and ConsumeOnly return before the command switch, so the command has no effect on
    // adapter state. Delay leaves just the inner switch: the command then runs normally and the
    // result carries the delay for the caller to apply.
    if (MailboxFault fired; take_mailbox_fault(state_.faults.mailbox, false, code, &fired)) {
        const MailboxFault* fault = &fired;
        switch (fault->action) {
            case Dhi4MailboxFault::Action::Fail:
                put_le16(mqe, 2, fault->status);
                result.status = fault->status;
                return result;
            // No status is written to the image; the caller learns of the hang from the result
            // flag alone.
            case Dhi4MailboxFault::Action::Hang:
                result.hang = true;
                return result;
            case Dhi4MailboxFault::Action::ConsumeOnly:
                result.consume_only = true;
                return result;
            case Dhi4MailboxFault::Action::Delay:
                result.delay = fault->delay;
                break;
        }
    }

    uint16_t status = kMbxSuccess;
    switch (code) {
        case kMbxReadNv:
            status = mbx_read_nv(mqe);
            break;
        case kMbxReadRev:
            status = mbx_read_rev(mqe);
            break;
        case kMbxReadConfig:
            status = mbx_read_config(mqe);
            break;
        case kMbxRequestFeatures:
            status = mbx_request_features(mqe);
            break;
        case kMbxDump:
            status = mbx_dump(mqe);
            break;
        case kMbxReadVendorData:
            status = mbx_read_vendor_data(mqe);
            break;
        case kMbxInitLink:
            status = mbx_init_link(mqe);
            break;
        case kMbxConfigLink:
            status = mbx_config_link(mqe);
            break;
        case kMbxReadSparm:
        case kMbxReadSparm64:
            status = mbx_read_sparm(mqe);
            break;
        case kMbxReadTopology:
            status = mbx_read_topology(mqe);
            break;
        case kMbxReadLnkStat:
            status = mbx_read_lnk_stat(mqe);
            break;
        case kMbxRegFcfi:
            status = mbx_reg_fcfi(mqe);
            break;
        case kMbxUnregFcfi:
            status = mbx_unreg_fcfi(mqe);
            break;
        case kMbxInitVfi:
            status = mbx_init_vfi(mqe);
            break;
        case kMbxRegVfi:
            status = mbx_reg_vfi(mqe);
            break;
        case kMbxUnregVfi:
            status = mbx_unreg_vfi(mqe);
            break;
        case kMbxInitVpi:
            status = mbx_init_vpi(mqe);
            break;
        case kMbxRegVpi:
            status = mbx_reg_vpi(mqe);
            break;
        case kMbxUnregVpi:
            status = mbx_unreg_vpi(mqe);
            break;
        case kMbxRegRpi:
            status = mbx_reg_rpi(mqe);
            break;
        case kMbxUnregRpi:
            status = mbx_unreg_rpi(mqe);
            break;
        case kMbxResumeRpi:
            status = mbx_resume_rpi(mqe);
            break;
        // PROBE has no handler and no results; it succeeds with the status set above.
        case kMbxProbe:
            break;
        default:
            status = kMbxIllegalCommand;
            break;
    }
    // Written after the handler has run. Handlers place their results from byte 4 onwards, so
    // bytes 2-3 are free for the status, and on failure the image may still hold request data or
    // partial results.
    put_le16(mqe, 2, status);
    result.status = status;
    return result;
}

// ---- identity and configuration ---------------------------------------------------------------

uint16_t Dhi4Adapter::mbx_read_nv(uint8_t* mqe) {
    // Clears bytes 4-43, so everything around the two names at 20-35 reads back as zero instead of
    // leftover request data.
    std::memset(mqe + 4, 0, 40);
    put_name_words(mqe, 20, config_.wwpn);
    put_name_words(mqe, 28, config_.wwnn);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_read_rev(uint8_t* mqe) {
    std::memset(mqe + 4, 0, 204);
    // Bits 16-19 carry the DHI level, bit 20 FCoE and bits 21-22 the DCBX mode. Level 4 on a plain
    // FC port with mode 0 gives 0x00040000. The masks keep an oversized setting from spilling into
    // the neighbouring field.
    uint32_t word = (uint32_t(config_.dhi_level & 0xF) << 16) | (config_.fcoe ? 1u << 20 : 0) |
                    (uint32_t(config_.dcbx_mode & 3) << 21);
    put_le32(mqe, 4, word);
    put_le32(mqe, 8, config_.hw_revision1);
    put_le32(mqe, 12, config_.hw_revision2);
    // A name longer than 16 bytes is cut without a terminator; a shorter one is padded by the
    // zeros of the memset.
    size_t n = std::min<size_t>(config_.firmware_name.size(), 16);
    std::memcpy(mqe + 36, config_.firmware_name.data(), n);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_read_config(uint8_t* mqe) {
    std::memset(mqe + 4, 0, 72);
    put_le32(mqe, 4, config_.resource_extents ? 1u << 31 : 0);
    put_le32(mqe, 8,
             uint32_t(config_.link_number & 0x3F) | (config_.link_number_valid ? 1u << 8 : 0) |
                 (uint32_t(config_.trunk_config & 0xF) << 12));
    put_le16(mqe, 26, config_.configured_link_speed);
    put_le32(mqe, 32, config_.bb_credit);
    put_le32(mqe, 36, config_.link_capabilities);
    // The order is the wire layout: entry i lands at byte 48 + 2 * i, so xri_count is at 50,
    // eq_count (entry 11) at 70 and cq_count (entry 13) at 74. The literal 0 holds the place at
    // byte 64; removing it would shift every later count. The last entry ends at byte 75, exactly
    // where the cleared area stops.
    const uint16_t values[] = {config_.xri_base,   config_.xri_count, config_.rpi_base,
                               config_.rpi_count,  config_.vpi_base,  config_.vpi_count,
                               config_.vfi_base,   config_.vfi_count, 0,
                               config_.fcfi_count, config_.rq_count,  config_.eq_count,
                               config_.wq_count,   config_.cq_count};
    for (size_t i = 0; i < std::size(values); ++i)
        put_le16(mqe, 48 + 2 * i, values[i]);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_request_features(uint8_t* mqe) {
    state_.features_requested = le32(mqe, 8);
    // Unsupported bits are dropped silently and the command still succeeds, so the driver has to
    // read word 3 to learn what it was granted. Each request replaces the earlier set.
    state_.features_enabled = state_.features_requested & config_.supported_features;
    put_le32(mqe, 12, state_.features_enabled);
    return kMbxSuccess;
}

// DUMP type 2 copies a non-volatile region, type 3 an SFP page; the length returned may be 0.
uint16_t Dhi4Adapter::mbx_dump(uint8_t* mqe) {
    uint32_t type = le32(mqe, 4) & 0xF;
    uint32_t count = le32(mqe, 12) & 0xFFFFFF;
    uint64_t address = uint64_t(le32(mqe, 16)) | (uint64_t(le32(mqe, 20)) << 32);
    const std::vector<uint8_t>* source = nullptr;
    // Declared at function scope because source may point to it until the DMA below is done.
    std::vector<uint8_t> zeros;
    if (type == 2) {
        switch (le32(mqe, 8)) {
            case 14:
                source = &config_.vpd;
                break;
            case 22:
                source = &config_.region22;
                break;
            case 23:
                source = &config_.region23;
                break;
            case 32:
                source = &config_.region32;
                break;
            // An unknown region is not an error: the empty vector leads to a length of 0 and
            // success, the same answer as for a region configured without data.
            default:
                source = &zeros;
                break;
        }
    } else if (type == 3) {
        uint16_t page = le16(mqe, 8);
        if (page != 0xA0 && page != 0xA2)
            return kMbxIllegalField;
        source = page == 0xA0 ? &config_.sfp_a0 : &config_.sfp_a2;
        // An unconfigured SFP page is answered with 256 zero bytes, unlike an empty region, which
        // returns no data.
        if (source->empty()) {
            zeros.assign(256, 0);
            source = &zeros;
        }
    } else {
        return kMbxIllegalField;
    }
    // The shorter of request and source wins: 1024 bytes asked of an empty VPD give 0, and the DMA
    // is skipped. The length is reported in word 6 once the transfer has succeeded.
    uint32_t length = std::min<uint32_t>(count, uint32_t(source->size()));
    if (length && !dma_write(address, source->data(), length))
        return kMbxFailed;
    put_le32(mqe, 24, length);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_read_vendor_data(uint8_t* mqe) {
    if (config_.vendor_data.empty())
        return kMbxFailed;
    // The data starts at byte 8, so the cap keeps the copy inside the MQE; the length goes into
    // the single byte 4.
    size_t n = std::min<size_t>(config_.vendor_data.size(), kMqeSize - 8);
    mqe[4] = uint8_t(n);
    std::memcpy(mqe + 8, config_.vendor_data.data(), n);
    return kMbxSuccess;
}

// ---- link ------------------------------------------------------------------------------------

uint16_t Dhi4Adapter::mbx_init_link(uint8_t* mqe) {
    uint16_t flags = le16(mqe, 8);
    uint32_t speed = le32(mqe, 12);
    // The speed word is validated when this flag is set; without it the value is stored unchecked.
    if (flags & 0x0800) {
        uint32_t gbps = 0;
        // Codes 1 to 8 are the speed in Gb/s itself, while the higher ones need translating before
        // they can be compared with the port's limit. Code 20 means 32 Gb/s, so a port limited to
        // 16 refuses it.
        switch (speed) {
            case 1:
            case 2:
            case 4:
            case 8:
                gbps = speed;
                break;
            case 17:
                gbps = 16;
                break;
            case 20:
                gbps = 32;
                break;
            case 23:
                gbps = 64;
                break;
            case 26:
                gbps = 128;
                break;
            case 29:
                gbps = 256;
                break;
            default:
                return kMbxInvalidLinkSpeed;
        }
        if (gbps > config_.max_link_speed_gbps)
            return kMbxInvalidLinkSpeed;
    }
    // Nothing is stored until the speed has passed, so a refused command leaves the earlier
    // settings and the link alone. The new settings are in place before start_link runs.
    state_.init_link_flags = flags;
    state_.init_link_speed = speed;
    state_.al_pa = mqe[4];
    start_link();
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_config_link(uint8_t* mqe) {
    state_.config_link_e_d_tov = le32(mqe, 16);
    state_.config_link_r_a_tov = le32(mqe, 24);
    return kMbxSuccess;
}

// The port's own service parameters (112 bytes: common, names, classes), wire order.
uint16_t Dhi4Adapter::mbx_read_sparm(uint8_t* mqe) {
    // A buffer shorter than 112 bytes receives the leading part of the parameters, and a zero
    // length succeeds without any DMA.
    uint32_t length = le32(mqe, 12) & 0xFFFFFF;
    uint64_t address = bde_address(mqe, 12);
    std::array<uint8_t, 112> sp = service_parameters();
    length = std::min<uint32_t>(length, uint32_t(sp.size()));
    if (length && !dma_write(address, sp.data(), length))
        return kMbxFailed;
    return kMbxSuccess;
}

std::array<uint8_t, 112> Dhi4Adapter::service_parameters() const {
    return port_service_parameters({config_.wwpn, config_.wwnn});
}

uint16_t Dhi4Adapter::mbx_read_topology(uint8_t* mqe) {
    // The buffer descriptor must be read before the memset, which clears bytes 4-63 and with them
    // the descriptor at 16-27.
    uint32_t buffer_size = le32(mqe, 16) & 0xFFFFFF;
    uint64_t address = bde_address(mqe, 16);
    std::memset(mqe + 4, 0, 60);
    put_le32(mqe, 4, state_.event_tag);
    mqe[8] = state_.link_up ? kFcLinkUp : kFcLinkDown;
    mqe[9] = 0;
    // Topology is reported as 0 while the link is down, whatever the last link-up had set.
    mqe[12] = state_.link_up ? state_.topology : 0;
    mqe[15] = state_.al_pa;
    uint32_t map_length = 0;
    if (state_.link_up && state_.topology == 2) {
        // A count byte, then at most 127 AL_PAs.
        std::array<uint8_t, 128> map{};
        size_t count = std::min<size_t>(state_.loop_map.size(), map.size() - 1);
        map[0] = uint8_t(count);
        std::memcpy(map.data() + 1, state_.loop_map.data(), count);
        // The count byte is included in the length, so three AL_PAs make 4 bytes. A buffer of 2
        // bytes gets the count, still 3, and the first AL_PA, which lets the driver see that the
        // map was cut.
        map_length = uint32_t(std::min<size_t>(1 + count, buffer_size));
        if (map_length && !dma_write(address, map.data(), map_length))
            return kMbxFailed;
    }
    // Overwrites the word that held the requested buffer size with the number of bytes delivered:
    // 0 unless the link is up as a loop.
    put_le32(mqe, 16, map_length);
    mqe[33] = link_speed_code(state_.speed_gbps);
    mqe[52] = config_.trunk_config;
    return kMbxSuccess;
}

// Words 2-7 the link error counters; with FEC, word 1 bit 29 and words 22-23.
uint16_t Dhi4Adapter::mbx_read_lnk_stat(uint8_t* mqe) {
    // Clears bytes 4-95, which reach to the end of the second FEC counter, so without FEC those
    // words and the flag in word 1 read as zero.
    std::memset(mqe + 4, 0, 92);
    for (int i = 0; i < 6; ++i)
        put_le32(mqe, 8 + 4 * i, state_.link_error_counters[i]);
    if (config_.fec) {
        put_le32(mqe, 4, 1u << 29);
        put_le32(mqe, 88, state_.fec_corrected);
        put_le32(mqe, 92, state_.fec_uncorrectable);
    }
    return kMbxSuccess;
}

void Dhi4Adapter::set_link_errors(const std::array<uint32_t, 6>& counters, uint32_t fec_corrected,
                                  uint32_t fec_uncorrectable) {
    // The values replace the stored counters and are not added to them; READ_LNK_STAT reports them
    // without resetting them.
    state_.link_error_counters = counters;
    state_.fec_corrected = fec_corrected;
    state_.fec_uncorrectable = fec_uncorrectable;
}

// ---- fabric binding ---------------------------------------------------------------------------

uint16_t Dhi4Adapter::mbx_reg_fcfi(uint8_t* mqe) {
    Dhi4Fcfi f;
    f.fcf_index = le16(mqe, 4);
    f.rq_ids = {le16(mqe, 8), le16(mqe, 10), le16(mqe, 12), le16(mqe, 14)};
    f.vlan_word = le32(mqe, 32);
    bool any = false;
    // 0xFFFF marks an unused slot. Each other ID must name an existing RQ created as a header
    // queue, and at least one slot must be used, so four times 0xFFFF is refused.
    for (uint16_t id : f.rq_ids) {
        if (id == 0xFFFF)
            continue;
        Dhi4Rq* rq = find_rq(id);
        if (!rq || !rq->header)
            return kMbxIllegalField;
        any = true;
    }
    if (!any)
        return kMbxIllegalField;
    if (!select_fcf(f.fcf_index, f.vlan_word))
        return kMbxIllegalField;
    uint16_t fcfi = 0;
    // Finds the lowest free index: with 0 and 2 taken the result is 1, so an index released by
    // UNREG_FCFI is handed out again. If the loop reaches fcfi_count, the table is full.
    while (fcfi < config_.fcfi_count && state_.fcfis.count(fcfi))
        ++fcfi;
    if (fcfi >= config_.fcfi_count)
        return kMbxNoResources;
    f.fcfi = fcfi;
    state_.fcfis[fcfi] = f;
    put_le16(mqe, 6, fcfi);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_unreg_fcfi(uint8_t* mqe) {
    // The map's erase returns the number of entries removed, so an unknown index gives 0 and
    // becomes "not registered".
    return state_.fcfis.erase(le16(mqe, 8)) ? kMbxSuccess : kMbxNotRegistered;
}

uint16_t Dhi4Adapter::mbx_init_vfi(uint8_t* mqe) {
    uint16_t vfi = le16(mqe, 4), fcfi = le16(mqe, 8), vpi = le16(mqe, 10);
    // The first argument selects the kind of resource: 3 for a VFI here, 2 for a VPI and 1 for an
    // RPI in the handlers below.
    if (!resource_valid(3, vfi))
        return kMbxIllegalField;
    if (!state_.fcfis.count(fcfi))
        return kMbxIllegalField;
    // Creates the record on first use; repeating the command for the same VFI rewrites just the
    // fields set here.
    Dhi4Vfi& v = state_.vfis[vfi];
    v.vfi = vfi;
    v.fcfi = fcfi;
    v.vpi = vpi;
    v.initialized = true;
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_reg_vfi(uint8_t* mqe) {
    uint16_t vfi = le16(mqe, 4), fcfi = le16(mqe, 8), vpi = le16(mqe, 10);
    auto it = state_.vfis.find(vfi);
    // INIT_VFI must have come first; this handler looks the record up with find and does not
    // create one.
    if (it == state_.vfis.end() || !it->second.initialized)
        return kMbxIllegalField;
    if (!resource_valid(2, vpi))
        return kMbxIllegalField;
    Dhi4Vfi& v = it->second;
    v.fcfi = fcfi;
    v.vpi = vpi;
    std::memcpy(v.wwpn.data(), mqe + 12, 8);
    // Capped at the 112 bytes of a service parameter block; a longer buffer is read just that far,
    // and a zero length skips the DMA.
    uint32_t length = std::min<uint32_t>(le32(mqe, 20) & 0xFFFFFF, 112);
    if (length && !dma_read(bde_address(mqe, 20), v.service_parameters.data(), length))
        return kMbxFailed;
    v.e_d_tov = le32(mqe, 32);
    v.r_a_tov = le32(mqe, 36);
    v.nport_id = le32(mqe, 40) & 0xFFFFFF;
    v.registered = true;
    // Registering the VFI registers its VPI as well, with the same N_Port ID and port name, so
    // that VPI is ready without a separate REG_VPI.
    Dhi4Vpi& p = state_.vpis[vpi];
    p.vpi = vpi;
    p.vfi = vfi;
    p.registered = true;
    p.nport_id = v.nport_id;
    p.wwpn = v.wwpn;
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_unreg_vfi(uint8_t* mqe) {
    // Removes the VFI record alone; the VPI that REG_VFI registered stays until UNREG_VPI.
    return state_.vfis.erase(le16(mqe, 8)) ? kMbxSuccess : kMbxNotRegistered;
}

uint16_t Dhi4Adapter::mbx_init_vpi(uint8_t* mqe) {
    uint16_t vpi = le16(mqe, 4), vfi = le16(mqe, 6);
    if (!resource_valid(2, vpi))
        return kMbxIllegalField;
    Dhi4Vpi& p = state_.vpis[vpi];
    p.vpi = vpi;
    p.vfi = vfi;
    p.initialized = true;
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_reg_vpi(uint8_t* mqe) {
    uint32_t word = le32(mqe, 8);
    uint16_t vpi = le16(mqe, 24), vfi = le16(mqe, 26);
    if (!resource_valid(2, vpi))
        return kMbxIllegalField;
    // Bit 24 shares the word with the 24-bit N_Port ID: 0x01010203 is an update to ID 0x010203,
    // and it is accepted only for a VPI that is already registered.
    bool update = word & (1u << 24);
    Dhi4Vpi& p = state_.vpis[vpi];
    if (update && !p.registered)
        return kMbxNotRegistered;
    p.vpi = vpi;
    p.vfi = vfi;
    p.nport_id = word & 0xFFFFFF;
    std::memcpy(p.wwpn.data(), mqe + 12, 8);
    p.registered = true;
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_unreg_vpi(uint8_t* mqe) {
    uint16_t vpi = le16(mqe, 8);
    auto it = state_.vpis.find(vpi);
    // A VPI that was initialised but not registered counts as not registered here and keeps its
    // record.
    if (it == state_.vpis.end() || !it->second.registered)
        return kMbxNotRegistered;
    state_.vpis.erase(it);
    // The logins made through this VPI go with it. The loop continues from the iterator erase
    // returns, because the erased one is no longer valid.
    for (auto r = state_.rpis.begin(); r != state_.rpis.end();)
        r = r->second.vpi == vpi ? state_.rpis.erase(r) : std::next(r);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_reg_rpi(uint8_t* mqe) {
    uint16_t rpi = le16(mqe, 4);
    uint32_t did = le32(mqe, 8) & 0xFFFFFF;
    uint16_t vpi = le16(mqe, 24);
    // RPI 0 is refused even where the resource range would admit it.
    if (!resource_valid(1, rpi) || rpi == 0)
        return kMbxIllegalField;
    // The limit applies to new logins. With 512 of 512 registered, another RPI gets "RPI full",
    // while registering one of the existing 512 again is allowed.
    if (!state_.rpis.count(rpi) && state_.rpis.size() >= config_.rpi_count)
        return kMbxRpiFull;
    // The login is built in a local and stored after the DMA has succeeded, so a failed read
    // leaves an earlier login under the same RPI as it was. On success the whole record is
    // replaced.
    Dhi4Rpi r;
    r.rpi = rpi;
    r.did = did;
    r.vpi = vpi;
    uint32_t length = std::min<uint32_t>(le32(mqe, 12) & 0xFFFFFF, 112);
    if (length && !dma_read(bde_address(mqe, 12), r.service_parameters.data(), length))
        return kMbxFailed;
    state_.rpis[rpi] = r;
    // Both words are rewritten in full, which clears the request bits above the RPI and above the
    // 24-bit port ID.
    put_le32(mqe, 4, rpi);
    put_le32(mqe, 8, did);
    return kMbxSuccess;
}

// UNREG_RPI: one login (scope 0), every login of a VPI (scope 1) or every login of the function
// (scope 3, RPI 0xFFFF). The exchanges still open on an unregistered login end at once with a
// local reject, invalid RPI: their login is gone.
uint16_t Dhi4Adapter::mbx_unreg_rpi(uint8_t* mqe) {
    uint16_t index = le16(mqe, 4);
    // The scope is the top two bits: 0x4000 gives 1 and 0xC000 gives 3. The index is an RPI for
    // scope 0, a VPI for scope 1, and must be 0xFFFF for scope 3.
    uint16_t scope = le16(mqe, 6) >> 14;
    if (scope == 2 || (scope == 3 && index != 0xFFFF))
        return kMbxIllegalField;
    std::vector<uint16_t> gone;
    for (auto r = state_.rpis.begin(); r != state_.rpis.end();) {
        bool hit = scope == 3 || (scope == 1 ? r->second.vpi == index : r->first == index);
        if (hit)
            gone.push_back(r->first);
        r = hit ? state_.rpis.erase(r) : std::next(r);
    }
    // Finding nothing is a failure for a single login but not for the wide scopes, so clearing an
    // already empty VPI or function succeeds.
    if (gone.empty())
        return scope != 0 ? kMbxSuccess : kMbxNotRegistered;
    // The exchange numbers are collected first and completed afterwards, so the map is not being
    // iterated while complete_exchange runs and may change it. By then the logins are already
    // erased.
    std::vector<uint16_t> open;
    for (const auto& [xri, x] : state_.exchanges)
        if (std::find(gone.begin(), gone.end(), x.rpi) != gone.end())
            open.push_back(xri);
    for (uint16_t xri : open)
        complete_exchange(xri, kWcLocalReject, 0, kLrInvalidRpi, false);
    return kMbxSuccess;
}

uint16_t Dhi4Adapter::mbx_resume_rpi(uint8_t* mqe) {
    auto it = state_.rpis.find(le16(mqe, 4));
    if (it == state_.rpis.end())
        return kMbxNotRegistered;
    // Marks the existing login as resumed and keeps the driver's tag from word 2 with it; the
    // login's other fields stay as they are.
    it->second.resumed = true;
    it->second.resume_tag = le32(mqe, 8);
    return kMbxSuccess;
}

}  // namespace sim::corvane
