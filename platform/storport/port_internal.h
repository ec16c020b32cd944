// Storport's own records: the port (per host), each loaded driver with its registrations, and
// each adapter with its device extension, locks, DPCs, timer, request queues, units and LUN
// table. Shared by the files of this folder only; tests and the lab use port.h.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wdm.h>

#include "devices.h"
#include "dma.h"
#include "event_log.h"
#include "host.h"
#include "locks.h"
#include "mmio.h"
#include "module.h"
#include "pci.h"
#include "pool.h"
#include "port.h"
#include "registry.h"

namespace sim::storport::detail {

// Lock ranks as the host's lock tracker orders them: DPC < start-I/O < interrupt < message n.
constexpr int kRankDpcLock = 10;
constexpr int kRankStartIoLock = 20;
constexpr int kRankInterruptLock = 30;
constexpr int kRankMessageLockBase = 40;

constexpr uint32_t kDefaultMaximumTransferLength = 128 * 1024;  // 0x20000
constexpr uint32_t kDefaultPhysicalBreaks = 33;                 // 128 KiB in 4 KiB pages, plus one
constexpr uint32_t kDefaultLunQueueDepth = 20;
constexpr uint32_t kDefaultAdapterQueueDepth = 1000;
constexpr unsigned kBusyRetryLimit = 100;
constexpr Nanoseconds kBusyRetryDelay = 10 * kMillisecond;
constexpr Nanoseconds kDumpPollInterval = 10 * kMicrosecond;
constexpr size_t kCallLogLimit = 4096;  // entries an adapter's call log holds (call_log.cpp)
constexpr size_t kRetiredRequests =
    256;  // completed requests kept to recognise a second completion
// Time-out recovery (recovery.cpp): how long a reset request may take before Storport goes to
// the next tier, and how long the adapter holds requests after HwResetBus.
constexpr uint32_t kResetRequestTimeoutSeconds = 10;
constexpr Nanoseconds kResetHold = 4 * kSecond;
// What the port driver writes to the System event log when it issues a reset (event 129).
constexpr uint32_t kEventResetIssued = 0x80040081;

// NTSTATUS values the port reports that the drivers' status header does not name.
constexpr NTSTATUS kStatusRevisionMismatch = static_cast<NTSTATUS>(0xC0000059);
constexpr NTSTATUS kStatusIoDeviceError = static_cast<NTSTATUS>(0xC0000185);

// Memory with a chosen alignment, zeroed unless the owner fills it itself. A buffer kept for
// reuse is re-sized within what it already holds (reset) instead of being allocated again.
class AlignedBuffer {
  public:
    AlignedBuffer() = default;
    AlignedBuffer(size_t size, size_t alignment, bool zeroed = true);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    // Makes this a buffer of `size` bytes with `alignment`, keeping the memory when it is large
    // enough and equally aligned.
    void reset(size_t size, size_t alignment, bool zeroed = true);
    void release();

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t alignment_ = 0;
};

// A spin lock Storport owns; its address is its identity in the host's lock tracker.
struct PortLock {
    std::string name;
    int rank = 0;
};

enum class Phase {
    Created,
    FindAdapter,  // HwFindAdapter is running: uncached extension and register mapping allowed
    Initialize,   // HwInitialize is running: passive initialisation may be asked for
    PassiveInit,
    Running,
    Stopping,
    Stopped,
};

struct AdapterRecord;

struct DpcRecord {
    AdapterRecord* adapter = nullptr;
    PSTOR_DPC dpc = nullptr;
    PHW_DPC_ROUTINE routine = nullptr;
    PVOID argument1 = nullptr;
    PVOID argument2 = nullptr;
    HostDpc host;
    bool frozen = false;  // came to run while its adapter was frozen: queued again at thaw
};

// A logical unit Storport knows: created on the first request to its address, kept when the
// scan finds it.
struct Unit {
    LunAddress address;
    AlignedBuffer extension;  // SpecificLuExtensionSize bytes
    bool present = false;     // the last scan found it
    uint32_t queue_depth = kDefaultLunQueueDepth;
    uint32_t outstanding = 0;
    uint32_t queued = 0;  // requests waiting in the adapter's `pending` that its holds stop
    bool paused = false;
    Nanoseconds pause_end = 0;
    EventId pause_event = 0;
    uint32_t busy_remaining = 0;
    bool reported = false;       // in the LUN table: PnP knows it as a disk
    bool recovery_hold = false;  // held while Storport resets it, its target or its bus
    bool removing = false;       // gone at a rescan; removed once nothing is outstanding for it
    bool remove_sent = false;    // its SRB_FUNCTION_PNP (StorRemoveDevice) was sent
};

struct RequestRecord;

// What a request is built from; kept with the request to rebuild it for a retry.
struct RequestPlan {
    uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;
    LunAddress address;
    bool adapter_request = false;
    bool bypass_hold = false;
    SrbKind kind = SrbKind::Default;
    std::vector<uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    bool both_ways = false;  // the buffer goes to the miniport and comes back (IOCTL, WMI)
    std::vector<uint8_t> data;
    uint32_t data_offset = 0;
    uint32_t timeout_seconds = 10;
    uint8_t sense_length = SENSE_BUFFER_SIZE;
    uint32_t extra_flags = 0;
    std::optional<uint32_t> processor;  // the issuing processor; unset: the next in turn
    // Function-specific fields.
    STOR_DEVICE_POWER_STATE power_state = StorPowerDeviceUnspecified;
    STOR_POWER_ACTION power_action = StorPowerActionNone;
    STOR_PNP_ACTION pnp_action = StorStartDevice;
    uint8_t wmi_sub_function = 0;
    void* wmi_data_path = nullptr;
    bool keep_result = true;
    bool class_driver = false;  // retried as the disk class driver retries (class_driver.cpp)
    uint64_t victim = 0;        // ABORT_COMMAND: the request named in NextSrb
    bool raw = false;           // `raw_block` is the request block as the test built it
    std::vector<uint8_t> raw_block;
    // The originating IRP's RequestorMode (0 KernelMode: Storport's own and the class driver's
    // requests); no_irp leaves OriginalRequest null.
    int8_t requestor_mode = KernelMode;
    bool no_irp = false;
    PIRP irp =
        nullptr;  // the sender's own IRP (the port device's requests), else one of Storport's
    // Storport's own requests: called once the request is done (completed or refused).
    std::function<void(AdapterRecord&, RequestRecord&)> on_done;
};

enum class RequestState { Queued, Delayed, Started, Completing, Done };

// What a request record keeps from one request to the next: its buffers, its map nodes and the
// memory of its completed image. The record is reused only once its request is forgotten.
struct RequestBuffers {
    AlignedBuffer block;        // the request block (and, extended, its address and data blocks)
    AlignedBuffer data_memory;  // page-aligned; the data lives at data_offset
    AlignedBuffer sense;
    AlignedBuffer srb_extension;
    std::vector<uint8_t> sg_memory;
    // The request block, data buffer and sense buffer as the miniport completed them, kept
    // while the request is remembered so that a write after completion is found.
    struct CompletedImage {
        bool taken = false;
        std::vector<uint8_t> bytes;  // request block, data, sense, one after the other
    } completed;
    // The map nodes of this record in the adapter's `requests` and `by_srb`, kept while it is in
    // neither so that a reused record inserts without allocating.
    std::map<uint64_t, RequestRecord*>::node_type id_node;
    std::map<const void*, RequestRecord*>::node_type srb_node;
};

// Everything else about one request: starts afresh each time the record is reused.
struct RequestFields {
    uint64_t id = 0;
    bool listed = false;  // in the adapter's `requests`
    RequestPlan plan;
    AdapterRecord* adapter = nullptr;
    RequestState state = RequestState::Queued;
    bool extended = false;
    uint8_t function = SRB_FUNCTION_EXECUTE_SCSI;  // the SRB function (SrbFunction when extended)
    PSCSI_REQUEST_BLOCK srb = nullptr;
    LunAddress address;
    bool adapter_request = false;  // addressed to the adapter, not to a unit
    bool bypass_hold = false;      // power and PnP requests pass pauses and busy states
    Unit* unit = nullptr;
    DataDirection direction = DataDirection::None;
    uint8_t* data = nullptr;
    uint32_t data_length = 0;
    bool data_mapped = false;
    // A READ buffer the miniport does not see handed out without clearing: the bytes the device
    // did not write are zeroed when the miniport completes the request (fill_unwritten).
    bool data_unfilled = false;
    bool sense_mapped = false;
    bool extension_mapped = false;
    PSTOR_SCATTER_GATHER_LIST sg = nullptr;
    uint32_t processor = 0;  // issuing processor (global index): build-I/O and start-I/O run there
    uint32_t timeout_seconds = 0;
    uint32_t timeout_left = 0;
    unsigned busy_retries = 0;
    bool first_completed = false;  // the first completion's status is in the result
    bool timed_out = false;        // ran past its TimeOutValue; Storport is recovering it
    bool abandoned = false;        // still with the miniport after the bus reset's hold
    ScsiResult result;
    bool keep_result = true;  // false: forget it once done (Storport's own requests)
    IRP irp{};                // what OriginalRequest points at
};

struct RequestRecord : RequestBuffers, RequestFields {};

struct DriverRecord;

struct AdapterRecord {
    Adapter* face = nullptr;
    DriverRecord* driver = nullptr;
    PciFunction* function = nullptr;
    std::string instance;                        // the driver instance name
    const std::string* kept_instance = nullptr;  // the host's copy of it (instance_of)
    uint32_t port_number = 0;
    unsigned port_number_failures = 0;  // system-port-number queries still to refuse
    uint32_t ordinal = 0;  // the adapter's number among its driver's adapters ("Device<N>")
    Adapter::State state = Adapter::State::Starting;
    Phase phase = Phase::Created;
    // Cleared when the adapter is released; scheduled work holds a weak reference to it.
    std::shared_ptr<bool> alive;
    bool dump_mode = false;
    bool find_adapter_returned = false;  // pool calls from now on count as after find-adapter
    bool frozen = false;                 // Adapter::freeze: nothing of the miniport runs
    bool frozen_timer = false;           // the timer came due while frozen
    bool frozen_isr = false;             // the interrupt routine was disconnected by the freeze

    HW_INITIALIZATION_DATA hw{};
    PVOID hw_context = nullptr;
    AlignedBuffer extension;
    PORT_CONFIGURATION_INFORMATION config{};
    std::vector<ACCESS_RANGE> access_ranges;
    std::vector<ACCESS_RANGE> given_ranges;  // as handed to HwFindAdapter, whatever it writes there
    std::string argument_string;
    bool has_argument_string = false;
    std::vector<uint8_t> bus_information;  // the PCI configuration header

    AlignedBuffer uncached;
    size_t uncached_offset = 0;  // where the extension begins in it (Port::place_next_uncached)
    std::map<const void*, ContiguousAllocation> contiguous;  // blocks held, by address
    // Pool blocks taken through this adapter (address -> allocation sequence), reported at stop
    // when still held.
    std::map<const void*, uint64_t> pool_blocks;
    // Of those, the blocks whose physical address the miniport asked for: mapped for DMA, as
    // non-paged pool is reachable by a device on Windows, until they are freed.
    std::map<const void*, size_t> dma_pool;
    std::vector<void*> device_bases;
    std::vector<bool> control_supported;  // by SCSI_ADAPTER_CONTROL_TYPE

    // Transfer limits after find-adapter.
    uint32_t max_transfer = kDefaultMaximumTransferLength;
    uint32_t max_elements = kDefaultPhysicalBreaks;
    uint32_t srb_extension_size = 0;
    uint32_t lu_extension_size = 0;
    uint32_t max_outstanding = kDefaultAdapterQueueDepth;
    uint32_t initial_lun_depth = kDefaultLunQueueDepth;

    // Interrupts and locks.
    bool interrupts_connected = false;
    bool msix = false;
    unsigned msix_assigned = 0;  // messages enabled before HwFindAdapter (0: none)
    unsigned messages = 0;
    bool per_message = false;
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE ms_routine = nullptr;
    PortLock interrupt_lock{"interrupt lock", kRankInterruptLock};
    PortLock start_io_lock{"start-I/O lock", kRankStartIoLock};
    std::vector<std::unique_ptr<PortLock>> message_locks;
    PHW_PASSIVE_INITIALIZE_ROUTINE passive_routine = nullptr;

    // Performance options.
    bool perf_set = false;
    PERF_CONFIGURATION_DATA perf{};

    // Timer (one-shot RequestTimerCall). In crash-dump mode it is due when the dump stall
    // account (counters.dump_stall) reaches timer_stall_due.
    PHW_TIMER timer_routine = nullptr;
    EventId timer_event = 0;
    Nanoseconds timer_due = 0;
    Nanoseconds timer_stall_due = 0;
    HostDpc timer_dpc;

    std::map<const STOR_DPC*, std::unique_ptr<DpcRecord>> dpcs;

    // Requests.
    uint64_t next_request_id = 1;
    uint32_t next_processor = 0;  // issuing processor of the next request without one
    std::map<uint64_t, RequestRecord*>
        requests;  // live requests by id, until their result is taken
    // The latest requests by id modulo its size, so that the lookups of a request while it is
    // new (is it done, its result) need no map search; an entry counts only while its record
    // is listed under that id.
    static constexpr size_t kRecentRequests = 64;
    RequestRecord* recent_requests[kRecentRequests] = {};
    // Every request record the adapter made. Finished ones wait in `retired`, oldest first, and
    // one is reused only while more than kRetiredRequests wait: a completed SRB stays known (a
    // second completion is reported as such) for that many later requests.
    std::vector<std::unique_ptr<RequestRecord>> records;
    std::deque<RequestRecord*> retired;
    std::deque<RequestRecord*> pending;  // waiting to be delivered, in order
    // Of those, the ones no unit's holds and limits stop (power and PnP requests, requests to
    // the adapter); the rest are counted in their unit's `queued`.
    uint32_t pending_unhindered = 0;
    std::map<const void*, RequestRecord*> by_srb;  // started, not yet completed by the miniport
    std::vector<RequestRecord*> completing;        // completed by the miniport, before the DPC
    std::vector<RequestRecord*>
        completion_batch;  // the completion DPC's list (kept for its memory)
    HostDpc completion_dpc;
    HostDpc start_dpc;
    HostDpc reset_dpc;
    bool delivering = false;
    uint32_t outstanding = 0;
    EventId tick_event = 0;
    EventId poll_event = 0;

    // Holds.
    bool paused = false;
    Nanoseconds pause_end = 0;
    EventId pause_event = 0;
    uint32_t busy_remaining = 0;

    // Units and the LUN table.
    std::map<uint32_t, std::unique_ptr<Unit>> units;
    std::vector<Lun> luns;
    bool scanning = false;
    EventId rescan_event = 0;
    bool rescan_pending = false;
    bool units_removing = false;  // units gone at a rescan wait for their remove request

    // State-change notification in progress.
    bool state_change_pending = false;
    PHW_STATE_CHANGE state_change_routine = nullptr;
    PVOID state_change_context = nullptr;
    STOR_ADDR_BTL8 state_change_address{};

    // Time-out recovery in progress (recovery.cpp): one at a time per adapter.
    enum class ResetTier { None, LogicalUnit, Device, Bus } reset_tier = ResetTier::None;
    LunAddress reset_address;    // the unit whose request timed out
    uint64_t reset_request = 0;  // the reset request of the current tier
    EventId reset_event = 0;     // the reset request's time-out, or the end of the hold
    bool reset_hold = false;     // every request held: HwResetBus and its hold period

    std::vector<CallLogEntry> call_log;

    uint8_t last_ioctl_srb_status = 0;
    uint32_t last_ioctl_return_code = 0;

    // The port's device objects (port_device.cpp): \Device\ScsiPort<N> attached to the PDO the
    // bus driver made for the function.
    PDEVICE_OBJECT port_device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    std::string manufacturer;  // the PDO's DevicePropertyManufacturer

    AdapterCounters counters;
};

// Runs `fn` only while the adapter is alive (for scheduled work).
template <class F>
auto while_alive(AdapterRecord& a, F fn) {
    return [w = std::weak_ptr<bool>(a.alive), &a, fn]() mutable {
        std::shared_ptr<bool> alive = w.lock();
        if (alive && *alive)
            fn(a);
    };
}

struct Registration {
    HW_INITIALIZATION_DATA data{};
    PVOID context = nullptr;
};

struct DriverRecord {
    Miniport* face = nullptr;
    PortRecord* port = nullptr;
    std::unique_ptr<LoadedModule> module;
    std::string module_file;  // kept after unload
    std::string instance;
    std::string service;
    std::string registry_path;
    bool crash_dump = false;
    uint16_t port_version_flags = SP_VER_TRACE_SUPPORT;
    NTSTATUS entry_status = 0;
    bool in_driver_entry = false;
    bool loaded = false;
    std::vector<Registration> registrations;
    std::vector<std::unique_ptr<Adapter>> adapters;
    uint32_t next_ordinal = 0;
    // The driver object and registry path handed to DriverEntry.
    AlignedBuffer driver_object;
    std::u16string registry_path_text;
    UNICODE_STRING registry_path_string{};
    // Software-tracing registration.
    bool trace_registered = false;
    PHW_CLEANUP_TRACING trace_cleanup = nullptr;
    PVOID trace_driver_object = nullptr;
    uint8_t trace_handle = 0;  // its address is the registration handle
};

struct PortRecord {
    Host* host = nullptr;
    std::vector<std::unique_ptr<Miniport>> miniports;
    uint32_t next_port_number = 0;
    int callback_depth = 0;  // calls into miniports in progress
    // Every adapter by its device extension, stopped ones included (their extensions stay
    // allocated), so that a late call is recognised as one for a stopped adapter.
    std::map<const void*, AdapterRecord*> by_extension;
    const void* last_extension = nullptr;  // the last one find_adapter found, and its adapter
    AdapterRecord* last_adapter = nullptr;
    uint8_t extended_function_table = 0;    // its address is what GetExtendedFunctionTable returns
    std::optional<uint64_t> next_uncached;  // Port::place_next_uncached, until it is used
    // Crash-dump adapters not yet released: a stall in one of their drivers counts on its
    // adapter's dump stall account.
    std::vector<AdapterRecord*> dump_adapters;
    // The driver object of the port devices (port_device.cpp).
    PDRIVER_OBJECT port_driver = nullptr;
    // IRP_MJ_DEVICE_CONTROL requests whose SRB is with the adapter, until it completes or the
    // IRP is cancelled.
    std::vector<PIRP> waiting_irps;
};

// ---- lookups (storport.cpp) --------------------------------------------------------------------
PortRecord& port();
// The adapter of a device extension; a violation naming `call` when it is not one.
AdapterRecord* adapter_of(const char* call, PVOID hw_device_extension);
// The adapter of a device extension, or nullptr, without a violation.
AdapterRecord* find_adapter(PVOID hw_device_extension);
DriverRecord* driver_in_entry();  // the driver whose DriverEntry is running, if any

// The host's copy of the adapter's instance name, for the driver context.
const std::string* instance_of(AdapterRecord& a);

// Calls into the miniport with its driver context set; counts the call depth.
class MiniportCall {
  public:
    explicit MiniportCall(const std::string& instance);
    explicit MiniportCall(AdapterRecord& a);
    ~MiniportCall();
    MiniportCall(const MiniportCall&) = delete;
    MiniportCall& operator=(const MiniportCall&) = delete;

  private:
    DriverScope scope_;
    PortRecord& port_;  // the record whose call depth this call counts
};

// ---- pool taken through an adapter (adapter_start.cpp)
// ----------------------------------------------
void* allocate_adapter_pool(AdapterRecord& a, size_t bytes, uint32_t tag, PoolKind kind,
                            size_t alignment = 16);
// Counts one pool call of the adapter by the phase it came in (AdapterCounters).
void count_pool_call(AdapterRecord& a);
// Maps the adapter's pool block holding `address` for DMA; false when no such block holds it.
bool map_pool_for_dma(AdapterRecord& a, const void* address);
// Takes a pool block out of the DMA space before it is freed (nothing when it was not mapped).
void unmap_pool_for_dma(AdapterRecord& a, const void* block);
// Reports (one violation naming the driver, call `when`) and frees what the adapter still holds.
void report_adapter_leaks(AdapterRecord& a, const char* when);

// ---- adapter lifecycle (adapter_start.cpp, adapter_control.cpp) --------------------------------
Adapter* start_adapter(DriverRecord& driver, PciFunction& fn, const StartOptions& options,
                       std::string* error);
void release_adapter(AdapterRecord& a, const char* when);
void unload_driver(DriverRecord& driver);

// ---- interrupts (interrupts.cpp) ---------------------------------------------------------------
// Before HwFindAdapter, as the bus driver does when it assigns message interrupts: programs
// and enables MSI-X on a function that has it, unless the start options forbid it. The
// miniport then sees MSI-X enabled in its configuration space while it finds the adapter.
void assign_msix(AdapterRecord& a, const StartOptions& options);
// Takes back an assignment that no routine will use (find-adapter failed, or the miniport
// gave no HwMSInterruptRoutine): MSI-X is disabled again.
void release_msix(AdapterRecord& a);
bool connect_interrupts(AdapterRecord& a, const StartOptions& options, std::string* error);
void disconnect_interrupts(AdapterRecord& a);
// Adapter::freeze and its thaw: the service routine leaves the function and comes back; the
// function's MSI-X configuration is not touched.
void freeze_interrupts(AdapterRecord& a);
void thaw_interrupts(AdapterRecord& a);
// Runs the interrupt routine once as Storport's poll does in crash-dump mode.
void poll_interrupt(AdapterRecord& a);
PortLock* message_lock(AdapterRecord& a, ULONG message_id);

// ---- requests (requests.cpp) -------------------------------------------------------------------

RequestRecord* submit_request(AdapterRecord& a, RequestPlan plan);
// Runs the host until the request is done or the deadline passes; returns its result and
// forgets it when done.
ScsiResult wait_request(AdapterRecord& a, RequestRecord* r, Nanoseconds deadline);
ScsiResult execute_request(AdapterRecord& a, RequestPlan plan, Nanoseconds deadline = 0);
void deliver_requests(AdapterRecord& a);
void schedule_delivery(AdapterRecord& a);
void complete_from_miniport(AdapterRecord& a, PSCSI_REQUEST_BLOCK srb);
void complete_matching(AdapterRecord& a, UCHAR path, UCHAR target, UCHAR lun, UCHAR status);
Unit* unit_of(AdapterRecord& a, LunAddress address, bool create);
void release_requests(AdapterRecord& a);
void drop_pending(AdapterRecord& a, uint8_t status);
// Requests queued for a unit that is removed end with SRB_STATUS_NO_DEVICE, unsent.
void fail_pending_for(AdapterRecord& a, Unit* unit);
RequestRecord* request_of_srb(AdapterRecord& a, const void* srb);  // started or completing
// The live request with this id (until its result is taken), or nullptr.
RequestRecord* find_request(AdapterRecord& a, uint64_t id);
// "request with CDB 28 00 ... to path 0 target 1 LUN 2 (SRB at 0x...)", for messages.
std::string request_text(const RequestRecord& r);
// The caller has taken the result of a done request: the record joins the retired ones, whose
// request blocks stay known until the record is reused.
void retire_request(AdapterRecord& a, RequestRecord* r);
// The live or retired request whose block `srb` is (the latest such), or nullptr.
const RequestRecord* known_request(const AdapterRecord& a, const void* srb);

// ---- holds (holds.cpp) -------------------------------------------------------------------------
void pause_adapter(AdapterRecord& a, ULONG seconds);
// by_storport: the pause's time-out ended it, not the miniport.
void resume_adapter(AdapterRecord& a, bool by_storport = false);
bool pause_unit(AdapterRecord& a, LunAddress address, ULONG seconds);
bool resume_unit(AdapterRecord& a, LunAddress address, bool by_storport = false);
bool adapter_held(const AdapterRecord& a);
bool unit_held(const Unit& u);
void log_call(AdapterRecord& a, CallKind kind, std::optional<LunAddress> address = std::nullopt,
              uint64_t value = 0, uint32_t result = 0, bool by_storport = false);
void note_completion_for_holds(AdapterRecord& a, Unit* unit);
void start_tick(AdapterRecord& a);
void cancel_holds(AdapterRecord& a);

// ---- time-out recovery (recovery.cpp) ---------------------------------------------------------
// A started request ran past its TimeOutValue: counted, logged and marked for recovery.
void request_timed_out(AdapterRecord& a, RequestRecord& r);
// Unless a recovery runs: the event-log entry and the reset escalation for the first request
// marked, with every request marked in the same tick recovered alongside it.
void recover_timed_out(AdapterRecord& a);
void cancel_recovery(AdapterRecord& a);

// ---- the class-driver layer (class_driver.cpp) -------------------------------------------------
// Called when a class-driver request completed: the delay after which the class driver sends
// it again, or nothing when it keeps the status (retryable, not retried more than it allows).
std::optional<Nanoseconds> class_retry_delay(const RequestRecord& r);
unsigned class_attempts();  // the first and every retry
// How long one attempt with a time-out of `timeout_seconds` may take, its recovery included:
// what the synchronous calls wait at most.
Nanoseconds attempt_bound(uint32_t timeout_seconds);

// ---- removal of units the scan no longer finds (bus_scan.cpp) ----------------------------------
void remove_units_when_idle(AdapterRecord& a);

// ---- timer and DPCs (timer_dpc.cpp) ------------------------------------------------------------
void request_timer(AdapterRecord& a, PHW_TIMER routine, ULONG microseconds);
void cancel_timer(AdapterRecord& a);
// Crash-dump mode: `duration` of stall time on the adapter's account. The timer runs from that
// account only, at Storport's poll points (run_dump_timer), never inside a miniport routine.
void add_dump_stall(AdapterRecord& a, Nanoseconds duration);
void run_dump_timer(AdapterRecord& a);
// The frozen adapter's timer and DPCs that came due, and its interrupt routine, back again.
void thaw_timer_and_dpcs(AdapterRecord& a);
void initialize_dpc(AdapterRecord& a, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine);
bool issue_dpc(AdapterRecord& a, PSTOR_DPC dpc, PVOID argument1, PVOID argument2);
void release_dpcs(AdapterRecord& a);
// Runs `fn` at DISPATCH_LEVEL holding the start-I/O lock (HwStartIo, HwTimer, HwResetBus).
void with_start_io_lock(AdapterRecord& a, const char* what, const std::function<void()>& fn);

// ---- locks (spin_locks.cpp) --------------------------------------------------------------------
void acquire_spin_lock(AdapterRecord* a, STOR_SPINLOCK lock, PVOID context,
                       PSTOR_LOCK_HANDLE handle);
void release_spin_lock(AdapterRecord* a, PSTOR_LOCK_HANDLE handle);

// ---- bus scan (bus_scan.cpp) -------------------------------------------------------------------
void scan_buses(AdapterRecord& a);
void schedule_rescan(AdapterRecord& a);
bool state_change(AdapterRecord& a, ULONG entity, PSTOR_ADDRESS address, ULONG attributes,
                  PHW_STATE_CHANGE routine, PVOID context, ULONG* status);

// ---- IOCTL device (ioctl.cpp) ------------------------------------------------------------------
void register_scsi_device(AdapterRecord& a);
void remove_scsi_device(AdapterRecord& a);
// What a port request finds in each adapter state: STATUS_DEVICE_BUSY while the adapter is
// paused or still starting, STATUS_DEVICE_DOES_NOT_EXIST once it stops; success while it runs.
NTSTATUS port_state_status(const AdapterRecord& a);
// Checks an IOCTL_SCSI_MINIPORT buffer (METHOD_BUFFERED: `system_length` is the larger of the
// two lengths) and the adapter state, and fills the SRB_FUNCTION_IO_CONTROL request for it.
NTSTATUS plan_miniport_request(const AdapterRecord& a, const void* input, size_t input_length,
                               size_t system_length, int8_t requestor_mode, RequestPlan* plan);
// The IRP status of a finished SRB_FUNCTION_IO_CONTROL request.
NTSTATUS miniport_request_status(const ScsiResult& r);

// ---- port device objects (port_device.cpp) -----------------------------------------------------
// \Device\ScsiPort<N> with its PDO, made when the adapter starts running, gone when it stops.
void create_port_device(AdapterRecord& a);
void delete_port_device(AdapterRecord& a);
IoctlMiniportResult ioctl_miniport(AdapterRecord& a, std::string_view signature,
                                   uint32_t control_code, std::vector<uint8_t> data,
                                   uint32_t timeout_seconds, size_t output_length,
                                   int8_t requestor_mode);

// ---- text helpers (storport.cpp) ---------------------------------------------------------------
std::string hex(uint64_t value);
std::string address_text(LunAddress address);
std::string utf8_of_wide(const WCHAR* text, size_t max_chars = 4096);
uint32_t unit_key(LunAddress address);

}  // namespace sim::storport::detail
