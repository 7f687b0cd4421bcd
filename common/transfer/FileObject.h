// The parameter record of every file-system operation and the two bases of
// the file and folder objects built on a local path or a remote id. Other
// modules call these objects through their virtual slots: declare new
// virtual functions only after the last one.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/VDCommonExport.h"
#include "common/context/FileObjectId.h"
#include "net/records/Records.h"

class UserContext;

// The kind of object built for a FileObjectId.
enum FileObjectKind : int {
  FileObjectKindLocalFile = 0,
  FileObjectKindRestFile = 1,
  FileObjectKindLocalFolder = 2,
  FileObjectKindRestFolder = 3,
};

// Bits of a field mask over the cached FILE_DIR_INFO; -1 selects all.
enum FileInfoMask : int {
  FileInfoMaskId = 0x1,
  FileInfoMaskParent = 0x2,
  FileInfoMaskName = 0x4,
  FileInfoMaskType = 0x8,
  FileInfoMaskSize = 0x10,
  FileInfoMaskCreatedAt = 0x20,
  FileInfoMaskModifiedAt = 0x40,
  FileInfoMaskVersions = 0x80,
  FileInfoMaskFingerprint = 0x100,
  FileInfoMaskFlags = 0x200,
  FileInfoMaskModifiedBy = 0x400,
  FileInfoMaskExtraType = 0x800,
  FileInfoMaskOwner = 0x1000,
  FileInfoMaskAll = -1,
};

// Copies the fields of `from` selected by `mask` into `to`; `honoured` says
// which bits take effect. Copying a record onto itself changes nothing.
VDCOMMON_API void copyFileInfoFields(const FILE_DIR_INFO& from, FILE_DIR_INFO& to, int mask, int honoured);

// `path` in the form handed to the local file calls: with "\\?\" in front,
// unless its second character is a backslash already (a prefixed or a UNC
// path, passed unchanged).
VDCOMMON_API std::wstring longPathOf(const std::wstring& path);

// True when `name` may name an entry of a folder: not empty, no "\", "/" or
// NUL in it, and neither "." nor "..".
VDCOMMON_API bool isPlainEntryName(const std::wstring& name);

// A file on a local path or a remote id. Each operation returns 0 (a byte
// count for read and write) or a result code; a failing one stores its code
// in lastError as a rule. Slots that a class does not support answer -4
// (RC_NOT_SUPPORTED) and leave lastError alone.
class VDCOMMON_API IFile {
 public:
  explicit IFile(const FileObjectId& id);
  virtual ~IFile();

  // Copies the fields of `info` selected by `mask` into the cache (every
  // bit but FileInfoMaskExtraType).
  virtual void setInfo(const FILE_DIR_INFO& info, const int& mask);
  // A fresh record with the cached fields selected by `mask` (every bit but
  // FileInfoMaskExtraType).
  virtual FILE_DIR_INFO getInfo(const int& mask);
  virtual int remove();
  virtual int rename(const std::wstring& newName);
  virtual int copy(const FileObjectId& targetFolder, int flag);
  virtual int move(const FileObjectId& targetFolder, int flag);
  virtual bool isExist();
  virtual int open(int mode);
  virtual int close();
  virtual int read(const int64_t& offset, int size, void* buffer);
  virtual int reservedSlot11(void* data, int size);  // keeps the slot; unsupported
  virtual int write(const void* data, int size, const int64_t& offset);
  virtual int reservedSlot13(void* data, int size);  // keeps the slot; unsupported
  virtual int reservedSlot14(void* data, int size);  // keeps the slot; unsupported
  virtual int getProperty(FILE_DIR_INFO& out, const int& mask);
  virtual int setProperty(const FILE_DIR_INFO& info, const int& mask);

  FILE_DIR_INFO info;      // the cached information
  std::wstring localPath;  // empty for remote objects
  int64_t ownerId;         // from the FileObjectId (info.ownedBy is the server's)
  int lastError;           // code of the last failure, 0 at first
};

// A folder on a local path or a remote id; conventions as IFile, with
// lastError -1 at first.
class VDCOMMON_API IFolder {
 public:
  explicit IFolder(const FileObjectId& id);
  virtual ~IFolder();

  // Copies the fields selected by `mask` into the cache (bits 0x1 to 0x400).
  virtual void setInfo(const FILE_DIR_INFO& info, const int& mask);
  // A fresh record with the cached fields selected by `mask` (bits 0x1 to
  // 0x800).
  virtual FILE_DIR_INFO getInfo(const int& mask);
  virtual int create(int extraType, bool autoMerge);
  virtual int create();
  virtual int remove();
  virtual int rename(const std::wstring& newName);
  virtual int copy(const FileObjectId& targetFolder, int flag);
  virtual int move(const FileObjectId& targetFolder, int flag);
  virtual bool isExist();
  virtual int listFolder(std::list<FILE_DIR_INFO>& out);
  virtual int getProperty(FILE_DIR_INFO& out, const int& mask);
  virtual int reservedSlot12(void* data, int size);  // keeps the slot; unsupported

  FILE_DIR_INFO info;
  std::wstring localPath;
  int64_t ownerId;
  int lastError;
};
