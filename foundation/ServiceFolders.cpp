/*
 * Creates a folder level by level, making the levels private from the product folder down, or just
 * the last one for a path elsewhere. The parents above that point are created as ordinary folders.
 */
#include "foundation/ServiceFolders.h"

#include "foundation/Utility.h"
#include "platform/LastError.h"
#include "platform/PrivateFolder.h"

namespace Utility {

int createServiceDirectories(const std::wstring& path) {
  std::wstring folder = path;
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  if (folder.size() <= 3) return createDirectories(folder);
  const std::wstring product = getAppDataDirectory() + L"\\Vendrel";
  // The separator test keeps a sibling such as "Vendrel2" from passing as part of "Vendrel".
  const bool underProduct = folder.compare(0, product.size(), product) == 0 &&
                            (folder.size() == product.size() || folder[product.size()] == L'\\');
  const std::wstring top = underProduct ? product : folder;
  int rc = createDirectories(getParentPath(top));
  if (rc != 0) return rc;
  // Each level from the top down: a level that cannot be made private is
  // still fine when it is a folder.
  size_t end = top.size();
  // For "Vendrel\Log\a" under the product folder, the passes handle "Vendrel", "Vendrel\Log" and
  // "Vendrel\Log\a".
  for (;;) {
    const std::wstring level = folder.substr(0, end);
    if (!platform::createPrivateFolderW(level)) {
      const int code = static_cast<int>(platform::GetLastError());
      if (!isDirectory(level)) return code;
    }
    if (end >= folder.size()) break;
    end = folder.find(L'\\', end + 1);
    if (end == std::wstring::npos) end = folder.size();
  }
  return 0;
}

}  // namespace Utility
