/*
 * Keeps the last login on disk in two ways: the token and login-information texts are enciphered
 * by CAes under a key from the settings, the account text is sealed with authenticated encryption
 * under a random key made here. Each writer builds the whole content in memory and checks lengths
 * before it opens the target, so an oversized text leaves the old file as it was. Each reader goes
 * through readSmallFile, deciphers, and sets its output arguments only once its checks have
 * passed. Nothing is cached between calls: keys and files are read anew each time.
 */
#include "transboost/LoginFiles.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Aes.h"
#include "foundation/LogAssist.h"
#include "foundation/ProgramSettings.h"
#include "foundation/ResultCodes.h"
#include "foundation/ServiceFolders.h"
#include "foundation/Utility.h"
#include "platform/File.h"
#include "platform/LastError.h"
#include "platform/OwnerOnlyFile.h"
#include "transboost/ConsolePrintf.h"

namespace LoginFiles {

namespace {

const char* const kLogCategory = "VendrelThransService";

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The array also holds the ending zero, so its length in the file is sizeof minus one: 3 - 1 = 2
// bytes.
const char kTokenTrailer[] = "\r\n";
constexpr size_t kTickSize = 4;

// The token-file key of the program-wide Config.ini; false (logged by the
// settings reader) when it is missing.
bool tokenFileKey(std::string& key) {
  std::wstring value;
  if (!Utility::readProgramSetting(L"Security", L"TokenFileKey", value)) return false;
  key = Utility::wideToAnsi(value);
  // A setting that is present but empty counts as no key, so callers never build a CAes from an
  // empty text.
  return !key.empty();
}

// Logs that the login file at `path` exists but is of no use, and why: the
// login it would give is skipped.
void logUnusable(const char* function, const std::wstring& path, const char* reason) {
  // The code is the same for every cause; only the reason text tells them apart.
  VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "login file %s cannot be used (%s); its login is skipped.",
            Utility::wideToUtf8(path).c_str(), reason);
}

// Reads at most `limit` bytes of the file into `bytes`. False when the file
// cannot be opened or read, or holds `limit` bytes or more; each but a
// missing file is logged.
bool readSmallFile(const std::wstring& path, size_t limit, std::string& bytes) {
  static const char kFunction[] = "LoginFiles::readSmallFile";
  platform::File file;
  if (!file.open(path, platform::kFileRead)) {
    // The two not-found codes stay out of the log, so a start without a saved login leaves no
    // error there.
    const int code = static_cast<int>(platform::GetLastError());
    if (code != static_cast<int>(platform::ERROR_FILE_NOT_FOUND) &&
        code != static_cast<int>(platform::ERROR_PATH_NOT_FOUND)) {
      logUnusable(kFunction, path, ("cannot open it, error " + std::to_string(code)).c_str());
    }
    return false;
  }
  // The buffer has room for one byte more than is acceptable, so filling it proves the file too
  // long without asking for its size. With a limit of 1024, 1023 bytes pass and 1024 are refused.
  std::vector<char> buffer(limit);
  size_t got = 0;
  if (!file.read(buffer.data(), buffer.size(), &got)) {
    logUnusable(kFunction, path, "cannot read it");
    return false;
  }
  if (got >= limit) {
    logUnusable(kFunction, path, ("longer than " + std::to_string(limit - 1) + " bytes").c_str());
    return false;
  }
  bytes.assign(buffer.data(), got);
  return true;
}

// Creates or empties the file (owner-only) and writes the bytes. False when
// it cannot be opened or written, with the system's reason in `why`.
bool writeOwnerOnlyFile(const std::wstring& path, const std::string& bytes, std::string& why) {
  // Cleared first, so that a failed open which sets no errno is told apart from one with a system
  // reason.
  errno = 0;
  FILE* file = platform::openOwnerOnlyFileW(path, "wb+");
  if (file == nullptr) {
    why = errno != 0 ? std::strerror(errno) : "the path cannot be mapped to a file";
    return false;
  }
  int err = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) err = errno;
  // Buffered bytes may reach the disk only at the flush or the close, so both results count as
  // part of the write. The first error is kept, and the file is closed on every path.
  if (std::fflush(file) != 0 && err == 0) err = errno;
  if (std::fclose(file) != 0 && err == 0) err = errno;
  if (err != 0) why = std::strerror(err);
  return err == 0;
}

// Logs a login file that could not be written: its path and the reason.
void logUnwritable(const char* function, const char* what, const std::wstring& path, const std::string& why) {
  VD_LOG_AS(function, LEVEL_ERROR, RC_INVALID_PARAM, "can not write the %s %s: %s.", what,
            Utility::wideToUtf8(path).c_str(), why.c_str());
}

// The text before the first zero byte.
std::string upToZero(const std::string& bytes) {
  const size_t zero = bytes.find('\0');
  return zero == std::string::npos ? bytes : bytes.substr(0, zero);
}

// Reads the installation's account key. With `create`, a missing (or
// damaged) key file is replaced by a new random key. False when there is
// no usable key.
bool accountKey(std::string& key, bool create) {
  const std::wstring path = accountKeyPath();
  std::string bytes;
  // The limit of 33 lets a 32-byte key through and refuses anything longer; the size test then
  // rejects a shorter one.
  if (readSmallFile(path, kKeySize + 1, bytes) && bytes.size() == kKeySize) {
    key = bytes;
    return true;
  }
  // Readers stop here: a newly made key could not open a file sealed under the lost one.
  if (!create) return false;
  unsigned char fresh[kKeySize];
  if (RAND_bytes(fresh, sizeof fresh) != 1) {
    VD_LOG_AS("LoginFiles::accountKey", LEVEL_ERROR, RC_INVALID_PARAM, "no random bytes for the account key.");
    return false;
  }
  // The key's folder may not exist yet on first use, so it is made before the file is put there.
  Utility::createServiceDirectories(Utility::getParentPath(path));
  std::string native;
  if (!platform::nativePathOf(path, native)) {
    logUnwritable("LoginFiles::accountKey", "account key file", path, "the path cannot be mapped to a file");
    return false;
  }
  errno = 0;
  // The key is handed out only after it has been stored. Were it used despite a failed write, the
  // account file sealed with it could not be opened at the next start.
  if (!platform::replaceFileAtomically(native, fresh, sizeof fresh, 0600)) {
    const int err = errno;
    logUnwritable("LoginFiles::accountKey", "account key file", path,
                  err != 0 ? std::strerror(err) : "error " + std::to_string(platform::GetLastError()));
    return false;
  }
  key.assign(reinterpret_cast<const char*>(fresh), sizeof fresh);
  return true;
}

}  // namespace

// File names are appended directly to the module directory, which therefore has to end in a
// separator; the application-data folder gets its separator here.
std::wstring accountFilePath() { return Utility::getModuleDirectory() + L"login.dat"; }
std::wstring loginInfoFilePath() { return Utility::getModuleDirectory() + L"lginfo.dat"; }
std::wstring tokenFilePath() { return Utility::getModuleDirectory() + L"tkinfo.dat"; }
std::wstring accountKeyPath() { return Utility::getAppDataDirectory() + L"\\Vendrel\\login.key"; }

void writeTokenFile(const std::string& token, uint32_t issueTick) {
  std::string key;
  if (!tokenFileKey(key)) return;
  CAes aes(key);
  std::string bytes = aes.EncryptString(token);
  // An empty result for a non-empty token means the encryption failed, and the existing file is
  // left alone.
  if (bytes.empty() && !token.empty()) return;
  bytes += kTokenTrailer;
  // Lowest byte first, whatever the machine's byte order: tick 0x12345678 is stored as 78 56 34
  // 12.
  for (size_t i = 0; i < kTickSize; ++i) bytes.push_back(static_cast<char>((issueTick >> (8 * i)) & 0xFF));
  // Keeps to what readTokenFile accepts: trailer and tick take 6 bytes, so at most 1017 bytes of
  // ciphertext fit (1017 + 6 = 1023).
  if (bytes.size() >= kTokenFileLimit) {
    VD_LOG_AS("LoginFiles::writeTokenFile", LEVEL_ERROR, RC_INVALID_PARAM,
              "token too long for the token file: %zu bytes.", token.size());
    return;
  }
  std::string why;
  if (!writeOwnerOnlyFile(tokenFilePath(), bytes, why)) {
    logUnwritable("LoginFiles::writeTokenFile", "token file", tokenFilePath(), why);
  }
}

// The trailer is found from the end: ciphertext bytes may be zero or CR LF.
int readTokenFile(std::string& token, uint32_t& issueTick) {
  std::string key;
  if (!tokenFileKey(key)) return -1;
  std::string bytes;
  if (!readSmallFile(tokenFilePath(), kTokenFileLimit, bytes)) return -1;
  const size_t trailer = sizeof kTokenTrailer - 1;
  // A 38-byte file has 38 - 2 - 4 = 32 bytes of ciphertext, with the line end at offset 32 and the
  // tick at 34. For a file under 6 bytes the subtraction would wrap around, hence the 0; the size
  // test below then refuses it before compare runs.
  const size_t cipherLen = bytes.size() >= trailer + kTickSize ? bytes.size() - trailer - kTickSize : 0;
  if (bytes.size() < trailer + kTickSize || bytes.compare(cipherLen, trailer, kTokenTrailer) != 0) {
    logUnusable("LoginFiles::readTokenFile", tokenFilePath(), "no line end before the issue tick");
    return -1;
  }
  CAes aes(key);
  // The result is not checked here, so a caller has to treat an empty token as no login even when
  // 0 is returned.
  token = upToZero(aes.DecryptString(bytes.substr(0, cipherLen)));
  uint32_t tick = 0;
  for (size_t i = 0; i < kTickSize; ++i) {
    // The step through unsigned char prevents sign extension: a stored 0x80 could otherwise become
    // 0xFFFFFF80 and overwrite the higher bytes of the tick.
    tick |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[cipherLen + trailer + i])) << (8 * i);
  }
  issueTick = tick;
  ConsolePrintf("token length:%zu\r\n", token.size());
  return 0;
}

void writeLoginInfoFile(const std::string& info) {
  std::string key;
  if (!tokenFileKey(key)) return;
  CAes aes(key);
  // This file is ciphertext alone, with no trailer or tick, so its whole length counts against the
  // limit.
  const std::string bytes = aes.EncryptString(info);
  if (bytes.empty() && !info.empty()) return;
  if (bytes.size() >= kLoginInfoFileLimit) {
    VD_LOG_AS("LoginFiles::writeLoginInfoFile", LEVEL_ERROR, RC_INVALID_PARAM,
              "login information too long for its file: %zu bytes.", info.size());
    return;
  }
  std::string why;
  if (!writeOwnerOnlyFile(loginInfoFilePath(), bytes, why)) {
    logUnwritable("LoginFiles::writeLoginInfoFile", "login information file", loginInfoFilePath(), why);
  }
}

int readLoginInfoFile(std::string& info) {
  std::string key;
  if (!tokenFileKey(key)) return -1;
  std::string bytes;
  if (!readSmallFile(loginInfoFilePath(), kLoginInfoFileLimit, bytes)) return -1;
  CAes aes(key);
  const std::string plain = aes.DecryptString(bytes);
  // Tested before the cut at the first zero byte: only a wholly empty result is refused, unlike in
  // readTokenFile, where an empty token still returns 0.
  if (plain.empty()) {
    logUnusable("LoginFiles::readLoginInfoFile", loginInfoFilePath(), "it does not decipher");
    return -1;
  }
  info = upToZero(plain);
  ConsolePrintf("info length:%zu\r\n", info.size());
  return 0;
}

void writeAccountFile(const std::string& account, const std::string& password) {
  // The largest accepted pair gives 1023 + 1 + 255 = 1279 bytes of text and, with 28 bytes of
  // nonce and tag, a 1307-byte file, well under kAccountFileLimit.
  if (account.size() > kAccountMax || password.size() > kPasswordMax) {
    VD_LOG_AS("LoginFiles::writeAccountFile", LEVEL_ERROR, RC_INVALID_PARAM,
              "account (%zu bytes) or password (%zu bytes) too long for the account file.", account.size(),
              password.size());
    return;
  }
  std::string key;
  // May replace a missing or damaged key. An account file sealed under the earlier key then no
  // longer opens, but the write below replaces it.
  if (!accountKey(key, true)) return;
  const std::string sealed = sealAccountText(key, account + "|" + password);
  if (sealed.empty()) return;
  std::string why;
  if (!writeOwnerOnlyFile(accountFilePath(), sealed, why)) {
    logUnwritable("LoginFiles::writeAccountFile", "account file", accountFilePath(), why);
  }
}

bool readAccountFile(std::string& account, std::string& password) {
  std::string sealed;
  // Read before the key, so that without an account file the missing key is not reported either.
  if (!readSmallFile(accountFilePath(), kAccountFileLimit, sealed)) return false;
  static const char kFunction[] = "LoginFiles::readAccountFile";
  std::string key;
  if (!accountKey(key, false)) {
    const std::string reason = "its key " + Utility::wideToUtf8(accountKeyPath()) + " is missing or damaged";
    logUnusable(kFunction, accountFilePath(), reason.c_str());
    return false;
  }
  std::string plain;
  if (!openAccountText(key, sealed, plain)) {
    logUnusable(kFunction, accountFilePath(), "it does not open with its key: damaged or sealed with another key");
    return false;
  }
  std::vector<std::string> pieces;
  Utility::split(upToZero(plain), pieces, "|");
  // Applies the writer's length limits again, and both outputs are set only after this test.
  if (pieces.size() != 2 || pieces[0].size() > kAccountMax || pieces[1].size() > kPasswordMax) {
    logUnusable(kFunction, accountFilePath(), "it holds no account and password");
    return false;
  }
  account = pieces[0];
  password = pieces[1];
  return true;
}

// The account file and its key stay, so a saved password login outlives this call.
void deleteTokenFiles() {
  Utility::deleteFileOrEmptyDir(loginInfoFilePath());
  Utility::deleteFileOrEmptyDir(tokenFilePath());
}

std::string sealAccountText(const std::string& key, const std::string& plain) {
  if (key.size() != kKeySize || plain.size() > kAccountFileLimit) return std::string();
  unsigned char nonce[kNonceSize];
  // Every call draws a new nonce, because GCM loses its protection when one nonce serves two texts
  // under the same key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return std::string();
  // Sized for all three parts at once: 10 bytes of text give 12 + 10 + 16 = 38. The cipher pointer
  // stays valid for an empty text, since the tag follows the nonce directly.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* cipher = reinterpret_cast<unsigned char*>(&out[kNonceSize]);
  std::copy(nonce, nonce + kNonceSize, out.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::string();
  int written = 0;
  int tail = 0;
  // The cipher is chosen first and the nonce length set next; key and nonce come last, since the
  // nonce is read with the length then in force.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx, cipher, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size())) == 1;
  }
  if (ok) ok = EVP_EncryptFinal_ex(ctx, cipher + written, &tail) == 1;
  if (ok) {
    // The tag exists only after the final step, so it is fetched last and written behind the
    // ciphertext.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), &out[kNonceSize + plain.size()]) ==
         1;
  }
  EVP_CIPHER_CTX_free(ctx);
  // GCM adds no padding, so the ciphertext must be exactly as long as the text.
  return ok && static_cast<size_t>(written + tail) == plain.size() ? out : std::string();
}

bool openAccountText(const std::string& key, const std::string& sealed, std::string& plain) {
  // 28 bytes is the sealed form of an empty text; anything shorter would make the subtraction
  // below wrap around.
  if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize) return false;
  const size_t length = sealed.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  // A copy, because the control call takes a pointer to writable memory.
  std::string tag = sealed.substr(kNonceSize + length);
  std::string out(length, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  int written = 0;
  int tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1;
  if (ok && length > 0) {
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &written,
                           reinterpret_cast<const unsigned char*>(sealed.data()) + kNonceSize,
                           static_cast<int>(length)) == 1;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), &tag[0]) == 1;
  unsigned char rest[16];
  // The tag is verified here, so it has to be set before. Until this succeeds the deciphered bytes
  // are unproven, which is why they stay in the local buffer and reach the caller only by the swap
  // at the end.
  if (ok) ok = EVP_DecryptFinal_ex(ctx, rest, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<size_t>(written + tail) != length) return false;
  plain.swap(out);
  return true;
}

}  // namespace LoginFiles
