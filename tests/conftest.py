import gc
import sys

import pytest

LEAK_ROUNDS = 3


@pytest.fixture
def assert_no_leak():
    """Under python3.14-dbg: runs `operation` `runs` times after `warmup` runs and asserts that the total
    reference count and the number of allocated blocks come back to where they started. Given exception
    types in `expected`, every run must raise one of them."""
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference counts need the debug interpreter")

    def run(operation, expected):
        if not expected:
            operation()
            return
        try:
            operation()
        except expected:
            return
        raise AssertionError(f"{operation!r} did not raise {expected!r}")

    def check(operation, *expected, runs=300, warmup=10):
        for _ in range(warmup):
            run(operation, expected)
        # Some caches fill late (pickle's lookups among them) and a first round may see their one-off
        # allocations; a leak shows up in every round.
        for _ in range(LEAK_ROUNDS):
            gc.collect()
            refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
            for _ in range(runs):
                run(operation, expected)
            gc.collect()
            # The measurement's own locals (refs, blocks) account for a few references and blocks; a
            # leak of even one reference per run shows up `runs` times over.
            growth = sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks
            if max(growth) <= 4:
                return
        pytest.fail(f"{runs} runs leaked {growth[0]} references and {growth[1]} memory blocks")

    return check
