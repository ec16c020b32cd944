// The firmware's field checks: every field of a SCSI command entry (0x18, 0x48, 0x68, 0x6A), of
// its continuation entries and of the mailbox commands checked here that the firmware reads is
// checked before the command runs, as the real firmware refuses a request whose entry count,
// reserved bytes, option bits or units are wrong. Only checks here; iocb.cpp and mailbox.cpp
// execute the requests.
#include <cstdio>
#include <string>

#include "sim/tavrin/impl.h"
#include "sim/tavrin/mailbox_codes.h"

namespace sim::tavrin {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Continuation entries a command needs for `dsds` segments when its first entries hold
// `in_command` of them; five segments each.
unsigned continuations(unsigned dsds, unsigned in_command) {
    return dsds > in_command ? (dsds - in_command + 4) / 5 : 0;
}

}  // namespace

std::string TavrinAdapter::Impl::check_entry(const std::vector<uint8_t>& set) const {
    const uint8_t* e = set.data();
    uint8_t type = e[entry::kType];
    if (type == entry::kMarker)
        return check_marker(e);
    if (type != entry::kCommand && type != entry::kCommandHostIu && type != entry::kCommandCrc &&
        type != entry::kCommandHostIuCrc)
        return {};
    std::string what = "command entry " + hex(type) + ": ";
    bool host_iu = type == entry::kCommandHostIu || type == entry::kCommandHostIuCrc;
    unsigned dsds = le16(e + entry::kCmdDsdCount);
    uint16_t control = le16(e + entry::kCmdControl);
    unsigned direction = control & (entry::kControlRead | entry::kControlWrite);
    uint32_t byte_count = le32(e + entry::kCmdByteCount);

    // The entry count covers the command's slots and its continuation entries.
    unsigned count = 1;
    if (type == entry::kCommand)
        count += continuations(dsds, 1);
    else if (type == entry::kCommandCrc)
        count += dsds ? 1 + continuations(dsds, 4) : 0;
    if (e[entry::kCount] != count)
        return what + "entry count " + std::to_string(e[entry::kCount]) + " for " +
               std::to_string(dsds) + " data segments, must be " + std::to_string(count);
    for (size_t at = (type == entry::kCommandCrc ? 2 : 1) * kEntrySize; at < set.size();
         at += kEntrySize) {
        if (set[at] != entry::kContinuation || set[at + 1] || set[at + 2] || set[at + 3])
            return what + "continuation entry with header " + hex(set[at]) + " " +
                   hex(set[at + 1]) + " " + hex(set[at + 2]) + " " + hex(set[at + 3]) +
                   ", must be 0x0A and three zero bytes";
    }

    if (le16(e + 14) != 0)
        return what + "reserved u16 at 14 is " + hex(le16(e + 14));
    // Time-outs travel in seconds; the firmware counts them in tenths in 16 bits.
    uint16_t timeout = le16(e + entry::kCmdTimeout);
    if (timeout > 6553)
        return what + "time-out " + std::to_string(timeout) +
               " s is beyond 6553 s (milliseconds where the firmware reads seconds?)";
    // Control: direction in bits 0-1, the segment-list flag (bit 2) of the host-IU forms,
    // bits 3-5 reserved, priority from bit 6.
    uint16_t defined = 0x3 | 0xFFC0 | (host_iu ? entry::kControlDsdList : 0);
    if (control & ~defined)
        return what + "control " + hex(control) + " has reserved bits " + hex(control & ~defined);
    if (!host_iu && direction == 0x3)
        return what + "control " + hex(control) + " names both data directions";
    if (direction == 0 && byte_count != 0)
        return what + "byte count " + std::to_string(byte_count) + " without a data direction";
    if (host_iu) {
        uint16_t iu = le16(e + entry::kCmdIuLength);
        uint16_t want = direction == 0x3 ? 36 : 32;
        if (iu != want)
            return what + "command IU length " + std::to_string(iu) + ", must be " +
                   std::to_string(want);
        if (le32(e + 36) != 0 || le32(e + 40) != 0)
            return what + "reserved bytes 36-43 are not zero";
    } else {
        if (e[entry::kCmdTaskAttribute] > 2)
            return what + "task attribute " + std::to_string(e[entry::kCmdTaskAttribute]) +
                   " is unknown";
        if (e[27] != 0)
            return what + "reserved byte 27 is " + hex(e[27]);
    }
    if (type == entry::kCommandHostIuCrc && le32(e + 60) != 64)
        return what + "protection context length " + std::to_string(le32(e + 60)) + ", must be 64";
    if (type == entry::kCommandCrc && dsds) {
        uint32_t options = le32(e + entry::kCrcOptions);
        if (options & ~0x14Au)
            return what + "protection options " + hex(options) + " have unknown bits " +
                   hex(options & ~0x14Au);
        if (le16(e + entry::kCrcInterval) != 512)
            return what + "protection interval " + std::to_string(le16(e + entry::kCrcInterval)) +
                   ", must be 512";
        uint16_t read = le16(e + entry::kCrcReadFlag);
        if (read != (direction == entry::kControlRead ? 1 : 0))
            return what + "read flag " + std::to_string(read) + " for control " + hex(control);
    }
    return {};
}

// Marker 0x04: count 1, handle 0, modifier 0 (device and LUN), 1 (device) or 2 (all), bytes
// 11-15 zero; a device marker names no LUN, a global marker neither device nor LUN.
std::string TavrinAdapter::Impl::check_marker(const uint8_t* e) const {
    std::string what = "marker entry: ";
    if (e[entry::kCount] != 1)
        return what + "entry count " + std::to_string(e[entry::kCount]) + ", must be 1";
    if (le32(e + entry::kHandle) != 0)
        return what + "handle " + hex(le32(e + entry::kHandle)) + ", must be 0";
    uint8_t modifier = e[10];
    if (modifier > 2)
        return what + "modifier " + std::to_string(modifier) + " is unknown";
    for (int i = 11; i < 16; ++i)
        if (e[i] != 0)
            return what + "reserved byte " + std::to_string(i) + " is " + hex(e[i]);
    if (modifier >= 1 && le64(e + 16) != 0)
        return what + "a LUN in a marker of modifier " + std::to_string(modifier);
    if (modifier == 2 && le16(e + 8) != 0)
        return what + "loop ID " + hex(le16(e + 8)) + " in a global marker";
    return {};
}

std::string TavrinAdapter::Impl::check_mailbox(const Mailboxes& in) const {
    switch (in[0]) {
        case mbx::kExecuteFirmware: {
            std::string what = "EXECUTE FIRMWARE: ";
            if (in[3] > 1)
                return what + "mailbox 3 (image not loaded) is " + hex(in[3]) + ", must be 0 or 1";
            // Additional receive credits (bit 0, with the count in bits 12-15 on the 27xx
            // class) and the minimum speed (bit 4, the speed 2 to 5 in mailbox 11).
            uint16_t options = in[4];
            if (options & ~0xF011u)
                return what + "options " + hex(options) + " have unknown bits " +
                       hex(options & ~0xF011u);
            bool min_speed = options & 0x0010;
            if (min_speed ? in[11] < 2 || in[11] > 5 : in[11] != 0)
                return what + "minimum speed " + std::to_string(in[11]) + " with options " +
                       hex(options);
            return {};
        }
        case mbx::kInitializeFirmware:
        case mbx::kInitializeFirmwareOld:
            for (int r : {1, 4, 5})
                if (in[r] != 0)
                    return "INITIALIZE_FIRMWARE: mailbox " + std::to_string(r) + " is " +
                           hex(in[r]) + ", must be 0";
            return {};
        case mbx::kSetParameters: {
            // The CS_CTL mapping: the last value of the low, medium and high range, each a
            // 7-bit CS_CTL priority, and nothing in mailboxes 5 to 7.
            if (in[1] != 0x0E00)
                return {};
            std::string what = "SET_PARAMETERS 0x0E00: ";
            for (int r : {2, 3, 4})
                if (in[r] > 0x7F)
                    return what + "mailbox " + std::to_string(r) + " is " + hex(in[r]) +
                           ", not a CS_CTL priority";
            for (int r : {5, 6, 7})
                if (in[r] != 0)
                    return what + "mailbox " + std::to_string(r) + " is " + hex(in[r]) +
                           ", must be 0";
            return {};
        }
        case mbx::kMultiQueueInit: {
            std::string what = "MULTI_QUEUE_INIT: ";
            // Delete (0x0001), response queue (0x0002), the control-block copies (0x0004,
            // 0x0010, 0x0020, 0x0100), 0x0040, QoS update (0x0008), shared or QoS request queue
            // (0x0080), 0x4000 with it, out-index shadow (0x2000).
            const uint16_t known = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 |
                                   0x0080 | 0x0100 | 0x2000 | 0x4000;
            uint16_t options = in[1];
            if (options & ~known)
                return what + "options " + hex(options) + " have unknown bits " +
                       hex(options & ~known);
            for (int r : {13, 15, 16, 17, 18, 19})
                if (in[r] != 0)
                    return what + "mailbox " + std::to_string(r) + " is " + hex(in[r]) +
                           ", must be 0";
            if ((options & 0x0002) && !(options & 0x0001) && (in[10] != 0 || in[11] != 0))
                return what + "a response queue with mailbox 10 " + hex(in[10]) + " and 11 " +
                       hex(in[11]) + ", must be 0";
            return {};
        }
        default:
            return {};
    }
}

}  // namespace sim::tavrin
