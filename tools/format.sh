#!/usr/bin/env bash
# Formats every C++ source of the repository with clang-format (style in .clang-format), or with
# --check lists the files whose formatting differs and fails when there is one.
# Usage: tools/format.sh [--check]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh clang-format >/dev/null
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
  done
  if [ ${#bad[@]} -ne 0 ]; then
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "format check: ${#bad[@]} of ${#files[@]} files differ; run tools/format.sh" >&2
    exit 1
  fi
  echo "format check: ${#files[@]} files formatted"
else
  clang-format -i "${files[@]}"
fi
