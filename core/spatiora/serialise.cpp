// Serialisation: records as plain mappings, the scene as JSON text, and
// NumPy arrays as base64 buffers.

#include "spatiora/spatiora.hpp"

namespace spatiora {

namespace {

// Only lists, tuples and dicts count. Empty strings, sets, arrays and other sized objects return
// false and are kept.
bool empty_container(py::handle v) {
    PyObject* o = v.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return PyObject_Length(o) == 0;
    return false;
}

}  // namespace

// Recursion goes through self.asdict rather than calling this function directly, so an override on
// the parser applies at every level. Depth names the step in its message when the nesting runs too
// deep.
PyObject* parser_asdict(py::handle self, py::handle obj) {
    vtx::Depth depth(" while converting to a dictionary");
    if (vtx::truthy(vtx::call(vtx::global<"is_dataclass">(), {obj.ptr()}))) {
        Ref<py::dict> out;
        Ref<> fields = vtx::call(vtx::global<"fields">(), {obj.ptr()});
        for (py::handle f : vtx::to_list(fields)) {
            Ref<> name = vtx::attr<"name">(f);
            Ref<> value = vtx::attr_of(obj, name.ptr());
            // A field holding [] or {} is left out of the mapping altogether, while a None field
            // or a zero is kept.
            if (empty_container(value)) continue;
            set_item(out, name, vtx::call_method(self, vtx::name<"asdict">(), {value.ptr()}));
        }
        return handed(out);
    }
    // This check comes after the dataclass test, so a dataclass's own to_dict is never used. Dict
    // keys below are copied unconverted.
    if (vtx::hasattr(obj, vtx::name<"to_dict">())) return handed(vtx::call_method(obj, vtx::name<"to_dict">()));
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        Ref<py::list> out;
        for (py::handle item : vtx::to_list(obj))
            append(out, vtx::call_method(self, vtx::name<"asdict">(), {item.ptr()}));
        return handed(out);
    }
    if (PyDict_Check(obj.ptr())) {
        Ref<py::dict> out;
        Ref<py::dict> given = Ref<py::dict>::borrow(obj.ptr());
        for (auto item : given)
            set_item(out, item.first, vtx::call_method(self, vtx::name<"asdict">(), {item.second.ptr()}));
        return handed(out);
    }
    return handed(Ref<>::borrow(obj.ptr()));
}

PyObject* parser_create_json(py::handle self, py::handle data) {
    Ref<> orjson = vtx::global<"orjson">();
    Ref<> indent = vtx::attr<"OPT_INDENT_2">(orjson), numpy = vtx::attr<"OPT_SERIALIZE_NUMPY">(orjson);
    // orjson takes its options as one integer, so the three flags are combined with bitwise or:
    // indent by two, NumPy arrays, and keys that are not strings.
    Ref<> some = vtx::steal(PyNumber_Or(indent.ptr(), numpy.ptr()));
    Ref<> options = vtx::steal(PyNumber_Or(some.ptr(), vtx::attr<"OPT_NON_STR_KEYS">(orjson).ptr()));
    Ref<> plain = vtx::call_method(self, vtx::name<"asdict">(), {data.ptr()});
    // shared.none goes in the second position, orjson's `default` slot.
    Ref<> none = vtx::attr<"none">(vtx::global<"shared">());
    // orjson matches keyword names by identity with its interned ones: pass them by position.
    Ref<> text = vtx::call_method(orjson, vtx::name<"dumps">(), {plain.ptr(), none.ptr(), options.ptr()});
    // orjson.dumps returns bytes, so decoding normally yields str. str_of covers any other result.
    Ref<> decoded = vtx::call_method(text, vtx::name<"decode">(), {vtx::name<"utf-8">()});
    if (PyUnicode_Check(decoded.ptr())) return handed(decoded);
    return handed(vtx::str_of(decoded));
}

namespace {

// The buffer object of an array's bytes, encoded by the module's `base64`.
Ref<py::dict> buffer_dict(py::handle shape, py::handle dtype, py::handle data) {
    // b64encode reads the array's bytes through the buffer protocol, and the ASCII text keeps the
    // result JSON-safe. The codec key is always "b64".
    Ref<> encoded = vtx::call_method(vtx::global<"base64">(), vtx::name<"b64encode">(), {data.ptr()});
    Ref<py::dict> out;
    put<"shape">(out, shape);
    put<"dtype">(out, dtype);
    put<"buffer">(out, vtx::call_method(encoded, vtx::name<"decode">(), {vtx::name<"ascii">()}));
    put<"codec">(out, vtx::name<"b64">());
    return out;
}

// The dtype name of a plain C-contiguous array of float32 or float64, with
// its element count; null for anything else.
const char* plain_float_type(py::handle array, Py_ssize_t& count) {
    Py_buffer view;
    // Any error other than ValueError or BufferError propagates. Those two mean the array is not
    // plain, and the caller falls back.
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
        // NumPy refuses a view of a non-contiguous array: copied by the caller
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_BufferError))
            throw py::error_already_set();
        PyErr_Clear();
        return nullptr;
    }
    const char* type = nullptr;
    // The format must be exactly "f" or "d", so a format with a byte-order prefix such as "<f"
    // falls to the general path.
    if (view.format && std::strcmp(view.format, "f") == 0 && view.itemsize == 4) type = "float32";
    if (view.format && std::strcmp(view.format, "d") == 0 && view.itemsize == 8) type = "float64";
    // The count is the total element count: a 3 x 2 float32 array has len 24 bytes and itemsize 4,
    // giving 6. Its shape is then written flat as (6,).
    if (type) count = view.len / view.itemsize;
    PyBuffer_Release(&view);
    return type;
}

Ref<py::dict> buffer_object(py::handle array, py::handle ndarray) {
    // A plain C-contiguous array of floats: its buffer says everything needed.
    if (Py_TYPE(array.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr())) {
        Py_ssize_t count = 0;
        if (const char* type = plain_float_type(array, count)) {
            return buffer_dict(vtx::tuple_of(count), vtx::text(type), array);
        }
    }
    Ref<> flat = Ref<>::borrow(array.ptr());
    Ref<> flags = vtx::attr<"flags">(flat);
    // A non-contiguous array is copied contiguous first, so that ravel yields one flat buffer with
    // shape (n,).
    if (!vtx::truthy(vtx::item(flags, vtx::name<"C_CONTIGUOUS">())))
        flat = vtx::call_method(vtx::global<"np">(), vtx::name<"ascontiguousarray">(), {flat.ptr()});
    flat = vtx::call_method(flat, vtx::name<"ravel">());
    Ref<> shape = vtx::attr<"shape">(flat);
    return buffer_dict(shape, vtx::str_of(vtx::attr<"dtype">(flat)), flat);
}

// Plain containers only, as asdict produces them: dataclasses and to_dict objects are returned
// unchanged. Lists and tuples both become lists.
Ref<> walk_buffers(py::handle obj, py::handle ndarray) {
    vtx::Depth depth(" while encoding buffers");
    // is_instance also accepts ndarray subclasses, which take the general path in buffer_object.
    if (vtx::is_instance(obj, ndarray)) return buffer_object(obj, ndarray);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        Ref<py::list> out;
        for (py::handle item : vtx::to_list(obj)) append(out, walk_buffers(item, ndarray));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        Ref<py::dict> out;
        Ref<py::dict> given = Ref<py::dict>::borrow(obj.ptr());
        for (auto item : given) set_item(out, item.first, walk_buffers(item.second, ndarray));
        return out;
    }
    return Ref<>::borrow(obj.ptr());
}

}  // namespace

PyObject* numpy_to_buffer_json(py::handle value) {
    // The converted scene is one big acyclic tree of new containers.
    vtx::CollectorPause pause;
    Ref<> result = walk_buffers(value, vtx::attr<"ndarray">(vtx::global<"np">()));
    // The top-level value must be a dict or None, so passing a top-level list raises TypeError
    // here.
    if (!result.is_none() && !PyDict_Check(result.ptr()))
        vtx::raise(PyExc_TypeError, "Expected dict, got " + vtx::type_name(result));
    return handed(result);
}
}  // namespace spatiora
