"""The cell framework's show hook, installed when the initialisation module is imported."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from conftest import run_python

import vantorix.vantorix as native
from vantorix.core.show_cell import show_cell
from vantorix.models import ReloadLayoutMessage


def check(code: str, **env: str) -> None:
    # The module body runs once per process: every case needs a fresh interpreter.
    result = run_python(code, **env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_framework_imported_first_gets_the_hook_at_once():
    check(
        """
        import norvelt
        from vantorix.core import initialize
        from vantorix.core.lazy import SETATTR_CACHE
        from vantorix.core.show_cell import show_cell
        assert norvelt.config.show_function is show_cell
        assert initialize.show_cell is show_cell
        assert "norvelt" not in SETATTR_CACHE
        print("ok")
        """
    )


def test_framework_gets_the_hook_when_its_proxy_first_resolves():
    check(
        """
        import sys
        from vantorix.core import initialize
        from vantorix.core.lazy import SETATTR_CACHE, lazy_import
        from vantorix.core.show_cell import show_cell
        assert "norvelt" not in sys.modules
        assert SETATTR_CACHE == {"norvelt": {("config", "show_function"): show_cell}}

        import norvelt
        assert norvelt.config.show_function is None  # a plain import leaves it alone

        nv = lazy_import("norvelt")
        nv.kcl  # the first read through the proxy installs it
        assert norvelt.config.show_function is show_cell
        assert "norvelt" not in SETATTR_CACHE
        print("ok")
        """
    )


def test_installed_hook_shows_a_cell_in_the_editor(editor_peer):
    check(
        """
        from vantorix.core import communication, initialize  # the port comes from VTX_WS_PORT
        from vantorix.core.lazy import lazy_import
        nv = lazy_import("norvelt")
        nv.config.show_function("x")
        print("ok")
        """,
        VTX_WS_PORT=str(editor_peer.port),
    )
    assert editor_peer.next_message() == ReloadLayoutMessage(cell="x").model_dump_json()


@pytest.mark.parametrize(
    ("setup", "error"),
    [
        ('sys.modules["vantorix.core.show_cell"] = None', "ModuleNotFoundError: import of vantorix.core.show_cell"),
        (
            'import types; sys.modules["vantorix.core.show_cell"] = types.ModuleType("vantorix.core.show_cell")',
            "ImportError: cannot import name 'show_cell' from 'vantorix.core.show_cell'",
        ),
        ("import norvelt; del norvelt.config", "AttributeError: module 'norvelt' has no attribute 'config'"),
        (  # a file name with undecodable bytes still makes the message
            'import types; m = types.ModuleType("vantorix.core.show_cell"); m.__file__ = "/x/\\udcff.py"; '
            "sys.modules[m.__name__] = m",
            "ImportError: cannot import name 'show_cell' from 'vantorix.core.show_cell' (/x/\\udcff.py)",
        ),
    ],
)
def test_import_fails(setup, error):
    result = run_python(
        f"""
        import sys
        {setup}
        import vantorix.core.initialize
        """
    )
    assert result.returncode != 0
    assert result.stderr.strip().splitlines()[-1].startswith(error)


def test_module_exports_nothing():
    check(
        """
        from vantorix.core import initialize
        from vantorix.core.lazy import lazy_setattr
        names = {k for k in vars(initialize) if not k.startswith("__")}
        assert names == {"lazy_setattr", "show_cell"}, names
        assert initialize.lazy_setattr is lazy_setattr
        assert initialize.__all__ == []
        namespace = {}
        exec("from vantorix.core.initialize import *", namespace)
        assert set(namespace) == {"__builtins__"}
        print("ok")
        """
    )


@pytest.mark.parametrize(("cell", "name"), [("x", "x"), (SimpleNamespace(name="ring"), "ring")])
def test_show_cell_asks_the_editor_to_reload_the_cell(editor_peer, cell, name):
    native.set_ws_port(editor_peer.port)
    try:
        assert show_cell(cell) is None
    finally:
        native.set_ws_port(None)
    assert editor_peer.next_message() == ReloadLayoutMessage(cell=name).model_dump_json()
