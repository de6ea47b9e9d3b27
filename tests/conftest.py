import gc
import sys

import pytest

# A leak of even one reference or memory block per call moves the counters by at least LEAK_REPEAT in
# every round. Caches that fill late (specialised bytecode, interned names, pickle's lookups) make a
# few one-off allocations, so a round within LEAK_SLACK passes, and up to LEAK_ROUNDS rounds are run.
LEAK_REPEAT = 300
LEAK_SLACK = 10
LEAK_ROUNDS = 3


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
        for _ in range(LEAK_REPEAT):
            _run(operation, expected)
        for _ in range(LEAK_ROUNDS):
            gc.collect()
            refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
            for _ in range(LEAK_REPEAT):
                _run(operation, expected)
            gc.collect()
            growth = sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks
            if max(growth) < LEAK_SLACK:
                return
        pytest.fail(f"{LEAK_REPEAT} calls leaked {growth[0]} references and {growth[1]} memory blocks")

    return check
