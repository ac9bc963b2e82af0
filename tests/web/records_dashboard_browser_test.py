#!/usr/bin/python3
"""The records dashboard in a real browser: `quillon-cli records serve` over
a store filled with two days of a line's records (varied outcomes, hosts,
fixtures, retried units, a hostile serial), driven in headless Chromium
through WebDriver. The charts' bars, the failures by cause and the lists
must agree with `quillon-cli --json records summary` and `records`, and
each JSON endpoint must answer with the very lines those commands print; a
search finds a unit's and a batch's history; the hostile texts show as
text; a POST and a bad question are refused; SIGTERM ends the server.

With postgresql, the same against a PostgreSQL server the test starts in
a temporary folder; exits 77 (skipped) only when PostgreSQL's server is
not installed, or Chromium is not.

Usage: records_dashboard_browser_test.py CLI STORE_RECORDS SCREENSHOT sqlite|postgresql
"""

import glob
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support as bs  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

cli, store_records, screenshot = (os.path.abspath(a) for a in sys.argv[1:4])
postgres = sys.argv[4] == "postgresql"
work = tempfile.mkdtemp(prefix="quillon-dashboard-")
check = bs.check

HOSTILE_SERIAL = "<script>alert(1)</script>"
HOSTILE_UNIT = "<img src=x onerror=alert(2)>"
HOSTILE_CAUSE = "<b>verification failed</b> & \"0x3F14\" != 0x5A81"
CAUSES = {
    "verify_failed": "verification failed: device CRC 0x3F14, file CRC 0x5A81 over 0x9D000000+0x00C8",
    "no_reply": "no reply from the Tessel to the erase request (3 sends)",
    "link_failed": "cannot open the link udp:10.0.0.23: no route to the host",
    "device_lost": "the link to the Tessel was lost during the programming",
    "timeout": "ended by the station after its --timeout of 600 s",
    "interrupted": "stopped by SIGTERM during the programming; the device is left erased",
}
EXIT_CODES = {"verified": 0, "unchanged": 0, "verify_failed": 1, "no_reply": 4,
              "link_failed": 3, "device_lost": 5, "timeout": 7, "interrupted": 8, "started": 0}


def record(at, unit, number, result, host, fixture, seconds):
    """One attempt as the `record` event shows it."""
    stamp = "2026-12-%02dT%02d:%02d:%02d.%03dZ" % at
    return {
        "id": "%032x" % random.getrandbits(128),
        "started_at": stamp, "ended_at": stamp, "host": host, "tool_version": "1.0.0",
        "link": "udp:10.0.0.%d" % int(fixture[-1]), "device_path": None,
        "device_serial": "T-%04d" % unit, "bootloader_version": "1.2",
        "file_path": "app.hex", "file_size": 599, "file_sha256": "ab" * 32,
        "range_start": 2634022912, "range_length": 200, "file_crc": 23169,
        "device_crc": 23169 if result == "verified" else None,
        "result": result, "exit_code": EXIT_CODES[result], "bytes": 200, "requests": 2,
        "resends": 0, "duration": seconds, "erased": result != "unchanged",
        "cause": CAUSES.get(result), "unit_serial": "TSL-%06d" % number, "unit_number": number,
        "unit_counter": "tsl", "unit_text": "LBL-%04d" % unit,
        "batch": "2026-12-%02d %s" % (at[0], host), "fixture": fixture,
        "file_absolute_path": "/srv/line/app.hex",
    }


def line_of_records():
    """Two days of a line: a few units late on the 15th, a full day on the
    16th; a unit in five failing first, most of those tried again; unit 42
    failing twice before it passes; a hostile record last."""
    random.seed(16)
    outcomes = ["verify_failed", "no_reply", "link_failed", "device_lost", "timeout",
                "interrupted"]
    rows = []
    number = 100
    unit = 0
    for day, hours in ((15, range(15, 18)), (16, range(6, 18))):
        for hour in hours:
            for _ in range(random.randint(3 if day == 15 else 12, 5 if day == 15 else 22)):
                unit += 1
                fixture = "bay-%d" % random.randint(1, 4)
                host = "station-1" if fixture in ("bay-1", "bay-2") else "station-2"
                minute = random.randint(0, 50)
                if unit == 42:
                    tries = ["no_reply", "verify_failed", "verified"]
                elif random.random() < 0.2:
                    tries = [random.choice(outcomes)] + (
                        [random.choice(["verified", "verified", "verify_failed"])]
                        if random.random() < 0.7 else [])
                else:
                    tries = [random.choice(["verified"] * 12 + ["unchanged"])]
                for n, result in enumerate(tries):
                    number += 1
                    at = (day, hour, min(59, minute + 3 * n), random.randint(0, 59),
                          random.randint(0, 999))
                    rows.append(record(at, unit, number, result, host, fixture,
                                       round(random.uniform(1.5, 4.5), 3)))
    rows.append(record((16, 11, 30, 0, 0), 9999, 1, "started", "station-2", "bay-4", 0.0))
    hostile = record((16, 17, 59, 30, 0), 9998, 2, "verify_failed", "station-1", "bay-1", 2.2)
    hostile.update(device_serial=HOSTILE_SERIAL, unit_text=HOSTILE_UNIT, cause=HOSTILE_CAUSE)
    rows.append(hostile)
    return rows


def start_postgres():
    """A throwaway server on a Unix socket of its own; its URL."""
    bins = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                  key=lambda p: [int(x) for x in re.findall(r"\d+", p)])
    if not bins or not os.access(os.path.join(bins[-1], "initdb"), os.X_OK):
        print("SKIP: PostgreSQL's server is not installed (scripts/install-deps.sh --test "
              "installs postgresql)")
        sys.exit(77)
    pgbin = bins[-1]
    # The server will not run as root: as root, it runs as nobody.
    owner = ["runuser", "-u", "nobody", "--"] if os.getuid() == 0 else []
    os.chmod(work, 0o755)
    data, sock = os.path.join(work, "pgdata"), os.path.join(work, "pgsock")
    for folder in (data, sock):
        os.mkdir(folder)
        if owner:
            shutil.chown(folder, "nobody")
    subprocess.run(owner + [pgbin + "/initdb", "-D", data, "-U", "quillon", "--auth=trust",
                            "-E", "UTF8", "--no-sync"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run(owner + [pgbin + "/pg_ctl", "-D", data, "-l", os.path.join(sock, "log"), "-w",
                            "-t", "60", "-o", "-c listen_addresses='' -c unix_socket_directories='"
                            + sock + "' -p 5432 -c fsync=off", "start"],
                   check=True, stdout=subprocess.DEVNULL)
    return "postgresql://quillon@/postgres?host=" + sock, lambda: subprocess.run(
        owner + [pgbin + "/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_cli(*arguments):
    """quillon-cli --json's lines, each without its time."""
    out = subprocess.run([cli, "--json", *arguments], check=True, capture_output=True,
                         text=True, cwd=work).stdout
    return [untimed(json.loads(line)) for line in out.splitlines()]


def untimed(line):
    line.pop("t", None)
    return line


def endpoint(base, path, query):
    status, body = bs.request(base.rstrip("/") + path + "?" + urllib.parse.urlencode(query))
    try:
        return status, [untimed(json.loads(line)) for line in body.splitlines() if line]
    except (ValueError, AttributeError):
        return status, body


def events(lines, kind):
    return [line for line in lines if line["event"] == kind]


def bars(driver, chart):
    return [{name: bar.get_attribute("data-" + name)
             for name in ("group", "attempts", "failed", "yield")}
            for bar in driver.find_elements(By.CSS_SELECTOR, "#chart-%s g.bar" % chart)]


def summary_bars(lines):
    return [{"group": s["group"], "attempts": str(s["attempts"]),
             "failed": str(sum(s["failures"].values())),
             "yield": "%g" % s["first_pass_yield"]} for s in events(lines, "summary")]


def row_ids(driver, body):
    return [row.get_attribute("data-id")
            for row in driver.find_elements(By.CSS_SELECTOR, "#%s tr[data-id]" % body)]


def loaded(driver, url):
    """Opens the page and waits for its first answers."""
    driver.get(url)
    return bs.wait_for("the page at " + url + " to load", lambda: driver.find_element(
        By.TAG_NAME, "body").get_attribute("data-loads") == "1", 30)


def start_serve(url):
    err_path = os.path.join(work, "serve.err")
    err = open(err_path, "w", encoding="utf-8")
    process = subprocess.Popen([cli, "records", "serve", "--record", url, "--http", "0"],
                               stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL,
                               cwd=work)
    found = bs.wait_for("records serve to print its URL", lambda: re.search(
        r"dashboard of .* at (http://\S+) ", open(err_path, encoding="utf-8").read())
        or process.poll() is not None, 20)
    if not found or process.poll() is not None:
        raise RuntimeError("records serve did not start: " + open(err_path).read())
    return process, found.group(1), err_path


def main():
    stop_server = None
    process = None
    driver = None
    try:
        if postgres:
            url, stop_server = start_postgres()
        else:
            url = "sqlite:" + os.path.join(work, "line.sqlite")
        rows = line_of_records()
        stored = subprocess.run([store_records, url], input="".join(
            json.dumps(r) + "\n" for r in rows), capture_output=True, text=True, check=True)
        check(stored.stdout.strip() == str(len(rows)), "%d records stored" % len(rows))

        # A password in the URL works, as the last choice, and is never shown.
        served = url.replace("quillon@", "quillon:s3cret@") if postgres else url
        process, base, err = start_serve(served)
        check(base.startswith("http://127.0.0.1:"), "it listens on 127.0.0.1 by default")
        check("s3cret" not in open(err).read(), "the store's URL shown without its password")
        driver = bs.browser(os.path.join(work, "profile"), "1280,1200")
        loaded(driver, base + "?refresh=0")

        # The charts: one bar a group, as the summaries count them.
        days = run_cli("records", "summary", "--by", "day", "--record", url)
        check(bars(driver, "day") == summary_bars(days),
              "the day chart is records summary --by day: %s" % bars(driver, "day"))
        last_day = events(days, "summary")[-1]["group"]
        check(last_day == "2026-12-16", "the last day is the 16th")
        hours = run_cli("records", "summary", "--by", "hour", "--since", "2026-12-15",
                        "--record", url)
        check(len(bars(driver, "hour")) == 15 and bars(driver, "hour") == summary_bars(hours),
              "the hour chart is records summary --by hour since the day before the last")
        failures = {}
        for day in events(days, "summary"):
            for outcome, count in day["failures"].items():
                failures[outcome] = failures.get(outcome, 0) + count
        causes = {row.get_attribute("data-outcome"): int(row.get_attribute("data-count"))
                  for row in driver.find_elements(By.CSS_SELECTOR, "#causes tr[data-outcome]")}
        check(causes == failures and len(causes) >= 5,
              "the failures by cause add up the summary's: %s" % causes)
        attempts = sum(s["attempts"] for s in events(days, "summary"))
        check(driver.find_element(By.ID, "total-attempts").text == str(attempts),
              "the total of attempts is %d" % attempts)

        # The lists: the latest attempts and failures, newest first.
        latest = run_cli("records", "--latest", "50", "--record", url)
        check(row_ids(driver, "latest-rows") == [r["id"] for r in events(latest, "record")],
              "the latest 50 attempts are records --latest 50")
        failed = run_cli("records", "--result", "failed", "--latest", "20", "--record", url)
        shown = driver.find_elements(By.CSS_SELECTOR, "#failed-rows tr[data-id]")
        check([r.get_attribute("data-id") for r in shown] ==
              [r["id"] for r in events(failed, "record")],
              "the latest failures are records --result failed --latest 20")
        check(all(r.find_elements(By.CLASS_NAME, "cause")[0].text for r in shown
                  if r.get_attribute("data-result") != "started"),
              "each failure shows its cause line")

        # Each endpoint answers with the command's own lines.
        for path, query, command in (
                ("/api/summary", {"by": "hour", "since": "2026-12-15"},
                 ["records", "summary", "--by", "hour", "--since", "2026-12-15"]),
                ("/api/summary", {"by": "fixture", "result": "failed"},
                 ["records", "summary", "--by", "fixture", "--result", "failed"]),
                ("/api/records", {"latest": "1000"}, ["records", "--latest", "1000"]),
                ("/api/records", {"find": "T-0042", "until": "2026-12-17"},
                 ["records", "--latest", "1000", "--find", "T-0042", "--until", "2026-12-17"])):
            status, lines = endpoint(base, path, query)
            check(status == 200 and lines == run_cli(*command, "--record", url),
                  "%s?%s is quillon-cli --json %s%s" % (
                      path, urllib.parse.urlencode(query), " ".join(command),
                      "" if status == 200 else ": %d %s" % (status, lines)))
        status, lines = endpoint(base, "/api/records", {"since": "yesterday"})
        check(status == 400 and lines[-1]["exit_code"] == 2 and
              lines[-1]["error"].startswith("since: 'yesterday' is not a UTC date"),
              "a bad filter is 400 with the reason, as the command line says it: %s" % lines)

        # The hostile record: every text of it shows as text.
        hostile = next(r for r in rows if r["device_serial"] == HOSTILE_SERIAL)
        row = driver.find_element(By.CSS_SELECTOR, "#latest-rows tr[data-id='%s']" % hostile["id"])
        cells = [c.get_attribute("textContent") for c in row.find_elements(By.TAG_NAME, "td")]
        check(HOSTILE_SERIAL in cells and HOSTILE_UNIT in cells and HOSTILE_CAUSE in cells,
              "the hostile serial, unit and cause show as text: %s" % cells)
        check(len(driver.find_elements(By.TAG_NAME, "script")) == 1 and
              not driver.find_elements(By.TAG_NAME, "img") and
              not driver.find_elements(By.CSS_SELECTOR, "td b"), "no element made of their text")
        check(bs.no_alert(driver), "no script of theirs ran")
        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        check(driver.save_screenshot(screenshot), "screenshot saved to " + screenshot)

        # A search from the box: unit 42's device serial finds its three attempts.
        box = driver.find_element(By.ID, "find")
        box.send_keys("T-0042")
        driver.find_element(By.CSS_SELECTOR, "#search button[type=submit]").click()
        bs.wait_for("the search's history", lambda: driver.find_elements(
            By.CSS_SELECTOR, "#history-rows tr[data-id]"), 20)
        history = [(r.get_attribute("data-id"), r.get_attribute("data-result")) for r in
                   driver.find_elements(By.CSS_SELECTOR, "#history-rows tr[data-id]")]
        unit42 = events(run_cli("records", "--find", "T-0042", "--latest", "1000",
                                "--record", url), "record")
        check(history == [(r["id"], r["result"]) for r in unit42] and
              [h[1] for h in history] == ["verified", "verify_failed", "no_reply"],
              "the search shows unit 42's whole history, newest first: %s" % history)
        # A batch from the list, by its link: the day's attempts of one host.
        link = driver.find_element(By.CSS_SELECTOR, "#history-rows tr td:nth-child(6) a")
        batch = link.text
        link.click()
        bs.wait_for("the batch's history", lambda: driver.find_element(
            By.ID, "history-title").text == "Historial de «%s»" % batch, 20)
        bs.wait_for("the batch's rows", lambda: driver.find_element(
            By.TAG_NAME, "body").get_attribute("data-loads") == "1", 20)
        in_batch = [r["id"] for r in events(run_cli("records", "--batch", batch, "--latest",
                                                    "1000", "--record", url), "record")]
        check(row_ids(driver, "history-rows") == in_batch and len(in_batch) > 50,
              "a batch's link shows the batch's %d attempts" % len(in_batch))
        # The hostile serial as the search's text, in the page's own address.
        loaded(driver, base + "?refresh=0&" + urllib.parse.urlencode({"find": HOSTILE_SERIAL}))
        check(driver.find_element(By.ID, "history-title").get_attribute("textContent") ==
              "Historial de «%s»" % HOSTILE_SERIAL and
              row_ids(driver, "history-rows") == [hostile["id"]] and bs.no_alert(driver),
              "the hostile serial is found, and shown, as text")

        # A bad window on the page: the server's reason, shown.
        loaded(driver, base + "?refresh=0&since=ayer")
        error = driver.find_element(By.ID, "error")
        check(error.is_displayed() and "since: 'ayer' is not a UTC date" in error.text,
              "a bad window shows the server's reason: %s" % error.text)

        # Read-only: no POST anywhere, and nothing changed.
        before = len(events(run_cli("records", "--record", url), "record"))
        for path in ("/", "/api/records", "/api/summary"):
            status = bs.request(base.rstrip("/") + path, "POST", b"result=verified")[0]
            check(400 <= status < 500, "POST %s refused (%d)" % (path, status))
        check(len(events(run_cli("records", "--record", url), "record")) == before == len(rows),
              "the store is as it was")

        if postgres:
            # The server gone: each question says so, and the page with it.
            stop_server()
            stop_server = None
            status, lines = endpoint(base, "/api/records", {"latest": "5"})
            check(status == 503 and lines[-1]["exit_code"] == 6 and
                  "s3cret" not in json.dumps(lines), "no server: 503 with the reason: %s" % lines)
            loaded(driver, base + "?refresh=0")
            check(driver.find_element(By.ID, "error").is_displayed(),
                  "the page says the records could not be read")

        process.send_signal(signal.SIGTERM)
        process.wait(15)
        check(process.returncode == 0 and "ended by SIGTERM" in open(err).read(),
              "SIGTERM ends the server cleanly (exit %s)" % process.returncode)
    finally:
        if driver:
            driver.quit()
        if process and process.poll() is None:
            process.kill()
        if stop_server:
            stop_server()
        shutil.rmtree(work, ignore_errors=True)
    return bs.summary()


sys.exit(main())
