#!/bin/sh
# Runs the round-trip bench of two builds in turn, in one run, and prints
# each figure that is a ratio to its own bare-server baseline side by side,
# with after/before.  The runs alternate so that both see the same machine
# load.  Usage: bench/compare_round_trip.sh BEFORE-BUILD AFTER-BUILD [RUNS]
# (each build folder with bench/bench_round_trip built; RUNS default 3).
set -eu
before=$1
after=$2
runs=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ "$i" -lt "$runs" ]; do
  "$before/bench/bench_round_trip" >"$out/before.$i"
  "$after/bench/bench_round_trip" >"$out/after.$i"
  i=$((i + 1))
done
# The figures of one output, in order, "label<TAB>value".
figures() {
  awk '/^   -- /{section=($2 ~ /^[0-9]+$/ ? $3 : $2); sub(/,?$/, ":", section)} /x baseline/{name=$0; sub(/ +[0-9.]+ x baseline/, "", name); sub(/^ +/, "", name);
       print section " " name "\t" $(NF-2)}' "$1"
}
i=0
while [ "$i" -lt "$runs" ]; do
  echo "== run $((i + 1)) of $runs: figure, before, after, after/before"
  figures "$out/before.$i" >"$out/b"
  figures "$out/after.$i" >"$out/a"
  # Paired by label: a figure only one of the builds' benches gives shows
  # "-" for the other.
  awk -F'\t' 'NR == FNR {before[$1] = $2; next}
       {if ($1 in before) printf "   %-58s %7.3f %7.3f %7.2f x\n", $1, before[$1], $2, (before[$1] > 0 ? $2 / before[$1] : 0);
        else printf "   %-58s %7s %7.3f\n", $1, "-", $2}' "$out/b" "$out/a"
  i=$((i + 1))
done
