#!/usr/bin/python3
"""What the station's live page costs with many fixtures: FIXTURES (32)
tessel-sim devices over loopback UDP, each pacing its replies by DELAY_MS
(90) so that the run lasts about half a minute, flashed with a 64 KiB image
by one `quillon-cli --json station --http 0`, and measured:

- the page: from the request for / to all the fixtures' tiles drawn, in
  headless Chromium, LOADS (5) times while the station runs (the page's own
  clock, from its navigation start to the frame after the last tile);
- the update latency: from the station's writing a line on stdout (read
  live, stamped as it comes) to that event's arrival on a plain reader of
  /events, and to the open page's drawing it (the frame after the event);
  median, 95th percentile and worst of every event written while each
  watched;
- memory: the station's peak resident size (VmHWM) with --http and with
  the page open, against the same run without --http; and what the page's
  event hub holds, as a reader that connects then is sent it (the events
  it keeps and their bytes, at most over the run);
- the browser's cost: the page's JavaScript heap after a garbage
  collection, its DOM nodes, and how busy its main thread was (tasks,
  script, layout and style) over the run, from the DevTools protocol.

The load average at the start and end of each run is printed beside it:
the figures are only worth as much as the machine was free.

Usage: bench/station_page_bench.py [BUILD_DIR] [FIXTURES] [DELAY_MS] [LOADS]
       (defaults: build, 32, 90, 5)
"""

import http.client
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
fixtures = int(sys.argv[2]) if len(sys.argv) > 2 else 32
delay_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 90
loads = int(sys.argv[4]) if len(sys.argv) > 4 else 5
cli = os.path.join(build, "bin", "quillon-cli")
sim = os.path.join(build, "bin", "tessel-sim")
IMAGE_BYTES = 64 * 1024

sys.path.insert(0, os.path.join(root, "tests", "web"))
import browser_support as bs  # noqa: E402  (exits 77 without Chromium)

# Put in every document before its own scripts (the page's policy allows no
# inline script, but one the browser is told to run is not the page's). It
# notes, on the page's clock: each event's arrival on the page's
# EventSource and the frame after it (by then the page has applied it and
# drawn), and when the tiles first reach FIXTURES. Numbers only, in a typed
# array outside the JavaScript heap, so as not to weigh on what is measured.
PROBE = r"""
(() => {
  const FIXTURES = %d, MOST = 65536;
  const b = window.__bench = {
    events: new Float64Array(3 * MOST), count: 0,
    dom: null, open: null, firstTile: null, allTiles: null, drawn: null,
  };
  const afterFrame = (then) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => then(performance.now());
    channel.port2.postMessage(0);
  });
  const Native = window.EventSource;
  if (!Native) {
    return;
  }
  // Listeners added here come before the page's own onmessage.
  window.EventSource = function (url, init) {
    const source = new Native(url, init);
    source.addEventListener('open', () => {
      if (b.open === null) {
        b.open = performance.now();
      }
    });
    source.addEventListener('message', (event) => {
      const at = performance.now();
      const i = b.count++;
      if (i >= MOST) {
        return;
      }
      const id = event.lastEventId;
      b.events[3 * i] = Number(id.slice(id.lastIndexOf('.') + 1));
      b.events[3 * i + 1] = at;
      afterFrame((t) => { b.events[3 * i + 2] = t; });
    });
    return source;
  };
  window.EventSource.prototype = Native.prototype;
  document.addEventListener('DOMContentLoaded', () => {
    b.dom = performance.now();
    const tiles = document.getElementById('tiles');
    if (!tiles) {
      return;
    }
    const look = () => {
      const n = tiles.getElementsByClassName('tile').length;
      if (n > 0 && b.firstTile === null) {
        b.firstTile = performance.now();
      }
      if (n >= FIXTURES && b.allTiles === null) {
        b.allTiles = performance.now();
        observer.disconnect();
        afterFrame((t) => { b.drawn = t; });
      }
    };
    const observer = new MutationObserver(look);
    observer.observe(tiles, {childList: true});
    look();
  });
})();
""" % fixtures


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def write_image(path, size):
    """Intel HEX of `size` pseudo-random bytes at the start of program memory."""
    def line(count, address, kind, data):
        total = count + (address >> 8) + (address & 0xFF) + kind + sum(data)
        return ":%02X%04X%02X%s%02X\n" % (count, address & 0xFFFF, kind,
                                           bytes(data).hex().upper(), -total & 0xFF)
    rng = random.Random(24)
    base = 0x1D000000
    lines = []
    for offset in range(0, size, 16):
        address = base + offset
        if address & 0xFFFF == 0:
            lines.append(line(2, 0, 4, [address >> 24 & 0xFF, address >> 16 & 0xFF]))
        lines.append(line(16, address, 0, [rng.randrange(256) for _ in range(16)]))
    lines.append(line(0, 0, 1, []))
    with open(path, "w", encoding="ascii") as out:
        out.write("".join(lines))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def spread(values_ms):
    if not values_ms:
        return "no events"
    return "median %7.2f ms  p95 %7.2f ms  worst %7.2f ms  (%d events)" % (
        statistics.median(values_ms), percentile(values_ms, 0.95), max(values_ms), len(values_ms))


class Stdout(threading.Thread):
    """The station's stdout, each line stamped as it is read: (perf_counter,
    time.time(), text), in the order written."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.lines = []
        self.found = 0

    def run(self):
        for raw in self.pipe:
            perf, wall = time.perf_counter(), time.time()
            text = raw.decode("utf-8").rstrip("\n")
            self.lines.append((perf, wall, text))
            if '"event":"found"' in text:
                self.found += 1


class Events(threading.Thread):
    """A plain reader of /events: each event's id, data and arrival. With
    `upto`, it stops once past that id (or after a quiet while), having
    taken what the hub held when it connected."""

    def __init__(self, port, upto=None):
        super().__init__(daemon=True)
        self.port = port
        self.upto = upto
        self.events = []  # (arrival perf_counter, id, data)
        self.connected = None

    def run(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=0.5 if self.upto is not None else 120)
        try:
            connection.request("GET", "/events", headers={"Accept": "text/event-stream"})
            answer = connection.getresponse()
            self.connected = time.perf_counter()
            pending = b""
            while True:
                try:
                    chunk = answer.read1(65536)
                except (TimeoutError, OSError):
                    return
                at = time.perf_counter()
                if not chunk:
                    return
                pending += chunk
                *blocks, pending = pending.split(b"\n\n")
                for block in blocks:
                    event_id, data, kind = None, None, None
                    for field in block.decode("utf-8").split("\n"):
                        if field.startswith("id: "):
                            event_id = int(field[4:].rsplit(".", 1)[1])
                        elif field.startswith("data: "):
                            data = field[6:]
                        elif field.startswith("event: "):
                            kind = field[7:]
                    if kind == "end":
                        return
                    if event_id is not None:
                        if self.upto is not None and event_id > self.upto:
                            return
                        self.events.append((at, event_id, data))
        finally:
            connection.close()


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as status:
            found = re.search(r"^%s:\s+(\d+) kB" % field, status.read(), re.M)
            return int(found.group(1)) if found else None
    except OSError:
        return None


class Peak(threading.Thread):
    """The station's VmHWM, sampled until it ends (the kernel keeps the
    high-water mark, so the last sample is the peak but for the last 20 ms)."""

    def __init__(self, process):
        super().__init__(daemon=True)
        self.process = process
        self.kib = 0

    def run(self):
        while self.process.poll() is None:
            value = status_kib(self.process.pid, "VmHWM")
            if value:
                self.kib = max(self.kib, value)
            time.sleep(0.02)


def start_sims(work):
    sims, links = [], []
    for n in range(fixtures):
        log = os.path.join(work, "sim%d.log" % n)
        with open(log, "w", encoding="utf-8") as out:
            sims.append(subprocess.Popen([sim, "--udp", "127.0.0.1:0", "--delay-ms", str(delay_ms)],
                                         stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL))
        deadline = time.monotonic() + 20
        while True:
            found = re.search(r"listening on udp 127\.0\.0\.1:(\d+)",
                              open(log, encoding="utf-8").read())
            if found:
                links += ["--link", "bay-%02d=udp:127.0.0.1:%s" % (n + 1, found.group(1))]
                break
            if time.monotonic() > deadline:
                raise RuntimeError("tessel-sim %d did not start" % n)
            time.sleep(0.02)
    return sims, links


def start_station(work, name, image, links, http):
    err_path = os.path.join(work, name + ".err")
    err = open(err_path, "w", encoding="utf-8")
    station = subprocess.Popen([cli, "--json", "station", image, *links] +
                               (["--http", "0"] if http else []),
                               stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                               cwd=work)
    out = Stdout(station.stdout)
    out.start()
    peak = Peak(station)
    peak.start()
    return station, out, peak, err_path


def page_address(station, err_path):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and station.poll() is None:
        found = re.search(r"live page at (http://127\.0\.0\.1:(\d+)/)",
                          open(err_path, encoding="utf-8").read())
        if found:
            return found.group(1), int(found.group(2))
        time.sleep(0.01)
    raise RuntimeError("the station printed no page address: " +
                       open(err_path, encoding="utf-8").read())


def finish(station, out, peak, label):
    if station.wait(600) != 0:
        print("  (%s: the station exited %d)" % (label, station.returncode))
    out.join(30)
    peak.join(30)
    verified = sum(1 for _, _, text in out.lines
                   if '"event":"finished"' in text and '"outcome":"verified"' in text)
    return verified


def clock_offset(driver):
    """The page's clock (timeOrigin + now, ms) less time.time() in ms, and
    how far it may be off: bounded by many calls' before and after."""
    low, high = float("-inf"), float("inf")
    for _ in range(60):
        before = time.time() * 1000
        page = driver.execute_script("return performance.timeOrigin + performance.now();")
        after = time.time() * 1000
        low, high = max(low, page - after), min(high, page - before)
    return (low + high) / 2, (high - low) / 2


def metrics(driver):
    return {m["name"]: m["value"]
            for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}


def page_loads(driver, url):
    """(drawn, dom, all tiles, wall) in ms for each of LOADS loads."""
    results = []
    for _ in range(loads):
        driver.get("about:blank")
        start = time.perf_counter()
        driver.get(url)
        deadline = time.monotonic() + 60
        b = None
        while time.monotonic() < deadline:
            b = driver.execute_script("const b = window.__bench; return b && b.drawn !== null ? "
                                      "{drawn: b.drawn, dom: b.dom, open: b.open, "
                                      "all: b.allTiles} : null;")
            if b:
                break
            time.sleep(0.01)
        if not b:
            raise RuntimeError("the page did not draw %d tiles in time" % fixtures)
        results.append((b["drawn"], b["dom"], b["all"], (time.perf_counter() - start) * 1000))
    return results


def run_with_page(work, image, links, driver):
    print("with --http, the page and a reader of /events open (%s)" % load())
    station, out, peak, err_path = start_station(work, "page", image, links, http=True)
    url, port = page_address(station, err_path)
    live = Events(port)
    live.start()
    deadline = time.monotonic() + 60
    while out.found < fixtures and time.monotonic() < deadline:
        time.sleep(0.01)

    timed = page_loads(driver, url)
    drawn = [t[0] for t in timed]
    print("  page load, request to %d tiles drawn (page's clock)  median %7.1f ms  best %7.1f ms"
          % (fixtures, statistics.median(drawn), min(drawn)))
    print("    DOMContentLoaded %.1f ms, all tiles in the DOM %.1f ms; from the driver's call "
          "%.1f ms (medians)" % (statistics.median(t[1] for t in timed),
                                  statistics.median(t[2] for t in timed),
                                  statistics.median(t[3] for t in timed)))

    # The last page stays open to the end: the latency to the page, and the
    # browser's cost over the run.
    before = metrics(driver)
    watch_start = time.perf_counter()
    hub = []  # (events, bytes) of each late reader
    while station.poll() is None:
        upto = live.events[-1][1] if live.events else 0
        late = Events(port, upto)
        late.start()
        late.join(5)
        if late.events and station.poll() is None:
            hub.append((len(late.events), sum(len(e[2]) for e in late.events)))
        time.sleep(1.0)
    verified = finish(station, out, peak, "with --http")
    live.join(30)
    watched = time.perf_counter() - watch_start
    after_run = metrics(driver)
    probe = driver.execute_script(
        "const b = window.__bench; return {origin: performance.timeOrigin, open: b.open, "
        "events: Array.from(b.events.subarray(0, 3 * Math.min(b.count, 65536)))};")
    offset, error = clock_offset(driver)
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    heap = driver.execute_cdp_cmd("Runtime.getHeapUsage", {})
    nodes = metrics(driver).get("Nodes", 0)
    tiles = driver.execute_script("return document.getElementsByClassName('tile').length;")
    print("  %d of %d verified in %.1f s, %d lines on stdout (%s)" % (
        verified, fixtures, out.lines[-1][0] - out.lines[0][0], len(out.lines), load()))

    # Ids run with the stdout lines, from the first line published.
    first = live.events[0]
    index_of = {text: i for i, (_, _, text) in enumerate(out.lines)}
    shift = first[1] - index_of[first[2]]
    mismatched = sum(1 for _, event_id, data in live.events
                     if out.lines[event_id - shift][2] != data)
    if mismatched:
        print("  (%d events served differ from the stdout line of their id)" % mismatched)
    to_reader = [(at - out.lines[event_id - shift][0]) * 1000
                 for at, event_id, _ in live.events
                 if out.lines[event_id - shift][0] >= live.connected]
    written = sum(1 for perf, _, _ in out.lines if perf >= live.connected)
    print("  stdout to a reader of /events           " + spread(to_reader))
    if written > len(to_reader):
        print("    (%d progress lines superseded before the reader took them)" %
              (written - len(to_reader)))

    origin, events = probe["origin"], probe["events"]
    opened = origin + (probe["open"] or 0)
    to_page, in_page = [], []
    for i in range(0, len(events), 3):
        event_id, arrived, shown = int(events[i]), events[i + 1], events[i + 2]
        written_at = out.lines[event_id - shift][1] * 1000 + offset
        if shown and written_at >= opened:
            to_page.append(origin + shown - written_at)
            in_page.append(shown - arrived)
    print("  stdout to the page's drawing it         " + spread(to_page))
    print("    (the two clocks agree within %.2f ms); arrival on the page to its drawing: "
          "median %.2f ms, p95 %.2f ms" % (error, statistics.median(in_page),
                                            percentile(in_page, 0.95)))

    if hub:
        most = max(hub, key=lambda h: h[1])
        print("  the hub, as a late reader is sent it: at most %d events, %.1f KiB "
              "(the run wrote %.1f KiB on stdout)" % (
                  most[0], most[1] / 1024,
                  sum(len(text) + 1 for _, _, text in out.lines) / 1024))
    busy = {name: (after_run.get(name, 0) - before.get(name, 0)) for name in
            ("TaskDuration", "ScriptDuration", "LayoutDuration", "RecalcStyleDuration")}
    print("  browser: JS heap %.2f MiB live after GC (of %.2f MiB), %d DOM nodes, %d tiles" % (
        heap["usedSize"] / 2**20, heap["totalSize"] / 2**20, nodes, tiles))
    print("    main thread busy %.1f %% of the %.1f s watched: script %.2f s, layout %.2f s, "
          "style %.2f s, all tasks %.2f s" % (
              100 * busy["TaskDuration"] / watched, watched, busy["ScriptDuration"],
              busy["LayoutDuration"], busy["RecalcStyleDuration"], busy["TaskDuration"]))
    print("  station peak RSS (VmHWM) with --http    %7.1f MiB" % (peak.kib / 1024))
    return peak.kib


def run_without_page(work, image, links):
    print("without --http (%s)" % load())
    station, out, peak, _ = start_station(work, "plain", image, links, http=False)
    verified = finish(station, out, peak, "without --http")
    print("  %d of %d verified in %.1f s, %d lines on stdout (%s)" % (
        verified, fixtures, out.lines[-1][0] - out.lines[0][0], len(out.lines), load()))
    print("  station peak RSS (VmHWM) without --http %7.1f MiB" % (peak.kib / 1024))
    return peak.kib


def main():
    subprocess.run(["cmake", "--build", build, "-j", "2", "--target", "quillon-cli",
                    "tessel-sim"], check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="quillon-station-page-bench-")
    image = os.path.join(work, "image.hex")
    write_image(image, IMAGE_BYTES)
    print("station page bench: %d tessel-sim fixtures over UDP, %d ms before each reply, "
          "%d KiB image; %d page loads; %d cores, %s" % (
              fixtures, delay_ms, IMAGE_BYTES // 1024, loads, os.cpu_count(), load()))
    sims, driver = [], None
    try:
        sims, links = start_sims(work)
        plain = run_without_page(work, image, links)
        driver = bs.browser(os.path.join(work, "profile"))
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
        driver.execute_cdp_cmd("Performance.enable", {})
        paged = run_with_page(work, image, links, driver)
        print("the page's cost in the station's peak RSS: %+.1f MiB (%s)" % (
            (paged - plain) / 1024, load()))
    finally:
        if driver is not None:
            driver.quit()
        for process in sims:
            process.terminate()
        for process in sims:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(work, ignore_errors=True)


main()
