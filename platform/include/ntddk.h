// The kernel interface of drivers that are not pure WDM drivers: everything of wdm.h, plus the
// declarations Windows keeps in ntddk.h alone. Nothing the drivers use today lives only here;
// ntddk-only routines join this file as the drivers come to need them.
#pragma once

#include <wdm.h>
