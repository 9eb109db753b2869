# shellcheck shell=bash
# The peer proxies the benchmarks compare the agent with, sourced by run.sh
# and instr.sh: nginx (with and without buffering) and HAProxy, configured
# alike (one worker, kept-alive upstream connections, the same headers set).
#
#   write_nginx_proxy DIR NAME PORT UPSTREAM_PORT BUFFERING KEEPALIVE MASTER
#     writes DIR/NAME.conf: nginx listening on 127.0.0.1:PORT, proxying to
#     127.0.0.1:UPSTREAM_PORT with proxy_buffering BUFFERING (on|off),
#     keeping at most KEEPALIVE idle upstream connections; MASTER (on|off)
#     is nginx's master_process (off: one process, as under callgrind).
#   write_haproxy DIR PORT UPSTREAM_PORT
#     writes DIR/haproxy.cfg: one thread, server connections reused.
write_nginx_proxy() {
  local dir=$1 name=$2 port=$3 up=$4 buffering=$5 keepalive=$6 master=$7
  mkdir -p "$dir/logs"
  cat > "$dir/$name.conf" <<CONF
daemon off; master_process $master; worker_processes 1; pid $dir/$name.pid; error_log $dir/logs/$name.err warn;
events { worker_connections 8192; }
http {
  access_log off; keepalive_requests 1000000; keepalive_timeout 120s;
  client_body_temp_path $dir/cbt-$name; proxy_temp_path $dir/pt-$name; fastcgi_temp_path $dir/ft; uwsgi_temp_path $dir/ut; scgi_temp_path $dir/st;
  upstream up { server 127.0.0.1:$up; keepalive $keepalive; }
  server {
    listen 127.0.0.1:$port backlog=4096;
    location / {
      client_max_body_size 2m;
      proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_buffering $buffering; proxy_request_buffering $buffering;
    }
  }
}
CONF
}

write_haproxy() {
  local dir=$1 port=$2 up=$3
  cat > "$dir/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn 8000
defaults
  mode http
  maxconn 8000
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  http-reuse always
frontend fe
  bind 127.0.0.1:$port
  default_backend be
backend be
  server s1 127.0.0.1:$up
CONF
}
