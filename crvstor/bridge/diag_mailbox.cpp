// The DHI-4 management mailbox of the diagnostic pass-through: one 128-byte image issued polled
// through the port's bootstrap mailbox. Runs under the adapter lock at the caller's IRQL; never
// touches the MQ or the caller's image beyond its 128 bytes.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/bridge_hostif.h"
#include "crvstor/bridge/os_services.h"
#include "crvstor/hostif/dhi4/dhi4_services.h"

#define CRV_DHI4_MAILBOX_IMAGE_BYTES 128

ULONG CrvBridgeIssueDhi4Mailbox(PULONG Image, PVOID Reserved, CrvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Reserved);
    PortObject* port = Adapter->portObject;
    MbxContext* context = nullptr;
    // Only a DHI-4 port object has the bootstrap mailbox this path needs.
    if (port == nullptr || port->dhiLevel != DHI_LEVEL_4 ||
        !NT_SUCCESS(DhiCommonAllocMbxContext(port, 0, nullptr, &context))) {
        CrvDebugTraceAdapter(Adapter,
                             "CrvBridgeIssueDhi4Mailbox: Unable to allocate MbxContext...\n");
        return MBX_FAILED;
    }
    MbxRequest* request = &context->request;
    CrvSanityZeroMemory(&request->image, sizeof(request->image));
    request->requestType = DHI_MBX_REQUEST_POLLED_TYPE;
    request->flags = DHI_MBX_FLAG_POLLED;
    CrvSanityMemCopy(request->image.bytes, Image, CRV_DHI4_MAILBOX_IMAGE_BYTES);
    USHORT status = Dhi4AbIssueMbCommand(request, port);
    CrvSanityMemCopy(Image, request->image.bytes, CRV_DHI4_MAILBOX_IMAGE_BYTES);
    DhiCommonFreeMbxContext(port, context);
    return status;
}
