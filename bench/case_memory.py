"""Peak memory of a whole case as a process, against a passing run of the same
case, round by round: the suite built against the fake CLI, one case, its
figure the suite's peak resident memory (its own or any process it waited for,
as wait4 gives it). Usage: case_memory.py <fake suite> <case> <fake mode> <label>
<target MiB>."""
import os
import statistics
import subprocess
import sys
import tempfile


def peak_mib(suite, case, mode):
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, TMPDIR=scratch, FAKE_ZIB_MODE=mode)
        child = subprocess.Popen([suite, f"--gtest_filter=file_drop_integration.{case}"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(child.pid, 0)
        child.returncode = 0
        return usage.ru_maxrss / 1024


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
