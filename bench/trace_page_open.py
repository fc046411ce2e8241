"""How long ddtool trace's timeline page takes to open in headless Chromium,
by the number of calls in the trace. Outside the test run:

    /usr/bin/python3 bench/trace_page_open.py <ddtool> <scratch folder> [calls...]

Each trace has four processes of two threads, a drive lock taken and given
back now and then, and the three outcomes. Prints, per size, the bars drawn,
the page's bytes and the time from asking for the page to its first frame
painted after loading (the median of three opens).
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ddtool"))
from check_page_in_browser import start_browser  # noqa: E402


def write_trace(path, calls):
    with open(path, "w") as f:
        for p in range(4):
            f.write("# vantrell-trace 1 pid=%d start_unix_us=1000000 program=/usr/bin/app%d\n" % (100 + p, p))
        for i in range(calls):
            pid = 100 + i % 4
            tid = pid * 10 + (i // 4) % 2
            t = i * 7
            k = i % 50
            if k == 0:
                line = "DDLockDrive(h=1) = DD_OK (0x0000)"
            elif k == 25:
                line = "DDUnlockDrive(h=1) = DD_OK (0x0000)"
            elif k % 7 == 3:
                line = "DDSecureRead(buf=0x1, block=0, len=512, h=1) = DD_ERR_LOCKED_BY_OTHER (0x1008)"
            elif k % 11 == 5:
                line = "DDGetResponse(buf=0x10, h=1) = 0x200C"
            else:
                line = "DDSecureRead(buf=0x1, block=%d, len=512, h=1) = DD_OK (0x0000)" % i
            f.write("%d %d %d %s %.1fus\n" % (t, pid, tid, line, 3.0 + i % 5))


def main():
    ddtool, scratch = sys.argv[1], os.path.abspath(sys.argv[2])
    sizes = [int(s) for s in sys.argv[3:]] or [1000, 5000, 10000, 20000, 50000]
    os.makedirs(scratch, exist_ok=True)
    browser = start_browser(os.path.join(scratch, "profile"))
    try:
        print("%8s %8s %10s %10s" % ("calls", "bars", "bytes", "open_ms"))
        for n in sizes:
            trace, page = os.path.join(scratch, "t%d.log" % n), os.path.join(scratch, "p%d.html" % n)
            write_trace(trace, n)
            subprocess.run([ddtool, "trace", trace, "--html=" + page], check=True, stderr=subprocess.DEVNULL)
            times = []
            for _ in range(3):
                browser.get("about:blank")
                start = time.monotonic()
                browser.get("file://" + page)
                # Until the frame after the load has been painted.
                browser.execute_async_script(
                    "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
                times.append((time.monotonic() - start) * 1000)
            bars = browser.execute_script("return document.querySelectorAll('rect.bar').length;")
            print("%8d %8d %10d %10.0f" % (n, bars, os.path.getsize(page), statistics.median(times)))
    finally:
        browser.quit()


if __name__ == "__main__":
    main()
