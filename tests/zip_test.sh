#!/usr/bin/env bash
# Builds the Windows zip into a scratch folder, unpacks it and checks what a
# user would get: the program, README and LICENSE in one folder, and a program
# that runs on its own (under wine) and answers as the built one does, with
# the protections Windows offers turned on.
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

# ASLR (with 64-bit entropy) and DEP: DYNAMIC_BASE, HIGH_ENTROPY_VA and
# NX_COMPAT in the PE header of the program users get.
exe=$scratch/root/$name/linefunnel.exe
header=$(objdump -p "$exe")
flags=$(awk '$1 == "DllCharacteristics" { print $2 }' <<<"$header")
for bit in 0x40:DYNAMIC_BASE 0x20:HIGH_ENTROPY_VA 0x100:NX_COMPAT; do
  (( 0x${flags:-0} & ${bit%%:*} )) || fail "DllCharacteristics ${flags:-missing} lacks ${bit#*:}"
done
# Only Windows' own DLLs: libssp, which the stack protector and fortify
# need, is linked in like the C++ runtime, not left to a DLL.
dlls=$(awk '/DLL Name:/ { print $3 }' <<<"$header")
[ -n "$dlls" ] || fail "no imported DLL found in the header"
! grep -qi '^lib' <<<"$dlls" || fail "imports a MinGW runtime DLL:" "$(tr '\n' ' ' <<<"$dlls")"
# The unstripped program shows the stack protector's and fortify's code in.
symbols=$(x86_64-w64-mingw32-nm "$build/linefunnel.exe")
grep -q ' T __stack_chk_fail$' <<<"$symbols" || fail "no stack protector (__stack_chk_fail) in linefunnel.exe"
grep -qE ' T __[a-z]+_chk$' <<<"$symbols" || fail "no fortified function (__*_chk) in linefunnel.exe"

same_answers wine "$build/linefunnel.exe" "$scratch/root/$name/linefunnel.exe" "unpacked program" \
  "-mode wordcount" "-mode filter -keyword error"

finish "zip $name.zip"
