#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need,
# touching apt only when one of them is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build clang
  libutf8proc-dev libgtest-dev
  libcurl4-openssl-dev openssl python3 python3-h2 nghttp2-server
  libclang-rt-14-dev
  groff-base file dpkg-dev lintian
  # hardening-check, and diffoscope to show where two builds differ
  devscripts diffoscope-minimal
)
case "${1:-}" in
  --bench) packages+=(ripgrep hyperfine time curl nginx-light) ;;
  # The Windows build: the mingw-w64 cross compiler (posix threads), wine to
  # run its tests, GoogleTest's sources to build for the target, and the
  # Unicode data the case-mapping table is checked against.
  --windows) packages+=(g++-mingw-w64-x86-64-posix wine wine64 googletest unicode-data unzip) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
