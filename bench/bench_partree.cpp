// The path tree and the rebuilder on their hot paths: paths filed per
// second by WritePP with four concurrent filers (one million files in a
// thousand folders), and content bytes per second through Rebuilder::Write
// with 1440-byte packets while a writer task takes the rebuilt blocks.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "db/progress.h"
#include "db/session.h"
#include "structs/attribute_head.h"
#include "xfer/partree/reloader.h"

namespace {

using namespace brimlet::xfer::partree;


void BM_WritePPFourFilers(benchmark::State& state) {
  constexpr int kFilers = 4, kFolders = 1000, kFiles = 1000000;
  FileInfoFields fields;
  fields.Mode = S_IFREG | 0644;
  fields.Size = fields.TotalSize = 4096;
  // One file info serves all paths, so the filers do not pay for a million of them.
  const FileInfoPtr fi = std::make_shared<StaticFileInfo>(fields);
  std::vector<std::vector<PathPair>> work(kFilers);
  for (int i = 0; i < kFiles; ++i) {
    PathPair pp;
    pp.Path = "/share/d" + std::to_string(i % kFolders) + "/file" + std::to_string(i);
    pp.SRC = "/srv" + pp.Path;
    pp.FI = fi;
    pp.Size = -1;
    pp.Blocksize = 1 << 20;
    // As 4 divides 1000, all files of a folder go to the same filer: files 5 and 1005 both lie in
    // d5 and both go to filer 1. Each filer thus has 250 folders to itself and changes folder with
    // every path.
    work[size_t(i % kFilers)].push_back(std::move(pp));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto batches = work;  // WritePP rewrites the paths it files
    auto tree = std::make_unique<Partree>();
    state.ResumeTiming();
    std::vector<std::thread> filers;
    for (auto& b : batches) {
      filers.emplace_back([&tree, &b] {
        for (auto& pp : b) tree->WritePP(pp);
        // Every filer closes the tree when its own batch is done, so Close is called four times,
        // possibly while others are still filing.
        tree->Close();
      });
    }
    for (auto& t : filers) t.join();
    // The check and the freeing of a million entries stay outside the measured time.
    state.PauseTiming();
    if (tree->TotalFiles() != kFiles) state.SkipWithError("files lost");
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["paths/s"] =
      benchmark::Counter(double(state.iterations()) * kFiles, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WritePPFourFilers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The id is stored in bytes 4 to 11, lowest byte first, whatever the machine's order: 258 gives 2,
// 1 and six zeros. Bytes 2 and 3 stay zero.
std::vector<uint8_t> Packet(uint8_t kind, int64_t id, std::span<const uint8_t> body) {
  std::vector<uint8_t> p(12);
  p[0] = 16;
  p[1] = kind;
  for (int i = 0; i < 8; ++i) p[4 + i] = uint8_t(uint64_t(id) >> (8 * i));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

void BM_RebuilderWrite1440(benchmark::State& state) {
  constexpr size_t kPacket = 1440, kBody = kPacket - 12;
  // 1428 * 700 = 999600 bytes, so no packet straddles two blocks. A file is 64 * 700 = 44800
  // content packets.
  constexpr int64_t kBlock = int64_t(kBody) * 700;  // about 1 MB, filled exactly
  constexpr int64_t kFileSize = kBlock * 64;        // 64 blocks per file
  const std::vector<uint8_t> content = [] {
    std::vector<uint8_t> c(kBody);
    for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(i * 31);
    return c;
  }();
  // Built once and written again and again, so that the loop measures the rebuilder and not the
  // making of packets. Its id stays 0; only the file heads are numbered, 0 to 3.
  const std::vector<uint8_t> content_packet = Packet(kBlockContent, 0, content);
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sess = std::make_shared<brimlet::db::Session>();
    sess->AD = brimlet::db::NewAD();
    auto pool = std::make_shared<BufferPool>(64);
    auto rb = std::make_shared<Rebuilder>(sess, std::make_shared<Partree>(), pool);
    // The writer's part: take rebuilt blocks, give their buffers back.
    std::thread writer([rb, pool] {
      BlockPtr b = rb->GetHead();
      // Waits for the next rebuilt block after b. A null result ends the thread, as the end block
      // does below.
      while ((b = rb->PopWaitByState(b, kStateRebuilt))) {
        if (b->Raw.capacity()) pool->TryPut(std::move(b->Raw));
        const bool end = b->IsEnd();
        rb->SetState(*b, kStateWritten);
        if (end) break;
      }
    });
    state.ResumeTiming();
    int64_t id = 0;
    for (int f = 0; f < 4; ++f) {
      const std::string part = "/file" + std::to_string(f);
      brimlet::structs::AttributeHead ah{.ID = f + 1, .Size = kFileSize, .Blocksize = kBlock,
                                         .TotalSize = kFileSize, .Part = part};
      rb->Write(Packet(kKindFile, id++, ah.Marshal()));
      for (int64_t done = 0; done < kFileSize; done += int64_t(kBody)) rb->Write(content_packet);
      bytes += kFileSize;
    }
    // Close has to come before the join, since the writer leaves its loop only at the end block or
    // on null. The join is timed, so the figure includes the writer catching up.
    rb->Close();
    writer.join();
  }
  state.SetBytesProcessed(bytes);
  // Content packets only; the four file heads of an iteration are not counted.
  state.counters["packets/s"] = benchmark::Counter(double(bytes) / double(kBody),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RebuilderWrite1440)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
