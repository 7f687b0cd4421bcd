// The UI service's information queries through a real client against the
// program: language and version from the registry file, drives, folder
// listings, the device library and its fallback serial, network paths, the
// program's own paths, and the encrypted credential and tokens of a user.
#include <gtest/gtest.h>

#include <json/json.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include "foundation/Utility.h"
#include "idl/VDThriftService.h"
#include "platform/Path.h"
#include "tests/rpc/LoginTestSupport.h"

using rpctest::Connected;
using rpctest::ProgramProcess;
using vendrel::test::readFile;
using vendrel::test::ScopedEnv;
using vendrel::test::waitUntil;
using vendrel::test::writeFile;

namespace {

// Each test runs the program as its own process, connects a real client to the UI port, and
// compares the replies with exact text or with fields of parsed JSON. The helpers below read a
// reply as JSON and undo the encryption meant for the UI. Order matters: environment variables and
// the mount table are in place before start(), while the registry file and the device library are
// changed under the running program. Every test calls stop(), which also checks that the program
// ends with exit code 0.
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text << errors;
  return root;
}

// The plain text of the UI's ciphertext: AES-128-CBC, key and IV the token
// files' key; empty when it does not decrypt.
std::string decryptForUi(const std::string& hex) {
  const std::string key = "Fpulvau@78084969";
  std::string bytes;
  // Two digits make one byte, and an odd last digit is ignored: "0a1" gives the single byte 0x0a.
  // std::stoi throws when a pair does not begin with a hex digit, so bad text fails the test
  // instead of decrypting to something else.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The cipher reads 16 bytes from each of the last two pointers, so the key text must not become
  // shorter than that.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k) != 1) return std::string();
  // EVP_DecryptUpdate may write up to one block more than it was given. The 16 spare bytes cover
  // that and keep &out[0] usable for empty input.
  std::string out(bytes.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  // Update holds back the last block until Final has checked its padding, so Final writes at
  // offset n. A ciphertext of 32 bytes gives n = 16 and a tail of 0 to 15. A length that is not a
  // multiple of 16, or bad padding, makes Final fail.
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n]), &tail) != 1) {
    return std::string();
  }
  // Cuts the padding and the spare bytes: a 9-character text arrives as 16 bytes, so out has 32, n
  // is 0, tail is 9 and 9 remain.
  out.resize(n + tail);
  return out;
}

// An empty text passes, so callers check the length or emptiness themselves. The casts are needed
// because the ctype functions are undefined for negative char values.
bool isLowerHex(const std::string& text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

class InfoQueryTest : public rpctest::LoginServerFixture {
 protected:
  // A failed ASSERT here leaves only this function, not the calling test. Waiting for the console
  // line ensures that the auto-login has begun before the first query.
  void start(ProgramProcess& program) {
    ASSERT_TRUE(startServing(program));
    ASSERT_TRUE(program.waitForOutput("auto login start!"));
  }
  // Runs the program a second time with the argument "stop". That run and the serving process must
  // both return 0, even though the test's client is still connected.
  void stop(ProgramProcess& program) {
    std::string out;
    EXPECT_EQ(rpctest::runProgram({"stop"}, out), 0);
    EXPECT_EQ(program.waitExit(), 0);
  }
  std::string registryFile() const { return drives.root('C') + "/.config/Vendrel/registry.ini"; }
  // The program folder in the service's path form, with its backslash.
  std::string programFolder() const {
    return Utility::wideToUtf8(platform::fromNativePath(drives.programDir())) + "\\";
  }
};

TEST_F(InfoQueryTest, LanguageVersionPathsAndEmptyAnswersWithoutUser) {
  // Set before start() so that the process inherits it; "en_GB.UTF-8" must be answered as plain
  // "en".
  ScopedEnv language("LC_ALL", "en_GB.UTF-8");
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  const std::string key = "SOFTWARE\\Brellmark\\VendrelApp\\Vendrel\\Setting";
  struct Case {
    std::string registry;
    std::string version;
  };
  for (const Case& c :
       {Case{"[HKEY_LOCAL_MACHINE\\" + key + "]\nMainVersion=3.2.1.9\n[HKEY_CURRENT_USER\\" + key +
                 "]\nMainVersion=0.0.0.1\n",
             "3.2.1.9"},
        Case{"[HKEY_CURRENT_USER\\" + key + "]\nMainVersion=2.0.0.5\n", "2.0.0.5"}, Case{"", "1.0.0.0"}}) {
    // The file changes while the program runs, so a version remembered from the first query would
    // fail the second case.
    writeFile(registryFile(), c.registry);
    std::string reply;
    ui->GetSystemLanguage(reply);
    EXPECT_EQ(reply, "{\"langue\":\"en\",\"version\":\"" + c.version + "\"}") << c.registry;
  }

  std::string text;
  ui->getServiceFullPath(text);
  EXPECT_EQ(text, programFolder());
  ui->GetLocalEditProcess(text);
  EXPECT_EQ(text, programFolder() + "WardleEditWindow");
  ui->GetDacsPath(text);
  EXPECT_EQ(text, "");
  ui->GetUserCredentialInfo(text);
  EXPECT_EQ(text, "");
  ui->GetUserToken(text);
  EXPECT_EQ(text, "");
  ui->GetTransSpeed(text);
  EXPECT_EQ(text, "{\"uploadspeed\":\"0 B/s\",\"downloadspeed\":\"0 B/s\"}");
  stop(program);
}

TEST_F(InfoQueryTest, DrivesAndNetworkPathsFromTheDriveAndMountTables) {
  vendrel::test::TestDrives twoDrives("CDE");
  // E: lies on a folder that is gone; D: on a network mount of the table.
  std::filesystem::remove_all(twoDrives.root('E'));
  const std::string mounts = twoDrives.base().file("mounts");
  // canonical() resolves symbolic links, so the table holds the real path of D:. It throws for a
  // missing folder, so D: must still exist here.
  writeFile(mounts, "/dev/sda1 / ext4 rw 0 0\nserver:/export " +
                        std::filesystem::canonical(twoDrives.root('D')).string() + " nfs4 rw 0 0\n");
  ScopedEnv mountTable("VENDREL_MOUNTS", mounts);
  // 2147483648 is 2 * 1024^3, hence the "2.00 GB" expected for C:. The other drives get no fixed
  // value, so their replies are compared only up to where the number starts.
  ScopedEnv freeSpace("VENDREL_DRIVE_FREE", "C=2147483648");
  // The program folder belongs to the drive set, so this second set needs its own copy before the
  // start.
  rpctest::copyProgramFiles(twoDrives.programDir());
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);

  std::string reply;
  ui->GetDriverInfo(reply);
  EXPECT_EQ(reply.rfind("{\"drivers\":[{\"driver\": \"C:/\", \"Free\":\"2.00 GB\", \"Total\":\"", 0), 0u) << reply;
  EXPECT_NE(reply.find("},{\"driver\": \"D:/\", \"Free\":\""), std::string::npos) << reply;
  // E: keeps its place in the list but has neither Free nor Total. Z: appears although the set
  // names only C, D and E, which makes the four entries counted below.
  EXPECT_NE(reply.find("},{\"driver\": \"E:/\"},{\"driver\": \"Z:/\", \"Free\":\""), std::string::npos)
      << "a drive without space: " << reply;
  EXPECT_EQ(parse(reply)["drivers"].size(), 4u);

  struct Case {
    std::string path;
    bool network;
  };
  for (const Case& c :
       {Case{"\\\\server\\share\\x", true}, Case{"D:\\work", true}, Case{"d:", true}, Case{"C:\\", false},
        Case{"C:\\Users\\a.txt", false}, Case{"relative\\x", true}, Case{"Q:\\unmapped", true}}) {
    EXPECT_EQ(ui->IsNetPath(c.path), c.network) << c.path;
  }
  stop(program);
}

TEST_F(InfoQueryTest, ListFolderReportsFullSizesHiddenNamesAndTrailingSeparators) {
  const std::string folder = drives.root('C') + "/listed";
  std::filesystem::create_directories(folder + "/sub");
  writeFile(folder + "/.hidden", "x");
  // The quotes must come back escaped, or the reply would not parse.
  writeFile(folder + "/say \"hi\".txt", "12345");
  {
    // A sparse file of 5 GiB.
    writeFile(folder + "/big.bin", "");
    // Extends the empty file to 5368709120 bytes without writing them. A size cut to 32 bits would
    // come back as 1073741824.
    ASSERT_EQ(::truncate((folder + "/big.bin").c_str(), 5LL << 30), 0);
  }
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  for (const std::string& path : {std::string("C:\\listed"), std::string("C:\\listed\\"), std::string("C:/listed/")}) {
    std::string reply;
    ui->ListFolder(reply, path);
    const Json::Value files = parse(reply)["files"];
    ASSERT_EQ(files.size(), 4u) << path << " " << reply;
    std::map<std::string, Json::Value> byName;
    // Looking up a missing name in this map yields a null value, so the checks below fail with a
    // message instead of crashing.
    for (const Json::Value& f : files) byName[f["name"].asString()] = f;
    EXPECT_EQ(byName["big.bin"]["size"].asInt64(), 5LL << 30) << reply;
    EXPECT_EQ(byName["big.bin"]["type"].asString(), "file");
    EXPECT_EQ(byName["sub"]["type"].asString(), "dir");
    EXPECT_EQ(byName["sub"]["size"].asInt64(), 0);
    EXPECT_EQ(byName[".hidden"]["ishide"].asString(), "true");
    EXPECT_EQ(byName["sub"]["ishide"].asString(), "false");
    EXPECT_EQ(byName["say \"hi\".txt"]["size"].asInt64(), 5);
    EXPECT_EQ(byName["sub"]["modfidate"].asString().size(), 19u) << "YYYY-MM-DD hh:mm:ss";
  }
  // The "x" shows that the call really replaced the text with an empty one.
  std::string reply = "x";
  ui->ListFolder(reply, "");
  EXPECT_EQ(reply, "");
  ui->ListFolder(reply, "C:\\missing");
  EXPECT_EQ(reply, "");
  // A drive root has no "." or ".." to skip.
  ui->ListFolder(reply, "C:\\");
  EXPECT_NE(reply.find("{\"name\":\"listed\",\"type\":\"dir\",\"ishide\":\"false\",\"modfidate\":\""),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("\"name\":\".\""), std::string::npos);
  stop(program);
}

TEST_F(InfoQueryTest, DeviceInfoKeepsAMadeUpSerialAndFailsWithoutTheLibrary) {
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  // The shipped library: the machine's own id.
  std::string reply;
  ui->GetDeviceInfo(reply);
  Json::Value device = parse(reply);
  EXPECT_FALSE(device["devicename"].asString().empty()) << reply;

  // A library without a device id: a serial of 32 lower-case hex digits,
  // kept in Device.ini and used again.
  std::filesystem::copy_file(VENDREL_TEST_DEZU_DOUBLE, programFile("libDezuMiniLib.so"),
                             std::filesystem::copy_options::overwrite_existing);
  // The library was replaced under the running program, and this query must already answer from
  // the new one.
  ui->GetDeviceInfo(reply);
  device = parse(reply);
  const std::string serial = device["devicesn"].asString();
  EXPECT_EQ(serial.size(), 32u) << reply;
  EXPECT_TRUE(isLowerHex(serial)) << serial;
  EXPECT_EQ(reply, "{\"devicename\":\"double-host\",\"deviceos\":\"Double OS 1\",\"devicesn\":\"" + serial + "\"}");
  EXPECT_NE(readFile(programFile("Device.ini")).find("sn=" + serial), std::string::npos);
  // A second query must read the stored serial back, not make another.
  ui->GetDeviceInfo(reply);
  EXPECT_EQ(parse(reply)["devicesn"].asString(), serial);

  std::filesystem::remove(programFile("libDezuMiniLib.so"));
  reply = "x";
  ui->GetDeviceInfo(reply);
  EXPECT_EQ(reply, "");
  stop(program);
  // Read after stop(), when the process has ended and can add nothing more to its log.
  EXPECT_NE(
      readFile(drives.root('C') + "/.config/Vendrel/Log/VendrelTransBoost.log").find("load dll  function failed."),
      std::string::npos);
}

TEST_F(InfoQueryTest, CredentialAndTokensOfTheUserAreEncryptedForTheUi) {
  addUser("dana", "pw-dana");
  ProgramProcess program;
  start(program);
  Connected<VDThriftServiceClient> ui(uiPort);
  ASSERT_EQ(ui->LoginEx("dana", "pw-dana", 0, false), 0);

  std::string credential;
  ui->GetUserCredentialInfo(credential);
  ASSERT_FALSE(credential.empty());
  EXPECT_TRUE(isLowerHex(credential));
  // One 16-byte block is 32 hex digits, so anything else is not a whole number of blocks.
  EXPECT_EQ(credential.size() % 32, 0u);
  EXPECT_FALSE(decryptForUi(credential).empty()) << "AES-128-CBC with PKCS#7 padding";

  std::string reply;
  ui->GetUserToken(reply);
  const Json::Value tokens = parse(reply);
  ASSERT_EQ(reply.rfind("{\"token\":\"", 0), 0u) << reply;
  const std::string token = decryptForUi(tokens["token"].asString());
  const std::string refresh = decryptForUi(tokens["refreshtoken"].asString());
  devserver::Seeding seed(*server);
  // The server recognises the decrypted text, which proves it is a token it issued and not just
  // something that decrypts.
  EXPECT_TRUE(seed.hasToken(token));
  EXPECT_FALSE(refresh.empty());
  EXPECT_NE(refresh, token);

  ui->GetTransSpeed(reply);
  EXPECT_EQ(reply, "{\"uploadspeed\":\"0 B/s\",\"downloadspeed\":\"0 B/s\"}");
  EXPECT_EQ(ui->Logout(), 0);
  // The program is still running, so the empty answer comes from the logout alone.
  ui->GetUserToken(reply);
  EXPECT_EQ(reply, "");
  stop(program);
}

}  // namespace
