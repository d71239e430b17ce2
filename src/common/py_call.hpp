#pragma once
// Calling Python from native code on any thread of the program's, so that the interpreter's end
// never unwinds the package's frames. Once Python finalizes, 3.11 to 3.13 end a thread where it
// takes the GIL back, by unwinding it: inside a callback, a picture decoder, numpy on a whole
// array or the model runtime's Python API, which all may give the GIL up while they work, as may
// any Python code. Unwinding on through the package's frames would release Python objects
// without the GIL. A thread so ended inside a call made here is held there for good instead, as
// Python 3.14 holds it. Used wherever such a call may take a while.
#include <utility>

#include <pybind11/pybind11.h>

namespace vt {

// callable(*args, **kwargs) (kwargs may be null). GIL held; throws error_already_set as a
// pybind11 call does.
pybind11::object call_python_with(pybind11::handle callable, const pybind11::tuple& args,
                                  const pybind11::dict* kwargs = nullptr);

// callable(args...), positional arguments only.
template <class... Args>
pybind11::object call_python(pybind11::handle callable, Args&&... args) {
  return call_python_with(callable, pybind11::make_tuple(std::forward<Args>(args)...));
}

// getattr(object, name), for an attribute that may run Python code (a property), with the same care.
pybind11::object python_attr(pybind11::handle object, const char* name);

}  // namespace vt
