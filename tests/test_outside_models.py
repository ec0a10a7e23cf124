"""Factory records' paths relative to the project, and stored simulation results in JSON."""

import json
from pathlib import Path

import networkx as nx
import orjson
import pydantic
import pytest

from vantorix import models as m


@pytest.fixture
def project(new_project):
    return new_project("demo", found_by="cwd", pics="dir").root


def test_path_methods(project):
    record = m.FactoryRecord(
        name="mmi",
        source="demo/cells.py",
        ignored_sources=json.dumps(["demo/old.py", "/site/kit/cells.py"]),
    )
    assert record.absolute_source() == project / "demo" / "cells.py"
    assert record.ignored_sources_list() == ["demo/old.py", "/site/kit/cells.py"]
    assert record.absolute_ignored_sources_list() == [
        project / "demo" / "old.py",
        Path("/site/kit/cells.py"),
    ]
    record.source = "/site/kit/mmi.py"
    assert record.absolute_source() == Path("/site/kit/mmi.py")


@pytest.mark.parametrize("source", [None, ""])
def test_no_source(project, source):
    record = m.FactoryRecord(name="x", source=source, status="ERROR", message="boom")
    assert record.absolute_source() is None
    assert record.ignored_sources_list() == []
    assert record.absolute_ignored_sources_list() == []


def test_from_tracemesh(project):
    G = nx.DiGraph()
    G.add_node(
        "ring",
        full_name="demo.cells.ring",
        short_name="ring",
        source=str(project / "demo" / "cells.py"),
        tessaly_type="tessaly",
        other_sources=[str(project / "demo" / "other.py"), "/site/kit/cells.py"],
    )
    G.add_node("wg", source="/site/kit/wg.py", tessaly_type="base_tessaly", other_sources=[])
    G.add_edge("ring", "wg")

    ring = m.FactoryRecord.from_tracemesh(G, "ring")
    assert ring == m.FactoryRecord(
        name="ring",
        source="demo/cells.py",
        status="UNKNOWN",
        message=None,
        ignored_sources='["demo/other.py", "/site/kit/cells.py"]',
        tessaly_type="tessaly",
    )
    assert ring.absolute_source() == project / "demo" / "cells.py"
    assert ring.absolute_ignored_sources_list()[0] == project / "demo" / "other.py"

    wg = m.FactoryRecord.from_tracemesh(G, "wg")
    assert wg.source == "/site/kit/wg.py"
    assert (wg.ignored_sources, wg.tessaly_type) == ("[]", "base_tessaly")


def test_from_tracemesh_through_a_link(project, tmp_path):
    # a source reached through a symbolic link to the project is still made relative
    link = tmp_path / "link"
    link.symlink_to(project)
    G = nx.DiGraph()
    source = str(link / "demo" / "cells.py")
    G.add_node("ring", source=source, tessaly_type="tessaly", other_sources=[])
    assert m.FactoryRecord.from_tracemesh(G, "ring").source == "demo/cells.py"


def test_editor_messages_are_told_apart():
    texts = {
        json.loads(msg.model_dump_json())["what"]
        for msg in (
            m.ReloadFactoriesMessage(),
            m.ReloadLayoutMessage(cell="c"),
            m.SpatioraMessage(content="{}"),
        )
    }
    assert len(texts) == 3
    assert json.loads(m.ReloadLayoutMessage(cell="mmi").model_dump_json())["cell"] == "mmi"


def stored(**changes):
    fields = dict(
        component_name="ring",
        factory_name="ring",
        component_settings={"width": 0.5, "length": 10.0},
        model_parameters={},
        hyperparameters=m.SimulationHyperparameters(),
        simulation_type="sporle",
        simulation_id="0123456789abcdef",
        tessaly_name="generic",
        tessaly_version="",
        simulation_date="2024-05-01T10:00:00+00:00",
        vantorix_version="0.1.0",
        result=m.SerializedSimulationResult(s21=[[0.1, 0.2]], ports=["o1", "o2"]),
        wavelengths=[1.55, 1.56],
        execution_time_seconds=3,
        status="success",
        error_message="",
    )
    fields.update(changes)
    return m.StoredSimulationResult(**fields)


def test_stored_result_json_round_trip():
    record = stored(hyperparameters=m.SimulationHyperparameters(mesh=0.1, solver={"order": 2}))
    data = orjson.loads(orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2))
    assert list(data) == list(m.StoredSimulationResult.model_fields)
    assert data["hyperparameters"] == {"mesh": 0.1, "solver": {"order": 2}}
    assert data["execution_time_seconds"] == 3.0
    assert m.StoredSimulationResult.model_validate(data) == record
    assert m.SimulationHyperparameters().model_dump() == {}


def test_stored_result_refuses_an_unknown_status():
    with pytest.raises(pydantic.ValidationError):
        stored(status="done")
