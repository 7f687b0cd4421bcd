#include "foundation/Aes.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/LogAssist.h"
#include "foundation/ProgramSettings.h"
#include "foundation/Utility.h"

namespace {

const int kBlock = 16;

// Runs AES-256-ECB without padding over `len` bytes (a multiple of 16) from
// `in` into `out` with the 32-byte `key`. Returns true on success.
bool runEcb(bool encrypt, const unsigned char key[32], const unsigned char* in, int len, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int written = 0;
  int tail = 0;
  if (ok) ok = EVP_CipherUpdate(ctx, out, &written, in, len) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + written, &tail) == 1;
  ok = ok && written + tail == len;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Returns the value of one hexadecimal digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CAes::CAes(const std::string& key) : m_key(key) {}

CAes::~CAes() {}

// Pads the plaintext with zeros to (n / 16 + 1) blocks and encrypts each block.
int CAes::Encrypt(unsigned char** out, int* outLen, const unsigned char* in, int inLen) {
  if (out == nullptr || outLen == nullptr || in == nullptr || inLen <= 0) return -1;
  if (inLen > INT32_MAX - kBlock) return -1;
  int padded = (inLen / kBlock + 1) * kBlock;
  unsigned char* plain = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(padded), 1));
  if (plain == nullptr) return -1;
  std::memcpy(plain, in, static_cast<size_t>(inLen));
  unsigned char keyBuf[32] = {0};
  std::memcpy(keyBuf, m_key.data(), m_key.size() < 32 ? m_key.size() : 32);
  unsigned char* cipher = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(padded), 1));
  if (cipher == nullptr) {
    std::free(plain);
    return -1;
  }
  bool ok = runEcb(true, keyBuf, plain, padded, cipher);
  std::free(plain);
  if (!ok) {
    std::free(cipher);
    return -1;
  }
  *out = cipher;
  *outLen = padded;
  return 0;
}

// Decrypts whole blocks; the output keeps the zero padding.
int CAes::Decrypt(unsigned char** out, int* outLen, const unsigned char* in, int inLen) {
  if (out == nullptr || outLen == nullptr || in == nullptr || inLen <= 0 || inLen % kBlock != 0) return -1;
  unsigned char* plain = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(inLen), 1));
  if (plain == nullptr) return -1;
  unsigned char keyBuf[32] = {0};
  std::memcpy(keyBuf, m_key.data(), m_key.size() < 32 ? m_key.size() : 32);
  if (!runEcb(false, keyBuf, in, inLen, plain)) {
    std::free(plain);
    return -1;
  }
  *out = plain;
  *outLen = inLen;
  return 0;
}

// Encrypts the string's bytes and writes each cipher byte as "%02X".
std::string CAes::EncryptHex(const std::string& plain) {
  if (plain.empty()) return std::string();
  unsigned char* cipher = nullptr;
  int len = 0;
  if (Encrypt(&cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 0)
    return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(len) * 2);
  for (int i = 0; i < len; ++i) {
    out.push_back(kHex[cipher[i] >> 4]);
    out.push_back(kHex[cipher[i] & 15]);
  }
  std::free(cipher);
  return out;
}

// Reads the text in pairs of hexadecimal digits and decrypts the bytes.
std::string CAes::DecryptHex(const std::string& hex) {
  if (hex.empty()) return std::string();
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::string();
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (bytes.empty()) return std::string();
  unsigned char* plain = nullptr;
  int len = 0;
  if (Decrypt(&plain, &len, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 0)
    return std::string();
  std::string out(reinterpret_cast<const char*>(plain), static_cast<size_t>(len));
  std::free(plain);
  return out;
}

std::string CAes::EncryptString(const std::string& plain) {
  if (plain.empty() || plain.size() > static_cast<size_t>(INT32_MAX - kBlock)) return std::string();
  unsigned char* cipher = nullptr;
  int len = 0;
  if (Encrypt(&cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 0)
    return std::string();
  std::string out(reinterpret_cast<const char*>(cipher), static_cast<size_t>(len));
  std::free(cipher);
  return out;
}

std::string CAes::DecryptString(const std::string& cipher) {
  if (cipher.empty() || cipher.size() % kBlock != 0 || cipher.size() > static_cast<size_t>(INT32_MAX))
    return std::string();
  unsigned char* plain = nullptr;
  int len = 0;
  if (Decrypt(&plain, &len, reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) !=
      0)
    return std::string();
  std::string out(reinterpret_cast<const char*>(plain), static_cast<size_t>(len));
  std::free(plain);
  return out;
}

// Key and vector are the same 16 bytes; the padding is the cipher's own
// (PKCS#7), which adds a whole block to a text of whole blocks.
std::string CAes::EncryptCbcHex(const char* text, int n) {
  if (n < 0 || (text == nullptr && n > 0) || n > INT32_MAX - kBlock) return std::string();
  unsigned char key[kBlock] = {0};
  std::memcpy(key, m_key.data(), m_key.size() < sizeof key ? m_key.size() : sizeof key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::string();
  std::string cipher(static_cast<size_t>(n) + kBlock, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(&cipher[0]);
  int written = 0;
  int tail = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, key) == 1;
  if (ok && n > 0) ok = EVP_EncryptUpdate(ctx, out, &written, reinterpret_cast<const unsigned char*>(text), n) == 1;
  if (ok) ok = EVP_EncryptFinal_ex(ctx, out + written, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::string();
  return Utility::toLowerHex(out, static_cast<size_t>(written + tail));
}

namespace Utility {

std::string toLowerHex(const unsigned char* bytes, size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

namespace {

// Reads the stored-string key from the program-wide Config.ini into `key`.
// Returns false (and logs why) when the setting is missing.
bool storedStringKey(std::string& key) {
  std::wstring value;
  if (!readProgramSetting(L"Security", L"StoredStringKey", value)) return false;
  key = wideToAnsi(value);
  return true;
}

}  // namespace

// Converts to ANSI, encrypts with the stored-string key and returns the hex text.
std::wstring encryptString(const std::wstring& plain) {
  if (plain.empty()) return std::wstring();
  std::string key;
  if (!storedStringKey(key)) return std::wstring();
  CAes aes(key);
  return ansiToWide(aes.EncryptHex(wideToAnsi(plain)));
}

// Decrypts the hex text with the stored-string key; the text ends at the
// first zero byte, which drops the padding.
std::wstring decryptString(const std::wstring& hex) {
  if (hex.empty()) return std::wstring();
  std::string key;
  if (!storedStringKey(key)) return std::wstring();
  CAes aes(key);
  return ansiToWide(aes.DecryptHex(wideToAnsi(hex)));
}

}  // namespace Utility
