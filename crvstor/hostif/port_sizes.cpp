// Size of the DHI-4 port-object variant, which DriverEntry uses to size the device extension
// (the DHI-2/3 size lives with its record in dhi23/dhi23_port.cpp).
#include "crvstor/hostif/dhi4/dhi4_port.h"

ULONG Dhi4AbGetPortObjectSize() {
    return sizeof(Dhi4PortObject);
}
