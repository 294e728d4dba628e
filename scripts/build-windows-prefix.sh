#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (static, x86_64, mingw-w64 with POSIX
# threads) from Debian 12's own source packages into a prefix cached on this machine, and prints the
# prefix's path on its last line of standard output.
#
#   scripts/build-windows-prefix.sh [--jobs N]
#
# The prefix is $ORVANE_WINDOWS_PREFIX_ROOT/prefix-<key> (default root /var/cache/orvane-windows),
# keyed by the versions of the source packages, the mingw g++ version and this script's hash; a
# prefix whose key still matches is used as it is. Underneath, every library is built once per key
# of its own (its source version, its build function, the libraries it builds on), so a change to
# one library's recipe rebuilds only that library and those above it. The build runs at the lowest
# CPU priority; each library's log is kept in the work directory.
set -euo pipefail

jobs=3
while (($#)); do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    *) echo "usage: $0 [--jobs N]" >&2; exit 2 ;;
  esac
done

if [[ "${ORVANE_PREFIX_NICED:-}" != 1 ]]; then
  ORVANE_PREFIX_NICED=1 exec nice -n 19 "$0" --jobs "$jobs"
fi

script_path=$(readlink -f "$0")
root_dir=${ORVANE_WINDOWS_PREFIX_ROOT:-/var/cache/orvane-windows}
host=x86_64-w64-mingw32
sudo=""
[[ $(id -u) == 0 ]] || sudo=sudo

log() { echo "build-windows-prefix: $*" >&2; }

# --- Tools and sources ---------------------------------------------------------------------------

host_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 dpkg-dev tcl cmake ninja-build make perl python3 pkg-config build-essential icu-devtools)
missing=()
for p in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# apt-get source needs deb-src lines: the same archives, suites and components as the deb lines.
src_list=/etc/apt/sources.list.d/orvane-deb-src.sources
need_update=0
if [[ ! -f "$src_list" ]] && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list \
  /etc/apt/sources.list.d/; then
  deb_sources=/etc/apt/sources.list.d/debian.sources
  if [[ -f "$deb_sources" ]]; then
    sed -n 's/^Types: *deb$/Types: deb-src/p; /^Types:/!p' "$deb_sources" \
      | $sudo tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | $sudo tee /etc/apt/sources.list.d/orvane-deb-src.list >/dev/null
  fi
  need_update=1
fi
if ((need_update)) || ((${#missing[@]})); then
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq >&2
fi
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    "${missing[@]}" >&2
fi

# Source package name per library. The header-only libraries come as their architecture-independent
# Debian packages instead (header_package), unpacked into the prefix as they are.
declare -A source_package=(
  [zstd]=libzstd [sqlite]=sqlite3 [fmt]=fmtlib [expat]=expat [gtest]=googletest
  [highwayhash]=highwayhash [openssl]=openssl [icu]=icu [abseil]=abseil [protobuf]=protobuf
  [phonenumber]=libphonenumber)
declare -A header_package=([expected]=libexpected-dev [json]=nlohmann-json3-dev [cli11]=libcli11-dev)
libraries=(icu abseil protobuf openssl expected json cli11 zstd sqlite fmt expat gtest highwayhash
  phonenumber)

# Each source package is downloaded once per version into $root_dir/sources. The newest version the
# configured archives list is taken when it can be downloaded (the security archive's mirror may
# lack the sources of its updates), else the next older one.
source_versions() {
  apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u | {
    local all=() v
    while read -r v; do all+=("$v"); done
    # Newest first, by Debian's version order.
    local i j
    for ((i = 0; i < ${#all[@]}; i++)); do
      for ((j = i + 1; j < ${#all[@]}; j++)); do
        if dpkg --compare-versions "${all[j]}" gt "${all[i]}"; then
          v=${all[i]}; all[i]=${all[j]}; all[j]=$v
        fi
      done
    done
    printf '%s\n' "${all[@]}"
  }
}

mkdir -p "$root_dir/sources"
declare -A version
for lib in "${!header_package[@]}"; do
  pkg=${header_package[$lib]}
  v=$(apt-cache show "$pkg" | sed -n 's/^Version: //p' | head -n1)
  dir="$root_dir/sources/${pkg}_$v"
  if [[ ! -f "$dir/.downloaded" ]]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    chown _apt "$dir" 2>/dev/null || true
    (cd "$dir" && apt-get download -qq "$pkg=$v" >/dev/null)
    touch "$dir/.downloaded"
  fi
  version[$lib]=$v
done
for lib in "${!source_package[@]}"; do
  pkg=${source_package[$lib]}
  for v in $(source_versions "$pkg"); do
    dir="$root_dir/sources/${pkg}_$v"
    if [[ ! -f "$dir/.downloaded" ]]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      chown _apt "$dir" 2>/dev/null || true
      # A package whose Debian changes are missing is still taken when its upstream tarball came.
      if ! (cd "$dir" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1) \
        && ! compgen -G "$dir/*.orig.tar.*" >/dev/null; then
        log "$pkg $v cannot be downloaded"
        rm -rf "$dir"
        continue
      fi
      touch "$dir/.downloaded"
    fi
    version[$lib]=$v
    break
  done
  [[ -n "${version[$lib]:-}" ]] || { log "no downloadable source package $pkg"; exit 1; }
done

cc=$host-gcc-posix
cxx=$host-g++-posix
gcc_version=$($cxx --version | head -n1)
script_hash=$(sha256sum "$script_path" | cut -c1-64)
versions_text=$(for lib in "${libraries[@]}"; do
  echo "${source_package[$lib]:-${header_package[$lib]}}=${version[$lib]}"
done)
key=$(printf '%s\n%s\n%s\n' "$versions_text" "$gcc_version" "$script_hash" | sha256sum | cut -c1-16)
prefix="$root_dir/prefix-$key"
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# The staging prefix and the work directory last as long as the toolchain: their steps are keyed
# one by one below.
toolchain_key=$(echo "$gcc_version" | sha256sum | cut -c1-12)
stage="$root_dir/stage-$toolchain_key"
work="$root_dir/work-$toolchain_key"
mkdir -p "$stage" "$work/src" "$work/logs"
log "building into $stage (logs in $work/logs)"

# Unpacks a source package into $work/src/<package>-<version> once and prints that directory.
fetch_source() {
  local lib=$1 pkg=${source_package[$1]} ver=${version[$1]}
  local dir="$work/src/$pkg-$ver"
  if [[ ! -f "$dir/.unpacked" ]]; then
    local download="$root_dir/sources/${pkg}_$ver" dsc
    rm -rf "$dir"
    dsc=$(compgen -G "$download/*.dsc" || true)
    if [[ -z "$dsc" ]] || ! dpkg-source --no-check -x "$dsc" "$dir" >&2; then
      # A package whose Debian patches do not apply is built from its upstream tarball.
      rm -rf "$dir"
      mkdir -p "$dir"
      tar -xf "$(ls "$download"/*.orig.tar.* | head -n1)" -C "$dir" --strip-components=1
    fi
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# Settings every library is built with.
common_cflags="-O2"
cmake_cross=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres
  -DCMAKE_AR=/usr/bin/$host-ar -DCMAKE_RANLIB=/usr/bin/$host-ranlib
  -DCMAKE_FIND_ROOT_PATH="$stage" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_PREFIX_PATH="$stage"
  -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="$common_cflags -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$common_cflags -DNDEBUG"
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

# Configures a CMake project for the host, builds and installs it into the stage.
cmake_install() {
  local src=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" "${cmake_cross[@]}" "$@"
  cmake --build "$build" -j"$jobs"
  cmake --install "$build"
}

# --- Libraries -----------------------------------------------------------------------------------

build_zstd() {
  local src
  src=$(fetch_source zstd)
  cmake_install "$src/build/cmake" "$work/build-zstd" -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF
}

# The amalgamation sqlite3.c is generated on the host (it needs tclsh), then compiled for Windows.
build_sqlite() {
  local src build="$work/build-sqlite"
  src=$(fetch_source sqlite)
  rm -rf "$build"
  mkdir -p "$build"
  (cd "$build" && "$src/configure" >/dev/null && make -j"$jobs" sqlite3.c)
  (cd "$build" && $cc $common_cflags -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c sqlite3.c -o sqlite3.o && $host-ar rcs libsqlite3.a sqlite3.o)
  install -d "$stage/lib" "$stage/include" "$stage/lib/pkgconfig"
  install -m644 "$build/libsqlite3.a" "$stage/lib/"
  install -m644 "$build/sqlite3.h" "$build/sqlite3ext.h" "$stage/include/"
}

build_fmt() {
  local src
  src=$(fetch_source fmt)
  cmake_install "$src" "$work/build-fmt" -DFMT_DOC=OFF -DFMT_TEST=OFF
}

build_expat() {
  local src
  src=$(fetch_source expat)
  [[ -f "$src/expat/CMakeLists.txt" ]] && src="$src/expat"
  cmake_install "$src" "$work/build-expat" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF
}

# A header-only library's Debian package, its /usr unpacked into the prefix (their CMake packages
# locate the headers relative to themselves).
unpack_headers() {
  local pkg=${header_package[$1]} unpacked="$work/headers-$1"
  rm -rf "$unpacked"
  dpkg-deb -x "$root_dir/sources/${pkg}_${version[$1]}"/*.deb "$unpacked"
  rm -rf "$unpacked/usr/share/doc"
  cp -a "$unpacked/usr/." "$stage/"
}
build_expected() { unpack_headers expected; }
build_json() { unpack_headers json; }
build_cli11() { unpack_headers cli11; }

build_gtest() {
  local src
  src=$(fetch_source gtest)
  cmake_install "$src" "$work/build-gtest" -Dgtest_disable_pthreads=OFF
}

# The upstream Makefile, for Windows. GCC aligns AVX2 spills to 32 bytes on a stack that Windows
# aligns to 16 only; unaligned vector moves keep the AVX2 objects from faulting.
build_highwayhash() {
  local src
  src=$(fetch_source highwayhash)
  (cd "$src" && make -j"$jobs" CXX="$cxx" AR=/usr/bin/$host-ar \
    CXXFLAGS="-Wa,-muse-unaligned-vector-move" lib/libhighwayhash.a)
  install -d "$stage/lib" "$stage/include/highwayhash"
  install -m644 "$src/lib/libhighwayhash.a" "$stage/lib/"
  install -m644 "$src"/highwayhash/*.h "$stage/include/highwayhash/"
}

# The libraries only (libcrypto for Ed25519 and AES, libssl beside it).
build_openssl() {
  local src
  src=$(fetch_source openssl)
  (cd "$src" && CC=$cc AR=/usr/bin/$host-ar RANLIB=/usr/bin/$host-ranlib RC=$host-windres \
    ./Configure mingw64 no-shared no-tests --prefix="$stage" --libdir=lib \
    && make -j"$jobs" build_libs && make install_dev)
}

# ICU's data and code tools must run on the build machine: the cross build builds no tools of its
# own (they would link against the unprefixed library names) and takes them from a native build
# tree. When Debian's own tools (icu-devtools) come from the same source package, that tree is only
# configured and points at them: the cross build's data and libraries come out byte for byte the
# same as with tools built here, and the native build of ICU is saved. Otherwise the native tree
# builds the libraries the tools link and the tools (not its data or icuio: the cross build makes
# its data itself), at -O1 without debug information.
# The static libraries are named libsicu*.a and need U_STATIC_IMPLEMENTATION in every user.
build_icu() {
  local src native="$work/build-icu-native" cross="$work/build-icu" tools tool
  src=$(fetch_source icu)
  rm -rf "$native" "$cross"
  mkdir -p "$native" "$cross"
  (cd "$native" && CFLAGS="-O1" CXXFLAGS="-O1" "$src/source/configure" --disable-tests \
    --disable-samples --disable-extras --disable-icuio)
  tools=$(dpkg-query -W -f='${Version}' icu-devtools 2>/dev/null || true)
  if [[ "$tools" == "${version[icu]}" ]]; then
    (cd "$native" && make config/icucross.mk config/icucross.inc)
    mkdir -p "$native/bin"
    for tool in $(dpkg -L icu-devtools | grep -E '/s?bin/.'); do
      ln -s "$tool" "$native/bin/${tool##*/}"
    done
  else
    (cd "$native" && make -j"$jobs" DATASUBDIR=)
  fi
  (cd "$cross" && CC=$cc CXX=$cxx CFLAGS="-O2" CXXFLAGS="-O2 -DU_STATIC_IMPLEMENTATION" \
    CPPFLAGS="-DU_STATIC_IMPLEMENTATION" "$src/source/configure" --host=$host \
    --with-cross-build="$native" --enable-static --disable-shared --with-data-packaging=static \
    --disable-tests --disable-samples --disable-extras --disable-tools --disable-icuio \
    --prefix="$stage" && make -j"$jobs" && mkdir -p "$stage/bin" && make install)
  # The data library built from the data is lib/sicudt.a; make install puts the empty stub data
  # library in its place, libsicudt.a.
  install -m644 "$cross/lib/sicudt.a" "$stage/lib/libsicudt.a"
  [[ $(stat -c %s "$stage/lib/libsicudt.a") -gt 1000000 ]]
}

build_abseil() {
  local src
  src=$(fetch_source abseil)
  cmake_install "$src" "$work/build-abseil" -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON \
    -DBUILD_TESTING=OFF -DABSL_ENABLE_INSTALL=ON
}

# The host's protoc (the same version) generates code; only the full library is built here, which
# libphonenumber and the tests' protobuf oracle link: protobuf's install would also build the lite
# library, every source of which the full one compiles again. Headers as the source tree has them.
build_protobuf() {
  local src build="$work/build-protobuf"
  src=$(fetch_source protobuf)
  rm -rf "$build"
  cmake -S "$src" -B "$build" "${cmake_cross[@]}" -DCMAKE_CXX_STANDARD=17 \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_EXAMPLES=OFF
  cmake --build "$build" -j"$jobs" --target libprotobuf
  install -d "$stage/lib"
  install -m644 "$build/libprotobuf.a" "$stage/lib/"
  (cd "$src/src" && find google \( -name '*.h' -o -name '*.inc' \) \
    -exec install -D -m644 {} "$stage/include/{}" \;)
}

# The static library alone (its shared one needs an ELF version script): no Boost, std::mutex, no
# geocoder, metadata as shipped. It looks for gtest headers even when no test is built.
build_phonenumber() {
  local src build="$work/build-phonenumber"
  src=$(fetch_source phonenumber)
  rm -rf "$build"
  cmake -S "$src/cpp" -B "$build" "${cmake_cross[@]}" -DCMAKE_CXX_STANDARD=17 \
    -DUSE_BOOST=OFF -DUSE_STDMUTEX=ON -DBUILD_GEOCODER=OFF -DREGENERATE_METADATA=OFF \
    -DUSE_ICU_REGEXP=ON -DBUILD_STATIC_LIB=ON -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="-DU_STATIC_IMPLEMENTATION" \
    -DICU_UC_INCLUDE_DIR="$stage/include" -DICU_UC_LIB="$stage/lib/libsicuuc.a" \
    -DICU_I18N_INCLUDE_DIR="$stage/include" -DICU_I18N_LIB="$stage/lib/libsicuin.a" \
    -DPROTOBUF_INCLUDE_DIR="$stage/include" -DPROTOBUF_LIB="$stage/lib/libprotobuf.a" \
    -DPROTOC_BIN=/usr/bin/protoc -DGTEST_INCLUDE_DIR="$stage/include" \
    -DGTEST_LIB="$stage/lib/libgtest.a"
  cmake --build "$build" -j"$jobs" --target phonenumber
  install -d "$stage/lib"
  install -m644 "$build/libphonenumber.a" "$stage/lib/"
  (cd "$src/cpp/src" && find phonenumbers -name '*.h' -exec install -D -m644 {} "$stage/include/{}" \;)
}

# --- Steps ---------------------------------------------------------------------------------------

declare -A depends_on=([phonenumber]="icu protobuf abseil gtest" [protobuf]="abseil")
common_key=$( (declare -f fetch_source cmake_install unpack_headers; echo "${cmake_cross[*]}") | sha256sum | cut -c1-64)
mkdir -p "$stage/.stamps"

step_key() {
  local lib=$1 dep
  {
    echo "${version[$lib]} $common_key"
    declare -f "build_$lib"
    for dep in ${depends_on[$lib]:-}; do cat "$stage/.stamps/$dep"; done
  } | sha256sum | cut -c1-64
}

# Two libraries are built at a time, each with $jobs compile jobs, in the order of $libraries (the
# longest first) as far as their dependencies allow: one library's configure checks and serial
# parts (code generators, archives, ICU's data packaging) then overlap another's compiling instead
# of leaving cores idle.
parallel=2
declare -A state=() lib_of=() want_of=() started_at=()
deps_done() {
  local dep
  for dep in ${depends_on[$1]:-}; do [[ "${state[$dep]:-}" == done ]] || return 1; done
}
failed=0
while :; do
  if ((!failed)); then
    for lib in "${libraries[@]}"; do
      ((${#lib_of[@]} < parallel)) || break
      [[ -z "${state[$lib]:-}" ]] && deps_done "$lib" || continue
      want=$(step_key "$lib")
      if [[ "$(cat "$stage/.stamps/$lib" 2>/dev/null)" == "$want" ]]; then
        state[$lib]=done
        continue
      fi
      log "$lib ${version[$lib]}"
      # In the background, so that errexit holds inside the build function.
      ("build_$lib") >"$work/logs/$lib.log" 2>&1 &
      lib_of[$!]=$lib
      want_of[$!]=$want
      started_at[$!]=$SECONDS
      state[$lib]=running
    done
  fi
  ((${#lib_of[@]})) || break
  if wait -n -p pid; then status=0; else status=$?; fi
  lib=${lib_of[$pid]}
  unset "lib_of[$pid]"
  if ((status)); then
    # The others run to their end: their logs stay whole and nothing is left behind running.
    log "$lib failed; the end of $work/logs/$lib.log:"
    tail -n 40 "$work/logs/$lib.log" >&2
    failed=1
    continue
  fi
  echo "${want_of[$pid]}" >"$stage/.stamps/$lib"
  state[$lib]=done
  log "$lib done in $((SECONDS - started_at[$pid])) s"
done
((!failed)) || exit 1
for lib in "${libraries[@]}"; do
  [[ "${state[$lib]:-}" == done ]] || { log "$lib was never built"; exit 1; }
done

rm -rf "$prefix.tmp"
cp -a "$stage" "$prefix.tmp"
printf '%s\n%s\n' "$versions_text" "$gcc_version" >"$prefix.tmp/.complete"
rm -rf "$prefix"
mv "$prefix.tmp" "$prefix"
for old in "$root_dir"/prefix-*; do
  [[ "$old" == "$prefix" ]] || rm -rf "$old"
done
echo "$prefix"
