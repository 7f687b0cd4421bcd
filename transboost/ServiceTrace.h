// The program's scope tracer: an EVENT record "<name> Entered" when made and
// "<name> Exited | <ms> ms" when it goes, in the program's own log.
#pragma once

#include <cstdint>
#include <string>

namespace transboost {

class TraceObject {
 public:
  TraceObject(const char* category, std::string name);
  ~TraceObject();
  TraceObject(const TraceObject&) = delete;
  TraceObject& operator=(const TraceObject&) = delete;

 private:
  const char* category_;
  std::string name_;
  uint32_t startTick_;
};

}  // namespace transboost
