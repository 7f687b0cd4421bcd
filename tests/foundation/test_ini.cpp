// Tests of the INI engine and CInIHelper: lookups without regard to case,
// defaults, integer reading, the 1023-character cap, number text, files and
// sections created on write, edits that keep the rest of the file, and
// writers in many threads, two helper objects and two processes that never
// lose a key.

#include "foundation/InIHelper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <locale>
#include <string>
#include <thread>
#include <vector>

#include "foundation/IniFile.h"
#include "platform/Path.h"
#include "tests/foundation/test_log_support.h"

namespace {

// Each test gets drive C: mapped to its own temporary folder.
class IniTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so m_dir has to stay above m_drives, whose value is
  // made from m_dir.path(). The reload stands in the body because the variable must already be set
  // when the drive table is read again.
  IniTest() : m_drives("VENDREL_DRIVES", ("C=" + m_dir.path()).c_str()) { platform::reloadDriveTable(); }
  ~IniTest() override { platform::reloadDriveTable(); }

  // Gives the host path of a file in the temporary folder, so a test can prepare or inspect with
  // plain file calls what the helper reaches through C:, as native("settings.ini") and m_path do.
  std::string native(const std::string& name) const { return m_dir.file(name); }

  logtest::TempFolder m_dir;
  logtest::ScopedEnv m_drives;
  const std::wstring m_path = L"C:\\settings.ini";
};

TEST_F(IniTest, ReadsIgnoreCaseTrimAndUnquoteAndFirstEntryWins) {
  logtest::writeFile(native("settings.ini"),
                     "; comment\r\n"
                     "[Proxy]\r\n"
                     "  Host =  example.org  \r\n"
                     "Quoted=\"  spaced  \"\r\n"
                     ";Port=1\r\n"
                     "Port=8080\r\n"
                     "port=9090\r\n"
                     "[proxy]\r\n"
                     "User=second\r\n");
  CInIHelper ini(m_path);
  EXPECT_EQ(L"example.org", ini.GetString(L"PROXY", L"host", L"none"));
  EXPECT_EQ(L"  spaced  ", ini.GetString(L"Proxy", L"Quoted", L""));
  // Three lines look like candidates: ";Port=1" is a comment and is skipped, "Port=8080" comes
  // first and wins, and "port=9090" is a duplicate once case is ignored.
  EXPECT_EQ(8080, ini.GetInt(L"proxy", L"PORT", 0));
  EXPECT_EQ(L"none", ini.GetString(L"Proxy", L"User", L"none"));  // only the first section counts
  EXPECT_EQ(L"dflt", ini.GetString(L"Missing", L"Host", L"dflt"));
  EXPECT_EQ(L"dflt", CInIHelper(L"C:\\absent.ini").GetString(L"Proxy", L"Host", L"dflt"));
}

// Reads see every change of the file, however it is made: an edit in place
// that keeps the size and the inode (at once, and again once the file has
// rested), a replacement by another file of the same size, a removal.
TEST_F(IniTest, ReadsSeeEveryChangeOfTheFile) {
  const std::string file = native("settings.ini");
  // Mode "r+" opens without truncating, so the inode stays. The new text must be as long as the
  // old one, or the size would change or an old tail remain. A failed ASSERT returns from the
  // lambda only, and the test goes on.
  auto rewriteInPlace = [&](const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
  };
  // Moves both the access time (times[0]) and the modification time (times[1]) to one minute ago,
  // which imitates a file left alone for a while without making the test wait.
  auto backdate = [&] {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  CInIHelper ini(m_path);
  logtest::writeFile(file, "[A]\nKey=one\n");
  EXPECT_EQ(L"one", ini.GetString(L"A", L"Key", L""));
  rewriteInPlace("[A]\nKey=two\n");
  EXPECT_EQ(L"two", ini.GetString(L"A", L"Key", L""));
  backdate();  // a file that has rested: its stamp vouches for it
  EXPECT_EQ(L"two", ini.GetString(L"A", L"Key", L""));
  // The second read with no change in between checks that a repeated lookup still gives the same
  // answer before the next edit.
  EXPECT_EQ(L"two", ini.GetString(L"A", L"Key", L""));
  rewriteInPlace("[A]\nKey=six\n");
  EXPECT_EQ(L"six", ini.GetString(L"A", L"Key", L""));
  backdate();
  EXPECT_EQ(L"six", ini.GetString(L"A", L"Key", L""));
  const std::string other = native("other.ini");
  logtest::writeFile(other, "[A]\nKey=ten\n");
  ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
  EXPECT_EQ(L"ten", ini.GetString(L"A", L"Key", L""));
  EXPECT_TRUE(ini.WriteString(L"A", L"Key", L"own"));
  EXPECT_EQ(L"own", ini.GetString(L"A", L"Key", L""));
  ASSERT_EQ(std::remove(file.c_str()), 0);
  // The default differs from every value stored earlier, so a remembered "own" could not pass for
  // the default.
  EXPECT_EQ(L"gone", ini.GetString(L"A", L"Key", L"gone"));
}

TEST_F(IniTest, GetIntParsesLikeThePrivateProfileCall) {
  // An empty value yields the default, while text that doesn't start with a number yields 0.
  // Parsing stops at the first character that is no digit, so "0x10" gives 0. Large numbers wrap
  // to 32 bits: 4294967295 is 2^32 - 1 and becomes -1, and 2147483648 is 2^31 and becomes
  // INT32_MIN.
  const struct {
    const char* value;
    int expected;
  } cases[] = {
      {"42", 42},    {"  -17", -17},     {"+5", 5},
      {"12abc", 12}, {"abc", 0},         {"0x10", 0},
      {"", 77},      {"4294967295", -1}, {"2147483648", INT32_MIN},
  };
  std::string text = "[n]\n";
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    text += "k" + std::to_string(i) + "=" + cases[i].value + "\n";
  logtest::writeFile(native("settings.ini"), text);
  CInIHelper ini(m_path);
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(cases[i].expected, ini.GetInt(L"n", L"k" + std::to_wstring(i), 77))
        << "value \"" << cases[i].value << "\"";
  EXPECT_EQ(77, ini.GetInt(L"n", L"missing", 77));
}

TEST_F(IniTest, GetValueDefaultsEmptyAndNegativeNumbers) {
  logtest::writeFile(native("settings.ini"), "[v]\nempty=\nneg=-42\nbig=9000000000\nword=x1\n");
  CInIHelper ini(m_path);
  EXPECT_EQ(int64_t(123456789012), ini.GetValue<int64_t>(L"v", L"missing", int64_t(123456789012)));
  // Unlike GetInt, which returns its default for an empty value, GetValue returns 0 here; only the
  // missing key above falls back to the default.
  EXPECT_EQ(0, ini.GetValue<int64_t>(L"v", L"empty", int64_t(5)));
  EXPECT_EQ(-42, ini.GetValue<int64_t>(L"v", L"neg", int64_t(5)));
  // 9000000000 doesn't fit in 32 bits, so this fails if the number passes through an int on its
  // way.
  EXPECT_EQ(int64_t(9000000000), ini.GetValue<int64_t>(L"v", L"big", int64_t(0)));
  EXPECT_EQ(0, ini.GetValue<int>(L"v", L"word", 9));
}

TEST_F(IniTest, LongValuesAreCutTo1023Characters) {
  const std::string value(2000, 'v');
  logtest::writeFile(native("settings.ini"), "[s]\nlong=" + value + "\n");
  CInIHelper ini(m_path);
  std::wstring got = ini.GetString(L"s", L"long", L"");
  EXPECT_EQ(1023u, got.size());
  EXPECT_EQ(std::wstring(1023, L'v'), got);
}

// A locale that groups digits in threes, as some user locales do.
struct GroupingPunct : std::numpunct<wchar_t> {
  wchar_t do_thousands_sep() const override { return L','; }
  // The string holds a byte of value 3, not the digit '3'. It sets groups of three that repeat, so
  // a stream using this locale would print 1234567 as 1,234,567.
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(IniTest, NumbersAreWrittenWithoutGroupingWhateverTheLocale) {
  // The new locale takes ownership of the facet and deletes it with its last reference, so no
  // delete is needed here.
  std::locale old = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  CInIHelper ini(m_path);
  ini.WriteValue(L"n", L"int", 1234567);
  ini.WriteValue(L"n", L"big", int64_t(-9876543210));
  // The global locale belongs to the whole process, so it is put back before the checks and before
  // other tests run.
  std::locale::global(old);
  EXPECT_EQ("[n]\nint=1234567\nbig=-9876543210\n", logtest::readFile(native("settings.ini")));
  EXPECT_EQ(1234567, ini.GetValue<int>(L"n", L"int", 0));
  EXPECT_EQ(int64_t(-9876543210), ini.GetValue<int64_t>(L"n", L"big", int64_t(0)));
}

TEST_F(IniTest, WritesCreateFileAndSectionAndKeepTheRestOfTheFile) {
  CInIHelper ini(m_path);
  EXPECT_TRUE(ini.WriteString(L"First", L"a", L"1"));
  EXPECT_EQ("[First]\na=1\n", logtest::readFile(native("settings.ini")));
  // A file under a file cannot be written, and the write says so.
  CInIHelper nowhere(m_path + L"\\below.ini");
  EXPECT_FALSE(nowhere.WriteString(L"First", L"a", L"1"));
  EXPECT_FALSE(nowhere.WriteValue(L"First", L"n", 2));

  logtest::writeFile(native("settings.ini"),
                     "\xEF\xBB\xBF; kept comment\r\n[First]\r\nA=1\r\n; note\r\n\r\n[Second]\r\nb=2\r\n");
  ASSERT_EQ(0, chmod(native("settings.ini").c_str(), 0600));
  ini.WriteString(L"first", L"a", L"changed");                  // keeps the stored spelling of the key
  ini.WriteString(L"FIRST", L"new", L"v");                      // after the section's last entry
  ini.WriteString(L"Third", L"c", L"3\n[Second]\nb=injected");  // cut at the line break
  // The new key lands directly after A, ahead of the note and the blank line. The byte order mark
  // stays, and added lines take the file's \r\n endings, whereas the file created above got \n.
  EXPECT_EQ(
      "\xEF\xBB\xBF; kept comment\r\n[First]\r\nA=changed\r\nnew=v\r\n; note\r\n\r\n[Second]\r\nb=2\r\n"
      "[Third]\r\nc=3\r\n",
      logtest::readFile(native("settings.ini")));
  EXPECT_EQ(L"2", ini.GetString(L"Second", L"b", L""));
  struct stat st;
  ASSERT_EQ(0, stat(native("settings.ini").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);  // the file's permissions survive the rewrite
}

TEST_F(IniTest, EngineDeletesKeysAndSectionsAndListsNames) {
  logtest::writeFile(native("settings.ini"), "[a]\nx=1\ny=2\n[b]\nz=3\n");
  const wchar_t* file = m_path.c_str();
  wchar_t buf[64];
  // A null section lists the section names, each ended by a null, with one more null closing the
  // list. "a\0b\0" counts as 4, and comparing 5 characters covers the closing null too.
  EXPECT_EQ(4u, IniFile::GetPrivateProfileStringW(nullptr, nullptr, L"", buf, 64, file));
  EXPECT_EQ(std::wstring(L"a\0b\0", 5), std::wstring(buf, 5));
  EXPECT_EQ(4u, IniFile::GetPrivateProfileStringW(L"A", nullptr, L"", buf, 64, file));
  EXPECT_EQ(std::wstring(L"x\0y\0", 5), std::wstring(buf, 5));

  // A null value deletes the key, matched without regard to case; a null key on the next line
  // deletes the whole section with its entries.
  EXPECT_TRUE(IniFile::WritePrivateProfileStringW(L"a", L"X", nullptr, file));
  EXPECT_TRUE(IniFile::WritePrivateProfileStringW(L"B", nullptr, nullptr, file));
  EXPECT_EQ("[a]\ny=2\n", logtest::readFile(native("settings.ini")));

  EXPECT_FALSE(IniFile::WritePrivateProfileStringW(nullptr, L"k", L"v", file));
  EXPECT_FALSE(IniFile::WritePrivateProfileStringW(L"s", L"k", L"v", L"Q:\\unmapped.ini"));
}

TEST_F(IniTest, ManyThreadsAndTwoHelpersOnOneFileLoseNoKey) {
  CInIHelper first(m_path);
  CInIHelper second(m_path);
  const int kThreads = 8;
  const int kKeys = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads share one helper and odd threads the other, so the writes compete both within
      // one object and between two objects.
      CInIHelper& ini = t % 2 == 0 ? first : second;
      // The keys of each thread are spread over S0, S1 and S2, so all threads change the same
      // sections. Values stay unique because k is below 1000: thread 3 with key 7 writes 3007.
      for (int k = 0; k < kKeys; ++k)
        ini.WriteValue(L"S" + std::to_wstring(k % 3), L"t" + std::to_wstring(t) + L"k" + std::to_wstring(k),
                       t * 1000 + k);
    });
  }
  for (std::thread& th : threads) th.join();
  // Reading starts after every join, so all 320 keys must be there. The default -1 is never
  // written and therefore marks a lost key.
  CInIHelper reader(m_path);
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < kKeys; ++k)
      ASSERT_EQ(t * 1000 + k,
                reader.GetInt(L"S" + std::to_wstring(k % 3), L"t" + std::to_wstring(t) + L"k" + std::to_wstring(k), -1))
          << "thread " << t << " key " << k;
}

TEST_F(IniTest, TwoProcessesWritingOneFileLoseNoKey) {
  const int kKeys = 60;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes no test assertions, since failures recorded in its copy of the memory would
  // not reach the parent. It leaves through _exit, which skips destructors and exit handlers, so
  // it neither tears down the fixture nor carries on with the remaining tests.
  if (child == 0) {
    CInIHelper ini(m_path);
    for (int k = 0; k < kKeys; ++k) ini.WriteValue(L"Shared", L"child" + std::to_wstring(k), k);
    _exit(0);
  }
  CInIHelper ini(m_path);
  for (int k = 0; k < kKeys; ++k) ini.WriteValue(L"Shared", L"parent" + std::to_wstring(k), k);
  int status = 0;
  // Waiting first ensures that the child has finished writing before any key is checked; the
  // status then shows whether it ended normally.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(k, ini.GetInt(L"Shared", L"child" + std::to_wstring(k), -1));
    EXPECT_EQ(k, ini.GetInt(L"Shared", L"parent" + std::to_wstring(k), -1));
  }
}

}  // namespace
