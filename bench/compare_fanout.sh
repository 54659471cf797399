#!/bin/sh
# Runs the fan-out and memory benches of two or more builds in turn, in one
# run, and prints every figure of each build side by side (its median over
# the runs), with each build's ratio to the first.  The runs alternate
# between the builds so that all see the same machine load.
# Usage: bench/compare_fanout.sh BEFORE-BUILD [MORE-BUILD...] AFTER-BUILD [RUNS]
# (each build folder with bench/bench_fanout and bench/bench_memory built;
# RUNS, default 3, is told from a build folder by being a number).
set -eu
runs=3
builds=""
for arg in "$@"; do
  case $arg in
    *[!0-9]* | "") builds="$builds $arg" ;;
    *) runs=$arg ;;
  esac
done
set -- $builds
[ "$#" -ge 2 ] || { echo "usage: $0 BEFORE-BUILD [MORE-BUILD...] AFTER-BUILD [RUNS]" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ "$i" -lt "$runs" ]; do
  b=0
  for build in "$@"; do
    "$build/bench/bench_fanout" >"$out/fanout.$b.$i"
    "$build/bench/bench_memory" >"$out/memory.$b.$i"
    b=$((b + 1))
  done
  i=$((i + 1))
done
# The figures of one output, in order, "section: label<TAB>value<TAB>unit";
# the section is the first word of its "==" title.
figures() {
  awk '/^== /{section=$2; sub(/:$/, "", section)}
       /^   [^ -]/ && !/baseline:/ && ($(NF-1) ~ /^[0-9.]+$/ || ($NF == "baseline" && $(NF-2) ~ /^[0-9.]+$/)) {
         name=$0; sub(/ +[0-9.]+ [^ ]+( baseline)?$/, "", name); sub(/^ +/, "", name)
         unit=$NF; value=$(NF-1)
         if ($NF == "baseline") { unit="x"; value=$(NF-2); name=name " (ratio)" }
         print section ": " name "\t" value "\t" unit}' "$1"
}
b=0
for build in "$@"; do
  i=0
  while [ "$i" -lt "$runs" ]; do
    { figures "$out/fanout.$b.$i"; figures "$out/memory.$b.$i"; } >"$out/figures.$b.$i"
    i=$((i + 1))
  done
  # One line per figure: label, unit, median over the runs.
  cat "$out"/figures.$b.* | awk -F'\t' '
    { if (!($1 in n)) order[++count]=$1; v[$1, ++n[$1]]=$2; unit[$1]=$3 }
    END { for (k=1; k<=count; k++) { f=order[k]; m=n[f]
            for (i=1; i<=m; i++) s[i]=v[f, i]
            for (i=2; i<=m; i++) for (j=i; j>1 && s[j-1]+0 > s[j]+0; j--) { t=s[j]; s[j]=s[j-1]; s[j-1]=t }
            med = (m % 2) ? s[(m+1)/2] : (s[m/2] + s[m/2+1]) / 2
            print f "\t" unit[f] "\t" med } }' >"$out/median.$b"
  b=$((b + 1))
done
echo "== median of $runs runs of each build; ratios to the first build"
b=0
for build in "$@"; do
  echo "   build $b: $build"
  b=$((b + 1))
done
cut -f1,2 "$out/median.0" >"$out/table"
b=0
for build in "$@"; do
  cut -f3 "$out/median.$b" | paste "$out/table" - >"$out/table.new"
  mv "$out/table.new" "$out/table"
  b=$((b + 1))
done
awk -F'\t' -v builds="$#" '{
  line = sprintf("   %-62s %-8s", $1, $2)
  for (b = 0; b < builds; b++) line = line sprintf(" %12.3f", $(3 + b))
  for (b = 1; b < builds; b++) line = line sprintf(" %7.2f x", ($3 > 0 ? $(3 + b) / $3 : 0))
  print line }' "$out/table"
