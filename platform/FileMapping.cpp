// File mappings and views over mmap.
#include "platform/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

uint32_t allocationGranularity() {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint32_t>(page) : 4096u;
}

bool FileMapping::create(const File& file, uint64_t maximumSize, bool writable) {
  close();
  uint64_t length = 0;
  if (!file.size(&length)) return false;
  uint64_t size = maximumSize == 0 ? length : maximumSize;
  if (size == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  if (length < size && !writable) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  int fd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  File own(fd);
  // A writable mapping larger than the file makes the file that long, so
  // that every byte of the mapping is backed by the file.
  if (length < size && !own.truncate(size)) return false;
  file_ = std::move(own);
  size_ = size;
  writable_ = writable;
  return true;
}

bool FileMapping::flushRange(uint64_t offset, uint64_t length) const {
  if (!isOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  int rc;
  do {
    rc = sync_file_range(fd(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

MappedView::~MappedView() { unmap(); }

void MappedView::unmap() {
  if (address_ != nullptr) munmap(address_, length_);
  address_ = nullptr;
  length_ = 0;
}

bool MappedView::map(const FileMapping& mapping, uint64_t offset, size_t length, bool write) {
  unmap();
  if (!mapping.isOpen() || (write && !mapping.writable())) {
    SetLastError(mapping.isOpen() ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return false;
  }
  if (offset % allocationGranularity() != 0) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return false;
  }
  if (length == 0 || offset > mapping.size() || length > mapping.size() - offset) {
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  // Pages past the end of the file would fault on access: refuse a view
  // that the file (cut short elsewhere meanwhile) no longer covers.
  struct stat st;
  if (fstat(mapping.fd(), &st) != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) < offset + length) {
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  int prot = PROT_READ | (write ? PROT_WRITE : 0);
  void* p = mmap(nullptr, length, prot, MAP_SHARED, mapping.fd(), static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    setLastErrorFromErrno(errno);
    return false;
  }
  address_ = p;
  length_ = length;
  offset_ = offset;
  fd_ = mapping.fd();
  return true;
}

bool MappedView::prefault() {
#ifdef MADV_POPULATE_WRITE
  if (address_ != nullptr && madvise(address_, length_, MADV_POPULATE_WRITE) == 0) return true;
#endif
  return false;
}

bool MappedView::flush() {
  if (address_ == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Starts writing the range back, as the flush of a view does; it does not
  // wait for the disk.
  int rc;
  do {
    rc = sync_file_range(fd_, static_cast<off_t>(offset_), static_cast<off_t>(length_), SYNC_FILE_RANGE_WRITE);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    setLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
