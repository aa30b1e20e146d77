#!/usr/bin/env bash
# Builds the libraries of the Windows cross build that Debian has no mingw package of: liblzma and libcurl
# (with Schannel) from Debian's own source packages, and GoogleTest from /usr/src/googletest, each as a
# static library for x86_64-w64-mingw32.
#
#   scripts/windows-deps.sh ROOT
#
# ROOT holds the private apt state for the source packages, the unpacked sources and one prefix per set of
# versions: ROOT/prefix-<key>, where the key names the source package versions and a digest of this script.
# A prefix that is complete is used again as it is; the last line on standard output is the prefix's path.
# The system's apt configuration is left alone: the deb-src entries live in ROOT/apt only.
set -euo pipefail

root=$(mkdir -p "$1" && cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
jobs=${CORVANE_JOBS:-4}
host=x86_64-w64-mingw32
log_dir=$root/logs
mkdir -p "$log_dir"

# Runs a step with its output in a log file; on failure the end of the log is shown.
step() {
    local name=$1
    shift
    echo "-- windows deps: $name" >&2
    if ! "$@" >"$log_dir/$name.log" 2>&1; then
        echo "windows deps: $name failed; the end of $log_dir/$name.log:" >&2
        tail -n 40 "$log_dir/$name.log" >&2
        exit 1
    fi
}

# --- Source package index: deb-src entries for the suites that the system's deb entries name.
apt_dir=$root/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] && sed -n 's/^deb \(.*debian.*\)$/deb-src \1/p' "$f" >>"$apt_dir/sources.list"
done
for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    # deb822 stanzas: keep those of Debian's archive and name them as source entries.
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /URIs:[^\n]*debian/ { sub(/Types: deb\n/, "Types: deb-src\n"); print }' \
        "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
done
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
step apt-update apt-get "${apt_opts[@]}" update

# The newest source version of a package that the index offers.
src_version() {
    apt-get "${apt_opts[@]}" source --print-uris -qq "$1" | awk '{print $2}' | sed -n "s/^$1_\(.*\)\.dsc$/\1/p"
}
xz_version=$(src_version xz-utils)
curl_version=$(src_version curl)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
[[ -n "$xz_version" && -n "$curl_version" && -n "$gtest_version" ]] || {
    echo "windows deps: no source version found (xz-utils '$xz_version', curl '$curl_version', googletest '$gtest_version')" >&2
    exit 1
}
script_digest=$(sha256sum "$0" | cut -c1-12)
key="xz-${xz_version}_curl-${curl_version}_gtest-${gtest_version}_${script_digest}"
prefix=$root/prefix-$key
if [[ -f "$prefix/.complete" ]]; then
    echo "$prefix"
    exit 0
fi
rm -rf "$prefix"
mkdir -p "$prefix"

src=$root/src-$key
rm -rf "$src"
mkdir -p "$src"
(cd "$src" && step apt-source apt-get "${apt_opts[@]}" source -qq "xz-utils=$xz_version" "curl=$curl_version")

# --- liblzma: the library alone, no tools, no translations.
xz_dir=$(echo "$src"/xz-utils-*/)
(
    cd "$xz_dir"
    step xz-configure ./configure --host=$host CC=$host-gcc-posix --prefix="$prefix" \
        --disable-shared --enable-static --enable-threads=vista --disable-xz --disable-xzdec --disable-lzmadec \
        --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls
    step xz-build make -j"$jobs" -C src/liblzma
    step xz-install make -C src/liblzma install
)

# --- libcurl: Debian's source tree carries its GnuTLS and NSS flavour patches applied last; take them off
# (as debian/rules does for the OpenSSL flavour) and regenerate the build files they changed.
curl_dir=$(echo "$src"/curl-*/)
(
    cd "$curl_dir"
    step curl-unpatch sh -c 'patch -R -p1 <debian/patches/99_nss.patch && patch -R -p1 <debian/patches/90_gnutls.patch'
    step curl-autoreconf autoreconf -fi
    step curl-configure ./configure --host=$host CC=$host-gcc-posix --prefix="$prefix" \
        --disable-shared --enable-static --with-schannel \
        --without-openssl --without-gnutls --without-wolfssl --without-mbedtls --without-libpsl --without-brotli \
        --without-zstd --without-libidn2 --without-nghttp2 --without-librtmp --without-libssh2 --without-libssh \
        --without-winidn --without-zlib --disable-ldap --disable-ldaps \
        --disable-ftp --disable-file --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
        --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual
    step curl-build make -j"$jobs" -C lib
    step curl-install sh -c 'make -C lib install && make -C include install && make install-pkgconfigDATA'
)

# --- GoogleTest, with the project's toolchain file.
step gtest-configure cmake -S /usr/src/googletest -B "$src/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
step gtest-build cmake --build "$src/googletest-build" -j "$jobs"
step gtest-install cmake --install "$src/googletest-build"

rm -rf "$src"
echo "$key" >"$prefix/.complete"
# Prefixes of older versions are no longer used.
for old in "$root"/prefix-*; do
    [[ "$old" != "$prefix" ]] && rm -rf "$old"
done
echo "$prefix"
