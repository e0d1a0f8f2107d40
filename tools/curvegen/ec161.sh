#!/bin/bash
# Finds an EC-161 test curve and writes it, with pari's scalar multiples, in tower
# encodings to tests/data/ec161_curve.txt. Needs pari-gp and g++.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -I"$root" "$here/tower.cpp" "$root/crypto/Gf2Tower168.cpp" "$root/crypto/Gf2LinearMap.cpp" -o "$work/tower"
"$work/tower" minpoly > "$work/minpoly"
poly=$(sed -n 1p "$work/minpoly")
w3=$(sed -n 2p "$work/minpoly")
{
  echo "modulus = Mod(1, 2) * ($poly);"
  echo "w3hex = \"$w3\";"
  cat "$here/ec161.gp"
} > "$work/run.gp"
gp -q "$work/run.gp" < /dev/null > "$work/curve"
grep -q "^kP " "$work/curve" || { cat "$work/curve"; exit 1; }
"$work/tower" convert < "$work/curve" > "$root/tests/data/ec161_curve.txt"
