// Tests of the AES cipher and the stored-string cipher: known answers taken
// from FIPS-197 and from the openssl command line, zero padding, bad input,
// and the key read from the program-wide Config.ini.

#include "foundation/Aes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "foundation/LogAssist.h"
#include "platform/Path.h"
#include "tests/foundation/test_log_support.h"

namespace {

std::string bytesFromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const char kStoredKey[] = "%]#{!?.^*-[=;8305172946";

TEST(AesTest, Fips197KnownAnswerWithZeroPaddingBlock) {
  CAes aes(bytesFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  // 16 bytes give two blocks: the FIPS-197 vector, then a block of zeros
  // (second half computed with `openssl enc -aes-256-ecb -nopad`).
  EXPECT_EQ("8EA2B7CA516745BFEAFC49904B496089F29000B62A499FD0A9F39A6ADD2E7780",
            aes.EncryptHex(bytesFromHex("00112233445566778899aabbccddeeff")));
}

TEST(AesTest, ShortKeyIsZeroPaddedAndMatchesOpensslCommand) {
  // Expected values from `openssl enc -aes-256-ecb -nopad -K <key hex + zeros>`.
  CAes aes(kStoredKey);
  EXPECT_EQ("47EB710DF9400387AD0978E0D2739EFC", aes.EncryptHex("password123"));
  EXPECT_EQ("246DA6F31A9FAD801444F2000F4B6E4DB230A4E4E4EEB6529110919C2C234E41", aes.EncryptHex("0123456789abcdef"));
  CAes padded(std::string(kStoredKey) + std::string(9, '\0'));
  EXPECT_EQ(aes.EncryptHex("password123"), padded.EncryptHex("password123"));
}

TEST(AesTest, CiphertextLengthIsNextWholeBlock) {
  CAes aes("key");
  const struct {
    size_t plain;
    size_t hex;
  } cases[] = {{1, 32}, {15, 32}, {16, 64}, {17, 64}, {31, 64}, {32, 96}};
  for (const auto& c : cases) {
    std::string hex = aes.EncryptHex(std::string(c.plain, 'x'));
    EXPECT_EQ(c.hex, hex.size()) << c.plain << " bytes";
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF"));
  }
}

TEST(AesTest, DecryptKeepsPaddingAndAcceptsLowerCase) {
  CAes aes(kStoredKey);
  std::string plain = aes.DecryptHex("47eb710df9400387ad0978e0d2739efc");
  EXPECT_EQ(std::string("password123") + std::string(5, '\0'), plain);
  // A last odd character is ignored.
  EXPECT_EQ(plain, aes.DecryptHex("47EB710DF9400387AD0978E0D2739EFC7"));
}

TEST(AesTest, BadInputGivesFailure) {
  CAes aes("key");
  EXPECT_EQ("", aes.EncryptHex(""));
  EXPECT_EQ("", aes.DecryptHex(""));
  EXPECT_EQ("", aes.DecryptHex("00112233"));            // not a whole block
  EXPECT_EQ("", aes.DecryptHex(std::string(32, 'G')));  // not hexadecimal
  unsigned char* out = nullptr;
  int len = 0;
  const unsigned char data[16] = {0};
  EXPECT_EQ(-1, aes.Encrypt(&out, &len, nullptr, 16));
  EXPECT_EQ(-1, aes.Encrypt(&out, &len, data, 0));
  EXPECT_EQ(-1, aes.Decrypt(&out, &len, data, 15));
  EXPECT_EQ(-1, aes.Decrypt(&out, &len, data, -16));
  EXPECT_EQ(nullptr, out);
  ASSERT_EQ(0, aes.Encrypt(&out, &len, data, 16));
  EXPECT_EQ(32, len);
  unsigned char* back = nullptr;
  int backLen = 0;
  ASSERT_EQ(0, aes.Decrypt(&back, &backLen, out, len));
  EXPECT_EQ(32, backLen);
  EXPECT_EQ(0, memcmp(back, std::string(32, '\0').data(), 32));
  free(out);
  free(back);
}

// The stored-string cipher reads its key from the program-wide Config.ini.
class StoredStringTest : public ::testing::Test {
 protected:
  StoredStringTest() : m_drives("VENDREL_DRIVES", ("C=" + m_dir.path() + ";Z=/").c_str()) {
    platform::reloadDriveTable();
  }
  ~StoredStringTest() override { platform::reloadDriveTable(); }

  logtest::TempFolder m_dir;
  logtest::ScopedEnv m_drives;
};

TEST_F(StoredStringTest, ShippedConfigGivesTheSystemsCipherText) {
  logtest::ScopedEnv program("VENDREL_PROGRAM_DIR", VENDREL_SOURCE_DIR "/foundation/dist");
  EXPECT_EQ(L"47EB710DF9400387AD0978E0D2739EFC", Utility::encryptString(L"password123"));
  EXPECT_EQ(L"password123", Utility::decryptString(L"47EB710DF9400387AD0978E0D2739EFC"));
  EXPECT_EQ(L"", Utility::encryptString(L""));
  EXPECT_EQ(L"", Utility::decryptString(L""));
  EXPECT_EQ(L"", Utility::decryptString(L"ABCD"));  // not whole blocks

  const std::wstring text = L"Proxy p\u00e4ss \u4e2d\u6587 16 bytes+";
  EXPECT_EQ(text, Utility::decryptString(Utility::encryptString(text)));
  // Trailing zero bytes of the plain text are lost with the padding.
  EXPECT_EQ(L"ab", Utility::decryptString(Utility::encryptString(std::wstring(L"ab\0\0", 4))));
}

TEST_F(StoredStringTest, MissingKeyGivesEmptyTextAndAnErrorRecord) {
  logtest::writeFile(m_dir.file("Config.ini"), "[Other]\nkey=1\n");
  logtest::ScopedEnv program("VENDREL_PROGRAM_DIR", m_dir.path().c_str());
  logtest::writeFile(m_dir.file("log.conf"), logtest::logConfig("INFO"));
  ASSERT_EQ(0, CLogAssist::InitFileLog(m_dir.file("log.conf"), m_dir.file("module.log")));

  EXPECT_EQ(L"", Utility::encryptString(L"secret"));
  EXPECT_EQ(L"", Utility::decryptString(L"47EB710DF9400387AD0978E0D2739EFC"));
  CLogAssist::UnInitFileLog();

  std::string log = logtest::readFile(m_dir.file("module.log"));
  EXPECT_NE(std::string::npos, log.find("setting [Security] StoredStringKey is missing in C:\\Config.ini[-1]")) << log;
}

// The record names a program folder outside ASCII as UTF-8 text.
TEST_F(StoredStringTest, MissingKeyRecordNamesANonAsciiProgramFolder) {
  const std::string folder = m_dir.file("Progr\xC3\xA4mme");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  logtest::writeFile(folder + "/Config.ini", "[Security]\n");
  logtest::ScopedEnv program("VENDREL_PROGRAM_DIR", folder.c_str());
  logtest::writeFile(m_dir.file("log.conf"), logtest::logConfig("INFO"));
  ASSERT_EQ(0, CLogAssist::InitFileLog(m_dir.file("log.conf"), m_dir.file("module.log")));
  EXPECT_EQ(L"", Utility::encryptString(L"secret"));
  CLogAssist::UnInitFileLog();

  std::string log = logtest::readFile(m_dir.file("module.log"));
  EXPECT_NE(std::string::npos,
            log.find("setting [Security] StoredStringKey is missing in C:\\Progr\xC3\xA4mme\\Config.ini[-1]"))
      << log;
}

}  // namespace
