// The text pipeline's stages as module functions: each returns a lazy stage
// object (nothing runs before the first next()).

#include "netquill/netquill.hpp"

namespace netquill {

namespace {

// A stage whose items are Python objects, made one at a time (every stage is
// one).
struct ItemStage : Stage {
    // Contract for subclasses: each call returns the next item, and an empty holder ends the stage
    // for good.
    virtual Ref<> produce() = 0;  // next item, or an empty holder at the end
    // Set only while produce() runs, so a produce() that calls back into this same stage's next()
    // gets the generator-style ValueError instead of re-entering.
    bool running = false;

    // Once done is set, whether by the end or by an error, every later call raises StopIteration,
    // so a stage never resumes after it ends or fails.
    Ref<> next() {
        if (running) vtx::raise(PyExc_ValueError, "generator already executing");
        if (done) throw py::stop_iteration();
        Ref<> item;
        running = true;
        // The exception is captured rather than left to propagate so that running can be cleared
        // first; otherwise every later call would report "already executing".
        Ref<> error = vtx::error_from([&] { item = produce(); });
        running = false;
        if (error) {
            done = true;
            vtx::reraise(error);
        }
        if (!item) {
            done = true;
            throw py::stop_iteration();
        }
        return item;
    }
};

// The relevant lines of a text, joined in C++; the stage keeps the text.
struct RelevantStage final : ItemStage {
    // Declared before source so it is built first; source is made from text.sv, which views these
    // bytes, so text must stay alive and unmoved while source exists.
    U8 text;
    RelevantLines source;
    // One buffer reused for every line that source produces.
    string line;
    explicit RelevantStage(U8 t) : text(std::move(t)), source(text.sv) {}
    Ref<> produce() override { return source.next(line) ? u8(line) : Ref<>(); }
    LineSource* lines() override { return &source; }
};

// The input is turned into an iterator only on the first pull(), so creating the stage calls
// nothing on the input.
struct IterStage : ItemStage {
    Ref<> iterable, iter;
    explicit IterStage(py::handle it) : iterable(Ref<>::borrow(it.ptr())) {}
    Ref<> pull() {
        if (!iter) iter = vtx::iterate(iterable);
        return vtx::next_item(iter);
    }
};

struct StripStage final : IterStage {
    using IterStage::IterStage;
    Ref<> produce() override {
        Ref<> line = pull();
        // The end-of-input empty holder is passed through unchanged, which ends this stage too.
        return line ? vtx::call_method(line, vtx::name<"strip">()) : line;
    }
};

struct StandardizeStage final : IterStage {
    using IterStage::IterStage;
    Ref<> produce() override {
        Ref<> line = pull();
        if (!line) return line;
        // Each whitespace run becomes one space, e.g. "a \t  b" becomes "a b"; leading and
        // trailing runs become a single space, not nothing.
        Ref<> re = vtx::global<"re">();
        return vtx::call_method(re, vtx::name<"sub">(), {vtx::name<"\\s+">(), vtx::name<" ">(), line.ptr()});
    }
};

struct FilterStage final : IterStage {
    using IterStage::IterStage;
    Ref<> produce() override {
        while (true) {
            Ref<> item = pull();
            // Falsy items such as "" are skipped, and the loop keeps pulling until a truthy item
            // or the end.
            if (!item || vtx::truthy(item)) return item;
        }
    }
};

struct JoinStage final : ItemStage {
    Ref<> lines;
    std::vector<Ref<>> pending;  // pieces of the pending line
    // have_pending means pending holds a line still waiting to learn whether the lines after it
    // start with "+".
    bool have_pending = false, ended = false;
    explicit JoinStage(py::handle l) : lines(Ref<>::borrow(l.ptr())) {}

    Ref<> flush() {
        // A single piece is returned as it is; only when pieces were joined is each one formatted
        // and concatenated with "".
        if (pending.size() == 1) return pending[0];
        Ref<py::list> parts;
        for (const Ref<>& p : pending) parts.append(vtx::formatted(p));
        return vtx::steal(PyUnicode_Join(vtx::name<"">(), parts.ptr()));
    }
    Ref<> next_line() { return vtx::next_item(lines); }
    Ref<> produce() override {
        if (ended) return {};
        if (!have_pending) {
            // Checked only before the first item, and unlike IterStage this needs an actual
            // iterator, not just an iterable.
            if (!PyIter_Check(lines.ptr()))
                vtx::raise(PyExc_TypeError, "'" + vtx::type_name(lines) + "' object is not an iterator");
            Ref<> first = next_line();
            if (!first) return {};
            pending = {first};
            have_pending = true;
        }
        while (true) {
            Ref<> line = next_line();
            if (!line) {
                ended = true;
                return flush();
            }
            // Example: "R1 a", "+ b c", "C1" yields "R1 a b c" (pieces "R1 a", " ", "b c") and
            // then "C1" at the end.
            if (starts_with(line, "+")) {
                Ref<> tail = slice_of(line, 1, PY_SSIZE_T_MAX);
                Ref<> rest = vtx::call_method(tail, vtx::name<"strip">());
                pending.push_back(Ref<>::borrow(vtx::name<" ">()));
                pending.push_back(rest);
                continue;
            }
            // A line without "+" ends the pending line: that line is emitted and the new one
            // becomes pending.
            Ref<> out = flush();
            pending = {line};
            return out;
        }
    }
};

// Splits at each space outside quotes: '"' toggles String mode and '\'' toggles Eval mode, and
// inside either mode the other quote is ignored. Example: a "b c" 'd e' yields a, "b c", 'd e'.
// Double spaces give empty words ("a  b" yields a, "", b), and the last piece is always emitted,
// so "" yields one "".
struct WordsStage final : ItemStage {
    Ref<> line;
    Py_ssize_t pos = 0, size = 0;
    bool emitted_last = false;
    explicit WordsStage(py::handle l) : line(Ref<>::borrow(l.ptr())) { size = PyUnicode_GET_LENGTH(line.ptr()); }
    Ref<> produce() override {
        if (emitted_last) return {};
        int kind = PyUnicode_KIND(line.ptr());
        const void* data = PyUnicode_DATA(line.ptr());
        // Each call starts in Char mode; this is sound because the previous call stopped only at a
        // space met in Char mode.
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

// Wraps the stage in a StageHandle Python object; _Stage.__next__ casts it back to ItemStage.
Ref<> make_stage(std::unique_ptr<ItemStage> s) { return vtx::to_python(StageHandle{std::move(s)}); }

// _chain's f: each function applied to what the one before gave.
Ref<> apply_chain(const Ref<py::tuple>& funcs, py::handle x) {
    // With no functions the input comes back unchanged.
    Ref<> value = Ref<>::borrow(x.ptr());
    for (py::handle f : funcs) value = vtx::call(f, {value.ptr()});
    return value;
}

Ref<> strip_lines(py::handle lines) { return make_stage(std::make_unique<StripStage>(lines)); }
Ref<> join_continuations(py::handle lines) { return make_stage(std::make_unique<JoinStage>(lines)); }
Ref<> standardize_spaces(py::handle lines) { return make_stage(std::make_unique<StandardizeStage>(lines)); }
Ref<> filter_empty(py::handle lines) { return make_stage(std::make_unique<FilterStage>(lines)); }

Ref<> split_words_py(py::handle line) {
    vtx::check_str(line, "line");
    return make_stage(std::make_unique<WordsStage>(line));
}

Ref<> chain(const py::args& funcs) {
    // The captured tuple keeps the functions alive for as long as f exists.
    Ref<py::tuple> fs = Ref<py::tuple>::borrow(funcs.ptr());
    return vtx::local_function(
        "f", vtx::text("_chain.<locals>.f"), "(x)", nullptr, [fs](py::handle x) { return apply_chain(fs, x); },
        py::arg("x"));
}

Ref<> iter_relevant_lines(py::handle content) {
    vtx::check_str(content, "content");
    // The fast road does everything in C++; the other road calls the module globals by name, so it
    // uses whatever those globals are bound to.
    if (vtx::fast_road()) return make_stage(std::make_unique<RelevantStage>(utf8_of(content)));
    Ref<> lines = vtx::call_method(content, vtx::name<"splitlines">());
    Ref<> chain_fn = vtx::global<"_chain">();
    Ref<> strip = vtx::global<"_strip_lines">(), join = vtx::global<"_join_continuations">();
    Ref<> standardize = vtx::global<"_standardize_spaces">(), filter = vtx::global<"_filter_empty">();
    // strip runs twice because joining can leave an end space, e.g. "R1" followed by "+" gives
    // pieces "R1", " ", "" and so "R1 ".
    Ref<> chained = vtx::call(chain_fn, {strip.ptr(), join.ptr(), standardize.ptr(), strip.ptr(), filter.ptr()});
    return vtx::call(chained, {lines.ptr()});
}

Ref<py::tuple> split_comments_py(py::handle line) {
    vtx::check_str(line, "line");
    Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
    // '*' is searched for only when there is no '$' anywhere, so "a * b $ c" splits at '$' even
    // though '*' comes first.
    Py_ssize_t at = PyUnicode_FindChar(line.ptr(), '$', 0, n, 1);
    if (at == -1) at = PyUnicode_FindChar(line.ptr(), '*', 0, n, 1);
    // -2 is FindChar's error result; if the first search fails this way, at is not -1, so the
    // second search is skipped.
    if (at == -2) throw py::error_already_set();
    // Without a marker the line comes back unstripped with an empty comment.
    if (at < 0) return vtx::tuple_of(line, py::handle(vtx::name<"">()));
    Ref<> code_text = vtx::steal(PyUnicode_Substring(line.ptr(), 0, at));
    Ref<> code = vtx::call_method(code_text, vtx::name<"strip">());
    // The comment keeps its marker: "R1 a b $ note" gives ("R1 a b", "$ note").
    Ref<> comment_text = vtx::steal(PyUnicode_Substring(line.ptr(), at, n));
    Ref<> comment = vtx::call_method(comment_text, vtx::name<"strip">());
    return vtx::tuple_of(code, comment);
}

}  // namespace

void bind_stage_class(py::module_& m) {
    Ref<py::class_<StageHandle>> stage = py::class_<StageHandle>(m, "_Stage", "Lazy stage of the SPICE text pipeline.");
    // A stage is its own iterator, as Python generators are.
    vtx::add_method(stage, "__iter__", "(self, /)", [](py::handle self) { return Ref<>::borrow(self.ptr()); });
    // Every stage is made here, as an ItemStage.
    vtx::add_method(stage, "__next__", "(self, /)",
                    [](StageHandle& h) { return static_cast<ItemStage&>(*h.stage).next(); });
}

void bind_pipeline(py::module_& m) {
    vtx::def(m, "_iter_relevant_lines", "(content)", nullptr, &iter_relevant_lines, py::arg("content"));
    vtx::def(m, "_chain", "(*funcs)", nullptr, &chain);
    vtx::def(m, "_strip_lines", "(lines)", nullptr, &strip_lines, py::arg("lines"));
    vtx::def(m, "_join_continuations", "(lines)", nullptr, &join_continuations, py::arg("lines"));
    vtx::def(m, "_standardize_spaces", "(lines)", nullptr, &standardize_spaces, py::arg("lines"));
    vtx::def(m, "_filter_empty", "(lines)", nullptr, &filter_empty, py::arg("lines"));
    vtx::def(m, "_split_comments", "(line)", nullptr, &split_comments_py, py::arg("line"));
    vtx::def(m, "_split_words", "(line)", nullptr, &split_words_py, py::arg("line"));
}

}  // namespace netquill
