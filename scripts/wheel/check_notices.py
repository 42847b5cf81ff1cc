"""Checks that a wheel of the module carries the licence notice of every component compiled or embedded
into it: for each file NAME.txt of third_party_notices/ the wheel must hold jorv_voice/COPYING.NAME with the
same text. ngtcp2 is the one exception while the wheel carries it as a shared library (jorv_voice.libs/,
whose Debian copyright file scripts/wheel/repair puts beside it) instead of compiling it in.

And the shared libraries the wheel carries (jorv_voice.libs/): each must be listed in the table of carried
libraries of third_party_notices/README.md with its Debian package and licence, its notice (the package's
copyright file, jorv_voice.libs/COPYING.<package>) must be in the wheel, and its licence must not be the GPL
(the LGPL, or a choice that offers a licence other than the GPL, is fine): a GPL library linked into the
module would put everything shipped with it under the GPL; nor one with an advertising clause (BSD-4-Clause),
which every advertisement of a product that ships the wheel would have to honour.

And each carried library must be one the module uses: the table names what needs it (the module itself, or
carried libraries), and those must be exactly the wheel's members whose ELF dynamic section lists it as
NEEDED. A library nothing in the wheel needs, or one that a library brings for its own sake where the table
says otherwise, fails; a library the module links to call it names the module.

    python scripts/wheel/check_notices.py WHEEL [NOTICES_DIR]

Prints what is missing or differs and exits with 1; prints the notices it found otherwise.
"""
import pathlib
import re
import struct
import sys
import zipfile

# Components that a wheel may carry as a shared library instead: the notice is then the library's.
SHARED_LIBRARY = {"ngtcp2": "libngtcp2"}


CARRIED_HEADING = "## Libraries the wheel carries"


MODULE = "the module"


def carried_table(notices_dir):
    """library -> (Debian package, licence, what needs it), from the README's table under CARRIED_HEADING:
    its rows are | `library`[, `library`...] | `package` | licence | needed by | ... |, where needed by is
    "the module" or `library`[, `library`...] (a set of names; empty when the column is missing)."""
    readme = pathlib.Path(notices_dir) / "README.md"
    text = readme.read_text() if readme.is_file() else ""
    if CARRIED_HEADING not in text:
        return {}
    rows = {}
    for line in text.split(CARRIED_HEADING, 1)[1].split("\n## ", 1)[0].splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and cells[0].startswith("`lib"):
            needed_by = set()
            if len(cells) >= 4:
                needed_by = {n.strip().strip("`") for n in cells[3].split(",") if n.strip()}
            for library in cells[0].split(","):  # several libraries of one package share a row
                rows[library.strip().strip("`")] = (cells[1].strip("`"), cells[2], needed_by)
    return rows


def elf_needed(data):
    """The DT_NEEDED names of an ELF shared object's dynamic section (in its order), read through the
    section headers; ValueError when data is no ELF file."""
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        raise ValueError("not an ELF file")
    e = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        shoff, = struct.unpack_from(e + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(e + "HH", data, 0x3A)
        header, dyn = e + "IIQQQQIIQQ", e + "qQ"
    else:
        shoff, = struct.unpack_from(e + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(e + "HH", data, 0x2E)
        header, dyn = e + "IIIIIIIIII", e + "iI"
    sections = [struct.unpack_from(header, data, shoff + i * shentsize) for i in range(shnum)]
    needed = []
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, _entsize in sections:
        if kind != 6:  # SHT_DYNAMIC
            continue
        strtab = sections[link][4]
        for at in range(offset, offset + size, struct.calcsize(dyn)):
            tag, value = struct.unpack_from(dyn, data, at)
            if tag == 0:  # DT_NULL
                break
            if tag == 1:  # DT_NEEDED
                end = data.index(b"\0", strtab + value)
                needed.append(data[strtab + value:end].decode())
    return needed


def needers(zip_file, names):
    """carried file name -> the set of what in the wheel needs it: MODULE for the extension module, else the
    library name of the carried library that does."""
    members = {n: MODULE for n in names if n.startswith("jorv_voice/") and n.endswith(".so")}
    members.update({n: library_name(n) for n in names if n.startswith("jorv_voice.libs/") and ".so" in n
                    and not pathlib.PurePosixPath(n).name.startswith("COPYING.")})
    by = {}
    for member, who in members.items():
        try:
            needed = elf_needed(zip_file.read(member))
        except (ValueError, struct.error, IndexError) as error:
            raise SystemExit(f"check_notices: {member}: cannot read its dynamic section ({error})")
        for name in needed:
            by.setdefault(name, set()).add(who)
    return by


def library_name(entry):
    """The library a carried file is a copy of, without auditwheel's hash and the .so suffix:
    jorv_voice.libs/libldap-2-0a1b2c3d.5.so.0 is libldap-2.5."""
    soname = re.sub(r"-[0-9a-f]{8}\.", ".", pathlib.PurePosixPath(entry).name, count=1)
    return soname.split(".so", 1)[0]


def gpl_only(licence):
    """Whether a licence expression leaves no choice but the GPL (or the AGPL): "GPL-2+" does, "LGPL-2.1+"
    and "LGPL-3+ or GPL-2+" do not."""
    choices = re.split(r"\s+or\s+|\s*\|\s*", licence, flags=re.IGNORECASE)
    return all(re.search(r"(?<![L])GPL", choice) for choice in choices)


def advertising_clause(licence):
    return re.search(r"BSD-4-Clause|advertising", licence, flags=re.IGNORECASE) is not None


def library_problems(names, notices_dir, needed_by):
    rows = carried_table(notices_dir)
    wrong = []
    for entry in sorted(names):
        parts = entry.split("/")
        if len(parts) != 2 or parts[0] != "jorv_voice.libs" or ".so" not in parts[1] or parts[1].startswith("COPYING."):
            continue
        name = library_name(entry)
        if name not in rows:
            wrong.append(f"the wheel carries {entry}, which {CARRIED_HEADING[3:]!r} of {notices_dir}/README.md "
                         f"does not list with its package and licence")
            continue
        package, licence, listed_by = rows[name]
        if gpl_only(licence):
            wrong.append(f"the wheel carries {entry}, whose licence is {licence}: a GPL library cannot be shipped "
                         f"inside the module's wheel")
        if advertising_clause(licence):
            wrong.append(f"the wheel carries {entry}, whose licence is {licence}: its advertising clause binds "
                         f"everything shipped with the wheel")
        actual = needed_by.get(parts[1], set())
        if not actual:
            wrong.append(f"the wheel carries {entry}, which neither the module nor a library it carries needs")
        elif actual != listed_by:
            said = ", ".join(sorted(listed_by)) or "nothing"
            wrong.append(f"the wheel carries {entry}, needed by {', '.join(sorted(actual))}; "
                         f"{CARRIED_HEADING[3:]!r} of {notices_dir}/README.md says it is needed by {said}")
        if f"jorv_voice.libs/COPYING.{package}" not in names:
            wrong.append(f"the wheel lacks jorv_voice.libs/COPYING.{package}, the notice of {entry}")
    return wrong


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
        wrong += library_problems(names, notices_dir, needers(z, names))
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
