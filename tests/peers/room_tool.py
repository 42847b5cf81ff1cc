"""Drives brenn_client_lib_room_tool (the C++ room client on a pool of its own) as a subprocess."""
import base64
import json

from peers.session_tool import SessionTool


class RoomTool(SessionTool):
    PARTS = ("brenn", "client_lib", "brenn_client_lib_room_tool")


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(**claims):
    """An unsigned room token ("alg": "none") with the given claims (uid and rid filled in)."""
    body = {"uid": "u", "rid": "r"}
    body.update(claims)
    return _b64(b'{"alg":"none"}') + "." + _b64(json.dumps(body).encode()) + "."
