// I/O request packets: allocation and the synchronous requests the I/O manager builds, sending
// down a device stack, completion up it through the completion routines, the I/O manager's own
// completion (METHOD_BUFFERED copy-back bounded by OutputBufferLength, status block, event,
// freeing), cancellation under the cancel spin lock, and the rules Windows punishes: an IRP
// completed twice, completed with a cancel routine set or with STATUS_PENDING, returned pending
// without IoMarkIrpPending (or marked and not returned pending), sent past its last location.
#include <algorithm>
#include <cstring>
#include <new>

#include "io_internal.h"

using namespace sim;
using namespace sim::kernel::detail;

namespace sim::kernel::detail {

namespace {

constexpr CSHORT kTypeIrp = 6;

std::string hex(uint64_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes, so nothing is cut.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Used for violation texts only. Codes not listed, such as IRP_MJ_READ, share the default text.
const char* major_name(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_CLEANUP:
            return "IRP_MJ_CLEANUP";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
        case IRP_MJ_PNP:
            return "IRP_MJ_PNP";
        case IRP_MJ_POWER:
            return "IRP_MJ_POWER";
        case IRP_MJ_SYSTEM_CONTROL:
            return "IRP_MJ_SYSTEM_CONTROL";
        default:
            return "IRP_MJ_?";
    }
}

// The stack locations lie directly behind the IRP in the same allocation. Index 0 belongs to the
// lowest device and index StackCount - 1 to the device that gets the request first.
PIO_STACK_LOCATION first_location(PIRP irp) {
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// Looks the address up without dereferencing it, so stale or foreign pointers can be checked. A
// record may outlast its IRP while a dispatch routine is still running, so callers test freed as
// well as null.
IrpRecord* record_of(const void* irp) {
    auto& irps = io().irps;
    auto it = irps.find(irp);
    return it == irps.end() ? nullptr : it->second.get();
}

// Puts the IRP in its unsent state, with the current location one past the end. For a stack size
// of 2, CurrentLocation is 3 and the pointer is first + 2; the first IoCallDriver moves to 2 and
// first + 1, the second to 1 and first + 0.
void initialize_irp(PIRP irp, CHAR stack_size) {
    size_t bytes = sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION);
    std::memset(irp, 0, bytes);
    irp->Type = kTypeIrp;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = first_location(irp) + stack_size;
    InitializeListHead(&irp->ThreadListEntry);
}

// Common to IoAllocateIrp and the IoBuild calls. The built flag decides who frees the IRP: the I/O
// manager at completion if true, the caller through IoFreeIrp if false. A fault fired for
// "IoAllocateIrp" therefore makes the IoBuild calls return null too.
PIRP allocate_irp(CHAR stack_size, bool built) {
    const char* call = "IoAllocateIrp";
    Host& h = host();
    irql_at_most(call, DISPATCH_LEVEL);
    if (stack_size < 1) {
        h.violation(call, "IRP", "a stack size of " + std::to_string(int(stack_size)));
        return nullptr;
    }
    if (h.faults().fire(call))
        return nullptr;
    size_t bytes = sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(::operator new (bytes, std::align_val_t{16}));
    initialize_irp(irp, stack_size);
    // The Thread field holds a process record here rather than a thread; IoIs32bitProcess casts it
    // back.
    irp->Tail.Overlay.Thread = &current_process();
    auto record = std::make_unique<IrpRecord>();
    record->irp = irp;
    // The owner is the driver current at allocation. live_irps and free_leaked_irps go by this
    // name.
    record->owner = h.current_driver();
    record->built = built;
    io().irps.emplace(irp, std::move(record));
    return irp;
}

// Frees the memory at once but keeps the record while a dispatch call is in progress, so
// IofCallDriver can still read the pending marks and a second completion is recognised.
// IofCallDriver erases the record when the outermost call returns. With no call in progress, r
// itself is gone after this function.
void release_irp(IrpRecord* r) {
    ::operator delete (r->irp, std::align_val_t{16});
    r->freed = true;
    if (r->calls == 0)
        io().irps.erase(r->irp);
}

// The I/O manager's part once the last completion routine let the IRP go: for the requests it
// built, the status block, the METHOD_BUFFERED output, the event, and the IRP itself.
void finish_irp(IrpRecord* r) {
    PIRP irp = r->irp;
    if (!r->built) {
        host().violation("IoCompleteRequest", "IRP",
                         "an IRP from IoAllocateIrp was completed past its first stack location; "
                         "its owner must stop the completion with a routine returning "
                         "STATUS_MORE_PROCESSING_REQUIRED and free it");
        return;
    }
    void* system = irp->AssociatedIrp.SystemBuffer;
    if ((irp->Flags & IRP_BUFFERED_IO) && system != nullptr) {
        // NT_ERROR is true only for error severity, so a warning such as STATUS_BUFFER_OVERFLOW
        // still delivers its partial output. IRP_INPUT_OPERATION is set only when the caller gave
        // an output buffer of non-zero length.
        if ((irp->Flags & IRP_INPUT_OPERATION) && r->user_output != nullptr &&
            !NT_ERROR(irp->IoStatus.Status)) {
            // A driver may claim more than it was given room for: with Information 64 and an
            // output length of 16, 16 bytes are copied. The status block still reports 64.
            size_t n = std::min<size_t>(irp->IoStatus.Information, r->output_length);
            std::memcpy(r->user_output, system, n);
        }
        // The buffer was allocated with 16-byte alignment in IoBuildDeviceIoControlRequest, and
        // the aligned form of delete has to match that.
        if (irp->Flags & IRP_DEALLOCATE_BUFFER)
            ::operator delete (system, std::align_val_t{16});
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (r->iosb != nullptr)
        *r->iosb = irp->IoStatus;
    // The event pointer is read first because release_irp may destroy the record. The event is
    // signalled last, so that output and status block are in place and the IRP is gone by the time
    // a waiter sees it.
    PKEVENT event = r->event;
    release_irp(r);
    if (event != nullptr)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Allocates as many locations as the target's StackSize, one for each device from the target down,
// and writes the major function into the location the target will receive. Callers fill in the
// parameters of that same location before sending.
PIRP build_request(UCHAR major, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb) {
    if (device == nullptr || device_of(device) == nullptr) {
        host().violation("IoBuildDeviceIoControlRequest", "object",
                         "a device object that is not a live device");
        return nullptr;
    }
    PIRP irp = allocate_irp(device->StackSize, true);
    if (irp == nullptr)
        return nullptr;
    IrpRecord* r = record_of(irp);
    r->event = event;
    r->iosb = iosb;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    irp->Flags |= IRP_SYNCHRONOUS_API;
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return irp;
}

}  // namespace

// For a caller that owns its IRP and wants the final status. The event must be clear on entry,
// since a signalled state is what ends the wait.
NTSTATUS send_and_wait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, const char* what) {
    // Host-side senders keep their IRP: a completion routine on the first location stops the
    // walk there and signals the event.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            // This verdict ends the completion walk before finish_irp, so the IRP is not freed and
            // its status can still be read at the end of this function.
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        Host& h = host();
        // A driver that returned STATUS_PENDING completes from later host events, so the host is
        // run until the event is set. The state is tested again afterwards because the run can end
        // without that happening.
        h.run_until([event] { return event->Header.SignalState != 0; }, UINT64_MAX);
        if (event->Header.SignalState == 0) {
            h.violation(what, "IRP", "a pending request was never completed");
            return STATUS_PENDING;
        }
    }
    return irp->IoStatus.Status;
}

}  // namespace sim::kernel::detail

extern "C" PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN) {
    return allocate_irp(StackSize, false);
}

extern "C" void IoFreeIrp(PIRP Irp) {
    const char* call = "IoFreeIrp";
    IrpRecord* r = record_of(Irp);
    if (r == nullptr || r->freed) {
        host().violation(call, "IRP",
                         "IRP " + hex(reinterpret_cast<uintptr_t>(Irp)) +
                             " is not one the I/O manager allocated, or was freed already");
        return;
    }
    if (r->built) {
        host().violation(call, "IRP",
                         "the IRP was built by IoBuild*Request: the I/O manager frees it at "
                         "completion");
        return;
    }
    // A completion routine may free the IRP although the dispatch calls below it have not
    // returned: completed is already true while the routines run, so this check lets it through.
    // An IRP that is sent and not completed is refused.
    if (r->calls > 0 && !r->completed) {
        host().violation(call, "IRP", "the IRP is still with a driver (sent and not completed)");
        return;
    }
    release_irp(r);
}

extern "C" void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    IrpRecord* r = record_of(Irp);
    if (r == nullptr || r->freed) {
        host().violation("IoReuseIrp", "IRP", "not an IRP the I/O manager knows");
        return;
    }
    // initialize_irp zeroes the header and all stack locations, so the thread is saved around it.
    // The completed flag and pending marks live in the record and are cleared separately;
    // otherwise the next completion would count as the second one.
    PVOID thread = Irp->Tail.Overlay.Thread;
    initialize_irp(Irp, Irp->StackCount);
    Irp->Tail.Overlay.Thread = thread;
    Irp->IoStatus.Status = Iostatus;
    r->completed = false;
    r->pending_marks = 0;
}

extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                              PVOID InputBuffer, ULONG InputBufferLength,
                                              PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock) {
    const char* call = "IoBuildDeviceIoControlRequest";
    irql_at_most(call, PASSIVE_LEVEL);
    // The transfer method is the low two bits of the control code. For 0x222000 they are 0,
    // METHOD_BUFFERED.
    ULONG method = IoControlCode & 3;
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        host().warn(call, "direct-I/O control codes need MDLs, which this host does not model");
        return nullptr;
    }
    PIRP irp = build_request(
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL,
        DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    sl->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    sl->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (method == METHOD_BUFFERED) {
        // One buffer serves both directions, so it has the size of the larger: 40 bytes of input
        // and 16 of output give 40. The driver finds its input there and writes its output over
        // it. With both lengths zero, SystemBuffer stays null.
        size_t length = std::max(InputBufferLength, OutputBufferLength);
        if (length != 0) {
            void* system = ::operator new (length, std::align_val_t{16});
            // Zeroing first means that bytes beyond the input, which a driver may claim as output
            // without writing them, reach the caller as zeros.
            std::memset(system, 0, length);
            if (InputBuffer != nullptr && InputBufferLength != 0)
                std::memcpy(system, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = system;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer != nullptr && OutputBufferLength != 0)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        // The copy-back in finish_irp works from these two fields of the record, not from the
        // stack location, which drivers can change.
        IrpRecord* r = record_of(irp);
        r->user_output = OutputBuffer;
        r->output_length = OutputBufferLength;
    } else {
        // Only METHOD_NEITHER gets here: the caller's own pointers are passed through, and nothing
        // is copied in either direction.
        sl->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    }
    irp->UserBuffer = OutputBuffer;
    return irp;
}

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
                                             PVOID Buffer, ULONG Length,
                                             PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock) {
    irql_at_most("IoBuildSynchronousFsdRequest", PASSIVE_LEVEL);
    PIRP irp = build_request(static_cast<UCHAR>(MajorFunction), DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr)
        return nullptr;
    // Read and write share the layout of Length and ByteOffset, so the Read member serves for
    // both. A null offset leaves ByteOffset at zero. Buffer goes into UserBuffer as it is, without
    // a system buffer; for other major functions Buffer, Length and StartingOffset are ignored.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
        sl->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr)
            sl->Parameters.Read.ByteOffset = *StartingOffset;
        irp->UserBuffer = Buffer;
    }
    return irp;
}

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const char* call = "IoCallDriver";
    Host& h = host();
    irql_at_most(call, DISPATCH_LEVEL);
    IrpRecord* r = record_of(Irp);
    if (r == nullptr || r->freed) {
        h.violation(call, "IRP",
                    "IRP " + hex(reinterpret_cast<uintptr_t>(Irp)) +
                        " is not one the I/O manager allocated, or was freed");
        return STATUS_INVALID_PARAMETER;
    }
    DeviceRecord* device = device_of(DeviceObject);
    DriverRecord* driver = device != nullptr ? driver_of(DeviceObject->DriverObject) : nullptr;
    if (driver == nullptr) {
        h.violation(call, "object", "the target is not a live device of a loaded driver");
        return STATUS_INVALID_PARAMETER;
    }
    // CurrentLocation counts down from StackCount + 1, and 1 is the lowest device's location, so a
    // further send would step in front of the array. This happens when a stack is deeper than the
    // size the IRP was allocated with.
    if (Irp->CurrentLocation <= 1) {
        h.violation(call, "IRP",
                    "no stack location left for the device (the IRP has " +
                        std::to_string(int(Irp->StackCount)) + ")");
        return STATUS_INVALID_PARAMETER;
    }
    Irp->CurrentLocation--;
    PIO_STACK_LOCATION sl = --Irp->Tail.Overlay.CurrentStackLocation;
    sl->DeviceObject = DeviceObject;
    UCHAR major = sl->MajorFunction;
    // Worked out before the dispatch, because the IRP and its locations may be freed by the time
    // the driver returns.
    size_t index = static_cast<size_t>(sl - first_location(Irp));
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    // Counts the dispatch calls in progress on this IRP; a filter that forwards to a lower driver
    // makes it 2. While it is above zero, release_irp keeps the record, so r stays valid after the
    // dispatch.
    ++r->calls;
    NTSTATUS status = call_driver(driver, call, [&] { return dispatch(DeviceObject, Irp); });
    --r->calls;
    // The mark can be in two places. If the IRP has passed this location on its way up,
    // IofCompleteRequest has saved it in pending_marks; if the IRP still exists, the location's
    // own Control flag counts too. Once it is freed, sl must not be read.
    bool marked = index < 64 && ((r->pending_marks >> index) & 1) != 0;
    if (!r->freed)
        marked = marked || (sl->Control & SL_PENDING_RETURNED) != 0;
    std::string who = driver->name + "'s dispatch routine for " + major_name(major);
    if (status == STATUS_PENDING && !marked) {
        h.violation(call, "IRP pending", who + " returned STATUS_PENDING without IoMarkIrpPending");
    } else if (status != STATUS_PENDING && marked) {
        h.violation(call, "IRP pending",
                    who + " marked the IRP pending and returned " + hex(uint32_t(status)));
    }
    // Finishes what release_irp put off: only the outermost call, where calls is back to 0, drops
    // the record of a freed IRP.
    if (r->freed && r->calls == 0)
        io().irps.erase(Irp);
    return status;
}

extern "C" void IofCompleteRequest(PIRP Irp, CHAR) {
    const char* call = "IoCompleteRequest";
    Host& h = host();
    irql_at_most(call, DISPATCH_LEVEL);
    IrpRecord* r = record_of(Irp);
    // Tested before the freed check, since an IRP completed by the I/O manager is both completed
    // and freed, and the message should name the double completion.
    if (r != nullptr && r->completed) {
        h.violation(call, "IRP completed twice", "the IRP was completed already");
        return;
    }
    if (r == nullptr || r->freed) {
        h.violation(call, "IRP",
                    "IRP " + hex(reinterpret_cast<uintptr_t>(Irp)) +
                        " is not one the I/O manager knows (completed and freed already?)");
        return;
    }
    if (Irp->CancelRoutine != nullptr) {
        h.violation(call, "IRP cancel routine",
                    "completed with its cancel routine still set (IoSetCancelRoutine(Irp, NULL) "
                    "first)");
        // Completion carries on after the report, so the leftover routine is removed to keep a
        // later IoCancelIrp from calling it.
        IoSetCancelRoutine(Irp, nullptr);
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        h.violation(call, "IRP", "completed with the status STATUS_PENDING");
    if (Irp->CurrentLocation > Irp->StackCount) {
        h.violation(call, "IRP", "completed before it was sent to any driver");
        return;
    }
    r->completed = true;
    PIO_STACK_LOCATION base = first_location(Irp);
    // Walks from the location of the completing driver up to the top. With two locations and the
    // lower driver completing, CurrentLocation goes 1, 2, 3 and the loop ends. Each location holds
    // the completion routine registered by the sender above it.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION sl = Irp->Tail.Overlay.CurrentStackLocation;
        size_t index = static_cast<size_t>(sl - base);
        Irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) != 0;
        // Saved in the record because the IRP may be freed before the matching IofCallDriver gets
        // to check what its driver returned. The marks are a 64-bit mask, hence the limit on
        // index.
        if (Irp->PendingReturned && index < 64)
            r->pending_marks |= uint64_t{1} << index;
        PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
        PVOID context = sl->Context;
        UCHAR control = sl->Control;
        sl->CompletionRoutine = nullptr;
        sl->Context = nullptr;
        // The IRP moves up before the routine is called, so the routine sees its own driver's
        // location as the current one and an IoMarkIrpPending there marks that location. Routine,
        // context and flags were read beforehand.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        NTSTATUS status = Irp->IoStatus.Status;
        // The three flags are independent: a cancelled IRP with a success status, for example,
        // still invokes a routine registered only for cancel.
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                   (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // The routine gets the device of the location it was registered from. A sender that
            // used the topmost location has none of its own, so device is null and the driver is
            // looked up by the name of the IRP's owner.
            bool above = Irp->CurrentLocation <= Irp->StackCount;
            PDEVICE_OBJECT device =
                above ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
            DriverRecord* driver =
                device != nullptr ? driver_of(device->DriverObject) : current_driver_record();
            for (auto& d : io().drivers) {
                if (device == nullptr && d->name == r->owner)
                    driver = d.get();
            }
            NTSTATUS verdict = call_driver(driver, "completion routine",
                                           [&] { return routine(device, Irp, context); });
            if (verdict == STATUS_MORE_PROCESSING_REQUIRED) {
                // The routine may have freed the IRP, and the record with it. The lookup by
                // address comes first, so r is dereferenced only if it is still the registered
                // record. Clearing completed allows the owner to complete the IRP again later.
                if (record_of(Irp) == r && !r->freed)
                    r->completed = false;  // the routine's owner takes the IRP back
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // No routine ran, so the mark is passed on to the location above. A driver that
            // forwards without a routine and returns the lower STATUS_PENDING needs it to satisfy
            // the check in IofCallDriver. At the top there is no location left to mark.
            IoMarkIrpPending(Irp);
        }
    }
    finish_irp(r);
}

extern "C" void IoAcquireCancelSpinLock(PKIRQL Irql) {
    *Irql = KeAcquireSpinLockRaiseToDpc(&io().cancel_lock);
}

extern "C" void IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&io().cancel_lock, Irql);
}

extern "C" BOOLEAN IoCancelIrp(PIRP Irp) {
    const char* call = "IoCancelIrp";
    irql_at_most(call, DISPATCH_LEVEL);
    IrpRecord* r = record_of(Irp);
    if (r == nullptr || r->freed) {
        host().violation(call, "IRP", "not an IRP the I/O manager knows");
        return FALSE;
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    // Swaps the routine out under the cancel lock, so it runs at most once and the IRP no longer
    // has one set when the routine completes it. If there was none, Cancel stays TRUE but the IRP
    // is left to its driver, and the result is FALSE.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine is entered with the lock held and must release it with this IRQL. It may
    // also complete and free the IRP, so Irp is not touched after the call.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                : nullptr;
    DriverRecord* driver = device != nullptr ? driver_of(device->DriverObject) : nullptr;
    call_driver(driver, "cancel routine", [&] { routine(device, Irp); });
    return TRUE;
}

extern "C" BOOLEAN IoIs32bitProcess(PIRP Irp) {
    const ProcessRecord* p = Irp != nullptr && Irp->Tail.Overlay.Thread != nullptr
                                 ? static_cast<const ProcessRecord*>(Irp->Tail.Overlay.Thread)
                                 : &current_process();
    return p->wow64 ? TRUE : FALSE;
}

// ---- the host-side API ----------------------------------------------------------------------

namespace sim::kernel {

// The built IRP holds plain pointers to event and iosb, so a State has to stay alive until its
// request completes. done and result are filled in for requests that fail without the I/O
// manager's completion; otherwise the outcome is read from event and iosb.
struct DeviceRequest::State {
    KEVENT event{};
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
    bool done = false;
    IoctlResult result;
    void* output = nullptr;
    size_t output_length = 0;
};

DeviceRequest::~DeviceRequest() = default;

bool DeviceRequest::done() const {
    return state_->done || state_->event.Header.SignalState != 0;
}

IoctlResult DeviceRequest::result() const {
    // While the request is pending this is the untouched default result, so callers check done()
    // first. After completion, returned is capped at the output length, as the copy-back is: a
    // claim of 64 with room for 16 gives 16. An error status gives 0.
    IoctlResult r = state_->result;
    if (!state_->done && state_->event.Header.SignalState != 0) {
        r.status = state_->iosb.Status;
        r.returned = NT_ERROR(r.status)
                         ? 0
                         : std::min<size_t>(state_->iosb.Information, state_->output_length);
    }
    return r;
}

_IRP* DeviceRequest::irp() const {
    // The I/O manager frees the IRP when it completes, so the pointer is handed out only before
    // that.
    return done() ? nullptr : state_->irp;
}

std::unique_ptr<DeviceRequest> start_device_control(Host& h, uint64_t handle,
                                                    const IoctlRequest& request) {
    auto req = std::unique_ptr<DeviceRequest>(new DeviceRequest());
    req->state_ = std::make_shared<DeviceRequest::State>();
    DeviceRequest::State& s = *req->state_;
    // A notification event stays signalled, so done() and result() can be asked any number of
    // times.
    KeInitializeEvent(&s.event, NotificationEvent, FALSE);
    FileRecord* f = file_of(reinterpret_cast<const void*>(handle));
    if (f == nullptr) {
        s.done = true;
        s.result.status = STATUS_INVALID_HANDLE;
        return req;
    }
    // The handle refers to the device that was opened, but requests enter at the top of the stack,
    // whose StackSize also covers the filters.
    PDEVICE_OBJECT top = f->device->object;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    s.output_length = request.output_length;
    PIRP irp = IoBuildDeviceIoControlRequest(
        request.code, top, const_cast<void*>(request.input),
        static_cast<ULONG>(request.input_length), request.output,
        static_cast<ULONG>(request.output_length), FALSE, &s.event, &s.iosb);
    if (irp == nullptr) {
        s.done = true;
        s.result.status = STATUS_INSUFFICIENT_RESOURCES;
        return req;
    }
    ProcessScope scope(h, requesting_process(request.requestor_mode));
    // The builder assumes a kernel-mode sender, so the mode and the requesting process are
    // overwritten before the IRP is sent. After IoCallDriver the IRP may be gone, and only the
    // event is consulted.
    irp->RequestorMode = request.requestor_mode;
    irp->Tail.Overlay.Thread = &current_process();
    irp->Tail.Overlay.OriginalFileObject = f->object;
    IoGetNextIrpStackLocation(irp)->FileObject = f->object;
    s.irp = irp;
    NTSTATUS status = IoCallDriver(top, irp);
    if (status != STATUS_PENDING && s.event.Header.SignalState == 0) {
        // Completed synchronously without reaching the I/O manager's part: not possible for a
        // built request unless the driver never completed it.
        host().violation(
            "DeviceIoControl", "IRP",
            "the driver returned " + std::to_string(status) + " without completing the request");
        s.done = true;
        s.result.status = status;
    }
    return req;
}

IoctlResult device_control(Host& h, uint64_t handle, const IoctlRequest& request) {
    std::unique_ptr<DeviceRequest> req = start_device_control(h, handle, request);
    // A request the driver completed at once skips the run. Otherwise virtual time advances until
    // it is done, and a run that ends without that is reported.
    if (!req->done())
        h.run_until([&] { return req->done(); }, UINT64_MAX);
    if (!req->done()) {
        h.violation("DeviceIoControl", "IRP", "a pending request was never completed");
        return IoctlResult{STATUS_PENDING, 0};
    }
    return req->result();
}

void detail::free_leaked_irps(std::string_view driver) {
    // Collected first and released afterwards, because release_irp can erase from the map being
    // walked.
    std::vector<IrpRecord*> leaked;
    for (auto& [irp, r] : io().irps) {
        if (!r->freed && r->owner == driver)
            leaked.push_back(r.get());
    }
    for (IrpRecord* r : leaked)
        release_irp(r);
}

size_t live_irps(Host&, std::string_view driver) {
    size_t n = 0;
    for (auto& [irp, r] : io().irps) {
        // Freed IRPs whose record is still kept for a dispatch call in progress are not counted.
        if (!r->freed && r->owner == driver)
            ++n;
    }
    return n;
}

}  // namespace sim::kernel
