// The signature test of management requests: which command family an SRB_IO_CONTROL belongs
// to. Reads the request only; any IRQL.
#include "crvstor/bridge/adapter.h"
#include "crvstor/bridge/mgmt_dispatch.h"
#include "crvstor/mgmt/mgmt_services.h"

// Masked control codes that need the HBAAPI signature; every other KT6000-class code needs
// KT6000.
#define SIG_HBAAPI_FIRST 0x80000203U
#define SIG_HBAAPI_LAST 0x80000213U

// The signature names the leading characters of Name, up to its NUL.
static BOOLEAN SigMatches(const UCHAR* Signature, PCSTR Name) {
    for (ULONG i = 0; i < 8; i++) {
        if (Name[i] == '\0') {
            return TRUE;
        }
        if (Signature[i] != (UCHAR)Name[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

UCHAR CrvStorIoctlValidateSignature(CrvDeviceExtension* Adapter, PVOID Srb) {
    UNREFERENCED_PARAMETER(Adapter);
    PSRB_IO_CONTROL header = CrvStorIoctlGetHeader(Srb);
    if (header == nullptr) {
        return CRV_SIGNATURE_NONE;
    }
    ULONG code = header->ControlCode & CRV_IOCTL_CODE_MASK;
    BOOLEAN hbaApiCode = (BOOLEAN)(code >= SIG_HBAAPI_FIRST && code <= SIG_HBAAPI_LAST);
    if (SigMatches(header->Signature, hbaApiCode ? "HBAAPI" : "KT6000")) {
        return CRV_SIGNATURE_KT6000;
    }
    if (SigMatches(header->Signature, "ZEVCSMI")) {
        return CRV_SIGNATURE_ZEVCSMI;
    }
    if (SigMatches(header->Signature, "ZEVFC")) {
        return CRV_SIGNATURE_ZEVFC;
    }
    if (SigMatches(header->Signature, "ZQOS")) {
        return CRV_SIGNATURE_ZQOS;
    }
    if (SigMatches(header->Signature, "MXTOOL")) {
        return CRV_SIGNATURE_MXTOOL;
    }
    return CRV_SIGNATURE_NONE;
}
