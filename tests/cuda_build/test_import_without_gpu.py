"""The CUDA build's module on a machine without a GPU or driver: it imports, and building an engine raises
RuntimeError with the CUDA runtime's own text instead of crashing.

KORVEX_CUDA_MODULE_DIR names the directory holding the CUDA-built korvex_module (build/cuda/src/bindings).
Each engine is built in a child process, so that a crash shows as a failed test, not a lost test session.
"""

import ctypes
import os
import pathlib
import subprocess
import sys

import pytest

MODULE_DIR_VARIABLE = "KORVEX_CUDA_MODULE_DIR"

K_DL_CUDA = 2
K_DL_UINT = 1
K_DL_FLOAT = 2


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class DLManagedTensor(ctypes.Structure):
    pass


DELETER = ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor))
DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]

ctypes.pythonapi.PyCapsule_New.restype = ctypes.py_object
ctypes.pythonapi.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


@DELETER
def release_nothing(_tensor):
    """The fake array's memory belongs to its Python object."""


class FakeCudaArray:
    """A C-contiguous DLPack array that claims to live on CUDA device 0. Its data is host memory, which a
    runtime without a device never reaches."""

    def __init__(self, shape, dtype_code):
        count = 1
        for extent in shape:
            count *= extent
        self.data = (ctypes.c_uint32 * count)()
        self.shape = (ctypes.c_int64 * len(shape))(*shape)
        strides = [1] * len(shape)
        for axis in range(len(shape) - 2, -1, -1):
            strides[axis] = strides[axis + 1] * shape[axis + 1]
        self.strides = (ctypes.c_int64 * len(shape))(*strides)
        tensor = DLTensor(ctypes.cast(self.data, ctypes.c_void_p), DLDevice(K_DL_CUDA, 0), len(shape),
                          DLDataType(dtype_code, 32, 1), self.shape, self.strides, 0)
        self.managed = DLManagedTensor(tensor, None, release_nothing)

    def __dlpack_device__(self):
        return (K_DL_CUDA, 0)

    def __dlpack__(self, **_options):
        return ctypes.pythonapi.PyCapsule_New(ctypes.addressof(self.managed), b"dltensor", None)


def float_array(*shape):
    return FakeCudaArray(shape, K_DL_FLOAT)


def build_engine(korvex_module, kind):
    """Builds one kind of engine from fake CUDA arrays of 40 primitives (more than one leaf cluster)."""
    engine = korvex_module.KorvexEngine
    if kind == "triangles":
        return engine(float_array(40, 3, 3))
    if kind == "mesh":
        return engine(float_array(40, 3), FakeCudaArray((40, 3), K_DL_UINT))
    if kind == "points":
        return engine(float_array(40, 3), float_array(40, 3))
    if kind == "solved normals":
        return engine.solve_normals(float_array(40, 3), float_array(8, 3), float_array(8))
    raise ValueError(kind)


@pytest.fixture(scope="module")
def module_dir():
    directory = os.environ.get(MODULE_DIR_VARIABLE)
    if not directory:
        pytest.skip(f"{MODULE_DIR_VARIABLE} is not set: no CUDA-built korvex_module to test")
    if pathlib.Path("/dev/nvidiactl").exists():
        pytest.skip("this machine has a GPU driver; these tests are for machines without one")
    return directory


def run_child(module_dir, *arguments):
    return subprocess.run([sys.executable, __file__, module_dir, *arguments], capture_output=True, text=True,
                          timeout=120)


def test_import_loads_the_cuda_built_module(module_dir):
    child = run_child(module_dir)
    assert child.returncode == 0, child.stderr
    loaded_from = pathlib.Path(child.stdout.strip())
    assert loaded_from.parent.resolve() == pathlib.Path(module_dir).resolve()


@pytest.mark.parametrize("kind", ["triangles", "mesh", "points", "solved normals"])
def test_building_an_engine_raises_the_runtime_error(module_dir, kind):
    child = run_child(module_dir, kind)
    assert child.returncode == 0, f"the process died (status {child.returncode}): {child.stderr}"
    exception_type, _, message = child.stdout.strip().splitlines()[-1].partition(": ")
    assert exception_type == "RuntimeError", child.stdout
    assert message, "the runtime's text is missing"
    assert "CUDA Runtime Error" not in child.stderr, f"runtime calls failed before the error was raised: {child.stderr}"


def main(module_dir, kind=None):
    """Child process: prints where the module was loaded from, or how building `kind` ended."""
    sys.path.insert(0, module_dir)
    import korvex_module

    if kind is None:
        print(korvex_module.__file__)
        return
    try:
        build_engine(korvex_module, kind)
        print("built: no error")
    except Exception as error:  # noqa: BLE001 (the parent judges the exception type)
        print(f"{type(error).__name__}: {error}")


if __name__ == "__main__":
    main(*sys.argv[1:])
