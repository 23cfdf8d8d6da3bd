"""Prints the benchmark figures of bench/run as ratios against their baselines."""
import json
import statistics
import sys
from pathlib import Path


def medians(path):
    """Median real time (ns) and bytes/s of each benchmark over its repetitions."""
    runs = {}
    for b in json.loads(Path(path).read_text())["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"].split("/")[0]
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        runs.setdefault(name, []).append((b["real_time"] * scale, b.get("bytes_per_second", 0.0)))
    return {n: (statistics.median(t for t, _ in v), statistics.median(r for _, r in v)) for n, v in runs.items()}


def line(label, value, target, ok):
    print(f"{label:<58} {value:>12}   target {target:<10} {'ok' if ok else 'MISSED'}")


def main(out):
    out = Path(out)
    run = medians(out / "run_cli.json")
    text = medians(out / "text.json")
    spool = medians(out / "spool.json")
    warm = medians(out / "spool_warm.json")

    r = run["BM_RunCliTrue"][0] / run["BM_BareSpawnTrue"][0]
    line("run_cli(/bin/true) / bare posix_spawn+waitpid", f"{r:.2f}x", "<= 1.10x", r <= 1.10)
    late = run["BM_PidfdWaitOvershoot"][0] / 1e6
    polling = run["BM_PollingWaitOvershoot"][0] / 1e6
    line("timed wait: ms past the deadline, child killed and reaped", f"{late:.2f} ms", "<= 1.5 ms", late <= 1.5)
    print(f"{'  (polling waitpid every 10 ms instead)':<58} {polling:>9.2f} ms   ({polling / late:.1f}x later)")
    print(f"{'  (run_cli end to end: ms past its limit, spawn included)':<58} {run['BM_RunCliPastLimit'][0] / 1e6:>9.2f} ms")
    r = run["BM_RunCliDrain64MiBEach"][1] / run["BM_CatDrain64MiBEach"][1]
    line("drain 64 MiB + 64 MiB: run_cli throughput / cat's", f"{r:.2f}x", ">= 0.8x", r >= 0.8)
    copy_rate = text["BM_CopyBaseline"][1] / 1e6
    for kind in ("Ascii", "Mixed"):
        for what in ("Decode", "Quoted"):
            rate = text[f"BM_{what}{kind}"][1] / 1e6
            label = f"{what} {kind.lower()}: MB/s (memcpy {copy_rate:.0f})"
            print(f"{label:<58} {rate:>12.0f}")
    r = spool["BM_SpoolBodies100k"][0] / spool["BM_BareStepLoop100k"][0]
    line("spool_bodies(100 000 rows) / bare sqlite3_step loop", f"{r:.2f}x", "<= 1.2x", r <= 1.2)
    r_copy = spool["BM_SpoolBodies100k"][0] / spool["BM_BareStepLoopCopying100k"][0]
    print(f"{'  (against the bare loop keeping a copy of each body)':<58} {r_copy:>11.2f}x")
    r_warm = warm["BM_SpoolBodies100k"][0] / warm["BM_BareStepLoop100k"][0]
    print(f"{'  (heap kept between iterations)':<58} {r_warm:>11.2f}x")

    times = sorted(float(e) - float(s) for s, e in (l.split() for l in (out / "suite.txt").read_text().split("\n") if l))
    r = statistics.median(times) / 3.0
    line("whole suite, one process: wall time / 3 s live-start window", f"{r:.3f}x", "<= 1.03x", r <= 1.03)


if __name__ == "__main__":
    main(sys.argv[1])
