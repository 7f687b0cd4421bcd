#pragma once
// Scope tracer of the REST operations: logs an entry line when created and an
// exit line with the elapsed milliseconds when destroyed.
#include <cstdint>
#include <string>

#include "net/VDNetExport.h"

class VDNET_API TraceObject {
 public:
  TraceObject(const std::string& category, const std::string& name);
  ~TraceObject();
  TraceObject(const TraceObject&) = delete;
  TraceObject& operator=(const TraceObject&) = delete;

 private:
  std::string category;
  std::string name;
  uint32_t startTick;
};
