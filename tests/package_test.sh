#!/usr/bin/env bash
# Builds the Debian package into a scratch folder (the build tree's own
# package stays as `make package` left it), unpacks it and checks what a user
# would get: the files, a binary that runs on its own and answers as the built
# one does, the shared-library dependencies dpkg-shlibdeps found, the version,
# a lintian run without errors, and the hardening Debian gives its own
# packages.
#
# Usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail

# shellcheck source=tests/package_lib.sh
source "$(dirname "$0")/package_lib.sh"

deb=$(build_package DEB "linefunnel_${version}_amd64.deb")

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/linefunnel usr/share/man/man1/linefunnel.1.gz \
  usr/share/bash-completion/completions/linefunnel usr/share/doc/linefunnel/copyright \
  usr/share/doc/linefunnel/README.md usr/share/doc/linefunnel/changelog.gz; do
  [ -f "$root/$file" ] || fail "$file missing from the package"
done
grep -q '^License: Apache-2.0$' "$root/usr/share/doc/linefunnel/copyright" || fail "copyright names no Apache-2.0 licence"
# Whole outputs into variables: with pipefail, `... | grep -q` fails when grep
# stops reading early.
man=$(zcat "$root/usr/share/man/man1/linefunnel.1.gz")
grep -q "^\.TH .* \"linefunnel $version\" " <<<"$man" || fail "the packaged man page does not carry version $version"

same_answers "" "$build/linefunnel" "$root/usr/bin/linefunnel" "packaged binary" \
  "-mode wordcount" "-mode filter -keyword error" "-mode filter -keyword occurred"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libcurl libutf8proc; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
info=$(dpkg-deb -I "$deb")
grep -q "^ Version: $version$" <<<"$info" || fail "package version is not $version"

lintian -I --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || fail "lintian reports errors"
grep -v 'running with root privileges' "$scratch/lintian.log" || true
! grep -q ' hardening-' "$scratch/lintian.log" || fail "lintian finds hardening missing"

# hardening-check without its control-flow check: Debian 12's C start-up
# files (Scrt1.o, crti.o, crtn.o from libc6-dev) carry no CET marking, so
# the linker marks no program of Debian 12 (/usr/bin/ls neither); the check
# after this one looks at the code instead.
binary=$root/usr/bin/linefunnel
if hardening=$(hardening-check --nocfprotection "$binary"); then
  echo "$hardening"
else
  fail "hardening-check: $hardening"
fi
# Stack-clash protection: hardening-check says "unknown" rather than "no"
# when it finds no probes, and it does not know GCC 12's probe loop (it says
# "unknown" for a probed 64 KiB frame too). What the protection guarantees
# is checked instead: no instruction moves the stack pointer down by more
# than a page at once, so no frame can jump over the guard page.
big=$(objdump -d --no-show-raw-insn "$binary" |
  awk '$2 == "sub" && $3 ~ /^\$0x[0-9a-f]+,%rsp$/ {
    size = sprintf("%8s", substr($3, 4, length($3) - 8)); gsub(/ /, "0", size)
    if (size > "00001000") print }')
[ -z "$big" ] || fail "stack frames of more than a page without stack-clash probes: $big"
# -fcf-protection: every global function of the program starts with
# endbr64, except the C start-up files' own.
unmarked=$(objdump -d --no-show-raw-insn "$build/linefunnel" | awk -v symbols="$(nm --defined-only "$build/linefunnel")" '
  BEGIN { n = split(symbols, lines, "\n")
          for (i = 1; i <= n; i++) { split(lines[i], f, " "); if (f[2] == "T") global[f[3]] = 1 } }
  /^[0-9a-f]+ <.*>:$/ { name = substr($2, 2, length($2) - 3); first = 1; next }
  first && /^ +[0-9a-f]+:/ {
    first = 0
    if (!(name in global) || name ~ /^_(start|init|fini|dl_relocate_static_pie)$/) next
    if ($2 == "endbr64") marked++; else print name
  }
  END { if (!marked) print "(none found with it)" }')
[ -z "$unmarked" ] || fail "$(wc -l <<<"$unmarked") functions without endbr64 (-fcf-protection):" \
  "$(head -n 5 <<<"$unmarked" | tr '\n' ' ')"

finish "package $(basename "$deb")"
