// SPDX-License-Identifier: MIT
// brindlex._strip: the engine for Python. strip_markup takes any C-contiguous
// buffer (bytes, bytearray, memoryview, array...) and returns the text as
// bytes. The GIL is released while the engine reads the buffer, so threads
// convert in parallel; it is held only to look at the argument and to copy
// the text into the bytes object returned. A call maps no fresh memory once
// the process has made a text as large: the engine's large buffers are
// kept for reuse (include/brindlex/text.h), and the bytes object comes
// from the C library's heap.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <string_view>

#include <brindlex/strip.h>

namespace py = pybind11;

namespace {

// Holds a buffer exported by an object for as long as the view lives.
class BufferView {
 public:
  explicit BufferView(PyObject* object) {
    if (!PyObject_CheckBuffer(object)) {
      throw py::type_error(std::string("a bytes-like object is required, not '") +
                           Py_TYPE(object)->tp_name + "'");
    }
    // PyBUF_SIMPLE asks for the bytes as one contiguous block; an exporter
    // that cannot give that (a strided memoryview) refuses.
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw py::type_error("a C-contiguous bytes-like object is required");
    }
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { PyBuffer_Release(&view_); }

  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

py::bytes strip_markup(py::object data, int64_t max_length) {
  if (max_length < 0 || max_length > brindlex::kMaxTextLength) {
    throw py::value_error("max_length must lie in 0..2147483647");
  }
  const BufferView view(data.ptr());
  brindlex::StripResult result;
  {
    // The engine reads the buffer where it lies; the exporter keeps it
    // alive (and a bytearray its size) until the view is released.
    py::gil_scoped_release unlocked;
    result = brindlex::strip_markup(view.bytes(), static_cast<int32_t>(max_length));
  }
  switch (result.status) {
    case brindlex::StripStatus::kOk:
      break;
    case brindlex::StripStatus::kOutOfMemory:
      throw std::bad_alloc();  // pybind11 raises MemoryError
    case brindlex::StripStatus::kTooLong:
      throw py::value_error(view.bytes().size() > static_cast<size_t>(brindlex::kMaxTextLength)
                                ? "document longer than 2147483647 bytes"
                                : "text longer than max_length bytes");
  }
  // Not py::bytes(data, size), which turns Python's MemoryError into a
  // RuntimeError when the bytes object cannot be had.
  const std::string_view text = result.text.view();
  PyObject* bytes = PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (bytes == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

}  // namespace

PYBIND11_MODULE(_strip, module) {
  module.doc() = "The brindlex engine: HTML bytes to plain text bytes.";
  module.def("strip_markup", &strip_markup, py::arg("data"),
             py::arg("max_length") = static_cast<int64_t>(brindlex::kMaxTextLength),
             R"(strip_markup(data, max_length=2147483647) -> bytes

The plain text of an HTML document, byte for byte the C++ strip_markup's:
every line end CR LF, no line end added after the text.

data: any bytes-like object (bytes, bytearray, memoryview, ...), read as
bytes. Raises TypeError for anything else, ValueError when the text would be
longer than max_length (never a shortened text) and MemoryError when memory
runs out. The GIL is released while the text is made. The engine's buffers
of 256 KiB and more are kept for the next calls of the process (up to 4 of
them and 64 MiB in all), so that converting page after page writes into
memory already in place.)");
  module.attr("max_text_length") = brindlex::kMaxTextLength;
  module.attr("__version__") = BRINDLEX_VERSION;
}
