"""Reliability of the cloud game delivery: every dart, correction and removal of a long cloud game
reaches the cloud exactly once, in the order it was stored, whatever happens to the connection,
the cloud or the service process on the way.

Seed: SEED below (20240611) fixes the fields, the coordinates, the corrections and where each
disruption falls (which turn, and before which action of the turn).

Phases:
1. Sign in, the stand-in announces game "rel-game", the board starts for it (no local test).
2. Turns 1 to 33: three darts, in about a third of the turns a correction of one of them, then a
   removal; the stand-in moves to the next turn id at each turn. On the way, at seeded moments: a
   dropped connection; acknowledgements delayed (0.2 to 0.5 s), "queued" first and final later,
   never answered for one event until the connection is dropped, and answered with the other final
   statuses; a restart of the stand-in on the same port.
3. In turn 34, after its second dart: SIGKILL of the service. Two darts are thrown while it is
   dead (not expected anywhere: the restarted board starts empty). The service is started again on
   the same data folder, signs in with its stored session and starts the board again.
4. Turns 35 to 71: as in phase 2, with a second restart of the stand-in.
5. The cloud acknowledges everything at once; wait until the journal has no pending cloud event,
   then compare the journal, the stand-in's record and what the test caused.

Before each disruption that ends a connection or the service, the stand-in falls silent for a
moment, so that no acknowledgement is on its way when the connection ends; an event whose
acknowledgement was sent and then lost with the connection would rightly be sent again and counted
as new twice. Acknowledgements held back by the silence are lost, which is part of the test."""
import collections
import random
import signal
import time

from signin_helpers import (FINAL_RECEIPTS, board_action, journal_cloud_rows, signed_in_service,
                            start_cloud_game, start_cloud_service, wait_signed_in, wait_until)

SEED = 20240611
GAME = "rel-game"
TURNS = 71
KILL_TURN = 34
FIELDS = [f"{m}{n}" for m in "SDT" for n in range(1, 21)] + ["25", "BULL", "MISS"]
RECEIPT_OF = {"applied": "applied", "accepted": "applied", "processed": "applied", "scored": "applied",
              "rejected": "rejected", "ignored": "rejected", "duplicate": "duplicate", "board_only": "board_only"}
# Long enough for the service to store an acknowledgement that was already written.
QUIET = 0.3


class Game:
    """The service under test, the stand-in, and what the test caused."""

    def __init__(self, cloud, start_service):
        self.cloud = cloud
        self.start_service = start_service
        self.svc = None
        self.expected = set()       # (dart_id, revision, kind) of every cloud event caused
        self.darts = 0              # darts thrown while the service ran a started board
        self.disruptions = collections.Counter()
        self.connections_before_kill = None

    def alive(self):
        assert self.svc.proc.poll() is None, f"the service ended: {self.svc.proc.returncode}"

    def act(self, action):
        event = board_action(self.svc, action)["event"]
        kind = {"dart.observed": "kv77.throw", "dart.corrected": "kv77.throw.correction"}.get(event["kind"])
        if kind is not None:
            self.expected.add((event["dart_id"], event["revision"], kind))
        else:
            assert event["kind"] == "board.empty", event
            self.expected.add((event["dart_id"], 1, "kv77.takeout"))
            self.expected.add((event["dart_id"], 2, "kv77.takeout"))
        return event

    # -- disruptions --

    def open_connection(self):
        return self.cloud.wait_for_board_connection(lambda c: c.open and c.context_sent, timeout=20).number

    def quiet(self):
        self.cloud.silence(True)
        time.sleep(QUIET)

    def _drop(self, number):
        self.quiet()
        self.cloud.drop_connection(number)
        self.cloud.silence(False)

    def drop(self):
        self._drop(self.open_connection())
        self.disruptions["drop"] += 1

    def drop_unanswered(self):
        """Waits until an event went unanswered on the open connection and was sent again, then
        drops the connection."""
        number = self.open_connection()

        def resent_unanswered():
            sends = collections.Counter(f.json()["transportId"] for f in self.cloud.frames(number, "in")
                                        if f.kind == "text" and f.type is None)
            return any(n >= 2 for n in sends.values())
        wait_until(resent_unanswered, timeout=20, what="an unanswered event sent again")
        self._drop(number)
        self.disruptions["unanswered"] += 1

    def restart_cloud(self):
        self.open_connection()
        self.quiet()
        self.cloud.stop()
        self.cloud.silence(False)
        time.sleep(0.2)
        self.cloud.start()
        self.disruptions["cloud restart"] += 1

    def kill_service(self):
        self.connections_before_kill = len(self.cloud.board_connections())
        self.quiet()
        self.svc.proc.send_signal(signal.SIGKILL)
        assert self.svc.proc.wait(timeout=10) == -signal.SIGKILL
        self.cloud.silence(False)
        self.disruptions["kill"] += 1

    def ack_policies(self, rng, kind):
        if kind == "delayed":
            self.cloud.ack_policy("applied", delay=rng.uniform(0.2, 0.5), times=rng.randint(4, 8))
        elif kind == "queued":
            self.cloud.ack_policy("applied", queued_first=True, delay=0.3, times=rng.randint(4, 8))
        elif kind == "statuses":
            self.cloud.ack_policy("accepted", times=1)
            self.cloud.ack_policy("duplicate", reason="schon gezählt", times=1)
            self.cloud.ack_policy("ignored", times=1)
            self.cloud.ack_policy("processed", times=1)
            self.cloud.ack_policy("board_only", times=1)
            self.cloud.ack_policy("scored", times=1)
            self.cloud.ack_policy("rejected", times=1)
        elif kind == "never":
            self.cloud.ack_policy(None, times=1)
        self.disruptions[kind] += 1


def plan(rng, turns, kinds):
    """Which disruption falls in which turn: distinct turns drawn from the range, none in the turn
    after "never" (whose connection is dropped there once the unanswered event was sent again)."""
    while True:
        chosen = dict(zip(rng.sample(list(turns), len(kinds)), kinds))
        if all(turn + 1 not in chosen for turn, kind in chosen.items() if kind == "never"):
            return chosen


def test_cloud_game_survives_drops_restarts_lost_acknowledgements_and_a_kill(cloud, start_service):
    rng = random.Random(SEED)
    phase_kinds = ["drop", "delayed", "queued", "never", "statuses", "restart"]
    schedule = {**plan(rng, range(2, KILL_TURN - 2), phase_kinds),
                **plan(rng, range(KILL_TURN + 2, TURNS - 2), phase_kinds)}
    started_at = time.monotonic()

    g = Game(cloud, start_service)
    cloud.set_game(GAME, 1)
    g.svc = signed_in_service(start_service, cloud)
    first = g.svc
    start_cloud_game(g.svc)

    pending_drop = None     # the turn in which an unanswered event is to be dropped
    for turn in range(1, TURNS + 1):
        cloud.set_game(GAME, turn)
        darts = [rng.choice(FIELDS) for _ in range(3)]
        actions = [{"throw": {"field": f, "x": round(rng.uniform(-170, 170), 2), "y": round(rng.uniform(-170, 170), 2)}}
                   for f in darts]
        if rng.random() < 0.35:
            which = rng.randrange(3)
            actions.append({"correct": {"dart": which, "field": rng.choice([f for f in FIELDS if f != darts[which]])}})
        actions.append({"takeout": True})
        disruption = schedule.get(turn)
        at = rng.randrange(len(actions)) if disruption else None

        for index, action in enumerate(actions):
            if turn == KILL_TURN and index == 2:
                g.kill_service()
                # Darts on a board whose service is down reach nobody.
                g.svc.sim.send([actions[2], actions[0]])
                g.svc = start_cloud_service(start_service, cloud)
                wait_signed_in(g.svc, timeout=15)
                start_cloud_game(g.svc, timeout=20)
                break
            if index == at:
                if disruption == "drop":
                    g.drop()
                elif disruption == "restart":
                    g.restart_cloud()
                else:
                    g.ack_policies(rng, disruption)
                    if disruption == "never":
                        pending_drop = turn + 1
            if pending_drop == turn and index == 0:
                g.drop_unanswered()
                pending_drop = None
            if index == 0:
                # The first dart of a turn ties the turn to the game only with a fresh context.
                wait_until(lambda: g.svc.request("cloud_status")["result"]["game_connected"] is True,
                           timeout=25, what="a fresh game context")
            g.act(action)
            if "throw" in action:
                g.darts += 1
        g.alive()

    assert g.darts >= 200
    assert g.disruptions == {"drop": 2, "delayed": 2, "queued": 2, "never": 2, "unanswered": 2, "statuses": 2,
                             "cloud restart": 2, "kill": 1}, g.disruptions
    assert first.proc.returncode == -signal.SIGKILL

    # The end: every event is acknowledged.
    cloud.ack_policy("applied")
    wait_until(lambda: all(r["receipt"] is not None for r in journal_cloud_rows(g.svc.journal)), timeout=60,
               what="no pending cloud event")
    g.alive()
    rows = journal_cloud_rows(g.svc.journal)

    # Every cloud event the test caused is in the journal once, and nothing else.
    keys = [(r["owner"], r["board"], r["session"], r["dart_id"], r["revision"], r["kind"]) for r in rows]
    assert len(keys) == len(set(keys))
    assert {(r["dart_id"], r["revision"], r["kind"]) for r in rows} == g.expected
    assert len(rows) == len(g.expected)
    assert {(r["owner"], r["session"]) for r in rows} == {("4711", '"' + GAME + '"')}
    counts = collections.Counter(r["kind"] for r in rows)
    assert counts["kv77.throw"] == g.darts

    # Each has one final receipt, the one a final acknowledgement of the cloud maps to. The cloud
    # answers every delivery, and an event is sent again 1.5 s after its last send until its
    # acknowledgement has been read; a thread held up between a send and reading its answer (a
    # slow disk sync on a loaded machine) therefore sends it again, rightly, and gets a second
    # answer. So there is at most one final acknowledgement per send the journal counted, and with
    # a single send exactly one.
    seen = cloud.events_seen()
    by_tid = {rec.transport_id: rec for rec in seen}
    for row in rows:
        assert row["receipt"] in FINAL_RECEIPTS, row
        rec = by_tid[row["envelope"]["transportId"]]
        finals = [s for s in rec.acks if s in RECEIPT_OF]
        assert 1 <= len(finals) <= row["attempts"], (row, rec.acks)
        assert row["receipt"] in {RECEIPT_OF[s] for s in finals}, (row, rec.acks)
        if row["attempts"] == 1:
            assert len(finals) == 1 and rec.applied <= 1, (row, rec.acks)
        assert row["ack_ms"] is not None
    # The cloud saw exactly these events, first delivered in the journal's order.
    assert [rec.transport_id for rec in seen] == [r["envelope"]["transportId"] for r in rows]
    # The event in flight at the kill stayed in the journal and the restarted service delivered it.
    connections_of = collections.defaultdict(set)
    for frame in cloud.frames(direction="in"):
        if frame.kind == "text" and frame.type is None:
            connections_of[frame.json()["transportId"]].add(frame.connection)
    assert any(min(c) <= g.connections_before_kill < max(c) for c in connections_of.values())
    assert cloud.validation_errors() == []

    # The service still runs and shuts down cleanly.
    g.svc.send({"id": "bye", "command": "shutdown"})
    assert g.svc.reply(timeout=10) == {"id": "bye", "ok": True, "type": "reply"}
    assert g.svc.wait(timeout=10) == 0
    print(f"\n{len(rows)} cloud events, {g.darts} darts, {time.monotonic() - started_at:.1f} s")
