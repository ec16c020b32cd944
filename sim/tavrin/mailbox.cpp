// The firmware's mailbox side: the host-interrupt doorbell, taking a command from the mailbox
// registers, the ROM and firmware command sets and their answers, posted as mailbox-completion
// interrupts. Commands that need the fabric (EXECUTE_COMMAND_IOCB, SCR) answer when their
// exchange ends. Fault hooks of the mailbox (no answer, a chosen status, busy) apply here.
#include <algorithm>
#include <cstring>

#include "sim/tavrin/impl.h"
#include "sim/tavrin/mailbox_codes.h"
#include "sim/tavrin/regs.h"

namespace sim::tavrin {

// Largest LOAD/DUMP RISC RAM transfer served (words): far above the driver's chunks.
constexpr uint32_t kMaxTransferWords = 0x100000;
// GET_PORT_LIST's mailbox 1: the only list format served.
constexpr uint16_t kPortListFormat = 4;

// The transfer of LOAD and DUMP RISC RAM EXTENDED: RISC word address in mb8:mb1, word count
// in mb4:mb5. False when the count is beyond what the firmware serves.
static bool extended_transfer(const Mailboxes& in, uint32_t& risc, uint32_t& count) {
    // Mailbox 8 and mailbox 4 carry the high halves. With mb8 = 0x0010 and mb1 = 0x0200 the
    // address is 0x00100200; with mb4 = 0 and mb5 = 0x0800 the count is 2048 words.
    risc = (uint32_t(in[8]) << 16) | in[1];
    count = (uint32_t(in[4]) << 16) | in[5];
    // The limit itself is still served and so is a count of zero. Both callers size a host-side
    // buffer of four bytes per word from this count, so the check has to come before they
    // allocate, and it caps that buffer at 4 MiB.
    return count <= kMaxTransferWords;
}

// SFP pages the firmware reads back for READ_SFP: A0h identification, A2h diagnostics.
static std::array<uint8_t, 256> sfp_page(uint16_t device) {
    // Starts zeroed, so bytes that neither branch sets read back as 0.
    std::array<uint8_t, 256> p{};
    // Writes exactly width characters. The pointer stops at the terminator, so the rest of the
    // field is filled with spaces: "SIMFC OPTICS" has 12 characters and gets 4 spaces in its
    // 16-byte field.
    auto text = [&p](size_t at, const char* t, size_t width) {
        for (size_t i = 0; i < width; ++i)
            p[at + i] = static_cast<uint8_t>(*t ? *t++ : ' ');
    };
    // Only 0xA0 selects the identification page; any other device value falls through to the
    // diagnostics page.
    if (device == 0xA0) {
        p[0] = 0x03;  // SFP
        p[7] = 0x04;  // short wave, multi-mode
        text(20, "SIMFC OPTICS", 16);
        text(40, "SFP-16G-SW", 16);
        text(56, "A", 4);
        text(68, "SFP0000000001", 16);
        text(84, "260101", 8);
    } else {
        const uint8_t thresholds[40] = {0x50, 0,    0xF6, 0,    0x46, 0,    0,    0,    0x8C, 0xA0,
                                        0x75, 0x30, 0x88, 0xB8, 0x79, 0x18, 0x96, 0,    0x01, 0xF4,
                                        0x8C, 0xA0, 0x03, 0xE8, 0x31, 0x2D, 0x00, 0x63, 0x27, 0x10,
                                        0x00, 0xC8, 0x31, 0x2D, 0x00, 0x32, 0x27, 0x10, 0x00, 0x64};
        std::memcpy(p.data(), thresholds, sizeof thresholds);
        const uint8_t live[10] = {0x23, 0x00, 0x80, 0xE8, 0x17, 0x70, 0x13, 0x88, 0x11, 0x94};
        std::memcpy(&p[96], live, sizeof live);  // temperature, voltage, bias, TX and RX power
    }
    return p;
}

// Joins the host buffer address from four mailboxes that are not in numeric order: 6 and 7 are the
// upper half, 2 and 3 the lower. For example 6, 7, 2, 3 = 0x0001, 0x0002, 0x0003, 0x0004 give
// 0x0001000200030004. Commands that pass a buffer rely on this layout, so their own arguments must
// stay out of these mailboxes.
uint64_t TavrinAdapter::Impl::mailbox_address(const Mailboxes& in) {
    return (uint64_t(in[6]) << 48) | (uint64_t(in[7]) << 32) | (uint64_t(in[2]) << 16) | in[3];
}

// ---- doorbell and command intake -------------------------------------------------------------

// Whether the RISC takes commands now: not during a reset or after a halt; while paused only
// the memory-dump commands that a firmware dump issues.
static bool takes_commands(const TavrinState& s) {
    // Checked first, so that even the dump commands are refused during a reset or once the adapter
    // is gone.
    if (s.risc == RiscState::kReset || s.gone)
        return false;
    // Reads the live registers, not a saved command, so the result holds only for what mailbox 0
    // contains at this moment.
    uint16_t command = s.mailbox_in[0];
    bool dump = command == mbx::kDumpRamExtended || command == mbx::kDumpRam;
    // A paused and a stopped RISC are treated alike: RAM can still be dumped, and everything else
    // stays pending.
    if (s.paused || s.risc == RiscState::kStopped)
        return dump;
    return true;
}

// Latches the doorbell and, when the mailbox is free, schedules take_mailbox after the mailbox
// latency. The flag is set before the checks so that a ring during a running command is not lost:
// finish_mailbox sees it and calls this method again. Several rings before the command is taken
// collapse into one, since only a flag is kept.
void TavrinAdapter::Impl::host_interrupt() {
    s.hccr_pending = 1;
    if (mailbox_busy || mailbox_event)
        return;  // taken when the current command ends
    // The flag stays set here although nothing is scheduled, so a refused command is still
    // pending.
    if (!takes_commands(s))
        return;
    mailbox_event = host().schedule(
        c.mailbox_latency,
        [this] {
            // Cleared before the command is taken, because a command that answers at once may
            // reach host_interrupt again through finish_mailbox, and a non-zero event would stop
            // the next one from being scheduled.
            mailbox_event = 0;
            take_mailbox();
        },
        "tavrin: mailbox command");
}

// Takes the command in the mailbox registers (after the doorbell latency), applying the mailbox
// fault hooks before the command set.
void TavrinAdapter::Impl::take_mailbox() {
    // Both conditions are tested again because the RISC may have been reset, paused or halted, or
    // mailbox 0 rewritten, during the latency.
    if (!s.hccr_pending || !takes_commands(s))
        return;
    // Consumed before the command runs, so a flag found set in finish_mailbox belongs to a newer
    // ring.
    s.hccr_pending = 0;
    // A copy, so that host writes to the registers while the command is in progress do not change
    // what is executed or recorded.
    Mailboxes in = s.mailbox_in;
    MailboxRecord record;
    record.issued = host().now();
    record.in = in;
    s.mailbox_history.push_back(record);
    // The reply refers to its history record by index, not by pointer, because the history can
    // grow before a delayed command answers. It also carries the command code, which
    // finish_mailbox needs for the trace and for the interrupt-status hook.
    Reply reply{this, s.mailbox_history.size() - 1, in[0]};
    // From here on the mailbox is taken until finish_mailbox clears the flag. A path that sends no
    // answer has to clear it itself, as the swallowed command below and mbx_generate_system_error
    // do.
    mailbox_busy = true;

    for (auto it = f.mailbox.begin(); it != f.mailbox.end(); ++it) {
        // Skips used-up hooks and those for other commands. 0xFFFF matches any command or any
        // sub-command, where the sub-command is mailbox 1. The first hook that matches wins, so
        // their order in the list matters.
        if (it->count == 0 || (it->command != 0xFFFF && it->command != in[0]) ||
            (it->sub_command != 0xFFFF && it->sub_command != in[1]))
            continue;
        // Copied first because the entry may be erased on the next lines. A hook with count 2
        // drops to 1 on its first match and is removed on its second.
        MailboxFault fault = *it;
        if (--it->count == 0)
            f.mailbox.erase(it);
        switch (fault.kind) {
            case MailboxFault::Kind::kNoAnswer:
                // Neither an answer nor an interrupt follows, and the history record is left
                // without its answered flag.
                mailbox_busy = false;  // the command is swallowed; later commands are taken
                return;
            case MailboxFault::Kind::kBusy:
                // Answers in place of the command, which is not executed.
                reply.status(st::kBusy);
                return;
            case MailboxFault::Kind::kStatus: {
                Mailboxes out{};
                // The hook chooses mailboxes 0 and 1, the others are zero. Whether the host sees a
                // completion or an error interrupt still follows from mailbox 0 in finish_mailbox.
                out[0] = fault.status;
                out[1] = fault.mb1;
                reply(out, 8);
                return;
            }
        }
    }
    execute_mailbox(in, reply);
}

// The single way an answer leaves a command. The object is small and copyable, so commands that
// finish later keep a copy and call it from their callback; count is the number of mailboxes that
// carry an answer.
void TavrinAdapter::Impl::Reply::operator()(const Mailboxes& out, unsigned count) const {
    impl->finish_mailbox(record, command, out, count);
}

// Shorthand for an answer that is only a status: mailboxes 1 to 7 are reported as zero.
void TavrinAdapter::Impl::Reply::status(uint16_t mb0) const {
    Mailboxes out{};
    out[0] = mb0;
    (*this)(out, 8);
}

// One 16-byte record of a firmware trace buffer: magic, sequence, two values; the buffer wraps.
void TavrinAdapter::Impl::trace_record(TraceBuffer& t, uint32_t magic, uint32_t a, uint32_t b) {
    // A zero address is how a trace that is not running is marked, so callers may call this
    // without checking.
    if (t.address == 0)
        return;
    uint8_t record[kTraceRecordBytes];
    put_le32(&record[0], magic);
    put_le32(&record[4], t.sequence++);
    put_le32(&record[8], a);
    put_le32(&record[12], b);
    // A record is not split across the end of the buffer. With 0x4000 bytes the last one starts at
    // 0x3FF0 and leaves next at 0x4000; the following record no longer fits and goes to offset 0.
    // The sequence number keeps counting across the wrap, which lets a reader find the newest
    // record.
    if (t.next + kTraceRecordBytes > t.bytes)
        t.next = 0;
    dma_write(t.address + t.next, record, sizeof record);
    t.next += kTraceRecordBytes;
}

// Records the answer and raises its completion interrupt (message 0); a command rung meanwhile
// is taken next.
void TavrinAdapter::Impl::finish_mailbox(size_t record, uint16_t command, const Mailboxes& out,
                                         unsigned count) {
    // Freed first, since host_interrupt at the end of this method schedules nothing while the
    // mailbox is busy.
    mailbox_busy = false;
    // The index is checked because a late answer may refer to a record that the history no longer
    // holds.
    if (record < s.mailbox_history.size()) {
        auto& r = s.mailbox_history[record];
        r.answered = host().now();
        r.answered_flag = true;
        r.out = out;
        r.out_count = count;
    }
    // An answer that arrives during a reset or after the adapter is gone is kept in the history,
    // but the host gets no interrupt for it.
    if (s.risc == RiscState::kReset || s.gone)
        return;
    trace_record(extended_trace, kTraceMagicMailbox, command, out[0]);
    // The RISC state is read at the moment of the answer, so commands that change it must choose
    // their order: mbx_execute_firmware switches to running before it replies and completes as
    // firmware, mbx_stop_firmware replies before it returns to the ROM.
    const bool rom = s.risc == RiscState::kRom;
    const bool ok = out[0] == st::kComplete;
    Interrupt irq;
    // Only kComplete in mailbox 0 counts as success; any other status selects the error kind of
    // the ROM or of the firmware.
    uint8_t kind = rom ? (ok ? reg::kKindRomMailbox : reg::kKindRomMailboxError)
                       : (ok ? reg::kKindMailbox : reg::kKindMailboxError);
    // The status goes into bits 16-31 and the kind into the low bits beside the interrupt flag, so
    // the host can read the result of the command from this one register.
    irq.r2h = (uint32_t(out[0]) << 16) | reg::kR2hInterrupt | kind;
    irq.mailboxes = out;
    // At least eight mailboxes are delivered even if a command reports fewer; longer answers, such
    // as the 26 of mbx_about_firmware, keep their own count.
    irq.count = std::max(count, 8u);
    irq.message = 0;  // mailbox completions always arrive on message 0
    // Set only when the hook is present and names the command that just ended.
    irq.sticks_status =
        f.interrupt_status_stuck && f.interrupt_status_stuck->after_command == command;
    raise(irq);
    if (s.hccr_pending)
        host_interrupt();
}

// ---- command sets ------------------------------------------------------------------------------

bool TavrinAdapter::Impl::verify_image(uint32_t start) {
    // Two ways to check an image, depending on whether the host or the flash loader has put words
    // into RISC memory. Both read the words back from RAM, so a later overwrite is noticed.
    if (s.risc_words_loaded.empty()) {
        // Nothing loaded since the reset: the image already in RISC memory, from its header.
        uint32_t length = ram.read(start + 3);
        // Word 3 of the header is the segment length. It is bounded before the vector is sized
        // from it, as RAM that holds no image can contain any value there.
        if (length < kFwHeaderWords || length > 0x100000 || !ram.loaded(start))
            return false;
        std::vector<uint32_t> words(length);
        for (uint32_t i = 0; i < length; ++i)
            words[i] = ram.read(start + i);
        SegmentCheck check = check_segment(words.data(), words.size(), start);
        return check.header_ok && check.checksum_ok;
    }
    // Every loaded run of words must begin with a segment whose header and checksum are right,
    // and one of them must begin at the start address.
    bool start_found = false;
    // Walks the loaded runs in ascending address order and joins those that touch or overlap,
    // because the host loads a segment in chunks. Runs of 0x800 words at 0x100000 and at 0x100800
    // become one run from 0x100000 up to, but not including, 0x101000. The join depends on the
    // container being sorted by address.
    for (auto it = s.risc_words_loaded.begin(); it != s.risc_words_loaded.end();) {
        uint32_t run_start = it->first;
        uint32_t run_end = it->first + it->second;
        auto next = std::next(it);
        while (next != s.risc_words_loaded.end() && next->first <= run_end) {
            run_end = std::max(run_end, next->first + next->second);
            ++next;
        }
        uint32_t at = run_start;
        // A joined run may hold several segments back to back, so each is checked in turn until
        // the end of the run.
        while (at < run_end) {
            // Everything from here to the end of the run is handed over, not just one segment,
            // since the length is known only from the header that check_segment examines.
            std::vector<uint32_t> words(run_end - at);
            for (uint32_t i = 0; i < words.size(); ++i)
                words[i] = ram.read(at + i);
            SegmentCheck check = check_segment(words.data(), words.size(), at);
            // One bad segment fails the whole image, even if it is not the one that starts at the
            // start address.
            if (!check.header_ok || !check.checksum_ok)
                return false;
            if (at == start)
                start_found = true;
            // Word 3 is the length of this segment, so the next header is expected directly behind
            // it.
            at += words[3];
        }
        it = next;
    }
    // A start address inside a segment, or in memory that was not loaded, fails although all the
    // checksums are right.
    return start_found;
}

// Runs one command and leaves the answer to its handler, at once or later through a copy of the
// reply. The lookup is in two steps: first the commands that work in any state, then, unless the
// ROM is running, the firmware's own. A new command that the ROM must also serve belongs in the
// first switch.
void TavrinAdapter::Impl::execute_mailbox(const Mailboxes& in, const Reply& reply) {
    // check_mailbox returns a description of what is wrong, or an empty string. A rejected command
    // is recorded as a protocol error and answered with a parameter error without reaching its
    // handler.
    if (std::string wrong = check_mailbox(in); !wrong.empty()) {
        s.protocol_errors.push_back(wrong);
        host().warn("Tavrin " + a.fn_->name(), wrong);
        reply.status(st::kParameterError);
        return;
    }

    // Commands the ROM and the firmware both serve.
    switch (in[0]) {
        case mbx::kRegisterTest:
            mbx_register_test(in, reply);
            return;
        case mbx::kLoadRamExtended:
            mbx_load_ram_extended(in, reply);
            return;
        case mbx::kDumpRamExtended:
            mbx_dump_ram_extended(in, reply);
            return;
        case mbx::kVerifyChecksum:
            mbx_verify_checksum(in, reply);
            return;
        case mbx::kLoadFlashFirmware:
            mbx_load_flash_firmware(reply);
            return;
        case mbx::kExecuteFirmware:
            mbx_execute_firmware(in, reply);
            return;
        case mbx::kFlashAccess:
            mbx_flash_access(in, reply);
            return;
        default:
            break;
    }
    // After an unknown command in the first switch the ROM has nothing else to offer, so firmware
    // commands are refused until mbx_execute_firmware has started an image.
    if (s.risc == RiscState::kRom) {
        reply.status(st::kInvalidCommand);
        return;
    }

    // The firmware's own commands.
    switch (in[0]) {
        case mbx::kAboutFirmware:
            mbx_about_firmware(reply);
            return;
        case mbx::kSerdes:
        case mbx::kPortParams:
            reply.status(st::kComplete);  // acknowledged; the model keeps nothing of them
            return;
        case mbx::kStopFirmware:
            mbx_stop_firmware(reply);
            return;
        case mbx::kMultiQueueInit:
            mbx_multi_queue_init(in, reply);
            return;
        case mbx::kGetId:
            mbx_get_id(in, reply);
            return;
        case mbx::kGetRetryCount:
            mbx_get_retry_count(reply);
            return;
        case mbx::kTraceControl:
            mbx_trace_control(in, reply);
            return;
        case mbx::kGenerateSystemError:
            // Gets no reply object because this command is not answered.
            mbx_generate_system_error();
            return;
        case mbx::kSetAdditionalOptions:
            mbx_set_additional_options(in, reply);
            return;
        case mbx::kGetFirmwareOptions:
            mbx_get_firmware_options(reply);
            return;
        case mbx::kSetGetFcLedConfig:
            mbx_set_get_fc_led_config(in, reply);
            return;
        case mbx::kReadRemoteRegister:
        case mbx::kWriteRemoteRegister:
            mbx_remote_register(in, reply);
            return;
        case mbx::kGetResourceCounts:
            mbx_get_resource_counts(reply);
            return;
        case mbx::kInitializeFirmware:
        case mbx::kInitializeFirmwareOld:
            mbx_initialize_firmware(in, reply);
            return;
        case mbx::kExecuteIocb:
            mbx_execute_iocb(in, reply);
            return;
        case mbx::kSetParameters:
            mbx_set_parameters(in, reply);
            return;
        case mbx::kGetParameters:
            mbx_get_parameters(in, reply);
            return;
        case mbx::kGetPortDatabase:
            mbx_get_port_database(in, reply);
            return;
        case mbx::kGetFirmwareState:
            mbx_get_firmware_state(reply);
            return;
        case mbx::kGetPortName:
            mbx_get_port_name(in, reply);
            return;
        case mbx::kGetLinkStatus:
            mbx_get_link_status(in, reply);
            return;
        case mbx::kReadSfp:
            mbx_read_sfp(in, reply);
            return;
        case mbx::kScr:
            mbx_scr(in, reply);
            return;
        case mbx::kLipReset:
            mbx_lip_reset(in, reply);
            return;
        case mbx::kDPortDiagnostics:
            mbx_dport(in, reply);
            return;
        case mbx::kRestartNicFirmware:
            mbx_restart_nic(reply);
            return;
        case mbx::kGetPortList:
            mbx_get_port_list(in, reply);
            return;
        case mbx::kGetVpDatabase:
        case mbx::kGetVpDatabaseEntry:
            mbx_get_vp_database(in, reply);
            return;
        default:
            reply.status(st::kInvalidCommand);
            return;
    }
}

// The answer's mailboxes before a command fills them in: mailbox 0 command complete.
static Mailboxes complete_answer() {
    Mailboxes out{};
    out[0] = st::kComplete;
    return out;
}

// ---- commands the ROM and the firmware both serve --------------------------------------------

void TavrinAdapter::Impl::mbx_register_test(const Mailboxes& in, const Reply& reply) {
    // Echoes mailboxes 1 to 31 so the host can compare them with what it wrote. Mailbox 0 cannot
    // be echoed as it carries the status, and the count of 32 makes the interrupt deliver the full
    // set.
    Mailboxes out = complete_answer();
    for (int i = 1; i < 32; ++i)
        out[i] = in[i];
    reply(out, 32);
}

void TavrinAdapter::Impl::mbx_load_ram_extended(const Mailboxes& in, const Reply& reply) {
    uint32_t risc = 0, count = 0;
    if (!extended_transfer(in, risc, count)) {
        reply.status(st::kParameterError);
        return;
    }
    std::vector<uint8_t> bytes(size_t(count) * 4);
    // The whole transfer is fetched before the first word is stored, so a failed DMA leaves RAM
    // and flash as they were.
    if (!dma_read(mailbox_address(in), bytes.data(), bytes.size())) {
        reply.status(st::kParameterError);
        return;
    }
    // The start address alone decides between flash and RAM for the whole transfer. Flash is
    // addressed in 32-bit words relative to spi_base.
    if (is_flash_address(risc)) {
        uint32_t dw = risc - fam.spi_base;
        for (uint32_t i = 0; i < count; ++i)
            flash_write_dword(dw + i, le32(&bytes[4 * i]));
    } else {
        for (uint32_t i = 0; i < count; ++i)
            ram.write(risc + i, le32(&bytes[4 * i]));
        // Remembers the run for verify_image. The longest count per start address is kept: 0x800
        // words followed by 0x100 words at the same address stay recorded as 0x800.
        auto& entry = s.risc_words_loaded[risc];
        entry = std::max(entry, count);
        // New words in RAM void an earlier verification, so the host has to run VERIFY_CHECKSUM
        // again before mbx_execute_firmware relies on it. Flash writes do not touch the flag.
        s.checksum_verified = false;
    }
    reply.status(st::kComplete);
}

void TavrinAdapter::Impl::mbx_dump_ram_extended(const Mailboxes& in, const Reply& reply) {
    uint32_t risc = 0, count = 0;
    if (!extended_transfer(in, risc, count)) {
        reply.status(st::kParameterError);
        return;
    }
    std::vector<uint8_t> bytes(size_t(count) * 4);
    // Stores each word in little-endian order, the same order mbx_load_ram_extended expects, so
    // dumped data can be loaded again unchanged.
    for (uint32_t i = 0; i < count; ++i)
        put_le32(&bytes[4 * i], is_flash_address(risc) ? flash_dword(risc - fam.spi_base + i)
                                                       : ram.read(risc + i));
    if (!dma_write(mailbox_address(in), bytes.data(), bytes.size())) {
        reply.status(st::kParameterError);
        return;
    }
    reply.status(st::kComplete);
}

void TavrinAdapter::Impl::mbx_verify_checksum(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    // Here the high half of the address is in mailbox 1 and the low half in mailbox 2, unlike the
    // RAM transfers, which use mailboxes 8 and 1. mbx_execute_firmware uses the same layout.
    uint32_t start = (uint32_t(in[1]) << 16) | in[2];
    // The fault hook is tested first, so a good image can be made to fail. Mailbox 1 then holds a
    // detail code beside the command error.
    if (f.checksum_fails || !verify_image(start)) {
        out[0] = st::kCommandError;
        out[1] = 0x0001;
        reply(out, 8);
        return;
    }
    // This flag is what allows mbx_execute_firmware to start the image without checking it again.
    s.checksum_verified = true;
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_load_flash_firmware(const Reply& reply) {
    Mailboxes out = complete_answer();
    // Other families do not have this command; they get the same status as for an unknown one.
    if (fam.family != Family::kQuennaFc) {
        reply.status(st::kInvalidCommand);
        return;
    }
    auto region = flash_region(a.flash_, fam.family, 0x01);
    if (!region) {
        out[0] = st::kCommandError;
        out[1] = 0x0002;
        reply(out, 8);
        return;
    }
    // The firmware image in flash: two segments, words stored big-endian.
    uint32_t at = region->begin;
    // The segments lie directly behind each other. Header word 2 gives the RISC address to load to
    // and word 3 the length in words, so the place of the second segment is known only after the
    // first header has been read.
    for (int seg = 0; seg < 2; ++seg) {
        auto word = [&](uint32_t i) {
            uint8_t b[4];
            a.flash_.read(at + 4 * i, b, 4);
            return be32(b);
        };
        uint32_t address = word(2), length = word(3);
        // Rejects a header that cannot be real before any word of this segment is copied: shorter
        // than a header, or longer than the region. The region size is in bytes, hence the
        // division by 4.
        if (length < kFwHeaderWords || length > region->size / 4) {
            out[0] = st::kCommandError;
            out[1] = 0x0003;
            reply(out, 8);
            return;
        }
        for (uint32_t i = 0; i < length; ++i)
            ram.write(address + i, word(i));
        // Recorded like a load by the host, so verify_image covers both segments.
        s.risc_words_loaded[address] = length;
        // Lengths count words and flash offsets count bytes.
        at += 4 * length;
    }
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_execute_firmware(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    uint32_t start = (uint32_t(in[1]) << 16) | in[2];
    bool not_loaded = in[3] != 0;
    // An image starts either after a successful VERIFY_CHECKSUM, or when mailbox 3 is non-zero and
    // the image already in RAM passes verify_image now. Without either the command fails and the
    // RISC state is unchanged.
    bool valid = s.checksum_verified || (not_loaded && verify_image(start));
    if (!valid) {
        out[0] = st::kCommandError;
        out[1] = 0x0004;
        reply(out, 8);
        return;
    }
    s.firmware_start = start;
    // Header words 4 to 7 of the started image. mbx_about_firmware reports them, and
    // mbx_multi_queue_init tests an attribute bit in the last one.
    for (int i = 0; i < 4; ++i)
        s.firmware_version[i] = ram.read(start + 4 + i);
    s.execute_options = in[4];
    s.execute_min_speed = in[11];
    // Set before the reply, so the completion is already reported with the firmware's interrupt
    // kind instead of the ROM's. The firmware then waits for its control block.
    s.risc = RiscState::kRunning;
    s.fw_state = fw_state::kConfigWait;
    // Only the low four bits of the speed code are reported, and only by the 27xx class; others
    // leave mailbox 2 at zero.
    if (fam.class27)
        out[2] = c.max_speed_code & 0x0F;
    reply(out, 8);
}

// Flash access control: lock, write enable, erase range, unlock.
void TavrinAdapter::Impl::mbx_flash_access(const Mailboxes& in, const Reply& reply) {
    // The erase range is given by its first and last word, both included, with the low halves in
    // mailboxes 2 and 4. First word 0 and last word 0x3FF erase 0x400 words, that is 4096 bytes
    // from byte 0.
    if ((in[1] & 0xFF) == 0x02) {
        uint32_t begin = ((uint32_t(in[3]) << 16) | in[2]) - fam.spi_base;
        uint32_t end = ((uint32_t(in[5]) << 16) | in[4]) - fam.spi_base;
        // A range that ends before it begins erases nothing, and the command still completes.
        if (end >= begin)
            a.flash_.erase(begin * 4, (end - begin + 1) * 4);
    }
    if (in[1] == 0x05) {
        // The flash part's sector size, in KiB.
        Mailboxes out = complete_answer();
        out[1] = static_cast<uint16_t>(c.flash_sector_bytes / 1024);
        reply(out, 8);
        return;
    }
    // The remaining sub-commands change nothing in this handler and are simply acknowledged.
    reply.status(st::kComplete);
}

// ---- the firmware's own commands ---------------------------------------------------------------

void TavrinAdapter::Impl::mbx_about_firmware(const Reply& reply) {
    Mailboxes out = complete_answer();
    // The version words are 32 bits wide in the image header; only their low halves fit into the
    // answer.
    out[1] = static_cast<uint16_t>(s.firmware_version[0]);
    out[2] = static_cast<uint16_t>(s.firmware_version[1]);
    out[3] = static_cast<uint16_t>(s.firmware_version[2]);
    out[4] = 0x0000;
    out[5] = 0x0010;
    out[6] = static_cast<uint16_t>(s.firmware_version[3]);
    out[7] = c.serdes_version[0];
    // Three-part versions take two mailboxes: the first part alone, then the second in the high
    // byte and the third in the low byte. Parts 2 and 5 give 0x0205.
    out[8] = static_cast<uint16_t>((c.serdes_version[1] << 8) | c.serdes_version[2]);
    out[10] = c.mpi_version[0];
    out[11] = static_cast<uint16_t>((c.mpi_version[1] << 8) | c.mpi_version[2]);
    out[13] = c.pep_version[0];
    out[14] = static_cast<uint16_t>((c.pep_version[1] << 8) | c.pep_version[2]);
    out[15] = c.attributes_high;
    out[16] = static_cast<uint16_t>(c.second_attributes);
    out[17] = static_cast<uint16_t>(c.second_attributes >> 16);
    for (int i = 0; i < 4; ++i) {
        // Four 32-bit values, low half first, fill mailboxes 18 to 25, which is why the answer
        // counts 26.
        out[18 + 2 * i] = static_cast<uint16_t>(c.ram_ranges[i]);
        out[19 + 2 * i] = static_cast<uint16_t>(c.ram_ranges[i] >> 16);
    }
    reply(out, 26);
}

// Returns the adapter to the ROM. The order matters: the answer goes out first, while the trace
// buffer is still registered and the RISC still counts as running firmware, so it is traced and
// raised with the firmware's interrupt kind. Only then are the traces, exchanges, port and queues
// given up.
void TavrinAdapter::Impl::mbx_stop_firmware(const Reply& reply) {
    reply.status(st::kComplete);
    extended_trace = TraceBuffer{};
    fce_trace = TraceBuffer{};
    abandon_exchanges();
    // The fabric port is disabled only if it was enabled before and exists.
    if (enabled && a.port_)
        a.port_->disable();
    enabled = false;
    link_up = false;
    reset_queues();
    s.risc = RiscState::kRom;
}

void TavrinAdapter::Impl::mbx_get_id(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    uint16_t vp = in[9];
    // Reasons: 1 link down, 7 firmware not ready, 0x1B ID not acquired.
    uint16_t reason = 0;
    // The first condition that applies decides the reason, so a firmware that is not ready is
    // reported as such even though its link is down too. A port ID of zero is accepted only in
    // point-to-point mode without a fabric.
    if (s.risc != RiscState::kReady)
        reason = 0x0007;
    else if (!link_up)
        reason = 0x0001;
    else if (s.topology == 0xFF)
        reason = 0x0007;
    else if (s.port_id == 0 && s.topology != topology::kPointToPointNoFabric)
        reason = 0x001B;
    if (reason) {
        out[0] = st::kCommandError;
        out[1] = reason;
        reply(out, 8);
        return;
    }
    // The checks above concern the physical port. A virtual port can still be without an ID while
    // the physical one has its own, so it is tested separately.
    uint32_t id = own_id(vp);
    if (vp != 0 && id == 0) {
        out[0] = st::kCommandError;
        out[1] = 0x001B;
        reply(out, 8);
        return;
    }
    out[1] = s.own_handle;
    // A port ID of 0x010200 is returned as 0x0200 in mailbox 2 and 0x0001 in mailbox 3.
    out[2] = static_cast<uint16_t>(id & 0xFFFF);
    out[3] = static_cast<uint16_t>((id >> 16) & 0xFF);
    // A fault hook can replace the reported topology; the stored one, which the checks above use,
    // stays as it is.
    out[6] = f.get_id_topology.value_or(s.topology);
    out[7] = s.fabric_npiv ? 0x0400 : 0;
    out[8] = 0;
    // Bit 12 of mailbox 7 says that mailbox 8 holds a VF ID. It is reported for the physical port
    // only.
    if (vp == 0 && c.port_vf_id != 0) {
        out[7] |= 0x1000;
        out[8] = c.port_vf_id;
    }
    // The physical port's fabric-assigned name (26xx-class firmware and later), when the
    // control block asked for one (options 1 bit 6) and the switch assigns one: mailbox
    // 7 bit 14, the name in mailboxes 16-19, its first byte the high byte of mailbox 16.
    const fabric::Wwn assigned =
        fam.class26 && vp == 0 && s.icb && (s.icb->options1 & 0x40) && a.port_
            ? a.port_->fabric_assigned_port_name()
            : 0;
    if (assigned != 0) {
        out[7] |= 0x4000;
        for (unsigned i = 0; i < 4; ++i) {
            // The name 0x2001020304050607 gives 0x2001 in mailbox 16 and 0x0607 in mailbox 19.
            out[16 + i] = static_cast<uint16_t>(assigned >> (48 - 16 * i));
        }
    }
    // Twenty mailboxes are needed so that 16 to 19 reach the host.
    reply(out, 20);
}

void TavrinAdapter::Impl::mbx_get_retry_count(const Reply& reply) {
    Mailboxes out = complete_answer();
    out[1] = c.retry_count;
    // Falls back to the configured default while no value has been stored (zero).
    out[3] = s.r_a_tov ? s.r_a_tov : c.default_r_a_tov;
    out[6] = 0;
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_trace_control(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    // Recorded before any check, so refused requests appear in the list as well.
    s.trace_commands.push_back(in);
    // Sub-commands 4 (extended trace, 16-KB units) and 8 (FC events, 1-KB units): the
    // buffer at mailboxes 2-5 (bits 0-15 up to 48-63) receives the firmware's records.
    const uint64_t address =
        uint64_t(in[2]) | uint64_t(in[3]) << 16 | uint64_t(in[4]) << 32 | uint64_t(in[5]) << 48;
    // Sub-commands 5 and 9 stop the extended and the FC event trace: the buffer keeps what was
    // written and receives nothing more until it is registered again. A trace that is not
    // running, or an FC event stop whose mailbox 2 is not 1, is 0x4005 / 0x4002.
    if (in[1] == 5 || in[1] == 9) {
        TraceBuffer& t = in[1] == 5 ? extended_trace : fce_trace;
        // This check comes before the test for a running trace, so an FC event stop with a wrong
        // mailbox 2 gets the parameter error whether or not the trace runs.
        if (in[1] == 9 && in[2] != 1) {
            reply.status(st::kParameterError);
            return;
        }
        if (t.address == 0) {
            reply.status(st::kCommandError);
            return;
        }
        if (in[1] == 9) {
            // Where the next record would have gone, bits 0-15 first.
            const uint64_t at = t.address + t.next;
            for (int i = 0; i < 4; ++i)
                out[2 + i] = static_cast<uint16_t>(at >> (16 * i));
        }
        // An empty buffer has a zero address, which makes trace_record ignore it from now on.
        t = TraceBuffer{};
        reply(out, in[1] == 9 ? 10 : 8);
        return;
    }
    if (in[1] == 4 || in[1] == 8) {
        TraceBuffer& t = in[1] == 4 ? extended_trace : fce_trace;
        // A value of 4 in mailbox 6 means 0x10000 bytes for the extended trace and 0x1000 bytes
        // for FC events.
        const uint32_t bytes = uint32_t(in[6]) * (in[1] == 4 ? 0x4000u : 0x400u);
        // At least one record must fit, as trace_record wraps to offset 0 and then writes a full
        // record without another check.
        if (address == 0 || bytes < kTraceRecordBytes) {
            reply.status(st::kParameterError);
            return;
        }
        // Registering again replaces a running trace: writing restarts at offset 0 and the
        // sequence at 0.
        t = TraceBuffer{address, bytes, 0, 0};
        // The first record marks the start of the trace and carries the sub-command and the buffer
        // size. For the extended trace the record of this command's own completion follows it.
        trace_record(t, in[1] == 4 ? kTraceMagicExtended : kTraceMagicFce, in[1], bytes);
    }
    if (in[1] == 8) {
        out[1] = 0;
        out[2] = 0x0100;
    }
    reply(out, 8);
}

// No mailbox answer: the firmware reports a system error and halts.
void TavrinAdapter::Impl::mbx_generate_system_error() {
    // Nothing will call finish_mailbox for this command, so the mailbox is released here.
    mailbox_busy = false;
    host().schedule(
        c.mailbox_latency,
        [this, run = epoch] {
            // The event remembers the epoch in which it was scheduled; if that has moved on by the
            // time it fires, the error is dropped instead of hitting the newer run.
            if (run == epoch)
                a.system_error(0x8002, 0x002A);
        },
        "tavrin: system error");
}

void TavrinAdapter::Impl::mbx_set_additional_options(const Mailboxes& in, const Reply& reply) {
    // Kept under the mailbox numbers, with the command code at index 0, so
    // mbx_get_firmware_options can return words 1 to 3 in the same mailboxes.
    for (int i = 0; i < 12; ++i)
        s.additional_options[i] = in[i];
    reply.status(st::kComplete);
}

// The options words the last SET_ADDITIONAL_FW_OPTIONS left, in mailboxes 1-3.
void TavrinAdapter::Impl::mbx_get_firmware_options(const Reply& reply) {
    Mailboxes out = complete_answer();
    for (int i = 1; i <= 3; ++i)
        out[i] = s.additional_options[i];
    reply(out, 8);
}

// 27xx class: the LED configuration of mailboxes 1-4 is recorded; the firmware blinks by itself.
void TavrinAdapter::Impl::mbx_set_get_fc_led_config(const Mailboxes& in, const Reply& reply) {
    if (!fam.class27) {
        reply.status(st::kInvalidCommand);
        return;
    }
    s.led_config_commands.push_back(in);
    Mailboxes out = complete_answer();
    out[1] = 0;
    reply(out, 8);
}

// Quenna FC: remote registers, 32-bit values kept by address (0 until written).
void TavrinAdapter::Impl::mbx_remote_register(const Mailboxes& in, const Reply& reply) {
    if (fam.family != Family::kQuennaFc) {
        reply.status(st::kInvalidCommand);
        return;
    }
    // The low half comes first: mailbox 1 = 0x5678 and mailbox 2 = 0x1234 address register
    // 0x12345678. Values use mailboxes 3 and 4 in the same way for both directions.
    const uint32_t address = uint32_t{in[1]} | uint32_t{in[2]} << 16;
    Mailboxes out = complete_answer();
    if (in[0] == mbx::kWriteRemoteRegister) {
        const uint32_t value = uint32_t{in[3]} | uint32_t{in[4]} << 16;
        // The map holds the last value of a register for later reads, while the list keeps every
        // write in order, repeated ones included.
        s.remote_registers[address] = value;
        s.remote_writes.emplace_back(address, value);
    } else {
        const uint32_t value = s.remote_registers[address];
        out[3] = uint16_t(value);
        out[4] = uint16_t(value >> 16);
    }
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_get_resource_counts(const Reply& reply) {
    Mailboxes out = complete_answer();
    // The free exchanges are a configured number and do not fall while exchanges are in use.
    out[1] = c.free_exchanges;
    out[2] = c.free_exchanges;
    out[3] = 1024;
    out[6] = c.free_exchanges;
    out[7] = 1024;
    reply(out, 12);
}

void TavrinAdapter::Impl::mbx_set_parameters(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    // Every request is kept, including those for sub-commands that are otherwise only
    // acknowledged.
    s.set_parameters.push_back(in);
    uint16_t sub = in[1];
    // These two sub-commands pass a data block in host memory, of 2048 bytes for 0x0500 and 28
    // bytes for 0x0907. The stored block is replaced only after the DMA succeeded, so a failed
    // request leaves the previous one.
    if (sub == 0x0500 || sub == 0x0907) {
        std::vector<uint8_t> block(sub == 0x0500 ? 2048 : 28);
        if (!dma_read(mailbox_address(in), block.data(), block.size())) {
            reply.status(st::kParameterError);
            return;
        }
        (sub == 0x0500 ? s.parameters_rdp : s.driver_version) = block;
    }
    out[1] = sub;
    reply(out, 8);
}

// GET_PARAMETERS: mailbox 1 names the parameter block (only 0x0700, the buffer credits, is
// kept), mailbox 8 its byte count; the block goes to the buffer of mailboxes 2/3/6/7. The
// buffer-credit block starts with the port's own buffer-to-buffer credit (16 bits).
void TavrinAdapter::Impl::mbx_get_parameters(const Mailboxes& in, const Reply& reply) {
    constexpr uint16_t kBufferCredits = 0x0700;
    constexpr size_t kBufferCreditBytes = 0x1C;
    // Accepts lengths from 1 to 28 bytes. The bound also keeps the buffer below as small as the
    // block it stands for.
    if (in[1] != kBufferCredits || in[8] == 0 || in[8] > kBufferCreditBytes) {
        reply.status(st::kParameterError);
        return;
    }
    std::vector<uint8_t> data(in[8], 0);
    // With a length of 1 the 16-bit credit does not fit, and the single byte is returned as zero.
    if (data.size() >= 2)
        put_le16(&data[0], c.bb_credit);
    if (!dma_write(mailbox_address(in), data.data(), data.size())) {
        reply.status(st::kParameterError);
        return;
    }
    reply.status(st::kComplete);
}

void TavrinAdapter::Impl::mbx_get_port_database(const Mailboxes& in, const Reply& reply) {
    // Mailbox 9 chooses the virtual port whose login is meant; the handle alone is in mailbox 1.
    RemotePort* p = port_by_handle(in[1], in[9]);
    // A port entry can outlive its login. State 0 means not logged in and is answered like an
    // unknown handle.
    if (!p || p->login_state == 0) {
        reply.status(st::kNotFound);
        return;
    }
    // Fields not filled in below go to the host as zero. The names are copied in stored byte order
    // here, while mbx_get_port_list reverses them.
    uint8_t db[64] = {};
    db[2] = p->login_state;
    wr_port_id(&db[8], p->port_id);
    std::memcpy(&db[24], p->port_name.data(), 8);
    std::memcpy(&db[32], p->node_name.data(), 8);
    if (!dma_write(mailbox_address(in), db, sizeof db)) {
        reply.status(st::kParameterError);
        return;
    }
    reply.status(st::kComplete);
}

void TavrinAdapter::Impl::mbx_get_firmware_state(const Reply& reply) {
    Mailboxes out = complete_answer();
    out[1] = s.fw_state;
    // The speed is reported only with the link up, so a stored code from an earlier link does not
    // show.
    out[2] = link_up ? s.speed_code : 0;
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_get_port_name(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    RemotePort* p = port_by_handle(in[1]);
    if (!p || p->login_state == 0) {
        reply.status(st::kNotFound);
        return;
    }
    const Name& n = p->port_name;
    // The first byte of each pair goes into the low half: name bytes 0x21, 0x00 give 0x0021. The
    // name continues in mailboxes 3, 6 and 7, skipping 4 and 5.
    out[2] = static_cast<uint16_t>(n[0] | (n[1] << 8));
    out[3] = static_cast<uint16_t>(n[2] | (n[3] << 8));
    out[6] = static_cast<uint16_t>(n[4] | (n[5] << 8));
    out[7] = static_cast<uint16_t>(n[6] | (n[7] << 8));
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_get_link_status(const Mailboxes& in, const Reply& reply) {
    // The model counts no link errors, so the statistics are all zero. Mailbox 8 sets the number
    // of bytes sent and 0 stands for 0x28. The buffer has at least 0x28 bytes, which covers that
    // default; a length of 16 sends just the first 16.
    std::vector<uint8_t> data(std::max<uint16_t>(in[8], 0x28), 0);
    if (!dma_write(mailbox_address(in), data.data(), in[8] ? in[8] : 0x28)) {
        reply.status(st::kParameterError);
        return;
    }
    reply.status(st::kComplete);
}

void TavrinAdapter::Impl::mbx_read_sfp(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    // A missing module is a command error with a detail code in mailbox 1, and the host buffer is
    // not touched.
    if (!c.sfp_present) {
        out[0] = st::kCommandError;
        out[1] = 0x0022;
        reply(out, 8);
        return;
    }
    auto sfp = sfp_page(in[1]);
    std::vector<uint8_t> page(in[8], 0);
    // Mailbox 8 is the length and mailbox 9 the offset into the 256-byte page. Bytes beyond the
    // page are zero: offset 250 with length 10 returns 6 bytes of the page and 4 zeros.
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = in[9] + i < sfp.size() ? sfp[in[9] + i] : 0;
    if (!dma_write(mailbox_address(in), page.data(), page.size())) {
        reply.status(st::kParameterError);
        return;
    }
    reply(out, 8);
}

void TavrinAdapter::Impl::mbx_scr(const Mailboxes& in, const Reply& reply) {
    // The callback can run after take_mailbox has returned and its reply object is gone, so it
    // holds a copy. The mailbox stays busy until the exchange ends and the callback answers.
    Reply r = reply;
    send_scr(in[9], static_cast<uint8_t>(in[1]),
             [r](bool ok) { r.status(ok ? st::kComplete : st::kCommandError); });
}

void TavrinAdapter::Impl::mbx_lip_reset(const Mailboxes& in, const Reply& reply) {
    s.lip_commands.push_back(in[2]);
    // Answered before the reset starts, so the completion is raised ahead of whatever the loop
    // reset reports.
    reply.status(st::kComplete);
    loop_reset(in[2]);
}

// Mailboxes 1-8 are read: 1 the list format (4, the 40-byte entries of the physical port's
// logins; anything else is refused), 2/3/6/7 the buffer, 8 its length in bytes.
void TavrinAdapter::Impl::mbx_get_port_list(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    if (in[1] != kPortListFormat) {
        reply.status(st::kParameterError);
        return;
    }
    std::vector<uint8_t> list;
    for (const auto& [key, p] : s.ports) {
        uint16_t h = p.handle;
        // Leaves out ports without a login, handles from 0x7F0 upwards and the logins of virtual
        // ports.
        if (p.login_state == 0 || h >= 0x7F0 || p.vp != 0)
            continue;
        uint8_t e[40] = {};
        put_le16(&e[2], p.login_state);
        wr_port_id(&e[8], p.port_id);
        put_le16(&e[14], h);
        put_le16(&e[22], p.retry ? 0x0100 : 0);
        for (int i = 0; i < 8; ++i) {
            // Both names are stored last byte first: byte 0 of the port name lands at offset 31
            // and byte 7 at offset 24.
            e[24 + i] = p.port_name[7 - i];
            e[32 + i] = p.node_name[7 - i];
        }
        list.insert(list.end(), e, e + 40);
    }
    // Entries added by the fault hook come after the real ones and are cut off first when the
    // buffer is short.
    for (const auto& extra : f.port_list_extra)
        list.insert(list.end(), extra.begin(), extra.end());
    size_t room = in[8];
    // Cuts to whole entries: with room for 100 bytes, 100 / 40 * 40 leaves 80 bytes, that is two
    // entries. A shortened list is still a successful answer.
    if (list.size() > room)
        list.resize(room / 40 * 40);
    if (!dma_write(mailbox_address(in), list.data(), list.size())) {
        reply.status(st::kParameterError);
        return;
    }
    // Mailbox 1 returns the length in bytes actually transferred, not the number of entries,
    // unless the hook sets another value.
    out[1] = f.port_list_count.value_or(static_cast<uint16_t>(list.size()));
    reply(out, 8);
}

// 24-byte entries: status (bit 0 active), options, names with each 4-byte half reversed, port ID
// as domain, area, AL_PA. Mailbox 0 chooses all of them or the one virtual port in mailbox 9.
void TavrinAdapter::Impl::mbx_get_vp_database(const Mailboxes& in, const Reply& reply) {
    Mailboxes out = complete_answer();
    // Builds the entry of one port. Index 0 is the physical port, whose names come from the
    // control block; any other index must exist in the table of virtual ports, which both uses
    // below ensure.
    auto entry_of = [this](uint16_t index) {
        std::array<uint8_t, 24> d{};
        Name port, node;
        uint32_t id = own_id(index);
        uint8_t options = 0;
        if (index == 0) {
            if (s.icb) {
                port = s.icb->port_name;
                node = s.icb->node_name;
            }
        } else {
            const VirtualPort& vp = s.vps.at(index);
            port = vp.port_name;
            node = vp.node_name;
            options = vp.options;
        }
        // A port counts as active once it has a port ID.
        put_le16(&d[0], id != 0 ? 1 : 0);
        d[2] = options;
        swap_dwords(port.data(), &d[4], 8);
        swap_dwords(node.data(), &d[12], 8);
        d[20] = static_cast<uint8_t>(id >> 16);
        d[21] = static_cast<uint8_t>(id >> 8);
        d[22] = static_cast<uint8_t>(id);
        return d;
    };
    std::vector<uint8_t> data;
    if (in[0] == mbx::kGetVpDatabaseEntry) {
        uint16_t index = in[9];
        // The single-entry form serves virtual ports only; index 0 is refused like an unknown one.
        if (index == 0 || !s.vps.count(index)) {
            reply.status(st::kNotFound);
            return;
        }
        auto d = entry_of(index);
        data.assign(d.begin(), d.end());
    } else {
        // The physical port is always the first entry, so the list holds at least one. Mailbox 1
        // returns the number of entries, not bytes.
        auto d0 = entry_of(0);
        data.assign(d0.begin(), d0.end());
        for (const auto& [index, vp] : s.vps) {
            auto d = entry_of(index);
            data.insert(data.end(), d.begin(), d.end());
        }
        out[1] = static_cast<uint16_t>(data.size() / 24);
    }
    if (!dma_write(mailbox_address(in), data.data(), data.size())) {
        reply.status(st::kParameterError);
        return;
    }
    reply(out, 8);
}

// ---- INITIALIZE_FIRMWARE ---------------------------------------------------------------------

void TavrinAdapter::Impl::mbx_initialize_firmware(const Mailboxes& in, const Reply& reply) {
    if (s.risc != RiscState::kRunning && s.risc != RiscState::kReady) {
        reply.status(st::kCommandError);
        return;
    }
    Icb icb;
    // Large enough for the fixed part and 64 virtual-port entries: 132 + 20 * 64 = 1412.
    icb.raw.resize(1412);
    if (!dma_read(mailbox_address(in), icb.raw.data(), icb.raw.size())) {
        reply.status(st::kParameterError);
        return;
    }
    const uint8_t* b = icb.raw.data();
    constexpr unsigned kMaxIcbVpEntries = 255;
    icb.command = in[0];
    icb.version = le16(b + 0);
    icb.frame_size = le16(b + 4);
    icb.execution_throttle = le16(b + 6);
    icb.word10 = le16(b + 10);
    std::memcpy(icb.port_name.data(), b + 12, 8);
    std::memcpy(icb.node_name.data(), b + 20, 8);
    icb.response_out = le16(b + 28);
    icb.request_in = le16(b + 30);
    icb.login_retry = le16(b + 32);
    icb.pointer_update_index = le16(b + 34);
    icb.response_entries = le16(b + 36);
    icb.request_depth = le16(b + 38);
    icb.pointer_update_entries = le16(b + 42);
    icb.request_ring = le64(b + 44);
    icb.response_ring = le64(b + 52);
    icb.pointer_update_ring = le64(b + 60);
    icb.mqv0 = le16(b + 68);
    icb.word88 = le16(b + 88);
    icb.login_timeout = le16(b + 90);
    icb.options1 = le32(b + 92);
    icb.options2 = le32(b + 96);
    icb.options3 = le32(b + 100);
    icb.interrupt_value = le16(b + 104);
    // The virtual-port entries run on past the 1,412 bytes when there are more than 64.
    unsigned vp_count = std::min<unsigned>(le16(b + 128), kMaxIcbVpEntries);
    // With 65 entries 1432 bytes are needed, so the block is read again from its start at the
    // larger size.
    if (132 + 20 * vp_count > icb.raw.size()) {
        icb.raw.resize(132 + 20 * vp_count);
        if (!dma_read(mailbox_address(in), icb.raw.data(), icb.raw.size())) {
            reply.status(st::kParameterError);
            return;
        }
        // The resize may have moved the storage, so the old pointer must not be used any more.
        b = icb.raw.data();
    }
    for (unsigned i = 0; i < vp_count; ++i) {
        const uint8_t* e = b + 132 + 20 * i;
        IcbVpEntry vp;
        vp.options = e[2];
        std::memcpy(vp.port_name.data(), e + 4, 8);
        std::memcpy(vp.node_name.data(), e + 12, 8);
        icb.vps.push_back(vp);
    }
    // Checked before any adapter state changes, so a refused block leaves the previous control
    // block, virtual ports and queues in place.
    if (icb.request_depth < 2 || icb.response_entries < 2 || icb.request_ring == 0 ||
        icb.response_ring == 0) {
        reply.status(st::kParameterError);
        return;
    }
    s.icb = icb;
    s.vps.clear();
    for (size_t i = 0; i < icb.vps.size(); ++i) {
        const IcbVpEntry& e = icb.vps[i];
        if (e.options == 0)
            continue;  // an entry without options is a placeholder
        VirtualPort vp;
        // The index is the position in the block plus one, and skipped placeholders still count:
        // with entries used, empty, used the ports get indexes 1 and 3. Index 0 remains the
        // physical port.
        vp.index = static_cast<uint16_t>(i + 1);
        vp.port_name = e.port_name;
        vp.node_name = e.node_name;
        vp.options = e.options;
        vp.enabled = (e.options & 0x08) != 0;
        s.vps[vp.index] = vp;
    }
    // All queues are dropped before queue 0 is created, so queues made by MULTI_QUEUE_INIT do not
    // survive and the host has to create them again.
    reset_queues();
    RequestQueue rq;
    rq.active = true;
    rq.id = 0;
    rq.ring = icb.request_ring;
    rq.depth = icb.request_depth;
    // Both indexes start at the host's value, so the ring begins empty wherever the host chose to
    // start.
    rq.in = icb.request_in;
    rq.out = icb.request_in;
    rq.shadow = fam.class27;
    s.request_queues[0] = rq;
    ResponseQueue rsp;
    rsp.active = true;
    rsp.id = 0;
    rsp.ring = icb.response_ring;
    rsp.entries = icb.response_entries;
    // Same rule as for the request ring: equal indexes mean that no response is waiting.
    rsp.in = icb.response_out;
    rsp.out = icb.response_out;
    s.response_queues[0] = rsp;
    s.pointer_update_out = icb.pointer_update_index;
    s.pointer_update_in = icb.pointer_update_index;
    // Passes the stored queue, not the local copy, and therefore follows the assignment.
    publish_request_out(s.request_queues[0]);

    Reply r = reply;
    host().schedule(
        c.init_duration,
        [this, r, run = epoch] {
            // A reset or halt during the initialisation changes the epoch or the state. The event
            // then does nothing, and no answer is sent from here.
            if (run != epoch || (s.risc != RiscState::kRunning && s.risc != RiscState::kReady))
                return;
            // Ready comes first, then the answer, then the link, so the host sees the command
            // complete before link events start.
            s.risc = RiscState::kReady;
            r.status(st::kComplete);
            initialise_link();
        },
        "tavrin: initialize firmware");
}

// ---- EXECUTE_COMMAND_IOCB ---------------------------------------------------------------------

void TavrinAdapter::Impl::mbx_execute_iocb(const Mailboxes& in, const Reply& reply) {
    uint64_t address = mailbox_address(in);
    Entry e{};
    // Fetches a single queue entry. The host passes it through the mailbox buffer instead of the
    // request ring.
    if (!dma_read(address, e.data(), e.size())) {
        reply.status(st::kParameterError);
        return;
    }
    // A CT request for the name server before the firmware logged in to it is refused.
    if (e[entry::kType] == entry::kCtPassThrough &&
        le16(&e[entry::kCtHandle]) == handle::kNameServer) {
        RemotePort* ns = port_by_handle(handle::kNameServer, e[entry::kCtVpIndex]);
        if (!ns || ns->login_state == 0) {
            reply.status(st::kNotLoggedInNs);
            return;
        }
    }
    // Copied for the callback, which may run long after this method has returned. Until then the
    // mailbox remains busy and further doorbells wait.
    Reply r = reply;
    execute_passthrough(e.data(), [this, r, address](std::vector<uint8_t> status) {
        // Brings the status to exactly one entry, padding a shorter one with zeros, so the write
        // below does not read past its end.
        status.resize(kEntrySize);
        // The status entry is written directly behind the command entry, so the host's buffer must
        // have room for two entries.
        if (!dma_write(address + kEntrySize, status.data(), kEntrySize)) {
            r.status(st::kParameterError);
            return;
        }
        r.status(st::kComplete);
    });
}

// ---- MULTI_QUEUE_INIT
// -----------------------------------------------------------------------------

void TavrinAdapter::Impl::mbx_multi_queue_init(const Mailboxes& in, const Reply& reply) {
    // Needs the adapter family, the attribute bit in the image started by mbx_execute_firmware,
    // and a finished INITIALIZE_FIRMWARE. If one is absent, the command is answered as unknown.
    if (!fam.multi_queue || !(s.firmware_version[3] & kFwAttrMultiQueue) ||
        s.risc != RiscState::kReady) {
        reply.status(st::kInvalidCommand);
        return;
    }
    const uint16_t options = in[1];
    const uint16_t id = in[4];
    // Queue 0 belongs to INITIALIZE_FIRMWARE and cannot be changed here. The other IDs are limited
    // by the number of doorbell pages: with 8 pages, 1 to 7 are valid.
    if (id == 0 || id >= c.doorbell_pages) {
        reply.status(st::kParameterError);
        return;
    }
    uint64_t ring = mailbox_address(in);
    // Tested before the other options, so a request with this bit deletes whatever else is set.
    // Bit 1 chooses the response queue over the request queue, and deleting an ID that does not
    // exist completes as well.
    if (options & 0x0001) {  // delete
        if (options & 0x0002)
            s.response_queues.erase(id);
        else
            s.request_queues.erase(id);
        reply(Mailboxes{st::kComplete}, 8);
        return;
    }
    if (options & 0x0008) {  // update the QoS value (and bandwidth flag) of a request queue
        auto it = s.request_queues.find(id);
        if (it == s.request_queues.end()) {
            reply.status(st::kParameterError);
            return;
        }
        it->second.qos = in[12];
        // Only bit 8 is taken from the new options. A queue with options 0x2000 that is updated
        // with 0x0108 ends up with 0x2100.
        it->second.options =
            static_cast<uint16_t>((it->second.options & ~0x0100u) | (options & 0x0100u));
        reply(Mailboxes{st::kComplete}, 8);
        return;
    }
    if (options & 0x0002) {
        ResponseQueue q;
        q.active = true;
        q.id = id;
        q.ring = ring;
        q.entries = in[5];
        q.in = in[8];
        q.out = in[9];
        q.options = options;
        q.qos = in[12];
        q.vector = in[14];
        q.fast_post = c.fast_post && fam.class26;
        // The vector must exist in the function's MSI-X table, since the queue's interrupts are to
        // use it. The check precedes the assignment, so a refused request leaves an existing queue
        // with this ID alone.
        if (q.entries < 2 || q.vector >= a.fn_->msix_table_size()) {
            reply.status(st::kParameterError);
            return;
        }
        s.response_queues[id] = q;
    } else {
        RequestQueue q;
        q.active = true;
        q.id = id;
        q.ring = ring;
        q.depth = in[5];
        q.in = in[8];
        q.out = in[9];
        q.response_queue = in[10];
        q.vp = in[11];
        q.qos = in[12];
        q.options = options;
        q.shadow = (options & 0x2000) != 0;
        // The response queue has to exist already, so the host creates response queues before the
        // request queues that use them. Queue 0 from INITIALIZE_FIRMWARE is a valid choice too.
        if (q.depth < 2 || !s.response_queues.count(q.response_queue)) {
            reply.status(st::kParameterError);
            return;
        }
        s.request_queues[id] = q;
        // Works on the stored queue, after the assignment, as in mbx_initialize_firmware.
        publish_request_out(s.request_queues[id]);
    }
    reply(Mailboxes{st::kComplete}, 8);
}

}  // namespace sim::tavrin
