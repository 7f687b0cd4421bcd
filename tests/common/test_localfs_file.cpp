// LocalFile and LocalMappingFile on real files in temporary drives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/transfer/LocalFile.h"
#include "common/transfer/LocalMappingFile.h"
#include "foundation/ResultCodes.h"
#include "platform/FileInfo.h"
#include "platform/FileMapping.h"
#include "platform/WinTypes.h"
#include "tests/common/test_localfs_support.h"

using localfs_test::inodeOf;
using localfs_test::kObjectMissing;
using localfs_test::LocalFsTest;
using vendrel::test::nativeExists;
using vendrel::test::readFile;
using vendrel::test::writeFile;

namespace {

// Builds the object id the tests hand to a file object. The name is whatever follows the last
// backslash, so a path ending in dest\.. yields the name ".."; with no backslash, rfind gives
// npos, adding 1 wraps to 0 and the whole path becomes the name.
FileObjectId fileAt(const std::wstring& path) {
  FileObjectId id;
  id.localPath = path;
  id.name = path.substr(path.rfind(L'\\') + 1);
  id.fileType = 1;
  return id;
}

class LocalFileTest : public LocalFsTest {};

}  // namespace

// Each refusal is checked twice, by return value and by lastError, and the files on disk are read
// afterwards to show that a refused rename moved nothing.
TEST_F(LocalFileTest, RenameRefusesSameAndUnsafeNames) {
  writeFile(c("a.txt"), "A");
  writeFile(c("taken.txt"), "T");
  LocalFile file(fileAt(w(L"a.txt")), nullptr);

  EXPECT_EQ(file.rename(L"a.txt"), RC_NAME_CONFLICT);
  EXPECT_EQ(file.lastError, RC_NAME_CONFLICT);
  EXPECT_EQ(file.rename(L""), RC_INVALID_PARAM);

  // A name that could place the file elsewhere is refused before any move.
  mkdir(c("sub").c_str(), 0755);
  // The last name carries an embedded null, so it is built with an explicit length. Without the
  // length the string would end at the null and become just "x", a harmless name that tests
  // nothing.
  for (const std::wstring& bad : {std::wstring(L".."), std::wstring(L"."), std::wstring(L"..\\out.txt"),
                                  std::wstring(L"sub/x.txt"), std::wstring(L"x\0\\..\\y", 8)}) {
    // Cleared on each turn, since the code left by the previous bad name would otherwise satisfy
    // the check below.
    file.lastError = 0;
    EXPECT_EQ(file.rename(bad), RC_NAME_FILTERED);
    EXPECT_EQ(file.lastError, RC_NAME_FILTERED);
  }
  EXPECT_EQ(readFile(c("a.txt")), "A");
  EXPECT_FALSE(nativeExists(c("sub/x.txt")));

  // The target exists: the move never replaces it.
  EXPECT_EQ(file.rename(L"taken.txt"), static_cast<int>(platform::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(readFile(c("taken.txt")), "T");

  // A name that differs only in case is a rename like any other.
  ASSERT_EQ(file.rename(L"A.TXT"), 0);
  EXPECT_EQ(file.info.name, L"A.TXT");
  EXPECT_EQ(file.localPath, w(L"a.txt"));  // the path is not changed
  EXPECT_EQ(readFile(c("A.TXT")), "A");
  // Holds only on a host file system that tells upper and lower case apart; there the old spelling
  // must be gone after the move.
  EXPECT_FALSE(nativeExists(c("a.txt")));
}

// One object is used throughout, and its path stays the old one after a successful move. That is
// why isExist turns false after the first move, and why the file written again at that path can be
// moved and removed through the same object.
TEST_F(LocalFileTest, MoveRemoveAndExistence) {
  writeFile(c("m.txt"), "M");
  mkdir(c("dest").c_str(), 0755);
  FileObjectId here;
  here.localPath = L"C:";
  FileObjectId dest;
  dest.localPath = w(L"dest");

  LocalFile file(fileAt(w(L"m.txt")), nullptr);
  EXPECT_TRUE(file.isExist());
  EXPECT_EQ(file.move(here, 0), RC_NAME_CONFLICT);  // its own folder
  EXPECT_EQ(file.lastError, RC_NAME_CONFLICT);
  EXPECT_EQ(file.move(FileObjectId{}, 0), RC_INVALID_PARAM);
  ASSERT_EQ(file.move(dest, 0), 0);
  EXPECT_EQ(readFile(c("dest/m.txt")), "M");
  EXPECT_FALSE(file.isExist());

  // A second file at the old path makes the next move collide with the copy already in dest. The
  // failed move must leave both files alone: dest keeps "M", and the source is still there for
  // remove to delete below.
  writeFile(c("m.txt"), "again");
  EXPECT_EQ(file.move(dest, 0), static_cast<int>(platform::ERROR_ALREADY_EXISTS));
  EXPECT_EQ(readFile(c("dest/m.txt")), "M");

  LocalFile dotted(fileAt(w(L"dest\\..")), nullptr);
  EXPECT_EQ(dotted.move(dest, 0), RC_NAME_FILTERED);

  ASSERT_EQ(file.remove(), 0);
  EXPECT_FALSE(nativeExists(c("m.txt")));
  EXPECT_EQ(file.remove(), kObjectMissing);
  EXPECT_EQ(file.lastError, kObjectMissing);

  // An empty path also answers false, so lastError is what tells an invalid object from a file
  // that is merely absent.
  LocalFile empty(FileObjectId{}, nullptr);
  EXPECT_FALSE(empty.isExist());
  EXPECT_EQ(empty.lastError, RC_INVALID_PARAM);
}

// Successful reads and writes return the number of bytes handled, which may be fewer than asked
// for; reading at or past the end returns 0 and is not an error. The offset comes from the caller,
// so each step sets it before the call unless it means to reuse it.
TEST_F(LocalFileTest, ReadAndWriteAtOffsets) {
  writeFile(c("r.bin"), "0123456789");
  LocalFile file(fileAt(w(L"r.bin")), nullptr);
  char buf[16] = {0};
  int64_t off = 0;
  EXPECT_EQ(file.read(off, 4, buf), RC_FILE_NOT_OPEN);
  EXPECT_EQ(file.lastError, RC_FILE_NOT_OPEN);
  EXPECT_EQ(file.write("x", 1, off), RC_FILE_NOT_OPEN);

  ASSERT_EQ(file.open(0), 0);
  EXPECT_EQ(file.open(0), 0);  // already open
  EXPECT_EQ(file.read(off, 4, nullptr), RC_INVALID_PARAM);
  off = 8;
  EXPECT_EQ(file.read(off, 16, buf), 2);  // crosses the end
  EXPECT_EQ(std::string(buf, 2), "89");
  off = 10;
  EXPECT_EQ(file.read(off, 4, buf), 0);  // at the end
  off = 50;
  EXPECT_EQ(file.read(off, 4, buf), 0);  // past the end
  off = 2;
  EXPECT_EQ(file.write("zz", 2, off), static_cast<int>(platform::ERROR_ACCESS_DENIED));  // read only
  file.close();

  ASSERT_EQ(file.open(1), 0);
  // The offset is still 2 from the refused write above, so "ab" replaces the bytes "23".
  EXPECT_EQ(file.write("ab", 2, off), 2);
  off = 12;
  EXPECT_EQ(file.write("END", 3, off), 3);
  file.close();
  // The file had 10 bytes and the second write began at 12, so bytes 10 and 11 are a gap of zeros
  // and the length is 12 + 3 = 15. The explicit length keeps those nulls in the expected string.
  EXPECT_EQ(readFile(c("r.bin")), std::string("01ab456789\0\0END", 15));

  LocalFile missing(fileAt(w(L"none.bin")), nullptr);
  EXPECT_EQ(missing.open(0), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.lastError, static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
}

// Calling create on an existing file resizes it in place: growing fills with zeros, and shrinking
// to 9 keeps the first 9 bytes, "keep this".
TEST_F(LocalFileTest, CreateAtSizeGrowsAndShrinks) {
  ASSERT_EQ(LocalFile::create(w(L"new.bin"), 0), 0);
  EXPECT_EQ(readFile(c("new.bin")), "");
  ASSERT_EQ(LocalFile::create(w(L"new.bin"), 5000), 0);
  EXPECT_EQ(readFile(c("new.bin")), std::string(5000, '\0'));

  writeFile(c("old.bin"), "keep this part, cut the rest");
  ASSERT_EQ(LocalFile::create(w(L"old.bin"), 9), 0);
  EXPECT_EQ(readFile(c("old.bin")), "keep this");

  EXPECT_EQ(LocalFile::create(w(L"x.bin"), -1), RC_INVALID_PARAM);
  EXPECT_EQ(LocalFile::create(L"", 1), RC_INVALID_PARAM);
  EXPECT_EQ(LocalFile::create(w(L"missing\\x.bin"), 1), RC_PARENT_MISSING);
  EXPECT_EQ(LocalFile::create(w(L"a\\b\\x.bin"), 1), RC_PARENT_MISSING);
  // Its folder is a file: an error of the file system, not a missing folder.
  writeFile(c("plain"), "p");
  EXPECT_EQ(LocalFile::create(w(L"plain\\x.bin"), 1), static_cast<int>(platform::ERROR_PATH_NOT_FOUND));
  // This test makes no folder named sub, yet the answer is the refused name and not the missing
  // parent, so the name is judged first.
  EXPECT_EQ(LocalFile::create(w(L"sub\\.."), 1), RC_NAME_FILTERED);
}

TEST_F(LocalFileTest, PropertiesByPathAndOfTheObject) {
  writeFile(c("p.txt"), "12345");
  mkdir(c("dir").c_str(), 0755);

  FILE_DIR_INFO out;
  ASSERT_EQ(LocalFile::getPropertyByPath(w(L"p.txt"), out), 0);
  EXPECT_EQ(out.type, 1);
  // The id of a file or folder is its inode number on the host; only drive roots differ, as
  // checked below.
  EXPECT_EQ(out.id, static_cast<int64_t>(inodeOf(c("p.txt"))));
  EXPECT_EQ(out.size, 5);
  EXPECT_GT(out.modifiedAt, platform::FILETIME_UNIX_EPOCH);
  EXPECT_GT(out.createdAt, platform::FILETIME_UNIX_EPOCH);

  FILE_DIR_INFO dir;
  ASSERT_EQ(LocalFile::getPropertyByPath(w(L"dir"), dir), 0);
  EXPECT_EQ(dir.type, 0);
  EXPECT_EQ(dir.id, static_cast<int64_t>(inodeOf(c("dir"))));

  // A root is accepted with or without its trailing backslash and reports one fixed id on every
  // drive tried. The number is compared as well as the constant, so a change to the constant fails
  // here.
  for (const wchar_t* root : {L"C:\\", L"C:", L"D:\\"}) {
    FILE_DIR_INFO r;
    ASSERT_EQ(LocalFile::getPropertyByPath(root, r), 0) << root;
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.id, static_cast<int64_t>(platform::kVolumeRootFileId));
    EXPECT_EQ(r.id, 1407374883553285LL);
  }

  FILE_DIR_INFO none;
  EXPECT_EQ(LocalFile::getPropertyByPath(w(L"nothing"), none), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(LocalFile::getPropertyByPath(w(L"no\\thing"), none), RC_PARENT_MISSING);

  // getProperty copies the type always and the other fields by mask.
  FileObjectId id = fileAt(w(L"p.txt"));
  LocalFile file(id, nullptr);
  FILE_DIR_INFO got;
  // With only the size bit set, the id stays -1 both in the result and in the object's own info.
  // The later call with -1 has every bit set and fills in the rest.
  ASSERT_EQ(file.getProperty(got, FileInfoMaskSize), 0);
  EXPECT_EQ(got.size, 5);
  EXPECT_EQ(got.id, -1);
  EXPECT_EQ(file.info.size, 5);
  EXPECT_EQ(file.info.id, -1);
  ASSERT_EQ(file.getProperty(got, -1), 0);
  EXPECT_EQ(file.info.id, out.id);
  EXPECT_EQ(got.modifiedAt, out.modifiedAt);

  LocalFile gone(fileAt(w(L"gone.txt")), nullptr);
  EXPECT_EQ(gone.getProperty(got, -1), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(gone.lastError, 0);  // not stored
}

TEST_F(LocalFileTest, SetPropertySetsTimesOnlyWithBothBits) {
  writeFile(c("t.txt"), "t");
  LocalFile file(fileAt(w(L"t.txt")), nullptr);
  struct stat before;
  ASSERT_EQ(stat(c("t.txt").c_str(), &before), 0);

  FILE_DIR_INFO times;
  // 2020-01-02 03:04:05 UTC as FILETIME.
  const int64_t when = (1577934245LL * 10000000LL) + platform::FILETIME_UNIX_EPOCH;
  times.createdAt = when;
  times.modifiedAt = when;
  // One bit alone is accepted and returns 0, but the modification time stays as it was.
  EXPECT_EQ(file.setProperty(times, FileInfoMaskCreatedAt), 0);
  struct stat st;
  ASSERT_EQ(stat(c("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, before.st_mtime);

  FILE_DIR_INFO zero = times;
  zero.modifiedAt = 0;
  EXPECT_EQ(file.setProperty(zero, FileInfoMaskCreatedAt | FileInfoMaskModifiedAt), RC_INVALID_PARAM);

  ASSERT_EQ(file.setProperty(times, FileInfoMaskCreatedAt | FileInfoMaskModifiedAt), 0);
  ASSERT_EQ(stat(c("t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1577934245);
  EXPECT_EQ(readFile(c("t.txt")), "t");

  // A missing file is created empty before its times are set.
  LocalFile fresh(fileAt(w(L"fresh.txt")), nullptr);
  ASSERT_EQ(fresh.setProperty(times, -1), 0);
  ASSERT_EQ(stat(c("fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mtime, 1577934245);
}

// ---- LocalMappingFile ----------------------------------------------------------

namespace {

// The helper's order matters: the file must exist before open, which does not create it even for
// writing, and the size must be cached before open because the mapping is made for that size.
class MappingFileTest : public LocalFsTest {
 protected:
  // A mapped file of `size` bytes on C: named `name`, created and opened.
  std::unique_ptr<LocalMappingFile> openMapped(const std::wstring& name, int64_t size, int writable) {
    EXPECT_EQ(LocalFile::create(w(name), size), 0);
    auto file = std::make_unique<LocalMappingFile>(fileAt(w(name)), nullptr);
    FILE_DIR_INFO info;
    info.size = size;
    file->setInfo(info, FileInfoMaskSize);
    EXPECT_EQ(file->open(writable), 0);
    return file;
  }
};

}  // namespace

// The size is three granules plus 100 bytes, so the last granule is partial. A view can only start
// on a granule boundary, so the write at page + 5 must be mapped from page and shifted by 5; the
// zeros checked at page show the shift was applied.
TEST_F(MappingFileTest, UnalignedWriteAndReadAcrossTheCachedSize) {
  const int64_t page = platform::allocationGranularity();
  const int64_t size = 3 * page + 100;
  auto file = openMapped(L"m.bin", size, 1);

  int64_t off = page + 5;
  EXPECT_EQ(file->write("hello", 5, off), 5);
  off = size - 3;
  // Only 3 bytes remain before the cached size, so "tai" is written and 3 returned. Writes
  // starting at or beyond that size return 0 and do not lengthen the file.
  EXPECT_EQ(file->write("tail!", 5, off), 3);  // cut at the cached size
  off = size;
  EXPECT_EQ(file->write("x", 1, off), 0);
  off = size + page;
  EXPECT_EQ(file->write("x", 1, off), 0);

  std::string content = readFile(c("m.bin"));
  ASSERT_EQ(content.size(), static_cast<size_t>(size));
  EXPECT_EQ(content.substr(page + 5, 5), "hello");
  EXPECT_EQ(content.substr(page, 5), std::string(5, '\0'));
  EXPECT_EQ(content.substr(size - 3), "tai");

  char buf[64];
  off = size - 3;
  EXPECT_EQ(file->read(off, sizeof buf, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "tai");
  off = size;
  EXPECT_EQ(file->read(off, 4, buf), 0);
  // Starting one byte before "hello" and reading 7 takes in the zero on each side of it.
  off = page + 4;
  EXPECT_EQ(file->read(off, 7, buf), 7);
  EXPECT_EQ(std::string(buf, 7), std::string("\0hello\0", 7));
  EXPECT_EQ(file->read(off, 4, nullptr), RC_INVALID_PARAM);
  EXPECT_EQ(file->lastError, RC_INVALID_PARAM);

  file->close();
  EXPECT_EQ(file->read(off, 4, buf), RC_FILE_NOT_OPEN);
  EXPECT_EQ(file->lastError, RC_FILE_NOT_OPEN);
}

// Thread t writes blocks t and t + 4, for example 1 and 5, each filled with its own letter from a
// to h. Because the block size is no page multiple, neighbouring blocks share a page while
// different threads write them, and no byte of either may be lost.
TEST_F(MappingFileTest, BlockThreadsWriteOneFile) {
  const int blocks = 8;
  const int block = 100000;  // not a multiple of the page size
  auto file = openMapped(L"blocks.bin", int64_t(blocks) * block, 1);
  std::vector<std::thread> threads;
  std::vector<int> results(blocks, -1);
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Each result
    // slot is written by one thread only and read after the joins, so the vector needs no lock.
    threads.emplace_back([&, t] {
      for (int b = t; b < blocks; b += 4) {
        std::string data(block, static_cast<char>('a' + b));
        int64_t off = int64_t(b) * block;
        results[b] = file->write(data.data(), block, off);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int b = 0; b < blocks; ++b) EXPECT_EQ(results[b], block) << b;
  // Destroys the mapped file before its content is read back through the ordinary file functions.
  file.reset();
  std::string content = readFile(c("blocks.bin"));
  ASSERT_EQ(content.size(), size_t(blocks) * block);
  for (int b = 0; b < blocks; ++b) {
    EXPECT_EQ(content.substr(size_t(b) * block, block), std::string(block, static_cast<char>('a' + b)));
  }
}

TEST_F(MappingFileTest, OpenFailuresAndReadOnlyMappings) {
  LocalMappingFile missing(fileAt(w(L"none.bin")), nullptr);
  EXPECT_EQ(missing.open(1), static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.lastError, static_cast<int>(platform::ERROR_FILE_NOT_FOUND));
  char buf[4];
  int64_t off = 0;
  EXPECT_EQ(missing.write("x", 1, off), RC_FILE_NOT_OPEN);

  // A read-only mapping of the file's present length (cached size 0).
  writeFile(c("ro.bin"), "abcdef");
  LocalMappingFile ro(fileAt(w(L"ro.bin")), nullptr);
  ASSERT_EQ(ro.open(0), 0);
  FILE_DIR_INFO info;
  // The size is set only after the open, which succeeded without it by mapping the 6 bytes
  // present.
  info.size = 6;
  ro.setInfo(info, FileInfoMaskSize);
  off = 2;
  EXPECT_EQ(ro.read(off, 3, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  // Writes through a read-only mapping are refused.
  EXPECT_EQ(ro.write("zz", 2, off), static_cast<int>(platform::ERROR_ACCESS_DENIED));
  EXPECT_EQ(readFile(c("ro.bin")), "abcdef");

  // A cached size beyond a read-only file's length is refused, not mapped.
  LocalMappingFile longer(fileAt(w(L"ro.bin")), nullptr);
  // One mebibyte against a 6-byte file: a read-only open cannot extend the file to fit, so it has
  // to fail. Any nonzero code is accepted.
  info.size = 1 << 20;
  longer.setInfo(info, FileInfoMaskSize);
  EXPECT_NE(longer.open(0), 0);
}
