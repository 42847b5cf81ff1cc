"""The gateway HTTP client against a Python TLS server, directly and through a proxy."""
import os
import subprocess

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
