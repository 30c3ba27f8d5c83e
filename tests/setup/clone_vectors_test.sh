#!/usr/bin/env bash
# A clone of the repository alone passes the tests that read published vectors: the checkout's
# committed HEAD is cloned into a scratch folder with nothing beside it, configured with the
# default preset, and only those tests are built (through the compiler cache) and run. A vector
# file that is read from outside the tree, or is present here but not committed, fails it; so does
# a path into the original checkout left in the clone's build.
#   clone_vectors_test.sh SOURCE_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
tests=(lib_mls_codec_tests lib_mls_crypto_tests lib_mls_protection_tests lib_mls_tree_tests
       lib_mls_group_tests lib_crypto_tests)

if ! head=$(git -C "$src" rev-parse --verify -q HEAD); then
  echo "clone_vectors: $src is not a git checkout with a commit; nothing to clone" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Two empty levels above the clone: nothing lies beside it, nor beside its parent.
clone="$work/empty/korvane"
mkdir "$work/empty"
git clone -q --no-checkout "$src" "$clone"
git -C "$clone" checkout -q --detach "$head"

log="$work/log"
jobs=${KORVANE_BUILD_JOBS:-$("$clone/scripts/build-jobs")}
[ "$jobs" -le 4 ] || jobs=4
start=$SECONDS
if ! (cd "$clone" && cmake --preset default >"$log" 2>&1 &&
      cmake --build build/default -j "$jobs" --target "${tests[@]}" >>"$log" 2>&1); then
  tail -n 40 "$log" >&2
  echo "clone_vectors: the clone did not configure and build" >&2
  exit 1
fi
built=$((SECONDS - start))

if grep -rlF "$src/" "$clone/build/default" --include=CMakeCache.txt --include=build.ninja >&2; then
  echo "clone_vectors: the clone's build refers to $src" >&2
  exit 1
fi

regex="^($(IFS='|'; echo "${tests[*]}"))\$"
if ! ctest --test-dir "$clone/build/default" -R "$regex" --no-tests=error --output-on-failure >"$log" 2>&1 ||
   ! grep -q "100% tests passed, 0 tests failed out of ${#tests[@]}\$" "$log"; then
  cat "$log" >&2
  echo "clone_vectors: the vector tests failed in the clone" >&2
  exit 1
fi
echo "clone_vectors: ${#tests[@]} vector tests pass in a bare clone (configured and built in ${built}s)"
