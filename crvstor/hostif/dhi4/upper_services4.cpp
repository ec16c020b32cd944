// The adapter-record reads DHI-4 bring-up and queue engagement make of the layers above the
// host interface (NVMe node count, PersistLnkDn), the adapter's authentication extension and
// its object-read state.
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

// Any IRQL. The adapter's authentication extension, none while authentication is off.
CrvAuthExtension* CrvAuthGetExtension(CrvDeviceExtension* Adapter) {
    return Adapter->authContext;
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
