#!/usr/bin/env bash
# The whole test suite: Qt 5 build (the one Debian's OBS loads) with unit and
# end-to-end tests, the Node.js client library's tests in OBS 29 and 30.2.3,
# the Qt 6 builds against the OBS 30.2.3 and 32.2.2 hosts with their unit
# and end-to-end tests, Debian 13's own OBS (in a trixie chroot) with a build of its
# own, the packages made from those builds and tested installed (the .debs
# with apt: needs root), the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and bounded fuzz runs (30 s per target;
# TESSIL_FUZZ_SECONDS sets another time).
#
#   scripts/test.sh            everything
#   TESSIL_QUICK=1 scripts/test.sh   Qt 5 unit and end-to-end tests only
#   TESSIL_ONLY=debian13 scripts/test.sh   the Debian 13 part only (it reuses
#                                          build/obs30 and build/qt5's
#                                          tessil-linkctl where they are built)
#
# The OBS hosts are found in TESSIL_OBS_HOSTS (default: ../shared/hosts
# beside the repository): prebuilt OBS releases for Debian 12, unpacked into
# /opt by their install-obs-host.sh, and debian13/, whose setup.sh makes a
# Debian 13 chroot with Debian's own OBS. Where one is missing its part is
# skipped and the summary says so; under CI a missing host fails.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc 2>/dev/null || echo 2)"
fuzz_seconds="${TESSIL_FUZZ_SECONDS:-30}"

bash scripts/setup.sh || { echo "setup failed"; exit 1; }

# shellcheck source=scripts/xvfb.sh
source scripts/xvfb.sh
start_xvfb || { echo "cannot start Xvfb"; exit 1; }
trap stop_xvfb EXIT

passed=0
failed=0
failures=()
failed_tests=()
skipped=()
timings=()
hosts_dir="${TESSIL_OBS_HOSTS:-$root/../shared/hosts}"
debian13="$hosts_dir/debian13"

step() {
	local name="$1"
	shift
	echo
	echo "=== $name"
	local started=$SECONDS
	local outcome=ok
	"$@" || outcome=FAILED
	echo "=== $name: $outcome ($((SECONDS - started)) s)"
	timings+=("$(printf '%6d s  %s' $((SECONDS - started)) "$name")")
	[ "$outcome" = ok ] || failures+=("$name")
}

# Counts the tests a ctest run reports in its closing line.
run_ctest() {
	local dir="$1"
	shift
	local log
	log="$(mktemp)"
	"${inside[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
	local status=${PIPESTATUS[0]}
	local line
	line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)"
	if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
		failed=$((failed + BASH_REMATCH[1]))
		passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
	fi
	local name
	while IFS= read -r name; do
		failed_tests+=("$dir: $name")
	done < <(sed -n '/The following tests FAILED:/,$p' "$log" |
		grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+//')
	rm -f "$log"
	return "$status"
}

# Configures and builds quietly; shows compiler diagnostics only.
build() {
	local dir="$1"
	shift
	mkdir -p "$dir"
	"${inside[@]}" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" \
		>"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
	"${inside[@]}" cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1
	local status=$?
	grep -E 'error|warning' "$dir/build.log"
	return "$status"
}

# Runs a step's command in the Debian 13 chroot, the repository bound at its
# own path there (build and run_ctest run their commands through "inside").
# The chroot has no ccache: a compiler launcher of this machine's
# environment stays out.
inside=()
in_debian13() {
	local inside=(env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER
		"$debian13/chroot.sh")
	DEB13_BIND="$root" "$@"
}

# The end-to-end suite with one built plug-in folder, in Debian's OBS or in
# the OBS binary given; a pattern picks some of its files.
run_e2e() {
	local plugin="$1" obs="${2:-}" pattern="${3:-test*.py}"
	local log status
	log="$(mktemp)"
	TESSIL_PLUGIN_DIR="$plugin" TESSIL_OBS_BINARY="$obs" \
		bash scripts/in-netns.sh /usr/bin/python3 -m unittest discover \
		-s tests/e2e -t . -p "$pattern" -v 2>&1 | tee "$log"
	status=${PIPESTATUS[0]}
	local ran
	ran="$(grep -Eo '^Ran [0-9]+ test' "$log" | grep -Eo '[0-9]+' | tail -n 1)"
	if [ -n "$ran" ]; then
		if [ "$status" -eq 0 ]; then
			passed=$((passed + ran))
		else
			local bad=0 count
			for count in $(grep -Eo '(failures|errors)=[0-9]+' "$log" | grep -Eo '[0-9]+'); do
				bad=$((bad + count))
			done
			[ "$bad" -gt 0 ] || bad=1
			failed=$((failed + bad))
			passed=$((passed + ran - bad))
		fi
	fi
	# Each failing test with the last line of its traceback, so that the
	# tail of a CI log names what failed.
	local line
	while IFS= read -r line; do
		failed_tests+=("${obs:-OBS 29}: ${line:0:300}")
	done < <(awk '/^(FAIL|ERROR): /{name=$0; next}
		name && /^[A-Za-z_.]*(Error|Exception|Exit|Interrupt)(: |$)/{print name " -> " $0; name=""}' "$log")
	rm -f "$log"
	return "$status"
}

# The Node.js client library (clients/js) against real OBS with one of the
# plug-in builds above: scripts/test-js-client.sh, its counts added up. The
# first run installs, builds and runs the library's own tests; a second
# (TESSIL_JS_OBS_ONLY) only its tests in OBS.
run_js_client() {
	local log status line
	log="$(mktemp)"
	TESSIL_JS_QT5_BUILD=build/qt5 TESSIL_JS_OBS30_BUILD=build/obs30 TESSIL_JS_OBS_ONLY="${2:-}" \
		bash scripts/test-js-client.sh "$1" 2>&1 | tee "$log"
	status=${PIPESTATUS[0]}
	if [[ "$(tail -n 2 "$log")" =~ js\ client:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
		passed=$((passed + BASH_REMATCH[1]))
		failed=$((failed + BASH_REMATCH[2]))
	fi
	while IFS= read -r line; do
		failed_tests+=("OBS $1 js client: $line")
	done < <(grep -E '^not ok ' "$log")
	rm -f "$log"
	return "$status"
}

# Debian 13's own OBS 30.2.3 (Qt 6.8), in the chroot its setup.sh makes: a
# build against Debian's libobs-dev there with its unit tests (not the two
# that check the source text, run by every other build), the end-to-end
# suite in that OBS, and the Qt 6.4 build for OBS 30.1 and newer
# (build/obs30, the .tar.xz's) loaded and linked there.
debian13_part() {
	if [ ! -f "$debian13/setup.sh" ]; then
		skipped+=("Debian 13: no host in $debian13")
		return
	fi
	if [ -z "$debian13_setup_pid" ]; then
		step "set up Debian 13" sh "$debian13/setup.sh"
	fi
	step "build (Debian 13)" in_debian13 build build/debian13 -DQT_VERSION=6 \
		-DTESSIL_BUILD_BENCH=OFF -UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER
	step "unit tests (Debian 13)" in_debian13 run_ctest build/debian13 \
		-E '^(formatting|docs_schema)$'
	step "end-to-end tests in Debian 13's OBS" run_e2e \
		"$root/build/debian13/plugin/tessil-link" "$debian13/obs13.sh"
	if [ -f build/obs30/plugin/tessil-link/bin/64bit/tessil-link.so ]; then
		step "OBS 30.2.3 build in Debian 13's OBS" run_e2e_files \
			"$root/build/obs30/plugin/tessil-link" "$debian13/obs13.sh" \
			test_module_load.py test_link.py
	else
		skipped+=("OBS 30.2.3 build in Debian 13's OBS: no build/obs30")
	fi
}

# run_e2e for several files in turn.
run_e2e_files() {
	local plugin="$1" obs="$2" status=0 file
	shift 2
	for file in "$@"; do
		run_e2e "$plugin" "$obs" "$file" || status=1
	done
	return "$status"
}

# Making Debian 13's chroot is mostly downloading: in a whole run it goes on
# in the background while Qt 5 is built and unit-tested, and is waited for
# before any OBS runs, so that no test shares the machine with it.
debian13_setup_pid=""
debian13_setup_log="$root/build/debian13-setup.log"
start_debian13_setup() {
	if [ -n "${TESSIL_QUICK:-}" ] || [ ! -f "$debian13/setup.sh" ]; then
		return
	fi
	mkdir -p "$(dirname "$debian13_setup_log")"
	sh "$debian13/setup.sh" >"$debian13_setup_log" 2>&1 &
	debian13_setup_pid=$!
}
wait_debian13_setup() {
	local status=0
	wait "$debian13_setup_pid" || status=$?
	cat "$debian13_setup_log"
	return "$status"
}

if [ "${TESSIL_ONLY:-}" = debian13 ]; then
	debian13_part
else
	start_debian13_setup
	step "build (Qt 5)" build build/qt5 -DQT_VERSION=AUTO
	step "unit tests (Qt 5)" run_ctest build/qt5
	if [ -n "$debian13_setup_pid" ]; then
		step "set up Debian 13 (the rest of it, begun with the Qt 5 build)" \
			wait_debian13_setup
	fi
	step "end-to-end tests in OBS 29" run_e2e "$root/build/qt5/plugin/tessil-link"
	step "Node.js client in OBS 29" run_js_client 29

	if [ -z "${TESSIL_QUICK:-}" ]; then
		# Qt 6 is built for each host that has it: OBS 30.2.3 and 32.2.2
		# (Qt 6.4) and Debian 13's OBS (Qt 6.8).
		for version in 30.2.3 32.2.2; do
			dir="build/obs${version%%.*}"
			if [ ! -f "$hosts_dir/obs-$version-debian12-qt6.tar.xz" ]; then
				skipped+=("OBS $version: no host in $hosts_dir")
				continue
			fi
			step "install OBS $version" bash "$hosts_dir/install-obs-host.sh" "$version"
			step "build (Qt 6, OBS $version)" build "$dir" -DQT_VERSION=6 \
				-DCMAKE_PREFIX_PATH="/opt/obs-$version" -DTESSIL_BUILD_BENCH=OFF
			step "unit tests (OBS $version)" run_ctest "$dir"
			step "end-to-end tests in OBS $version" run_e2e \
				"$root/$dir/plugin/tessil-link" "/opt/obs-$version/bin/obs"
			if [ "$version" = 30.2.3 ]; then
				step "Node.js client in OBS $version" run_js_client "$version" 1
			fi
		done
		debian13_part
		# The packages from the Qt 5, OBS 30.2.3 and Debian 13 builds above
		# (nothing is compiled again), then installed, run and removed.
		TESSIL_PACKAGE_QT5_BUILD=build/qt5 TESSIL_PACKAGE_OBS30_BUILD=build/obs30 \
			TESSIL_PACKAGE_DEBIAN13_BUILD=build/debian13 TESSIL_DEBIAN13_HOST="$debian13" \
			step "packages" bash scripts/package.sh
		TESSIL_PACKAGES_DIR="$root/dist" TESSIL_DEBIAN13_HOST="$debian13" step "package tests" \
			run_e2e "$root/build/qt5/plugin/tessil-link" "" "test_packages.py"
		step "build (ASan+UBSan)" build build/asan -DQT_VERSION=AUTO \
			-DTESSIL_SANITIZE=ON -DTESSIL_BUILD_BENCH=OFF
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			step "unit tests (ASan+UBSan)" run_ctest build/asan
		if [ -f scripts/fuzz.sh ]; then
			step "fuzzing (${fuzz_seconds} s)" bash scripts/fuzz.sh "$fuzz_seconds"
		fi
	fi
fi

echo
echo "time per step:"
printf '%s\n' "${timings[@]}"
echo "total: $SECONDS s"
for part in "${skipped[@]}"; do
	echo "skipped: $part"
	# CI must run every part.
	[ -z "${CI:-}" ] || failures+=("$part")
done
if [ ${#failures[@]} -eq 0 ]; then
	echo "all steps passed"
else
	printf 'failed step: %s\n' "${failures[@]}"
fi
for name in "${failed_tests[@]}"; do
	echo "failed test: $name"
done
echo "summary: $passed passed, $failed failed"
[ ${#failures[@]} -eq 0 ]
