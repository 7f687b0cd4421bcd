// AES-256 in ECB mode with zero padding, over raw bytes or as upper-case
// hexadecimal text, and the cipher of stored strings built on it.
#pragma once

#include <cstddef>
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

  // Returns the ciphertext of `plain` (Encrypt: zero padding to the next
  // whole block) as raw bytes, or an empty string for an empty input or on
  // any failure.
  std::string EncryptString(const std::string& plain);

  // Returns the plaintext of `cipher` as raw bytes, zero padding included, or
  // an empty string when the input is empty, not a positive multiple of 16
  // bytes long, or cannot be decrypted.
  std::string DecryptString(const std::string& cipher);

  // AES-128-CBC of the `n` bytes at `text` with PKCS#7 padding (1 to 16
  // bytes, a whole block for a length that is a multiple of 16), key and
  // initialisation vector both the first 16 bytes of the key (zero-filled
  // when shorter), as lower-case hexadecimal text of 2 * (n + padding)
  // digits. Empty when the cipher cannot be set up.
  std::string EncryptCbcHex(const char* text, int n);

 private:
  std::string m_key;
};

namespace Utility {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string toLowerHex(const unsigned char* bytes, size_t count);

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
