// Text values of the JSON replies that the UI service writes by hand.
#pragma once

#include <string>

namespace transboost {

// `value` as the inside of a JSON string: a double quote, a backslash and
// the control characters are escaped; everything else stays as it is. Names
// that Windows allows never need it, but names on this platform may hold
// quotes and backslashes, which would break the reply.
std::wstring jsonText(const std::wstring& value);
std::string jsonText(const std::string& value);

}  // namespace transboost
