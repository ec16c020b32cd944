// The remaining StorPort* routines: stalls, system time, synchronised access at DIRQL, pauses,
// busy and ready states, queue depths, request completion on the miniport's behalf, error log
// entries, debug output, and the small address helpers.
#include <cstdarg>
#include <cstring>

#include "event_log.h"
#include "format.h"
#include "port_internal.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

namespace {

constexpr size_t kDebugPrintLimit = 512;
// The limit is inclusive: StorPortStallExecution tests with a strict greater-than, so a stall of
// 100000 us passes and one of 100001 us is reported.
constexpr ULONG kLongestStallMicroseconds = 100000;

}  // namespace

extern "C" {

// Busy-waits: the clock advances, device models run, and interrupts below DIRQL are delivered.
// One stall may last 0.1 s at most, as Storport's verifier allows; a longer one is a broken rule
// (and still stalls). Time spent stalling at DIRQL in one callback is the host's warning.
VOID StorPortStallExecution(ULONG Delay) {
    Host& host = Host::current();
    const char* call = "StorPortStallExecution";
    if (Delay > kLongestStallMicroseconds) {
        host.violation(call, "stall longer than 0.1 s",
                       "a single stall of " + std::to_string(Delay) + " us, more than the " +
                           std::to_string(kLongestStallMicroseconds) + " us Storport allows");
    }
    host.stall(static_cast<Nanoseconds>(Delay) * kMicrosecond, call);
    // A timer requested in dump mode is measured against the adapter's stall total, not the clock,
    // so the time just spent has to be credited or the timer comes no closer. Only dump adapters
    // whose instance is the driver now running receive it. The timer routine is not called from
    // here; run_dump_timer compares the total later.
    for (AdapterRecord* a : port().dump_adapters) {
        if (a->instance == host.current_driver())
            add_dump_stall(*a, static_cast<Nanoseconds>(Delay) * kMicrosecond);
    }
}

VOID StorPortQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    if (CurrentTime != nullptr)
        CurrentTime->QuadPart = Host::current().system_time();
}

// A 10-MHz counter of the host's virtual clock.
ULONG StorPortQueryPerformanceCounter(PVOID HwDeviceExtension, PLARGE_INTEGER PerformanceFrequency,
                                      PLARGE_INTEGER PerformanceCounter) {
    UNREFERENCED_PARAMETER(HwDeviceExtension);
    constexpr LONGLONG kFrequency = 10000000;
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = kFrequency;
    // Virtual time divided by the length of one tick. With a second of 1,000,000,000 ns a tick is
    // 100 ns, so a clock at 1,000,000 ns (1 ms) reads 10,000, and a part of a tick is cut off.
    // kFrequency must divide kSecond evenly, or the counter drifts from the frequency reported
    // above.
    if (PerformanceCounter != nullptr)
        PerformanceCounter->QuadPart = LONGLONG(Host::current().now() / (kSecond / kFrequency));
    return STOR_STATUS_SUCCESS;
}

// Runs the routine at DIRQL holding the interrupt lock, synchronised with the interrupt routine.
BOOLEAN StorPortSynchronizeAccess(PVOID HwDeviceExtension,
                                  PSTOR_SYNCHRONIZED_ACCESS SynchronizedAccessRoutine,
                                  PVOID Context) {
    Host& host = Host::current();
    const char* call = "StorPortSynchronizeAccess";
    AdapterRecord* a = adapter_of(call, HwDeviceExtension);
    if (a == nullptr || SynchronizedAccessRoutine == nullptr)
        return FALSE;
    // Counted before the interrupt lock is taken, so the check after the routine allows for one
    // more: with 1 lock held on entry, 2 on return is right and 3 means the routine kept one of
    // its own.
    size_t locks = host.locks().held_locks().size();
    // If the lock is refused the routine does not run. The caller sees the same FALSE as for a
    // null routine or for a routine that itself returned FALSE.
    if (!host.locks().acquire(call, &a->interrupt_lock, a->interrupt_lock.name,
                              a->interrupt_lock.rank, kDirql))
        return FALSE;
    BOOLEAN result;
    {
        // The block limits the MiniportCall to the routine itself; it ends before the lock check
        // and the release below.
        MiniportCall scope(a->instance);
        result = SynchronizedAccessRoutine(HwDeviceExtension, Context);
    }
    const auto& held = host.locks().held_locks();
    if (held.size() > locks + 1)
        host.violation(call, "spin lock held on return",
                       "the routine returned holding '" + held.back().name + "'");
    host.locks().release(call, &a->interrupt_lock);
    return result;
}

BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut) {
    AdapterRecord* a = adapter_of("StorPortPause", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    // TRUE means only that the adapter was found: no result of pause_adapter is passed on, unlike
    // pause_unit's in StorPortPauseDevice.
    pause_adapter(*a, TimeOut);
    return TRUE;
}

BOOLEAN StorPortResume(PVOID HwDeviceExtension) {
    AdapterRecord* a = adapter_of("StorPortResume", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    resume_adapter(*a);
    return TRUE;
}

BOOLEAN StorPortPauseDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                            ULONG TimeOut) {
    Host& host = Host::current();
    AdapterRecord* a = adapter_of("StorPortPauseDevice", HwDeviceExtension);
    // An injected fault fails the call before pause_unit is reached, so the unit stays as it was.
    // The fault is asked for only once the adapter is known.
    if (a == nullptr || host.faults().fire("StorPortPauseDevice"))
        return FALSE;
    return pause_unit(*a, LunAddress{PathId, TargetId, Lun}, TimeOut) ? TRUE : FALSE;
}

BOOLEAN StorPortResumeDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
    AdapterRecord* a = adapter_of("StorPortResumeDevice", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    return resume_unit(*a, LunAddress{PathId, TargetId, Lun}) ? TRUE : FALSE;
}

// No new requests until `RequestsToComplete` of the outstanding ones have completed.
BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete) {
    AdapterRecord* a = adapter_of("StorPortBusy", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    log_call(*a, CallKind::Busy, std::nullopt, RequestsToComplete);
    // With nothing outstanding no completion could count the busy state down and delivery would
    // stay blocked, so the call then leaves the adapter ready. With 3 outstanding and
    // RequestsToComplete 2 the count becomes 2; with 0 outstanding it becomes 0. A later call
    // replaces the count rather than adding to it.
    a->busy_remaining = a->outstanding == 0 ? 0 : RequestsToComplete;
    return TRUE;
}

BOOLEAN StorPortReady(PVOID HwDeviceExtension) {
    AdapterRecord* a = adapter_of("StorPortReady", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    log_call(*a, CallKind::Ready);
    // Read before the count is cleared, because delivery is scheduled only when a busy state
    // really ends. A call on an adapter that is already ready is logged and returns TRUE but
    // starts nothing.
    bool was = a->busy_remaining > 0;
    a->busy_remaining = 0;
    if (was)
        schedule_delivery(*a);
    return TRUE;
}

BOOLEAN StorPortDeviceBusy(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                           ULONG RequestsToComplete) {
    AdapterRecord* a = adapter_of("StorPortDeviceBusy", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    Unit* u = unit_of(*a, LunAddress{PathId, TargetId, Lun}, false);
    if (u == nullptr)
        return FALSE;
    // Logged after the unit lookup, so a call for an unknown unit returns FALSE without a
    // DeviceBusy entry.
    log_call(*a, CallKind::DeviceBusy, u->address, RequestsToComplete);
    // The same rule as in StorPortBusy, applied to this unit's own count: an idle unit is never
    // marked busy, since no completion of its own would release it. The adapter's count is left
    // alone.
    u->busy_remaining = u->outstanding == 0 ? 0 : RequestsToComplete;
    return TRUE;
}

BOOLEAN StorPortDeviceReady(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun) {
    AdapterRecord* a = adapter_of("StorPortDeviceReady", HwDeviceExtension);
    if (a == nullptr)
        return FALSE;
    Unit* u = unit_of(*a, LunAddress{PathId, TargetId, Lun}, false);
    if (u == nullptr)
        return FALSE;
    log_call(*a, CallKind::DeviceReady, u->address);
    // Only the unit's count is lifted; an adapter made busy by StorPortBusy stays so. Delivery is
    // nevertheless scheduled for the adapter as a whole, and only if this unit was busy.
    bool was = u->busy_remaining > 0;
    u->busy_remaining = 0;
    if (was)
        schedule_delivery(*a);
    return TRUE;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                    UCHAR Lun, ULONG Depth) {
    Host& host = Host::current();
    AdapterRecord* a = adapter_of("StorPortSetDeviceQueueDepth", HwDeviceExtension);
    // A depth of 0 would let no request through, so it is refused here and the old depth stays in
    // force.
    if (a == nullptr || Depth == 0 || host.faults().fire("StorPortSetDeviceQueueDepth"))
        return FALSE;
    Unit* u = unit_of(*a, LunAddress{PathId, TargetId, Lun}, false);
    if (u == nullptr)
        return FALSE;
    u->queue_depth = Depth;
    // A larger depth can make room for requests already waiting, so delivery is tried again now
    // rather than at the next completion.
    schedule_delivery(*a);
    return TRUE;
}

VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                             UCHAR SrbStatus) {
    AdapterRecord* a = adapter_of("StorPortCompleteRequest", HwDeviceExtension);
    if (a == nullptr)
        return;
    complete_matching(*a, PathId, TargetId, Lun, SrbStatus);
}

VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                      UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId) {
    Host& host = Host::current();
    AdapterRecord* a = adapter_of("StorPortLogError", HwDeviceExtension);
    if (a == nullptr)
        return;
    EventRecord e;
    e.source = EventSource::StorPortLogError;
    // The entry belongs to the adapter's own driver instance, found through the extension, whereas
    // StorPortDebugPrint, which has no extension, takes the driver now running.
    e.driver = a->instance;
    e.time = host.now();
    e.error_code = ErrorCode;
    e.unique_id = UniqueId;
    e.path_id = PathId;
    e.target_id = TargetId;
    e.lun = Lun;
    (void)Srb;  // the address is given; the request only identifies the I/O
    host.event_log().add(std::move(e));
}

// Formats as the kernel's debug print does (512 characters at most) into the driver's output.
VOID StorPortDebugPrint(ULONG DebugPrintLevel, PCCHAR DebugMessage, ...) {
    Host& host = Host::current();
    if (DebugMessage == nullptr)
        return;
    char text[kDebugPrintLimit];
    va_list args;
    va_start(args, DebugMessage);
    // The buffer size is passed on so that a long message is cut to fit the stack buffer. The
    // argument list is used once, between va_start and va_end.
    sim::kernel::detail::format(text, sizeof text, DebugMessage, args);
    va_end(args);
    DebugLine line;
    line.channel = DebugChannel::StorPortDebugPrint;
    line.driver = host.current_driver();
    line.level = DebugPrintLevel;
    line.time = host.now();
    line.text = text;
    // The debug log keeps one record per call, so trailing line ends are dropped in whatever mix
    // they come: "ready\r\n" is stored as "ready". Line ends inside the text stay, and a message
    // of line ends alone is still added, with empty text.
    while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
        line.text.pop_back();
    host.debug().add(std::move(line));
}

VOID StorPortMoveMemory(PVOID WriteBuffer, PVOID ReadBuffer, ULONG Length) {
    // The two buffers may overlap, which memcpy would not allow.
    std::memmove(WriteBuffer, ReadBuffer, Length);
}

BOOLEAN StorPortValidateRange(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                              ULONG SystemIoBusNumber, STOR_PHYSICAL_ADDRESS IoAddress,
                              ULONG NumberOfBytes, BOOLEAN InIoSpace) {
    (void)HwDeviceExtension;
    (void)BusType;
    (void)SystemIoBusNumber;
    (void)IoAddress;
    (void)NumberOfBytes;
    (void)InIoSpace;
    // The answer does not depend on the arguments: no range is looked up or compared with the
    // adapter's resources.
    return TRUE;
}

STOR_PHYSICAL_ADDRESS StorPortConvertUlongToPhysicalAddress(ULONG_PTR UlongAddress) {
    STOR_PHYSICAL_ADDRESS address;
    address.QuadPart = static_cast<LONGLONG>(UlongAddress);
    return address;
}

ULONG StorPortConvertPhysicalAddressToUlong(STOR_PHYSICAL_ADDRESS Address) {
    // The upper 32 bits are dropped, so 0x123456000 comes back as 0x23456000. A round trip through
    // StorPortConvertUlongToPhysicalAddress keeps the value only below 4 GB.
    return Address.LowPart;
}

}  // extern "C"
