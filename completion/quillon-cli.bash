# bash completion for quillon-cli
#
# Installed as bash-completion/completions/quillon-cli; or, from a source
# tree: source completion/quillon-cli.bash
#
# Stands alone: it uses none of the bash-completion package's helpers, so it
# also works where that package is not installed.

_quillon_cli_commands="flash version verify erase run station crc check frames devices records help"
_quillon_cli_globals="--link --wait --quiet -q --verbose -v --json --version --help -h"

# Options of each command, the global ones apart.
_quillon_cli_command_options() {
    case $1 in
        flash) echo "--run --if-changed --record --record-offline-ok --unit-serial --unit-counter --unit --batch" ;;
        station) echo "--link --parallel --count --if-changed --timeout --record --record-offline-ok --unit-serial --unit-counter --batch --http" ;;
        crc | check | frames) echo "--unit-serial --unit-number" ;;
        devices) echo "--all" ;;
        records) echo "--record --serial --since --until --result --unit-serial --unit --host --batch --fixture --sha256 --find --latest" ;;
        "records spool") echo "--send --record" ;;
        "records counter") echo "--start --record" ;;
        "records export") echo "--csv --record" ;;
        "records summary") echo "--by --record" ;;
        "records serve") echo "--http --record" ;;
    esac
}

# The words that name a command within a command.
_quillon_cli_subcommands() {
    case $1 in
        records) echo "spool counter export summary serve" ;;
    esac
}

# HEX files and directories under the word typed so far.
_quillon_cli_hex_files() {
    compgen -f -X '!*.[hH][eE][xX]' -- "$1"
    compgen -d -- "$1"
}

# Where serial ports are looked for, and the kernel's view of its ttys.
_quillon_cli_dev=/dev
_quillon_cli_tty_class=/sys/class/tty

# The character devices a serial link opens, those whose paths begin with
# the text typed: UARTs, USB serial adapters and modems, Bluetooth serial,
# pseudo-terminals, and the names udev keeps for USB adapters. Not the
# virtual consoles, disks, or the rest of /dev.
_quillon_cli_serial_ports() {
    local typed=$1 dev=$_quillon_cli_dev path type
    for path in "$dev"/tty{S,USB,ACM,AMA,XRUSB,mxc,O,SAC,THS,GS}[0-9]* "$dev"/rfcomm[0-9]* \
        "$dev"/pts/[0-9]* "$dev"/serial/by-id/* "$dev"/serial/by-path/*; do
        [[ $path == "$typed"* && -c $path ]] || continue
        # The kernel makes a ttyS node for each UART it might have; one with
        # no UART behind it has type 0 (unknown).
        if [[ $path == "$dev"/ttyS* && -r $_quillon_cli_tty_class/${path##*/}/type ]]; then
            read -r type <"$_quillon_cli_tty_class/${path##*/}/type"
            [[ $type == 0 ]] && continue
        fi
        echo "$path"
    done
}

# The link URIs: their forms, serial ports and pseudo-terminals, and the
# URIs that `quillon-cli devices` prints for the Tessels present.
_quillon_cli_links() {
    local cur=$1 program=$2 path
    case $cur in
        usb:path=*)
            path=${cur#usb:path=}
            compgen -P usb:path= -f -- "${path:-/dev/hidraw}"
            ;;
        usb:*)
            echo "usb:serial="
            echo "usb:path="
            # The program's own list, asked only here, briefly, and quietly:
            # a slow or failing HID enumeration must not hang the prompt.
            local line
            while IFS= read -r line; do
                [[ $line == *" link usb:"* ]] && echo "${line##* link }"
            done < <(timeout 2 "$program" devices 2>/dev/null </dev/null)
            ;;
        serial:*@*)
            local baud
            for baud in 9600 19200 38400 57600 115200 230400 460800 921600; do
                echo "${cur%%@*}@$baud"
            done
            ;;
        serial:*)
            # Under /dev, the serial ports alone; elsewhere (a link to a
            # pseudo-terminal, say) any file.
            path=${cur#serial:}
            if [[ $path == "$_quillon_cli_dev"/* || $_quillon_cli_dev/ == "$path"* ]]; then
                local port
                while IFS= read -r port; do
                    echo "serial:$port"
                done < <(_quillon_cli_serial_ports "$path")
            else
                compgen -P serial: -f -- "$path"
            fi
            ;;
        *)
            printf '%s\n' usb usb: serial: udp:
            ;;
    esac
}

_quillon_cli() {
    # Rebuild the words as the user typed them: bash splits "usb:04D8" and
    # "--link=usb" at ':' and '=', which the program does not.
    local line=${COMP_LINE:0:COMP_POINT} words=() i word rest
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        rest=${line#"${line%%[![:space:]]*}"}
        if ((i == COMP_CWORD)); then
            word=$rest
        fi
        if ((i > 0 && ${#rest} == ${#line} && ${#words[@]} > 0)); then
            words[${#words[@]} - 1]+=$word
        else
            words+=("$word")
        fi
        line=${rest#"$word"}
    done
    local cur=${words[${#words[@]} - 1]} prev=''
    ((${#words[@]} > 1)) && prev=${words[${#words[@]} - 2]}

    # The command: the first word that is neither an option nor an option's
    # value; and after `records`, the next such word when it names a command
    # of its own ("records spool").
    local command='' takes_value=0
    for ((i = 1; i < ${#words[@]} - 1; i++)); do
        word=${words[i]}
        if ((takes_value)); then
            takes_value=0
        elif [[ $word == --link || $word == --wait || $word == --unit-serial ||
            $word == --unit-counter || $word == --unit || $word == --batch ||
            $word == --unit-number || $word == --start || $word == --http ]]; then
            takes_value=1
        elif [[ $command == records ]] &&
            [[ $word == --record || $word == --serial || $word == --since || $word == --until ||
                $word == --result || $word == --host || $word == --fixture ||
                $word == --sha256 || $word == --find || $word == --latest ]]; then
            takes_value=1 # records takes these with a value, always
        elif [[ $word != -* ]]; then
            if [[ -z $command ]]; then
                command=$word
                [[ -n $(_quillon_cli_subcommands "$command") ]] || break
            else
                [[ " $(_quillon_cli_subcommands "$command") " == *" $word "* ]] &&
                    command+=" $word"
                break
            fi
        fi
    done
    local options="$_quillon_cli_globals $(_quillon_cli_command_options "$command")"

    local prefix='' value=$cur candidates=''
    case $cur in
        --link=* | --record=*)
            prefix=${cur%%=*}=
            value=${cur#*=}
            prev=${prefix%=}
            ;;
    esac

    local files=0 filter=0
    case $prev in
        --link)
            candidates=$(_quillon_cli_links "$value" "${words[0]}")
            filter=1
            ;;
        --by)
            candidates=$(compgen -W "day hour file host batch fixture" -- "$cur")
            ;;
        --result)
            candidates=$(compgen -W "verified unchanged verify_failed refused link_failed no_reply device_lost interrupted timeout crashed stopped not_started started failed" -- "$cur")
            ;;
        --wait | --parallel | --count | --timeout | --serial | --since | --until | --host | \
            --fixture | --sha256 | --find | --latest | --unit-serial | \
            --unit-counter | --unit | --batch | --unit-number | --start | --http)
            return 0 # a number or a text the user knows
            ;;
        --record)
            # flash and station take the URL optionally: an option or the
            # file may follow. Readline would quote the ':' of a URL taken
            # for a file name.
            if [[ $command != records* && -z $prefix && $cur == -* ]]; then
                candidates=$(compgen -W "$options" -- "$cur")
            else
                candidates=$(compgen -W "sqlite: postgresql://" -- "$value")
                if [[ $command != records* && -z $prefix ]]; then
                    [[ -z $candidates ]] && files=1
                    candidates+=$'\n'$(_quillon_cli_hex_files "$value")
                fi
            fi
            ;;
        *)
            if [[ $cur == -* ]]; then
                candidates=$(compgen -W "$options" -- "$cur")
            elif [[ -z $command ]]; then
                candidates=$(compgen -W "$_quillon_cli_commands" -- "$cur")
            else
                case $command in
                    flash | verify | crc | check | frames | station)
                        candidates=$(_quillon_cli_hex_files "$cur")
                        files=1
                        ;;
                    help)
                        candidates=$(compgen -W "$_quillon_cli_commands" -- "$cur")
                        ;;
                    records)
                        candidates=$(compgen -W "$(_quillon_cli_subcommands "$command")" -- "$cur")
                        ;;
                esac
            fi
            ;;
    esac

    COMPREPLY=()
    local candidate
    while IFS= read -r candidate; do
        [[ -n $candidate ]] || continue
        ((filter)) && [[ $candidate != "$value"* ]] && continue
        COMPREPLY+=("$prefix$candidate")
    done <<<"$candidates"

    # A URI's scheme or field wants its value next to it. Judged before the
    # cut below, which may leave a typed "sqlite:" as an empty candidate.
    # compopt exists only while readline completes; a direct call (a test)
    # goes without it.
    if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *[:=@/] ]]; then
        compopt -o nospace 2>/dev/null
    fi

    # Readline replaces only the text after the last ':' or '=' that bash
    # breaks words at, so each candidate loses what comes before it.
    local breaks=''
    [[ $COMP_WORDBREAKS == *:* ]] && breaks+=:
    [[ $COMP_WORDBREAKS == *=* ]] && breaks+='='
    if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
        local done_part=${cur%"${cur##*["$breaks"]}"}
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$done_part"}
        done
    fi

    if ((files)); then
        compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F _quillon_cli quillon-cli
