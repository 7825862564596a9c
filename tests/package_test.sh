#!/usr/bin/env bash
# Builds the Debian package into a scratch folder (the build tree's own
# package stays as `make package` left it), unpacks it and checks what a user
# would get: the files, a binary that runs on its own and answers as the built
# one does, the shared-library dependencies dpkg-shlibdeps found, the version,
# and a lintian run without errors.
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

lintian --fail-on error "$deb" >"$scratch/lintian.log" 2>&1 || fail "lintian reports errors"
grep -v 'running with root privileges' "$scratch/lintian.log" || true

finish "package $(basename "$deb")"
