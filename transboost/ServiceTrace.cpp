/*
 * Logs a scope's entry and exit from constructor and destructor; the category is kept only as a
 * pointer, so its text must outlive the object.
 */
#include "transboost/ServiceTrace.h"

#include "foundation/LogAssist.h"
#include "platform/Clock.h"

namespace transboost {

TraceObject::TraceObject(const char* category, std::string name)
    : category_(category), name_(std::move(name)), startTick_(platform::GetTickCount()) {
  CLogAssist::WriteLog("TraceObject::TraceObject", __LINE__, category_, LEVEL_EVENT, 0, "%s Entered", name_.c_str());
}

TraceObject::~TraceObject() {
  // Unsigned subtraction keeps the difference right across one wrap of the tick counter.
  const int elapsed = static_cast<int>(platform::GetTickCount() - startTick_);
  CLogAssist::WriteLog("TraceObject::~TraceObject", __LINE__, category_, LEVEL_EVENT, 0, "%s Exited | %d ms",
                       name_.c_str(), elapsed);
}

}  // namespace transboost
