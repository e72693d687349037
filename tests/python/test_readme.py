"""Every Python block of README.md runs as written, so the documentation
cannot drift from the code. Paths under /tmp are moved into the test's own
directory."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)


def test_readme_has_python_blocks():
    assert BLOCKS, "README.md lost its Python examples"


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_block_runs(tmp_path, index):
    source = BLOCKS[index].replace("/tmp/", f"{tmp_path}/")
    run = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True,
                         cwd=tmp_path, timeout=120)
    assert run.returncode == 0, f"README block {index} failed:\n{source}\n{run.stderr}"
