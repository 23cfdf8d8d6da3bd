"""Prints the Google Benchmark figures and the whole-suite timing of bench/run."""
import json
import statistics
import sys
from pathlib import Path


def medians(path):
    """Median bytes/s of each benchmark over its repetitions."""
    runs = {}
    for b in json.loads(Path(path).read_text())["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"].split("/")[0], []).append(b.get("bytes_per_second", 0.0))
    return {n: statistics.median(v) for n, v in runs.items()}


def line(label, value, target, ok):
    print(f"{label:<62} {value:>14}   target {target:<10} {'ok' if ok else 'MISSED'}")


def main(out):
    out = Path(out)
    text = medians(out / "text.json")
    copy_rate = text["BM_CopyBaseline"] / 1e6
    for kind in ("Ascii", "Mixed"):
        for what in ("Decode", "Quoted"):
            label = f"{what} {kind.lower()}: MB/s (memcpy {copy_rate:.0f})"
            print(f"{label:<62} {text[f'BM_{what}{kind}'] / 1e6:>14.0f}")

    times = sorted(float(e) - float(s) for s, e in (l.split() for l in (out / "suite.txt").read_text().split("\n") if l))
    r = statistics.median(times) / 3.0
    line("whole suite, one process: wall time / 3 s live-start window", f"{r:.3f}x", "<= 1.03x", r <= 1.03)


if __name__ == "__main__":
    main(sys.argv[1])
