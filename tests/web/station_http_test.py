#!/usr/bin/python3
"""quillon-cli station --http from the command line, no browser: the
option's forms, the operator's own token from the environment (and never
in a child's), a port that is taken, and --json unchanged by --http but
for the times.

Usage: station_http_test.py CLI SIM HEX VALIDATOR
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

cli, sim, hex_file, validator = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="quillon-http-")
failures = []
processes = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def start_sim(name, *options):
    log = os.path.join(work, name + ".log")
    with open(log, "w", encoding="utf-8") as out:
        process = subprocess.Popen([sim, "--udp", "127.0.0.1:0", *options], stdout=out,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    processes.append(process)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = re.search(r"listening on udp 127\.0\.0\.1:(\d+)", open(log, encoding="utf-8").read())
        if found:
            return "udp:127.0.0.1:" + found.group(1)
        time.sleep(0.05)
    raise RuntimeError("the simulator " + name + " did not start")


def run(*arguments, env=None):
    return subprocess.run([cli, *arguments], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=env, cwd=work)


def steady(lines):
    """The lines without what differs from run to run: times and rates."""
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in ("t", "duration", "rate")}
        return value
    return [strip(json.loads(line)) for line in lines]


def main():
    fixture = start_sim("bay", "--delay-ms", "2")

    for given, why in (("", "the port is a number"), ("65536", "the port is a number"),
                       ("::1:8080", "in brackets"), (":8080", "no address before")):
        done = run("station", hex_file, "--link", fixture, "--http", given)
        check(done.returncode == 2 and why in done.stderr,
              "--http '%s' refused with exit 2: %s" % (given, done.stderr.strip()))

    env = dict(os.environ, QUILLON_HTTP_TOKEN="too short")
    done = run("station", hex_file, "--link", fixture, "--http", "0", env=env)
    check(done.returncode == 2 and "16 to 256 printable" in done.stderr,
          "a token too short, or with a space, is refused")

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    done = run("station", hex_file, "--link", fixture, "--http", str(port))
    taken.close()
    check(done.returncode == 2 and "cannot listen on 127.0.0.1:%d" % port in done.stderr,
          "a port that is taken: exit 2, and why")

    # The same station with and without --http: the same lines.
    plain = run("--json", "station", hex_file, "--link", "bay-1=" + fixture)
    served = run("--json", "station", hex_file, "--link", "bay-1=" + fixture, "--http", "0")
    check(plain.returncode == 0 and served.returncode == 0, "both stations flash")
    check(steady(plain.stdout.splitlines()) == steady(served.stdout.splitlines()),
          "--json writes the same lines with --http as without, times apart")
    first = json.loads(served.stdout.splitlines()[0])
    check(first["event"] == "station" and first["fixtures"] == {fixture: "bay-1"},
          "the stream opens with the station line, naming the fixture")
    out = os.path.join(work, "served.jsonl")
    with open(out, "w", encoding="utf-8") as f:
        f.write(served.stdout)
    check(subprocess.run(["/usr/bin/python3", validator, "--exit-code", "0", out]).returncode == 0,
          "the stream with --http matches docs/json.md's schema")

    # The operator's own token: not printed, taken by the controls, and
    # not handed to the children.
    secret = "operator-token-0123456789"
    mute = start_sim("mute", "--silent")
    env = dict(os.environ, QUILLON_HTTP_TOKEN=secret)
    err = open(os.path.join(work, "own.err"), "w+", encoding="utf-8")
    station = subprocess.Popen([cli, "station", hex_file, "--link", mute, "--http", "0"],
                               stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
                               env=env, cwd=work)
    processes.append(station)
    url = None
    deadline = time.monotonic() + 20
    while url is None and time.monotonic() < deadline:
        found = re.search(r"live page at (http://\S+) \(control token from QUILLON_HTTP_TOKEN\)",
                          open(err.name, encoding="utf-8").read())
        url = found.group(1) if found else None
        time.sleep(0.05)
    check(url is not None, "the page's address, and the token's origin, on stderr")
    children = subprocess.run(["pgrep", "-P", str(station.pid)], capture_output=True, text=True)
    leaked = False
    for pid in children.stdout.split():
        try:
            leaked |= secret.encode() in open("/proc/%s/environ" % pid, "rb").read()
        except OSError:
            pass
    check(bool(children.stdout.split()) and not leaked, "the children do not get the token")
    page = urllib.request.urlopen(url, timeout=5).read().decode("utf-8")
    check('content="%s"' % secret in page, "a page on this machine carries the token")
    request = urllib.request.Request(url + "control/stop", data=b"", method="POST",
                                     headers={"X-Quillon-Token": secret})
    check(urllib.request.urlopen(request, timeout=5).status == 200, "the token stops the station")
    station.wait(40)
    check(station.returncode == 8, "stopped, the station exits 8")
    check(secret not in open(err.name, encoding="utf-8").read(), "the token is never printed")

    for process in processes:
        if process.poll() is None:
            process.terminate()
            process.wait(10)
    shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


sys.exit(main())
