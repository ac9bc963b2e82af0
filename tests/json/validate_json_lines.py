#!/usr/bin/python3
"""Checks quillon-cli --json output against the schema in docs/json.md.

Usage: validate_json_lines.py [--schema-doc DOC] [--exit-code N] [FILE...]

Reads each FILE (stdin without one) as one command's output and checks that
every line is a JSON object the schema accepts, that `t` never goes back,
that exactly one line is a `result` and that it is the last, and with
--exit-code that the result's exit_code is N. A station's stream also holds
its devices' results, each tagged with its `device`: those are not the
stream's result. Each problem is reported as
FILE:LINE: what is wrong. Exits 0 when all is well, 1 on any problem, 2 when
the schema cannot be read.

Run with Debian's /usr/bin/python3, whose python3-jsonschema this needs.
"""

import argparse
import json
import re
import sys
from pathlib import Path

import jsonschema

DEFAULT_DOC = Path(__file__).resolve().parents[2] / "docs" / "json.md"
SCHEMA_HEADING = "## Machine-readable schema"


def load_schema(doc):
    """The one ```json block under the schema's heading."""
    text = Path(doc).read_text(encoding="utf-8")
    at = text.find("\n" + SCHEMA_HEADING + "\n")
    if at < 0:
        raise ValueError(f"{doc}: no '{SCHEMA_HEADING}' heading")
    section = text[at + 1:]
    following = re.search(r"^## ", section[len(SCHEMA_HEADING):], re.MULTILINE)
    if following:
        section = section[: len(SCHEMA_HEADING) + following.start()]
    blocks = re.findall(r"^```json\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)
    if len(blocks) != 1:
        raise ValueError(f"{doc}: {len(blocks)} ```json blocks under '{SCHEMA_HEADING}', not one")
    schema = json.loads(blocks[0])
    jsonschema.Draft202012Validator.check_schema(schema)
    return schema


def where(error):
    path = "".join(f"[{p!r}]" if isinstance(p, int) else f".{p}" for p in error.absolute_path)
    return path or "(line)"


def check_stream(name, lines, validator, exit_code):
    """Problems of one command's output, as 'name:line: text' strings."""
    problems = []
    results = []
    last_t = None
    if not lines:
        return [f"{name}: no lines at all"]
    for number, raw in enumerate(lines, start=1):
        # A line may end with \r\n where stdout is in text mode (Windows).
        text = raw[:-1] if raw.endswith("\r") else raw
        try:
            value = json.loads(text)
        except json.JSONDecodeError as e:
            problems.append(f"{name}:{number}: not JSON ({e.msg}): {text[:80]!r}")
            continue
        if not isinstance(value, dict):
            problems.append(f"{name}:{number}: not a JSON object")
            continue
        # Every error the schema finds, most relevant first, so that one
        # line's typo and its missing field are both told.
        errors = sorted(validator.iter_errors(value), key=jsonschema.exceptions.relevance)
        for error in errors:
            problems.append(f"{name}:{number}: {where(error)}: {error.message}")
        t = value.get("t")
        if isinstance(t, (int, float)) and not isinstance(t, bool):
            if last_t is not None and t < last_t:
                problems.append(f"{name}:{number}: t goes back, from {last_t} to {t}")
            last_t = t
        if value.get("event") == "result" and "device" not in value:
            results.append((number, value))
    if not results:
        problems.append(f"{name}: no result line")
    elif len(results) > 1:
        listed = ", ".join(str(n) for n, _ in results)
        problems.append(f"{name}: {len(results)} result lines (lines {listed}), not one")
    if results and results[-1][0] != len(lines):
        problems.append(f"{name}:{len(lines)}: the last line is not the result "
                        f"(the result is line {results[-1][0]})")
    if results and exit_code is not None and results[-1][1].get("exit_code") != exit_code:
        problems.append(f"{name}:{results[-1][0]}: exit_code is "
                        f"{results[-1][1].get('exit_code')!r}, the process exited {exit_code}")
    return problems


def read_lines(path):
    # Bytes that are no UTF-8 are a fault of the writer: report, don't crash.
    data = sys.stdin.buffer.read() if path == "-" else Path(path).read_bytes()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        return None, f"{path}: not UTF-8 at byte {e.start}"
    # Split at \n alone: U+2028 and the like may stand raw inside a string.
    lines = text.split("\n")
    if lines[-1] != "":
        return None, f"{path}: the last line does not end with a newline"
    return lines[:-1], None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", default=["-"], metavar="FILE")
    parser.add_argument("--schema-doc", default=str(DEFAULT_DOC), metavar="DOC")
    parser.add_argument("--exit-code", type=int, metavar="N")
    args = parser.parse_args()
    try:
        schema = load_schema(args.schema_doc)
    except (OSError, ValueError, jsonschema.exceptions.SchemaError) as e:
        print(f"validate_json_lines: cannot read the schema: {e}", file=sys.stderr)
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    problems = []
    for path in args.files:
        lines, problem = read_lines(path)
        if problem:
            problems.append(problem)
            continue
        name = "<stdin>" if path == "-" else path
        problems += check_stream(name, lines, validator, args.exit_code)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
