#!/usr/bin/env bash
# Builds the Debian package and checks what can be checked without a running
# systemd: the package's file list and dependencies, the units with
# systemd-analyze verify (when present), and that the manual page renders
# without a warning.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh >/dev/null 2>&1 || bash scripts/package.sh
deb=$(ls agent_*_amd64.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

want="./usr/bin/agent
./usr/lib/systemd/system/agent.service
./usr/lib/systemd/system/agent.socket
./usr/share/doc/agent/copyright
./usr/share/man/man8/agent.8.gz"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$got" = "$want" ] || fail "files differ from the expected list:"$'\n'"$got"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser libboost-json1.81.0 libc6 libstdc++6 libutf8proc2 zlib1g; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >/dev/null || fail "no $script"
done

dpkg-deb -x "$deb" "$work/root"
if command -v systemd-analyze >/dev/null; then
  # The units name /usr/bin/agent, which need not be installed here: verify
  # copies that point into the unpacked package.
  mkdir "$work/units"
  for unit in agent.socket agent.service; do
    sed "s|/usr/bin/agent|$work/root/usr/bin/agent|" "$work/root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
  done
  out=$(systemd-analyze verify "$work/units/agent.socket" "$work/units/agent.service" 2>&1) ||
    fail "systemd-analyze verify failed: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "package check: systemd-analyze not found, units not verified"
fi

out=$(MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man8/agent.8.gz" 2>&1 >/dev/null) ||
  fail "man failed: $out"
[ -z "$out" ] || fail "man page warnings: $out"
"$work/root/usr/bin/agent" proxy -db "$work/routes.json" add shop.example 3000 >/dev/null ||
  fail "the packaged binary does not run"
echo "package check: $deb ok"
