"""The type stub: the records the module carries, the stub the tool renders from them, and both against the
live module (class, member, argument names and defaults)."""

import ast
import importlib.util
import inspect
import keyword
import os
import pathlib
import struct
import subprocess
import sys

import pytest

import jorv_voice

SOURCE_DIR = pathlib.Path(os.environ.get("JORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))

# Members whose Python bindings are still being written: the stub may already describe them. Entries that
# have since been bound are simply ignored.
# Members described by the records but not bound on the live module (none: every member is bound).
NOT_YET_BOUND: set = set()

# Special members a class may define through its slots, compared like methods.
SPECIAL = {"__new__", "__repr__", "__aiter__", "__anext__", "__aenter__", "__aexit__", "__enter__", "__exit__"}


def load_tool():
    spec = importlib.util.spec_from_file_location("stubgen", SOURCE_DIR / "scripts" / "stubgen.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def tool():
    return load_tool()


@pytest.fixture(scope="module")
def records(tool):
    return tool.load_records(jorv_voice)


@pytest.fixture(scope="module")
def stub(tool, records):
    return tool.render(records, jorv_voice)


@pytest.fixture(scope="module")
def stub_classes(stub):
    return parse_stub(stub)


def parse_stub(stub):
    """Class name -> {member name: ast node} of a rendered stub."""
    tree = ast.parse(stub)
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    members.setdefault(item.name, item)
                elif isinstance(item, ast.AnnAssign):
                    members[item.target.id] = item
            classes[node.name] = members
    return classes


def by_identity(records, kind):
    out = {}
    for r in records[kind]:
        out.setdefault(r["identity"], []).append(r)
    return out


# ---- the records ----

def test_registries_hold_every_record_once(records):
    assert (len(records["classes"]), len(records["method_blocks"]), len(records["enums"])) == (23, 23, 5)
    class_names = [c["name"] for c in records["classes"]]
    enum_names = [e["name"] for e in records["enums"]]
    assert len(set(class_names)) == 23 and len(set(enum_names)) == 5
    assert "JorvVadSensitivity" in class_names
    assert set(enum_names) == {"JorvSocketType", "JorvNoiseSuppressionLevel", "JorvGainControllerVersion",
                               "JorvEffectType", "JorvCryptoPeerStatus"}
    # Every module attribute but __version__ has exactly one record (the exception under its class name).
    expected = {n for n in jorv_voice.__all__ if n != "__version__"} - {"JorvError"} | {"PyJorvError"}
    assert set(class_names) | set(enum_names) == expected


def test_method_blocks_attach_to_classes(records):
    blocks = by_identity(records, "method_blocks")
    classes = {c["identity"]: c["name"] for c in records["classes"]}
    enums = {e["identity"] for e in records["enums"]}
    assert set(blocks) <= set(classes)
    assert not set(blocks) & enums
    without = {name for identity, name in classes.items() if identity not in blocks}
    assert without == {"PyJorvError"}
    pool = next(i for i, n in classes.items() if n == "JorvConnectionPool")
    assert sorted(sorted(m["name"] for m in b["methods"]) for b in blocks[pool]) == [
        ["__aenter__", "__aexit__"], ["__new__", "join_room", "shutdown"]]
    # Properties are declared beside their bindings and listed in blocks, never in the class records; a
    # setter belongs to a property the same block reads.
    assert all(not c["getters"] and not c["setters"] for c in records["classes"])
    for b in records["method_blocks"]:
        assert [s["name"] for s in b["setters"]] == [g["name"] for g in b["getters"]] or not b["setters"]


def test_only_the_exception_has_module_and_base(records):
    special = [c for c in records["classes"] if c["module"] is not None or c["bases"]]
    assert [(c["name"], c["module"], [b["text"] for b in c["bases"]], c["doc"]) for c in special] == [
        ("PyJorvError", "jorv_voice", ["builtins.Exception"], None)]
    assert jorv_voice.JorvError.__name__ == "PyJorvError" and jorv_voice.JorvError.__module__ == "jorv_voice"
    assert all(e["module"] is None for e in records["enums"])


def test_hints_carry_their_imports(records):
    seen = {}
    for block in records["method_blocks"]:
        for method in block["methods"]:
            for hint in [method["result"]] + [a["hint"] for a in method["args"]]:
                seen[hint["text"]] = sorted(hint["imports"])
    assert seen["builtins.int"] == ["builtins"]
    assert seen["bytes"] == [] and seen["None"] == [] and seen["JorvRoom"] == []
    assert seen["typing.Any"] == ["typing"]
    assert seen["typing.Optional[builtins.str]"] == ["builtins", "typing"]
    assert seen["typing.Optional[tuple[bytes, builtins.bool, builtins.bool]]"] == ["builtins", "typing"]
    assert seen["typing.Awaitable[bool]"] == ["typing"]


def defaults(records):
    out = {}
    names = {c["identity"]: c["name"] for c in records["classes"]}
    for block in records["method_blocks"]:
        for method in block["methods"]:
            for arg in method["args"]:
                out[(names[block["identity"]], method["name"], arg["name"])] = arg["default"]
    return out


@pytest.mark.parametrize("key, text", [
    (("JorvVadSensitivity", "__new__", "attack_threshold"), "0.9"),
    (("JorvVadSensitivity", "__new__", "release_threshold"), "0.8"),
    (("JorvViConfig", "__new__", "attenuation_limit_db"), "100.0"),
    (("JorvAudioEncoderConfig", "__new__", "bitrate_bps"), "None"),
    (("JorvAudioEncoderConfig", "__new__", "sample_rate"), "48000"),
    (("JorvAudioEncoderConfig", "__new__", "application_voip"), "True"),
    (("JorvRoom", "set_channel_masks", "reset"), "True"),
    (("JorvRoom", "set_channel_masks", "masks"), None),
    # An enumeration default is written as its variant when the repr parses on its own; `X.None` does not.
    (("JorvRoom", "create_socket", "kind"), "JorvSocketType.Reliable"),
    (("JorvApmConfig", "__new__", "noise_suppression_level"), "..."),
    (("JorvApmConfig", "__new__", "gain_controller_version"), "..."),
])
def test_default_texts(records, key, text):
    assert defaults(records)[key] == text


# ---- the rendered stub against the live module ----

def test_stub_parses_and_names_every_module_attribute(stub, stub_classes):
    tree = ast.parse(stub)
    imports = {alias.name for node in tree.body if isinstance(node, ast.Import) for alias in node.names}
    assert imports == {"builtins", "collections.abc", "typing"}
    for name in jorv_voice.__all__:
        if name == "__version__":
            assert "__version__: builtins.str" in stub
        else:
            assert name in stub_classes, name
    # The exception is declared under the name that exports it; the private protocols of the samples'
    # type are the stub's own.
    assert set(stub_classes) == set(jorv_voice.__all__) - {"__version__"} | {"_FloatScalar", "_FloatDType", "_FloatArray"}
    assert ast.literal_eval(next(n.value for n in tree.body if isinstance(n, ast.Assign)
                                 and n.targets[0].id == "__all__")) == jorv_voice.__all__


def live_members(cls):
    variants = {n: v for n, v in vars(cls).items() if isinstance(v, cls)}
    if variants:  # an enumeration: its variants are its interface
        return variants
    out = {}
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in SPECIAL:
            continue
        if name in SPECIAL and not callable(value):
            continue
        out[name] = value
    if "__new__" in out and cls.__flags__ & (1 << 7):  # Py_TPFLAGS_DISALLOW_INSTANTIATION
        del out["__new__"]
    return out


def test_members_present_in_both(stub, stub_classes):
    missing_in_stub, missing_live = [], []
    for name in jorv_voice.__all__:
        if name in ("__version__", "JorvError"):
            continue
        cls = getattr(jorv_voice, name)
        live = live_members(cls)
        described = stub_classes[name]
        # A variant named by a keyword cannot be declared; the stub notes it in a comment.
        missing_in_stub += [(name, m) for m in live
                            if m not in described and not (keyword.iskeyword(m) and f"    # {m}: {name}" in stub)]
        missing_live += [(name, m) for m in described if m not in live and (name, m) not in NOT_YET_BOUND]
    assert missing_in_stub == []
    assert missing_live == []


def stub_kind(node):
    if isinstance(node, ast.AnnAssign):
        return "variant"
    decorators = [ast.unparse(d) for d in node.decorator_list]
    if "property" in decorators:
        return "property"
    if "staticmethod" in decorators:
        return "static"
    return "constructor" if node.name == "__new__" else "method"


def live_kind(cls, name, value):
    if type(value).__name__ == "getset_descriptor":
        return "property"
    if isinstance(value, cls):
        return "variant"
    if name == "__new__":
        return "constructor"
    if isinstance(value, staticmethod) or type(value).__name__ == "builtin_function_or_method":
        return "static"
    return "method"


def live_signature(cls, name):
    if name == "__new__":
        return inspect.signature(cls)
    member = inspect.getattr_static(cls, name)
    if name in SPECIAL:
        return None  # slot wrappers carry the interpreter's own signatures
    return inspect.signature(getattr(cls, name) if isinstance(member, staticmethod) else member)


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def same_default(live, described):
    if live is inspect.Parameter.empty or described is None:
        return live is inspect.Parameter.empty and described is None
    text = ast.unparse(described)
    if live is Ellipsis:
        # Shown as "..." by the text signature: the stub may name the variant.
        if text == "...":
            return True
        return type(eval(text, vars(jorv_voice))).__name__ == text.split(".")[0]
    if isinstance(live, float):
        # Single precision: both texts name the same float32 (the stub writes its shortest text, "0.9").
        return f32(float(text)) == f32(live)
    return ast.literal_eval(text) == live


def test_kinds_arguments_and_defaults_match(stub_classes):
    mismatches = []
    for name in jorv_voice.__all__:
        if name in ("__version__", "JorvError"):
            continue
        cls = getattr(jorv_voice, name)
        for member, value in live_members(cls).items():
            node = stub_classes[name].get(member)
            if node is None:
                continue
            if stub_kind(node) != live_kind(cls, member, value):
                mismatches.append((name, member, stub_kind(node), live_kind(cls, member, value)))
                continue
            if not isinstance(node, ast.FunctionDef) or stub_kind(node) == "property":
                continue
            signature = live_signature(cls, member)
            if signature is None:
                continue
            live_params = [p for p in signature.parameters.values() if p.name not in ("self", "$self")]
            args = node.args.args[1:] if stub_kind(node) in ("method", "constructor") else node.args.args
            stub_defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
            if [p.name for p in live_params] != [a.arg for a in args]:
                mismatches.append((name, member, [p.name for p in live_params], [a.arg for a in args]))
                continue
            for param, default in zip(live_params, stub_defaults):
                if not same_default(param.default, default):
                    mismatches.append((name, member, param.name, param.default, ast.unparse(default)))
    assert mismatches == []


@pytest.mark.parametrize("name", ["JorvAudioEncoderConfig", "JorvAudioDecoderConfig", "JorvVadConfig",
                                  "JorvVadSensitivity", "JorvApmConfig", "JorvViConfig"])
def test_constructor_defaults_are_the_values_a_default_object_holds(stub_classes, name):
    # The stub's defaults, evaluated, must equal what the live constructor stores when given nothing.
    cls = getattr(jorv_voice, name)
    node = stub_classes[name]["__new__"]
    args = node.args.args[1:]
    assert len(node.args.defaults) == len(args)
    made = cls()
    for arg, default in zip(args, node.args.defaults):
        text = ast.unparse(default)
        value = getattr(made, arg.arg)
        if text == "None":
            continue  # None lets the constructor choose (bitrate_bps, voice_activity)
        if text == "...":
            # Unrenderable variant: at least the hint names the value's class.
            assert type(value).__name__ == ast.unparse(arg.annotation), (name, arg.arg)
        elif isinstance(value, float):
            # A float32 property: the stub's shortest text, read as a float32, is the stored value.
            assert f32(float(text)) == value, (name, arg.arg, text, value)
        else:
            assert value == eval(text, vars(jorv_voice)), (name, arg.arg, text, value)


def test_property_hints_fit_live_values(stub_classes):
    # Properties of default-made configurations: the value's type is the one the hint names.
    scalar = {"builtins.int": int, "builtins.float": float, "builtins.bool": bool, "builtins.str": str}
    checked = 0
    for name in ("JorvAudioEncoderConfig", "JorvAudioDecoderConfig", "JorvVadSensitivity", "JorvApmConfig",
                 "JorvViConfig"):
        made = getattr(jorv_voice, name)()
        for member, node in stub_classes[name].items():
            if not isinstance(node, ast.FunctionDef) or stub_kind(node) != "property":
                continue
            hint = ast.unparse(node.returns)
            value = getattr(made, member)
            expected = scalar.get(hint) or getattr(jorv_voice, hint, None)
            if expected is None:
                continue
            assert type(value) is expected, (name, member, hint, value)
            checked += 1
    assert checked > 0


def test_tool_writes_the_stub_file(tool, tmp_path, stub):
    out = tmp_path / "jorv_voice.pyi"
    assert tool.main(["-o", str(out)]) == 0
    assert out.read_text() == stub


def test_mypy_stubtest_finds_stub_and_module_consistent(tmp_path, stub):
    # mypy's stubtest, an independent reader of both, compares every name, kind, signature and default.
    pytest.importorskip("mypy.stubtest")
    (tmp_path / "jorv_voice.pyi").write_text(stub)
    allowlist = tmp_path / "allowlist.txt"
    # The allowlist scripts/check_wheel uses for the installed wheel (the variants a stub cannot declare).
    shared = (SOURCE_DIR / "scripts" / "stubtest_allowlist.txt").read_text()
    allowlist.write_text(shared + "".join(f"jorv_voice.{cls}.{member}\n" for cls, member in sorted(NOT_YET_BOUND)))
    module_dir = str(pathlib.Path(jorv_voice.__file__).parent)
    env = dict(os.environ, MYPYPATH=str(tmp_path),
               PYTHONPATH=os.pathsep.join([module_dir] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "--ignore-unused-allowlist", "--allowlist",
         str(allowlist), "jorv_voice"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def run_mypy(directory, *args):
    env = dict(os.environ, MYPYPATH=str(directory))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", *args], cwd=directory, env=env,
                          capture_output=True, text=True, timeout=300)


def test_mypy_checks_programs_against_the_stub(tmp_path, stub):
    # The module's own example type-checks cleanly; misuse is reported with the stub's types.
    pytest.importorskip("mypy")
    (tmp_path / "jorv_voice.pyi").write_text(stub)
    example = jorv_voice.__doc__.split("```python")[1].split("```")[0]
    (tmp_path / "example.py").write_text(inspect.cleandoc(example) + "\n")
    result = run_mypy(tmp_path, "--check-untyped-defs", "example.py")
    assert result.returncode == 0, result.stdout + result.stderr

    (tmp_path / "misuse.py").write_text(inspect.cleandoc("""
        import jorv_voice
        packet: bytes = jorv_voice.JorvEncoder(jorv_voice.JorvAudioEncoderConfig()).pop()
        jorv_voice.JorvAudioEncoderConfig(sample_rate="48000")
        jorv_voice.JorvApmConfig(noise_suppression_level=1)
    """) + "\n")
    result = run_mypy(tmp_path, "misuse.py")
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["2", "3", "4"], result.stdout
    assert "tuple[bytes, bool, bool] | None" in errors[0]


def test_stub_is_clean_under_mypy_strict(tmp_path, stub):
    # The stub itself: no bare generic (a `dict` without its key and value types) and nothing else that
    # --strict refuses, so a strict program reads exact types from it.
    pytest.importorskip("mypy")
    (tmp_path / "jorv_voice.pyi").write_text(stub)
    result = run_mypy(tmp_path, "--strict", "jorv_voice.pyi")
    assert result.returncode == 0, result.stdout + result.stderr


STREAM_PROGRAM = """
import jorv_voice

async def read(room: jorv_voice.JorvRoom) -> None:
    async for item in room.{stream}():
        {use}
"""


@pytest.mark.parametrize("stream, good, typo", [
    ("datagrams", "data: bytes = item.data; peer: int = item.peer_id", "item.dataa"),
    ("sockets", "socket: jorv_voice.JorvSocket = item.socket; data: bytes = item.data", "item.sockett"),
    ("rpcs", "name: str = next(iter(item)); fields = item[name]", "item.items_()"),
])
def test_stream_items_are_typed(tmp_path, stub, stream, good, typo):
    # An item of each stream has its class (the event stream: a dict keyed by str), so a misspelt member
    # is an error under --strict rather than Any passing it through.
    pytest.importorskip("mypy")
    (tmp_path / "jorv_voice.pyi").write_text(stub)
    (tmp_path / "good.py").write_text(STREAM_PROGRAM.format(stream=stream, use=good))
    (tmp_path / "typo.py").write_text(STREAM_PROGRAM.format(stream=stream, use=typo))
    result = run_mypy(tmp_path, "--strict", "good.py")
    assert result.returncode == 0, result.stdout + result.stderr
    result = run_mypy(tmp_path, "--strict", "typo.py")
    assert result.returncode != 0 and "has no attribute" in result.stdout, result.stdout + result.stderr


# Arguments given as samples: the expression, and whether the module takes it at run time. The stub must
# let mypy --strict pass exactly what the module takes, except raw PCM in bytes or array('h'), which is a
# sequence of ints (and int passes for float in Python's typing): those the module refuses when called.
SAMPLES_CASES = [
    ("[0.25] * 960", True),
    ("(0.0, 1, -0.5, 0.5)", True),
    ("np.zeros(960, dtype=np.float32)", True),
    ("np.zeros(960)", True),
    ("np.zeros(960, dtype=np.float16)", True),
    ("np.zeros(1920, dtype=np.float32)[::2]", True),
    ("memoryview(np.zeros(960, dtype=np.float32))", True),
    ("array.array('f', [0.0] * 960)", True),
    ("array.array('d', [0.0] * 960)", True),
    ("np.zeros(960, dtype=np.int16)", False),
    ("np.zeros(960, dtype=np.complex64)", False),
    ("'0.5'", False),
    ("0.5", False),
]
SAMPLES_UNCAUGHT = ["bytes(1920)", "array.array('h', [0] * 960)"]


def test_samples_arguments_are_typed_as_the_module_reads_them(tmp_path, stub, records):
    # The module is the reference: each expression is pushed into a live encoder and type-checked in a
    # strict program against the stub; both must agree.
    np = pytest.importorskip("numpy")
    import array
    pytest.importorskip("mypy")
    samples_hints = {(m["name"], a["hint"]["text"]) for b in records["method_blocks"] for m in b["methods"]
                     for a in m["args"] if a["name"] == "samples"}
    assert samples_hints == {("push", "_Samples"), ("update_apm_playback", "_Samples")}

    encoder = jorv_voice.JorvEncoder(jorv_voice.JorvAudioEncoderConfig())
    taken = {}
    for expression, _ in SAMPLES_CASES + [(e, False) for e in SAMPLES_UNCAUGHT]:
        try:
            encoder.push(eval(expression, {"np": np, "array": array}))
            taken[expression] = True
        except TypeError:
            taken[expression] = False
    assert taken == dict(SAMPLES_CASES + [(e, False) for e in SAMPLES_UNCAUGHT])

    lines = ["import array", "import numpy as np", "import jorv_voice", "",
             "def push(encoder: jorv_voice.JorvEncoder, pipeline: jorv_voice.JorvPipeline) -> None:"]
    first = len(lines) + 1
    for expression, _ in SAMPLES_CASES + [(e, False) for e in SAMPLES_UNCAUGHT]:
        lines.append(f"    encoder.push({expression})")
    lines.append("    pipeline.update_apm_playback(0, np.zeros(480, dtype=np.float32), 10)")
    (tmp_path / "jorv_voice.pyi").write_text(stub)
    (tmp_path / "samples.py").write_text("\n".join(lines) + "\n")
    result = run_mypy(tmp_path, "--strict", "samples.py")
    refused = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    checked = {expression: first + i not in refused for i, (expression, _) in enumerate(SAMPLES_CASES)}
    assert checked == dict(SAMPLES_CASES), result.stdout
    uncaught = range(first + len(SAMPLES_CASES), first + len(SAMPLES_CASES) + len(SAMPLES_UNCAUGHT) + 1)
    assert not refused & set(uncaught), result.stdout
