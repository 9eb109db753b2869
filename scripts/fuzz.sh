#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", build/fuzz) and runs each under
# afl-fuzz for a bounded time: "scripts/fuzz.sh [seconds-per-target]"
# (default 60). Exits non-zero when a target crashes, hangs or breaks one of
# its properties on a seed or during the run; the inputs that did it are
# kept under build/fuzz/findings/<target>/default/{crashes,hangs}.
# Reproduce one with: build/fuzz/fuzz/<target>_fuzz <input file>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac

bash scripts/setup.sh afl++

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=(request_head request_diff response_head hostname query route_file)
bin=build/fuzz/fuzz
findings=build/fuzz/findings

# afl-fuzz: no screen, no CPU pinning (other jobs may share the machine),
# crashes caught even where core dumps go to a helper program. The
# sanitizers abort on the first error so afl-fuzz sees a crash, and cap the
# memory a single input may take. Leaks are looked for when the seeds run
# (a persistent-mode process only checks at exit, which afl-fuzz ignores).
export AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:malloc_limit_mb=512:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

stat_of() { sed -n "s/^$2 *: *//p" "$1"; }

mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  exe=$bin/${t}_fuzz
  corpus=fuzz/corpus/$t
  out=$findings/$t
  echo "== $t: seeds"
  # Every seed on its own first: a regression input that fails again shows
  # its report here, readably, instead of inside afl-fuzz's dry run.
  seeds_env=${ASAN_OPTIONS/symbolize=0/symbolize=1}
  if ! ASAN_OPTIONS=${seeds_env/detect_leaks=0/detect_leaks=1} "$exe" "$corpus"/* >"$out.seeds.log" 2>&1; then
    cat "$out.seeds.log" >&2
    failed+=("$t (seed)")
    continue
  fi
  echo "== $t: fuzzing for ${seconds}s"
  rm -rf "$out"
  mkdir -p "$out"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-x "fuzz/dict/$t.dict")
  # -V bounds the fuzzing; the outer timeout only guards against afl-fuzz
  # itself stalling during start-up or calibration.
  rc=0
  timeout --kill-after=10 $((seconds + 120)) \
    afl-fuzz -i "$corpus" -o "$out" -V "$seconds" -t 2000 -m none "${dict[@]}" -- "$exe" \
    >"$out.log" 2>&1 || rc=$?
  stats=$out/default/fuzzer_stats
  if [ "$rc" -ne 0 ] || [ ! -f "$stats" ]; then
    tail -n 30 "$out.log" >&2
    failed+=("$t (afl-fuzz exit $rc)")
    continue
  fi
  crashes=$(stat_of "$stats" saved_crashes)
  hangs=$(stat_of "$stats" saved_hangs)
  echo "   execs $(stat_of "$stats" execs_done) ($(stat_of "$stats" execs_per_sec)/s)," \
    "corpus $(stat_of "$stats" corpus_count), edges $(stat_of "$stats" edges_found)," \
    "map $(stat_of "$stats" bitmap_cvg), crashes $crashes, hangs $hangs"
  if [ "${crashes:-0}" != 0 ] || [ "${hangs:-0}" != 0 ]; then
    for f in "$out"/default/crashes/id:* "$out"/default/hangs/id:*; do
      [ -e "$f" ] || continue
      echo "   failing input: $f" >&2
    done
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets ran ${seconds}s without crashes or hangs"
