"""Project settings: discovery of pyproject.toml, defaults, configured values, errors."""

import errno
import os
from pathlib import Path

import pytest

from vantorix import settings


def write_pyproject(directory: Path, body: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / "pyproject.toml"
    path.write_text(body)
    return path


@pytest.fixture
def project(new_project):
    return new_project("demo", found_by="cwd").root


def test_found_from_a_subdirectory(project, monkeypatch):
    deep = project / "demo" / "cells"
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)
    assert settings.get_project_dir() == project
    assert settings.get_project_name() == "demo"


def test_nearest_pyproject_wins(project, monkeypatch):
    inner = project / "sub"
    write_pyproject(inner, '[tool.vantorix]\nname = "inner"\n')
    monkeypatch.chdir(inner)
    assert settings.get_project_dir() == inner
    assert settings.get_project_name() == "inner"


def test_env_override_names_the_project(project, tmp_path, monkeypatch):
    other = tmp_path / "other"
    write_pyproject(other, '[tool.vantorix]\nname = "other"\n')
    monkeypatch.setenv(settings.PROJECT_DIR_ENV, str(other))
    assert settings.get_project_dir() == other.resolve()
    assert settings.get_project_name() == "other"


@pytest.mark.parametrize(
    "getter, expected",
    [
        (settings.get_tessaly_name, "generic"),
        (settings.is_a_tessaly, False),
        (settings.get_pics_dir, Path("demo")),
        (settings.get_build_dir, Path("build")),
        (settings.get_gds_dir, Path("build/gds")),
        (settings.get_log_dir, Path("build/logs")),
        (settings.get_simulations_dir, Path("build/simulations")),
        (settings.ignored_paths, set()),
    ],
)
def test_defaults(project, getter, expected):
    value = getter()
    assert value == (project / expected if isinstance(expected, Path) else expected)


def test_default_mapping(project):
    conf = settings.get_settings()
    assert conf["ignore"] == []
    assert conf["qorra"]["engine"] is None
    assert "api" not in conf
    # the project name defaults to the directory's name
    write_pyproject(project, "[project]\nname = 'x'\n")
    assert settings.get_project_name() == "proj"


def test_configured_values(project):
    write_pyproject(
        project,
        """
[tool.vantorix]
name = "demo"
tessaly = "kit_a"
is_tessaly = true
pics_dir = "src/demo"
ignore = ["skip.py", "sub/also.py"]
build_dir = "out"
gds_dir = "/abs/gds"
log_dir = "logs"
simulations_dir = "sims"

[tool.vantorix.qorra]
engine = "external"

[tool.vantorix.api]
host = "https://api.example.test"
""",
    )
    assert settings.get_tessaly_name() == "kit_a"
    assert settings.is_a_tessaly() is True
    assert settings.get_pics_dir() == project / "src" / "demo"
    assert settings.ignored_paths() == {
        project / "src" / "demo" / "skip.py",
        project / "src" / "demo" / "sub" / "also.py",
    }
    assert settings.get_build_dir() == project / "out"
    assert settings.get_gds_dir() == Path("/abs/gds")
    assert settings.get_simulations_dir() == project / "sims"
    conf = settings.get_settings()
    assert conf["ignore"] == ["skip.py", "sub/also.py"]
    assert conf["qorra"] == {"engine": "external"}
    assert conf["api"] == {"host": "https://api.example.test"}


def test_edits_show_at_once(project):
    assert settings.get_tessaly_name() == "generic"
    write_pyproject(project, '[tool.vantorix]\nname = "demo"\ntessaly = "another_kit"\n')
    assert settings.get_tessaly_name() == "another_kit"


def test_log_dir_is_not_created(project):
    log_dir = settings.get_log_dir()
    assert not log_dir.exists()


def test_missing_pyproject(tmp_path, monkeypatch):
    monkeypatch.setenv(settings.PROJECT_DIR_ENV, str(tmp_path))
    with pytest.raises(FileNotFoundError, match=r"pyproject\.toml"):
        settings.get_project_dir()


def test_missing_pyproject_upwards(tmp_path, monkeypatch):
    monkeypatch.delenv(settings.PROJECT_DIR_ENV, raising=False)
    if any((d / "pyproject.toml").is_file() for d in (tmp_path, *tmp_path.parents)):
        pytest.skip("a pyproject.toml lies above the temporary directory")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError, match=r"No pyproject\.toml found in "):
        settings.get_settings()


def test_a_file_named_as_the_project_folder_is_not_found(tmp_path, monkeypatch):
    # its pyproject.toml is a path through a file: NotADirectoryError, a missing file
    not_a_folder = tmp_path / "notes.txt"
    not_a_folder.write_text("")
    monkeypatch.setenv(settings.PROJECT_DIR_ENV, str(not_a_folder))
    with pytest.raises(FileNotFoundError, match=r"pyproject\.toml not found \(named by VTX_PROJECT_DIR\)"):
        settings.get_project_dir()


@pytest.mark.parametrize("found_by", ["env", "cwd"])
@pytest.mark.parametrize(
    "error",
    [
        TimeoutError("an alarm's handler"),
        PermissionError(errno.EACCES, "Permission denied"),
        OSError(errno.ELOOP, "Too many levels of symbolic links"),
        OSError(errno.EIO, "Input/output error"),
    ],
    ids=["timeout", "permission", "loop", "io"],
)
def test_a_failing_look_at_the_file_reaches_the_caller(new_project, monkeypatch, found_by, error):
    # Before, every OSError of the stat counted as no file: "pyproject.toml not found",
    # or, searching upwards, a project file further up read instead.
    new_project("demo", found_by=found_by)
    real_stat = os.stat

    def stat(path, *args, **kwargs):
        if os.fspath(path).endswith(settings.PYPROJECT):
            raise error
        return real_stat(path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", stat)
    with pytest.raises(type(error)) as info:
        settings.get_settings()
    assert info.value is error


@pytest.mark.parametrize(
    "body, message",
    [
        ("[tool.vantorix\nname = 1\n", "is not valid TOML"),
        ("[tool.vantorix]\nignore = 'a.py'\n", "'ignore' must be of type list"),
        ("[tool.vantorix]\nignore = [1]\n", "'ignore' must be a list of texts"),
        ("[tool.vantorix]\nis_tessaly = 'yes'\n", "'is_tessaly' must be of type bool"),
        ("[tool.vantorix.qorra]\nengine = 3\n", r"\[tool.vantorix.qorra\] 'engine'"),
        ("[tool]\nvantorix = 3\n", r"\[tool.vantorix\] must be a table"),
    ],
)
def test_bad_pyproject_names_the_file(project, body, message):
    path = write_pyproject(project, body)
    with pytest.raises(ValueError, match=message) as info:
        settings.get_settings()
    assert str(path) in str(info.value)


@pytest.mark.parametrize("text", ['say "hi"', "it's", "back\\slash", "tab\there", "ünïcödé"])
def test_texts_read_back_verbatim(new_project, text):
    new_project("demo", found_by="cwd", tessaly=text, ignore=[text])
    assert settings.get_tessaly_name() == text
    assert settings.get_settings()["ignore"] == [text]
