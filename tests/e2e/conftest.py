"""Fixtures of the end-to-end tests: the fake cloud server (the inspecting
one) with a user, and the program pointed at it, both stopped afterwards."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.environ["VENDREL_IDL_PY_DIR"])  # the generated bindings
from vendrel import Build, FakeCloud, Service  # noqa: E402

USER, PASSWORD = "erin", "pw-erin-1"


def pytest_collection_modifyitems(config, items):
    """VENDREL_E2E_SHARD="k/n" keeps every n-th test of the file from the k-th
    (from 0), so that CTest runs the parts of a long file side by side."""
    shard = os.environ.get("VENDREL_E2E_SHARD")
    if not shard:
        return
    k, n = (int(part) for part in shard.split("/"))
    if not 0 <= k < n:
        raise pytest.UsageError(f"VENDREL_E2E_SHARD={shard}: k/n with 0 <= k < n")
    kept = [item for index, item in enumerate(items) if index % n == k]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


@pytest.fixture(scope="session")
def build():
    return Build.from_environment()


@pytest.fixture
def cloud(build):
    with FakeCloud(build, users=[(USER, PASSWORD)], inspect=True) as c:
        yield c


@pytest.fixture
def service(build, cloud):
    with Service(build, cloud) as s:
        yield s


@pytest.fixture
def ui(service):
    with service.ui() as client:
        yield client


@pytest.fixture
def logged_in(service, ui, cloud):
    """The user logged in through the UI service; yields its cloud user id."""
    assert ui.LoginEx(USER, PASSWORD, 0, False) == 0
    return cloud.user_ids[USER]
