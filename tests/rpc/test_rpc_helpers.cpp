// The error-message table, the language rules, the size text, the UUID and
// file digest helpers, and the named event.
#include <gtest/gtest.h>

#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <filesystem>
#include <regex>
#include <thread>

#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "platform/LastError.h"
#include "platform/Locale.h"
#include "platform/NamedEvent.h"
#include "tests/rpc/RpcTestSupport.h"
#include "transboost/ErrorConfMgr.h"
#include "transboost/TransBoostUtility.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/ServiceUtility.h"
#include "rpchelpers/UserConfigReader.h"

using vendrel::test::ScopedEnv;
using vendrel::test::TestDrives;

namespace {

// A program folder of the test with a LanguageConf of the given locale.
class LanguageTest : public ::testing::Test {
 protected:
  // Switches the test to another locale part way through. Call it before building a
  // LanguageConf-dependent object such as ErrorConfMgrImpl, since the file to read depends on the
  // current language.
  void useLocale(const std::string& locale) {
    // The old setting is restored before the new one is made: its clean-up
    // would otherwise undo the new one.
    env_.reset();
    // LC_ALL is the variable to use, as it takes precedence over LC_MESSAGES and LANG, whatever
    // the machine running the test has set there.
    env_.reset(new ScopedEnv("LC_ALL", locale));
    // The global object is replaced, not updated, so the new one is created with the new
    // environment already in place.
    deleteLanguageConf();
    createLanguageConf();
  }
  // The body runs before the members are destroyed, so the global configuration goes while the
  // test drives and the locale still exist. It also runs in tests that never called useLocale.
  ~LanguageTest() override { deleteLanguageConf(); }
  void writeLanguageFile(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(drives_.programDir() + "/Language");
    vendrel::test::writeFile(drives_.programDir() + "/Language/" + name, content);
  }
  // Declared before env_ and therefore destroyed after it.
  TestDrives drives_;
  std::unique_ptr<ScopedEnv> env_;
};

// Of the values tried, each zh_CN form gives 2052 whatever its encoding suffix, and the rest give
// 2057, zh_TW and the plain C locale included.
TEST_F(LanguageTest, SystemLanguageDecidesWhileNobodyIsLoggedIn) {
  struct Case {
    const char* variable;
    const char* value;
    int language;
  };
  for (const Case& c :
       {Case{"LC_ALL", "zh_CN.UTF-8", 2052}, Case{"LC_ALL", "en_US.UTF-8", 2057}, Case{"LC_ALL", "en_GB", 2057},
        Case{"LC_ALL", "zh_TW.UTF-8", 2057}, Case{"LC_MESSAGES", "zh_CN", 2052}, Case{"LANG", "zh_CN.GB2312", 2052},
        Case{"LANG", "C", 2057}}) {
    // All three variables are taken over before one of them is set, so the machine's own locale
    // can't decide a case. A host LC_ALL would otherwise beat the LANG cases. Destruction in
    // reverse order puts the old values back after each round.
    ScopedEnv a("LC_ALL"), b("LC_MESSAGES"), d("LANG");
    ScopedEnv set(c.variable, c.value);
    LanguageConf conf;
    EXPECT_EQ(conf.language, c.language) << c.variable << "=" << c.value;
  }
  // The first variable that is set wins.
  ScopedEnv a("LC_ALL", "en_US"), b("LANG", "zh_CN");
  // The platform call reports en_US as 1033, while LanguageConf above turns the same locale into
  // 2057. Tests of one value must not expect the other.
  EXPECT_EQ(platform::GetSystemDefaultUILanguage(), 1033);
  // No user: the per-user file is not even looked for.
  EXPECT_EQ(UserConfigReader::configPath(), L"");
  // With no file to read, the caller's default comes back unchanged: 77 here, and "d" for the
  // string.
  EXPECT_EQ(UserConfigReader::readInt(L"SETTINGS", L"Language", 77), 77);
  EXPECT_EQ(UserConfigReader::readString(L"SETTINGS", L"X", L"d"), L"d");
}

TEST_F(LanguageTest, LanguageFileAndLocalStrings) {
  useLocale("zh_CN.UTF-8");
  EXPECT_EQ(g_languageConf->getLanguageFile(), programFolder() + L"Language\\Chinese.ini");
  // Written after the configuration object was created, and still found below: the lookup does not
  // depend on the file being there at creation.
  writeLanguageFile("Chinese.ini", "[COMMON]\nmyspace_backup_folder_name=的备份\n");
  EXPECT_EQ(getLocalString(L"myspace_backup_folder_name"), L"的备份");
  EXPECT_EQ(getLocalString(L"missing_key"), L"");
  // Chinese.ini is still in the folder, so the empty result also shows that a missing language
  // file is not replaced by the other language's.
  useLocale("en_US.UTF-8");
  EXPECT_EQ(getLocalString(L"myspace_backup_folder_name"), L"") << "English.ini is missing";
}

TEST_F(LanguageTest, ErrorTableRules) {
  useLocale("en_US");
  EXPECT_EQ(ErrorConfMgrImpl::errorFilePath(), programFolder() + L"Language\\EnglishError.ini");
  {
    // Without a file, load() reports -1 and lookups give empty strings. There is no default text
    // either, because the default is itself an entry of the file.
    ErrorConfMgrImpl missing;
    EXPECT_EQ(missing.load(), -1);
    EXPECT_EQ(missing.getDescription(-1000), L"");
    EXPECT_EQ(missing.getAdvice(5), L"");
  }
  // Each line tries one parsing rule: a byte order mark before the first entry, both line endings,
  // repeated codes, a line without the tag, an entry without a code and one without advice.
  writeLanguageFile("EnglishError.ini",
                    "\xEF\xBB\xBF<ErrorMsg cd=\"-1000\" des=\"first\" advice=\"do this\"/>\r\n"
                    "<ErrorMsg cd=\"-1\" des=\"default one\" advice=\"a1\"/>\n"
                    "some other line cd=\"5\" des=\"x\"\n"
                    "<ErrorMsg cd=\"-1000\" des=\"second\" advice=\"not this\"/>\n"
                    "<ErrorMsg cd=\"-9300\" des=\"the advice word\" advice=\"real\"/>\n"
                    "<ErrorMsg des=\"no code\" advice=\"zero\"/>\n"
                    "<ErrorMsg cd=\"7\" des=\"中文说明\"/>\n"
                    "<ErrorMsg cd=\"-1\" des=\"default two\" advice=\"a2\"/>\n");
  // Nobody calls load() here, so the lookups rely on the table reading the file by itself. It must
  // be built after the file is written.
  ErrorConfMgrImpl table;
  EXPECT_EQ(table.getDescription(-1000), L"first") << "the BOM line is read, the first entry wins";
  EXPECT_EQ(table.getAdvice(-1000), L"do this");
  // Repeats are treated in opposite ways: for -1000 the first entry is kept, for the default code
  // -1 the last one, hence "default two" and "a2".
  EXPECT_EQ(table.getDescription(12345), L"default two") << "the last default wins";
  EXPECT_EQ(table.getAdvice(12345), L"a2");
  EXPECT_EQ(table.getDescription(5), L"default two") << "a line without <ErrorMsg is ignored";
  EXPECT_EQ(table.getDescription(-9300), L"the advice word");
  // The value is what stands between the next two quotes after the first "advice". In this line
  // that word is inside the description, so the quotes are the one closing des and the one opening
  // "real", with " advice=" between them.
  EXPECT_EQ(table.getAdvice(-9300), L" advice=") << "advice found inside the description";
  // An entry that has no cd attribute is filed under code 0.
  EXPECT_EQ(table.getDescription(0), L"no code");
  EXPECT_EQ(table.getDescription(7), L"中文说明");
  // A found entry without advice gives an empty string; the default's "a2" is not borrowed.
  EXPECT_EQ(table.getAdvice(7), L"");

  // The process-wide table is built once and shared.
  ErrorConfMgr* first = nullptr;
  // Two threads ask for the instance at about the same time. The variable written by the thread is
  // read after join(), so it needs no lock.
  std::thread t([&] { first = ErrorConfMgrImpl::getInstance(); });
  ErrorConfMgr* second = ErrorConfMgrImpl::getInstance();
  t.join();
  EXPECT_EQ(first, second);
}

// Every code the platform layer hands out (the errno table and the codes
// its calls set themselves) has a text of its own in each shipped error
// file, not the default "Unknown error". The list itself is held to the
// codes that the layer's sources name.
TEST_F(LanguageTest, EveryCodeOfThePlatformLayerHasItsOwnText) {
  const std::vector<platform::DWORD> codes = platform::win32ErrorCodes();
  // The list covers the errno table.
  for (int err = 1; err < 256; ++err) {
    // Numbers that name no errno are passed as well, so whatever errnoToWin32 falls back on has to
    // be in the list too.
    const platform::DWORD code = platform::errnoToWin32(err);
    EXPECT_TRUE(std::find(codes.begin(), codes.end(), code) != codes.end()) << "errno " << err << " -> " << code;
  }
  // ... and every code named in the layer's sources.
  std::map<std::string, platform::DWORD> values;
  // A constant is collected only when declared in exactly this form, with a decimal value. One
  // written differently but named in a source file stops the test at the count check below.
  const std::regex declared("constexpr DWORD (ERROR_[A-Z_]+) = ([0-9]+);");
  // Headers get a pass of their own because directory order is unspecified: all values must be
  // known before the first source file is checked.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VENDREL_SOURCE_DIR) + "/platform")) {
    if (entry.path().extension() != ".h") continue;
    const std::string header = vendrel::test::readFile(entry.path().string());
    for (std::sregex_iterator it(header.begin(), header.end(), declared), end; it != end; ++it) {
      values[(*it)[1]] = static_cast<platform::DWORD>(std::stoul((*it)[2]));
    }
  }
  // Keeps the check from passing on nothing, should the path or the declaration pattern stop
  // matching.
  ASSERT_GT(values.size(), 10u);
  const std::regex named("\\bERROR_[A-Z_]+\\b");
  for (const auto& entry : std::filesystem::directory_iterator(std::string(VENDREL_SOURCE_DIR) + "/platform")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string source = vendrel::test::readFile(entry.path().string());
    for (std::sregex_iterator it(source.begin(), source.end(), named), end; it != end; ++it) {
      const std::string name = it->str();
      if (name == "ERROR_SUCCESS") continue;
      // Must stop the test here: values[name] would insert an unknown name with value 0, and the
      // next check would look for the wrong code.
      ASSERT_EQ(values.count(name), 1u) << name << " in " << entry.path();
      EXPECT_TRUE(std::find(codes.begin(), codes.end(), values[name]) != codes.end())
          << name << " of " << entry.path().filename() << " is missing from win32ErrorCodes()";
    }
  }

  rpctest::copyProgramFiles(drives_.programDir());
  for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
    useLocale(locale);
    ErrorConfMgrImpl table;
    // A code with no entry yields the default text, which the real codes are then compared with.
    const std::wstring fallback = table.getDescription(-424242);
    ASSERT_FALSE(fallback.empty()) << locale;
    for (platform::DWORD code : codes) {
      const std::wstring text = table.getDescription(static_cast<int>(code));
      EXPECT_NE(text, fallback) << locale << ": code " << code;
      EXPECT_FALSE(text.empty()) << locale << ": code " << code;
    }
  }
}

// The texts of codes without an entry of their own, in each shipped error
// file: a transport code reads as -2000's network failure, an HTTP code as
// its class's (-1400, -1500), the Windows disk-full codes as the disk-full
// entry; any other code as the default. A family whose head the file lacks
// falls through to the default.
TEST_F(LanguageTest, CodesWithoutTheirOwnEntryReadAsTheirFamily) {
  rpctest::copyProgramFiles(drives_.programDir());
  struct Case {
    int code;
    int sameTextAs;  // 0: the default text
  };
  // The pairs probe the family borders: -2099 still reads as -2000 while -2100 gets the default,
  // and -1599 reads as -1500 while -1600 does not. The pair 39 and 112 is a single alias, not a
  // range.
  const Case cases[] = {{-2007, -2000}, {-2006, -2000}, {-2028, -2000}, {-2001, -2000}, {-2099, -2000},
                        {-1405, -1400}, {-1423, -1400}, {-1503, -1500}, {-1599, -1500}, {-2100, 0},
                        {-1600, 0},     {-3000, 0},     {12345, 0},     {39, 112}};
  for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8"}) {
    useLocale(locale);
    ErrorConfMgrImpl table;
    const std::wstring fallback = table.getDescription(-424242);
    ASSERT_FALSE(fallback.empty()) << locale;
    // If the file lacked the -2000 entry, both sides of the comparisons below would be the default
    // text and the cases would pass without proving anything. The same goes for 112.
    EXPECT_NE(table.getDescription(-2000), fallback) << locale;
    EXPECT_NE(table.getDescription(112), fallback) << locale << ": the disk-full codes have their own text";
    for (const Case& c : cases) {
      const std::wstring expected = c.sameTextAs == 0 ? fallback : table.getDescription(c.sameTextAs);
      EXPECT_EQ(table.getDescription(c.code), expected) << locale << " " << c.code;
      const std::wstring advice = table.getAdvice(c.sameTextAs == 0 ? -424242 : c.sameTextAs);
      EXPECT_EQ(table.getAdvice(c.code), advice) << locale << " " << c.code;
    }
    // A code's own entry wins over its family's.
    for (const Case& own : {Case{-2042, -2000}, Case{-2060, -2000}, Case{-1401, -1400}}) {
      EXPECT_NE(table.getDescription(own.code), table.getDescription(own.sameTextAs)) << locale << " " << own.code;
    }
  }
  useLocale("en_US.UTF-8");
  // Replaces the copied file with one that has the -1500 head but no -2000, so one table shows
  // both a family match and the fall to the default.
  writeLanguageFile("EnglishError.ini",
                    "<ErrorMsg cd=\"-1\" des=\"default\" advice=\"d\"/>\n"
                    "<ErrorMsg cd=\"-1500\" des=\"server\" advice=\"s\"/>\n");
  ErrorConfMgrImpl partial;
  EXPECT_EQ(partial.getDescription(-2007), L"default") << "no -2000 entry";
  EXPECT_EQ(partial.getDescription(-1502), L"server");
  EXPECT_EQ(partial.getAdvice(-1502), L"s");
}

// Every named result code has a description and an advice line of its own
// in both shipped error files, and the default entry is there.
TEST(ShippedFiles, ErrorFilesCoverEveryResultCodeAndLanguageFilesEveryLabel) {
  const std::string dir = std::string(VENDREL_TEST_PROGRAM_DIR) + "/Language/";
  std::vector<std::pair<const char*, int>> codes = {{"default", -1}};
// Each list macro calls its argument once per code; #name keeps the code's name for the failure
// message. A new list has to be added to the calls below to be covered.
#define VD_COLLECT(name, value) codes.push_back({#name, value});
  VD_RESULT_CODES_COMMON(VD_COLLECT)
  VD_RESULT_CODES_REST(VD_COLLECT)
  VD_RESULT_CODES_CONTEXT(VD_COLLECT)
  VD_RESULT_CODES_TRANSFER(VD_COLLECT)
  VD_RESULT_CODES_RESOURCES(VD_COLLECT)
  VD_RESULT_CODES_BACKUP(VD_COLLECT)
  VD_RESULT_CODES_SERVICE(VD_COLLECT)
#undef VD_COLLECT
  for (const char* file : {"EnglishError.ini", "ChineseError.ini"}) {
    std::string text = vendrel::test::readFile(dir + file);
    ASSERT_FALSE(text.empty()) << file;
    for (const auto& code : codes) {
      // The description must not be empty, but the advice may be. The quote right after the number
      // keeps a code from matching a longer one that starts with the same digits.
      std::regex line("<ErrorMsg cd=\"" + std::to_string(code.second) + "\" des=\"[^\"]+\" advice=\"[^\"]*\"");
      EXPECT_TRUE(std::regex_search(text, line)) << file << " lacks " << code.first << " " << code.second;
    }
  }
  for (const char* file : {"English.ini", "Chinese.ini"}) {
    std::string text = vendrel::test::readFile(dir + file);
    // A search limited to position 0 is a "starts with" test, so not even a byte order mark may
    // precede the section name.
    EXPECT_EQ(text.rfind("[COMMON]", 0), 0u) << file;
    for (const char* key :
         {"myspace_backup_folder_name", "backUpError_Create", "backUpError_Rename", "backUpError_Move",
          "backUpError_Upload", "backUpError_Value", "backUpError_Cause", "backUpError_Propose",
          "transtask_status_downloaded", "transtask_status_uploaded", "transtask_status_failed"}) {
      // The leading newline makes the key start its line, so the tail of a longer key does not
      // count.
      EXPECT_NE(text.find(std::string("\n") + key + "="), std::string::npos) << file << " lacks " << key;
    }
  }
}

TEST(ServiceUtility, FormatFileSize) {
  struct Case {
    int64_t size;
    const wchar_t* text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
  // KB, and 1023.999 prints as "1024.00 KB". Plain bytes have no decimals, and a negative size
  // gives dashes.
  for (const Case& c : {Case{-5, L"- -"}, Case{0, L"0 B"}, Case{1023, L"1023 B"}, Case{1024, L"1.00 KB"},
                        Case{1536, L"1.50 KB"}, Case{1048575, L"1024.00 KB"}, Case{1048576, L"1.00 MB"},
                        Case{10LL << 30, L"10.00 GB"}, Case{1LL << 40, L"1.00 TB"}, Case{5LL << 40, L"5.00 TB"}}) {
    EXPECT_EQ(Utility::formatFileSize(c.size), c.text) << c.size;
  }
}

TEST(ServiceUtility, UuidsAndFileDigest) {
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = Utility::createUuid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, Utility::createUuid());
  EXPECT_EQ(Utility::createUuidW().size(), 36u);

  TestDrives drives;
  vendrel::test::writeFile(drives.root('C') + "/abc.txt", "abc");
  EXPECT_EQ(Utility::md5FileW(L"C:\\abc.txt"), L"900150983cd24fb0d6963f7d28e17f72");
  vendrel::test::writeFile(drives.root('C') + "/empty.bin", "");
  // An empty file has a digest of its own, so the empty string returned for the missing file can't
  // be confused with it.
  EXPECT_EQ(Utility::md5FileW(L"C:\\empty.bin"), L"d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Utility::md5FileW(L"C:\\missing.bin"), L"");
}

class NamedEventTest : public ::testing::Test {
 protected:
  // Set before each test body runs, so the short event names used below don't meet those of
  // another test process.
  ScopedEnv prefix_{"VENDREL_EVENT_PREFIX", rpctest::uniqueEventPrefix()};
};

TEST_F(NamedEventTest, OnlyAnExplicitSetSignalsAndTheNameGoesWithTheOwner) {
  EXPECT_FALSE(platform::NamedEvent::open(L"evt"));
  std::unique_ptr<platform::NamedEvent> owner = platform::NamedEvent::create(L"evt");
  ASSERT_TRUE(owner);
  EXPECT_FALSE(platform::NamedEvent::create(L"evt")) << "the name is taken";

  // Written by the waiter and read after join(), so a plain bool is enough.
  bool woke = false;
  std::thread waiter([&] { woke = owner->wait(); });
  {
    // Sends a line other than the "set" request straight over the event's socket, then
    // disconnects. Neither the connection nor the unknown text may signal the event.
    auto probe = platform::NamedEvent::open(L"evt");
    ASSERT_TRUE(probe);
    ::send(probe->handleValue(), "nope\n", 5, MSG_NOSIGNAL);
  }
  EXPECT_FALSE(owner->isSignalled());
  auto opener = platform::NamedEvent::open(L"evt");
  ASSERT_TRUE(opener);
  EXPECT_TRUE(opener->set());
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(owner->isSignalled());
  EXPECT_TRUE(owner->wait()) << "manual reset: stays signalled";
  // opener is still alive at this point, yet the name is free again: a client's handle does not
  // keep it.
  owner.reset();
  EXPECT_FALSE(platform::NamedEvent::open(L"evt"));
  EXPECT_TRUE(platform::NamedEvent::create(L"evt"));
}

TEST_F(NamedEventTest, SignalAndAnotherUidsRequest) {
  std::unique_ptr<platform::NamedEvent> owner = platform::NamedEvent::create(L"sig");
  ASSERT_TRUE(owner);
  // Changing to another uid needs root, so other users run the signal part alone.
  if (::geteuid() == 0) {
    // A process of another uid may connect to our event's name but its
    // "set" is refused.
    sockaddr_un addr;
    // The zeroing also provides the leading zero byte of sun_path, which on Linux marks an
    // abstract socket name; the name itself is copied in behind it.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string name = platform::namedEventSocketName(L"sig");
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Abstract names are compared by length, not ended by a zero. Passing the size of the whole
    // structure would add the trailing zeros to the name and address a different socket.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    pid_t child = ::fork();
    // The child makes direct system calls and leaves through _exit, so neither the test
    // framework's clean-up nor the owner's destructor runs a second time.
    if (child == 0) {
      // The exit codes separate the outcomes: 3 for a failed uid change, 2 for no connection, 1
      // for a refusal and 0 for an answered request.
      if (::setuid(65534) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(2);
      // The owner may close the refused connection before the request is
      // even sent: a failed send is a refusal as much as a closed answer.
      if (::send(fd, "set\n", 4, MSG_NOSIGNAL) != 4) ::_exit(1);
      // Any byte received counts as acceptance; a closed connection or a read error counts as a
      // refusal.
      char answer[8] = {0};
      ::_exit(::recv(fd, answer, sizeof answer - 1, 0) > 0 ? 0 : 1);
    }
    std::thread waiter([&] { owner->wait(); });
    int status = 0;
    ::waitpid(child, &status, 0);
    // Only 1 passes, so a child that never reached the event can't be taken for a refused one.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(owner->isSignalled());
    // Has to come before raise(): the default action of SIGUSR2 would end the test process.
    ASSERT_TRUE(owner->setOnSignals({SIGUSR2}));
    ::raise(SIGUSR2);
    // Returns once the signal has set the event, because the refused request left the waiter
    // blocked.
    waiter.join();
  } else {
    ASSERT_TRUE(owner->setOnSignals({SIGUSR2}));
    ::raise(SIGUSR2);
    // The wait comes after the signal and still returns, as the event stays set.
    EXPECT_TRUE(owner->wait());
  }
  EXPECT_TRUE(owner->isSignalled());
}

}  // namespace
