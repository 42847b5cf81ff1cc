"""A scripted test gateway for the room tests (http.server): answers the JSON-RPC "Connect" request with a
configured reply and records every request it receives (path, headers, body).

Python use::

    gw = Gateway(reply=lambda request: (200, {"jsonrpc": "2.0", "id": 1, "result": {"token": t}}))
    gw.start()                 # optionally start(cert_path, key_path) for HTTPS
    ... gw.url ...             # "http://127.0.0.1:<port>/connect"
    gw.requests[0].headers["Authorization"]
    gw.close()

A reply function may return (status, object) or (status, raw bytes).
"""
import http.server
import json
import ssl
import threading


class Request:
    def __init__(self, path, headers, body):
        self.path = path
        self.headers = headers
        self.body = body


class Gateway:
    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self._server = None
        self._thread = None
        self.scheme = "http"

    def start(self, cert_path=None, key_path=None):
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):  # noqa: N802 (http.server's naming)
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                request = Request(self.path, dict(self.headers.items()), body)
                gateway.requests.append(request)
                status, payload = gateway.reply(request)
                data = payload if isinstance(payload, (bytes, bytearray)) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if cert_path:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_path, key_path)
            self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
            self.scheme = "https"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self._server.server_address[1]}/connect"

    def close(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None
