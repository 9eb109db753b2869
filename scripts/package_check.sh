#!/usr/bin/env bash
# Builds the Debian package and checks what can be checked without a running
# systemd: the package's file list and dependencies, that an upgrade's
# scripts restart the service but never stop or restart the socket, lintian
# (no error and no warning), the units with systemd-analyze verify (when
# present), and that the manual page renders without a warning.
# scripts/service_test.sh checks the package under a booted systemd.
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
work=$(mktemp -d)
trap 'rm -rf "$work" "$log"' EXIT
bash scripts/package.sh >"$log" 2>&1 || { cat "$log"; exit 1; }
deb=$(ls agent_*_amd64.deb)
fail() { echo "package check: $*" >&2; exit 1; }

want="./lib/systemd/system/agent.service
./lib/systemd/system/agent.socket
./usr/bin/agent
./usr/lib/sysusers.d/agent.conf
./usr/lib/tmpfiles.d/agent.conf
./usr/share/doc/agent/changelog.gz
./usr/share/doc/agent/copyright
./usr/share/man/man8/agent.8.gz"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$got" = "$want" ] || fail "files differ from the expected list:"$'\n'"$got"

depends=$(dpkg-deb -f "$deb" Depends)
# Every package name in Depends, alternatives included, one a line.
names=$(tr ',|' '\n\n' <<<"$depends" | awk 'NF {print $1}')
for dep in libboost-json1.81.0 libboost-url1.81.0 libc6 libstdc++6 libutf8proc2 zlib1g systemd; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done

# The maintainer scripts are debhelper's: an upgrade starts the socket (a
# no-op while it runs) and restarts only the service.
for script in postinst prerm postrm; do
  dpkg-deb --info "$deb" "$script" >"$work/$script" || fail "no $script"
done
grep -q "deb-systemd-invoke \$_dh_action 'agent.service' >" "$work/postinst" ||
  fail "postinst does not restart agent.service on upgrade"
grep -q "deb-systemd-invoke start 'agent.socket' >" "$work/postinst" ||
  fail "postinst does not start agent.socket"
if grep -E -n '(restart|stop|_dh_action)[^#]*agent\.socket' "$work/postinst"; then
  fail "postinst stops or restarts agent.socket, closing the port on upgrade"
fi
if dpkg-deb --info "$deb" preinst >/dev/null 2>&1; then
  fail "a preinst (it would stop a unit before an upgrade)"
fi

if command -v lintian >/dev/null; then
  # No error and no warning. Informational tags (lintian -I) kept:
  # package-supports-alternative-init-but-no-init.d-script, as the units are
  # the only way the package starts the agent (without systemd it is run by
  # hand), and spelling-error-in-binary on bytes of the binary that are not
  # words.
  tags=$(lintian "$deb" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$tags" ] || fail "lintian:"$'\n'"$tags"
else
  echo "package check: lintian not found, package not linted"
fi

dpkg-deb -x "$deb" "$work/root"
if command -v systemd-analyze >/dev/null; then
  # The units name /usr/bin/agent, which need not be installed here: verify
  # copies that point into the unpacked package.
  mkdir "$work/units"
  for unit in agent.socket agent.service; do
    sed "s|/usr/bin/agent|$work/root/usr/bin/agent|" "$work/root/lib/systemd/system/$unit" >"$work/units/$unit"
  done
  # Documentation=man:agent(8) is looked up in the unpacked package.
  out=$(MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/units/agent.socket" "$work/units/agent.service" 2>&1) ||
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
