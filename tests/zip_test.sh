#!/usr/bin/env bash
# Builds the Windows zip into a scratch folder, unpacks it and checks what a
# user would get: the program, README and LICENSE in one folder, and a program
# that runs on its own (under wine) and answers as the built one does.
#
# Usage: zip_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION
# (run by scripts/wine-ctest.sh, which sets up wine's environment)
set -euo pipefail

# shellcheck source=tests/package_lib.sh
source "$(dirname "$0")/package_lib.sh"

name=linefunnel-${version}-windows-x64
zip=$(build_package ZIP "$name.zip")
unzip -q "$zip" -d "$scratch/root"
for file in linefunnel.exe README.md LICENSE; do
  [ -f "$scratch/root/$name/$file" ] || fail "$name/$file missing from the zip"
done
cmp -s "$source/LICENSE" "$scratch/root/$name/LICENSE" || fail "LICENSE differs from the repository's"

same_answers wine "$build/linefunnel.exe" "$scratch/root/$name/linefunnel.exe" "unpacked program" \
  "-mode wordcount" "-mode filter -keyword error"

finish "zip $name.zip"
