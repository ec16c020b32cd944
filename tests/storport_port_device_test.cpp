// The port's device objects in the kernel's I/O manager: \Device\ScsiPort<N> counted in
// ScsiPortCount, its PDO with the maker's name, IOCTL_SCSI_MINIPORT through IoCallDriver with
// the IRP as the SRB's OriginalRequest (kernel- and user-mode senders), busy answers, a request
// the miniport holds keeping its IRP pending until the SRB completes or the IRP is cancelled.
#include <cstring>

#include <ntddk.h>

#include "kernel.h"
#include "storport_fixture.h"

namespace sim::storport::testing {
namespace {

// Lays out what IOCTL_SCSI_MINIPORT expects: an SRB_IO_CONTROL header followed directly by the
// data, zeroed here. Tests therefore find the miniport's answer at offset sizeof(SRB_IO_CONTROL).
std::vector<uint8_t> miniport_buffer(uint32_t code, size_t data_length, uint32_t timeout = 30) {
    std::vector<uint8_t> buffer(sizeof(SRB_IO_CONTROL) + data_length, 0);
    SRB_IO_CONTROL header{};
    header.HeaderLength = sizeof header;
    // The signature field is exactly eight bytes and carries no terminator.
    std::memcpy(header.Signature, TM_IOCTL_SIGNATURE, 8);
    header.Timeout = timeout;
    header.ControlCode = code;
    // Counts the data after the header, not the whole buffer.
    header.Length = static_cast<ULONG>(data_length);
    std::memcpy(buffer.data(), &header, sizeof header);
    return buffer;
}

// DeviceIoControl-style: the buffer is both input and output.
IoctlRequest request_on(std::vector<uint8_t>& buffer, int8_t mode) {
    IoctlRequest request;
    request.code = IOCTL_SCSI_MINIPORT;
    // The request points into the caller's vector, which has to stay alive and keep its size until
    // the request has completed. The answer overwrites the input in place.
    request.input = buffer.data();
    request.input_length = buffer.size();
    request.output = buffer.data();
    request.output_length = buffer.size();
    request.requestor_mode = mode;
    return request;
}

class PortDeviceTest : public StorportTest {
  protected:
    // The reference is held through the file object: the caller dereferences *file when finished,
    // not the returned device. If the name cannot be opened, the expectation fails and null is
    // returned.
    PDEVICE_OBJECT open_port(PFILE_OBJECT* file) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\ScsiPort0");
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, file, &device), STATUS_SUCCESS);
        return device;
    }
};

TEST_F(PortDeviceTest, PortDeviceIsCountedAndItsPdoNamesTheMaker) {
    StartOptions options;
    options.manufacturer = "Corvane";
    ASSERT_NE(start("", options), nullptr);
    EXPECT_EQ(IoGetConfigurationInformation()->ScsiPortCount, 1u);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT port = open_port(&file);
    ASSERT_NE(port, nullptr);

    // The event and status block live on this stack, which works because the request completes
    // before the test moves on.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, port, nullptr, 0, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // PnP requests must start out as STATUS_NOT_SUPPORTED, so that one no driver handles is not
    // mistaken for a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
    sl->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    // Success straight from the call means that the IRP is complete and iosb is filled in, so no
    // wait on the event is needed.
    ASSERT_EQ(IoCallDriver(port, irp), STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(iosb.Information);
    ASSERT_NE(relations, nullptr);
    ASSERT_EQ(relations->Count, 1u);
    // The query returns the PDO with a reference, and the list from pool. The pointer is copied
    // out before the list is freed, and the reference is dropped at the end of the test.
    PDEVICE_OBJECT pdo = relations->Objects[0];
    ExFreePool(relations);

    WCHAR text[16] = {};
    ULONG length = 0;
    // The size is in bytes: seven letters and the terminator are eight WCHARs, 16 bytes, so 8 is
    // too small. The call still reports the length needed.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyManufacturer, 8, text, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);  // "Corvane" and its NUL
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyManufacturer, sizeof text, text, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Corvane");
    EXPECT_EQ(IoGetDeviceProperty(port, DevicePropertyManufacturer, sizeof text, text, &length),
              STATUS_INVALID_DEVICE_REQUEST);  // not a PDO
    ObDereferenceObject(pdo);
    ObDereferenceObject(file);
}

// The IRP of each sender is the SRB's OriginalRequest; testmini answers its RequestorMode.
TEST_F(PortDeviceTest, RequestorModeReachesTheMiniportForBothSenders) {
    ASSERT_NE(start(), nullptr);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT port = open_port(&file);
    std::vector<uint8_t> buffer = miniport_buffer(TM_IOCTL_REQUESTOR, 4);
    // KernelMode is 0, which a freshly zeroed buffer would already show. Starting from another
    // value proves that the miniport wrote the answer; UserMode is 1, so the second half needs no
    // such mark.
    buffer[sizeof(SRB_IO_CONTROL)] = 0xAA;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(
        IOCTL_SCSI_MINIPORT, port, buffer.data(), static_cast<ULONG>(buffer.size()), buffer.data(),
        static_cast<ULONG>(buffer.size()), FALSE, &event, &iosb);
    NTSTATUS status = IoCallDriver(port, irp);
    EXPECT_EQ(status, STATUS_PENDING);  // until the SRB completes
    // The status block and buffer may be read only after this wait, since the IRP was still
    // pending when IoCallDriver returned.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, buffer.size());
    EXPECT_EQ(buffer[sizeof(SRB_IO_CONTROL)], KernelMode);
    ObDereferenceObject(file);

    std::vector<uint8_t> user = miniport_buffer(TM_IOCTL_REQUESTOR, 4);
    EXPECT_EQ(host.devices().ioctl("\\Device\\ScsiPort0", request_on(user, UserMode)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(user[sizeof(SRB_IO_CONTROL)], UserMode);
}

TEST_F(PortDeviceTest, PausedAdapterAnswersBusyAndStoppedOneIsGone) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    // Pauses the adapter for five seconds; running the host for six below lets the pause end by
    // itself, with no resume call.
    as_miniport(*a, DISPATCH_LEVEL, [&] { StorPortPause(a->device_extension(), 5); });
    std::vector<uint8_t> buffer = miniport_buffer(TM_IOCTL_ECHO, 4);
    IoctlRequest request = request_on(buffer, KernelMode);
    EXPECT_EQ(host.devices().ioctl("\\Device\\ScsiPort0", request).status, STATUS_DEVICE_BUSY);
    // The adapter's direct entry has to give the same busy answer as the path through the device
    // object.
    EXPECT_EQ(a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_ECHO, {1}).status, STATUS_DEVICE_BUSY);
    host.run_for(6 * kSecond);
    EXPECT_EQ(host.devices().ioctl("\\Device\\ScsiPort0", request).status, STATUS_SUCCESS);
    // Stopping removes the device's name as well, so the open below fails on the lookup instead of
    // reaching a dead device.
    a->stop();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\ScsiPort0");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Runs the same held request twice on one handle: first released by the miniport, then cancelled
// while the miniport still has it.
TEST_F(PortDeviceTest, HeldRequestKeepsItsIrpPendingUntilTheSrbCompletesOrItIsCancelled) {
    Adapter* a = start();
    ASSERT_NE(a, nullptr);
    kernel::DeviceOpen open = kernel::open_device(host, "\\Device\\ScsiPort0", UserMode);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    for (bool cancel : {false, true}) {
        // Declared inside the loop and before the pending request, so each pass starts with a
        // zeroed answer byte and the buffer outlives the request that points to it.
        std::vector<uint8_t> buffer = miniport_buffer(TM_IOCTL_HOLD, 4, 0);  // no time-out
        auto pending =
            kernel::start_device_control(host, open.handle, request_on(buffer, UserMode));
        host.run_for(600 * kSecond);  // the miniport keeps it for as long as it likes
        ASSERT_FALSE(pending->done()) << "cancel " << cancel;
        if (cancel) {
            // TRUE means that a cancel routine was set and has run. The IRP is finished at once,
            // without waiting for the miniport to give up the SRB.
            EXPECT_TRUE(IoCancelIrp(pending->irp()));
            ASSERT_TRUE(pending->done());
            EXPECT_EQ(pending->result().status, STATUS_CANCELLED);
        }
        // Sent in both passes: after a cancel the miniport still holds the SRB, and it must let go
        // before the handle is closed.
        EXPECT_EQ(a->ioctl_miniport(TM_IOCTL_SIGNATURE, TM_IOCTL_RELEASE, {0}).status,
                  STATUS_SUCCESS);
        ASSERT_TRUE(pending->done());
        if (!cancel) {
            EXPECT_EQ(pending->result().status, STATUS_SUCCESS);
            // The byte began as zero, so a changed value shows that the completion's data reached
            // the sender's buffer.
            EXPECT_EQ(buffer[sizeof(SRB_IO_CONTROL)], 0x11);
        } else {
            EXPECT_EQ(buffer[sizeof(SRB_IO_CONTROL)], 0);  // the late completion is dropped
        }
    }
    EXPECT_EQ(kernel::close_device(host, open.handle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace sim::storport::testing
