// The corrections every source of an authentication policy applies, and the configuration
// object's loader. Any IRQL; they write only what they are given.
#pragma once

#include "crvstor/bridge/crvstor.h"
#include "crvstor/mgmt/mgmt_services.h"

// Transaction time-out: 20-999 seconds, anything else 45.
USHORT CrvAuthNormalizeTimeout(ULONG Seconds);
// Mode 1 never, 2 always, 3 when the peer asks; anything else 1.
UCHAR CrvAuthNormalizeMode(ULONG Mode);
// Re-authentication interval given in minutes (0 never, 10-3,600, anything else 300) in seconds.
ULONG CrvAuthIntervalSeconds(ULONG Minutes);

// Loads the first valid entry of an "auth" object (8 KB) naming LocalWwpn (wire order) and the
// fabric into the fabric entry; FALSE when the tag is wrong or no entry matches (defaults kept).
BOOLEAN CrvAuthLoadConfigObject(CrvAuthEntry* Fabric, const UCHAR* LocalWwpn, const UCHAR* Object);
