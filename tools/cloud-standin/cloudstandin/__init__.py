"""A local stand-in for the board maker's cloud, for end-to-end tests of the board service."""
from .board_checks import transport_id
from .board_record import GENERATE, BoardConnection, Frame, StateRequest, TransportRecord
from .server import StandinServer, build_app
from .state import OMIT, Account, RecordedRequest, StandinState, ValidationError

__all__ = ["GENERATE", "OMIT", "Account", "BoardConnection", "Frame", "RecordedRequest", "StandinServer",
           "StandinState", "StateRequest", "TransportRecord", "ValidationError", "build_app", "transport_id"]
