// Sizes of the two port-object variants, which DriverEntry uses to size the device
// extension. The DHI-2/3 and DHI-4 families replace these with the sizes of their records;
// until they are built no room is reserved behind the adapter record.
#include "crvstor/hostif/port_object.h"

ULONG Dhi23AbGetPortObjectSize() {
    return 0;
}

ULONG Dhi4AbGetPortObjectSize() {
    return 0;
}
