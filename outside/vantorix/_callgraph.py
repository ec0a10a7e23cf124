"""Static call graph of Python libraries, read from their sources with ``ast``.

``generate_call_graph({"kitA": "/x/kitA", "proj": "/w/proj/proj"})`` reads every
``*.py`` and ``*.pic.yml`` file below the given paths (a library may also be a
single ``.py`` file) and returns::

    {
        "functions": {full_name: function_info, ...},
        "modules": {module_name: {"path": str, "errors": [str, ...]}, ...},
    }

or None when no source file was found. Nothing is imported or executed.

A module's name is the library name followed by the file's parts relative to
the library path (``__init__`` dropped); a schematic ``amp.pic.yml`` becomes
the module ``<package>.amp_picyml`` holding the function ``amp`` with the
decorator "yaml".

Function info keys:

- "decorators": decorator texts as written ("bv.cell"; "bv.cell(...)" when called);
- "resolved_decorators": the same with names resolved through the module's
  imports ("brelvane.cell", "brelvane.cell(...)"); unresolvable ones as written;
- "parameter_defaults": parameter name to default value (literals as values,
  other expressions as their source text);
- "resolved_parameter_defaults": the same, with names and ``partial(f, ...)``
  resolved to the full name of what they refer to;
- "resolved_calls": full names of the functions called in the body;
- "resolved_component_gets": full names of the factories fetched by name
  (``get_component("mmi")``, instances of a schematic);
- "is_partial": True for a module-level ``name = partial(f, ...)``;
- "tags": the literal ``tags=`` of a called decorator, else [].

Names are followed through re-exports between the analysed modules, so a call
of ``kitA.mmi`` that ``kitA/__init__.py`` imports from ``kitA.cells.mmi`` is
reported as ``kitA.cells.mmi.mmi``.

A file that cannot be read or parsed, or is nested too deeply to analyse, is a
module with that error in "errors" and no functions (a schematic still names
its cell), and is reported as a warning on the logger ``vantorix._callgraph``
naming the file and the error: once per file in each call, and again in the
next call while the file stays broken, since each call analyses afresh.
"""

from __future__ import annotations

import ast
import logging
import os
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import yaml

_PICYML = ".pic.yml"
_PARTIALS = ("functools.partial",)
_MAX_ALIAS_HOPS = 32
# What a source nested too deeply for the parser or the analysis raises; such
# a file is dropped like one with a syntax error.
_TOO_DEEP = (RecursionError, MemoryError)

_log = logging.getLogger(__name__)


@dataclass
class _Module:
    name: str
    path: Path
    library: str
    is_package: bool
    tree: ast.Module | None = None
    netlist: Any = None
    errors: list[str] = field(default_factory=list)
    # local name -> dotted name it stands for (imports and top-level definitions)
    names: dict[str, str] = field(default_factory=dict)


def generate_call_graph(lib_paths: Mapping[str, str | os.PathLike[str]]) -> dict[str, Any] | None:
    """Analyse the libraries of ``lib_paths`` (library name -> path) statically."""
    if not isinstance(lib_paths, Mapping):
        raise TypeError(f"lib_paths must be a mapping, got {type(lib_paths).__name__}")
    modules: dict[str, _Module] = {}
    seen_files: set[Path] = set()
    for library, path_text in lib_paths.items():
        if not isinstance(library, str):
            raise TypeError(f"library names must be str, got {type(library).__name__}")
        for name, path, is_package in _library_files(library, Path(os.fspath(path_text))):
            real = path.resolve()
            # overlapping libraries: a file belongs to the first that holds it
            if real in seen_files or name in modules:
                continue
            seen_files.add(real)
            modules[name] = _load(_Module(name, path, library, is_package))
    if not modules:
        return None
    return _Analysis(modules).run()


def _library_files(library: str, root: Path) -> Iterator[tuple[str, Path, bool]]:
    if root.is_file():
        if root.suffix == ".py":
            yield library, root, root.name == "__init__.py"
        return
    if not root.is_dir():
        return
    for path in sorted(_walk(root)):
        parts = list(path.relative_to(root).parts)
        is_package = parts[-1] == "__init__.py"
        if path.name.endswith(_PICYML):
            parts[-1] = path.name[: -len(_PICYML)] + "_picyml"
        elif is_package:
            parts.pop()
        else:
            parts[-1] = path.stem
        yield ".".join([library, *parts]), path, is_package


def _walk(root: Path) -> Iterator[Path]:
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith((".", "__pycache__"))]
        for filename in filenames:
            if filename.endswith((".py", _PICYML)):
                yield Path(dirpath) / filename


def _load(module: _Module) -> _Module:
    try:
        text = module.path.read_text(encoding="utf-8")
        if module.path.name.endswith(_PICYML):
            module.netlist = yaml.safe_load(text)
        else:
            module.tree = ast.parse(text, filename=str(module.path))
    except (OSError, UnicodeDecodeError, SyntaxError, ValueError, yaml.YAMLError, *_TOO_DEEP) as e:
        _fail(module, e)
    return module


def _fail(module: _Module, error: BaseException) -> None:
    # Whoever builds on the graph loses the file's functions without a word
    # otherwise; a module fails at most once per analysis.
    text = f"{type(error).__name__}: {error}"
    module.errors.append(text)
    _log.warning("Could not analyse %s: %s", module.path, text)


class _Analysis:
    def __init__(self, modules: dict[str, _Module]) -> None:
        self.modules = modules
        self.functions: dict[str, dict[str, Any]] = {}
        self.partials: dict[str, tuple[_Module, ast.Call]] = {}

    def run(self) -> dict[str, Any]:
        for module in self.modules.values():
            if module.tree is not None:
                self._guarded(module, self._collect_names)
        for module in self.modules.values():
            if module.tree is not None:
                self._guarded(module, self._read_functions)
            elif module.path.name.endswith(_PICYML):
                self._read_schematic(module)
        self._canonicalise()
        return {
            "functions": self.functions,
            "modules": {
                name: {"path": str(module.path), "errors": list(module.errors)} for name, module in self.modules.items()
            },
        }

    def _guarded(self, module: _Module, step) -> None:
        try:
            step(module)
        except _TOO_DEEP as e:
            self._drop(module, e)

    def _drop(self, module: _Module, error: BaseException) -> None:
        # parsed, but nested too deeply to analyse: nothing of it is kept
        module.tree = None
        module.names.clear()
        _fail(module, error)
        for full_name in [n for n in self.functions if n.rpartition(".")[0] == module.name]:
            del self.functions[full_name]
            self.partials.pop(full_name, None)

    # names -------------------------------------------------------------

    def _collect_names(self, module: _Module) -> None:
        assert module.tree is not None
        for node in module.tree.body:
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                module.names.update(self._import_names(module, node))
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                module.names[node.name] = f"{module.name}.{node.name}"
            elif isinstance(node, ast.Assign):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        module.names[target.id] = f"{module.name}.{target.id}"

    def _import_names(self, module: _Module, node: ast.Import | ast.ImportFrom) -> dict[str, str]:
        names: dict[str, str] = {}
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname:
                    names[alias.asname] = alias.name
                else:
                    top = alias.name.split(".")[0]
                    names[top] = top
            return names
        base = node.module or ""
        if node.level:
            parts = module.name.split(".")
            if not module.is_package:
                parts = parts[:-1]
            parts = parts[: len(parts) - (node.level - 1)] if node.level > 1 else parts
            base = ".".join(p for p in (*parts, node.module or "") if p)
        for alias in node.names:
            if alias.name != "*":
                names[alias.asname or alias.name] = f"{base}.{alias.name}" if base else alias.name
        return names

    def _resolve(self, expr: ast.expr, names: Mapping[str, str]) -> str | None:
        if isinstance(expr, ast.Name):
            return names.get(expr.id)
        if isinstance(expr, ast.Attribute):
            base = self._resolve(expr.value, names)
            return f"{base}.{expr.attr}" if base else None
        return None

    def _canonical(self, name: str) -> str:
        # follow "from x import y" chains between analysed modules
        for _ in range(_MAX_ALIAS_HOPS):
            if name in self.functions:
                return name
            # an attribute a package imports shadows its submodule of that name
            module_name, _, attr = name.rpartition(".")
            module = self.modules.get(module_name)
            target = module.names.get(attr) if module else None
            if target is None or target == name:
                return name
            name = target
        return name

    # functions ---------------------------------------------------------

    def _read_functions(self, module: _Module) -> None:
        assert module.tree is not None
        for node in module.tree.body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                self.functions[f"{module.name}.{node.name}"] = self._function_info(module, node)
            elif (
                isinstance(node, ast.Assign)
                and isinstance(node.value, ast.Call)
                and self._resolve(node.value.func, module.names) in _PARTIALS
                and node.value.args
            ):
                for target in node.targets:
                    if isinstance(target, ast.Name):
                        full_name = f"{module.name}.{target.id}"
                        # filled in once every plain function is known
                        self.functions[full_name] = {}
                        self.partials[full_name] = (module, node.value)

    def _function_info(self, module: _Module, node: ast.FunctionDef | ast.AsyncFunctionDef) -> dict[str, Any]:
        decorators, resolved_decorators, tags = [], [], []
        for decorator in node.decorator_list:
            text, resolved = self._decorator_texts(decorator, module.names)
            decorators.append(text)
            resolved_decorators.append(resolved)
            if isinstance(decorator, ast.Call):
                tags = _literal_tags(decorator) or tags

        defaults, resolved_defaults, references = {}, {}, []
        args = node.args
        positional = [*args.posonlyargs, *args.args]
        pairs = list(zip(positional[len(positional) - len(args.defaults) :], args.defaults, strict=True))
        pairs += [(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=True) if d is not None]
        for arg, default in pairs:
            defaults[arg.arg], resolved_defaults[arg.arg] = self._default(default, module.names)
            if self._default_target(default, module.names):
                references.append(arg.arg)

        names = self._body_names(module, node)
        calls: list[str] = []
        gets: list[str] = []
        for stmt in node.body:
            for sub in ast.walk(stmt):
                if not isinstance(sub, ast.Call):
                    continue
                callee = self._resolve(sub.func, names)
                if callee and callee not in calls:
                    calls.append(callee)
                fetched = _component_get(sub)
                if fetched and fetched not in gets:
                    gets.append(fetched)
        return {
            "decorators": decorators,
            "resolved_decorators": resolved_decorators,
            "parameter_defaults": defaults,
            "resolved_parameter_defaults": resolved_defaults,
            "resolved_calls": calls,
            # short names for now, resolved once every function is known
            "resolved_component_gets": gets,
            "is_partial": False,
            "tags": tags,
            "_library": module.library,
            "_references": references,
        }

    def _decorator_texts(self, decorator: ast.expr, names: Mapping[str, str]) -> tuple[str, str]:
        suffix = ""
        if isinstance(decorator, ast.Call):
            decorator, suffix = decorator.func, "(...)"
        text = ast.unparse(decorator)
        resolved = self._resolve(decorator, names)
        return text + suffix, (resolved or text) + suffix

    def _default(self, node: ast.expr, names: Mapping[str, str]) -> tuple[Any, Any]:
        try:
            value = ast.literal_eval(node)
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            pass
        else:
            return value, value
        text = ast.unparse(node)
        return text, self._default_target(node, names) or text

    def _default_target(self, node: ast.expr, names: Mapping[str, str]) -> str | None:
        # what a default refers to: a name, or the function of partial(f, ...)
        if isinstance(node, ast.Call) and node.args and self._resolve(node.func, names) in _PARTIALS:
            node = node.args[0]
        return self._resolve(node, names)

    def _body_names(self, module: _Module, node: ast.FunctionDef | ast.AsyncFunctionDef) -> dict[str, str]:
        names = dict(module.names)
        args = node.args
        local = [*args.posonlyargs, *args.args, *args.kwonlyargs, args.vararg, args.kwarg]
        for arg in local:
            if arg is not None:
                names.pop(arg.arg, None)
        for stmt in node.body:
            for sub in ast.walk(stmt):
                if isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Store):
                    names.pop(sub.id, None)
        for stmt in node.body:
            for sub in ast.walk(stmt):
                if isinstance(sub, (ast.Import, ast.ImportFrom)):
                    names.update(self._import_names(module, sub))
        return names

    def _read_schematic(self, module: _Module) -> None:
        stem = module.name.rpartition(".")[2].removesuffix("_picyml")
        gets: list[str] = []
        instances = module.netlist.get("instances") if isinstance(module.netlist, dict) else None
        if isinstance(instances, dict):
            for instance in instances.values():
                component = instance.get("component") if isinstance(instance, dict) else instance
                if isinstance(component, str) and component not in gets:
                    gets.append(component)
        self.functions[f"{module.name}.{stem}"] = {
            "decorators": ["yaml"],
            "resolved_decorators": ["yaml"],
            "parameter_defaults": {},
            "resolved_parameter_defaults": {},
            "resolved_calls": [],
            "resolved_component_gets": gets,
            "is_partial": False,
            "tags": [],
            "_library": module.library,
        }

    # second pass -------------------------------------------------------

    def _canonicalise(self) -> None:
        for info in self.functions.values():
            if info:
                info["resolved_calls"] = _unique(self._canonical(c) for c in info["resolved_calls"])
                resolved = info["resolved_parameter_defaults"]
                for key in info.pop("_references", ()):
                    resolved[key] = self._canonical(resolved[key])
        for full_name, (module, call) in list(self.partials.items()):
            if full_name not in self.partials:  # its module was dropped meanwhile
                continue
            try:
                self.functions[full_name] = self._partial_info(module, call)
            except _TOO_DEEP as e:
                self._drop(module, e)
        libraries = {name: info.pop("_library") for name, info in self.functions.items()}
        by_short_name: dict[str, list[str]] = {}
        for full_name in self.functions:
            by_short_name.setdefault(full_name.rpartition(".")[2], []).append(full_name)
        for full_name, info in self.functions.items():
            info["resolved_component_gets"] = _unique(
                found
                for short in info["resolved_component_gets"]
                if (found := _pick(by_short_name.get(short, []), libraries[full_name], libraries))
            )

    def _partial_info(self, module: _Module, call: ast.Call) -> dict[str, Any]:
        target_name = self._resolve(call.args[0], module.names)
        target_name = self._canonical(target_name) if target_name else None
        target = self.functions.get(target_name or "") or {}
        defaults = dict(target.get("parameter_defaults", {}))
        resolved_defaults = dict(target.get("resolved_parameter_defaults", {}))
        for keyword in call.keywords:
            if keyword.arg is not None:
                plain, resolved = self._default(keyword.value, module.names)
                if self._default_target(keyword.value, module.names):
                    resolved = self._canonical(resolved)
                defaults[keyword.arg], resolved_defaults[keyword.arg] = plain, resolved
        return {
            "decorators": list(target.get("decorators", [])),
            "resolved_decorators": list(target.get("resolved_decorators", [])),
            "parameter_defaults": defaults,
            "resolved_parameter_defaults": resolved_defaults,
            "resolved_calls": [target_name] if target_name else [],
            "resolved_component_gets": [],
            "is_partial": True,
            "tags": list(target.get("tags", [])),
            "_library": module.library,
        }


def _component_get(call: ast.Call) -> str | None:
    func = call.func
    name = func.attr if isinstance(func, ast.Attribute) else func.id if isinstance(func, ast.Name) else None
    if name != "get_component" or not call.args:
        return None
    first = call.args[0]
    return first.value if isinstance(first, ast.Constant) and isinstance(first.value, str) else None


def _literal_tags(decorator: ast.Call) -> list[str]:
    for keyword in decorator.keywords:
        if keyword.arg == "tags":
            try:
                tags = ast.literal_eval(keyword.value)
            except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
                return []
            if isinstance(tags, (list, tuple)) and all(isinstance(t, str) for t in tags):
                return list(tags)
    return []


def _pick(candidates: list[str], library: str, libraries: Mapping[str, str]) -> str | None:
    # a factory fetched by name comes from the caller's own library when it has one
    for full_name in candidates:
        if libraries[full_name] == library:
            return full_name
    return candidates[0] if candidates else None


def _unique(items: Iterator[str] | list[str]) -> list[str]:
    return list(dict.fromkeys(items))
