// vantorix.core.communication: messages to the code editor through the
// product's native editor link, which owns the websocket.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "support/vtx.hpp"

namespace {

namespace py = pybind11;

// The native side is outside our control: its results are checked like an
// annotated return value.
[[noreturn]] void bad_result(const char* function, const char* expected, py::handle given) {
    vtx::raise(PyExc_TypeError, std::string("native ") + function + "() returned " + vtx::type_name(given) +
                                    " (expected " + expected + ")");
}

// Callers may run these on a thread the interpreter ends at exit: what lives
// across a call into Python is held in a vtx::Ref.
py::object send_message(py::handle message) {
    vtx::Ref<> text = vtx::call_method(message, vtx::name<"model_dump_json">());
    vtx::Ref<> send = vtx::global("native_send_message");
    vtx::call(send, {text.ptr()});
    return py::none();
}

py::object get_ws_port() {
    vtx::Ref<> native = vtx::global("native_get_ws_port");
    vtx::Ref<> port = vtx::call(native);
    if (port.is_none() || PyLong_CheckExact(port.ptr())) return port;
    if (!vtx::is_real_number(port.ptr())) bad_result("get_ws_port", "int | None", port);
    PyObject* number = PyNumber_Long(port.ptr());
    if (!number) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(number);
}

py::object set_ws_port(py::handle port) {
    vtx::Ref<> number = vtx::to_int(port, "port", true);
    vtx::Ref<> native = vtx::global("native_set_ws_port");
    vtx::call(native, {number.ptr()});
    return py::none();
}

py::object ping_server() {
    vtx::Ref<> native = vtx::global("native_ping_server");
    vtx::Ref<> alive = vtx::call(native);
    if (!(alive.is_none() || alive.ptr() == Py_True || alive.ptr() == Py_False))
        bad_result("ping_server", "bool | None", alive);
    return alive;
}

// A port from the environment is a default only: text that is not a base-10
// integer (or a port the native side refuses) leaves no port set.
void apply_env_port(py::handle env_port) {
    if (env_port.is_none() || PyUnicode_GET_LENGTH(env_port.ptr()) == 0) return;
    try {
        PyObject* number = PyNumber_Long(env_port.ptr());
        if (!number) throw py::error_already_set();
        vtx::global("native_set_ws_port")(py::reinterpret_steal<py::object>(number));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
}

}  // namespace

VTX_MODULE(communication, m) {
    vtx::bind_module(m);

    m.attr("contextlib") = py::module_::import("contextlib");
    m.attr("os") = py::module_::import("os");
    m.attr("typing") = py::module_::import("typing");
    py::object lazy_import = py::module_::import("vantorix.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("vtx_models") = lazy_import("vantorix.models");
    py::list native = lazy_import("vantorix.vantorix", "get_ws_port", "ping_server", "send_message", "set_ws_port");
    m.attr("native_get_ws_port") = native[0];
    m.attr("native_ping_server") = native[1];
    m.attr("native_send_message") = native[2];
    m.attr("native_set_ws_port") = native[3];

    py::object env_port = vtx::global("os").attr("environ").attr("get")("VTX_WS_PORT");
    m.attr("_env_ws_port") = env_port;
    m.attr("__all__") = py::list(py::make_tuple("send_message", "get_ws_port", "set_ws_port", "ping_server"));

    vtx::def(m, "send_message", "(message)", "Send a message to vscode.", &send_message, py::arg("message"));
    vtx::def(m, "get_ws_port", "()", "Get the websocket port.", &get_ws_port);
    vtx::def(m, "set_ws_port", "(port)", "Set the websocket port (from CLI --ws-port argument).", &set_ws_port,
             py::arg("port"));
    vtx::def(m, "ping_server", "()", "Ping the vscode websocket server to check if it's alive.", &ping_server);

    apply_env_port(env_port);
}
