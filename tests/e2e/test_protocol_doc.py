"""The examples of docs/protocol.md, replayed against the service: every "→" line is sent as it
stands and every "←" line must match the line that comes back, "…" standing for any text."""
import os
import re
import time

import pytest

from signin_helpers import login, wait_signed_in

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "protocol.md")
OTHER_BOARD = "KV77-00000000-0000-4000-8000-000000000000"
REPEAT_NOTE = "repeated until so"
RAW_BYTES = re.compile(r"(\d+) raw bytes")
SETUPS = ("not-signed-in", "account", "signed-in", "self-playing", "other-board", "open-key-folder")


def read_doc():
    with open(DOC, encoding="utf-8") as f:
        return f.read()


def session_blocks(text):
    """The fenced blocks whose info string is "session <setup>": (setup, [(arrow, text, note), ...])."""
    blocks = []
    for setup, body in re.findall(r"^```session ([a-z-]+)\n(.*?)^```$", text, re.M | re.S):
        lines = []
        for raw in body.splitlines():
            content, _, note = raw.partition("  # ")
            lines.append((content[:1], content[2:].rstrip(), note.strip()))
        blocks.append((setup, lines))
    return blocks


BLOCKS = session_blocks(read_doc())


def pattern(expected):
    return re.compile(".*?".join(re.escape(part) for part in expected.split("…")), re.S)


def test_every_example_line_is_in_a_replayed_block():
    text = read_doc()
    example_lines = [line for line in text.splitlines() if line[:2] in ("→ ", "← ")]
    replayed = sum(len(lines) for _, lines in BLOCKS)
    assert example_lines and len(example_lines) == replayed
    for setup, lines in BLOCKS:
        assert setup in SETUPS
        assert all(arrow in "→←" and len(arrow) == 1 for arrow, _, _ in lines), setup


def start_for(setup, start_service, cloud, data_dir):
    if setup != "not-signed-in":
        cloud.add_account("anna", "geheim", "4711", **({"board_id": OTHER_BOARD} if setup == "other-board" else {}))
    if setup == "open-key-folder":
        os.makedirs(os.path.join(data_dir, "keys"))
        os.chmod(os.path.join(data_dir, "keys"), 0o755)
    svc = start_service(env=cloud.service_env(), sim_control=setup != "self-playing")
    ready = svc.read_line()
    if setup in ("signed-in", "self-playing"):
        login(svc, "anna", "geheim")
        wait_signed_in(svc, timeout=30)
    return svc, ready


def next_line(svc, expected):
    """The next line; local events are passed over unless one is expected."""
    while True:
        line = svc.read_line(timeout=30)
        if expected.startswith('{"cloud_scored"') or not line.startswith('{"cloud_scored"'):
            return line


@pytest.mark.parametrize("setup, lines", BLOCKS, ids=[f"{i}-{setup}" for i, (setup, _) in enumerate(BLOCKS)])
def test_example_block_is_what_the_service_answers(start_service, cloud, data_dir, setup, lines):
    svc, ready = start_for(setup, start_service, cloud, data_dir)
    sent = None
    binary_length = None
    for arrow, text, note in lines:
        if arrow == "→":
            svc.write(text.encode() + b"\n")
            sent = text
            continue
        raw = RAW_BYTES.fullmatch(text)
        if raw:
            assert int(raw.group(1)) == binary_length
            assert len(svc.read_bytes(binary_length)) == binary_length
            binary_length = None
            continue
        expected = pattern(text)
        if sent is None:
            actual = ready
        else:
            actual = next_line(svc, text)
            deadline = time.monotonic() + 30
            while REPEAT_NOTE in note and not expected.fullmatch(actual) and time.monotonic() < deadline:
                time.sleep(0.05)
                svc.write(sent.encode() + b"\n")
                actual = next_line(svc, text)
        assert expected.fullmatch(actual), f"expected {text}\n     got {actual}"
        binary_length = re.match(r'\{"binary_length":(\d+),', actual)
        binary_length = int(binary_length.group(1)) if binary_length else None
    if sent is not None and '"command":"shutdown"' in sent:
        assert svc.read_rest() == b"" and svc.wait() == 0
