/*
 * Builds log text from an exception's demangled runtime type name; when only the handler's context
 * is known, it rethrows to recover the object, then shares the same formatting.
 */
#include "foundation/ExceptionText.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace foundation {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, so std::free must release it, not delete.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

}  // namespace

std::string exceptionText(const std::exception& error) {
  return demangled(typeid(error).name()) + ": " + error.what();
}

std::string currentExceptionText() {
  try {
    // Outside a handler this rethrow calls std::terminate.
    throw;
  } catch (const std::exception& error) {
    return exceptionText(error);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangled(type->name()) : std::string("unknown exception");
  }
}

}  // namespace foundation
