#!/usr/bin/env bash
# Builds the packages a streamer installs into dist/, with their SHA256SUMS:
#
#   tessil-link_<version>_amd64.deb              Debian's and Ubuntu's OBS 29:
#       Qt 5, built against Debian's libobs 29 (checked with lintian)
#   tessil-link_<version>_debian13_amd64.deb     Debian 13's own OBS 30.2:
#       Qt 6.8, built in the Debian 13 chroot of ../shared/hosts/debian13
#       (its setup.sh) against Debian's libobs-dev, checked with Debian 13's
#       lintian; left out, and said so, where that chroot is not set up
#   tessil-link-<version>-linux-x86_64.tar.xz   OBS 30 and newer: Qt 6, built
#       against the headers of the OBS 30.2.3 host in /opt/obs-30.2.3 (see
#       ../shared/hosts/install-obs-host.sh); left out, and said so, where
#       that host is not installed
#   tessil-link-client-<version>.tgz             the Node.js client library
#       (clients/js), made with npm pack; its version is its package.json's
#
# The version is the CMake project's. Each package is built in a folder of
# its own, build/pkg-qt5, build/pkg-debian13 and build/pkg-obs30, without
# tests; another build of the same Qt and libobs can be named instead, and is
# then only brought up to date (scripts/test.sh reuses its builds this way):
#
#   TESSIL_PACKAGE_QT5_BUILD=build/qt5 TESSIL_PACKAGE_OBS30_BUILD=build/obs30 \
#       TESSIL_PACKAGE_DEBIAN13_BUILD=build/debian13 scripts/package.sh
#
# TESSIL_DEBIAN13_HOST names the folder of the Debian 13 host's scripts
# (default: debian13 in TESSIL_OBS_HOSTS, or ../shared/hosts beside the
# repository).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc 2>/dev/null || echo 2)"
obs30="${TESSIL_OBS30_PREFIX:-/opt/obs-30.2.3}"
qt5_build="${TESSIL_PACKAGE_QT5_BUILD:-build/pkg-qt5}"
obs30_build="${TESSIL_PACKAGE_OBS30_BUILD:-build/pkg-obs30}"
debian13_build="${TESSIL_PACKAGE_DEBIAN13_BUILD:-build/pkg-debian13}"
debian13="${TESSIL_DEBIAN13_HOST:-${TESSIL_OBS_HOSTS:-$root/../shared/hosts}/debian13}"
dist="$root/dist"
# A command prefix: empty on this machine, the chroot's chroot.sh for the
# Debian 13 package.
inside=()

bash scripts/setup.sh

# Configures a folder that has no build yet (with the options given), or
# configures an existing one again as it is; then builds it.
build() {
	local dir="$1"
	shift
	mkdir -p "$dir"
	if [ -f "$dir/CMakeCache.txt" ]; then
		"${inside[@]}" cmake -S . -B "$dir" >"$dir/configure.log" 2>&1
	else
		"${inside[@]}" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
			-DTESSIL_BUILD_TESTS=OFF -DTESSIL_BUILD_BENCH=OFF "$@" \
			>"$dir/configure.log" 2>&1
	fi || { cat "$dir/configure.log"; return 1; }
	"${inside[@]}" cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 ||
		{ grep -E 'error' "$dir/build.log"; return 1; }
}

# Runs cpack with one generator in a build folder; prints the package made.
make_package() {
	local dir="$1" generator="$2"
	rm -rf "$dir/packages"
	(cd "$dir" && "${inside[@]}" cpack -G "$generator" >cpack.log 2>&1) ||
		{ cat "$dir/cpack.log" >&2; return 1; }
	find "$dir/packages" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.tar.xz' \)
}

mkdir -p "$dist"
rm -f "$dist"/tessil-link[_-]*.deb "$dist"/tessil-link-*.tar.xz "$dist"/tessil-link-client-*.tgz \
	"$dist/SHA256SUMS"

# Makes the .deb of a build and checks it with lintian, whose errors fail it
# (its warnings are shown).
make_deb() {
	local dir="$1" deb status=0
	deb="$(make_package "$dir" DEB)"
	"${inside[@]}" lintian --fail-on error "$deb" >"$dir/lintian.log" 2>&1 || status=$?
	grep -v 'running with root privileges' "$dir/lintian.log" || true
	[ "$status" -eq 0 ] || { echo "package: lintian failed on $deb"; return 1; }
	cp "$deb" "$dist/"
}

echo "package: .deb for Debian's and Ubuntu's OBS 29 (Qt 5) in $qt5_build"
build "$qt5_build" -DQT_VERSION=5
make_deb "$qt5_build"

if [ -f "$debian13/chroot.sh" ] && [ -x "${DEB13_ROOT:-/opt/debian13}/usr/bin/obs" ]; then
	echo "package: .deb for Debian 13's OBS (Qt 6), in its chroot, in $debian13_build"
	# The chroot has no ccache: a compiler launcher of this machine's
	# environment stays out.
	inside=(env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER "$debian13/chroot.sh")
	export DEB13_BIND="$root"
	build "$debian13_build" -DQT_VERSION=6
	make_deb "$debian13_build"
	inside=()
else
	echo "package: no Debian 13 chroot, so no .deb for Debian 13's OBS"
	echo "         (set it up with ../shared/hosts/debian13/setup.sh)"
fi

if [ -f "$obs30/lib/cmake/libobs/libobsConfig.cmake" ]; then
	echo "package: .tar.xz for OBS 30 and newer (Qt 6, headers of $obs30) in $obs30_build"
	build "$obs30_build" -DQT_VERSION=6 -DCMAKE_PREFIX_PATH="$obs30"
	cp "$(make_package "$obs30_build" TXZ)" "$dist/"
else
	echo "package: no OBS 30.2.3 host in $obs30, so no .tar.xz for OBS 30 and newer"
	echo "         (install it with ../shared/hosts/install-obs-host.sh 30.2.3)"
fi

echo "package: npm tarball of the Node.js client (clients/js)"
# npm pack checks the generated protocol types and builds first (prepack).
(cd clients/js && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
	npm pack --silent --pack-destination "$dist" >/dev/null) ||
	{ echo "package: npm pack failed"; exit 1; }

(cd "$dist" && sha256sum -- tessil-link[_-]* >SHA256SUMS)
echo "package: in $dist:"
(cd "$dist" && ls -l -- tessil-link[_-]* SHA256SUMS | awk '{ print "  " $5 "  " $9 }')
