#!/usr/bin/env bash
# The man pages against the programs: every option a program's --help lists
# stands in its page's OPTIONS, every quillon-cli command has an entry under
# COMMANDS holding the options of that command's own help, and each page
# formats without a groff warning. Then the same check must catch pages
# that have drifted from the programs.
# Usage: man_pages_test.sh QUILLON QUILLON_CLI TESSEL_SIM MAN_DIR
set -u
quillon=$1
cli=$2
sim=$3
mandir=$4
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

have_groff=1
if ! command -v groff >/dev/null; then
    have_groff=0
    echo "SKIP groff not found (package groff-base): no warning check, and the" \
        "options are looked for in the pages' source, not section by section"
fi

# The option names of a help text: the first word of each line that starts,
# after its indentation, with a dash, split at commas ("-q,--quiet").
help_options() {
    sed -n 's/^[[:space:]]*\(-[^[:space:]]*\).*/\1/p' | tr ',' '\n' | grep -E '^--?[[:alnum:]]'
}

# The page as a reader sees it: plain text, lines long enough that no
# option is broken. Without groff, the source with its font changes and
# escaped dashes undone.
render() {
    if [ "$have_groff" = 1 ]; then
        groff -man -Tascii -P-cbou -rLL=300n "$1" 2>/dev/null
    else
        sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f(..//g' -e 's/\\c//g' -e 's/\\&//g' "$1"
    fi
}

# A section of the rendered page, from its heading to the next one.
section() {  # heading < text
    if [ "$have_groff" = 1 ]; then
        awk -v name="$1" '/^[A-Z]/ { on = ($0 == name) } on'
    else
        cat
    fi
}

# A command's entry under COMMANDS: its tag (at the entries' indentation,
# seven columns) and everything indented deeper below it.
entry() {  # command < COMMANDS section
    if [ "$have_groff" = 1 ]; then
        awk -v cmd="$1" '
            function indent(s) { match(s, /^ */); return RLENGTH }
            on && $0 != "" && indent($0) <= 7 { exit }
            !on && indent($0) == 7 && ($0 == "       " cmd || index($0, "       " cmd " ") == 1) { on = 1 }
            on'
    else
        cat
    fi
}

contains_word() {  # word < text
    grep -Eq -- "(^|[^[:alnum:]-])$1([^[:alnum:]-]|\$)"
}

# Prints one FAIL line per option or command the page lacks.
check_page() {  # help text file, page, [quillon-cli]
    local help=$1 page=$2 text options opt cmd
    text=$(render "$page")
    options=$(section OPTIONS <<<"$text")
    for opt in $(help_options <"$help"); do
        contains_word "$opt" <<<"$options" || echo "FAIL ${page##*/}: OPTIONS lacks $opt"
    done
    [ "${3:-}" = quillon-cli ] || return 0
    local commands
    commands=$(section COMMANDS <<<"$text")
    for cmd in $(sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' "$help"); do
        local block
        block=$(entry "$cmd" <<<"$commands")
        if [ -z "$block" ]; then
            echo "FAIL ${page##*/}: COMMANDS has no entry for $cmd"
            continue
        fi
        # Every command takes --help; the page says so once, under OPTIONS.
        for opt in $("$cli" help "$cmd" | sed -n '/^Options:/,/^Global options/p' | help_options |
            grep -vxE -- '-h|--help'); do
            contains_word "$opt" <<<"$block" || echo "FAIL ${page##*/}: the entry of $cmd lacks $opt"
        done
    done
}

"$quillon" --help >"$work/quillon.help"
"$cli" --help >"$work/quillon-cli.help"
"$sim" --help >"$work/tessel-sim.help"
for program in quillon quillon-cli tessel-sim; do
    # A help whose layout the parsing no longer reads would pass vacuously.
    if ! help_options <"$work/$program.help" | grep -qx -- --help; then
        echo "FAIL $program --help: no options read from it"
        failed=1
    fi
done
if [ "$(sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' "$work/quillon-cli.help" | wc -l)" -lt 2 ]; then
    echo "FAIL quillon-cli --help: no commands read from it"
    failed=1
fi

for program in quillon quillon-cli tessel-sim; do
    page=$mandir/$program.1
    out=$(check_page "$work/$program.help" "$page" "$program")
    if [ -n "$out" ]; then
        echo "$out"
        failed=1
    else
        echo "ok   $program.1 holds every option and command of the help"
    fi
    if [ "$have_groff" = 1 ]; then
        for device in ps utf8; do
            warnings=$(groff -man -ww -z -T"$device" "$page" 2>&1)
            if [ -n "$warnings" ]; then
                echo "FAIL $program.1 (groff -T$device): $warnings"
                failed=1
            else
                echo "ok   $program.1 formats for $device without a warning"
            fi
        done
    fi
done

# Pages that drifted: an option renamed in the page (a global one, a
# command's own one only in that command's entry, a simulator one) must be
# named as missing. Entries are told apart only in the formatted page.
[ "$have_groff" = 1 ] || exit $failed
while IFS='|' read -r program edit missing; do
    sed "$edit" "$mandir/$program.1" >"$work/$program.1"
    if cmp -s "$mandir/$program.1" "$work/$program.1"; then
        echo "FAIL drift $program.1 [$edit]: the edit changed nothing"
        failed=1
        continue
    fi
    out=$(check_page "$work/$program.help" "$work/$program.1" "$program")
    if grep -q -- "$missing" <<<"$out"; then
        echo "ok   drift in $program.1 caught: $(head -1 <<<"$out")"
    else
        echo "FAIL drift $program.1 [$edit]: not caught (${out:-no failure})"
        failed=1
    fi
done <<'EOF'
quillon-cli|s/\\-\\-wait/\\-\\-delay/g|OPTIONS lacks --wait
quillon-cli|/^\\fBstation/,/^\.SS/s/if\\-changed/if\\-new/g|entry of station lacks --if-changed
quillon-cli|/^\\fBrecords/,/^\.SH/s/\\-\\-since/\\-\\-from/g|entry of records lacks --since
tessel-sim|s/\\-\\-seed/\\-\\-sead/g|OPTIONS lacks --seed
quillon|s/^\.BI \\-\\-link .*/.BI \\-\\-url " URI"/|OPTIONS lacks --link
EOF

exit $failed
