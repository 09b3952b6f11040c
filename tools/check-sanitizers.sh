#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite against that build.  R itself is not
# instrumented, so the ASan runtime is preloaded; leak detection is off
# because R keeps memory until exit by design.  Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.R" "$work/lib"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat > "$work/home/.R/Makevars" <<MK
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK
HOME="$work/home" R CMD INSTALL --preclean --no-test-load --library="$work/lib" . >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; exit 1; }
rm -f src/*.o src/*.so
asan=$(gcc -print-file-name=libasan.so)
ubsan=$(gcc -print-file-name=libubsan.so)
set +e
LD_PRELOAD="$asan:$ubsan" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 R_LIBS="$work/lib" \
  Rscript tools/run-tests.R >"$work/tests.log" 2>&1
status=$?
set -e
tail -n 3 "$work/tests.log"
if grep -qE "ERROR: AddressSanitizer|runtime error:" "$work/tests.log"; then
  grep -E -A20 "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" | head -60
  exit 1
fi
[ "$status" -eq 0 ] && echo "sanitizers: clean"
exit "$status"
