// Multiop transactions per second and their latency (p50, p99) through the
// client pool, with 1 and 16 threads, against a one-member etcd started on
// free loopback ports (see raw_multiop.h for the transaction).
#include "raw_multiop.h"

int main(int argc, char** argv) {
  return brimlet::bench::RunStoreBenchmarks("bench_kv", argc, argv);
}
