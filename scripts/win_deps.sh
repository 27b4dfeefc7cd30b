#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links (SQLite, libyaml, libopus, libsodium,
# libcurl on Schannel, ICU common, OpenSSL) with Debian's mingw-w64, from Debian's own source
# packages of the versions installed here for the Linux build, and takes the UI Automation client
# headers that Debian 12's mingw-w64 lacks from the next release's mingw-w64-common:
#   scripts/win_deps.sh [work-dir]
# Prints the prefix on its last line. The prefixes are kept under the user's cache folder, keyed by
# those versions and by this recipe, so later runs and other clones reuse them; work-dir (default
# build/windows-deps) holds the scratch apt state, the sources and the build trees, and links to
# the prefixes: prefix (the libraries above OpenSSL), openssl and uia-headers. OpenSSL and the
# headers have prefixes and keys of their own, so adding or changing them rebuilds nothing else.
# Sources come through a scratch apt configuration: the system's own apt sources rewritten as
# deb-src entries (same URIs, suites and keys) with lists and caches inside work-dir. The
# system's apt configuration and state are never written.
set -euo pipefail

# The whole script is one function, so bash has read all of it before the long build starts.
main() {
cd "$(dirname "$0")/.."
root="$PWD"
work="${1:-build/windows-deps}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

triple=x86_64-w64-mingw32
cc="$triple-gcc-posix"
cxx="$triple-g++-posix"
jobs="${VOXELLA_DEPS_JOBS:-4}"
opt_flags="-O2"

# The Linux build's -dev packages; each names its Debian source package and version.
dev_packages=(libsqlite3-dev libyaml-dev libopus-dev libsodium-dev libcurl4-openssl-dev libicu-dev)

log() { echo "win_deps: $*" >&2; }

versions=""
declare -A source_version=()
for p in "${dev_packages[@]}"; do
  line="$(dpkg-query -W -f='${source:Package} ${source:Version}' "$p" 2>/dev/null)" || {
    log "$p is not installed (run scripts/install_deps.sh)"
    exit 1
  }
  read -r src ver <<<"$line"
  source_version[$src]="$ver"
  versions+="$src $ver"$'\n'
done
# Bump when a build step or its flags change, so the cached prefix is rebuilt.
recipe=2
recipe_hash="$(cat "$root"/cmake/win-deps/*/CMakeLists.txt | sha256sum | cut -c1-12)-$recipe"
compiler_version="$("$cxx" -dumpversion)"
key="$(printf '%s%s\n%s\n' "$versions" "$compiler_version" "$recipe_hash" | sha256sum | cut -c1-16)"

cache_root="${VOXELLA_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/voxella-win-deps}"
prefix="$cache_root/$key"

# OpenSSL (the stream client's TLS): keyed by its own source version and recipe.
openssl_dev=libssl-dev
openssl_recipe=1
read -r openssl_src openssl_ver <<<"$(dpkg-query -W -f='${source:Package} ${source:Version}' "$openssl_dev" 2>/dev/null)" || true
if [[ -z "${openssl_ver:-}" ]]; then
  log "$openssl_dev is not installed (run scripts/install_deps.sh)"
  exit 1
fi
source_version[$openssl_src]="$openssl_ver"
openssl_key="$(printf '%s %s\n%s\n%s\n' "$openssl_src" "$openssl_ver" "$compiler_version" "$openssl_recipe" | sha256sum | cut -c1-16)"
openssl_prefix="$cache_root/openssl-$openssl_key"

# The UI Automation client headers: one pinned architecture-independent package of the next
# release, checked against its pinned digest; only its uiautomation*.h are used.
uia_suite=trixie
uia_package=mingw-w64-common
uia_version=12.0.0-5
uia_sha256=97dce5d0d8aff1cade4786ad4ef5078345477a598829afcac2e7f2fbc5399990
uia_prefix="$cache_root/uia-headers-$uia_version-${uia_sha256:0:12}"

# The build folder reaches the prefixes through these links (the Windows preset's VOXELLA_WIN_DEPS
# and its neighbours).
link_prefix() {
  ln -sfn "$prefix" "$work/prefix"
  ln -sfn "$openssl_prefix" "$work/openssl"
  ln -sfn "$uia_prefix" "$work/uia-headers"
}
if [[ -f "$prefix/.complete" && -f "$openssl_prefix/.complete" && -f "$uia_prefix/.complete" ]]; then
  log "reusing $prefix"
  link_prefix
  echo "$prefix"
  exit 0
fi

# An unfinished prefix is resumed: each package that finished left a stamp.
mkdir -p "$prefix"/{include,lib} "$openssl_prefix" "$uia_prefix/include"

# ---- scratch apt configuration ------------------------------------------------------------
apt_dir="$work/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"

# deb822 files: every enabled stanza with type deb becomes the same stanza with type deb-src.
derive_deb822() {
  awk '
    function flush() {
      if (n > 0 && has_deb && !disabled) {
        print "Types: deb-src"
        for (i = 1; i <= n; i++) print lines[i]
        print ""
      }
      n = 0; has_deb = 0; disabled = 0
    }
    /^[[:space:]]*#/ { next }
    /^[[:space:]]*$/ { flush(); next }
    tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1; next }
    tolower($1) == "enabled:" { if (tolower($2) == "no") disabled = 1; next }
    { lines[++n] = $0 }
    END { flush() }
  ' "$1"
}
# One-line files: "deb [options] uri suite components" becomes "deb-src ...".
derive_one_line() { sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$1"; }

{
  [[ -f /etc/apt/sources.list ]] && derive_one_line /etc/apt/sources.list
  for f in /etc/apt/sources.list.d/*.list; do [[ -f "$f" ]] && derive_one_line "$f"; done
} >"$apt_dir/sources.list.d/derived.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [[ -f "$f" ]] && derive_deb822 "$f"
done >"$apt_dir/sources.list.d/derived.sources"
if [[ ! -s "$apt_dir/sources.list.d/derived.list" && ! -s "$apt_dir/sources.list.d/derived.sources" ]]; then
  log "no deb entries found in the system's apt sources"
  exit 1
fi

apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/none.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=$apt_dir/cache/pkgcache.bin"
  -o "Dir::Cache::srcpkgcache=$apt_dir/cache/srcpkgcache.bin"
  # The system's update hooks belong to its own lists, not to these.
  -o "APT::Update::Pre-Invoke::="
  -o "APT::Update::Post-Invoke::="
  -o "APT::Update::Post-Invoke-Success::="
  -o "Acquire::Languages=none"
)
log "reading source indexes"
# A third-party entry without sources only warns; the fetch below fails if a package is missing.
apt-get "${apt_opts[@]}" -qq update >"$apt_dir/update.log" 2>&1 || log "apt-get update reported errors (see $apt_dir/update.log)"

src_dir="$work/src"
mkdir -p "$src_dir"
fetch() {
  local src="$1" ver="${source_version[$1]}" stamps="${2:-$prefix}"
  log "fetching $src $ver"
  rm -rf "${src_dir:?}/$src" "$src_dir/${src}_"*
  if ! (cd "$src_dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$src=$ver" >/dev/null 2>"$apt_dir/fetch-$src.log"); then
    # A newer security update can be listed before its files reach the mirror: the newest
    # version whose files can all be fetched is taken.
    log "$src $ver is no longer published; taking the newest published $src that can be fetched"
    local candidate fetched=""
    for candidate in $(apt-cache "${apt_opts[@]}" showsrc "$src" 2>/dev/null | sed -n 's/^Version: //p' | sort -urV); do
      rm -f "$src_dir/${src}_"*
      if (cd "$src_dir" && apt-get "${apt_opts[@]}" -qq source --download-only "$src=$candidate" >/dev/null 2>>"$apt_dir/fetch-$src.log"); then
        fetched="$candidate"
        break
      fi
    done
    if [[ -z "$fetched" ]]; then
      log "no version of $src could be fetched (see $apt_dir/fetch-$src.log)"
      exit 1
    fi
    log "fetched $src $fetched"
  fi
  local dsc
  dsc="$(ls "$src_dir/${src}_"*.dsc | head -n1)"
  (cd "$src_dir" && dpkg-source -q -x "$(basename "$dsc")" "$src" >/dev/null 2>&1)
  basename "$dsc" .dsc >"$stamps/source-$src.txt"
}

export CC="$cc" CXX="$cxx"
cmake_cross=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_C_FLAGS="$opt_flags" -DCMAKE_CXX_FLAGS="$opt_flags"
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$triple")
configure_cross=(--host="$triple" --prefix="$prefix" --disable-shared --enable-static)

# ---- SQLite: the amalgamation made by the source tree's own tools, compiled as one unit -----
build_sqlite() {
  fetch sqlite3
  local s="$src_dir/sqlite3"
  log "building sqlite3"
  (cd "$s" && CC=gcc ./configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null 2>&1)
  "$cc" $opt_flags -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c "$s/sqlite3.c" -o "$s/sqlite3.o"
  "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$s/sqlite3.o"
  cp "$s/sqlite3.h" "$s/sqlite3ext.h" "$prefix/include/"
}

build_yaml() {
  fetch libyaml
  log "building libyaml"
  cmake -S "$src_dir/libyaml" -B "$work/build-yaml" "${cmake_cross[@]}" -DBUILD_TESTING=OFF -DINSTALL_CMAKE_DIR=lib/cmake/yaml >/dev/null 2>&1
  cmake --build "$work/build-yaml" -j "$jobs" --target install >/dev/null
}

build_opus() {
  fetch opus
  log "building opus"
  (cd "$src_dir/opus" && CFLAGS="$opt_flags" ./configure "${configure_cross[@]}" --disable-doc --disable-extra-programs \
    --disable-stack-protector >/dev/null && make -s -j "$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
}

build_sodium() {
  fetch libsodium
  log "building libsodium"
  # Debian's tarball is the bare repository; its configure script is generated here.
  (cd "$src_dir/libsodium" && autoreconf -fi >/dev/null 2>&1)
  (cd "$src_dir/libsodium" && CFLAGS="$opt_flags" ./configure "${configure_cross[@]}" --disable-ssp \
    --disable-debug >/dev/null && make -s -j "$jobs" >/dev/null 2>&1 && make -s install >/dev/null)
}

# libcurl: HTTP(S) only, on Schannel (Windows' own TLS), no compression or IDN libraries. Built
# with curl's own makefile for mingw, on its fixed Windows configuration header, rather than with
# its CMake build, whose two hundred configure checks (each a cross compile) took longer than the
# library itself.
build_curl() {
  fetch curl
  log "building curl"
  local lib="$src_dir/curl/lib"
  mkdir -p "$lib/$triple" "$prefix/include/curl"
  (cd "$lib" && CFLAGS="$opt_flags" CPPFLAGS="-DCURL_STATICLIB -DHTTP_ONLY -DCURL_DISABLE_LDAP -DCURL_DISABLE_NTLM" \
    make -s -f Makefile.mk -j "$jobs" CC="$cc" AR="$triple-ar" TRIPLET="$triple" CFG=-schannel-sspi-ipv6 \
      libcurl.a >"$work/curl-build.log" 2>&1)
  cp "$lib/libcurl.a" "$prefix/lib/"
  cp "$src_dir/curl/include/curl/"*.h "$prefix/include/curl/"
}

# ICU: the program lower-cases text in the root locale only, whose case tables are compiled into
# the common library; so common alone, with the empty data library, is built.
build_icu() {
  fetch icu
  log "building icu common"
  cmake -S "$root/cmake/win-deps/icu" -B "$work/build-icu" "${cmake_cross[@]}" \
    -DICU_SOURCE="$src_dir/icu/source" >/dev/null 2>&1
  cmake --build "$work/build-icu" -j "$jobs" --target install >/dev/null
}

# OpenSSL: the static libraries and headers only (no programs, tests, engines as modules or docs).
build_openssl() {
  fetch "$openssl_src" "$openssl_prefix"
  log "building openssl into $openssl_prefix"
  local s="$src_dir/$openssl_src"
  # The default certificate folder is never read: on Windows the stream client takes the
  # system's "ROOT" store itself.
  (cd "$s" && CC="$cc" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    perl Configure mingw64 no-shared no-module no-tests no-dso no-capieng $opt_flags \
      --prefix="$openssl_prefix" --libdir=lib --openssldir="$openssl_prefix/ssl" >"$work/openssl-configure.log" 2>&1 &&
    make -s -j "$jobs" build_libs >"$work/openssl-build.log" 2>&1 &&
    make -s install_dev >>"$work/openssl-build.log" 2>&1)
  printf '%s %s\n' "$openssl_src" "$openssl_ver" >"$openssl_prefix/installed-versions.txt"
}

# The UI Automation headers: the one pinned .deb through a scratch apt configuration of the next
# suite (binary indexes of Debian's own archive, with the system's archive keys), never installed.
fetch_uia_headers() {
  log "fetching $uia_package $uia_version ($uia_suite) for the UI Automation headers"
  local dir="$work/apt-$uia_suite"
  rm -rf "$dir"
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/deb"
  # The system's own Debian archive (the first URI ending in /debian), with its keys.
  local uri
  uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
    grep -v '^[[:space:]]*#' | grep -oE '[a-z]+://[^[:space:]]+/debian/?([[:space:]]|$)' | head -n1 | tr -d '[:space:]' || true)"
  if [[ -z "$uri" ]]; then
    log "no Debian archive found in the system's apt sources"
    exit 1
  fi
  # The amd64 index lists the architecture-independent packages too.
  cat >"$dir/sources.list.d/$uia_suite.sources" <<SOURCES
Types: deb
URIs: $uri
Suites: $uia_suite
Components: main
Architectures: amd64
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  local opts=(
    -o "Dir::Etc::sourcelist=$dir/none.list" -o "Dir::Etc::sourceparts=$dir/sources.list.d"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::State::status=/dev/null" -o "Dir::Cache=$dir/cache"
    -o "Dir::Cache::pkgcache=$dir/cache/pkgcache.bin" -o "Dir::Cache::srcpkgcache=$dir/cache/srcpkgcache.bin"
    -o "APT::Update::Pre-Invoke::=" -o "APT::Update::Post-Invoke::=" -o "APT::Update::Post-Invoke-Success::="
    -o "Acquire::Languages=none" -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get "${opts[@]}" -qq update >"$dir/update.log" 2>&1 || log "apt-get update reported errors (see $dir/update.log)"
  (cd "$dir/deb" && apt-get "${opts[@]}" -qq download "$uia_package=$uia_version" >"$dir/download.log" 2>&1) || {
    log "$uia_package $uia_version could not be fetched (see $dir/download.log)"
    exit 1
  }
  local deb="$dir/deb/${uia_package}_${uia_version}_all.deb"
  if [[ "$(sha256sum "$deb" | cut -d' ' -f1)" != "$uia_sha256" ]]; then
    log "$deb does not match its pinned SHA-256"
    exit 1
  fi
  dpkg-deb -x "$deb" "$dir/root"
  cp "$dir/root/usr/share/mingw-w64/include/"uiautomation*.h "$uia_prefix/include/"
  printf '%s %s %s\n' "$uia_package" "$uia_version" "$uia_sha256" >"$uia_prefix/installed-versions.txt"
}

if [[ ! -f "$prefix/.complete" ]]; then
  log "building into $prefix"
  for package in sqlite yaml opus sodium curl icu; do
    [[ -f "$prefix/.built-$package" ]] && continue
    "build_$package"
    touch "$prefix/.built-$package"
  done
  printf '%s' "$versions" >"$prefix/installed-versions.txt"
  touch "$prefix/.complete"
fi
if [[ ! -f "$openssl_prefix/.complete" ]]; then
  build_openssl
  touch "$openssl_prefix/.complete"
fi
if [[ ! -f "$uia_prefix/.complete" ]]; then
  fetch_uia_headers
  touch "$uia_prefix/.complete"
fi
link_prefix
log "done"
echo "$prefix"
}

main "$@"
