#!/usr/bin/env python3
"""Writes the benchmark report from the benchmarks' JSON output: report.md (the machine, the
date and a table of medians per area) and click-check.png (drawn by bench/plot_report), and
measures the idle agent's peak resident size. Run by scripts/bench-report.sh; Python's standard
library only."""

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
from pathlib import Path

SIZES = [10, 100, 1000, 10000, 100000]

# What each benchmark measures, in the words of the report. A benchmark that is not named here
# still appears, under "Other", by its own name.
KEY_DOWN = [
    ("BM_KeyDownLetter", "a key that is no punctuation (settings opened, companion test, current input source, log line)"),
    ("BM_KeyDownPunctuationWithoutTheSetting", "a punctuation key in an application without Force English Symbols (and the read of `vaneKey`)"),
    ("BM_KeyDownForced", "the forced path: ABC selected (its 10 ms settle sleep is virtual time here, so it is left out)"),
]
CLICK_CHECK = [
    ("BM_CheckAndSwitchInputFiftyApplications", "`checkAndSwitchInput` as a whole, 50 applications"),
    ("BM_CheckAndSwitchInputOneForm", "`checkAndSwitchInput` as a whole, one form of one application"),
    ("BM_CheckAndSwitchInputOneFormNonAscii", "`checkAndSwitchInput` as a whole, one form, Chinese texts"),
    ("BM_MatchLocationFiftyApplications", "`matchLocation` alone, 50 applications"),
    ("BM_MatchLocationOneForm", "`matchLocation` alone, one form: every entry read"),
    ("BM_MatchLocationOneFormNonAscii", "`matchLocation` alone, one form, Chinese texts"),
    ("BM_ReadUnchangedList", "the check's read of an unchanged list (suite opened, one `stat`, no copy)"),
]
SETTINGS_READ = [
    ("BM_ObjectForKeyUnchangedFile", "read of the location list, file unchanged"),
    ("BM_ObjectForKeyAfterExternalChange", "first read after another process replaced the file (binary)"),
]
CAPTURE = [
    ("BM_SaveCurrentLocationBinary", "`saveCurrentLocation`, binary file (as the agent and macOS write it)"),
    ("BM_SaveCurrentLocationXml", "`saveCurrentLocation`, XML file"),
]
PRESENCE = [
    ("BM_CompanionRunning", "companion-presence test, companion last"),
    ("BM_LocationInfoKeyWithoutCompanion", "`locationInfoKey`, no companion (two walks)"),
]
# The plot: the whole click check, one line per list shape.
PLOTTED = [
    ("BM_CheckAndSwitchInputFiftyApplications", "50 applications"),
    ("BM_CheckAndSwitchInputOneForm", "one form of one application"),
    ("BM_CheckAndSwitchInputOneFormNonAscii", "one form, Chinese texts"),
]

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class ReportError(Exception):
    pass


def load_runs(json_dir):
    """Every repetition of every case, by benchmark name and argument: real time in seconds."""
    runs = {}
    errors = []
    files = sorted(json_dir.glob("*_bench.json"))
    if not files:
        raise ReportError(f"no benchmark output (*_bench.json) in {json_dir}")
    contexts = {}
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
            name = parts[0]
            argument = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
            if entry.get("error_occurred"):
                errors.append(f"{entry['run_name']}: {entry.get('error_message', 'failed')}")
                continue
            seconds = entry["real_time"] * UNIT_SECONDS[entry.get("time_unit", "ns")]
            runs.setdefault((name, argument), []).append(seconds)
    return runs, errors, contexts


def duration(seconds):
    """'0.93 µs', '234 µs', '1.9 s': three significant digits in the unit that keeps it above 1."""
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def spread(values):
    return max(values) / min(values) if min(values) > 0 else float("inf")


def size_table(runs, rows, used, sizes=SIZES, unit_name="records"):
    present = [(name, label) for name, label in rows if any((name, s) in runs for s in sizes)]
    if not present:
        return []
    header = "| | " + " | ".join(f"{s:,}".replace(",", " ") + f" {unit_name}" for s in sizes) + " |"
    lines = [header, "|---" * (len(sizes) + 1) + "|"]
    widest = (1.0, "")
    for name, label in present:
        cells = []
        for s in sizes:
            values = runs.get((name, s))
            if values:
                used.add((name, s))
                cells.append(duration(statistics.median(values)))
                widest = max(widest, (spread(values), f"{name}/{s}"))
            else:
                cells.append("–")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append(f"Largest spread between the fastest and the slowest of the runs: {widest[0]:.2f}× ({widest[1]}).")
    return lines


def single_table(runs, rows, used):
    present = [(name, label) for name, label in rows if (name, None) in runs]
    if not present:
        return []
    lines = ["| path | median | fastest – slowest |", "|---|---|---|"]
    for name, label in present:
        values = runs[(name, None)]
        used.add((name, None))
        lines.append(f"| {label} | {duration(statistics.median(values))} | {duration(min(values))} – {duration(max(values))} |")
    return lines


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
    virtual = "unknown"
    try:
        flags = first("/proc/cpuinfo", "flags")
        virtual = "a virtual machine" if "hypervisor" in flags.split() else "bare metal"
    except Exception:  # noqa: BLE001 - the description is a courtesy
        pass
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()
    plist = subprocess.run(["pkg-config", "--modversion", "libplist-2.0"], capture_output=True, text=True).stdout.strip()
    return {
        "cpu": first("/proc/cpuinfo", "model name"),
        "cores": os.cpu_count(),
        "memory": memory,
        "kernel": platform.release(),
        "os": first("/etc/os-release", "PRETTY_NAME"),
        "kind": virtual,
        "compiler": compiler[0] if compiler else "unknown",
        "libplist": plist or "unknown",
    }


def write_plot(runs, plot_program, out_dir, repetitions):
    data = out_dir / "click-check.tsv"
    lines = []
    for name, label in PLOTTED:
        for s in SIZES:
            if (name, s) in runs:
                lines.append(f"{label}\t{s}\t{statistics.median(runs[(name, s)]):.9g}")
    if not lines:
        raise ReportError("no click-check results to plot")
    data.write_text("\n".join(lines) + "\n", encoding="utf-8")
    png = out_dir / "click-check.png"
    result = subprocess.run(
        [str(plot_program), "--data", str(data), "--out", str(png),
         "--title", "The click check: one left click's check against the location list",
         "--x-label", "records in the location list (the match is the last record)",
         "--y-label", f"time per click check (median of {repetitions} runs, wall clock)"],
        capture_output=True, text=True)
    if result.returncode != 0:
        raise ReportError(f"plot_report failed: {result.stderr.strip()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=Path, help="the release build folder")
    parser.add_argument("--out", required=True, type=Path, help="the folder with the *_bench.json files")
    parser.add_argument("--scenario", required=True, type=Path, help="the idle scenario")
    args = parser.parse_args()

    runs, errors, contexts = load_runs(args.out)
    agent = args.build / "VanekeyAgent.app" / "Contents" / "MacOS" / "VanekeyAgent"
    wrapper = args.build / "bench" / "peak_resident"
    status, idle, stderr = peak_resident(wrapper, [str(agent), "--scenario", str(args.scenario)])
    if status != 0:
        raise ReportError(f"the idle scenario failed (exit status {status}): {stderr.strip()}")
    _, start_only, _ = peak_resident(wrapper, [str(agent), "--help"])
    counts = sorted({len(values) for values in runs.values()})
    repetitions = str(counts[0]) if len(counts) == 1 else f"{counts[0]} to {counts[-1]}"

    info = machine()
    loads = [c.get("load_avg", [0])[0] for c in contexts.values()]
    # When the first benchmark started, as it recorded it.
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
        f"per operation). The one-minute load average was {min(loads):.1f} to {max(loads):.1f} as the "
        "benchmarks started.",
        "",
        "## Key-down handling",
        "",
        "As the keyboard tap runs it for every key of every application, the companion running among 100 applications.",
        "",
        *single_table(runs, KEY_DOWN, used),
        "",
        "## The click check",
        "",
        "One left click's check, 0.1 s after the press; the match is the list's last record, so the whole list is walked.",
        "",
        *size_table(runs, CLICK_CHECK, used),
        "",
        "![The click check against the list size](click-check.png)",
        "",
        "## Settings reads",
        "",
        *size_table(runs, SETTINGS_READ, used),
        "",
        "## Location capture",
        "",
        "An Fn-click in set-up mode: the location described and appended to the list in use through the guarded "
        "read-modify-write (lock, read and parse the file, append, write a new file, sync, rename), then the "
        "companion told.",
        "",
        *size_table(runs, CAPTURE, used),
        "",
        "## Companion presence",
        "",
        *size_table(runs, PRESENCE, used, sizes=[10, 100, 1000], unit_name="applications"),
        "",
        "## Memory",
        "",
        "| process | peak resident size |",
        "|---|---|",
        f"| the agent idle for one minute of virtual time (`{args.scenario}`), with the simulated desktop around it | {idle / 2**20:.1f} MiB |",
        f"| the same program printing its help (libraries and start-up only) | {start_only / 2**20:.1f} MiB |",
    ]
    others = sorted(key for key in runs if key not in used)
    if others:
        text += ["", "## Other", "", "| case | median |", "|---|---|"]
        text += [f"| {name}{'' if arg is None else '/' + str(arg)} | {duration(statistics.median(runs[(name, arg)]))} |"
                 for name, arg in others]
    if errors:
        text += ["", "## Failed cases", ""] + [f"- {e}" for e in errors]

    (args.out / "report.md").write_text("\n".join(text) + "\n", encoding="utf-8")
    write_plot(runs, args.build / "bench" / "plot_report", args.out, repetitions)
    if errors:
        raise ReportError("some cases failed: " + "; ".join(errors))


if __name__ == "__main__":
    try:
        main()
    except ReportError as error:
        print(f"bench-report: {error}", file=sys.stderr)
        sys.exit(1)
