"""Sends a recorded speech file through the voice path and writes what a listener would hear.

The file is cut into 20 ms steps as a live sender would produce them: each step goes into a JorvEncoder,
the datagrams it returns travel over a simulated network that loses a few of them, and a JorvDecoder for
that sender turns them back into samples. The decoded audio is written as a WAV file; the datagram count,
the bytes sent and the decoder's jitter-buffer statistics are printed.

Then the same voice goes through a real room: a JorvConnectionPool joins a room on a media server that runs
on loopback (the project's test peer, speaking QUIC, HTTP/3 and WebTransport, with a certificate from a
throw-away authority that this process trusts), sends the datagrams with send_datagram, receives the
server's echo on room.datagrams() and decodes it.

    python examples/demo.py [input.wav] [output.wav] [--loss PERCENT] [--no-room]
"""

import argparse
import asyncio
import json
import os
import random
import sys
import tempfile
import wave
from array import array

import jorv_voice as jv

TESTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests")

DEFAULT_INPUT = "/usr/share/sounds/alsa/Front_Center.wav"


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: only 16-bit PCM files are supported")
        pcm = array("h", w.readframes(w.getnframes()))
        return [s / 32768.0 for s in pcm], w.getframerate(), w.getnchannels() == 2


def write_wav(path, samples, rate, stereo):
    pcm = array("h", (max(-32768, min(32767, round(s * 32767.0))) for s in samples))
    with wave.open(path, "wb") as w:
        w.setnchannels(2 if stereo else 1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", default=DEFAULT_INPUT)
    parser.add_argument("output", nargs="?", default=os.path.join(os.environ.get("JORV_DEMO_DIR", "build"), "demo_decoded.wav"))
    parser.add_argument("--loss", type=float, default=3.0, help="percentage of datagrams the network drops")
    parser.add_argument("--no-room", action="store_true", help="skip the part that goes through a room")
    args = parser.parse_args()

    samples, rate, stereo = read_wav(args.input)
    channels = 2 if stereo else 1
    print(f"input: {args.input} ({len(samples) // channels / rate:.2f} s, {rate} Hz, {'stereo' if stereo else 'mono'})")

    encoder = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=rate, stereo=stereo))
    encoder.set_position(1.5, 0.0, -2.0)
    pipeline = encoder.pipeline
    if hasattr(pipeline, "insert_vad"):
        # Voice activity detection on the sender: pauses in the speech are not sent.
        pipeline.insert_vad(0, jv.JorvVadConfig())
        print(f"sender pipeline: {pipeline.dump()}")
    decoder = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate, stereo=stereo))

    network = random.Random(1)
    step = rate // 50 * channels  # 20 ms of samples
    # Run on for a few steps of silence so that the decoder plays out what is still in flight.
    samples = samples + [0.0] * (step * 5)
    decoded, sent, sent_bytes, dropped = [], 0, 0, 0
    for start in range(0, len(samples) - step + 1, step):
        encoder.push(samples[start:start + step])
        while (item := encoder.pop()) is not None:
            datagram, _silence_changed, _is_silent = item
            sent += 1
            sent_bytes += len(datagram)
            if network.random() * 100.0 < args.loss:
                dropped += 1
                continue
            decoder.push(datagram)
        out, _is_silent = decoder.pop(step)
        decoded.extend(out)

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    write_wav(args.output, decoded, rate, stereo)
    seconds = len(samples) / channels / rate
    print(f"datagrams: {sent} sent, {dropped} dropped by the simulated network")
    print(f"bytes: {sent_bytes} ({sent_bytes * 8 / seconds / 1000:.1f} kbit/s)")
    print(f"sender position seen by the decoder: {decoder.position(0)!r}")
    stats = decoder.dump()["decoder"]["jitter_buffer"]
    print("jitter buffer:")
    for key, value in stats.items():
        print(f"  {key}: {value}")
    print(f"decoded audio written to {args.output}")

    if not args.no_room:
        room_output = os.path.join(os.path.dirname(os.path.abspath(args.output)), "demo_room_decoded.wav")
        asyncio.run(through_room(samples, rate, stereo, step, room_output))


async def through_room(samples, rate, stereo, step, output):
    sys.path.insert(0, TESTS_DIR)
    from peers.certs import CertAuthority, write_pair
    from peers.media_server import MediaServer

    with tempfile.TemporaryDirectory() as pki:
        authority = CertAuthority()
        os.environ["SSL_CERT_FILE"] = authority.write_pem(pki)
        os.environ["SSL_CERT_DIR"] = ""
        cert, key = write_pair(pki, "media", *authority.issue(["localhost", "127.0.0.1"]))
        joined = {"Joined": {"own_peer_id": 3, "room_id": "demo-room", "customer": "demo"}}
        server = await MediaServer(after_hello=[joined], echo=True).start(cert, key)
        try:
            claims = {"uid": "demo-user", "rid": "demo-room", "cid": "demo", "aud": "sfu",
                      "adr": f"localhost:{server.port}"}
            token = jv.JorvTokenGenerator.generate().sign(json.dumps(claims))
            async with jv.JorvConnectionPool() as pool:
                room = pool.join_room("gateway.invalid", token, user_data={"nick": "demo"})
                own_id, room_id, customer = await asyncio.wait_for(room.joined(), 10)
                print(f"room: joined {room_id!r} of {customer!r} as peer {own_id} on {server.url}")
                encoder = jv.JorvEncoder(jv.JorvAudioEncoderConfig(sample_rate=rate, stereo=stereo))
                decoder = jv.JorvDecoder(jv.JorvAudioDecoderConfig(sample_rate=rate, stereo=stereo))
                incoming = room.datagrams()
                decoded, sent = [], 0
                for start in range(0, len(samples) - step + 1, step):
                    encoder.push(samples[start:start + step])
                    count = 0
                    while (item := encoder.pop()) is not None:
                        room.send_datagram(item[0])
                        count += 1
                    # The server sends every datagram back; the room hands it to us with the sender's id.
                    for _ in range(count):
                        datagram = await asyncio.wait_for(incoming.__anext__(), 10)
                        decoder.push(datagram.data)
                    sent += count
                    out, _is_silent = decoder.pop(step)
                    decoded.extend(out)
                stats = room.stats
                room.close()
            write_wav(output, decoded, rate, stereo)
            print(f"room: {sent} datagrams sent and received back; connection rtt {stats.rtt:.2f} ms, "
                  f"{stats.udp_tx_datagrams} UDP datagrams out, {stats.udp_rx_datagrams} in")
            print(f"room: decoded audio written to {output}")
        finally:
            server.close()


if __name__ == "__main__":
    main()
