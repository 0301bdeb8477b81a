"""Arrays that claim another DLPack device than NumPy's: the caller's host memory presented as lying on CPU
device ordinal 1, or on a CUDA device. The engine never reads them before its device checks."""

import ctypes

import numpy as np

KDL_CPU = 1
KDL_CUDA = 2


class _Device(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _Tensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", _Device), ("ndim", ctypes.c_int32), ("dtype", _DataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class _ManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", _Tensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]


_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

_DTYPE_CODES = {"i": 0, "u": 1, "f": 2}


class ForeignArray:
    """`array` exported through __dlpack__ as lying on (device_type, device_id)."""

    def __init__(self, array, device_id=1, device_type=KDL_CPU):
        self.array = np.ascontiguousarray(array)
        self.device = (device_type, device_id)
        self._shape = (ctypes.c_int64 * self.array.ndim)(*self.array.shape)
        self._managed = _ManagedTensor()
        tensor = self._managed.dl_tensor
        tensor.data = self.array.ctypes.data
        tensor.device = _Device(device_type, device_id)
        tensor.ndim = self.array.ndim
        tensor.dtype = _DataType(_DTYPE_CODES[self.array.dtype.kind], self.array.dtype.itemsize * 8, 1)
        tensor.shape = self._shape

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        return _capsule_new(ctypes.addressof(self._managed), b"dltensor", None)

    def __dlpack_device__(self):
        return self.device
