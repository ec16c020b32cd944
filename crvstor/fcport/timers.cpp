// The FC port layer's ticks: the bridge's one-second timer calls FcPortTimer for the base and
// for every chained object. Not built yet: each tick traces.
#include "crvstor/fcport/fcport.h"

void FcPortTimer(PVOID Discovery, UCHAR Tick) {
    FcPortTraceNotBuilt(((FcDiscoveryShared*)Discovery)->port, "FcPortTimer", Tick);
}
