"""Crash trials, long form (`make crash`; not part of `make bench`).

1. 200 rounds of a child writing batches in durability mode "always" that is
   killed with SIGKILL at a random moment; after each kill the reopened
   collection must hold every acknowledged batch, whole, and nothing unwritten.
2. Four processes looping open / insert their own batch / close, retrying on
   the lock errors, while a fifth destroys and recreates another collection:
   every acknowledged batch present exactly once, no parse error anywhere.

The test suite runs the same trials shorter (tests/python/test_crash.py and
test_multiprocess.py); the logic lives in tests/python/crash_trials.py.

Usage: bench_crash.py [TRIALS [BATCHES_PER_WRITER]]
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))

from crash_trials import contention_trials, sigkill_trials  # noqa: E402


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    batches = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    root = tempfile.mkdtemp(prefix="tarn-crash-")
    try:
        def progress(trial, acked_total):
            if (trial + 1) % 20 == 0:
                print(f"  {trial + 1:>4} kills, {acked_total + 1} batches on disk", flush=True)

        print(f"SIGKILL trials: {trials} kills of a writer in mode 'always'", flush=True)
        s = sigkill_trials(os.path.join(root, "kill"), trials=trials, seed=20240607,
                           progress=progress)
        print(f"  passed: {s.trials} kills, {s.acked_batches} batches acknowledged, "
              f"{s.unacked_but_present} kills landed between a write and its "
              f"acknowledgement; {s.seconds:.1f} s", flush=True)

        print(f"contention: 4 writers x {batches} batches, one process recreating "
              f"another collection", flush=True)
        c = contention_trials(os.path.join(root, "turns"), writers=4, batches=batches, size=10)
        print(f"  passed: {c.acked} batches acknowledged ({c.failed} refused), "
              f"{c.retries} lock retries, {c.recreations} recreations; {c.seconds:.1f} s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
