/*
 * Construction stores the start tick and logs the entry line; destruction logs the elapsed time,
 * so a local object covers every return path of the function that holds it.
 */
#include "net/rest/TraceObject.h"

#include "foundation/LogAssist.h"
#include "platform/Clock.h"

TraceObject::TraceObject(const std::string& category, const std::string& name)
    : category(category), name(name), startTick(platform::GetTickCount()) {
  CLogAssist::WriteLog("TraceObject::TraceObject", __LINE__, category, LEVEL_EVENT, 0, "%s Entered", name.c_str());
}

TraceObject::~TraceObject() {
  int elapsed = static_cast<int>(platform::GetTickCount() - startTick);
  CLogAssist::WriteLog("TraceObject::~TraceObject", __LINE__, category, LEVEL_EVENT, 0, "%s Exited | %d ms",
                       name.c_str(), elapsed);
}
