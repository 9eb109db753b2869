#!/usr/bin/env bash
# Checks the Debian package under a real systemd: bootstraps a Debian 12 root
# (debootstrap from the machine's Debian mirror, cached under
# build/service-root/), boots a throw-away copy of it with systemd-nspawn -b
# on a private network, installs agent_<version>_amd64.deb ct it and checks,
# with a client loop running inside the container (scripts/service_peer.py):
#   - the socket and the service active after installation;
#   - route changes, each followed by "systemctl restart agent", five ct a
#     row and then ten 0.5 s apart: no request refused, reset or failed, the
#     listening socket the same one throughout;
#   - an open tunnel (WebSocket-style) through three restarts: every line
#     echoed in order; a stop and a start then ends it;
#   - apt-get install --reinstall: the same, and the service restarted;
#   - an admin's disable, or mask, kept through a reinstall;
#   - a route file that does not load: the port stays open, the service
#     retries at its interval and logs each failure, and once the file is
#     fixed the next try serves (a request sent meanwhile included) without
#     reset-failed;
#   - another port: both units changed, the socket restarted, then the
#     service restarted on the new socket;
#   - purge: no unit, no /var/lib/agent, the port closed.
# Where systemd-nspawn cannot boot a container it says why and exits 0
# (skipped). It tests agent_<version>_amd64.deb in the top folder
# (scripts/package.sh, which scripts/package_check.sh runs), and builds it
# first only when there is none.
# Environment: DEBIAN_MIRROR overrides the mirror; KEEP_ROOT=1 keeps the
# container's log ct build/service-root/ after a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

skip() {
  echo "service test: skipped: $*"
  exit 0
}
say() { echo "service test: $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap and systemd-nspawn)"
bash scripts/setup.sh debootstrap systemd-container >/dev/null
[ -d /sys/fs/cgroup ] || skip "no cgroup file system at /sys/fs/cgroup"

deb=$(ls agent_*_amd64.deb 2>/dev/null | head -1 || true)
if [ -z "$deb" ]; then
  bash scripts/package.sh >/dev/null
  deb=$(ls agent_*_amd64.deb | head -1)
fi

# The Debian mirror the machine's apt uses (its bookworm entry), so that
# every package comes from Debian's archive.
mirror=${DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^deb / {for (i = 2; i < NF; i++) if ($i ~ /^https?:/) {if ($(i + 1) == "bookworm") print $i; break}}
         /^URIs:/ {for (i = 2; i <= NF; i++) if ($i ~ /^https?:.*\/debian\/?$/) print $i}' | head -1 || true)
fi
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

# The root holds systemd and the package's dependencies (their first
# alternatives), so that installing the package needs no network: apt then
# fails on a dependency that the archive did not provide.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | awk -F'|' 'NF {split($1, a, " "); print a[1]}')
include=$(printf '%s\n' systemd systemd-sysv dbus python3-minimal $deps | sort -u | paste -sd, -)
cache="$top/build/service-root"
base="$cache/bookworm-$(printf '%s %s' "$mirror" "$include" | sha256sum | cut -c1-12)"
if [ ! -e "$base/.complete" ]; then
  say "bootstrapping Debian 12 from $mirror into ${base#"$top"/}"
  # Roots for other dependencies or mirrors are not used again.
  rm -rf "$cache"/bookworm-*
  mkdir -p "$cache"
  if ! debootstrap --variant=minbase --include="$include" bookworm "$base.new" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log" >&2
    echo "service test: debootstrap failed (log: build/service-root/debootstrap.log)" >&2
    exit 1
  fi
  # No login prompts in the container.
  rm -f "$base.new/etc/systemd/system/getty.target.wants/"*
  touch "$base.new/.complete"
  mv "$base.new" "$base"
fi

work=$(mktemp -d)
nspawn_pid=
leader=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    if [ -n "$leader" ]; then
      nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
      for _ in $(seq 200); do
        kill -0 "$nspawn_pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      # It did not stop within 20 s: killed, its copy of the root goes too.
      kill -KILL "$nspawn_pid" 2>/dev/null || true
      [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
      wait "$nspawn_pid" 2>/dev/null || true
      rm -rf "$cache"/.#machine.* "$cache"/.#.#machine.*
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cp "$deb" "$work/agent.deb"
cp scripts/service_peer.py "$work/"

# --ephemeral: a copy of the root, removed when the container stops, so
# that the cached root stays as bootstrapped. --private-network: the
# container's port 8080 is its own, and every client runs inside it.
systemd-nspawn --quiet --ephemeral --private-network --register=no --keep-unit \
  --console=passive --bind-ro="$work:/mnt/test" -D "$base" -M agent-service-test -b \
  >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!

# The container's init is the nspawn process's child.
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  for child in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ] && leader=$child
  done
  [ -n "$leader" ] && break
  sleep 0.1
done
if [ -z "$leader" ]; then
  reason=$(tr '\n' ' ' <"$work/nspawn.log")
  nspawn_pid=
  skip "systemd-nspawn did not boot a container here: ${reason:-no init started}"
fi

ct() {
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# Its manager answers on the bus once it is up; then it says when the boot
# is over.
for _ in $(seq 300); do
  state=$(ct timeout 60 systemctl is-system-running --wait 2>&1 || true)
  [[ "$state" == *"Failed to connect to bus"* ]] || break
  sleep 0.1
done
case "$state" in
running | degraded) ;;
*) skip "the container's systemd did not finish booting ($state)" ;;
esac

fail() {
  echo "service test: FAIL: $*" >&2
  ct systemctl --no-pager status agent.socket agent.service >&2 || true
  ct journalctl --no-pager -n 40 -u agent.socket -u agent.service >&2 || true
  exit 1
}
expect() { # expect WHAT WANT COMMAND...: the command's output is WANT
  local what=$1 want=$2 got
  shift 2
  got=$(ct "$@" 2>&1 || true)
  [ "$got" = "$want" ] || fail "$what: '$got', not '$want'"
}
apt_deb() { ct apt-get -q -y --no-install-recommends -o Dpkg::Use-Pty=0 "$@" >>"$work/apt.log" 2>&1 || fail "apt-get $*: $(tail -5 "$work/apt.log")"; }
# The inode of the socket listening on port ${1:-8080}, or nothing.
listener() {
  ct awk -v port="$(printf ':%04X' "${1:-8080}")" '$4 == "0A" && substr($2, length($2) - 4) == port {print $10}' \
    /proc/net/tcp /proc/net/tcp6
}
main_pid() { ct systemctl show -P MainPID agent.service; }
routes=/var/lib/agent/routes.json
peer="python3 /mnt/test/service_peer.py"

load_pid=
start_load() {
  ct rm -f /run/load.stop
  ct $peer load 8080 shop.example /run/load.stop >"$work/load.out" 2>&1 &
  load_pid=$!
  sleep 1
}
# stop_load PHASE: stops the client loop; every request served, none refused,
# reset or failed.
stop_load() {
  sleep 1
  ct touch /run/load.stop
  wait "$load_pid" || fail "$1: the client loop failed: $(cat "$work/load.out")"
  local counts
  counts=$(head -1 "$work/load.out")
  [[ "$counts" =~ ^ok=[1-9][0-9]*\ refused=0\ reset=0\ failed=0$ ]] || fail "$1: $(cat "$work/load.out")"
  say "$1: ok ($counts)"
}

# Installation.
apt_deb install /mnt/test/agent.deb
expect "agent.socket after installation" active systemctl is-active agent.socket
expect "agent.service after installation" active systemctl is-active agent.service
expect "units enabled" $'enabled\nenabled' systemctl is-enabled agent.socket agent.service
expect "state directory" "agent agent 750" stat -c '%U %G %a' /var/lib/agent
expect "manual page" /usr/share/man/man8/agent.8.gz ls /usr/share/man/man8/agent.8.gz
say "install: ok"

# The upstream runs as a unit of the container's own, so that it ends with
# the container.
ct systemd-run --quiet --unit=upstream $peer upstream 3000 || fail "starting the upstream"
ct agent proxy -db "$routes" add shop.example 3000 >/dev/null || fail "agent proxy add"
ct systemctl restart agent || fail "systemctl restart agent"
for _ in $(seq 50); do
  first=$(ct $peer get 8080 shop.example 10 || true)
  [ "$first" = ok ] && break
  sleep 0.2
done
[ "$first" = ok ] || fail "a first request: $first"
sock=$(listener)
[ -n "$sock" ] || fail "nothing listens on port 8080"

# restart_after_routes N PAUSE: N route changes, each restarting the service,
# PAUSE seconds apart; each restart starts a new process.
restart_after_routes() {
  local n=$1 pause=$2 i before
  for i in $(seq "$n"); do
    before=$(main_pid)
    ct agent proxy -db "$routes" add "r$RANDOM$i.example" 3000 >/dev/null || fail "agent proxy add ($i)"
    ct systemctl restart agent || fail "systemctl restart agent ($i of $n)"
    [ "$(main_pid)" != "$before" ] || fail "restart $i of $n left the same process"
    sleep "$pause"
  done
}

start_load
restart_after_routes 5 0
stop_load "route change and restart, 5 times"
[ "$(listener)" = "$sock" ] || fail "the listening socket changed during the restarts"

start_load
restart_after_routes 10 0.5
stop_load "route change and restart, 10 times 0.5 s apart"
[ "$(listener)" = "$sock" ] || fail "the listening socket changed during the burst"
expect "agent.socket after the burst" active systemctl is-active agent.socket

# An open tunnel lives through restarts (its sockets wait in systemd's
# descriptor store meanwhile), but not through a stop and a start.
ct rm -f /run/tunnel.stop
ct $peer tunnel 8080 shop.example /run/tunnel.stop >"$work/tunnel.out" 2>&1 &
tunnel_pid=$!
sleep 1
restart_after_routes 3 1
ct touch /run/tunnel.stop
wait "$tunnel_pid" || fail "a tunnel through restarts: $(cat "$work/tunnel.out")"
grep -Eq '^ok lines=[1-9][0-9]+$' "$work/tunnel.out" || fail "a tunnel through restarts: $(cat "$work/tunnel.out")"
say "tunnel through 3 restarts: $(cat "$work/tunnel.out")"
ct rm -f /run/tunnel.stop
ct $peer tunnel 8080 shop.example /run/tunnel.stop >"$work/tunnel.out" 2>&1 &
tunnel_pid=$!
sleep 1
ct systemctl stop agent || fail "systemctl stop agent"
ct systemctl start agent || fail "systemctl start agent"
status=0
wait "$tunnel_pid" || status=$?
[ "$status" = 3 ] || fail "a tunnel through a stop and a start: $(cat "$work/tunnel.out") (status $status)"
say "tunnel through a stop and a start: ended, as documented"

before=$(main_pid)
start_load
apt_deb install --reinstall /mnt/test/agent.deb
stop_load "reinstall"
[ "$(listener)" = "$sock" ] || fail "the reinstall replaced the listening socket"
[ "$(main_pid)" != "$before" ] || fail "the reinstall did not restart the service"

ct systemctl disable --now --quiet agent.socket agent.service || fail "systemctl disable"
apt_deb install --reinstall /mnt/test/agent.deb
expect "units disabled by the admin, after a reinstall" $'disabled\ndisabled' systemctl is-enabled agent.socket agent.service
expect "units stopped by the admin, after a reinstall" $'inactive\ninactive' systemctl is-active agent.socket agent.service
ct systemctl mask --quiet agent.socket agent.service || fail "systemctl mask"
apt_deb install --reinstall /mnt/test/agent.deb
expect "units masked by the admin, after a reinstall" $'masked\nmasked' systemctl is-enabled agent.socket agent.service
ct systemctl unmask --quiet agent.socket agent.service || fail "systemctl unmask"
ct systemctl enable --now --quiet agent.socket agent.service || fail "systemctl enable"
say "disable and mask kept through reinstalls: ok"

# A route file that does not load: the service fails at every start and is
# tried again every RestartSec; the socket keeps the port.
sock=$(listener)
interval=$(ct systemctl show -P RestartUSec agent.service)
restarts=$(ct systemctl show -P NRestarts agent.service)
since=$(ct date +%s)
ct sh -c "printf '{ \"routes\": [' >$routes"
ct systemctl restart agent || true
ct $peer get 8080 shop.example 30 >"$work/waiting.out" 2>&1 &
waiting=$!
broken=7
sleep "$broken"
expect "agent.socket with a broken route file" active systemctl is-active agent.socket
[ "$(listener)" = "$sock" ] || fail "a broken route file closed the listening socket"
tries=$(($(ct systemctl show -P NRestarts agent.service) - restarts))
logged=$(ct journalctl --no-pager -q -o cat -u agent.service --since "@$since" | grep -c 'decode route file' || true)
# With RestartSec=2s, 7 s of a broken file are 3 or 4 tries.
((tries >= 2 && tries <= 5)) || fail "$tries restarts in ${broken}s with a broken route file (RestartSec $interval)"
((logged >= tries)) || fail "$logged failures logged for $tries tries"
say "broken route file: port open, $tries tries in ${broken}s (RestartSec $interval), $logged failures logged"
ct sh -c "printf '{\"routes\":[{\"Hostname\":\"shop.example\",\"Port\":3000}]}\n' >$routes"
wait "$waiting" || fail "a request sent while the file was broken: $(cat "$work/waiting.out")"
expect "agent.service once the file is fixed" active systemctl is-active agent.service
ct $peer get 8080 shop.example 10 >/dev/null || fail "a request after the fix"
[ "$(listener)" = "$sock" ] || fail "the listening socket changed during the recovery"
say "fixed route file: served again without reset-failed: ok"

# Another port, as the manual page says: both units changed, then the
# socket restarted.
ct mkdir -p /etc/systemd/system/agent.socket.d /etc/systemd/system/agent.service.d
ct sh -c 'printf "[Socket]\nListenStream=\nListenStream=9000\n" >/etc/systemd/system/agent.socket.d/port.conf'
ct sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/bin/agent -listen :9000 -db /var/lib/agent/routes.json\n" >/etc/systemd/system/agent.service.d/port.conf'
ct systemctl daemon-reload
ct systemctl restart agent.socket || fail "systemctl restart agent.socket"
ct $peer get 9000 shop.example 10 >/dev/null || fail "a request on the new port: $(ct $peer get 9000 shop.example 10)"
[ -z "$(listener 8080)" ] || fail "port 8080 still listens after the change"
sock=$(listener 9000)
ct systemctl restart agent || fail "systemctl restart agent on the new port"
ct $peer get 9000 shop.example 10 >/dev/null || fail "a request on the new port after a restart"
[ "$(listener 9000)" = "$sock" ] || fail "a restart on the new port replaced the listening socket"
say "port change (both units, then the socket restarted): ok"
# The drop-ins are the admin's files, which a purge leaves.
ct rm -r /etc/systemd/system/agent.socket.d /etc/systemd/system/agent.service.d

apt_deb purge agent
expect "units after purge" "" sh -c 'ls /lib/systemd/system/agent.* /usr/lib/systemd/system/agent.* 2>/dev/null; find /etc/systemd/system -name "agent.*"'
expect "unit files known to systemd after purge" "" systemctl list-unit-files --no-legend 'agent.*'
expect "/var/lib/agent after purge" absent sh -c 'test -e /var/lib/agent && echo present || echo absent'
[ -z "$(listener 9000)$(listener 8080)" ] || fail "the port still listens after purge"
say "purge: ok"
say "all checks passed"
