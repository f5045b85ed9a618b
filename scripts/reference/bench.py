"""Speed and memory of our engine against the reference pipeline, side by side in one run.

Both transcribe the same files with the program's settings (int8, beam 5, voice filter on) at
each thread count. Their runs are interleaved, each engine going first in turn, so that the
shared machine's load falls on both alike; the table gives medians with [min-max] ranges, and
the load average beside every figure.

  build/reference-venv/bin/python scripts/reference/bench.py --files A.wav [B.wav] [--runs 3]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import common


def duration_of(wav: Path) -> float:
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "csv=p=0", str(wav)], check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


ENGINES = ("ours", "reference")


def one_run(engine: str, model: Path, wav: Path, threads: int, env: dict) -> dict:
    with tempfile.TemporaryDirectory() as folder:
        out = Path(folder)
        ours = engine == "ours"
        build = common.our_command if ours else common.reference_command
        command = build(model, out, common.language_of(wav), "int8", threads, "silero", [wav])
        m = common.measured_run(command, env=env if ours else None)
        result = common.read_result(out, wav)
    m.pop("stderr")
    m["load"] = result["info"]["model_load_seconds"]
    m["segments"] = len(result["segments"])
    m["load_average"] = common.load_average()
    return m


def memory_trace(engine: str, model: Path, wav: Path, minutes: float, env: dict) -> list:
    """Resident megabytes of one engine every few seconds while it works through a long file, for
    at most `minutes`: a flat trace shows memory that does not grow with the file's length."""
    import psutil

    with tempfile.TemporaryDirectory() as folder:
        build = common.our_command if engine == "ours" else common.reference_command
        command = build(model, Path(folder), common.language_of(wav), "int8", 4, "silero", [wav])
        process = psutil.Popen(command, env=env if engine == "ours" else None,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        trace, start = [], time.perf_counter()
        while process.poll() is None and time.perf_counter() - start < minutes * 60:
            try:
                trace.append((time.perf_counter() - start, process.memory_info().rss / 2**20))
            except psutil.Error:
                break
            time.sleep(5)
        if process.poll() is None:
            process.kill()
            process.wait()
        elif process.returncode != 0:
            # A trace that stops early because the program failed shows no flat memory.
            raise RuntimeError(f"{engine} failed on {wav.name} (exit status {process.returncode})"
                               " during the memory trace")
    return trace


def spread(values: list, digits: int = 2) -> str:
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", nargs="+", type=Path, required=True)
    parser.add_argument("--model", default="small")
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2, 4])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--engines", nargs="+", choices=ENGINES, default=list(ENGINES))
    parser.add_argument("--out", type=Path, default=common.ROOT / "build" / "reference-runs")
    parser.add_argument("--memory-file", type=Path, help="a long file for the memory trace")
    parser.add_argument("--memory-minutes", type=float, default=10)
    parser.add_argument("--table-from", type=Path,
                        help="print the table of the runs saved in this bench.json, run nothing")
    args = parser.parse_args()
    model = common.MODELS / args.model
    env = common.our_environment()
    args.out.mkdir(parents=True, exist_ok=True)
    records = []
    if args.table_from:
        records = [r for r in json.loads(args.table_from.read_text()) if "engine" in r]
        args.files = [Path(name) for name in dict.fromkeys(r["file"] for r in records)]
        args.threads = sorted({r["threads"] for r in records})
        args.runs = 0
    for run in range(args.runs):
        for threads in args.threads:
            for wav in args.files:
                # Each engine goes first in turn.
                shift = (run + threads) % len(args.engines)
                for engine in args.engines[shift:] + args.engines[:shift]:
                    m = one_run(engine, model, wav, threads, env)
                    m.update(engine=engine, threads=threads, file=wav.name, run=run,
                             audio=duration_of(wav))
                    records.append(m)
                    # Saved after every run: an interrupted bench keeps what it measured.
                    (args.out / "bench.json").write_text(json.dumps(records, indent=1),
                                                         encoding="utf-8")
                    print(f"run {run} {wav.name} {threads} threads {engine}: wall "
                          f"{m['wall']:.1f} s, cpu {m['cpu']:.1f} s, load {m['load']:.2f} s, "
                          f"peak {m['peak_mb']:.0f} MB (load average {m['load_average']})",
                          flush=True)

    if records:
        print(f"\nmodel {model}, int8, beam 5, voice filter on\n")
        print("| file | threads | engine | wall s | processor s | real-time factor | model load s | "
              "peak MB | load average |")
        print("| --- | ---: | --- | --- | --- | --- | --- | --- | --- |")
        for wav in args.files:
            for threads in args.threads:
                by = {e: [r for r in records if r["file"] == wav.name and r["threads"] == threads and
                          r["engine"] == e] for e in ENGINES}
                for engine, rs in by.items():
                    if not rs:
                        continue
                    print(f"| {wav.name} | {threads} | {engine} | {spread([r['wall'] for r in rs], 1)}"
                          f" | {spread([r['cpu'] for r in rs], 1)} | "
                          f"{spread([r['wall'] / r['audio'] for r in rs], 3)} | "
                          f"{spread([r['load'] for r in rs])} | "
                          f"{spread([r['peak_mb'] for r in rs], 0)} | "
                          f"{', '.join(r['load_average'].split()[0] for r in rs)} |")
                # Each run is set against the reference's run of the same round.
                ref = {r["run"]: r for r in by["reference"]}
                pairs = [(a, ref[a["run"]]) for a in by["ours"] if a["run"] in ref]
                if pairs:
                    ratio = lambda key: spread([a[key] / b[key] for a, b in pairs])
                    print(f"| {wav.name} | {threads} | **ours / reference** | "
                          f"**{ratio('wall')}** | {ratio('cpu')} | | {ratio('load')} | "
                          f"{ratio('peak_mb')} | |")
    if args.memory_file:
        print(f"\nresident MB while transcribing {args.memory_file.name} at 4 threads "
              f"(at most {args.memory_minutes:g} minutes each)\n")
        traces = {e: memory_trace(e, model, args.memory_file, args.memory_minutes, env)
                  for e in ("ours", "reference")}
        print("| engine | after 1 min | after 1/2 of the trace | at the end | peak | "
              "load average |")
        print("| --- | ---: | ---: | ---: | ---: | --- |")
        for engine, trace in traces.items():
            if not trace:
                continue
            at = lambda t: next((mb for s, mb in trace if s >= t), trace[-1][1])
            print(f"| {engine} | {at(60):.0f} | {at(trace[-1][0] / 2):.0f} | {trace[-1][1]:.0f} "
                  f"({trace[-1][0] / 60:.1f} min) | {max(mb for _, mb in trace):.0f} | "
                  f"{common.load_average()} |")
        records.append({"memory_traces": traces})
    if not args.table_from:
        (args.out / "bench.json").write_text(json.dumps(records, indent=1), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
