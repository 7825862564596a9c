#!/usr/bin/env bash
# Runs the Windows build's tests (ctest, each test exe through wine) with a
# wine prefix inside the build tree and one wineserver for the whole run.
#   scripts/wine-ctest.sh BUILD_DIR [ctest arguments]
set -euo pipefail
build="$(cd "${1:?usage: $0 BUILD_DIR [ctest arguments]}" && pwd)"
shift

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No Mono or Gecko install prompts, and no crash debugger (it costs about a
# second per crashing test).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi

# Started here, with its output going nowhere: a server that the first test
# started would hold ctest's output pipe open, and every test would wait on it.
wineserver -p </dev/null >/dev/null 2>&1 || true  # status 2: one runs already
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The same for the helper processes (services, explorer) that the first
# program started in a session brings up: they too keep what it inherited.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

cd "$build"
ctest --output-on-failure "$@"
