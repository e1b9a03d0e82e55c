#!/usr/bin/env bash
# Whole transfers as a user runs them: one `brimlet listen` (over its own
# etcd on free loopback ports) and one `brimlet xfer` upload per case, on
# loopback and through the lossy relay at 1 Gbit/s with 0 ms/0 %,
# 50 ms/1 %, 200 ms/1 % and 200 ms/5 % (the delay is the round trip, half
# each way; the loss is on the data direction). Each case moves one large
# file and a tree of small files, checks every byte by SHA-256 and prints
# goodput, retransmitted over data bytes and CPU seconds per GiB on each
# side. Nothing is asserted.
#
#   bench/transfer.sh [build folder]          # default build-release
#   TRANSFER_SIZE_MB=2048 TRANSFER_FILES=20000 CASES="loopback 50ms/1%" bench/transfer.sh
#
# TRANSFER_QUEUE sets the bytes the relay queues behind its rate limit.
# The default, 3125000 (25 ms at 1 Gbit/s), stands for the bottleneck
# buffer of a real long link: routers on such paths hold tens of
# milliseconds, commonly sized at a fraction of the round trip times the
# rate, and the session's delay-based controller settles with a standing
# queue of 7 ms (50 ms round trip) to 14 ms (200 ms) at 1 Gbit/s, which a
# shallower buffer cannot hold. TRANSFER_QUEUE=0 is the relay's own
# 256 KiB (2 ms at 1 Gbit/s), a shallow buffer; 6250000 is one round trip
# of 50 ms at 1 Gbit/s. TRANSFER_MTU (default 1500) is the link's MTU:
# the relay drops larger datagrams, so the hello finds the 1440-byte
# datagrams of a real link; without it (0) the peers, both on this host,
# use 16356-byte datagrams, eleven times fewer and larger than any real
# link carries. The relay's drops at its queue ("qdrop", datagrams)
# are printed beside the random losses ("ldrop").
# TRANSFER_FORWARD and TRANSFER_REVERSE add impairments of the relay's own
# form to each direction, e.g. TRANSFER_FORWARD=corrupt=0.02 (the data
# direction) or TRANSFER_REVERSE=loss=0.05 (the acknowledgement path);
# the forward's corrupted datagrams are printed in "ldrop" too.
# TRANSFER_ACTION=download moves the same data the other way: the daemon
# sends it from its share and `xfer` receives it into a second share. The
# case's loss, "qdrop", "ldrop" and TRANSFER_FORWARD then belong to the
# relay's reverse direction, which carries the data, and TRANSFER_REVERSE
# to the acknowledgement path; the CPU columns stay sending/receiving.
set -euo pipefail

BUILD=${1:-build-release}
EXE=$(realpath "$BUILD/brimlet")
RELAY=$(realpath "$BUILD/brimlet-relay")
SIZE_MB=${TRANSFER_SIZE_MB:-2048}
FILES=${TRANSFER_FILES:-20000}
CASES=${CASES:-"loopback 0ms/0% 50ms/1% 200ms/1% 200ms/5%"}
RATE=${TRANSFER_RATE:-1g}
QUEUE=${TRANSFER_QUEUE-3125000}
MTU=${TRANSFER_MTU-1500}
FWD_EXTRA=${TRANSFER_FORWARD:+,$TRANSFER_FORWARD}
REV_EXTRA=${TRANSFER_REVERSE:+,$TRANSFER_REVERSE}
ACTION=${TRANSFER_ACTION:-upload}
case $ACTION in upload | download) ;; *) echo "TRANSFER_ACTION: upload or download" >&2; exit 2 ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/brimlet-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port() {  # a free loopback port of the kind (tcp or udp)
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

cpu_of() {  # CPU seconds of a running process
  awk -v t="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); print ($12 + $13) / t }' "/proc/$1/stat"
}

# ---- the store and the daemon
cport=$(port tcp); pport=$(port tcp); hport=$(port tcp); uport=$(port udp)
etcd --name bench --data-dir "$work/etcd" \
  --listen-client-urls "http://127.0.0.1:$cport" --advertise-client-urls "http://127.0.0.1:$cport" \
  --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
  --initial-cluster "bench=http://127.0.0.1:$pport" --max-txn-ops 100000 \
  --max-request-bytes 104857600 >"$work/etcd.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$cport" endpoint health >/dev/null 2>&1 && break
  sleep 0.1
done

mkdir -p "$work/home" "$work/store/dst" "$work/src"
cat >"$work/home/brimlet.json" <<EOF
{"home":"$work/home","log_path":"$work/daemon.log","log_level":"warn",
 "endpoint":"127.0.0.1:$uport","http_endpoint":"127.0.0.1:$hport",
 "settings":{"db":{"type":"alien","timeout":"5s","endpoints":["http://127.0.0.1:$cport"]}}}
EOF
pass=bench-$RANDOM$RANDOM
(cd "$work/home" && "$EXE" admin -o -d "{\"id\":\"root\",\"password\":\"$pass\"}" >/dev/null)
(cd "$work/home" && exec "$EXE" listen) &
daemon=$!
pids+=($daemon)
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$hport/ping" >/dev/null 2>&1 && break
  sleep 0.1
done
api() { curl -sf -u "root:$pass" -H 'Brimlet-Mkdir: yes' -d "$2" "http://127.0.0.1:$hport/$1" >/dev/null; }
api storages "{\"id\":\"disk\",\"type\":\"block\",\"domain\":\"bench\",\"store\":{\"path\":\"$work/store\"}}"
api shares '{"id":"dst","storage":"disk","path":"dst","domain":"bench"}'
[ "$ACTION" = download ] && api shares '{"id":"got","storage":"disk","path":"got","domain":"bench"}'
token="Basic $(printf 'root:%s' "$pass" | base64 -w0)"

# ---- the data
head -c $((SIZE_MB << 20)) /dev/urandom >"$work/src/big"
python3 - "$work/src/small" "$FILES" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(os.urandom(512 + i % 1024))
EOF
sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-64); }
want_big=$(sha256sum <"$work/src/big" | cut -c1-64)
want_small=$(sums "$work/src/small")
bytes_small=$(du -sb --apparent-size "$work/src/small" | cut -f1)
if [ "$ACTION" = download ]; then
  # What the daemon sends: the same files, linked into its share.
  mkdir -p "$work/store/dst/from"
  ln "$work/src/big" "$work/store/dst/from/big"
  cp -al "$work/src/small" "$work/store/dst/from/small"
fi

printf '%-10s %-6s %12s %10s %9s %11s %11s %8s %8s %s\n' case data bytes "Gbit/s" "files/s" "retx/data" "cpu s/GiB" qdrop ldrop "send/recv, sha256"
relay=""
start_relay() {  # case: the relay for it, its address in $remote
  local c=$1
  relay=""
  if [ "$c" = loopback ]; then
    remote="127.0.0.1:$uport"
    return
  fi
  local delay=${c%/*} loss=${c#*/}
  loss=${loss%\%}
  local half=$(( ${delay%ms} / 2 ))ms
  local rport; rport=$(port udp)
  local q=""; [ "$QUEUE" != 0 ] && q=",queue=$QUEUE"
  [ "$MTU" != 0 ] && q="$q,mtu=$MTU"
  local data="delay=$half,loss=$(awk -v l="$loss" 'BEGIN{print l/100}'),rate=$RATE$q$FWD_EXTRA"
  local acks="delay=$half,rate=$RATE$q$REV_EXTRA"
  local fwd=$data rev=$acks
  [ "$ACTION" = download ] && { fwd=$acks; rev=$data; }
  "$RELAY" --listen "127.0.0.1:$rport" --target "127.0.0.1:$uport" \
    --forward "$fwd" --reverse "$rev" >"$work/relay.log" 2>&1 &
  relay=$!
  pids+=($relay)
  sleep 0.3
  remote="127.0.0.1:$rport"
}
stop_relay() {  # sets qdrop and ldrop from the relay's forward counts
  qdrop=-; ldrop=-
  [ -n "$relay" ] || return 0
  kill "$relay" 2>/dev/null || true
  wait "$relay" 2>/dev/null || true
  local way=forward; [ "$ACTION" = download ] && way=reverse
  local f; f=$(grep "^$way" "$work/relay.log" | tail -1)
  qdrop=$(sed -n 's/.*queue_dropped=\([0-9]*\).*/\1/p' <<<"$f")
  ldrop=$(sed -n 's/.* dropped=\([0-9]*\).*/\1/p' <<<"$f")
  local corrupted; corrupted=$(sed -n 's/.* corrupted=\([0-9]*\).*/\1/p' <<<"$f")
  [ -n "$corrupted" ] && [ -n "$ldrop" ] && ldrop=$((ldrop + corrupted))
  relay=""
}
run() {  # case, case name, source, label
  local c=$1 name=$2 src=$3 what=$4
  local remote
  start_relay "$c"
  local dst="$work/store/dst/$name-$what"
  local spec
  if [ "$ACTION" = download ]; then
    dst="$work/store/got/$name-$what"
    spec=$(printf '{"domain":"bench","spec":{"action":"download","remote_address":"%s","source":{"share":"dst","paths":["from/%s"],"token":"%s"},"dest":{"share":"got","path":"%s","token":"%s"}}}' \
      "$remote" "$what" "$token" "$name-$what" "$token")
  else
    spec=$(printf '{"domain":"bench","spec":{"action":"upload","remote_address":"%s","source":{"paths":["%s"]},"dest":{"share":"dst","path":"%s","token":"%s"}}}' \
      "$remote" "$src" "$name-$what" "$token")
  fi
  rm -rf "$dst"
  local d0 t0 t1 d1
  d0=$(cpu_of "$daemon")
  t0=$(date +%s.%N)
  local TIMEFORMAT='%U %S'
  local status=0
  { time (cd "$work/home" && "$EXE" xfer -s "$spec" >"$work/xfer.log" 2>&1); } 2>"$work/cpu" || status=$?
  t1=$(date +%s.%N)
  d1=$(cpu_of "$daemon")
  stop_relay
  local xcpu; xcpu=$(tail -1 "$work/cpu" | awk '{print $1 + $2}')
  local fp; fp=$(grep '"final progress"' "$work/xfer.log" | tail -1 || true)
  local data retx
  data=$(sed -n 's/.*"transferred_bytes":\([0-9]*\).*/\1/p' <<<"$fp"); data=${data:-0}
  retx=$(sed -n 's/.*"retransferred_bytes":\([0-9]*\).*/\1/p' <<<"$fp"); retx=${retx:-0}
  local got want total count=1
  if [ "$what" = big ]; then
    got=$(sha256sum <"$dst/big" 2>/dev/null | cut -c1-64 || true); want=$want_big
    total=$((SIZE_MB << 20))
  else
    got=$(sums "$dst/small" 2>/dev/null || true); want=$want_small
    total=$bytes_small; count=$FILES
  fi
  local ok=equal; [ "$got" = "$want" ] || ok="DIFFERENT (exit $status)"
  # Gone before the next case, so each writes into memory the last let go:
  # on a virtual machine a page the guest has not lately used can cost ten
  # times as much to fill, and the cases after the first would pay for
  # every earlier case's copy still held in the page cache.
  rm -rf "$dst"
  awk -v n="$name" -v w="$what" -v b="$total" -v c="$count" -v s="$t0" -v e="$t1" \
      -v d="$data" -v r="$retx" -v x="$xcpu" -v p0="$d0" -v p1="$d1" -v ok="$ok" \
      -v q="$qdrop" -v l="$ldrop" -v down="$([ "$ACTION" = download ] && echo 1 || echo 0)" 'BEGIN {
    secs = e - s; gib = b / 1073741824
    send = x / gib; recv = (p1 - p0) / gib
    if (down) { t = send; send = recv; recv = t }
    printf "%-10s %-6s %12.0f %10.3f %9.0f %11.4f %5.2f/%-5.2f %8s %8s %s\n", n, w, b, b * 8 / secs / 1e9,
           c / secs, (d > 0 ? r / d : 0), send, recv, q, l, ok }'
}

uptime
for c in $CASES; do
  name=${c//\//-}; name=${name//%/}
  run "$c" "$name" "$work/src/big" big
  run "$c" "$name" "$work/src/small" small
done
