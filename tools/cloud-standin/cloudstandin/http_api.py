"""Sign-in and heartbeat: POST /api/login and POST /api/heartbeat."""
import hmac
import json

from . import validation
from .replies import RECORD, STATE, json_reply, reject, scripted_or
from .state import OMIT, OTHER_BOARD_ERROR, REPLACED_BY_LOGIN, TAKEN_OVER

LOGIN_PATH = "/api/login"
HEARTBEAT_PATH = "/api/heartbeat"

WRONG_CREDENTIALS = "Benutzername oder Passwort falsch"
UNKNOWN_ACCOUNT = "Konto unbekannt"

def add_routes(app):
    app.router.add_post(LOGIN_PATH, login)
    app.router.add_post(HEARTBEAT_PATH, heartbeat)

def account_reply(account, **extra):
    """The reply that describes an account: "user", "locked" and the offline allowance."""
    user = {
        "id": account.account_id,
        "status": "active" if account.active else "inactive",
        "username": account.username if account.display_name is None else account.display_name,
        "offline_limit_hours": account.user_offline_limit_hours,
    }
    reply = {"user": {k: v for k, v in user.items() if v is not OMIT},
             "locked": account.locked,
             "offline_limit_hours": account.offline_limit_hours}
    reply.update(extra)
    return {k: v for k, v in reply.items() if v is not OMIT}

def _json_object(body):
    try:
        value = json.loads(body)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None

async def login(request):
    state = request.app[STATE]
    rec = request[RECORD]
    problems = []
    if "Authorization" in request.headers:
        problems.append("the sign-in carries an Authorization header")
    body, more = validation.check_json_body(request.headers, rec.body, validation.LOGIN_FIELDS)
    problems += more
    if problems:
        return reject(state, rec, problems)

    def adopt(reply_body):
        # A scripted sign-in reply's token becomes a session like one issued here.
        value = _json_object(reply_body)
        token = value.get("token") if value else None
        if isinstance(token, str) and token and state.session(token) is None:
            state.issue_token(body["username"], body["hardware_id"], token)

    return await scripted_or(request, lambda: _login_answer(state, body), adopt)

def _login_answer(state, body):
    username, hardware_id = body["username"], body["hardware_id"]
    with state.lock:
        account = state.account(username)
        if account is None or not hmac.compare_digest(account.password.encode(), body["password"].encode()):
            return json_reply(401, {"error": WRONG_CREDENTIALS})
        live = state.live_sessions_of(username)
        elsewhere = [s for s in live if s.board_id is not None and s.board_id != hardware_id]
        if elsewhere and not body["force_desktop_transfer"]:
            return json_reply(409, {"error": OTHER_BOARD_ERROR})
        # One board per account: the new session replaces every earlier one.
        for s in live:
            s.revoked = TAKEN_OVER if s in elsewhere else REPLACED_BY_LOGIN
        token = state.issue_token(username, hardware_id)
        account.board_id = hardware_id
        return json_reply(200, account_reply(account, token=token))

async def heartbeat(request):
    state = request.app[STATE]
    rec = request[RECORD]
    token, problems = validation.bearer_token(request.headers)
    session = state.session(token) if token is not None else None
    if token is not None and session is None:
        problems.append("bearer token was never issued")
    elif session is not None and session.replaced_by is not None:
        problems.append("bearer token was replaced by a newer one at a heartbeat")
    body, more = validation.check_json_body(request.headers, rec.body, validation.HEARTBEAT_FIELDS)
    problems += more
    if body is not None and session is not None and session.board_id not in (None, body["hardware_id"]):
        problems.append("hardware_id differs from the board the token was issued to")
    if problems:
        return reject(state, rec, problems)

    def adopt(reply_body):
        value = _json_object(reply_body)
        new_token = value.get("session_token") if value else None
        if isinstance(new_token, str) and new_token and state.session(new_token) is None:
            state.rotate(session, new_token)

    return await scripted_or(request, lambda: _heartbeat_answer(state, session, body), adopt)

def _heartbeat_answer(state, session, body):
    with state.lock:
        if session.revoked is not None:
            return json_reply(session.revoked.status, {"error": session.revoked.error})
        if session.replaced_by is not None:
            # Rotated while this request waited for its scripted delay.
            return json_reply(REPLACED_BY_LOGIN.status, {"error": REPLACED_BY_LOGIN.error})
        account = state.account(session.username)
        if account is None:
            return json_reply(401, {"error": UNKNOWN_ACCOUNT})
        if session.board_id is None:
            session.board_id = body["hardware_id"]
            account.board_id = session.board_id
        extra = {}
        if state.take_rotation():
            extra["session_token"] = state.rotate(session)
        return json_reply(200, account_reply(account, **extra))
