#!/usr/bin/env bash
# Fails when a package under src/ includes a package at its own level or
# above it. The layering, lowest first (README, "Layering"):
#   base → platform, localstate, engine, imageapp, fx, install, assets
#        → session, magpie, cherry, update → app → desktop → startup → main.cpp
# tools/ and bench/ sit above all and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A level=(
  [base]=0
  [platform]=1 [localstate]=1 [engine]=1 [imageapp]=1 [fx]=1 [install]=1 [assets]=1
  [session]=2 [magpie]=2 [cherry]=2 [update]=2
  [app]=3
  [desktop]=4
  [startup]=5
)
main_level=6

status=0
fail() {
  echo "check-layers: $*" >&2
  status=1
}

# check <file> <its package or "main.cpp"> <its level>
check() {
  local file=$1 own=$2 own_level=$3 line n=0 inc pkg
  while IFS= read -r line; do
    n=$((n + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([a-z_-]+)/ ]] || continue
    pkg=${BASH_REMATCH[1]}
    [[ $pkg == "$own" ]] && continue
    if [[ -z ${level[$pkg]+x} ]]; then
      fail "$file:$n includes \"$pkg/…\", which is no package of src/"
    elif ((level[$pkg] >= own_level)); then
      fail "$file:$n: $own includes $pkg, which is not below it"
    fi
  done <"$file"
}

for dir in src/*/; do
  own=$(basename "$dir")
  if [[ -z ${level[$own]+x} ]]; then
    fail "src/$own is not in the layering: add it here and to the README"
    continue
  fi
  while IFS= read -r -d '' file; do
    check "$file" "$own" "${level[$own]}"
  done < <(find "$dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done
[[ -f src/main.cpp ]] && check src/main.cpp main.cpp "$main_level"

if ((status == 0)); then echo "check-layers: every package includes only packages below it"; fi
exit "$status"
