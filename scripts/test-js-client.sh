#!/usr/bin/env bash
# The Node.js client library (clients/js): installs its npm dependencies
# (npm ci), builds it, runs its tests against a stand-in server, then its
# tests against real OBS with the plug-in, each test file in a network
# namespace of its own with one OBS (tests/clients/obs_driver.py).
#
#   scripts/test-js-client.sh            in Debian's OBS 29, then in OBS 30.2.3
#   scripts/test-js-client.sh 29         in Debian's OBS 29 only
#   scripts/test-js-client.sh 30.2.3     in OBS 30.2.3 only (/opt/obs-30.2.3)
#
# The plug-in is built beforehand, as scripts/test.sh builds it: build/qt5
# for OBS 29 and build/obs30 for OBS 30.2.3 (TESSIL_JS_QT5_BUILD and
# TESSIL_JS_OBS30_BUILD name other build folders). Where OBS 30.2.3 is not
# installed its part is skipped, and said so. With TESSIL_JS_OBS_ONLY set,
# only the tests in OBS run, with the library as an earlier run built it.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root" || exit 1
hosts=("$@")
[ ${#hosts[@]} -gt 0 ] || hosts=(29 30.2.3)

for tool in node npm; do
	command -v "$tool" >/dev/null ||
		{ echo "js client: no $tool; install Node.js 18 or newer with npm"; exit 1; }
done

status=0
passed=0
failed=0

# Runs test files with node's test runner (in a network namespace when
# asked), adding up what its summary reports.
run_node_tests() {
	local log
	log="$(mktemp)"
	"$@" 2>&1 | tee "$log"
	local result=${PIPESTATUS[0]}
	local count
	count="$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -n 1)"
	passed=$((passed + ${count:-0}))
	count="$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log" | tail -n 1)"
	failed=$((failed + ${count:-0}))
	rm -f "$log"
	[ "$result" -eq 0 ] || status=1
}

if [ -z "${TESSIL_JS_OBS_ONLY:-}" ]; then
	(cd clients/js && npm ci --no-audit --no-fund --loglevel=error && npm run --silent check-protocol &&
		npm run --silent build) || { echo "js client: install or build failed"; exit 1; }
	echo "=== js client: tests against a stand-in server"
	run_node_tests node --test clients/js/test/unit/
fi

for host in "${hosts[@]}"; do
	case "$host" in
	29)
		plugin="$root/${TESSIL_JS_QT5_BUILD:-build/qt5}/plugin/tessil-link"
		obs=""
		;;
	30.2.3)
		plugin="$root/${TESSIL_JS_OBS30_BUILD:-build/obs30}/plugin/tessil-link"
		obs=/opt/obs-30.2.3/bin/obs
		if [ ! -x "$obs" ]; then
			echo "=== js client: skipped in OBS 30.2.3: $obs is not installed"
			continue
		fi
		;;
	*)
		echo "js client: no OBS $host to test in (29 or 30.2.3)"
		exit 2
		;;
	esac
	if [ ! -f "$plugin/bin/64bit/tessil-link.so" ]; then
		echo "=== js client: no plug-in built for OBS $host in $plugin"
		status=1
		continue
	fi
	for file in clients/js/test/obs/*.test.mjs; do
		echo "=== js client in OBS $host: $file"
		TESSIL_PLUGIN_DIR="$plugin" TESSIL_OBS_BINARY="$obs" \
			run_node_tests bash scripts/in-netns.sh node --test "$file"
	done
done

echo "js client: $passed passed, $failed failed"
exit "$status"
