// Size of the DHI-4 port-object variant, which DriverEntry uses to size the device extension.
// The DHI-4 family replaces this with the size of its record; until it is built no room is
// reserved for it (the DHI-2/3 size lives with its record in dhi23/dhi23_port.cpp).
#include "crvstor/hostif/port_object.h"

ULONG Dhi4AbGetPortObjectSize() {
    return 0;
}
