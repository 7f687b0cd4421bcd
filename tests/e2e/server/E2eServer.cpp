// The fake cloud server for the end-to-end tests, as a child process the
// Python tests drive: it starts like vendrel-devserver (TLS with generated
// certificates), prints one JSON line with its address, then answers one JSON
// line per JSON command read from stdin, until stdin closes. The commands reach
// the server's seeding and scripting interface, so the tests can inspect what
// the server holds and inject faults without a control route in the server.
//
//   vendrel-e2e-server <cert dir> [<data dir> [<port>]]
//
// Certificates found in the cert dir are used again, else generated there.
// With a data dir the server keeps its lasting state there (loaded at start,
// saved when stdin closes), so a test can stop it and start it again on the
// same port and data dir, as a real server restarts.
//
//   {"op":"user","name":"a","password":"p"}        -> {"id":<cloudUserId>}
//   {"op":"child","owner":1,"parent":0,"name":"x"} -> {"id":<id or 0>}
//   {"op":"node","id":5}                  -> {"id","parent","type","name","size","md5","status"}
//   {"op":"children","owner":1,"parent":5} -> {"children":[{"id","type","name","md5","status"}...]}
//   {"op":"addfile","owner":1,"parent":0,"name":"x","content":"text"} -> {"id"}
//   {"op":"addfolder","owner":1,"parent":0,"name":"x"} -> {"id"}
//   {"op":"drop","every":20,"pattern":"/"}  -> {"script":<id>}  drops every n-th request
//   {"op":"script","method":"PUT","path":"/ufm/api/v1/uploads/","status":500,"delay":3000,"drop":false,
//    "times":1}                           -> {"script":<id>}  the next `times` requests whose path starts
//                                            with `path` get this answer (after `delay` ms; `drop`: none)
//   {"op":"hits","script":3}             -> {"hits":n}  requests a script has answered
//   {"op":"expire","count":1}            -> {}  the next uploads' addresses expire
//   {"op":"unscript"}                    -> {}  removes every script
//   {"op":"requests","path":"...","method":"POST","exact":false} -> {"count":n}  recorded requests whose
//                                            path contains `path` (equals it when `exact`), of `method` when given
//   {"op":"token","owner":1}             -> {"token":"..."}  a fresh access token of a user
//   {"op":"lock","id":5}                 -> {"userId":<holder or 0>}  the file's edit lock
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <json/json.h>

#include "tools/devserver/DevServer.h"
#include "tools/devserver/Seeding.h"

namespace {

std::string line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value answer(devserver::DevServer& server, const Json::Value& cmd) {
  devserver::Seeding seed(server);
  const std::string op = cmd["op"].asString();
  Json::Value out(Json::objectValue);
  if (op == "user") {
    out["id"] = Json::Int64(seed.addUser(cmd["name"].asString(), cmd["password"].asString()).cloudUserId);
  } else if (op == "child") {
    out["id"] =
        Json::Int64(seed.childNamed(cmd["owner"].asInt64(), cmd["parent"].asInt64(), cmd["name"].asString()));
  } else if (op == "node") {
    const devserver::StoredNode node = seed.node(cmd["id"].asInt64());
    out["id"] = Json::Int64(node.id);
    out["parent"] = Json::Int64(node.parent);
    out["type"] = node.type;
    out["name"] = node.name;
    out["size"] = Json::Int64(node.size);
    out["md5"] = node.md5;
    out["status"] = node.status;
  } else if (op == "children") {
    out["children"] = Json::Value(Json::arrayValue);
    for (const devserver::StoredNode& node : seed.children(cmd["owner"].asInt64(), cmd["parent"].asInt64())) {
      Json::Value child(Json::objectValue);
      child["id"] = Json::Int64(node.id);
      child["type"] = node.type;
      child["name"] = node.name;
      child["md5"] = node.md5;
      child["status"] = node.status;
      out["children"].append(child);
    }
  } else if (op == "addfile") {
    out["id"] = Json::Int64(seed.addFile(cmd["owner"].asInt64(), cmd["parent"].asInt64(), cmd["name"].asString(),
                                         cmd["content"].asString()));
  } else if (op == "addfolder") {
    out["id"] = Json::Int64(seed.addFolder(cmd["owner"].asInt64(), cmd["parent"].asInt64(), cmd["name"].asString()));
  } else if (op == "drop") {
    devserver::ScriptedReply reply;
    reply.drop = true;
    reply.every = cmd.get("every", 20).asInt();
    out["script"] =
        server.script({"*", cmd.get("pattern", "/").asString(), devserver::MatchKind::Prefix, false}, reply, -1);
  } else if (op == "script") {
    devserver::ScriptedReply reply =
        devserver::ScriptedReply::error(cmd.get("status", 500).asInt(), "InternalServerError");
    reply.delay = std::chrono::milliseconds(cmd.get("delay", 0).asInt());
    reply.drop = cmd.get("drop", false).asBool();
    out["script"] = server.script({cmd.get("method", "*").asString(), cmd["path"].asString(),
                                   devserver::MatchKind::Prefix, false},
                                  reply, cmd.get("times", 1).asInt());
  } else if (op == "hits") {
    out["hits"] = server.scriptHits(cmd["script"].asInt());
  } else if (op == "expire") {
    seed.expireNextUploads(cmd.get("count", 1).asInt());
  } else if (op == "unscript") {
    server.clearScripts();
  } else if (op == "requests") {
    const std::string part = cmd["path"].asString();
    const std::string method = cmd.get("method", "").asString();
    const bool exact = cmd.get("exact", false).asBool();
    int count = 0;
    for (const devserver::RecordedRequest& r : server.requests()) {
      if (!method.empty() && r.method != method) continue;
      if (exact ? r.path == part : r.path.find(part) != std::string::npos) ++count;
    }
    out["count"] = count;
  } else if (op == "token") {
    out["token"] = seed.issueTokens(cmd["owner"].asInt64()).token;
  } else if (op == "lock") {
    out["userId"] = Json::Int64(seed.editLock(cmd["id"].asInt64()).userId);
  } else {
    out["error"] = "unknown op " + op;
  }
  return out;
}

}  // namespace

bool exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

int main(int argc, char** argv) {
  devserver::Options options;
  if (argc > 1) {
    const std::string certs = argv[1];
    if (exists(certs + "/server.pem") && exists(certs + "/server.key") && exists(certs + "/ca.pem")) {
      options.certFile = certs + "/server.pem";
      options.keyFile = certs + "/server.key";
      options.caCertFile = certs + "/ca.pem";
    } else {
      options.certDir = certs;
    }
  }
  if (argc > 2) {
    options.dataDir = argv[2];
    options.persist = true;
  }
  if (argc > 3) options.port = static_cast<unsigned short>(std::stoi(argv[3]));
  // Bodies of big transfers are not kept, only counted.
  options.keptBodyBytes = 0;
  std::signal(SIGPIPE, SIG_IGN);
  devserver::DevServer server(options);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e server: %s\n", e.what());
    return 1;
  }
  Json::Value hello(Json::objectValue);
  hello["cloudapp"] = server.baseUrl(devserver::Service::Cloudapp);
  hello["origin"] = server.origin();
  hello["ufm"] = server.baseUrl(devserver::Service::Ufm);
  hello["ca"] = server.caCertFile();
  hello["port"] = server.port();
  std::cout << line(hello) << std::endl;

  std::string text;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(std::cin, text)) {
    Json::Value cmd;
    std::string errors;
    Json::Value out;
    if (!reader->parse(text.data(), text.data() + text.size(), &cmd, &errors) || !cmd.isObject()) {
      out["error"] = "bad command: " + errors;
    } else {
      try {
        out = answer(server, cmd);
      } catch (const std::exception& e) {
        out["error"] = e.what();
      }
    }
    std::cout << line(out) << std::endl;
  }
  server.stop();
  if (options.persist) {
    std::string error;
    if (!server.saveState(&error)) {
      std::fprintf(stderr, "e2e server: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
