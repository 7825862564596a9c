# Shared by the package tests: sourced after `set -euo pipefail` with the
# arguments CPACK BUILD_DIR SOURCE_DIR VERSION. Sets cpack, build, source,
# version and scratch (removed on exit), and gives fail (counts a failure and
# goes on), build_package GENERATOR FILE (builds the package into
# $scratch/out and prints its path; a failure, said on standard error, ends
# the test, as `set -e` ends it when the assignment that called it fails),
# same_answers and finish.
cpack=$1 build=$2 source=$3 version=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

build_package() {  # GENERATOR FILE
  "$cpack" -G "$1" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; } >&2
  [ -f "$scratch/out/$2" ] || { ls "$scratch/out"; echo "FAIL: no $2"; exit 1; } >&2
  echo "$scratch/out/$2"
}

# same_answers RUN BUILT PACKAGED NOUN ARGS...: runs the built program and
# the packaged one (through RUN: "" or wine) on sample/ with each of ARGS,
# split at spaces, and fails where they differ. Filter output interleaves
# across files, so it is compared sorted.
same_answers() {
  local run=$1 built=$2 packaged=$3 noun=$4 args want got
  shift 4
  for args in "$@"; do
    # shellcheck disable=SC2086  # RUN and the arguments are meant to split
    want=$(cd "$source" && $run "$built" -dir sample $args | sort)
    # shellcheck disable=SC2086
    got=$(cd "$source" && $run "$packaged" -dir sample $args | sort) || fail "$noun failed: $args"
    [ -n "$want" ] || fail "the built program printed nothing for: $args"
    [ "$got" = "$want" ] || fail "$noun, $args: got [$got], want [$want]"
  done
}

finish() {  # WHAT
  [ "$failures" -eq 0 ] || exit 1
  echo "$1 checked"
}
