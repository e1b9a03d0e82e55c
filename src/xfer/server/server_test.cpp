// The served side against the initiator over loopback: a real listener,
// the records of a real store, and a local back-end over a temporary
// folder. Each refusal reaches the initiator as "request remote: ..." with
// the served side's status.
#include "xfer/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <memory>
#include <string>

#include "certificate/certificate.h"
#include "cli/cmd/exec_test_util.h"
#include "client/client.h"
#include "confile/confile.h"
#include "db/operator.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "testing/user_testing.h"
#include "listener/listener.h"
#include "settings/settings.h"
#include "structs/encoding.h"
#include "structs/packet.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"
#include "testing/s3_server.h"
#include "relay/relay.h"
#include "xfer/local/local.h"
#include "xfer/s3/s3.h"
#include "xfer/tools/tools.h"
#include "xfer/transfer/transfer.h"

namespace brimlet::xfer::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using db::PermissionEnum;
using db::TransferAction;

namespace fs = std::filesystem;
constexpr char kDomain[] = "lab";

std::string Basic(const std::string& user, const std::string& pass) {
  return "Basic " + structs::Base64StdEncode(user + ":" + pass);
}

// One node serving over loopback, with the records it authorises against.
class TransferRequest : public db::storetest::StoreTest {
 protected:
  static void SetUpTestSuite() {
    (void)db::InstallOperator(db::NewETCDDBOperatorImpl());
    ASSERT_TRUE(certificate::LoadNodeCertificate({}).ok());
    auto c = std::make_shared<confile::Confile>();
    c->ServerID = "clu.node-a";
    confile::SetCurrent(c);
    local::RegisterLocalStorage();
    s3::RegisterS3Storage();
  }

  void SetUp() override {
    StoreTest::SetUp();
    dir_.Must("mkdir -p data/.brimlet/data/trash bare src && echo hello > src/a.txt");
    ASSERT_TRUE(db::storetest::PostTestUser("alice", kDomain, db::UserRole::kRegular, "pw").ok());
    db::Storage st;
    st.ID = "disk";
    st.StoreType = settings::StorageTypeEnum::Block;
    st.Store = db::LocalStorage{dir_.path(), {}};
    st.Domain = kDomain;
    st.Createdby = st.Lastupdatedby = "tester";
    ASSERT_TRUE(db::PostStorage(st).ok());
    dir_.Must("mkdir -p full/.brimlet/full/trash");
    for (const char* name : {"data", "bare", "full"}) {
      db::Share sh;
      sh.ID = name;
      sh.Storage = "disk";
      sh.Path = name;
      sh.Domain = kDomain;
      sh.Permissions = {PermissionEnum::kStat, PermissionEnum::kRead, PermissionEnum::kWrite,
                        PermissionEnum::kList};
      if (sh.ID == "full") sh.Permissions.push_back(PermissionEnum::kDelete);
      sh.Createdby = sh.Lastupdatedby = "tester";
      ASSERT_TRUE(db::PostShare(sh).ok());
    }
    ctx_->Set("endpoint", std::string("127.0.0.1:0"));
    udp_ = std::make_unique<listener::Server>(*ctx_, [] { return New(); });
    ASSERT_TRUE(udp_->Start().ok());
  }
  void TearDown() override {
    udp_->Stop();
    settings::SetConfigLayer(nullptr);
    StoreTest::TearDown();
  }

  // A session of a transfer initiated here without a local share.
  struct Run {
    std::shared_ptr<db::Transfer> t = std::make_shared<db::Transfer>();
    std::shared_ptr<db::Session> s = std::make_shared<db::Session>();
    std::shared_ptr<const db::Storage> storage;
    std::shared_ptr<const db::Share> share;
    client::Records Records() const { return {t, s, storage, share}; }
  };
  Run Make(TransferAction action, const std::string& share, const std::string& token) {
    Run r;
    r.t->ID = "tr.test" + std::to_string(++runs_);
    r.t->Domain = kDomain;
    r.t->Initiator = true;
    db::Spec& spec = *r.t->Spec;
    spec.Action = action;
    spec.RemoteAddress = udp_->Address();
    if (action == TransferAction::kUpload) {
      spec.Dest.Share = share;
      spec.Dest.Token = db::SecretToken(token);
      spec.Dest.Path = "in";
      spec.Source.Paths = {dir_.path() + "/src/a.txt"};
    } else {
      spec.Source.Share = share;
      spec.Source.Token = db::SecretToken(token);
      spec.Source.Paths = {"a.txt"};
      spec.Dest.Path = dir_.path() + "/got";
    }
    r.s->ID = db::SessionID(r.t->ID, 0, 1);
    r.s->TransferID = r.t->ID;
    r.s->Domain = kDomain;
    r.s->Initiator = true;
    r.s->Spec = r.t->Spec;
    r.s->Status = db::TransferStatus::kRunning;
    r.s->AD = db::NewAD();
    auto [root_share, root_storage] = db::GetLocalRootShareStorage();
    auto sto = std::make_shared<const db::Storage>(root_storage);
    auto sha = std::make_shared<const db::Share>(root_share);
    r.s->Storage = sto;
    r.s->Share = sha;
    r.storage = sto;
    r.share = sha;
    return r;
  }

  // A relay in front of the listener that shows `inspect` every datagram.
  std::unique_ptr<brimlet::relay::UDPRelay> RelayTo(
      std::function<bool(bool, std::span<const uint8_t>)> inspect) {
    brimlet::relay::RelayOptions o;
    o.target = udp_->Address();
    o.inspect = std::move(inspect);
    auto relay = brimlet::relay::UDPRelay::Start(o);
    EXPECT_TRUE(relay.ok()) << relay.error();
    return relay.ok() ? std::move(*relay) : nullptr;
  }

  // A run of r on a task of its own: once `when` holds, `act` is done,
  // and the run must then end by itself. One that does not is made to
  // (the session exits) and answers "did not end".
  Status RunThrough(Run& r, const std::function<bool()>& when = nullptr,
                    const std::function<void()>& act = nullptr) {
    std::atomic<bool> done{false};
    Status res;
    std::thread th([&] {
      res = client::Client(r.Records()).Hello().status();
      done = true;
    });
    bool reached = true;
    if (when) {
      reached = brimlet::testing::Eventually([&] { return done.load() || when(); });
      if (reached && !done.load()) act();
    }
    const bool ended = brimlet::testing::Eventually([&] { return done.load(); });
    if (!ended) r.s->Exit();
    th.join();
    if (!reached || (when && res.ok() && !ended)) return Status::Err("never changed");
    if (!ended) return Status::Err("did not end");
    return res;
  }

  // The error the served side completed its record of session id with.
  std::string ServedError(const std::string& id) {
    std::string err = "<no record>";
    brimlet::testing::Eventually([&] {
      for (const auto& e : Entries("korvel/tra/ses/dom/tra/comd")) {
        auto j = nlohmann::json::parse(e.value, nullptr, false);
        if (!j.is_object() || j.value("id", "") != id) continue;
        err = j.value("error", "");
        return true;
      }
      return false;
    });
    return err;
  }

  int runs_ = 0;
  brimlet::testing::TempDir dir_;
  std::unique_ptr<config::ContextI> ctx_ = config::NewContext();
  std::unique_ptr<listener::Server> udp_;
};

TEST_F(TransferRequest, RefusalsReachTheInitiator) {
  struct Case {
    const char* name;
    TransferAction action;
    const char* share;
    std::string token;
    const char* transfer_block;  // the served side's switches, or null
    std::function<void(db::Spec&)> edit;
    int code;
    std::string text;  // a part of the initiator's error
    bool recorded;     // refused after the served session was recorded
  } cases[] = {
      // Alike, so that a peer learns nothing of which users exist.
      {"wrong password", TransferAction::kUpload, "data", Basic("alice", "nope"), nullptr,
       nullptr, 401, "request remote: invalid password", false},
      {"unknown user", TransferAction::kDownload, "data", Basic("bob", "pw"), nullptr, nullptr,
       401, "request remote: invalid password", false},
      {"no hidden folder", TransferAction::kUpload, "bare", Basic("alice", "pw"), nullptr,
       nullptr, 500, "request remote: ", true},
      {"resume switched off", TransferAction::kDownload, "data", Basic("alice", "pw"),
       R"({"allow_resume_size":false})",
       [](db::Spec& s) { s.ResumeLevel = settings::ResumeLevel::Size; }, 403,
       "request remote: resume_size is forbidden", true},
      {"remove-after without delete", TransferAction::kDownload, "data", Basic("alice", "pw"),
       nullptr, [](db::Spec& s) { s.Source.RemoveAfter = true; }, 403,
       "request remote: insufficient permission", false},
      {"path above the share", TransferAction::kDownload, "data", Basic("alice", "pw"), nullptr,
       [](db::Spec& s) { s.Source.Paths = {"../bare"}; }, 400,
       "request remote: scope ../bare: out of scope", false},
      {"no share, no super user", TransferAction::kUpload, "", Basic("alice", "pw"), nullptr,
       nullptr, 403, "request remote: insufficient permission", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.transfer_block) {
      auto tree = settings::ParseGlobalSettings(std::string(R"({"transfer":)") +
                                                c.transfer_block + "}");
      ASSERT_TRUE(tree.ok()) << tree.error();
      settings::SetConfigLayer(std::make_shared<settings::GlobalSettings>(std::move(*tree)));
    }
    const int64_t before = Count("korvel/tra/sesm");
    const int64_t completed = Count("korvel/tra/ses/dom/tra/comd");
    Run r = Make(c.action, c.share, c.token);
    if (c.edit) c.edit(*r.t->Spec);
    client::Client cl(r.Records());
    auto res = cl.Hello();
    settings::SetConfigLayer(nullptr);
    EXPECT_FALSE(res.ok());
    EXPECT_EQ(res.code(), c.code) << res.error();
    EXPECT_THAT(res.error(), HasSubstr(c.text));
    EXPECT_EQ(r.s->Err, res.error());
    EXPECT_TRUE(r.s->Exited);
    // A refusal before the served session is recorded leaves no record;
    // one after it completes the record with its error.
    if (c.recorded) {
      (void)brimlet::testing::Eventually([&] { return Count("korvel/tra/ses/dom/tra/comd") != completed; });
    }
    EXPECT_EQ(Count("korvel/tra/sesm"), before + (c.recorded ? 1 : 0));
    EXPECT_EQ(Count("korvel/tra/ses/dom/tra/comd"), completed + (c.recorded ? 1 : 0));
    if (c.recorded) {
      // Completed, and with the reason it failed.
      bool found = false;
      for (const auto& e : Entries("korvel/tra/ses/dom/tra/comd")) {
        auto j = nlohmann::json::parse(e.value);
        if (j.value("id", "") != r.s->ID) continue;
        found = true;
        EXPECT_EQ(j.value("status", ""), "completed");
        EXPECT_EQ("request remote: " + j.value("error", ""), res.error());
      }
      EXPECT_TRUE(found);
    }
  }
}

// A peer is told the same for an unknown user and a wrong password; the
// served side's log keeps them apart.
TEST_F(TransferRequest, RefusedPasswordsAreToldApartOnlyInTheLog) {
  brimlet::testing::CapturedLog log;
  struct Case {
    const char* user;
    const char* cause;
  } cases[] = {{"bob", "no such user"}, {"alice", "invalid password"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    Run r = Make(TransferAction::kDownload, "data", Basic(c.user, "nope"));
    auto res = client::Client(r.Records()).Hello();
    EXPECT_EQ(res.code(), 401);
    EXPECT_EQ(res.error(), "request remote: invalid password");
    // Written before the answer went out.
    bool found = false;
    for (const auto& line : log.lines()) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("message", "") != "basic authentication refused") continue;
      if (j.value("user", "") != c.user) continue;
      found = true;
      EXPECT_EQ(j.value("error", ""), c.cause);
    }
    EXPECT_TRUE(found) << log.Text();
  }
}

TEST_F(TransferRequest, FailsBeforeDialling) {
  // A credential that is neither Basic nor Bearer.
  Run r = Make(TransferAction::kUpload, "data", "secret");
  auto res = client::Client(r.Records()).Hello();
  EXPECT_EQ(res.error(), "token is malformed");
  EXPECT_FALSE(res.has_value());
  EXPECT_EQ(r.s->Err, "token is malformed");

  // Nobody answers at the address.
  Run q = Make(TransferAction::kUpload, "data", Basic("alice", "pw"));
  q.t->Spec->RemoteAddress = "127.0.0.1:1";
  auto none = client::Client(q.Records()).Hello();
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(none.error().empty());
}

// Every regular file and link below root, with its content's hash (a
// link's target), by path relative to root.
std::map<std::string, std::string> Tree(const std::string& root) {
  brimlet::testing::TempDir scratch;
  std::map<std::string, std::string> out;
  const std::string listing = scratch.Must(
      "cd '" + root + "' && find . -path ./.brimlet -prune -o \\( -type f -o -type l \\) -print | sort");
  std::istringstream in(listing);
  for (std::string p; std::getline(in, p);) {
    if (p.empty()) continue;
    const std::string rel = p.substr(2);
    out[rel] = scratch.Must("cd '" + root + "' && if [ -L '" + rel + "' ]; then readlink '" +
                            rel + "'; else sha256sum < '" + rel + "'; fi");
  }
  return out;
}

// A tree of folders, empty and small files, one file of several blocks
// and a link, moved both ways.
TEST_F(TransferRequest, TreesArriveWhole) {
  dir_.Must(
      "mkdir -p src/t/d1/d2 src/t/empty && : > src/t/zero && echo x > src/t/d1/one &&"
      " head -c 20000000 /dev/urandom > src/t/d1/d2/big && ln -s d1/one src/t/lnk &&"
      " for i in $(seq 1 40); do echo $i > src/t/d1/f$i; done &&"
      " mkdir -p data/pub && cp -a src/t data/pub/");
  const auto want = Tree(dir_.path() + "/src/t");
  ASSERT_EQ(want.size(), 44u);

  // Upload: a local tree into the share.
  Run up = Make(TransferAction::kUpload, "data", Basic("alice", "pw"));
  up.t->Spec->Source.Paths = {dir_.path() + "/src/t"};
  up.t->Spec->Dest.Path = "up";
  auto r1 = client::Client(up.Records()).Hello();
  ASSERT_TRUE(r1.ok()) << r1.error();
  EXPECT_EQ(Tree(dir_.path() + "/data/up/t"), want);
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/data/up/t/empty"));
  EXPECT_EQ(r1.value()->Done(), true);

  // Download: the share's copy to a local folder.
  Run down = Make(TransferAction::kDownload, "data", Basic("alice", "pw"));
  down.t->Spec->Source.Paths = {"pub/t"};
  auto r2 = client::Client(down.Records()).Hello();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(Tree(dir_.path() + "/got/t"), want);

  // Both served runs are recorded and completed without an error.
  std::vector<kv::KVEntry> recs;
  (void)brimlet::testing::Eventually([&] {
    recs = Entries("korvel/tra/ses/dom/tra/comd");
    return recs.size() >= 2;
  });
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    auto stored = nlohmann::json::parse(rec.value);
    EXPECT_EQ(stored["status"], "completed");
    EXPECT_EQ(stored["created_by"], "alice");
    EXPECT_FALSE(stored.contains("error")) << stored.dump();
  }
  EXPECT_EQ(db::ServedSessions().Len(), 0u);
}

// A second run resumes: "size" sends nothing of what is there, "partial"
// only the rest of a file cut short.
TEST_F(TransferRequest, ResumeSendsOnlyWhatDiffers) {
  dir_.Must("mkdir -p src/r && head -c 3000000 /dev/urandom > src/r/big &&"
            " for i in 1 2 3; do echo $i > src/r/f$i; done");
  const auto want = Tree(dir_.path() + "/src/r");
  auto upload = [&](settings::ResumeLevel level) {
    Run r = Make(TransferAction::kUpload, "data", Basic("alice", "pw"));
    r.t->Spec->Source.Paths = {dir_.path() + "/src/r"};
    r.t->Spec->Dest.Path = "res";
    r.t->Spec->ResumeLevel = level;
    auto res = client::Client(r.Records()).Hello();
    EXPECT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(Tree(dir_.path() + "/data/res/r"), want);
    return r.s->AD->ProgressBar.ReadBytes.load();
  };
  EXPECT_EQ(upload(settings::ResumeLevel::None), 3000006);
  EXPECT_EQ(upload(settings::ResumeLevel::Size), 0);
  dir_.Must("truncate -s 1000000 data/res/r/big");
  EXPECT_EQ(upload(settings::ResumeLevel::Partial), 2000000);
}

// Remove-after empties the source once the far side holds every file:
// here the local one (upload), there the share's (download).
TEST_F(TransferRequest, RemoveAfterEmptiesTheSource) {
  dir_.Must("mkdir -p src/m/d && echo a > src/m/a && echo b > src/m/d/b &&"
            " mkdir -p full/m/d && echo a > full/m/a && echo b > full/m/d/b");
  Run up = Make(TransferAction::kUpload, "full", Basic("alice", "pw"));
  up.t->Spec->Source.Paths = {dir_.path() + "/src/m"};
  up.t->Spec->Source.RemoveAfter = true;
  auto r1 = client::Client(up.Records()).Hello();
  ASSERT_TRUE(r1.ok()) << r1.error();
  EXPECT_EQ(Tree(dir_.path() + "/full/in/m").size(), 2u);
  EXPECT_FALSE(fs::exists(dir_.path() + "/src/m/a")) << dir_.Must("find src");
  EXPECT_FALSE(fs::exists(dir_.path() + "/src/m/d/b"));
  EXPECT_TRUE(fs::exists(dir_.path() + "/src/a.txt"));

  Run down = Make(TransferAction::kDownload, "full", Basic("alice", "pw"));
  down.t->Spec->Source.Paths = {"m"};
  down.t->Spec->Source.RemoveAfter = true;
  auto r2 = client::Client(down.Records()).Hello();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(Tree(dir_.path() + "/got/m").size(), 2u);
  EXPECT_FALSE(fs::exists(dir_.path() + "/full/m/a"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/full/m/d/b"));
  // Nothing of the share's own hidden folder goes.
  EXPECT_TRUE(fs::is_directory(dir_.path() + "/full/.brimlet/full/trash"));
}

// The xfer command, run as a user would, against this node: exit status
// 0 only for a transfer that completed, with its progress records.
TEST_F(TransferRequest, XferCommandExitsByOutcome) {
  dir_.Must("mkdir -p src/x home && echo one > src/x/one && echo two > src/x/two");
  auto spec = [&](const std::string& token) {
    nlohmann::json j;
    j["spec"] = {{"action", "upload"},
                 {"remote_address", udp_->Address()},
                 {"source", {{"paths", {dir_.path() + "/src/x"}}}},
                 {"dest", {{"share", "data"}, {"path", "cmd"}}}};
    if (!token.empty()) j["spec"]["dest"]["token"] = token;
    return j.dump();
  };
  const std::string home = dir_.path() + "/home";
  using brimlet::testing_exec::Exec;
  // The credential from the environment, as Basic of user and password.
  auto ok = Exec({"xfer", "-s", spec("")}, home,
                 {{"BRIMLET_DEST_USER", "alice"}, {"BRIMLET_DEST_PASSWORD", "pw"}});
  EXPECT_EQ(ok.status, 0) << ok.err << ok.out;
  EXPECT_EQ(Tree(dir_.path() + "/data/cmd/x"), Tree(dir_.path() + "/src/x"));
  EXPECT_NE(ok.out.find("\"final progress\""), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("\"progress\":100"), std::string::npos) << ok.out;

  auto refused = Exec({"xfer", "-s", spec(Basic("alice", "wrong"))}, home);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("request remote: "), std::string::npos) << refused.out;

  // An interrupt aborts a slow transfer: it did not complete, so 1.
  dir_.Must("head -c 30000000 /dev/urandom > src/x/slow");
  nlohmann::json slow = nlohmann::json::parse(spec(Basic("alice", "pw")));
  slow["spec"]["settings"] = {{"max_rate", "8m"}};
  slow["spec"]["dest"]["path"] = "slow";
  std::ofstream(home + "/spec.json") << slow.dump();
  const std::string rc = dir_.Must(
      "cd '" + home + "' && timeout --preserve-status -s INT 2 '" + std::string(BRIMLET_EXE) +
      "' xfer -s \"$(cat spec.json)\" > out.log 2>&1; echo $?");
  EXPECT_EQ(rc, "1") << dir_.Must("cat '" + home + "/out.log'");
  EXPECT_NE(dir_.Must("cat '" + home + "/out.log'").find("Ctrl+C pressed in Terminal"),
            std::string::npos);
}




// A source file changed under a running transfer fails its reading, and
// the run ends with that error on both sides instead of waiting forever
// for bytes that will never come: the far side's record is completed with
// it, and the initiator's run returns it (behind "remote: " when it came
// from the served side).
TEST_F(TransferRequest, ASourceChangedMidRunEndsTheRunOnBothSides) {
  struct Case {
    const char* name;
    const char* change;  // a shell command on the file "f"
    const char* cause;
  } cases[] = {
      {"truncated", "truncate -s 6000000 f", "concurrent read/write"},
      {"grown", "head -c 1000 /dev/urandom >> f", "concurrent read/write"},
      {"rewritten in place", "head -c 30000000 /dev/urandom | dd of=f conv=notrunc status=none",
       "concurrent read/write"},
      {"renamed away", "mv f f.away", "no such file or directory"},
  };
  for (TransferAction action : {TransferAction::kDownload, TransferAction::kUpload}) {
    for (const Case& c : cases) {
      const bool down = action == TransferAction::kDownload;
      SCOPED_TRACE(std::string(down ? "download, " : "upload, ") + c.name);
      // Old enough that any change moves its modification time.
      const std::string folder = down ? "data/chg" : "src/chg";
      dir_.Must("rm -rf " + folder + " && mkdir -p " + folder + " && head -c 30000000 /dev/urandom > " +
                folder + "/f && touch -d 2020-01-01 " + folder + "/f");
      Run r = Make(action, "data", Basic("alice", "pw"));
      db::Spec& spec = *r.t->Spec;
      spec.Source.Paths = {down ? std::string("chg/f") : dir_.path() + "/src/chg/f"};
      // Slow enough that the change comes before the third block is read.
      spec.TransferSpecSettings.MaxRate = settings::Rate(40'000'000);
      spec.TransferSpecSettings.EqualBlockSize = 5 << 20;
      const Status res = RunThrough(
          r, [&] { return r.s->AD->ProgressBar.TransferredBytes.load() > 1'000'000; },
          [&] { dir_.Must("cd " + folder + " && " + c.change); });
      ASSERT_FALSE(res.ok());
      EXPECT_THAT(res.error, HasSubstr(c.cause));
      if (down) {
        EXPECT_THAT(res.error, StartsWith("remote: "));
      }
      EXPECT_THAT(ServedError(r.s->ID), HasSubstr(c.cause));
    }
  }
}

// A destination that runs out of room ends the run with "no space left
// on device" on both sides, the initiator's own disk (download) as well as
// the share's (upload).
TEST_F(TransferRequest, AFullDestinationEndsTheRunOnBothSides) {
  dir_.Must("mkdir -p got data/in && head -c 30000000 /dev/urandom > data/big && cp data/big src/big");
  for (const char* at : {"got", "data/in"}) {
    if (dir_.Run("mount -t tmpfs -o size=6m brimlet-full " + std::string(at)).exit_code != 0) {
      GTEST_SKIP() << "no tmpfs mount here";
    }
  }
  struct Unmount {
    brimlet::testing::TempDir& d;
    ~Unmount() { d.Run("umount got; umount data/in"); }
  } unmount{dir_};
  for (TransferAction action : {TransferAction::kDownload, TransferAction::kUpload}) {
    const bool down = action == TransferAction::kDownload;
    SCOPED_TRACE(down ? "download" : "upload");
    Run r = Make(action, "data", Basic("alice", "pw"));
    r.t->Spec->Source.Paths = {down ? std::string("big") : dir_.path() + "/src/big"};
    r.t->Spec->TransferSpecSettings.EqualBlockSize = 5 << 20;
    const Status res = RunThrough(r);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error, HasSubstr("no space left on device"));
    EXPECT_THAT(ServedError(r.s->ID), HasSubstr("no space left on device"));
  }
}

// A named pipe given as the path to send is "irregular file", and the
// run fails with it on both sides, whichever side the pipe is on; the
// xfer command then exits 1. Nothing blocks on opening the pipe.
TEST_F(TransferRequest, AnIrregularSpecPathFailsTheRunOnBothSides) {
  dir_.Must("mkfifo data/pipe src/pipe && mkdir -p home");
  for (TransferAction action : {TransferAction::kDownload, TransferAction::kUpload}) {
    const bool down = action == TransferAction::kDownload;
    SCOPED_TRACE(down ? "download" : "upload");
    Run r = Make(action, "data", Basic("alice", "pw"));
    r.t->Spec->Source.Paths = {down ? std::string("pipe") : dir_.path() + "/src/pipe"};
    const Status res = RunThrough(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error, down ? "remote: irregular file" : "irregular file");
    EXPECT_EQ(ServedError(r.s->ID), down ? "irregular file" : "remote: irregular file");
  }
  nlohmann::json j;
  j["spec"] = {{"action", "download"},
               {"remote_address", udp_->Address()},
               {"source", {{"share", "data"}, {"paths", {"pipe"}}}},
               {"dest", {{"path", dir_.path() + "/got"}}}};
  auto x = brimlet::testing_exec::Exec({"xfer", "-s", j.dump()}, dir_.path() + "/home",
                                       {{"BRIMLET_SOURCE_USER", "alice"},
                                        {"BRIMLET_SOURCE_PASSWORD", "pw"}});
  EXPECT_EQ(x.status, 1) << x.err << x.out;
  EXPECT_NE((x.out + x.err).find("irregular file"), std::string::npos) << x.err << x.out;
}


// A share on an object store served to a download: an object of an
// archive class named as the path is "irregular file", and an object
// rewritten or a store that goes away while it is read fails the run with
// the store's error; the run ends on both sides either way.
TEST_F(TransferRequest, AnObjectStoreSourceThatFailsEndsTheRunOnBothSides) {
  auto srv = brimlet::testing::S3Server::Start();
  ASSERT_TRUE(srv.ok()) << srv.error();
  std::unique_ptr<brimlet::testing::S3Server> store = std::move(*srv);
  store->CreateBucket("bkt");
  for (const char* marker : {"data/", "data/obj/", "data/obj/.brimlet/"}) store->PutObject("bkt", marker, "");
  db::Storage st;
  st.ID = "objects";
  st.StoreType = settings::StorageTypeEnum::S3;
  st.Store = db::S3Storage{.Endpoint = store->Endpoint(), .Bucket = "bkt", .Path = "data",
                           .AccessKey = brimlet::testing::kS3TestKey,
                           .AccessKeySecret = db::SecretToken(brimlet::testing::kS3TestSecret)};
  st.Domain = kDomain;
  st.Createdby = st.Lastupdatedby = "tester";
  ASSERT_TRUE(db::PostStorage(st).ok());
  db::Share sh;
  sh.ID = "obj";
  sh.Storage = "objects";
  sh.Path = "obj";
  sh.Domain = kDomain;
  sh.Permissions = {PermissionEnum::kStat, PermissionEnum::kRead, PermissionEnum::kList};
  sh.Createdby = sh.Lastupdatedby = "tester";
  ASSERT_TRUE(db::PostShare(sh).ok());
  const std::string old(30000000, 'o');
  store->PutObject("bkt", "data/obj/cold", "frozen", {}, "GLACIER");

  struct Case {
    const char* name;
    const char* path;
    std::function<void()> change;  // once the run is under way, or null
    std::string cause;
  } cases[] = {
      {"archive class", "cold", nullptr, "irregular file"},
      {"rewritten", "big",
       [&] {
         store->PutObject("bkt", "data/obj/big", std::string(30000000, 'n'), {}, "",
                          structs::Time::Now());
       },
       "concurrent read/write"},
      {"store gone", "big", [&] { store.reset(); }, "GetObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (store && std::string(c.path) == "big") {
      store->PutObject("bkt", "data/obj/big", old, {}, "", structs::Time::Unix(1577836800, 0));
    }
    Run r = Make(TransferAction::kDownload, "obj", Basic("alice", "pw"));
    r.t->Spec->Source.Paths = {c.path};
    r.t->Spec->TransferSpecSettings.MaxRate = settings::Rate(40'000'000);
    r.t->Spec->TransferSpecSettings.EqualBlockSize = 5 << 20;
    const Status res =
        c.change ? RunThrough(
                       r, [&] { return r.s->AD->ProgressBar.TransferredBytes.load() > 1'000'000; },
                       c.change)
                 : RunThrough(r);
    ASSERT_FALSE(res.ok());
    EXPECT_THAT(res.error, StartsWith("remote: "));
    EXPECT_THAT(res.error, HasSubstr(c.cause));
    EXPECT_THAT(ServedError(r.s->ID), HasSubstr(c.cause));
  }
}

// A destination whose writes never return: the writer takes every block
// put together for it and finishes none, until its chain is stopped.
class StalledWriter : public storage::WriterI {
 public:
  ~StalledWriter() override {
    if (task_.joinable()) task_.request_stop();
  }
  void Finish() override {
    if (task_.joinable()) task_.join();
  }
  int Work(std::shared_ptr<partree::Source> chain, int from,
           std::shared_ptr<partree::BufferPool>) override {
    task_ = std::jthread([chain, from](std::stop_token stop) {
      std::stop_callback wake(stop, [chain] { chain->Stop(); });
      partree::BlockPtr b = chain->GetHead();
      while (!stop.stop_requested() && (b = chain->PopWaitByState(b, from)) && !b->IsEnd()) {
      }
    });
    return partree::kStateWritten;
  }

 private:
  std::jthread task_;
};

// The local back-end with a stalled writer.
class StalledWrites final : public storage::StorageI {
 public:
  explicit StalledWrites(std::shared_ptr<storage::StorageI> in) : in_(std::move(in)) {}
  std::unique_ptr<storage::WriterI> GetWriter() override {
    return std::make_unique<StalledWriter>();
  }

  Result<partree::FilePtr> Create(std::string_view p, partree::TimePoint t) override {
    return in_->Create(p, t);
  }
  Result<storage::Resolved> EvalSymlink(std::string_view p) override { return in_->EvalSymlink(p); }
  std::string GetCD() const override { return in_->GetCD(); }
  partree::FileInfoPtr GetCDFFI() const override { return in_->GetCDFFI(); }
  std::unique_ptr<storage::CheckerI> GetChecker() override { return in_->GetChecker(); }
  std::string GetDotKorvelPath() const override { return in_->GetDotKorvelPath(); }
  std::unique_ptr<storage::FinderI> GetFinder() override { return in_->GetFinder(); }
  std::unique_ptr<storage::ReaderI> GetReader() override { return in_->GetReader(); }
  std::unique_ptr<storage::RemoverI> GetRemover(storage::TreeMap trees,
                                                std::shared_ptr<storage::ReportQueue> out) override {
    return in_->GetRemover(std::move(trees), std::move(out));
  }
  std::string GetSharePrefix() const override { return in_->GetSharePrefix(); }
  std::string GetStoragePrefix() const override { return in_->GetStoragePrefix(); }
  settings::StorageTypeEnum GetType() const override { return in_->GetType(); }
  Result<partree::FileInfoPtr> Head(std::string_view p) override { return in_->Head(p); }
  Result<bool> IsDirEmpty(std::string_view p) override { return in_->IsDirEmpty(p); }
  bool IsShareDir() const override { return in_->IsShareDir(); }
  Status Mkdir(std::string_view p, uint32_t mode, bool recursive) override {
    return in_->Mkdir(p, mode, recursive);
  }
  Result<partree::FilePtr> OpenDir(std::string_view p) override { return in_->OpenDir(p); }
  Result<partree::FilePtr> OpenFile(std::string_view p, int64_t block, int flags, uint32_t mode,
                                    partree::FileInfoPtr fi) override {
    return in_->OpenFile(p, block, flags, mode, std::move(fi));
  }
  Result<partree::FilePtr> OpenFileForWrite(std::string_view p, int64_t block, int flags,
                                            uint32_t mode, partree::FileInfoPtr fi) override {
    return in_->OpenFileForWrite(p, block, flags, mode, std::move(fi));
  }
  bool OutofScope(std::string_view p) const override { return in_->OutofScope(p); }
  Result<partree::DirPage> ReadDir(std::string_view f, std::string_view marker, int64_t limit,
                                   bool no_sort, bool no_cache) override {
    return in_->ReadDir(f, marker, limit, no_sort, no_cache);
  }
  std::map<std::string, std::string> ReadMeta(std::string_view share,
                                              std::string_view p) override {
    return in_->ReadMeta(share, p);
  }
  Status Remove(std::string_view p) override { return in_->Remove(p); }
  Status RemoveAll(std::string_view p, std::shared_ptr<db::FilesJob> job,
                   std::shared_ptr<storage::ResultQueue> results) override {
    return in_->RemoveAll(p, std::move(job), std::move(results));
  }
  Status RemoveRecursively(std::string_view p, const std::vector<std::string>& roots) override {
    return in_->RemoveRecursively(p, roots);
  }
  Status Search(std::shared_ptr<db::FilesJob> job) override { return in_->Search(std::move(job)); }
  Status SearchAll(int64_t depth, partree::FileInfoPtr start, std::shared_ptr<db::FilesJob> job,
                   std::shared_ptr<storage::ResultQueue> results,
                   storage::VisitedLinks& visited) override {
    return in_->SearchAll(depth, std::move(start), std::move(job), std::move(results), visited);
  }
  Status SetCD(std::string_view p) override { return in_->SetCD(p); }
  Result<partree::FileInfoPtr> Stat(std::string_view p) override { return in_->Stat(p); }
  Status Symlink(std::string_view target, std::string_view p, partree::TimePoint t) override {
    return in_->Symlink(target, p, t);
  }
  Status Trunc(std::string_view p, int64_t size) override { return in_->Trunc(p, size); }
  Status Rename(std::string_view from, std::string_view to, bool replace) override {
    return in_->Rename(from, to, replace);
  }

 private:
  std::shared_ptr<storage::StorageI> in_;
};

// A run against a share on a disk whose writes never return, the
// initiator's as well as the share's: an upload stalls at the share, a
// download at the initiator. One side has a socket time-out of 2 s, the
// other 8 s: the first one's watchdog ends the run. The error of that
// run: "" when it succeeded, "did not end" when it had to be ended.
struct StalledRun {
  std::string initiator, served;
};

class StalledDestination : public TransferRequest {
 protected:
  // With a relay on the path that drops what `drop` picks (forward: from
  // the initiator).
  StalledRun Stall(TransferAction action = TransferAction::kUpload, bool served_first = true,
                   std::function<bool(bool, std::span<const uint8_t>)> drop = nullptr) {
    const auto quick = settings::Duration(std::chrono::seconds(2));
    db::Share sh;
    sh.ID = "slow" + std::to_string(++stalls_);
    sh.Storage = "disk";
    sh.Path = "data";
    sh.Domain = kDomain;
    sh.Permissions = {PermissionEnum::kStat, PermissionEnum::kRead, PermissionEnum::kWrite,
                      PermissionEnum::kList};
    if (served_first) sh.Settings.Transfer.emplace().SocketTimeout = quick;
    sh.Createdby = sh.Lastupdatedby = "tester";
    EXPECT_TRUE(db::PostShare(sh).ok());
    auto tree = settings::ParseGlobalSettings(
        R"({"transfer":{"min_socket_timeout":"1s","socket_timeout":"8s"}})");
    EXPECT_TRUE(tree.ok()) << tree.error();
    if (!tree.ok()) return {};
    settings::SetConfigLayer(std::make_shared<settings::GlobalSettings>(std::move(*tree)));
    tools::RegisterStorageSystem(
        settings::StorageTypeEnum::Block,
        [](const storage::Backing& b) -> Result<std::shared_ptr<storage::StorageI>> {
          auto in = local::NewLocalStorage(b);
          if (!in.ok()) return in.status();
          return std::shared_ptr<storage::StorageI>(std::make_shared<StalledWrites>(*in));
        });
    struct Restore {
      ~Restore() { local::RegisterLocalStorage(); }
    } restore;
    const bool down = action == TransferAction::kDownload;
    dir_.Must(std::string("head -c 30000000 /dev/urandom > ") + (down ? "data/big" : "src/big"));
    Run r = Make(action, sh.ID, Basic("alice", "pw"));
    r.t->Spec->Source.Paths = {down ? std::string("big") : dir_.path() + "/src/big"};
    std::unique_ptr<brimlet::relay::UDPRelay> relay;
    if (drop) {
      relay = RelayTo([drop](bool forward, std::span<const uint8_t> d) { return !drop(forward, d); });
      if (!relay) return {};
      r.t->Spec->RemoteAddress = relay->Address();
      // At a pace the relay's one thread carries without loss, so that the
      // round trip stays short and the socket time-outs decide which side
      // stalls first.
      r.t->Spec->TransferSpecSettings.MaxRate = settings::Rate(40'000'000);
    }
    if (!served_first) {
      auto own = std::make_shared<db::Share>(*r.s->Share);
      own->Settings.Transfer.emplace().SocketTimeout = quick;
      r.s->Share = own;
      r.share = own;
    }
    const Status res = RunThrough(r);
    return {res.error, ServedError(r.s->ID)};
  }

  int stalls_ = 0;
};

// A session whose writes stop while its tunnels stay up ends once nothing
// has moved for the longer of ten retransmission time-outs and the socket
// time-out, with "stalled: nothing written for <n>s", rather than waiting
// on for ever; its peer's run ends too.
TEST_F(StalledDestination, EndsTheRunOnBothSides) {
  const StalledRun run = Stall();
  EXPECT_THAT(run.served, StartsWith("stalled: nothing written for "));
  EXPECT_NE(run.initiator, "did not end");
}

// The served side's watchdog ended the upload with nothing written: the
// initiator's run fails with that stall, not as a success (the refusal of
// the closed socket after the end of data is no sign of a normal end).
TEST_F(StalledDestination, TheInitiatorFailsWithTheServedSidesStall) {
  const StalledRun run = Stall();
  EXPECT_THAT(run.initiator, StartsWith("remote: stalled: nothing written for "));
}

// Which side stalls first: the sending or receiving one, initiating or
// served.
struct StallCase {
  const char* name;
  TransferAction action;
  bool served_first;
};
constexpr StallCase kStallCases[] = {
    {"upload, the receiving share stalls first", TransferAction::kUpload, true},
    {"upload, the sending initiator stalls first", TransferAction::kUpload, false},
    {"download, the sending share stalls first", TransferAction::kDownload, true},
    {"download, the receiving initiator stalls first", TransferAction::kDownload, false},
};
constexpr char kStall[] = "stalled: nothing written for ";

// Whichever side stalls first, sending or receiving, initiating or
// served, ends the run with its stall, and the other side's run fails
// with that stall as the peer's, not with the refusal, the silence or the
// cut stream that the first side's leaving causes.
TEST_F(StalledDestination, TheOtherSideFailsWithTheStall) {
  for (const StallCase& c : kStallCases) {
    SCOPED_TRACE(c.name);
    const StalledRun run = Stall(c.action, c.served_first);
    const std::string& first = c.served_first ? run.served : run.initiator;
    const std::string& other = c.served_first ? run.initiator : run.served;
    EXPECT_THAT(first, StartsWith(kStall));
    EXPECT_THAT(other, StartsWith(std::string("remote: ") + kStall));
  }
}

// The last words of the side that stalls first (the receiving side's
// report naming no file, the sending side's error pair) each lose their
// first copy on the way: they are sent again until they arrive, and the
// other side still fails with the stall as the peer's, rather than with
// the silence or the refusal that follows, or as a success.
TEST_F(StalledDestination, TheLastWordsArriveThoughTheirFirstCopyIsLost) {
  for (const StallCase& c : kStallCases) {
    SCOPED_TRACE(c.name);
    // The stalling side sends them: the served side towards the
    // initiator, the initiator forward. A receiving side's are reports
    // (tunnel 99, kind 9), a sending side's the error size and text
    // (tunnel 16, kinds 17 and 19); the header before the sealed body
    // tells them, and its id tells a first copy from a resent one.
    const bool stalls_receiving = (c.action == TransferAction::kUpload) == c.served_first;
    std::mutex mu;
    std::set<std::vector<uint8_t>> seen;
    int dropped = 0;
    auto drop = [&, from_initiator = !c.served_first](bool forward, std::span<const uint8_t> d) {
      if (forward != from_initiator || d.size() < structs::kPacketHeaderSize) return false;
      const bool words = stalls_receiving ? d[0] == 99 && d[1] == 9
                                          : d[0] == 16 && (d[1] == 17 || d[1] == 19);
      if (!words) return false;
      std::lock_guard lock(mu);
      if (!seen.insert(std::vector<uint8_t>(d.begin(), d.begin() + structs::kPacketHeaderSize)).second) {
        return false;
      }
      ++dropped;
      return true;
    };
    const StalledRun run = Stall(c.action, c.served_first, drop);
    const std::string& first = c.served_first ? run.served : run.initiator;
    const std::string& other = c.served_first ? run.initiator : run.served;
    EXPECT_THAT(first, StartsWith(kStall));
    EXPECT_THAT(other, StartsWith(std::string("remote: ") + kStall));
    std::lock_guard lock(mu);
    EXPECT_GT(dropped, 0) << "no last words crossed the relay";
  }
}

using brimlet::testing::Eventually;

size_t DirEntries(const char* folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}
size_t Threads() { return DirEntries("/proc/self/task"); }
size_t Descriptors() { return DirEntries("/proc/self/fd"); }

// A request datagram taken from the path and sent again from many new
// source ports opens under the listener key each time, with a valid
// credential inside. Only the first is served: the copies get no answer,
// no socket, no thread and no session, and a genuine transfer right after
// is served as usual.
TEST_F(TransferRequest, ARequestSentAgainFromElsewhereIsServedOnce) {
  constexpr size_t kCopies = 150;
  brimlet::testing::CapturedLog log(logger::LogLevel::Debug);
  std::mutex mu;
  std::vector<uint8_t> captured;
  auto relay = RelayTo([&](bool forward, std::span<const uint8_t> d) {
    std::lock_guard lock(mu);
    if (forward && dtls::IsRequestDatagram(d) && captured.empty()) captured.assign(d.begin(), d.end());
    return true;
  });
  ASSERT_TRUE(relay);
  Run first = Make(TransferAction::kUpload, "data", Basic("alice", "pw"));
  first.t->Spec->RemoteAddress = relay->Address();
  auto r1 = client::Client(first.Records()).Hello();
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_TRUE(Eventually([&] { return log.Count("remote finished") == 1; }));
  ASSERT_TRUE(Eventually([] { return db::ServedSessions().Len() == 0; }));
  std::vector<uint8_t> copy;
  {
    std::lock_guard lock(mu);
    copy = captured;
  }
  ASSERT_FALSE(copy.empty());

  // Plain sockets, each on a source port of its own (with port reuse two
  // of them could share one).
  struct Sender {
    int fd = -1;
    Sender() = default;
    Sender(const Sender&) = delete;
    ~Sender() {
      if (fd >= 0) close(fd);
    }
  };
  auto target = hznetwork::ResolveUDPAddr(udp_->Address());
  ASSERT_TRUE(target.ok()) << target.error();
  std::vector<Sender> senders(kCopies);
  for (Sender& c : senders) {
    c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.fd, 0);
    ASSERT_EQ(connect(c.fd, reinterpret_cast<const sockaddr*>(&target->ss), target->len), 0);
  }
  // Senders of earlier tests in this process are still recorded; a port
  // of theirs taken again here would be dropped as theirs.
  (void)listener::MultiRequestMsgs().Expire(std::chrono::seconds(0),
                                            std::chrono::steady_clock::now() + std::chrono::hours(1));
  const size_t threads = Threads(), fds = Descriptors();
  // One copy at a time, sent again until the listener has judged it: a
  // loaded machine may drop a datagram before any reader sees it.
  for (size_t i = 0; i < senders.size(); ++i) {
    ASSERT_TRUE(Eventually([&] {
      if (log.Count("replayed request") > i) return true;
      (void)send(senders[i].fd, copy.data(), copy.size(), 0);
      return false;
    })) << log.Count("replayed request") << " of " << kCopies << " copies refused";
  }
  EXPECT_EQ(log.Count("replayed request"), kCopies);
  // Some slack for the threads and descriptors of the store's client.
  ASSERT_TRUE(Eventually([&] { return Threads() <= threads + 4 && Descriptors() <= fds + 4; }))
      << Threads() << " threads (" << threads << " before), " << Descriptors()
      << " descriptors (" << fds << " before)";
  EXPECT_EQ(log.Count("remote started"), 1u);
  EXPECT_EQ(db::ServedSessions().Len(), 0u);
  std::vector<uint8_t> buf(2048);
  size_t answered = 0;
  for (const Sender& c : senders) {
    if (recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++answered;
  }
  EXPECT_EQ(answered, 0u);

  Run next = Make(TransferAction::kUpload, "data", Basic("alice", "pw"));
  next.t->Spec->Dest.Path = "next";
  auto r2 = client::Client(next.Records()).Hello();
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_TRUE(fs::exists(dir_.path() + "/data/next/a.txt"));
  EXPECT_EQ(log.Count("remote started"), 2u);
}

// The initiator misses the answers to its request: its resends, from the
// address of the first, are answered again, by the served session when it
// was accepted and by the listener when it was refused (the sender is not
// served twice, yet its copies draw the refusal they missed).
TEST_F(TransferRequest, ARequestResentAfterLostAnswersIsAnswered) {
  struct Case {
    const char* name;
    const char* share;
    std::string token;
    int code;  // 0: accepted
    std::string text;
  } cases[] = {
      {"accepted", "data", Basic("alice", "pw"), 0, ""},
      {"refused before a session", "data", Basic("alice", "nope"), 401,
       "request remote: invalid password"},
      {"refused after the session's record", "bare", Basic("alice", "pw"), 500,
       "request remote: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimlet::testing::CapturedLog log(logger::LogLevel::Debug);
    std::atomic<int> lost{0};
    auto relay = RelayTo([&](bool forward, std::span<const uint8_t> d) {
      const bool answer = !forward && d.size() >= 2 && d[0] == dtls::kRequestTunnel && d[1] == 1;
      return !(answer && lost.fetch_add(1) < 2);
    });
    ASSERT_TRUE(relay);
    Run r = Make(TransferAction::kUpload, c.share, c.token);
    r.t->Spec->RemoteAddress = relay->Address();
    auto res = client::Client(r.Records()).Hello();
    EXPECT_EQ(relay->Reverse().inspected, 2u);
    EXPECT_EQ(log.Count("replayed request"), 0u);
    if (c.code == 0) {
      ASSERT_TRUE(res.ok()) << res.error();
      EXPECT_TRUE(fs::exists(dir_.path() + "/data/in/a.txt"));
      EXPECT_EQ(log.Count("remote started"), 1u);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.code(), c.code) << res.error();
      EXPECT_THAT(res.error(), HasSubstr(c.text));
    }
  }
}

// A peer of this node's cluster writes this store only where the store
// holds its own record of the transfer, under the keys this side would
// write: then the served side leaves the records to it.
TEST_F(TransferRequest, APeerOfTheClusterSharesRecordsWhereItsOwnAreStored) {
  for (const bool initiator : {true, false}) {
    db::Transfer t;
    t.ID = initiator ? "tr-theirs" : "tr-served";
    t.Domain = kDomain;
    t.Createdby = t.Lastupdatedby = "alice";
    t.Initiator = initiator;
    t.Spec = std::make_shared<db::Spec>();
    t.Spec->Action = TransferAction::kUpload;
    t.Spec->Parallel = 1;
    const auto posted = db::Operator().PostTransfer(t);
    ASSERT_TRUE(posted.ok()) << posted.error;
  }
  db::Token tok;
  ASSERT_TRUE(tok.SetToken("Basic YTpi").ok());
  const hznetwork::UDPAddr none;
  struct Case {
    const char* machine_id;
    const char* transfer;
    const char* domain;
    bool shared;
  } cases[] = {
      {"clu.node-b", "tr-theirs", kDomain, true},
      {"clu.node-b", "tr-none", kDomain, false},     // nothing of theirs stored
      {"clu.node-b", "tr-served", kDomain, false},   // a served side's record
      {"clu.node-b", "tr-theirs", "other", false},   // under other keys
      {"other.node-b", "tr-theirs", kDomain, false}, // another cluster
      {"", "tr-theirs", kDomain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine_id) + " " + c.transfer + " " + c.domain);
    const nlohmann::json sess = {{"id", std::string("se.") + c.transfer + ".0"},
                                 {"tid", c.transfer},
                                 {"domain", c.domain},
                                 {"machine_id", c.machine_id}};
    auto p = parsePayload(tok.Marshal() + "/" + sess.dump(), none, none);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->Session->Localhost, c.shared);
    EXPECT_EQ(p->Session->MachineID, "clu.node-a");
  }
}

TEST(PeerIsThisNode, NeedsTheOwnIdAndALocalAddress) {
  auto c = std::make_shared<confile::Confile>();
  c->ServerID = "clu.node-a";
  confile::SetCurrent(c);
  auto addr = [](const char* t) { return *hznetwork::ResolveUDPAddr(t); };
  const auto local = addr("10.1.2.3:55001");
  EXPECT_TRUE(PeerIsThisNode("clu.node-a", addr("127.0.0.1:4000"), local));
  EXPECT_TRUE(PeerIsThisNode("clu.node-a", addr("10.1.2.3:4000"), local));
  // Another node of the same cluster, or a peer that only claims the id.
  EXPECT_FALSE(PeerIsThisNode("clu.node-b", addr("127.0.0.1:4000"), local));
  EXPECT_FALSE(PeerIsThisNode("clu.node-a", addr("10.9.9.9:4000"), local));
  EXPECT_FALSE(PeerIsThisNode("clu", addr("127.0.0.1:4000"), local));
}

TEST(ParsePayload, RefusesBadRequests) {
  const hznetwork::UDPAddr none;
  db::Token t;
  ASSERT_TRUE(t.SetToken("Basic YTpi").ok());
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"", "invalid request format"},
      {"no separator", "invalid request format"},
      {t.Marshal() + "/", "invalid request format"},
      {t.Marshal() + "/{not json", ""},
      {t.Marshal() + "/[1,2]", ""},
  };
  for (const Case& c : cases) {
    auto p = parsePayload(c.payload, none, none);
    EXPECT_FALSE(p.ok()) << c.payload;
    EXPECT_EQ(p.code(), 400);
    if (!c.error.empty()) {
      EXPECT_EQ(p.error(), c.error);
    }
  }
  auto ok = parsePayload(t.Marshal() + R"(/{"id":"se.t.0","tid":"t","machine_id":"clu.node-a"})",
                         none, none);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->Token.Token, "Basic YTpi");
  EXPECT_EQ(ok->Session->ID, "se.t.0");
  ASSERT_TRUE(ok->Session->AD);
  EXPECT_EQ(ok->Session->AD->MCID, -1);
  EXPECT_EQ(ok->Session->AD->LID, -2);
  EXPECT_FALSE(ok->Session->Localhost);
}

TEST(ChooseMode, FollowsActionResumeAndSide) {
  using transfer::Mode;
  struct Case {
    TransferAction action;
    bool resume;
    bool remote;
    Mode mode;
  } cases[] = {
      {TransferAction::kUpload, false, false, Mode::kSend},
      {TransferAction::kUpload, false, true, Mode::kReceive},
      {TransferAction::kUpload, true, false, Mode::kResumeSend},
      {TransferAction::kUpload, true, true, Mode::kResumeReceive},
      {TransferAction::kDownload, false, false, Mode::kReceive},
      {TransferAction::kDownload, false, true, Mode::kSend},
      {TransferAction::kDownload, true, false, Mode::kResumeReceive},
      {TransferAction::kDownload, true, true, Mode::kResumeSend},
      {TransferAction::kInvalid, true, true, Mode::kNone},
  };
  for (const Case& c : cases) {
    db::Spec s;
    s.Action = c.action;
    s.ResumeLevel = c.resume ? settings::ResumeLevel::Size : settings::ResumeLevel::None;
    EXPECT_EQ(transfer::ChooseMode(s, c.remote), c.mode);
  }
}

}  // namespace
}  // namespace brimlet::xfer::server
