"""Drives brenn_client_room_tool (the C++ room client on a pool of its own) as a subprocess."""
import base64
import json
import os

from peers.session_tool import SessionTool


def room_tool_path():
    build = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    return os.path.join(build, "brenn", "client_lib", "brenn_client_room_tool")


class RoomTool(SessionTool):
    @classmethod
    async def start(cls, env_extra=None):
        import asyncio

        env = dict(os.environ)
        env.update(env_extra or {})
        proc = await asyncio.create_subprocess_exec(
            room_tool_path(), stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, env=env
        )
        tool = cls(proc)
        await tool.expect("ready")
        return tool


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(**claims):
    """An unsigned room token ("alg": "none") with the given claims (uid and rid filled in)."""
    body = {"uid": "u", "rid": "r"}
    body.update(claims)
    return _b64(b'{"alg":"none"}') + "." + _b64(json.dumps(body).encode()) + "."
