import gc
import sys

import pytest


@pytest.fixture
def assert_no_leak():
    """Under python3.14-dbg: after `warmup` runs of `operation`, measures `rounds` rounds of `runs` runs
    each, and asserts that in at least one round the total reference count and the allocated blocks
    grew by less than `allowance` (default: one per ten runs).

    The operations are deterministic, so a leak adds at least one reference in every run of every
    round. The interpreter's own tables (interned strings, dict resizes, pickle's caches) grow now and
    then while they settle: a few dozen references in some rounds, never one per run in all of them."""
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference counts need the debug interpreter")

    def check(operation, runs=300, warmup=30, rounds=3, allowance=None):
        allowance = runs // 10 if allowance is None else allowance
        for _ in range(warmup):
            operation()
        growth = []
        for _ in range(rounds):
            gc.collect()
            refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
            for _ in range(runs):
                operation()
            gc.collect()
            growth.append((sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks))
        assert min(refs for refs, _ in growth) < allowance, growth
        assert min(blocks for _, blocks in growth) < allowance, growth

    return check
