"""The contended drive lock (vantrell_crowd): medians per process count,
each goal against its figure, and the plot beside the platform semaphore.
Called by report.py; reads results/crowd-native.json and crowd-wine.json."""
import json
import os
import statistics

PROCS = (1, 2, 4, 8)


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def medians(run):
    """{(kind, procs): (ns per pair taken, switches per pair or None)}"""
    out = {}
    if not run:
        return out
    for kind in ("library", "sem"):
        for p in PROCS:
            ss = [s for s in run["samples"] if s["kind"] == kind and s["procs"] == p and s["pairs"] > 0]
            if not ss:
                continue
            ns = statistics.median(s["seconds"] * 1e9 / s["pairs"] for s in ss)
            sw = [s["switches"] / s["pairs"] for s in ss if s["switches"] >= 0]
            out[(kind, p)] = (ns, statistics.median(sw) if sw else None)
    return out


def section(results):
    native = medians(load(os.path.join(results, "crowd-native.json")))
    wine = medians(load(os.path.join(results, "crowd-wine.json")))
    if not native:
        return "", None
    rows = ["| P | native lock ns/pair taken | POSIX semaphore ns/pair | ratio (≤ 2x) | "
            "switches/pair (≪ 1) | Wine lock ns/pair taken | ratio to the native semaphore (same order: ≤ 10x) | "
            "Wine switches/pair | Win32 semaphore under Wine ns/pair |",
            "|---|---|---|---|---|---|---|---|---|"]
    for p in PROCS:
        lib, sem = native.get(("library", p)), native.get(("sem", p))
        if not lib or not sem:
            continue
        r = lib[0] / sem[0]
        goal = p > 1
        cells = [str(p), f"{lib[0]:.0f}", f"{sem[0]:.0f}",
                 f"{r:.2f}x" + ((" met" if r <= 2 else " **missed**") if goal else ""),
                 "–" if lib[1] is None else f"{lib[1]:.3f}" + ((" met" if lib[1] <= 0.1 else " **missed**") if goal else "")]
        wl, ws = wine.get(("library", p)), wine.get(("sem", p))
        if wl:
            wr = wl[0] / sem[0]
            cells += [f"{wl[0]:.0f}", f"{wr:.2f}x" + ((" met" if wr <= 10 else " **missed**") if goal else ""),
                      "–" if wl[1] is None else f"{wl[1]:.3f}", f"{ws[0]:.0f}" if ws else "–"]
        else:
            cells += ["–"] * 4
        rows.append("| " + " | ".join(cells) + " |")
    text = ("Drive lock contended by P processes on one drive (`vantrell_crowd`), each looping "
            "`DDLockDrive`+`DDUnlockDrive`; a pair counts when its lock was taken. Beside it one "
            "process-shared POSIX semaphore looped `sem_wait`+`sem_post` by as many processes; "
            "context switches of the looping threads (getrusage, under Wine /proc), per pair:\n\n"
            + "\n".join(rows) + "\n\n![contended lock](results/crowd.svg)\n")
    return text, svg(native, wine)


def svg(native, wine):
    w, h, l, b, t, r = 520, 320, 60, 40, 20, 140
    series = [("library", native, "native lock", "#c03030"), ("sem", native, "POSIX semaphore", "#3060c0"),
              ("library", wine, "Wine lock", "#e09020")]
    vals = [d[(k, p)][0] for k, d, _, _ in series for p in PROCS if (k, p) in d]
    top = max(vals) * 1.1 if vals else 1

    def X(p):
        return l + (PROCS.index(p)) * (w - l - r) / (len(PROCS) - 1)

    def Y(v):
        return h - b - v / top * (h - b - t)

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" font-family="sans-serif" font-size="11">',
             f'<line x1="{l}" y1="{h-b}" x2="{w-r}" y2="{h-b}" stroke="black"/>',
             f'<line x1="{l}" y1="{t}" x2="{l}" y2="{h-b}" stroke="black"/>',
             f'<text x="{(l+w-r)/2}" y="{h-8}" text-anchor="middle">processes on one drive</text>',
             f'<text x="12" y="{(t+h-b)/2}" transform="rotate(-90 12 {(t+h-b)/2})" text-anchor="middle">ns per pair taken</text>']
    for p in PROCS:
        parts.append(f'<text x="{X(p)}" y="{h-b+14}" text-anchor="middle">{p}</text>')
    for i in range(5):
        v = top * i / 4
        parts.append(f'<text x="{l-4}" y="{Y(v)+4}" text-anchor="end">{v:.0f}</text>')
    for n, (kind, data, label, colour) in enumerate(series):
        pts = [(X(p), Y(data[(kind, p)][0])) for p in PROCS if (kind, p) in data]
        if not pts:
            continue
        parts.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="'
                     + " ".join(f"{x:.1f},{y:.1f}" for x, y in pts) + '"/>')
        parts.append(f'<text x="{w-r+8}" y="{t+14+n*16}" fill="{colour}">{label}</text>')
    parts.append("</svg>\n")
    return "\n".join(parts)
