#!/usr/bin/env bash
# The station's live page served by the Windows quillon-cli.exe, under Wine,
# to Linux's headless Chromium: the Linux browser test
# (tests/web/station_page_browser_test.py) as it is, with the program it runs
# being quillon-cli.exe through Wine. So the Windows station, its children
# (quillon-cli.exe processes it starts itself), its HTTP server on Winsock and
# its stop events are held to the very checks the Linux station is: three
# Linux tessel-sim fixtures over UDP loopback (one silent) end verified,
# verified and no_reply on the page as in --json, hostile text shows as text,
# a control without the token is refused (403), finish and stop act as the
# two Ctrl-C. The records go to a SQLite file the test makes under /tmp, which
# the Windows programs reach as the same path on Wine's Z: drive.
# Usage: station_page_test.sh QUILLON_CLI_EXE TESSEL_SIM HEX_FILE SCREENSHOT
# Needs WINEPREFIX and a running wineserver (scripts/windows-stage.sh).
# Exits 77 (skipped) without the Linux tessel-sim, or without Chromium and
# its driver (the browser test's own skip).
set -u
cli=$1
sim=$2
hex=$3
screenshot=$4
if [ ! -x "$sim" ]; then
    echo "SKIP: no Linux tessel-sim at $sim (build the Linux tree first)"
    exit 77
fi
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
here=$(cd "$(dirname "$0")" && pwd)
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT

# The program the browser test runs: quillon-cli.exe through Wine, with no
# shell left between (timeout passes the test's SIGTERM on to it and its exit
# code back).
cat >"$bin/quillon-cli" <<EOF
#!/bin/sh
exec timeout 120 wine '$cli' "\$@"
EOF
chmod +x "$bin/quillon-cli"

/usr/bin/python3 "$here/../web/station_page_browser_test.py" "$bin/quillon-cli" "$sim" "$hex" \
    "$screenshot"
