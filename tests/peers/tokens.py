"""Room tokens for the suite's media server, for the tests and the benchmarks alike."""
import json

import jorv_voice as jv


def token_for_port(port):
    """A room token (signed by a fresh key of ours) that sends the room to a media server on that port."""
    claims = {"uid": "u", "rid": "r", "cid": "c", "adr": f"127.0.0.1:{port}", "aud": "sfu"}
    return jv.JorvTokenGenerator.generate().sign(json.dumps(claims))
