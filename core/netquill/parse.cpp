// The statement parser: relevant lines to the intermediate form, as C++
// records or as the record objects a caller gets; and the module functions of
// that stage.

#include "netquill/records.hpp"

namespace netquill {

namespace {

// Lines from any Python iterable; each must be a str.
struct PyLines final : LineSource {
    // The iterator is created at the first next(), so nothing is drawn from the iterable until the
    // parser asks for a line.
    Ref<> iterable, iter;
    // Holds the last line's UTF-8 text. Each line is copied into `out`, so the caller's buffer
    // never depends on it.
    U8 current;

    explicit PyLines(py::handle it) : iterable(Ref<>::borrow(it.ptr())) {}

    // Returns false once the iterable is exhausted; an item that is not a str raises.
    bool next(string& out) override {
        if (!iter) iter = vtx::iterate(iterable);
        Ref<> line = vtx::next_item(iter);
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

Ref<py::dict> settings_to_py(const Settings& s, Texts& texts) {
    // Keys become text objects from the shared table and values are converted by to_py, in the
    // Settings' item order.
    Ref<py::dict> d;
    for (auto& [key, value] : s.items) {
        Ref<> v = to_py(value);
        vtx::put(d, texts.obj(key), v);
    }
    return d;
}

// A tuple of str can be in no reference cycle: the collector need not track
// it (it would find that out itself, at the cost of a pass).
void untrack(py::handle t) {
    if (PyObject_GC_IsTracked(t.ptr())) PyObject_GC_UnTrack(t.ptr());
}

Ref<py::tuple> texts_to_tuple(const std::vector<uint32_t>& ids, Texts& texts) {
    Ref<py::tuple> t = Ref<py::tuple>::steal(PyTuple_New(static_cast<Py_ssize_t>(ids.size())));
    for (size_t k = 0; k < ids.size(); ++k) {
        PyObject* o = texts.obj(ids[k]);
        // texts.obj lends its reference and PyTuple_SET_ITEM takes one, so the reference is added
        // first.
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), o);
    }
    untrack(t);
    return t;
}

Ref<> number(long value) { return vtx::steal(PyLong_FromLong(value)); }

// A record made without calling its class: tp_new, then each field set. The
// values are the caller's, held for the whole statement.
Ref<> make_record(py::handle cls, std::initializer_list<std::pair<PyObject*, py::handle>> fields) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Ref<py::tuple> empty;
    // The class's __init__ never runs: the instance comes from tp_new with no arguments, and each
    // field is then set as an attribute in the listed order.
    Ref<> obj = vtx::steal(type->tp_new(type, empty.ptr(), nullptr));
    for (auto& [name, value] : fields) vtx::set_attr(obj, name, value);
    return obj;
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser on C++ data
// ---------------------------------------------------------------------------

void Parser::python_records() {
    // From here on `out` is set, and every later branch on it builds record objects instead of C++
    // records; all four objects are held by `kept`.
    out = std::make_unique<PyOut>();
    out->ir = keep(kept, Ref<py::dict>());
    out->comments = keep(kept, Ref<py::dict>());
    out->subckt_cls = keep(kept, vtx::global<"Subckt">());
    out->conn_cls = keep(kept, vtx::global<"Conn">());
}

// The name's object from the text table. Only when component_map has entries is the name looked up
// in it, and a hit is held in `kept` so the borrowed result stays valid.
PyObject* Parser::component_name(string_view name) {
    PyObject* text = texts.obj(texts.id(name));
    if (PyDict_Size(component_map) == 0) return text;
    PyObject* mapped = vtx::dict_get(component_map, text);
    return mapped ? keep(kept, mapped) : text;
}

// Words without '=' are skipped, and "a=b=c" raises too many values. When `value` was already
// given as a keyword or by the parent, the first setting raises the multiple-values error of
// _parse_value.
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
    // Every line counts, blank or not, so ids and comment keys are 1-based line numbers.
    int i = ++line_no;
    bool found = false;
    auto [code, comment] = split_comment(line, found);
    int comment_index = -1;
    if (!comment.empty()) {
        // Python mode stores the comment under its line number; otherwise it goes into `comments`
        // and its index is handed on to an instance line.
        if (out) {
            Ref<> key = number(i), text = u8(comment);
            vtx::put(out->comments, key, text);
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
    // Words are non-empty, so words[0][0] exists. A leading '.' makes the line a command.
    if (words[0][0] == '.') return command(i, words);
    // Instance lines outside any open subcircuit are ignored.
    if (open.empty()) return;
    instance(i, words, comment_index);
}

void Parser::command(int i, std::vector<string_view>& words) {
    string_view cmd = words[0];
    if (cmd == ".subckt") {
        // Raises the IndexError that args[0] on an empty list would.
        if (words.size() < 2) vtx::raise(PyExc_IndexError, "list index out of range");
        Rec r;
        r.id = i;
        r.subckt = true;
        r.component = component_name(words[1]);
        std::vector<string_view> rest(words.begin() + 2, words.end());
        for (string_view w : rest)
            if (w.find('=') == string_view::npos) r.ports.push_back(texts.id(w));
        // A "words" keyword collides with the argument of _get_ir_settings.
        if (kw_words) vtx::raise_multiple_values("_get_ir_settings", "words");
        ValueContext ctx;
        ctx.kept = kept;
        ctx.kwargs = kwargs;
        ctx.has_key_or_value = kw_key_or_value;
        settings_of(rest, r.settings, ctx, kw_value);
        r.parent_id = open.empty() ? 0 : recs[static_cast<size_t>(open.back().rec)].id;
        // These flags let the subcircuit's instances raise the same collisions its settings would
        // cause as keywords.
        r.has_value = r.settings.find(texts, "value") != nullptr;
        r.has_words = r.settings.find(texts, "words") != nullptr;
        r.has_key_or_value = r.settings.find(texts, "key_or_value") != nullptr;
        recs.push_back(std::move(r));
        open.push_back({static_cast<int>(recs.size()) - 1, {}});
    } else if (cmd == ".ends") {
        if (open.empty()) vtx::raise_text(vtx::global<"ParseError">().ptr(), vtx::text(".ends before begin."));
        Open top = std::move(open.back());
        open.pop_back();
        Rec& r = recs[static_cast<size_t>(top.rec)];
        // In Python mode the record is built only at .ends, once all its children are known, and
        // then stored in ir under its line number.
        if (out) {
            // children hold line numbers here
            Ref<py::tuple> children = Ref<py::tuple>::steal(PyTuple_New(static_cast<Py_ssize_t>(top.children.size())));
            for (size_t k = 0; k < top.children.size(); ++k)
                PyTuple_SET_ITEM(children.ptr(), static_cast<Py_ssize_t>(k), PyLong_FromLong(top.children[k]));
            untrack(children);
            Ref<> id = number(r.id), parent_id = number(r.parent_id);
            Ref<> rec = make_record(out->subckt_cls, {{vtx::name<"id">(), id},
                                                      {vtx::name<"component">(), r.component},
                                                      {vtx::name<"ports">(), texts_to_tuple(r.ports, texts)},
                                                      {vtx::name<"settings">(), settings_to_py(r.settings, texts)},
                                                      {vtx::name<"parent_id">(), parent_id},
                                                      {vtx::name<"children_ids">(), children}});
            vtx::put(out->ir, id, rec);
            return;
        }
        // In C++ mode the subcircuit's index enters `order` after all its contents.
        r.children = std::move(top.children);
        order.push_back(top.rec);
    } else if (cmd == ".global") {
        return;
    } else {
        // Any command other than .subckt, .ends or .global raises ParseError naming it.
        vtx::raise_text(vtx::global<"ParseError">().ptr(), vtx::concat("Unsupported command: ", u8(cmd), "."));
    }
}

void Parser::instance(int i, std::vector<string_view>& words, int comment_index) {
    // Owns any words that handle_sources creates, so the views in args stay valid until the method
    // returns.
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
    // The test is case-sensitive. For a name not starting with 'R' or 'C', the last port word is
    // the component: "X1 a b amp" gives ports a, b and component "amp".
    if (name[0] == 'R') {
        component = "resistor";
    } else if (name[0] == 'C') {
        component = "capacitor";
    } else {
        // Raises the IndexError that ports[-1] on an empty tuple would.
        if (r.ports.empty()) vtx::raise(PyExc_IndexError, "tuple index out of range");
        component = texts.text(r.ports.back());
        r.ports.pop_back();
    }
    // feed only calls this with an open subcircuit, so open.back() exists.
    const Rec& parent = recs[static_cast<size_t>(open.back().rec)];
    r.component = component_name(component);
    if (kw_words || parent.has_words) vtx::raise_multiple_values("_get_ir_settings", "words");
    ValueContext ctx;
    ctx.kept = kept;
    ctx.kwargs = kwargs;
    ctx.parent = &parent.settings;
    ctx.texts = &texts;
    // The parent's settings act as keywords, so a parent "value" or "key_or_value" counts as
    // already given.
    ctx.has_key_or_value = kw_key_or_value || parent.has_key_or_value;
    bool has_value = kw_value || parent.has_value;
    if (out) return python_instance(i, r, args, ctx, has_value, parent.id);
    settings_of(args, r.settings, ctx, has_value);
    r.parent_id = parent.id;
    int index = static_cast<int>(recs.size());
    recs.push_back(std::move(r));
    // Here the child is a record index; Python mode stores the line number instead.
    open.back().children.push_back(index);
    order.push_back(index);
}

// Builds the settings dict directly, with the same checks in the same order as settings_of. The
// parent id object is reused while consecutive instances share a parent, and `kept` holds it.
void Parser::python_instance(int i, Rec& r, const std::vector<string_view>& args, const ValueContext& ctx,
                             bool has_value, int parent_id) {
    Ref<py::dict> settings;
    for (string_view w : args) {
        size_t eq = w.find('=');
        if (eq == string_view::npos) continue;
        if (w.find('=', eq + 1) != string_view::npos) vtx::too_many_values(2);
        if (has_value) vtx::raise_multiple_values("_parse_value", "value");
        PyObject* key = texts.obj(texts.id(w.substr(0, eq)));
        Ref<> value = to_py(parse_value(w.substr(eq + 1), ctx));
        vtx::put(settings, key, value);
    }
    if (parent_id != out->parent_value) {
        out->parent_value = parent_id;
        out->parent = keep(kept, number(parent_id));
    }
    Ref<> id = number(i);
    Ref<> rec = make_record(out->conn_cls, {{vtx::name<"id">(), id},
                                            {vtx::name<"name">(), texts.obj(r.name)},
                                            {vtx::name<"component">(), r.component},
                                            {vtx::name<"ports">(), texts_to_tuple(r.ports, texts)},
                                            {vtx::name<"settings">(), settings},
                                            {vtx::name<"parent_id">(), out->parent}});
    open.back().children.push_back(i);
    vtx::put(out->ir, id, rec);
}

void Parser::run(LineSource& lines) {
    // The collector is paused only while record objects are being built.
    std::optional<vtx::CollectorPause> pause;
    if (out) pause.emplace();
    string line;
    while (lines.next(line)) feed(line);
}
// ---------------------------------------------------------------------------
// Statement parser (module functions)
// ---------------------------------------------------------------------------

namespace {

// Rewrites controlled-source words. The first keyword of vcvs, vccs, ccvs and cccs found among the
// stripped, lowercased words marks the source. Control words without '=' that are identifiers
// become "name=" and are also put in front of the nodes; others become "gain=", then "unknown1=",
// and so on. ["a", "b", "VCVS", "c", "2.0"] gives ["c", "a", "b", "VCVS", "c=", "gain=2.0"].
Ref<py::list> handle_sources_py(py::handle words) {
    Ref<py::list> lowered;
    Ref<> each = vtx::iterate(words);
    while (Ref<> w = vtx::next_item(each)) {
        Ref<> stripped = vtx::call_method(w, vtx::name<"strip">());
        lowered.append(vtx::call_method(stripped, vtx::name<"lower">()));
    }
    Py_ssize_t idx = -1;
    for (const char* kw : {"vcvs", "vccs", "ccvs", "cccs"}) {
        Ref<py::str> k = vtx::text(kw);
        if (vtx::contains(lowered, k)) {
            // The index of the keyword's first occurrence.
            idx = PySequence_Index(lowered.ptr(), k.ptr());
            if (idx < 0) throw py::error_already_set();
            break;
        }
    }
    Ref<py::list> all = vtx::to_list(words);
    if (idx < 0) return all;
    Ref<py::list> nodes = Ref<py::list>::steal(PyList_GetSlice(all.ptr(), 0, idx));
    Ref<> source = Ref<>::borrow(PyList_GET_ITEM(all.ptr(), idx));
    Ref<py::list> controls = Ref<py::list>::steal(PyList_GetSlice(all.ptr(), idx + 1, PY_SSIZE_T_MAX));
    Py_ssize_t counter = 0;
    Ref<py::str> eq = vtx::text("=");
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(controls.ptr()); ++j) {
        Ref<> w = Ref<>::borrow(PyList_GET_ITEM(controls.ptr(), j));
        if (vtx::contains(w, eq)) continue;
        Ref<> control;
        if (vtx::truthy(vtx::call_method(w, vtx::name<"isidentifier">()))) {
            control = vtx::concat(vtx::formatted(w), eq);
            if (PyList_Insert(nodes.ptr(), 0, w.ptr()) < 0) throw py::error_already_set();
        } else {
            Ref<py::str> prefix = vtx::text(counter == 0 ? string("gain=") : "unknown" + std::to_string(counter) + "=");
            control = vtx::concat(prefix, vtx::formatted(w));
            ++counter;
        }
        if (PyList_SetItem(controls.ptr(), j, control.release().ptr()) < 0) throw py::error_already_set();
    }
    nodes.append(source);
    for (py::handle c : controls) nodes.append(c);
    return nodes;
}

// An empty list of parents gives 0; otherwise the last parent's id, which must be an int.
Ref<> get_parent_id(py::handle parents) {
    vtx::check_list(parents, "parents");
    if (PyList_GET_SIZE(parents.ptr()) == 0) return number(0);
    Ref<> last = vtx::item(parents, -1);
    return vtx::declared_int(vtx::attr<"id">(last));
}

// Words containing '=' are left out; the rest keep their order as a tuple.
Ref<py::tuple> get_ir_ports(py::handle words) {
    vtx::check_list(words, "words");
    Ref<py::list> out;
    Ref<py::str> eq = vtx::text("=");
    Ref<> each = vtx::iterate(words);
    while (Ref<> w = vtx::next_item(each))
        if (!vtx::contains(w, eq)) out.append(w);
    return vtx::to_tuple(out);
}

// Each word with '=' must split into exactly one key and one value. The extra keywords are passed
// to _parse_value for every value.
Ref<py::dict> get_ir_settings_py(const py::args& args, const py::kwargs& kwargs) {
    Ref<py::dict> rest;
    std::vector<py::handle> v = vtx::bind_borrowed({"_get_ir_settings", {"words"}, 1, 1}, args, kwargs, &rest);
    py::handle words = v[0];
    vtx::check_list(words, "words");
    Ref<py::dict> settings;
    Ref<> parse = vtx::global<"_parse_value">();
    Ref<py::str> eq = vtx::text("=");
    Ref<> each = vtx::iterate(words);
    while (Ref<> w = vtx::next_item(each)) {
        if (!vtx::contains(w, eq)) continue;
        Ref<> parts = vtx::call_method(w, vtx::name<"split">(), {eq.ptr()});
        auto [key, value] = vtx::unpack2(parts);
        Ref<> parsed = call_with_kwargs(parse, {value.ptr()}, rest.ptr());
        set_item(settings, key, parsed);
    }
    return settings;
}

// Straight through the module's names, for when one of them was replaced.
Ref<py::tuple> parse_into_ir_generic(py::handle lines, py::handle component_map, py::handle kwargs) {
    // Open Subckt records; `children` runs parallel to it with one id list per open subcircuit.
    Ref<py::list> parents;
    std::vector<Ref<py::list>> children;  // per open subcircuit
    Ref<py::dict> ir, comments;
    Ref<> chain = vtx::global<"_chain">();
    Ref<> split_words = vtx::global<"_split_words">(), filter_empty = vtx::global<"_filter_empty">();
    // The word splitter is built once per call from _chain, _split_words and _filter_empty.
    Ref<> splitter = vtx::call(chain, {split_words.ptr(), filter_empty.ptr()});
    long i = 0;
    Ref<> each = vtx::iterate(lines);
    while (Ref<> line = vtx::next_item(each)) {
        ++i;
        Ref<> parts = vtx::call(vtx::global<"_split_comments">(), {line.ptr()});
        auto [code, comment] = vtx::unpack2(parts);
        if (vtx::truthy(comment)) set_item(comments, number(i), comment);
        if (!vtx::truthy(code)) continue;
        Ref<py::list> words = vtx::to_list(vtx::call(splitter, {code.ptr()}));
        if (PyList_GET_SIZE(words.ptr()) == 0) continue;
        Ref<> first = Ref<>::borrow(PyList_GET_ITEM(words.ptr(), 0));
        if (starts_with(first, ".")) {
            Ref<py::list> args = Ref<py::list>::steal(PyList_GetSlice(words.ptr(), 1, PY_SSIZE_T_MAX));
            if (vtx::equal(first, vtx::text(".subckt"))) {
                if (PyList_GET_SIZE(args.ptr()) == 0) vtx::raise(PyExc_IndexError, "list index out of range");
                Ref<> name = Ref<>::borrow(PyList_GET_ITEM(args.ptr(), 0));
                Ref<py::list> rest = Ref<py::list>::steal(PyList_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
                // component_map.get(name, name): unmapped names stay as they are.
                Ref<> component = vtx::call_method(component_map, vtx::name<"get">(), {name.ptr(), name.ptr()});
                Ref<> ports = vtx::call(vtx::global<"_get_ir_ports">(), {rest.ptr()});
                Ref<> settings = call_with_kwargs(vtx::global<"_get_ir_settings">(), {rest.ptr()}, kwargs.ptr());
                Ref<> parent_id = vtx::call(vtx::global<"_get_parent_id">(), {parents.ptr()});
                Ref<> subckt = vtx::global<"Subckt">();
                Ref<> id = number(i);
                Ref<py::tuple> no_children;
                // The record starts with no children; its children_ids is set at .ends.
                Ref<> rec = vtx::call(
                    subckt,
                    {id.ptr(), component.ptr(), ports.ptr(), settings.ptr(), parent_id.ptr(), no_children.ptr()},
                    vtx::kwnames<"id", "component", "ports", "settings", "parent_id", "children_ids">());
                parents.append(rec);
                children.emplace_back();
            } else if (vtx::equal(first, vtx::text(".ends"))) {
                if (PyList_GET_SIZE(parents.ptr()) == 0)
                    vtx::raise_text(vtx::global<"ParseError">().ptr(), vtx::text(".ends before begin."));
                // The record enters ir only when its .ends is reached.
                Ref<> rec = vtx::call_method(parents, vtx::name<"pop">());
                set_item(ir, vtx::attr<"id">(rec), rec);
                Ref<py::tuple> children_ids = vtx::to_tuple(children.back());
                vtx::set_attr<"children_ids">(rec, children_ids);
                children.pop_back();
            } else if (vtx::equal(first, vtx::text(".global"))) {
                continue;
            } else {
                vtx::raise_text(vtx::global<"ParseError">().ptr(),
                                vtx::concat("Unsupported command: ", vtx::formatted(first), "."));
            }
            continue;
        }
        if (PyList_GET_SIZE(parents.ptr()) == 0) continue;
        Ref<> name = first;
        Ref<py::list> rest = Ref<py::list>::steal(PyList_GetSlice(words.ptr(), 1, PY_SSIZE_T_MAX));
        Ref<> args = vtx::call(vtx::global<"_handle_sources">(), {rest.ptr()});
        Ref<> ports = vtx::call(vtx::global<"_get_ir_ports">(), {args.ptr()});
        Ref<> component;
        if (starts_with(name, "R")) {
            component = vtx::text("resistor");
        } else if (starts_with(name, "C")) {
            component = vtx::text("capacitor");
        } else {
            if (py::len(ports) == 0) vtx::raise(PyExc_IndexError, "tuple index out of range");
            component = vtx::item(ports, -1);
            // ports[:-1], dropping the component word.
            ports = slice_of(ports, 0, -1);
        }
        Ref<> parent = vtx::item(parents, -1);
        Ref<py::dict> kw = Ref<py::dict>::steal(PyDict_Copy(kwargs.ptr()));
        // The parent's settings update a copy of the keywords, so a parent setting replaces a
        // keyword of the same name, and the caller's kwargs stay untouched.
        vtx::call_method(kw, vtx::name<"update">(), {vtx::attr<"settings">(parent).ptr()});
        Ref<> mapped = vtx::call_method(component_map, vtx::name<"get">(), {component.ptr(), component.ptr()});
        Ref<> settings = call_with_kwargs(vtx::global<"_get_ir_settings">(), {args.ptr()}, kw.ptr());
        Ref<> conn = vtx::global<"Conn">();
        Ref<> id = number(i), parent_id = vtx::attr<"id">(parent);
        Ref<> rec = vtx::call(conn, {id.ptr(), name.ptr(), mapped.ptr(), ports.ptr(), settings.ptr(), parent_id.ptr()},
                              vtx::kwnames<"id", "name", "component", "ports", "settings", "parent_id">());
        // parents is non-empty here, and `children` has the same depth, so back() exists.
        children.back().append(id);
        set_item(ir, id, rec);
    }
    return vtx::tuple_of(ir, comments);
}

Ref<py::tuple> parse_into_ir_py(const py::args& args, const py::kwargs& kwargs) {
    Ref<py::dict> rest;
    std::vector<py::handle> v = vtx::bind_borrowed({"_parse_into_ir", {"lines", "component_map"}, 2, 2}, args, kwargs,
                                                   &rest);
    py::handle lines = v[0], cmap = v[1];
    vtx::check_dict(cmap, "component_map");
    if (!vtx::fast_road()) return parse_into_ir_generic(lines, cmap, rest);
    Ref<py::list> kept;
    Parser parser(cmap.ptr(), rest.ptr(), kept.ptr());
    parser.python_records();
    // A stage object that still has C++ lines feeds the parser directly; a finished stage, or any
    // other iterable, is read item by item.
    if (py::isinstance<StageHandle>(lines)) {
        StageHandle& handle = lines.cast<StageHandle&>();
        LineSource* native = handle.stage->done ? nullptr : handle.stage->lines();
        if (native) {
            // A failure of the parser is the consumer's: the lines after the
            // failing one stay for the next reader, as a generator's would.
            parser.run(*native);
            // The stage is marked done only after a successful run.
            handle.stage->done = true;
            return vtx::tuple_of(py::handle(parser.out->ir), py::handle(parser.out->comments));
        }
    }
    PyLines source(lines);
    parser.run(source);
    return vtx::tuple_of(py::handle(parser.out->ir), py::handle(parser.out->comments));
}

}  // namespace

// Registers the five stage functions of this file under their module names.
void bind_parse(py::module_& m) {
    vtx::def(m, "_parse_into_ir", "(lines, component_map, **kwargs)", nullptr, &parse_into_ir_py);
    vtx::def(m, "_handle_sources", "(words)", nullptr, &handle_sources_py, py::arg("words"));
    vtx::def(m, "_get_parent_id", "(parents)", nullptr, &get_parent_id, py::arg("parents"));
    vtx::def(m, "_get_ir_ports", "(words)", nullptr, &get_ir_ports, py::arg("words"));
    vtx::def(m, "_get_ir_settings", "(words, **kwargs)", nullptr, &get_ir_settings_py);
}

}  // namespace netquill
