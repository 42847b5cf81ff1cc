"""The README's Python examples, each type-checked under mypy --strict against the module's stub: a newcomer
who copies one into a typed program gets no error from it."""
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


def test_every_readme_example_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    spec = importlib.util.spec_from_file_location("stubgen", ROOT / "scripts" / "stubgen.py")
    stubgen = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(stubgen)
    (tmp_path / "jorv_voice.pyi").write_text(stubgen.render(stubgen.load_records(jorv_voice), jorv_voice))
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
