"""The README's Python examples, each type-checked under mypy --strict against the module's stub: a newcomer
who copies one into a typed program gets no error from it. The code spans of its prose that name a member of
the module's classes (`room.close()`, `socket.info.unsent_bytes`) name members the stub has, called where they
are methods and not where they are properties."""
import ast
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

import jorv_voice

ROOT = pathlib.Path(os.environ.get("JORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))


def python_blocks(text):
    """(line of the opening fence, code) of every ```python block."""
    return [(text.count("\n", 0, m.start()) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)]


def test_python_blocks_are_found():
    # The extraction itself, on a small text: two blocks, a shell block left out.
    text = "a\n```python\nx = 1\n```\n```sh\nls\n```\n\n```python\ny: int = 2\n```\n"
    assert python_blocks(text) == [(2, "x = 1\n"), (9, "y: int = 2\n")]


def stub_text():
    spec = importlib.util.spec_from_file_location("stubgen", ROOT / "scripts" / "stubgen.py")
    stubgen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(stubgen)
    return stubgen.render(stubgen.load_records(jorv_voice), jorv_voice)


def test_every_readme_example_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "jorv_voice.pyi").write_text(stub_text())
    blocks = python_blocks((ROOT / "README.md").read_text())
    assert len(blocks) >= 3
    files = []
    for line, code in blocks:
        path = tmp_path / f"readme_line_{line}.py"
        path.write_text(code)
        files.append(path.name)
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *files], cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, "README.md examples (file named by the line of their fence):\n" + result.stdout


# ---- the members the prose names ----

def stub_classes(stub):
    """{class: {member: (kind, class of the result or None)}} from the stub; kind is "property" or "method"."""
    tree = ast.parse(stub)
    names = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}

    def result_class(annotation):
        # The module's class a member gives, seen through Optional[...]; anything else ends the walk.
        while isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) in ("typing.Optional",):
            annotation = annotation.slice
        text = ast.unparse(annotation) if annotation is not None else ""
        return text if text in names else None

    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = classes.setdefault(node.name, {})
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    decorators = [ast.unparse(d) for d in item.decorator_list]
                    if any(d.endswith(".setter") for d in decorators):
                        continue
                    kind = "property" if "property" in decorators else "method"
                    members[item.name] = (kind, result_class(item.returns))
                elif isinstance(item, (ast.AnnAssign, ast.Assign)):
                    for target in ([item.target] if isinstance(item, ast.AnnAssign) else item.targets):
                        if isinstance(target, ast.Name):
                            members[target.id] = ("property", None)
    return classes


def prose_spans(text):
    """(line, code) of every code span outside the fenced blocks; a span may run over a line break."""
    prose = re.sub(r"^```.*?^```$", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.MULTILINE | re.DOTALL)
    return [(prose.count("\n", 0, m.start()) + 1, m.group(1)) for m in re.finditer(r"`([^`]+)`", prose)]


def closing(code, at):
    """The index past the bracket that closes the one opening at code[at]."""
    depth = 0
    for i in range(at, len(code)):
        depth += code[i] in "([{"
        depth -= code[i] in ")]}"
        if depth == 0:
            return i + 1
    return len(code)


def member_faults(code, classes, variables):
    """What is wrong with each chain of members in the code that starts at a name of the module's classes or at
    a variable named after one (`room`, `pool`, `decoder`): a member the class lacks, or a call of a property."""
    faults = []
    for start in re.finditer(r"(?<![\w.])([A-Za-z_]\w*)(?=\.)", code):
        cls = start.group(1) if start.group(1) in classes else variables.get(start.group(1))
        at, chain = start.end(), start.group(1)
        while cls is not None and (m := re.match(r"\.(\w+)", code[at:])):
            name, at = m.group(1), at + m.end()
            kind, result = classes[cls].get(name, (None, None))
            called = code[at:at + 1] == "("
            chain += "." + name + ("()" if called else "")
            if kind is None:
                faults.append(f"{chain}: {cls} has no member {name!r}")
                break
            if called and kind == "property":
                faults.append(f"{chain}: {cls}.{name} is a property, not a method")
                break
            if called:
                at = closing(code, at)
            cls = result if called == (kind == "method") else None
    return faults


def test_member_chains_are_checked():
    classes = {"JorvRoom": {"stats": ("property", "JorvConnectionStats"), "close": ("method", None),
                            "join": ("method", "JorvRoom")},
               "JorvConnectionStats": {"rtt": ("property", None)}}
    variables = {"room": "JorvRoom"}
    assert member_faults("room.close() and room.stats.rtt, room.join(a(b), c).stats", classes, variables) == []
    assert member_faults("asyncio.wait_for(room.stats(), 1)", classes, variables) == [
        "room.stats(): JorvRoom.stats is a property, not a method"]
    assert member_faults("room.stats.cwnd; JorvRoom.open()", classes, variables) == [
        "room.stats.cwnd: JorvConnectionStats has no member 'cwnd'", "JorvRoom.open(): JorvRoom has no member 'open'"]
    assert member_faults("session.stats(); rooms.x", classes, variables) == []
    assert prose_spans("a `x`\n```python\n`y`\n```\nb `c.\nd`") == [(1, "x"), (5, "c.\nd")]


def test_prose_names_only_members_the_classes_have():
    classes = stub_classes(stub_text())
    # A variable named after a class names it (`room`, `decoder`, `socket`), and `pool` names the pool.
    variables = {name[len("Jorv"):].lower(): name for name in classes if name.startswith("Jorv")}
    variables["pool"] = "JorvConnectionPool"
    faults = [f"README.md:{line}: {fault}"
              for line, code in prose_spans((ROOT / "README.md").read_text())
              for fault in member_faults(code, classes, variables)]
    assert not faults, "\n".join(faults)
