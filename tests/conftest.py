import gc
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def assert_no_leaks():
    """Checks that an operation, or its error path, leaves no references or memory blocks behind.

    After a warm-up the operation runs a few hundred times; a leak of even one reference per call
    shows up as a growth of at least that many. The few references and blocks that the measurement
    itself creates are the only slack allowed.
    """
    if not hasattr(sys, "gettotalrefcount"):
        pytest.skip("reference counts need the debug interpreter")

    def run(operation, exception):
        if exception is None:
            operation()
            return
        try:
            operation()
        except exception:
            return
        raise AssertionError(f"{operation!r} did not raise {exception.__name__}")

    def check(operation, exception=None, rounds=300):
        for _ in range(20):
            run(operation, exception)
        gc.collect()
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(rounds):
            run(operation, exception)
        gc.collect()
        assert sys.gettotalrefcount() - refs < 10
        assert sys.getallocatedblocks() - blocks < 10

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
