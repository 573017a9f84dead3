"""Files that are not what they seem, and the texts that reach the user.

Each table puts something else in one file's place and shows what the service answers, with the
exact text. What stands in the place:
- missing: nothing there;
- folder: an empty folder;
- FIFO: a named pipe without a writer (opening or reading it for good would block the thread);
- device: a link to /dev/zero (endless bytes; a node made with mknod behaves the same, but is not
  allowed in every container);
- link: a symbolic link to a good file elsewhere;
- unreadable: a link to /proc/self/mem, a regular file whose read fails with "Input/output error"
  for every user. Root reads a file of mode 000 all the same, so permissions make a file
  unreadable only for other users (the session key's row uses them, and runs only for them).
Every case must be answered at once: a request that blocks fails the test by its time-out, and
a "snapshot" afterwards shows that the main thread still answers.
"""
import hashlib
import json
import os

import pytest

from signin_helpers import (REVIEWED_CONFIG, cloud_status, hardware_id, login, profile_folder, session_file,
                            signed_in_service, start_cloud_service, wait_sign_in_ended, wait_signed_in)

KINDS = ["missing", "folder", "fifo", "device", "link", "unreadable"]
NOT_REGULAR = "Keine reguläre Datei"
PROTECTION = "Windows konnte die Sitzung nicht entschlüsseln/speichern"


def place(kind, path, good=None):
    """Puts `kind` at `path` (removing what was there); `good` is the file a "link" names."""
    if os.path.islink(path) or os.path.isfile(path):
        os.remove(path)
    elif os.path.isdir(path):
        os.rmdir(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "folder":
        os.mkdir(path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        os.symlink("/dev/zero", path)
    elif kind == "link":
        os.symlink(good, path)
    elif kind == "unreadable":
        os.symlink("/proc/self/mem", path)
    else:
        assert kind == "missing"


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def still_answers(svc):
    assert svc.request("snapshot")["ok"] is True


# -- preferences.json: "preferences_load" --

PREFERENCES = {
    # Anything that is not a file is no preferences ({}); a read error is its text.
    "missing": {"ok": {}},
    "folder": {"ok": {}},
    "fifo": {"ok": {}},
    "device": {"ok": {}},
    "link": {"ok": {"dart_3d": False}},
    "unreadable": {"error": "Input/output error"},
}


@pytest.mark.parametrize("kind", KINDS)
def test_preferences_file(cloud, start_service, data_dir, kind):
    svc = signed_in_service(start_service, cloud)
    profile = profile_folder(data_dir, "4711")
    good = os.path.join(data_dir, "elsewhere", "preferences.json")
    write_bytes(good, b'{"dart_3d": false}')
    place(kind, os.path.join(profile, "preferences.json"), good)
    reply = svc.request("preferences_load")
    expected = PREFERENCES[kind]
    if "ok" in expected:
        assert reply["ok"] is True, reply
        assert reply["result"] == {**expected["ok"], "profile_root": profile}
    else:
        assert reply["error"] == expected["error"], reply
    still_answers(svc)


# -- camera settings: "preferences_save" and the active configuration it compares them with --

CAMERAS = {"device_bindings": ["0 | KV77 Board Camera 1", "1 | KV77 Board Camera 2", "2 | KV77 Board Camera 3"],
           "width": 1280, "height": 720, "fps": 30, "fourcc": "MJPG"}

ACTIVE_CONFIG = {
    # load_preferences names only a regular file as "active_config"; a FIFO,
    # a device or a folder there is no active configuration, so nothing is read and the pointer
    # stays. A configuration that cannot be read is the reply's error, the settings stay saved.
    "missing": {"ok": True, "pointer_kept": True},
    "folder": {"ok": True, "pointer_kept": True},
    "fifo": {"ok": True, "pointer_kept": True},
    "device": {"ok": True, "pointer_kept": True},
    "link": {"ok": True, "pointer_kept": True},  # names a configuration for these cameras
    "unreadable": {"error": "Input/output error", "pointer_kept": True},
}


@pytest.mark.parametrize("kind", KINDS)
def test_camera_settings_against_the_active_configuration(cloud, start_service, data_dir, kind):
    svc = signed_in_service(start_service, cloud)
    profile = profile_folder(data_dir, "4711")
    config_path = os.path.join(data_dir, "calibration", "native-config.json")
    good = os.path.join(data_dir, "elsewhere", "native-config.json")
    write_bytes(good, json.dumps(CAMERAS).encode())
    place(kind, config_path, good)
    write_bytes(os.path.join(profile, "active-config.txt"), config_path.encode())

    reply = svc.request("preferences_save", config=CAMERAS)
    expected = ACTIVE_CONFIG[kind]
    if expected.get("ok"):
        assert reply["ok"] is True, reply
        assert reply["result"]["cameras"] == {**CAMERAS, "backend": 700}
    else:
        assert reply["error"] == expected["error"], reply
    stored = json.loads(read_bytes(os.path.join(profile, "preferences.json")))
    assert stored["cameras"] == {**CAMERAS, "backend": 700}
    assert read_bytes(os.path.join(profile, "active-config.txt")) == config_path.encode()
    still_answers(svc)


def test_preferences_file_that_is_a_folder_cannot_be_replaced(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)
    os.makedirs(os.path.join(profile_folder(data_dir, "4711"), "preferences.json", "inside"))
    # Loading sees no file ({}); writing the file back fails with the file system's text.
    assert svc.request("preferences_save", config=CAMERAS)["error"] == "Is a directory"
    assert svc.request("legal_accept")["error"] == "Is a directory"
    assert svc.request("workflow_save", auto_start=True)["error"] == "Is a directory"
    assert svc.request("engine_options_save", dart_3d=False)["error"] == "Is a directory"


# -- session.dpapi: "restore_session" --

SESSION_FILE = {
    "missing": "Anmeldung: Bitte mit deinem Korvane77-Konto anmelden",
    "folder": "Anmeldung: Is a directory",
    "fifo": "Anmeldung: " + NOT_REGULAR,
    "device": "Anmeldung: " + NOT_REGULAR,
    "link": None,  # a link to the stored blob signs in
    "unreadable": "Anmeldung: Input/output error",
}


@pytest.mark.parametrize("kind", KINDS)
def test_session_file(cloud, start_service, data_dir, kind):
    svc = signed_in_service(start_service, cloud)
    good = os.path.join(data_dir, "elsewhere", "session.dpapi")
    write_bytes(good, read_bytes(session_file(data_dir)))
    place(kind, session_file(data_dir), good)
    assert svc.request("restore_session")["result"] == {}
    status = wait_sign_in_ended(svc)
    if SESSION_FILE[kind] is None:
        assert status["authenticated"] is True and status["owner"] == "4711", status
        assert os.path.isfile(session_file(data_dir)) and not os.path.islink(session_file(data_dir))
    else:
        assert status["status"] == SESSION_FILE[kind]
        assert status["authenticated"] is False
        # Nothing was left blocked: with the file gone, a new sign-in is accepted and signs in.
        place("missing", session_file(data_dir))
        login(svc, "anna", "geheim")
        wait_signed_in(svc)
    still_answers(svc)


# -- the session key (KV77_KEY_DIR/session.key): "restore_session" --

@pytest.mark.parametrize("kind", [k for k in KINDS if k != "unreadable"] + [
    pytest.param("unreadable", marks=pytest.mark.skipif(
        os.geteuid() == 0,
        reason="root reads a key file of any mode; a file that fails to read for root (/proc/self/mem) can "
               "stand in the key's place only as a link, and the 'link' and 'device' rows show links refused"))])
def test_session_key(cloud, start_service, data_dir, kind):
    svc = signed_in_service(start_service, cloud)
    key = os.path.join(data_dir, "keys", "session.key")
    good = os.path.join(data_dir, "keys-elsewhere", "session.key")
    write_bytes(good, read_bytes(key))
    os.chmod(good, 0o600)
    if kind == "unreadable":
        # The user's own key file that the user may not read (mode 000), not a link.
        os.chmod(key, 0)
    else:
        place(kind, key, good)
    assert svc.request("restore_session")["result"] == {}
    status = wait_sign_in_ended(svc)
    # Every case is data protection refusing: a key that is not a regular file of
    # the user's own, links included, is never read.
    assert status["status"] == "Anmeldung: " + PROTECTION
    assert status["authenticated"] is False
    assert os.path.isfile(session_file(data_dir))  # kept: not a refusal of the cloud
    still_answers(svc)


def test_session_key_fifo_does_not_block_the_sign_in(cloud, start_service, data_dir):
    os.makedirs(os.path.join(data_dir, "keys"), mode=0o700)
    os.mkfifo(os.path.join(data_dir, "keys", "session.key"), 0o600)
    cloud.add_account("anna", "geheim", "4711")
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim")
    status = wait_sign_in_ended(svc)
    assert status["status"] == "Anmeldung: " + PROTECTION
    login(svc, "anna", "geheim")  # the cloud thread is not stuck: the next sign-in is taken
    assert wait_sign_in_ended(svc)["status"] == "Anmeldung: " + PROTECTION
    assert cloud.requests("/api/login") == []  # a token could not be kept, so nothing was sent


# -- hardware-id.txt: "login" --

HARDWARE_ID = {
    "missing": None,  # created
    "folder": "Anmeldung: Is a directory",
    "fifo": "Anmeldung: " + NOT_REGULAR,
    "device": "Anmeldung: " + NOT_REGULAR,
    "link": "KV77-elsewhere",  # used as it stands
    "unreadable": "Anmeldung: Input/output error",
}


@pytest.mark.parametrize("kind", KINDS)
def test_hardware_id_file(cloud, start_service, data_dir, kind):
    path = os.path.join(data_dir, "hardware-id.txt")
    good = os.path.join(data_dir, "elsewhere", "hardware-id.txt")
    write_bytes(good, b"KV77-elsewhere")
    place(kind, path, good)
    cloud.add_account("anna", "geheim", "4711")
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim")
    status = wait_sign_in_ended(svc)
    expected = HARDWARE_ID[kind]
    if expected is None:
        assert status["authenticated"] is True, status
        assert os.path.isfile(path) and not os.path.islink(path)
        assert status["board_id"] == hardware_id(data_dir)
    elif expected.startswith("KV77-"):
        assert status["authenticated"] is True, status
        assert status["board_id"] == expected
    else:
        assert status["status"] == expected
        assert status["authenticated"] is False
        assert cloud.requests("/api/login") == []  # the run ended before the sign-in call
        login(svc, "anna", "geheim")  # the cloud thread is not stuck
        assert wait_sign_in_ended(svc)["status"] == expected
    assert not os.path.lexists(os.path.join(data_dir, "hardware-id.tmp"))
    still_answers(svc)


def test_hardware_id_that_is_not_utf8_ends_the_sign_in(cloud, start_service, data_dir):
    """The cloud and the journal must know the board by one id: bytes that are not UTF-8 are not
    sent with replacement characters, the sign-in ends with the system's text for them."""
    write_bytes(os.path.join(data_dir, "hardware-id.txt"), b"KV77-\xff\xfe")
    cloud.add_account("anna", "geheim", "4711")
    svc = start_cloud_service(start_service, cloud)
    login(svc, "anna", "geheim")
    status = wait_sign_in_ended(svc)
    assert status["status"] == "Anmeldung: Invalid or incomplete multibyte or wide character"
    assert status["authenticated"] is False and status["board_id"] == ""
    assert cloud.requests("/api/login") == []
    assert read_bytes(os.path.join(data_dir, "hardware-id.txt")) == b"KV77-\xff\xfe"


# -- temporary files of durable replacements --

def test_temporary_files_are_created_fresh_never_written_through(cloud, start_service, data_dir):
    """A link placed at each temporary name, naming a file outside the profile: every write goes to
    a new file of its own, the outside file stays as it was, and each target ends as a regular
    file in its place."""
    outside = os.path.join(data_dir, "outside.txt")
    write_bytes(outside, b"outside")
    # hardware-id.tmp and session.tmp: written by the first sign-in.
    os.symlink(outside, os.path.join(data_dir, "hardware-id.tmp"))
    os.symlink(outside, os.path.join(data_dir, "session.tmp"))
    svc = signed_in_service(start_service, cloud)
    profile = profile_folder(data_dir, "4711")

    # preferences.tmp: "legal_accept" writes the preferences.
    os.makedirs(profile, exist_ok=True)
    os.symlink(outside, os.path.join(profile, "preferences.tmp"))
    assert svc.request("legal_accept")["ok"] is True
    # active-config.tmp: camera settings that differ from the active configuration clear the pointer.
    config_path = os.path.join(data_dir, "native-config.json")
    write_bytes(config_path, json.dumps({**CAMERAS, "fps": 60}).encode())
    write_bytes(os.path.join(profile, "active-config.txt"), config_path.encode())
    os.symlink(outside, os.path.join(profile, "active-config.tmp"))
    assert svc.request("preferences_save", config=CAMERAS)["ok"] is True

    assert read_bytes(outside) == b"outside"
    for target in [os.path.join(data_dir, "hardware-id.txt"), session_file(data_dir),
                   os.path.join(profile, "preferences.json"), os.path.join(profile, "active-config.txt")]:
        assert os.path.isfile(target) and not os.path.islink(target), target
    assert read_bytes(os.path.join(profile, "active-config.txt")) == b""
    for temp in [os.path.join(data_dir, "hardware-id.tmp"), os.path.join(data_dir, "session.tmp"),
                 os.path.join(profile, "preferences.tmp"), os.path.join(profile, "active-config.tmp")]:
        assert not os.path.lexists(temp), temp
    assert cloud_status(svc)["board_id"] == hardware_id(data_dir)


# -- reference pictures: "start" --

REFERENCES = {
    "missing": "No such file or directory",
    "folder": "Is a directory",
    "fifo": NOT_REGULAR,
    "device": NOT_REGULAR,
    "link": None,  # the picture it names is checked and the board starts
    "unreadable": "Input/output error",
}


@pytest.fixture
def board(cloud, start_service):
    """Signed in, transport never granted: local test starts only."""
    cloud.script_grant("none", times=0)
    return signed_in_service(start_service, cloud)


@pytest.mark.parametrize("kind", KINDS)
def test_reference_picture(board, data_dir, kind):
    pictures = []
    for i in range(3):
        path = os.path.join(data_dir, "calibration", f"CAM_{i + 1}.png")
        write_bytes(path, b"\x89PNG picture %d" % i)
        pictures.append(path)
    digests = [hashlib.sha256(read_bytes(p)).hexdigest() for p in pictures]
    good = os.path.join(data_dir, "elsewhere", "CAM_1.png")
    write_bytes(good, read_bytes(pictures[0]))
    place(kind, pictures[0], good)
    config = {**REVIEWED_CONFIG, "reference_sha256": digests, "references": pictures}
    reply = board.request("start", local_test=True, config=config)
    if REFERENCES[kind] is None:
        assert reply["ok"] is True, reply
    else:
        assert reply == {"error": REFERENCES[kind], "id": reply["id"], "ok": False, "type": "reply"}
        assert board.sim.requests("start") == []
    still_answers(board)


@pytest.mark.parametrize("path, error", [
    ("/dev/zero", NOT_REGULAR),  # would be read until memory runs out
    ("/dev/null", NOT_REGULAR),
    ("/proc/self/mem", "Input/output error"),
    ("/", "Is a directory"),
])
def test_reference_picture_named_directly(board, data_dir, path, error):
    good = os.path.join(data_dir, "CAM.png")
    write_bytes(good, b"picture")
    digest = hashlib.sha256(b"picture").hexdigest()
    config = {**REVIEWED_CONFIG, "reference_sha256": [digest] * 3, "references": [good, path, good]}
    reply = board.request("start", local_test=True, config=config)
    assert reply["error"] == error, reply
    still_answers(board)


# -- texts of the file system in other replies --

def test_file_system_texts_of_account_commands(cloud, start_service, data_dir):
    svc = signed_in_service(start_service, cloud)
    profile = profile_folder(data_dir, "4711")
    # "round_reports": the folder cannot be made where a file stands (the library's own text).
    write_bytes(os.path.join(profile, "round-reports"), b"")
    assert svc.request("round_reports")["error"] == "Not a directory"
    # "wipe_local": the session file cannot be deleted (a folder with content in its place).
    os.remove(session_file(data_dir))
    os.makedirs(os.path.join(session_file(data_dir), "inside"))
    assert svc.request("wipe_local")["error"] == "Is a directory"


def test_second_service_shows_the_systems_text_for_the_lock(service, start_service, data_dir):
    second = start_service()
    assert second.wait() == 1
    assert second.stderr_text() == ("Error: Resource temporarily unavailable\n\nCaused by:\n"
                                    "    Lock-Datei ist belegt: " + os.path.join(data_dir, "journal.service.lock")
                                    + "\n")
