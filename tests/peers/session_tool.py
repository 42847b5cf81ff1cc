"""Drives brenn_client_lib_session_tool (our session layer and room opening) as a subprocess."""
from peers.line_tool import LineTool


class SessionTool(LineTool):
    PARTS = ("brenn", "client_lib", "brenn_client_lib_session_tool")

    async def open(self, url, token="tok", *flags):
        await self.send(" ".join(["open", url, token, *flags]))
        return await self.expect("open", 20.0)
