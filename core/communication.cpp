// vantorix.core.communication: messages to the code editor through the
// product's native editor link, which owns the websocket.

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
vtx::Ref<> send_message(py::handle message) {
    vtx::Ref<> text = vtx::call_method(message, vtx::name<"model_dump_json">());
    vtx::Ref<> send = vtx::global("native_send_message");
    vtx::call(send, {text.ptr()});
    return vtx::none();
}

vtx::Ref<> get_ws_port() {
    vtx::Ref<> native = vtx::global("native_get_ws_port");
    vtx::Ref<> port = vtx::call(native);
    if (port.is_none() || PyLong_CheckExact(port.ptr())) return port;
    if (!vtx::is_real_number(port.ptr())) bad_result("get_ws_port", "int | None", port);
    return vtx::steal(PyNumber_Long(port.ptr()));
}

vtx::Ref<> set_ws_port(py::handle port) {
    vtx::Ref<> number = vtx::to_int(port, "port", true);
    vtx::Ref<> native = vtx::global("native_set_ws_port");
    vtx::call(native, {number.ptr()});
    return vtx::none();
}

vtx::Ref<> ping_server() {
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
    vtx::Ref<> error = vtx::error_from([&] {
        vtx::Ref<> number = vtx::steal(PyNumber_Long(env_port.ptr()));
        vtx::Ref<> native = vtx::global("native_set_ws_port");
        vtx::call(native, {number.ptr()});
    });
    if (error && !vtx::matches(error, PyExc_ValueError)) vtx::reraise(error);
}

}  // namespace

VTX_MODULE(communication, m) {
    vtx::bind_module(m);

    m.attr("contextlib") = vtx::import("contextlib");
    m.attr("os") = vtx::import("os");
    m.attr("typing") = vtx::import("typing");
    vtx::Ref<> lazy_import = vtx::from_import("vantorix.core.lazy", "lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("vtx_models") = vtx::call(lazy_import, {vtx::text("vantorix.models").ptr()});
    vtx::Ref<> native = vtx::call(
        lazy_import, {vtx::text("vantorix.vantorix").ptr(), vtx::text("get_ws_port").ptr(),
                      vtx::text("ping_server").ptr(), vtx::text("send_message").ptr(), vtx::text("set_ws_port").ptr()});
    m.attr("native_get_ws_port") = vtx::item(native, 0);
    m.attr("native_ping_server") = vtx::item(native, 1);
    m.attr("native_send_message") = vtx::item(native, 2);
    m.attr("native_set_ws_port") = vtx::item(native, 3);

    vtx::Ref<> environ = vtx::attr<"environ">(vtx::global("os"));
    vtx::Ref<> env_port = vtx::call_method(environ, vtx::name<"get">(), {vtx::text("VTX_WS_PORT").ptr()});
    m.attr("_env_ws_port") = env_port;
    m.attr("__all__") = vtx::texts({"send_message", "get_ws_port", "set_ws_port", "ping_server"});

    vtx::def(m, "send_message", "(message)", "Send a message to vscode.", &send_message, py::arg("message"));
    vtx::def(m, "get_ws_port", "()", "Get the websocket port.", &get_ws_port);
    vtx::def(m, "set_ws_port", "(port)", "Set the websocket port (from CLI --ws-port argument).", &set_ws_port,
             py::arg("port"));
    vtx::def(m, "ping_server", "()", "Ping the vscode websocket server to check if it's alive.", &ping_server);

    apply_env_port(env_port);
}
