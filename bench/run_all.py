"""Runs every benchmark of this folder in turn (each prints its own table and
saves its figures under results/), then draws the plots. The crash trials
(bench_crash.py) are not benchmarks and run under `make crash`."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
failed = 0
for script in sorted(here.glob("bench_*.py")):
    if script.name == "bench_crash.py":
        continue
    print(f"== {script.name}", flush=True)
    failed |= subprocess.call([sys.executable, str(script)])
failed |= subprocess.call([sys.executable, str(here / "plots.py")])
sys.exit(failed)
