"""Opens ddtool trace's timeline page in headless Chromium and checks what it
drew against the same trace's --json: a bar per call in its outcome's colour,
the holder's lock span from the end of its DDLockDrive to the end of its
DDUnlockDrive, the refusals inside it, zoom working, no script error. Keeps
a screenshot beside the page. Fails, with the reason, when the browser does
not start.

    /usr/bin/python3 check_page_in_browser.py <folder with page.html and trace.json>
"""

import json
import os
import shutil
import sys

LOCK_REFUSED = ("DD_ERR_ALREADY_LOCKED", "DD_ERR_DRIVER_LOCK", "DD_ERR_BUSY")
COLOURS = {"ok": "rgb(46, 139, 87)", "lib": "rgb(198, 40, 40)", "plugin": "rgb(239, 143, 0)"}


def outcome(call):
    if call["status"] == "DD_OK":
        return "ok"
    # A plug-in's own code is written as its number, or in an older trace's words.
    if call["code"] is None or call["status"].startswith("0x") or call["status"].startswith("("):
        return "plugin"
    return "lib"


def start_browser(profile):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        sys.exit("FAIL: Selenium cannot be imported (%s): scripts/setup.sh installs python3-selenium" % e)
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if not os.path.exists(driver_path):
        sys.exit("FAIL: no chromedriver: scripts/setup.sh installs chromium-driver")
    options = webdriver.ChromeOptions()
    options.add_argument("--headless=new")
    # Chromium refuses to start as root with its sandbox on; test machines
    # and containers often run as root.
    options.add_argument("--no-sandbox")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--window-size=1500,700")
    options.add_argument("--user-data-dir=" + profile)  # a throwaway profile in the build tree
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    for binary in ("/usr/bin/chromium", "/usr/lib/chromium/chromium"):
        if os.path.exists(binary):
            options.binary_location = binary
            break
    try:
        return webdriver.Chrome(service=Service(driver_path), options=options)
    except Exception as e:  # the driver's own message says why
        sys.exit("FAIL: headless Chromium did not start: %s" % " ".join(str(e).strip().splitlines()[0:3]))


DRAWN = """
const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.right, r.top, r.bottom]; };
return {
  bars: [...document.querySelectorAll('rect.bar')].map(e => ({id: e.id, fill: getComputedStyle(e).fill, box: box(e)})),
  spans: [...document.querySelectorAll('rect.lockrow')].map(e => ({from: e.dataset.fromCall, to: e.dataset.toCall,
      pid: e.dataset.pid, box: box(e)})),
  refusals: [...document.querySelectorAll('path.refusal')].map(e => ({call: e.dataset.call, box: box(e)})),
  width: document.getElementById('timeline').getBoundingClientRect().width,
};
"""


def main():
    folder = os.path.abspath(sys.argv[1])
    page, trace = os.path.join(folder, "page.html"), os.path.join(folder, "trace.json")
    for f in (page, trace):
        if not os.path.exists(f):
            sys.exit("FAIL: %s is missing: the test that writes it (vantrell_trace_page_test) did not run" % f)
    with open(trace, encoding="utf-8") as f:
        calls = json.load(f)["calls"]
    profile = os.path.join(folder, "browser-profile")
    shutil.rmtree(profile, ignore_errors=True)
    browser = start_browser(profile)
    problems = []
    try:
        browser.get("file://" + page)
        drawn = browser.execute_script(DRAWN)
        browser.save_screenshot(os.path.join(folder, "page.png"))
        bars = {b["id"]: b for b in drawn["bars"]}
        if len(drawn["bars"]) != len(calls):
            problems.append("%d bars drawn for %d calls" % (len(drawn["bars"]), len(calls)))
        for i, call in enumerate(calls):
            bar = bars.get("c%d" % i)
            want = COLOURS[outcome(call)]
            if bar is None:
                problems.append("no bar for call %d (%s)" % (i, call["function"]))
            elif bar["fill"] != want:
                problems.append("call %d %s = %s drawn in %s, not %s" % (i, call["function"], call["status"],
                                                                      bar["fill"], want))
        lock = [i for i, c in enumerate(calls) if c["function"] == "DDLockDrive" and c["status"] == "DD_OK"]
        unlock = [i for i, c in enumerate(calls) if c["function"] == "DDUnlockDrive" and c["status"] == "DD_OK"]
        if len(lock) != 1 or len(unlock) != 1 or len(drawn["spans"]) != 1:
            problems.append("expected one lock taken, one freed and one span: %s %s %s" % (lock, unlock,
                                                                                         drawn["spans"]))
        else:
            span = drawn["spans"][0]
            lock_bar, unlock_bar = bars["c%d" % lock[0]], bars["c%d" % unlock[0]]
            if span["from"] != "c%d" % lock[0] or span["to"] != "c%d" % unlock[0]:
                problems.append("the span is from %s to %s, not c%d to c%d" % (span["from"], span["to"], lock[0],
                                                                               unlock[0]))
            if abs(span["box"][0] - lock_bar["box"][1]) > 1.5 or abs(span["box"][1] - unlock_bar["box"][1]) > 1.5:
                problems.append("the span is drawn at %s, not from the end of DDLockDrive %s to the end of "
                                "DDUnlockDrive %s" % (span["box"][:2], lock_bar["box"][:2], unlock_bar["box"][:2]))
            refused = [i for i, c in enumerate(calls) if c["status"] == "DD_ERR_LOCKED_BY_OTHER" or (
                c["function"] == "DDLockDrive" and c["status"] in LOCK_REFUSED)]
            if len(drawn["refusals"]) != len(refused) or not refused:
                problems.append("%d refusals marked for %d refused calls" % (len(drawn["refusals"]), len(refused)))
            for i in refused:
                left = bars["c%d" % i]["box"][0]
                if not span["box"][0] <= left <= span["box"][1]:
                    problems.append("refused call %d is drawn at %.1f, outside the lock span %s" % (
                        i, left, span["box"][:2]))
        # The script's zoom doubles the timeline.
        browser.find_element("id", "zoomin").click()
        wider = browser.execute_script("return document.getElementById('timeline').getBoundingClientRect().width;")
        if abs(wider - 2 * drawn["width"]) > 2:
            problems.append("zoom in made the timeline %.0f px wide, not twice %.0f" % (wider, drawn["width"]))
        for entry in browser.get_log("browser"):
            if entry.get("level") == "SEVERE":
                problems.append("console: %s" % entry.get("message"))
    finally:
        browser.quit()
        shutil.rmtree(profile, ignore_errors=True)
    if problems:
        sys.exit("FAIL: " + "\n  ".join([page] + problems))
    print("page drawn as expected: %d bars, one lock span, screenshot %s" % (len(calls),
                                                                             os.path.join(folder, "page.png")))


if __name__ == "__main__":
    main()
