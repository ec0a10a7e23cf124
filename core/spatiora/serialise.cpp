// Serialisation: records as plain mappings, the scene as JSON text, and
// NumPy arrays as base64 buffers.

#include "spatiora/spatiora.hpp"

#include <pybind11/numpy.h>

namespace spatiora {

namespace {

bool empty_container(py::handle v) {
    PyObject* o = v.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return PyObject_Length(o) == 0;
    return false;
}

}  // namespace

py::object parser_asdict(py::object self, py::object obj) {
    vtx::Depth depth(" while converting to a dictionary");
    if (vtx::truthy(vtx::global<"is_dataclass">()(obj))) {
        py::dict out;
        py::object fields = vtx::global<"fields">()(obj);
        for (py::handle f : vtx::to_list(fields)) {
            py::object name = f.attr("name");
            py::object value = obj.attr(name);
            if (empty_container(value)) continue;
            out[name] = self.attr("asdict")(value);
        }
        return out;
    }
    if (vtx::hasattr(obj, "to_dict")) return obj.attr("to_dict")();
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (py::handle item : vtx::to_list(obj)) out.append(self.attr("asdict")(item));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = self.attr("asdict")(item.second);
        return out;
    }
    return obj;
}

py::str parser_create_json(py::object self, py::object data) {
    py::object orjson = vtx::global<"orjson">();
    py::object options = orjson.attr("OPT_INDENT_2") | orjson.attr("OPT_SERIALIZE_NUMPY") |
                         orjson.attr("OPT_NON_STR_KEYS");
    // orjson matches keyword names by identity with its interned ones: pass them by position.
    py::object text = orjson.attr("dumps")(self.attr("asdict")(data), vtx::global<"shared">().attr("none"), options);
    return text.attr("decode")("utf-8");
}

namespace {

// The buffer object of an array's bytes, encoded by the module's `base64`.
py::dict buffer_dict(py::object shape, py::object dtype, py::handle data) {
    py::object encoded = vtx::global<"base64">().attr(vtx::name<"b64encode">())(data);
    py::dict out;
    out["shape"] = shape;
    out["dtype"] = dtype;
    out["buffer"] = encoded.attr(vtx::name<"decode">())(py::handle(vtx::name<"ascii">()));
    out["codec"] = "b64";
    return out;
}

// The dtype name of a plain C-contiguous array of float32 or float64, with
// its element count; null for anything else.
const char* plain_float_type(py::handle array, Py_ssize_t& count) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        // NumPy refuses a view of a non-contiguous array: copied by the caller
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    const char* type = nullptr;
    if (view.format && std::strcmp(view.format, "f") == 0 && view.itemsize == 4) type = "float32";
    if (view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == 8) type = "float64";
    if (type) count = view.len / view.itemsize;
    PyBuffer_Release(&view);
    return type;
}

py::dict buffer_object(py::handle array, py::handle ndarray) {
    // A plain C-contiguous array of floats: its buffer says everything needed.
    if (Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr())) {
        Py_ssize_t count = 0;
        if (const char* type = plain_float_type(array, count))
            return buffer_dict(py::make_tuple(count), py::str(type), array);
    }
    py::object flat = py::reinterpret_borrow<py::object>(array);
    if (!vtx::truthy(flat.attr("flags")["C_CONTIGUOUS"])) flat = vtx::global<"np">().attr("ascontiguousarray")(flat);
    flat = flat.attr("ravel")();
    return buffer_dict(flat.attr("shape"), py::str(flat.attr("dtype")), flat);
}

py::object walk_buffers(py::handle obj, py::handle ndarray) {
    vtx::Depth depth(" while encoding buffers");
    if (vtx::is_instance(obj, ndarray)) return buffer_object(obj, ndarray);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (py::handle item : vtx::to_list(obj)) out.append(walk_buffers(item, ndarray));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = walk_buffers(item.second, ndarray);
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

py::object numpy_to_buffer_json(py::object value) {
    // The converted scene is one big acyclic tree of new containers.
    vtx::CollectorPause pause;
    py::object result = walk_buffers(value, vtx::global<"np">().attr("ndarray"));
    if (!result.is_none() && !PyDict_Check(result.ptr()))
        vtx::raise(PyExc_TypeError, "Expected dict, got " + vtx::type_name(result));
    return result;
}
}  // namespace spatiora
