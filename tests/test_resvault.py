"""Simulation result store: identifiers, files, lookups, listing, deletion, clearing."""

from __future__ import annotations

import datetime as dt
import enum
import hashlib
import inspect
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import types
import typing
from pathlib import Path

import orjson
import pydantic
import pytest
from conftest import Text
from conftest import log_messages as messages

import vantorix
from vantorix.core import resvault
from vantorix.core.lazy import LazyCallable, LazyModule
from vantorix.models import SerializedSimulationResult, SimulationHyperparameters, StoredSimulationResult

RING = {
    "component_name": "ring",
    "factory_name": "ring",
    "component_settings": {"width": 0.5, "length": 10.0},
    "model_parameters": {},
    "hyperparameters": SimulationHyperparameters(),
    "simulation_type": "sporle",
}
RING_TEXT = (
    '{"component_name": "ring", "component_settings": {"length": 10.0, "width": 0.5}, '
    '"factory_name": "ring", "hyperparameters": {}, "model_parameters": {}, "simulation_type": "sporle"}'
)
RING_ID = hashlib.sha256(RING_TEXT.encode()).hexdigest()[:16]


@pytest.fixture(autouse=True)
def project(new_project):
    """A project whose settings name the fabkit "fab_a"; results go to build/simulations."""
    return new_project("proj", root=".", tessaly="fab_a").root


@pytest.fixture
def root(project):
    return project / "build" / "simulations"


class FakeDatetime(dt.datetime):
    """Stands in for the module's `datetime`: now() steps one minute per call unless pinned."""

    current = dt.datetime(2025, 3, 1, 10, 0, tzinfo=dt.UTC)
    step = dt.timedelta(minutes=1)

    @classmethod
    def now(cls, tz=None):
        assert tz is dt.UTC
        value = cls.current
        cls.current = value + cls.step
        return value


@pytest.fixture
def clock(monkeypatch):
    monkeypatch.setattr(resvault, "datetime", FakeDatetime)
    monkeypatch.setattr(FakeDatetime, "current", dt.datetime(2025, 3, 1, 10, 0, tzinfo=dt.UTC))
    monkeypatch.setattr(FakeDatetime, "step", dt.timedelta(minutes=1))
    return FakeDatetime


@pytest.fixture
def logs(debug_log):
    return debug_log


def save(**overrides):
    kwargs = dict(
        RING,
        result=SerializedSimulationResult(s21=[0.1, 0.2]),
        wavelengths=[1.5, 1.55],
        execution_time_seconds=1.5,
    )
    kwargs.update(overrides)
    return resvault.save_simulation_result(**kwargs)


def identity(**overrides):
    return {**RING, **overrides}


def scan_paths(root: Path) -> list[Path]:
    """Result files in the order the file system lists folders and files."""
    paths = []
    for folder in os.listdir(root):
        if (root / folder).is_dir():
            paths += [root / folder / n for n in os.listdir(root / folder) if n.endswith(".json")]
    return paths


# ---------------------------------------------------------------------------
# Module surface
# ---------------------------------------------------------------------------


def test_bindings_in_import_order():
    names = [n for n in vars(resvault) if not (n.startswith("__") and n != "__version__")]
    assert names == [
        "hashlib", "json", "UTC", "datetime", "Path", "TYPE_CHECKING", "Any",
        "SimulationHyperparameters", "SimulationStatus", "StoredSimulationResult",
        "lazy_import", "orjson", "__version__", "log", "get_tessaly_name", "get_simulations_dir",
        "_compute_simulation_id", "get_simulation_file_path", "_find_simulation_file",
        "save_simulation_result", "load_simulation_result", "find_simulation_result",
        "_matches_filters", "list_simulation_results", "delete_simulation_result",
        "clear_simulation_results",
    ]  # fmt: skip
    assert resvault.hashlib is hashlib and resvault.json is json
    assert resvault.UTC is dt.UTC and resvault.datetime is dt.datetime and resvault.Path is Path
    assert resvault.TYPE_CHECKING is False and resvault.Any is typing.Any
    assert resvault.StoredSimulationResult is StoredSimulationResult
    assert isinstance(resvault.orjson, LazyModule) and resvault.orjson.module_name == "orjson"
    for name, module, attr in [
        ("__version__", "vantorix", "__version__"),
        ("log", "vantorix.logger", "get_logger"),
        ("get_tessaly_name", "vantorix.settings", "get_tessaly_name"),
        ("get_simulations_dir", "vantorix.settings", "get_simulations_dir"),
    ]:
        proxy = getattr(resvault, name)
        assert isinstance(proxy, LazyCallable)
        assert (proxy.module_name, proxy.function_name) == (module, attr)


def test_import_fails_with_the_models_module():
    code = (
        "import sys; sys.modules['vantorix.models'] = None\n"
        "try:\n    import vantorix.core.resvault\n"
        "except ImportError as e:\n    print('failed:', e.name, 'vantorix.core.resvault' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out == "failed: vantorix.models False\n"


@pytest.mark.parametrize(
    "name, signature, summary",
    [
        ("_compute_simulation_id",
         "(component_name, factory_name, component_settings, model_parameters, hyperparameters, simulation_type)",
         "Compute a deterministic hash-based ID for a simulation."),
        ("get_simulation_file_path", "(simulation_type, component_name, simulation_id)",
         "Get the file path for a simulation result."),
        ("_find_simulation_file", "(simulation_id)", "Find a simulation result file by its ID."),
        ("save_simulation_result",
         "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
         "simulation_type, result, wavelengths, execution_time_seconds, status='success', error_message='', "
         "tessaly_version='')",
         "Save a simulation result to file."),
        ("load_simulation_result", "(simulation_id)", "Load a simulation result by its ID."),
        ("find_simulation_result",
         "(*, component_name, factory_name, component_settings, model_parameters, hyperparameters, "
         "simulation_type)",
         "Find a cached simulation result by its identity fields."),
        ("list_simulation_results",
         "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None, status=None)",
         "List simulation results with optional filters."),
        ("delete_simulation_result", "(simulation_id)", "Delete a simulation result by its ID."),
        ("clear_simulation_results",
         "(*, component_name=None, factory_name=None, simulation_type=None, tessaly_name=None)",
         "Clear simulation results with optional filters."),
    ],
)  # fmt: skip
def test_signatures_and_docstrings(name, signature, summary):
    fn = getattr(resvault, name)
    assert str(inspect.signature(fn)) == signature
    doc = fn.__doc__
    assert doc.splitlines()[0] == summary
    assert "\n\nArgs:\n" in doc and "\n\nReturns:\n" in doc
    assert doc.index("Args:") < doc.index("Returns:")


def test_matches_filters_signature_and_docstring():
    fn = resvault._matches_filters
    assert str(inspect.signature(fn)) == "(result, component_name, factory_name, tessaly_name, status)"
    assert fn.__doc__ == "Check if a result matches the given filters."


# ---------------------------------------------------------------------------
# Identifier
# ---------------------------------------------------------------------------


def test_worked_example_identifier():
    # the standard encoder gives exactly the documented identity text
    dumped = {**RING, "hyperparameters": RING["hyperparameters"].model_dump()}
    assert json.dumps(dumped, sort_keys=True) == RING_TEXT
    assert resvault._compute_simulation_id(**RING) == RING_ID
    assert resvault._compute_simulation_id(*RING.values()) == RING_ID
    assert len(RING_ID) == 16 and RING_ID == RING_ID.lower()


@pytest.mark.parametrize("length", [0, 1, 40, 55, 56, 57, 63, 64, 65, 119, 120, 200, 1000])
def test_identifier_is_sha256_of_the_identity_text(length):
    # identity texts of every length across the digest's 64-byte blocks
    ident = identity(
        component_name="c" * length,
        model_parameters={"n": [1, 2.5, None, True], "é": "ü"},
        hyperparameters=SimulationHyperparameters(mesh=0.02, modes=(1, 2)),
    )
    text = json.dumps({**ident, "hyperparameters": ident["hyperparameters"].model_dump()}, sort_keys=True)
    assert resvault._compute_simulation_id(**ident) == hashlib.sha256(text.encode()).hexdigest()[:16]


@pytest.mark.parametrize(
    "a, b, same",
    [
        ({"width": 0.5, "length": 10.0}, {"length": 10.0, "width": 0.5}, True),
        ({"length": 10}, {"length": 10.0}, False),
        ({"nested": {"b": 1, "a": 2}}, {"nested": {"a": 2, "b": 1}}, True),
        ({"width": 0.5}, {"width": 0.50000001}, False),
    ],
)
def test_identifier_key_order_and_values(a, b, same):
    id_a = resvault._compute_simulation_id(**identity(component_settings=a))
    id_b = resvault._compute_simulation_id(**identity(component_settings=b))
    assert (id_a == id_b) is same


def test_identifier_ignores_everything_but_identity(project, clock, monkeypatch):
    first = save(execution_time_seconds=1.0, status="error", error_message="boom", tessaly_version="1.0")
    (project / "pyproject.toml").write_text('[tool.vantorix]\nname = "proj"\ntessaly = "fab_b"\n')
    second = save(execution_time_seconds=2.0, wavelengths=[1.3])
    assert first.simulation_id == second.simulation_id == RING_ID
    # another fabkit replaces the earlier file; lookups return the last save
    assert resvault.find_simulation_result(**RING) == second
    assert second.tessaly_name == "fab_b"


def test_identity_encoder_errors_create_nothing(root):
    with pytest.raises(TypeError, match="not JSON serializable"):
        save(component_settings={"ports": {"o1", "o2"}})
    with pytest.raises(TypeError):
        save(component_settings={1: "a", "b": 2})  # keys that cannot be sorted together
    with pytest.raises(AttributeError):
        save(hyperparameters={"mesh": 1})
    assert not root.exists()


# ---------------------------------------------------------------------------
# Saving, loading and lookup
# ---------------------------------------------------------------------------


def test_saved_file_bytes_and_name(root, clock, monkeypatch):
    clock.current = dt.datetime(2025, 3, 1, 10, 0, 0, 123, tzinfo=dt.UTC)
    record = save(component_name="ring_α", execution_time_seconds=3)
    file = root / "sporle" / f"ring_α_{record.simulation_id}.json"
    assert [p.name for p in (root / "sporle").iterdir()] == [file.name]
    assert file.read_bytes() == orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)
    assert not file.read_bytes().endswith(b"\n")
    assert list(orjson.loads(file.read_bytes())) == list(StoredSimulationResult.model_fields)
    assert record.simulation_date == "2025-03-01T10:00:00.000123+00:00"
    assert record.tessaly_name == "fab_a"
    assert record.vantorix_version == vantorix.__version__
    assert record.execution_time_seconds == 3.0 and type(record.execution_time_seconds) is float
    assert record.hyperparameters is RING["hyperparameters"]
    # the identity text escapes the non-ASCII name; the file name keeps it
    ident = identity(component_name="ring_α")
    text = json.dumps({**ident, "hyperparameters": {}}, sort_keys=True)
    assert '"ring_\\u03b1"' in text
    assert record.simulation_id == hashlib.sha256(text.encode()).hexdigest()[:16]


def test_date_without_microseconds_has_no_fraction(clock):
    clock.current = dt.datetime(2025, 3, 1, 10, 0, 0, tzinfo=dt.UTC)
    assert save().simulation_date == "2025-03-01T10:00:00+00:00"


def test_saved_file_mode_follows_umask(root):
    # a save must not leave the file private to its owner
    old = os.umask(0o022)
    try:
        record = save()
    finally:
        os.umask(old)
    mode = (root / "sporle" / f"ring_{record.simulation_id}.json").stat().st_mode & 0o777
    assert mode == 0o644


def test_round_trip(root, logs):
    record = save(status="error", error_message="diverged", tessaly_version="2.1")
    assert resvault.load_simulation_result(record.simulation_id) == record
    assert resvault.find_simulation_result(**RING) == record
    assert messages(logs) == [f"Saved simulation result: {root / 'sporle' / f'ring_{RING_ID}.json'}"]


def test_saving_twice_keeps_one_file_with_the_second_record(root, clock):
    first = save(execution_time_seconds=1.0)
    second = save(execution_time_seconds=2.0)
    assert first.simulation_id == second.simulation_id
    files = list((root / "sporle").iterdir())
    assert [f.name for f in files] == [f"ring_{RING_ID}.json"]
    assert StoredSimulationResult.model_validate(orjson.loads(files[0].read_bytes())) == second


@pytest.mark.parametrize("error", [OSError("disk gone"), KeyboardInterrupt()])
def test_interrupted_save_keeps_the_previous_result(root, clock, monkeypatch, error):
    first = save(execution_time_seconds=1.0)
    file = root / "sporle" / f"ring_{RING_ID}.json"
    before = file.read_bytes()
    written = []

    def replace(src, dst):
        written.append(Path(src).read_bytes())  # the new bytes are complete, beside the old file
        assert Path(dst) == file and Path(src).parent == file.parent
        raise error

    with monkeypatch.context() as patch:
        patch.setattr(os, "replace", replace)
        with pytest.raises(type(error)):
            save(execution_time_seconds=2.0)
    assert orjson.loads(written[0])["execution_time_seconds"] == 2.0
    assert file.read_bytes() == before
    assert [p.name for p in file.parent.iterdir()] == [file.name]  # no temporary file left
    assert resvault.load_simulation_result(RING_ID) == first


def test_failed_validation_leaves_the_folder_and_no_file(root):
    with pytest.raises(pydantic.ValidationError):
        save(wavelengths=["blue"])
    assert (root / "sporle").is_dir()
    assert list((root / "sporle").iterdir()) == []


def test_get_simulation_file_path_creates_the_folder(root):
    path = resvault.get_simulation_file_path("femwell", "mmi_2x2", "0123456789abcdef")
    assert path == root / "femwell" / "mmi_2x2_0123456789abcdef.json"
    assert isinstance(path, Path)
    assert (root / "femwell").is_dir() and not path.exists()


def test_result_moved_to_another_type_folder_is_found(root, logs):
    record = save()
    (root / "femwell").mkdir()
    (root / "sporle" / f"ring_{RING_ID}.json").rename(root / "femwell" / f"ring_{RING_ID}.json")
    assert resvault._find_simulation_file(RING_ID) == root / "femwell" / f"ring_{RING_ID}.json"
    assert resvault.load_simulation_result(RING_ID) == record
    assert resvault.find_simulation_result(**RING) == record
    logs.clear()
    assert resvault.delete_simulation_result(RING_ID) is True
    assert messages(logs) == [f"Deleted simulation file: {root / 'femwell' / f'ring_{RING_ID}.json'}"]
    assert (root / "femwell").is_dir() and (root / "sporle").is_dir()  # folders stay


def test_identifier_is_matched_literally(root):
    save()
    folder = root / "sporle"
    (folder / "x_[0-9]bcd.json").write_text("{}")
    assert resvault._find_simulation_file("[0-9]bcd") == folder / "x_[0-9]bcd.json"
    assert resvault._find_simulation_file("*") is None
    assert resvault._find_simulation_file(RING_ID[:-1]) is None  # the whole identifier, not a prefix
    assert resvault._find_simulation_file(RING_ID[1:]) is None  # "_" before the identifier


def test_missing_results_return_none_quietly(root, logs):
    assert resvault.load_simulation_result(RING_ID) is None  # no root at all
    assert resvault.find_simulation_result(**RING) is None
    assert not root.exists()
    save(component_name="other")
    logs.clear()
    assert resvault.load_simulation_result(RING_ID) is None
    assert messages(logs) == []


def test_file_vanishing_before_it_is_read(root, monkeypatch, logs):
    gone = root / "sporle" / f"ring_{RING_ID}.json"
    monkeypatch.setattr(resvault, "_find_simulation_file", lambda simulation_id: gone)
    assert resvault.load_simulation_result(RING_ID) is None
    assert messages(logs, "WARNING") == [f"Simulation file not found: {gone}"]
    assert resvault.delete_simulation_result(RING_ID) is False
    assert len(logs.records) == 1


@pytest.mark.parametrize(
    "content, error",
    [(b'{"component_name": "ri', orjson.JSONDecodeError), (b'{"component_name": "ring"}', pydantic.ValidationError)],
)
def test_loading_a_bad_file_raises(root, content, error):
    (root / "sporle").mkdir(parents=True)
    (root / "sporle" / f"ring_{RING_ID}.json").write_bytes(content)
    with pytest.raises(error):
        resvault.load_simulation_result(RING_ID)


def test_files_in_the_root_are_ignored(root):
    root.mkdir(parents=True)
    (root / f"ring_{RING_ID}.json").write_bytes(b"{}")
    assert resvault._find_simulation_file(RING_ID) is None
    assert resvault.load_simulation_result(RING_ID) is None
    assert resvault.delete_simulation_result(RING_ID) is False
    assert resvault.list_simulation_results() == []
    assert resvault.clear_simulation_results() == 0
    assert (root / f"ring_{RING_ID}.json").exists()


def test_module_bindings_are_read_at_call_time(tmp_path, monkeypatch):
    monkeypatch.setattr(resvault, "get_simulations_dir", lambda: tmp_path / "elsewhere")
    monkeypatch.setattr(resvault, "get_tessaly_name", lambda: "patched")
    record = save()
    assert record.tessaly_name == "patched"
    assert (tmp_path / "elsewhere" / "sporle" / f"ring_{RING_ID}.json").exists()
    monkeypatch.setattr(resvault, "_compute_simulation_id", lambda **kw: "feedfeedfeedfeed")
    assert save().simulation_id == "feedfeedfeedfeed"
    assert [r.simulation_id for r in resvault.list_simulation_results()] == ["feedfeedfeedfeed", RING_ID]


# ---------------------------------------------------------------------------
# Argument checks and path guards
# ---------------------------------------------------------------------------


class Kind(enum.StrEnum):
    SPORLE = "sporle"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: resvault._compute_simulation_id(**identity(component_name=None)),
         "Argument 'component_name' has incorrect type (expected str, got NoneType)"),
        (lambda: resvault._compute_simulation_id(**identity(factory_name=Text("ring"))),
         "Argument 'factory_name' has incorrect type (expected str, got Text)"),
        (lambda: resvault._compute_simulation_id(**identity(component_settings=[])),
         "Argument 'component_settings' has incorrect type (expected dict, got list)"),
        (lambda: resvault._compute_simulation_id(**identity(model_parameters=None)),
         "Argument 'model_parameters' has incorrect type (expected dict, got NoneType)"),
        (lambda: resvault._compute_simulation_id(**identity(simulation_type=Kind.SPORLE)),
         "Argument 'simulation_type' has incorrect type (expected str, got Kind)"),
        (lambda: save(simulation_type=Kind.SPORLE),
         "Argument 'simulation_type' has incorrect type (expected str, got Kind)"),
        (lambda: resvault.find_simulation_result(**identity(simulation_type=Kind.SPORLE)),
         "Argument 'simulation_type' has incorrect type (expected str, got Kind)"),
        (lambda: save(wavelengths=(1.5,)), "Argument 'wavelengths' has incorrect type (expected list, got tuple)"),
        (lambda: save(execution_time_seconds="3"),
         "Argument 'execution_time_seconds' has incorrect type (expected float, got str)"),
        (lambda: save(error_message=None), "Argument 'error_message' has incorrect type (expected str, got NoneType)"),
        (lambda: save(tessaly_version=1), "Argument 'tessaly_version' has incorrect type (expected str, got int)"),
        (lambda: save(component_name=b"ring"), "Argument 'component_name' has incorrect type (expected str, got bytes)"),
        (lambda: resvault.get_simulation_file_path("sporle", "ring", None),
         "Argument 'simulation_id' has incorrect type (expected str, got NoneType)"),
        (lambda: resvault.load_simulation_result(1), "Argument 'simulation_id' has incorrect type (expected str, got int)"),
        (lambda: resvault._find_simulation_file(None),
         "Argument 'simulation_id' has incorrect type (expected str, got NoneType)"),
        (lambda: resvault.delete_simulation_result(None),
         "Argument 'simulation_id' has incorrect type (expected str, got NoneType)"),
        (lambda: resvault.list_simulation_results(status=Text("error")),
         "Argument 'status' has incorrect type (expected str, got Text)"),
        (lambda: resvault.list_simulation_results(simulation_type=Kind.SPORLE),
         "Argument 'simulation_type' has incorrect type (expected str, got Kind)"),
        (lambda: resvault.clear_simulation_results(tessaly_name=1),
         "Argument 'tessaly_name' has incorrect type (expected str, got int)"),
        (lambda: resvault._matches_filters(None, None, None, None, 1),
         "Argument 'status' has incorrect type (expected str, got int)"),
    ],
)  # fmt: skip
def test_argument_types(root, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not root.exists()


def test_execution_time_takes_any_real_number(root):
    import fractions

    assert save(execution_time_seconds=fractions.Fraction(3, 2)).execution_time_seconds == 1.5
    assert save(execution_time_seconds=True).execution_time_seconds == 1.0


BAD_TYPES = ["", ".", "..", "a/b", "/abs", "..\\up", "a\0b"]
BAD_NAMES = ["../ring", "ring\\..\\x", "ring\0"]
BAD_IDS = ["../../x", "a\\b", "a\0"]
GUARDED = {
    "path": lambda t="sporle", c="ring", i=RING_ID: resvault.get_simulation_file_path(t, c, i),
    "save": lambda t="sporle", c="ring": save(simulation_type=t, component_name=c),
    "list": lambda t: resvault.list_simulation_results(simulation_type=t),
    "clear": lambda t: resvault.clear_simulation_results(simulation_type=t),
}
GUARD_CASES = (
    [(entry, {"t": v}, f"Invalid simulation type: {v!r}") for entry in GUARDED for v in BAD_TYPES]
    + [(entry, {"c": v}, f"Invalid component name: {v!r}") for entry in ("path", "save") for v in BAD_NAMES]
    + [("path", {"i": v}, f"Invalid simulation ID: {v!r}") for v in BAD_IDS]
)


@pytest.mark.parametrize("entry, kwargs, message", GUARD_CASES)
def test_path_guards(project, entry, kwargs, message):
    with pytest.raises(ValueError) as info:
        GUARDED[entry](**kwargs)
    assert str(info.value) == message
    assert sorted(p.name for p in project.iterdir()) == ["pyproject.toml"]  # nothing created anywhere


@pytest.mark.parametrize(
    "simulation_type, component_name, simulation_id",
    [
        ("sporle", "ring.", "..x"),
        ("a..b", "..", "."),
        ("...", "ring α", RING_ID),
        ("sporle", "ring\udcff", RING_ID),  # a byte that is not UTF-8, as os.fsdecode gives it
        ("\udcff", "ring", RING_ID),
    ],
)
def test_path_guards_accept_plain_names(root, simulation_type, component_name, simulation_id):
    path = resvault.get_simulation_file_path(simulation_type, component_name, simulation_id)
    assert path == root / simulation_type / f"{component_name}_{simulation_id}.json"
    assert path.parent.is_dir() and path.parent.parent == root


def test_guards_hold_with_an_existing_store(project, root):
    save()
    with pytest.raises(ValueError):
        resvault.list_simulation_results(simulation_type="..")
    with pytest.raises(ValueError):
        resvault.clear_simulation_results(simulation_type="")
    assert resvault.load_simulation_result("../sporle/ring_" + RING_ID) is None
    assert resvault.delete_simulation_result(f"{RING_ID}.json/..") is False
    assert len(resvault.list_simulation_results()) == 1


# ---------------------------------------------------------------------------
# Listing
# ---------------------------------------------------------------------------


@pytest.fixture
def store(root, clock):
    """Five results in two folders, one minute apart, in save order."""
    saved = [
        save(component_name="ring", simulation_type="sporle"),
        save(component_name="mmi", simulation_type="sporle", status="error", error_message="x"),
        save(component_name="ring", simulation_type="femwell"),
        save(component_name="mzi", factory_name="mzi", simulation_type="femwell"),
        save(component_name="Ring", simulation_type="sporle"),
    ]
    return saved


def ids(records):
    return [r.simulation_id for r in records]


def test_listing_is_newest_first(store):
    assert ids(resvault.list_simulation_results()) == ids(reversed(store))


def test_equal_dates_keep_scan_order(root, clock):
    clock.step = dt.timedelta(0)
    saved = {}
    for name in ["a", "b", "c", "d", "e", "f"]:
        for kind in ["sporle", "femwell"]:
            record = save(component_name=name, simulation_type=kind)
            saved[f"{name}_{record.simulation_id}.json"] = record
    clock.current = dt.datetime(2025, 3, 2, tzinfo=dt.UTC)
    newest = save(component_name="z")
    listed = resvault.list_simulation_results()
    assert listed[0] == newest
    rest = [p.name for p in scan_paths(root) if p.name in saved]
    assert ids(listed[1:]) == [saved[n].simulation_id for n in rest]


@pytest.mark.parametrize(
    "filters, expected",
    [
        ({}, [4, 3, 2, 1, 0]),
        ({"component_name": "ring"}, [2, 0]),
        ({"component_name": "RING"}, []),
        ({"factory_name": "mzi"}, [3]),
        ({"simulation_type": "femwell"}, [3, 2]),
        ({"simulation_type": "meep"}, []),
        ({"tessaly_name": "fab_a"}, [4, 3, 2, 1, 0]),
        ({"tessaly_name": "fab"}, []),
        ({"status": "error"}, [1]),
        ({"status": "success", "simulation_type": "sporle"}, [4, 0]),
        ({"component_name": "ring", "factory_name": "ring", "tessaly_name": "fab_a", "status": "success"}, [2, 0]),
    ],
)
def test_listing_filters(store, filters, expected):
    assert ids(resvault.list_simulation_results(**filters)) == ids(store[i] for i in expected)


def test_matches_filters(store):
    record = store[1]
    assert resvault._matches_filters(record, None, None, None, None) is True
    assert resvault._matches_filters(record, "mmi", "ring", "fab_a", "error") is True
    assert resvault._matches_filters(record, "mmi", "ring", "fab_a", "success") is False
    assert resvault._matches_filters(result=record, component_name="Mmi", factory_name=None,
                                     tessaly_name=None, status=None) is False  # fmt: skip


def test_type_filter_is_the_folder_not_the_field(root, store):
    record = store[0]
    (root / "meep").mkdir()
    shutil.move(root / "sporle" / f"ring_{record.simulation_id}.json", root / "meep")
    assert ids(resvault.list_simulation_results(simulation_type="meep")) == [record.simulation_id]
    assert resvault.list_simulation_results(simulation_type="meep")[0].simulation_type == "sporle"


def test_unreadable_files_are_skipped_with_a_warning(root, store, logs):
    folder = root / "sporle"
    bad = [folder / "broken_1.json", folder / "wrong_2.json", folder / "dir_3.json"]
    bad[0].write_bytes(b'{"component_name": ')
    bad[1].write_bytes(b'{"component_name": "ring"}')
    bad[2].mkdir()
    (folder / "notes.txt").write_text("not a result")
    (folder / ".ring_x.tmp").write_text("half")
    logs.clear()
    assert ids(resvault.list_simulation_results()) == ids(reversed(store))
    warnings = messages(logs, "WARNING")
    assert sorted(warnings) == sorted(f"Failed to parse simulation file: {p}" for p in bad)
    assert len(logs.records) == 3


def test_filter_errors_are_warned_and_skipped(root, store, monkeypatch, logs):
    def explode(result, *filters):
        if result.component_name == "mmi":
            raise RuntimeError("filter broke")
        return True

    monkeypatch.setattr(resvault, "_matches_filters", explode)
    logs.clear()
    assert ids(resvault.list_simulation_results()) == ids(store[i] for i in [4, 3, 2, 0])
    assert messages(logs) == [
        f"Failed to parse simulation file: {root / 'sporle' / f'mmi_{store[1].simulation_id}.json'}"
    ]


def test_parser_binding_failures_are_per_file(root, monkeypatch, logs):
    monkeypatch.setattr(resvault, "orjson", object())  # no loads at all
    assert resvault.list_simulation_results() == []  # nothing to read, nothing touched
    root.mkdir(parents=True)
    assert resvault.list_simulation_results() == []
    (root / "sporle").mkdir()
    (root / "sporle" / f"ring_{RING_ID}.json").write_bytes(b"{}")
    assert resvault.list_simulation_results() == []
    assert messages(logs) == [f"Failed to parse simulation file: {root / 'sporle' / f'ring_{RING_ID}.json'}"]


@pytest.mark.parametrize("keep", [lambda data: data, memoryview], ids=["its-input", "a-view-of-it"])
def test_a_parser_that_keeps_its_input_keeps_that_files_bytes(root, store, monkeypatch, keep):
    # the parser reads each file's bytes in place, not a copy of them
    kept = []

    def loads(data):
        kept.append(keep(data))
        return orjson.loads(data)

    monkeypatch.setattr(resvault, "orjson", types.SimpleNamespace(loads=loads))
    assert ids(resvault.list_simulation_results()) == ids(reversed(store))
    assert [bytes(data) for data in kept] == [path.read_bytes() for path in scan_paths(root)]


def test_undecodable_file_names_are_logged_not_raised(root, store, logs):
    # a folder whose name is not valid UTF-8, holding a broken and a good file
    folder = os.path.join(os.fsencode(root), b"bad\xff")
    try:
        os.mkdir(folder)
    except OSError:
        pytest.skip("the file system refuses names that are not UTF-8")
    good = f"ring_{store[0].simulation_id}.json".encode()
    os.rename(os.path.join(os.fsencode(root), b"sporle", good), os.path.join(folder, good))
    with open(os.path.join(folder, b"broken\xfe.json"), "wb") as f:
        f.write(b"[")
    folder_path = root / os.fsdecode(b"bad\xff")
    broken = folder_path / os.fsdecode(b"broken\xfe.json")
    logs.clear()
    assert ids(resvault.list_simulation_results()) == ids(reversed(store))
    assert messages(logs) == [f"Failed to parse simulation file: {broken}"]
    logs.clear()
    assert resvault.delete_simulation_result(store[0].simulation_id) is True
    assert messages(logs) == [f"Deleted simulation file: {folder_path / os.fsdecode(good)}"]
    assert resvault.clear_simulation_results() == 4
    assert os.listdir(folder) == [b"broken\xfe.json"]


def test_interrupts_are_not_swallowed(store, monkeypatch):
    def interrupt(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(resvault, "_matches_filters", interrupt)
    with pytest.raises(KeyboardInterrupt):
        resvault.list_simulation_results()


def test_folder_errors_reach_the_caller(root, store):
    (root / "meep").write_text("a file where a folder belongs")
    with pytest.raises(NotADirectoryError):
        resvault.list_simulation_results(simulation_type="meep")


def test_no_root_lists_nothing_and_creates_nothing(root, logs):
    assert resvault.list_simulation_results() == []
    assert resvault.list_simulation_results(simulation_type="sporle") == []
    assert resvault.clear_simulation_results() == 0
    assert resvault.delete_simulation_result(RING_ID) is False
    assert not root.exists()
    assert messages(logs) == []


# ---------------------------------------------------------------------------
# Deletion and clearing
# ---------------------------------------------------------------------------


def test_delete_twice(root, store, logs):
    record = store[0]
    logs.clear()
    assert resvault.delete_simulation_result(record.simulation_id) is True
    assert resvault.delete_simulation_result(record.simulation_id) is False
    assert messages(logs) == [f"Deleted simulation file: {root / 'sporle' / f'ring_{record.simulation_id}.json'}"]


def test_clear_with_filters(root, store, logs):
    logs.clear()
    assert resvault.clear_simulation_results(component_name="ring") == 2
    assert ids(resvault.list_simulation_results()) == ids(store[i] for i in [4, 3, 1])
    assert messages(logs) == [
        f"Deleted simulation file: {root / 'femwell' / f'ring_{store[2].simulation_id}.json'}",
        f"Deleted simulation file: {root / 'sporle' / f'ring_{store[0].simulation_id}.json'}",
        "Cleared 2 simulation result(s)",
    ]


def test_clear_has_no_status_filter(store):
    assert resvault.clear_simulation_results(simulation_type="sporle") == 3
    assert ids(resvault.list_simulation_results()) == ids(store[i] for i in [3, 2])


def test_clear_nothing_matching_logs_nothing(store, logs):
    logs.clear()
    assert resvault.clear_simulation_results(factory_name="nope") == 0
    assert messages(logs) == []
    assert len(resvault.list_simulation_results()) == 5


def test_clear_everything_keeps_folders_and_unreadable_files(root, store, logs):
    (root / "sporle" / "broken.json").write_bytes(b"[")
    logs.clear()
    assert resvault.clear_simulation_results() == 5
    assert messages(logs, "WARNING") == [f"Failed to parse simulation file: {root / 'sporle' / 'broken.json'}"]
    assert messages(logs)[-1] == "Cleared 5 simulation result(s)"
    assert [p.name for p in (root / "sporle").iterdir()] == ["broken.json"]
    assert list((root / "femwell").iterdir()) == []


def test_clear_deletes_exactly_the_listed_files(root, store):
    # a copy of a sporle result in another folder, under the same identifier,
    # and a file whose content names an identifier filed elsewhere
    ring = store[0]
    name = f"ring_{ring.simulation_id}.json"
    (root / "meep").mkdir()
    shutil.copy(root / "sporle" / name, root / "meep" / name)
    mzi = store[3]
    (root / "meep" / "renamed_0000000000000000.json").write_bytes(
        (root / "femwell" / f"mzi_{mzi.simulation_id}.json").read_bytes()
    )
    assert resvault.clear_simulation_results(simulation_type="meep") == 2
    assert list((root / "meep").iterdir()) == []
    assert (root / "sporle" / name).exists()
    assert (root / "femwell" / f"mzi_{mzi.simulation_id}.json").exists()
    assert len(resvault.list_simulation_results()) == 5


def test_clear_counts_only_files_it_removed(root, store, monkeypatch, logs):
    # the first file scanned disappears while the listing goes on: clearing
    # does not count it and names only the files it removed itself
    paths = scan_paths(root)
    first, last = paths[0], paths[-1]
    original = resvault._matches_filters

    def filter_then_remove(result, *filters):
        if last.name == f"{result.component_name}_{result.simulation_id}.json":
            first.unlink()
        return original(result, *filters)

    monkeypatch.setattr(resvault, "_matches_filters", filter_then_remove)
    logs.clear()
    assert resvault.clear_simulation_results() == 4
    assert messages(logs) == [m for m in messages(logs) if str(first) not in m]
    assert messages(logs)[-1] == "Cleared 4 simulation result(s)"
    assert resvault.list_simulation_results() == []


# ---------------------------------------------------------------------------
# Other threads and processes, killed saves, special files
# ---------------------------------------------------------------------------

WAIT = 30  # upper bound for a call that must not block; never reached when things work


class VanishingPath(type(Path())):
    """A result path whose file another process removes right after it was seen to exist."""

    def exists(self, *args, **kwargs):
        there = super().exists(*args, **kwargs)
        self.unlink(missing_ok=True)
        return there


@pytest.mark.parametrize(
    "call, result, logged",
    [
        (resvault.delete_simulation_result, False, []),
        (resvault.load_simulation_result, None, ["Simulation file not found: {path}"]),
    ],
    ids=["delete", "load"],
)
def test_file_removed_between_finding_and_using_it(root, monkeypatch, logs, call, result, logged):
    save()
    path = VanishingPath(root / "sporle" / f"ring_{RING_ID}.json")
    monkeypatch.setattr(resvault, "_find_simulation_file", lambda simulation_id: path)
    logs.clear()
    assert call(RING_ID) is result
    assert messages(logs) == [m.format(path=path) for m in logged]


def test_threads_deleting_and_loading_the_same_results(root, logs):
    records = [save(component_name=f"c{i}") for i in range(40)]
    deleted, failures = [], []

    def worker(offset):
        try:
            for k in range(len(records)):
                record = records[(k + offset) % len(records)]
                loaded = resvault.load_simulation_result(record.simulation_id)
                assert loaded is None or loaded == record
                if resvault.delete_simulation_result(record.simulation_id):
                    deleted.append(record.simulation_id)
        except BaseException as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(i * 5,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT)
    assert failures == []
    assert sorted(deleted) == sorted(r.simulation_id for r in records)  # each file deleted exactly once
    assert resvault.list_simulation_results() == []


KILLED_SAVE = """
import os, signal, sys
from vantorix.core import resvault
from vantorix.models import SerializedSimulationResult, SimulationHyperparameters

def stop_before_renaming(src, dst):
    print(src, flush=True)  # the whole result is in the temporary file now
    os.kill(os.getpid(), signal.SIGKILL)

os.replace = stop_before_renaming
resvault.save_simulation_result(
    component_name=sys.argv[1], factory_name="ring", component_settings={}, model_parameters={},
    hyperparameters=SimulationHyperparameters(), simulation_type="sporle",
    result=SerializedSimulationResult(s21=[0.5] * 10_000), wavelengths=[1.55], execution_time_seconds=1.0,
)
"""


def killed_save(component_name="ring"):
    """Runs a save in another process and kills it between writing and renaming."""
    done = subprocess.run(
        [sys.executable, "-c", KILLED_SAVE, component_name], capture_output=True, text=True, timeout=WAIT
    )
    assert done.returncode == -signal.SIGKILL, done.stderr
    leftover = Path(done.stdout.strip())
    assert leftover.is_file() and leftover.name.startswith(".") and leftover.name.endswith(".tmp")
    return leftover


def make_old(path):
    old = time.time() - 2 * 3600
    os.utime(path, (old, old))


@pytest.mark.parametrize(
    "sweep",
    [lambda: save(component_name="later"), lambda: resvault.clear_simulation_results(component_name="nobody")],
    ids=["save", "clear"],
)
def test_leftovers_of_killed_saves_are_removed_once_abandoned(root, sweep):
    leftover = killed_save()
    recent = killed_save("other")
    make_old(leftover)
    # names that only look alike, however old, are not ours to remove
    lookalikes = [
        root / "sporle" / n for n in [".notes.tmp", "x-0123abcd.tmp", ".ring-0123ABCD.tmp", ".a-b-0123abcd.tmp"]
    ]
    for path in lookalikes:
        path.write_text("keep")
        make_old(path)
    sweep()
    assert not leftover.exists()
    assert recent.exists()  # a save may still be writing it
    assert all(path.exists() for path in lookalikes)
    assert resvault.list_simulation_results(component_name="ring") == []


def test_listing_does_not_remove_leftovers(root):
    leftover = killed_save()
    make_old(leftover)
    assert resvault.list_simulation_results() == []
    assert resvault.load_simulation_result(RING_ID) is None
    assert leftover.exists()


def bounded(call):
    """Runs `call` on a thread; returns what it returned or raised once it ends."""
    outcome = []

    def run():
        try:
            outcome.append(("returned", call()))
        except BaseException as e:  # handed to the test
            outcome.append(("raised", e))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(WAIT)
    assert outcome, "the call blocked"
    return outcome[0]


def special_file(kind, path):
    if kind == "fifo":
        if not hasattr(os, "mkfifo"):
            pytest.skip("no FIFOs on this platform")
        os.mkfifo(path)
    elif kind == "device":
        if not os.path.exists("/dev/zero"):
            pytest.skip("no /dev/zero on this platform")
        os.symlink("/dev/zero", path)  # endless bytes
    else:
        path.mkdir()


@pytest.mark.parametrize("kind", ["fifo", "device", "folder"])
def test_special_files_named_like_results_never_block(root, store, logs, kind):
    special = root / "sporle" / "special_0000000000000000.json"
    special_file(kind, special)
    logs.clear()
    assert bounded(lambda: ids(resvault.list_simulation_results())) == ("returned", ids(reversed(store)))
    assert messages(logs) == [f"Failed to parse simulation file: {special}"]
    assert bounded(lambda: resvault.clear_simulation_results(simulation_type="sporle")) == ("returned", 3)
    assert os.path.lexists(special)
    how, error = bounded(lambda: resvault.load_simulation_result("0000000000000000"))
    assert how == "raised" and isinstance(error, OSError)
    if kind != "folder":
        assert str(error) == f"Not a regular file: {str(special)!r}"


OVERSIZED = """
import json, logging, os, resource, sys
from vantorix.core import resvault

warnings = []
handler = logging.Handler(logging.WARNING)
handler.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("vantorix").addHandler(handler)

def descriptors():
    return len(os.listdir("/proc/self/fd"))

def address_space():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))

resvault.list_simulation_results()  # everything a listing imports is in place
open_before = descriptors()
path, size, room, head = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(path, "wb") as f:  # sparse past `head`: it takes no room until read
    f.write(head.encode())
    f.truncate(size)
limit = address_space() + room
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
out = {"listed": [r.simulation_id for r in resvault.list_simulation_results()], "list_warnings": warnings[:]}
del warnings[:]
out["cleared"] = resvault.clear_simulation_results()
out["clear_warnings"] = warnings[:]
try:
    resvault.load_simulation_result("0000000000000000")
except Exception as e:
    out["load"] = type(e).__name__
out["left_open"] = descriptors() - open_before
print(json.dumps(out))
"""


# The children below limit their address space: Linux only, and not under the sanitizer
# runtime, which reserves more address space than any limit that would show the fault.
in_limited_room = pytest.mark.skipif(
    sys.platform != "linux" or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs RLIMIT_AS and /proc, and no sanitizer runtime",
)


@pytest.fixture
def huge(root, store):
    """Where the child below makes a sparse result file, removed afterwards."""
    path = root / "sporle" / "huge_0000000000000000.json"
    yield path
    path.unlink(missing_ok=True)  # nothing later should copy gigabytes of zeros


@in_limited_room
@pytest.mark.parametrize(
    "size, load",
    [
        (64.0, "MemoryError"),  # not even one buffer of it fits
        (0.6, "MemoryError"),  # read once, with no room for a copy
        # read once, with room for the parser's copy of it but not its working space:
        # the parser reports that itself
        (0.4, "JSONDecodeError"),
    ],
    ids=["never-fits", "fits-once", "fits-twice"],
)
def test_a_file_too_large_to_read_is_that_files_failure(root, store, huge, size, load):
    # in a child whose address space leaves 256 MiB of room, `size` of that room
    room = 256 << 20
    assert cut_off_in_room(huge, int(size * room), room, "") == the_file_failed(huge, store, load)
    assert [p.name for p in (root / "sporle").iterdir()] == [huge.name]


def the_file_failed(huge, store, load):
    """What cut_off_in_room gives when the file at `huge` is the only one that fails: listed
    and cleared with the others, a warning each time, `load` its load's error."""
    warning = [f"Failed to parse simulation file: {huge}"]
    return {
        "listed": ids(reversed(store)),
        "list_warnings": warning,
        "cleared": 5,
        "clear_warnings": warning,
        "load": load,
        "left_open": 0,
    }


def cut_off_in_room(path, size, room, head):
    """What listing, clearing and loading do in a child with `room` bytes of address space left
    beyond its use, with a result file at `path`: `head`, then zeros up to `size` bytes."""
    done = subprocess.run(
        [sys.executable, "-c", OVERSIZED, str(path), str(size), str(room), head],
        capture_output=True,
        text=True,
        timeout=WAIT,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@in_limited_room
@pytest.mark.parametrize(
    "wide, times, load",
    [
        # the parser's copy of a document it cannot parse takes 1, 2 or 4 bytes per character
        ("a", 3.0, "JSONDecodeError"),
        ("\N{LATIN SMALL LETTER E WITH ACUTE}", 3.0, "JSONDecodeError"),
        ("\N{GREEK SMALL LETTER OMEGA}", 2.5, "MemoryError"),
        # room for a copy of two bytes per character, even beside what the listing and
        # clearing before it left to the allocator
        ("\N{GREEK SMALL LETTER OMEGA}", 8.0, "JSONDecodeError"),
        ("\N{GRINNING FACE}", 3.0, "MemoryError"),
        ("\N{GRINNING FACE}", 4.5, "MemoryError"),
    ],
    ids=["ascii", "latin-1", "omega", "omega-roomy", "emoji", "emoji-roomy"],
)
def test_a_cut_short_file_of_wide_text_is_that_files_failure(root, store, huge, wide, times, load):
    # `times` the file's size of room, one of which the read takes: the parser's own error
    # when its copy of the text fits in the rest, else MemoryError; never the process
    size = 8 << 20
    assert cut_off_in_room(huge, size, int(times * size), '{"result": "' + wide) == the_file_failed(huge, store, load)


# The parser given each file; what it raised is kept to tell its own error from its cause.
FAILING_PARSER = """
import json, logging, sys, types
import orjson
from vantorix.core import resvault

warnings = []
handler = logging.Handler(logging.WARNING)
handler.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("vantorix").addHandler(handler)
raised = []

def loads(data):
    try:
        PARSE
    except BaseException as e:
        raised.append(e)
        raise

resvault.orjson = types.SimpleNamespace(loads=loads)
out = {"listed": [r.simulation_id for r in resvault.list_simulation_results()], "warnings": warnings}
try:
    resvault.load_simulation_result(sys.argv[1])
except BaseException as e:
    kept = "its own" if e is raised[-1] else "its cause" if e is raised[-1].__cause__ else "another"
    out["load"] = [type(e).__name__, kept]
print(json.dumps(out))
"""

# Called through operator.call as the store calls it: a call written in Python
# code skips the check on the result once the interpreter has specialised it,
# and the pending MemoryError would then surface somewhere later.
STARVED = """import _testcapi, operator
        _testcapi.set_nomemory(1000, 1001)  # one allocation among the numbers it builds
        try:
            return operator.call(orjson.loads, data)
        finally:
            _testcapi.remove_mem_hooks()"""


@pytest.mark.parametrize(
    "parse, load",
    [
        # it goes on past a value it could not allocate and returns with the MemoryError
        # set: the interpreter raises SystemError from that
        (STARVED, ["MemoryError", "its cause"]),
        ("raise SystemError('broken')", ["SystemError", "its own"]),
        ("raise SystemError('broken') from ValueError('why')", ["SystemError", "its own"]),
    ],
    ids=["starved", "system-error", "system-error-from-another"],
)
def test_a_parser_out_of_memory_is_that_files_memory_error(root, clock, parse, load):
    if parse is STARVED:
        pytest.importorskip("_testcapi")
    many = save(result=SerializedSimulationResult(s21=[i + 0.5 for i in range(2000)]))
    done = subprocess.run(
        [sys.executable, "-c", FAILING_PARSER.replace("PARSE", parse), many.simulation_id],
        capture_output=True,
        text=True,
        timeout=WAIT,
    )
    assert done.returncode == 0, done.stderr
    path = root / "sporle" / f"ring_{many.simulation_id}.json"
    assert json.loads(done.stdout) == {
        "listed": [],
        "warnings": [f"Failed to parse simulation file: {path}"],
        "load": load,
    }


# ---------------------------------------------------------------------------
# Library pieces the module goes through
# ---------------------------------------------------------------------------


def test_identifier_hashes_through_the_module_hashlib(monkeypatch):
    hashed = []

    class Digest:
        def __init__(self, data):
            hashed.append(data)

        def digest(self):
            return bytes(range(32))

    monkeypatch.setattr(resvault, "hashlib", types.SimpleNamespace(sha256=Digest))
    assert resvault._compute_simulation_id(**RING) == "0001020304050607"
    assert hashed == [RING_TEXT.encode()]


# ---------------------------------------------------------------------------
# Interrupts raised by user objects and patched bindings pass through
# ---------------------------------------------------------------------------


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


class InterruptingHyperparameters:
    model_dump = interrupt


class InterruptingPath(type(Path())):
    exists = interrupt


class UnlinkInterrupted(type(Path())):
    unlink = interrupt


@pytest.mark.parametrize(
    "patches, call",
    [
        ({}, lambda: resvault._compute_simulation_id(**identity(hyperparameters=InterruptingHyperparameters()))),
        ({"get_simulations_dir": interrupt}, lambda: resvault.list_simulation_results()),
        ({"get_simulations_dir": interrupt}, lambda: resvault.load_simulation_result(RING_ID)),
        ({"get_simulations_dir": interrupt}, lambda: resvault.clear_simulation_results()),
        ({"get_tessaly_name": interrupt}, lambda: save()),
        ({"orjson": types.SimpleNamespace(loads=interrupt)}, lambda: resvault.list_simulation_results()),
        ({"log": interrupt}, lambda: resvault.clear_simulation_results()),
        ({"_find_simulation_file": lambda i: InterruptingPath("/x")}, lambda: resvault.load_simulation_result(RING_ID)),
        (
            {"_find_simulation_file": lambda i: UnlinkInterrupted(__file__)},
            lambda: resvault.delete_simulation_result(RING_ID),
        ),
    ],
    ids=["model_dump", "list", "load", "clear", "save", "parser", "logger", "exists", "unlink"],
)
def test_keyboard_interrupt_from_user_objects_passes_through(store, monkeypatch, patches, call):
    for name, value in patches.items():
        monkeypatch.setattr(resvault, name, value)
    with pytest.raises(KeyboardInterrupt):
        call()


# A daemon thread that the interpreter ends at exit inside a result store
# call: the thread is parked by a profile hook at the `nth` start of a Python
# function named `where` that the call itself calls, the main thread exits, and the
# thread is let go only while the interpreter finalises (from a `__del__` of
# the module teardown: exit_rows), so that it is ended at exactly that point.
# With the debug allocator, anything the call's frames release on the way out
# without the GIL is a fatal error.
EXIT_ROWS_PATH = os.pathsep.join([str(Path(resvault.__file__).parents[2]), str(Path(__file__).parent)])
CALL_AT_EXIT = """
import logging, sys, threading
from pathlib import Path
from exit_rows import Parking
from vantorix.core import resvault
from vantorix.models import SerializedSimulationResult, SimulationHyperparameters

store, call, where, nth = Path(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
resvault.get_simulations_dir = lambda: store
settings = dict(
    component_name="ring", factory_name="ring", component_settings={}, model_parameters={},
    hyperparameters=SimulationHyperparameters(), simulation_type="sporle",
    result=SerializedSimulationResult(s21=[0.1]), wavelengths=[1.5], execution_time_seconds=1.0,
)
resvault.get_tessaly_name = lambda: "fab_a"
logging.getLogger("vantorix").addHandler(logging.NullHandler())  # stderr is for what goes wrong
calls = {
    "list": lambda: resvault.list_simulation_results(),
    "load": lambda: resvault.load_simulation_result(sys.argv[5]),
    "save": lambda: resvault.save_simulation_result(**settings),
    "clear": lambda: resvault.clear_simulation_results(component_name="mmi"),
}
callers = {f.__code__ for f in calls.values()}
resvault.list_simulation_results()  # imports done before the thread parks
parking = Parking()
seen = 0

def hook(frame, event, arg):
    global seen
    # only what the call itself calls counts, not what those functions call in turn
    if event == "call" and frame.f_code.co_name == where and frame.f_back.f_code in callers:
        seen += 1
        if seen == nth:
            sys.setprofile(None)
            parking.park()

def run():
    parking.track()
    sys.setprofile(hook)
    calls[call]()
    sys.setprofile(None)
    parking.failed("never reached its point")

threading.Thread(target=run, daemon=True).start()
parking.wait_until_parked()
sys.exit(5)
"""


@pytest.fixture
def small_store(root, store):
    """The store with a file that fails to parse beside the good ones."""
    (root / "sporle" / "broken_0000000000000000.json").write_bytes(b"[")
    return root


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="needs /proc/self/task")
@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer build's null-reference check stops the unwind of an ended thread in pybind11's dispatcher",
)
@pytest.mark.parametrize(
    "call, where, nth",
    [
        ("list", "<lambda>", 1),  # the simulations folder asked for
        ("list", "exists", 1),  # whether it exists
        ("list", "__truediv__", 1),  # a type folder's path made
        ("list", "exists", 2),  # whether that exists
        ("list", "__fspath__", 2),  # its path read
        ("list", "model_validate", 2),  # a record validated, another one listed
        ("list", "__str__", 1),  # a broken file's warning written
        ("list", "warning", 1),  # and logged
        ("load", "exists", 2),  # whether the file found exists
        ("load", "model_validate", 1),
        ("save", "model_dump", 1),  # the identifier's identity
        ("save", "dumps", 1),
        ("save", "mkdir", 1),
        ("save", "__init__", 1),  # the record made
        ("save", "model_dump", 2),  # and its data
        ("save", "__fspath__", 2),  # the file renamed into place
        ("save", "debug", 1),
        ("clear", "model_validate", 3),
        ("clear", "warning", 1),
        ("clear", "debug", 2),  # the count logged after a removal
    ],
)
def test_a_thread_ended_at_exit_inside_a_call_leaves_the_exit_code(small_store, call, where, nth):
    done = subprocess.run(
        [sys.executable, "-c", CALL_AT_EXIT, str(small_store), call, where, str(nth), RING_ID],
        env=dict(os.environ, PYTHONPATH=EXIT_ROWS_PATH, PYTHONMALLOC="debug"),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr, done.stdout) == (5, "", "woken\nended\n")


# The same for the end of a stretch the listing makes without the GIL: a
# seccomp filter on the thread holds its first opening of a folder (the
# scan of the simulations folder) until the listener answers; the main
# thread exits once the thread is held there and lets the opening go on only
# while the interpreter finalises, so the thread is ended as it takes the GIL
# back after that scan. It then waits for the process end where it stands
# (in pause()); opening the next folder, which the filter holds again, would
# mean it ran past its point.
STRETCH_AT_EXIT = """
import _thread, ctypes, logging, os, select, struct, sys, threading
from pathlib import Path
from exit_rows import Parking
from vantorix.core import resvault

resvault.get_simulations_dir = lambda: Path(sys.argv[1])
logging.getLogger("vantorix").addHandler(logging.NullHandler())
resvault.list_simulation_results()  # imports done before the filter is in place

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.ioctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p]
OPENAT, SECCOMP = 257, 317  # x86_64
NOTIF_RECV, NOTIF_SEND = 0xC0502100, 0xC0182101
code = [
    (0x20, 0, 0, 4), (0x15, 0, 5, 0xC000003E),  # on x86_64,
    (0x20, 0, 0, 0), (0x15, 0, 3, OPENAT),  # an openat()
    (0x20, 0, 0, 32), (0x45, 0, 1, os.O_DIRECTORY),  # of a folder
    (0x06, 0, 0, 0x7FC00000),  # waits for the listener,
    (0x06, 0, 0, 0x7FFF0000),  # anything else goes on
]
program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
fprog = ctypes.create_string_buffer(struct.pack("HxxxxxxQ", len(code), ctypes.addressof(program)))
listener = thread_id = None
ready = _thread.allocate_lock()
ready.acquire()

def run():
    global listener, thread_id
    thread_id = threading.get_native_id()
    libc.prctl(38, 1, 0, 0, 0)  # PR_SET_NO_NEW_PRIVS, this thread only
    listener = libc.syscall(SECCOMP, 1, 8, fprog)  # SECCOMP_SET_MODE_FILTER with a new listener
    ready.release()
    if listener >= 0:
        resvault.list_simulation_results()
        os.write(2, b"ran past its point\\n")

threading.Thread(target=run, daemon=True).start()
ready.acquire()
if listener < 0:
    sys.exit(f"no seccomp listener: {os.strerror(ctypes.get_errno())}")
notice = ctypes.create_string_buffer(80)
if libc.ioctl(listener, NOTIF_RECV, notice) != 0:  # the thread is held inside the scan
    sys.exit(f"no notice: {os.strerror(ctypes.get_errno())}")
answer = ctypes.create_string_buffer(struct.pack("QqiI", struct.unpack_from("Q", notice)[0], 0, 0, 1))

# The teardown answers the listener: the opening goes on. Held again, the thread opened
# another folder.
parking = Parking(
    let_go=lambda: libc.ioctl(listener, NOTIF_SEND, answer),
    went_on=lambda: bool(select.select([listener], [], [], 0)[0]),
)
parking.held(thread_id)
sys.exit(5)
"""


def seccomp_listeners():
    try:
        return "user_notif" in Path("/proc/sys/kernel/seccomp/actions_avail").read_text().split()
    except OSError:
        return False


@pytest.mark.skipif(
    sys.platform != "linux" or os.uname().machine != "x86_64" or not seccomp_listeners(),
    reason="needs seccomp listeners and the x86_64 system call numbers",
)
def test_a_thread_ended_as_it_takes_the_gil_back_after_a_scan_leaves_the_exit_code(root, store):
    done = subprocess.run(
        [sys.executable, "-c", STRETCH_AT_EXIT, str(root)],
        env=dict(os.environ, PYTHONPATH=EXIT_ROWS_PATH, PYTHONMALLOC="debug"),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (done.returncode, done.stderr, done.stdout) == (5, "", "woken\nended\n")
