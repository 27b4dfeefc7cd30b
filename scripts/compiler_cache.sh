# Sourced by the build scripts: compile through ccache when it is installed, so a fresh clone
# (as CI makes) reuses the objects of earlier builds. Paths are hashed relative to the clone, so
# two clones at different places share the cache. Sets `compiler_cache` to the CMake arguments.
compiler_cache=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/voxella-ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-16G}"
  compiler_cache=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
