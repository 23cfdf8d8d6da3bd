"""Peak memory of a whole case as a process, against a passing run of the same
case, round by round: the suite built against the fake CLI, one case, its
figure the suite's peak resident memory (its own or any process it waited for,
as GNU time gives it). Usage: case_memory.py <fake suite> <case> <fake mode> <label>
<target MiB>."""
import os
import statistics
import subprocess
import sys
import tempfile


def peak_mib(suite, case, mode):
    # GNU time forks the suite from a small process of its own: the rusage of
    # a child of this interpreter would start from the interpreter's own
    # high-water mark.
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, TMPDIR=scratch, FAKE_ZIB_MODE=mode)
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", f"{scratch}/peak", suite,
                        f"--gtest_filter=file_drop_integration.{case}"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        with open(f"{scratch}/peak") as peak:
            return int(peak.read().split()[-1]) / 1024


def main(suite, case, mode, label, target):
    above = []
    for _ in range(3):
        passing = peak_mib(suite, case, "")
        failing = peak_mib(suite, case, mode)
        above.append(failing - passing)
    figure = statistics.median(above)
    ok = figure <= float(target)
    print(f"{label:<62} {figure:>10.1f} MiB   target <= {target} MiB {'ok' if ok else 'MISSED'}")


if __name__ == "__main__":
    main(*sys.argv[1:])
