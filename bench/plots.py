"""Figures of the benchmarks: the benchmark scripts save their numbers with
`record` into bench/results/NAME.json; running this file draws them as PNG
plots beside the data and points the README's plot section at them, with the
date and machine of the run.

    recall_qps_hnsw.png, recall_qps_ivf.png   recall@10 against queries per second
    recall_qps_diskann_SET.png                the same for the DiskANN index on
                                              each data set of bench_diskann.py
    ratios.png                                tarn's ratio to its peer or floor
                                              for every measure, with its goal

Usage: plots.py [RESULTS_DIR [README]]. matplotlib is needed only here.
"""
from __future__ import annotations

import datetime
import json
import os
import platform
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results")
README = os.path.join(HERE, "..", "README.md")
START, END = "<!-- bench-plots:start -->", "<!-- bench-plots:end -->"


# ---- saving (called by the benchmarks) ---------------------------------------------

def machine() -> str:
    """CPU model, core count and OS of this machine."""
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


def record(name: str, data: dict, results_dir: str = RESULTS) -> str:
    """Writes the benchmark's figures to RESULTS/name.json with the date and
    machine; returns the path. `data` may hold:
      "sweeps": {family: {engine: [[breadth, recall, qps], ...]}}  (recall/QPS curves)
      "ratios": [{"label", "ratio", "goal", "better": "lower"|"higher"}]
      "setting": free text describing the run (sizes etc.)
      "titles": {family: title}  (a family's plot title; else FAMILY and the setting)"""
    os.makedirs(results_dir, exist_ok=True)
    out = dict(data)
    out["date"] = datetime.date.today().isoformat()
    out["machine"] = machine()
    path = os.path.join(results_dir, f"{name}.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
    os.replace(path + ".tmp", path)
    return path


def ratio(label: str, value: float, goal: float | None, better: str) -> dict:
    return {"label": label, "ratio": value, "goal": goal, "better": better}


# ---- drawing -------------------------------------------------------------------------

def load(results_dir: str) -> dict[str, dict]:
    out = {}
    for name in sorted(os.listdir(results_dir)) if os.path.isdir(results_dir) else []:
        if name.endswith(".json"):
            with open(os.path.join(results_dir, name), encoding="utf-8") as f:
                out[name[:-5]] = json.load(f)
    return out


def draw_sweeps(plt, title: str, engines: dict, path: str) -> None:
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for engine, rows in engines.items():
        rows = sorted(rows, key=lambda r: r[0])
        ax.plot([r[1] for r in rows], [r[2] for r in rows], marker="o", markersize=3,
                label=engine, linewidth=2.2 if engine == "tarn" else 1.2)
    ax.set_yscale("log")
    ax.set_xlabel("recall@10")
    ax.set_ylabel("queries per second (log)")
    ax.set_title(title, fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def draw_ratios(plt, rows: list[tuple[str, dict]], path: str) -> None:
    """One bar per measure; green when it meets its goal, red when not."""
    fig, ax = plt.subplots(figsize=(8, 0.4 * len(rows) + 1.2))
    labels = [f"{bench}: {r['label']}" for bench, r in rows]
    values = [r["ratio"] for _, r in rows]
    colours = []
    for _, r in rows:
        goal = r.get("goal")
        ok = goal is None or (r["ratio"] <= goal if r["better"] == "lower" else r["ratio"] >= goal)
        colours.append("tab:green" if ok else "tab:red")
    y = range(len(rows))
    ax.barh(list(y), values, color=colours)
    for i, (_, r) in enumerate(rows):
        if r.get("goal") is not None:
            ax.plot([r["goal"], r["goal"]], [i - 0.4, i + 0.4], color="black", linewidth=1.5)
        ax.text(r["ratio"], i, f" {r['ratio']:.2f}", va="center", fontsize=8)
    ax.axvline(1.0, color="grey", linewidth=0.8, linestyle="--")
    ax.set_yticks(list(y), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("ratio (black tick: goal; green meets it)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def update_readme(readme: str, results_dir: str, images: list[str],
                  meta: list[tuple[str, str, str]]) -> None:
    """Rewrites the README's plot section (between the markers)."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    if START not in text or END not in text:
        return
    rel = os.path.relpath(results_dir, os.path.dirname(os.path.abspath(readme)))
    lines = [START]
    for bench, date, where in meta:
        lines.append(f"- `{bench}`: measured {date} on {where}")
    lines.append("")
    lines += [f"![{img[:-4]}]({rel}/{img})" for img in images]
    lines.append(END)
    body = re.sub(re.escape(START) + ".*?" + re.escape(END), lambda _: "\n".join(lines), text,
                  flags=re.S)
    with open(readme + ".tmp", "w", encoding="utf-8") as f:
        f.write(body)
    os.replace(readme + ".tmp", readme)


def main(argv: list[str]) -> int:
    results_dir = argv[1] if len(argv) > 1 else RESULTS
    readme = argv[2] if len(argv) > 2 else README
    data = load(results_dir)
    if not data:
        print(f"plots: no results in {results_dir}; run the benchmarks first")
        return 1
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    images = []
    for bench, rec in data.items():
        for family, engines in rec.get("sweeps", {}).items():
            name = f"recall_qps_{family}.png"
            title = rec.get("titles", {}).get(family, family.upper())
            draw_sweeps(plt, f"{title}: recall against QPS\n{rec.get('setting', '')}", engines,
                        os.path.join(results_dir, name))
            images.append(name)
    rows = [(bench, r) for bench, rec in data.items() for r in rec.get("ratios", [])
            if r.get("ratio") is not None]
    if rows:
        draw_ratios(plt, rows, os.path.join(results_dir, "ratios.png"))
        images.append("ratios.png")
    meta = [(bench, rec.get("date", "?"), rec.get("machine", "?")) for bench, rec in data.items()]
    update_readme(readme, results_dir, images, meta)
    for img in images:
        print(f"plots: wrote {os.path.join(results_dir, img)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
