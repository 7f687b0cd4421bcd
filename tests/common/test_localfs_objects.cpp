// The file and folder bases: defaults of fresh objects, the field-mask copy
// and the slots a class does not support.
#include <gtest/gtest.h>

#include "common/transfer/FileObject.h"
#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalFolder.h"
#include "foundation/ResultCodes.h"

namespace {

// The ids all differ, so a constructor that mixes up id, parent and owner is caught. fileType is 1
// even when a folder is built from it, which shows whether the folder sets its own type.
FileObjectId sampleId() {
  FileObjectId id;
  id.id = 11;
  id.parentId = 22;
  id.name = L"n.txt";
  id.localPath = L"C:\\x\\n.txt";
  id.fileType = 1;
  id.ownerId = 33;
  return id;
}

// A record whose every maskable field differs from the defaults.
FILE_DIR_INFO fullRecord() {
  // The numbers are distinct as well, so a value copied into the wrong field does not pass for the
  // right one.
  FILE_DIR_INFO r;
  r.id = 101;
  r.parent = 102;
  r.name = L"full";
  r.type = 0;
  r.size = 104;
  r.createdAt = 105;
  r.modifiedAt = 106;
  r.versions = 107;
  r.fingerprint.algorithm = 1;
  r.fingerprint.hash = "abc";
  r.fingerprint.blockMD5 = "def";
  r.flags = 0x5;
  r.modifiedBy = 108;
  r.extraType = L"x";
  r.ownedBy = 109;
  return r;
}

// Fields of `a` that equal those of `b`, one bit per field as in the mask.
int sameFields(const FILE_DIR_INFO& a, const FILE_DIR_INFO& b) {
  // Equal records give 0x1FFF. If only the names differ, bit 0x4 stays clear and the result is
  // 0x1FFB.
  int m = 0;
  if (a.id == b.id) m |= 0x1;
  if (a.parent == b.parent) m |= 0x2;
  if (a.name == b.name) m |= 0x4;
  if (a.type == b.type) m |= 0x8;
  if (a.size == b.size) m |= 0x10;
  if (a.createdAt == b.createdAt) m |= 0x20;
  if (a.modifiedAt == b.modifiedAt) m |= 0x40;
  if (a.versions == b.versions) m |= 0x80;
  // The fingerprint has a single mask bit, so its three parts must all match for the bit to be
  // set.
  if (a.fingerprint.algorithm == b.fingerprint.algorithm && a.fingerprint.hash == b.fingerprint.hash &&
      a.fingerprint.blockMD5 == b.fingerprint.blockMD5) {
    m |= 0x100;
  }
  if (a.flags == b.flags) m |= 0x200;
  if (a.modifiedBy == b.modifiedBy) m |= 0x400;
  if (a.extraType == b.extraType) m |= 0x800;
  if (a.ownedBy == b.ownedBy) m |= 0x1000;
  return m;
}

// The thirteen bits from 0x1 to 0x1000. A field added to the mask needs a line in sameFields, a
// value in fullRecord, a row in the table and a wider constant here.
constexpr int kAllBits = 0x1FFF;

}  // namespace

TEST(FileObjects, FreshObjectsAnswerTheirRecord) {
  FileObjectId defaults;
  EXPECT_EQ(defaults.id, -1);
  EXPECT_EQ(defaults.parentId, -1);
  EXPECT_EQ(defaults.ownerId, -1);
  EXPECT_EQ(defaults.fileType, 0);

  IFile file(sampleId());
  FILE_DIR_INFO f = file.getInfo(-1);
  EXPECT_EQ(f.id, 11);
  EXPECT_EQ(f.parent, 22);
  EXPECT_EQ(f.name, L"n.txt");
  EXPECT_EQ(f.type, 1);
  // The owner id of 33 stays on the object itself and is not carried into the record's ownedBy.
  EXPECT_EQ(f.ownedBy, 0);
  EXPECT_EQ(f.fingerprint.algorithm, 2);
  // Bits 0x1, 0x2 and 0x4 are id, parent and name, the three fields taken from the sample. All
  // others still match a default record, type included, so the default type is 1.
  EXPECT_EQ(sameFields(f, FILE_DIR_INFO()), kAllBits & ~0x7);
  EXPECT_EQ(file.localPath, L"C:\\x\\n.txt");
  EXPECT_EQ(file.ownerId, 33);
  EXPECT_EQ(file.lastError, 0);

  IFolder folder(sampleId());
  FILE_DIR_INFO d = folder.getInfo(-1);
  // A folder answers type 0 although the id it was built from says 1.
  EXPECT_EQ(d.type, 0);
  EXPECT_EQ(d.name, L"n.txt");
  EXPECT_EQ(d.ownedBy, 0);
  EXPECT_EQ(folder.ownerId, 33);
  // A fresh folder starts with lastError -1, whereas a fresh file starts with 0. Later tests rely
  // on both values to show that nothing was written.
  EXPECT_EQ(folder.lastError, -1);

  EXPECT_EQ(sameFields(file.getInfo(0), FILE_DIR_INFO()), kAllBits);  // mask 0: all defaults
}

TEST(FileObjects, FieldMaskTable) {
  // For each bit: does IFile::setInfo, IFolder::setInfo, IFolder::getInfo copy it?
  struct Row {
    int bit;
    // One column serves IFile in both directions, since its setInfo and getInfo honour the same
    // bits. IFolder needs two: its getInfo returns extraType (0x800), which its setInfo ignores.
    bool fileCopies;
    bool folderSets;
    bool folderGets;
  } rows[] = {
      {0x1, true, true, true},      {0x2, true, true, true},   {0x4, true, true, true},   {0x8, true, true, true},
      {0x10, true, true, true},     {0x20, true, true, true},  {0x40, true, true, true},  {0x80, true, true, true},
      {0x100, true, true, true},    {0x200, true, true, true}, {0x400, true, true, true}, {0x800, false, false, true},
      {0x1000, true, false, false},
  };
  const FILE_DIR_INFO full = fullRecord();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bit);
    // setInfo of one bit, read back through the cache.
    IFile file(FileObjectId{});
    file.setInfo(full, row.bit);
    // Where the bit is not copied the expected value is 0. That works because the full record
    // differs from a fresh object in each field.
    EXPECT_EQ(sameFields(file.info, full) & row.bit, row.fileCopies ? row.bit : 0);
    // Setting the tested bit by hand excuses that one field, and the rest must equal a fresh
    // object. For bit 0x4 a correct copy gives 0x1FFB, and 0x1FFB | 0x4 is 0x1FFF. A stray write
    // to another field leaves a gap.
    EXPECT_EQ(sameFields(file.info, IFile(FileObjectId{}).info) | row.bit, kAllBits);

    IFolder folder(FileObjectId{});
    folder.setInfo(full, row.bit);
    EXPECT_EQ(sameFields(folder.info, full) & row.bit, row.folderSets ? row.bit : 0);
    EXPECT_EQ(sameFields(folder.info, IFolder(FileObjectId{}).info) | row.bit, kAllBits);

    // getInfo of one bit from a cache that holds the full record.
    IFile fullFile(FileObjectId{});
    // The cache is filled directly and not through setInfo, which skips some fields. Otherwise a
    // getInfo that leaves out a field could not be told from a cache that never held it.
    fullFile.info = full;
    FILE_DIR_INFO got = fullFile.getInfo(row.bit);
    EXPECT_EQ(sameFields(got, full) & row.bit, row.fileCopies ? row.bit : 0);
    // Fields outside the mask come back as defaults, not as the cached values.
    EXPECT_EQ(sameFields(got, FILE_DIR_INFO()) | row.bit, kAllBits);

    IFolder fullFolder(FileObjectId{});
    fullFolder.info = full;
    got = fullFolder.getInfo(row.bit);
    EXPECT_EQ(sameFields(got, full) & row.bit, row.folderGets ? row.bit : 0);
    EXPECT_EQ(sameFields(got, FILE_DIR_INFO()) | row.bit, kAllBits);
  }
  // Copying the cache onto itself keeps it.
  IFile self(sampleId());
  // Source and target are the same record here, so the copy must not clear a field before reading
  // it.
  self.setInfo(self.info, -1);
  EXPECT_EQ(self.info.name, L"n.txt");
}

TEST(FileObjects, UnsupportedSlotsAnswerMinus4AndLeaveLastError) {
  IFile file(sampleId());
  // A value that no call would set by itself. Finding 77 at the end shows that the unsupported
  // slots return their code without recording it.
  file.lastError = 77;
  FILE_DIR_INFO info;
  char buf[4];
  int64_t off = 0;
  EXPECT_EQ(file.remove(), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.rename(L"x"), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.copy(FileObjectId{}, 0), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.move(FileObjectId{}, 0), RC_NOT_SUPPORTED);
  // With only a bool to return, an unsupported isExist answers false and cannot be told from a
  // missing file.
  EXPECT_FALSE(file.isExist());
  EXPECT_EQ(file.open(0), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.close(), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.read(off, 4, buf), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.reservedSlot11(buf, 4), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.write(buf, 4, off), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.reservedSlot13(buf, 4), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.reservedSlot14(buf, 4), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.getProperty(info, -1), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.setProperty(info, -1), RC_NOT_SUPPORTED);
  EXPECT_EQ(file.lastError, 77);

  IFolder folder(sampleId());
  std::list<FILE_DIR_INFO> list;
  EXPECT_EQ(folder.create(1, true), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.create(), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.remove(), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.rename(L"x"), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.copy(FileObjectId{}, 0), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.move(FileObjectId{}, 0), RC_NOT_SUPPORTED);
  EXPECT_FALSE(folder.isExist());
  EXPECT_EQ(folder.listFolder(list), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.getProperty(info, -1), RC_NOT_SUPPORTED);
  EXPECT_EQ(folder.reservedSlot12(buf, 4), RC_NOT_SUPPORTED);
  // Still the starting value of a folder, so none of the calls above stored RC_NOT_SUPPORTED.
  EXPECT_EQ(folder.lastError, -1);

  // The local classes keep the defaults of the slots they leave alone.
  LocalFile local(sampleId(), nullptr);
  // LocalFile does not supply copy, so the base's answer comes through and lastError keeps the 0
  // of a fresh file.
  EXPECT_EQ(local.copy(FileObjectId{}, 0), RC_NOT_SUPPORTED);
  EXPECT_EQ(local.lastError, 0);
  LocalFolder localFolder(sampleId(), nullptr);
  // LocalFolder has its own create(), and in C++ a name declared in a derived class hides the
  // base's other overloads. The two-argument form is therefore called through the base.
  IFolder& asBase = localFolder;
  EXPECT_EQ(asBase.create(0, false), RC_NOT_SUPPORTED);
  EXPECT_EQ(localFolder.copy(FileObjectId{}, 0), RC_NOT_SUPPORTED);
  EXPECT_EQ(localFolder.lastError, -1);
}

TEST(FileObjects, LongPathPrefixAndEntryNames) {
  // The prefix goes on a plain drive path once. A path that already has it is not prefixed again,
  // and a network path starting with two backslashes is returned as it is.
  EXPECT_EQ(longPathOf(L"C:\\a\\b"), L"\\\\?\\C:\\a\\b");
  EXPECT_EQ(longPathOf(L"\\\\?\\C:\\a"), L"\\\\?\\C:\\a");
  EXPECT_EQ(longPathOf(L"\\\\server\\share\\a"), L"\\\\server\\share\\a");

  EXPECT_TRUE(isPlainEntryName(L"a.txt"));
  // Only one or two dots are special. Three dots, or a dot followed by text, make an ordinary
  // name.
  EXPECT_TRUE(isPlainEntryName(L"..."));
  EXPECT_TRUE(isPlainEntryName(L".hidden"));
  for (const std::wstring& bad : {std::wstring(), std::wstring(L"."), std::wstring(L".."), std::wstring(L"a\\b"),
                                  std::wstring(L"a/b"), std::wstring(L"a\0b", 3)}) {
    // The length is printed because an embedded NUL would not show in the text. That last name is
    // built with an explicit length of 3, without which it would end at the NUL and be the valid
    // name "a".
    EXPECT_FALSE(isPlainEntryName(bad)) << bad.size();
  }
}
