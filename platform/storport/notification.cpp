// StorPortNotification: decodes each notification's arguments and hands it to the part of the
// port that owns it (completion, timer, DPCs, locks, passive initialisation, rescans, state
// changes, tracing, WMI events).
#include <cstdarg>

#include "event_log.h"
#include "port_internal.h"

using namespace sim;
using namespace sim::storport;
using namespace sim::storport::detail;

namespace {

const char* kCall = "StorPortNotification";

// The driver a notification without an adapter belongs to: the one in DriverEntry, else the
// one whose code is running.
DriverRecord* driver_of_context() {
    if (DriverRecord* d = driver_in_entry())
        return d;
    const std::string& current = Host::current().current_driver();
    for (auto& m : port().miniports) {
        // The instance name alone is not enough: a record that is no longer loaded is passed over,
        // and without a match the caller gets null.
        if (m->record().instance == current && m->record().loaded)
            return &m->record();
    }
    return nullptr;
}

// Serves the three trace operations for one driver, found through the adapter or, without one,
// through the running code. The address of the driver's trace_handle serves as the registration
// token: Register hands it out, and Message and Unregister take effect only when it comes back.
void trace_notification(AdapterRecord* a, PSTOR_TRACE_NOTIFICATION n) {
    Host& host = Host::current();
    DriverRecord* d = a != nullptr ? a->driver : driver_of_context();
    // The Size test comes before any other field of the structure is read; the null test must
    // stand first in the chain.
    if (n == nullptr || n->Size < sizeof(STOR_TRACE_NOTIFICATION) || d == nullptr) {
        host.violation("StorPortNotification(TraceNotification)", "bad arguments",
                       "no valid STOR_TRACE_NOTIFICATION");
        return;
    }
    switch (n->Operation) {
        case StorTraceRegister:
            if (!(d->port_version_flags & SP_VER_TRACE_SUPPORT)) {
                n->Registration = nullptr;  // the port offers no software tracing
                return;
            }
            d->trace_registered = true;
            d->trace_cleanup = n->CleanupRoutine;
            d->trace_driver_object = n->DriverObject;
            n->Registration = &d->trace_handle;
            return;
        case StorTraceMessage: {
            // A message sent before registration, after unregistration or with another token is
            // dropped without a violation.
            if (!d->trace_registered || n->Registration != &d->trace_handle)
                return;
            DebugLine line;
            line.channel = DebugChannel::Trace;
            line.driver = d->instance;
            line.level = n->Level;
            line.time = host.now();
            line.text = n->Text != nullptr ? n->Text : "";
            // Trailing line ends are removed because each message becomes one debug line:
            // "ready\r\n" is stored as "ready". Line breaks inside the text stay.
            while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r'))
                line.text.pop_back();
            host.debug().add(std::move(line));
            return;
        }
        case StorTraceUnregister:
            if (n->Registration == &d->trace_handle) {
                d->trace_registered = false;
                d->trace_cleanup = nullptr;
            }
            return;
    }
    // Each known operation returns from the switch, so only an unknown one gets here.
    host.violation("StorPortNotification(TraceNotification)", "bad arguments",
                   "unknown trace operation");
}

}  // namespace

// The variable arguments carry no type information, so each case must pull them in the order and
// with the promoted types the notification defines. One wrong or missing va_arg shifts all that
// follow it.
extern "C" VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType,
                                     PVOID HwDeviceExtension, ...) {
    Host& host = Host::current();
    va_list args;
    va_start(args, HwDeviceExtension);
    AdapterRecord* a = nullptr;
    // Only a trace notification may come without an extension, as a driver can trace before it has
    // an adapter. The lookup is skipped then because adapter_of would report the null extension as
    // a violation.
    if (NotificationType != TraceNotification || HwDeviceExtension != nullptr) {
        a = adapter_of(kCall, HwDeviceExtension);
    }
    // adapter_of has already reported the unknown extension. Past this point the adapter can be
    // null only for TraceNotification, which is why the other cases may dereference it.
    if (a == nullptr && NotificationType != TraceNotification) {
        va_end(args);
        return;
    }
    switch (NotificationType) {
        case RequestComplete:
            complete_from_miniport(*a, va_arg(args, PSCSI_REQUEST_BLOCK));
            break;
        case NextRequest:
        case NextLuRequest:
            break;  // Storport does not wait for these
        case ResetDetected:
            ++a->counters.resets_detected;
            break;
        case BusChangeDetected: {
            // A UCHAR passed through an ellipsis arrives as int, so it is read as int and cut back
            // to eight bits.
            int path = va_arg(args, int) & 0xFF;  // Storport rescans every bus
            log_call(*a, CallKind::BusChangeDetected, std::nullopt, static_cast<uint64_t>(path));
            ++a->counters.bus_changes;
            schedule_rescan(*a);
            break;
        }
        case RequestTimerCall: {
            // Each argument is read in its own statement: C++ does not fix the order in which a
            // call's arguments are evaluated, so two va_arg reads inside one call could be
            // swapped.
            auto routine = va_arg(args, PHW_TIMER);
            ULONG microseconds = va_arg(args, ULONG);
            request_timer(*a, routine, microseconds);
            break;
        }
        case WMIEvent: {
            PVOID event = va_arg(args, PVOID);
            int path = va_arg(args, int) & 0xFF;
            int target = 0;
            int lun = 0;
            // With path 0xFF the event belongs to the whole adapter and no target or LUN follows.
            // Reading them anyway would run past the caller's arguments; the hook gets 0 for both.
            if (path != 0xFF) {
                target = va_arg(args, int) & 0xFF;
                lun = va_arg(args, int) & 0xFF;
            }
            Port& p = Port::of(host);
            if (p.on_wmi_event) {
                p.on_wmi_event(*a->face, static_cast<uint8_t>(path), static_cast<uint8_t>(target),
                               static_cast<uint8_t>(lun), event);
            }
            break;
        }
        case WMIReregister: {
            Port& p = Port::of(host);
            if (p.on_wmi_reregister)
                p.on_wmi_reregister(*a->face);
            break;
        }
        case TraceNotification:
            trace_notification(a, va_arg(args, PSTOR_TRACE_NOTIFICATION));
            break;
        case GetExtendedFunctionTable: {
            PVOID* table = va_arg(args, PVOID*);
            if (table != nullptr)
                *table = &port().extended_function_table;
            break;
        }
        case EnablePassiveInitialization: {
            auto routine = va_arg(args, PHW_PASSIVE_INITIALIZE_ROUTINE);
            PBOOLEAN accepted = va_arg(args, PBOOLEAN);
            // Accepted only while the adapter is in its Initialize phase and outside dump mode.
            // The fault check stands last so that it is consulted only for a call that would
            // otherwise succeed.
            bool ok = a->phase == Phase::Initialize && !a->dump_mode && routine != nullptr &&
                      !host.faults().fire("StorPortEnablePassiveInitialization");
            if (ok)
                a->passive_routine = routine;
            // The caller may pass null for the answer; the routine is stored either way.
            if (accepted != nullptr)
                *accepted = ok ? TRUE : FALSE;
            break;
        }
        case InitializeDpc: {
            auto dpc = va_arg(args, PSTOR_DPC);
            auto routine = va_arg(args, PHW_DPC_ROUTINE);
            initialize_dpc(*a, dpc, routine);
            break;
        }
        case IssueDpc: {
            auto dpc = va_arg(args, PSTOR_DPC);
            PVOID argument1 = va_arg(args, PVOID);
            PVOID argument2 = va_arg(args, PVOID);
            PBOOLEAN queued = va_arg(args, PBOOLEAN);
            // The result tells the miniport whether the DPC was queued, and is written only if it
            // supplied a place for it.
            bool ok = issue_dpc(*a, dpc, argument1, argument2);
            if (queued != nullptr)
                *queued = ok ? TRUE : FALSE;
            break;
        }
        case AcquireSpinLock: {
            // The lock type is an enumeration and travels as int. The pointers after it are read
            // in order: the context first, then the handle that ReleaseSpinLock passes back.
            auto lock = static_cast<STOR_SPINLOCK>(va_arg(args, int));
            PVOID context = va_arg(args, PVOID);
            auto handle = va_arg(args, PSTOR_LOCK_HANDLE);
            acquire_spin_lock(a, lock, context, handle);
            break;
        }
        case ReleaseSpinLock:
            release_spin_lock(a, va_arg(args, PSTOR_LOCK_HANDLE));
            break;
        case StateChangeDetected: {
            // Six arguments are taken one by one before the call, again so that their order is
            // fixed.
            ULONG entity = va_arg(args, ULONG);
            auto address = va_arg(args, PSTOR_ADDRESS);
            ULONG attributes = va_arg(args, ULONG);
            auto routine = va_arg(args, PHW_STATE_CHANGE);
            PVOID context = va_arg(args, PVOID);
            PULONG status = va_arg(args, PULONG);
            state_change(*a, entity, address, attributes, routine, context, status);
            break;
        }
        default:
            host.violation(kCall, "unsupported notification",
                           "notification type " +
                               std::to_string(static_cast<int>(NotificationType)) +
                               " is not one Storport handles");
            break;
    }
    va_end(args);
}
