// Named shared memory in the manner of the Windows named file mappings:
// a POSIX shared-memory object (shm_open, mode 0600) named after the mapping.
// The environment variable VENDREL_SHM_PREFIX puts a private prefix in front
// of every name so that parallel tests never meet.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

// Returns the shared-memory object name for a Windows mapping name:
// "/" + the prefix + the name with "\" and "/" replaced by ".", e.g.
// "Global\VendrelShareMem" -> "/Global.VendrelShareMem".
std::string sharedMemoryName(const std::wstring& mappingName);

// One mapped view of a named shared-memory object.
class SharedMemory {
 public:
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the object with `size` bytes (zero-filled), or opens it when it
  // exists already (then alreadyExisted() is true; it is grown to `size`
  // when smaller). Every view made here holds the name for this process:
  // when the last of them is destroyed the name is removed, whether this
  // process created the object or found it (one left by a process that
  // ended without removing it), as a Windows mapping ends with its last
  // handle. An object owned by another user is refused
  // (ERROR_ACCESS_DENIED). Null and the last error on failure.
  static std::unique_ptr<SharedMemory> create(const std::wstring& name, size_t size);

  // Opens an existing object and maps `size` bytes of it; such a view does
  // not hold the name. Null and the last error on failure: ERROR_FILE_NOT_FOUND when there is no such object,
  // ERROR_ACCESS_DENIED when it is smaller than `size` or owned by another user.
  static std::unique_ptr<SharedMemory> openExisting(const std::wstring& name, size_t size);

  // The mapped bytes and their number.
  void* data() const { return data_; }
  size_t size() const { return size_; }

  // True when create() found the object already there.
  bool alreadyExisted() const { return existed_; }

 private:
  SharedMemory() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
  bool existed_ = false;
  bool holdsName_ = false;
  std::string name_;
};

}  // namespace platform
