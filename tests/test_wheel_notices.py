"""The wheel's check of licence notices (scripts/wheel/check_notices.py) on small wheels: one that carries
every notice of third_party_notices/ passes; one that lacks a notice, or carries another text, fails and names
it. ngtcp2's notice is needed only when the wheel does not carry the library itself."""
import pathlib
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
NOTICES = ROOT / "third_party_notices"
SCRIPT = ROOT / "scripts" / "wheel" / "check_notices.py"


def make_wheel(path, leave_out=(), change=(), libs=()):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("jorv_voice/__init__.cpython-313-x86_64-linux-gnu.so", b"\x7fELF")
        for notice in NOTICES.glob("*.txt"):
            if notice.stem not in leave_out:
                text = notice.read_bytes() + (b"\nchanged" if notice.stem in change else b"")
                z.writestr(f"jorv_voice/COPYING.{notice.stem}", text)
        for lib in libs:
            z.writestr(f"jorv_voice.libs/{lib}", b"\x7fELF")
    return path


@pytest.mark.parametrize("wheel,error", [
    ({}, None),
    ({"leave_out": ["ngtcp2"], "libs": ["libngtcp2-1a2b3c4d.so.9.0.0", "COPYING.libngtcp2-9"]}, None),
    ({"leave_out": ["ngtcp2"]}, "the wheel lacks jorv_voice/COPYING.ngtcp2"),
    ({"leave_out": ["ngtcp2"], "libs": ["libngtcp2_crypto_gnutls-1a2b3c4d.so.2"]},
     "the wheel lacks jorv_voice/COPYING.ngtcp2"),
    ({"leave_out": ["DeepFilterNet3"]}, "the wheel lacks jorv_voice/COPYING.DeepFilterNet3"),
    ({"leave_out": ["tg_owt"], "libs": ["libngtcp2-1a2b3c4d.so.9.0.0"]}, "the wheel lacks jorv_voice/COPYING.tg_owt"),
    ({"change": ["opus"]}, "jorv_voice/COPYING.opus differs from"),
])
def test_a_wheel_without_a_components_notice_is_refused(tmp_path, wheel, error):
    path = make_wheel(tmp_path / "jorv_voice-0-cp313-cp313-linux_x86_64.whl", **wheel)
    run = subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)
    if error is None:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode == 1 and error in run.stderr, run.stderr


def test_the_notices_cover_what_the_module_embeds():
    # Each model's README names its licence; the notices folder must carry one for each, and for every
    # source the build compiles in from outside the repository.
    assert {p.stem for p in NOTICES.glob("*.txt")} >= {"opus", "tg_owt", "eigen3", "asio", "ngtcp2",
                                                       "DeepFilterNet3", "rnnoise"}
