// Helpers shared by the transfer operations.
#include "common/transfer/internal/TransferOpSupport.h"

#include "platform/Path.h"

namespace transferops {

bool staysUnder(const std::wstring& parent, const std::wstring& name) {
  std::string folder;
  std::string target;
  if (!platform::toNativePath(parent, folder) || !platform::toNativePath(parent + L"\\" + name, target)) {
    return false;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return false;
  std::string holder = target.substr(0, slash);
  if (holder.empty()) holder = "/";
  const std::string leaf = target.substr(slash + 1);
  return holder == folder && !leaf.empty() && leaf != "." && leaf != "..";
}

}  // namespace transferops
