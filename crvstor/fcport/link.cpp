// Link attention and topology: READ_TOPOLOGY, CONFIG_LINK, the loop map and traffic release.
// Not built yet: each entry traces that it is not built and issues nothing. Adapter lock held.
#include "crvstor/fcport/fcport.h"

// Slot 24.
void FcPortLinkAttentionUpCallMulti(PortObject* Port, CrvDeviceExtension* Reserved) {
    UNREFERENCED_PARAMETER(Reserved);
    FcPortTraceNotBuilt(Port, "FcPortLinkAttentionUpCallMulti", 0);
}

void FcPortHandleLinkAttention(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleLinkAttention", Status);
}

void FcPortHandleConfigLinkMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleConfigLinkMulti", Status);
}

void FcPortHandleClearLaMulti(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleClearLaMulti", Status);
}

void FcPortHandleReadLnkStat(BaseObject* Base, MbxRequest* Request, USHORT Status) {
    UNREFERENCED_PARAMETER(Request);
    FcPortTraceNotBuilt(Base->f.port, "FcPortHandleReadLnkStat", Status);
}
