/*
 * Converts block plans to and from their stored 32-byte form and gives the resumable file state
 * its deep copies. Numbers are built byte by byte with shifts, so the stored form does not depend
 * on the machine's byte order. Copying a data node locks the source and the target one after the
 * other, never together, so two threads assigning in opposite directions cannot block each other.
 */
#include "common/transfer/TransTaskRecords.h"

#include <algorithm>
#include <cstring>

namespace {

// Writes `value` as 8 bytes, least significant first.
void putInt64(unsigned char* out, int64_t value) {
  // Unsigned bits keep the shifts well defined for negative values. 300 (0x12C) becomes 2C 01 and
  // six zero bytes; -1 becomes eight FF bytes.
  uint64_t bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(bits & 0xFF);
    bits >>= 8;
  }
}

// Reads 8 bytes, least significant first.
int64_t getInt64(const unsigned char* in) {
  uint64_t bits = 0;
  // Starts at the most significant byte: for 2C 01 00..., `bits` reaches 1 at index 1, then 1 *
  // 256 + 0x2C = 300.
  for (int i = 7; i >= 0; --i) {
    bits = (bits << 8) | in[i];
  }
  return static_cast<int64_t>(bits);
}

}  // namespace

st_AsyncTransRootNodeBase::st_AsyncTransRootNodeBase() = default;
st_AsyncTransRootNodeBase::st_AsyncTransRootNodeBase(const st_AsyncTransRootNodeBase&) = default;
st_AsyncTransRootNodeBase& st_AsyncTransRootNodeBase::operator=(const st_AsyncTransRootNodeBase&) = default;
st_AsyncTransRootNodeBase::~st_AsyncTransRootNodeBase() = default;

st_AsyncTransRootNode::st_AsyncTransRootNode() = default;
st_AsyncTransRootNode::~st_AsyncTransRootNode() = default;

st_AsyncTransCompleteNode::st_AsyncTransCompleteNode() = default;
st_AsyncTransCompleteNode::~st_AsyncTransCompleteNode() = default;

st_AsyncTransDetailNode::st_AsyncTransDetailNode() = default;
st_AsyncTransDetailNode::~st_AsyncTransDetailNode() = default;

void encodeTransBlocks(const st_AsyncTransBlock* blocks, int count, unsigned char* out) {
  for (int i = 0; i < count; ++i) {
    unsigned char* slot = out + static_cast<size_t>(i) * kTransBlockBytes;
    // Clears bytes 25 to 31, which nothing below writes.
    std::memset(slot, 0, kTransBlockBytes);
    putInt64(slot, blocks[i].length);
    putInt64(slot + 8, blocks[i].position);
    putInt64(slot + 16, blocks[i].start);
    slot[24] = blocks[i].done;
  }
}

void decodeTransBlocks(const unsigned char* bytes, size_t length, st_AsyncTransBlock* blocks, int count) {
  for (int i = 0; i < count; ++i) {
    blocks[i] = st_AsyncTransBlock();
    const size_t offset = static_cast<size_t>(i) * kTransBlockBytes;
    // With 70 bytes and a count of 3, blocks 0 and 1 end at 32 and 64 and are read; block 2 would
    // end at 96 and keeps the zeros just assigned.
    if (bytes == nullptr || offset + kTransBlockBytes > length) {
      continue;
    }
    const unsigned char* slot = bytes + offset;
    blocks[i].length = getInt64(slot);
    blocks[i].position = getInt64(slot + 8);
    blocks[i].start = getInt64(slot + 16);
    blocks[i].done = slot[24];
  }
}

st_AsyncTransDataNode::st_AsyncTransDataNode() = default;
st_AsyncTransDataNode::~st_AsyncTransDataNode() = default;

st_AsyncTransDataNode::st_AsyncTransDataNode(const st_AsyncTransDataNode& other) {
  // The fields are assigned in the body, not in an initializer list, because `other` may be read
  // only once its lock is held.
  locking::MutexLock guard(other.mutex);
  groupId = other.groupId;
  source = other.source;
  mtime = other.mtime;
  fingerprint = other.fingerprint;
  userDefine = other.userDefine;
  // A block count without an array is copied as 0, so the copy below never reads from null.
  allocBlocks(other.blocks ? other.blockNum : 0);
  if (blockNum > 0) {
    std::copy(other.blocks.get(), other.blocks.get() + blockNum, blocks.get());
  }
}

st_AsyncTransDataNode& st_AsyncTransDataNode::operator=(const st_AsyncTransDataNode& other) {
  if (this != &other) {
    // The copy is complete, and the source's lock released, before this object's lock is taken. If
    // memory runs out, this object is still unchanged.
    st_AsyncTransDataNode copy(other);
    locking::MutexLock guard(mutex);
    groupId = std::move(copy.groupId);
    source = std::move(copy.source);
    blockNum = copy.blockNum;
    blocks = std::move(copy.blocks);
    mtime = copy.mtime;
    fingerprint = std::move(copy.fingerprint);
    userDefine = std::move(copy.userDefine);
  }
  return *this;
}

// Takes no lock itself: the caller must hold `mutex` once the node is shared.
void st_AsyncTransDataNode::allocBlocks(int count) {
  if (count <= 0) {
    blocks.reset();
    blockNum = 0;
    return;
  }
  // The old array is released only after the new one exists, so a std::bad_alloc leaves `blocks`
  // and `blockNum` matching.
  blocks.reset(new st_AsyncTransBlock[static_cast<size_t>(count)]());
  blockNum = count;
}
