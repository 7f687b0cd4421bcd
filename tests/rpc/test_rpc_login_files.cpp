// The login files and their ciphers: the token file with ciphertexts that
// hold zero bytes and CR LF, the login-information file, the account file
// sealed under the installation's key, owner-only modes, the console lines
// (lengths only), and the CAes helpers against known answers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/Aes.h"
#include "foundation/LogAssist.h"
#include "foundation/Utility.h"
#include "tests/rpc/RpcTestSupport.h"
#include "transboost/LoginFiles.h"

using vendrel::test::readFile;
using vendrel::test::TestDrives;
using vendrel::test::writeFile;

namespace {

// The tests call LoginFiles and CAes directly in this process, then look at the files on disk:
// their size, mode and raw bytes. The usual path is to write a file, read it back, damage it or
// its key, and expect the next read to refuse it. The token and login-information files depend on
// the key in Config.ini, which the fixture copies into the program folder, while the account file
// has a key of its own that the first write creates. The constant here lets the tests compute
// ciphertexts themselves and pick tokens with awkward bytes.
const char kTokenKey[] = "Fpulvau@78084969";

std::string hexOf(const std::string& bytes) {
  return Utility::toLowerHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A missing file gives false. The mask drops the file-type bits, and the comparison is exact, so a
// stricter mode such as 0400 fails too.
bool ownerOnly(const std::string& native) {
  struct stat st {};
  return ::stat(native.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

// The first token "<prefix><n>" whose ciphertext under the token key holds
// `needle`.
std::string tokenWhoseCipherHolds(const std::string& prefix, const std::string& needle) {
  // Encryption gives the same bytes for the same text and key, so the ciphertext seen here is also
  // the one that ends up in the token file.
  CAes aes(kTokenKey);
  // CR LF turns up in about one 16-byte block in 4400 (15 positions, 65536 pairs), so the limit
  // leaves ample room. If nothing is found the result is empty, which callers must check.
  for (int n = 0; n < 100000; ++n) {
    const std::string token = prefix + std::to_string(n);
    if (aes.EncryptString(token).find(needle) != std::string::npos) return token;
  }
  return std::string();
}

class LoginFilesTest : public ::testing::Test {
 protected:
  LoginFilesTest() { rpctest::copyProgramFiles(drives_.programDir()); }
  std::string file(const std::string& name) const { return drives_.programDir() + "/" + name; }

  TestDrives drives_;
};

TEST(AesHelpers, KnownAnswers) {
  CAes aes(kTokenKey);
  EXPECT_EQ(hexOf(aes.EncryptString("token-abc")), "a5972dbc2b617eba8ef0db8eed578597");
  // DecryptString does not remove the zero padding: 9 characters come back as 16 bytes. The
  // explicit length keeps those seven zeros in the expected text.
  EXPECT_EQ(aes.DecryptString(aes.EncryptString("token-abc")), std::string("token-abc\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(aes.EncryptString("0123456789abcdef").size(), 32u) << "a whole block of padding";
  EXPECT_EQ(aes.EncryptString(""), "");
  EXPECT_EQ(aes.DecryptString(""), "");
  // Ciphertext that is not a multiple of 16 bytes is refused with an empty result, one byte short
  // as well as one byte over.
  EXPECT_EQ(aes.DecryptString(std::string(15, 'x')), "");
  EXPECT_EQ(aes.DecryptString(std::string(17, 'x')), "");

  // CBC with the key as vector and PKCS#7 padding, lower-case hex.
  EXPECT_EQ(aes.EncryptCbcHex("", 0), "fd862da9a233e97a5b5f533cb7559345");
  EXPECT_EQ(aes.EncryptCbcHex("0123456789abcdef", 16),
            "2f3118683b16b913b53716cb9a85ee3a95fcb073ffa8401d596d427bb3b2a6db");
  EXPECT_EQ(aes.EncryptCbcHex("token-abc", 9), "3b78841e9acdd4b7fdcb6562476c58ae");

  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Utility::toLowerHex(bytes, sizeof bytes), "000fa0ff");
}

TEST_F(LoginFilesTest, TokenFileFindsItsTrailerFromTheEnd) {
  // Ciphertexts that hold a zero byte or CR LF, in the middle or at a block
  // boundary, and an empty token.
  const std::string withZero = tokenWhoseCipherHolds("tok-zero-", std::string(1, '\0'));
  const std::string withCrLf = tokenWhoseCipherHolds("tok-crlf-", "\r\n");
  ASSERT_FALSE(withZero.empty());
  ASSERT_FALSE(withCrLf.empty());
  // 700 characters encrypt to 704 bytes; with CR LF and the tick the file has 710, below the 1024
  // that the reader refuses.
  const std::string longToken(700, 'k');
  struct Case {
    std::string token;
    // The tick 0x0A0D0A0D is stored as 0D 0A 0D 0A, so it looks like two CR LF pairs. A reader
    // that searched backwards for CR LF would stop inside the tick; the pair has to be taken at
    // exactly six bytes from the end.
    uint32_t tick;
  } cases[] = {{withZero, 1}, {withCrLf, 0x0A0D0A0Du}, {longToken, 0xFFFFFFFFu}, {"", 42}};
  for (const Case& c : cases) {
    LoginFiles::writeTokenFile(c.token, c.tick);
    EXPECT_TRUE(ownerOnly(file("tkinfo.dat")));
    // The old text must be replaced even when the stored token is empty.
    std::string token = "stale";
    uint32_t tick = 0;
    ASSERT_EQ(LoginFiles::readTokenFile(token, tick), 0) << c.token;
    EXPECT_EQ(token, c.token);
    EXPECT_EQ(tick, c.tick);
  }
  EXPECT_EQ(readFile(file("tkinfo.dat")).size(), 6u) << "an empty token leaves CR LF and the tick";
}

TEST_F(LoginFilesTest, DamagedTokenFilesAreRefused) {
  std::string token;
  uint32_t tick = 0;
  EXPECT_EQ(LoginFiles::readTokenFile(token, tick), -1) << "missing";
  LoginFiles::writeTokenFile("abc", 7);
  const std::string good = readFile(file("tkinfo.dat"));
  // "abc" makes a file of 16 + 2 + 4 = 22 bytes. With the last one gone, the place six bytes from
  // the end holds the final cipher byte followed by CR, which cannot be CR LF.
  writeFile(file("tkinfo.dat"), good.substr(0, good.size() - 1));
  EXPECT_EQ(LoginFiles::readTokenFile(token, tick), -1) << "no trailer at the end";
  writeFile(file("tkinfo.dat"), std::string(1024, 'x'));
  EXPECT_EQ(LoginFiles::readTokenFile(token, tick), -1) << "too large";
  // Whole trailer, broken ciphertext: success with an empty token.
  writeFile(file("tkinfo.dat"), "12345\r\n\x01\x02\x03\x04");
  ASSERT_EQ(LoginFiles::readTokenFile(token, tick), 0);
  EXPECT_EQ(token, "");
  EXPECT_EQ(tick, 0x04030201u);
  // A token that would make an unreadable file is not written.
  LoginFiles::writeTokenFile(std::string(1100, 't'), 1);
  EXPECT_EQ(readFile(file("tkinfo.dat")).size(), 11u);
}

TEST_F(LoginFilesTest, LoginInformationFile) {
  std::string info;
  EXPECT_EQ(LoginFiles::readLoginInfoFile(info), -1);
  const std::string text = "{\"token\":\"t0\",\"cloudUserId\":7,\"name\":\"\xe6\x9d\x8e\"}";
  LoginFiles::writeLoginInfoFile(text);
  EXPECT_TRUE(ownerOnly(file("lginfo.dat")));
  // Padding is always added: the 43 bytes of this text become 48, and a length that is already a
  // multiple of 16 would grow by a whole block.
  EXPECT_EQ(readFile(file("lginfo.dat")).size(), (text.size() / 16 + 1) * 16);
  ASSERT_EQ(LoginFiles::readLoginInfoFile(info), 0);
  EXPECT_EQ(info, text);

  writeFile(file("lginfo.dat"), "");
  EXPECT_EQ(LoginFiles::readLoginInfoFile(info), -1) << "empty";
  writeFile(file("lginfo.dat"), std::string(4096, 'x'));
  EXPECT_EQ(LoginFiles::readLoginInfoFile(info), -1) << "too large";

  // Both files are written again so that one call can be seen to remove both.
  LoginFiles::writeLoginInfoFile("a");
  LoginFiles::writeTokenFile("b", 1);
  LoginFiles::deleteTokenFiles();
  EXPECT_FALSE(vendrel::test::nativeExists(file("lginfo.dat")));
  EXPECT_FALSE(vendrel::test::nativeExists(file("tkinfo.dat")));
}

TEST_F(LoginFilesTest, TokenFilesNeedTheConfiguredKey) {
  // Written while the key is still configured, so the failed reads below can only come from its
  // removal.
  LoginFiles::writeTokenFile("abc", 1);
  LoginFiles::writeLoginInfoFile("info");
  const std::string config = file("Config.ini");
  std::string text = readFile(config);
  const size_t at = text.find("TokenFileKey=");
  ASSERT_NE(at, std::string::npos);
  // Erases the entry up to its line end and leaves an empty line. If the entry were the last text
  // without a line end, erase would stop at the end of the string.
  writeFile(config, text.erase(at, text.find('\n', at) - at));
  std::string token;
  std::string info;
  uint32_t tick = 0;
  EXPECT_EQ(LoginFiles::readTokenFile(token, tick), -1);
  EXPECT_EQ(LoginFiles::readLoginInfoFile(info), -1);
}

TEST_F(LoginFilesTest, AccountFileIsSealedUnderTheInstallationKey) {
  std::string account;
  std::string password;
  EXPECT_FALSE(LoginFiles::readAccountFile(account, password)) << "missing";
  // Reading must not create a key; only a write does.
  EXPECT_FALSE(vendrel::test::nativeExists(drives_.root('C') + "/.config/Vendrel/login.key"));

  LoginFiles::writeAccountFile("alice@example", "s3cr3t-Passw0rd");
  const std::string key = drives_.root('C') + "/.config/Vendrel/login.key";
  EXPECT_TRUE(ownerOnly(key)) << "created on first use";
  EXPECT_EQ(readFile(key).size(), 32u);
  EXPECT_TRUE(ownerOnly(file("login.dat")));
  const std::string sealed = readFile(file("login.dat"));
  EXPECT_EQ(sealed.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(sealed.find("alice"), std::string::npos);
  ASSERT_TRUE(LoginFiles::readAccountFile(account, password));
  EXPECT_EQ(account, "alice@example");
  EXPECT_EQ(password, "s3cr3t-Passw0rd");

  // The same key for the next write; a new nonce each time.
  LoginFiles::writeAccountFile("alice@example", "s3cr3t-Passw0rd");
  EXPECT_NE(readFile(file("login.dat")), sealed);
  EXPECT_EQ(readFile(key).size(), 32u);

  // A changed byte, or another installation's key, reads as absent.
  std::string changed = readFile(file("login.dat"));
  // Flipping a single bit is enough for the whole file to be refused, so the contents are
  // authenticated and not merely encrypted.
  changed[changed.size() / 2] ^= 1;
  writeFile(file("login.dat"), changed);
  EXPECT_FALSE(LoginFiles::readAccountFile(account, password));
  // A fresh, undamaged file, so that only the exchanged key can cause the next refusal. The new
  // key also has 32 bytes, which rules out its length as the reason.
  LoginFiles::writeAccountFile("bob", "pw");
  writeFile(key, std::string(32, 'k'));
  EXPECT_FALSE(LoginFiles::readAccountFile(account, password));
}

// A login file that cannot be written is logged with its path and the
// system's reason (here each path is taken by a folder).
TEST_F(LoginFilesTest, AFileThatCannotBeWrittenIsLoggedWithItsPathAndReason) {
  // Opening a folder for writing fails with EISDIR, whatever rights the test runs with.
  for (const char* name : {"login.dat", "tkinfo.dat", "lginfo.dat"}) std::filesystem::create_directories(file(name));
  InitModuleLog(L"VendrelTransBoost.log");
  LoginFiles::writeAccountFile("alice", "pw");
  LoginFiles::writeTokenFile("token", 1);
  LoginFiles::writeLoginInfoFile("info");
  // Closes the log before it is read, so that the three records are complete.
  CLogAssist::UnInitFileLog();
  const std::string log = readFile(drives_.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log");
  struct Case {
    const char* what;
    std::wstring path;
  };
  for (const Case& c : {Case{"account file", LoginFiles::accountFilePath()},
                        Case{"token file", LoginFiles::tokenFilePath()},
                        Case{"login information file", LoginFiles::loginInfoFilePath()}}) {
    // The reason is built with strerror, so the test does not depend on the system's wording.
    const std::string line = std::string("can not write the ") + c.what + " " + Utility::wideToUtf8(c.path) +
                             ": " + std::strerror(EISDIR) + ".";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(LoginFilesTest, AccountFileSplitsIntoExactlyTwoPieces) {
  struct Case {
    std::string account;
    std::string password;
    bool readable;
  } cases[] = {
      {"a|b", "pw", false},                                // three pieces
      {"carol", "p|w", false},                             // three pieces
      {"\xe5\xbc\xa0\xe4\xb8\x89", "\xe5\xaf\x86", true},  // UTF-8 kept as bytes
      {std::string(1023, 'a'), std::string(255, 'p'), true},
  };
  for (const Case& c : cases) {
    // Without this, a case whose write did nothing would read the file of the case before it.
    std::filesystem::remove(file("login.dat"));
    LoginFiles::writeAccountFile(c.account, c.password);
    std::string account;
    std::string password;
    // Account and password are stored joined by "|", so "a|b" with "pw" splits into three pieces
    // and is refused on reading, not on writing.
    EXPECT_EQ(LoginFiles::readAccountFile(account, password), c.readable) << c.account;
    if (c.readable) {
      EXPECT_EQ(account, c.account);
      EXPECT_EQ(password, c.password);
    }
  }
  // Texts over the limits are not written.
  std::filesystem::remove(file("login.dat"));
  // 255 characters were accepted above, so 256 is the first password length that is refused, and
  // no file appears at all.
  LoginFiles::writeAccountFile("dave", std::string(256, 'p'));
  EXPECT_FALSE(vendrel::test::nativeExists(file("login.dat")));
}

TEST_F(LoginFilesTest, ConsoleShowsLengthsOnly) {
  const std::string token = "secret-access-token-value";
  const std::string info = "{\"token\":\"secret-access-token-value\"}";
  LoginFiles::writeTokenFile(token, 1);
  LoginFiles::writeLoginInfoFile(info);
  std::string readToken;
  std::string readInfo;
  uint32_t tick = 0;
  ::testing::internal::CaptureStdout();
  // Both files were written before the capture began, so only the console lines of the two reads
  // are examined.
  ASSERT_EQ(LoginFiles::readTokenFile(readToken, tick), 0);
  ASSERT_EQ(LoginFiles::readLoginInfoFile(readInfo), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  // The length is that of the decrypted text without padding: 25 for this token, not the 32 bytes
  // of its ciphertext.
  EXPECT_NE(out.find("token length:" + std::to_string(token.size()) + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("info length:" + std::to_string(info.size()) + "\r\n"), std::string::npos) << out;
}

}  // namespace
