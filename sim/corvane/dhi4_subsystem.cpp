// The firmware's subsystem commands, carried by DHI_CONFIG (0x9B) MQEs embedded or in a
// non-embedded DMA buffer: queue creation, SGL page registration, parameters, features,
// objects, extents. Each handler reads the request payload and writes the response into the
// same payload; the queue records it creates are kept by dhi4_queues.cpp.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"

namespace sim::corvane {

using namespace dhi4;

// Runs the subsystem command of a DHI_CONFIG MQE; the MQE status and the payload's status
// byte both carry the outcome.
Dhi4Adapter::MailboxResult Dhi4Adapter::execute_dhi_config(uint8_t* mqe) {
    // Every path that answers writes the same status twice, into bytes 2 and 3 of the MQE and into
    // result. The hang and consume-only paths return before either is written, so the MQE stays as
    // the driver left it.
    MailboxResult result;
    uint32_t flags = le32(mqe, kCfgFlags);
    bool embedded = flags & 1;
    // The 16-byte minimum covers the header fields used below: the command word at 0, the lengths
    // at 8 and the version at 12. The copy into last_subsystem also relies on length being no
    // larger than the bytes fetched.
    uint32_t length = le32(mqe, kCfgPayloadLength);
    std::vector<uint8_t> payload;
    uint64_t address = 0;
    if (embedded) {
        if (length > kEmbeddedPayloadMax || length < 16) {
            protocol_error("embedded DHI_CONFIG payload length " + std::to_string(length));
            put_le16(mqe, 2, kMbxIllegalField);
            result.status = kMbxIllegalField;
            return result;
        }
        // The whole embedded area is copied, not just length bytes, so a response longer than its
        // request still starts from what the MQE held.
        payload.assign(mqe + kCfgPayload, mqe + kMqeSize);
    } else {
        // Bits 3 to 7 of the flags count the scatter entries: flags of 0x08 give (0x08 >> 3) &
        // 0x1F = 1, the one count accepted here.
        uint32_t scatter = (flags >> 3) & 0x1F;
        address = uint64_t(le32(mqe, kCfgPayload)) | (uint64_t(le32(mqe, kCfgPayload + 4)) << 32);
        uint32_t sge_length = le32(mqe, kCfgPayload + 8);
        // The buffer may be larger than the request, because the response goes back into it, but
        // it may not be smaller. The upper bound is checked before the resize, so a
        // driver-supplied length cannot force a huge allocation.
        if (scatter != 1 || sge_length < length || length < 16 ||
            sge_length > kNonEmbeddedBufferMax) {
            protocol_error("non-embedded DHI_CONFIG with " + std::to_string(scatter) +
                           " scatter entries of " + std::to_string(sge_length) + " bytes for " +
                           std::to_string(length));
            put_le16(mqe, 2, kMbxIllegalField);
            result.status = kMbxIllegalField;
            return result;
        }
        payload.resize(sge_length);
        // A buffer that cannot be read is reported as a failed command, not as an illegal field,
        // and without a protocol error.
        if (!dma_read(address, payload.data(), payload.size())) {
            put_le16(mqe, 2, kMbxFailed);
            result.status = kMbxFailed;
            return result;
        }
    }

    // Handlers may read and write a fixed area beyond a short payload; only the bytes the
    // driver supplied go back.
    size_t wire_size = embedded ? size_t(kEmbeddedPayloadMax) : payload.size();
    // The added bytes are zero, so a field read past the driver's data comes out as 0. wire_size
    // has to be taken before this resize, or the padding would be written back over driver memory.
    payload.resize(std::max<size_t>(payload.size(), 1024));
    // Byte 0 is the low half of the command word and byte 1 the high half: 0x0C01 arrives as 0x01,
    // 0x0C.
    uint16_t word = uint16_t((payload[1] << 8) | payload[0]);
    uint8_t version = uint8_t(le32(payload, 12));
    // The request is recorded before it is checked or run, so refused and hung commands are kept
    // too. Only the latest request for each command word survives.
    state_.last_subsystem[word] = std::vector<uint8_t>(payload.begin(), payload.begin() + length);

    uint8_t status = kSubSuccess;
    uint8_t additional = kAddStatusNone;
    std::string wrong = check_subsystem(payload.data(), embedded, length);
    MailboxFault fired;
    // The check on wrong comes first, so a malformed command never asks for an injected fault. The
    // fault is copied into fired, and the pointer is valid only within this call.
    const MailboxFault* fault =
        wrong.empty() && take_mailbox_fault(state_.faults.mailbox, true, word, &fired) ? &fired
                                                                                       : nullptr;
    if (fault && fault->action == Dhi4MailboxFault::Action::Hang) {
        result.hang = true;
        return result;
    }
    if (fault && fault->action == Dhi4MailboxFault::Action::ConsumeOnly) {
        result.consume_only = true;
        return result;
    }
    if (!wrong.empty()) {
        protocol_error(wrong);
        status = kSubIllegalField;
    } else if (fault && fault->action == Dhi4MailboxFault::Action::Fail) {
        // An injected failure replaces the handler, so the command changes no adapter state beyond
        // the recorded request.
        status = uint8_t(fault->status);
        additional = fault->additional_status;
    } else {
        // A fault with any other action only adds its delay; the command still runs and reports
        // its own status.
        if (fault)
            result.delay = fault->delay;
        status = run_subsystem(word, version, payload, &additional);
    }
    // These header bytes are written after the handler returns, so they replace anything it left
    // in 4, 5 and 12 to 15.
    payload[4] = status;
    payload[5] = additional;
    // The dword at 12 held the request version, which is why version was read out before the
    // handler ran. The length reported is the response length the driver announced at 8, not a
    // count of what the handler wrote.
    put_le32(payload, 12, le32(payload, 8));  // actual response length

    if (embedded)
        std::memcpy(mqe + kCfgPayload, payload.data(), wire_size);
    else
        dma_write(address, payload.data(), wire_size);
    put_le16(mqe, 2, status);
    result.status = status;
    return result;
}

uint8_t Dhi4Adapter::run_subsystem(uint16_t word, uint8_t version, std::vector<uint8_t>& p,
                                   uint8_t* additional) {
    // Each handler gets the padded payload, at least 1024 bytes when called from
    // execute_dhi_config, and returns the status byte. The additional status starts as none, so a
    // handler sets it only when it has more to say.
    switch (word) {
        case kSubSoftReset:
            soft_reset();
            return kSubSuccess;
        case kSubNop:
            return kSubSuccess;
        case kSubGetDhi4Parameters:
            return sub_get_parameters(p);
        case kSubQueryFwConfig:
            return sub_query_fw_config(p);
        case kSubSetFeature:
            return sub_set_feature(p, additional);
        case kSubReadObject:
            return sub_read_object(p, additional);
        case kSubSetHostData: {
            // The driver's length at 20 is clamped to what follows the 24-byte prefix, and the
            // text then ends at the first NUL. Without a NUL, find returns npos and substr keeps
            // all n bytes.
            uint32_t n =
                std::min<uint32_t>(le32(p, 20), uint32_t(p.size() > 24 ? p.size() - 24 : 0));
            std::string text(reinterpret_cast<const char*>(p.data() + 24), n);
            state_.host_data = text.substr(0, text.find('\0'));
            return kSubSuccess;
        }
        case kSubGetPortName:
            return sub_get_port_name(p);
        case kSubPostHdrTemplates:
            return sub_post_hdr_templates(p);
        case kSubGetExtentInfo:
            return sub_get_extent_info(p);
        case kSubAllocExtents:
            return sub_alloc_extents(p);
        case kSubPostSglPages:
            return sub_post_sgl_pages(p);
        case kSubCreateEq:
            return sub_create_eq(p, version);
        case kSubCreateCq:
            return sub_create_cq(p, version);
        case kSubCreateMq:
            return sub_create_mq(p, false, version);
        case kSubCreateMqExt:
            return sub_create_mq(p, true, version);
        case kSubCreateWq:
            return sub_create_wq(p, version);
        case kSubCreateRq:
            return sub_create_rq(p, version);
        case kSubModifyEqDelay:
            return sub_modify_eq_delay(p);
        case kSubSetBeacon:
            return sub_set_beacon(p, additional);
        case kSubReadFcfTable:
            return sub_read_fcf_table(p, additional);
        case kSubAddFcfTable:
            return sub_add_fcf_table(p);
        case kSubRediscoverFcf:
            return sub_rediscover_fcf();
        // An unknown command is an ordinary refusal with an additional status, not a protocol
        // error, so a driver can probe for commands.
        default:
            *additional = kAddStatusNotSupported;
            return kSubIllegalRequest;
    }
}

// ---- parameters and features ------------------------------------------------------------------

uint8_t Dhi4Adapter::sub_get_parameters(std::vector<uint8_t>& p) {
    if (p.size() < 100)
        return kSubIllegalField;
    // Clearing starts at 16 to keep the header, and it leaves every field not set below at zero
    // instead of echoing request bytes.
    std::fill(p.begin() + 16, p.begin() + 100, 0);
    // Each value is masked to its field width before shifting, so an oversized setting cannot
    // spill into a neighbour. Interface type 6 gives 6 << 12 = 0x6000, and a version of 2 in the
    // queue words below gives 2 << 14 = 0x8000.
    put_le32(p, 20,
             (uint32_t(config_.if_type & 0xF) << 12) | (uint32_t(config_.dhi_revision & 0xF) << 4));
    put_le32(p, 24, config_.eq_auto_valid ? 1u << 31 : 0);
    put_le32(p, 32,
             (uint32_t(config_.cq_version & 3) << 14) | (config_.cq_auto_valid ? 1u << 31 : 0));
    put_le32(p, 40, uint32_t(config_.mq_version & 3) << 14);
    put_le32(p, 48, uint32_t(config_.wq_version & 3) << 14);
    put_le32(p, 56, uint32_t(config_.rq_version & 3) << 14);
    put_le32(p, 64,
             (config_.phoff ? 1u << 13 : 0) | (config_.phon ? 1u << 14 : 0) |
                 (config_.phwq ? 1u << 15 : 0) | (config_.vfa ? 1u << 25 : 0));
    put_le16(p, 84, config_.phys_xri_max);
    put_le16(p, 86, config_.phys_rpi_max);
    put_le16(p, 88, config_.phys_vpi_max);
    put_le16(p, 90, config_.phys_vfi_max);
    put_le32(p, 92,
             (config_.xecb ? 1u : 0) | (config_.mdsd ? 2u : 0) | (config_.nvme ? 8u : 0) |
                 (config_.xib ? 16u : 0));
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_query_fw_config(std::vector<uint8_t>& p) {
    if (p.size() < 156)
        return kSubIllegalField;
    std::fill(p.begin() + 16, p.begin() + 156, 0);
    put_le32(p, 16, config_.config_number);
    put_le32(p, 20, config_.asic_revision);
    put_le32(p, 24, config_.physical_port);
    put_le32(p, 28, config_.function_mode);
    put_le32(p, 32, config_.chute0_mode);
    put_le32(p, 84, config_.chute1_mode);
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_set_feature(std::vector<uint8_t>& p, uint8_t* additional) {
    uint32_t feature = le32(p, 16);
    // A feature counts as supported only while its configuration switch is on. Otherwise it falls
    // through to the same refusal as an unknown number.
    if (feature == 18 && config_.set_feature_mdsd) {
        state_.mdsd_parameter = le32(p, 24);
        return kSubSuccess;
    }
    if (feature == 16 && config_.set_feature_uer) {
        // This feature stores nothing; it answers by writing the configured times into the
        // request's own parameter area.
        put_le32(p, 24, 1);
        put_le16(p, 28, config_.ue_to_ready_poll_ms);
        put_le16(p, 30, config_.ue_to_soft_reset_ms);
        return kSubSuccess;
    }
    *additional = kAddStatusNotSupported;
    return kSubIllegalRequest;
}

uint8_t Dhi4Adapter::sub_read_object(std::vector<uint8_t>& p, uint8_t* additional) {
    if (p.size() < 144)
        return kSubIllegalField;
    // The wanted length is the low 24 bits of its dword; the upper byte is ignored, as it is for
    // the buffer length at 132.
    uint32_t want = le32(p, 16) & 0xFFFFFF;
    uint32_t offset = le32(p, 20);
    std::string name;
    // The name field runs from 24 to 127, so a name filling all 104 bytes needs no terminator.
    for (size_t i = 24; i < 128 && p[i]; ++i)
        name.push_back(char(p[i]));
    auto it = config_.objects.find(name);
    if (it == config_.objects.end()) {
        *additional = kAddStatusObjectNotFound;
        return kSubIllegalRequest;
    }
    // Exactly one buffer descriptor is accepted. An unknown name is reported before this check.
    if (le32(p, 128) != 1)
        return kSubIllegalField;
    uint32_t buffer_length = le32(p, 132) & 0xFFFFFF;
    uint64_t address = uint64_t(le32(p, 136)) | (uint64_t(le32(p, 140)) << 32);
    const std::vector<uint8_t>& object = it->second;
    // An offset at or past the end leaves nothing available, which makes a successful read of zero
    // bytes with the end flag set, not an error.
    uint32_t available = offset < object.size() ? uint32_t(object.size() - offset) : 0;
    uint32_t n = std::min({want, buffer_length, available});
    if (n && !dma_write(address, object.data() + offset, n))
        return kSubFailed;
    put_le32(p, 16, n);
    // For a 10000-byte object read at 8192 with 4096 wanted, n is 1808, and 8192 + 1808 reaches
    // the end, so the flag is 1. Both results overwrite request fields already copied to want and
    // offset.
    put_le32(p, 20, offset + n >= object.size() ? 1 : 0);  // end of object
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_get_port_name(std::vector<uint8_t>& p) {
    for (int i = 0; i < 4; ++i)
        p[16 + i] = uint8_t('0' + i);
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_post_hdr_templates(std::vector<uint8_t>& p) {
    uint16_t pages = le16(p, 18);
    // All checks come before the state is touched, so a refused request keeps the earlier pages.
    // An accepted one replaces them instead of adding to them.
    if (pages == 0 || pages > 32 || 20 + 8u * pages > p.size())
        return kSubIllegalField;
    state_.header_template_rpi_base = le16(p, 16);
    state_.header_template_pages.clear();
    for (unsigned i = 0; i < pages; ++i)
        state_.header_template_pages.push_back(uint64_t(le32(p, 20 + 8 * i)) |
                                               (uint64_t(le32(p, 24 + 8 * i)) << 32));
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_set_beacon(std::vector<uint8_t>& p, uint8_t* additional) {
    bool on = p[17] == 1;
    // Asking for the state the beacon is already in fails, for off as well as for on.
    if (on == state_.beacon_on) {
        *additional = kAddStatusBeaconAlreadySet;
        return kSubFailed;
    }
    state_.beacon_on = on;
    return kSubSuccess;
}

// ---- resource extents -------------------------------------------------------------------------

namespace {
// The returned index selects the entry in extent_bases and in the base and count arrays below, so
// all of them must keep the order XRI, RPI, VPI, VFI. Type codes fall as the index rises.
int extent_kind(uint8_t type) {
    switch (type) {
        case 0x23:
            return 0;  // XRI
        case 0x22:
            return 1;  // RPI
        case 0x21:
            return 2;  // VPI
        case 0x20:
            return 3;  // VFI
        default:
            return -1;
    }
}
}  // namespace

uint8_t Dhi4Adapter::sub_get_extent_info(std::vector<uint8_t>& p) {
    // Without extents configured, the command is refused even for a known type.
    if (!config_.resource_extents || extent_kind(p[16]) < 0)
        return kSubIllegalRequest;
    put_le16(p, 16, config_.extent_count);
    put_le16(p, 18, config_.extent_size);
    return kSubSuccess;
}

uint8_t Dhi4Adapter::sub_alloc_extents(std::vector<uint8_t>& p) {
    int kind = config_.resource_extents ? extent_kind(p[16]) : -1;
    // 532 bytes hold the 20-byte prefix and 256 two-byte bases, matching the limit of 256 grants
    // in the loop.
    if (kind < 0 || p.size() < 532)
        return kSubIllegalRequest;
    uint16_t want = le16(p, 18);
    const uint16_t bases[4] = {config_.xri_base, config_.rpi_base, config_.vpi_base,
                               config_.vfi_base};
    auto& list = state_.extent_bases[kind];
    uint16_t granted = 0;
    // The list grows on each pass and keeps the grants of earlier commands, so both the next base
    // and the remaining room follow from its size. With base 1000 and size 64, the first two
    // grants are 1000 and 1064.
    for (uint16_t k = 0; k < want && list.size() < config_.extent_count && granted < 256; ++k) {
        uint16_t base = uint16_t(bases[kind] + list.size() * config_.extent_size);
        list.push_back(base);
        put_le16(p, 20 + 2 * granted, base);
        ++granted;
    }
    // The count granted replaces the count wanted and may be smaller. Only a grant of nothing is
    // an error, which includes a request for zero.
    put_le16(p, 18, granted);
    return granted ? kSubSuccess : kSubInsufficientResources;
}

// With extents on, an identifier is valid only inside a granted extent: base 1000 and size 64
// cover 1000 to 1063. With extents off, one configured range per kind applies.
bool Dhi4Adapter::resource_valid(int kind, uint16_t value) const {
    if (config_.resource_extents) {
        for (uint16_t base : state_.extent_bases[kind])
            if (value >= base && value < base + config_.extent_size)
                return true;
        return false;
    }
    const uint16_t base[4] = {config_.xri_base, config_.rpi_base, config_.vpi_base,
                              config_.vfi_base};
    const uint16_t count[4] = {config_.xri_count, config_.rpi_count, config_.vpi_count,
                               config_.vfi_count};
    return value >= base[kind] && value < base[kind] + count[kind];
}

// ---- SGL pages --------------------------------------------------------------------------------

// Remembers, for each XRI of the batch, the one or two pages of its SGL.
uint8_t Dhi4Adapter::sub_post_sgl_pages(std::vector<uint8_t>& p) {
    uint16_t first = le16(p, 16);
    uint16_t count = le16(p, 18);
    // The size test bounds the count by the bytes present: 1024 bytes hold at most 62 entries, as
    // 20 + 16 * 62 = 1012.
    if (count == 0 || count > 1024 || 20 + 16u * count > p.size())
        return kSubIllegalField;
    // The entries are collected and checked first and stored in a second loop, so one bad entry
    // refuses the batch without changing any SGL.
    std::vector<Dhi4SglPages> batch(count);
    for (uint16_t i = 0; i < count; ++i) {
        size_t o = 20 + 16u * i;
        batch[i].page0 = uint64_t(le32(p, o)) | (uint64_t(le32(p, o + 4)) << 32);
        batch[i].page1 = uint64_t(le32(p, o + 8)) | (uint64_t(le32(p, o + 12)) << 32);
        // Page 0 is required and must be 16-byte aligned. Page 1 is stored as given, since an SGL
        // may have one page only.
        if (!resource_valid(0, uint16_t(first + i)) || batch[i].page0 == 0 ||
            (batch[i].page0 & 0xF))
            return kSubIllegalField;
    }
    for (uint16_t i = 0; i < count; ++i)
        state_.sgl_pages[uint16_t(first + i)] = batch[i];
    return kSubSuccess;
}

}  // namespace sim::corvane
