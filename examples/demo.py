"""Sends a recorded speech file through the voice path and writes what a listener would hear.

The file is cut into 20 ms steps as a live sender would produce them: each step goes into a JorvEncoder,
the datagrams it returns travel over a simulated network that loses a few of them, and a JorvDecoder for
that sender turns them back into samples. The decoded audio is written as a WAV file; the datagram count,
the bytes sent and the decoder's jitter-buffer statistics are printed.

    python examples/demo.py [input.wav] [output.wav] [--loss PERCENT]
"""

import argparse
import os
import random
import wave
from array import array

import jorv_voice as jv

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


if __name__ == "__main__":
    main()
