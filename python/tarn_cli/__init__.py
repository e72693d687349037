"""Command-line inspector for tarn collections (the `tarn` console script)."""
from tarn_cli.cli import main

__all__ = ["main"]
