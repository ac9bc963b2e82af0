"""What the pages' browser tests share: headless Chromium through WebDriver
with the flags this closed network needs, a tally of checks, a wait, and
plain HTTP requests that bypass the browser.

Importing it exits 77 (skipped) when Chromium or its driver is not
installed; selenium missing is a fault of the machine, not a skip.
"""

import os
import shutil
import sys
import time
import urllib.error
import urllib.request

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
if not CHROMIUM or not DRIVER:
    print("SKIP: chromium or chromedriver is not installed (packages chromium, chromium-driver)")
    sys.exit(77)

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def wait_for(what, condition, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    check(False, "in time: " + what)
    return None


def browser(profile, size="1280,860"):
    """Headless Chromium with a fresh profile in `profile`."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # This machine's network is closed: nothing in the browser may look for it.
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=" + size, "--user-data-dir=" + profile):
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def no_alert(driver):
    try:
        driver.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def request(url, method="GET", data=None, headers=None):
    """(status, body as text) of one request, an error status included."""
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8", "replace")


def post(url, headers):
    return request(url, "POST", b"", headers)[0]


def summary():
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0
