// The Storport stand-in as tests and the lab see it: load a miniport module and run its
// DriverEntry (Port, Miniport), start an adapter on a PCI function, and drive it the way the
// disk stack and the SCSI port device would (Adapter: LUN table, reads and writes, SCSI
// commands, IOCTL_SCSI_MINIPORT, power, PnP and WMI requests, stop and restart). Host code.
// The miniport-facing StorPort* routines live in the other files of this folder.
#pragma once

#include <storport.h>
#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "pci.h"

namespace sim::storport {

namespace detail {
struct AdapterRecord;
struct DriverRecord;
struct PortRecord;
}  // namespace detail

class Adapter;
class Miniport;

// Which request block a request travels in. Default: the extended block when the miniport
// registered SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK, the classic block otherwise.
enum class SrbKind { Default, Classic, Extended };

enum class DataDirection { None, In, Out };

struct LunAddress {
    uint8_t path = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
    bool operator==(const LunAddress&) const = default;
};

struct LoadOptions {
    // Load as Windows loads a crash-dump instance: DriverEntry(NULL, NULL), from a private
    // copy of the module so that it shares no globals with a normal load.
    bool crash_dump = false;
    // What StorPortInitialize reports in PortVersionFlags; clear SP_VER_TRACE_SUPPORT to run a
    // driver as on a port without software-tracing support.
    uint16_t port_version_flags = SP_VER_TRACE_SUPPORT;
    // The service key name ("...\Services\<service>"); the module's name when empty.
    std::string service;
};

struct StartOptions {
    bool scan = true;  // scan the buses after start, as the disk stack does
    // MSI-X messages assigned to a function that has an MSI-X table: 0 assigns one per
    // processor up to the table size. As on a host whose bus driver assigns messages, MSI-X is
    // enabled before HwFindAdapter runs; it is disabled again when the miniport gives no
    // HwMSInterruptRoutine (the line interrupt is connected instead).
    unsigned msix_messages = 0;
    bool allow_msix = true;  // false: the line interrupt even when MSI-X would be possible
    // Crash-dump start: what the normal instance answered to SRB_FUNCTION_DUMP_POINTERS. Its
    // MiniportPrivateDumpData reaches find-adapter as MiniportDumpData; interrupts are not
    // connected and Storport polls the interrupt routine while requests are outstanding.
    std::optional<MINIPORT_DUMP_POINTERS> dump_pointers;
    // The maker's name the bus driver reports for the function's PDO (DevicePropertyManufacturer),
    // as the device's INF names it.
    std::string manufacturer;
};

// A logical unit found by the bus scan.
struct Lun {
    LunAddress address;
    uint8_t device_type = 0;
    uint8_t qualifier = 0;
    std::string vendor, product, revision;  // INQUIRY text fields without trailing blanks
    std::vector<uint8_t> inquiry;           // the INQUIRY data as returned
    uint64_t blocks = 0;                    // last LBA + 1 (0 when READ CAPACITY failed)
    uint32_t block_size = 0;
};

// A SCSI command as the class driver would send it.
struct ScsiRequest {
    LunAddress address;
    std::vector<uint8_t> cdb;  // 6 to 16 bytes in the classic block, up to 260 in the extended
    DataDirection direction = DataDirection::None;
    std::vector<uint8_t> data;      // Out: the bytes to send; In: sized to the transfer length
    uint32_t timeout_seconds = 10;  // TimeOutValue
    uint32_t data_offset = 0;       // offset of the data within its first page (0-4095)
    uint8_t sense_length = SENSE_BUFFER_SIZE;
    uint32_t extra_flags = 0;  // SRB_FLAGS_* added to the direction flags
    SrbKind kind = SrbKind::Default;
    std::optional<uint32_t> processor;  // issuing processor (global index); unset: round-robin
};

struct ScsiResult {
    bool completed = false;  // false: not completed by the deadline (still outstanding)
    uint8_t srb_status = 0;  // as the miniport completed it, qualifier bits included
    uint8_t scsi_status = 0;
    uint32_t transferred = 0;      // DataTransferLength as the miniport left it
    std::vector<uint8_t> data;     // In: the bytes received
    std::vector<uint8_t> sense;    // the sense buffer when SRB_STATUS_AUTOSENSE_VALID is set
    unsigned busy_retries = 0;     // times Storport re-sent it after SRB_STATUS_BUSY or QUEUE FULL
    std::string port_error;        // set when Storport refused the request without sending it
    uint8_t first_srb_status = 0;  // the first attempt's SRB status as the miniport completed it
    uint8_t first_scsi_status = 0;
    unsigned class_retries = 0;  // times the class-driver layer re-sent the request
    bool ok() const {
        return completed && port_error.empty() && SRB_STATUS(srb_status) == SRB_STATUS_SUCCESS;
    }
};

// A request block a test built itself, handed to the miniport as it is (malformed on purpose,
// if the test wants). Storport decides the kind from Function (SRB_FUNCTION_STORAGE_REQUEST_BLOCK:
// extended), queues it to `address` and fills in only what it owns: the data buffer (DataBuffer,
// with DataTransferLength left as built), OriginalRequest, the SRB extension (SrbExtension or
// MiniportContext) and, for a classic EXECUTE_SCSI block, the sense buffer when its length is
// not 0. Everything else reaches the miniport byte for byte.
struct RawRequest {
    std::vector<uint8_t> block;
    LunAddress address;
    bool adapter_request = false;  // queued to the adapter, not to a unit
    DataDirection direction = DataDirection::None;
    std::vector<uint8_t> data;  // Out: the bytes to send; In: sized to the buffer handed out
};

// What the per-adapter call log records: the miniport's holds, notifications and timer
// requests, and Storport's own recovery steps.
enum class CallKind {
    Pause,                // StorPortPause: value = seconds
    Resume,               // StorPortResume, or the pause's time-out (by_storport)
    PauseDevice,          // StorPortPauseDevice: address, value = seconds
    ResumeDevice,         // StorPortResumeDevice, or the device pause's time-out (by_storport)
    Busy,                 // StorPortBusy: value = requests to complete
    Ready,                // StorPortReady, or the busy state ending (by_storport)
    DeviceBusy,           // StorPortDeviceBusy: address, value = requests to complete
    DeviceReady,          // StorPortDeviceReady, or the device busy state ending (by_storport)
    BusChangeDetected,    // value = PathId
    StateChangeDetected,  // address, value = the entity flags
    TimerRequest,         // RequestTimerCall: value = microseconds (0: cancel)
    RequestTimeout,       // a request ran past its TimeOutValue: address, value = seconds
    ResetLogicalUnit,     // Storport sent SRB_FUNCTION_RESET_LOGICAL_UNIT: address
    ResetDevice,          // Storport sent SRB_FUNCTION_RESET_DEVICE: address
    ResetBus,             // Storport called HwResetBus: value = PathId, result = what it returned
    ResetComplete,        // a reset request ended: address, result = its SRB status
    ResetHoldEnd,         // the hold after HwResetBus ended: value = PathId
    UnitRemoved,          // a unit the scan no longer found was removed: address
    EntriesDropped,       // the log was full: value = earlier entries dropped so far (first entry)
};

struct CallLogEntry {
    Nanoseconds time = 0;
    CallKind kind = CallKind::Pause;
    std::optional<LunAddress> address;
    uint64_t value = 0;
    uint32_t result = 0;
    bool by_storport = false;  // Storport ended the hold itself (time-out, count reached)
};

// One line of text for an entry ("12.000000 s  PauseDevice 0:1:0 30 s"), as the lab prints it.
std::string describe(const CallLogEntry& entry);

struct IoctlMiniportResult {
    int32_t status = 0;         // NTSTATUS of the DeviceIoControl
    uint8_t srb_status = 0;     // of the SRB_FUNCTION_IO_CONTROL request
    uint32_t return_code = 0;   // SRB_IO_CONTROL.ReturnCode as the miniport left it
    std::vector<uint8_t> data;  // the data after the header, as the miniport left it
    size_t returned = 0;        // bytes the call returned (header included)
};

struct WmiResult {
    bool completed = false;  // false: not completed in time (still with the miniport)
    std::string port_error;  // set when Storport refused the request without sending it
    uint8_t srb_status = 0;
    uint32_t transferred = 0;     // DataTransferLength as the miniport left it
    std::vector<uint8_t> buffer;  // the request's buffer after completion
};

// A block of StorPortAllocateContiguousMemorySpecifyCacheNode, as the miniport asked for it
// and where it landed.
struct ContiguousAllocation {
    const void* address = nullptr;
    size_t bytes = 0;
    uint64_t physical = 0;  // of the first byte; the block is one physical run
    uint64_t lowest = 0;    // LowestAcceptableAddress
    uint64_t highest = 0;   // HighestAcceptableAddress
    uint64_t boundary = 0;  // BoundaryAddressMultiple (0: none)
    MEMORY_CACHING_TYPE cache_type = MmNonCached;
    uint32_t preferred_node = 0;  // as passed (MM_ANY_NODE_OK included)
};

// What Storport counted for an adapter.
struct AdapterCounters {
    uint64_t started = 0;          // requests handed to HwStartIo (or completed by HwBuildIo)
    uint64_t completed = 0;        // completions from the miniport
    uint64_t busy_retries = 0;     // re-sends after SRB_STATUS_BUSY or QUEUE FULL
    uint64_t timeouts = 0;         // requests that ran past their TimeOutValue
    uint64_t bus_resets = 0;       // HwResetBus calls made by Storport
    uint64_t unit_resets = 0;      // RESET_LOGICAL_UNIT requests Storport sent after a time-out
    uint64_t device_resets = 0;    // RESET_DEVICE requests Storport sent after a time-out
    uint64_t resets_detected = 0;  // ResetDetected notifications
    uint64_t bus_changes = 0;      // BusChangeDetected notifications
    uint64_t state_changes = 0;    // StateChangeDetected notifications accepted
    uint64_t timer_calls = 0;      // HwTimer runs
    uint64_t interrupts = 0;       // interrupt routine calls (line, message or poll)
    uint64_t dpcs = 0;             // miniport DPC routine runs
    uint64_t scans = 0;            // bus scans
    uint32_t largest_sg_list = 0;  // most scatter-gather elements Storport built for one request
    // Pool calls made for the adapter (StorPortAllocatePool, StorPortFreePool, contiguous
    // memory and registry buffers, failed calls included), by the phase they came in: up to
    // the return of HwFindAdapter, in HwInitialize or the passive-initialisation routine, and
    // at any other time after find-adapter (requests, timer, DPCs, interrupts, stop).
    uint64_t pool_calls_find_adapter = 0;
    uint64_t pool_calls_initialize = 0;
    uint64_t pool_calls_later = 0;
    // Crash-dump mode: the stall time of the dump stack (the miniport's StorPortStallExecution
    // calls and Storport's own poll waits), on which its timer runs.
    Nanoseconds dump_stall = 0;
};

class Adapter {
  public:
    enum class State { Starting, Started, Stopped, Failed };

    explicit Adapter(std::unique_ptr<detail::AdapterRecord> record);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    State state() const;
    Miniport& miniport() const;
    PciFunction& function() const;
    uint32_t port_number() const;     // N of "\\.\ScsiN:"
    std::string device_name() const;  // "\\.\ScsiN:"
    void* device_extension() const;
    template <class T>
    T* extension() const {
        return static_cast<T*>(device_extension());
    }
    const PORT_CONFIGURATION_INFORMATION& config() const;  // as find-adapter left it
    bool msix() const;                                     // message interrupts connected
    unsigned message_count() const;  // messages granted (0 with the line interrupt)
    const AdapterCounters& counters() const;
    // The contiguous blocks the miniport holds, in address order.
    std::vector<ContiguousAllocation> contiguous_allocations() const;

    // ---- the LUN table ---------------------------------------------------------------------
    const std::vector<Lun>& luns() const;
    const Lun* find_lun(LunAddress address) const;
    void rescan();  // a full bus scan now (PASSIVE, outside any callback)
    // The next `count` system-port-number queries (StorPortGetSystemPortNumber) fail.
    void fail_port_number(unsigned count = 1);
    // A rescan asked for (BusChangeDetected, StateChangeDetected) and not yet finished.
    bool rescan_pending() const;

    // ---- requests --------------------------------------------------------------------------
    // Sends the request and runs the host until it is completed or `deadline` of virtual time
    // has passed (default: twice the time-out plus ten seconds, or long enough for a time-out's
    // recovery; for a class request, that for each attempt).
    ScsiResult execute(ScsiRequest request, Nanoseconds deadline = 0);
    // READ (10) / WRITE (10) (16 when the LBA or count needs it) of `blocks` blocks of the
    // LUN's block size, split as the class driver splits: no piece larger than
    // MaximumTransferLength or needing more than NumberOfPhysicalBreaks elements. The first
    // failing piece ends the transfer; its result is returned.
    ScsiResult read(LunAddress address, uint64_t lba, uint32_t blocks,
                    SrbKind kind = SrbKind::Default, uint32_t data_offset = 0);
    ScsiResult write(LunAddress address, uint64_t lba, const std::vector<uint8_t>& data,
                     SrbKind kind = SrbKind::Default, uint32_t data_offset = 0);
    // Asynchronous form: the request is queued at once; the host delivers it as it runs.
    uint64_t submit(ScsiRequest request);
    // As the disk class driver sends a request: retried, after what it completed with, as that
    // driver retries (platform/storport/README.md); the first and final status are in the
    // result. Read and write go this way.
    uint64_t submit_class(ScsiRequest request);
    ScsiResult execute_class(ScsiRequest request, Nanoseconds deadline = 0);
    // A request of `function` with no data (RESET_LOGICAL_UNIT, RESET_DEVICE, RESET_BUS, FLUSH,
    // SHUTDOWN, FLUSH_QUEUE, or any other value) to `lun`, or to the adapter when none is given.
    ScsiResult send_function(uint8_t function, std::optional<LunAddress> lun = std::nullopt,
                             SrbKind kind = SrbKind::Default, uint32_t timeout_seconds = 10);
    // SRB_FUNCTION_ABORT_COMMAND naming the request `victim` (a submit id) in NextSrb. When the
    // victim is no longer with the miniport the abort completes at once, without reaching it.
    ScsiResult abort(uint64_t victim, SrbKind kind = SrbKind::Default);
    // A request block the test built itself (see RawRequest).
    uint64_t submit_raw(RawRequest request, uint32_t timeout_seconds = 10);
    ScsiResult execute_raw(RawRequest request, uint32_t timeout_seconds = 10);
    bool done(uint64_t id) const;
    ScsiResult take_result(uint64_t id);  // the result of a done request; forgets it
    size_t outstanding() const;           // with the miniport, not completed
    size_t queued() const;                // waiting in Storport (paused, busy, queue depth)

    // IOCTL_SCSI_MINIPORT through the device namespace ("\\.\ScsiN:"): an SRB_IO_CONTROL
    // with the signature (up to 8 bytes), control code and data. `output_length` is the
    // caller's output buffer (header and data); 0 means as large as the input. The SRB's
    // OriginalRequest is an IRP whose RequestorMode is `requestor_mode` (a tool: UserMode).
    IoctlMiniportResult ioctl_miniport(std::string_view signature, uint32_t control_code,
                                       std::vector<uint8_t> data, uint32_t timeout_seconds = 30,
                                       size_t output_length = 0, int8_t requestor_mode = UserMode);

    // Power, PnP and WMI requests for the adapter (no address) or one LUN; the SRB status.
    uint8_t power(STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action,
                  std::optional<LunAddress> lun = std::nullopt);
    uint8_t pnp(STOR_PNP_ACTION action, std::optional<LunAddress> lun = std::nullopt);
    // A WMI request waits up to `timeout_seconds` (TimeOutValue) with the miniport.
    WmiResult wmi(uint8_t sub_function, void* data_path, std::vector<uint8_t> buffer,
                  std::optional<LunAddress> lun = std::nullopt, SrbKind kind = SrbKind::Default,
                  uint32_t timeout_seconds = 10);
    // SRB_FUNCTION_DUMP_POINTERS to `lun`: what a crash-dump instance is started with.
    std::optional<MINIPORT_DUMP_POINTERS> dump_pointers(LunAddress lun = {});

    // ---- lifecycle -------------------------------------------------------------------------
    // A power cycle: ScsiStopAdapter, ScsiSetBootConfig and ScsiSetRunningConfig (each when
    // supported), then ScsiRestartAdapter; the adapter keeps its resources. False when the
    // miniport does not support stop and restart or restart failed.
    bool restart();
    // PnP stop: waits for outstanding requests, ScsiStopAdapter, then releases what Storport
    // gave the adapter (interrupts, register windows, uncached extension, device extension)
    // and reports the pool the adapter still holds.
    void stop();

    // The machine crashed: from now on Storport calls nothing of this adapter's miniport. Its
    // interrupt routine is disconnected (the function's interrupt configuration stays as it
    // is), its timer and DPCs and the requests queued to it wait, and the device model keeps
    // whatever state it had, as when a crash-dump instance takes the function over. A call
    // into the frozen miniport is a violation. stop() thaws the adapter first, so that a test
    // can still release it.
    void freeze();
    bool frozen() const;

    // ---- Storport state, for tests ---------------------------------------------------------
    bool paused() const;
    bool device_paused(LunAddress lun) const;
    bool busy() const;
    uint32_t queue_depth(LunAddress lun) const;  // 0 for an unknown unit
    bool timer_armed() const;
    Nanoseconds timer_due() const;  // absolute virtual time of the pending HwTimer call
    const std::vector<CallLogEntry>& call_log() const;
    bool recovering() const;  // a time-out's reset escalation is in progress

    detail::AdapterRecord& record() const { return *record_; }

  private:
    std::unique_ptr<detail::AdapterRecord> record_;
};

class Miniport {
  public:
    explicit Miniport(std::unique_ptr<detail::DriverRecord> record);
    ~Miniport();
    Miniport(const Miniport&) = delete;
    Miniport& operator=(const Miniport&) = delete;

    const std::string& name() const;     // the instance: "testmini", "testmini#dump"
    const std::string& service() const;  // the service key name
    std::string registry_path() const;   // "\Registry\Machine\System\...\Services\<service>"
    bool crash_dump() const;
    const std::string& module_file() const;  // the file loaded (a private copy for a second load)
    void* symbol(const char* name) const;    // one of the module's named exports, or nullptr
    NTSTATUS entry_status() const;           // what DriverEntry returned
    // The HW_INITIALIZATION_DATA of every StorPortInitialize call, as registered (the
    // PortVersionFlags Storport returned included).
    std::vector<HW_INITIALIZATION_DATA> registrations() const;
    bool tracing_registered() const;

    // Starts an adapter on `fn` with the first registration for PCIBus that finds it.
    // nullptr with `error` set when no registration found it or a start step failed; the
    // failed adapter is released as Storport would release it.
    Adapter* start(PciFunction& fn, StartOptions options = {}, std::string* error = nullptr);
    std::vector<Adapter*> adapters() const;  // started adapters, in start order
    // Every adapter a start made, those whose start failed included, in order: what a failed
    // start did (its counters, its call log) stays readable.
    std::vector<Adapter*> attempts() const;
    // Stops what is still running, runs the tracing cleanup, reports pool and registry
    // handles the driver still holds, and unloads the module.
    void unload();
    bool loaded() const;

    detail::DriverRecord& record() const { return *record_; }

  private:
    std::unique_ptr<detail::DriverRecord> record_;
};

// Storport of one simulated host.
class Port {
  public:
    static Port& of(Host& host);

    Port();
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Loads `module` (a name such as "testmini", found through module_path, or a path to a
    // .so) and calls its DriverEntry. nullptr with `error` set when the module cannot be
    // loaded or DriverEntry failed.
    Miniport* load(const std::string& module, LoadOptions options = {},
                   std::string* error = nullptr);
    std::vector<Miniport*> miniports() const;
    Adapter* adapter(uint32_t port_number) const;  // a started adapter by port number

    // The next uncached extension any adapter is given begins at exactly this physical address
    // (any byte offset, not only a page start) and runs upward from it: a test puts its first
    // or its last byte on a chosen address, such as either side of a 4-GiB line. Used once.
    void place_next_uncached(uint64_t physical);

    // Raised WMI events (StorPortNotification(WMIEvent)): adapter, path/target/lun (0xFF path
    // for an adapter event) and the event item as the miniport passed it.
    std::function<void(Adapter&, uint8_t path, uint8_t target, uint8_t lun, const void* event)>
        on_wmi_event;
    // StorPortNotification(WMIReregister): the miniport's WMI registration changed (called in
    // the miniport's context; the WMI service re-registers at its next request).
    std::function<void(Adapter&)> on_wmi_reregister;
    // An adapter finished its start (and its bus scan), at PASSIVE level outside any callback.
    std::function<void(Adapter&)> on_adapter_started;

    detail::PortRecord& record() const { return *record_; }

  private:
    std::unique_ptr<detail::PortRecord> record_;
};

}  // namespace sim::storport
