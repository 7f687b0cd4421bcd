// The text of a caught exception for a log line: its type and its what(),
// so that a boundary that catches more than it handles still says what
// happened (a logic error, a bad_alloc, a SQLite failure) instead of
// reporting every failure alike.
#pragma once

#include <exception>
#include <string>

namespace foundation {

// "<type>: <what()>", the type name demangled, e.g.
// "std::out_of_range: vector::_M_range_check".
std::string exceptionText(const std::exception& error);

// The text of the exception being handled; call it only inside a catch
// block. An exception not derived from std::exception gives its type name
// alone, or "unknown exception" when the type cannot be named.
std::string currentExceptionText();

}  // namespace foundation
