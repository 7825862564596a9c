#!/usr/bin/env bash
# Builds the packages twice, as `make package` does (the Debian package and
# the Windows zip, with the programs in them), from two copies of the source
# tree at two paths of different lengths, one after the other, with a
# different umask, time zone and locale, and checks that every file comes out
# the same, byte for byte. A difference is shown with diffoscope, or where it
# is missing with the first differing byte.
#
# Usage: reproducible_test.sh SOURCE_DIR EPOCH GENERATOR BUILD_TYPE CXX WERROR
# EPOCH is the SOURCE_DATE_EPOCH the calling build was configured with; it
# reaches the builds' configure step only, as a commit's date would, so
# that a build-time clock read anywhere else shows as a difference.
set -euo pipefail
source=$1 epoch=$2 generator=$3 build_type=$4 cxx=$5 werror=$6
unset SOURCE_DATE_EPOCH

for tool in x86_64-w64-mingw32-g++-posix dpkg-deb unzip; do
  command -v "$tool" >/dev/null ||
    { echo "FAIL: $tool is missing: run scripts/install-deps.sh --windows"; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The files of the working tree (committed or not, but not ignored ones
# such as build trees and benchmark corpora).
copy_source() {  # DESTINATION
  mkdir -p "$1"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do
        [ -e "$source/$file" ] && printf '%s\0' "$file"
      done | tar -C "$source" --null -T - -cf - | tar -C "$1" -xf -
  else
    tar -C "$source" --exclude=./build --exclude=./bench/corpora --exclude=./bench/results -cf - . |
      tar -C "$1" -xf -
  fi
}

# build NAME SOURCE: both packages from a copy of the tree at SOURCE, then
# what is compared gathered in $scratch/NAME/out.
build() {
  local name=$1 tree=$2 out=$scratch/$1/out log=$scratch/$1/build.log
  copy_source "$tree"
  mkdir -p "$out"
  {
    SOURCE_DATE_EPOCH=$epoch cmake -S "$tree" -B "$tree/build/release" -G "$generator" \
      -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_COMPILER="$cxx" -DLINEFUNNEL_WERROR="$werror" \
      -DLINEFUNNEL_TESTS=OFF
    cmake --build "$tree/build/release" -j 2 --target package
    SOURCE_DATE_EPOCH=$epoch cmake -S "$tree" -B "$tree/build/windows" -G "$generator" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/mingw-w64-x86_64.cmake" \
      -DLINEFUNNEL_WERROR="$werror" -DLINEFUNNEL_TESTS=OFF
    cmake --build "$tree/build/windows" -j 2 --target package
  } >"$log" 2>&1 || { tail -n 40 "$log"; echo "FAIL: build $name"; exit 1; }

  cp "$tree"/build/release/linefunnel_*.deb "$tree"/build/windows/linefunnel-*.zip \
    "$tree/build/release/linefunnel" "$tree/build/windows/linefunnel.exe" "$out/"
  dpkg-deb --fsys-tarfile "$out"/linefunnel_*.deb | tar -xOf - ./usr/bin/linefunnel >"$out/deb-usr-bin-linefunnel"
  unzip -p "$out"/linefunnel-*.zip '*/linefunnel.exe' >"$out/zip-linefunnel.exe"
}

(umask 022 && TZ=LFA+12 LC_ALL=C.UTF-8 build one "$scratch/one/linefunnel")
(umask 002 && TZ=LFB-14 LC_ALL=C build two "$scratch/two/a/longer/path/to/the/source")

failures=0
cd "$scratch/one/out"
files=(*)
[ ${#files[@]} -eq 6 ] || { echo "FAIL: not the six files expected: ${files[*]}"; exit 1; }
for file in "${files[@]}"; do
  other=$scratch/two/out/$file
  if cmp -s "$file" "$other"; then
    sha256sum "$file"
    continue
  fi
  failures=$((failures + 1))
  echo "FAIL: $file differs between the two builds"
  cmp "$file" "$other" || true
  if command -v diffoscope >/dev/null; then
    timeout 300 diffoscope --no-progress --text - "$file" "$other" | head -n 150 || true
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "both builds are identical"
