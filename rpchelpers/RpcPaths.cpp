/*
 * Converts arguments that start with a slash to Windows form and passes others through, empty text
 * included.
 */
#include "rpchelpers/RpcPaths.h"

#include "foundation/Utility.h"
#include "platform/Path.h"

bool pathFromRpc(const std::wstring& text, std::wstring& windowsPath) {
  windowsPath.clear();
  if (text.empty() || text[0] != L'/') {
    windowsPath = text;
    return true;
  }
  windowsPath = platform::fromNativePath(Utility::wideToUtf8(text));
  return !windowsPath.empty();
}
