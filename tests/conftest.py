import gc
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, settings

# Generated examples per property test: few enough for CI by default; pytest's
# --hypothesis-profile=thorough (which is applied after this file loads) for long searches.
settings.register_profile("ci", max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("thorough", max_examples=5000, deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.load_profile("ci")

# A leak of even one reference or memory block per call moves the counters by at least `repeat` in
# every round. The interpreter's own tables (specialised bytecode, interned names, dict resizes,
# pickle's caches) grow now and then while they settle, a few dozen references in some rounds: a round
# that grows by less than one per ten calls (and never less than LEAK_SLACK) passes, and up to
# LEAK_ROUNDS rounds are run. The type attribute cache, which holds a reference to every name it
# caches, takes thousands of calls to fill when an operation looks up many names on many types (as
# pickling does), so it is emptied before each count.
LEAK_REPEAT = 300
LEAK_SLACK = 10
LEAK_ROUNDS = 3


@pytest.fixture
def assert_no_leaks():
    """check(operation, exception=None, repeat=LEAK_REPEAT): under the debug interpreter, calls
    `operation` (which must raise `exception`, when given) many times and asserts that the total
    reference count and the number of allocated memory blocks come back to where they started."""
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference leak checks need a debug build of CPython")

    def run(operation, exception):
        if exception is None:
            operation()
            return
        try:
            operation()
        except exception:
            return
        raise AssertionError(f"{operation!r} did not raise {exception!r}")

    def check(operation, exception=None, repeat=LEAK_REPEAT):
        for _ in range(repeat):
            run(operation, exception)
        for _ in range(LEAK_ROUNDS):
            sys._clear_internal_caches()
            gc.collect()
            refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
            for _ in range(repeat):
                run(operation, exception)
            sys._clear_internal_caches()
            gc.collect()
            growth = sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks
            if max(growth) < max(LEAK_SLACK, repeat // 10):
                return
        pytest.fail(f"{repeat} calls leaked {growth[0]} references and {growth[1]} memory blocks")

    return check


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter of the same kind (PYTHONPATH inherited); returns stdout."""

    def run(script, *options):
        result = subprocess.run([sys.executable, *options, "-c", textwrap.dedent(script)],
                                capture_output=True, text=True, env=os.environ, timeout=120)
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run
