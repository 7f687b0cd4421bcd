// The UI's transfer requests, lists and task operations through a real
// Thrift client: how the JSON arguments are read, what reaches the transfer
// engine, the JSON of the lists and the decision table of OperateTransTask.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <thrift/TApplicationException.h>

#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "foundation/Utility.h"
#include "tests/rpc/UiTransferSupport.h"
#include "tools/devserver/Seeding.h"
#include "transboost/ErrorConfMgr.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/JsonTextWriter.h"
#include "rpchelpers/RpcPaths.h"

using vendrel::test::nativeExists;
using vendrel::test::waitUntil;

namespace {

// Puts a recording engine behind the handler, so a test sends JSON through the client and then
// reads which tasks, type and user id arrived. The helpers copy the record under the engine's
// lock.
class UiTransfersTest : public uitest::UiFixture {
 protected:
  uitest::RecordingEngine& engine() { return handler->engine; }
  int queueCalls() {
    std::lock_guard<std::mutex> guard(engine().lock);
    return engine().queueCalls;
  }
  // Copies the pointers, not the tasks behind them. The vector is built before the guard is
  // released, so a test can walk it without the lock.
  std::vector<std::shared_ptr<st_AsyncUploadTaskParamEx>> uploads() {
    std::lock_guard<std::mutex> guard(engine().lock);
    return {engine().lastUploads.begin(), engine().lastUploads.end()};
  }
  std::vector<std::shared_ptr<st_AsyncDownloadTaskParamEx>> downloads() {
    std::lock_guard<std::mutex> guard(engine().lock);
    return {engine().lastDownloads.begin(), engine().lastDownloads.end()};
  }
  // Accepts the 8-4-4-4-12 form with dashes at 8, 13, 18 and 23 and upper-case hex digits
  // elsewhere; a lower-case id fails, which is how the tests check the case of generated group
  // ids.
  static bool upperUuid(const std::wstring& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      const wchar_t c = id[i];
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
    }
    return true;
  }
};

TEST(JsonTextWriterTest, EscapesWhatJsonReservesAndCopiesTheRest) {
  std::string out;
  // Bytes above ASCII and the forward slash need no escape and must pass through unchanged.
  appendJsonString(out, "plain \xE4\xB8\xAD text/");
  EXPECT_EQ(out, "\"plain \xE4\xB8\xAD text/\"");
  out.clear();
  appendJsonString(out, std::string("a\"b\\c\n\t\x01\x1f\0", 10));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\\u0000\"");
  JsonTextWriter json;
  // Covers where commas belong: between array elements, before a nested object that is itself
  // empty, and before a member that follows a closed array.
  json.beginObject().key("l").beginArray().value(1).value("x").beginObject().endObject().endArray().member("n", -2);
  json.endObject();
  EXPECT_EQ(json.text(), "{\"l\":[1,\"x\",{}],\"n\":-2}");
}

// Wide text goes into the reply without a temporary: it must come out as
// the UTF-8 conversion of the changed text would, NULs, surrogates and
// values beyond Unicode included.
TEST(JsonTextWriterTest, WideTextComesOutAsItsUtf8Form) {
  // 5000 characters of three UTF-8 bytes each make 15000 bytes, and the backslash of the tail
  // comes after all of them, so a change of form is also checked late in a long text.
  const std::wstring long_(5000, L'\u4e2d');
  // The hard inputs are at the end: a NUL inside a text of 12 characters (6 + 1 + 5), a lone high
  // and a lone low surrogate, and 0x110000, one past the last Unicode value.
  const std::wstring cases[] = {
      L"",
      L"plain ascii 123",
      L"C:\\dir\\sub\\file.txt",
      L"mixed case abc-XYZ-0f",
      L"\u4e2d\u6587 \u00e9\u00df \U0001F600",
      L"quote\" back\\ ctl\n\t\x01\x1f\x7f",
      std::wstring(L"before\0after", 12),
      std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x" + std::wstring(1, static_cast<wchar_t>(0xDFFF)),
      std::wstring(1, static_cast<wchar_t>(0x110000)) + L"y",
      long_ + L"\\tail",
  };
  for (const std::wstring& text : cases) {
    std::wstring slashed = text;
    for (wchar_t& c : slashed) {
      if (c == L'\\') c = L'/';
    }
    // Pairs each form with the same change made beforehand by ordinary string code. Converting
    // that text and then escaping it gives the expected bytes, which the direct call has to match.
    const std::pair<WideForm, std::wstring> forms[] = {
        {WideForm::AsIs, text}, {WideForm::Slashed, slashed}, {WideForm::UpperAscii, Utility::toUpperW(text)}};
    for (const auto& form : forms) {
      // Both outputs start with "x" to prove that the functions append and leave earlier text
      // alone.
      std::string expected = "x";
      appendJsonString(expected, Utility::wideToUtf8(form.second));
      std::string out = "x";
      appendJsonWide(out, text.data(), text.size(), form.first);
      EXPECT_EQ(out, expected) << "form " << static_cast<int>(form.first) << ", text " << Utility::wideToUtf8(text);
    }
  }
  JsonTextWriter json;
  // INT64_MIN is the edge case: its magnitude does not fit into an int64_t, so printing it by
  // negating first would overflow.
  json.beginArray().value(INT64_MIN).value(INT64_MAX).value(0).value(-1).endArray();
  // take() hands over the text and leaves the writer empty, which the next check confirms.
  EXPECT_EQ(json.take(), "[-9223372036854775808,9223372036854775807,0,-1]");
  EXPECT_EQ(json.text(), "");
}

TEST(RpcPathsTest, NativePathsTakeTheirWindowsFormAndUnmappedOnesAreRefused) {
  vendrel::test::TestDrives drives("CD", false);
  std::wstring path;
  EXPECT_TRUE(pathFromRpc(Utility::utf8ToWide(drives.root('D') + "/in/a.txt"), path));
  EXPECT_EQ(path, L"D:\\in\\a.txt");
  EXPECT_TRUE(pathFromRpc(L"C:\\kept\\as is", path));
  EXPECT_EQ(path, L"C:\\kept\\as is");
  // The variable still holds the path accepted just before, so the empty value afterwards shows
  // that a refusal clears it.
  EXPECT_FALSE(pathFromRpc(L"/no/drive/here", path));
  EXPECT_EQ(path, L"");
}

TEST_F(UiTransfersTest, RequestsWithoutAUserOrWithoutJsonAreRefused) {
  auto ui = client();
  // The JSON here is well formed, so the -1 can only be due to the missing login. After login, the
  // next loop gets the same -1 for text that does not parse.
  EXPECT_EQ((*ui)->Upload("{\"uploadlist\":[{\"localpath\":\"C:\\\\a\"}]}"), -1);
  EXPECT_EQ((*ui)->Download("{\"downloadlist\":[{\"fileid\":1}]}"), -1);
  login();
  for (const char* text : {"", "not json", "{\"uploadlist\":"}) {
    EXPECT_EQ((*ui)->Upload(text), -1) << text;
    EXPECT_EQ((*ui)->DownloadPdf(text), -1) << text;
  }
  // Lists that are empty, missing or not arrays queue nothing.
  for (const char* text : {"{}", "{\"uploadlist\":[]}", "{\"uploadlist\":{\"localpath\":\"C:\\\\a\"}}", "null"}) {
    EXPECT_EQ((*ui)->Upload(text), 0) << text;
  }
  EXPECT_EQ((*ui)->Download("{\"downloadlist\":[]}"), 0);
  // Counts calls rather than tasks: an empty request must not reach the engine at all, not even
  // with an empty list.
  EXPECT_EQ(queueCalls(), 0);
  // A top-level array, or an item that is not an object, breaks the reader.
  EXPECT_THROW((*ui)->Upload("[{\"localpath\":\"C:\\\\a\"}]"), apache::thrift::TApplicationException);
  EXPECT_THROW((*ui)->Download("{\"downloadlist\":[5]}"), apache::thrift::TApplicationException);
  // The requests that ended in an exception queued nothing either.
  EXPECT_EQ(queueCalls(), 0);
}

TEST_F(UiTransfersTest, UploadItemsBecomeGroupsOfOneEngineCall) {
  login();
  ASSERT_EQ(Utility::createDirectories(L"C:\\up\\folder"), 0);
  vendrel::test::writeFile(drives.root('C') + "/up/file.bin", std::string(1234, 'x'));
  // Each item tries another reading of its members. The first has no "type" and a parent of 5.0,
  // the second gives its parent as a string, the third names a path that does not exist with a
  // "type" of 1.5, and the fourth uses a native path and an explicit "type" of 0.
  const std::string json =
      "{\"usertype\":0,\"uploadlist\":["
      "{\"localpath\":\"C:\\\\up\\\\file.bin\",\"remoteparentid\":5.0,\"userid\":\"77\"},"
      "{\"localpath\":\"C:\\\\up\\\\folder\",\"remoteparentid\":\"9\",\"userid\":88},"
      "{\"localpath\":\"C:\\\\up\\\\missing\",\"type\":1.5},"
      "{\"localpath\":\"" +
      drives.root('C') + "/up/file.bin\",\"type\":0}]}";
  ASSERT_EQ((*client())->Upload(json), 0);
  EXPECT_EQ(queueCalls(), 1);
  EXPECT_EQ(engine().lastType, ATT_Upload);
  // "userid" as a string counts as absent: the logged-in user's own space;
  // the later items' "userid" never matters.
  EXPECT_EQ(engine().lastUserId, account.cloudUserId);
  const auto items = uploads();
  ASSERT_EQ(items.size(), 4u);
  // Without a usable "type" the disk decides: the folder becomes 0, the file 1, and a path that is
  // not there also 1 with size 0. The explicit 0 of the last item wins over the disk, so the same
  // file that gave 1234 bytes above has size 0 here. 5.0 is read as parent 5, the string "9" as 0.
  struct Expected {
    const wchar_t* path;
    int fileType;
    int64_t size;
    int64_t parent;
  } expected[] = {{L"C:\\up\\file.bin", 1, 1234, 5},
                  {L"C:\\up\\folder", 0, 0, 0},
                  {L"C:\\up\\missing", 1, 0, 0},
                  {L"C:\\up\\file.bin", 0, 0, 0}};
  // The first and last item name the same file, yet each item has to get a group id of its own.
  std::set<std::wstring> groups;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]->localPath, expected[i].path) << i;
    EXPECT_EQ(items[i]->fileType, expected[i].fileType) << i;
    EXPECT_EQ(items[i]->size, expected[i].size) << i;
    EXPECT_EQ(items[i]->remoteParentId, expected[i].parent) << i;
    EXPECT_TRUE(upperUuid(items[i]->groupId)) << Utility::wideToUtf8(items[i]->groupId);
    groups.insert(items[i]->groupId);
  }
  EXPECT_EQ(groups.size(), 4u);

  // The engine's answer is the call's answer.
  engine().queueResult = -1000;
  // A negative number is still a number, so this "userid" reaches the engine, while the string
  // "77" above did not.
  EXPECT_EQ((*client())->Upload("{\"uploadlist\":[{\"localpath\":\"C:\\\\up\",\"userid\":-7}]}"), -1000);
  EXPECT_EQ(engine().lastUserId, -7);
}

TEST_F(UiTransfersTest, DownloadsFillTheLocalFolderAndSizes) {
  login();
  devserver::Seeding seed(*server);
  // The file has 321 bytes and the request below claims 1, so the size that arrives shows which of
  // the two was used.
  const int64_t file = seed.addFile(account.cloudUserId, 0, "report.txt", std::string(321, 'r'));
  auto ui = client();
  ASSERT_EQ((*ui)->Setting("{\"setting\":{\"downloaddefaultpath\":\"C:\\\\Saved\\\\deep\"}}"), 0);
  // The first item's empty "localpath" falls back on the default folder set above. The second is a
  // folder given by a native path: it keeps the size of the request, 7, and its path arrives in
  // Windows form.
  const std::string json = "{\"downloadlist\":[{\"fileid\":" + std::to_string(file) +
                           ",\"type\":1,\"userid\":" + std::to_string(account.cloudUserId) +
                           ",\"name\":\"report.txt\",\"size\":1,\"localpath\":\"\"},"
                           "{\"fileid\":55,\"type\":0,\"name\":\"dir\",\"size\":7,\"localpath\":\"" +
                           drives.root('C') + "/other\"}]}";
  ASSERT_EQ((*ui)->Download(json), 0);
  EXPECT_TRUE(nativeExists(drives.root('C') + "/Saved/deep")) << "created with its parents";
  EXPECT_TRUE(nativeExists(drives.root('C') + "/other"));
  EXPECT_EQ(engine().lastType, ATT_Download);
  EXPECT_EQ(engine().lastUserId, account.cloudUserId);
  const auto items = downloads();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->localParent, L"C:\\Saved\\deep");
  EXPECT_EQ(items[0]->size, 321) << "the cloud file's size";
  EXPECT_EQ(items[0]->fileType, 1);
  EXPECT_EQ(items[0]->downloadKind, ADK_Normal);
  EXPECT_EQ(items[1]->localParent, L"C:\\other");
  EXPECT_EQ(items[1]->size, 7);
  EXPECT_EQ(items[1]->fileType, 0);
  EXPECT_NE(items[0]->groupId, items[1]->groupId);

  // Previews and online edits are files whatever "type" says; the PDF size
  // comes from each item's own content ids.
  seed.setPdfSize("11/obj-a", 4096);
  ASSERT_EQ((*ui)->DownloadPdf(
                "{\"downloadlist\":[{\"fileid\":1,\"type\":0,\"userid\":" + std::to_string(account.cloudUserId) +
                ",\"size\":3,\"groupId\":11,\"objectId\":\"obj-a\",\"localpath\":\"C:\\\\p\"},"
                "{\"fileid\":2,\"type\":0,\"size\":5,\"groupId\":12,\"objectId\":\"obj-b\","
                "\"localpath\":\"C:\\\\p\"}]}"),
            0);
  const auto pdfs = downloads();
  ASSERT_EQ(pdfs.size(), 2u);
  EXPECT_EQ(pdfs[0]->fileType, 1);
  EXPECT_EQ(pdfs[0]->downloadKind, ADK_PdfPreview);
  EXPECT_EQ(pdfs[0]->size, 4096);
  EXPECT_EQ(pdfs[1]->size, 5) << "an unknown rendering keeps the size of the request";
  // No "type" is given here; the call itself makes the item a file for online editing.
  ASSERT_EQ((*ui)->DownloadOnlineFile("{\"downloadlist\":[{\"fileid\":" + std::to_string(file) + ",\"userid\":" +
                                      std::to_string(account.cloudUserId) + ",\"localpath\":\"C:\\\\p\"}]}"),
            0);
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_EQ(downloads()[0]->downloadKind, ADK_OnlineEdit);
  EXPECT_EQ(downloads()[0]->fileType, 1);
}

// The failure text of a code as the UI shows it: the language file's labels,
// the code, its description and, when there is one, its advice.
std::string failureText(const wchar_t* typeLabel, int code) {
  ErrorConfMgr* errors = ErrorConfMgrImpl::getInstance();
  // For -9107 this gives the two labels run together, then ":-9107 " and the description. The type
  // label tells uploads from downloads.
  std::wstring text = getLocalString(typeLabel) + getLocalString(L"transtask_status_failed") + L":" +
                      std::to_wstring(code) + L" " + errors->getDescription(code);
  // Joined only when there is some, so a code without advice leaves no trailing space.
  if (!errors->getAdvice(code).empty()) text += L" " + errors->getAdvice(code);
  return Utility::wideToUtf8(text);
}

// Source and parent swap roles with the type: an upload has a local path as its source and a cloud
// id as its parent, a download the reverse. Any error code other than 0 makes the task a failed
// one.
std::shared_ptr<st_AsyncTransRootNode> task(int type, const std::wstring& group, const std::wstring& name,
                                            int errorCode = 0) {
  auto t = std::make_shared<st_AsyncTransRootNode>();
  t->type = type;
  t->groupId = group;
  t->name = name;
  t->fileType = 1;
  t->source = type == ATT_Upload ? L"C:\\data\\" + name : L"42";
  t->parent = type == ATT_Upload ? L"42" : L"D:\\in";
  t->status = errorCode != 0 ? ATS_Failed : ATS_Running;
  t->userId = 9;
  t->userType = 1;
  t->size = 100;
  t->transedSize = 40;
  t->errorCode = errorCode;
  return t;
}

TEST_F(UiTransfersTest, ListsKeepTheirOrderAndEscapeEveryText) {
  auto ui = client();
  std::string reply;
  (*ui)->GetTransferringList(reply);
  EXPECT_EQ(reply, "{\"tasklist\":[]}");
  (*ui)->GetTransferredList(reply);
  // With nobody logged in the two lists differ: this one is an empty text, the transferring list
  // an empty JSON list.
  EXPECT_EQ(reply, "");
  login();
  (*ui)->GetTransferringList(reply);
  EXPECT_EQ(reply, "{\"tasklist\":[]}");

  const std::wstring odd = L"q\"uo\\te.txt";
  {
    std::lock_guard<std::mutex> guard(engine().lock);
    // Only downloads at first. The upload part of the reply is empty then, and the first download
    // must not begin with a comma meant to separate it from an upload.
    engine().active = {task(ATT_Download, L"d1", odd), task(ATT_Download, L"d2", L"b.txt", -9107)};
  }
  (*ui)->GetTransferringList(reply);
  EXPECT_EQ(reply.compare(0, 14, "{\"tasklist\":[{"), 0) << "no leading comma: " << reply;
  {
    std::lock_guard<std::mutex> guard(engine().lock);
    // Added last but expected first, since the reply puts uploads before downloads whatever the
    // engine's order.
    engine().active.push_back(task(ATT_Upload, L"u1", L"a.txt"));
  }
  (*ui)->GetTransferringList(reply);
  Json::Value list = parsed(reply)["tasklist"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["transid"].asString(), "U1") << "uploads first, group ids in upper case";
  EXPECT_EQ(list[0]["source"].asString(), "C:/data");
  EXPECT_EQ(list[0]["errormsg"].asString(), "Transing");
  // The name keeps its backslash; only paths are turned to forward slashes.
  EXPECT_EQ(list[1]["name"].asString(), Utility::wideToUtf8(odd));
  EXPECT_EQ(list[1]["source"].asString(), "D:/in");
  EXPECT_EQ(list[1]["transedsize"].asInt64(), 40);
  EXPECT_EQ(list[2]["status"].asInt(), ATS_Failed);
  EXPECT_EQ(list[2]["errormsg"].asString(), failureText(L"transtask_status_downloaded", -9107));
  EXPECT_EQ(list[2].getMemberNames().size(), 14u);
  // A failing type leaves the other's items.
  engine().uploadListResult = -9301;
  (*ui)->GetTransferringList(reply);
  // One upload and two downloads are active, so with the upload query failing exactly the two
  // downloads remain.
  EXPECT_EQ(parsed(reply)["tasklist"].size(), 2u);

  // No transferred amount, status or error text is set here. The reply shows the size of 77 as
  // transferred as well, status 4 and "Success".
  auto done = std::make_shared<st_AsyncTransCompleteNode>();
  done->type = ATT_Upload;
  done->groupId = L"g-done";
  done->name = odd;
  done->parent = L"42";
  done->fileType = 1;
  done->size = 77;
  done->completeTime = 1700000000;
  {
    std::lock_guard<std::mutex> guard(engine().lock);
    engine().finished = {done};
  }
  (*ui)->GetTransferredList(reply);
  list = parsed(reply)["tasklist"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"].asString(), Utility::wideToUtf8(odd));
  EXPECT_EQ(list[0]["transid"].asString(), "G-DONE");
  EXPECT_EQ(list[0]["status"].asInt(), 4);
  EXPECT_EQ(list[0]["errormsg"].asString(), "Success");
  EXPECT_EQ(list[0]["transedsize"].asInt64(), 77);
  EXPECT_EQ(list[0]["timestamp"].asInt64(), 1700000000);
  EXPECT_EQ(list[0]["transtime"].asString().size(), 19u);

  auto failed = std::make_shared<st_AsyncTransDetailNode>();
  failed->source = L"C:\\data\\sub\\x.txt";
  failed->name = odd;
  failed->fileType = 1;
  failed->status = ATS_Failed;
  // Code 0 in the error list still gives a full failure text, whereas in the transferring list a
  // task with code 0 reads "Transing".
  failed->errorCode = 0;
  // The upload type is set on the root task, and the text expected below carries the upload label.
  failed->rootNode = task(ATT_Upload, L"EG", L"sub");
  {
    std::lock_guard<std::mutex> guard(engine().lock);
    engine().errorGroup = L"EG";
    engine().errors = {failed};
  }
  (*ui)->GetTransErrorList(reply, "nope");
  // An unknown group gives an empty text, not a list with a count of 0.
  EXPECT_EQ(reply, "");
  (*ui)->GetTransErrorList(reply, "EG");
  const Json::Value errors = parsed(reply);
  EXPECT_EQ(errors["totalcounts"].asInt(), 1);
  ASSERT_EQ(errors["errorlist"].size(), 1u);
  EXPECT_EQ(errors["errorlist"][0]["source"].asString(), "C:/data/sub");
  EXPECT_EQ(errors["errorlist"][0]["name"].asString(), Utility::wideToUtf8(odd));
  EXPECT_EQ(errors["errorlist"][0]["errormsg"].asString(), failureText(L"transtask_status_uploaded", 0));
  // Each limit the handler passed to the engine has to be 0 or less, so no list was cut to a page.
  for (int limit : engine().pageLimits) EXPECT_LE(limit, 0) << "whole lists";
}

// A long list, every item byte for byte: uploads then downloads, paths in
// their "/" form, group ids in upper case, every text escaped, one moment
// for the whole reply.
TEST_F(UiTransfersTest, ALongListComesOutByteForByte) {
  login();
  std::list<std::shared_ptr<st_AsyncTransRootNode>> tasks;
  // The different divisors mix the properties: every third task is a download, every eleventh has
  // failed, and names, folders, sizes and statusEx change in rhythms of their own.
  for (int i = 0; i < 3000; ++i) {
    const int type = i % 3 == 0 ? ATT_Download : ATT_Upload;
    const std::wstring name = (i % 7 == 0 ? L"q\"\\\u4e2d-" : L"file-") + std::to_wstring(i);
    auto t = task(type, L"group-abc-" + std::to_wstring(i), name, i % 11 == 0 ? -9107 : 0);
    t->source = type == ATT_Upload ? L"C:\\data\\d" + std::to_wstring(i % 5) + L"\\" + name : L"42";
    // Sizes run from 1 up to 2 to the power of 39, well beyond 32 bits.
    t->size = int64_t(1) << (i % 40);
    t->statusEx = i % 4;
    tasks.push_back(t);
  }
  {
    std::lock_guard<std::mutex> guard(engine().lock);
    engine().active = tasks;
  }
  auto ui = client();
  std::string reply;
  (*ui)->GetTransferringList(reply);
  // The moment of the reply cannot be known beforehand, so it is taken from the first item.
  // Demanding it of all the others proves that the whole reply uses one moment.
  const Json::Value first = parsed(reply)["tasklist"][0];
  std::string expected = "{\"tasklist\":[";
  bool firstItem = true;
  // Walking the tasks once for each type gives uploads before downloads, with the engine's order
  // kept inside each group.
  for (int type : {static_cast<int>(ATT_Upload), static_cast<int>(ATT_Download)}) {
    for (const auto& t : tasks) {
      if (t->type != type) continue;
      if (!firstItem) expected += ",";
      firstItem = false;
      std::wstring source = type == ATT_Upload ? t->source.substr(0, t->source.rfind(L'\\')) : t->parent;
      for (wchar_t& c : source) {
        if (c == L'\\') c = L'/';
      }
      // Both helpers begin with a comma, so the first member, the source, is written by hand.
      auto text = [&](const char* key, const std::string& utf8) {
        expected += std::string(",\"") + key + "\":";
        appendJsonString(expected, utf8);
      };
      auto number = [&](const char* key, int64_t n) {
        expected += std::string(",\"") + key + "\":" + std::to_string(n);
      };
      expected += "{\"source\":";
      appendJsonString(expected, Utility::wideToUtf8(source));
      text("name", Utility::wideToUtf8(t->name));
      number("type", t->type);
      number("filetype", t->fileType);
      text("transid", Utility::wideToUtf8(Utility::toUpperW(t->groupId)));
      number("status", t->status);
      number("statusEx", t->statusEx);
      number("userid", t->userId);
      number("usertype", t->userType);
      number("size", t->size);
      number("transedsize", t->transedSize);
      text("errormsg", t->errorCode != 0 ? failureText(type == ATT_Upload ? L"transtask_status_uploaded"
                                                                          : L"transtask_status_downloaded",
                                                       t->errorCode)
                                         : std::string("Transing"));
      // From here on the values come from the reply itself; everything before is worked out from
      // the tasks.
      number("timestamp", first["timestamp"].asInt64());
      text("transtime", first["transtime"].asString());
      expected += "}";
    }
  }
  expected += "]}";
  EXPECT_EQ(first["transtime"].asString().size(), 19u);
  // Has to stop the test on a difference: std::mismatch below is given no end for the expected
  // text and would read past it if the reply were longer.
  ASSERT_EQ(reply.size(), expected.size());
  // Comparing inside EXPECT_TRUE reports only the position of the first difference instead of
  // printing both long texts.
  EXPECT_TRUE(reply == expected) << "first difference at byte "
                                 << std::mismatch(reply.begin(), reply.end(), expected.begin()).first - reply.begin();
}

TEST_F(UiTransfersTest, OperateTransTaskFollowsItsDecisionTable) {
  auto ui = client();
  EXPECT_EQ((*ui)->OperateTransTask("{\"operate\":\"pause\",\"isall\":1}"), -1) << "nobody logged in";
  login();
  // Empty text and broken JSON have different answers, -1000 and -1.
  EXPECT_EQ((*ui)->OperateTransTask(""), -1000);
  EXPECT_EQ((*ui)->OperateTransTask("{not json"), -1);
  // Lower-case ids with "b-1" given twice and out of order. The calls expected below name each id
  // once, in upper case and sorted, so A-1 comes before B-1.
  const std::string items =
      "\"tasklist\":[{\"transid\":\"b-1\",\"type\":2},{\"transid\":\"a-1\",\"type\":2},{\"transid\":\"b-1\"}]";
  // "operate" is matched without regard to case, and a missing "operatetype" acts like 0. Deleting
  // unfinished tasks ignores "isall" and goes by the ids, while deleting finished ones with it
  // becomes a single call. Pause and resume with a nonzero "isall" make one call for type 3, and
  // with "operatetype" 1 they do nothing. An unknown or non-string "operate" still returns 0 but
  // calls nothing.
  struct Case {
    std::string json;
    std::vector<std::string> calls;
  } cases[] = {
      {"{\"operate\":\"DELETE\",\"operatetype\":0,\"isall\":1," + items + "}", {"delete A-1", "delete B-1"}},
      {"{\"operate\":\"delete\",\"operatetype\":1,\"isall\":1," + items + "}", {"delete finished"}},
      {"{\"operate\":\"delete\",\"operatetype\":1," + items + "}", {"delete finished A-1", "delete finished B-1"}},
      {"{\"operate\":\"delete\",\"operatetype\":2," + items + "}", {}},
      {"{\"operate\":\"Pause\",\"isall\":1," + items + "}", {"pause type 3"}},
      {"{\"operate\":\"pause\"," + items + "}", {"pause A-1", "pause B-1"}},
      {"{\"operate\":\"resume\",\"isall\":2}", {"resume type 3"}},
      {"{\"operate\":\"resume\",\"isall\":0," + items + "}", {"resume A-1", "resume B-1"}},
      {"{\"operate\":\"pause\",\"operatetype\":1,\"isall\":1," + items + "}", {}},
      {"{\"operate\":\"resume\",\"operatetype\":1," + items + "}", {}},
      {"{\"operate\":\"stop\"," + items + "}", {}},
      {"{\"operate\":5," + items + "}", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((*ui)->OperateTransTask(c.json), 0) << c.json;
    // Each row expects just its own calls, so taking the record also has to empty it; the rows
    // without calls would fail otherwise.
    EXPECT_EQ(engine().takeOperations(), c.calls) << c.json;
  }
  EXPECT_THROW((*ui)->OperateTransTask("{\"operate\":\"pause\",\"tasklist\":[\"x\"]}"),
               apache::thrift::TApplicationException);
}

TEST_F(UiTransfersTest, DeletingAnUploadInPartsCancelsItOnTheServer) {
  login();
  // Two uploads in parts; the UI names the second in lower case, as the
  // engine, which upper-cases every group id, takes it all the same.
  const std::string first = server->origin() + "/ufm/api/v2/files/upload/part-key-1";
  const std::string second = server->origin() + "/ufm/api/v2/files/upload/part-key-2";
  {
    // Held only for this block, while the context is in use, and released before the delete
    // requests go out.
    boost::shared_lock<boost::shared_mutex> guard(handler->session()->lock);
    NotifyMgr* notes = handler->session()->context->getNotifyMgr();
    notes->notify(NOTIFY_PARAM(NOTIFY_PART_UPLOAD, L"UP-GROUP", L"", Utility::utf8ToWide(first), L"", L"", L"", L""));
    notes->notify(NOTIFY_PARAM(NOTIFY_PART_UPLOAD, L"LOW-GROUP", L"", Utility::utf8ToWide(second), L"", L"", L"", L""));
    // The notifications need not have been handled when notify returns. A delete sent before both
    // uploads are recorded could find nothing to cancel.
    ASSERT_TRUE(waitUntil([&] {
      std::vector<PartUploadItem> items;
      notes->getPartUploads(items);
      return items.size() == 2;
    }));
  }
  // Looks for a DELETE whose path contains the key; the two keys differ in their last digit, so
  // one cannot stand in for the other.
  auto cancelled = [&](const std::string& key) {
    for (const devserver::RecordedRequest& r : server->requests()) {
      if (r.method == "DELETE" && r.path.find(key) != std::string::npos) return true;
    }
    return false;
  };
  // A download of that group, and an upload of another, cancel nothing.
  ASSERT_EQ((*client())->OperateTransTask("{\"operate\":\"delete\",\"tasklist\":[{\"transid\":\"UP-GROUP\",\"type\":2},"
                                          "{\"transid\":\"OTHER\",\"type\":1}]}"),
            0);
  ASSERT_EQ((*client())->OperateTransTask("{\"operate\":\"delete\",\"tasklist\":[{\"transid\":\"UP-GROUP\",\"type\":1},"
                                          "{\"transid\":\"low-group\",\"type\":1}]}"),
            0);
  // The cancelling requests may arrive after the call has returned, so this waits for both of
  // them.
  EXPECT_TRUE(waitUntil([&] { return cancelled("part-key-1") && cancelled("part-key-2"); }));
  boost::shared_lock<boost::shared_mutex> guard(handler->session()->lock);
  // Besides the requests to the server, the records of the two uploads must go as well, or they
  // would still be listed as unfinished.
  EXPECT_TRUE(waitUntil([&] {
    std::vector<PartUploadItem> items;
    handler->session()->context->getNotifyMgr()->getPartUploads(items);
    return items.empty();
  }));
  size_t deletes = 0;
  for (const devserver::RecordedRequest& r : server->requests()) deletes += r.method == "DELETE" ? 1 : 0;
  // Both keys were seen above, so a total of two means one request each: none was repeated and
  // none was sent for OTHER.
  EXPECT_EQ(deletes, 2u);
}

}  // namespace
