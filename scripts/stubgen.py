#!/usr/bin/env python3
"""Writes jorv_voice.pyi, the type stub of the jorv_voice extension module.

The module carries static type records of its whole Python interface (classes, properties, methods with
their arguments, type hints and defaults, enumerations). This tool imports the built module, reads the
records through the library's exported entry point `jorv_voice_stub_records` and renders the stub.

    PYTHONPATH=build/python .venv/bin/python scripts/stubgen.py            # writes beside the module
    PYTHONPATH=build/python .venv/bin/python scripts/stubgen.py -o -       # prints it
"""

from __future__ import annotations

import argparse
import ctypes
import keyword
import pathlib
import sys

HEADER = (
    "# Type stub of the jorv_voice extension module, written by scripts/stubgen.py from the type records\n"
    "# the module carries. Do not edit by hand.\n"
)

INSTANCE, STATIC, CONSTRUCTOR = 0, 1, 3
BASETYPE_FLAG = 1 << 10  # Py_TPFLAGS_BASETYPE


def load_records(module=None) -> dict:
    """Reads the records of the built library (imports jorv_voice unless a module is given)."""
    if module is None:
        import jorv_voice as module
    library = ctypes.PyDLL(module.__file__)
    entry = library.jorv_voice_stub_records
    entry.argtypes = []
    entry.restype = ctypes.py_object
    return entry()


def _docstring(doc: str | None, indent: str) -> list[str]:
    if not doc:
        return []
    text = doc.replace("\\", "\\\\").replace('"', '\\"')
    lines = text.split("\n")
    while lines and not lines[-1].strip():
        lines.pop()
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    body = [f"{indent}{line}" if line.strip() else "" for line in lines]
    return [f'{indent}"""'] + body + [f'{indent}"""']


class _Imports:
    def __init__(self) -> None:
        self.modules: set[str] = set()

    def hint(self, hint: dict | None) -> str:
        if hint is None:
            return "typing.Any"
        self.modules.update(hint["imports"])
        return hint["text"]


MAX_LINE = 110

# The argument type of audio samples (the records' hint "_Samples"): what the module reads as floats. A
# sequence of floats, or an array whose items are floating point, told apart from integer arrays by the
# scalar type of its dtype (NumPy's floating types have these two methods, its integer types not). Raw PCM
# in bytes or in array('h') still passes as a sequence of ints, which the module refuses when called.
SAMPLES = '''class _FloatScalar(typing.Protocol):
    def is_integer(self) -> builtins.bool: ...
    def as_integer_ratio(self) -> tuple[builtins.int, builtins.int]: ...

class _FloatDType(typing.Protocol):
    @property
    def type(self) -> type[_FloatScalar]: ...

class _FloatArray(typing.Protocol):
    def __buffer__(self, flags: builtins.int, /) -> memoryview: ...
    @property
    def dtype(self) -> _FloatDType: ...

_Samples: typing.TypeAlias = collections.abc.Sequence[builtins.float] | _FloatArray'''


def _arguments(method: dict, imports: _Imports) -> list[str]:
    parts = {INSTANCE: ["self"], CONSTRUCTOR: ["cls"]}.get(method["kind"], [])
    for arg in method["args"]:
        text = f"{arg['name']}: {imports.hint(arg['hint'])}"
        if arg["default"] is not None:
            text += f" = {arg['default']}"
        parts.append(text)
    return parts


def _method(method: dict, imports: _Imports) -> list[str]:
    lines = []
    if method["kind"] == STATIC:
        lines.append("    @staticmethod")
    arguments = _arguments(method, imports)
    result = imports.hint(method["result"])
    doc = _docstring(method["doc"], "        ")
    signature = [f"    def {method['name']}({', '.join(arguments)}) -> {result}:"]
    if len(signature[0]) + (0 if doc else 4) > MAX_LINE:
        # One argument a line.
        signature = [f"    def {method['name']}("] + [f"        {a}," for a in arguments] + [f"    ) -> {result}:"]
    if doc:
        lines += signature + doc + ["        ..."]
    else:
        lines += signature[:-1] + [signature[-1] + " ..."]
    return lines


def _property(member: dict, setter: dict | None, imports: _Imports) -> list[str]:
    name = member["name"]
    hint = imports.hint(member["hint"])
    signature = f"    def {name}(self) -> {hint}:"
    doc = _docstring(member["doc"], "        ")
    lines = ["    @property"] + ([signature] + doc + ["        ..."] if doc else [signature + " ..."])
    if setter is not None:
        lines += [f"    @{name}.setter", f"    def {name}(self, value: {imports.hint(setter['hint'])}) -> None: ..."]
    return lines


def _class(record: dict, blocks: list[dict], imports: _Imports, name: str, final: bool) -> list[str]:
    bases = ", ".join(imports.hint(b) for b in record["bases"])
    lines = []
    if name != record["name"]:
        lines.append(f"# Exported as {name}; the class's own name is {record['name']}.")
    if final:
        imports.modules.add("typing")
        lines.append("@typing.final")
    lines.append(f"class {name}({bases}):" if bases else f"class {name}:")
    body = _docstring(record["doc"], "    ")
    getters = list(record["getters"])
    setters = {m["name"]: m for m in record["setters"]}
    methods = []
    for block in blocks:
        getters += block["getters"]
        setters.update({m["name"]: m for m in block["setters"]})
        methods += block["methods"]
    for member in getters:
        body += _property(member, setters.get(member["name"]), imports)
    for method in methods:
        body += _method(method, imports)
    return lines + (body or ["    ..."])


def _enum(record: dict, imports: _Imports, final: bool) -> list[str]:
    lines = []
    if final:
        imports.modules.add("typing")
        lines.append("@typing.final")
    lines.append(f"class {record['name']}:")
    body = _docstring(record["doc"], "    ")
    for variant in record["variants"]:
        if keyword.iskeyword(variant["name"]):
            # A keyword cannot be declared; the variant is reached as getattr(cls, name).
            body.append(f"    # {variant['name']}: {record['name']}  (reached with getattr: the name is a keyword)")
            continue
        body.append(f"    {variant['name']}: {record['name']}")
        body += _docstring(variant["doc"], "    ")
    return lines + (body or ["    ..."])


def _exported(record: dict, module) -> tuple[str, bool]:
    """The module attribute a class is exported under, and whether it refuses subclasses."""
    if module is None:
        return record["name"], False
    for attribute in getattr(module, "__all__", []):
        value = getattr(module, attribute, None)
        if isinstance(value, type) and value.__name__ == record["name"]:
            return attribute, not value.__flags__ & BASETYPE_FLAG
    return record["name"], False


def render(records: dict, module=None) -> str:
    """The text of jorv_voice.pyi from the records; with the imported module at hand, classes are named
    by the attribute that exports them and those that refuse subclasses are marked final."""
    blocks_of: dict[int, list[dict]] = {}
    for block in sorted(records["method_blocks"], key=lambda b: (b["file"], b["line"])):
        blocks_of.setdefault(block["identity"], []).append(block)
    entries = [(c["identity"], "class", c) for c in records["classes"]]
    entries += [(e["identity"], "enum", e) for e in records["enums"]]
    entries.sort(key=lambda e: e[0])

    imports = _Imports()
    imports.modules.add("builtins")
    names = []
    sections = []
    for identity, kind, record in entries:
        name, final = _exported(record, module)
        names.append(name)
        if kind == "enum":
            sections.append(_enum(record, imports, final))
        else:
            sections.append(_class(record, blocks_of.get(identity, []), imports, name, final))
    names.append("__version__")
    exports = ["__all__ = ["] + [f'    "{n}",' for n in names] + ["]", "__version__: builtins.str"]
    prelude = []
    if any("_Samples" in line for section in sections for line in section):
        imports.modules.update({"collections.abc", "typing"})
        prelude = [SAMPLES.split("\n")]
    head = [HEADER.rstrip("\n"), ""] + [f"import {m}" for m in sorted(imports.modules)]
    return "\n".join(head) + "\n\n" + "\n\n".join("\n".join(s) for s in [exports] + prelude + sections) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", help="path of the stub, '-' for standard output "
                        "(default: jorv_voice.pyi beside the module)")
    options = parser.parse_args(argv)
    import jorv_voice

    text = render(load_records(jorv_voice), jorv_voice)
    if options.output == "-":
        sys.stdout.write(text)
        return 0
    path = pathlib.Path(options.output) if options.output else pathlib.Path(jorv_voice.__file__).with_name("jorv_voice.pyi")
    path.write_text(text, encoding="utf-8")
    print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
