#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, all at once, each on a fresh
# copy of its seeds (so runs do not grow the tree). Any crash, leak or
# sanitizer report fails the run; the input that caused it is kept as
# crash-* in the run's directory and printed.
#   bash fuzz/run.sh [SECONDS]   (default 60; build first: cmake --preset fuzz && cmake --build --preset fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bin=build/fuzz/fuzz
[ -x "$bin/fuzz_seeds" ] || { echo "build the fuzz preset first" >&2; exit 2; }

work=$(mktemp -d)
"$bin/fuzz_seeds" "$work/seeds"
targets=(fuzz_pdu fuzz_decrypt fuzz_receive fuzz_encrypted)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus"
  cp "$work/seeds/$t/"* "$work/$t/corpus/"
  ( cd "$work/$t" && "$OLDPWD/$bin/$t" -max_total_time="$seconds" -print_final_stats=1 corpus > log 2>&1 ) &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$work/$t/log" | awk '{print $2}') executions, no finding"
  else
    failed=1
    echo "$t: FAILED"
    tail -n 40 "$work/$t/log"
    ls "$work/$t"/crash-* "$work/$t"/leak-* 2>/dev/null || true
  fi
done
[ "$failed" -eq 0 ] && rm -rf "$work"
exit "$failed"
