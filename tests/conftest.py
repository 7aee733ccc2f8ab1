import logging

import pytest

from support.fake_provider import FakeProvider


@pytest.fixture
def server():
    """A scriptable local provider server, closed after the test."""
    s = FakeProvider()
    yield s
    s.close()


@pytest.fixture
def korvel_warnings(caplog):
    """Warnings the engine reported through `logging`, as (target, message, record)."""
    caplog.set_level(logging.WARNING, logger="korvel")

    def records():
        return [(r.name, r.getMessage(), r) for r in caplog.records if r.name.startswith("korvel")]

    return records


def pytest_report_header(config):
    import os

    import korvel_gateway

    where = os.path.dirname(korvel_gateway._native.__file__)
    if os.environ.get("KORVEL_TEST_ASAN") and "build/asan" not in where:
        raise pytest.UsageError(f"the sanitizer run imported a regular build from {where}")
    return f"korvel_gateway from {where}"
