"""What a case costs in a temporary directory crowded with other programs'
*.lock files, against the same case in an empty one, round by round: the
suite built against the fake CLI, one case, its wall time as a process.
Usage: reclaim_cost.py <fake suite> <case> <foreign files> <target added ms>."""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def case_ms(suite, case, tmpdir):
    env = dict(os.environ, TMPDIR=tmpdir, FAKE_ZIB_MODE="")
    start = time.monotonic()
    subprocess.run([suite, f"--gtest_filter=file_drop_integration.{case}"], env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.monotonic() - start) * 1000


def main(suite, case, foreign, target):
    with tempfile.TemporaryDirectory() as empty, tempfile.TemporaryDirectory() as crowded:
        # Names that end as a home's mark does, and that no suite makes.
        for n in range(foreign):
            with open(os.path.join(crowded, f"other{n}.lock"), "w"):
                pass
        added = []
        for _ in range(5):
            alone = case_ms(suite, case, empty)
            among = case_ms(suite, case, crowded)
            added.append(among - alone)
        median = statistics.median(added)
        print(f"case in a TMPDIR of {foreign} foreign *.lock files: {median:.0f} ms more than in an empty one "
              f"(rounds {', '.join('%.0f' % a for a in added)}; target <= {target} ms)"
              f"{'' if median <= target else '  MISSED'}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
