// The DHI-2/3 mailbox: the owner-bit protocol in adapter memory (before CONFIG_PORT) or in the
// host copy at PCB + 128 (after it), and one handler per mailbox command. Each handler checks
// the fields it reads, as the firmware does: a wrong field is a protocol error and the command
// completes with 0x0003 with nothing done.
#include <algorithm>
#include <cstring>

#include "sim/corvane/dhi23_adapter.h"
#include "platform/host/byte_order.h"
#include "sim/fabric/fabric.h"

namespace sim::corvane {

using namespace dhi23;

namespace {

constexpr unsigned kExtensionBytes = 2048;

// INIT_LINK's fixed speed selection in Gb/s (0: not a speed the firmware knows).
uint8_t selected_speed(uint32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 10:
            return uint8_t(code);
        case 17:
            return 16;
        case 20:
            return 32;
        case 23:
            return 64;
        default:
            return 0;
    }
}

}  // namespace

// CA bit 30: the firmware takes the command whose owner bits are set, from adapter memory or
// from the host copy, and answers mailbox_latency later.
void Dhi23Adapter::take_mailbox() {
    if (state_.mailbox_busy) {
        protocol_error("mailbox rung while the adapter owns a command");
        return;
    }
    std::array<uint8_t, 256> image{};
    std::vector<uint8_t> extension(kExtensionBytes);
    bool from_host = state_.port_configured;
    if (from_host) {
        if (!dma_read(state_.host_mailbox, image.data(), kHostMailboxBytes) ||
            !dma_read(state_.host_mailbox + kHostExtensionOffset, extension.data(),
                      extension.size()))
            return;
    } else {
        for (unsigned i = 0; i < kMailboxWords; ++i)
            put_le32(image.data(), 4 * i, state_.memory[i]);
        for (unsigned i = 0; i < kExtensionBytes / 4; ++i)
            put_le32(extension.data(), 4 * i, state_.memory[kAdapterExtensionOffset / 4 + i]);
    }
    if ((image[0] & (kOwnerAdapter | kOwnerHost)) != (kOwnerAdapter | kOwnerHost)) {
        protocol_error("mailbox rung with owner bits " + std::to_string(image[0] & 3));
        return;
    }
    ++state_.stats.mailbox_commands;
    state_.mailbox_busy = true;
    unsigned extension_offset = 0;
    MailboxResult result = execute_mailbox(image.data(), extension, &extension_offset);
    if (result.hang)
        return;  // the owner bit stays set and no attention comes
    put_le16(image.data(), 2, result.status);
    image[0] &= uint8_t(~kOwnerAdapter);
    fn_->host().schedule(
        config_.mailbox_latency + result.delay,
        [this, image, extension = std::move(extension), extension_offset, from_host,
         resets = state_.stats.resets] {
            if (resets == state_.stats.resets)  // a reset in between forgot the command
                finish_mailbox(image, extension, extension_offset, from_host);
        },
        "dhi23 mailbox");
}

// Writes the answer where the command came from (adapter memory or the host copy): the reply
// words and word 0 last, extension data where the command asked for it; then the mailbox
// attention. A firmware that stopped in the meantime answers nothing.
void Dhi23Adapter::finish_mailbox(const std::array<uint8_t, 256>& image,
                                  const std::vector<uint8_t>& extension, unsigned extension_offset,
                                  bool to_host) {
    state_.mailbox_busy = false;
    if (state_.halted)
        return;
    if (to_host) {
        if (extension_offset)
            dma_write(state_.host_mailbox + extension_offset, extension.data(), extension.size());
        dma_write(state_.host_mailbox + 4, image.data() + 4, kHostMailboxBytes - 4);
        dma_write(state_.host_mailbox, image.data(), 4);
    } else {
        if (extension_offset)
            for (unsigned i = 0; i < kExtensionBytes / 4 && extension_offset / 4 + i < 768; ++i)
                state_.memory[extension_offset / 4 + i] = le32(extension.data(), 4 * i);
        for (unsigned i = 1; i < kMailboxWords; ++i)
            state_.memory[i] = le32(image.data(), 4 * i);
        state_.memory[0] = le32(image.data(), 0);
    }
    set_attention(kHaMailbox);
}

Dhi23Adapter::MailboxResult Dhi23Adapter::execute_mailbox(uint8_t* mb,
                                                          std::vector<uint8_t>& extension,
                                                          unsigned* extension_offset) {
    MailboxResult result;
    uint8_t code = mb[1];
    std::array<uint8_t, 256> copy;
    std::memcpy(copy.data(), mb, copy.size());
    state_.last_mailbox[code] = copy;

    MailboxFault fault;
    if (take_mailbox_fault(state_.faults.mailbox, false, code, &fault)) {
        switch (fault.action) {
            case MailboxFault::Action::Fail:
                result.status = fault.status;
                return result;
            case MailboxFault::Action::Hang:
            case MailboxFault::Action::ConsumeOnly:
                result.hang = true;
                return result;
            case MailboxFault::Action::Delay:
                result.delay = fault.delay;
                break;
        }
    }
    uint16_t status = kMbxSuccess;
    switch (code) {
        case kMbxReadNv:
            status = mbx_read_nv(mb);
            break;
        case kMbxReadRev:
            status = mbx_read_rev(mb);
            break;
        case kMbxConfigPort:
            status = mbx_config_port(mb);
            break;
        case kMbxSetVar:
            status = mbx_set_var(mb);
            break;
        case kMbxAsynchEna:
            status = mbx_asynch_ena(mb);
            break;
        case kMbxReadConfig:
            status = mbx_read_config(mb);
            break;
        case kMbxDump:
            status = mbx_dump(mb, extension, extension_offset);
            break;
        case kMbxReadEventLog:
            status = mbx_read_event_log(mb);
            break;
        case kMbxConfigRing:
            status = mbx_config_ring(mb);
            break;
        case kMbxInitLink:
            status = mbx_init_link(mb);
            break;
        case kMbxDownLink:
            status = mbx_down_link(mb);
            break;
        case kMbxConfigMsi:
            status = mbx_config_msi(mb);
            break;
        case kMbxConfigHbq:
            status = mbx_config_hbq(mb);
            break;
        case kMbxPauseHbq:
            status = mbx_pause_hbq(mb, true);
            break;
        case kMbxResumeHbq:
            status = mbx_pause_hbq(mb, false);
            break;
        case kMbxResetRing:
            status = mbx_reset_ring(mb);
            break;
        case kMbxHeartbeat:
            status = mbx_heartbeat(mb);
            break;
        case kMbxKillBoard:
            status = mbx_kill_board(mb);
            result.hang = true;  // a killed firmware answers nothing
            break;
        case kMbxReadTopology:
        case kMbxReadLa:
            status = mbx_read_topology(mb);
            break;
        case kMbxConfigLink:
            status = mbx_config_link(mb);
            break;
        case kMbxReadSparm:
        case kMbxReadSparm64:
            status = mbx_read_sparm(mb);
            break;
        case kMbxClearLa:
            status = mbx_clear_la(mb);
            break;
        case kMbxRegLogin:
            status = mbx_reg_login(mb);
            break;
        case kMbxUnregLogin:
            status = mbx_unreg_login(mb);
            break;
        case kMbxUnregDid:
            status = mbx_unreg_did(mb);
            break;
        case kMbxRegVpi:
            status = mbx_reg_vpi(mb);
            break;
        case kMbxUnregVpi:
            status = mbx_unreg_vpi(mb);
            break;
        case kMbxReadLnkStat:
            status = mbx_read_lnk_stat(mb);
            break;
        default:
            status = kMbxIllegalCommand;
            break;
    }
    result.status = status;
    return result;
}

// A field check: records the protocol error and yields 0x0003 when `ok` is false.
#define DHI23_REQUIRE(ok, text)      \
    do {                             \
        if (!(ok)) {                 \
            protocol_error(text);    \
            return kMbxIllegalField; \
        }                            \
    } while (0)

uint16_t Dhi23Adapter::mbx_read_nv(uint8_t* mb) {
    std::memcpy(mb + 20, config_.names.wwpn.data(), 8);
    std::memcpy(mb + 28, config_.names.wwnn.data(), 8);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_read_rev(uint8_t* mb) {
    DHI23_REQUIRE(le32(mb, 4) == kReadRevRequest, "READ_REV word 1 is not 0x88000000");
    std::memset(mb + 4, 0, 252);
    put_le32(mb, 4, kReadRevValid);
    put_le32(mb, 8, config_.rev_word2);
    mb[27] = config_.feature_level;
    put_le32(mb, 28, config_.family_code);
    put_le32(mb, 32, config_.firmware_id);
    std::memcpy(mb + 36, config_.firmware_name.data(),
                std::min<size_t>(16, config_.firmware_name.size()));
    put_le32(mb, 124, config_.init_factor);
    return kMbxSuccess;
}

// The PCB: mailbox size, host mailbox at PCB + 128, the host-group area in adapter memory, the
// port-group area in host memory and the four rings.
bool Dhi23Adapter::read_pcb() {
    uint8_t pcb[128];
    if (!dma_read(state_.pcb_address, pcb, sizeof pcb))
        return false;
    auto wrong = [this](const std::string& text) {
        protocol_error("PCB: " + text);
        return false;
    };
    if ((le32(pcb, 0) & 0xF) != 3)
        return wrong("word 0 bits 0-3 are not 3");
    if (le32(pcb, 4) != kPcbMailboxSize)
        return wrong("mailbox size " + std::to_string(le32(pcb, 4)));
    if (le64(pcb, 8) != state_.pcb_address + kHostMailboxInPcb)
        return wrong("host mailbox not at PCB + 128");
    bool erbm = state_.dhi3 && (state_.features_requested & kFeatErbm);
    unsigned hg = erbm ? kHostGroupErbm : kHostGroupDhi2;
    if (le64(pcb, 16) != fn_->bar_address(kMemoryBar) + 4ull * hg)
        return wrong("host-group area not at adapter memory word " + std::to_string(hg));
    bool inb = state_.dhi3 && (state_.features_requested & kFeatInb);
    uint64_t port_group =
        state_.pcb_address + kHostMailboxInPcb + (inb ? kPortGroupInbOffset : kPortGroupOffset);
    if (le64(pcb, 24) != port_group)
        return wrong("port-group area not at host mailbox + " +
                     std::to_string(inb ? kPortGroupInbOffset : kPortGroupOffset));
    for (unsigned i = 0; i < kRings; ++i) {
        const uint8_t* r = pcb + 32 + 24 * i;
        Dhi23Ring& ring = state_.rings[i];
        ring = Dhi23Ring{};
        ring.command_entries = le32(r, 0);
        ring.command_address = le64(r, 4);
        ring.response_entries = le32(r, 12);
        ring.response_address = le64(r, 16);
        if (ring.command_entries < 2 || ring.command_entries > 256 || ring.response_entries < 2 ||
            ring.response_entries > 256)
            return wrong("ring " + std::to_string(i) + " entry counts");
        if (!ring.command_address || !ring.response_address)
            return wrong("ring " + std::to_string(i) + " without an address");
    }
    state_.host_group = hg;
    state_.port_group = port_group;
    return true;
}

// CONFIG_PORT: DHI-3 mode when word 1 asks for it and the firmware has it (refused with 0xFFFF
// by the refusal switch); the granted features are the requested ones the firmware supports,
// INB, CRP, ERBM and redirection only in DHI-3 mode. The mailbox then lives in host memory.
uint16_t Dhi23Adapter::mbx_config_port(uint8_t* mb) {
    uint32_t mode = le32(mb, 4);
    uint32_t requested = le32(mb, 40);
    DHI23_REQUIRE(!state_.port_configured, "CONFIG_PORT on a configured port");
    DHI23_REQUIRE(mode == 0 || mode == kConfigPortDhi3, "CONFIG_PORT word 1");
    DHI23_REQUIRE(le32(mb, 36) == kConfigPortWord9, "CONFIG_PORT word 9 is not bit 31");
    DHI23_REQUIRE((requested & ~kFeatKnown) == 0 && (requested & kFeatBase),
                  "CONFIG_PORT requested features");
    DHI23_REQUIRE(((requested & kFeatErbm) != 0) == (le16(mb, 54) == 8),
                  "CONFIG_PORT receive-queue count without ERBM, or ERBM without 8");
    bool npiv = requested & kFeatNpiv, vsan = requested & kFeatVsan;
    DHI23_REQUIRE(npiv == vsan, "CONFIG_PORT NPIV and VSAN are requested together");
    DHI23_REQUIRE(npiv ? (le32(mb, 60) == 256 && le32(mb, 64) == 16)
                       : (le32(mb, 60) == 0 && le32(mb, 64) == 0),
                  "CONFIG_PORT words 15 and 16");
    bool dhi3 = mode == kConfigPortDhi3;
    DHI23_REQUIRE(dhi3 || !(requested & kFeatRedirection),
                  "CONFIG_PORT redirection outside DHI-3 mode");
    uint64_t pcb = le64(mb, 8);
    DHI23_REQUIRE(pcb && pcb % 8 == 0, "CONFIG_PORT PCB address");
    std::memset(mb + 44, 0, 4);
    if (dhi3) {
        bool refuse =
            config_.feature_level < 9 || config_.refuse_dhi3 == Dhi23Config::Dhi3Refusal::Always ||
            (config_.refuse_dhi3 == Dhi23Config::Dhi3Refusal::Once && !state_.dhi3_refused_once);
        if (refuse) {
            state_.dhi3_refused_once = true;
            return kMbxDhi3Refused;
        }
    }
    state_.dhi3 = dhi3;
    state_.features_requested = requested;
    state_.pcb_address = pcb;
    state_.hba_init_parm = le32(mb, 16);
    if (!read_pcb()) {
        state_.dhi3 = false;
        return kMbxIllegalField;
    }
    uint32_t granted = requested & config_.supported_features;
    if (!dhi3)
        granted &= ~kFeatDhi3Only;
    state_.features_granted = granted;
    state_.host_mailbox = pcb + kHostMailboxInPcb;
    state_.port_configured = true;
    put_le32(mb, 44, granted);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_set_var(uint8_t* mb) {
    DHI23_REQUIRE(le32(mb, 4) == 0x100506, "SET_VAR word 1");
    DHI23_REQUIRE(le32(mb, 8) <= 3, "SET_VAR maximum read code");
    state_.pci_max_read_code = le32(mb, 8);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_asynch_ena(uint8_t*) {
    state_.async_enabled = true;
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_read_config(uint8_t* mb) {
    std::memset(mb + 4, 0, 124);
    put_le32(mb, 36, config_.link_capability);
    put_le32(mb, 48, config_.max_xri);
    put_le32(mb, 56, config_.max_rpi);
    put_le32(mb, 60, config_.available_xri);
    put_le32(mb, 72, config_.max_vpi);
    return kMbxSuccess;
}

// DUMP of region 4 (option ROM), 14 (VPD) or 22: word 4 words from the byte offset in bytes 10-11,
// into the extension area at the offset of word 5 (word 1 0x32) or inline from word 5 (0x12). Word
// 4 of the reply is the number of words returned; 0 when the region holds no more.
uint16_t Dhi23Adapter::mbx_dump(uint8_t* mb, std::vector<uint8_t>& extension, unsigned* offset) {
    uint32_t kind = le32(mb, 4);
    uint16_t region = le16(mb, 8);
    uint32_t from = le16(mb, 10);
    uint32_t words = le32(mb, 16);
    uint32_t at = le32(mb, 20);
    unsigned base = state_.port_configured ? kHostExtensionOffset : kAdapterExtensionOffset;
    DHI23_REQUIRE(kind == kDumpToExtension || kind == kDumpInline, "DUMP word 1");
    DHI23_REQUIRE(region == kRegionOptionRom || region == kRegionVpd || region == kRegionConfig,
                  "DUMP of region " + std::to_string(region));
    DHI23_REQUIRE(kind != kDumpToExtension || (at >= base && at + 4 * words <= base + 2048),
                  "DUMP extension offset " + std::to_string(at));
    unsigned inline_limit = (state_.port_configured ? kHostMailboxBytes : 256) / 4 - 5;
    DHI23_REQUIRE(kind != kDumpInline || words <= inline_limit, "DUMP inline word count");
    const std::vector<uint8_t>& data = region == kRegionOptionRom ? config_.option_rom
                                       : region == kRegionVpd     ? config_.vpd
                                                                  : config_.region22;
    uint32_t available = from < data.size() ? uint32_t(data.size()) - from : 0;
    uint32_t n = std::min<uint32_t>(words, (available + 3) / 4);
    std::vector<uint8_t> out(4 * n);
    std::copy_n(data.begin() + std::min<size_t>(from, data.size()),
                std::min<size_t>(available, out.size()), out.begin());
    if (kind == kDumpToExtension) {
        std::fill(extension.begin(), extension.end(), 0);
        std::copy(out.begin(), out.end(), extension.begin() + (at - base));
        *offset = base;
    } else if (!out.empty()) {
        std::memcpy(mb + 20, out.data(), out.size());
    }
    put_le32(mb, 16, n);
    return kMbxSuccess;
}

// READ_EVENT_LOG: word 3 is a BDE (size bits 0-23, flags 24-31) with its address in words 4-5:
// flags 0x08 one inbound buffer, 0x40 a list of 12-byte inbound BDEs (size = 12 x entries). The
// log fills the buffers in order; word 2 of the reply is the number of bytes written.
uint16_t Dhi23Adapter::mbx_read_event_log(uint8_t* mb) {
    DHI23_REQUIRE((le32(mb, 4) & kEventLogReservedBit) == 0, "READ_EVENT_LOG word 1");
    uint32_t w3 = le32(mb, 12);
    uint8_t flags = uint8_t(w3 >> 24);
    uint32_t size = w3 & 0x00FFFFFF;
    uint64_t address = le32(mb, 16) | (uint64_t(le32(mb, 20)) << 32);
    std::vector<DmaSegment> segments;
    if (flags == kBdeInbound) {
        if (size != 0)
            segments.push_back({address, size});
    } else {
        DHI23_REQUIRE(flags == kBdeList && size % 12 == 0 && size / 12 <= kEventLogMaxBdes,
                      "READ_EVENT_LOG BDE list word 3");
        std::vector<uint8_t> list(size);
        if (size != 0 && !dma_read(address, list.data(), size))
            return kMbxFailed;
        for (uint32_t at = 0; at < size; at += 12) {
            uint32_t entry = le32(list.data(), at);
            DHI23_REQUIRE(entry >> 24 == kBdeInbound && (entry & 0x00FFFFFF) != 0,
                          "READ_EVENT_LOG list entry");
            segments.push_back(
                {le32(list.data(), at + 4) | (uint64_t(le32(list.data(), at + 8)) << 32),
                 entry & 0x00FFFFFF});
        }
    }
    uint32_t written = 0;
    for (const DmaSegment& s : segments) {
        uint32_t n = std::min<uint32_t>(s.length, uint32_t(config_.event_log.size()) - written);
        if (n == 0)
            break;
        if (!dma_write(s.address, config_.event_log.data() + written, n))
            return kMbxFailed;
        written += n;
    }
    put_le32(mb, 8, written);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_config_ring(uint8_t* mb) {
    uint32_t w1 = le32(mb, 4);
    unsigned ring = w1 & 0xF;
    unsigned masks = mb[6];
    DHI23_REQUIRE(state_.port_configured, "CONFIG_RING before CONFIG_PORT");
    DHI23_REQUIRE(ring < kRings && (w1 & 0xFF00FFF0) == 0, "CONFIG_RING word 1");
    DHI23_REQUIRE(masks >= 1 && masks <= 6, "CONFIG_RING mask count");
    DHI23_REQUIRE(le32(mb, 8) == kConfigRingWord2, "CONFIG_RING word 2");
    Dhi23Ring& r = state_.rings[ring];
    r.masks.clear();
    for (unsigned i = 0; i < masks; ++i)
        r.masks.push_back(le32(mb, 12 + 4 * i));
    r.configured = true;
    r.command_get = r.command_put = r.response_put = r.response_get = 0;
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_init_link(uint8_t* mb) {
    uint16_t flags = le16(mb, 8);
    uint32_t speed = le32(mb, 12);
    uint16_t topology = flags & (kLinkPointToPoint | kLinkLoop);
    DHI23_REQUIRE((flags & ~kLinkFlagsKnown) == 0, "INIT_LINK flags");
    DHI23_REQUIRE(topology == kLinkPointToPoint || topology == kLinkLoop,
                  "INIT_LINK without exactly one topology");
    DHI23_REQUIRE((flags & kLinkFixedSpeed) || speed == 0, "INIT_LINK speed without bit 11");
    DHI23_REQUIRE(le16(mb, 10) == 0 && mb[5] == 0 && le16(mb, 6) == 0, "INIT_LINK reserved");
    if (flags & kLinkFixedSpeed) {
        uint8_t gbps = selected_speed(speed);
        if (!gbps || gbps > config_.max_link_speed_gbps)
            return kMbxInvalidLinkSpeed;
    }
    state_.init_link_flags = flags;
    state_.init_link_speed = (flags & kLinkFixedSpeed) ? speed : 0;
    state_.al_pa = mb[4];
    start_link();
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_down_link(uint8_t*) {
    state_.link_enabled = false;
    fabric_.disable();
    return kMbxSuccess;
}

// CONFIG_MSI: word 2 the attention bits that raise messages; for each, its message number in
// the byte at 32 + (bit XOR 3). The reply gives the auto-clear masks (DHI-3 mode only).
uint16_t Dhi23Adapter::mbx_config_msi(uint8_t* mb) {
    uint32_t sources = le32(mb, 8);
    DHI23_REQUIRE(sources && (sources & ~kMsiSources) == 0, "CONFIG_MSI attention bits");
    DHI23_REQUIRE(le32(mb, 112) == 0 && le32(mb, 116) == 0, "CONFIG_MSI auto-clear words");
    std::map<unsigned, uint8_t> map;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(sources & (1u << bit)))
            continue;
        uint8_t message = mb[32 + (bit ^ 3)];
        DHI23_REQUIRE(message < std::max(1u, fn_->msix_table_size()),
                      "CONFIG_MSI message " + std::to_string(message) + " beyond the table");
        map[bit] = message;
    }
    state_.msi_map = std::move(map);
    state_.msi_configured = true;
    state_.msi_auto_clear = state_.dhi3 ? config_.msi_auto_clear : 0;
    put_le32(mb, 112, state_.msi_auto_clear);
    put_le32(mb, 116, 0);
    return kMbxSuccess;
}

// CONFIG_HBQ for queue q of ring i (id 2i + q): 256 entries of 16 bytes at words 4-5.
uint16_t Dhi23Adapter::mbx_config_hbq(uint8_t* mb) {
    DHI23_REQUIRE(state_.features_granted & kFeatErbm, "CONFIG_HBQ without ERBM");
    DHI23_REQUIRE(mb[5] == 1 && mb[6] == 1, "CONFIG_HBQ bytes 5 and 6");
    uint8_t rings = mb[8] & 0xF;
    DHI23_REQUIRE(rings && (rings & (rings - 1)) == 0 && (mb[8] & 0xF0) == 0,
                  "CONFIG_HBQ ring mask");
    unsigned ring = unsigned(__builtin_ctz(rings));
    uint16_t id = le16(mb, 10);
    DHI23_REQUIRE(id / 2 == ring, "CONFIG_HBQ id " + std::to_string(id));
    DHI23_REQUIRE(le16(mb, 14) == kHbqEntries, "CONFIG_HBQ entry count");
    uint64_t address = le64(mb, 16);
    DHI23_REQUIRE(address != 0, "CONFIG_HBQ without an address");
    Dhi23Hbq& q = state_.hbqs[ring][id % 2];
    q = Dhi23Hbq{};
    q.configured = true;
    q.entries = kHbqEntries;
    q.address = address;
    q.profile = le32(mb, 40);
    return kMbxSuccess;
}

// Pause: the firmware hands back every buffer it took from the queue (0xCA); resume: the queue
// runs again from the host's put (the host reclaimed what was still queued).
uint16_t Dhi23Adapter::mbx_pause_hbq(uint8_t* mb, bool pause) {
    uint16_t id = le16(mb, 6);
    DHI23_REQUIRE(id < 2 * kRings && state_.hbqs[id / 2][id % 2].configured,
                  "HBQ pause or resume of an unconfigured queue " + std::to_string(id));
    Dhi23Hbq& q = state_.hbqs[id / 2][id % 2];
    if (pause) {
        q.paused = true;
        return_hbq_buffers(id / 2, id % 2);
    } else {
        q.paused = false;
        q.get = q.put;
        write_port_group(8 + id, q.get);
    }
    return kMbxSuccess;
}

// RESET_RING: the ring's commands not yet executed and its posted buffers are dropped, held
// responses discarded; the indexes stay where they are.
uint16_t Dhi23Adapter::mbx_reset_ring(uint8_t* mb) {
    uint32_t ring = le32(mb, 4);
    DHI23_REQUIRE(ring < kRings && state_.rings[ring].configured, "RESET_RING ring");
    Dhi23Ring& r = state_.rings[ring];
    r.command_get = r.command_put;
    r.held.clear();
    state_.posted_buffers[ring].clear();
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_heartbeat(uint8_t*) {
    return kMbxSuccess;
}

// KILL_BOARD through the mailbox: the firmware stops and answers through adapter-memory words 0
// and 1 (word 1 = 0, word 0 = 0x2402: the interlock), never with a mailbox attention.
uint16_t Dhi23Adapter::mbx_kill_board(uint8_t* mb) {
    DHI23_REQUIRE(!config_.use_cr, "KILL_BOARD to a firmware using the control registers");
    DHI23_REQUIRE(le32(mb, 4) == kKillBoardWord1, "KILL_BOARD word 1");
    state_.mailbox_busy = false;
    if (!state_.faults.kill_board_not_interlocked) {
        state_.memory[1] = 0;
        state_.memory[0] = kKillBoardInterlock;
    }
    trap();
    return kMbxSuccess;
}

// READ_TOPOLOGY / READ_LA: event tag, attention type, topology, AL_PA, speed code, and the loop
// map into the 128-byte buffer of bytes 16-27.
uint16_t Dhi23Adapter::mbx_read_topology(uint8_t* mb) {
    uint32_t size = le32(mb, 16) & 0xFFFFFF;
    uint64_t address = le64(mb, 20);
    DHI23_REQUIRE(size == 128 && (le32(mb, 16) >> 24) == 0 && address,
                  "READ_TOPOLOGY buffer descriptor");
    std::memset(mb + 4, 0, 12);
    std::memset(mb + 28, 0, 228);
    put_le32(mb, 4, state_.event_tag);
    mb[8] = state_.link_up ? 1 : 2;
    mb[12] = state_.link_up ? state_.topology : 0;
    mb[15] = state_.al_pa;
    mb[33] = state_.link_up ? link_speed_code(state_.speed_gbps) : 0;
    uint32_t map_length = 0;
    if (state_.link_up && state_.topology == 2) {
        std::array<uint8_t, 128> map{};
        size_t count = std::min<size_t>(state_.loop_map.size(), map.size() - 1);
        map[0] = uint8_t(count);
        std::copy_n(state_.loop_map.begin(), count, map.begin() + 1);
        map_length = uint32_t(count + 1);
        if (!dma_write(address, map.data(), map.size()))
            return kMbxFailed;
    }
    put_le32(mb, 16, map_length);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_config_link(uint8_t* mb) {
    uint32_t e_d_tov = le32(mb, 16);
    uint32_t r_a_tov = le32(mb, 24);
    DHI23_REQUIRE(e_d_tov != 0, "CONFIG_LINK E_D_TOV of 0");
    DHI23_REQUIRE(r_a_tov != 0 && r_a_tov <= 255, "CONFIG_LINK R_A_TOV not in seconds");
    DHI23_REQUIRE((le32(mb, 8) >> 24) == 0, "CONFIG_LINK own address bits 24-31");
    DHI23_REQUIRE((le32(mb, 44) & ~1u) == 0, "CONFIG_LINK word 11");
    state_.config_link_e_d_tov = e_d_tov;
    state_.config_link_r_a_tov = r_a_tov;
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_read_sparm(uint8_t* mb) {
    uint32_t w = le32(mb, 12);
    uint64_t address = le64(mb, 16);
    DHI23_REQUIRE((w >> 24) == 0 && (w & 0xFFFFFF) == 112 && address,
                  "READ_SPARM parameter buffer");
    std::array<uint8_t, 112> sp = port_service_parameters(config_.names);
    if (!dma_write(address, sp.data(), sp.size()))
        return kMbxFailed;
    return kMbxSuccess;
}

// CLEAR_LA: the event tag of the attention the driver handled releases the traffic the
// firmware held since it.
uint16_t Dhi23Adapter::mbx_clear_la(uint8_t* mb) {
    uint32_t tag = le32(mb, 4);
    if (tag != state_.event_tag)
        return kMbxFailed;
    state_.clear_la_tag = tag;
    state_.traffic_held = false;
    std::vector<fabric::Sequence> held = std::move(state_.held_sequences);
    state_.held_sequences.clear();
    for (fabric::Sequence& s : held) {
        uint16_t ox_id = s.ox_id;
        if (!send_sequence(std::move(s)))
            complete_exchange(ox_id, kStatusLocalReject, kLrLinkDown);
    }
    return kMbxSuccess;
}

// REG_LOGIN: DID in bytes 8-11, the login's service parameters, VPI at 24. The reply carries
// the RPI in word 1 and the DID in word 2; 12 when every RPI is in use.
uint16_t Dhi23Adapter::mbx_reg_login(uint8_t* mb) {
    uint32_t did = le32(mb, 8);
    uint32_t w = le32(mb, 12);
    uint64_t address = le64(mb, 16);
    uint16_t vpi = le16(mb, 24);
    DHI23_REQUIRE((did >> 24) == 0 && did != 0, "REG_LOGIN DID");
    DHI23_REQUIRE((w >> 24) == 0 && (w & 0xFFFFFF) == 112 && address, "REG_LOGIN parameter buffer");
    DHI23_REQUIRE(vpi == 0 || state_.vpis.count(vpi), "REG_LOGIN VPI not registered");
    Dhi23Rpi r;
    if (!dma_read(address, r.service_parameters.data(), r.service_parameters.size()))
        return kMbxFailed;
    r.did = did;
    r.vpi = vpi;
    uint16_t rpi = 0;
    for (auto& [id, existing] : state_.rpis)
        if (existing.did == did && existing.vpi == vpi)
            rpi = id;
    if (!rpi) {
        // A reserved RPI counts as in use: no new login gets it before it is released.
        if (state_.rpis.size() + state_.reserved_rpis.size() >= config_.max_rpi)
            return kMbxRpiFull;
        while (state_.rpis.count(state_.next_rpi) || state_.reserved_rpis.count(state_.next_rpi) ||
               state_.next_rpi == 0)
            state_.next_rpi = uint16_t(state_.next_rpi % config_.max_rpi + 1);
        rpi = state_.next_rpi;
    }
    r.rpi = rpi;
    state_.rpis[rpi] = r;
    put_le32(mb, 4, rpi);
    put_le32(mb, 8, did);
    return kMbxSuccess;
}

// UNREG_LOGIN: RPI at 4, the unregistration flags at 12. 0x80000000 ends the login and keeps its
// RPI reserved: no REG_LOGIN gets it until a release (0x40000000) frees it, so that a command or
// a release still naming the old login never reaches a new one. 0 ends the login and frees its
// RPI at once. A release names a reserved RPI only; a login on that RPI is left alone (0x20).
uint16_t Dhi23Adapter::mbx_unreg_login(uint8_t* mb) {
    uint16_t rpi = le16(mb, 4);
    uint32_t flags = le32(mb, 12);
    DHI23_REQUIRE(le16(mb, 6) == 0, "UNREG_LOGIN bytes 6-7");
    DHI23_REQUIRE(flags == 0 || flags == kUnregKeepRpi || flags == kUnregReleaseRpi,
                  "UNREG_LOGIN flags");
    if (flags == kUnregReleaseRpi)
        return state_.reserved_rpis.erase(rpi) ? kMbxSuccess : kMbxNotRegistered;
    if (!state_.rpis.erase(rpi))
        return kMbxNotRegistered;
    if (flags == kUnregKeepRpi)
        state_.reserved_rpis.insert(rpi);
    end_exchanges_of(rpi);
    return kMbxSuccess;
}

// The FCP and CT exchanges opened on a login that went away end with local reject invalid RPI
// (their commands name the login in the context, bytes 26-27).
void Dhi23Adapter::end_exchanges_of(uint16_t rpi) {
    std::vector<uint16_t> open;
    for (const auto& [ox_id, x] : state_.exchanges)
        if (x.kind != Dhi23ExchangeKind::Els && le16(x.command.data(), 26) == rpi)
            open.push_back(ox_id);
    for (uint16_t ox_id : open)
        complete_exchange(ox_id, kStatusLocalReject, kLrInvalidRpi);
}

// UNREG_DID: word 1 the DID whose logins go (all ones: every default RPI, which this firmware
// keeps none of), word 6 all ones.
uint16_t Dhi23Adapter::mbx_unreg_did(uint8_t* mb) {
    uint32_t did = le32(mb, 4);
    DHI23_REQUIRE(le32(mb, 24) == 0xFFFFFFFF, "UNREG_DID word 6");
    if (did == 0xFFFFFFFF)
        return kMbxSuccess;
    std::vector<uint16_t> gone;
    for (auto it = state_.rpis.begin(); it != state_.rpis.end();) {
        bool hit = it->second.did == (did & 0xFFFFFF);
        if (hit)
            gone.push_back(it->first);
        it = hit ? state_.rpis.erase(it) : std::next(it);
    }
    for (uint16_t rpi : gone)
        end_exchanges_of(rpi);
    return kMbxSuccess;
}

// REG_VPI (NPIV granted): own N_Port ID at 8 (bit 24 update), WWPN at 12, VPI at 24, VFI 0.
uint16_t Dhi23Adapter::mbx_reg_vpi(uint8_t* mb) {
    uint32_t id = le32(mb, 8);
    uint16_t vpi = le16(mb, 24);
    DHI23_REQUIRE(state_.features_granted & kFeatNpiv, "REG_VPI without NPIV");
    DHI23_REQUIRE((id >> 25) == 0 && (id & 0xFFFFFF) != 0, "REG_VPI N_Port ID");
    DHI23_REQUIRE(vpi != 0 && vpi < config_.max_vpi, "REG_VPI VPI " + std::to_string(vpi));
    DHI23_REQUIRE(le16(mb, 26) == 0, "REG_VPI VFI on a DHI-2/3 port");
    bool update = id & (1u << 24);
    if (update && !state_.vpis.count(vpi))
        return kMbxNotRegistered;
    Dhi23Vpi& v = state_.vpis[vpi];
    v.vpi = vpi;
    v.nport_id = id & 0xFFFFFF;
    std::memcpy(v.wwpn.data(), mb + 12, 8);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_unreg_vpi(uint8_t* mb) {
    uint16_t vpi = le16(mb, 8);
    if (!state_.vpis.erase(vpi))
        return kMbxNotRegistered;
    for (auto it = state_.rpis.begin(); it != state_.rpis.end();)
        it = it->second.vpi == vpi ? state_.rpis.erase(it) : std::next(it);
    return kMbxSuccess;
}

uint16_t Dhi23Adapter::mbx_read_lnk_stat(uint8_t* mb) {
    std::memset(mb + 4, 0, 124);
    for (unsigned i = 0; i < 6; ++i)
        put_le32(mb, 8 + 4 * i, state_.link_error_counters[i]);
    return kMbxSuccess;
}

}  // namespace sim::corvane
