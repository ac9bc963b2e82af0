#!/usr/bin/env bash
# The package stage: builds the packages (scripts/package.sh) from the two
# built trees, then tests each as its user gets it: the .deb unpacked, the
# Windows setup program installed under Wine.
# Usage: scripts/package-stage.sh BUILD_DIR WIN_BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
src=$PWD
build=${1:-build}
win=${2:-build-win}

since() { echo "$(($(date +%s) - $1))s"; }
began=$(date +%s)
scripts/package.sh "$build" "$win" || { echo "package: FAIL: building the packages"; exit 1; }
echo "package: built in $(since "$began")"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/packages/quillon_${version}_$(dpkg --print-architecture).deb
setup=$build/packages/quillon-$version-win64-setup.exe
zip=$build/packages/quillon-$version-win64.zip
for file in "$deb" "$setup" "$zip"; do
    [ -f "$file" ] && printf 'package: %-36s %10s bytes\n' "$(basename "$file")" "$(stat -c %s "$file")"
done

failed=0
# The setup's pages, as CPack gave them to makensis: the licence comes
# before the choice of folder.
nsi=$win/_CPack_Packages/win64/NSIS/project.nsi
if grep -q 'MUI_PAGE_LICENSE ".*LICENSE.txt"' "$nsi" 2>/dev/null; then
    echo "ok   the setup shows the licence on a page of its own"
else
    echo "FAIL the setup has no licence page ($nsi)"
    failed=1
fi
began=$(date +%s)
tests/package/deb_test.sh "$deb" "$build" "$src" || failed=1
echo "package: the .deb tested in $(since "$began")"
if [ -f tests/package/windows_installer_test.sh ]; then
    began=$(date +%s)
    tests/package/windows_installer_test.sh "$setup" "$zip" "$build" "$src" || failed=1
    echo "package: the Windows packages tested in $(since "$began")"
fi
exit "$failed"
