#!/usr/bin/env python3
"""Turns the benchmark results into figures against the goals.

Reads results/native.json (Google Benchmark), results/wine.json (the
harness, same layout), the x86-64 DLL's results/wine64.json and
wine64-steps.json when there, and the callgrind runs, and writes
results/summary.json, results/callgrind.json, results/scaling.svg and the
table between the result markers of README.md. Every figure is a ratio
against a baseline measured in the same run.
"""

import argparse
import json

import crowd_report
import os
import re
import subprocess
import sys

BEGIN = "<!-- results begin -->"
END = "<!-- results end -->"

UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
THREADS = (1, 2, 4, 8)
START_COUNTS = (1, 16, 128)


# ---- Reading -------------------------------------------------------------------

def load_run(*paths):
    """{case name: entry} from Google Benchmark style JSON files, medians
    only, names without the "/real_time" that Google Benchmark inserts."""
    context, cases = {}, {}
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            data = json.load(f)
        context.update(data.get("context", {}))
        spread = {}
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            name = b.get("run_name", b["name"]).replace("/real_time", "")
            ns = b["real_time"] * UNITS[b.get("time_unit", "ns")]
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") in ("min", "max"):
                spread.setdefault(name, {})[b["aggregate_name"] + "_ns"] = ns
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            entry = dict(b)
            entry["ns"] = ns
            cases[name] = entry
        for name, extra in spread.items():
            if name in cases:
                cases[name].update(extra)
    return {"context": context, "cases": cases} if cases else None


def callgrind_totals(path):
    """Total instructions of a callgrind output file, and each object file's
    own (exclusive) instructions.

    Read from the file itself rather than from callgrind_annotate, which
    merges functions of the same name in different objects (the library's
    DDSecureRead and the plug-in's). A cost line counts for the object of the
    last "ob=" line, except the line after "calls=", which is the inclusive
    cost of that call and is already counted in the callee's own lines."""
    total = None
    names, per_object = {}, {}
    current = None
    after_call = False
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                continue
            if line.startswith(("ob=", "cob=")):
                # Names are given once, at an object's first mention in
                # either kind of line, and referred to by number after that.
                m = re.match(r"c?ob=(?:\((\d+)\))?\s*(.*)$", line.rstrip("\n"))
                ident, name = m.group(1), m.group(2)
                if name and ident:
                    names[ident] = name
                if line.startswith("ob="):
                    current = os.path.basename(names.get(ident, name) or "?")
                continue
            if line.startswith("calls="):
                after_call = True
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if after_call:
                    after_call = False
                    continue
                if len(parts) >= 2 and current is not None:
                    per_object[current] = per_object.get(current, 0) + int(parts[1])
    return total, per_object


def load_callgrind(folder):
    """{operation: {"per_op": instructions, "objects": {object: per op}}}."""
    if not folder or not os.path.exists(os.path.join(folder, "runs.txt")):
        return None
    ops = {}
    with open(os.path.join(folder, "runs.txt")) as f:
        for line in f:
            op, n, m = line.split()
            n, m = int(n), int(m)
            t1, o1 = callgrind_totals(os.path.join(folder, f"{op}.{n}"))
            t2, o2 = callgrind_totals(os.path.join(folder, f"{op}.{n + m}"))
            objects = {k: (o2.get(k, 0) - o1.get(k, 0)) / m for k in set(o1) | set(o2)}
            objects = {k: round(v, 1) for k, v in objects.items() if abs(v) >= 0.5}
            ops[op] = {"per_op": round((t2 - t1) / m, 1), "objects": objects}
    return ops


def step_breakdown(steps, disassembly):
    """The stepped library path, instruction by instruction, from the DLL's
    disassembly (objdump -p -d): each stepped address must start an
    instruction; the instructions are counted by kind."""
    if not steps or not disassembly or not os.path.exists(disassembly):
        return None
    base, text = None, {}
    with open(disassembly) as f:
        for line in f:
            m = re.match(r"ImageBase\s+([0-9a-fA-F]+)", line)
            if m:
                base = int(m.group(1), 16)
                continue
            m = re.match(r"\s*([0-9a-f]+):\s+(.*)$", line.rstrip("\n"))
            if m:
                text[int(m.group(1), 16)] = re.sub(r"\s+", " ", m.group(2).split("<")[0]).strip()
    if base is None:
        return None
    kinds = {}
    listing, missing = [], 0
    for rva in steps.get("library_path", []):
        ins = text.get(base + int(rva, 16))
        if ins is None:
            missing += 1
            continue
        listing.append(ins)
        op = ins.split()[0]
        args = ins[len(op):].strip()
        if op in ("push", "pop"):
            kind = "register saves and restores (push, pop)"
        elif op in ("sub", "add") and args.endswith(",%esp"):
            kind = "frame set-up and release (sub, add to %esp)"
        elif op == "mov" and re.search(r",-?(0x[0-9a-f]+)?\(%esp\)$", args):
            kind = "stores to the frame or the argument slots"
        elif op == "mov" and re.match(r"-?(0x[0-9a-f]+)?\(%esp\),", args):
            kind = "loads from the frame or the arguments"
        elif op in ("jmp", "ret") or op.startswith("j") and "*" in args:
            kind = "the jump into the plug-in"
        else:
            kind = "checks, table loads and address arithmetic"
        kinds[kind] = kinds.get(kind, 0) + 1
    return {"kinds": kinds, "missing": missing, "listing": listing}


# ---- Formatting ------------------------------------------------------------------

def fmt_time(ns):
    if ns is None:
        return "–"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    if ns >= 100:
        return f"{ns:.0f} ns"
    return f"{ns:.2f} ns"


def fmt_rate(r):
    if r is None:
        return "–"
    if r >= 1e6:
        return f"{r / 1e6:.1f} M/s"
    if r >= 1e3:
        return f"{r / 1e3:.1f} k/s"
    return f"{r:.0f} /s"


def fmt_ratio(x):
    if x is None:
        return "–"
    return f"{x:.2f}x" if x < 100 else f"{x:.0f}x"


def verdict(ok):
    return "–" if ok is None else ("met" if ok else "**missed**")


# ---- Figures against goals ----------------------------------------------------------

class Platform:
    def __init__(self, run):
        self.run = run
        self.cases = run["cases"] if run else {}

    def ns(self, name):
        c = self.cases.get(name)
        return c["ns"] if c else None

    def counter(self, name, key):
        c = self.cases.get(name)
        return c.get(key) if c else None

    def cores(self):
        try:
            return int(self.run["context"].get("cores"))
        except (TypeError, ValueError, KeyError):
            return None


def ratio(a, b):
    return a / b if a is not None and b else None


def library_ir(op):
    """The library object's own instructions per operation."""
    return sum(v for k, v in op["objects"].items() if k.startswith("libvantrell"))


def plugin_ir(op):
    """The plug-in copies' own instructions per operation (SD000.so ...)."""
    return sum(v for k, v in op["objects"].items() if re.match(r"SD\d+\.so", k))


SPY_THREADS = 8


def rows_for(native, wine, cg, steps):
    """Table rows: (goal, case, [native cells], [wine cells], goal text)."""
    rows = []

    def time_row(goal, case, lib, base, limit, text, wine_limit=None):
        cells = []
        for plat, most in ((native, limit), (wine, wine_limit or limit)):
            tl, tb = plat.ns(lib), plat.ns(base)
            r = ratio(tl, tb)
            cells.append((fmt_time(tl), fmt_time(tb), fmt_ratio(r), None if r is None else r <= most))
        rows.append((goal, case, cells, text))

    time_row("1", "`DDSecureRead` forwarded vs the plug-in entry called directly",
             "fwd/library", "fwd/direct", 2.5, "≤ 2.5x")
    spread = []
    for plat in (native, wine):
        cells = []
        for name in ("fwd/library", "fwd/direct"):
            c = plat.cases.get(name, {})
            lo, hi = c.get("min_ns"), c.get("max_ns")
            cells.append(f"{fmt_time(lo)} to {fmt_time(hi)}" if lo is not None and hi is not None else "–")
        lo_r = ratio(plat.cases.get("fwd/library", {}).get("min_ns"), plat.cases.get("fwd/direct", {}).get("max_ns"))
        hi_r = ratio(plat.cases.get("fwd/library", {}).get("max_ns"), plat.cases.get("fwd/direct", {}).get("min_ns"))
        cells.append(f"{fmt_ratio(lo_r)} to {fmt_ratio(hi_r)}" if lo_r and hi_r else "–")
        spread.append((cells[0], cells[1], cells[2], None))
    if any(c[0] != "–" for c in spread):
        rows.append(("(1)", "the same, fastest to slowest repetition (the ratio's widest range)", spread, "(range)"))

    # 1: instructions executed in the library's own object per forwarded
    # call. Natively callgrind's count for libvantrell.so alone (the PLT jump
    # in front of it lies in the calling program and is shown beside it);
    # under Wine the single-stepped count inside vantrell.dll's image.
    native_cell = wine_cell = None
    if cg and "read_library" in cg and "read_direct" in cg:
        lib = library_ir(cg["read_library"])
        caller = cg["read_library"]["per_op"] - lib - plugin_ir(cg["read_library"])
        direct_caller = cg["read_direct"]["per_op"] - plugin_ir(cg["read_direct"])
        native_cell = (f"{lib:.0f}", f"PLT jump in the caller: {caller - direct_caller:+.0f}",
                       f"{lib:.0f}", lib <= 30)
    if steps:
        n = steps["library_instructions"]
        wine_cell = (f"{n}", f"same on all {steps['calls']} stepped calls" if steps["stable"] else "**varies**",
                     f"{n}", n <= 30 and steps["stable"])
    if native_cell or wine_cell:
        rows.append(("1", "instructions executed in the library's own object per forwarded `DDSecureRead` "
                     "(natively: callgrind, libvantrell.so only; Wine: single-stepped, inside vantrell.dll only)",
                     [native_cell or ("–", "–", "–", None), wine_cell or ("–", "–", "–", None)], "≤ 30"))

    for mode, label in (("one_drive", "one drive"), ("many_drives", "different drives"), ("direct", None)):
        for n in THREADS[1:]:
            cells = []
            for plat in (native, wine):
                r1 = plat.counter(f"scale/{mode}/threads:1", "items_per_second")
                rn = plat.counter(f"scale/{mode}/threads:{n}", "items_per_second")
                cores = plat.cores()
                if rn is None or r1 is None or (cores and n > cores):
                    cells.append(("–", "–", "–", None))
                    continue
                speedup = rn / r1
                cells.append((fmt_rate(rn), fmt_rate(r1), f"{speedup:.2f} = {speedup / n:.2f}·n",
                              speedup >= 0.85 * n if label else None))
            if label:
                rows.append(("2", f"{n} threads, handles on {label} (calls/s vs 1 thread)", cells,
                             f"≥ {0.85 * n:.2f} (0.85·n)"))
            else:
                rows.append(("(2)", f"{n} threads calling the plug-in directly: what the machine itself gives",
                             cells, "(reference)"))

    # (2): the forwarding threads beside a thread that keeps calling the
    # library; no goal of its own, but false sharing shows here.
    for kind, label in (("init_fini", "`DDInit`+`DDFini`"), ("chk_sdcard", "`DDChkSDCard`")):
        cells = []
        for plat in (native, wine):
            name = next((k for k in plat.cases if k.startswith(f"busy/{kind}/")), None)
            quiet = next((k for k in plat.cases if k.startswith("busy/none/")), None)
            busy = plat.counter(name, "items_per_second") if name else None
            alone = plat.counter(quiet, "items_per_second") if quiet else None
            cells.append((fmt_rate(busy), fmt_rate(alone), fmt_ratio(ratio(busy, alone)), None))
        threads = next((k.split("threads:")[1] for k in native.cases if k.startswith("busy/none/")), "?")
        rows.append(("(2)", f"{threads} forwarding threads while one more thread loops on {label} (calls/s vs no such thread)",
                     cells, "(none: false sharing shows here)"))

    # 3: uncontended lock pair.
    nl, ns2 = native.ns("lock/library_pair"), native.ns("lock/sem_two_pairs")
    wl, ws1 = wine.ns("lock/library_pair"), wine.ns("lock/sem_pair")
    r_n, r_w = ratio(nl, ns2), ratio(ws1, wl)
    rows.append(("3", "`DDLockDrive`+`DDUnlockDrive` uncontended: natively vs two POSIX semaphore pairs (≤ 1.2x); under Wine, times faster than one Win32 semaphore pair (≥ 500x)",
                 [(fmt_time(nl), fmt_time(ns2), fmt_ratio(r_n), None if r_n is None else r_n <= 1.2),
                  (fmt_time(wl), fmt_time(ws1), f"{fmt_ratio(r_w)} faster" if r_w else "–",
                   None if r_w is None else r_w >= 500)],
                 "≤ 1.2x / ≥ 500x faster"))

    # 3: contended by two processes: pairs whose lock was taken, per second,
    # with all attempts per second beside them.
    for base, label, goal in (("duel/sem_pingpong", "handed back and forth", True),
                              ("duel/sem", "both processes taking it freely (for comparison)", False)):
        cells = []
        for plat in (native, wine):
            lib = plat.counter("duel/library", "pairs_per_s")
            tries = plat.counter("duel/library", "attempts_per_s")
            b = plat.counter(base, "pairs_per_s")
            r = ratio(lib, b)
            shown = fmt_rate(lib) if tries is None else f"{fmt_rate(lib)} of {fmt_rate(tries)} attempts"
            cells.append((shown, fmt_rate(b), fmt_ratio(r),
                          (None if r is None else r >= 1.0) if goal else None))
        rows.append(("3" if goal else "(3)", "lock pairs/s whose lock was taken (of all lock attempts/s), two processes on one drive, "
                     f"vs the platform semaphore {label}", cells, "≥ 1x" if goal else "(none)"))

    for n in START_COUNTS:
        time_row("4", f"`DDSysInit`+`DDSysFini` with {n} plug-in{'s' if n > 1 else ''} vs loading and unloading the files directly",
                 f"start/library/{n}", f"start/direct/{n}", 1.2, "≤ 1.2x")
    time_row("4", "`DDEnumSDDrive`, 128 plug-ins × 26 drives, vs the bare `DDSysDrive` calls it makes",
             "enum/library", "enum/bare", 1.2, "≤ 1.2x")
    time_row("5", "`DDInit`+`DDFini` vs the plug-in's own pair", "handle/library_pair", "handle/plugin_pair",
             5.0, "≤ 5x native / ≤ 10x Wine", wine_limit=10.0)
    # The spy: what tracing adds to a call, on one thread and on SPY_THREADS.
    one, many = [], []
    for plat in (native, wine):
        added = {}
        for n in (1, SPY_THREADS):
            t, u = plat.ns(f"spy/traced/threads:{n}"), plat.ns(f"spy/untraced/threads:{n}")
            added[n] = t - u if t is not None and u is not None else None
        a1, an = added[1], added[SPY_THREADS]
        one.append((fmt_time(a1), "–", "–", None if a1 is None else a1 <= 1000))
        r = ratio(an, a1)
        many.append((fmt_time(an), fmt_time(a1), fmt_ratio(r), None if r is None else r <= 2.0))
    rows.append(("spy", "traced `DDSecureRead`, time the spy adds per call, 1 thread", one, "≤ 1 µs"))
    rows.append(("spy", f"the same on {SPY_THREADS} threads at once vs on 1 thread", many, "≤ 2x"))

    # 5: flat in the number of open handles.
    for n in (50, 99):
        time_row("5", f"`DDInit`+`DDFini` with {n} handles open vs with 1 open (the pair's own)",
                 f"handle/open/{n}", "handle/open/1", 1.1, "≤ 1.1x")
    return rows


def table(rows, native, wine):
    nc, wc = native.cores(), wine.cores()
    head = ["Goal", "Case",
            "native: library", "baseline", "ratio", "",
            "Wine: library", "baseline", "ratio", "", "target"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for goal, case, cells, text in rows:
        out = [goal, case]
        for cell in cells:
            if cell is None:
                out += ["", "", "", ""]
            else:
                a, b, r, ok = cell
                out += [a, b, r, verdict(ok)]
        out.append(text)
        lines.append("| " + " | ".join(out) + " |")
    note = f"Cores found: {nc if nc else '?'} natively, {wc if wc else '?'} under Wine."
    return note + "\n\n" + "\n".join(lines)


def bitness_table(wine, steps, wine64, steps64):
    """The forwarded call and its instruction count, i386 DLL beside x86-64."""
    if not wine64.cases and not steps64:
        return ""
    lines = ["| Case | i386 DLL, 32-bit Wine | x86-64 DLL, 64-bit Wine | target |", "|---|---|---|---|"]
    cells = []
    for plat in (wine, wine64):
        tl, tb = plat.ns("fwd/library"), plat.ns("fwd/direct")
        r = ratio(tl, tb)
        cells.append(f"{fmt_time(tl)} vs {fmt_time(tb)} = {fmt_ratio(r)} ({verdict(None if r is None else r <= 2.5)})")
    lines.append("| `DDSecureRead` forwarded vs the plug-in entry called directly | " + " | ".join(cells) + " | ≤ 2.5x |")
    cells = []
    for st in (steps, steps64):
        if not st:
            cells.append("–")
            continue
        n = st["library_instructions"]
        same = f"same on all {st['calls']} stepped calls" if st["stable"] else "**varies**"
        cells.append(f"{n}, {same} ({verdict(n <= 30 and st['stable'])})")
    lines.append("| instructions in vantrell.dll per forwarded `DDSecureRead` (single-stepped) | " +
                 " | ".join(cells) + " | ≤ 30 |")
    return "\n".join(lines)


def callgrind_table(cg):
    if not cg:
        return ""
    pairs = [("forwarded `DDSecureRead`", "read_library", "read_direct", "direct call"),
             ("`DDLockDrive`+`DDUnlockDrive`", "lock_library", "sem_two_pairs", "two POSIX semaphore pairs"),
             ("`DDInit`+`DDFini`", "handle_library", "handle_plugin", "plug-in's pair"),
             ("`DDInit`+`DDFini`, 99 handles open", "handle_open_99", "handle_open_1", "the same, 1 open"),
             ("`DDEnumSDDrive`, 128 plug-ins", "enum_library", "enum_bare", "bare calls"),
             ("`DDSysInit`+`DDSysFini`, 1 plug-in", "start_library_1", "start_direct_1", "direct load and unload"),
             ("`DDSysInit`+`DDSysFini`, 16 plug-ins", "start_library_16", "start_direct_16", "direct load and unload")]
    lines = ["| Operation | libvantrell.so's own Ir/op | plug-ins' own Ir/op | all objects Ir/op | baseline "
             "| baseline, all objects Ir/op | difference, all objects | ratio, all objects |",
             "|---|---|---|---|---|---|---|---|"]
    for label, lib, base, base_label in pairs:
        if lib not in cg or base not in cg:
            continue
        l, b = cg[lib]["per_op"], cg[base]["per_op"]
        lines.append(f"| {label} | {library_ir(cg[lib]):,.0f} | {plugin_ir(cg[lib]):,.0f} | {l:,.0f} | {base_label} "
                     f"| {b:,.0f} | {l - b:+,.0f} | {l / b:.2f}x |")
    return "\n".join(lines)


# ---- The scaling plot, drawn by hand (no plotting library needed) -----------------------

def scaling_svg(native, wine):
    w, h = 460, 360
    left, right, top, bottom = 55, 15, 40, 50
    series = [("scale/direct", "direct call (the machine)", "#888888", ""),
              ("scale/one_drive", "library, one drive", "#1f77b4", ""),
              ("scale/many_drives", "library, different drives", "#2ca02c", "")]
    parts = []
    panels = [(p, t) for p, t in ((native, "native"), (wine, "Wine")) if p.cases]
    total_w = w * max(1, len(panels))
    parts.append(f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_w}" height="{h}" '
                 f'viewBox="0 0 {total_w} {h}" font-family="sans-serif" font-size="12">')
    parts.append(f'<rect width="{total_w}" height="{h}" fill="white"/>')
    ymax = 9.0
    for plat, _ in panels:
        for base, _, _, _ in series:
            r1 = plat.counter(f"{base}/threads:1", "items_per_second")
            for n in THREADS:
                rn = plat.counter(f"{base}/threads:{n}", "items_per_second")
                if r1 and rn:
                    ymax = max(ymax, float(int(rn / r1) + 1))
    for i, (plat, title) in enumerate(panels):
        x0 = i * w
        pw, ph = w - left - right, h - top - bottom

        def X(n):
            return x0 + left + (n / 8.0) * pw

        def Y(s):
            return top + ph - (s / ymax) * ph

        cores = plat.cores()
        parts.append(f'<text x="{x0 + w / 2}" y="20" text-anchor="middle" font-size="14">'
                     f'{title}: speed-up over one thread ({cores} cores found)</text>')
        for t in range(0, int(ymax) + 1):
            parts.append(f'<line x1="{X(0)}" y1="{Y(t)}" x2="{X(8)}" y2="{Y(t)}" stroke="#eeeeee"/>')
            parts.append(f'<text x="{X(0) - 6}" y="{Y(t) + 4}" text-anchor="end">{t}</text>')
        for n in THREADS:
            parts.append(f'<text x="{X(n)}" y="{Y(0) + 16}" text-anchor="middle">{n}</text>')
        parts.append(f'<text x="{x0 + left + pw / 2}" y="{h - 12}" text-anchor="middle">threads</text>')
        parts.append(f'<line x1="{X(0)}" y1="{Y(0)}" x2="{X(8)}" y2="{Y(0)}" stroke="black"/>')
        parts.append(f'<line x1="{X(0)}" y1="{Y(0)}" x2="{X(0)}" y2="{Y(ymax)}" stroke="black"/>')
        parts.append(f'<line x1="{X(0)}" y1="{Y(0)}" x2="{X(8)}" y2="{Y(8)}" stroke="#bbbbbb" stroke-dasharray="4,4"/>')
        parts.append(f'<line x1="{X(1)}" y1="{Y(0.85)}" x2="{X(8)}" y2="{Y(6.8)}" stroke="#d62728" stroke-dasharray="2,3"/>')
        for base, label, color, _ in series:
            r1 = plat.counter(f"{base}/threads:1", "items_per_second")
            pts = []
            for n in THREADS:
                rn = plat.counter(f"{base}/threads:{n}", "items_per_second")
                if r1 and rn:
                    pts.append((X(n), Y(rn / r1)))
            if pts:
                parts.append('<polyline fill="none" stroke-width="2" stroke="%s" points="%s"/>'
                             % (color, " ".join(f"{x:.1f},{y:.1f}" for x, y in pts)))
                for x, y in pts:
                    parts.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{color}"/>')
        ly = top + 8
        legend = [(label, color, "") for _, label, color, _ in series]
        legend += [("ideal: n", "#bbbbbb", "4,4"), ("goal: 0.85·n", "#d62728", "2,3")]
        for label, color, dash in legend:
            extra = f' stroke-dasharray="{dash}"' if dash else ""
            parts.append(f'<line x1="{X(0) + 10}" y1="{ly}" x2="{X(0) + 34}" y2="{ly}" stroke="{color}" stroke-width="2"{extra}/>')
            parts.append(f'<text x="{X(0) + 40}" y="{ly + 4}">{label}</text>')
            ly += 16
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


# ---- Main ---------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--readme", required=True)
    ap.add_argument("--callgrind")
    ap.add_argument("--dll-disassembly", help="objdump -p -d of vantrell.dll, for the stepped path's breakdown")
    args = ap.parse_args()

    native = Platform(load_run(*(os.path.join(args.results, f) for f in ("native.json", "native-threads.json", "spy-native.json"))))
    wine = Platform(load_run(*(os.path.join(args.results, f) for f in ("wine.json", "wine-threads.json", "spy-wine.json"))))
    cg = load_callgrind(args.callgrind)
    cg_path = os.path.join(args.results, "callgrind.json")
    if cg:
        with open(cg_path, "w") as f:
            json.dump(cg, f, indent=2, sort_keys=True)
    elif os.path.exists(cg_path):
        with open(cg_path) as f:
            cg = json.load(f)

    def load_steps(name):
        path = os.path.join(args.results, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    steps = load_steps("wine-steps.json")
    wine64 = Platform(load_run(os.path.join(args.results, "wine64.json")))
    steps64 = load_steps("wine64-steps.json")
    rows = rows_for(native, wine, cg, steps)
    with open(os.path.join(args.results, "summary.json"), "w") as f:
        json.dump([{"goal": g, "case": c, "native": cells[0], "wine": cells[1] if len(cells) > 1 else None,
                    "target": t} for g, c, cells, t in rows], f, indent=2)
    with open(os.path.join(args.results, "scaling.svg"), "w") as f:
        f.write(scaling_svg(native, wine))

    text = table(rows, native, wine)
    bt = bitness_table(wine, steps, wine64, steps64)
    if bt:
        text += ("\n\nThe two Windows DLLs side by side: the i386 one forwards through its assembly entry, "
                 "the x86-64 one through the compiled C++ path (each in a Wine prefix of its bitness):\n\n" + bt)
    cgt = callgrind_table(cg)
    if cgt:
        text += ("\n\nInstructions per operation (callgrind, native, deterministic). Each object's own "
                 "instructions are those executed inside that file's code, its calls into other files not "
                 "included; \"all objects\" also counts the program, the C library and the loader:\n\n" + cgt)
    brk = step_breakdown(steps, args.dll_disassembly)
    if brk:
        n = sum(brk["kinds"].values())
        check = ("every stepped address starts an instruction of the disassembly" if brk["missing"] == 0
                 else f"**{brk['missing']} stepped addresses start no instruction of the disassembly**")
        text += (f"\n\nThe Windows DLL's forwarded `DDSecureRead`, single-stepped: {steps['library_instructions']} "
                 f"instructions in vantrell.dll ({check}), by kind:\n\n| kind | instructions |\n|---|---|\n")
        for kind, count in sorted(brk["kinds"].items(), key=lambda kv: -kv[1]):
            text += f"| {kind} | {count} |\n"
        text += f"| all | {n} |\n"
    text += "\n\n![thread scaling](results/scaling.svg)\n"
    crowd_text, crowd_svg = crowd_report.section(args.results)
    if crowd_text:
        text += "\n" + crowd_text
        with open(os.path.join(args.results, "crowd.svg"), "w") as f:
            f.write(crowd_svg)
    print(text)

    with open(args.readme) as f:
        readme = f.read()
    if BEGIN in readme and END in readme:
        pre, rest = readme.split(BEGIN, 1)
        _, post = rest.split(END, 1)
        readme = pre + BEGIN + "\n" + text + "\n" + END + post
    else:
        readme += "\n" + BEGIN + "\n" + text + "\n" + END + "\n"
    with open(args.readme, "w") as f:
        f.write(readme)
    return 0


if __name__ == "__main__":
    sys.exit(main())
