// The file and folder bases: the field-mask copy of the cache and the
// defaults of the slots a class does not support.
#include "common/transfer/FileObject.h"

#include "foundation/ResultCodes.h"

namespace {

// The bits 0x1 to 0x400 (id to last modifier).
constexpr int kCommonFields = 0x7FF;
// Bits honoured by IFile's copies (not the extra type), by IFolder's getInfo
// (not the owner) and by IFolder's setInfo (neither).
constexpr int kFileHonoured = kCommonFields | FileInfoMaskOwner;
constexpr int kFolderGetHonoured = kCommonFields | FileInfoMaskExtraType;
constexpr int kFolderSetHonoured = kCommonFields;

// Fills the cache of a new object from its parameter record.
void initInfo(FILE_DIR_INFO& info, const FileObjectId& id, int type) {
  // Only these four fields come from the parameter record. The record's owner goes into the
  // object's ownerId, not into info.ownedBy, and the other fields stay as FILE_DIR_INFO constructs
  // them until something fills them.
  info.id = id.id;
  info.parent = id.parentId;
  info.name = id.name;
  info.type = type;
}

}  // namespace

// Fields whose bit is not selected keep their value in `to`, so successive copies with different
// masks add up in one record.
void copyFileInfoFields(const FILE_DIR_INFO& from, FILE_DIR_INFO& to, int mask, int honoured) {
  if (&from == &to) return;
  // A mask of -1 is cut down to the honoured bits: with IFolder's setInfo it becomes 0x7FF, so
  // 0x800 (extra type) and 0x1000 (owner) have no effect.
  int m = mask & honoured;
  if (m & FileInfoMaskId) to.id = from.id;
  if (m & FileInfoMaskParent) to.parent = from.parent;
  if (m & FileInfoMaskName) to.name = from.name;
  if (m & FileInfoMaskType) to.type = from.type;
  if (m & FileInfoMaskSize) to.size = from.size;
  if (m & FileInfoMaskCreatedAt) to.createdAt = from.createdAt;
  if (m & FileInfoMaskModifiedAt) to.modifiedAt = from.modifiedAt;
  if (m & FileInfoMaskVersions) to.versions = from.versions;
  if (m & FileInfoMaskFingerprint) to.fingerprint = from.fingerprint;
  if (m & FileInfoMaskFlags) to.flags = from.flags;
  if (m & FileInfoMaskModifiedBy) to.modifiedBy = from.modifiedBy;
  if (m & FileInfoMaskExtraType) to.extraType = from.extraType;
  if (m & FileInfoMaskOwner) to.ownedBy = from.ownedBy;
}

std::wstring longPathOf(const std::wstring& path) {
  // The size test comes first so that an empty or one-character path is not indexed. "C:\a" has a
  // colon in second place and becomes "\\?\C:\a", while "\\server\share" is returned as it is. An
  // empty path would yield the bare prefix, so hashWholeFile and hashLeadingBlock reject it
  // beforehand.
  if (path.size() >= 2 && path[1] == L'\\') return path;
  return L"\\\\?\\" + path;
}

bool isPlainEntryName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the string would end after
  // the slash.
  return name.find_first_of(std::wstring(L"\\/\0", 3)) == std::wstring::npos;
}

// ---- IFile ------------------------------------------------------------------

IFile::IFile(const FileObjectId& id) : localPath(id.localPath), ownerId(id.ownerId), lastError(0) {
  initInfo(info, id, FILE_TYPE_FILE);
}

IFile::~IFile() = default;

void IFile::setInfo(const FILE_DIR_INFO& in, const int& mask) { copyFileInfoFields(in, info, mask, kFileHonoured); }

FILE_DIR_INFO IFile::getInfo(const int& mask) {
  FILE_DIR_INFO out;
  // Fields left out of the mask hold what a newly constructed record holds, not the cached values.
  copyFileInfoFields(info, out, mask, kFileHonoured);
  return out;
}

int IFile::remove() { return RC_NOT_SUPPORTED; }
int IFile::rename(const std::wstring&) { return RC_NOT_SUPPORTED; }
int IFile::copy(const FileObjectId&, int) { return RC_NOT_SUPPORTED; }
int IFile::move(const FileObjectId&, int) { return RC_NOT_SUPPORTED; }
// There is no result code here, so false can mean unsupported as well as absent.
bool IFile::isExist() { return false; }
int IFile::open(int) { return RC_NOT_SUPPORTED; }
int IFile::close() { return RC_NOT_SUPPORTED; }
int IFile::read(const int64_t&, int, void*) { return RC_NOT_SUPPORTED; }
int IFile::reservedSlot11(void*, int) { return RC_NOT_SUPPORTED; }
int IFile::write(const void*, int, const int64_t&) { return RC_NOT_SUPPORTED; }
int IFile::reservedSlot13(void*, int) { return RC_NOT_SUPPORTED; }
int IFile::reservedSlot14(void*, int) { return RC_NOT_SUPPORTED; }
int IFile::getProperty(FILE_DIR_INFO&, const int&) { return RC_NOT_SUPPORTED; }
int IFile::setProperty(const FILE_DIR_INFO&, const int&) { return RC_NOT_SUPPORTED; }

// ---- IFolder ----------------------------------------------------------------

IFolder::IFolder(const FileObjectId& id) : localPath(id.localPath), ownerId(id.ownerId), lastError(-1) {
  // lastError is already -1 here, so a nonzero value alone does not show that an operation has
  // failed.
  initInfo(info, id, FILE_TYPE_DIR);
}

IFolder::~IFolder() = default;

void IFolder::setInfo(const FILE_DIR_INFO& in, const int& mask) {
  copyFileInfoFields(in, info, mask, kFolderSetHonoured);
}

FILE_DIR_INFO IFolder::getInfo(const int& mask) {
  FILE_DIR_INFO out;
  // The extra type is readable here although setInfo drops it; it has to be written to `info`
  // directly.
  copyFileInfoFields(info, out, mask, kFolderGetHonoured);
  return out;
}

// The two create overloads do not forward to each other, so a subclass overriding one still
// answers RC_NOT_SUPPORTED through the other.
int IFolder::create(int, bool) { return RC_NOT_SUPPORTED; }
int IFolder::create() { return RC_NOT_SUPPORTED; }
int IFolder::remove() { return RC_NOT_SUPPORTED; }
int IFolder::rename(const std::wstring&) { return RC_NOT_SUPPORTED; }
int IFolder::copy(const FileObjectId&, int) { return RC_NOT_SUPPORTED; }
int IFolder::move(const FileObjectId&, int) { return RC_NOT_SUPPORTED; }
bool IFolder::isExist() { return false; }
// The list is left untouched, so check the result code before taking an empty list for an empty
// folder.
int IFolder::listFolder(std::list<FILE_DIR_INFO>&) { return RC_NOT_SUPPORTED; }
int IFolder::getProperty(FILE_DIR_INFO&, const int&) { return RC_NOT_SUPPORTED; }
int IFolder::reservedSlot12(void*, int) { return RC_NOT_SUPPORTED; }
