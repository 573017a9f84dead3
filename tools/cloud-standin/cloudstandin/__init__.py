"""A local stand-in for the board maker's cloud, for end-to-end tests of the board service."""
from .server import StandinServer, build_app
from .state import OMIT, Account, RecordedRequest, StandinState, ValidationError

__all__ = ["OMIT", "Account", "RecordedRequest", "StandinServer", "StandinState", "ValidationError", "build_app"]
