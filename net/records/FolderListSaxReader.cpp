#include "net/records/FolderListSaxReader.h"

#include <cstring>
#include <string>
#include <vector>

#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include "foundation/Utility.h"
#include "net/records/Conversions.h"

namespace {

// The keys of a folder listing that the handler knows.
enum class KeyCode {
  None,
  Files,
  Folders,
  Id,
  Type,
  Name,
  Parent,
  Size,
  CreatedAt,
  ModifiedAt,
  ObjectId,
  TotalCount,
  Versions,
  IsShare,
  IsSync,
  IsEncrypt,
  IsSharelink,
  ModifiedBy,
  Sha1,
  Md5,
  ExtraType,
  MenderName,
  OwnedBy,
};

// A known key with its length, so a lookup compares lengths before bytes.
struct KeyEntry {
  const char* text;
  rapidjson::SizeType length;
  KeyCode code;
};

template <rapidjson::SizeType N>
constexpr KeyEntry knownKey(const char (&text)[N], KeyCode code) {
  return KeyEntry{text, N - 1, code};
}

const KeyEntry kKeys[] = {
    knownKey("files", KeyCode::Files),
    knownKey("folders", KeyCode::Folders),
    knownKey("id", KeyCode::Id),
    knownKey("type", KeyCode::Type),
    knownKey("name", KeyCode::Name),
    knownKey("parent", KeyCode::Parent),
    knownKey("size", KeyCode::Size),
    knownKey("createdAt", KeyCode::CreatedAt),
    knownKey("modifiedAt", KeyCode::ModifiedAt),
    knownKey("objectId", KeyCode::ObjectId),
    knownKey("totalCount", KeyCode::TotalCount),
    knownKey("versions", KeyCode::Versions),
    knownKey("isShare", KeyCode::IsShare),
    knownKey("isSync", KeyCode::IsSync),
    knownKey("isEncrypt", KeyCode::IsEncrypt),
    knownKey("isSharelink", KeyCode::IsSharelink),
    knownKey("modifiedBy", KeyCode::ModifiedBy),
    knownKey("sha1", KeyCode::Sha1),
    knownKey("md5", KeyCode::Md5),
    knownKey("extraType", KeyCode::ExtraType),
    knownKey("menderName", KeyCode::MenderName),
    knownKey("ownedBy", KeyCode::OwnedBy),
};

// Receives rapidjson's events and builds one FILE_DIR_INFO per file or
// folder object. Every event lets the parse go on.
class ListingHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ListingHandler> {
 public:
  ListingHandler(std::list<FILE_DIR_INFO>& out, int64_t& totalCount) : out_(out), totalCount_(totalCount) {}

  // Matches a key exactly against the known keys; others give None.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    code_ = KeyCode::None;
    for (const KeyEntry& key : kKeys) {
      if (key.length == length && std::memcmp(key.text, text, length) == 0) {
        code_ = key.code;
        break;
      }
    }
    return true;
  }

  // true sets the flag bit of the current key; false changes nothing.
  bool Bool(bool value) {
    if (!value) {
      return true;
    }
    switch (code_) {
      case KeyCode::IsEncrypt:
        entry_.flags |= FILE_DIR_FLAG_ENCRYPT;
        break;
      case KeyCode::IsSharelink:
        entry_.flags |= FILE_DIR_FLAG_SHARELINK;
        break;
      case KeyCode::IsShare:
        entry_.flags |= FILE_DIR_FLAG_SHARE;
        break;
      case KeyCode::IsSync:
        entry_.flags |= FILE_DIR_FLAG_SYNC;
        break;
      default:
        break;
    }
    return true;
  }

  // Negative numbers change nothing.
  bool Int(int value) { return value >= 0 ? Uint(static_cast<unsigned>(value)) : true; }
  bool Int64(int64_t value) { return value >= 0 ? Uint64(static_cast<uint64_t>(value)) : true; }

  // A non-negative 32-bit number: type and versions, else the 64-bit case.
  bool Uint(unsigned value) {
    if (code_ == KeyCode::Type) {
      entry_.type = static_cast<int>(value);
    } else if (code_ == KeyCode::Versions) {
      entry_.versions = static_cast<int>(value);
    } else {
      Uint64(value);
    }
    return true;
  }

  // A non-negative 64-bit number: ids, sizes, counts and times.
  bool Uint64(uint64_t value) {
    const int64_t number = static_cast<int64_t>(value);
    switch (code_) {
      case KeyCode::Id:
        entry_.id = number;
        break;
      case KeyCode::Parent:
        entry_.parent = number;
        break;
      case KeyCode::Size:
        entry_.size = number;
        break;
      case KeyCode::ModifiedBy:
        entry_.modifiedBy = number;
        break;
      case KeyCode::OwnedBy:
        entry_.ownedBy = number;
        break;
      case KeyCode::TotalCount:
        totalCount_ = number;
        break;
      case KeyCode::CreatedAt:
        entry_.createdAt = serverTimeToFileTime(number);
        break;
      case KeyCode::ModifiedAt:
        entry_.modifiedAt = serverTimeToFileTime(number);
        break;
      default:
        break;
    }
    return true;
  }

  // Texts of the entry and its fingerprint.
  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string value(text, length);
    switch (code_) {
      case KeyCode::Name:
        entry_.name = Utility::utf8ToWide(value);
        break;
      case KeyCode::ObjectId:
        entry_.objectId = Utility::utf8ToWide(value);
        break;
      case KeyCode::ExtraType:
        entry_.extraType = Utility::utf8ToWide(value);
        break;
      case KeyCode::MenderName:
        entry_.menderName = Utility::utf8ToWide(value);
        break;
      case KeyCode::Sha1:
        entry_.fingerprint.algorithm = 0;
        entry_.fingerprint.hash = value;
        break;
      case KeyCode::Md5:
        entry_.fingerprint.algorithm = 1;
        entry_.fingerprint.hash = value;
        break;
      default:
        break;
    }
    return true;
  }

  // An array remembers the key it was entered under.
  bool StartArray() {
    stack_.push_back(OpenArray{code_, 0});
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    if (!stack_.empty()) {
      stack_.pop_back();
    }
    return true;
  }

  bool StartObject() {
    if (!stack_.empty()) {
      ++stack_.back().openObjects;
    }
    return true;
  }

  // The end of an object that is an element of "files" or "folders"
  // completes an entry. Objects nested inside an entry end without
  // completing it, so their members land in that entry.
  bool EndObject(rapidjson::SizeType) {
    if (stack_.empty()) {
      return true;
    }
    OpenArray& top = stack_.back();
    if (top.openObjects > 0) {
      --top.openObjects;
    }
    if (top.openObjects == 0 && (top.code == KeyCode::Files || top.code == KeyCode::Folders)) {
      out_.push_back(entry_);
      entry_ = FILE_DIR_INFO();
    }
    return true;
  }

  // Null and reals change nothing.
  bool Default() { return true; }

 private:
  std::list<FILE_DIR_INFO>& out_;
  int64_t& totalCount_;
  // An array being read: the key it was entered under and the number of
  // its objects not yet ended (an element and objects nested in it).
  struct OpenArray {
    KeyCode code;
    int openObjects;
  };

  KeyCode code_ = KeyCode::None;
  std::vector<OpenArray> stack_;
  FILE_DIR_INFO entry_;
};

}  // namespace

// Parses a folder listing over SAX events; 0 or rapidjson's error code.
int RapidjsonParser::parseListFolderResult(const DATA_BUFFER_STRU& in, std::list<FILE_DIR_INFO>& out,
                                           int64_t& totalCount) {
  totalCount = 0;
  std::string text;
  if (in.data != nullptr && in.length > 0) {
    // Never read past the block when its capacity is known.
    const int64_t length = (in.size > 0 && in.length > in.size) ? in.size : in.length;
    text.assign(in.data, static_cast<size_t>(length));
  }
  ListingHandler handler(out, totalCount);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text.c_str());
  // Iterative parsing: the same events and error codes as the default
  // recursive parser, without a stack depth that grows with the nesting
  // of the reply.
  reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  return static_cast<int>(reader.GetParseErrorCode());
}
