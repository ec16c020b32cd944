// Fabric priority and QoS. Until that work lands (a later issue) no port QoS can be set.
#include "tvport/discovery/discovery.h"

BOOLEAN TvSetupVpPortQoS(TvDeviceExtension* Adapter, USHORT VpIndex, UCHAR QosValue) {
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VpIndex);
    UNREFERENCED_PARAMETER(QosValue);
    return FALSE;  // placeholder until QoS
}
