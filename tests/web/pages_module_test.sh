#!/usr/bin/env bash
# quillon-cli and the pages' module: the program needs neither the HTTP
# library nor the TLS and compression libraries it brings, and loads them
# only to serve a page. A program without its module beside it still does
# everything else, and refuses --http and records serve with the reason,
# exit 2, before touching a device or a store.
# Usage: pages_module_test.sh QUILLON_CLI MODULE HEX_FILE
set -u
cli=$(realpath "$1")
module=$(realpath "$2")
hex=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failed=1; }

needed=$(readelf -d "$cli" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -Eq 'httplib|libssl|libcrypto|brotli|libz\.' <<<"$needed"; then
    fail "quillon-cli NEEDS the pages' libraries: $(tr '\n' ' ' <<<"$needed")"
else
    ok "none of the pages' libraries among quillon-cli's NEEDED entries"
fi
if readelf -d "$module" | grep NEEDED | grep -q httplib; then
    ok "the module NEEDS the HTTP library"
else
    fail "the module does not NEED the HTTP library"
fi
exports=$(nm -D --defined-only "$module" | awk '$2 ~ /[TDRB]/ {print $3}')
if [ "$exports" = "quillon_web_module" ]; then
    ok "the module gives one symbol"
else
    fail "the module gives more than its entry: $(head -5 <<<"$exports" | tr '\n' ' ')"
fi

# The program alone in a folder of its own: no module where it looks.
mkdir "$work/bin"
cp "$cli" "$work/bin/quillon-cli"
lone=$work/bin/quillon-cli
if "$lone" --version >/dev/null 2>&1 && "$lone" crc "$hex" >/dev/null 2>&1; then
    ok "without the module: --version and crc"
else
    fail "without the module: --version or crc failed"
fi
expect_refusal() {  # name, args...
    local name=$1
    shift
    (cd "$work" && timeout 30 "$lone" "$@" >"$work/out" 2>"$work/err" </dev/null)
    local rc=$?
    if [ "$rc" -eq 2 ] && grep -q "^quillon-cli: --http: the pages' module .*quillon-web.so does not load" "$work/err" &&
        ! grep -q 'Apague' "$work/out"; then
        ok "without the module: $name refused"
    else
        fail "without the module: $name: exit $rc"
        cat "$work/out" "$work/err"
    fi
}
expect_refusal "station --http" station "$hex" --link udp:127.0.0.1:9 --http 0
expect_refusal "records serve" records serve --record "sqlite:$work/r.sqlite" --http 0
exit "$failed"
