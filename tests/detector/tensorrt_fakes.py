"""Stand-ins for the TensorRT runtime and the PyCUDA bindings, installed into sys.modules.

Device memory is host memory keyed by address. The fake engine reads its input buffer and
writes `rows` into its output buffer, with the score column raised by the input's mean, so a
detector's result shows that its input really went through the device buffers.
"""

import itertools
import threading
import time
import types

import numpy as np

ENGINE_MAGIC = b"FAKE-TRT-ENGINE"


class Config:
    def __init__(self, height=320, width=320):
        self.input_shape = (1, 3, height, width)
        self.output_shape = (1, 50, 5)
        self.input_dtype = "FLOAT"
        self.output_dtype = "FLOAT"
        self.named_tensors = True
        self.calls = ["execute_async_v3", "execute_async_v2", "execute_async"]
        self.result = True
        self.rows = np.zeros((50, 5), np.float32)
        self.stream_fails = False
        self.execute_delay = 0.0


class State:
    def __init__(self, config):
        self.config = config
        self.memory = {}
        self.freed = []
        self.synchronized = 0
        self.addresses = {}
        self.used_calls = []
        self.pushed_threads = []
        self.active = 0
        self.max_active = 0
        self.lock = threading.Lock()
        self.next_address = itertools.count(0x1000, 0x100000)


class DeviceAllocation:
    def __init__(self, state, size):
        self.state, self.size = state, size
        self.address = next(state.next_address)
        state.memory[self.address] = np.zeros(size, np.uint8)

    def __int__(self):
        return self.address

    def free(self):
        self.state.freed.append(self.size)


class Stream:
    handle = 0xBEEF

    def __init__(self, state):
        self.state = state

    def synchronize(self):
        self.state.synchronized += 1


class Context:
    def __init__(self, state, engine):
        self.state, self.engine = state, engine

    def set_tensor_address(self, name, address):
        self.state.addresses[name] = address

    def _execute(self, name, input_address, output_address):
        state, config = self.state, self.state.config
        with state.lock:
            state.active += 1
            state.max_active = max(state.max_active, state.active)
        time.sleep(config.execute_delay)
        state.used_calls.append(name)
        tensor = state.memory[input_address].view(np.float32)
        out = config.rows.copy()
        out[:, 4] += np.float32(tensor.mean())
        state.memory[output_address][:] = out.reshape(-1).view(np.uint8)
        with state.lock:
            state.active -= 1
        return config.result

    def __getattr__(self, name):
        config = self.state.config
        if name not in config.calls:
            raise AttributeError(name)
        if name == "execute_async_v3":
            def v3(stream_handle):
                assert stream_handle == Stream.handle
                return self._execute(name, self.state.addresses["images"], self.state.addresses["output0"])
            return v3

        def with_bindings(*, bindings, stream_handle, batch_size=None):
            assert stream_handle == Stream.handle
            return self._execute(name, bindings[0], bindings[1])
        return with_bindings


class Engine:
    def __init__(self, state):
        self.state = state

    def __getattr__(self, name):
        config = self.state.config
        tensors = {"images": ("INPUT", config.input_shape, config.input_dtype),
                   "output0": ("OUTPUT", config.output_shape, config.output_dtype)}
        names = list(tensors)
        if config.named_tensors:
            named = {
                "num_io_tensors": len(names),
                "get_tensor_name": lambda i: names[i],
                "get_tensor_mode": lambda n: getattr(TensorIOMode, tensors[n][0]),
                "get_tensor_shape": lambda n: tensors[n][1],
                "get_tensor_dtype": lambda n: getattr(DataType, tensors[n][2]),
            }
            if name in named:
                return named[name]
        raise AttributeError(name)

    def create_execution_context(self):
        return Context(self.state, self)


class TensorIOMode:
    INPUT = "TensorIOMode.INPUT"
    OUTPUT = "TensorIOMode.OUTPUT"


class DataType:
    FLOAT = "DataType.FLOAT"
    HALF = "DataType.HALF"


def install(monkeypatch, config):
    """Puts fake `tensorrt`, `pycuda`, `pycuda.driver` and `pycuda.autoinit` into sys.modules."""
    import sys

    state = State(config)

    class Logger:
        WARNING = "WARNING"

        def __init__(self, severity):
            self.severity = severity

    class Runtime:
        def __init__(self, logger):
            assert logger.severity == Logger.WARNING

        def deserialize_cuda_engine(self, data):
            return Engine(state) if bytes(data).startswith(ENGINE_MAGIC) else None

    trt = types.ModuleType("tensorrt")
    trt.Logger, trt.Runtime, trt.TensorIOMode, trt.DataType = Logger, Runtime, TensorIOMode, DataType

    def stream():
        if config.stream_fails:
            raise RuntimeError("cannot create stream")
        return Stream(state)

    def htod(dst, src, stream):
        data = np.ascontiguousarray(src).reshape(-1).view(np.uint8)
        assert data.size == dst.size, "input copy does not fit the device buffer"
        state.memory[int(dst)][:] = data

    def dtoh(dst, src, stream):
        dst.reshape(-1).view(np.uint8)[:] = state.memory[int(src)][: dst.nbytes]

    driver = types.ModuleType("pycuda.driver")
    driver.mem_alloc = lambda size: DeviceAllocation(state, size)
    driver.Stream = stream
    driver.memcpy_htod_async = htod
    driver.memcpy_dtoh_async = dtoh

    class CudaContext:
        def push(self):
            state.pushed_threads.append(threading.get_ident())

        @staticmethod
        def pop():
            pass

    autoinit = types.ModuleType("pycuda.autoinit")
    autoinit.context = CudaContext()
    pycuda = types.ModuleType("pycuda")
    pycuda.driver, pycuda.autoinit = driver, autoinit
    for name, module in [("tensorrt", trt), ("pycuda", pycuda), ("pycuda.driver", driver), ("pycuda.autoinit", autoinit)]:
        monkeypatch.setitem(sys.modules, name, module)
    return state
