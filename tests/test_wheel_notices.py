"""The wheel's check of licence notices (scripts/wheel/check_notices.py) on small wheels: one that carries
every notice of third_party_notices/ passes; one that lacks a notice, or carries another text, fails and names
it. ngtcp2's notice is needed only when the wheel does not carry the library itself. A carried library needs
a row in the notices README's table and its package's copyright file beside it, must not be GPL nor under an
advertising clause, and must be needed by what the table says needs it (the module, or carried libraries, as
their ELF dynamic sections list it)."""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(os.environ.get("JORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))
NOTICES = ROOT / "third_party_notices"
SCRIPT = ROOT / "scripts" / "wheel" / "check_notices.py"


# Carried libraries of the small wheels, as rows of the notices README's table.
EXTRA_ROWS = """
| `libngtcp2` | `libngtcp2-9` | MIT | the module |
| `libfftw3f` | `libfftw3-single3` | GPL-2+ | the module |
| `libgmp` | `libgmp10` | LGPL-3+ or GPL-2+ | the module |
| `libreadline` | `libreadline8` | GPL-3+ | the module |
| `libldap-2.5` | `libldap-2.5-0` | OLDAP-2.8 | the module |
| `libsasl2` | `libsasl2-2` | BSD-4-Clause | `libldap-2.5` |
| `libbar` | `libbar1` | MIT | `libgmp` |
"""


@pytest.fixture
def notices(tmp_path):
    """The project's notices, its README's table of carried libraries extended with EXTRA_ROWS."""
    d = tmp_path / "notices"
    shutil.copytree(NOTICES, d)
    readme = (d / "README.md").read_text()
    heading = "## Libraries the wheel carries"
    assert heading in readme
    head, table = readme.split(heading, 1)
    table_end = table.index("|---|")
    table_end = table.index("\n", table_end)
    # The project's own rows of the libraries EXTRA_ROWS names give way to those.
    extra = {line.split("|")[1].strip() for line in EXTRA_ROWS.strip().splitlines()}
    rest = "".join(line for line in table[table_end:].splitlines(keepends=True)
                   if not (line.startswith("|") and line.split("|")[1].strip() in extra))
    (d / "README.md").write_text(head + heading + table[:table_end] + EXTRA_ROWS.rstrip("\n") + rest)
    return d


def elf(needed):
    """A 64-bit little-endian ELF file whose dynamic section lists needed: section headers for a null
    section, .dynstr and .dynamic, the three the NEEDED names are read through."""
    strings = b"\0"
    entries = b""
    for name in needed:
        entries += struct.pack("<qQ", 1, len(strings))  # DT_NEEDED
        strings += name.encode() + b"\0"
    entries += struct.pack("<qQ", 0, 0)
    strtab_at, dynamic_at = 64, 64 + len(strings)
    shoff = dynamic_at + len(entries)
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 0, shoff, 0,
                                                                      64, 0, 0, 64, 3, 0)
    sections = (bytes(64) + struct.pack("<IIQQQQIIQQ", 0, 3, 0, 0, strtab_at, len(strings), 0, 0, 1, 0)
                + struct.pack("<IIQQQQIIQQ", 0, 6, 0, 0, dynamic_at, len(entries), 1, 0, 8, 16))
    return header + strings + entries + sections


def make_wheel(path, leave_out=(), change=(), libs=(), needs=None):
    """needs: what each carried library file and the module ("module") list as NEEDED; by default the
    module needs every carried library and the libraries need nothing."""
    so = [lib for lib in libs if not lib.startswith("COPYING.")]
    needs = {"module": so} if needs is None else needs
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("jorv_voice/__init__.cpython-313-x86_64-linux-gnu.so", elf(needs.get("module", [])))
        for notice in NOTICES.glob("*.txt"):
            if notice.stem not in leave_out:
                text = notice.read_bytes() + (b"\nchanged" if notice.stem in change else b"")
                z.writestr(f"jorv_voice/COPYING.{notice.stem}", text)
        for lib in libs:
            z.writestr(f"jorv_voice.libs/{lib}", elf(needs.get(lib, [])) if lib in so else b"notice")
    return path


GMP = ["libgmp-0a1b2c3d.so.10.4.1", "COPYING.libgmp10"]
LDAP = ["libldap-2-0a1b2c3d.5.so.0", "COPYING.libldap-2.5-0"]
SASL = ["libsasl2-0a1b2c3d.so.2.0.25", "COPYING.libsasl2-2"]
BAR = ["libbar-0a1b2c3d.so.1", "COPYING.libbar1"]


@pytest.mark.parametrize("wheel,error", [
    ({}, None),
    ({"leave_out": ["ngtcp2"], "libs": ["libngtcp2-1a2b3c4d.so.9.0.0", "COPYING.libngtcp2-9"]}, None),
    ({"leave_out": ["ngtcp2"]}, "the wheel lacks jorv_voice/COPYING.ngtcp2"),
    ({"leave_out": ["ngtcp2"], "libs": ["libngtcp2_crypto_gnutls-1a2b3c4d.so.2"]},
     "the wheel lacks jorv_voice/COPYING.ngtcp2"),
    ({"leave_out": ["DeepFilterNet3"]}, "the wheel lacks jorv_voice/COPYING.DeepFilterNet3"),
    ({"leave_out": ["tg_owt"], "libs": ["libngtcp2-1a2b3c4d.so.9.0.0"]}, "the wheel lacks jorv_voice/COPYING.tg_owt"),
    ({"change": ["opus"]}, "jorv_voice/COPYING.opus differs from"),
    # Carried libraries: listed, with their notice, and not under the GPL alone.
    ({"libs": ["libgmp-0a1b2c3d.so.10.4.1", "COPYING.libgmp10", "libldap-2-0a1b2c3d.5.so.0", "COPYING.libldap-2.5-0"]},
     None),
    ({"libs": ["libfftw3f-0a1b2c3d.so.3.6.10", "COPYING.libfftw3-single3"]},
     "the wheel carries jorv_voice.libs/libfftw3f-0a1b2c3d.so.3.6.10, whose licence is GPL-2+"),
    ({"libs": ["libreadline-0a1b2c3d.so.8.2", "COPYING.libreadline8"]}, "whose licence is GPL-3+"),
    ({"libs": ["libgmp-0a1b2c3d.so.10.4.1"]},
     "the wheel lacks jorv_voice.libs/COPYING.libgmp10, the notice of jorv_voice.libs/libgmp-0a1b2c3d.so.10.4.1"),
    ({"libs": ["libfoo-0a1b2c3d.so.1", "COPYING.libfoo1"]},
     "the wheel carries jorv_voice.libs/libfoo-0a1b2c3d.so.1, which 'Libraries the wheel carries'"),
    ({"libs": ["libngtcp2_crypto_gnutls-0a1b2c3d.so.8", "COPYING.libngtcp2-9"]}, "does not list"),
    # Carried libraries are those the module uses: each needed by exactly what the table names.
    ({"libs": [*GMP, *LDAP], "needs": {"module": [LDAP[0]], LDAP[0]: [GMP[0]]}},
     f"the wheel carries jorv_voice.libs/{GMP[0]}, needed by libldap-2.5; 'Libraries the wheel carries' of"),
    ({"libs": [*GMP, *LDAP], "needs": {"module": [GMP[0]]}},
     f"the wheel carries jorv_voice.libs/{LDAP[0]}, which neither the module nor a library it carries needs"),
    ({"libs": [*GMP, *BAR], "needs": {"module": [GMP[0]], GMP[0]: [BAR[0]]}}, None),
    ({"libs": [*GMP, *BAR], "needs": {"module": [GMP[0], BAR[0]], GMP[0]: [BAR[0]]}},
     "needed by libgmp, the module; 'Libraries the wheel carries'"),
    ({"libs": [*LDAP, *SASL, *GMP], "needs": {"module": [LDAP[0], GMP[0]], LDAP[0]: [SASL[0]]}},
     f"the wheel carries jorv_voice.libs/{SASL[0]}, whose licence is BSD-4-Clause: its advertising clause"),
])
def test_a_wheel_without_a_components_notice_is_refused(tmp_path, notices, wheel, error):
    path = make_wheel(tmp_path / "jorv_voice-0-cp313-cp313-linux_x86_64.whl", **wheel)
    run = subprocess.run([sys.executable, SCRIPT, path, notices], capture_output=True, text=True)
    if error is None:
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode == 1 and error in run.stderr, run.stderr


def test_the_notices_cover_what_the_module_embeds():
    # Each model's README names its licence; the notices folder must carry one for each, and for every
    # source the build compiles in from outside the repository.
    assert {p.stem for p in NOTICES.glob("*.txt")} >= {"opus", "tg_owt", "eigen3", "asio", "ngtcp2", "curl",
                                                       "DeepFilterNet3", "rnnoise"}
