#!/usr/bin/env bash
# Bounded soak of the built agent: wrk on keep-alive and on new connections
# plus WebSocket tunnels opened and closed in a loop, all through the agent
# to loopback upstreams. Samples the agent's RSS and open descriptors, and
# fails on any non-2xx response, socket error, failed tunnel, crash, RSS
# growth after warm-up, or descriptors left open after the load.
#
#   bash scripts/soak.sh            # 600 s
#   bash scripts/soak.sh 60         # what CI runs
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_TOTAL=${1:-600}
bash "$root/scripts/setup.sh"
(cd "$root" && bash scripts/build.sh default)
AGENT="$root/build/default/agent"

# shellcheck source=scripts/scratch.sh
. "$root/scripts/scratch.sh"
ulimit -n "$(ulimit -Hn)"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
UP=$(free_port); WS=$(free_port); AGT=$(free_port)

mkdir -p "$work/www" "$work/logs"
head -c 100 /dev/zero | tr '\0' 'a' > "$work/www/100b"
chmod -R a+rX "$work/www"
cat > "$work/upstream.conf" <<CONF
daemon off; worker_processes 1; pid $work/upstream.pid; error_log $work/logs/upstream.err warn;
events { worker_connections 8192; }
http {
  access_log off; keepalive_requests 1000000; keepalive_timeout 5s;
  client_body_temp_path $work/cbt; proxy_temp_path $work/pt; fastcgi_temp_path $work/ft;
  uwsgi_temp_path $work/ut; scgi_temp_path $work/st;
  server { listen 127.0.0.1:$UP backlog=4096; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/upstream.conf" & pids+=($!)
/usr/bin/python3 "$root/tests/e2e/ws_peer.py" server "$WS" > "$work/logs/ws.out" 2>&1 & pids+=($!)
printf '{"routes": [{"Hostname": "soak.example", "Port": %d}, {"Hostname": "ws.example", "Port": %d}]}\n' \
  "$UP" "$WS" > "$work/routes.json"
"$AGENT" -listen "127.0.0.1:$AGT" -db "$work/routes.json" 2> "$work/logs/agent.err" & agent=$!
pids+=($agent)
for _ in $(seq 100); do
  (echo > "/dev/tcp/127.0.0.1/$AGT") 2>/dev/null && (echo > "/dev/tcp/127.0.0.1/$WS") 2>/dev/null && break
  sleep 0.1
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$agent/status"; }
fds() { ls "/proc/$agent/fd" | wc -l; }
fd_base=$(fds)
printf 'wrk.headers["Connection"] = "close"\n' > "$work/close.lua"

# Warm-up: one tenth of the time (at least 5 s), then the measured load.
warm=$(( SECONDS_TOTAL / 10 > 5 ? SECONDS_TOTAL / 10 : 5 ))
wrk -t1 -c50 -d"${warm}s" -H "Host: soak.example" "http://127.0.0.1:$AGT/100b" > /dev/null
rss_warm=$(rss)

run=$(( SECONDS_TOTAL - warm ))
wrk -t1 -c64 -d"${run}s" --timeout 10s -H "Host: soak.example" "http://127.0.0.1:$AGT/100b" > "$work/keepalive.txt" 2>&1 &
w1=$!
wrk -t1 -c16 -d"${run}s" --timeout 10s -H "Host: soak.example" -s "$work/close.lua" "http://127.0.0.1:$AGT/100b" > "$work/close.txt" 2>&1 &
w2=$!
/usr/bin/python3 "$root/scripts/soak.py" "$AGT" ws.example "$run" > "$work/ws.txt" 2>&1 &
w3=$!
samples=()
for _ in $(seq 1 $(( run / 5 ))); do
  sleep 5
  samples+=("$(rss)")
done
fail=0
wait $w1 || fail=1
wait $w2 || fail=1
wait $w3 || fail=1
rss_end=$(rss)
# Pooled upstream connections close after the upstream's 5 s keep-alive time-out.
sleep 10
fd_end=$(fds)

report() {  # name file
  local reqs non2xx sockerr
  reqs=$(awk '/requests in/ {print $1}' "$2")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$2"); non2xx=${non2xx:-0}
  sockerr=$(grep -o 'Socket errors:.*' "$2" || true)
  echo "$1: requests=$reqs non2xx=$non2xx ${sockerr:-socket errors: none}"
  if [ "$non2xx" != "0" ] || [ -n "$sockerr" ] || [ -z "$reqs" ]; then fail=1; fi
}
echo "soak: ${SECONDS_TOTAL}s (warm-up ${warm}s)"
report "keep-alive (64 conns)" "$work/keepalive.txt"
report "new connection per request (16 conns)" "$work/close.txt"
cat "$work/ws.txt"
echo "agent RSS KiB: after warm-up $rss_warm, samples ${samples[*]}, end $rss_end"
echo "agent descriptors: before $fd_base, after the load $fd_end"
if ! kill -0 "$agent" 2>/dev/null; then echo "agent died"; fail=1; fi
# Flat: with every kind of load running (the first sample), RSS ends within
# 10% and 2 MiB of that level.
first=${samples[0]:-$rss_warm}
limit=$(( first + first / 10 + 2048 ))
if [ "$rss_end" -gt "$limit" ]; then echo "RSS grew past $limit KiB"; fail=1; fi
if [ "$fd_end" -gt "$fd_base" ]; then
  echo "descriptors not back to the baseline:"
  ls -l "/proc/$agent/fd"
  fail=1
fi
# When wrk stops, the requests it had in flight lose their client: those log
# "error=context canceled" by design. Any other line is a failure.
if grep -v -e "reverse proxy listening" -e "error=context canceled$" "$work/logs/agent.err" | grep -q .; then
  echo "agent log:"; cat "$work/logs/agent.err"; fail=1
fi
[ "$fail" = 0 ] && echo "soak passed" || { echo "soak FAILED"; exit 1; }
