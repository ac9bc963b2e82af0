#!/usr/bin/env bash
# Static analysis: clang-tidy (.clang-tidy) and cppcheck (.cppcheck/) over
# every project source of a configured build's compile_commands.json, then
# over the sources only the Windows build compiles (a mingw-w64 cross build,
# configured in <dir>/win). Exits non-zero on any finding of either tool, and
# prints how long each part took.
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
win_dir=$dir/win
win_out=$out/win
win_cxx=x86_64-w64-mingw32-g++-posix

for tool in "$tidy" cppcheck python3 "$win_cxx"; do
    command -v "$tool" >/dev/null || { echo "static analysis: $tool is not installed" >&2; exit 2; }
done

# Configure (cheap, and picks up new sources); nothing is compiled. The
# fuzz harnesses need clang and stay out, as in the plain build.
mkdir -p "$dir" "$out" "$win_dir" "$win_out"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_WERROR=OFF \
    >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 2; }
# The Windows build as scripts/windows-stage.sh configures it, also
# configure-only.
cmake -S . -B "$win_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Debug -DQUILLON_WERROR=OFF -DQUILLON_BUILD_BENCH=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$win_dir/configure.log" 2>&1 ||
    { cat "$win_dir/configure.log"; exit 2; }
# The Qt window's sources include headers that uic writes. Run only uic's
# own command for each: asking ninja for the header would first build every
# library the window links.
: >"$out/generate.log"
while read -r header; do
    ninja -C "$dir" -t commands "$header" | tail -n 1 | sh >>"$out/generate.log" 2>&1 ||
        { cat "$out/generate.log"; exit 2; }
done < <(ninja -C "$dir" -t targets all | awk -F: '$1 !~ /^\// && $1 ~ /(^|\/)ui_[^\/]*\.h$/ {print $1}')

# The project's own translation units, once each: nothing under a build
# folder (Qt's rcc/uic/moc output) or outside the checkout, and only C++
# (not the Windows resource script). cppcheck reads the same list as a
# compilation database of its own. (The list is units.txt: cppcheck keeps
# a files.txt of its own in its build folder.)
#   select.py db root ours.json [linux-files.txt]
# With a Linux list, keeps only what it lacks, plus the sources that test
# _WIN32 themselves (their Windows branch is never seen on Linux).
cat >"$out/select.py" <<'EOF'
import json, os, sys
db, root, ours = sys.argv[1], sys.argv[2], sys.argv[3]
linux = set(open(sys.argv[4]).read().split()) if len(sys.argv) > 4 else None
seen, kept = set(), []
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or rel.split(os.sep)[0].startswith("build") or path in seen:
        continue
    if not path.endswith((".c", ".cc", ".cpp", ".cxx")):
        continue
    if not os.path.exists(path):  # configured, then removed: rerun cmake
        print(f"static analysis: {rel} is in the build but not on disk; skipped", file=sys.stderr)
        continue
    if linux is not None and path in linux and "_WIN32" not in open(path, errors="replace").read():
        continue
    seen.add(path)
    kept.append(dict(entry, file=path))
    print(path)
json.dump(kept, open(ours, "w"), indent=1)
EOF
python3 "$out/select.py" "$dir/compile_commands.json" "$root" "$out/compile_commands.json" \
    >"$out/units.txt"
echo "static analysis: $(wc -l <"$out/units.txt") translation units from $dir/compile_commands.json"
python3 "$out/select.py" "$win_dir/compile_commands.json" "$root" "$win_out/compile_commands.json" \
    "$out/units.txt" >"$win_out/units.txt"
echo "static analysis: $(wc -l <"$win_out/units.txt") more for Windows from $win_dir/compile_commands.json"

# clang parses the Windows sources for the mingw-w64 target, with the cross
# g++'s own C++ and Windows headers (clang 14 would otherwise take the
# host's /usr/include, and cannot find the posix-thread libstdc++ under
# its "12-posix" version folder). gcc's own builtin headers stay out: clang
# has its own.
win_args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdlibinc)
while read -r include; do
    win_args+=("--extra-arg=-isystem$include")
done < <("$win_cxx" -x c++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list/p' |
    sed -n 's/^ //p' | xargs -r -n 1 realpath | grep -vE '/lib/gcc/[^/]+/[^/]+/include(-fixed)?$')

# Headers count only from our own folders of this checkout, so generated
# headers in build folders stay out.
root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
header_filter="^$root_re/(protocol|links|hex|platform|ui|cli|records|web|sim|tests|bench)/"

status=0
times=()

# run_tidy label db-dir file-list log-dir [clang-tidy arguments...]
run_tidy() {
    local label=$1 db=$2 list=$3 logs=$4 begin end
    shift 4
    echo "=== $label ($($tidy --version | grep -o 'version [0-9.]*'))"
    begin=$(date +%s)
    rm -f "$logs"/tidy.*.log
    # One process per file, output kept per file so parallel runs do not mix.
    # Tests and benchmarks get every check but the static analyzer: on
    # GoogleTest's macros it costs two thirds of the run and finds only its
    # own false leaks (QTimer::singleShot's functor, which Qt owns).
    # shellcheck disable=SC2016
    xargs -P "$jobs" -I{} sh -c '
        logs=$1 file=$2 tidy=$3 db=$4 filter=$5 root=$6
        shift 6
        log="$logs/tidy.$(printf "%s" "$file" | tr "/" "_").log"
        case "${file#"$root"/}" in
        tests/* | bench/* | */tests/*) set -- "$@" --checks=-clang-analyzer-* ;;
        esac
        "$tidy" -p "$db" --quiet --header-filter="$filter" "$@" "$file" >"$log" 2>&1 ||
            echo "clang-tidy failed on $file" >>"$log"
    ' _ "$logs" {} "$tidy" "$db" "$header_filter" "$root" "$@" <"$list"
    end=$(date +%s)
    # A header's finding shows once per file that includes it; count it once,
    # and not again for Windows when the Linux run has it.
    cat "$logs"/tidy.*.log >"$logs/clang-tidy.log"
    grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): .*\[[^]]+\]$|^clang-tidy failed' "$logs/clang-tidy.log" |
        sort -u >"$logs/clang-tidy.all" || true
    if [ "$logs" != "$out" ]; then
        comm -23 "$logs/clang-tidy.all" "$out/clang-tidy.all" >"$logs/clang-tidy.findings"
    else
        cp "$logs/clang-tidy.all" "$logs/clang-tidy.findings"
    fi
    if [ -s "$logs/clang-tidy.findings" ]; then
        status=1
        # Each finding with its source line and notes, once.
        python3 - "$logs/clang-tidy.log" "$logs/clang-tidy.findings" <<'EOF'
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
        echo "--- $label findings by check"
        sed -E 's/.*\[([^]]+)\]$/\1/' "$logs/clang-tidy.findings" | sort | uniq -c | sort -rn
    fi
    echo "=== $label: $(wc -l <"$logs/clang-tidy.findings") findings, $((end - begin))s"
    times+=("$(printf '%-20s %4ds' "$label" $((end - begin)))")
}

# run_cppcheck label project-dir [cppcheck arguments...]
# Only the project's own files are checked; system, Qt and Windows headers
# are not parsed (their macros and functions come from the libraries' .cfg
# files instead).
run_cppcheck() {
    local label=$1 logs=$2 begin end cppcheck_status
    shift 2
    echo "=== $label ($(cppcheck --version))"
    begin=$(date +%s)
    # Its build folder keeps each file's results while the file is unchanged,
    # whatever the arguments were: new arguments start afresh.
    if [ "$(cat "$logs/cppcheck.args" 2>/dev/null)" != "$*" ]; then
        rm -f "$logs"/*.a[0-9]* "$logs"/*.snalyzerinfo
        printf '%s' "$*" >"$logs/cppcheck.args"
    fi
    cppcheck --project="$logs/compile_commands.json" \
        --enable=warning,performance,portability \
        --std=c++20 --inline-suppr \
        --suppressions-list=.cppcheck/suppressions.txt \
        --cppcheck-build-dir="$logs" \
        -j "$jobs" --quiet --error-exitcode=1 \
        --template='{file}:{line}:{column}: {severity}: {message} [{id}]\n{code}' \
        "$@" >"$logs/cppcheck.out" 2>"$logs/cppcheck.log" && cppcheck_status=0 || cppcheck_status=$?
    end=$(date +%s)
    grep -E '^[^ :]+:[0-9]+:[0-9]+: [a-z]+: .*\[[A-Za-z0-9_]+\]$' "$logs/cppcheck.log" | sort -u \
        >"$logs/cppcheck.findings" || true
    if [ "$cppcheck_status" -ne 0 ] && [ ! -s "$logs/cppcheck.findings" ]; then
        status=1
        cat "$logs/cppcheck.out" "$logs/cppcheck.log"
        echo "$label failed before it checked anything"
    elif [ -s "$logs/cppcheck.findings" ]; then
        status=1
        cat "$logs/cppcheck.log"
        echo "--- $label findings by check"
        sed -E 's/.*\[([^]]+)\]$/\1/' "$logs/cppcheck.findings" | sort | uniq -c | sort -rn
    fi
    echo "=== $label: $(wc -l <"$logs/cppcheck.findings") findings, $((end - begin))s"
    times+=("$(printf '%-20s %4ds' "$label" $((end - begin)))")
}

run_tidy clang-tidy "$dir" "$out/units.txt" "$out"
run_tidy "clang-tidy (windows)" "$win_dir" "$win_out/units.txt" "$win_out" "${win_args[@]}"
run_cppcheck cppcheck "$out" --library=posix,gnu,qt,googletest,.cppcheck/thread-unsafe.cfg
# The project's database has only its own -D flags; cppcheck predefines
# none of the target's, so those the sources test are given here. The
# windows library's IDOK and IDCANCEL macros go: ui/resource.h declares
# constants of those names, which its includers see before <windows.h>,
# and cppcheck would read "1 = 1" and skip every file that includes it.
run_cppcheck "cppcheck (windows)" "$win_out" --library=windows,googletest,.cppcheck/thread-unsafe.cfg \
    --platform=win64 -D_WIN32 -D_WIN64 -D__MINGW32__ -D__MINGW64__ -UIDOK -UIDCANCEL

echo "=== static analysis times"
printf '%s\n' "${times[@]}"
[ $status -eq 0 ] && echo "static analysis: clean"
exit $status
