#!/usr/bin/python3
"""How long the records dashboard takes over a line's records: a SQLite
store of 100,000 records over 30 days (filled as quillon-records-bench
fills its own), `quillon-cli records serve` over it, then each of the
page's files and questions timed over HTTP, and the whole page in headless
Chromium (when installed) from the request to its first drawing. Prints
one line a request: the median and best of RUNS, the bytes and lines.

Usage: bench/dashboard_bench.py [BUILD_DIR] [RECORDS] [RUNS]
       (defaults: build, 100000, 5)
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
cli = os.path.join(build, "bin", "quillon-cli")
filler = os.path.join(build, "bin", "quillon-records-bench")

# What the page asks without a window (the last day of the bench's records
# is 2026-11-30), with a search, and the largest answers it may get.
QUESTIONS = [
    ("/", {}),
    ("/records.js", {}),
    ("/records.css", {}),
    ("/api/summary", {"by": "day"}),
    ("/api/summary", {"by": "hour", "since": "2026-11-29"}),
    ("/api/records", {"latest": "50"}),
    ("/api/records", {"latest": "20", "result": "failed"}),
    ("/api/records", {"find": "TSL-150000", "latest": "1000"}),
    ("/api/records", {"find": "LBL-50000", "latest": "1000"}),
    ("/api/records", {"find": "2026-11-15 station-2", "latest": "1000"}),
    ("/api/records", {"latest": "1000"}),
    ("/api/summary", {"by": "hour"}),
    ("/api/summary", {"by": "fixture", "since": "2026-11-01", "until": "2026-11-15"}),
]


def timed_get(url):
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=60) as answer:
        body = answer.read()
        status = answer.status
    return time.perf_counter() - start, status, body


def page_loads(base):
    """Seconds from the request to the page's first drawing, RUNS times."""
    sys.path.insert(0, os.path.join(root, "tests", "web"))
    try:
        import browser_support as bs  # exits 77 without Chromium
    except SystemExit:
        print("  (no Chromium: the page in a browser is not timed)")
        return
    work = tempfile.mkdtemp(prefix="quillon-dashboard-bench-")
    driver = bs.browser(os.path.join(work, "profile"))
    try:
        for label, query in (("the page", "?refresh=0"),
                             ("the page with a search", "?refresh=0&find=TSL-150000")):
            times = []
            for _ in range(runs):
                driver.get("about:blank")
                start = time.perf_counter()
                driver.get(base + query)
                while driver.find_element("tag name", "body").get_attribute("data-loads") != "1":
                    time.sleep(0.005)
                times.append(time.perf_counter() - start)
            print("  %-58s %8.3f s  best %8.3f s" % (label + " in Chromium, drawn",
                                                    statistics.median(times), min(times)))
    finally:
        driver.quit()


def main():
    subprocess.run(["cmake", "--build", build, "-j", "2", "--target", "quillon-cli",
                    "quillon-records-bench"], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="quillon-dashboard-bench-")
    store = os.path.join(work, "line.sqlite")
    start = time.perf_counter()
    subprocess.run([filler, "--fill", store, str(count)], check=True)
    print("dashboard bench: %d records in SQLite, filled in %.1f s; %d runs each" %
          (count, time.perf_counter() - start, runs))
    err = open(os.path.join(work, "serve.err"), "w+", encoding="utf-8")
    serve = subprocess.Popen([cli, "records", "serve", "--record", "sqlite:" + store, "--http",
                              "0"], stderr=err, stdout=subprocess.DEVNULL)
    try:
        base = None
        while base is None and serve.poll() is None:
            time.sleep(0.02)
            err.seek(0)
            found = re.search(r" at (http://\S+) ", err.read())
            base = found.group(1).rstrip("/") if found else None
        if base is None:
            err.seek(0)
            sys.exit("dashboard bench: records serve did not start: " + err.read())
        for path, query in QUESTIONS:
            url = base + path + ("?" + urllib.parse.urlencode(query) if query else "")
            times = []
            for _ in range(runs):
                seconds, status, body = timed_get(url)
                times.append(seconds)
            lines = body.count(b"\n") if path.startswith("/api/") else 0
            shown = path + ("?" + urllib.parse.unquote(urllib.parse.urlencode(query))
                            if query else "")
            print("  %-58s %8.3f s  best %8.3f s  %8d bytes%s" % (
                shown, statistics.median(times), min(times), len(body),
                "  %5d lines" % lines if lines else ""))
            if status != 200:
                print("    (HTTP %d)" % status)
        page_loads(base + "/")
    finally:
        serve.terminate()
        serve.wait(20)
        subprocess.run(["rm", "-rf", work])


main()
