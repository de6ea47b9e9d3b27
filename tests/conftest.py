import gc
import sys

import pytest


@pytest.fixture
def assert_no_leak():
    """Under python3.14-dbg: runs `operation` `runs` times after `warmup` runs and asserts that the total
    reference count and the number of allocated blocks come back to where they started."""
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference counts need the debug interpreter")

    def check(operation, runs=300, warmup=10):
        for _ in range(warmup):
            operation()
        gc.collect()
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(runs):
            operation()
        gc.collect()
        # The measurement's own locals (refs, blocks) account for a few references and blocks; a leak
        # of even one reference per run shows up `runs` times over.
        assert sys.gettotalrefcount() - refs <= 4
        assert sys.getallocatedblocks() - blocks <= 4

    return check
