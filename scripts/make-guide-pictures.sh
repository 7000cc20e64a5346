#!/usr/bin/env bash
# Redraws the Cherry Studio guide pictures: art/guide/make-svg.py writes the
# SVG sources, rsvg-convert (librsvg2-bin) renders them at twice their size
# and cwebp (webp) encodes frontend/guide/cherry-N-light.webp / -dark.webp.
# Run it after changing the drawings; the results are committed.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 art/guide/make-svg.py
mkdir -p frontend/guide
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for svg in art/guide/cherry-*.svg; do
  name=$(basename "$svg" .svg)
  rsvg-convert --zoom 2 "$svg" -o "$tmp/$name.png"
  cwebp -quiet -q 82 -m 6 "$tmp/$name.png" -o "frontend/guide/$name.webp"
done
ls -l frontend/guide
