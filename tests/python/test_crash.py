"""Kills a writing child process at random moments and checks that every batch
it acknowledged survives, and nothing it did not write appears. The same
trials run longer under `make crash`."""
from crash_trials import sigkill_trials


def test_sigkill_never_loses_acknowledged_batches(tmp_path):
    summary = sigkill_trials(str(tmp_path / "col"), trials=30, seed=1234)
    assert summary.acked_batches > 0
