# shellcheck shell=bash
# The benchmarks' upstream, sourced by run.sh and count.sh: an nginx that
# serves the test files and answers the POST workload.
#
#   write_upstream DIR PORT
#
# writes DIR/www/{100b,64k,1m}, DIR/body64k (the POST body), DIR/post.lua
# (the wrk script that POSTs it) and DIR/upstream.conf (nginx listening on
# 127.0.0.1:PORT, pid and logs in DIR).
write_upstream() {
  local dir=$1 port=$2
  mkdir -p "$dir/www" "$dir/logs"
  head -c 100 /dev/zero | tr '\0' 'a' > "$dir/www/100b"
  head -c 65536 /dev/zero | tr '\0' 'b' > "$dir/www/64k"
  head -c 1048576 /dev/zero | tr '\0' 'c' > "$dir/www/1m"
  head -c 65536 /dev/zero | tr '\0' 'd' > "$dir/body64k"
  cat > "$dir/post.lua" <<LUA
local f = io.open("$dir/body64k", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
  cat > "$dir/upstream.conf" <<CONF
daemon off; master_process on; worker_processes 1; pid $dir/upstream.pid; error_log $dir/logs/upstream.err warn;
events { worker_connections 8192; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 120s;
  client_body_temp_path $dir/cbt; proxy_temp_path $dir/pt; fastcgi_temp_path $dir/ft; uwsgi_temp_path $dir/ut; scgi_temp_path $dir/st;
  server {
    listen 127.0.0.1:$port backlog=4096;
    root $dir/www;
    location /upload { client_max_body_size 2m; client_body_buffer_size 2m; return 200 "ok\n"; }
  }
}
CONF
}
