// The bus scan as the disk stack drives it: INQUIRY to LUN 0 of every target of every bus,
// REPORT LUNS, INQUIRY per LUN, READ CAPACITY (10, then 16 when the answer saturates), and the
// LUN table built from the answers. Rescans after BusChangeDetected and StateChangeDetected run
// at PASSIVE_LEVEL outside any miniport callback.
#include <algorithm>
#include <cstring>

#include "platform/host/byte_order.h"
#include "port_internal.h"

namespace sim::storport::detail {

namespace {

constexpr uint32_t kScanTimeoutSeconds = 10;
constexpr unsigned kScanAttempts = 3;
// An 8-byte header plus 256 entries of 8 bytes, 2056 in all: room for one entry per LUN number
// that fits in a byte.
constexpr uint32_t kReportLunsLength = 8 + 256 * 8;

// Strips padding at the end only, so leading blanks stay; a field holding nothing but blanks or
// zeros becomes an empty string.
std::string trimmed(const uint8_t* text, size_t length) {
    std::string s(reinterpret_cast<const char*>(text), length);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// One scan command, retried on CHECK CONDITION (a unit attention after a reset) as the class
// driver retries. Underruns (SRB_STATUS_DATA_OVERRUN) count as success.
bool scan_command(AdapterRecord& a, LunAddress address, std::vector<uint8_t> cdb, uint32_t length,
                  std::vector<uint8_t>* data) {
    for (unsigned attempt = 0; attempt < kScanAttempts; ++attempt) {
        // The plan is built anew for each attempt because execute_request takes it by move; the
        // CDB is copied into it so that it survives for the next try.
        RequestPlan plan;
        plan.address = address;
        plan.cdb = cdb;
        plan.direction = DataDirection::In;
        plan.data.assign(length, 0);
        plan.timeout_seconds = kScanTimeoutSeconds;
        ScsiResult r = execute_request(a, std::move(plan));
        // Other work can run while the command is waited for, so the adapter may have been stopped
        // meanwhile. On this and every other failure path the caller's data stays untouched.
        if (!r.completed || !r.port_error.empty() || a.phase == Phase::Stopped)
            return false;
        uint8_t status = SRB_STATUS(r.srb_status);
        if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) {
            *data = std::move(r.data);
            return true;
        }
        bool check_condition =
            status == SRB_STATUS_ERROR && r.scsi_status == SCSISTAT_CHECK_CONDITION;
        if (!check_condition)
            return false;
    }
    return false;
}

bool inquiry(AdapterRecord& a, LunAddress address, std::vector<uint8_t>* data) {
    if (!scan_command(a, address, {SCSIOP_INQUIRY, 0, 0, 0, INQUIRYDATABUFFERSIZE, 0},
                      INQUIRYDATABUFFERSIZE, data)) {
        return false;
    }
    // A shorter answer counts as no answer. scan_buses relies on this when it reads data[0]
    // without checking the size.
    return data->size() >= 5;
}

std::vector<uint8_t> report_luns(AdapterRecord& a, LunAddress address) {
    std::vector<uint8_t> data;
    // The allocation length is big-endian in bytes 6 to 9: 2056 is 0x0808, so they hold 0, 0, 8,
    // 8.
    std::vector<uint8_t> cdb = {SCSIOP_REPORT_LUNS,
                                0,
                                0,
                                0,
                                0,
                                0,
                                static_cast<uint8_t>(kReportLunsLength >> 24),
                                static_cast<uint8_t>(kReportLunsLength >> 16),
                                static_cast<uint8_t>(kReportLunsLength >> 8),
                                static_cast<uint8_t>(kReportLunsLength),
                                0,
                                0};
    std::vector<uint8_t> luns;
    // A target that cannot answer REPORT LUNS is treated as having LUN 0 alone, which already
    // answered INQUIRY.
    if (!scan_command(a, address, cdb, kReportLunsLength, &data) || data.size() < 8)
        return {0};
    // The device's own list length is limited to the bytes that arrived, so the loop cannot read
    // past the buffer. A length of 20 yields two entries; the 4 bytes left over are ignored.
    uint32_t list = std::min<uint32_t>(be32(data.data()), static_cast<uint32_t>(data.size() - 8));
    for (uint32_t off = 8; off + 8 <= 8 + list; off += 8) {
        const uint8_t* entry = data.data() + off;
        // The top two bits select the addressing method. Method 0 has the LUN in byte 1; method 1
        // is flat with 14 bits, so 0x40 0x05 is LUN 5, while 0x41 0x05 is LUN 261 and is skipped.
        uint8_t method = entry[0] >> 6;
        uint32_t lun = method == 0 ? entry[1] : ((uint32_t{entry[0]} & 0x3F) << 8) | entry[1];
        if (method > 1 || lun > 0xFF)
            continue;  // beyond the one-byte LUNs Storport addresses
        // Duplicates are dropped, for instance one LUN listed under both methods; otherwise
        // scan_buses would enter it twice in the LUN table.
        if (std::find(luns.begin(), luns.end(), static_cast<uint8_t>(lun)) == luns.end())
            luns.push_back(static_cast<uint8_t>(lun));
    }
    if (luns.empty())
        luns.push_back(0);
    return luns;
}

void read_capacity(AdapterRecord& a, Lun& lun) {
    std::vector<uint8_t> data;
    // On failure the LUN keeps its initial size fields, and scan_buses still lists it.
    if (!scan_command(a, lun.address, {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8,
                      &data) ||
        data.size() < 8) {
        return;
    }
    uint32_t last = be32(data.data());
    lun.block_size = be32(data.data() + 4);
    // The device returns the last block address, so the count is one more: 2047 means 2048 blocks.
    // The sum is done in 64 bits, since 0xFFFFFFFF + 1 would wrap to 0 in 32.
    lun.blocks = uint64_t{last} + 1;
    if (last != 0xFFFFFFFFu)
        return;
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = SCSIOP_SERVICE_ACTION_IN16;
    cdb[1] = SERVICE_ACTION_READ_CAPACITY16;
    cdb[13] = 32;
    // Twelve bytes cover the 8-byte last address and the 4-byte block size. If this command fails,
    // the values from the 10-byte form remain, that is 2^32 blocks.
    if (scan_command(a, lun.address, cdb, 32, &data) && data.size() >= 12) {
        lun.blocks = be64(data.data()) + 1;
        lun.block_size = be32(data.data() + 8);
    }
}

void finish_state_change(AdapterRecord& a) {
    if (!a.state_change_pending)
        return;
    Host& host = Host::current();
    // Cleared before the routine is called, so that the routine can report another state change
    // without getting STOR_STATUS_BUSY. It is also cleared when there is no routine to call or the
    // adapter has stopped.
    a.state_change_pending = false;
    PHW_STATE_CHANGE routine = a.state_change_routine;
    if (routine == nullptr || a.phase == Phase::Stopped)
        return;
    uint8_t previous = host.raise_irql(kDispatchLevel);
    {
        MiniportCall call(a);
        routine(a.extension.data(), a.state_change_context, STOR_ADDRESS_TYPE_BTL8,
                &a.state_change_address, STOR_STATUS_SUCCESS);
    }
    host.lower_irql(previous);
}

void try_rescan(AdapterRecord& a) {
    Host& host = Host::current();
    // The event that led here has fired, so its handle is dropped; a value left behind would keep
    // schedule_rescan from scheduling again.
    a.rescan_event = 0;
    if (!a.rescan_pending)
        return;
    if (host.irql() != kPassiveLevel || port().callback_depth > 0 || a.scanning ||
        a.phase != Phase::Running) {
        // While the conditions for a scan do not hold, the check repeats every millisecond with
        // rescan_pending still set, so the request is not lost.
        a.rescan_event = host.schedule(
            kMillisecond, while_alive(a, [](AdapterRecord& adapter) { try_rescan(adapter); }),
            "Storport rescan");
        return;
    }
    // Cleared before the scan, so a change reported during it sets the flag again and leads to
    // another scan. The state-change routine runs after the scan and so finds the new LUN table in
    // place.
    a.rescan_pending = false;
    scan_buses(a);
    finish_state_change(a);
}

}  // namespace

void scan_buses(AdapterRecord& a) {
    if (a.scanning || a.phase != Phase::Running)
        return;
    a.scanning = true;
    ++a.counters.scans;
    std::vector<Lun> found;
    // Each unit counts as absent until this scan sees it; the pass after the loops acts on those
    // still unmarked.
    for (auto& [key, u] : a.units)
        u->present = false;
    unsigned buses = std::max<unsigned>(a.config.NumberOfBuses, 1);
    unsigned targets = a.config.MaximumNumberOfTargets;
    unsigned max_luns =
        a.config.MaximumNumberOfLogicalUnits != 0 ? a.config.MaximumNumberOfLogicalUnits : 1;
    // Both loops test the phase again because each command gives other work a chance to stop the
    // adapter.
    for (unsigned path = 0; path < buses && a.phase == Phase::Running; ++path) {
        for (unsigned target = 0; target < targets && a.phase == Phase::Running; ++target) {
            LunAddress lun0{static_cast<uint8_t>(path), static_cast<uint8_t>(target), 0};
            std::vector<uint8_t> first;
            if (!inquiry(a, lun0, &first))
                continue;
            for (uint8_t number : report_luns(a, lun0)) {
                if (number >= max_luns)
                    continue;
                LunAddress address{lun0.path, lun0.target, number};
                std::vector<uint8_t> data = first;
                // LUN 0 reuses the answer already obtained for the target; the other LUNs get
                // their own INQUIRY.
                if (number != 0 && !inquiry(a, address, &data))
                    continue;
                // Byte 0 has the qualifier in its top three bits and the device type in the low
                // five: 0x05 is an active device of type 5, while 0x7F has qualifier 3 and is
                // skipped.
                uint8_t qualifier = data[0] >> 5;
                if (qualifier != DEVICE_QUALIFIER_ACTIVE)
                    continue;
                Lun lun;
                lun.address = address;
                lun.device_type = data[0] & 0x1F;
                lun.qualifier = qualifier;
                lun.inquiry = data;
                // Standard INQUIRY data has the vendor at bytes 8 to 15, the product at 16 to 31
                // and the revision at 32 to 35, so the texts are read only when all 36 bytes are
                // there.
                if (data.size() >= 36) {
                    lun.vendor = trimmed(data.data() + 8, 8);
                    lun.product = trimmed(data.data() + 16, 16);
                    lun.revision = trimmed(data.data() + 32, 4);
                }
                if (lun.device_type == DIRECT_ACCESS_DEVICE ||
                    lun.device_type == REDUCED_BLOCK_DEVICE || lun.device_type == OPTICAL_DEVICE) {
                    read_capacity(a, lun);
                }
                if (Unit* u = unit_of(a, address, true)) {
                    u->present = true;
                    u->reported = true;
                    u->removing = false;
                }
                found.push_back(std::move(lun));
            }
        }
    }
    // Units that never were disks go away, unless requests are still with them or wait for
    // them (a waiting request points at its unit). A disk that is gone is removed as PnP
    // removes it: what is queued for it fails, and once the miniport has nothing left for it,
    // it receives the unit's remove request.
    for (auto it = a.units.begin(); it != a.units.end();) {
        Unit& u = *it->second;
        if (!u.present && !u.reported && u.outstanding == 0 && u.queued == 0 &&
            u.pause_event == 0) {
            it = a.units.erase(it);
            continue;
        }
        if (!u.present && u.reported && !u.removing) {
            u.removing = true;
            a.units_removing = true;
            log_call(a, CallKind::UnitRemoved, u.address);
            fail_pending_for(a, &u);
        }
        ++it;
    }
    // The table is replaced in one step at the end, so code that runs during the scan still sees
    // the previous LUNs.
    a.luns = std::move(found);
    a.scanning = false;
    remove_units_when_idle(a);
}

// Units being removed with nothing outstanding get SRB_FUNCTION_PNP (StorRemoveDevice); when
// it is done, the unit and its LU extension are gone.
void remove_units_when_idle(AdapterRecord& a) {
    if (!a.units_removing)
        return;
    // Addresses are gathered first and requests sent afterwards, because a removal that completes
    // at once erases its unit from a.units and would upset this iteration.
    std::vector<LunAddress> idle;
    bool waiting = false;
    for (auto& [key, u] : a.units) {
        if (!u->removing || u->remove_sent)
            continue;
        if (u->outstanding == 0) {
            idle.push_back(u->address);
        } else {
            waiting = true;
        }
    }
    // Stays set only while a removed unit still has requests outstanding, so a later call does
    // that work and other calls return at the top.
    a.units_removing = waiting;
    for (LunAddress address : idle) {
        // A removal sent above can complete inside its own start and run this again, which
        // sends (and may finish) the rest: skip the units that pass took or removed.
        Unit* u = unit_of(a, address, false);
        if (u == nullptr || u->remove_sent)
            continue;
        // Set before submitting, so a nested pass through this function does not send a second
        // remove request for the unit.
        u->remove_sent = true;
        RequestPlan plan;
        plan.function = SRB_FUNCTION_PNP;
        plan.address = address;
        plan.pnp_action = StorRemoveDevice;
        plan.bypass_hold = true;
        plan.keep_result = false;
        // Captures the address rather than the unit pointer and looks the unit up again on
        // completion, since it may be gone by then. The request's own pointer is cleared first, as
        // the erase below would leave it dangling.
        plan.on_done = [address](AdapterRecord& adapter, RequestRecord& r) {
            r.unit = nullptr;
            Unit* unit = unit_of(adapter, address, false);
            if (unit != nullptr && unit->removing && unit->outstanding == 0) {
                if (unit->pause_event != 0)
                    Host::current().cancel(unit->pause_event);
                adapter.units.erase(unit_key(address));
            }
        };
        submit_request(a, std::move(plan));
    }
}

void schedule_rescan(AdapterRecord& a) {
    a.rescan_pending = true;
    // Several reports before the event fires share one rescan, because a pending event is kept
    // rather than doubled.
    if (a.rescan_event != 0)
        return;
    a.rescan_event = Host::current().schedule(
        kMillisecond, while_alive(a, [](AdapterRecord& adapter) { try_rescan(adapter); }),
        "Storport rescan");
}

bool state_change(AdapterRecord& a, ULONG entity, PSTOR_ADDRESS address, ULONG attributes,
                  PHW_STATE_CHANGE routine, PVOID context, ULONG* status) {
    (void)attributes;
    // Filled only for a complete BTL8 address, so a rejected call with a bad address is logged
    // without one instead of reading fields that may not be there.
    std::optional<LunAddress> logged;
    if (address != nullptr && address->Type == STOR_ADDRESS_TYPE_BTL8 &&
        address->AddressLength >= STOR_ADDR_BTL8_ADDRESS_LENGTH) {
        const auto* btl = reinterpret_cast<const STOR_ADDR_BTL8*>(address);
        logged = LunAddress{btl->Path, btl->Target, btl->Lun};
    }
    auto set = [&](ULONG value) {
        log_call(a, CallKind::StateChangeDetected, logged, entity, value);
        if (status != nullptr)
            *status = value;
    };
    if (address == nullptr || address->Type != STOR_ADDRESS_TYPE_BTL8 ||
        address->AddressLength < STOR_ADDR_BTL8_ADDRESS_LENGTH ||
        (entity & (STATE_CHANGE_LUN | STATE_CHANGE_TARGET | STATE_CHANGE_BUS)) == 0) {
        set(STOR_STATUS_INVALID_PARAMETER);
        return false;
    }
    // One state change is handled at a time, as the record has room for one routine, context and
    // address. Further reports get BUSY until finish_state_change clears the flag.
    if (a.state_change_pending) {
        set(STOR_STATUS_BUSY);
        return false;
    }
    a.state_change_pending = true;
    a.state_change_routine = routine;
    a.state_change_context = context;
    // The address is copied because it is used after this call returns, when the caller's buffer
    // may no longer exist.
    std::memcpy(&a.state_change_address, address, sizeof(STOR_ADDR_BTL8));
    ++a.counters.state_changes;
    schedule_rescan(a);
    set(STOR_STATUS_SUCCESS);
    return true;
}

}  // namespace sim::storport::detail
