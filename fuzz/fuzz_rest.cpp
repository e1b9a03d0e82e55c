// The REST routes as a hostile client reaches them: raw HTTP/1.1 bytes over
// a loopback socket to the whole route table, served in this process over a
// real etcd, as super, admin and regular users (Basic or bearer), as a
// stranger, or with no credential at all.
//
// Each input is decoded into one request: a method, a path of the shape of
// a route (parameters drawn from the seeded records, then mutated: dots,
// doubled slashes, percent forms, NUL, long segments, a Base64 path), a
// query, headers (Content-Type, Origin, Brimlet-*, Content-Encoding,
// Transfer-Encoding, Content-Length, Authorization) and a body (JSON of the
// records' shape, or raw bytes). See Request below for the layout.
//
// What is a finding (the process aborts, so libFuzzer keeps the input):
//  - a crash or a sanitizer report in the server;
//  - an exception escaping a handler (the server logs "http: panic");
//  - no answer at all within a minute;
//  - a 500 answer, unless its message is a fault of the records store that
//    no request can cause: the store's path error ("db : <cause>"), and not
//    one of the store's refusals of a request's size ("request is too
//    large", "too many operations"), which the client caused; or a failed
//    reload of the node's own configuration file ("reload config: ...",
//    GET /settings?reload with no file given at start), a state of the node
//    that no request supplies. Every other
//    500 means a parser, decoder or check let the client's input through
//    to a failure of its own: the client deserves a 4xx naming its fault.
//
// The process is its own sandbox, since a super user may name any local
// folder as a storage (Brimlet-Custom-Storage, POST /storages) and any host
// as a peer: the fuzzer runs in a network namespace of its own (loopback
// only, so nothing leaves the machine) and a mount namespace in which every
// file system is read-only but a tmpfs holding the store and the shares,
// and libFuzzer's corpus and crash folders. Without the privilege to build
// it (not root) nothing is sent: the run ends with code 77, which the
// replay test takes as skipped.
//
// BRIMLET_FUZZ_SHOW set in the environment prints every request's first
// line and its answer's status and message; BRIMLET_FUZZ_GO_ON, findings
// without ending the run.
//
// Every input starts from the same state: after a request that may change
// something, the records (etcd's keys) and the share folders are put back
// as seeded, so a crash input replays on its own (replay_rest).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "authauth/jwt.h"
#include "confile/confile.h"
#include "config/config.h"
#include "db/authkey.h"
#include "db/password.h"
#include "db/policy.h"
#include "db/share.h"
#include "db/storage.h"
#include "db/user.h"
#include "fuzz/fuzz.h"
#include "kv/kv.h"
#include "logger/logger.h"
#include "restful/authorization.h"
#include "restful/http/test_client.h"
#include "restful/restful.h"
#include "security/key.h"
#include "security/pem.h"
#include "security/security.h"
#include "structs/encoding.h"
#include "testing/etcd_fixture.h"

namespace {

using namespace brimlet;
namespace fs = std::filesystem;

constexpr int kNoSandbox = 77;
constexpr const char* kPassword = "fuzz-pw";
// Every record of the system is below this key.
constexpr const char* kRecordsRoot = "korvel";

// BRIMLET_FUZZ_GO_ON set: a finding is printed and the run goes on, to
// survey a tree with faults known already (a hang still ends it).
void Finding(const std::string& what, const std::string& request, const std::string& answer) {
  std::fprintf(stderr, "rest: %s\n== request (%zu bytes)\n%s\n== answer\n%s\n== end\n", what.c_str(),
               request.size(), request.c_str(), answer.substr(0, 4096).c_str());
  static const bool go_on = std::getenv("BRIMLET_FUZZ_GO_ON") != nullptr;
  if (!go_on) std::abort();
}

// Reads the input front to back; past its end every read gives zeros, so
// any prefix of an input is an input.
class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  bool Bit() { return Byte() & 1; }
  size_t Pick(size_t count) { return count ? Byte() % count : 0; }
  // A length byte, then that many bytes.
  std::string Str() {
    size_t len = Byte();
    len = std::min(len, n_ - std::min(n_, i_));
    std::string s(reinterpret_cast<const char*>(d_ + i_), len);
    i_ += len;
    return s;
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(d_ + std::min(i_, n_)), n_ - std::min(i_, n_));
    i_ = n_;
    return s;
  }
  template <class T, size_t N>
  const T& From(const T (&a)[N]) {
    return a[Pick(N)];
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// The patterns of the route table (restful.cpp), and /ping.
constexpr const char* kRoutes[] = {
    "/users", "/users/:username", "/self", "/domains", "/domains/:domainname", "/storages",
    "/storages/:storagename", "/shares", "/shares/:sharename", "/keys", "/keys/:authkeyname", "/events",
    "/transfers", "/transfers/:idparam", "/transfers/:idparam/sessions",
    "/transfers/:idparam/sessions/:sessionidparam", "/transfers/:idparam/sessions/:sessionidparam/files",
    "/files", "/files/*filePath", "/meta", "/meta/*filePath", "/policies", "/policies/:policyid", "/jobs",
    "/jobs/:idparam", "/jobs/:idparam/result", "/settings", "/ping",
};
constexpr const char* kMethods[] = {"GET", "GET", "HEAD", "POST", "POST", "PUT", "PUT", "DELETE", "OPTIONS",
                                    "PATCH", "get", "CONNECT", "TRACE", ""};
// Record names the seed holds, and near misses.
constexpr const char* kNames[] = {"root", "adm", "reg", "other", "reg2", "d", "d2", "st", "sh", "pub",
                                  "BRIMLET_SUPER_DOMAIN", "nosuch", "", ".", "..", "p1", "key.x", "*"};
// Paths below a share (Brimlet-Share names it) or a storage.
constexpr const char* kFilePaths[] = {
    "/a.txt", "/dir/", "/dir/b.txt", "/", "", "/empty/", "/new.txt", "/dir/new/", "/c.txt", "/nosuch/x",
    "/dir/../a.txt", "/sh/a.txt", "/dir", "/../pub/c.txt"};
constexpr const char* kQueries[] = {
    "", "accept=text/plain", "accept=application/json", "limit=2", "limit=-1", "limit=99999999999999999999",
    "next_token=AAAA", "tags=a", "method=PUT", "resource=share", "status=running", "storage=st", "share=sh",
    "user=reg", "session=x", "default", "keep", "reload", "token=", "token=abc.def.ghi", "domain=d2"};
constexpr const char* kContentTypes[] = {
    "application/json", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=XX",
    "multipart/form-data", "application/octet-stream", "application/json; charset=utf-8", ""};
constexpr const char* kBrimletHeaders[] = {
    "Brimlet-Share", "Brimlet-Storage", "Brimlet-Custom-Storage", "Brimlet-Domain", "Brimlet-Mkdir",
    "Brimlet-Overwrite", "Brimlet-Force", "Brimlet-Follow", "Brimlet-Symlink", "Brimlet-Search",
    "Brimlet-Recursively", "Brimlet-File-Type", "Brimlet-Next-Token", "Brimlet-Includes", "Brimlet-Excludes",
    "Brimlet-Before", "Brimlet-After", "Brimlet-Ascend", "Brimlet-Background", "Brimlet-Ignore-Error",
    "Brimlet-Summary", "Brimlet-Summary-Only", "Brimlet-No-Sort", "Brimlet-No-Cache", "Brimlet-Force-Refresh",
    "Brimlet-Settings-Copy", "Brimlet-With", "Range", "If-Range", "If-None-Match", "If-Modified-Since",
    "Access-Control-Request-Method", "Content-Encoding"};
constexpr const char* kHeaderValues[] = {
    "true", "false", "1", "sh", "pub", "st", "d2", "follow", "skip", "*.txt", "a", "bytes=0-1", "bytes=5-",
    "bytes=-3", "bytes=9-1", "base64", "FILE", "DIRECTORY", "IRREGULAR", "2020-01-01T00:00:00Z", "",
    "{\"path\":\"/\"}", "POST"};
constexpr const char* kBodies[] = {
    R"({"id":"n1","password":"abcdef","role":"regular"})",
    R"({"id":"n2","role":"admin","domain":"d2"})",
    R"({"password":"newpass1"})",
    R"({"id":"st2","type":"local","path":"/"})",
    R"({"id":"sh2","storage":"st","path":"sh/dir","permissions":["read","list"]})",
    R"({"subject":"reg2","share":"sh","permissions":["*"]})",
    R"({"id":"k1","key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKBZiA/3NW5pWkvJfLnyZV5+vX3GRQGblZi3Kk8h7Xsd a@b"})",
    R"({"spec":{"action":"delete","share":"sh","path":"/dir/"}})",
    R"({"spec":{"action":"copy","share":"sh","path":"/a.txt","to":"/dir/a2.txt"}})",
    R"({"spec":{"src":{"share":"sh","paths":["/a.txt"]},"dst":{"share":"pub","path":"/"},"peer":"127.0.0.1:1"}})",
    R"({"share":"sh","path":"/new/","type":"DIRECTORY"})",
    R"({"paths":["/sh/a.txt","/pub/c.txt"]})",
    "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.txt\"\r\n\r\nhello\r\n--XX--\r\n",
    "hello",
};

std::string Basic(const std::string& user, const std::string& pw) {
  return "Basic " + structs::Base64StdEncode(user + ":" + pw);
}

// The state every input starts from, made once.
struct World {
  std::string sandbox;  // the tmpfs
  std::string storage_root;
  std::unique_ptr<testing::EtcdCluster> etcd;
  std::vector<kv::Pair> records;  // etcd's keys as seeded
  std::unique_ptr<config::ContextI> ctx;
  std::unique_ptr<restful::Router> router;
  std::unique_ptr<restful::http::testing::Serving> serving;
  std::map<std::string, security::Key> keys;  // user -> a key registered for it
  std::map<std::string, std::string> fingerprints;
};

// Panics of handlers come to the logger as error records.
class PanicSink : public logger::Sink {
 public:
  void Write(std::string_view line, logger::LogLevel) override {
    if (line.find("http: panic") != std::string_view::npos) {
      std::fprintf(stderr, "rest: a handler threw: %.*s\n", static_cast<int>(line.size()), line.data());
      std::abort();
    }
  }
};

bool Fail(const char* what) {
  std::fprintf(stderr, "rest: no sandbox: %s: %s\n", what, std::strerror(errno));
  return false;
}

// The folders libFuzzer writes to: the first corpus folder, the one of
// -artifact_prefix (the working folder without it), and $TMPDIR, where
// -fork keeps its work.
std::vector<std::string> FuzzerOutputs() {
  std::vector<std::string> out;
#ifdef BRIMLET_FUZZ_REPLAY
  // Its seeds are in memory before the sandbox is made, and it leaves no
  // crash files: a clone under /tmp replays as well.
  return out;
#endif
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool corpus_seen = false, artifacts_seen = false;
  while (std::getline(in, arg, '\0')) {
    if (arg.rfind("-artifact_prefix=", 0) == 0) {
      fs::path p(arg.substr(17));
      out.push_back(p.has_filename() ? p.parent_path().string() : p.string());
      artifacts_seen = true;
    } else if (!arg.empty() && arg[0] != '-' && !corpus_seen && fs::is_directory(arg)) {
      out.push_back(arg);
      corpus_seen = true;
    }
  }
  if (!artifacts_seen) out.push_back(fs::current_path().string());
  if (const char* t = std::getenv("TMPDIR"); t && *t && std::string_view(t).rfind("/tmp", 0) != 0) {
    out.push_back(t);
  }
  for (auto& o : out) {
    if (o.empty()) o = ".";
    std::error_code ec;
    o = fs::canonical(o, ec).string();
  }
  return out;
}

bool MakeSandbox(World& w) {
  if (geteuid() != 0) {
    errno = EPERM;
    return Fail("needs root");
  }
  const std::vector<std::string> outputs = FuzzerOutputs();
  for (const auto& o : outputs) {
    // /tmp is the sandbox's own tmpfs here, which would hide them.
    if (o == "/tmp" || o.rfind("/tmp/", 0) == 0) {
      errno = EINVAL;
      return Fail(("keep libFuzzer's folders out of /tmp: " + o).c_str());
    }
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Fail("unshare");
  // The new network namespace has only loopback, and that down.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return Fail("lo flags");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return Fail("lo up");
  close(s);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Fail("private mounts");
  std::ifstream mounts("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    // Octal escapes (\040 for a blank) stay: such a mount is left writable.
    if (point.find('\\') != std::string::npos) continue;
    if (point.rfind("/proc", 0) == 0 || point.rfind("/sys", 0) == 0 || point.rfind("/dev", 0) == 0) continue;
    points.push_back(point);
  }
  for (const auto& p : points) {
    // A remount sets every flag of the mount: keep those it has.
    struct statvfs v {};
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (statvfs(p.c_str(), &v) == 0) {
      if (v.f_flag & ST_RDONLY) continue;
      if (v.f_flag & ST_NOSUID) flags |= MS_NOSUID;
      if (v.f_flag & ST_NODEV) flags |= MS_NODEV;
      if (v.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
      if (v.f_flag & ST_NOATIME) flags |= MS_NOATIME;
      if (v.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
      if (v.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    }
    if (mount(nullptr, p.c_str(), nullptr, flags, nullptr) != 0) {
      std::fprintf(stderr, "rest: left writable: %s: %s\n", p.c_str(), std::strerror(errno));
    }
  }
  for (const auto& o : outputs) {
    if (mount(o.c_str(), o.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, o.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr) != 0) {
      return Fail(("writable " + o).c_str());
    }
  }
  // The store, the shares and every temporary file live in a /tmp of the
  // sandbox's own, gone with it.
  if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=1g,mode=1777") != 0) return Fail("tmpfs /tmp");
  w.sandbox = "/tmp/brimlet-fuzz-rest";
  if (mkdir(w.sandbox.c_str(), 0700) != 0) return Fail("sandbox folder");
  setenv("TMPDIR", w.sandbox.c_str(), 1);
  return true;
}

// The files of the storage, as every input finds them.
void ResetFiles(const World& w) {
  std::error_code ec;
  fs::remove_all(w.storage_root, ec);
  fs::create_directories(w.storage_root + "/sh/dir", ec);
  fs::create_directories(w.storage_root + "/sh/empty", ec);
  fs::create_directories(w.storage_root + "/pub", ec);
  std::ofstream(w.storage_root + "/sh/a.txt") << "alpha\n";
  std::ofstream(w.storage_root + "/sh/dir/b.txt") << "bravo";
  std::ofstream(w.storage_root + "/pub/c.txt") << std::string(3000, 'c');
}

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "rest: seeding %s: %s\n", what, s.error.c_str());
    std::abort();
  }
}

// A user who logs in with kPassword, and, with a key, an Ed25519 key of
// its registered for its bearer tokens.
void AddUser(World& w, const std::string& id, const std::string& domain, db::UserRole role, bool with_key) {
  db::User u;
  u.ID = id, u.Domain = domain, u.Role = role;
  u.Salt = db::SecretToken("salt-" + id);
  u.Password = db::SecretToken(db::Passwordify(kPassword, u.Salt.Value()));
  u.Createdby = u.Lastupdatedby = "root";
  u.Createdat = u.Lastupdatedat = structs::Time::Now();
  Check(db::PostUser(u), id.c_str());
  if (!with_key) return;
  auto key = security::GenerateEd25519Key();
  Check(key.status(), "key");
  auto fp = security::PublicKeyFingerprint(key->Public());
  Check(fp.status(), "fingerprint");
  auto der = key->Public().MarshalPKIX();
  Check(der.status(), "key DER");
  db::Authkey k;
  k.ID = "key." + *fp, k.UserID = id, k.Domain = domain, k.Lastupdatedby = id;
  k.Key = security::EncodePEM(security::PemBlock{"PUBLIC KEY", {}, *der});
  Check(db::PostAuthkey(k), "authkey");
  w.keys.emplace(id, std::move(*key));
  w.fingerprints[id] = *fp;
}

void Seed(World& w) {
  AddUser(w, "root", "BRIMLET_SUPER_DOMAIN", db::UserRole::kSuper, true);
  AddUser(w, "adm", "d", db::UserRole::kAdmin, true);
  AddUser(w, "reg", "d", db::UserRole::kRegular, true);
  AddUser(w, "other", "d2", db::UserRole::kAdmin, true);
  AddUser(w, "reg2", "d2", db::UserRole::kRegular, false);
  db::Storage st;
  st.ID = "st";
  st.Domain = "d";
  st.StoreType = settings::StorageTypeEnum::Block;
  db::LocalStorage local;
  local.Path = w.storage_root;
  st.Store = local;
  st.Createdby = st.Lastupdatedby = "adm";
  Check(db::PostStorage(st), "storage");
  for (auto [id, perms] : {std::pair<const char*, std::vector<db::PermissionEnum>>{"sh", {}},
                           {"pub", {db::PermissionEnum::kRead, db::PermissionEnum::kList, db::PermissionEnum::kStat}}}) {
    db::Share sh;
    sh.ID = id;
    sh.Storage = "st";
    sh.Domain = "d";
    sh.Path = id;
    sh.Permissions = perms;
    sh.Createdby = sh.Lastupdatedby = "adm";
    Check(db::PostShare(sh), id);
  }
  db::Policy p;
  p.ID = "p1";
  p.Subject = "reg";
  p.Sharename = "sh";
  p.Permissions = std::vector<db::PermissionEnum>{db::PermissionEnum::kAll};
  p.Domain = "d";
  p.Createdby = p.Lastupdatedby = "adm";
  Check(db::PostPolicy("st", p), "policy");
}

World* Start() {
  auto* w = new World;  // lives as long as the process
  if (!MakeSandbox(*w)) std::exit(kNoSandbox);
  w->storage_root = w->sandbox + "/storage";
  // Error records only, and only panics stop the run.
  logger::Set(logger::Logger(std::make_shared<PanicSink>(), logger::LogLevel::Error, false));
  auto etcd = testing::EtcdCluster::Start();
  if (!etcd.ok()) {
    std::fprintf(stderr, "rest: etcd: %s\n", etcd.error().c_str());
    std::exit(1);
  }
  w->etcd = std::move(*etcd);
  kv::ConnectionSettings s = w->etcd->Settings();
  kv::SetConnectionSettingsSource([s] { return s; });
  restful::Init();
  ResetFiles(*w);
  Seed(*w);
  {
    auto c = kv::Store();
    Check(c.status(), "store client");
    auto page = (*c)->GetPrefix(kRecordsRoot, 0);
    Check(page.status(), "seeded records");
    for (const auto& e : page->iter.entries()) w->records.push_back({e.key, e.value});
    (void)kv::PushKV(std::move(*c));
  }
  auto cf = std::make_shared<confile::Confile>(*confile::Current());
  cf->HttpEndpoint = "127.0.0.1:0";
  cf->HttpsEndpoint.clear();
  cf->ServerID = "node-fuzz";
  confile::SetCurrent(cf);
  restful::SetAuthenticator({});
  w->ctx = config::NewContext();
  w->router = std::make_unique<restful::Router>(w->ctx.get());
  auto srv = w->router->Start();
  Check(srv.status(), "REST service");
  w->serving = std::make_unique<restful::http::testing::Serving>(std::move(*srv));
  return w;
}

// Puts the records back as seeded: every key goes, the seeded ones return
// (in batches below the store's limit of operations per transaction).
void ResetRecords(const World& w) {
  auto c = kv::Store();
  Check(c.status(), "store client");
  Check((*c)->Delete(kRecordsRoot).status(), "delete records");
  for (size_t i = 0; i < w.records.size(); i += 100) {
    std::vector<kv::Pair> batch(w.records.begin() + static_cast<long>(i),
                                w.records.begin() + static_cast<long>(std::min(w.records.size(), i + 100)));
    Check((*c)->PutMany(batch).status(), "put records back");
  }
  (void)kv::PushKV(std::move(*c));
}

// %XX for every byte (all), or for all but letters, digits and "/._-".
std::string PercentEncode(std::string_view s, bool all) {
  std::string out;
  char esc[4];
  for (unsigned char c : s) {
    const bool plain = !all && (std::isalnum(c) || std::strchr("/._-", c) != nullptr) && c != 0;
    if (plain) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    std::snprintf(esc, sizeof esc, "%%%02X", c);
    out += esc;
  }
  return out;
}

std::string Bearer(World& w, Reader& in) {
  static const char* kIssuers[] = {"root", "adm", "reg", "other"};
  const std::string iss = in.From(kIssuers);
  nlohmann::json claims = {{"iss", iss}};
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (in.Bit()) claims["iat"] = now - 5;
  if (in.Bit()) claims["exp"] = now + (in.Bit() ? 3600 : -3600);
  if (in.Bit()) claims["sub"] = in.From(kNames);
  if (in.Bit()) claims["dom"] = in.From(kNames);
  if (in.Bit()) claims["role"] = in.Bit() ? "admin" : "regular";
  if (in.Bit()) {
    claims["src"] = {{"share", in.From(kNames)}};
    if (in.Bit()) claims["src"]["paths"] = {in.Bit() ? "/dir" : in.Str()};
  }
  if (in.Bit()) claims["dst"] = {{"share", in.From(kNames)}, {"path", in.Str()}};
  if (in.Bit()) {
    // Claims of the input's own making, laid over the above.
    auto extra = nlohmann::json::parse(in.Str(), nullptr, false);
    if (extra.is_object()) claims.update(extra);
  }
  std::string header = in.Bit() ? R"({"alg":"EdDSA"})" : R"({"alg":"none"})";
  auto t = authauth::SignJWT(header, claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                            w.keys.at(iss), w.fingerprints.at(iss));
  std::string token = t.ok() ? *t : "x.y.z";
  if (in.Bit()) token.insert(in.Pick(token.size() + 1), in.Str());
  return token;
}

// The request of an input: see the file comment.
std::string MakeRequest(World& w, Reader& in, std::string* method_out, bool* short_body) {
  std::string method = in.From(kMethods);
  if (method.empty()) method = in.Str();
  *method_out = method;

  // The path: a route's pattern with its parameters filled.
  std::string pattern = in.From(kRoutes);
  std::string path;
  for (size_t i = 0; i < pattern.size();) {
    size_t next = pattern.find('/', i + 1);
    std::string seg = pattern.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (seg.rfind("/:", 0) == 0) {
      seg = "/" + std::string(in.Bit() ? in.From(kNames) : in.Str());
    } else if (seg.rfind("/*", 0) == 0) {
      seg = in.Bit() ? in.From(kFilePaths) : "/" + in.Str();
    }
    path += seg;
    if (next == std::string::npos) break;
    i = next;
  }
  // Mutations, any number of them.
  bool base64 = false;
  for (int n = in.Byte() % 4; n > 0; --n) {
    switch (in.Byte() % 12) {
      case 0: path += "/.."; break;
      case 1: path += "/."; break;
      case 2: path.insert(in.Pick(path.size() + 1), "//"); break;
      case 3: path += "%00" + in.Str(); break;
      case 4: path += "/" + std::string(size_t(in.Byte()) * 40, 'a'); break;
      case 5: path = PercentEncode(path, false); break;
      case 6: path.insert(in.Pick(path.size() + 1), PercentEncode(in.Str(), true)); break;
      case 7: {
        // A files path sent as URL-safe Base64 of the whole route path.
        size_t cut = path.find('/', 1);
        if (cut != std::string::npos) path = path.substr(0, cut) + "/" + structs::Base64URLEncode(path.substr(cut));
        base64 = true;
        break;
      }
      case 8: path += "/"; break;
      case 9:
        for (auto& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 10: path.insert(in.Pick(path.size() + 1), in.Str()); break;
      case 11: path = in.Str(); break;
    }
  }
  std::string query = in.From(kQueries);
  if (in.Bit()) query += (query.empty() ? "" : "&") + in.Str();
  std::string target = path + (query.empty() ? "" : "?" + query);
  // The request line ends at the first line break a mutation may have put
  // in: what follows is then read as header text, as a server would.
  std::string version = in.Pick(8) == 7 ? "HTTP/1.0" : "HTTP/1.1";

  std::string headers = "Host: fuzz\r\nConnection: close\r\n";
  switch (in.Byte() % 10) {
    case 0: break;
    case 1: headers += "Authorization: " + Basic("root", kPassword) + "\r\n"; break;
    case 2: headers += "Authorization: " + Basic("adm", kPassword) + "\r\n"; break;
    case 3: headers += "Authorization: " + Basic("reg", kPassword) + "\r\n"; break;
    case 4: headers += "Authorization: " + Basic("other", kPassword) + "\r\n"; break;
    case 5: headers += "Authorization: " + Basic(in.From(kNames), in.Str()) + "\r\n"; break;
    case 6:
    case 7: headers += "Authorization: Bearer " + Bearer(w, in) + "\r\n"; break;
    case 8: headers += "Authorization: " + in.Str() + "\r\n"; break;
    case 9:
      // The token in the query, as a browser link carries it.
      target += std::string(query.empty() ? "?" : "&") + "token=" + Bearer(w, in);
      break;
  }
  if (in.Bit()) headers += "Content-Type: " + std::string(in.From(kContentTypes)) + "\r\n";
  if (in.Bit()) headers += "Origin: " + std::string(in.Bit() ? "https://evil.example" : in.Str()) + "\r\n";
  if (base64) headers += "Content-Encoding: base64\r\n";
  for (int n = in.Byte() % 5; n > 0; --n) {
    headers += std::string(in.From(kBrimletHeaders)) + ": " + (in.Bit() ? in.From(kHeaderValues) : in.Str()) + "\r\n";
  }
  if (in.Pick(8) == 7) headers += in.Str() + ": " + in.Str() + "\r\n";
  switch (in.Byte() % 4) {
    case 0: headers += "Brimlet-Share: sh\r\n"; break;
    case 1: headers += "Brimlet-Share: pub\r\n"; break;
    case 2: break;
    case 3: headers += "Brimlet-Share: " + std::string(in.From(kNames)) + "\r\n"; break;
  }

  std::string body;
  switch (in.Byte() % 4) {
    case 0: break;
    case 1: body = in.From(kBodies); break;
    case 2: {
      // A record body with one member changed.
      auto j = nlohmann::json::parse(std::string(in.From(kBodies)), nullptr, false);
      if (j.is_object()) {
        std::string member = in.Bit() ? in.Str() : (j.empty() ? "id" : j.begin().key());
        auto v = nlohmann::json::parse(in.Str(), nullptr, false);
        j[member] = v.is_discarded() ? nlohmann::json(in.Str()) : v;
        body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } else {
        body = in.From(kBodies);
      }
      break;
    }
    case 3: body = in.Rest(); break;
  }
  // The framing: the true length mostly; else chunked, a wrong length, or
  // none. A length past the body is answered at the end of the stream.
  switch (in.Pick(8)) {
    case 5: {
      std::ostringstream chunked;
      if (!body.empty()) chunked << std::hex << body.size() << "\r\n" << body << "\r\n";
      chunked << "0\r\n\r\n";
      headers += "Transfer-Encoding: " + std::string(in.Bit() ? "chunked" : "gzip, chunked") + "\r\n";
      body = chunked.str();
      break;
    }
    case 6: {
      const size_t declared = in.Byte();
      *short_body = declared > body.size();
      headers += "Content-Length: " + std::to_string(declared) + "\r\n";
      break;
    }
    case 7: break;
    default: headers += "Content-Length: " + std::to_string(body.size()) + "\r\n"; break;
  }
  return method + " " + target + " " + version + "\r\n" + headers + "\r\n" + body;
}

// An input beginning with "R" is the request's own text (readable seeds,
// and the HTTP parser's share of the fuzzing), with the credentials made
// here: "@basic:<user>@" is that user's Basic credential, "@bearer:<user>@"
// a fresh bearer token of it ("Bearer " and the token), and "@length@" the
// length of what follows the head.
std::string FromTemplate(World& w, std::string text) {
  for (size_t at; (at = text.find("@basic:")) != std::string::npos;) {
    size_t end = text.find('@', at + 7);
    if (end == std::string::npos) break;
    text.replace(at, end + 1 - at, Basic(text.substr(at + 7, end - at - 7), kPassword));
  }
  for (size_t at; (at = text.find("@bearer:")) != std::string::npos;) {
    size_t end = text.find('@', at + 8);
    if (end == std::string::npos) break;
    const std::string user = text.substr(at + 8, end - at - 8);
    std::string token = "none";
    if (w.keys.count(user)) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
      auto t = authauth::SignJWT(R"({"alg":"EdDSA"})", nlohmann::json{{"iss", user}, {"iat", now - 5}}.dump(),
                                 w.keys.at(user), w.fingerprints.at(user));
      if (t.ok()) token = *t;
    }
    text.replace(at, end + 1 - at, "Bearer " + token);
  }
  size_t at = text.find("@length@");
  size_t head_end = text.find("\r\n\r\n");
  if (at != std::string::npos && head_end != std::string::npos && at < head_end) {
    text.replace(at, 8, std::to_string(text.size() - head_end - 4));
  }
  return text;
}

// The status of the first answer and its JSON "message" ("" without one).
struct Answer {
  int status = 0;
  std::string message;
  std::string raw;
};

Answer Send(const World& w, const std::string& request, bool short_body) {
  restful::http::testing::RawClient c(w.serving->Port());
  if (!c.ok()) {
    Finding("cannot connect", request, "");
    std::abort();
  }
  Answer a;
  if (!c.Send(request)) return a;  // the server may close early on bad framing
  // A length past the body, or a head the server reads as unfinished,
  // leaves it waiting for more: the write side closes (at once for a length
  // known to be short, else after a quiet moment), and the end of the
  // stream must bring the answer. Not at once for all: the server takes the
  // end of the stream as the client gone, and may drop the answer.
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  bool half_closed = short_body;
  if (short_body) shutdown(c.fd(), SHUT_WR);
  char buf[65536];
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start > std::chrono::seconds(60)) {
      Finding("no answer within a minute", request, a.raw);
      std::abort();
    }
    if (!half_closed && now - last > std::chrono::milliseconds(1500)) {
      shutdown(c.fd(), SHUT_WR);
      half_closed = true;
    }
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    ssize_t n = recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    last = std::chrono::steady_clock::now();
    if (a.raw.size() < (1u << 20)) a.raw.append(buf, static_cast<size_t>(n));
  }
  if (a.raw.rfind("HTTP/1.", 0) != 0 || a.raw.size() < 12) return a;
  a.status = std::atoi(a.raw.c_str() + 9);
  size_t head_end = a.raw.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    auto j = nlohmann::json::parse(a.raw.begin() + static_cast<long>(head_end) + 4, a.raw.end(), nullptr, false);
    if (j.is_object() && j.contains("message") && j["message"].is_string()) a.message = j["message"];
  }
  return a;
}

// See the file comment: a fault of the node that no request could cause.
bool NodeFault(const std::string& message) {
  if (message.rfind("reload config: ", 0) == 0) return true;
  return message.find("db : ") != std::string::npos && message.find("request is too large") == std::string::npos &&
         message.find("too many operations") == std::string::npos;
}

bool ChangesNothing(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = Start();
  Reader in(data, size);
  std::string method;
  bool short_body = false;
  std::string request;
  if (size > 0 && data[0] == 'R') {
    request = FromTemplate(*world, std::string(fuzz::Text(data + 1, size - 1)));
    method = request.substr(0, request.find(' '));
  } else {
    request = MakeRequest(*world, in, &method, &short_body);
  }
  Answer a = Send(*world, request, short_body);
  // For one who writes seeds: each request's first line and its answer.
  static const bool show = std::getenv("BRIMLET_FUZZ_SHOW") != nullptr;
  if (show) {
    std::fprintf(stderr, "%s -> %d %s\n", request.substr(0, std::min(request.find('\n'), size_t(200))).c_str(),
                 a.status, a.message.c_str());
  }
  if (a.status == 500 && !NodeFault(a.message)) Finding("500 for the client's input", request, a.raw);
  // Downloads note their usage for the chat bridge, which is not here.
  while (restful::httpUsageQueue().Pop(false)) {
  }
  // A pipelined second request or an odd method may have changed state:
  // every request that is not plainly a read puts the state back.
  if (!ChangesNothing(method) || request.find("\r\n\r\n") + 4 < request.size()) {
    ResetRecords(*world);
    ResetFiles(*world);
  }
  return 0;
}
