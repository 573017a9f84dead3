#!/usr/bin/python3
"""Runs the stand-in cloud as a process until SIGTERM or SIGINT. When it listens it prints one JSON
line {"ca_file": ..., "url": ...} on standard output.

    /usr/bin/python3 tools/cloud-standin/standin.py --port 0 --state-dir DIR --account user:pass:id ...
"""
import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cloudstandin import StandinServer  # noqa: E402


def parse_account(text):
    """user:password:account-id; the password may itself hold colons."""
    username, sep1, rest = text.partition(":")
    password, sep2, account_id = rest.rpartition(":")
    if not (sep1 and sep2 and username):
        raise argparse.ArgumentTypeError(f"expected user:password:account-id, got {text!r}")
    return username, password, account_id


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local stand-in for the board maker's cloud.")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: a free one)")
    parser.add_argument("--state-dir", required=True,
                        help="folder for the test certificate authority and server certificate "
                             "(made when missing, reused when present)")
    parser.add_argument("--account", action="append", type=parse_account, default=[],
                        help="an account user:password:account-id (repeatable)")
    args = parser.parse_args(argv)

    server = StandinServer(os.path.join(args.state_dir, "tls"), port=args.port)
    for username, password, account_id in args.account:
        server.add_account(username, password, account_id)

    finished = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: finished.set())
    server.start()
    try:
        print(json.dumps({"ca_file": server.ca_file, "url": server.url}, separators=(",", ":")), flush=True)
        while not finished.wait(1.0):
            pass
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
