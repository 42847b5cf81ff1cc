"""The installed wheel at work on a system of its own (scripts/test-wheel-trixie runs it there, under
`python -W error`, in a venv that holds the wheel and nothing else): a second of speech through the codec,
then the same speech through a room with end-to-end encryption on the media server of room_server.py.

    python -W error room_client.py SPEECH_WAV [PORT PASSWORD]     (without a server: the codec alone)

Only the standard library beside jorv_voice: the system has nothing else.
"""
import asyncio
import json
import math
import sys
import wave
from array import array

import jorv_voice as jv

OWN_ID, OTHER_ID = 3, 7


def read_second(path):
    with wave.open(path, "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        rate = w.getframerate()
        pcm = array("h", w.readframes(rate))
    assert len(pcm) == rate, f"{path} is shorter than a second"
    return [s / 32768.0 for s in pcm], rate


def envelope(samples, step):
    return [math.sqrt(sum(x * x for x in samples[i:i + step]) / step) for i in range(0, len(samples) - step + 1, step)]


def likeness(sent, heard, step):
    """The best correlation of the 20 ms loudness envelopes over the delays a jitter buffer can add: speech
    that went through the codec keeps its syllables; noise, silence or a wrong stream does not."""
    a, b = envelope(sent, step), envelope(heard, step)
    best = -1.0
    for lag in range(0, 15):
        x, y = a[:len(b) - lag], b[lag:lag + len(a)]
        n = min(len(x), len(y))
        x, y = x[:n], y[:n]
        mx, my = sum(x) / n, sum(y) / n
        cov = sum((p - mx) * (q - my) for p, q in zip(x, y))
        var = math.sqrt(sum((p - mx) ** 2 for p in x) * sum((q - my) ** 2 for q in y))
        if var > 0:
            best = max(best, cov / var)
    return best


def encode(samples, rate, step):
    """The datagrams of the speech, run on with 100 ms of silence so that the decoder plays out the end."""
    encoder = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=rate, stereo=False))
    padded = samples + [0.0] * (step * 5)
    datagrams = []
    for start in range(0, len(padded), step):
        encoder.push(padded[start:start + step])
        while (item := encoder.pop()) is not None:
            datagrams.append(item[0])
    return datagrams


def decode(datagrams, rate, step):
    decoder = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate, stereo=False))
    heard = []
    for datagram in datagrams:
        decoder.push(datagram)
        heard.extend(decoder.pop(step)[0])
    return heard


async def next_event(stream, name):
    async for item in stream:
        if name in item:
            return item[name]


async def through_room(port, password, datagrams):
    """Joins with a cipher; the server's other peer was sealed by an independent AES-GCM, and it sends each
    of our voice datagrams back as that peer's, sealed again, once it has opened it."""
    claims = {"uid": "trixie", "rid": "r", "cid": "c", "aud": "sfu", "adr": f"localhost:{port}"}
    token = jv.JorvTokenGenerator.generate().sign(json.dumps(claims))
    cipher = jv.JorvCipher(password)
    async with jv.JorvConnectionPool() as pool:
        room = pool.join_room("gateway.invalid", token, user_data={"nick": "trixie"}, cipher=cipher)
        assert await asyncio.wait_for(room.joined(), 10) == (OWN_ID, "r", "c")
        joined = await asyncio.wait_for(next_event(room.rpcs(), "PeerJoined"), 10)
        assert joined == {"peer_id": OTHER_ID, "user_data": {"nick": "alice"}}, joined
        assert cipher.peer_status(OTHER_ID) is jv.JorvCryptoPeerStatus.Encrypted
        incoming = room.datagrams()
        back = []
        for datagram in datagrams:
            room.send_datagram(datagram)
            got = await asyncio.wait_for(incoming.__anext__(), 10)
            assert got.peer_id == OTHER_ID, got.peer_id
            back.append(got.data)
        room.close()
    return back


def main():
    path = sys.argv[1]
    samples, rate = read_second(path)
    step = rate // 50
    datagrams = encode(samples, rate, step)
    heard = decode(datagrams, rate, step)
    local = likeness(samples, heard, step)
    assert len(datagrams) >= 50 and local > 0.8, (len(datagrams), local)
    print(f"room_client: a second of speech in {len(datagrams)} datagrams, "
          f"{sum(map(len, datagrams))} bytes; decoded alike ({local:.2f})")
    if len(sys.argv) < 4:
        return
    back = asyncio.run(through_room(int(sys.argv[2]), sys.argv[3], datagrams))
    remote = likeness(samples, decode(back, rate, step), step)
    assert remote > 0.8, remote
    print(f"room_client: {len(back)} datagrams sealed, opened by the server, sent back sealed as peer "
          f"{OTHER_ID}'s and opened here; decoded alike ({remote:.2f})")


if __name__ == "__main__":
    main()
