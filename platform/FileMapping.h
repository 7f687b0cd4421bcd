// Memory-mapped access to a file: a mapping of the file up to a maximum size
// and short-lived views of parts of it. Views start at multiples of the
// allocation granularity, which is the page size here.
// Calls that fail return false and set the thread's last error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/File.h"
#include "platform/WinTypes.h"

namespace platform {

// Mapping a file of length 0, or a view outside the file's length.
constexpr DWORD ERROR_FILE_INVALID = 1006;

// The alignment that view offsets must have (the page size).
uint32_t allocationGranularity();

// A mapping of one open file. It keeps its own descriptor of the file, so
// the File it was made from may be closed meanwhile.
class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping() = default;
  FileMapping(FileMapping&&) = default;
  FileMapping& operator=(FileMapping&&) = default;

  // Maps `file` up to `maximumSize` bytes (0: its present length).
  // A writable mapping grows a shorter file to `maximumSize`; a read-only
  // one refuses a file shorter than it (ERROR_NOT_ENOUGH_MEMORY), and a
  // mapping of 0 bytes is refused (ERROR_FILE_INVALID).
  bool create(const File& file, uint64_t maximumSize, bool writable);

  // Starts writing the file's changed pages in `length` bytes from `offset`
  // back to the disk, without waiting for it. Unmap the views of the range
  // first: pages still mapped must be write-protected again for the
  // writeback, which costs a fault per page and a TLB shootdown on every CPU
  // that runs the process.
  bool flushRange(uint64_t offset, uint64_t length) const;

  void close() { file_.close(); }
  bool isOpen() const { return file_.isOpen(); }
  bool writable() const { return writable_; }
  uint64_t size() const { return size_; }
  int fd() const { return file_.fd(); }

 private:
  File file_;
  uint64_t size_ = 0;
  bool writable_ = false;
};

// One view of a mapping, unmapped by its destructor.
class MappedView {
 public:
  MappedView() = default;
  ~MappedView();
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Maps `length` bytes of `mapping` from `offset`, which must be a multiple
  // of allocationGranularity() (ERROR_MAPPED_ALIGNMENT otherwise). A write
  // view needs a writable mapping. The range must lie within the mapping and
  // within the file's present length (ERROR_FILE_INVALID otherwise).
  bool map(const FileMapping& mapping, uint64_t offset, size_t length, bool write);

  // Starts writing the view's changed pages to the file (without waiting
  // for the disk); the mapping must still be open. Where the view is written
  // once and dropped, unmap it and use FileMapping::flushRange instead.
  bool flush();

  // Maps every page of a write view in one call, ahead of a copy that fills
  // the view: far cheaper than a page fault per page. Returns false where
  // the system cannot do it (the copy then faults the pages in as usual).
  bool prefault();

  // Unmaps the view.
  void unmap();

  char* data() const { return static_cast<char*>(address_); }
  size_t length() const { return length_; }

 private:
  void* address_ = nullptr;
  size_t length_ = 0;
  uint64_t offset_ = 0;
  int fd_ = -1;
};

// A view offset that is no multiple of the allocation granularity.
constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

}  // namespace platform
