# shellcheck shell=bash
# Shared by the benchmark scripts (sourced): timing and statistics in plain bash and awk.

# Runs a command with its output sent to $BENCH_OUT (default /dev/null) and prints its wall
# time in milliseconds (with a fraction). The command's exit status goes to the file
# $BENCH_STATUS when that is set (wall_ms usually runs in a command substitution).
wall_ms() {
  local start end status
  start=$(date +%s%N)
  "$@" >"${BENCH_OUT:-/dev/null}" 2>&1 </dev/null
  status=$?
  end=$(date +%s%N)
  [ -z "${BENCH_STATUS:-}" ] || echo "$status" >"$BENCH_STATUS"
  awk -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", ns / 1e6 }'
}

# Median of the numbers on standard input.
median() {
  sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) { print "n/a"; exit }
    if (NR % 2) print a[(NR + 1) / 2]; else printf "%.1f\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# Maximum of the numbers on standard input.
maximum() { sort -g | tail -n1; }

# Runs a command `runs` times and prints the median wall time in milliseconds.
median_ms() {
  local runs=$1 i
  shift
  for ((i = 0; i < runs; i++)); do wall_ms "$@"; done | median
}
