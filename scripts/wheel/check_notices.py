"""Checks that a wheel of the module carries the licence notice of every component compiled or embedded
into it: for each file NAME.txt of third_party_notices/ the wheel must hold jorv_voice/COPYING.NAME with the
same text. ngtcp2 is the one exception while the wheel carries it as a shared library (jorv_voice.libs/,
whose Debian copyright file scripts/wheel/repair puts beside it) instead of compiling it in.

    python scripts/wheel/check_notices.py WHEEL [NOTICES_DIR]

Prints what is missing or differs and exits with 1; prints the notices it found otherwise.
"""
import pathlib
import sys
import zipfile

# Components that a wheel may carry as a shared library instead: the notice is then the library's.
SHARED_LIBRARY = {"ngtcp2": "libngtcp2"}


def problems(wheel, notices_dir):
    """(the notice names found, the texts of what is missing or differs)."""
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        carried = {pathlib.PurePosixPath(n).name for n in names if n.startswith("jorv_voice.libs/")}
        found, wrong = [], []
        for notice in sorted(pathlib.Path(notices_dir).glob("*.txt")):
            name = notice.stem
            library = SHARED_LIBRARY.get(name)
            if library and any(c.startswith(library + ".") or c.startswith(library + "-") for c in carried):
                continue
            entry = f"jorv_voice/COPYING.{name}"
            if entry not in names:
                wrong.append(f"the wheel lacks {entry}, the notice of {name} ({notice.name})")
            elif z.read(entry) != notice.read_bytes():
                wrong.append(f"{entry} differs from {notice}: the source's notice changed; copy it over")
            else:
                found.append(name)
    if not found and not wrong:
        wrong.append(f"no notices in {notices_dir}")
    return found, wrong


def main():
    wheel = sys.argv[1]
    root = pathlib.Path(__file__).resolve().parents[2]
    notices_dir = sys.argv[2] if len(sys.argv) > 2 else root / "third_party_notices"
    found, wrong = problems(wheel, notices_dir)
    for text in wrong:
        print(f"check_notices: {text}", file=sys.stderr)
    if wrong:
        sys.exit(1)
    print(f"check_notices: the wheel carries the notices of {', '.join(found)}")


if __name__ == "__main__":
    main()
