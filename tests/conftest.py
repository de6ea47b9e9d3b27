import gc
import sys

import pytest

# One-off allocations after the warm-up (specialised bytecode, interned names) may move the counters
# a little; a leak of even one reference or block per call moves them by at least LEAK_REPEAT.
LEAK_REPEAT = 300
LEAK_SLACK = 10


def _run(operation, expected):
    if not expected:
        operation()
        return
    try:
        operation()
    except expected:
        return
    raise AssertionError(f"{operation!r} did not raise {expected!r}")


@pytest.fixture
def assert_no_leaks():
    """check(operation, *expected): under the debug interpreter, calls `operation` (which must raise
    one of `expected`, when given) many times and asserts that the total reference count and the
    number of allocated memory blocks come back to where they started."""
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference leak checks need a debug build of CPython")

    def check(operation, *expected):
        for _ in range(50):
            _run(operation, expected)
        gc.collect()
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(LEAK_REPEAT):
            _run(operation, expected)
        gc.collect()
        assert sys.gettotalrefcount() - refs < LEAK_SLACK, "references leaked"
        assert sys.getallocatedblocks() - blocks < LEAK_SLACK, "memory blocks leaked"

    return check
