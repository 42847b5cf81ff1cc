"""Checks of Ed25519 signatures and EdDSA tokens by independent peers: cryptography and PyJWT. Where this
interpreter has no cryptography, the checks run in a process of an interpreter that has it (peer_python())."""
import base64
import importlib.util
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def peer_python(*modules):
    """An interpreter with `modules`: this one, JORV_PEER_PYTHON, or .venv's; None when there is none."""
    if all(importlib.util.find_spec(m) for m in modules):
        return sys.executable
    for candidate in (os.environ.get("JORV_PEER_PYTHON"), os.path.join(ROOT, ".venv", "bin", "python")):
        if candidate and os.path.exists(candidate):
            return candidate
    return None


def _b64url_decode(part):
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def run_checks(checks):
    """Each check is {"public_key", "message", "signature"} (True when the signature verifies) or
    {"public_key", "token", "audience"} (the claims PyJWT decodes, or the name of its error)."""
    import jwt
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

    results = []
    for c in checks:
        key = Ed25519PublicKey.from_public_bytes(_b64url_decode(c["public_key"]))
        if "token" in c:
            try:
                results.append(jwt.decode(c["token"], key=key, algorithms=["EdDSA"], audience=c["audience"]))
            except jwt.PyJWTError as e:
                results.append(type(e).__name__)
        else:
            try:
                key.verify(_b64url_decode(c["signature"]), c["message"].encode())
                results.append(True)
            except InvalidSignature:
                results.append(False)
    return results


def check(checks):
    """run_checks here, or on the peer interpreter when this one has no cryptography."""
    python = peer_python("cryptography", "jwt")
    if python is None:
        import pytest

        pytest.skip("no interpreter with cryptography for the signature checks (set JORV_PEER_PYTHON)")
    if python == sys.executable:
        return run_checks(checks)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON_GIL", "PYTHONPATH")}
    code = (f"import json, sys; sys.path.insert(0, {os.path.join(ROOT, 'tests')!r}); "
            "from peers.signatures import run_checks; json.dump(run_checks(json.load(sys.stdin)), sys.stdout)")
    done = subprocess.run([python, "-c", code], input=json.dumps(checks), capture_output=True, text=True,
                          env=env, check=True)
    return json.loads(done.stdout)
