// The statement parser: relevant lines to the intermediate form, as C++
// records or as the record objects a caller gets; and the module functions of
// that stage.

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/records.hpp"

namespace netquill {

namespace {

// Lines from any Python iterable; each must be a str.
struct PyLines final : LineSource {
    py::object iterable;
    py::object iter;
    U8 current;

    explicit PyLines(py::object it) : iterable(std::move(it)) {}

    bool next(string& out) override {
        if (!iter) iter = vtx::iterate(iterable);
        py::object line = vtx::next_item(iter);
        if (!line) return false;
        vtx::check_str(line, "line");
        current = utf8_of(line);
        out.assign(current.sv.data(), current.sv.size());
        return true;
    }
};

// ---------------------------------------------------------------------------
// The intermediate form as the objects a caller gets
// ---------------------------------------------------------------------------

py::dict settings_to_py(const Settings& s, Texts& texts) {
    py::dict d;
    for (auto& [key, value] : s.items) {
        py::object v = value.to_py();
        if (PyDict_SetItem(d.ptr(), texts.obj(key), v.ptr()) < 0) throw py::error_already_set();
    }
    return d;
}

// A tuple of str can be in no reference cycle: the collector need not track
// it (it would find that out itself, at the cost of a pass).
py::tuple untracked(py::tuple t) {
    if (PyObject_GC_IsTracked(t.ptr())) PyObject_GC_UnTrack(t.ptr());
    return t;
}

py::tuple texts_to_tuple(const std::vector<uint32_t>& ids, Texts& texts) {
    py::tuple t(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        PyObject* o = texts.obj(ids[k]);
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), o);
    }
    return untracked(std::move(t));
}

// A record made without calling its class: tp_new, then each field set.
py::object make_record(py::handle cls, std::initializer_list<std::pair<PyObject*, py::object>> fields) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::tuple empty;
    py::object obj = vtx::steal(type->tp_new(type, empty.ptr(), nullptr));
    for (auto& [name, value] : fields)
        if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
    return obj;
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser on C++ data
// ---------------------------------------------------------------------------

py::object Parser::component_name(string_view name) {
    py::object text = py::reinterpret_borrow<py::object>(texts.obj(texts.id(name)));
    if (PyDict_Size(component_map) == 0) return text;
    PyObject* mapped = vtx::dict_get(component_map, text);
    if (mapped) return py::reinterpret_borrow<py::object>(mapped);
    return text;
}

void Parser::settings_of(const std::vector<string_view>& words, Settings& into, const ValueContext& ctx,
                         bool has_value) {
    for (string_view w : words) {
        size_t eq = w.find('=');
        if (eq == string_view::npos) continue;
        if (w.find('=', eq + 1) != string_view::npos) vtx::too_many_values(2);
        if (has_value) vtx::raise_multiple_values("_parse_value", "value");
        uint32_t key = texts.id(w.substr(0, eq));
        into.set(key, parse_value(w.substr(eq + 1), ctx));
    }
}

void Parser::feed(string_view line) {
    int i = ++line_no;
    bool found = false;
    auto [code, comment] = split_comment(line, found);
    int comment_index = -1;
    if (!comment.empty()) {
        if (out) {
            py::int_ key(i);
            if (PyDict_SetItem(out->comments.ptr(), key.ptr(), u8(comment).ptr()) < 0) throw py::error_already_set();
        } else {
            comment_index = static_cast<int>(comments.size());
            comments.emplace_back(i, string(comment));
        }
    }
    if (code.empty()) return;
    std::vector<string_view>& words = words_buf;
    words.clear();
    split_words(code, [&](string_view w) {
        if (!w.empty()) words.push_back(w);
    });
    if (words.empty()) return;
    if (words[0][0] == '.') return command(i, words);
    if (open.empty()) return;
    instance(i, words, comment_index);
}

void Parser::command(int i, std::vector<string_view>& words) {
    string_view cmd = words[0];
    if (cmd == ".subckt") {
        if (words.size() < 2) vtx::raise(PyExc_IndexError, "list index out of range");
        Rec r;
        r.id = i;
        r.subckt = true;
        r.component = component_name(words[1]);
        std::vector<string_view> rest(words.begin() + 2, words.end());
        for (string_view w : rest)
            if (w.find('=') == string_view::npos) r.ports.push_back(texts.id(w));
        if (kw_words) vtx::raise_multiple_values("_get_ir_settings", "words");
        ValueContext ctx;
        ctx.kwargs = kwargs;
        ctx.has_key_or_value = kw_key_or_value;
        settings_of(rest, r.settings, ctx, kw_value);
        r.parent_id = open.empty() ? 0 : recs[static_cast<size_t>(open.back().rec)].id;
        r.has_value = r.settings.find(texts, "value") != nullptr;
        r.has_words = r.settings.find(texts, "words") != nullptr;
        r.has_key_or_value = r.settings.find(texts, "key_or_value") != nullptr;
        recs.push_back(std::move(r));
        open.push_back({static_cast<int>(recs.size()) - 1, {}});
    } else if (cmd == ".ends") {
        if (open.empty()) vtx::raise_text(vtx::global("ParseError").ptr(), py::str(".ends before begin."));
        Open top = std::move(open.back());
        open.pop_back();
        Rec& r = recs[static_cast<size_t>(top.rec)];
        if (out) {
            // children hold line numbers here
            py::tuple children(top.children.size());
            for (size_t k = 0; k < top.children.size(); ++k)
                PyTuple_SET_ITEM(children.ptr(), static_cast<Py_ssize_t>(k), PyLong_FromLong(top.children[k]));
            children = untracked(std::move(children));
            py::int_ id(r.id);
            py::object rec = make_record(out->subckt_cls, {{vtx::name<"id">(), id},
                                                           {vtx::name<"component">(), r.component},
                                                           {vtx::name<"ports">(), texts_to_tuple(r.ports, texts)},
                                                           {vtx::name<"settings">(), settings_to_py(r.settings, texts)},
                                                           {vtx::name<"parent_id">(), py::int_(r.parent_id)},
                                                           {vtx::name<"children_ids">(), children}});
            if (PyDict_SetItem(out->ir.ptr(), id.ptr(), rec.ptr()) < 0) throw py::error_already_set();
            return;
        }
        r.children = std::move(top.children);
        order.push_back(top.rec);
    } else if (cmd == ".global") {
        return;
    } else {
        vtx::raise_text(vtx::global("ParseError").ptr(), vtx::concat("Unsupported command: ", u8(cmd), "."));
    }
}

void Parser::instance(int i, std::vector<string_view>& words, int comment_index) {
    std::vector<std::unique_ptr<string>> owned;
    string_view name = words[0];
    std::vector<string_view>& args = args_buf;
    args.assign(words.begin() + 1, words.end());
    handle_sources(args, owned);
    Rec r;
    r.id = i;
    r.name = texts.id(name);
    r.comment = comment_index;
    for (string_view w : args)
        if (w.find('=') == string_view::npos) r.ports.push_back(texts.id(w));
    string_view component;
    if (name[0] == 'R') {
        component = "resistor";
    } else if (name[0] == 'C') {
        component = "capacitor";
    } else {
        if (r.ports.empty()) vtx::raise(PyExc_IndexError, "tuple index out of range");
        component = texts.text(r.ports.back());
        r.ports.pop_back();
    }
    const Rec& parent = recs[static_cast<size_t>(open.back().rec)];
    r.component = component_name(component);
    if (kw_words || parent.has_words) vtx::raise_multiple_values("_get_ir_settings", "words");
    ValueContext ctx;
    ctx.kwargs = kwargs;
    ctx.parent = &parent.settings;
    ctx.texts = &texts;
    ctx.has_key_or_value = kw_key_or_value || parent.has_key_or_value;
    bool has_value = kw_value || parent.has_value;
    if (out) return python_instance(i, r, args, ctx, has_value, parent.id);
    settings_of(args, r.settings, ctx, has_value);
    r.parent_id = parent.id;
    int index = static_cast<int>(recs.size());
    recs.push_back(std::move(r));
    open.back().children.push_back(index);
    order.push_back(index);
}

void Parser::python_instance(int i, Rec& r, const std::vector<string_view>& args, const ValueContext& ctx,
                             bool has_value, int parent_id) {
    py::dict settings;
    for (string_view w : args) {
        size_t eq = w.find('=');
        if (eq == string_view::npos) continue;
        if (w.find('=', eq + 1) != string_view::npos) vtx::too_many_values(2);
        if (has_value) vtx::raise_multiple_values("_parse_value", "value");
        PyObject* key = texts.obj(texts.id(w.substr(0, eq)));
        py::object value = parse_value(w.substr(eq + 1), ctx).to_py();
        if (PyDict_SetItem(settings.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
    }
    if (parent_id != out->parent_value) {
        out->parent_value = parent_id;
        out->parent = py::int_(parent_id);
    }
    py::int_ id(i);
    py::object rec = make_record(out->conn_cls,
                                 {{vtx::name<"id">(), id},
                                  {vtx::name<"name">(), py::reinterpret_borrow<py::object>(texts.obj(r.name))},
                                  {vtx::name<"component">(), r.component},
                                  {vtx::name<"ports">(), texts_to_tuple(r.ports, texts)},
                                  {vtx::name<"settings">(), settings},
                                  {vtx::name<"parent_id">(), out->parent}});
    open.back().children.push_back(i);
    if (PyDict_SetItem(out->ir.ptr(), id.ptr(), rec.ptr()) < 0) throw py::error_already_set();
}

void Parser::run(LineSource& lines) {
    std::optional<vtx::CollectorPause> pause;
    if (out) pause.emplace();
    string line;
    while (lines.next(line)) feed(line);
}
// ---------------------------------------------------------------------------
// Statement parser (module functions)
// ---------------------------------------------------------------------------

py::list handle_sources_py(py::object words) {
    py::list lowered;
    for (auto w : words) lowered.append(py::reinterpret_borrow<py::object>(w).attr("strip")().attr("lower")());
    Py_ssize_t idx = -1;
    for (const char* kw : {"vcvs", "vccs", "ccvs", "cccs"}) {
        py::str k(kw);
        if (vtx::contains(lowered, k)) {
            idx = PySequence_Index(lowered.ptr(), k.ptr());
            if (idx < 0) throw py::error_already_set();
            break;
        }
    }
    py::list all = vtx::to_list(words);
    if (idx < 0) return all;
    py::list nodes = all[py::slice(0, idx, 1)];
    py::object source = all[py::int_(idx)];
    py::list controls = all[py::slice(idx + 1, PY_SSIZE_T_MAX, 1)];
    Py_ssize_t counter = 0;
    py::str eq("=");
    for (Py_ssize_t j = 0; j < static_cast<Py_ssize_t>(controls.size()); ++j) {
        py::object w = controls[static_cast<size_t>(j)];
        if (vtx::contains(w, eq)) continue;
        if (vtx::truthy(w.attr("isidentifier")())) {
            controls[static_cast<size_t>(j)] = vtx::concat(vtx::formatted(w), eq);
            if (PyList_Insert(nodes.ptr(), 0, w.ptr()) < 0) throw py::error_already_set();
        } else {
            py::str prefix(counter == 0 ? string("gain=") : "unknown" + std::to_string(counter) + "=");
            controls[static_cast<size_t>(j)] = vtx::concat(prefix, vtx::formatted(w));
            ++counter;
        }
    }
    py::list out = nodes;
    out.append(source);
    for (auto c : controls) out.append(c);
    return out;
}

py::object get_parent_id(py::object parents) {
    vtx::check_list(parents, "parents");
    if (PyList_GET_SIZE(parents.ptr()) == 0) return py::int_(0);
    return vtx::declared_int(parents[py::int_(-1)].attr("id"));
}

py::tuple get_ir_ports(py::object words) {
    vtx::check_list(words, "words");
    py::list out;
    py::str eq("=");
    for (auto w : words)
        if (!vtx::contains(w, eq)) out.append(w);
    return py::tuple(out);
}

py::dict get_ir_settings_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_get_ir_settings", {"words"}, 1, 1}, args, kwargs, &rest);
    py::object words = v[0];
    vtx::check_list(words, "words");
    py::dict settings;
    py::object parse = vtx::global("_parse_value");
    py::str eq("=");
    for (auto w : py::list(words)) {
        if (!vtx::contains(w, eq)) continue;
        auto [key, value] = vtx::unpack2(py::reinterpret_borrow<py::object>(w).attr("split")(eq));
        settings[key] = parse(value, **rest);
    }
    return settings;
}

// Straight through the module's names, for when one of them was replaced.
py::tuple parse_into_ir_generic(py::object lines, py::dict component_map, py::dict kwargs) {
    py::list parents;
    std::vector<py::list> children;  // per open subcircuit
    py::dict ir, comments;
    py::object splitter = vtx::global("_chain")(vtx::global("_split_words"), vtx::global("_filter_empty"));
    long i = 0;
    for (auto item : lines) {
        ++i;
        py::object line = py::reinterpret_borrow<py::object>(item);
        auto [code, comment] = vtx::unpack2(vtx::global("_split_comments")(line));
        if (vtx::truthy(comment)) comments[py::int_(i)] = comment;
        if (!vtx::truthy(code)) continue;
        py::list words = vtx::to_list(splitter(code));
        if (words.empty()) continue;
        py::object first = words[0];
        if (starts_with(first, ".")) {
            py::list args = words[py::slice(1, PY_SSIZE_T_MAX, 1)];
            if (vtx::equal(first, py::str(".subckt"))) {
                if (args.empty()) vtx::raise(PyExc_IndexError, "list index out of range");
                py::object name = args[0];
                py::list rest = args[py::slice(1, PY_SSIZE_T_MAX, 1)];
                py::object component = component_map.attr("get")(name, name);
                py::object ports = vtx::global("_get_ir_ports")(rest);
                py::object settings = vtx::global("_get_ir_settings")(rest, **kwargs);
                py::object parent_id = vtx::global("_get_parent_id")(parents);
                py::object rec = vtx::global("Subckt")(py::arg("id") = i, py::arg("component") = component,
                                                       py::arg("ports") = ports, py::arg("settings") = settings,
                                                       py::arg("parent_id") = parent_id,
                                                       py::arg("children_ids") = py::tuple());
                parents.append(rec);
                children.emplace_back();
            } else if (vtx::equal(first, py::str(".ends"))) {
                if (parents.empty()) vtx::raise_text(vtx::global("ParseError").ptr(), py::str(".ends before begin."));
                py::object rec = parents.attr("pop")();
                ir[rec.attr("id")] = rec;
                rec.attr("children_ids") = py::tuple(children.back());
                children.pop_back();
            } else if (vtx::equal(first, py::str(".global"))) {
                continue;
            } else {
                vtx::raise_text(vtx::global("ParseError").ptr(),
                                vtx::concat("Unsupported command: ", vtx::formatted(first), "."));
            }
            continue;
        }
        if (parents.empty()) continue;
        py::object name = first;
        py::object args = vtx::global("_handle_sources")(words[py::slice(1, PY_SSIZE_T_MAX, 1)]);
        py::object ports = vtx::global("_get_ir_ports")(args);
        py::object component;
        if (starts_with(name, "R")) {
            component = py::str("resistor");
        } else if (starts_with(name, "C")) {
            component = py::str("capacitor");
        } else {
            if (py::len(ports) == 0) vtx::raise(PyExc_IndexError, "tuple index out of range");
            component = ports[py::int_(-1)];
            ports = ports[py::slice(0, -1, 1)];
        }
        py::object parent = parents[py::int_(-1)];
        py::dict kw = vtx::steal(PyDict_Copy(kwargs.ptr()));
        kw.attr("update")(parent.attr("settings"));
        py::object mapped = component_map.attr("get")(component, component);
        py::object settings = vtx::global("_get_ir_settings")(args, **kw);
        py::object rec = vtx::global("Conn")(py::arg("id") = i, py::arg("name") = name, py::arg("component") = mapped,
                                             py::arg("ports") = ports, py::arg("settings") = settings,
                                             py::arg("parent_id") = parent.attr("id"));
        children.back().append(py::int_(i));
        ir[py::int_(i)] = rec;
    }
    return py::make_tuple(ir, comments);
}

py::tuple parse_into_ir_py(py::args args, py::kwargs kwargs) {
    py::dict rest;
    auto v = vtx::bind_arguments({"_parse_into_ir", {"lines", "component_map"}, 2, 2}, args, kwargs, &rest);
    py::object lines = v[0], cmap = v[1];
    vtx::check_dict(cmap, "component_map");
    if (!vtx::fast_road()) return parse_into_ir_generic(lines, py::reinterpret_borrow<py::dict>(cmap), rest);
    Parser parser(cmap.ptr(), rest.ptr());
    parser.python_records();
    LineSource* native = nullptr;
    if (py::isinstance<StageHandle>(lines)) {
        auto& handle = lines.cast<StageHandle&>();
        if (!handle.stage->done) native = handle.stage->lines();
        if (native) {
            // A failure of the parser is the consumer's: the lines after the
            // failing one stay for the next reader, as a generator's would.
            handle.stage->started = true;
            parser.run(*native);
            handle.stage->done = true;
            return py::make_tuple(parser.out->ir, parser.out->comments);
        }
    }
    PyLines source(lines);
    parser.run(source);
    return py::make_tuple(parser.out->ir, parser.out->comments);
}

}  // namespace netquill
