#!/usr/bin/env bash
# `make fuzz`: runs each libFuzzer target for FUZZ_SECONDS (default 60) from its corpus in
# fuzz/corpus/<target>, then rewrites the corpus as the hand-written seeds (the files with
# readable names) plus a minimal set of found inputs (named by their SHA-1) that keeps every
# coverage feature of the old corpus and the new finds. A crash stops the run; libFuzzer then
# leaves the input as build/fuzz/fuzz/<target>-crash-<hash> and prints how to replay it.
set -eu
build=${1:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cd "$(dirname "$0")/.."
found='^[0-9a-f]{40}$'
for target in echo_model pulse_channel script package vcd package_run; do
  binary="$build/fuzz/fuzz_$target"
  corpus="fuzz/corpus/$target"
  scratch=$(mktemp -d)
  minimal=$(mktemp -d)
  trap 'rm -rf "$scratch" "$minimal"' EXIT
  echo "== fuzz_$target for ${seconds}s"
  # A package file is larger than libFuzzer's default bound on generated inputs.
  limits=()
  [ "$target" = package ] && limits=(-max_len=16384)
  "$binary" -max_total_time="$seconds" -print_final_stats=1 "${limits[@]}" \
    -artifact_prefix="$build/fuzz/$target-" "$scratch" "$corpus"
  for file in "$corpus"/*; do
    if ! basename "$file" | grep -Eq "$found"; then
      cp "$file" "$minimal/"
    fi
  done
  "$binary" -merge=1 "$minimal" "$corpus" "$scratch" 2>&1 | grep -E 'MERGE-OUTER: [0-9]+ new' || true
  for file in "$corpus"/*; do
    if basename "$file" | grep -Eq "$found"; then
      rm "$file"
    fi
  done
  for file in "$minimal"/*; do
    if basename "$file" | grep -Eq "$found"; then
      cp "$file" "$corpus/"
    fi
  done
  echo "== $corpus: $(ls "$corpus" | wc -l) inputs"
  rm -rf "$scratch" "$minimal"
  trap - EXIT
done
