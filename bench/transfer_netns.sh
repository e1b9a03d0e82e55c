#!/usr/bin/env bash
# One transfer across a veth link between two network namespaces, beside a
# TCP download (curl from nginx) over the same link. Node B runs
# `brimlet listen` with its embedded store; node A runs `brimlet xfer`
# (upload) against it. Both veth ends are shaped to RATE with htb. This
# kernel has no netem: the transfer's delay and loss come from the lossy
# relay on B's side of the link (the delay is the round trip, half each
# way; the loss is on the data direction); TCP gets the same loss from
# iptables' random drop on its data direction, and no added delay (no
# qdisc here can delay it), which the output says. Figures are printed,
# nothing is asserted. Needs root.
#
#   bench/transfer_netns.sh [build folder]          # default build-release
#   NETNS_SIZE_MB=1024 NETNS_CASES="0ms/0% 50ms/1%" RATE=1g bench/transfer_netns.sh
set -euo pipefail

BUILD=${1:-build-release}
EXE=$(realpath "$BUILD/brimlet")
RELAY=$(realpath "$BUILD/brimlet-relay")
SIZE_MB=${NETNS_SIZE_MB:-512}
CASES=${NETNS_CASES:-"50ms/1% 200ms/1%"}
RATE=${RATE:-1g}

if [ "$(id -u)" != 0 ]; then echo "transfer_netns: needs root for network namespaces; skipped"; exit 0; fi
for t in ip tc curl nginx; do
  command -v "$t" >/dev/null || { echo "transfer_netns: $t is missing; skipped"; exit 0; }
done
have_drop=true
command -v iptables >/dev/null || have_drop=false

tag=brb$$
A=${tag}a B=${tag}b VA=v${tag}a VB=v${tag}b
IPA=169.254.201.1 IPB=169.254.201.2
work=$(mktemp -d /tmp/brimlet-netns.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$A"
ip netns add "$B"
ip link add "$VA" netns "$A" type veth peer name "$VB" netns "$B"
ip -n "$A" addr add "$IPA/30" dev "$VA"
ip -n "$B" addr add "$IPB/30" dev "$VB"
for side in "$A:$VA" "$B:$VB"; do
  ns=${side%:*} dev=${side#*:}
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "$dev" up
  ip netns exec "$ns" tc qdisc add dev "$dev" root handle 1: htb default 10 r2q 10000
  ip netns exec "$ns" tc class add dev "$dev" parent 1: classid 1:10 htb rate "${RATE}bit"
done
inA() { ip netns exec "$A" "$@"; }
inB() { ip netns exec "$B" "$@"; }

# ---- node B: the daemon, its super user, a share
mkdir -p "$work/b/store" "$work/a" "$work/www"
cat >"$work/b/brimlet.json" <<EOF
{"home":"$work/b","log_path":"$work/b/daemon.log","log_level":"warn",
 "endpoint":"$IPB:55001","http_endpoint":"127.0.0.1:55000"}
EOF
(cd "$work/b" && exec ip netns exec "$B" "$EXE" listen) >"$work/b/out.log" 2>&1 &
daemon=$!
pids+=($daemon)
for _ in $(seq 300); do inB curl -sf http://127.0.0.1:55000/ping >/dev/null 2>&1 && break; sleep 0.1; done
pass=bench-$RANDOM$RANDOM
(cd "$work/b" && inB "$EXE" admin -o -d "{\"id\":\"root\",\"password\":\"$pass\"}" >/dev/null)
api() { inB curl -sf -u "root:$pass" -H 'Brimlet-Mkdir: yes' -d "$2" "http://127.0.0.1:55000/$1" >/dev/null; }
api storages "{\"id\":\"disk\",\"type\":\"block\",\"domain\":\"bench\",\"store\":{\"path\":\"$work/b/store\"}}"
api shares '{"id":"dst","storage":"disk","path":"dst","domain":"bench"}'
token="Basic $(printf 'root:%s' "$pass" | base64 -w0)"

# ---- the data, and nginx on B serving the same bytes
head -c $((SIZE_MB << 20)) /dev/urandom >"$work/www/big"
want=$(sha256sum <"$work/www/big" | cut -c1-64)
cat >"$work/nginx.conf" <<EOF
user root; daemon off; worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err;
events { worker_connections 64; }
http { access_log off; sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen $IPB:8080; root $work/www; } }
EOF
mkdir -p "$work/tmp"
inB nginx -c "$work/nginx.conf" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

printf '%-10s %-22s %10s %11s %s\n' case tool "Gbit/s" "retx/data" "note"
bytes=$((SIZE_MB << 20))
for c in $CASES; do
  delay=${c%/*}; loss=${c#*/}; loss=${loss%\%}
  half=$(( ${delay%ms} / 2 ))ms
  p=$(awk -v l="$loss" 'BEGIN{print l/100}')
  inB "$RELAY" --listen "$IPB:56001" --target "$IPB:55001" \
    --forward "delay=$half,loss=$p" --reverse "delay=$half" >"$work/relay.log" 2>&1 &
  relay=$!
  pids+=($relay)
  sleep 0.3
  name=${c//\//-}; name=${name//%/}
  spec=$(printf '{"domain":"bench","spec":{"action":"upload","remote_address":"%s","source":{"paths":["%s"]},"dest":{"share":"dst","path":"%s","token":"%s"},"settings":{"insecure_server":true}}}' \
    "$IPB:56001" "$work/www/big" "$name" "$token")
  t0=$(date +%s.%N)
  status=0
  (cd "$work/a" && inA "$EXE" xfer -s "$spec" >"$work/xfer.log" 2>&1) || status=$?
  t1=$(date +%s.%N)
  fp=$(grep '"final progress"' "$work/xfer.log" | tail -1 || true)
  data=$(sed -n 's/.*"transferred_bytes":\([0-9]*\).*/\1/p' <<<"$fp"); data=${data:-0}
  retx=$(sed -n 's/.*"retransferred_bytes":\([0-9]*\).*/\1/p' <<<"$fp"); retx=${retx:-0}
  got=$(sha256sum <"$work/b/store/dst/$name/big" 2>/dev/null | cut -c1-64 || true)
  ok="sha256 equal"; [ "$got" = "$want" ] || ok="sha256 DIFFERENT (exit $status)"
  awk -v n="$c" -v b="$bytes" -v s="$t0" -v e="$t1" -v d="$data" -v r="$retx" -v ok="$ok" 'BEGIN {
    printf "%-10s %-22s %10.3f %11.4f %s\n", n, "brimlet xfer", b * 8 / (e - s) / 1e9, (d > 0 ? r / d : 0), ok }'
  kill -9 "$relay" 2>/dev/null || true; wait "$relay" 2>/dev/null || true
  rm -rf "$work/b/store/dst/$name"

  # TCP on the same link: the loss on its data direction (B to A), no delay.
  note="no delay (no netem)"
  if $have_drop && [ "$p" != 0 ]; then
    inB iptables -A OUTPUT -o "$VB" -p tcp --sport 8080 -m statistic --mode random --probability "$p" -j DROP
  elif [ "$p" != 0 ]; then
    note="no delay, no loss (iptables missing)"
  fi
  t0=$(date +%s.%N)
  inA curl -sSf -o "$work/a/got" "http://$IPB:8080/big" || cat "$work/nginx.err" >&2
  t1=$(date +%s.%N)
  $have_drop && [ "$p" != 0 ] && inB iptables -F OUTPUT
  got=$(sha256sum <"$work/a/got" | cut -c1-64)
  [ "$got" = "$want" ] && note="$note, sha256 equal" || note="$note, sha256 DIFFERENT"
  awk -v n="$c" -v b="$bytes" -v s="$t0" -v e="$t1" -v note="$note" 'BEGIN {
    printf "%-10s %-22s %10.3f %11s %s\n", n, "curl from nginx (TCP)", b * 8 / (e - s) / 1e9, "-", note }'
  rm -f "$work/a/got"
done
