#!/usr/bin/env bash
# Side-by-side proxy benchmark: direct upstream, nginx (buffering on and
# off), HAProxy and agent, interleaved round-robin in one run.
#
#   bash bench/run.sh            # 3 repeats of 5 s per workload and target
#   DURATION=10 REPEATS=5 bash bench/run.sh
#
# Proxies run pinned to CPU 0, wrk and the upstream to CPU 1. Everything
# listens on 127.0.0.1 only; every process started here is stopped by pid.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
DURATION=${DURATION:-5}
REPEATS=${REPEATS:-3}

need=()
for p in wrk nginx-light haproxy; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi
bash "$root/scripts/setup.sh"
(cd "$root" && bash scripts/build.sh default)
AGENT="$root/build/default/agent"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 65536

UP=18080; NGX_BUF=18081; NGX_NOBUF=18082; HAP=18083; AGT=18084
mkdir -p "$work/www" "$work/logs"
head -c 100 /dev/zero | tr '\0' 'a' > "$work/www/100b"
head -c 65536 /dev/zero | tr '\0' 'b' > "$work/www/64k"
head -c 1048576 /dev/zero | tr '\0' 'c' > "$work/www/1m"
head -c 65536 /dev/zero | tr '\0' 'd' > "$work/body64k"

common_nginx="daemon off; master_process on; worker_processes 1; pid $work/PIDFILE; error_log $work/logs/NAME.err warn;
events { worker_connections 8192; }"

cat > "$work/upstream.conf" <<CONF
${common_nginx//NAME/upstream}
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 120s;
  client_body_temp_path $work/cbt; proxy_temp_path $work/pt; fastcgi_temp_path $work/ft; uwsgi_temp_path $work/ut; scgi_temp_path $work/st;
  server {
    listen 127.0.0.1:$UP backlog=4096;
    root $work/www;
    location /upload { client_max_body_size 2m; client_body_buffer_size 2m; return 200 "ok\n"; }
  }
}
CONF
sed -i "s|PIDFILE|upstream.pid|" "$work/upstream.conf"

proxy_nginx() {  # name port buffering
  cat > "$work/$1.conf" <<CONF
${common_nginx//NAME/$1}
http {
  access_log off; keepalive_requests 1000000; keepalive_timeout 120s;
  client_body_temp_path $work/cbt-$1; proxy_temp_path $work/pt-$1; fastcgi_temp_path $work/ft; uwsgi_temp_path $work/ut; scgi_temp_path $work/st;
  upstream up { server 127.0.0.1:$UP; keepalive 64; }
  server {
    listen 127.0.0.1:$2 backlog=4096;
    location / {
      client_max_body_size 2m;
      proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_buffering $3; proxy_request_buffering $3;
    }
  }
}
CONF
  sed -i "s|PIDFILE|$1.pid|" "$work/$1.conf"
}
proxy_nginx nginx-buf $NGX_BUF on
proxy_nginx nginx-nobuf $NGX_NOBUF off

cat > "$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn 20000
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend fe
  bind 127.0.0.1:$HAP
  default_backend be
backend be
  server s1 127.0.0.1:$UP
CONF

printf '{"routes": [{"Hostname": "bench.example", "Port": %d}]}\n' "$UP" > "$work/routes.json"

start() {  # cpu command...
  local cpu=$1; shift
  taskset -c "$cpu" "$@" > "$work/logs/$(basename "$1").$$.out" 2>&1 &
  pids+=($!)
  echo $!
}
upstream_pid=$(start 1 nginx -p "$work" -c "$work/upstream.conf")
declare -A pid
pid[nginx-buf]=$(start 0 nginx -p "$work" -c "$work/nginx-buf.conf")
pid[nginx-nobuf]=$(start 0 nginx -p "$work" -c "$work/nginx-nobuf.conf")
pid[haproxy]=$(start 0 haproxy -f "$work/haproxy.cfg")
pid[agent]=$(start 0 "$AGENT" -listen "127.0.0.1:$AGT" -db "$work/routes.json")
pid[direct]=$upstream_pid
sleep 1
declare -A port=([direct]=$UP [nginx-buf]=$NGX_BUF [nginx-nobuf]=$NGX_NOBUF [haproxy]=$HAP [agent]=$AGT)
targets=(direct nginx-buf nginx-nobuf haproxy agent)

cat > "$work/post.lua" <<LUA
local f = io.open("$work/body64k", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

# name path connections extra-wrk-args
workloads=(
  "small|/100b|50|"
  "64k|/64k|50|"
  "1m|/1m|50|"
  "close|/100b|50|-H Connection:close"
  "post64k|/upload|50|-s $work/post.lua"
  "c1000|/100b|1000|"
)

# Sum of the RSS (KiB) of a process and its children.
rss() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo $total
}

results="$work/results.tsv"
: > "$results"
for rep in $(seq 1 "$REPEATS"); do
  for w in "${workloads[@]}"; do
    IFS='|' read -r name path conns extra <<< "$w"
    for t in "${targets[@]}"; do
      # shellcheck disable=SC2086
      out=$(timeout $((DURATION + 30)) taskset -c 1 wrk -t1 -c"$conns" -d"${DURATION}s" --timeout 10s --latency \
              -H "Host: bench.example" $extra "http://127.0.0.1:${port[$t]}$path" 2>&1 || true)
      r=$(rss "${pid[$t]}")
      printf '%s\t%s\t%s\t%s\n' "$name" "$t" "$r" "$(echo "$out" | tr '\n' '\v')" >> "$results"
      echo "rep $rep $name $t done" >&2
    done
  done
done

/usr/bin/python3 "$root/bench/report.py" "$results"
