#!/usr/bin/env python3
"""Writes the benchmark report from the benchmarks' JSON output: report.md (the machine, the
date, and each figure beside its floor measured in the same run, with their ratio) and
its plots (click-check.png, key-down.png, capture.png, memory.png, drawn with matplotlib), and measures the idle agent's peak resident size
beside that of the same program doing nothing. Run by scripts/bench-report.sh."""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
from pathlib import Path

SIZES = [10, 100, 1000, 10000, 100000, 1000000]
UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# Each figure and its floor, in the words of the report: (benchmark, floor, what it measures).
KEY_DOWN = [
    ("BM_KeyDownLetter", "BM_KeyDownFairFloor",
     "a letter beside the fair floor (the companion answer kept, one setting from one load of the published settings)"),
    ("BM_KeyDownPunctuationWithoutTheSetting", "BM_KeyDownFairFloor",
     "punctuation without Force English Symbols beside the fair floor: goal 2×"),
    ("BM_KeyDownLetter", "BM_KeyDownFloor", "a letter: companion test, current input source, log line"),
    ("BM_KeyDownPunctuationWithoutTheSetting", "BM_KeyDownFloor",
     "punctuation in an application without Force English Symbols: the derived answer read"),
    ("BM_KeyDownForced", "BM_KeyDownFloor",
     "the forced path: ABC selected (its 10 ms settle is virtual time here and left out)"),
]
CLICK_CHECK = [
    ("BM_ClickCheckWithoutRecords", "BM_IndexMissFloor",
     "the whole check, the frontmost application without records, beside a hash lookup that misses (goal 2×)"),
    ("BM_ClickCheckWithoutRecords", "BM_ClickCheckFloor", "the whole check, the frontmost application without records"),
    ("BM_ClickCheckTenRecords", "BM_ClickCheckFloor",
     "the whole check, the frontmost application with ten records (selects and counts)"),
]
INDEXED = [
    ("BM_MatchIndexed", "BM_MatchIndexedFloor", "matching the k records of the frontmost application, among 100 000"),
    ("BM_MatchIndexedNonAscii", "BM_MatchIndexedNonAsciiFloor", "the same, Chinese texts"),
]
UNPAIRED = [
    ("BM_IndexBuild", "the index's build, once per revision of the list (first click after a change)"),
    ("BM_MatchLocationWholeList", "`matchLocation` without the index: a walk of the whole list"),
    ("BM_ObjectForKeyUnchangedFile", "settings read of the location list, file unchanged"),
    ("BM_ObjectForKeyAfterExternalChange", "first read after another process replaced the file (binary)"),
    ("BM_SaveCurrentLocationBinary", "`saveCurrentLocation`, binary file"),
    ("BM_SaveCurrentLocationXml", "`saveCurrentLocation`, XML file"),
]
MEMORY = [
    ("bytes_per_record", "heap held per record after the first read (list and index)"),
    ("bytes_per_record_after_rewrite", "heap held per record after the companion rewrote the file once more"),
    ("resident_per_record", "resident bytes per record after the first read"),
    ("resident_per_record_after_rewrite", "resident bytes per record after one more rewrite"),
]


# The waits of a key in real time, from the sender's clock, beside a key sent to the idle agent.
WAITS = [
    ("BM_KeyWaitBehindCapture", "a key typed while a capture (Fn-click) rewrites the list"),
    ("BM_KeyWaitBehindTheCountsWrite", "a key typed while the count of a switching click is written"),
    ("BM_KeyWaitDuringLaunch", "a key typed while the agent launches and reads its settings"),
]
SHORT_WAITS = {"BM_KeyWaitBehindCapture": "behind a capture", "BM_KeyWaitBehindTheCountsWrite": "behind the count's write",
               "BM_KeyWaitDuringLaunch": "during launch"}
WAIT_FLOOR = "BM_KeyWaitIdleFloor"
WAIT_COUNTERS = ("max_wait_ms", "p99_wait_ms", "median_wait_ms", "settings_in_after_ms", "resident_after_first_mb",
                 "resident_after_10_mb", "resident_highest_mb", "after_10_over_first", "resident_mb",
                 "resident_after_rewrite_mb", "over_the_file")


class ReportError(Exception):
    pass


def load_runs(json_dir):
    """Every repetition of every case by (benchmark, argument): real time in seconds and counters."""
    times, counters, errors, contexts = {}, {}, [], {}
    files = sorted(json_dir.glob("*_bench.json"))
    if not files:
        raise ReportError(f"no benchmark output (*_bench.json) in {json_dir}")
    for path in files:
        try:
            data = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, json.JSONDecodeError) as error:
            raise ReportError(f"{path}: not the JSON output of a benchmark: {error}") from error
        contexts[path.stem] = data.get("context", {})
        for entry in data.get("benchmarks", []):
            if entry.get("run_type") != "iteration":
                continue
            # "BM_Name/100000/iterations:1/manual_time": the name and its first argument.
            parts = [p for p in entry["run_name"].split("/") if ":" not in p and p not in ("manual_time", "real_time")]
            key = (parts[0], int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None)
            if entry.get("error_occurred"):
                errors.append(f"{entry['run_name']}: {entry.get('error_message', 'failed')}")
                continue
            times.setdefault(key, []).append(entry["real_time"] * UNIT_SECONDS[entry.get("time_unit", "ns")])
            for name, value in entry.items():
                if name.endswith("per_record") or name.endswith("after_rewrite") or name in WAIT_COUNTERS:
                    counters.setdefault((key, name), []).append(float(value))
    return times, counters, errors, contexts


def duration(seconds):
    """'0.93 µs', '234 µs', '1.9 s': three significant digits in the unit that keeps it above 1."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def grouped(number):
    """'100 000': thousands apart by a space."""
    return f"{number:,}".replace(",", " ")


def median(runs, key):
    values = runs.get(key)
    return statistics.median(values) if values else None


def spread(runs, key, show=duration):
    """'0.93 µs (0.90–1.1)': the median and, across the runs, the lowest and the highest."""
    values = runs.get(key)
    if not values:
        return "–"
    if len(values) == 1:
        return show(values[0])
    return f"{show(statistics.median(values))} ({show(min(values))}–{show(max(values))})"


def paired_single(times, rows, used):
    lines = ["| benchmark | figure (lowest–highest) | floor (lowest–highest) | ratio of medians | what |",
             "|---|---|---|---|---|"]
    for name, floor, label in rows:
        figure, base = median(times, (name, None)), median(times, (floor, None))
        if figure is None or base is None:
            continue
        used.update({(name, None), (floor, None)})
        lines.append(f"| `{name}` | {spread(times, (name, None))} | {spread(times, (floor, None))} (`{floor}`) | "
                     f"{figure / base:.2f}× | {label} |")
    return lines if len(lines) > 2 else []


def waits_table(counters, times, used):
    """Each wait, its longest and 99th-percentile key, beside the idle agent's in the same run."""
    milliseconds = lambda value: f"{value:.2f} ms"
    floor_max = median(counters, ((WAIT_FLOOR, 100000), "max_wait_ms"))
    lines = ["| what | records | longest wait (lowest–highest) | 99th percentile | median | floor: longest "
             "wait of a key sent to the idle agent | ratio of longest |", "|---|---|---|---|---|---|---|"]
    for name, label in WAITS:
        for size in SIZES:
            key = (name, size)
            if (key, "max_wait_ms") not in counters:
                continue
            used.add(key)
            longest = median(counters, (key, "max_wait_ms"))
            ratio = f"{longest / floor_max:.1f}×" if floor_max else "–"
            lines.append(f"| {label} | {grouped(size)} | {spread(counters, (key, 'max_wait_ms'), milliseconds)} | "
                         f"{spread(counters, (key, 'p99_wait_ms'), milliseconds)} | "
                         f"{spread(counters, (key, 'median_wait_ms'), milliseconds)} | "
                         f"{spread(counters, ((WAIT_FLOOR, 100000), 'max_wait_ms'), milliseconds)} | {ratio} |")
    used.add((WAIT_FLOOR, 100000))
    launch = [(size, counters[((("BM_KeyWaitDuringLaunch", size)), "settings_in_after_ms")]) for size in SIZES
              if (("BM_KeyWaitDuringLaunch", size), "settings_in_after_ms") in counters]
    if launch:
        lines += ["", "The settings were in, keys passing untouched until then, after: " +
                  "; ".join(f"{spread({0: v}, 0, milliseconds)} at {grouped(size)} records" for size, v in launch) + "."]
    return lines if len(lines) > 2 else []


def resident_table(counters, used):
    lines = []
    for size in SIZES:
        key = ("BM_ResidentAcrossRewrites", size)
        if (key, "after_10_over_first") not in counters:
            continue
        used.add(key)
        megabytes = lambda value: f"{value:.0f} MB"
        lines.append(f"| {grouped(size)} | {spread(counters, (key, 'resident_after_first_mb'), megabytes)} | "
                     f"{spread(counters, (key, 'resident_after_10_mb'), megabytes)} | "
                     f"{spread(counters, (key, 'resident_highest_mb'), megabytes)} | "
                     f"{spread(counters, (key, 'after_10_over_first'), lambda v: f'{v:.2f}×')} |")
    if not lines:
        return []
    return ["Resident size in real time across ten rewrites of the list by another process (`BM_ResidentAcrossRewrites`"
            "); the floor is the size after the first read.", "",
            "| records | after the first read (floor) | after 10 rewrites | highest after a rewrite | after 10 over after "
            "the first |", "|---|---|---|---|---|", *lines, ""]


def agent_resident_table(counters, used):
    """The whole agent's resident size per record beside the binary file's bytes per record."""
    lines = []
    for size in SIZES:
        key = ("BM_AgentResidentPerRecord", size)
        if (key, "resident_per_record") not in counters:
            continue
        used.add(key)
        megabytes = lambda value: f"{value:.0f} MB"
        plain = lambda value: f"{value:.0f}"
        lines.append(f"| {grouped(size)} | {spread(counters, (key, 'resident_mb'), megabytes)} | "
                     f"{spread(counters, (key, 'resident_after_rewrite_mb'), megabytes)} | "
                     f"{spread(counters, (key, 'resident_per_record'), plain)} | "
                     f"{spread(counters, (key, 'heap_in_use_per_record'), plain)} | "
                     f"{spread(counters, (key, 'file_bytes_per_record'), plain)} | "
                     f"{spread(counters, (key, 'over_the_file'), lambda v: f'{v:.1f}×')} (goal 2×) |")
    if not lines:
        return []
    return ["The whole agent in real time (`BM_AgentResidentPerRecord`): launched with N records, a click checked, "
            "the companion's rewrite taken and another click; resident bytes per record at the highest, beside the "
            "binary file's bytes per record.", "",
            "| records | after the launch read and a click | after a rewrite | resident per record | heap in use per "
            "record | floor: the file's bytes per record | ratio |", "|---|---|---|---|---|---|---|", *lines, ""]


def paired_sizes(times, rows, used, unit):
    lines = []
    for name, floor, label in rows:
        cells = []
        for size in SIZES:
            figure, base = median(times, (name, size)), median(times, (floor, size))
            if figure is None or base is None:
                continue
            used.update({(name, size), (floor, size)})
            cells.append(f"| {grouped(size)} | {spread(times, (name, size))} | {spread(times, (floor, size))} | "
                         f"{figure / base:.2f}× |")
        if cells:
            lines += [f"`{name}` beside `{floor}`: {label}.", "",
                      f"| {unit} | figure (lowest–highest) | floor (lowest–highest) | ratio of medians |",
                      "|---|---|---|---|", *cells, ""]
    return lines


def unpaired_sizes(times, rows, used):
    present = [(n, l) for n, l in rows if any((n, s) in times for s in SIZES)]
    if not present:
        return []
    lines = ["| benchmark | " + " | ".join(grouped(s) for s in SIZES) + " | what |",
             "|---" * (len(SIZES) + 2) + "|"]
    for name, label in present:
        cells = []
        for size in SIZES:
            value = median(times, (name, size))
            if value is not None:
                used.add((name, size))
            cells.append("–" if value is None else duration(value))
        lines.append(f"| `{name}` | " + " | ".join(cells) + f" | {label} |")
    return lines


def memory_table(counters, used):
    lines = ["| records | figure | bytes per record | floor: the binary file's bytes per record | ratio |",
             "|---|---|---|---|---|"]
    for size in (10000, 100000):
        floor = median(counters, (("BM_HeldPerRecordFloor", size), "bytes_per_record"))
        for counter, label in MEMORY:
            value = median(counters, (("BM_HeldPerRecord", size), counter))
            if value is None or not floor:
                continue
            lines.append(f"| {grouped(size)} | {label} (`BM_HeldPerRecord`) | {value:.0f} | {floor:.0f} | "
                         f"{value / floor:.1f}× |")
        tree = median(counters, (("BM_ValueTreePerRecord", size), "bytes_per_record"))
        if tree is not None and floor:
            lines.append(f"| {grouped(size)} | the value tree alone, built in memory (`BM_ValueTreePerRecord`) | "
                         f"{tree:.0f} | {floor:.0f} | {tree / floor:.1f}× |")
    for name in ("BM_HeldPerRecord", "BM_HeldPerRecordFloor", "BM_ValueTreePerRecord"):
        used.update({(name, 10000), (name, 100000)})
    return lines if len(lines) > 2 else []


def peak_resident(wrapper, command):
    """Runs the command under bench/peak_resident; gives its exit status and its peak resident
    size in bytes. Python's own size would count in a child it forks, hence the small wrapper."""
    result = subprocess.run([str(wrapper), *command], capture_output=True, text=True)
    fields = dict(item.split("=", 1) for item in result.stdout.split() if "=" in item)
    try:
        peak, floor, status = int(fields["peak_kib"]), int(fields["wrapper_kib"]), int(fields["status"])
    except (KeyError, ValueError) as error:
        raise ReportError(f"peak_resident gave no figure: {result.stdout.strip()} {result.stderr.strip()}") from error
    if peak <= floor:
        raise ReportError(f"the peak of {' '.join(command)} ({peak} KiB) is not above the wrapper's own ({floor} KiB)")
    return status, peak * 1024, result.stderr


def machine():
    def first(path, key):
        try:
            for line in Path(path).read_text(encoding="utf-8").splitlines():
                if line.startswith(key):
                    return line.split(":", 1)[1].strip() if ":" in line else line.split("=", 1)[1].strip().strip('"')
        except OSError:
            pass
        return "unknown"

    memory = first("/proc/meminfo", "MemTotal")
    if memory != "unknown":
        memory = f"{int(memory.split()[0]) / 1024 / 1024:.1f} GiB"
    flags = first("/proc/cpuinfo", "flags")
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()
    plist = subprocess.run(["pkg-config", "--modversion", "libplist-2.0"], capture_output=True, text=True).stdout.strip()
    return {
        "cpu": first("/proc/cpuinfo", "model name"),
        "cores": os.cpu_count(),
        "memory": memory,
        "kernel": platform.release(),
        "os": first("/etc/os-release", "PRETTY_NAME"),
        "kind": "a virtual machine" if "hypervisor" in flags.split() else "bare metal",
        "compiler": compiler[0] if compiler else "unknown",
        "libplist": plist or "unknown",
    }


def write_plot(times, out_dir, repetitions):
    """The click check against the list size, with and without records of the frontmost
    application and with its floor; beside it the indexed match against k with its raw scan."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def series(name):
        points = [(s, median(times, (name, s))) for s in SIZES]
        return [s for s, v in points if v is not None], [v * 1e6 for s, v in points if v is not None]

    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4.8))
    for name, label, style in (("BM_ClickCheckTenRecords", "ten records of the frontmost application", "o-"),
                               ("BM_ClickCheckWithoutRecords", "frontmost application without records", "s-"),
                               ("BM_ClickCheckFloor", "floor: the list read and the frontmost application", "k--")):
        xs, ys = series(name)
        if xs:
            left.plot(xs, ys, style, label=label)
    left.set_ylim(bottom=0)
    left.set(xscale="log", xlabel="records in the location list",
             ylabel=f"µs per click check (median of {repetitions})", title="The click check against the list size")
    left.legend(fontsize="small")
    for name, label, style in (("BM_MatchIndexed", "matching through the index", "o-"),
                               ("BM_MatchIndexedFloor", "floor: a raw scan of the same k records", "k--"),
                               ("BM_MatchIndexedNonAscii", "through the index, Chinese texts", "^-"),
                               ("BM_MatchIndexedNonAsciiFloor", "floor, Chinese texts", "k:")):
        xs, ys = series(name)
        if xs:
            right.plot(xs, ys, style, label=label)
    right.set(xscale="log", yscale="log", xlabel="records of the frontmost application (k), among 100 000",
              ylabel="µs per match", title="Matching the frontmost application's records")
    right.legend(fontsize="small")
    for axes in (left, right):
        axes.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(out_dir / "click-check.png", dpi=110)
    plt.close(figure)


def write_more_plots(times, counters, out_dir, repetitions):
    """key-down.png: each key-down path against its floor, as a ratio; capture.png: a capture
    (read, append, write) against the list size beside its floor (parse and write the same file);
    memory.png: the bytes held per record beside the file's own."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = []
    for name, floor, _ in KEY_DOWN:
        figure_time, floor_time = median(times, (name, None)), median(times, (floor, None))
        if figure_time and floor_time:
            short = name.removeprefix("BM_KeyDown").replace("PunctuationWithoutTheSetting", "Punctuation")
            rows.append((f"{short}\n/ {floor.removeprefix('BM_KeyDown')}", figure_time / floor_time))
    if rows:
        figure, axes = plt.subplots(figsize=(7, 3.6))
        bars = axes.bar([label for label, _ in rows], [ratio for _, ratio in rows], color="#4a8ad8")
        axes.bar_label(bars, labels=[f"{ratio:.1f}×" for _, ratio in rows])
        axes.axhline(1, color="k", linestyle="--", linewidth=1, label="the floor")
        axes.set(ylabel=f"time / floor (medians of {repetitions})", title="Key-down paths against their floor")
        axes.legend(fontsize="small")
        figure.tight_layout()
        figure.savefig(out_dir / "key-down.png", dpi=110)
        plt.close(figure)

    def series(name):
        points = [(size, median(times, (name, size))) for size in SIZES]
        return [size for size, v in points if v is not None], [v * 1e3 for size, v in points if v is not None]

    lines = (("BM_SaveCurrentLocationBinary", "capture, binary file", "o-"),
             ("BM_ParseAndWriteFloorBinary", "floor: parse and write the binary file", "k--"),
             ("BM_SaveCurrentLocationXml", "capture, XML file", "s-"),
             ("BM_ParseAndWriteFloorXml", "floor: parse and write the XML file", "k:"))
    if any(series(name)[0] for name, _, _ in lines):
        figure, axes = plt.subplots(figsize=(7, 4.2))
        for name, label, style in lines:
            xs, ys = series(name)
            if xs:
                axes.plot(xs, ys, style, label=label)
        axes.set(xscale="log", yscale="log", xlabel="records in the location list",
                 ylabel=f"ms per capture (median of {repetitions})", title="A capture against the list size")
        axes.grid(True, which="both", alpha=0.3)
        axes.legend(fontsize="small")
        figure.tight_layout()
        figure.savefig(out_dir / "capture.png", dpi=110)
        plt.close(figure)

    groups = []
    for size in (10000, 100000):
        values = [median(counters, (("BM_HeldPerRecord", size), "bytes_per_record")),
                  median(counters, (("BM_HeldPerRecord", size), "bytes_per_record_after_rewrite")),
                  median(counters, (("BM_ValueTreePerRecord", size), "bytes_per_record")),
                  median(counters, (("BM_HeldPerRecordFloor", size), "bytes_per_record"))]
        if any(v is not None for v in values):
            groups.append((size, [v or 0 for v in values]))
    if groups:
        labels = ["held", "held after a rewrite", "value tree alone", "floor: the file"]
        figure, axes = plt.subplots(figsize=(7, 3.8))
        width = 0.2
        for i, label in enumerate(labels):
            xs = [g + (i - 1.5) * width for g in range(len(groups))]
            bars = axes.bar(xs, [values[i] for _, values in groups], width, label=label)
            axes.bar_label(bars, fmt="%.0f", fontsize="x-small")
        axes.set_xticks(range(len(groups)), [f"{grouped(size)} records" for size, _ in groups])
        axes.set(ylabel="bytes per record", title="Memory held per record")
        axes.legend(fontsize="small")
        figure.tight_layout()
        figure.savefig(out_dir / "memory.png", dpi=110)
        plt.close(figure)


def write_waits_plot(counters, out_dir):
    """The longest wait of a key in each case, with the spread across runs, beside the longest
    wait of a key sent to the idle agent and the 5 ms goal. False when no wait was measured."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = []
    for name, label in WAITS:
        for size in SIZES:
            values = counters.get(((name, size), "max_wait_ms"))
            if values:
                bars.append((f"{SHORT_WAITS[name]}\n{grouped(size)} records", values))
    floor = counters.get(((WAIT_FLOOR, 100000), "max_wait_ms"))
    if not bars:
        return False
    figure, axes = plt.subplots(figsize=(10, 4.8))
    positions = range(len(bars))
    medians = [statistics.median(v) for _, v in bars]
    low = [m - min(v) for m, (_, v) in zip(medians, bars)]
    high = [max(v) - m for m, (_, v) in zip(medians, bars)]
    axes.bar(positions, medians, yerr=[low, high], capsize=4, label="longest wait (median; bars: lowest to highest run)")
    if floor:
        axes.axhline(statistics.median(floor), color="k", linestyle="--",
                     label="floor: longest wait of a key sent to the idle agent")
    axes.axhline(5.0, color="r", linestyle=":", label="goal: 5 ms")
    axes.set_xticks(list(positions), [label for label, _ in bars], fontsize="small")
    axes.set(ylabel="ms from the sender's clock", title="Waits of a key in real time")
    axes.set_yscale("log")
    axes.legend(fontsize="small")
    axes.grid(True, which="both", axis="y", alpha=0.3)
    figure.tight_layout()
    figure.savefig(out_dir / "waits.png", dpi=110)
    plt.close(figure)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=Path, help="the release build folder")
    parser.add_argument("--out", required=True, type=Path, help="the folder with the *_bench.json files")
    parser.add_argument("--scenario", required=True, type=Path, help="the idle scenario")
    args = parser.parse_args()

    times, counters, errors, contexts = load_runs(args.out)
    agent = args.build / "VanekeyAgent.app" / "Contents" / "MacOS" / "VanekeyAgent"
    wrapper = args.build / "bench" / "peak_resident"
    idles, helps = [], []
    for _ in range(5):
        status, idle, stderr = peak_resident(wrapper, [str(agent), "--scenario", str(args.scenario)])
        if status != 0:
            raise ReportError(f"the idle scenario failed (exit status {status}): {stderr.strip()}")
        idles.append(idle)
        helps.append(peak_resident(wrapper, [str(agent), "--help"])[1])
    idle, trivial = statistics.median(idles), statistics.median(helps)
    counts = sorted({len(values) for values in times.values()})
    repetitions = str(counts[0]) if len(counts) == 1 else f"{counts[0]} to {counts[-1]}"

    info = machine()
    loads = [c.get("load_avg", [0])[0] for c in contexts.values()]
    started = sorted(c["date"] for c in contexts.values() if "date" in c)
    when = datetime.datetime.fromisoformat(started[0]) if started else datetime.datetime.now(datetime.timezone.utc)
    now = when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    used = set()
    text = [
        "# Benchmark report",
        "",
        f"Measured {now} on {info['cpu']}, {info['cores']} cores, {info['memory']} of memory, "
        f"{info['kind']}; Linux {info['kernel']} ({info['os']}); {info['compiler']}, libplist {info['libplist']}; "
        f"release build. Figures are medians of {repetitions} runs of each case (Google Benchmark, wall-clock time "
        f"per operation); each floor ran in the same program, in the same run. The one-minute load average was "
        f"{min(loads):.1f} to {max(loads):.1f} as the benchmarks started.",
        "",
        "## Key-down handling",
        "",
        "The companion running among 100 applications. The fair floor: the key's view, the companion's answer "
        "kept with the list of running applications it came from, and one setting read from one load of the "
        "published settings. The older floor: a walk of the 100 running applications and one read of a setting "
        "held in memory.",
        "",
        *paired_single(times, KEY_DOWN, used),
        "",
        "![Each key-down path against its floor](key-down.png)",
        "",
        "## The click check",
        "",
        *paired_sizes(times, CLICK_CHECK, used, "records in the list"),
        *paired_sizes(times, INDEXED, used, "records of the application (k)"),
        "![The click check against the list size](click-check.png)",
        "",
        "## Waits in real time",
        "",
        "A live agent on a real-time desktop; another thread sends a key every 5 ms and each wait runs from its "
        "send to the key's arrival in the application. Medians over the runs, lowest and highest in brackets.",
        "",
        *waits_table(counters, times, used),
        "",
        "![Waits of a key in real time](waits.png)",
        "",
        "## Without a floor here",
        "",
        *unpaired_sizes(times, UNPAIRED, used),
        "",
        "![A capture against the list size, beside parsing and writing the same file](capture.png)",
        "",
        "## Memory",
        "",
        *memory_table(counters, used),
        "",
        *resident_table(counters, used),
        *agent_resident_table(counters, used),
        "![Memory held per record](memory.png)",
        "",
        "| process | peak resident size (median of 5) | floor: the same program printing its help | ratio |",
        "|---|---|---|---|",
        f"| the agent idle for one minute of virtual time (`{args.scenario}`) | {idle / 2**20:.1f} MiB | "
        f"{trivial / 2**20:.1f} MiB | {idle / trivial:.2f}× |",
    ]
    others = sorted(key for key in times if key not in used)
    if others:
        text += ["", "## Other", "", "| case | median |", "|---|---|"]
        text += [f"| `{name}{'' if arg is None else '/' + str(arg)}` | {duration(median(times, (name, arg)))} |"
                 for name, arg in others]
    if errors:
        text += ["", "## Failed cases", ""] + [f"- {e}" for e in errors]

    (args.out / "report.md").write_text("\n".join(text) + "\n", encoding="utf-8")
    write_plot(times, args.out, repetitions)
    write_waits_plot(counters, args.out)
    write_more_plots(times, counters, args.out, repetitions)
    if errors:
        raise ReportError("some cases failed: " + "; ".join(errors))


if __name__ == "__main__":
    try:
        main()
    except ReportError as error:
        print(f"bench-report: {error}", file=sys.stderr)
        sys.exit(1)
