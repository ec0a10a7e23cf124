"""The first-project page, run as it is written.

The minimal project the section shows is written into a temporary folder from
the page's own blocks and its script is run in a fresh interpreter, with the
installed package and stand-ins, as written and as each row of the table of what
a fresh project trips on says. What the run shows, output and warnings as a
terminal shows them, must be what the page gives for that case, and the files
it names must be there (or, for the log folder, not be there).
"""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys
import textwrap
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

import pytest

GUIDE = Path(__file__).resolve().parents[1] / "docs" / "first-project.md"
USAGE = "## Using the core from Python"
TRIPS = "### What a fresh project trips on"
PLACEHOLDER = "<project>"
RUN_PLACEHOLDER = "<folder>"  # the folder the script is run from

FENCE = re.compile(r"^(?P<indent> *)```(?P<info>\w*)\n(?P<body>.*?)^(?P=indent)```$", re.M | re.S)
# The paragraph before a file's block opens with the file's path in backticks.
FILE_CAPTION = re.compile(r"\A`(?P<path>[\w./-]+\.(?:py|toml))`")
BUILD_PATH = re.compile(r"`(build/[\w./-]+)`")
CODE = re.compile(r"`([^`]+)`")
# A trip's label: the bold words that open its "Why" cell, and the paragraph before a block of its own.
LABEL = re.compile(r"\*\*(?P<label>.+?)\*\*")
# In "What you see": each code span is a line shown; "the usual lines" stands for the section's output.
SHOWN = re.compile(r"`(?P<line>[^`]+)`|(?P<usual>the usual lines)", re.I)
# In "What to do": an expression and the repr it gives, evaluated in the project after the run.
GIVES = re.compile(r"`(?P<expression>[^`]+)` gives `(?P<value>[^`]+)`")
COLUMNS = ("What you see", "Why", "What to do")


def section(text: str, heading: str) -> str:
    """The text under `heading` up to the next heading of its level or above
    (a line of a fenced block, such as a Python comment, is no heading)."""
    level = len(heading.split(" ", 1)[0])
    start = text.index(f"\n{heading}\n") + len(heading) + 2
    blocks = [m.span() for m in FENCE.finditer(text)]
    ends = (m.start() for m in re.finditer(rf"^#{{1,{level}}} ", text[start:], re.M))
    end = next((start + e for e in ends if not any(a <= start + e < b for a, b in blocks)), len(text))
    return text[start:end]


def fences(text: str, info: str) -> list[str]:
    """The bodies of the fenced blocks of `text` with that info string, dedented."""
    return [textwrap.dedent(m["body"]) for m in FENCE.finditer(text) if m["info"] == info]


def paragraph_before(text: str, position: int) -> str:
    """The paragraph that ends where a block starts, joined into one line."""
    return " ".join(text[:position].rstrip().rsplit("\n\n", 1)[-1].split())


@dataclass
class Trip:
    """One row of the trips table, by column, and the blocks captioned with its label."""

    seen: str
    why: str
    todo: str
    blocks: list[str] = field(default_factory=list)
    captions: list[str] = field(default_factory=list)

    def shown(self, usual: str) -> str:
        """The whole output the row says the run shows."""
        lines = [m["line"] if m["line"] is not None else usual.strip() for m in SHOWN.finditer(self.seen)]
        return "\n".join(lines)

    def build_paths(self) -> list[str]:
        return BUILD_PATH.findall(" ".join((self.seen, self.why, self.todo)))

    def command(self) -> str:
        """The shell line of "What to do" that runs the script."""
        (line, *_) = [span for span in reversed(CODE.findall(self.todo)) if span.endswith(".py")]
        return line


@dataclass
class Usage:
    """What the page's usage section shows: the project's files, the run's
    output, the files it writes, and the trip rows by their bold label."""

    files: dict[str, str] = field(default_factory=dict)
    shown: str = ""
    written: list[str] = field(default_factory=list)
    cases: dict[str, Trip] = field(default_factory=dict)


def table_rows(text: str) -> list[dict[str, str]]:
    """The rows of the first table of `text`, each a mapping from its header to the cell."""
    lines = [line.strip() for line in text.splitlines() if line.startswith("|")]
    header, _rule, *rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]
    return [dict(zip(header, row, strict=True)) for row in rows]


def read_usage() -> Usage:
    usage_text = section(GUIDE.read_text(), USAGE)
    trips = section(usage_text, TRIPS)
    main = usage_text[: usage_text.index(TRIPS)]
    usage = Usage()
    for m in FENCE.finditer(main):
        caption = FILE_CAPTION.match(paragraph_before(main, m.start()))
        if caption:
            usage.files[caption["path"]] = m["body"]
        elif m["info"] == "text" and not usage.shown:
            usage.shown = m["body"]
            usage.written = BUILD_PATH.findall(paragraph_before(main, m.start()))
    for row in table_rows(trips):
        seen, why, todo = (row[column] for column in COLUMNS)
        label = LABEL.search(why)
        assert label, f"a row whose Why opens with no bold label: {why!r}"
        usage.cases[label["label"]] = Trip(seen, why, todo)
    for m in FENCE.finditer(trips):
        caption = paragraph_before(trips, m.start())
        label = LABEL.match(caption)
        assert label and label["label"] in usage.cases, f"a block under the table that names no row: {caption!r}"
        usage.cases[label["label"]].blocks.append(textwrap.dedent(m["body"]))
        usage.cases[label["label"]].captions.append(caption)
    assert usage.files and usage.shown, f"no project or no output block under {USAGE!r}"
    return usage


@dataclass
class Project:
    """The project about to be run: its folder's name, its files by path inside
    it, files beside it, and how run.py is run (from which folder, relative to the
    one holding the project, by which path, with which variables set)."""

    folder: str
    files: dict[str, str]
    beside: dict[str, str] = field(default_factory=dict)
    run_from: str | None = None  # None: the project folder
    script: str = "run.py"
    environ: dict[str, str] = field(default_factory=dict)

    def edit(self, path: str, change: Callable[[str], str]) -> None:
        before = self.files[path]
        self.files[path] = change(before)
        assert self.files[path] != before, f"the change left {path} as it was"


def drop_line(path: str, start: str) -> Callable[[Project, Usage], None]:
    """Removes the line of `path` that begins with `start`."""

    def change(project: Project, _: Usage) -> None:
        project.edit(path, lambda text: "".join(line for line in text.splitlines(True) if not line.startswith(start)))

    return change


def add_failing_cell(project: Project, usage: Usage) -> None:
    """Adds the failing cell the page gives at the end of cells.py, two blank lines apart."""
    (cell,) = usage.cases["A failing cell"].blocks
    project.edit("mychip/mychip/cells.py", lambda text: text + "\n\n" + cell)


def add_same_name_file(project: Project, usage: Usage) -> None:
    """Adds the second file the page gives, whose cell has the name of one in cells.py."""
    trip = usage.cases["Two cells of one name"]
    ((caption, body),) = zip(trip.captions, trip.blocks, strict=True)
    path = next(span for span in CODE.findall(caption) if span.endswith(".py") and "/" in span)
    assert path not in project.files, path
    project.files[path] = body


def replace(path: str, old: str, new: str) -> Callable[[Project, Usage], None]:
    """Replaces every `old` of `path` with `new`."""

    def change(project: Project, _: Usage) -> None:
        project.edit(path, lambda text: text.replace(old, new))

    return change


def run_from_above(project: Project, _: Usage) -> None:
    """Runs run.py from the folder that holds the project, by its path from there."""
    project.run_from, project.script = ".", f"{project.folder}/run.py"


def script_beside_the_folder(project: Project, _: Usage) -> None:
    """Moves run.py out of the project folder, beside it, and runs it from there."""
    project.beside["run.py"] = project.files.pop("mychip/run.py")
    project.run_from, project.script = ".", "run.py"


def with_environ(**values: str) -> Callable[[Project, Usage], None]:
    def change(project: Project, _: Usage) -> None:
        project.environ.update(values)

    return change


def command_of(case: str) -> Callable[[Project, Usage], None]:
    """Runs run.py from the folder above as the case's shell line says: its
    variables, then the Python (this one), then the script's path."""

    def change(project: Project, usage: Usage) -> None:
        *assignments, _python, project.script = shlex.split(usage.cases[case].command())
        project.environ = dict(a.split("=", 1) for a in assignments)
        project.run_from = "."

    return change


def named(folder: str) -> Callable[[Project, Usage], None]:
    def change(project: Project, _: Usage) -> None:
        project.folder = folder

    return change


def run_project(root: Path, project: Project) -> tuple[Path, Path, subprocess.CompletedProcess[str]]:
    """Writes the project under `root` and runs its run.py as the page says;
    gives the project folder, the folder run from and the run."""
    root = root.resolve()
    folder = root / project.folder
    for path, text in project.files.items():
        target = folder.joinpath(*Path(path).parts[1:])
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    for path, text in project.beside.items():
        (root / path).write_text(text)
    cwd = folder if project.run_from is None else root / project.run_from
    # run from outside the project, a project file above the temporary folder would be found
    assert project.run_from is None or not any((p / "pyproject.toml").exists() for p in root.parents), root
    environ = {k: v for k, v in os.environ.items() if k not in ("VTX_PROJECT_DIR", "VTX_FACTORY_DB", "VTX_WS_PORT")}
    # the installed package and stand-ins, wherever this interpreter finds them
    environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    environ["PYTHONUNBUFFERED"] = "1"  # output and warnings in the order a terminal shows them
    for name, value in project.environ.items():
        # a folder the page puts on the path goes before the installed package's
        environ[name] = os.pathsep.join((value, environ[name])) if name == "PYTHONPATH" else value
    result = subprocess.run(
        [sys.executable, project.script],
        cwd=cwd,
        env=environ,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=300,
    )
    return folder, cwd, result


def as_shown(output: str) -> str:
    """The output with each traceback shortened to its last line, the exception."""
    lines, skipping = [], False
    for line in output.splitlines():
        if line == "Traceback (most recent call last):":
            skipping = True
        elif not (skipping and line.startswith(" ")):
            skipping = False
            lines.append(line)
    return "\n".join(lines).strip()


def evaluated(root: Path, folder: Path, expressions: list[str]) -> list[str]:
    """The repr of each expression, evaluated in the project folder after its run."""
    script = root / "evaluate.py"
    lines = ["from vantorix.core import database as db", *(f"print(repr({e}))" for e in expressions)]
    script.write_text("\n".join(lines) + "\n")
    environ = {k: v for k, v in os.environ.items() if k not in ("VTX_PROJECT_DIR", "VTX_FACTORY_DB")}
    environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, str(script)], cwd=folder, env=environ, capture_output=True, text=True,
                          timeout=300)  # fmt: skip
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# (bold label of the page's row or None for the section as written, the
# changes to the project it describes, whether the build paths it names are
# there after the run (None: it names none), the script's exit status)
CASES = [
    pytest.param(None, [], True, 0, id="as_written"),
    pytest.param("Without the `tessaly` key", [drop_line("mychip/pyproject.toml", "tessaly =")], None, 0,
                 id="without_the_tessaly_key"),
    pytest.param("Without the `name` key", [drop_line("mychip/pyproject.toml", "name ="), named("chip-a")], None, 1,
                 id="folder_named_otherwise"),
    pytest.param("Run from outside the project folder", [run_from_above], None, 1, id="run_from_the_folder_above"),
    pytest.param(None, [command_of("Run from outside the project folder")], True, 0, id="named_by_vtx_project_dir"),
    pytest.param("A script kept outside the project folder",
                 [script_beside_the_folder, with_environ(VTX_PROJECT_DIR="mychip")], None, 1,
                 id="a_script_beside_the_folder"),
    pytest.param(None, [script_beside_the_folder, command_of("A script kept outside the project folder")], True, 0,
                 id="the_project_folder_on_the_path"),
    pytest.param("A cell file that does not parse",
                 [replace("mychip/mychip/cells.py", "def s_bend(radius: float = 10.0) -> bv.Component:",
                          "def s_bend(radius: float = 10.0) -> bv.Component")], None, 0, id="a_file_that_does_not_parse"),
    pytest.param("A misspelt decorator", [replace("mychip/mychip/cells.py", "@bv.cell\n", "@bv.cel\n")], None, 0,
                 id="a_misspelt_decorator"),
    pytest.param("A failing cell", [add_failing_cell], True, 0, id="a_failing_cell"),
    pytest.param("Without the log folder", [add_failing_cell, drop_line("mychip/run.py", "settings.get_log_dir()")],
                 False, 0, id="without_the_log_folder"),
    pytest.param("Two cells of one name", [add_same_name_file], None, 0, id="two_cells_of_one_name"),
]  # fmt: skip


@pytest.mark.parametrize(("case", "changes", "written", "status"), CASES)
def test_the_readme_usage_shows_what_it_says(tmp_path, case, changes, written, status):
    usage = read_usage()
    project = Project("mychip", dict(usage.files))
    for change in changes:
        change(project, usage)
    trip = None if case is None else usage.cases[case]
    if trip is None:
        shown, paths = usage.shown, usage.written
    else:
        shown, paths = trip.shown(usage.shown), trip.build_paths()

    folder, cwd, result = run_project(tmp_path, project)

    expected = shown.replace(PLACEHOLDER, str(folder)).replace(RUN_PLACEHOLDER, str(cwd)).strip()
    assert as_shown(result.stdout) == expected, result.stdout
    assert result.returncode == status, result.stdout
    assert bool(paths) == (written is not None), paths
    for path in paths:
        assert (folder / path).exists() == written, path
    gives = [] if trip is None else list(GIVES.finditer(trip.todo))
    if gives:
        assert evaluated(tmp_path, folder, [g["expression"] for g in gives]) == [g["value"] for g in gives]


def test_every_row_of_the_trips_table_is_run():
    labels = {param.values[0] for param in CASES} - {None}
    assert set(read_usage().cases) == labels
