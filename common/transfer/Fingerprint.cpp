// File fingerprints: MD5 through the foundation's Md5, SHA-1 through
// OpenSSL's digests.
#include "common/transfer/Fingerprint.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <new>

#include "common/transfer/FileObject.h"
#include "foundation/Md5.h"
#include "foundation/ResultCodes.h"
#include "foundation/ZOLTThreadPool.h"
#include "platform/File.h"
#include "platform/LastError.h"

namespace {

constexpr size_t kReadSize = 4194304;  // one read of the whole-file hash

// The code of a failed digest step (the digest library gives no Windows
// error of its own).
constexpr int kDigestFailed = static_cast<int>(platform::ERROR_GEN_FAILURE);

// The last Windows error as a result: 87 (invalid parameter) is reported as
// 32 (sharing violation), and a call that set none still fails.
int fileError() {
  int code = static_cast<int>(platform::GetLastError());
  if (code == static_cast<int>(platform::ERROR_INVALID_PARAMETER)) {
    return static_cast<int>(platform::ERROR_SHARING_VIOLATION);
  }
  return code != 0 ? code : kDigestFailed;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// A digest context started with `md`, or null when that fails.
DigestContext startDigest(const EVP_MD* md) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

// Finishes the digest into lower-case hexadecimal text. False on failure.
bool finishDigest(EVP_MD_CTX* ctx, std::string& hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) return false;
  static const char kDigits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  hex.swap(text);
  return true;
}

// The whole-file digest of an algorithm: 0 SHA-1, 1 MD5. The foundation's MD5
// is the faster one on this kind of machine (its rounds keep the chain of
// dependent operations short); the whole-file pass is bound by it.
class FileDigest {
 public:
  explicit FileDigest(int algorithm) : md5_(algorithm == 1) {
    if (algorithm == 0) sha1_ = startDigest(EVP_sha1());
  }
  bool ok() const { return md5_ || sha1_ != nullptr; }
  bool update(const char* data, size_t count) {
    if (!md5_) return EVP_DigestUpdate(sha1_.get(), data, count) == 1;
    md5Digest_.update(data, count);
    return true;
  }
  bool finish(std::string& hex) {
    if (!md5_) return finishDigest(sha1_.get(), hex);
    hex = md5Digest_.hexDigest();
    return true;
  }

 private:
  bool md5_;
  Md5 md5Digest_;
  DigestContext sha1_;
};

bool cancelled(CZOLTTask* task) { return task != nullptr && task->IsCancel(); }

}  // namespace

int computeFingerprint(FingerprintInfo& info, const std::wstring& path, CZOLTTask* task, int lowMD5Size,
                       int middleMD5Size) {
  if (info.algorithm == 0) return hashWholeFile(path, task, info);
  if (info.algorithm != 1) return RC_INVALID_PARAM;
  int rc = hashWholeFile(path, task, info);
  if (rc != 0) return rc;
  return hashLeadingBlock(path, info, lowMD5Size, middleMD5Size);
}

int hashWholeFile(const std::wstring& path, CZOLTTask* task, FingerprintInfo& info) {
  if (path.empty() || (info.algorithm != 0 && info.algorithm != 1)) return RC_INVALID_PARAM;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadSize]);
  if (!buffer) return RC_NO_MEMORY;
  platform::File file;
  if (!file.open(longPathOf(path), platform::kFileRead)) return fileError();
  file.adviseSequential();
  FileDigest digest(info.algorithm);
  if (!digest.ok()) return kDigestFailed;
  if (cancelled(task)) return RC_TASK_CANCELLED;
  for (;;) {
    size_t got = 0;
    if (!file.read(buffer.get(), kReadSize, &got)) return fileError();
    if (got == 0) break;
    if (!digest.update(buffer.get(), got)) return kDigestFailed;
    if (cancelled(task)) return RC_TASK_CANCELLED;
  }
  if (!digest.finish(info.hash)) return kDigestFailed;
  return 0;
}

int hashLeadingBlock(const std::wstring& path, FingerprintInfo& info, int lowMD5Size, int middleMD5Size) {
  if (path.empty() || info.algorithm != 1 || lowMD5Size < 0 || middleMD5Size < 0) {
    return RC_INVALID_PARAM;
  }
  platform::File file;
  if (!file.open(longPathOf(path), platform::kFileRead)) return fileError();
  uint64_t size = 0;
  if (!file.size(&size)) return RC_INVALID_PARAM;
  if (size <= static_cast<uint64_t>(lowMD5Size)) return 0;
  size_t block = size > static_cast<uint64_t>(middleMD5Size) ? static_cast<size_t>(middleMD5Size)
                                                             : static_cast<size_t>(lowMD5Size);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[block == 0 ? 1 : block]);
  if (!buffer) return RC_NO_MEMORY;
  size_t got = 0;
  if (!file.readAt(buffer.get(), block, 0, &got)) return fileError();
  Md5 md5;
  md5.update(buffer.get(), got);
  info.blockMD5 = md5.hexDigest();
  return 0;
}
