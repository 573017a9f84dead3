"""Process life of the service: command line, start-up, the lock file, orderly and fatal ends."""
import contextlib
import json
import os
import re
import shutil

import pytest

from conftest import SERVICE_BIN, SIM_LIB, SIM_NOCALL_LIB, SimControl

USAGE = "Error: Usage: korvane77-service <journal.sqlite> [native-library]\n"
STOP_LINE = '{"command":"stop"}'


def runtime_lines(svc):
    """Logged runtime requests as raw text (export and control lines left out)."""
    return [line for line in svc.sim.log_lines() if not line.startswith(('{"export"', '{"control_error"'))]


def exported(svc, name):
    return [line for line in svc.sim.log_lines() if json.loads(line).get("export") == name]


def assert_orderly_end(svc, data_dir):
    assert svc.wait() == 0
    assert svc.stderr_text() == ""
    # The runtime was stopped last, then destroyed; the lock file stays on disk.
    assert runtime_lines(svc)[-1] == STOP_LINE
    assert len(exported(svc, "kv77_runtime_destroy")) == 1
    assert os.path.isfile(os.path.join(data_dir, "journal.service.lock"))


def test_without_arguments_prints_usage_and_opens_nothing(start_service, data_dir):
    svc = start_service(args=[])
    assert svc.wait() == 1
    assert svc.stderr_text() == USAGE
    assert svc.read_rest() == b""
    assert svc.sim.log_lines() == []
    assert [n for n in os.listdir(data_dir) if n.startswith("journal")] == []


def test_third_argument_is_ignored(start_service, data_dir):
    svc = start_service(args=[os.path.join(data_dir, "journal.sqlite"), SIM_LIB, "/no/such/other.so"])
    svc.ready()
    assert svc.request("snapshot")["result"] == {"status": "STOPPED"}
    svc.close_stdin()
    assert_orderly_end(svc, data_dir)


def test_service_ready_comes_first_even_with_requests_waiting(start_service):
    svc = start_service()
    # Written at once, before the service can have finished its start-up.
    svc.write(b'{"id":1,"command":"snapshot"}\n{"id":2,"command":"snapshot"}\n')
    first = svc.read_line()
    ready = json.loads(first)
    assert first == ('{"cloud_connected":false,"protocol":1,"run_id":' + json.dumps(ready["run_id"])
                     + ',"type":"service_ready"}')
    assert re.fullmatch(rf"{svc.proc.pid}-[0-9]+", ready["run_id"]), ready
    assert svc.read_line() == '{"id":1,"ok":true,"result":{"status":"STOPPED"},"type":"reply"}'
    assert svc.read_line() == '{"id":2,"ok":true,"result":{"status":"STOPPED"},"type":"reply"}'


def test_closing_stdin_answers_queued_requests_then_stops(start_service, data_dir):
    svc = start_service()
    svc.write(b"".join(b'{"id":%d,"command":"snapshot"}\n' % i for i in range(12)))
    svc.close_stdin()
    svc.ready()
    for i in range(12):
        assert svc.reply()["id"] == i
    assert svc.read_rest() == b""
    assert_orderly_end(svc, data_dir)


def test_shutdown_replies_without_result_and_stops(service, data_dir):
    # The request after "shutdown" is never taken.
    service.write(b'{"id":"bye","command":"shutdown"}\n{"id":2,"command":"snapshot"}\n')
    assert service.read_line() == '{"id":"bye","ok":true,"type":"reply"}'
    assert service.read_rest() == b""
    assert_orderly_end(service, data_dir)


@pytest.mark.parametrize("how", ["close_stdin", "shutdown"])
def test_failing_runtime_stop_at_shutdown_is_fatal(service, data_dir, how):
    service.sim.send({"reply": {"command": "stop", "with": {"error": "kaputt", "code": 7}}})
    if how == "shutdown":
        service.send({"id": 1, "command": "shutdown"})
        assert service.read_line() == '{"id":1,"ok":true,"type":"reply"}'
    else:
        service.close_stdin()
    assert service.wait() == 1
    assert service.stderr_text() == 'Error: Runtime: {"code":7,"error":"kaputt"}\n'
    assert runtime_lines(service)[-1] == STOP_LINE
    assert os.path.isfile(os.path.join(data_dir, "journal.service.lock"))


def test_second_service_on_same_journal_fails_at_the_lock(service, start_service):
    second = start_service()
    assert second.wait() == 1
    err = second.stderr_text()
    assert err.startswith("Error: ") and err.endswith("\n"), err
    assert second.read_rest() == b""
    # The second service stopped before loading the library; the first goes on.
    assert len(exported(service, "kv77_abi_info")) == 1
    assert service.request("snapshot")["result"] == {"status": "STOPPED"}
    assert service.proc.poll() is None


@pytest.mark.parametrize("journal, lock", [
    ("journal.sqlite", "journal.service.lock"),
    ("journal", "journal.service.lock"),
    ("board.v2.db", "board.v2.service.lock"),
    (os.path.join("sub.d", "journal"), os.path.join("sub.d", "journal.service.lock")),
])
def test_lock_file_lies_beside_the_journal_relative_to_cwd(start_service, data_dir, journal, lock):
    cwd = os.path.join(data_dir, "cwd")
    os.makedirs(os.path.join(cwd, "sub.d"))
    svc = start_service(args=[journal, SIM_LIB], cwd=cwd)
    svc.ready()
    assert os.path.isfile(os.path.join(cwd, lock))
    assert os.path.isfile(os.path.join(cwd, journal))
    assert svc.request("snapshot")["ok"] is True
    svc.close_stdin()
    assert svc.wait() == 0
    assert os.path.isfile(os.path.join(cwd, lock))


def test_default_library_is_taken_from_the_executables_folder(start_service, data_dir, tmp_path_factory):
    bin_dir = str(tmp_path_factory.mktemp("bin"))
    binary = shutil.copy2(SERVICE_BIN, os.path.join(bin_dir, "korvane77-service"))
    shutil.copy2(SIM_LIB, os.path.join(bin_dir, "korvane77_native.so"))
    # A library of that name in the current folder would fail to load if it were taken.
    with open(os.path.join(data_dir, "korvane77_native.so"), "wb") as f:
        f.write(b"not a shared object")
    svc = start_service(binary=binary, args=[os.path.join(data_dir, "journal.sqlite")], cwd=data_dir)
    svc.ready()
    reply = svc.request("status")
    assert reply["ok"] is True, reply
    assert [r["id"] for r in svc.sim.requests("status")] == [reply["id"]]
    svc.close_stdin()
    assert svc.wait() == 0


def abi_env(report):
    return {"KV77_SIM_ABI": report}


@pytest.mark.parametrize("env, library, stderr", [
    (abi_env('{"abi":1,"opencv":"4.8"}'), None, 'Error: UNSUPPORTED_NATIVE_ABI: {"abi":1,"opencv":"4.8"}\n'),
    (abi_env('{"abi":1.0,"opencv":"5.1"}'), None, 'Error: UNSUPPORTED_NATIVE_ABI: {"abi":1.0,"opencv":"5.1"}\n'),
    (abi_env('{"opencv":"5","abi":1}'), None, 'Error: UNSUPPORTED_NATIVE_ABI: {"abi":1,"opencv":"5"}\n'),
    (abi_env('{"abi":2,"opencv":"5.1"}'), None, 'Error: UNSUPPORTED_NATIVE_ABI: {"abi":2,"opencv":"5.1"}\n'),
    (abi_env('[1, "5.1"]'), None, 'Error: UNSUPPORTED_NATIVE_ABI: [1,"5.1"]\n'),
    ({"KV77_SIM_ABI_NULL": "1"}, None, "Error: NULL_ABI_REPLY\n"),
    ({"KV77_SIM_CREATE_NULL": "runtime"}, None, "Error: RUNTIME_ALLOCATION_FAILED\n"),
])
def test_refused_native_library_ends_start_up(start_service, data_dir, env, library, stderr):
    svc = start_service(env=env, library=library)
    assert svc.wait() == 1
    assert svc.stderr_text() == stderr
    assert svc.read_rest() == b""
    assert runtime_lines(svc) == []


def test_abi_report_that_is_not_json_ends_start_up(start_service):
    svc = start_service(env=abi_env("abi=1 opencv=5.1"))
    assert svc.wait() == 1
    err = svc.stderr_text()
    assert err.startswith("Error: ") and "UNSUPPORTED_NATIVE_ABI" not in err, err
    assert svc.read_rest() == b""


@pytest.mark.parametrize("make_library", ["missing", "not_elf"])
def test_library_that_cannot_be_loaded(start_service, data_dir, make_library):
    path = os.path.join(data_dir, "libs", "korvane77_native.so")
    if make_library == "not_elf":
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(b"\x7fELF but not really")
    svc = start_service(library=path)
    assert svc.wait() == 1
    err = svc.stderr_text()
    lines = err.split("\n")
    assert lines[:3] == ["Error: LoadLibraryExW failed", "", "Caused by:"], err
    # The loader's own error, indented, names the file.
    assert lines[3].startswith(" ") and "korvane77_native.so" in lines[3], err
    assert err.endswith("\n")
    assert svc.read_rest() == b""


@pytest.mark.parametrize("env, library", [
    (abi_env('{"abi":1,"opencv":"5.10","build":"x"}'), None),
    ({"KV77_SIM_CREATE_NULL": "engine"}, None),
    ({}, SIM_NOCALL_LIB),
])
def test_accepted_native_library_starts(start_service, data_dir, env, library):
    svc = start_service(env=env, library=library)
    svc.ready()
    assert svc.request("status")["ok"] is True
    svc.close_stdin()
    assert svc.wait() == 0


def test_journal_in_a_missing_folder_is_fatal(start_service, data_dir):
    svc = start_service(args=[os.path.join(data_dir, "missing", "journal.sqlite"), SIM_LIB])
    assert svc.wait() == 1
    assert svc.stderr_text().startswith("Error: ")
    assert svc.read_rest() == b""
    assert not os.path.exists(os.path.join(data_dir, "missing"))


def test_journal_that_cannot_be_opened_releases_the_runtime_without_stop(start_service, data_dir):
    with open(os.path.join(data_dir, "journal.sqlite"), "wb") as f:
        f.write(b"this is not an SQLite database file, only text" * 100)
    svc = start_service()
    assert svc.wait() == 1
    assert svc.stderr_text().startswith("Error: ")
    assert svc.read_rest() == b""
    assert runtime_lines(svc) == []
    assert len(exported(svc, "kv77_runtime_destroy")) == 1


def test_closed_standard_output_is_a_fatal_end(service):
    service.proc.stdout.close()
    service.send({"id": 1, "command": "snapshot"})
    # Exit status 1 from the service itself, not death by SIGPIPE.
    assert service.wait() == 1
    assert service.stderr_text().startswith("Error: ")


OUTPUT_CLOSED = "Error: Ausgabe fehlgeschlagen\n\nCaused by:\n    Bad file descriptor\n"


@pytest.mark.parametrize("closed", [(1,), (1, 2), (0, 1, 2)])
def test_standard_output_closed_at_start_ends_before_the_data_folder_is_touched(start_service, data_dir, closed):
    svc = start_service(closed=closed)
    # Input as a desktop application would send it; the service may already have ended.
    with contextlib.suppress(BrokenPipeError):
        svc.write(b'{"id":1,"command":"snapshot"}\n{"id":2,"command":"shutdown"}\n')
        svc.close_stdin()
    assert svc.wait() == 1
    # The same end as an output that fails later; with standard error closed the text goes nowhere.
    assert svc.stderr_text() == ("" if 2 in closed else OUTPUT_CLOSED)
    assert svc.read_rest() == b""
    # Nothing opened: no lock file, no journal, the library never loaded.
    assert os.listdir(data_dir) == ["sim-control"]
    assert os.listdir(os.path.join(data_dir, "sim-control")) == []


@pytest.mark.parametrize("closed", [(0,), (2,), (0, 2)])
def test_closed_standard_input_or_error_never_lands_on_an_opened_file(start_service, data_dir, closed):
    # A lock file left holding a request line (as an earlier fault wrote it) must never be read as
    # input, and no error text may be written into it.
    lock = os.path.join(data_dir, "journal.service.lock")
    left_over = b'{"id":"from-lock","command":"snapshot"}\n'
    with open(lock, "wb") as f:
        f.write(left_over)
    # The runtime "stop" fails at shut-down, so the service ends with an error text. The rule is in
    # place before the start: a closed standard input ends the service at once.
    SimControl(os.path.join(data_dir, "sim-control"), None).send(
        {"reply": {"command": "stop", "with": {"error": "kaputt", "code": 7}}})
    svc = start_service(closed=closed)
    svc.ready()
    if 0 not in closed:
        # While it runs, the closed descriptors hold the null device, not a file it opened.
        for fd in closed:
            assert os.readlink(f"/proc/{svc.proc.pid}/fd/{fd}") == "/dev/null"
        assert svc.request("snapshot")["result"] == {"status": "STOPPED"}
        svc.close_stdin()
    # A closed standard input reads as an input that has ended.
    assert svc.read_rest() == b""
    assert svc.wait() == 1
    assert svc.stderr_text() == ("" if 2 in closed else 'Error: Runtime: {"code":7,"error":"kaputt"}\n')
    assert runtime_lines(svc)[-1] == STOP_LINE
    with open(lock, "rb") as f:
        assert f.read() == left_over
