#!/usr/bin/env bash
# Builds the Debian package agent_<version>_amd64.deb with Debian's tools
# (dpkg-buildpackage -b -us -uc over debian/) and copies it to the top
# folder. The build runs in a copy of the source tree under build/deb/, so
# that dpkg-buildpackage's results, which it writes next to the tree, stay
# inside build/. JOBS sets the build's parallelism (default: every CPU).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cd "$root"

out="$root/build/deb"
src="$out/src"
rm -rf "$out"
mkdir -p "$src"
# The files git knows of (committed or not, ignored ones left out), or,
# outside a git checkout, the whole tree but build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

# Compiler results are kept between builds (the copy's path stays the same).
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=${JOBS:-$(nproc)}}"
(cd "$src" && dpkg-buildpackage -b -us -uc)
cp "$out"/agent_*_amd64.deb "$root/"
ls agent_*_amd64.deb
