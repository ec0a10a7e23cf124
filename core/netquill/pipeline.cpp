// The text pipeline's stages as module functions: each returns a lazy stage
// object (nothing runs before the first next()).

// Bodies still taking objects by value: being converted.
#define VTX_PLAIN_BODIES
#include "netquill/netquill.hpp"

namespace netquill {

namespace {

// The relevant lines of a text, joined in C++; the stage keeps the text.
struct RelevantStage final : Stage {
    U8 text;
    RelevantLines source;
    string line;
    explicit RelevantStage(U8 t) : text(std::move(t)), source(text.sv) {}
    py::object produce() override { return source.next(line) ? u8(line) : py::object(); }
    LineSource* lines() override { return &source; }
};

struct IterStage : Stage {
    py::object iterable, iter;
    explicit IterStage(py::object it) : iterable(std::move(it)) {}
    py::object pull() {
        if (!iter) iter = vtx::iterate(iterable);
        return vtx::next_item(iter);
    }
};

struct StripStage final : IterStage {
    using IterStage::IterStage;
    py::object produce() override {
        py::object line = pull();
        return line ? py::object(line.attr("strip")()) : line;
    }
};

struct StandardizeStage final : IterStage {
    using IterStage::IterStage;
    py::object produce() override {
        py::object line = pull();
        return line ? py::object(vtx::global("re").attr("sub")("\\s+", " ", line)) : line;
    }
};

struct FilterStage final : IterStage {
    using IterStage::IterStage;
    py::object produce() override {
        while (true) {
            py::object item = pull();
            if (!item || vtx::truthy(item)) return item;
        }
    }
};

struct JoinStage final : Stage {
    py::object lines;
    std::vector<py::object> pending;  // pieces of the pending line
    bool have_pending = false, ended = false;
    explicit JoinStage(py::object l) : lines(std::move(l)) {}

    py::object flush() {
        if (pending.size() == 1) return pending[0];
        py::list parts;
        for (auto& p : pending) parts.append(vtx::formatted(p));
        return vtx::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
    }
    py::object next_line() { return vtx::next_item(lines); }
    py::object produce() override {
        if (ended) return py::object();
        if (!have_pending) {
            if (!PyIter_Check(lines.ptr()))
                vtx::raise(PyExc_TypeError, "'" + vtx::type_name(lines) + "' object is not an iterator");
            py::object first = next_line();
            if (!first) return py::object();
            pending = {first};
            have_pending = true;
        }
        while (true) {
            py::object line = next_line();
            if (!line) {
                ended = true;
                return flush();
            }
            if (starts_with(line, "+")) {
                py::object rest = line[py::slice(1, PY_SSIZE_T_MAX, 1)].attr("strip")();
                pending.push_back(py::str(" "));
                pending.push_back(rest);
                continue;
            }
            py::object out = flush();
            pending = {line};
            return out;
        }
    }
};

struct WordsStage final : Stage {
    py::object line;
    Py_ssize_t pos = 0, size = 0;
    bool emitted_last = false;
    explicit WordsStage(py::object l) : line(std::move(l)) { size = PyUnicode_GET_LENGTH(line.ptr()); }
    py::object produce() override {
        if (emitted_last) return py::object();
        int kind = PyUnicode_KIND(line.ptr());
        const void* data = PyUnicode_DATA(line.ptr());
        enum { Char, String, Eval } mode = Char;
        Py_ssize_t start = pos;
        for (Py_ssize_t i = pos; i < size; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c == ' ' && mode == Char) {
                pos = i + 1;
                return vtx::steal(PyUnicode_Substring(line.ptr(), start, i));
            }
            if (c == '"')
                mode = mode == Char ? String : mode == String ? Char : mode;
            else if (c == '\'')
                mode = mode == Char ? Eval : mode == Eval ? Char : mode;
        }
        emitted_last = true;
        pos = size;
        return vtx::steal(PyUnicode_Substring(line.ptr(), start, size));
    }
};

py::object make_stage(std::unique_ptr<Stage> s) { return py::cast(StageHandle{std::move(s)}); }

}  // namespace

py::object strip_lines(py::object lines) { return make_stage(std::make_unique<StripStage>(std::move(lines))); }
py::object join_continuations(py::object lines) { return make_stage(std::make_unique<JoinStage>(std::move(lines))); }
py::object standardize_spaces(py::object lines) {
    return make_stage(std::make_unique<StandardizeStage>(std::move(lines)));
}
py::object filter_empty(py::object lines) { return make_stage(std::make_unique<FilterStage>(std::move(lines))); }

py::object split_words_py(py::object line) {
    vtx::check_str(line, "line");
    return make_stage(std::make_unique<WordsStage>(std::move(line)));
}

py::object chain(py::args funcs) {
    py::tuple fs = py::reinterpret_borrow<py::tuple>(funcs);
    return vtx::local_function(
        "f", py::str("_chain.<locals>.f"), "(x)", nullptr,
        [fs](py::object x) {
            for (auto f : fs) x = py::reinterpret_borrow<py::object>(f)(x);
            return x;
        },
        py::arg("x"));
}

py::object iter_relevant_lines(py::object content) {
    vtx::check_str(content, "content");
    if (vtx::fast_road()) return make_stage(std::make_unique<RelevantStage>(utf8_of(content)));
    py::object lines = content.attr("splitlines")();
    py::object chained = vtx::global("_chain")(vtx::global("_strip_lines"), vtx::global("_join_continuations"),
                                               vtx::global("_standardize_spaces"), vtx::global("_strip_lines"),
                                               vtx::global("_filter_empty"));
    return chained(lines);
}

py::tuple split_comments_py(py::object line) {
    vtx::check_str(line, "line");
    Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
    Py_ssize_t at = PyUnicode_FindChar(line.ptr(), '$', 0, n, 1);
    if (at == -1) at = PyUnicode_FindChar(line.ptr(), '*', 0, n, 1);
    if (at == -2) throw py::error_already_set();
    if (at < 0) return py::make_tuple(line, py::str(""));
    py::object code = vtx::steal(PyUnicode_Substring(line.ptr(), 0, at)).attr("strip")();
    py::object comment = vtx::steal(PyUnicode_Substring(line.ptr(), at, n)).attr("strip")();
    return py::make_tuple(code, comment);
}

}  // namespace netquill
