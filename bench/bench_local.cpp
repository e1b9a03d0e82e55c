// The local back-end's data path on a temporary folder (BRIMLET_BENCH_DIR,
// else the system's temporary folder): finder and reader over many small
// files and over a few large ones, beside a raw getdents64 + lstat walk and
// raw preads of the same files, and the writer beside raw pwrites.
// Counters: bytes/s, files/s, CPU seconds per GiB, peak RSS (MiB).
// BRIMLET_BENCH_FILES (default 20000, in folders of 1000) and
// BRIMLET_BENCH_BIG_MB (default 256, four such files) size the trees.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "db/progress.h"
#include "db/session.h"
#include "db/share.h"
#include "db/storage.h"
#include "structs/attribute_head.h"
#include "xfer/local/local.h"
#include "xfer/partree/reloader.h"
#include "xfer/utils/utils.h"

namespace {

using namespace brimlet;
using namespace brimlet::xfer;

// An unset or empty variable gives def. Otherwise atoll reads the leading digits, so "500" gives
// 500 and text without a leading number gives 0.
int64_t EnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

// User plus system CPU time of the whole process, in seconds. It has to be process-wide because
// the finder, reader and writer may work on threads other than the benchmark's own. For example, 1
// s 500000 us of user time and 0 s 250000 us of system time give 1.75.
struct Usage {
  double cpu = 0;
  static Usage Now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
            double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6};
  }
};

// Linux gives ru_maxrss in KiB, hence the division by 1024. It is the high-water mark of the
// process and never falls, so a benchmark also reports any higher peak left by the set-up or by
// benchmarks that ran before it.
double PeakRSSMiB() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_maxrss) / 1024.0;
}

// The generated trees, made once per run.
struct Trees {
  // The process id in the name keeps runs that go on at the same time out of each other's trees.
  std::string root;
  int64_t files, big_mb;
  Trees() {
    const char* base = std::getenv("BRIMLET_BENCH_DIR");
    root = std::string(base && *base ? base : "/tmp") + "/brimlet-bench-local-" +
           std::to_string(getpid());
    files = EnvInt("BRIMLET_BENCH_FILES", 20000);
    big_mb = EnvInt("BRIMLET_BENCH_BIG_MB", 256);
    // The last folder has the same name as the share's ID in Backend.
    std::filesystem::create_directories(root + "/share/.brimlet/s1");
    // Large enough for the longest small file: sizes run from 2048 to 2048 + 2047 = 4095 bytes and
    // repeat every 2048 files.
    std::string buf(4096, 'x');
    for (int64_t i = 0; i < files; ++i) {
      const std::string dir = root + "/share/small/d" + std::to_string(i / 1000);
      // Files 0, 1000, 2000 and so on each open a new folder, so a folder exists before its first
      // file is created.
      if (i % 1000 == 0) std::filesystem::create_directories(dir);
      const int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      (void)!::write(fd, buf.data(), 2048 + size_t(i % 2048));
      ::close(fd);
    }
    std::filesystem::create_directories(root + "/share/big");
    std::string mb(1 << 20, 'y');
    for (int f = 0; f < 4; ++f) {
      const int fd = ::open((root + "/share/big/b" + std::to_string(f)).c_str(),
                            O_WRONLY | O_CREAT, 0644);
      // Written in 1 MiB pieces: with the default of 256, the four files take 1 GiB of disk.
      for (int64_t m = 0; m < big_mb; ++m) (void)!::write(fd, mb.data(), mb.size());
      ::close(fd);
    }
    // A second root for the write benchmarks, laid out like the first, so that their output never
    // lands among the files being read.
    std::filesystem::create_directories(root + "/dst/share/.brimlet/s1");
  }
  // The one instance is static in T(), so the trees are removed when the program exits normally.
  ~Trees() { std::filesystem::remove_all(root); }
};

// Every benchmark calls it before its clock starts: made inside the first
// timed iteration, the trees' writing (a GiB and more) was counted as that
// benchmark's reading.
Trees& T() {
  static Trees t;
  return t;
}

// A fresh storage, share and session for each pass. The session's progress counters therefore
// start anew, and a pass can take its byte count straight from them. Share paths lie below root +
// "/share": the source "small" stands for root/share/small.
struct Backend {
  std::shared_ptr<db::Storage> storage = std::make_shared<db::Storage>();
  std::shared_ptr<db::Share> share = std::make_shared<db::Share>();
  std::shared_ptr<db::Session> session = std::make_shared<db::Session>();
  std::shared_ptr<local::LocalStorage> st;
  explicit Backend(const std::string& root) {
    storage->StoreType = settings::StorageTypeEnum::Block;
    storage->Store = db::LocalStorage{root, {}};
    share->ID = "s1";
    share->Path = "share";
    session->AD = db::NewAD();
    session->Spec = std::make_shared<db::Spec>();
    session->Spec->Dest.Path = "/";
    session->ID = "se.B.0";
    session->TransferID = "B";
    st = *local::LocalStorage::New({storage, share, session, std::make_shared<storage::ReportQueue>()});
  }
};

// Finder and reader over one source path; every read block is released
// as if the peer had it. Returns the bytes read.
int64_t FindAndRead(const std::string& path) {
  Backend b(T().root);
  b.session->Spec->Source.Paths = {path};
  auto tree = std::make_shared<partree::Partree>();
  auto list = std::make_shared<storage::PathList>(
      2, size_t(settings::GetMinInt64("NumberofFinders", {b.storage->Settings, b.share->Settings})));
  utils::PopPaths(*list, *b.session, true, b.st->GetCD());
  auto finder = b.st->GetFinder();
  finder->Work(list, tree);
  // The reloader, the reader and the loop below share this pool, so a buffer given back by the
  // loop can serve a later read.
  auto pool = std::make_shared<partree::BufferPool>(64);
  auto rl = std::make_shared<partree::Reloader>(b.session, tree->Ranges(), pool);
  auto reader = b.st->GetReader();
  reader->Work(rl, 0, pool);
  partree::BlockPtr cur = rl->GetHead();
  int64_t id = 0;
  // Plays the sender: asks for more blocks, takes the next read block after cur and releases it.
  // When none is ready it sleeps 200 us instead of spinning, which would add to the CPU figure.
  // Only the end block leaves the loop.
  for (;;) {
    rl->Reload(256 << 20, 0);
    partree::BlockPtr blk = rl->PopByState(cur, partree::kStateRead);
    if (!blk) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // Each block counts as one packet: the first gets ids 0 to 1, the second 1 to 2, HighID being
    // exclusive.
    blk->LowID = id;
    blk->HighID = ++id;
    // A block without an allocated buffer has nothing to give back.
    if (blk->Raw.capacity()) pool->TryPut(std::move(blk->Raw));
    // Both flags are set in one step, since nothing is sealed or sent here.
    rl->SetState(*blk, partree::kStateSealed | partree::kStateAcked);
    // Gets the LowID of the block just released: 0 after the first block, 1 after the second.
    rl->Reap(id - 1);
    cur = blk;
    // Tested last, so that the end block is released like the others.
    if (blk->IsEnd()) break;
  }
  return b.session->AD->ProgressBar.ReadBytes.load();
}

void Report(benchmark::State& state, int64_t bytes, int64_t files, double cpu) {
  const double gib = double(bytes) / double(1 << 30);
  state.counters["bytes/s"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
  state.counters["files/s"] = benchmark::Counter(double(files), benchmark::Counter::kIsRate);
  // Already a quotient, so unlike the two rates it is not divided by time: 2 CPU seconds over 4
  // GiB give 0.5. A pass without bytes reports 0 instead of dividing by zero.
  state.counters["cpu_s/GiB"] = gib > 0 ? cpu / gib : 0;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}

void BM_FindReadSmall(benchmark::State& state) {
  T();
  int64_t bytes = 0, files = 0;
  const Usage u0 = Usage::Now();
  for (auto _ : state) {
    bytes += FindAndRead("small");
    // Taken from the size of the tree, not counted by the finder.
    files += T().files;
  }
  Report(state, bytes, files, Usage::Now().cpu - u0.cpu);
}

// The same walk with getdents64 and lstat, and a pread of every file.
void BM_RawWalkReadSmall(benchmark::State& state) {
  T();
  int64_t bytes = 0, files = 0;
  const Usage u0 = Usage::Now();
  std::vector<char> dents(1 << 16);
  // 64 KiB holds any of the generated small files, so one pread per file is enough.
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    // Folders still to be walked, used as a stack: subfolders found on the way are pushed and the
    // newest is taken first.
    std::vector<std::string> dirs = {T().root + "/share/small"};
    while (!dirs.empty()) {
      const std::string d = dirs.back();
      dirs.pop_back();
      const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, dents.data(), dents.size());
        // 0 marks the end of the folder and a negative value an error; both end this folder.
        if (n <= 0) break;
        for (long at = 0; at < n;) {
          auto* e = reinterpret_cast<struct dirent64*>(dents.data() + at);
          // Records differ in length. The step is taken before the checks below, so that their
          // continue cannot stay on the same entry.
          at += e->d_reclen;
          // Following these two would walk the same folders for ever.
          if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
          struct stat st;
          // Relative to the open folder and without following links, which makes it an lstat.
          if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          if (S_ISDIR(st.st_mode)) {
            dirs.push_back(d + "/" + e->d_name);
            continue;
          }
          const int f = ::openat(fd, e->d_name, O_RDONLY);
          bytes += ::pread(f, buf.data(), size_t(st.st_size), 0);
          ::close(f);
          ++files;
        }
      }
      ::close(fd);
    }
  }
  Report(state, bytes, files, Usage::Now().cpu - u0.cpu);
}

void BM_FindReadLarge(benchmark::State& state) {
  T();
  int64_t bytes = 0;
  const Usage u0 = Usage::Now();
  for (auto _ : state) bytes += FindAndRead("big");
  Report(state, bytes, 0, Usage::Now().cpu - u0.cpu);
}

void BM_RawPreadLarge(benchmark::State& state) {
  T();
  int64_t bytes = 0;
  const Usage u0 = Usage::Now();
  std::vector<char> buf(16 << 20);
  for (auto _ : state) {
    for (int f = 0; f < 4; ++f) {
      const int fd = ::open((T().root + "/share/big/b" + std::to_string(f)).c_str(), O_RDONLY);
      const int64_t size = int64_t(T().big_mb) << 20;
      // With 16 MiB per pread, a file of 256 MiB takes 16 calls.
      for (int64_t at = 0; at < size; at += int64_t(buf.size())) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n <= 0) break;
        bytes += n;
      }
      ::close(fd);
    }
  }
  Report(state, bytes, 0, Usage::Now().cpu - u0.cpu);
}

// The writer over one large file arriving in 1 MiB blocks.
void BM_WriteLarge(benchmark::State& state) {
  T();
  // Sixteen packets of 64 KiB fill one block.
  const int64_t size = T().big_mb << 20, block = 1 << 20, packet = 64 << 10;
  std::vector<uint8_t> content(size_t(packet), 'z');
  int64_t bytes = 0;
  const Usage u0 = Usage::Now();
  for (auto _ : state) {
    Backend b(T().root + "/dst");
    auto pool = std::make_shared<partree::BufferPool>(64);
    auto rb = std::make_shared<partree::Rebuilder>(b.session, std::make_shared<partree::Partree>(),
                                                   pool);
    auto w = b.st->GetWriter();
    // The writer is started before the first packet, so it can take blocks while later ones are
    // still being rebuilt.
    w->Work(rb, partree::kStateRebuilt, pool);
    int64_t id = 0;
    // A 12-byte packet header: 16, the kind, two zero bytes, then the id in the machine's byte
    // order. Ids rise by one per call, so the file's head has id 0 and the first content packet id
    // 1.
    auto header = [&](uint8_t kind) {
      std::vector<uint8_t> p(12);
      p[0] = 16;
      p[1] = kind;
      const int64_t v = id++;
      std::memcpy(p.data() + 4, &v, 8);
      return p;
    };
    auto h = header(partree::kKindFile);
    structs::AttributeHead{.ID = 1, .Size = size, .Blocksize = block, .TotalSize = size,
                           .Part = "/w"}.MarshalTo(h);
    (void)rb->Write(h);
    std::vector<uint8_t> p;
    for (int64_t at = 0; at < size; at += packet) {
      p = header(partree::kBlockContent);
      p.insert(p.end(), content.begin(), content.end());
      (void)rb->Write(p);
    }
    // The order matters: the input is closed, then the writer finishes, and only then is the count
    // of written bytes read.
    rb->Close();
    w->Finish();
    bytes += b.session->AD->ProgressBar.WrittenBytes.load();
  }
  Report(state, bytes, 0, Usage::Now().cpu - u0.cpu);
}

void BM_RawPwriteLarge(benchmark::State& state) {
  T();
  const int64_t size = T().big_mb << 20, block = 1 << 20;
  std::vector<char> buf(size_t(block), 'z');
  int64_t bytes = 0;
  const Usage u0 = Usage::Now();
  for (auto _ : state) {
    // O_TRUNC makes every iteration write a file that starts empty.
    const int fd = ::open((T().root + "/dst/raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t at = 0; at < size; at += block) bytes += ::pwrite(fd, buf.data(), buf.size(), at);
    ::close(fd);
  }
  Report(state, bytes, 0, Usage::Now().cpu - u0.cpu);
}

// Wall-clock time is used here and below because work done on other threads would not show in the
// benchmark thread's CPU time. An iteration is a full pass over the data, so a small fixed number
// is run.
BENCHMARK(BM_FindReadSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawWalkReadSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FindReadLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawPreadLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_WriteLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_RawPwriteLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
