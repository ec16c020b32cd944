// Device-control codes for user-mode programs: the same declarations the kernel side uses.
#pragma once

#include <ntddscsi.h>
