#!/usr/bin/python3
"""The station's live page in a real browser: headless Chromium, driven
through WebDriver, watches `quillon-cli station --http` flash three
tessel-sim fixtures over UDP (one silent), and must end where the station's
own --json stream ends; a hostile batch and unit serial show as text; the
controls act with the page's token and are refused without one. A
screenshot of the finished page goes to SCREENSHOT.

Exits 77 (skipped) only when Chromium or its driver is not installed.

Usage: station_page_browser_test.py CLI SIM HEX SCREENSHOT
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support as bs  # noqa: E402  (exits 77 without Chromium)
from browser_support import check, no_alert, post, wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

cli, sim, hex_file, screenshot = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="quillon-web-")
processes = []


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


def start_station(name, *arguments):
    out = open(os.path.join(work, name + ".out"), "w", encoding="utf-8")
    err_path = os.path.join(work, name + ".err")
    err = open(err_path, "w", encoding="utf-8")
    process = subprocess.Popen([cli, *arguments], stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL, cwd=work, env=dict(os.environ))
    processes.append(process)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        found = re.search(r"live page at (http://\S+) \(control token ([0-9a-f]{32})\)",
                          open(err_path, encoding="utf-8").read())
        if found:
            return process, found.group(1), found.group(2), err_path
        if process.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError("the station printed no page address: " +
                       open(err_path, encoding="utf-8").read())


def tiles(driver):
    return {tile.get_attribute("data-link"): {
        "outcome": tile.get_attribute("data-outcome"),
        "state": tile.get_attribute("data-state"),
        "text": tile.text,
        "serials": tile.find_element(By.CLASS_NAME, "serials").get_attribute("textContent"),
    } for tile in driver.find_elements(By.CLASS_NAME, "tile")}


def read_events(url, into):
    """The data lines of the event stream, until the station's end."""
    with urllib.request.urlopen(url, timeout=60) as answer:
        for raw in answer:
            line = raw.decode("utf-8").rstrip("\n")
            if line.startswith("data: {"):
                into.append(line[len("data: "):])
            elif line == "event: end":
                return


def main():
    hostile_batch = "<script>alert(1)</script>"
    hostile_unit = "<img src=x onerror=alert(2)>{n}"
    db = "sqlite:" + os.path.join(work, "records.sqlite")
    subprocess.run([cli, "records", "counter", "tsl", "--start", "7", "--record", db],
                   check=True, stdout=subprocess.DEVNULL, cwd=work)
    # Paced fixtures and one that never answers: the run lasts some seconds.
    bay1 = start_sim("bay1", "--delay-ms", "120")
    bay2 = start_sim("bay2", "--delay-ms", "120")
    mute = start_sim("mute", "--silent")

    driver = bs.browser(os.path.join(work, "profile"))
    try:
        station, url, token, err = start_station(
            "watched", "--json", "station", hex_file, "--link", "bay-1=" + bay1,
            "--link", "bay-2=" + bay2, "--link", mute, "--record", db, "--batch", hostile_batch,
            "--unit-serial", "0x9D07F000:" + hostile_unit, "--unit-counter", "tsl",
            "--http", "0")
        check(url.startswith("http://127.0.0.1:"), "the page listens on 127.0.0.1 by default")
        # A second reader of the raw stream, beside the browser.
        streamed = []
        reader = threading.Thread(target=read_events, args=(url + "events", streamed))
        reader.start()
        driver.get(url)
        running = wait_for("a tile for each fixture while the station runs",
                           lambda: len(tiles(driver)) == 3 and station.poll() is None
                           and tiles(driver), 20)
        check(bool(running), "the page shows the fixtures mid-run")
        ended = wait_for("the page to show the station's end",
                         lambda: driver.find_element(By.TAG_NAME, "body")
                         .get_attribute("data-ended") == "true", 60)
        station.wait(30)
        shown = tiles(driver)

        lines = [json.loads(line) for line in open(os.path.join(work, "watched.out"),
                                                   encoding="utf-8")]
        finished = {line["device"]["link"]: line["outcome"] for line in lines
                    if line["event"] == "finished"}
        reader.join(30)
        printed = [line.rstrip("\n") for line in open(os.path.join(work, "watched.out"),
                                                      encoding="utf-8")]
        check(bool(streamed) and all(line in printed for line in streamed) and
              streamed[-1] == printed[-1],
              "every event served is a line --json printed, byte for byte, the result last")
        check(finished == {bay1: "verified", bay2: "verified", mute: "no_reply"},
              "--json: verified, verified, no_reply: %s" % finished)
        check({link: tile["outcome"] for link, tile in shown.items()} == finished,
              "the tiles end as --json does: %s" % {k: v["outcome"] for k, v in shown.items()})
        check(bool(ended) and station.returncode == 4, "the station exits 4 (no_reply)")
        order = [t.get_attribute("data-link") for t in driver.find_elements(By.CLASS_NAME, "tile")]
        check(order == [bay1, bay2, mute], "the tiles in the fixtures' order")
        names = driver.find_elements(By.CSS_SELECTOR, ".tile .name")
        check(sorted(n.text for n in names)[:2] == ["bay-1", "bay-2"],
              "tiles carry the fixtures' names")
        check("Sin respuesta" in shown[mute]["text"] and "no_reply: no reply" in shown[mute]["text"],
              "the failed tile says its cause")
        counts = [driver.find_element(By.ID, i).text
                  for i in ("count-flashed", "count-unchanged", "count-failed")]
        check(counts == ["2", "0", "1"], "the header counts 2, 0, 1: %s" % counts)
        check(driver.find_element(By.ID, "yield").text == "66.7 %", "first-pass yield 66.7 %")
        station_line = lines[0]
        check(station_line["event"] == "station", "the stream opens with the station line")
        check(driver.find_element(By.ID, "file-crc").text == station_line["file"]["crc_hex"] and
              station_line["file"]["sha256"].startswith(driver.find_element(By.ID, "file-sha").text),
              "the header shows the file's CRC and digest")

        # Hostile text from the operator and from the records: text, never markup.
        check(driver.find_element(By.ID, "batch").get_attribute("textContent") == hostile_batch,
              "the batch shows as text")
        units = sorted(tile["serials"] for tile in shown.values() if tile["serials"])
        # Each child takes its unit's number, the one that never answered too.
        check(len(units) == 3 and all("<img src=x onerror=alert(2)>" in u for u in units),
              "the unit serials show as text: %s" % units)
        check(len(driver.find_elements(By.TAG_NAME, "script")) == 1 and
              not driver.find_elements(By.TAG_NAME, "img"), "no element made of their text")
        check(no_alert(driver), "no script of theirs ran")

        os.makedirs(os.path.dirname(screenshot), exist_ok=True)
        check(driver.save_screenshot(screenshot), "screenshot saved to " + screenshot)

        # The controls: two silent fixtures, one at a time, so that one is
        # running and one waiting when they are pressed.
        quiet1 = start_sim("quiet1", "--silent")
        quiet2 = start_sim("quiet2", "--silent")
        station, url, token, err = start_station(
            "controlled", "station", hex_file, "--link", quiet1, "--link", quiet2,
            "--parallel", "1", "--http", "0")
        driver.get(url)
        wait_for("the running tile", lambda: any(
            t["state"] == "connecting" for t in tiles(driver).values()), 10)
        for headers, why in (({}, "no token"), ({"X-Quillon-Token": "0" * 32}, "a wrong token"),
                             ({"Cookie": "X-Quillon-Token=" + token}, "the token as a cookie")):
            check(post(url + "control/stop", headers) == 403, "stop refused (403) with " + why)
        time.sleep(0.5)
        check(station.poll() is None and "flashes" not in open(err, encoding="utf-8").read(),
              "a refused control does nothing")

        driver.find_element(By.ID, "finish").click()
        check(bool(wait_for("finish to reach the station", lambda: "the running flashes finish"
                            in open(err, encoding="utf-8").read(), 10)),
              "finish acts as the first Ctrl-C")
        check(station.poll() is None, "the running flash goes on after finish")
        check(not driver.find_element(By.ID, "finish").is_enabled(),
              "finish is not pressed twice by mistake (that would stop now)")
        driver.find_element(By.ID, "stop").click()
        check(bool(wait_for("stop to reach the station", lambda: "stopping the running flashes"
                            in open(err, encoding="utf-8").read(), 10)),
              "stop acts as the second Ctrl-C")
        wait_for("the page to show the stopped station's end",
                 lambda: driver.find_element(By.TAG_NAME, "body")
                 .get_attribute("data-ended") == "true", 40)
        station.wait(40)
        outcomes = {link: tile["outcome"] for link, tile in tiles(driver).items()}
        check(outcomes == {quiet1: "interrupted", quiet2: "not_started"},
              "the running one interrupted, the waiting one never started: %s" % outcomes)
        check(station.returncode == 8, "the stopped station exits 8, as after Ctrl-C twice")
        check("Orden dada: detener ahora." in driver.find_element(By.ID, "control-message").text,
              "the page says the order was given")
    finally:
        driver.quit()
        for process in processes:
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)

    return bs.summary()


sys.exit(main())
