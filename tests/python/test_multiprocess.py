"""Processes taking turns on one collection through the cross-process lock,
while another destroys and recreates a second collection beside it. The same
trials run longer under `make crash`."""
from crash_trials import contention_trials


def test_writers_taking_turns_keep_every_acknowledged_batch_once(tmp_path):
    summary = contention_trials(str(tmp_path), writers=4, batches=12, size=10)
    # With no kills every insert is acknowledged.
    assert summary.failed == 0
    assert summary.acked == 4 * 12
    assert summary.recreations > 0
