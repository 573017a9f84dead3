"""pytest fixtures for the stand-in cloud (tools/cloud-standin): one test certificate authority per
test run, one stand-in per test, running in-process on its own event-loop thread."""
import os
import sys

import pytest

STANDIN_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools", "cloud-standin"))
if STANDIN_DIR not in sys.path:
    sys.path.insert(0, STANDIN_DIR)

from cloudstandin import GENERATE, OMIT, StandinServer  # noqa: E402
from cloudstandin.certs import ensure_certificates  # noqa: E402

STANDIN_SCRIPT = os.path.join(STANDIN_DIR, "standin.py")


@pytest.fixture(scope="session")
def cloud_cert_dir(tmp_path_factory):
    """The folder of this run's test certificate authority and server certificate."""
    folder = str(tmp_path_factory.mktemp("cloud-tls"))
    ensure_certificates(folder)
    return folder


@pytest.fixture
def cloud(cloud_cert_dir):
    """A started stand-in cloud with no accounts: .url, .ca_file, .service_env(), .add_account(),
    .script(), .requests(), .validation_errors(), .revoke(), .rotate_tokens(), .stop()/.start(); for
    /ws/board .script_grant(), .set_game(), .ack_policy(), .events_seen(), .frames(),
    .wait_for_frames(), .board_connections(), .send_to_board(), .request_state(), .drop_connection(),
    .close_connection(), .silence() (tools/cloud-standin/README.md)."""
    server = StandinServer(cloud_cert_dir).start()
    yield server
    server.close()


__all__ = ["GENERATE", "OMIT", "STANDIN_SCRIPT", "StandinServer", "cloud", "cloud_cert_dir"]
