// FC-SP authentication. Until that work lands (a later issue) no key database is loaded.
#include "tvport/discovery/discovery.h"

VOID TvFcspGetKeyDatabase(TvDeviceExtension* Adapter) {
    UNREFERENCED_PARAMETER(Adapter);  // placeholder until FC-SP
}
