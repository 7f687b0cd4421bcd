#pragma once
// libVDCommon.so carries its own copy of the platform layer, so a clock or a
// window system that a program or a test installs in its own copy does not
// reach the library. These install them in the library's copy (null restores
// the real ones); the caller keeps ownership and uninstalls before destroying.
#include "common/VDCommonExport.h"

namespace platform {
class Clock;
class WindowSystem;
}  // namespace platform

VDCOMMON_API void setCommonClock(platform::Clock* clock);
VDCOMMON_API void setCommonWindowSystem(platform::WindowSystem* system);
