// Ring work of the caching adapter model: request entries consumed from out to in after a ring
// doorbell, their field checks, the response entries (status with sense continuations, handle
// lists, abort status, firmware replies) written without ever overrunning the driver's out-index,
// and the firmware functions of the IOCTL entries. Fabric exchanges live in caching_fabric.cpp.
#include <algorithm>
#include <cstring>

#include "platform/host/byte_order.h"
#include "sim/tavrin/caching_impl.h"
#include "sim/tavrin/caching_regs.h"

namespace sim::tavrin {

namespace {

// World wide names go out big-endian, while the fields written with put_le16 and put_le32 are
// little-endian.
void put_name(std::vector<uint8_t>& b, size_t at, fabric::Wwn name) {
    put_be64(b.data(), at, name);
}

// Entries of a command with `segments` data segments: five in each continuation after the first.
unsigned command_entries(unsigned segments, bool long_cdb) {
    // The command entry itself holds one segment and a long CDB takes a whole continuation of its
    // own. The + 4 rounds up: 1 segment gives 1 entry, 2 to 6 give 2, 7 give 3, and a long CDB
    // with 7 segments gives 4.
    return 1 + (segments > 1 ? (segments - 1 + 4) / 5 : 0) + (long_cdb ? 1 : 0);
}

}  // namespace

// ---- request ring -------------------------------------------------------------------------------

void CachingAdapter::ring_doorbell() {
    if (!state_.initialised) {
        protocol_error("ring doorbell before INIT FIRMWARE");
        return;
    }
    // One scheduled pass consumes whatever is published by the time it runs, so further doorbells
    // before then need no event of their own.
    if (consume_scheduled_)
        return;
    consume_scheduled_ = true;
    // The event remembers the generation it was scheduled in and does nothing if generation_ has
    // moved on since. A stale event also leaves consume_scheduled_ alone, so code that changes
    // generation_ has to reset that flag, or later doorbells would schedule nothing.
    uint64_t gen = generation_;
    host().schedule(config_.entry_time, [this, gen] {
        if (gen != generation_)
            return;
        consume_scheduled_ = false;
        consume_requests();
    });
}

void CachingAdapter::consume_requests() {
    const uint16_t depth = config_.request_depth;
    while (!faults_.ring_stalled && !state_.gone && state_.request_out != state_.request_in) {
        uint16_t out = state_.request_out;
        // Adding depth keeps the difference positive across the wrap: with depth 128, in 2 and out
        // 126 it is (2 + 128 - 126) % 128 = 4 entries.
        unsigned available = (state_.request_in + depth - out) % depth;
        const uint8_t* first = &ring_[size_t(out) * kw::kEntrySize];
        unsigned count = first[1];
        if (count == 0 || count > available) {
            protocol_error("request entry " + std::to_string(out) + " (type " +
                           caching_hex(first[0]) + ") counts " + std::to_string(count) +
                           " entries; " + std::to_string(available) + " are published");
            // A bad count can't tell where the next entry starts, so just this one entry is
            // skipped. Leaving 0 here would keep request_out in place and the loop would not end.
            count = 1;
        }
        // The entries are gathered into one contiguous copy because a set may wrap past the ring's
        // end. check_command and execute_entry can then index across entries, and don't depend on
        // slots the driver may refill.
        std::vector<uint8_t> set;
        for (unsigned i = 0; i < count; ++i) {
            const uint8_t* e = &ring_[size_t((out + i) % depth) * kw::kEntrySize];
            set.insert(set.end(), e, e + kw::kEntrySize);
        }
        // The out-index moves before the entry is executed, so the slots are released on
        // consumption and not on completion.
        state_.request_out = uint16_t((out + count) % depth);
        std::array<uint8_t, 64> copy;
        std::memcpy(copy.data(), set.data(), 64);
        // Recorded by entry type before any check, so refused entries show up here too. This keeps
        // the first 64 bytes; last_command_set keeps a command with its continuations.
        state_.last_request[set[0]] = copy;
        if (set[0] == kw::kCommandEntry)
            state_.last_command_set = set;
        // The count is tested again in the header byte because the local count was replaced by 1
        // above. The driver gets a status entry with its own handle from bytes 4-7, and the entry
        // is not executed.
        if (first[1] == 0 || first[1] > available) {
            std::vector<uint8_t> st(kw::kEntrySize, 0);
            st[0] = kw::kStatusEntry;
            st[1] = 1;
            st[3] = 0x02;  // entry status: bad entry count
            std::memcpy(&st[4], &set[4], 4);
            post_response(std::move(st));
            continue;
        }
        // The callback may run long after this loop, when the command finishes. An empty vector
        // means there is nothing to post.
        execute_entry(set, [this](std::vector<uint8_t> r) {
            if (!r.empty())
                post_response(std::move(r));
        });
    }
}

// ---- response ring ------------------------------------------------------------------------------

void CachingAdapter::post_response(std::vector<uint8_t> entries) {
    // Needs at least one full 64-byte entry, since the type, the handle and the recorded copy are
    // read from it without a size check.
    uint8_t type = entries[0];
    if (type == kw::kStatusEntry || type == kw::kIoctlReply || type == kw::kAbortStatus) {
        apply_handle_faults(entries);
        // An injected entry status waits for the next status entry; IOCTL replies and abort
        // statuses pass without using it up.
        if (type == kw::kStatusEntry && faults_.next_entry_status) {
            entries[3] = *faults_.next_entry_status;
            faults_.next_entry_status.reset();
        }
    }
    // Copied after the faults are applied, so last_response shows what the driver sees and not
    // what the model first built.
    std::array<uint8_t, 64> copy;
    std::memcpy(copy.data(), entries.data(), 64);
    state_.last_response[type] = copy;
    if (type == kw::kStatusEntry && entries.size() > kw::kEntrySize &&
        faults_.split_sense_continuations) {
        // For this fault the first entry goes out alone and its continuations follow 200
        // microseconds later. Byte 1 of the first entry is not changed, so it still counts the
        // continuations. Other responses can reach the ring in between.
        faults_.split_sense_continuations = false;
        std::vector<uint8_t> rest(entries.begin() + kw::kEntrySize, entries.end());
        entries.resize(kw::kEntrySize);
        response_backlog_.push_back(std::move(entries));
        flush_responses();
        uint64_t gen = generation_;
        host().schedule(200 * kMicrosecond, [this, gen, rest] {
            if (gen != generation_)
                return;
            response_backlog_.push_back(rest);
            flush_responses();
        });
        return;
    }
    response_backlog_.push_back(std::move(entries));
    flush_responses();
}

// Raw entries go straight to the backlog: no handle or status faults are applied and last_response
// is not updated. The size is rounded up to whole entries with zero fill, so 65 bytes become 128.
void CachingAdapter::inject_response(std::vector<uint8_t> entries) {
    entries.resize((entries.size() + kw::kEntrySize - 1) / kw::kEntrySize * kw::kEntrySize);
    if (entries.empty())
        return;
    response_backlog_.push_back(std::move(entries));
    flush_responses();
}

// Writes waiting entries while they fit: at most depth - 1 entries are ever unconsumed.
void CachingAdapter::flush_responses() {
    const uint16_t depth = config_.response_depth;
    // The response ring lies directly behind the request ring in the same memory, so its slots are
    // offset by the request ring's size.
    const size_t base = size_t(config_.request_depth) * kw::kEntrySize;
    bool wrote = false;
    while (!response_backlog_.empty() && !state_.gone) {
        const auto& set = response_backlog_.front();
        unsigned n = unsigned(set.size() / kw::kEntrySize);
        // One slot stays free so that equal indexes can mean an empty ring. With depth 8, in 3 and
        // out 3 give (3 + 8 - 3 - 1) % 8 = 7 free entries; in 5 and out 3 give 5.
        unsigned room = (state_.response_out + depth - state_.response_in - 1) % depth;
        // A set is written whole or not at all, and one that doesn't fit holds back those behind
        // it, which keeps the responses in order. They wait for a later call.
        if (n > room)
            break;
        for (unsigned i = 0; i < n; ++i) {
            uint16_t slot = uint16_t((state_.response_in + i) % depth);
            std::memcpy(&ring_[base + size_t(slot) * kw::kEntrySize], &set[i * kw::kEntrySize],
                        kw::kEntrySize);
        }
        // The in-index moves after the whole set has been copied, so it does not cover a slot that
        // is still unwritten.
        state_.response_in = uint16_t((state_.response_in + n) % depth);
        response_backlog_.pop_front();
        wrote = true;
    }
    // One status is raised for the whole batch, after the last index update, however many sets
    // were written.
    if (wrote)
        raise_status(kw::kStatusResponse);
}

void CachingAdapter::apply_handle_faults(std::vector<uint8_t>& entry) {
    uint32_t handle = le32(entry.data(), 4);
    // A foreign handle wins if both faults are set, and the stale one stays pending for a later
    // entry. Neither altered handle is recorded as the last one completed.
    if (faults_.next_handle_foreign) {
        faults_.next_handle_foreign = false;
        put_le32(entry.data(), 4, handle + 0x400);
    } else if (faults_.next_handle_stale && have_last_handle_) {
        faults_.next_handle_stale = false;
        put_le32(entry.data(), 4, last_handle_completed_);
    } else {
        last_handle_completed_ = handle;
        have_last_handle_ = true;
    }
}

// Packs the collected handles into handle-list entries of up to 15, since 4 header bytes and 15
// handles of 4 bytes fill the 64. 32 handles make entries of 15, 15 and 2. The entries bypass
// post_response, so last_response and last_handle_completed_ are maintained here.
void CachingAdapter::flush_good_handles() {
    good_flush_scheduled_ = false;
    for (size_t at = 0; at < good_handles_.size(); at += 15) {
        size_t n = std::min<size_t>(15, good_handles_.size() - at);
        std::vector<uint8_t> e(kw::kEntrySize, 0);
        e[0] = kw::kHandleList;
        e[1] = 1;
        e[2] = uint8_t(n);
        for (size_t i = 0; i < n; ++i)
            put_le32(e.data(), 4 + 4 * i, good_handles_[at + i]);
        last_handle_completed_ = good_handles_[at + n - 1];
        have_last_handle_ = true;
        std::array<uint8_t, 64> copy;
        std::memcpy(copy.data(), e.data(), 64);
        state_.last_response[kw::kHandleList] = copy;
        response_backlog_.push_back(std::move(e));
    }
    good_handles_.clear();
    flush_responses();
}

// ---- entries ------------------------------------------------------------------------------------

std::string CachingAdapter::check_command(const std::vector<uint8_t>& set) const {
    const uint8_t* e = set.data();
    std::string what = "command entry (handle " + caching_hex(le32(e, 4)) + "): ";
    uint16_t flags = le16(e, 28);
    bool long_cdb = flags & 0x0010;
    unsigned segments = le16(e, 16);
    unsigned direction = flags & 0x3;
    uint32_t length = le32(e, 48);
    // Bits 0 and 1 give the data direction and bit 4 marks a long CDB; any other bit is refused.
    if (flags & ~0x0013u)
        return what + "flags " + caching_hex(flags) + " has undefined bits";
    if (direction == 3)
        return what + "flags " + caching_hex(flags) + " name both data directions";
    if (le32(e, 8) != 0 || e[31] != 0)
        return what + "reserved bytes 8-11 or 31 are not zero";
    for (int i = 22; i < 28; ++i)
        if (e[i])
            return what + "LUN byte " + std::to_string(i) + " is " + caching_hex(e[i]) +
                   ", must be 0";
    if (e[30] > 2)
        return what + "task attribute " + std::to_string(e[30]) + " is not 0, 1 or 2";
    uint16_t cdb_length = le16(e, 18);
    // A long CDB has 17 to 76 bytes: 16 in the command entry and up to 60 in the first
    // continuation. Without the long-CDB flag the length field must be 0.
    if (long_cdb ? (cdb_length <= 16 || cdb_length > 76) : cdb_length != 0)
        return what + "CDB length " + std::to_string(cdb_length) + " with flags " +
               caching_hex(flags);
    // This check has to come before the segment walk below. The set holds as many entries as byte
    // 1 says, so a matching count keeps the computed segment offsets inside it.
    unsigned want = command_entries(segments, long_cdb);
    if (e[1] != want)
        return what + "entry count " + std::to_string(e[1]) + " for " + std::to_string(segments) +
               " data segments" + (long_cdb ? " and a long CDB" : "") + ", must be " +
               std::to_string(want);
    for (size_t at = kw::kEntrySize; at < set.size(); at += kw::kEntrySize)
        if (set[at] != kw::kContinuation || set[at + 1] != 1 || set[at + 2] || set[at + 3])
            return what + "continuation entry with header " + caching_hex(set[at]) + " " +
                   caching_hex(set[at + 1]) + " " + caching_hex(set[at + 2]) + " " +
                   caching_hex(set[at + 3]) + ", must be 0x03 0x01 0 0";
    if (direction == 0 && (length != 0 || segments != 0))
        return what + std::to_string(length) + " bytes in " + std::to_string(segments) +
               " segments without a data direction";
    if (direction != 0 && segments == 0 && length != 0)
        return what + std::to_string(length) + " bytes without a data segment";
    // The sum is 64 bits wide, so many 32-bit segment lengths can't wrap round and match the
    // transfer length by accident.
    uint64_t total = 0;
    size_t first_segment_entry = long_cdb ? 2 : 1;
    for (unsigned i = 0; i < segments; ++i) {
        // A segment is 12 bytes, address then length. The first sits at byte 52 of the command
        // entry, the others five to a continuation from byte 4. Without a long CDB, segment 6 is
        // in entry 1 + 5 / 5 = 2 at offset 4; a long CDB shifts it to entry 3.
        const uint8_t* seg = i == 0 ? e + 52
                                    : &set[(first_segment_entry + (i - 1) / 5) * kw::kEntrySize +
                                           4 + 12 * ((i - 1) % 5)];
        uint32_t n = le32(seg, 8);
        if (n == 0)
            return what + "data segment " + std::to_string(i) + " has length 0";
        total += n;
    }
    if (total != length)
        return what + "data segments hold " + std::to_string(total) +
               " bytes, transfer length is " + std::to_string(length);
    return {};
}

void CachingAdapter::execute_entry(const std::vector<uint8_t>& set,
                                   std::function<void(std::vector<uint8_t>)> done) {
    const uint8_t* e = set.data();
    // Answers with a status entry that carries the request's system byte and handle. It captures
    // by reference, so it must be called before this function returns and before done is moved
    // into a command.
    auto refuse = [&](uint8_t entry_status) {
        std::vector<uint8_t> st(kw::kEntrySize, 0);
        st[0] = kw::kStatusEntry;
        st[1] = 1;
        st[2] = e[2];
        st[3] = entry_status;
        std::memcpy(&st[4], e + 4, 4);
        done(std::move(st));
    };
    switch (e[0]) {
        case kw::kCommandEntry: {
            if (std::string wrong = check_command(set); !wrong.empty()) {
                protocol_error(wrong);
                refuse(0x04);
                return;
            }
            auto c = std::make_shared<Command>();
            c->handle = le32(e, 4);
            c->system = e[2];
            c->target = le16(e, 12);
            c->timeout = le16(e, 14);
            // Bit 6 of byte 20 selects flat addressing with a 14-bit LUN: 0x41 0x05 becomes 0x105.
            // Otherwise byte 21 alone is the LUN.
            c->lun = (e[20] & 0x40) ? (uint64_t(e[20] & 0x3F) << 8 | e[21]) : e[21];
            uint16_t flags = le16(e, 28);
            c->direction = flags & 0x3;
            c->task_attribute = e[30];
            c->length = le32(e, 48);
            bool long_cdb = flags & 0x0010;
            // A long CDB's further bytes (at most 60, checked above) open the first continuation.
            size_t extra = long_cdb ? size_t(le16(e, 18)) - 16 : 0;
            // An ordinary command keeps the full 16-byte CDB field, as its length field is 0. A
            // 32-byte CDB has 16 extra bytes, read from behind the continuation's 4-byte header.
            c->cdb.resize(16 + extra);
            std::memcpy(c->cdb.data(), e + 32, 16);
            if (extra != 0)
                std::memcpy(c->cdb.data() + 16, &set[kw::kEntrySize + 4], extra);
            unsigned segments = le16(e, 16);
            size_t first_segment_entry = long_cdb ? 2 : 1;
            for (unsigned i = 0; i < segments; ++i) {
                const uint8_t* seg =
                    i == 0 ? e + 52
                           : &set[(first_segment_entry + (i - 1) / 5) * kw::kEntrySize + 4 +
                                  12 * ((i - 1) % 5)];
                c->segments.emplace_back(le64(seg, 0), le32(seg, 8));
            }
            c->done = std::move(done);
            ++state_.scsi_commands;
            start_scsi(std::move(c));
            return;
        }
        case kw::kTaskManagement: {
            auto c = std::make_shared<Command>();
            c->handle = le32(e, 4);
            c->system = e[2];
            c->target = le16(e, 12);
            c->timeout = le16(e, 18);
            c->lun = e[21];
            // Bit 31 is masked off before the comparison, so 0x80000002 selects the target reset.
            uint32_t control = le32(e, 28) & 0x7FFFFFFF;
            if (control == 0x02)
                c->task_management = 0x20;  // FCP target reset
            else if (control == 0x10)
                c->task_management = 0x10;  // FCP LUN reset
            else {
                protocol_error("task-management entry with control flags " +
                               caching_hex(le32(e, 28)) +
                               "; 0x02 (target reset) or 0x10 (LUN reset) with bit 31");
                refuse(0x04);
                return;
            }
            c->done = std::move(done);
            start_scsi(std::move(c));
            return;
        }
        case kw::kAbort: {
            uint32_t victim = le32(e, 16);
            std::vector<uint8_t> st(kw::kEntrySize, 0);
            st[0] = kw::kAbortStatus;
            st[1] = 1;
            st[2] = e[2];
            std::memcpy(&st[4], e + 4, 4);
            // The answer starts as not found and changes to 0 if the search meets an unfinished
            // command with the victim's handle. Task-management requests can't be aborted this
            // way.
            put_le16(st.data(), 12, 0x0002);  // not found
            for (auto it = commands_.begin(); it != commands_.end(); ++it) {
                Command& c = *it->second;
                if (c.handle != victim || c.finished || c.task_management)
                    continue;
                put_le16(st.data(), 12, 0);
                c.completion = kw::kCsReset;
                c.residual = c.length;
                // The extra reference keeps the command alive after it is erased from commands_; c
                // refers to the same object. The victim completes as reset with its full length as
                // residual, ahead of the abort status posted below.
                auto owner = it->second;
                commands_.erase(it);
                complete_command(*owner);
                break;
            }
            done(std::move(st));
            return;
        }
        case kw::kIoctl:
            execute_ioctl(e, std::move(done));
            return;
    }
    protocol_error("request entry of unknown type " + caching_hex(e[0]));
    refuse(0x01);
}

// Builds the status entry plus the continuations its sense data needs: 32 bytes fit in the first
// entry and 60 in each further one. 96 bytes of sense give (96 - 32 + 59) / 60 = 2 continuations,
// holding 60 and 4 bytes.
std::vector<uint8_t> CachingAdapter::status_entry(const Command& c) const {
    size_t sense = c.sense.size();
    size_t extra = sense > 32 ? (sense - 32 + 59) / 60 : 0;
    std::vector<uint8_t> st((1 + extra) * kw::kEntrySize, 0);
    st[0] = kw::kStatusEntry;
    st[1] = uint8_t(1 + extra);
    st[2] = c.system;
    put_le32(st.data(), 4, c.handle);
    put_le16(st.data(), 12, c.completion);
    put_le32(st.data(), 16, c.residual);
    // The SCSI status is combined with flag bits in one 16-bit field. FCP response flag 0x08
    // reports an underrun and 0x04 an overrun.
    uint16_t ss = c.scsi_status;
    if (c.fcp_flags & 0x08)
        ss |= kw::kSsResidualUnder;
    if (c.fcp_flags & 0x04)
        ss |= kw::kSsResidualOver;
    if (sense)
        ss |= kw::kSsSenseValid;
    put_le16(st.data(), 26, ss);
    put_le32(st.data(), 28, uint32_t(sense));
    if (sense)
        std::memcpy(&st[32], c.sense.data(), std::min<size_t>(32, sense));
    for (size_t i = 0; i < extra; ++i) {
        uint8_t* x = &st[(1 + i) * kw::kEntrySize];
        x[0] = kw::kStatusContinuation;
        x[1] = 1;
        size_t from = 32 + 60 * i;
        std::memcpy(x + 4, c.sense.data() + from, std::min<size_t>(60, sense - from));
    }
    return st;
}

// Good completions without anything to report go into handle lists; the rest get a status entry.
void CachingAdapter::complete_command(Command& c) {
    // A command completes once; a later call, such as one for a command already aborted, is
    // ignored.
    if (c.finished)
        return;
    c.finished = true;
    // Injected results are applied before the residual flags are examined. The mapping below
    // changes just kCsComplete, so an injected error status is not overwritten by an underrun or
    // overrun.
    if (!c.task_management && c.completion == kw::kCsComplete && faults_.next_completion_status) {
        c.completion = *faults_.next_completion_status;
        faults_.next_completion_status.reset();
        c.residual = c.length;
    }
    if (!c.task_management && faults_.next_sense) {
        c.scsi_status = 0x02;
        c.sense = *faults_.next_sense;
        faults_.next_sense.reset();
    }
    if (c.completion == kw::kCsComplete && !c.task_management) {
        if (c.fcp_flags & 0x08)
            c.completion = kw::kCsDataUnderrun;
        else if (c.fcp_flags & 0x04)
            c.completion = kw::kCsDataOverrun;
    }
    bool good = c.completion == kw::kCsComplete && c.scsi_status == 0 && c.sense.empty() &&
                !(c.fcp_flags & 0x0C);
    // A handle list has no room for a system byte, a status or sense data. Pending entry-status
    // and handle faults also force a status entry, because post_response applies them and handle
    // lists don't pass through it.
    if (good && !c.task_management && c.system == 0 && !faults_.next_entry_status &&
        !faults_.next_handle_foreign && !faults_.next_handle_stale) {
        good_handles_.push_back(c.handle);
        // The first good handle schedules the flush and later ones join the list until it runs. On
        // this path c.done is not called; the handle list is the command's completion.
        if (!good_flush_scheduled_) {
            good_flush_scheduled_ = true;
            uint64_t gen = generation_;
            host().schedule(0, [this, gen] {
                if (gen == generation_)
                    flush_good_handles();
            });
        }
        return;
    }
    c.done(status_entry(c));
}

// ---- firmware IOCTL requests --------------------------------------------------------------------

void CachingAdapter::execute_ioctl(const uint8_t* e,
                                   std::function<void(std::vector<uint8_t>)> done) {
    std::vector<uint8_t> entry(e, e + kw::kEntrySize);
    uint16_t function = le16(e, 12);
    // The reply is shared because the answer may come after this function has returned, from a
    // fabric exchange or a delayed event.
    auto reply = std::make_shared<std::vector<uint8_t>>(kw::kEntrySize, 0);
    auto& r = *reply;
    r[0] = kw::kIoctlReply;
    r[1] = 1;
    r[2] = e[2];
    std::memcpy(&r[4], e + 4, 12);  // handle, requester, firmware function
    // The sequence number advances for every IOCTL entry that gets here, including those that fail
    // the checks below.
    put_le32(r.data(), 32, ++seq_number_);
    auto finish = [this, reply, done](uint32_t status, uint32_t result) {
        put_le32(reply->data(), 16, result);
        put_le32(reply->data(), 60, status);
        // The delay starts when the result is ready, and the reply is dropped if generation_
        // changes while it waits.
        if (faults_.ioctl_reply_delay) {
            uint64_t gen = generation_;
            host().schedule(faults_.ioctl_reply_delay, [this, gen, reply, done] {
                if (gen == generation_)
                    done(*reply);
            });
            return;
        }
        done(*reply);
    };
    // The two data segments: lengths in 16 and 32 bits agree, one segment each where present.
    uint32_t request_length = le32(e, 32), response_length = le32(e, 44);
    uint64_t request_address = le64(e, 24), response_address = le64(e, 36);
    // Requiring the 16-bit and 32-bit lengths to agree also limits both to 65,535 bytes, which
    // bounds the request buffer and lets the byte count of a CT reply fit in 16 bits.
    if (le16(e, 14) != request_length || le16(e, 16) != (request_length ? 1 : 0) ||
        le16(e, 18) != response_length || le16(e, 20) != (response_length ? 1 : 0)) {
        protocol_error("firmware IOCTL entry (function " + caching_hex(function) + "): request " +
                       std::to_string(le16(e, 14)) + "/" + std::to_string(request_length) +
                       " bytes in " + std::to_string(le16(e, 16)) + " segments, response " +
                       std::to_string(le16(e, 18)) + "/" + std::to_string(response_length) +
                       " bytes in " + std::to_string(le16(e, 20)) + " segments");
        finish(1, 0);
        return;
    }
    // An injected status replaces the function entirely: no request data is read and nothing is
    // written to the response buffer.
    if (auto it = faults_.ioctl_status.find(function); it != faults_.ioctl_status.end()) {
        finish(it->second, 0);
        return;
    }
    std::vector<uint8_t> request(request_length);
    if (!dma_read(request_address, request.data(), request_length)) {
        finish(1, 0);
        return;
    }
    auto answer = [this, finish, response_address, response_length](
                      uint32_t status, const std::vector<uint8_t>& data, uint32_t result) {
        // Data is written on success alone and is cut to the driver's buffer. It goes out before
        // the reply is finished, so a failed write can still turn the status into 1.
        if (status == 0 && !dma_write(response_address, data.data(),
                                      std::min<uint64_t>(data.size(), response_length)))
            status = 1;
        finish(status, result);
    };
    if (function == kw::kFnCtPassThrough) {
        // A CT request needs its 16-byte header with the directory (0xFC) or management (0xFA)
        // service type in byte 4, and a port that has been given an address.
        if (request.size() < 16 || (request[4] != 0xFC && request[4] != 0xFA) || !port_ ||
            !state_.port_id) {
            finish(2, 0);
            return;
        }
        send_ct(request, [answer, response_length](const fabric::Sequence* s) {
            // A null sequence means no response came back, which is reported as status 6 without
            // data.
            if (!s) {
                answer(6, {}, 0);
                return;
            }
            const auto& p = s->payload;
            uint16_t status = 0;
            // The IOCTL itself succeeds even if the sizes differ; the mismatch goes into the
            // result word. With room for 80 bytes, a 100-byte payload gives 7 and count 80, or
            // 0x00500007, and a 40-byte one gives 0x15 and count 40, or 0x00280015.
            uint16_t actual = uint16_t(std::min<size_t>(p.size(), response_length));
            if (p.size() > response_length)
                status = 7;
            else if (p.size() < response_length)
                status = 0x15;
            answer(0, p, status | uint32_t(actual) << 16);  // u16 status, u16 count at 18
        });
        return;
    }
    std::vector<uint8_t> data;
    uint32_t result = 0;
    uint32_t status = run_function(function, e, request, data, &result);
    // Unlike a CT reply, a record that doesn't fit is not cut short: the non-zero status stops
    // answer from writing any of it.
    if (status == 0 && data.size() > response_length)
        status = 4;  // response room too small for the function's reply
    answer(status, data, result);
}

// The functions the firmware answers from its own records. Returns the IoctlStatus.
uint32_t CachingAdapter::run_function(uint16_t function, const uint8_t* e,
                                      const std::vector<uint8_t>& request,
                                      std::vector<uint8_t>& data, uint32_t* result) {
    (void)result;
    switch (function) {
        case kw::kFnGetCfgInfo: {
            data.assign(684, 0);
            // The name field is 16 bytes and zero filled; a name that long or longer fills it
            // without a terminator.
            std::memcpy(data.data(), config_.model_name.data(),
                        std::min<size_t>(16, config_.model_name.size()));
            put_le32(data.data(), 492, config_.capabilities);
            return 0;
        }
        case kw::kFnGetPortInfo: {
            uint8_t port = e[49];
            if (port > 1)
                return 2;
            data.assign(304, 0);
            put_name(data, 59, config_.port_name[port]);
            // Port 0 alone has a live address and link state here; port 1 is reported with address
            // 0 and link down. The 24-bit address is stored high byte first, so 0x010200 becomes
            // 01 02 00.
            fabric::PortId id = port == 0 ? state_.port_id : 0;
            data[67] = uint8_t(id >> 16);
            data[68] = uint8_t(id >> 8);
            data[69] = uint8_t(id);
            data[70] = port == 0 && port_ && port_->link_up() ? 1 : 0;
            data[71] = config_.link_rate;
            put_name(data, 80, config_.node_name);
            return 0;
        }
        case kw::kFnHostInfo: {
            // The size is tested first, so the version word and the tail are not read from a
            // record of another length.
            if (request.size() != 1036 || le32(request.data(), 0) != 4 ||
                std::any_of(request.begin() + 780, request.end(), [](uint8_t b) { return b; })) {
                protocol_error("host information of " + std::to_string(request.size()) +
                               " bytes with version word " +
                               (request.size() >= 4 ? caching_hex(le32(request.data(), 0)) : "?") +
                               "; a 1,036-byte record starting with 4, bytes 780-1035 zero");
                return 2;
            }
            state_.host_info = request;
            return 0;
        }
        case kw::kFnGetTgtNodeIds: {
            data.assign(320, 0);
            // One bit per target index, lowest bit first: index 10 sets 0x04 in byte 1. The 320
            // bytes cover indexes 0 to 2559, so a target's index must stay below 2560.
            for (const auto& t : state_.targets)
                data[t.index / 8] |= uint8_t(1u << (t.index % 8));
            return 0;
        }
        case kw::kFnGetTgtNodeInfo: {
            const CachingTargetView* t = target_by_index(le16(e, 48));
            if (!t)
                return 3;
            data.assign(212, 0);
            put_name(data, 0, t->port_name);
            put_name(data, 8, t->node_name);
            put_le32(data.data(), 16, t->logged_in ? 1 : 0);
            return 0;
        }
        case kw::kFnGetTgtInfo: {
            // 20 bytes are the minimum because the 8-byte port name is read at offset 12. An
            // unknown name returns 3, as an unknown index does above.
            if (request.size() < 20 || le32(request.data(), 4) != 8) {
                protocol_error("Get Tgt Info request data of " + std::to_string(request.size()) +
                               " bytes; u32 8 at 4 and the port name at 12");
                return 2;
            }
            const CachingTargetView* t = target_by_name(be64(request.data(), 12));
            if (!t)
                return 3;
            data.assign(750, 0);
            put_name(data, 0x115, t->port_name);
            put_name(data, 0x11D, t->node_name);
            data[0x125] = uint8_t(t->port_id >> 16);
            data[0x126] = uint8_t(t->port_id >> 8);
            data[0x127] = uint8_t(t->port_id);
            return 0;
        }
    }
    // Reached for a function without a case above; data stays empty and the driver sees status 1.
    return 1;  // function not supported
}

}  // namespace sim::tavrin
