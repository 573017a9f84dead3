"""Update check, download and installation preparation through the real binary against the
stand-in cloud: the offer, the reliability of downloads (no part file, old installers kept, busy
cleared), hostile offers, the re-verification at "update_install" and a service killed mid-download, whose
part file the next start removes."""
import glob
import hashlib
import os
import signal
import subprocess
import sys
import time
import uuid

import pytest

from signin_helpers import (cloud_status, login, signed_in_service, start_cloud_service, wait_cloud_status,
                            wait_signed_in, wait_until)
from conftest import SERVICE_BIN, SIM_LIB

VERSION = "0.56.0"
SETUP = f"Korvane77-Native-{VERSION}-Setup.exe"
OLD_SETUP = "Korvane77-Native-0.55.90-Setup.exe"
FOREIGN = "Das angebotene Update gehört zur bisherigen App; kein natives Update freigegeben"


def package(size=1_000_000, seed=1):
    block = hashlib.sha256(bytes([seed])).digest()
    return (block * (size // len(block) + 1))[:size]


def updates_dir(svc):
    return os.path.join(svc.data_dir, "updates")


def entries(svc):
    folder = updates_dir(svc)
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def updates(svc):
    return cloud_status(svc)["updates"]


def wait_idle(svc, timeout=20.0):
    """The update status once no check or download runs."""
    return wait_cloud_status(svc, lambda s: s["updates"]["busy"] is False, timeout, "update worker end")["updates"]


def check_now(svc):
    reply = svc.request("update_check")
    assert reply["ok"] is True, reply
    return wait_idle(svc)


def download(svc):
    reply = svc.request("update_download")
    if reply.get("error") == "Update wird bereits bearbeitet":  # a scheduled check runs
        wait_idle(svc)
        reply = svc.request("update_download")
    assert reply["ok"] is True, reply
    return wait_idle(svc)


def offered_service(start_service, cloud, data=None, **kwargs):
    """A signed-in service whose first check found the offer of `data` as version 0.56.0."""
    cloud.publish_update(VERSION, package() if data is None else data)
    svc = signed_in_service(start_service, cloud, **kwargs)
    status = wait_cloud_status(svc, lambda s: s["updates"]["available"] and not s["updates"]["busy"],
                               what="offer")["updates"]
    assert status["status"] == f"Version {VERSION} verfügbar", status
    return svc


def put_old_installer(svc):
    os.makedirs(updates_dir(svc), exist_ok=True)
    with open(os.path.join(updates_dir(svc), OLD_SETUP), "wb") as f:
        f.write(b"installer of an older version")


def old_installer_intact(svc):
    with open(os.path.join(updates_dir(svc), OLD_SETUP), "rb") as f:
        return f.read() == b"installer of an older version"


def test_status_commands_and_the_first_check_after_sign_in(start_service, cloud):
    cloud.add_account("anna", "geheim", "4711")
    svc = start_cloud_service(start_service, cloud)
    assert updates(svc) == {"available": False, "busy": False, "downloaded": False, "percent": 0,
                            "status": "Updates werden nach der Anmeldung geprüft", "version": None}
    assert svc.request("update_check")["error"] == "Bitte zuerst anmelden"
    login(svc, "anna", "geheim")
    wait_signed_in(svc)
    # The first signed-in turn checks at once; the stand-in offers nothing.
    status = wait_cloud_status(svc, lambda s: s["updates"]["status"] == "Keine neuere freigegebene Version verfügbar",
                               what="first check")["updates"]
    assert status["available"] is False
    check = cloud.requests("/api/updates/check")
    assert len(check) == 1 and check[0].query == "version=0.55.79"
    assert check[0].header("Authorization") == "Bearer " + cloud.live_tokens("anna")[0]
    assert svc.request("update_download")["error"] == "Kein Update ausgewählt"
    assert svc.request("update_install")["error"] == "Update zuerst herunterladen"
    reply = svc.request("update_install_cancel")
    assert reply["result"] == {"status": "STOPPED"}, reply
    # "logout" gives a new Updater.
    assert svc.request("logout")["ok"] is True
    assert updates(svc)["status"] == "Updates werden nach der Anmeldung geprüft"
    assert cloud.validation_errors() == []


def test_download_install_and_cancel(start_service, cloud):
    data = package(1_500_000, 2)
    svc = offered_service(start_service, cloud, data)
    put_old_installer(svc)
    status = download(svc)
    assert status == {"available": True, "busy": False, "downloaded": True, "percent": 100,
                      "status": "Update geprüft und bereit zur Installation", "version": VERSION}
    assert entries(svc) == [OLD_SETUP, SETUP]
    with open(os.path.join(updates_dir(svc), SETUP), "rb") as f:
        assert f.read() == data
    stops = len(svc.sim.requests("stop"))
    reply = svc.request("update_install")
    assert reply["ok"] is True, reply
    assert reply["result"]["path"] == os.path.join(updates_dir(svc), SETUP)
    assert reply["result"]["offer"]["kind"] == "full"
    assert reply["result"]["offer"]["file_size"] == len(data)
    assert len(svc.sim.requests("stop")) == stops + 1
    assert svc.request("snapshot")["result"] == {"status": "STOPPED"}
    assert svc.request("start", config={})["error"] == "Update-Installation wird vorbereitet"
    assert svc.request("update_install_cancel")["result"] == {"status": "STOPPED"}
    assert svc.request("status")["ok"] is True
    assert cloud.validation_errors() == []


def test_changed_installer_is_refused_without_a_runtime_stop(start_service, cloud):
    svc = offered_service(start_service, cloud)
    assert download(svc)["downloaded"] is True
    path = os.path.join(updates_dir(svc), SETUP)
    with open(path, "r+b") as f:
        f.seek(1000)
        byte = f.read(1)
        f.seek(1000)
        f.write(bytes([byte[0] ^ 1]))
    stops = len(svc.sim.requests("stop"))
    assert svc.request("update_install")["error"] == "Update-Datei geändert"
    os.remove(path)
    assert svc.request("update_install")["error"] == "No such file or directory"
    assert len(svc.sim.requests("stop")) == stops
    assert updates(svc)["downloaded"] is True
    assert svc.request("start", config={})["error"] != "Update-Installation wird vorbereitet"


RELIABILITY_CASES = [
    ("one byte too long", {"extra": b"x"}, "Download fehlgeschlagen: Update größer als angekündigt"),
    ("one byte too short", {"cut": 999_999}, "Download fehlgeschlagen: Update-Prüfsumme stimmt nicht"),
    ("wrong digest", {"data": package(1_000_000, 9)}, "Download fehlgeschlagen: Update-Prüfsumme stimmt nicht"),
    ("broken connection mid-body", {"break_after": 300_000}, None),
    ("error status", {"status": 503}, "Download fehlgeschlagen: Server antwortet mit HTTP 503"),
    ("another name announced", {"disposition": "attachment; filename=Korvane77-Compact-0.56.0.exe"},
     "Download fehlgeschlagen: Falsches Updatepaket"),
]


def test_failed_downloads_leave_no_part_file_and_keep_old_installers(start_service, cloud):
    data = package()
    svc = offered_service(start_service, cloud, data)
    put_old_installer(svc)
    for name, options, message in RELIABILITY_CASES:
        options = dict(options)
        served = options.pop("data", data)
        cloud.set_update_package(VERSION, "full", served, **options)
        status = download(svc)
        if message is None:
            assert status["status"].startswith("Download fehlgeschlagen: "), (name, status)
            assert "Prüfsumme" not in status["status"], (name, status)
        else:
            assert status["status"] == message, (name, status)
        assert status["busy"] is False and status["downloaded"] is False, (name, status)
        assert entries(svc) == [OLD_SETUP], (name, entries(svc))
        assert old_installer_intact(svc), name
        assert svc.request("update_install")["error"] == "Update zuerst herunterladen", name

    # A folder where the installer should go: the verified file cannot take its name.
    cloud.set_update_package(VERSION, "full", data)
    os.mkdir(os.path.join(updates_dir(svc), SETUP))
    status = download(svc)
    assert status["status"] == "Download fehlgeschlagen: Is a directory", status
    assert entries(svc) == [OLD_SETUP, SETUP] and os.path.isdir(os.path.join(updates_dir(svc), SETUP))
    assert old_installer_intact(svc)

    # After all that, a good download still works.
    os.rmdir(os.path.join(updates_dir(svc), SETUP))
    assert download(svc)["status"] == "Update geprüft und bereit zur Installation"
    assert entries(svc) == [OLD_SETUP, SETUP]
    assert cloud.validation_errors() == []


FSIZE_WRAPPER = ("import os, resource, signal, sys\n"
                 "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
                 "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))\n"
                 "os.execv(sys.argv[2], sys.argv[2:])\n")


def test_full_disk_leaves_no_part_file(start_service, cloud, data_dir):
    # The service's files may not grow beyond 600 kB: a write fails as on a full disk (the signal
    # that would end the process is ignored, so the write returns its error).
    journal = os.path.join(data_dir, "journal.sqlite")
    cloud.publish_update(VERSION, package())
    svc = signed_in_service(start_service, cloud, binary=sys.executable,
                            args=["-c", FSIZE_WRAPPER, "600000", SERVICE_BIN, journal, SIM_LIB])
    wait_cloud_status(svc, lambda s: s["updates"]["available"] and not s["updates"]["busy"], what="offer")
    put_old_installer(svc)
    status = download(svc)
    assert status["status"] == "Download fehlgeschlagen: File too large", status
    assert status["downloaded"] is False
    assert entries(svc) == [OLD_SETUP]
    assert old_installer_intact(svc)


def test_really_full_disk_leaves_no_part_file(start_service, cloud, data_dir):
    # A small file system in the "updates" folder's place, where mounting is permitted (root).
    folder = os.path.join(data_dir, "updates")
    os.makedirs(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", folder],
                             capture_output=True).returncode == 0
    if not mounted:
        pytest.skip("mounting a small file system is not permitted here")
    try:
        svc = offered_service(start_service, cloud)
        put_old_installer(svc)
        status = download(svc)
        assert status["status"] == "Download fehlgeschlagen: No space left on device", status
        assert status["downloaded"] is False
        assert entries(svc) == [OLD_SETUP]
        assert old_installer_intact(svc)
        svc.stop()
    finally:
        subprocess.run(["umount", "-l", folder], capture_output=True)


def test_killed_mid_download_never_offers_the_partial_file_and_the_next_start_removes_it(start_service, cloud,
                                                                                         data_dir):
    data = package(1_000_000, 4)
    cloud.publish_update(VERSION, data, chunk_size=16384, chunk_delay=0.05)
    svc = signed_in_service(start_service, cloud)
    wait_cloud_status(svc, lambda s: s["updates"]["available"] and not s["updates"]["busy"], what="offer")
    put_old_installer(svc)
    assert svc.request("update_download")["ok"] is True

    def parts():
        return glob.glob(os.path.join(data_dir, "updates", "*.part"))

    wait_until(lambda: any(os.path.getsize(p) > 0 for p in parts()), what="a growing part file")
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait(timeout=10)
    assert not os.path.exists(os.path.join(data_dir, "updates", SETUP))
    # Beside the part file the kill left, one of a run killed before.
    assert len(parts()) == 1
    with open(os.path.join(data_dir, "updates", str(uuid.uuid4()) + ".part"), "wb") as f:
        f.write(b"part of an earlier run")

    cloud.set_update_package(VERSION, "full", data)  # fast again
    again = start_cloud_service(start_service, cloud)
    assert entries(again) == [OLD_SETUP]
    wait_signed_in(again)
    status = wait_cloud_status(again, lambda s: s["updates"]["available"] and not s["updates"]["busy"],
                               what="offer after restart")["updates"]
    assert status["downloaded"] is False
    assert again.request("update_install")["error"] == "Update zuerst herunterladen"
    assert not os.path.exists(os.path.join(data_dir, "updates", SETUP))
    assert download(again)["downloaded"] is True
    assert entries(again) == [OLD_SETUP, SETUP]
    assert old_installer_intact(again)


def _offer(version, **changes):
    offer = {"update_available": True, "version": version, "download_url": "/api/updates/download/" + version,
             "file_hash": hashlib.sha256(package()).hexdigest(), "file_size": 1_000_000}
    offer.update(changes)
    return offer


HOSTILE_OFFERS = [
    ("dot dot in the version", _offer("../../x.0.1"), "Update-Version ungültig"),
    ("absolute path as version", _offer("/tmp/evil.0.1"), "Update-Version ungültig"),
    ("backslash in the version", _offer("1.0.0\\..\\evil"), "Update-Version ungültig"),
    ("control character in the version", _offer("1.0.0\r\nX: y"), "Update-Version ungültig"),
    ("over-long version", _offer("0" * 300 + "1.0.0"), "Update-Version ungültig"),
    ("dot dot in the path", _offer(VERSION, download_url="/api/updates/download/../../../etc/passwd"),
     "Falscher Updatepfad"),
    ("absolute URL", _offer(VERSION, download_url="https://elsewhere.example/x.exe"), "Falscher Updatepfad"),
]


def test_hostile_offers_are_refused_and_nothing_is_written(start_service, cloud, data_dir):
    cloud.set_update_package(VERSION, "full", package())
    svc = signed_in_service(start_service, cloud)
    wait_idle(svc)
    before = {os.path.join(r, f) for r, _, fs in os.walk(os.path.dirname(data_dir)) for f in fs}
    for name, offer, text in HOSTILE_OFFERS:
        cloud.set_update_offer(offer)
        status = check_now(svc)
        assert status["status"] == "Update-Prüfung: " + text, (name, status)
        assert status["available"] is False, name

    # Content-Disposition of the HEAD that names anything but the native setup of that version.
    for disposition in ['attachment; filename="../Korvane77-Native-0.56.0-Setup.exe"',
                        'attachment; filename="/tmp/Korvane77-Native-0.56.0-Setup.exe"',
                        'attachment; filename="..\\\\Korvane77-Native-0.56.0-Setup.exe"',
                        "attachment; filename=Korvane77-Native-0.57.0-Setup.exe", None]:
        cloud.publish_update(VERSION, package(), disposition=disposition)
        status = check_now(svc)
        assert status["status"] == "Update-Prüfung: " + FOREIGN, (disposition, status)

    # The GET announcing another file than its HEAD did.
    cloud.publish_update(VERSION, package())
    assert check_now(svc)["available"] is True
    cloud.set_update_package(VERSION, "full", package(), disposition='attachment; filename="../../evil.exe"')
    assert download(svc)["status"] == "Download fehlgeschlagen: Falsches Updatepaket"

    after = {os.path.join(r, f) for r, _, fs in os.walk(os.path.dirname(data_dir)) for f in fs}
    new = {p for p in after - before if "/updates/" in p or not p.startswith(data_dir)}
    assert new == set(), new
    assert entries(svc) == []
    assert svc.proc.poll() is None


def test_compact_package_for_an_installation_in_a_versions_folder(start_service, cloud, data_dir, tmp_path_factory):
    # The service runs from ".../versions/0.55.79/", so a compact package is considered.
    version_dir = os.path.join(str(tmp_path_factory.mktemp("install")), "versions", "0.55.79")
    os.makedirs(os.path.join(version_dir, "bin"))
    binary = os.path.join(version_dir, "korvane77-service")
    with open(SERVICE_BIN, "rb") as src, open(binary, "wb") as dst:
        dst.write(src.read())
    os.chmod(binary, 0o755)
    with open(os.path.join(version_dir, "bin", "core.dat"), "wb") as f:
        f.write(b"installed core")
    full, compact = package(1_000_000, 1), package(2_097_152, 2)
    cloud.publish_update(VERSION, full)
    cloud.set_update_package(VERSION, "compact", compact)
    description = {"version": VERSION, "filename": f"Korvane77-Compact-{VERSION}.exe",
                   "file_hash": hashlib.sha256(compact).hexdigest().upper(), "file_size": len(compact),
                   "offline_files": ["bin\\core.dat"], "offline_hashes": [hashlib.sha256(b"installed core").hexdigest()]}
    cloud.set_update_manifest(VERSION, {"compact": description})
    journal = os.path.join(data_dir, "journal.sqlite")
    svc = signed_in_service(start_service, cloud, binary=binary, args=[journal, SIM_LIB])
    status = wait_cloud_status(svc, lambda s: s["updates"]["available"] and not s["updates"]["busy"],
                               what="offer")["updates"]
    assert status["status"] == f"Version {VERSION} verfügbar · kompaktes Update 2 MB", status

    status = download(svc)
    assert status["status"] == "Kompaktes Update geprüft und bereit zur Installation", status
    assert [r.query for r in cloud.requests(f"/api/updates/download/{VERSION}", method="GET")] == \
        ["manifest=1", "compact=1"]
    reply = svc.request("update_install")
    assert reply["ok"] is True, reply
    assert reply["result"]["path"] == os.path.join(updates_dir(svc), f"Korvane77-Compact-{VERSION}.exe")
    assert reply["result"]["offer"]["kind"] == "compact"
    assert reply["result"]["offer"]["file_size"] == len(compact)
    with open(os.path.join(updates_dir(svc), f"compact-attempt-{VERSION}"), "rb") as f:
        assert f.read() == b"1"
    assert svc.request("update_install_cancel")["ok"] is True

    # With the marker the next check asks for no manifest, and the offer without a compact
    # package is a new offer: the compact download is forgotten.
    status = check_now(svc)
    assert status["status"] == f"Version {VERSION} verfügbar" and status["downloaded"] is False, status
    assert [r.query for r in cloud.requests(f"/api/updates/download/{VERSION}", method="GET")] == \
        ["manifest=1", "compact=1"]
    assert cloud.validation_errors() == []
