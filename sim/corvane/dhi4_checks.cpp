// The firmware's field checks: every field of an MQE, of the DHI_CONFIG envelope, of a
// subsystem request and of a WQE's command word that the firmware reads is checked before the
// command runs, as the real firmware refuses a request whose length word, reserved bits, option
// bits or units are wrong. Only checks here; the commands themselves are executed by
// dhi4_mailbox.cpp, dhi4_subsystem.cpp and dhi4_work.cpp, which call these first.
#include <cstdio>
#include <string>

#include "sim/corvane/dhi4_adapter.h"
#include "platform/host/byte_order.h"

namespace sim::corvane {

using namespace dhi4;

namespace {

// Turns a request image into a one-line description of its first wrong field, or an empty string
// if no check fails. check_mqe() judges mailbox entries, check_subsystem() the subsystem requests,
// and check_wqe() work queue entries. They are const and only return the text, so acting on it is
// up to the caller. Each collects its result in a FieldCheck, which keeps the first error, so the
// order of the checks decides what is reported. check_subsystem() tries the compact layout before
// its own, because one command can come in either.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Collects the first wrong field of one request; later checks are skipped once one failed.
class FieldCheck {
  public:
    explicit FieldCheck(std::string command) : command_(std::move(command)) {}

    void equal(const std::string& field, uint32_t value, uint32_t expected) {
        if (error_.empty() && value != expected)
            fail(field + " is " + hex(value) + ", must be " + hex(expected));
    }
    // Only the bits of `defined` may be set; anything else is reserved or an unknown option.
    void only(const std::string& field, uint32_t value, uint32_t defined) {
        // A value of 0x2001 against defined bits 0x1FFF leaves 0x2000, and the message names both
        // the value and those leftover bits.
        if (error_.empty() && (value & ~defined))
            fail(field + " " + hex(value) + " has reserved or unknown bits " +
                 hex(value & ~defined));
    }
    void that(bool ok, const std::string& text) {
        if (error_.empty() && !ok)
            fail(text);
    }
    // The reference lives only as long as this object; the check functions return std::string by
    // value, so their callers get a copy.
    const std::string& error() const { return error_; }

  private:
    // Callers must test error_ first, as the three checks above do; a direct call would overwrite
    // the earlier, more basic error.
    void fail(const std::string& text) { error_ = command_ + ": " + text; }
    std::string command_;
    std::string error_;
};

// The bits-0-23 length, bits-24-31 zero word that opens a 112-byte service-parameter buffer.
// Where the buffer may be left out, the word is 0.
void parameter_buffer(FieldCheck& c, const uint8_t* mqe, size_t offset, bool optional = false) {
    uint32_t word = le32(mqe, offset);
    std::string field = "parameter buffer word at " + std::to_string(offset);
    if (optional && word == 0)
        return;
    // Comparing the whole word covers both rules at once: the length must be 112 and bits 24-31
    // must be clear.
    c.equal(field, word, 112);
}

// R_A_TOV travels in seconds; a value no fabric uses in seconds is milliseconds sent in its
// place.
void r_a_tov_seconds(FieldCheck& c, uint32_t value) {
    // The limit is inclusive: 10 passes, 255 passes, 10000 is refused. Zero passes as well.
    c.that(value <= 255, "R_A_TOV " + std::to_string(value) +
                             " s is milliseconds where the firmware reads seconds");
}

}  // namespace

// The command code sits in byte 1. DHI_CONFIG has an envelope of its own and returns early; other
// codes go through the switch, where an unlisted one is judged by byte 0 alone. `bootstrap`
// matters only for DHI_CONFIG, whose tag rule differs between the two mailboxes.
std::string Dhi4Adapter::check_mqe(const uint8_t* mqe, bool bootstrap) const {
    uint8_t code = mqe[1];
    FieldCheck c("mailbox command " + hex(code));
    if (code == kMbxDhiConfig) {
        uint32_t flags = le32(mqe, kCfgFlags);
        bool embedded = flags & 1;
        // DHI_CONFIG may set bit 0 here, so it has to be handled before the check below that
        // demands a zero byte from the other commands.
        c.only("DHI_CONFIG byte 0", mqe[0], 0x01);
        c.only("DHI_CONFIG word 4", flags, 0x01 | (0x1Fu << 3));
        // The entry count is in bits 3-7. An embedded request therefore has flags 0x01, and a
        // non-embedded one 0x08 for its single external buffer.
        c.equal("DHI_CONFIG scatter entries", (flags >> 3) & 0x1F, embedded ? 0 : 1);
        uint32_t tag_low = le32(mqe, kCfgTagLow), tag_high = le32(mqe, kCfgTagHigh);
        if (bootstrap) {
            c.that(tag_low == 0 && tag_high == 0, "DHI_CONFIG tag " + hex(tag_high) + ":" +
                                                      hex(tag_low) +
                                                      " on the bootstrap mailbox, must be 0");
        } else {
            bool zero = tag_low == 0 && tag_high == 0;
            bool all_ones = tag_low == 0xFFFFFFFF && tag_high == 0xFFFFFFFF;
            // Both halves must agree: a tag with one half zero and the other all ones is refused.
            c.that(zero || all_ones, "DHI_CONFIG tag " + hex(tag_high) + ":" + hex(tag_low) +
                                         " on the MQ, must be 0 or all ones");
        }
        c.equal("DHI_CONFIG word 20 (reserved)", le32(mqe, 20), 0);
        return c.error();
    }

    c.equal("MQE byte 0 (reserved)", mqe[0], 0);
    switch (code) {
        case kMbxInitLink: {
            uint16_t flags = le16(mqe, 8);
            // Topology selection (0x0002 point-to-point, 0x0004 loop, 0x0400 with automatic
            // fallback, or alone: the firmware's choice), 0x0800 fixed speed at byte 12, 0x4000
            // set by the driver on FC ports.
            c.only("INIT_LINK flags", flags, 0x0002 | 0x0004 | 0x0400 | 0x0800 | 0x4000);
            // With 0x0400 clear, exactly one of 0x0002 and 0x0004 must be set. With it set,
            // neither is needed, but both together still fail: 0x0406 matches none of the three
            // alternatives. FCoE ports skip this test.
            if (!config_.fcoe)
                c.that((flags & 0x0006) == 0x0002 || (flags & 0x0006) == 0x0004 ||
                           (flags & 0x0406) == 0x0400,
                       "INIT_LINK flags " + hex(flags) + " select no single topology");
            // A speed code without the flag that activates it counts as an error instead of being
            // ignored.
            if (!(flags & 0x0800))
                c.equal("INIT_LINK speed without the fixed-speed flag", le32(mqe, 12), 0);
            break;
        }
        case kMbxConfigLink:
            c.only("CONFIG_LINK response coalescing word", le32(mqe, 4),
                   (1u << 31) | (0x3Fu << 24) | 0xFF0000);
            r_a_tov_seconds(c, le32(mqe, 24));
            c.only("CONFIG_LINK word 40", le32(mqe, 40), 0x1F00);
            c.only("CONFIG_LINK word 44", le32(mqe, 44), 0x1);
            break;
        case kMbxRequestFeatures:
            // 0x4110 always, 0x0002 NPIV, 0x0004 protection information, 0x0800 hints.
            c.only("REQUEST_FEATURES requested", le32(mqe, 8), 0x4110 | 0x0002 | 0x0004 | 0x0800);
            break;
        case kMbxDump:
            // Only the low four bits hold the type. Which other bits of the word are allowed
            // depends on it, so the type is checked first.
            c.that((le32(mqe, 4) & 0xF) == 2 || (le32(mqe, 4) & 0xF) == 3,
                   "DUMP type " + std::to_string(le32(mqe, 4) & 0xF) + " is unknown");
            // An SFP page (type 3) names the link in byte 7.
            c.only("DUMP word 4", le32(mqe, 4), (le32(mqe, 4) & 0xF) == 3 ? 0xFF00000Fu : 0xFu);
            c.only("DUMP byte count word", le32(mqe, 12), 0xFFFFFF);
            break;
        case kMbxReadSparm:
        case kMbxReadSparm64:
            parameter_buffer(c, mqe, 12);
            break;
        case kMbxRegFcfi:
            // VLAN id, its valid bit 12, and bit 14 marking the registration of an FCoE port.
            c.only("REG_FCFI VLAN word", le32(mqe, 32), 0x1FFF | (config_.fcoe ? 0x4000u : 0));
            break;
        case kMbxInitVfi:
            c.equal("INIT_VFI flags (u16 at 6)", le16(mqe, 6), 0x1000);
            break;
        case kMbxRegVfi:
            c.equal("REG_VFI flags (u16 at 6)", le16(mqe, 6), 0x1000);
            parameter_buffer(c, mqe, 20, true);  // the default VPI's REG_VFI carries none
            r_a_tov_seconds(c, le32(mqe, 36));
            c.only("REG_VFI word 40", le32(mqe, 40), 0xFFFFFF | (1u << 27) | (0xFu << 28));
            break;
        case kMbxRegVpi:
            c.only("REG_VPI word 8", le32(mqe, 8), 0xFFFFFF | (1u << 24));
            break;
        case kMbxRegRpi:
            c.only("REG_RPI word 8", le32(mqe, 8), 0xFFFFFF);
            parameter_buffer(c, mqe, 12);
            break;
        case kMbxUnregRpi:
            // The top two bits of this u16 are the scope; 0, 1 and 3 are accepted.
            c.that((le16(mqe, 6) >> 14) != 2,
                   "UNREG_RPI scope " + std::to_string(le16(mqe, 6) >> 14) + " is unknown");
            // Scope 3 covers every login, so no single RPI may be named: the field must be 0xFFFF,
            // and 0xC000 with RPI 5 is refused.
            c.that((le16(mqe, 6) >> 14) != 3 || le16(mqe, 4) == 0xFFFF,
                   "UNREG_RPI of every login names RPI " + std::to_string(le16(mqe, 4)));
            // The scope bits are already judged; this makes sure that the 14 bits below them are
            // clear.
            c.only("UNREG_RPI u16 at 6", le16(mqe, 6), 0xC000);
            break;
        default:
            break;
    }
    return c.error();
}

// `matched` tells the caller whose verdict counts. When it is false the returned string is empty
// and says nothing about the request, which must then be checked as the full form. When it is true
// the result is final, and an empty string means accepted.
std::string Dhi4Adapter::check_compact_subsystem(const uint8_t* p, bool embedded,
                                                 uint32_t payload_length, bool* matched) const {
    uint16_t word = uint16_t((p[1] << 8) | p[0]);
    uint32_t version = le32(p, 12);
    uint32_t request = le32(p, 8);
    // The compact form: the request-length word counts the fields after the 16-byte header,
    // and each command has exactly one such length.
    struct Rule {
        uint16_t word;
        bool embedded;
        // One bit per version: 0b101 accepts versions 0 and 2, 0b010 only version 1.
        uint32_t versions;
        uint32_t request;
    };
    static const Rule kRules[] = {
        {kSubSoftReset, true, 0b001, 0},          {kSubNop, true, 0b001, 8},
        {kSubGetDhi4Parameters, true, 0b001, 84}, {kSubCreateEq, true, 0b001, 84},
        {kSubCreateCq, true, 0b101, 52},          {kSubCreateMq, true, 0b001, 84},
        {kSubCreateMqExt, true, 0b010, 88},       {kSubCreateWq, true, 0b001, 36},
        {kSubCreateRq, true, 0b001, 84},          {kSubPostSglPages, true, 0b001, 212},
        {kSubPostHdrTemplates, true, 0b001, 12},  {kSubReadFcfTable, false, 0b001, 564},
        {kSubAddFcfTable, false, 0b001, 560},
    };
    *matched = false;
    const Rule* rule = nullptr;
    // The length word tells the two layouts apart, since the payload size may not. A CREATE_WQ
    // payload of 52 bytes is compact if the word says 36 (36 + 16 = 52) and full if it says 52. A
    // listed command with any other length is left to the full rules.
    for (const Rule& r : kRules)
        if (r.word == word && r.request == request && request + 16 == payload_length)
            rule = &r;
    if (rule == nullptr)
        return {};
    *matched = true;
    FieldCheck c("subsystem command " + hex(word) + " (compact form)");
    c.equal("header bytes 2-3 (reserved)", le16(p, 2), 0);
    // The form is not part of the match, so a compact request sent the wrong way is reported here
    // and does not fall through to the full rules.
    c.that(embedded == rule->embedded, std::string(embedded ? "embedded" : "non-embedded") +
                                           ", must be " +
                                           (rule->embedded ? "embedded" : "non-embedded"));
    // The range test has to come first: shifting a 32-bit value by 32 or more is undefined, and
    // the version is taken straight from the request.
    c.that(version < 32 && (rule->versions >> version) & 1,
           "version " + std::to_string(version) + " is not one the firmware builds");
    if (!c.error().empty())
        return c.error();
    switch (word) {
        case kSubCreateEq:
            c.equal("CREATE_EQ page count", le16(p, 16), 1);
            c.equal("CREATE_EQ word 20", le32(p, 20), 1u << 29);
            // This size code and the page count of 1 are what set the compact EQ apart; the full
            // form needs code 3 and two pages.
            c.equal("CREATE_EQ word 24 (1,024 entries)", le32(p, 24), 2u << 26);
            c.only("CREATE_EQ word 28", le32(p, 28), 0x3FFu << 13);
            break;
        case kSubCreateCq:
            c.equal("CREATE_CQ page count", le16(p, 16), 1);
            // An exact match, so the event bit 31 is mandatory and bits 27-28 must be 0. The full
            // form leaves bit 31 free and wants 2 in bits 27-28.
            c.equal("CREATE_CQ word 20 (256 entries, valid, event)", le32(p, 20),
                    (1u << 29) | (1u << 31));
            // The two versions keep different fields: version 2 has a page size code at 18, while
            // version 0 has an 8-bit field in bits 22-29 of word 24.
            if (version == 2)
                c.equal("CREATE_CQ page size code (u16 at 18)", le16(p, 18), 1);
            else
                c.only("CREATE_CQ word 24", le32(p, 24), 0xFFu << 22);
            break;
        case kSubCreateMq:
            c.equal("CREATE_MQ page count", le16(p, 16), 1);
            c.equal("CREATE_MQ entry count code", (le32(p, 20) >> 16) & 0xF, 5);
            c.only("CREATE_MQ word 20", le32(p, 20), (0xFu << 16) | (0x3FFu << 22));
            // The full form demands bit 31 in this word; here the whole word must be 0.
            c.equal("CREATE_MQ word 24 (events only)", le32(p, 24), 0);
            break;
        case kSubCreateMqExt:
            c.equal("CREATE_MQ_EXT page count", le16(p, 16), 1);
            c.only("CREATE_MQ_EXT event map", le32(p, 20), 0x00030026);
            c.equal("CREATE_MQ_EXT word 24", le32(p, 24), 5u << 16);
            c.equal("CREATE_MQ_EXT word 28 (events only)", le32(p, 28), 0);
            break;
        case kSubCreateWq:
            c.equal("CREATE_WQ page count", le16(p, 16), 1);
            break;
        case kSubCreateRq:
            c.equal("CREATE_RQ page count", le16(p, 16), 1);
            // The count is given as a power of two: 2 to the 9th is 512.
            c.equal("CREATE_RQ word 20 (512 entries)", le32(p, 20), 9u << 16);
            c.equal("CREATE_RQ buffer size", le16(p, 28), 128);
            // The low half was fixed to 128 just above, so this line really guards bits 26-31,
            // which must be clear; bits 16-25 may hold any value.
            c.only("CREATE_RQ word 28", le32(p, 28), 0xFFFF | (0x3FFu << 16));
            break;
        case kSubPostSglPages:
            c.that(
                le16(p, 18) >= 1 && le16(p, 18) <= 13,
                "POST_SGL_PAGES count " + std::to_string(le16(p, 18)) + " in an embedded request");
            break;
        case kSubPostHdrTemplates:
            c.equal("POST_HDR_TEMPLATES page count", le16(p, 18), 1);
            break;
        default:
            break;
    }
    return c.error();
}

std::string Dhi4Adapter::check_subsystem(const uint8_t* p, bool embedded,
                                         uint32_t payload_length) const {
    uint16_t word = uint16_t((p[1] << 8) | p[0]);
    bool compact = false;
    std::string wrong = check_compact_subsystem(p, embedded, payload_length, &compact);
    // A compact request ends here even when its result is empty. Going on would hold it to the
    // full lengths and refuse it.
    if (compact)
        return wrong;
    uint32_t version = le32(p, 12);
    uint32_t request = le32(p, 8);
    FieldCheck c("subsystem command " + hex(word));
    c.equal("header bytes 2-3 (reserved)", le16(p, 2), 0);

    // Per command: the form, the versions the firmware builds, the request-length word and
    // the MQE payload length it belongs with.
    struct Rule {
        uint16_t word;
        bool embedded;
        uint32_t versions;  // bit n: version n
        uint32_t request;
        uint32_t header;  // 16: the MQE payload is the request length plus the header
    };
    static const Rule kRules[] = {
        {kSubCreateCq, true, 0b101, 68, 0},
        {kSubCreateEq, true, 0b101, 100, 0},
        {kSubCreateMq, true, 0b001, 100, 0},
        {kSubCreateMqExt, true, 0b011, 104, 0},
        {kSubModifyEqDelay, true, 0b001, 116, 0},
        {kSubSoftReset, true, 0b001, 16, 0},
        {kSubSetBeacon, true, 0b001, 4, 16},
        {kSubQueryFwConfig, false, 0b001, 156, 0},
        {kSubGetDhi4Parameters, false, 0b001, 100, 0},
        {kSubSetFeature, true, 0b001, 32, 0},
        {kSubReadObject, true, 0b001, 128, 16},
        {kSubGetExtentInfo, false, 0b001, 20, 0},
        {kSubAllocExtents, false, 0b001, 532, 0},
        {kSubPostSglPages, false, 0b001, 16412, 0},
        {kSubReadFcfTable, false, 0b001, 580, 0},
        {kSubAddFcfTable, false, 0b001, 576, 0},
        {kSubRediscoverFcf, true, 0b001, 26, 0},
    };
    uint32_t want_request = 0, header = 0;
    // These defaults, embedded and version 0 only, apply to the commands in the switch below that
    // do not set their own, such as SET_HOST_DATA and POST_HDR_TEMPLATES.
    bool want_embedded = true, known = true;
    uint32_t versions = 1;
    const Rule* rule = nullptr;
    // Commands with a fixed length come from the table; those whose length depends on the version
    // or on the request's contents are worked out in the switch.
    for (const Rule& r : kRules)
        if (r.word == word)
            rule = &r;
    if (rule) {
        want_embedded = rule->embedded;
        versions = rule->versions;
        want_request = rule->request;
        header = rule->header;
    } else {
        switch (word) {
            case kSubCreateWq:
                // Version 0: 52 bytes, 56 in the dual-chute form (byte 17 bit 0); version 1: 60.
                versions = 0b011;
                // For version 0 the length depends on a bit inside the request itself, so byte 17
                // is read before the length has been confirmed.
                want_request = version == 1 ? 60 : (p[17] & 1) ? 56 : 52;
                break;
            case kSubCreateRq:
                versions = 0b011;
                want_request = 100;
                break;
            case kSubGetPortName:
                // FC ports ask in version 1 with a 4-byte body, FCoE ports in version 0 without.
                versions = 0b011;
                // With the header added, the payload is 20 bytes in version 1 and 16 in version 0.
                want_request = version == 1 ? 4 : 0;
                header = 16;
                break;
            case kSubSetHostData:
                // A text length word of 24 gives a request length of 32 and an MQE payload of 48.
                want_request = le32(p, 20) + 8;  // the text's length word and the text
                header = 16;
                break;
            case kSubPostHdrTemplates:
                // Eight bytes for each page on top of 20 fixed ones: one page makes 28, and the
                // limit of 32 pages checked below makes 276.
                want_request = 20 + 8u * le16(p, 18);
                break;
            default:
                known = false;  // answered as not supported by the command itself
                break;
        }
    }
    // Leaving here keeps an unknown command from being measured against the defaults above; only
    // its reserved header bytes have been judged.
    if (!known)
        return c.error();
    c.that(embedded == want_embedded, std::string(embedded ? "embedded" : "non-embedded") +
                                          ", must be " +
                                          (want_embedded ? "embedded" : "non-embedded"));
    c.that(version < 32 && (versions >> version) & 1,
           "version " + std::to_string(version) + " is not one the firmware builds");
    c.equal("request length", request, want_request);
    // Both lengths must fit. SET_BEACON has to say 4 in a 20-byte payload, because its length word
    // leaves out the header, while CREATE_CQ says 68 in a 68-byte payload.
    c.equal("MQE payload length", payload_length, want_request + header);
    // From here on the payload length is known to be right, so the fixed offsets below lie inside
    // the request. READ_OBJECT reads up to byte 135 of its 144.
    if (!c.error().empty())
        return c.error();

    switch (word) {
        case kSubCreateEq:
            c.equal("CREATE_EQ page count", le16(p, 16), 2);
            // Tested apart from the reserved bits, because version 2 may also set bit 28 and a
            // single equality could not allow both values.
            c.that(le32(p, 20) & (1u << 29), "CREATE_EQ without its valid bit");
            c.only("CREATE_EQ word 20", le32(p, 20), (1u << 29) | (version == 2 ? 1u << 28 : 0));
            c.equal("CREATE_EQ word 24", le32(p, 24), 3u << 26);
            c.only("CREATE_EQ word 28", le32(p, 28), 0x3FFu << 13);
            break;
        case kSubCreateCq:
            c.equal("CREATE_CQ page count", le16(p, 16), 4);
            c.that(le32(p, 20) & (1u << 29), "CREATE_CQ without its valid bit");
            c.equal("CREATE_CQ entry count code", (le32(p, 20) >> 27) & 3, 2);
            // Bits 0-15 are masked out here and checked separately below, since version 2 may set
            // bit 15 and version 0 none of them.
            c.only("CREATE_CQ word 20", le32(p, 20) & ~0xFFFFu,
                   (3u << 27) | (1u << 29) | (1u << 31));
            c.only("CREATE_CQ bits 0-15 of word 20", le32(p, 20) & 0xFFFF,
                   version == 2 ? 1u << 15 : 0);
            if (version == 2) {
                c.equal("CREATE_CQ page size code (u16 at 18)", le16(p, 18), 1);
                c.equal("CREATE_CQ u16 at 26 (reserved)", le16(p, 26), 0);
            } else {
                c.equal("CREATE_CQ u16 at 18 (reserved)", le16(p, 18), 0);
                c.only("CREATE_CQ word 24", le32(p, 24), 0xFFu << 22);
            }
            break;
        case kSubCreateMq:
            c.equal("CREATE_MQ page count", le16(p, 16), 1);
            c.equal("CREATE_MQ entry count code", (le32(p, 20) >> 16) & 0xF, 5);
            c.only("CREATE_MQ word 20", le32(p, 20), (0xFu << 16) | (0x3FFu << 22));
            // Bit 31 must be the only bit set, where the compact form wants a zero word.
            c.equal("CREATE_MQ word 24", le32(p, 24), 1u << 31);
            break;
        case kSubCreateMqExt:
            c.equal("CREATE_MQ_EXT page count", le16(p, 16), 1);
            // Link attentions (1), FCoE (2), group 5 (5), port events (16, 17).
            c.only("CREATE_MQ_EXT event map", le32(p, 20), 0x00030026);
            c.equal("CREATE_MQ_EXT entry count code", (le32(p, 24) >> 16) & 0xF, 5);
            // Version 0 has a 10-bit field in bits 22-31; in version 1 those bits must be clear.
            c.only("CREATE_MQ_EXT word 24", le32(p, 24),
                   (0xFu << 16) | (version == 0 ? 0x3FFu << 22 : 0));
            c.equal("CREATE_MQ_EXT word 28", le32(p, 28), 1u << 31);
            break;
        case kSubCreateWq:
            // Version 0 has no field checks of its own here; its form, version and lengths were
            // already verified above.
            if (version == 1) {
                uint32_t w20 = le32(p, 20);
                c.equal("CREATE_WQ page size code (byte 20)", p[20], 2);
                uint32_t size_code = (w20 >> 8) & 0xF;
                // The size code also decides the page count below: 5 stands for 64-byte entries
                // and 6 for 128-byte ones.
                c.that(size_code == 5 || size_code == 6,
                       "CREATE_WQ entry size code " + std::to_string(size_code) + " is unknown");
                // Bit 15 asks for direct packet push; the firmware grants it or not.
                c.only("CREATE_WQ word 20", w20 & 0xFFFF, 0xFF | (0xFu << 8) | (1u << 15));
                c.equal("CREATE_WQ entries (u16 at 22)", le16(p, 22), 256);
                unsigned entry_bytes = size_code == 6 ? 128 : 64;
                // The queue has to fill its 8192-byte pages exactly: 256 entries of 64 bytes need
                // 2 pages, and 256 of 128 bytes need 4.
                c.equal("CREATE_WQ page count", le16(p, 16), 256 * entry_bytes / 8192);
            }
            break;
        case kSubCreateRq:
            // The versions place the entry count differently. Version 1 gives 512 directly at byte
            // 22, and version 0 gives the code 9 in bits 16-19 of word 20.
            if (version == 1) {
                c.equal("CREATE_RQ u16 at 18", le16(p, 18), 0x8000);
                c.equal("CREATE_RQ page size code (byte 20)", p[20], 1);
                c.equal("CREATE_RQ entry size code", (le32(p, 20) >> 8) & 0xF, 2);
                c.equal("CREATE_RQ entries (u16 at 22)", le16(p, 22), 512);
            } else {
                // Bit 0 is optional in version 0, whereas version 1 needs exactly 0x8000 in the
                // same place.
                c.only("CREATE_RQ u16 at 18", le16(p, 18), 0x0001);
                c.equal("CREATE_RQ entry count code", (le32(p, 20) >> 16) & 0xF, 9);
                c.only("CREATE_RQ word 28", le32(p, 28), 0xFFFF | (0x3FFu << 16));
            }
            // Shared by both versions, so it stands after the branch.
            c.equal("CREATE_RQ page count", le16(p, 16), 1);
            break;
        case kSubModifyEqDelay:
            // One EQ per request; a longer list is refused even though the command carries a
            // count.
            c.equal("MODIFY_EQ_DELAY entry count", le32(p, 16), 1);
            c.only("MODIFY_EQ_DELAY EQ id word", le32(p, 20), 0xFFFF);
            c.equal("MODIFY_EQ_DELAY phase", le32(p, 24), 0);
            break;
        case kSubGetPortName:
            if (version == 1)
                c.only("GET_PORT_NAME word 16", le32(p, 16), 0x3);
            break;
        case kSubReadObject:
            // The fixed request length leaves room for one buffer descriptor, in bytes 132 to 143,
            // so no other count can be right.
            c.equal("COMMON_READ_OBJECT buffer count", le32(p, 128), 1);
            c.only("COMMON_READ_OBJECT read length word", le32(p, 16), 0xFFFFFF);
            c.only("COMMON_READ_OBJECT buffer length word", le32(p, 132), 0xFFFFFF);
            break;
        case kSubPostHdrTemplates:
            c.that(le16(p, 18) >= 1 && le16(p, 18) <= 32,
                   "POST_HDR_TEMPLATES page count " + std::to_string(le16(p, 18)));
            break;
        default:
            break;
    }
    return c.error();
}

// Word 7 holds the command in bits 8-15, and the type in word 11 has to suit it. A command without
// a case in the switch gets no type check, but the rules on word 11's reserved bits and ELS id
// still apply to it.
std::string Dhi4Adapter::check_wqe(const std::array<uint32_t, 32>& w) const {
    uint8_t command = uint8_t((w[7] >> 8) & 0xFF);
    FieldCheck c("WQE command " + hex(command));
    // Word 11: command type in bits 0-3, ELS id in 4-6, WQEC in 7, the CQ id from bit 16.
    c.only("word 11 bits 0-15", w[11] & 0xFFFF, 0x00FF);
    unsigned type = w[11] & 0xF;
    switch (command) {
        case kWqeFcpWrite:
        case kWqeFcpWriteProtected:
            c.equal("command type", type, 1);
            break;
        case kWqeFcpRead:
        case kWqeFcpReadProtected:
        case kWqeFcpCommand:
            c.equal("command type", type, 0);
            break;
        case kWqeElsRequest:
            // An ELS request is the one command with a choice of type, and the choice matters
            // further down: 0xD frees the ELS id, 0xC requires it to be 0.
            c.that(type == 0xC || type == 0xD,
                   "command type " + hex(type) + ", must be 0xC (0xD for a FIP ELS)");
            break;
        case kWqeGenRequest:
        case kWqeElsResponse:
        case kWqeAbort:
            c.equal("command type", type, 8);
            break;
        default:
            break;
    }
    // Only the plain read and write qualify; on a protected read or write the flag in word 10 does
    // not open the exception below.
    bool nvme_command =
        (command == kWqeFcpRead || command == kWqeFcpWrite) && (w[10] & kWqeW10Nvme);
    // The branch is empty on purpose: id 2 on such a command is accepted as it stands, and any
    // other id falls to the next test, which wants 0.
    if (nvme_command && ((w[11] >> 4) & 7) == 2) {
        // An FC-NVMe command may repeat its first data segment in words 13-15.
    } else if (type != 0xD) {
        c.equal("ELS id (word 11 bits 4-6) outside a FIP ELS", (w[11] >> 4) & 7, 0);
    }
    if (command == kWqeAbort) {
        // Word 3: the criterion in bits 8-15 and nothing else; word 8 an XRI for criterion 1;
        // word 10 bits 7-8 clear and bit 9 set.
        unsigned criterion = (w[3] >> 8) & 0xFF;
        // Checked before word 8, whose meaning depends on the criterion.
        c.that(criterion == kAbortByXri || criterion == kAbortByTag,
               "abort criterion " + hex(criterion) + ", must be 1 or 2");
        c.only("abort word 3", w[3], 0x0000FF00);
        // An XRI fits in 16 bits, so the upper half must be clear. For an abort by tag, word 8 is
        // not restricted.
        if (criterion == kAbortByXri)
            c.only("abort word 8 (an XRI)", w[8], 0x0000FFFF);
        // The three bits are read as one number, so 4 (binary 100) means bit 9 set with bits 7 and
        // 8 clear.
        c.equal("abort word 10 bits 7-9", (w[10] >> 7) & 7, 4);
    }
    return c.error();
}

}  // namespace sim::corvane
