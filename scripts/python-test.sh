#!/usr/bin/env bash
# The Python binding's tests: installs bindings/python into a fresh venv
# offline (Debian's python3 and what scripts/setup.sh installs), then runs
# pytest against a plain native library and SDSim, and mypy --strict.
#
#   scripts/python-test.sh [build tree]
#
# The build tree must be unsanitized (python cannot load an ASan library
# without preloading libasan): by default the consumer test's native tree
# ($CONSUMER_DIR/native/build), else a small plain tree built in
# <repo>/build-python. Exit 0 when both pass.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=/usr/bin/python3
build=${1:-${CONSUMER_DIR:-$root/build-consumer}/native/build}
# ddtool too: the binding's watch reads its feed.
if [[ ! -e $build/bin/libvantrell.so.1 || ! -e $build/plugins/SDSim.so || ! -x $build/bin/ddtool ]]; then
  build=$root/build-python
  echo "python-test: building a plain native tree in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVANTRELL_TESTS=OFF \
    -DVANTRELL_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target vantrell SDSim ddtool >/dev/null
fi
build=$(cd "$build" && pwd)
work=$(mktemp -d)
sh "$root/scripts/shm-sweep.sh" stamp "$work/shm-sweep.stamp"
trap 'sh "$root/scripts/shm-sweep.sh" sweep "$work/shm-sweep.stamp"; rm -rf "$work"' EXIT

"$py" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-build-isolation \
  --disable-pip-version-check "$root/bindings/python"
# From the installed copy, not the source folder: run outside the tree.
cd "$work"
cp -r "$root/bindings/python/tests" "$work/tests"
VANTRELL_LIBRARY=$build/bin/libvantrell.so.1 VANTRELL_SDSIM=$build/plugins/SDSim.so \
  VANTRELL_SOURCE=$root timeout 120 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$work/tests"
site=$("$work/venv/bin/python" -c 'import vantrell, os; print(os.path.dirname(vantrell.__file__))')
case $site in "$work"/venv/*) ;; *) echo "python-test: vantrell not imported from the venv: $site" >&2; exit 1 ;; esac
timeout 120 mypy --strict --cache-dir "$work/mypy-cache" "$site"
