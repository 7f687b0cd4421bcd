// JSON codec benchmarks: reading a large folder listing with the document
// reader (JsonParser) and the event-driven reader (RapidjsonParser), and
// writing request bodies (one pre-upload, a batch pre-upload).
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <cstdint>
#include <list>
#include <string>

#include "net/records/DataBuffer.h"
#include "net/records/FolderListSaxReader.h"
#include "net/records/JsonGeneration.h"
#include "net/records/JsonParser.h"
#include "net/records/Records.h"
#include "tools/devserver/FileStore.h"

namespace {

// Returns a listing page as the fake server writes it ("folders", "files",
// "totalCount"): `entries` nodes, one in ten a folder, with names that mix
// ASCII and other scripts and files that carry MD5 fingerprints.
std::string listingText(int entries) {
  Json::Value folders(Json::arrayValue);
  Json::Value files(Json::arrayValue);
  const char* stems[] = {"report", "Übersicht", "文档", "photo"};
  for (int i = 0; i < entries; ++i) {
    devserver::StoredNode node;
    node.id = 1000 + i;
    node.ownerId = 42;
    node.parent = 7;
    node.type = (i % 10 == 0) ? 0 : 1;
    node.name = std::string(stems[i % 4]) + "-" + std::to_string(i) + (node.type == 1 ? ".pdf" : "");
    node.size = node.type == 1 ? 4096 + i * 37 : 0;
    node.createdAt = 1700000000000LL + i;
    node.modifiedAt = node.createdAt + 5000;
    node.contentCreatedAt = node.createdAt;
    node.contentModifiedAt = node.modifiedAt;
    node.createdBy = node.modifiedBy = 42;
    if (node.type == 1) {
      node.md5 = devserver::md5Hex(node.name);
      node.blockMD5 = node.md5;
      node.objectId = node.md5;
    }
    Json::Value value;
    devserver::filestore::nodeValue(node, value);
    (node.type == 0 ? folders : files).append(value);
  }
  Json::Value page(Json::objectValue);
  page["folders"] = folders;
  page["files"] = files;
  page["totalCount"] = entries;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, page);
}

// A reply buffer holding `text` as the transport hands it to the readers.
struct ReplyBuffer : DATA_BUFFER_STRU {
  explicit ReplyBuffer(const std::string& text) {
    stringToDataBuffer(text, *this);
    length = static_cast<int64_t>(text.size());
  }
};

// Reads a listing of range(0) entries into FileItem objects (JsonParser).
void BM_ParseListingJsonParser(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string text = listingText(entries);
  ReplyBuffer reply(text);
  for (auto _ : state) {
    std::list<FileItem*> items;
    int64_t total = 0;
    int rc = JsonParser::parseListFolderResult(reply, items, total);
    const size_t count = items.size();
    state.PauseTiming();
    for (FileItem* item : items) delete item;
    state.ResumeTiming();
    if (rc != 0 || count != static_cast<size_t>(entries) || total != entries) {
      state.SkipWithError(("listing not read: " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * entries);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Reads the same listing into FILE_DIR_INFO records (RapidjsonParser).
void BM_ParseListingRapidjson(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const std::string text = listingText(entries);
  ReplyBuffer reply(text);
  for (auto _ : state) {
    std::list<FILE_DIR_INFO> items;
    int64_t total = 0;
    int rc = RapidjsonParser::parseListFolderResult(reply, items, total);
    if (rc != 0 || items.size() != static_cast<size_t>(entries) || total != entries) {
      state.SkipWithError(("listing not read: " + std::to_string(rc)).c_str());
      break;
    }
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * entries);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Writes the pre-upload body of one file with an MD5 fingerprint.
void BM_WritePreUploadBody(benchmark::State& state) {
  FileItem file;
  file.ownedBy = 42;
  file.parent = 7;
  file.name = "Übersicht 2026.pdf";
  file.size = 123456789;
  file.contentCreatedAt = 133000000000000000LL;
  file.contentModifiedAt = 133000000100000000LL;
  file.fingerprint.algorithm = 1;
  file.fingerprint.hash = "0cc175b9c0f1b6a831c399e269772661";
  file.fingerprint.blockMD5 = "92eb5ffee6ae2fec3ad71c777531578f";
  int64_t bytes = 0;
  for (auto _ : state) {
    DATA_BUFFER_STRU out;
    if (JsonGeneration::genUploadReq(file, "", out) != 0) {
      state.SkipWithError("body not written");
      break;
    }
    bytes += out.size;
  }
  state.SetBytesProcessed(bytes);
}

// Writes the batch pre-upload body of range(0) files.
void BM_WriteBatchPreUploadBody(benchmark::State& state) {
  BatchPreUploadRequest request;
  request.parent = 7;
  request.rootFolderId = 7;
  for (int64_t i = 0; i < state.range(0); ++i) {
    BatchPreUploadFile file;
    file.name = "photo-" + std::to_string(i) + ".jpg";
    file.size = 2000000 + i;
    file.md5 = devserver::md5Hex(file.name);
    file.blockMD5 = file.md5;
    file.contentCreatedAt = 1700000000000LL + i;
    file.contentModifiedAt = file.contentCreatedAt;
    request.files.push_back(file);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    DATA_BUFFER_STRU out;
    if (JsonGeneration::genBatchPreUploadReq(request, out) != 0) {
      state.SkipWithError("body not written");
      break;
    }
    bytes += out.size;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_ParseListingJsonParser)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseListingRapidjson)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePreUploadBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBatchPreUploadBody)->Arg(1000)->Unit(benchmark::kMillisecond);
