#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: braces, naming, bug-prone patterns) over the
# C++ files under the folders listed below and exits non-zero on any finding.
# Needs build/default/compile_commands.json (scripts/build.sh default); the
# fuzz and bench sources, which that build leaves out, borrow the flags of a
# neighbouring file. "scripts/tidy.sh FILE..." checks only the given files;
# "scripts/tidy.sh --changed" only those that differ from the branch point
# with main (or, without a main branch, from HEAD), uncommitted and new
# files included; a changed header brings in the sources of its folder.
#
# clang-tidy 16 (Debian's clang-tidy-16) reads libstdc++ 12 in its C++2b
# mode once told the concepts level that <expected> asks for.
set -euo pipefail
cd "$(dirname "$0")/.."

checked=(
  cmd
  internal/platform/errors internal/platform/context internal/platform/defer internal/platform/flag
  internal/platform/log internal/platform/signal internal/platform/service internal/platform/unicode
  internal/platform/fs internal/platform/authority internal/platform/ascii
  internal/reverseproxy/domain internal/reverseproxy/ports internal/reverseproxy/application
  internal/reverseproxy/adapter/storage internal/reverseproxy/adapter/http internal/platform/http
  tests
  fuzz bench
)
# Not checked: the AFL++ shim, whose names are AFL++'s ABI, and the request
# head fuzz target, which follows the HTTP server's parser.
skipped=(fuzz/afl_trace_pc.cpp fuzz/request_head_fuzz.cpp)

db=build/default
if [ ! -f "$db/compile_commands.json" ]; then
  echo "tidy: $db/compile_commands.json is missing; run scripts/build.sh default first" >&2
  exit 1
fi

sources() { git ls-files "$@" -- "${checked[@]/%/*.cpp}" "${skipped[@]/#/:!}"; }

if [ "${1:-}" = "--changed" ]; then
  if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "tidy: not a git work tree; nothing to compare" >&2
    exit 0
  fi
  base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
  mapfile -t changed < <({
    git diff --name-only --diff-filter=d "$base" --
    git ls-files --others --exclude-standard
  } | sort -u)
  mapfile -t all < <(sources --cached --others --exclude-standard)
  files=()
  for f in "${all[@]}"; do
    for c in "${changed[@]}"; do
      if [ "$f" = "$c" ] || { [[ $c == *.hpp ]] && [ "$(dirname "$f")" = "$(dirname "$c")" ]; }; then
        files+=("$f")
        break
      fi
    done
  done
elif (($#)); then
  files=("$@")
else
  mapfile -t files < <(sources)
fi

root=$(pwd)
alternatives=$(IFS='|'; echo "${checked[*]}")
header_filter="^${root}/(${alternatives})"

((${#files[@]})) || exit 0
# One clang-tidy per file, one per core; any finding fails the run. The
# "N warnings generated" lines count suppressed findings in other headers.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} \
  clang-tidy-16 -p "$db" --quiet --header-filter="$header_filter" \
  --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L {} \
  2> >(grep -v -E '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' >&2)
