#pragma once
// The results of transfers in the edit cache, as the notification thread
// hands them on (through the library's relay, which the assembly gives each
// notification manager): each reaches the local-edit manager when one
// exists. A result that arrives while none exists (after the logout) is
// dropped: creating one then would tie it to a context that is about to be
// deleted.
#include <string>

namespace localedit {

void relayUpdateTime(const std::wstring& path);
void relayUpdateComplete(const std::wstring& path, const std::wstring& group);
void relayUpdateStatus(const std::wstring& path, int status, const std::wstring& group);

}  // namespace localedit
