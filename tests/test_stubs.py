"""The type stubs beside the extension modules and the annotations of the Python modules: stubtest
compares the stubs with the modules as built, mypy --strict checks the package, and a typed use of
the public API (typing_sample.py) passes mypy --strict as a user's code would, and runs."""
import os
import subprocess
import sys
from pathlib import Path

import brackwell
import typing_sample

# The staged package this interpreter imports, with the stubs that the build installed beside it.
STAGE = Path(brackwell.__file__).resolve().parents[1]


def run(module, *args, **env):
    result = subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True,
                            env={**os.environ, **env}, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


def test_stubs_match_the_built_modules():
    run("mypy.stubtest", "brackwell", MYPYPATH=str(STAGE))


def test_package_passes_mypy_strict():
    run("mypy", "--strict", "--cache-dir", os.devnull, str(STAGE / "brackwell"))


def test_typed_usage_passes_mypy_strict_through_py_typed():
    # No MYPYPATH: mypy finds the package on the import path only because py.typed marks it typed.
    run("mypy", "--strict", "--cache-dir", os.devnull, typing_sample.__file__)


def test_typed_usage_runs():
    typing_sample.main()
