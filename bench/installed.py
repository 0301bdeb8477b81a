"""The benchmarks' own set-up: a library they compare with, installed from PyPI into the running environment
when it is missing (never by the tests)."""

import importlib
import subprocess
import sys


def import_or_install(module: str, package: str):
    """Module `module`, installing PyPI's `package` first if it cannot be imported."""
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", package])
        importlib.invalidate_caches()
        return importlib.import_module(module)
