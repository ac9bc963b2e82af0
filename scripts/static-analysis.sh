#!/usr/bin/env bash
# Static analysis: clang-tidy (.clang-tidy) and cppcheck (.cppcheck/) over
# every project source of a configured build's compile_commands.json. Exits
# non-zero on any finding of either tool, and prints how long each one took.
#
#   scripts/static-analysis.sh            # build dir build-tidy, 2 jobs
#   QUILLON_TIDY_DIR=dir QUILLON_JOBS=n scripts/static-analysis.sh
#
# A finding that is not a fault is silenced where it stands, with its reason:
#   // NOLINT(check-name): why                   (clang-tidy)
#   // cppcheck-suppress checkId ; why           (cppcheck, line above)
# or, for cppcheck, a line with its reason in .cppcheck/suppressions.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${QUILLON_TIDY_DIR:-build-tidy}
jobs=${QUILLON_JOBS:-2}
out=$dir/static-analysis
tidy=${CLANG_TIDY:-clang-tidy}

for tool in "$tidy" cppcheck python3; do
    command -v "$tool" >/dev/null || { echo "static analysis: $tool is not installed" >&2; exit 2; }
done

# Configure (cheap, and picks up new sources); nothing is compiled. The
# fuzz harnesses need clang and stay out, as in the plain build.
mkdir -p "$dir" "$out"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_WERROR=OFF \
    >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 2; }
# The Qt window's sources include headers that uic writes. Run only uic's
# own command for each: asking ninja for the header would first build every
# library the window links.
: >"$out/generate.log"
while read -r header; do
    ninja -C "$dir" -t commands "$header" | tail -n 1 | sh >>"$out/generate.log" 2>&1 ||
        { cat "$out/generate.log"; exit 2; }
done < <(ninja -C "$dir" -t targets all | awk -F: '$1 !~ /^\// && $1 ~ /(^|\/)ui_[^\/]*\.h$/ {print $1}')

# The project's own translation units, once each: nothing under a build
# folder (Qt's rcc/uic/moc output) or outside the checkout.
# cppcheck reads the same list as a compilation database of its own.
python3 - "$dir/compile_commands.json" "$root" "$out/compile_commands.json" >"$out/files.txt" <<'EOF'
import json, os, sys
db, root, ours = sys.argv[1], sys.argv[2], sys.argv[3]
seen, kept = set(), []
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or rel.split(os.sep)[0].startswith("build") or path in seen:
        continue
    if not os.path.exists(path):  # configured, then removed: rerun cmake
        print(f"static analysis: {rel} is in the build but not on disk; skipped", file=sys.stderr)
        continue
    seen.add(path)
    kept.append(dict(entry, file=path))
    print(path)
json.dump(kept, open(ours, "w"), indent=1)
EOF
echo "static analysis: $(wc -l <"$out/files.txt") translation units from $dir/compile_commands.json"

# Headers count only from our own folders of this checkout, so generated
# headers in build folders stay out.
root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
header_filter="^$root_re/(protocol|links|hex|platform|ui|cli|sim|tests|bench)/"

status=0

echo "=== clang-tidy ($($tidy --version | grep -o 'version [0-9.]*'))"
begin=$(date +%s)
rm -f "$out"/tidy.*.log
# One process per file, output kept per file so parallel runs do not mix.
# Tests and benchmarks get every check but the static analyzer: on
# GoogleTest's macros it costs two thirds of the run and finds only its own
# false leaks (QTimer::singleShot's functor, which Qt owns).
# shellcheck disable=SC2016
xargs -P "$jobs" -I{} sh -c '
    log="$1/tidy.$(printf "%s" "$2" | tr "/" "_").log"
    case "$2" in
    "$6"/tests/* | "$6"/bench/*) extra=--checks=-clang-analyzer-* ;;
    *) extra= ;;
    esac
    "$3" -p "$4" --quiet --header-filter="$5" $extra "$2" >"$log" 2>&1 ||
        echo "clang-tidy failed on $2" >>"$log"
' _ "$out" {} "$tidy" "$dir" "$header_filter" "$root" <"$out/files.txt"
end=$(date +%s)
tidy_time=$((end - begin))
# A header's finding shows once per file that includes it; count it once.
cat "$out"/tidy.*.log >"$out/clang-tidy.log"
grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$|^clang-tidy failed' "$out/clang-tidy.log" |
    sort -u >"$out/clang-tidy.all" || true
cp "$out/clang-tidy.all" "$out/clang-tidy.findings"
if [ -s "$out/clang-tidy.findings" ]; then
    status=1
    # Each finding with its source line and notes, once.
    python3 - "$out/clang-tidy.log" "$out/clang-tidy.findings" <<'EOF'
import re, sys
head = re.compile(r"^/.*:\d+:\d+: (warning|error): .*\[[^]]+\]$")
wanted = set(open(sys.argv[2]).read().splitlines())
seen, keep = set(), False
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if head.match(line):
        keep = line in wanted and line not in seen
        seen.add(line)
    elif re.match(r"^\d+ warnings? (and \d+ errors? )?generated\.$", line) or \
            line.startswith("Suppressed ") or line.startswith("Use -header-filter"):
        continue
    if keep:
        print(line)
EOF
    echo "--- clang-tidy findings by check"
    sed -E 's/.*\[([^]]+)\]$/\1/' "$out/clang-tidy.findings" | sort | uniq -c | sort -rn
fi
echo "=== clang-tidy: $(wc -l <"$out/clang-tidy.findings") findings, ${tidy_time}s"

echo "=== cppcheck ($(cppcheck --version))"
begin=$(date +%s)
# Only the project's own files are checked; system and Qt headers are not
# parsed (their macros come from the libraries' .cfg files instead).
cppcheck --project="$out/compile_commands.json" \
    --enable=warning,performance,portability \
    --library=posix,gnu,qt,googletest,.cppcheck/thread-unsafe.cfg \
    --std=c++20 --inline-suppr \
    --suppressions-list=.cppcheck/suppressions.txt \
    --cppcheck-build-dir="$out" \
    -j "$jobs" --quiet --error-exitcode=1 \
    --template='{file}:{line}:{column}: {severity}: {message} [{id}]\n{code}' \
    >"$out/cppcheck.out" 2>"$out/cppcheck.log" && cppcheck_status=0 || cppcheck_status=$?
end=$(date +%s)
cppcheck_time=$((end - begin))
grep -E '^[^ :]+:[0-9]+:[0-9]+: [a-z]+: .*\[[A-Za-z0-9_]+\]$' "$out/cppcheck.log" | sort -u \
    >"$out/cppcheck.findings" || true
if [ "$cppcheck_status" -ne 0 ] && [ ! -s "$out/cppcheck.findings" ]; then
    status=1
    cat "$out/cppcheck.out" "$out/cppcheck.log"
    echo "cppcheck failed before it checked anything"
elif [ -s "$out/cppcheck.findings" ]; then
    status=1
    cat "$out/cppcheck.log"
    echo "--- cppcheck findings by check"
    sed -E 's/.*\[([^]]+)\]$/\1/' "$out/cppcheck.findings" | sort | uniq -c | sort -rn
fi
echo "=== cppcheck: $(wc -l <"$out/cppcheck.findings") findings, ${cppcheck_time}s"

echo "=== static analysis times"
printf '%-12s %4ds\n' clang-tidy "$tidy_time" cppcheck "$cppcheck_time"
[ $status -eq 0 ] && echo "static analysis: clean"
exit $status
