import os
import shutil
import tempfile

import pytest

# The library reads these once, when it is loaded: set them before qxprop is first used.
_tmp = tempfile.mkdtemp(prefix="qxprop-pytest-")
for var, sub in (("QXPROP_REGISTRY_DIR", "registry"), ("QXPROP_RUNTIME_DIR", "objects"),
                 ("QXPROP_COMMON_DOCUMENTS", "documents")):
    os.environ[var] = os.path.join(_tmp, sub)
os.environ["QXPROP_DEBUG_OUTPUT"] = "none"

import qxprop  # noqa: E402


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_tmp, ignore_errors=True)


@pytest.fixture
def cam():
    """A top-level list with a few properties, deleted after the test."""
    lst = qxprop.List("Camera")
    lst.add_property("Gain", float, value=1.0)
    lst.add_property("Width", int, value=640)
    lst.add_property("Label", str, value="front")
    yield lst
    if lst.alive:
        lst.delete()
