// The adapter-record reads DHI-4 bring-up and queue engagement make of the layers above the
// host interface (NVMe node count, PersistLnkDn) and the authentication object's state calls,
// answered without an authentication extension until the authentication subsystem exists.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/trace.h"
#include "crvstor/mgmt/mgmt_services.h"
#include "crvstor/nvme/nvme_services.h"

// The NumNVMENode parameter: the size of the NVMe node pool. Any IRQL.
USHORT CrvNvmeGetMaxNode(CrvDeviceExtension* Adapter) {
    return Adapter->NumNVMENode;
}

// The PersistLnkDn parameter byte: non-zero keeps the link down. Any IRQL.
UCHAR CrvStorUtilGetPersistLnkDn(CrvDeviceExtension* Adapter) {
    return Adapter->PersistLnkDn;
}

// Any IRQL. No extension exists until the authentication subsystem creates one.
CrvAuthExtension* CrvAuthGetExtension(CrvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);
    return nullptr;
}

// Without an extension: 0 and nothing stored. With one: Set stores Value in the object-loaded
// bit; the result is that bit. Adapter lock or PASSIVE bring-up.
UCHAR CrvAuthSetConfigState(CrvDeviceExtension* Adapter, UCHAR Set, UCHAR Value) {
    CrvAuthExtension* extension = CrvAuthGetExtension(Adapter);
    if (extension == nullptr) {
        return 0;
    }
    if (Set) {
        if (Value) {
            extension->flags |= CRV_AUTH_EXT_CONFIG_OBJECT_READ;
        } else {
            extension->flags &= (UCHAR)~CRV_AUTH_EXT_CONFIG_OBJECT_READ;
        }
    }
    return (extension->flags & CRV_AUTH_EXT_CONFIG_OBJECT_READ) ? 1 : 0;
}

// Bring-up at PASSIVE, or re-initialisation under the adapter lock. Nothing to load into without
// an extension; the entry parse belongs to the authentication subsystem.
void CrvAuthReadConfigObject(CrvDeviceExtension* Adapter) {
    if (CrvAuthGetExtension(Adapter) == nullptr) {
        return;
    }
    CrvDebugTraceAdapter(Adapter, "CrvAuthReadConfigObject: not built yet...\n");
}
