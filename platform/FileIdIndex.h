// The per-volume index of file ids: which path of a drive a file id stood for
// when the layer last met it. Walks fill it (and every id read through
// fileIdOfPath); resolving an id checks the remembered path with lstat, so a
// file that was removed, replaced or moved away is never answered with a
// stale path.
//
// Paths are Windows form ("C:\a\b"); the path of an id is given on its
// volume ("\a\b"; the volume root is "\"). The root folder of every drive
// answers kVolumeRootFileId (platform/FileInfo.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileInfo.h"

namespace platform {

// Remembers that `path` has the id `fileId` on its drive. Paths without a
// mapped drive letter are ignored.
void recordFileId(const std::wstring& path, uint64_t fileId);

// Remembers the ids of the entries of one folder, as recordFileId does for
// `folder` + "\" + name, without splitting the folder's path for each entry.
// The ids recorded reach the index together, under one lock: at flush and at
// the latest when the object goes.
class FolderFileIds {
 public:
  // Told why the ids still pending when the object goes could not reach the
  // index (out of memory; the next walk meets them again). It must not throw.
  using LostIds = std::function<void(const std::exception& error)>;

  explicit FolderFileIds(const std::wstring& folder, LostIds onLost = nullptr);
  ~FolderFileIds();
  FolderFileIds(const FolderFileIds&) = delete;
  FolderFileIds& operator=(const FolderFileIds&) = delete;

  void record(const std::wstring& name, uint64_t fileId);
  // Hands the ids recorded so far to the index.
  void flush();

 private:
  struct Pending {
    uint64_t fileId;
    size_t at;  // in pendingNames_
    size_t length;
  };
  std::wstring folder_;
  LostIds onLost_;
  wchar_t letter_ = 0;   // 0: the slow way, through recordFileId
  std::wstring prefix_;  // the folder's path on its volume and "\"
  std::vector<Pending> pending_;
  std::wstring pendingNames_;  // the names of pending_, one after another
};

// Reads what an open handle on `path` reports (getFileInformationByPath) and
// remembers the path under its id. False with the last error set when the
// path cannot be read.
bool fileIdOfPath(const std::wstring& path, FileInformation* out);

// Walks the folder `folder` and everything below it, remembering the id of
// every entry (symbolic links are recorded as themselves and never followed;
// the walk stays on the folder's file system). False with the last error set
// when the folder itself cannot be read; unreadable sub-folders are skipped.
bool recordFileIdsBelow(const std::wstring& folder);

// Gives the path on its volume ("\a\b") of the file whose id is `fileId` on
// the drive `drive` (a letter, either case). False with ERROR_FILE_NOT_FOUND
// when the index knows no path for the id or the remembered path no longer
// has that id; ERROR_PATH_NOT_FOUND when the drive is not mapped.
bool pathOfFileId(wchar_t drive, uint64_t fileId, std::wstring& pathOnVolume);

// Forgets every id remembered for the drive.
void forgetFileIds(wchar_t drive);

}  // namespace platform
