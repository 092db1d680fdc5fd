# The environment a Wine benchmark script runs in, sourced first: the build
# dir's product and tools, which must have been built (names the tool the
# script needs as $1).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export LARKSPIRE_BUILD_DIR=${LARKSPIRE_BUILD_DIR:-$root/build/windows}
export LARKSPIRE_EXE=${LARKSPIRE_EXE:-$LARKSPIRE_BUILD_DIR/LarkspireCPU.exe}
export LARKSPIRE_TOOLS=${LARKSPIRE_TOOLS:-$LARKSPIRE_BUILD_DIR/tools}
[ -f "$LARKSPIRE_EXE" ] && [ -f "$LARKSPIRE_TOOLS/$1" ] || {
  echo "build first: cmake --preset windows && cmake --build --preset windows" >&2
  exit 2
}
