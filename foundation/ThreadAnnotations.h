// The lock annotations (GUARDED_BY, REQUIRES, EXCLUDES, ...), locking::Mutex
// and its scoped locks, under the name the floors above platform/ include.
// They are defined in platform/ThreadAnnotations.h, the lowest floor, whose
// own locks use them too.
#pragma once

#include "platform/ThreadAnnotations.h"
