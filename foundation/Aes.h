// AES-256 in ECB mode with zero padding, over raw bytes or as upper-case
// hexadecimal text, and the cipher of stored strings built on it.
#pragma once

#include <string>

// Cipher object bound to one key (at most 32 bytes; a shorter key is padded
// with zero bytes to 32, a longer one is cut to its first 32 bytes).
class CAes {
 public:
  explicit CAes(const std::string& key);
  virtual ~CAes();

  // Encrypts `inLen` bytes at `in` into a new buffer (allocated with malloc,
  // released by the caller with free) of (inLen / 16 + 1) * 16 bytes: the
  // plaintext zero-padded to the next whole block. Returns 0, or -1 when the
  // input is null or empty, memory runs out or the key cannot be set up.
  int Encrypt(unsigned char** out, int* outLen, const unsigned char* in, int inLen);

  // Decrypts `inLen` bytes (a positive multiple of 16) into a new buffer of the
  // same length (malloc, released with free), padding included. Returns 0, or
  // -1 on a null input, a bad length, no memory or a key that cannot be set up.
  int Decrypt(unsigned char** out, int* outLen, const unsigned char* in, int inLen);

  // Returns the ciphertext of `plain` as upper-case hexadecimal text, or an
  // empty text for an empty input or on any failure.
  std::string EncryptHex(const std::string& plain);

  // Returns the decrypted bytes of the hexadecimal text `hex` (either case; a
  // last odd character is ignored), zero padding included, or an empty text
  // for an empty input or on any failure.
  std::string DecryptHex(const std::string& hex);

 private:
  std::string m_key;
};

namespace Utility {

// Returns the stored-string cipher of `plain` (upper-case hexadecimal text),
// or an empty text for an empty input. The key is the setting
// "StoredStringKey" of section "Security" in the program-wide Config.ini;
// when it is missing an error is logged and the result is empty.
std::wstring encryptString(const std::wstring& plain);

// Returns the plain text of a stored-string cipher `hex` (ending at the first
// zero byte, so the padding is dropped), or an empty text for an empty or
// invalid input or a missing key (logged).
std::wstring decryptString(const std::wstring& hex);

}  // namespace Utility
