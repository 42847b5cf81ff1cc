"""The gateway HTTP client against a Python TLS server, directly and through a proxy."""
import os
import socketserver
import subprocess
import threading

import pytest

from peers.certs import CertAuthority, write_pair
from peers.gateway import Gateway, Proxy

PROXY_VARS = ["HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
              "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE", "SSL_CERT_DIR"]


def probe(url, body="{}", count=1, **env):
    build = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    e = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    e.update(env)
    out = subprocess.run(
        [os.path.join(build, "tools", "http_probe"), url, body, str(count)],
        env=e, capture_output=True, text=True, timeout=60,
    )
    return out.stdout.splitlines()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("gwpki")
    ca = CertAuthority()
    return {
        "ca": ca.write_pem(str(d)),
        "good": write_pair(str(d), "good", *ca.issue(["localhost", "127.0.0.1"])),
        "wrong": write_pair(str(d), "wrong", *ca.issue(["wrong.example"])),
        "dir": str(d),
    }


@pytest.fixture
def gateway(pki):
    g = Gateway(*pki["good"])
    yield g
    g.close()


@pytest.fixture
def proxy():
    p = Proxy()
    yield p
    p.close()


def test_post_over_https_http11_with_user_agent(pki, gateway):
    lines = probe(f"https://localhost:{gateway.port}/rpc", '{"method":"Connect"}', count=2, SSL_CERT_FILE=pki["ca"])
    assert lines == ["status 200", 'body {"ok": true}'] * 2 + ["built 1"]  # the second request reuses the client
    req = gateway.requests[0]
    assert req["version"] == "HTTP/1.1" and req["alpn"] == "http/1.1"
    assert req["headers"]["user-agent"] == "brenn-client-lib/2.1.0"
    assert req["headers"]["authorization"] == "Bearer t0ken"
    assert req["body"] == b'{"method":"Connect"}' and req["path"] == "/rpc"


@pytest.mark.parametrize("cert,env", [("good", {}), ("wrong", {"use_ca": True})])
def test_untrusted_or_wrong_name_fails(pki, cert, env):
    g = Gateway(*pki[cert])
    try:
        extra = {"SSL_CERT_FILE": pki["ca"]} if env.get("use_ca") else {}
        lines = probe(f"https://localhost:{g.port}/rpc", **extra)
        assert lines[0].startswith("error error sending request: "), lines
        assert g.requests == []
    finally:
        g.close()


def test_a_renewed_authority_is_trusted_from_the_next_request_on(tmp_path):
    # One process, one client: the trust file is replaced between two requests. libcurl's own cache of the
    # file's certificates kept the old authority for a day. (The connection to the old gateway stays open and
    # is reused: the file applies to new connections.)
    old, new = CertAuthority(), CertAuthority()
    (tmp_path / "trust").mkdir()
    trusted = str(tmp_path / "trust" / "ca.pem")
    os.replace(old.write_pem(str(tmp_path)), trusted)
    gateways = [Gateway(*write_pair(str(tmp_path), name, *authority.issue(["localhost"])))
                for name, authority in (("old", old), ("new", new))]
    build = os.environ.get("JORV_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS}
    tool = subprocess.Popen([os.path.join(build, "tools", "http_probe"), "-", "{}"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env | {"SSL_CERT_FILE": trusted})

    def request(gateway):
        tool.stdin.write(f"https://localhost:{gateway.port}/rpc\n")
        tool.stdin.flush()
        return tool.stdout.readline().strip()

    try:
        assert request(gateways[0]) == "status 200"
        tool.stdout.readline()  # its body
        assert request(gateways[1]).startswith("error error sending request: ")
        os.replace(new.write_pem(str(tmp_path)), trusted)
        assert request(gateways[1]) == "status 200"
    finally:
        tool.stdin.close()
        tool.wait(30)
        for g in gateways:
            g.close()


@pytest.mark.parametrize(
    "env,via_proxy",
    [
        ({"HTTPS_PROXY": "P"}, True),
        ({"https_proxy": "P"}, True),
        ({"ALL_PROXY": "P"}, True),
        ({"HTTPS_PROXY": "P", "NO_PROXY": "localhost"}, False),
        ({"HTTPS_PROXY": "P", "no_proxy": ".example.com,localhost"}, False),
        ({"HTTPS_PROXY": "P", "NO_PROXY": "*"}, False),
        ({"HTTP_PROXY": "P"}, False),  # an http proxy variable does not apply to https URLs
    ],
)
def test_https_proxy_rules(pki, gateway, proxy, env, via_proxy):
    env = {k: (f"http://127.0.0.1:{proxy.port}" if v == "P" else v) for k, v in env.items()}
    lines = probe(f"https://localhost:{gateway.port}/rpc", SSL_CERT_FILE=pki["ca"], **env)
    assert lines[0] == "status 200", lines
    assert proxy.seen == ([f"CONNECT localhost:{gateway.port} HTTP/1.1"] if via_proxy else [])


@pytest.mark.parametrize(
    "env,via_proxy",
    [
        ({"HTTP_PROXY": "P"}, True),
        ({"http_proxy": "P"}, True),
        ({"HTTP_PROXY": "P", "REQUEST_METHOD": "GET"}, False),
        ({"http_proxy": "P", "REQUEST_METHOD": "POST"}, False),
        ({"HTTP_PROXY": "P", "REQUEST_METHOD": "GET", "ALL_PROXY": "P"}, True),
    ],
)
def test_http_proxy_ignored_in_cgi(proxy, env, via_proxy):
    g = Gateway(None, None, tls=False)
    try:
        env = {k: (f"http://127.0.0.1:{proxy.port}" if v == "P" else v) for k, v in env.items()}
        lines = probe(f"http://localhost:{g.port}/rpc", **env)
        assert lines[0] == "status 200", lines
        assert bool(proxy.seen) == via_proxy
    finally:
        g.close()


class RawReply:
    """Plain-HTTP server that answers every request with the same bytes, header section included."""

    def __init__(self, reply):
        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                length = 0
                while (line := self.rfile.readline()) not in (b"\r\n", b""):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                self.rfile.read(length)
                try:
                    self.wfile.write(reply)
                except OSError:
                    pass  # the client gave up reading, as it should

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def reply_with(headers):
    body = b'{"ok": true}'
    return (b"HTTP/1.1 200 OK\r\n" + b"".join(headers) + b"Content-Length: %d\r\n\r\n" % len(body) + body)


@pytest.mark.parametrize(
    "headers,first",
    [
        ([b"X-Big: " + b"a" * (4 << 20) + b"\r\n"], "error response header larger than 102400 bytes"),
        ([b"X-Many-%d: %s\r\n" % (i, b"b" * 1000) for i in range(4096)],
         "error response header larger than 102400 bytes"),
        ([b"X-Many-%d: %s\r\n" % (i, b"b" * 1000) for i in range(90)], "status 200"),
    ],
    ids=["one 4 MB line", "4 MB in 1 kB lines", "90 kB in 1 kB lines"],
)
def test_oversized_response_header_is_named(headers, first):
    server = RawReply(reply_with(headers))
    try:
        lines = probe(f"http://127.0.0.1:{server.port}/rpc")
        assert lines[0] == first, lines[0][:200]
    finally:
        server.close()
