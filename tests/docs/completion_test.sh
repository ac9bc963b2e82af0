#!/usr/bin/env bash
# quillon-cli's bash completion through bash's own machinery: the script
# sourced in a clean bash, the function that `complete -p quillon-cli` names
# called with COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT set as bash
# sets them for the line, and its COMPREPLY compared. A fake quillon-cli
# first on PATH plays `devices` with two Tessels present.
# Usage: completion_test.sh COMPLETION_SCRIPT
set -u
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/bin" "$work/files/sub"
touch "$work/files/a.hex" "$work/files/B.HEX" "$work/files/b.txt"
cat >"$work/bin/quillon-cli" <<'EOF'
#!/bin/sh
[ "$1" = devices ] || exit 2
echo 'quillon-cli: warning: not for the completion' >&2
echo '/dev/hidraw2  04D8:003C  manufacturer "Maker"  product "Tessel Bootloader"  serial "T-0042"  link usb:04D8:003C:serial=T-0042'
echo '/dev/hidraw5  04D8:003C  manufacturer "Maker"  product "Tessel Bootloader"  serial "-"  link usb:04D8:003C:path=/dev/hidraw5'
EOF
chmod +x "$work/bin/quillon-cli"

# A /dev of serial ports among other devices (character devices by links to
# /dev/null), and the kernel's tty types: ttyS1 has no UART behind it.
dev=$work/dev
mkdir -p "$dev/pts" "$dev/serial/by-id" "$work/tty/ttyS0" "$work/tty/ttyS1"
for node in ttyUSB0 ttyACM0 ttyAMA0 ttyS0 ttyS1 ttyS2 rfcomm0 pts/3 pts/ptmx tty tty0 tty63 \
    console null zero; do
    ln -s /dev/null "$dev/$node"
done
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"
touch "$dev/ttyUSB9" "$dev/sda"  # not character devices
echo 4 >"$work/tty/ttyS0/type"
echo 0 >"$work/tty/ttyS1/type"

# Prints the candidates for the line, sorted, one a line.
complete_line() {  # line
    (cd "$work/files" && PATH="$work/bin:$PATH" bash --norc --noprofile -c '
        source "$1" || exit 1
        _quillon_cli_dev=$3 _quillon_cli_tty_class=$4
        registered=$(complete -p quillon-cli) || exit 1
        function=${registered#*-F }
        function=${function%% *}
        COMP_LINE=$2
        COMP_POINT=${#COMP_LINE}
        # As bash splits: at blanks, and a run of ":" or "=" is a word of
        # its own; the last word is the one under the cursor, maybe empty.
        COMP_WORDS=()
        word=
        for ((i = 0; i < ${#COMP_LINE}; i++)); do
            c=${COMP_LINE:i:1}
            if [[ $c == [[:space:]] ]]; then
                [[ -n $word ]] && COMP_WORDS+=("$word")
                word=
            elif [[ $c == [:=] ]]; then
                [[ -n $word && $word == *[!:=]* ]] && { COMP_WORDS+=("$word"); word=; }
                word+=$c
            else
                [[ -n $word && $word != *[!:=]* ]] && { COMP_WORDS+=("$word"); word=; }
                word+=$c
            fi
        done
        COMP_WORDS+=("$word")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        "$function" quillon-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort
    ' _ "$script" "$1" "$dev" "$work/tty")
}

# line | the candidates, sorted and space-separated (after a ':' or '=',
# only the text after it, which is what readline replaces); DEV stands for
# the /dev above
while IFS='|' read -r line want; do
    line=${line//DEV/$dev}
    want=${want//DEV/$dev}
    if ! got=$(complete_line "$line"); then
        echo "FAIL [$line]: the completion did not run"
        failed=1
        continue
    fi
    got=$(tr '\n' ' ' <<<"$got")
    got=${got% }
    if [ "$got" = "$want" ]; then
        echo "ok   [$line] -> $want"
    else
        echo "FAIL [$line] -> [$got], expected [$want]"
        failed=1
    fi
done <<'EOF'
quillon-cli |check crc devices erase flash frames help records run station verify version
quillon-cli --json f|flash frames
quillon-cli --|--help --json --link --quiet --verbose --version --wait
quillon-cli flash --|--batch --help --if-changed --json --link --quiet --record --record-offline-ok --run --unit --unit-counter --unit-serial --verbose --version --wait
quillon-cli crc --unit|--unit-number --unit-serial
quillon-cli flash --unit-serial 0x9D07F000:u32le |B.HEX a.hex sub
quillon-cli records counter --|--help --json --link --quiet --record --start --verbose --version --wait
quillon-cli station --record-|--record-offline-ok
quillon-cli flash --record --record-|--record-offline-ok
quillon-cli records |counter export serve spool summary
quillon-cli records serve --|--help --http --json --link --quiet --record --verbose --version --wait
quillon-cli records serve --http |
quillon-cli records --find T-1 --latest 5 s|serve spool summary
quillon-cli records summary --by h|host hour
quillon-cli records --since 2026-12-16 sp|spool
quillon-cli records --record spool --s|--serial --sha256 --since
quillon-cli records --result f|failed
quillon-cli records spool --|--help --json --link --quiet --record --send --verbose --version --wait
quillon-cli --json records spool --record |postgresql:// sqlite:
quillon-cli records spool |
quillon-cli station --link udp:h --p|--parallel
quillon-cli station --h|--help --http
quillon-cli station a.hex --http |
quillon-cli station --http 8080 |B.HEX a.hex sub
quillon-cli records --s|--serial --sha256 --since
quillon-cli records --l|--latest --link
quillon-cli devices -|--all --help --json --link --quiet --verbose --version --wait -h -q -v
quillon-cli flash |B.HEX a.hex sub
quillon-cli --link usb -q verify |B.HEX a.hex sub
quillon-cli check s|sub
quillon-cli flash --record |B.HEX a.hex postgresql:// sqlite: sub
quillon-cli records --record |postgresql:// sqlite:
quillon-cli erase |
quillon-cli --wait |
quillon-cli help ver|verify version
quillon-cli --link |serial: udp: usb usb:
quillon-cli --link u|udp: usb usb:
quillon-cli --link usb:|04D8:003C:path=/dev/hidraw5 04D8:003C:serial=T-0042 path= serial=
quillon-cli --link usb:04D8:003C:s|serial=T-0042
quillon-cli --link=|serial: udp: usb usb:
quillon-cli --link=usb:04D8:003C:p|path=/dev/hidraw5
quillon-cli station a.hex --link usb:|04D8:003C:path=/dev/hidraw5 04D8:003C:serial=T-0042 path= serial=
quillon-cli --link serial:s|sub
quillon-cli --link serial:|DEV/pts/3 DEV/rfcomm0 DEV/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 DEV/ttyACM0 DEV/ttyAMA0 DEV/ttyS0 DEV/ttyS2 DEV/ttyUSB0
quillon-cli --link serial:DEV/|DEV/pts/3 DEV/rfcomm0 DEV/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 DEV/ttyACM0 DEV/ttyAMA0 DEV/ttyS0 DEV/ttyS2 DEV/ttyUSB0
quillon-cli --link serial:DEV/tty|DEV/ttyACM0 DEV/ttyAMA0 DEV/ttyS0 DEV/ttyS2 DEV/ttyUSB0
quillon-cli --link=serial:DEV/ttyU|DEV/ttyUSB0
quillon-cli station a.hex --link serial:DEV/serial/|DEV/serial/by-id/usb-FTDI_FT232R_A1-if00-port0
quillon-cli --link serial:DEV/pts/|DEV/pts/3
quillon-cli --link serial:DEV/n|
quillon-cli --link serial:sub@1152|sub@115200
EOF

exit $failed
