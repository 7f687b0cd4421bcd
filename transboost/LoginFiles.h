// The files with which the program logs the last user in again at its next
// start, all in the program folder and readable by their owner only:
//
//  - "login.dat", the account file: the account and password of the last
//    password login, sealed with AES-256-GCM under the installation's own
//    random key ("login.key" in the user's configuration folder, created on
//    first use): a 12-byte nonce, the ciphertext of account "|" password,
//    a 16-byte tag.
//  - "lginfo.dat", the login-information file: the login-response text of
//    the last token login, CAes::EncryptString under the token-file key.
//  - "tkinfo.dat", the token file: CAes::EncryptString of the access token
//    under the token-file key, CR LF, the token's issue tick (32 bits,
//    little-endian). The credential manager rewrites it after each refresh.
//
// The token-file key is the [Security] TokenFileKey setting of the
// program-wide Config.ini. No function here logs or prints a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace LoginFiles {

// Size limits of the files: a reader refuses a file of this size or more,
// so a writer never writes one.
constexpr size_t kTokenFileLimit = 1024;
constexpr size_t kLoginInfoFileLimit = 4096;
constexpr size_t kAccountFileLimit = 4096;
// Longest account and password the account file keeps, in bytes.
constexpr size_t kAccountMax = 1023;
constexpr size_t kPasswordMax = 255;

// Windows-form paths of the three files and of the account file's key.
std::wstring accountFilePath();
std::wstring loginInfoFilePath();
std::wstring tokenFilePath();
std::wstring accountKeyPath();

// Writes tkinfo.dat with the token text and its issue tick. A file that
// cannot be written, or a missing key, is skipped (logged).
void writeTokenFile(const std::string& token, uint32_t issueTick);

// Reads tkinfo.dat: 0 with the token text (up to its padding) and the issue
// tick, -1 when the file is missing, too large, has no CR LF and tick at
// its end, or the key is missing. A ciphertext that cannot be decrypted
// gives 0 with an empty token. Prints the token's length on the console.
int readTokenFile(std::string& token, uint32_t& issueTick);

// Writes lginfo.dat with the login-information text (skipped, and logged,
// when it cannot be written).
void writeLoginInfoFile(const std::string& info);

// Reads lginfo.dat: 0 with the text, -1 when the file is missing, empty,
// too large or not whole cipher blocks, or the key is missing. Prints the
// text's length on the console.
int readLoginInfoFile(std::string& info);

// Writes login.dat with the account and password (the bytes as given),
// creating the installation's key on first use. Skipped (logged) when a
// text is too long or the key or file cannot be written.
void writeAccountFile(const std::string& account, const std::string& password);

// Reads login.dat: true with the account and password when the file opens
// under the installation's key and splits at "|" into exactly two pieces.
bool readAccountFile(std::string& account, std::string& password);

// Deletes lginfo.dat, then tkinfo.dat; errors are ignored.
void deleteTokenFiles();

// The sealed form of `plain` under the 32-byte `key` (nonce, ciphertext,
// tag), and back; empty / false on failure or a wrong key or a changed
// byte.
std::string sealAccountText(const std::string& key, const std::string& plain);
bool openAccountText(const std::string& key, const std::string& sealed, std::string& plain);

}  // namespace LoginFiles
