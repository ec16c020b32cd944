// The I/O manager with host-side drivers: device objects and their names, links and stacks,
// IRP round trips through completion routines, the synchronous requests and their copy-back,
// the IRP rules (twice, pending without the mark, cancel routine left set, leak at unload),
// cancellation, waits on virtual time and kernel DPCs.
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "event_log.h"
#include "kernel.h"
#include "testing.h"

#include <wdm.h>

namespace {

using sim::kernel::create_host_driver;

class IoTest : public sim::testing::HostTest {
  protected:
    // RtlInitUnicodeString stores the pointer and does not copy the characters, so text must
    // outlive the returned string; the literals passed in this suite do. A null text gives an
    // empty string.
    UNICODE_STRING name(const char16_t* text) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, text);
        return s;
    }
    // Creates a device that is ready to be opened. A null text creates it without a name, which is
    // enough for tests that hold the device pointer and send IRPs to it directly.
    PDEVICE_OBJECT make_device(PDRIVER_OBJECT driver, const char16_t* text, ULONG extension = 0) {
        UNICODE_STRING n = name(text);
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, extension, text != nullptr ? &n : nullptr,
                                 FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        // IoCreateDevice leaves DO_DEVICE_INITIALIZING set, and a device with that flag is refused
        // on open (see DeviceStillInitialisingCannotBeOpened), so it is cleared here on behalf of
        // the host-side driver.
        if (device != nullptr)
            device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }
};

// ---- dispatch routines of the host-side drivers ------------------------------------------------

NTSTATUS complete_success(PDEVICE_OBJECT, PIRP irp) {
    // The status block has to be filled in before IoCompleteRequest. Completion copies it out to
    // the sender and may free the IRP, so a dispatch routine must not touch irp after that call.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Writes 16 bytes 0..15 into the system buffer and claims 64 returned, more than any caller's
// output buffer here.
NTSTATUS fill_buffer(PDEVICE_OBJECT, PIRP irp) {
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The loop is bounded by the caller's output length, not by the size of the system buffer,
    // which is the larger of input and output. With a length of 16 the bytes become 1 to 16; with
    // 0 nothing is written.
    ULONG room = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    for (ULONG i = 0; i < room; ++i)
        out[i] = static_cast<UCHAR>(i + 1);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 64;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The IRP that hold_pending is keeping, or null. It is a bare pointer to a request the I/O manager
// frees at completion, so cancel_held clears it before completing.
PIRP g_held = nullptr;

// Runs with the cancel spin lock held by IoCancelIrp, which saved the previous IRQL in CancelIrql.
// The lock is released first, because CancelIrql lives in the IRP and completing may free it.
void cancel_held(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    g_held = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Marks the IRP before returning STATUS_PENDING, as IofCallDriver demands, and installs a cancel
// routine so that IoCancelIrp has a way to finish the request. Nothing else completes it.
NTSTATUS hold_pending(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel_held);
    g_held = irp;
    return STATUS_PENDING;
}

// Breaks the pending rule: the request is completed, but STATUS_PENDING is returned for a stack
// location that was never marked.
NTSTATUS pending_unmarked(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

// The second call passes an IRP that the first has already freed. It is still recognised because
// the record of an IRP is kept while a dispatch routine is running on it.
NTSTATUS complete_twice(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// cancel_held serves here as a non-null pointer to leave behind; it is not called, since
// completion reports the leftover routine and clears it.
NTSTATUS complete_with_cancel_routine(PDEVICE_OBJECT, PIRP irp) {
    IoSetCancelRoutine(irp, cancel_held);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// A filter: forwards with a completion routine that counts and adds 0x100 to Information.
int g_completions = 0;
NTSTATUS count_completion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    ++*static_cast<int*>(context);
    irp->IoStatus.Information += 0x100;
    // Once a completion routine is invoked, passing the pending mark upward is its own job;
    // IofCompleteRequest does that only for locations whose routine was not invoked. Without this
    // line a pending answer from below would reach the filter's location unmarked.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// The device forward_down sends to. A test has to set it before the first request reaches the
// filter.
PDEVICE_OBJECT g_lower = nullptr;
NTSTATUS forward_down(PDEVICE_OBJECT, PIRP irp) {
    // The copy must come before IoSetCompletionRoutine, because it clears the next location's
    // control flags and would wipe out the invoke flags. The three TRUE arguments ask for the
    // routine on success, on error and on cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, count_completion, &g_completions, TRUE, TRUE, TRUE);
    return IoCallDriver(g_lower, irp);
}

// Completes at once, so count_completion runs inside this IoCompleteRequest call, before the
// IoCallDriver in forward_down has returned.
NTSTATUS lower_answer(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 7;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// ---- objects -----------------------------------------------------------------------------------

TEST_F(IoTest, DeviceNamesAndLinksCollideCaseInsensitivelyAndGoWithTheDevice) {
    PDRIVER_OBJECT driver = create_host_driver(host, "hostdrv");
    PDEVICE_OBJECT device = make_device(driver, u"\\Device\\Widget0");
    ASSERT_NE(device, nullptr);
    UNICODE_STRING same = name(u"\\DEVICE\\widget0");
    PDEVICE_OBJECT second = nullptr;
    // The two names differ only in case, so the second creation has to collide, and the output
    // pointer must stay null.
    EXPECT_EQ(IoCreateDevice(driver, 0, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    UNICODE_STRING link = name(u"\\DosDevices\\Widget0");
    UNICODE_STRING target = name(u"\\Device\\Widget0");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_TRUE(host.devices().exists("\\dosdevices\\WIDGET0"));
    EXPECT_EQ(driver->DeviceObject, device);
    EXPECT_EQ(device->StackSize, 1);
    IoDeleteDevice(device);
    EXPECT_FALSE(host.devices().exists("\\Device\\Widget0"));
    EXPECT_EQ(driver->DeviceObject, nullptr);
    // The link is an object of its own: it outlives the device it points to and is deleted
    // separately, once.
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, GetDeviceObjectPointerOpensTheTopOfTheStackAndFailsOnceTheDeviceIsGone) {
    PDRIVER_OBJECT driver = create_host_driver(host, "hostdrv");
    // Opening a device by name and dropping the last reference to the file object send requests to
    // the driver, so create, cleanup and close all need an answer.
    driver->MajorFunction[IRP_MJ_CREATE] = complete_success;
    driver->MajorFunction[IRP_MJ_CLEANUP] = complete_success;
    driver->MajorFunction[IRP_MJ_CLOSE] = complete_success;
    PDEVICE_OBJECT lower = make_device(driver, u"\\Device\\Port7");
    PDEVICE_OBJECT upper = make_device(driver, nullptr);
    // Attaching returns the device directly below, here lower, and sets the upper stack size to
    // one more than that device's: 1 + 1 = 2.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    EXPECT_EQ(upper->StackSize, 2);
    UNICODE_STRING n = name(u"\\Device\\Port7");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT top = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&n, FILE_ALL_ACCESS, &file, &top), STATUS_SUCCESS);
    // The name belongs to lower, yet requests must enter at the top of the stack. The call
    // therefore returns upper as the target while the file object still refers to lower.
    EXPECT_EQ(top, upper);
    EXPECT_EQ(file->DeviceObject, lower);
    ObDereferenceObject(file);
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
    EXPECT_EQ(IoGetDeviceObjectPointer(&n, FILE_ALL_ACCESS, &file, &top),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // file still held the earlier pointer, so this shows that a failed open clears the output
    // instead of leaving it stale.
    EXPECT_EQ(file, nullptr);
}

TEST_F(IoTest, DeviceStillInitialisingCannotBeOpened) {
    PDRIVER_OBJECT driver = create_host_driver(host, "hostdrv");
    UNICODE_STRING n = name(u"\\Device\\Fresh");
    PDEVICE_OBJECT device = nullptr;
    // Calls IoCreateDevice directly because make_device would clear the initialising flag that
    // this test depends on.
    ASSERT_EQ(IoCreateDevice(driver, 32, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    EXPECT_NE(device->DeviceExtension, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(device->DeviceExtension) % 16, 0u);
    EXPECT_EQ(sim::kernel::open_device(host, "\\Device\\Fresh", KernelMode).status,
              STATUS_NO_SUCH_DEVICE);
    IoDeleteDevice(device);
}

// ---- IRPs --------------------------------------------------------------------------------------

TEST_F(IoTest, CompletionRoutineSeesTheLowerAnswerOnTheWayUp) {
    PDRIVER_OBJECT driver = create_host_driver(host, "hostdrv");
    PDEVICE_OBJECT lower = make_device(driver, nullptr);
    PDRIVER_OBJECT filter = create_host_driver(host, "filter");
    filter->MajorFunction[IRP_MJ_DEVICE_CONTROL] = forward_down;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = lower_answer;
    PDEVICE_OBJECT upper = make_device(filter, nullptr);
    // After attaching, upper has a stack size of 2, so the request built for it has one location
    // for the filter and one for the lower driver.
    IoAttachDeviceToDeviceStack(upper, lower);
    g_lower = lower;
    // The counter is a global that forward_down passes as context, so it has to be reset before
    // the request is sent.
    g_completions = 0;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, upper, nullptr, 0, nullptr, 0, FALSE, &event,
                                             &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->RequestorMode, KernelMode);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(g_completions, 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 0x107u);  // the lower answer plus the filter's mark
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(sim::kernel::live_irps(host, ""), 0u);  // freed by the I/O manager at completion
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
}

// The copy back into the caller's buffer is bounded by its OutputBufferLength, whatever
// Information the driver claims.
TEST_F(IoTest, BufferedOutputIsCopiedBackNoFurtherThanTheOutputLength) {
    PDRIVER_OBJECT driver = create_host_driver(host, "hostdrv");
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = fill_buffer;
    PDEVICE_OBJECT device = make_device(driver, nullptr);
    // The input is 40 bytes, so the system buffer is 40 bytes in each round while the driver
    // claims 64. The copy is min(64, room): nothing for 0, one byte for 1, 16 for 16. The 0xEE
    // fill reveals a write past room.
    for (ULONG room : {0u, 1u, 16u}) {
        std::vector<UCHAR> out(32, 0xEE);
        UCHAR in[40] = {};
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, in, sizeof in, out.data(), room,
                                                 FALSE, &event, &iosb);
        ASSERT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 64u);
        for (ULONG i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], i < room ? i + 1 : 0xEE) << "room " << room << " byte " << i;
    }
    IoDeleteDevice(device);
}

// One broken rule: a dispatch routine that breaks it and the text expected in the violation it
// causes.
struct RuleCase {
    const char* name;
    PDRIVER_DISPATCH dispatch;
    const char* violation;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case by name instead
// of dumping its bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class IrpRules : public IoTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(IrpRules, BrokenRuleFailsWithItsMessage) {
    PDRIVER_OBJECT driver = create_host_driver(host, "rulebreaker");
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = GetParam().dispatch;
    PDEVICE_OBJECT device = make_device(driver, nullptr);
    // The expectation is set before the request is sent, because the violation is raised inside
    // IoCallDriver.
    ExpectViolation(GetParam().violation);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(0x222000, device, nullptr, 0, nullptr, 0, FALSE,
                                             &event, &iosb);
    IoCallDriver(device, irp);
    IoDeleteDevice(device);
}

INSTANTIATE_TEST_SUITE_P(
    Io, IrpRules,
    ::testing::Values(
        RuleCase{"Twice", complete_twice, "IoCompleteRequest: IRP completed twice"},
        RuleCase{"PendingUnmarked", pending_unmarked,
                 "rulebreaker's dispatch routine for IRP_MJ_DEVICE_CONTROL returned STATUS_PENDING "
                 "without IoMarkIrpPending"},
        RuleCase{"CancelRoutineLeftSet", complete_with_cancel_routine,
                 "completed with its cancel routine still set"}),
    sim::testing::PrintedName());

TEST_F(IoTest, IrpLeftAllocatedIsReportedAtUnload) {
    PDRIVER_OBJECT driver = create_host_driver(host, "leaker");
    {
        // The IRP is charged to whichever driver is current at allocation. The scope makes that
        // "leaker", and it ends before the unload.
        sim::DriverScope scope(host, "leaker");
        ASSERT_NE(IoAllocateIrp(2, FALSE), nullptr);
    }
    EXPECT_EQ(sim::kernel::live_irps(host, "leaker"), 1u);
    ExpectViolation("leaker: driver unload: IRP leak: 1 IRP(s) allocated and not freed");
    sim::kernel::unload_driver(host, driver);
}

TEST_F(IoTest, PendingRequestIsCancelledThroughItsCancelRoutine) {
    PDRIVER_OBJECT driver = create_host_driver(host, "hostdrv");
    driver->MajorFunction[IRP_MJ_CREATE] = complete_success;
    driver->MajorFunction[IRP_MJ_CLEANUP] = complete_success;
    driver->MajorFunction[IRP_MJ_CLOSE] = complete_success;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = hold_pending;
    PDEVICE_OBJECT device = make_device(driver, u"\\Device\\Holder");
    sim::kernel::DeviceOpen open = sim::kernel::open_device(host, "\\Device\\Holder", UserMode);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    sim::IoctlRequest request;
    request.code = 0x222000;
    request.requestor_mode = UserMode;
    auto pending = sim::kernel::start_device_control(host, open.handle, request);
    // Ten virtual seconds pass to show that time alone does not complete the request; only the
    // cancellation below does.
    host.run_for(10 * sim::kSecond);
    ASSERT_FALSE(pending->done());
    ASSERT_EQ(pending->irp(), g_held);
    EXPECT_EQ(g_held->RequestorMode, UserMode);
    // IoCancelIrp runs cancel_held within this call, and that completes the IRP and signals the
    // request's event, so done() is true straight afterwards without running the host.
    EXPECT_TRUE(IoCancelIrp(pending->irp()));
    ASSERT_TRUE(pending->done());
    EXPECT_EQ(pending->result().status, STATUS_CANCELLED);
    EXPECT_EQ(g_held, nullptr);
    EXPECT_EQ(sim::kernel::close_device(host, open.handle), STATUS_SUCCESS);
    IoDeleteDevice(device);
    sim::kernel::unload_driver(host, driver);
}

// ---- error-log entries -------------------------------------------------------------------------

// The entry is at most ERROR_LOG_MAXIMUM_SIZE (240) bytes; a string that runs into the entry's
// end without its terminator is cut there, never read past it.
TEST_F(IoTest, ErrorLogEntryIsBoundedAndItsStringsStayInside) {
    PDRIVER_OBJECT driver = create_host_driver(host, "logger");
    sim::DriverScope scope(host, "logger");
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 241), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 47), nullptr);  // smaller than the packet
    // The 240 bytes are laid out by hand. Strings start at 40; "ScsiPort3" is 9 characters plus
    // terminator, 20 bytes, so the next string starts at 60 and the remaining 180 bytes hold 90
    // characters.
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, 240));
    ASSERT_NE(entry, nullptr);
    entry->ErrorCode = static_cast<NTSTATUS>(0x40000001);
    entry->UniqueErrorValue = 7;
    entry->NumberOfStrings = 3;
    entry->StringOffset = 40;
    auto* bytes = reinterpret_cast<uint8_t*>(entry);
    std::memcpy(bytes + 40, u"ScsiPort3", 20);  // with its terminator
    for (size_t at = 60; at + 2 <= 240; at += 2)
        std::memcpy(bytes + at, u"A", 2);  // 90 characters, no terminator
    IoWriteErrorLogEntry(entry);
    std::vector<const sim::EventRecord*> records = host.event_log().of_driver("logger");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->source, sim::EventSource::IoErrorLogEntry);
    EXPECT_EQ(records[0]->error_code, 0x40000001u);
    EXPECT_EQ(records[0]->unique_id, 7u);
    // NumberOfStrings says 3, but the second string runs to the end of the entry, which leaves no
    // room for a third.
    ASSERT_EQ(records[0]->strings.size(), 2u);
    EXPECT_EQ(records[0]->strings[0], "ScsiPort3");
    EXPECT_EQ(records[0]->strings[1], std::string(90, 'A'));
    ExpectViolation("IoWriteErrorLogEntry: error log");
    IoWriteErrorLogEntry(entry);  // written (and freed) already
}

// ---- waits and DPCs ----------------------------------------------------------------------------

TEST_F(IoTest, SixtySecondWaitTimesOutOnVirtualTime) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout;
    // Timeouts are in units of 100 ns, 10,000,000 to the second, and a negative value means
    // relative to now.
    timeout.QuadPart = -60LL * 10 * 1000 * 1000;
    sim::Nanoseconds start = host.now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    EXPECT_EQ(host.now() - start, 60 * sim::kSecond);
}

KEVENT g_dpc_event;
// Runs as a DPC, hence the check for DISPATCH_LEVEL. KeSetEvent may be called at that level
// because its Wait argument is FALSE.
void set_event_dpc(PKDPC, PVOID context, PVOID, PVOID) {
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

TEST_F(IoTest, EventSetByADpcQueuedFromADeviceEventEndsTheWait) {
    KeInitializeEvent(&g_dpc_event, SynchronizationEvent, FALSE);
    // Static storage lets the captureless lambda below name the DPC, and keeps the object valid
    // while it is queued.
    static KDPC dpc;
    KeInitializeDpc(&dpc, set_event_dpc, &g_dpc_event);
    host.schedule(3 * sim::kSecond, [] { KeInsertQueueDpc(&dpc, nullptr, nullptr); });
    LARGE_INTEGER timeout;
    timeout.QuadPart = -60LL * 10 * 1000 * 1000;
    EXPECT_EQ(KeWaitForSingleObject(&g_dpc_event, Executive, KernelMode, FALSE, &timeout),
              STATUS_SUCCESS);
    // The wait ends when the DPC sets the event at 3 seconds, well before its 60 second timeout.
    EXPECT_EQ(host.now(), 3 * sim::kSecond);
    EXPECT_EQ(KeReadStateEvent(&g_dpc_event), 0);  // a synchronization event resets
}

TEST_F(IoTest, WaitAtDispatchLevelIsRefusedUnlessItDoesNotWait) {
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 2);
    LARGE_INTEGER zero{};
    LARGE_INTEGER second;
    second.QuadPart = -10LL * 1000 * 1000;
    KIRQL old = 0;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Taking the spin lock raises the IRQL to DISPATCH_LEVEL, which both waits below depend on;
    // the lock is released only after the second.
    KeAcquireSpinLock(&lock, &old);
    // A zero timeout only polls, so it is allowed at this level. The semaphore starts at 1 and the
    // poll takes it to 0; the one second timeout further down could block and is refused.
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero),
              STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
    ExpectViolation("KeWaitForSingleObject: IRQL");
    KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &second);
    KeReleaseSpinLock(&lock, old);
    // Returns the previous count, 0, and brings the semaphore to its limit of 2, so one more
    // release must exceed it.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    ExpectViolation("STATUS_SEMAPHORE_LIMIT_EXCEEDED");
    KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
}

}  // namespace
