/*
 * Passes a clock or window system on to this library's platform layer.
 */
#include "common/context/CommonPlatform.h"

#include "platform/Clock.h"
#include "platform/Window.h"

void setCommonClock(platform::Clock* clock) { platform::setClock(clock); }

void setCommonWindowSystem(platform::WindowSystem* system) { platform::setWindowSystem(system); }
